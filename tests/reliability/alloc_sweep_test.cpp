// SPDX-License-Identifier: MIT
// alloc_sweep_test.cpp -- every allocation of a whole run made to fail in
// turn, once and from that point on: complete in-process exchanges with the
// shipped mechanisms (right and wrong passwords), password checks through
// the user database and through a password daemon, secret setting, and
// plain initialisation and tear-down; checks against password hashes and
// with login throttling on.  Each run must end with a result
// (never success for a wrong password), give back every allocation, leave
// the library uninitialised, and the next run in the process must behave
// exactly like an undisturbed one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/client.h"
#include "internal/server.h"
#include "internal/sides.h"
#include "lib/fake_tallowd.h"
#include "oauth/token_maker.h"
#include "sasldb/sasldb.h"
#include "support/hash_tools.h"
#include "support/support.h"

namespace {

using velkor_test::FailingAllocator;
using velkor_test::TempDir;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "secret";
// Goes base64url-encoded into the JWKS file in SetUp and signs the good tokens in exchange(). The
// two uses must stay the same value, or correct bearer tokens would be refused.
constexpr char kHmacKey[] = "sweep-hmac-key-0123456789abcdef";

// Selects the branch in body(). Exchange has no case of its own there and takes the default;
// InitDone returns before any connection is made.
enum class Kind { Exchange, CheckpassStore, CheckpassDaemon, Setpass, InitDone };

// One row of kScenarios. The last two members have defaults, so most rows give only five values.
// mech must never be null, even for kinds that use no mechanism, because the test compares it
// before looking at the kind.
struct Scenario {
    const char *name;
    Kind kind;
    const char *mech;        // for exchanges
    const char *password;    // what the client (or the caller) offers
    bool wrong;              // the password is not the user's
    const char *hash = "";   // the user also has a userPasswordHash of this kind
    bool throttled = false;  // login throttling on
};

// Lets GoogleTest print a parameter by its name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const Scenario &s) { return os << s.name; }

// Holds everything the library reaches through callbacks. The callback tables carry `this` as
// context, so changes to options_ or password_ are seen at the next lookup without registering
// anything again.
class AllocSweep : public ::testing::TestWithParam<Scenario> {
  protected:
    // Fills the user database with no failures injected, then shuts the library down, so each run
    // in the sweep starts from an uninitialised library with the records already in place.
    void SetUp() override {
        const char *old = getenv("SASL_PATH");
        // Kept apart from old_path_ so that TearDown can tell a variable that was unset from one
        // that was set but empty.
        had_path_ = old != nullptr;
        if (old) old_path_ = old;
        std::string plugdir = dir_.file("plugins");
        ASSERT_EQ(mkdir(plugdir.c_str(), 0700), 0);
        // A private directory of symlinks limits the search path to these plug-ins. One that was
        // not built is passed over here; the test itself skips the SCRAM and bearer-token
        // scenarios that would need it.
        for (const char *p :
             {"sasldb", "plain", "login", "anonymous", "crammd5", "scram", "oauth"}) {
            std::string lib = std::string(VELKOR_PLUGIN_DIR) + "/lib" + p + ".so";
            if (access(lib.c_str(), R_OK) != 0) continue;  // not built here
            ASSERT_EQ(symlink(lib.c_str(), (plugdir + "/lib" + p + ".so").c_str()), 0);
        }
        setenv("SASL_PATH", plugdir.c_str(), 1);
        options_["sasldb_path"] = dir_.file("sasl.db");
        options_["scram_iteration_counter"] = "4096";
        // Bearer tokens: an HMAC key in a JWKS file; "jwt:" passwords name tokens.
        std::string jwks = dir_.file("keys.jwks");
        FILE *f = std::fopen(jwks.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "{\"keys\":[{\"kty\":\"oct\",\"k\":\"%s\"}]}",
                     token_maker::b64url(kHmacKey).c_str());
        std::fclose(f);
        options_["oauth_key_file"] = jwks;

        server_cbs_[0] = {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&AllocSweep::getopt),
                          this};
        server_cbs_[1] = {SASL_CB_LIST_END, nullptr, nullptr};
        // AUTHNAME and USER share one function, which tells them apart by the id it is passed.
        client_cbs_[0] = {SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&AllocSweep::simple),
                          this};
        client_cbs_[1] = {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&AllocSweep::simple),
                          this};
        client_cbs_[2] = {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&AllocSweep::secret),
                          this};
        client_cbs_[3] = {SASL_CB_LIST_END, nullptr, nullptr};

        // The user's plaintext password and every mechanism's secret.
        ASSERT_EQ(sasl_server_init(server_cbs_, "sweep"), SASL_OK);
        sasl_conn_t *conn = nullptr;
        ASSERT_EQ(
            sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &conn),
            SASL_OK);
        // The utils belong to this connection, so all the direct database writes below have to
        // come before sasl_dispose.
        const sasl_utils_t *utils = server_conn(conn)->sparams()->utils;
        ASSERT_EQ(_sasl_check_db(utils, conn), SASL_OK);
        ASSERT_EQ(_sasldb_putdata(utils, conn, kUser, "host.example", "userPassword", kPassword,
                                  sizeof kPassword - 1),
                  SASL_OK);
        ASSERT_EQ(
            sasl_setpass(conn, kUser, kPassword, sizeof kPassword - 1, nullptr, 0, SASL_SET_CREATE),
            SASL_OK);
        const Scenario &s = GetParam();
        // A hash made by the independent tool decides alone for the user.
        std::string hash;
        // A scenario without a hash kind matches neither name, leaves the string empty and skips
        // the block that stores it.
        if (std::strcmp(s.hash, "argon2") == 0)
            hash = velkor_test::argon2_tool(kPassword, "sweepsaltsweep12", true, "8", "1");
        if (std::strcmp(s.hash, "yescrypt") == 0)
            hash = velkor_test::mkpasswd_tool(kPassword, "yescrypt", "YESCRYPT", "1");
        if (!hash.empty()) {
            ASSERT_EQ(_sasldb_putdata(utils, conn, kUser, "host.example", "userPasswordHash",
                                      hash.data(), hash.size()),
                      SASL_OK);
            // Overwrites the plaintext stored above. A check that fell back to this record would
            // now turn down kPassword, so a success shows that the hash was used.
            ASSERT_EQ(
                _sasldb_putdata(utils, conn, kUser, "host.example", "userPassword", "other", 5),
                SASL_OK);
        }
        // Set only after the records are written, so throttling applies to the runs and not to
        // this preparation.
        if (s.throttled) options_["throttle_failures"] = "3";
        // The connection goes before the library that made it, and sasl_done leaves the process as
        // run() expects to find it.
        sasl_dispose(&conn);
        sasl_done();

        // The daemon's reply is scripted from the scenario's wrong flag. The options that send
        // checks to it are added last, after the setup above has finished with the library, and
        // the one daemon serves all runs of the test.
        if (s.kind == Kind::CheckpassDaemon) {
            daemon_ =
                std::make_unique<tallowd_test::FakeDaemon>(tallowd_test::FakeDaemon::Behaviour{
                    tallowd_test::answer(s.wrong ? "NO bad password" : "OK"), true, false});
            options_["pwcheck_method"] = "tallowd";
            options_["tallowd_path"] = daemon_->path();
        }
    }

    // The environment belongs to the whole process, so later tests would search a deleted plug-in
    // directory if SASL_PATH were not put back.
    void TearDown() override {
        daemon_.reset();
        if (had_path_)
            setenv("SASL_PATH", old_path_.c_str(), 1);
        else
            unsetenv("SASL_PATH");
    }

    // One whole run from initialisation to sasl_done, which a program calls
    // at its end whether or not its initialisation worked; the scenario's result.
    int run() {
        const Scenario &s = GetParam();
        int rc = body(s);
        sasl_done();
        // One sasl_done may not bring both sides to zero, since an exchange initialises server and
        // client separately. The limit of four extra calls keeps a count that never falls from
        // hanging the sweep; the test's checks on the active counts then report it.
        for (int i = 0; i < 4 && (velkor::server_active() > 0 || velkor::client_active() > 0); ++i)
            sasl_done();
        return rc;
    }

    // Returns at the first step that fails and leaves the library initialised; run() does the
    // shutting down on every path.
    int body(const Scenario &s) {
        int rc = sasl_server_init(server_cbs_, "sweep");
        if (rc != SASL_OK) return rc;
        if (s.kind == Kind::InitDone) return sasl_client_init(nullptr);

        sasl_conn_t *server = nullptr;
        // Local address first, then remote. exchange() passes the same pair the other way round,
        // so the two ends describe one connection.
        rc = sasl_server_new("imap", "host.example", nullptr, "127.0.0.1;143", "127.0.0.1;4000",
                             nullptr, 0, &server);
        if (rc != SASL_OK) return rc;
        unsigned plen = static_cast<unsigned>(std::strlen(s.password));
        switch (s.kind) {
            case Kind::CheckpassStore:
            case Kind::CheckpassDaemon:
                rc = sasl_checkpass(server, kUser, 0, s.password, plen);
                break;
            case Kind::Setpass:
                // No SASL_SET_CREATE is needed, as SetUp has already created the user. Every run
                // writes the same new password, so repeated runs ask for the same change.
                rc = sasl_setpass(server, kUser, s.password, plen, nullptr, 0, 0);
                break;
            default: rc = exchange(server, s); break;
        }
        sasl_dispose(&server);
        return rc;
    }

    // Plays both ends in one process. The server connection stays the caller's; the client is made
    // here and must be disposed on every path once sasl_client_new has succeeded.
    int exchange(sasl_conn_t *server, const Scenario &s) {
        int rc = sasl_client_init(nullptr);
        if (rc != SASL_OK) return rc;
        sasl_conn_t *client = nullptr;
        rc = sasl_client_new("imap", "host.example", "127.0.0.1;4000", "127.0.0.1;143", client_cbs_,
                             0, &client);
        if (rc != SASL_OK) return rc;
        // secret() hands this to the client, so it must be final before sasl_client_start.
        password_ = s.password;
        if (std::strncmp(s.password, "jwt:", 4) == 0) {
            // Made afresh in each run with an hour to live, so a long sweep does not outlast its
            // token. Good and wrong tokens carry the same kind of claims and differ in the signing
            // key, which leaves the signature as the reason for refusal.
            std::string claims =
                "{\"sub\":\"alice\",\"exp\":" + std::to_string(token_maker::now() + 3600) + "}";
            password_ =
                token_maker::Keys::token_for("HS256", claims, s.wrong ? "another key" : kHmacKey);
        }
        if (std::strstr(s.mech, "-PLUS")) {
            // Both ends of the same channel.
            static const unsigned char kBinding[32] = {1, 2, 3, 4, 5, 6, 7, 8};
            const sasl_channel_binding_t cb = {"tls-exporter", 0, sizeof kBinding, kBinding};
            // Only the client is disposed on failure; body() still disposes the server after this
            // returns.
            for (sasl_conn_t *c : {server, client}) {
                if ((rc = sasl_setprop(c, SASL_CHANNEL_BINDING, &cb)) != SASL_OK) {
                    sasl_dispose(&client);
                    return rc;
                }
            }
        }
        // EXTERNAL relies on an identity established outside the exchange, so both ends are told
        // it before the start.
        if (std::strcmp(s.mech, "EXTERNAL") == 0) {
            sasl_ssf_t ssf = 0;
            for (sasl_conn_t *c : {server, client}) {
                if ((rc = sasl_setprop(c, SASL_SSF_EXTERNAL, &ssf)) != SASL_OK ||
                    (rc = sasl_setprop(c, SASL_AUTH_EXTERNAL, kUser)) != SASL_OK) {
                    sasl_dispose(&client);
                    return rc;
                }
            }
        }
        sasl_interact_t *prompts = nullptr;
        const char *out = nullptr, *chosen = nullptr, *sout = nullptr;
        unsigned outlen = 0, soutlen = 0;
        // Any other result, such as SASL_INTERACT, skips the server and is returned as it is.
        // Being positive, it would fail the test's check that a run ends in SASL_OK or a negative
        // code.
        rc = sasl_client_start(client, s.mech, &prompts, &out, &outlen, &chosen);
        if (rc == SASL_OK || rc == SASL_CONTINUE) {
            rc = sasl_server_start(server, chosen, out, outlen, &sout, &soutlen);
            // The server's result drives the loop and decides the outcome. The client may already
            // have returned SASL_OK and still be stepped with the server's next message.
            while (rc == SASL_CONTINUE) {
                int cr = sasl_client_step(client, sout, soutlen, &prompts, &out, &outlen);
                if (cr != SASL_OK && cr != SASL_CONTINUE) {
                    // Without this the function would return the stale SASL_CONTINUE instead of
                    // the client's error.
                    rc = cr;
                    break;
                }
                rc = sasl_server_step(server, out, outlen, &sout, &soutlen);
            }
        }
        if (rc == SASL_OK) {
            const void *user = nullptr;
            // Compares five characters: all of "alice", or the "anony" of "anonymous". The name
            // belongs to the server connection, so it is read before body() disposes that. A
            // failed lookup also counts as failure.
            if (sasl_getprop(server, SASL_USERNAME, &user) != SASL_OK || !user ||
                std::strncmp(static_cast<const char *>(user),
                             std::strcmp(s.mech, "ANONYMOUS") ? kUser : "anonymous", 5) != 0)
                rc = SASL_FAIL;  // success must name the user
        }
        sasl_dispose(&client);
        return rc;
    }

    // The result points into the map's own string, so an entry must not be changed while the
    // library may still use it. An option missing from the map returns SASL_FAIL, meaning it is
    // not configured.
    static int getopt(void *context, const char *, const char *option, const char **result,
                      unsigned *len) {
        auto *self = static_cast<AllocSweep *>(context);
        auto it = self->options_.find(option);
        if (it == self->options_.end()) return SASL_FAIL;
        *result = it->second.c_str();
        if (len) *len = static_cast<unsigned>(it->second.size());
        return SASL_OK;
    }
    static int simple(void *, int id, const char **result, unsigned *len) {
        *result = id == static_cast<int>(SASL_CB_USER) ? "" : kUser;
        if (len) *len = static_cast<unsigned>(std::strlen(*result));
        return SASL_OK;
    }
    // Builds the secret in a buffer owned by the fixture, which stays valid until the next call
    // replaces it. The size is the whole struct plus the password, so "secret" gets its 6 bytes
    // beyond sizeof(sasl_secret_t), more than enough since data begins inside the struct.
    static int secret(sasl_conn_t *, void *context, int, sasl_secret_t **psecret) {
        auto *self = static_cast<AllocSweep *>(context);
        size_t n = self->password_.size();
        self->secret_.assign(sizeof(sasl_secret_t) + n, '\0');
        auto *sec = reinterpret_cast<sasl_secret_t *>(self->secret_.data());
        sec->len = static_cast<unsigned>(n);
        std::memcpy(sec->data, self->password_.data(), n);
        *psecret = sec;
        return SASL_OK;
    }

    TempDir dir_;
    std::map<std::string, std::string> options_;
    sasl_callback_t server_cbs_[2];
    sasl_callback_t client_cbs_[4];
    std::string password_;
    std::vector<char> secret_;
    std::unique_ptr<tallowd_test::FakeDaemon> daemon_;

  private:
    bool had_path_ = false;
    std::string old_path_;
};

