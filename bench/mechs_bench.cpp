// SPDX-License-Identifier: MIT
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
#include "sasldb/sasldb.h"

namespace {

constexpr char kHost[] = "host.example";
constexpr char kPassword[] = "tanstaaftanstaaf";
// "plain" has only userPassword; "hashed" only the mechanisms' secrets.
constexpr char kPlainUser[] = "plain";
constexpr char kHashedUser[] = "hashed";

velkor_bench::ClientIdentity g_plain_user(kPlainUser, "", kPassword),
    g_hashed_user(kHashedUser, "", kPassword);

// Both sides started with the plug-ins and the user database; the two users set.
class Setup {
  public:
    Setup() {
        velkor_bench::g_options = {{"sasldb_path", data_.file("sasl.db")}};
        if (!data_.ok() || !lib_.start("mechsbench")) return;
        sasl_conn_t *admin = nullptr;
        if (sasl_server_new("imap", kHost, nullptr, nullptr, nullptr, nullptr, 0, &admin) !=
            SASL_OK)
            return;
        // The salted PLAIN secret and the CRAM-MD5 key state, no plaintext.
        int r = sasl_setpass(admin, kHashedUser, kPassword, sizeof kPassword - 1, nullptr, 0, 0);
        // The plaintext password only.
        if (r == SASL_OK)
            r = _sasldb_putdata(server_conn(admin)->sparams()->utils, admin, kPlainUser, kHost,
                                "userPassword", kPassword, sizeof kPassword - 1);
        sasl_dispose(&admin);
        ok_ = r == SASL_OK;
    }
    bool ok() const { return ok_; }

  private:
    velkor_bench::ScratchDir data_{"/tmp"};
    velkor_bench::Library lib_{VELKOR_PLUGIN_DIR, {"libplain.so", "libcrammd5.so", "libsasldb.so"}};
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

void run(benchmark::State &state, const char *mech, const velkor_bench::ClientIdentity &who) {
    if (!setup().ok()) {
        state.SkipWithError("could not set up the plug-ins and the user database");
        return;
    }
    for (auto _ : state) {
        if (!exchange(mech, who.callbacks())) {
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
