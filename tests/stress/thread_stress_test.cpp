// SPDX-License-Identifier: MIT
// Many threads, one process: 16 threads run whole exchanges with every
// shipped mechanism against the user database (GDBM through the sasldb
// store), with auto_transition rewriting secrets on each plaintext login
// and a credset process writing the same database all the while, login
// throttling counting in one table for all of them.  Every
// exchange must end as its password says, and no application mutex hooks
// are installed.  VELKOR_STRESS_EXCHANGES sets the exchanges per thread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <velkor/sasl.h>

#include "support/process.h"
#include "support/support.h"

namespace {

using velkor_test::Child;
using velkor_test::TempDir;

// A multiple of kMechCount, so at any given i two threads are assigned each mechanism, though the
// threads do not move in lockstep.
constexpr int kThreads = 16;
const char *const kMechs[] = {"PLAIN",         "LOGIN",         "CRAM-MD5",  "SCRAM-SHA-1",
                              "SCRAM-SHA-256", "SCRAM-SHA-512", "ANONYMOUS", "EXTERNAL"};
constexpr int kMechCount = sizeof kMechs / sizeof kMechs[0];

// Kept at file scope because SetUp hands its address to getopt_from, and the resulting callback
// sits in the global list that every thread's server connection relies on.
velkor_test::Options g_options;

// What one client says: its identity and password.
struct Creds {
    // One Creds is made for each exchange and used by one thread, so the callbacks write to it
    // without a lock. It must outlive the client connection, which holds its address as the
    // callback context.
    std::string user, password;
    // Backing store for the sasl_secret_t that pass_cb returns. It is held here so that the
    // pointer stays valid after the callback has returned.
    std::vector<unsigned> secret;
    std::string log;
};

// Gathers the client's log messages, whatever their level, so that exchange can add them to the
// stage text when something fails.
int log_cb(void *context, int, const char *message) {
    static_cast<Creds *>(context)->log += std::string(message) + "; ";
    return SASL_OK;
}

int simple_cb(void *context, int id, const char **result, unsigned *len) {
    auto *c = static_cast<Creds *>(context);
    // No separate authorisation id: an empty one.
    *result = id == SASL_CB_USER ? "" : c->user.c_str();
    if (len) *len = static_cast<unsigned>(std::strlen(*result));
    return SASL_OK;
}

int pass_cb(sasl_conn_t *, void *context, int, sasl_secret_t **out) {
    auto *c = static_cast<Creds *>(context);
    // Rounds up to whole unsigned words, and the zero fill leaves a terminator after the password.
    // If the struct takes 16 bytes, "pw-3" needs 16 + 4 + 1 = 21 bytes; 21 / 4 + 1 gives 6 words,
    // or 24 bytes. A second call reassigns the vector and can invalidate the earlier pointer.
    c->secret.assign((sizeof(sasl_secret_t) + c->password.size() + 1) / sizeof(unsigned) + 1, 0);
    auto *s = reinterpret_cast<sasl_secret_t *>(c->secret.data());
    s->len = static_cast<unsigned>(c->password.size());
    std::memcpy(s->data, c->password.data(), c->password.size());
    *out = s;
    return SASL_OK;
}

// Runs one whole exchange; SASL_OK only when both sides finished.
int exchange(const char *mech, Creds *creds, std::string *username, std::string *stage) {
    sasl_callback_t cbs[] = {
        {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&simple_cb), creds},
        {SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&simple_cb), creds},
        {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&pass_cb), creds},
        {SASL_CB_LOG, reinterpret_cast<sasl_callback_ft>(&log_cb), creds},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    sasl_conn_t *server = nullptr;
    sasl_conn_t *client = nullptr;
    int result =
        sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &server);
    if (result == SASL_OK)
        result = sasl_client_new("imap", "host.example", nullptr, nullptr, cbs, 0, &client);
    *stage = "new";
    if (result == SASL_OK && std::strcmp(mech, "EXTERNAL") == 0) {
        // EXTERNAL takes its identity from outside the exchange, so both ends are told the same
        // name and no password is involved.
        result = sasl_setprop(server, SASL_AUTH_EXTERNAL, creds->user.c_str());
        if (result == SASL_OK)
            result = sasl_setprop(client, SASL_AUTH_EXTERNAL, creds->user.c_str());
    }
    const char *out = nullptr, *sout = nullptr, *chosen = nullptr;
    unsigned outlen = 0, soutlen = 0;
    // Holds the client's latest result apart from the overall one. After the loop it tells whether
    // the client still waits for the server's last message.
    int cr = SASL_FAIL;
    if (result == SASL_OK) {
        *stage = "client start";
        cr = sasl_client_start(client, mech, nullptr, &out, &outlen, &chosen);
        // SASL_CONTINUE from the client is normal here, so it is folded into SASL_OK to let the
        // server start. The real value stays in cr.
        result = cr == SASL_OK || cr == SASL_CONTINUE ? SASL_OK : cr;
    }
    if (result == SASL_OK) {
        *stage = "server start";
        // For mechanisms where the server speaks first, such as CRAM-MD5 and LOGIN, the client has
        // no initial response and out is null.
        result = sasl_server_start(server, chosen, out, outlen, &sout, &soutlen);
        while (result == SASL_CONTINUE) {
            cr = sasl_client_step(client, sout, soutlen, nullptr, &out, &outlen);
            // A client error ends the exchange at once and becomes its result, so the server is
            // not stepped with stale output.
            if (cr != SASL_OK && cr != SASL_CONTINUE) {
                result = cr;
                break;
            }
            *stage = "server step";
            result = sasl_server_step(server, out, outlen, &sout, &soutlen);
        }
        if (result == SASL_OK && cr == SASL_CONTINUE) {
            // The server finished with data (SCRAM's signature): the client checks it.
            cr = sasl_client_step(client, sout, soutlen, nullptr, &out, &outlen);
            if (cr != SASL_OK) result = cr;
        }
    }
    // The details must be read before the connections are disposed of. The stage text keeps the
    // name of the last step entered.
    if (result != SASL_OK)
        *stage += std::string(": ") + sasl_errdetail(server) + " / " + sasl_errdetail(client) +
                  " log: " + creds->log;
    const void *name = nullptr;
    // The name belongs to the server connection, so it is copied into the caller's string before
    // sasl_dispose. On failure the caller's string is left untouched.
    if (result == SASL_OK && sasl_getprop(server, SASL_USERNAME, &name) == SASL_OK && name)
        *username = static_cast<const char *>(name);
    sasl_dispose(&client);
    sasl_dispose(&server);
    return result;
}

