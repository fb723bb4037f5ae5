// SPDX-License-Identifier: MIT
// client_mech_fuzz.cpp -- every client mechanism step against a scripted
// server.  The first byte picks the mechanism, the rest is a sequence of
// server challenges (a length byte and the bytes each).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "mech_env.h"

// Plays a server that sends arbitrary challenges to one client mechanism. The library is
// initialised once; each input then opens a connection, starts the mechanism its first byte picks
// and feeds the remaining parts to sasl_client_step until the exchange ends or 16 steps are done.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_system_log();
    setenv("SASL_PATH", fuzz::plugin_dir().c_str(), 1);
    return sasl_client_init(fuzz::g_client_callbacks) == SASL_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    fuzz::Parts in(data, size);
    uint8_t pick = in.byte();
    // The remainder maps every byte value to a mechanism, so no input is wasted on a bad index.
    const char *mech = fuzz::kMechs[pick % fuzz::kMechCount];

    sasl_conn_t *conn = nullptr;
    FUZZ_CHECK(sasl_client_new("imap", "host.example", "127.0.0.1;9999", "127.0.0.1;143",
                               fuzz::g_client_callbacks, 0, &conn) == SASL_OK);
    fuzz::bind_channel(conn, mech);
    // The identity that EXTERNAL relies on comes from outside the exchange, so it is set before
    // the start.
    if (std::strcmp(mech, "EXTERNAL") == 0) {
        sasl_ssf_t ssf = 0;
        sasl_setprop(conn, SASL_SSF_EXTERNAL, &ssf);
        sasl_setprop(conn, SASL_AUTH_EXTERNAL, fuzz::kUser);
    }
    sasl_interact_t *prompts = nullptr;
    const char *out = nullptr, *chosen = nullptr;
    unsigned outlen = 0;
    int rc = sasl_client_start(conn, mech, &prompts, &out, &outlen, &chosen);
    // The list offered holds this one name, so no other can be chosen.
    if (rc == SASL_OK || rc == SASL_CONTINUE) FUZZ_CHECK(chosen && std::strcmp(chosen, mech) == 0);
    // The limit ends the run even if the client keeps asking for more.
    for (int steps = 0; rc == SASL_CONTINUE && steps < 16; ++steps) {
        std::string challenge = in.next();
        rc = sasl_client_step(conn, challenge.data(), static_cast<unsigned>(challenge.size()),
                              &prompts, &out, &outlen);
        if (rc == SASL_OK || rc == SASL_CONTINUE) FUZZ_CHECK(out != nullptr || outlen == 0);
    }
    // Checks the last result, whether it came from the start or from a step.
    FUZZ_CHECK(fuzz::plausible(rc));
    FUZZ_CHECK(rc != SASL_INTERACT);  // every prompt has a callback
    if (rc == SASL_NOMECH) FUZZ_CHECK(fuzz::optional_mech(mech));
    sasl_dispose(&conn);
    return 0;
}