// Measures one undisturbed run, then repeats it with each allocation failing. A run that makes 100
// allocations leads to 200 injected runs, 100 for each mode, each followed by an undisturbed one.
TEST_P(AllocSweep, EveryAllocationFailsInTurn) {
    const Scenario &s = GetParam();
    if (std::strncmp(s.mech, "SCRAM", 5) == 0 &&
        access((std::string(VELKOR_PLUGIN_DIR) + "/libscram.so").c_str(), R_OK) != 0) {
        GTEST_SKIP() << "SCRAM plug-in not built";
    }
    if (std::strncmp(s.password, "jwt:", 4) == 0 &&
        access((std::string(VELKOR_PLUGIN_DIR) + "/liboauth.so").c_str(), R_OK) != 0) {
        GTEST_SKIP() << "bearer-token plug-in not built";
    }

    // The undisturbed run: its result and how many allocations it makes.
    FailingAllocator::install(0);
    // Failures are numbered from 1, so 0 makes none fail and the allocator only counts.
    const int clean = run();
    const long total = FailingAllocator::calls();
    const long left = FailingAllocator::outstanding();
    FailingAllocator::uninstall();
    // The exact error does not matter for a wrong password here, only that it is negative; later
    // undisturbed runs must then repeat that same code.
    if (s.wrong)
        ASSERT_LT(clean, 0) << "a wrong password was accepted";
    else
        ASSERT_EQ(clean, SASL_OK) << sasl_errstring(clean, nullptr, nullptr);
    ASSERT_EQ(left, 0);
    ASSERT_GT(total, 0);

    long injected = 0, failures = 0;
    // The first pass fails allocation n alone, which tests recovery with memory available again;
    // the second fails n and all later ones, so clean-up has to work without allocating.
    for (bool onwards : {false, true}) {
        for (long n = 1; n <= total; ++n) {
            SCOPED_TRACE(::testing::Message()
                         << (onwards ? "from allocation " : "allocation ") << n << " of " << total);
            if (onwards)
                FailingAllocator::install_from(n);
            else
                FailingAllocator::install(n);
            int rc = run();
            // Read before uninstalling, while the count still belongs to the injected run.
            // Uninstalling comes before the checks so that the comparison run below is
            // undisturbed.
            long leaked = FailingAllocator::outstanding();
            FailingAllocator::uninstall();
            ++injected;
            if (rc != SASL_OK) ++failures;

            // Success is allowed, as the library may survive a lost allocation. A positive code
            // such as SASL_CONTINUE would mean the run stopped without a result.
            EXPECT_TRUE(rc == SASL_OK || rc < 0) << rc;
            if (s.wrong) {
                EXPECT_NE(rc, SASL_OK) << "a wrong password was accepted";
            }
            EXPECT_EQ(leaked, 0);
            EXPECT_EQ(velkor::server_active(), 0);
            EXPECT_EQ(velkor::client_active(), 0);

            // The next undisturbed run behaves like the first one.
            int again = run();
            EXPECT_EQ(again, clean);
            // Stops at the first allocation that breaks something, because state left behind could
            // make every later run fail too. The trace names the allocation and the mode.
            if (::testing::Test::HasFailure()) return;
        }
    }
    RecordProperty("allocations", static_cast<int>(total));
    RecordProperty("injected", static_cast<int>(injected));
    std::printf(
        "[ sweep    ] %s: %ld allocations per run, %ld failures injected, %ld runs failed\n",
        s.name, total, injected, failures);
}