int exchanges_per_thread() {
    const char *v = std::getenv("VELKOR_STRESS_EXCHANGES");
    int n = v ? std::atoi(v) : 0;
    // An unset, non-numeric, zero or negative value falls back to 30, which makes 16 * 30 = 480
    // exchanges in all.
    return n > 0 ? n : 30;
}

class ThreadStress : public ::testing::Test {
  protected:
    void SetUp() override {
        plugdir_ = dir_.file("plugins");
        ASSERT_EQ(mkdir(plugdir_.c_str(), 0700), 0);
        // Linking only these plugins into a private directory limits what SASL_PATH offers to the
        // library here and to credset in the child process.
        for (const char *p : {"sasldb", "plain", "login", "anonymous", "crammd5", "scram"}) {
            std::string src = std::string(VELKOR_PLUGIN_DIR) + "/lib" + p + ".so";
            std::string link = plugdir_ + "/lib" + p + ".so";
            ASSERT_EQ(symlink(src.c_str(), link.c_str()), 0) << p;
        }
        setenv("SASL_PATH", plugdir_.c_str(), 1);
        db_ = dir_.file("sasl.db");
        // Throttling counts every failure and forgets it at the user's next
        // success: the table is shared by all threads, and no user here
        // fails three times in a row.
        g_options = {{"sasldb_path", db_}, {"auto_transition", "on"}, {"throttle_failures", "3"}};
        global_[0] = velkor_test::getopt_from(&g_options);
        global_[1] = {SASL_CB_LIST_END, nullptr, nullptr};
        ASSERT_EQ(sasl_server_init(global_, "stress"), SASL_OK);
        ASSERT_EQ(sasl_client_init(nullptr), SASL_OK);
        sasl_conn_t *admin = nullptr;
        ASSERT_EQ(
            sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &admin),
            SASL_OK);
        // The accounts are created before any thread starts, and thread t logs in only as its own
        // user: thread 7 uses "user7" with "pw-7".
        for (int t = 0; t < kThreads; ++t) {
            std::string user = "user" + std::to_string(t), pw = "pw-" + std::to_string(t);
            ASSERT_EQ(sasl_setpass(admin, user.c_str(), pw.data(), static_cast<unsigned>(pw.size()),
                                   nullptr, 0, SASL_SET_CREATE),
                      SASL_OK);
        }
        sasl_dispose(&admin);
    }
    void TearDown() override {
        // One call for each of the two init calls in SetUp.
        sasl_done();
        sasl_done();
        unsetenv("SASL_PATH");
    }
    TempDir dir_;
    std::string plugdir_, db_;
    sasl_callback_t global_[2];
};

