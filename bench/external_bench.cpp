// SPDX-License-Identifier: MIT
// A complete EXTERNAL authentication inside one process: both connections
// made, the server's list read, the exchange run to the end, the
// authenticated user read back and both connections freed.  The library is
// started once for all iterations.
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include <velkor/sasl.h>

#include "support/support.h"

namespace {

using velkor_test::TempDir;

const char kIdentity[] = "alice@tls.example";

// Gives the client its authorisation name. The answer points at a constant array, so it stays
// valid after the return; len may be null when the caller has no use for the length.
int user_cb(void *, int id, const char **result, unsigned *len) noexcept {
    if (id != static_cast<int>(SASL_CB_USER)) return SASL_FAIL;
    *result = kIdentity;
    if (len) *len = static_cast<unsigned>(std::strlen(kIdentity));
    return SASL_OK;
}

const sasl_callback_t kClientCallbacks[] = {
    {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&user_cb), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};

// One authentication; false when any step went wrong.
bool authenticate() {
    sasl_conn_t *server = nullptr;
    sasl_conn_t *client = nullptr;
    bool ok = false;
    // A block that runs once: a break at any failed step leads to the disposals below, with ok
    // still false.
    do {
        if (sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr,
                            SASL_SERVER_SEND_LAST, &server) != SASL_OK)
            break;
        if (sasl_client_new("imap", "host.example", nullptr, nullptr, kClientCallbacks, 0,
                            &client) != SASL_OK)
            break;
        // EXTERNAL takes its identity from outside the exchange, so both sides get it before the
        // server lists its mechanisms and the client picks one.
        if (sasl_setprop(server, SASL_AUTH_EXTERNAL, kIdentity) != SASL_OK ||
            sasl_setprop(client, SASL_AUTH_EXTERNAL, kIdentity) != SASL_OK)
            break;
        const char *offer = nullptr;
        if (sasl_listmech(server, nullptr, nullptr, " ", nullptr, &offer, nullptr, nullptr) !=
            SASL_OK)
            break;
        sasl_interact_t *prompts = nullptr;
        const char *cout = nullptr, *sout = nullptr, *mech = nullptr;
        unsigned coutlen = 0, soutlen = 0;
        // The client chooses from the server's own list, and its choice in mech is what the server
        // is started with.
        int cr = sasl_client_start(client, offer, &prompts, &cout, &coutlen, &mech);
        if (cr != SASL_OK && cr != SASL_CONTINUE) break;
        int sr = sasl_server_start(server, mech, cout, coutlen, &sout, &soutlen);
        // Allows four further rounds. Running out of them, or a client failure that breaks out of
        // this inner loop, leaves sr at SASL_CONTINUE, so the test after the loop rejects both.
        for (int round = 0; sr == SASL_CONTINUE && round < 4; ++round) {
            cr = sasl_client_step(client, sout, soutlen, &prompts, &cout, &coutlen);
            if (cr != SASL_OK && cr != SASL_CONTINUE) break;
            sr = sasl_server_step(server, cout, coutlen, &sout, &soutlen);
        }
        if (sr != SASL_OK) break;
        const void *user = nullptr;
        if (sasl_getprop(server, SASL_USERNAME, &user) != SASL_OK || !user) break;
        // A finished exchange is not enough: the server must also report the expected user. The
        // name is compared before disposal because it belongs to the connection.
        ok = std::strcmp(static_cast<const char *>(user), kIdentity) == 0;
    } while (false);
    sasl_dispose(&client);
    sasl_dispose(&server);
    return ok;
}

void BM_ExternalAuthentication(benchmark::State &state) {
    TempDir empty;
    // Set before the library starts, so that its plug-in search goes to a directory into which
    // this benchmark puts nothing.
    setenv("SASL_PATH", empty.path().c_str(), 1);
    if (sasl_server_init(nullptr, "velkorbench") != SASL_OK ||
        sasl_client_init(nullptr) != SASL_OK) {
        state.SkipWithError("library start failed");
        sasl_done();
        return;
    }
    for (auto _ : state) {
        if (!authenticate()) {
            state.SkipWithError("authentication failed");
            // SkipWithError does not leave the loop by itself. A break, unlike a return, still
            // reaches the shutdown below.
            break;
        }
    }
    sasl_done();
    sasl_done();
    unsetenv("SASL_PATH");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ExternalAuthentication);

}  // namespace