// The wrong flag must agree with the password, as it sets what the test expects. The two rows of
// each bearer mechanism share the "jwt:" marker and differ only in that flag, which picks the
// signing key.
const Scenario kScenarios[] = {
    {"external", Kind::Exchange, "EXTERNAL", "", false},
    {"plain", Kind::Exchange, "PLAIN", kPassword, false},
    {"plain_wrong", Kind::Exchange, "PLAIN", "wrong", true},
    {"login", Kind::Exchange, "LOGIN", kPassword, false},
    {"login_wrong", Kind::Exchange, "LOGIN", "wrong", true},
    {"anonymous", Kind::Exchange, "ANONYMOUS", "", false},
    {"crammd5", Kind::Exchange, "CRAM-MD5", kPassword, false},
    {"crammd5_wrong", Kind::Exchange, "CRAM-MD5", "wrong", true},
    {"scram_sha1", Kind::Exchange, "SCRAM-SHA-1", kPassword, false},
    {"scram_sha1_wrong", Kind::Exchange, "SCRAM-SHA-1", "wrong", true},
    {"scram_sha256", Kind::Exchange, "SCRAM-SHA-256", kPassword, false},
    {"scram_sha256_wrong", Kind::Exchange, "SCRAM-SHA-256", "wrong", true},
    {"scram_sha512", Kind::Exchange, "SCRAM-SHA-512", kPassword, false},
    {"scram_sha512_wrong", Kind::Exchange, "SCRAM-SHA-512", "wrong", true},
    {"scram_sha1_plus", Kind::Exchange, "SCRAM-SHA-1-PLUS", kPassword, false},
    {"scram_sha256_plus", Kind::Exchange, "SCRAM-SHA-256-PLUS", kPassword, false},
    {"scram_sha256_plus_wrong", Kind::Exchange, "SCRAM-SHA-256-PLUS", "wrong", true},
    {"scram_sha512_plus", Kind::Exchange, "SCRAM-SHA-512-PLUS", kPassword, false},
    {"oauthbearer", Kind::Exchange, "OAUTHBEARER", "jwt:", false},
    {"oauthbearer_wrong", Kind::Exchange, "OAUTHBEARER", "jwt:", true},
    {"xoauth2", Kind::Exchange, "XOAUTH2", "jwt:", false},
    {"xoauth2_wrong", Kind::Exchange, "XOAUTH2", "jwt:", true},
    {"checkpass_store", Kind::CheckpassStore, "", kPassword, false},
    {"checkpass_store_wrong", Kind::CheckpassStore, "", "wrong", true},
    {"checkpass_daemon", Kind::CheckpassDaemon, "", kPassword, false},
    {"checkpass_daemon_wrong", Kind::CheckpassDaemon, "", "wrong", true},
    {"setpass", Kind::Setpass, "", "another", false},
    {"plain_argon2", Kind::Exchange, "PLAIN", kPassword, false, "argon2"},
    {"plain_argon2_wrong", Kind::Exchange, "PLAIN", "wrong", true, "argon2"},
    {"login_yescrypt", Kind::Exchange, "LOGIN", kPassword, false, "yescrypt"},
    {"checkpass_argon2", Kind::CheckpassStore, "", kPassword, false, "argon2"},
    {"checkpass_yescrypt_wrong", Kind::CheckpassStore, "", "wrong", true, "yescrypt"},
    {"plain_throttled_wrong", Kind::Exchange, "PLAIN", "wrong", true, "", true},
    {"checkpass_throttled", Kind::CheckpassStore, "", kPassword, false, "", true},
    {"init_done", Kind::InitDone, "", "", false},
};

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Runs, AllocSweep, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &tp) {
                             return std::string(tp.param.name);
                         });

}  // namespace
