// Complete in-process PLAIN and CRAM-MD5 authentications per second: the
// built plug-ins and the sasldb store loaded from a temporary plug-in
// directory, the library initialised once, the user database on disk
// (every lookup opens and closes it).  Each mechanism runs against the
// plaintext "userPassword" and against its own stored secret alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "bench_util.h"
#include "internal/server.h"
#include "sasldb.h"

namespace {

constexpr char kHost[] = "host.example";
constexpr char kPassword[] = "tanstaaftanstaaf";
// "plain" has only userPassword; "hashed" only the mechanisms' secrets.
constexpr char kPlainUser[] = "plain";
constexpr char kHashedUser[] = "hashed";

std::string g_db_path;

int getopt_cb(void *, const char *, const char *option, const char **result, unsigned *len) {
    if (std::strcmp(option, "sasldb_path") != 0) return SASL_FAIL;
    *result = g_db_path.c_str();
    if (len) *len = static_cast<unsigned>(g_db_path.size());
    return SASL_OK;
}

int user_cb(void *context, int id, const char **result, unsigned *len) {
    *result = id == static_cast<int>(SASL_CB_USER) ? "" : static_cast<const char *>(context);
    if (len) *len = static_cast<unsigned>(std::strlen(*result));
    return SASL_OK;
}

int pass_cb(sasl_conn_t *, void *, int, sasl_secret_t **psecret) {
    static std::vector<unsigned> block(
        (sizeof(sasl_secret_t) + sizeof kPassword) / sizeof(unsigned) + 1);
    auto *s = reinterpret_cast<sasl_secret_t *>(block.data());
    s->len = sizeof kPassword - 1;
    std::memcpy(s->data, kPassword, sizeof kPassword);
    *psecret = s;
    return SASL_OK;
}

sasl_callback_t g_server_cbs[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&getopt_cb), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};

struct ClientCallbacks {
    sasl_callback_t cbs[4];
    explicit ClientCallbacks(const char *user)
        : cbs{{SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&user_cb),
               const_cast<char *>(user)},
              {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&user_cb),
               const_cast<char *>(user)},
              {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&pass_cb), nullptr},
              {SASL_CB_LIST_END, nullptr, nullptr}} {}
};
ClientCallbacks g_plain_user(kPlainUser), g_hashed_user(kHashedUser);

// Plug-in directory, database and both sides initialised; the two users set.
class Setup {
  public:
    Setup() {
        char tmpl[] = "/tmp/velkor-mechs-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        for (const char *lib : {"libplain.so", "libcrammd5.so", "libsasldb.so"}) {
            std::string src = std::string(VELKOR_PLUGIN_DIR) + "/" + lib;
            if (symlink(src.c_str(), (dir_ + "/" + lib).c_str()) != 0) return;
        }
        g_db_path = dir_ + "/sasl.db";
        setenv("SASL_PATH", dir_.c_str(), 1);
        if (sasl_server_init(g_server_cbs, "mechsbench") != SASL_OK) return;
        if (sasl_client_init(nullptr) != SASL_OK) return;
        sasl_conn_t *admin = nullptr;
        if (sasl_server_new("imap", kHost, nullptr, nullptr, nullptr, nullptr, 0, &admin) !=
            SASL_OK)
            return;
        // The salted PLAIN secret and the CRAM-MD5 key state, no plaintext.
        int r = sasl_setpass(admin, kHashedUser, kPassword, sizeof kPassword - 1, nullptr, 0, 0);
        // The plaintext password only.
        if (r == SASL_OK)
            r = _sasldb_putdata(server_conn(admin)->sparams->utils, admin, kPlainUser, kHost,
                                "userPassword", kPassword, sizeof kPassword - 1);
        sasl_dispose(&admin);
        ok_ = r == SASL_OK;
    }
    ~Setup() {
        sasl_done();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }

  private:
    std::string dir_;
    bool ok_ = false;
};

Setup &setup() {
    static Setup s;
    return s;
}

// One exchange from the client's start to the server's verdict.
bool exchange(const char *mech, const sasl_callback_t *client_cbs) {
    sasl_conn_t *client = nullptr, *server = nullptr;
    bool done = false;
    if (sasl_client_new("imap", kHost, nullptr, nullptr, client_cbs, 0, &client) == SASL_OK &&
        sasl_server_new("imap", kHost, nullptr, nullptr, nullptr, nullptr, 0, &server) == SASL_OK)
        done = velkor_bench::run_exchange(client, server, mech);
    sasl_dispose(&client);
    sasl_dispose(&server);
    return done;
}

void run(benchmark::State &state, const char *mech, const ClientCallbacks &who) {
    if (!setup().ok()) {
        state.SkipWithError("could not set up the plug-ins and the user database");
        return;
    }
    for (auto _ : state) {
        if (!exchange(mech, who.cbs)) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    state.counters["auth/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlainUserPassword(benchmark::State &state) { run(state, "PLAIN", g_plain_user); }
void BM_PlainSaltedSecret(benchmark::State &state) { run(state, "PLAIN", g_hashed_user); }
void BM_CramMd5UserPassword(benchmark::State &state) { run(state, "CRAM-MD5", g_plain_user); }
void BM_CramMd5Precomputed(benchmark::State &state) { run(state, "CRAM-MD5", g_hashed_user); }

BENCHMARK(BM_PlainUserPassword)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSaltedSecret)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CramMd5UserPassword)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CramMd5Precomputed)->Unit(benchmark::kMicrosecond);

}  // namespace
