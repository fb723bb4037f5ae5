// SPDX-License-Identifier: MIT
// The user database: one record read from a database of 10,000 records,
// through the utilities of a real server connection.  Each read opens the
// file (without mapping it), fetches and closes it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include <velkor/sasl.h>

#include "internal/server.h"
#include "sasldb/sasldb.h"
#include "support/support.h"

namespace {

using velkor_test::TempDir;

// Fills a temporary sasldb file with ten thousand passwords, then times reading one of them back.
// BM_SasldbGetdata starts the server library, takes the utilities of a new connection and uses
// them for the check, the writes and the timed reads. The library learns the file's path through
// getopt_cb, which reads g_db_path, so the path is set before sasl_server_init.
constexpr int kRecords = 10000;
std::string g_db_path;

int getopt_cb(void *, const char *, const char *option, const char **result,
              unsigned *len) noexcept {
    if (std::strcmp(option, "sasldb_path") != 0) return SASL_FAIL;
    *result = g_db_path.c_str();
    if (len) *len = static_cast<unsigned>(g_db_path.size());
    return SASL_OK;
}

std::string user_name(int i) { return "user" + std::to_string(i); }
// The largest product, 9999 * 7919 = 79184081, fits an int.
std::string password_of(int i) { return "password-" + std::to_string(i * 7919); }

void BM_SasldbGetdata(benchmark::State &state) {
    // plugins stays empty: SASL_PATH points at it, so start-up finds no plug-in libraries there.
    TempDir dir, plugins;
    g_db_path = dir.file("sasl.db");
    setenv("SASL_PATH", plugins.path().c_str(), 1);
    static const sasl_callback_t callbacks[] = {
        {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&getopt_cb), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_conn_t *conn = nullptr;
    if (sasl_server_init(callbacks, "velkorbench") != SASL_OK ||
        sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &conn) !=
            SASL_OK) {
        state.SkipWithError("server start failed");
        sasl_done();
        return;
    }
    const sasl_utils_t *utils = server_conn(conn)->sparams()->utils;
    if (_sasl_check_db(utils, conn) != SASL_OK) {
        state.SkipWithError("database not approved");
        sasl_dispose(&conn);
        sasl_done();
        return;
    }
    // Filling comes ahead of the timing loop and so is not in the figure, but it is repeated
    // whenever the framework calls the function again to settle the iteration count.
    for (int i = 0; i < kRecords; ++i) {
        std::string pw = password_of(i);
        if (_sasldb_putdata(utils, conn, user_name(i).c_str(), "realm.example",
                            SASLDB_PASSWORD_PROPERTY, pw.data(), pw.size()) != SASL_OK) {
            state.SkipWithError("filling the database failed");
            sasl_dispose(&conn);
            sasl_done();
            return;
        }
    }

    // Record 5017, whose password is password-39729623.
    const int pick = kRecords / 2 + 17;
    const std::string user = user_name(pick);
    const std::string expected = password_of(pick);
    char out[256];
    for (auto _ : state) {
        size_t len = 0;
        int r = _sasldb_getdata(utils, conn, user.c_str(), "realm.example",
                                SASLDB_PASSWORD_PROPERTY, out, sizeof out, &len);
        // compare is given len, so out needs no terminator, and a short or overlong value counts
        // as a mismatch. A failed read short-circuits before out is looked at.
        if (r != SASL_OK || expected.compare(0, std::string::npos, out, len) != 0) {
            state.SkipWithError("wrong record read");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    sasl_dispose(&conn);
    sasl_done();
    unsetenv("SASL_PATH");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SasldbGetdata);

}  // namespace