TEST_F(ThreadStress, WholeExchangesFromManyThreads) {
    // A writer beside the readers: credset keeps replacing other users' secrets.
    const std::string stop = dir_.file("stop");
    // The loop cycles through writer0 to writer3, so it contends for the database without changing
    // the secrets of the users that log in. It runs until the stop file exists.
    const std::string loop =
        "i=0; while [ ! -e '" + stop + "' ]; do printf other | '" + std::string(VELKOR_BIN_DIR) +
        "/credset' -p -f '" + db_ +
        "' -u host.example writer$i >/dev/null 2>&1; i=$(( (i + 1) % 4 )); done";
    Child writer({"/bin/sh", "-c", loop}, {"SASL_PATH=" + plugdir_});

    const int per_thread = exchanges_per_thread();
    std::atomic<int> wrong{0}, done{0};
    std::mutex report_mutex;
    std::vector<std::string> reports;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference,
        // which holds because the threads are joined before those locals go away.
        threads.emplace_back([&, t] {
            std::string stage;
            for (int i = 0; i < per_thread; ++i) {
                const char *mech = kMechs[(t + i) % kMechCount];
                // Every fifth exchange uses a wrong password. As 5 and 8 share no factor, the
                // wrong password moves across the mechanisms: thread 0 has it at i = 4 with
                // SCRAM-SHA-256, then at i = 9 with LOGIN. At least two of the four exchanges
                // between are good password logins, which keeps the user below the throttle limit.
                const bool bad = i % 5 == 4;
                const bool has_password =
                    std::strcmp(mech, "ANONYMOUS") != 0 && std::strcmp(mech, "EXTERNAL") != 0;
                Creds creds{"user" + std::to_string(t),
                            bad ? "wrong-" + std::to_string(t) : "pw-" + std::to_string(t),
                            {},
                            {}};
                std::string username;
                int r = exchange(mech, &creds, &username, &stage);
                const bool expect_ok = !bad || !has_password;
                const std::string expect_name =
                    std::strcmp(mech, "ANONYMOUS") == 0 ? "anonymous" : creds.user;
                // A refusal must be a negative code; a positive one such as SASL_CONTINUE means
                // the exchange did not finish and counts as wrong. A success must also report the
                // expected name, which would expose a mix-up between threads.
                bool right = expect_ok ? (r == SASL_OK && username == expect_name) : r < 0;
                if (!right) {
                    wrong.fetch_add(1);
                    std::lock_guard<std::mutex> lock(report_mutex);
                    // Only the first 20 reports are kept, while wrong goes on counting them all.
                    if (reports.size() < 20)
                        reports.push_back(std::to_string(i) + " " + std::string(mech) + " " +
                                          creds.user + (bad ? " (bad)" : "") + ": " +
                                          std::to_string(r) + " '" + username + "' at " + stage);
                }
                done.fetch_add(1);
            }
        });
    }
    // The stop file is created only after the join, so that the writer runs alongside the
    // exchanges to their end.
    for (auto &th : threads) th.join();
    { std::ofstream(stop.c_str()); }
    EXPECT_EQ(writer.wait(30000), 0);
    EXPECT_EQ(done.load(), kThreads * per_thread);
    EXPECT_EQ(wrong.load(), 0);
    // Failures are raised here on the main thread, once the workers are gone, so reports needs no
    // lock any more.
    for (const auto &r : reports) ADD_FAILURE() << r;
}

}  // namespace
