// SPDX-License-Identifier: MIT
// server_mech_fuzz.cpp -- every server mechanism step against a scripted
// client.  The first byte picks the mechanism, the rest is a sequence of
// client messages (a length byte and the bytes each; the first one is the
// initial response when the byte's top bit is set).  A completed exchange
// must name a user, and a password mechanism may only succeed when the
// client sent the right password.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "mech_env.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_system_log();
    setenv("SASL_PATH", fuzz::plugin_dir().c_str(), 1);
    if (sasl_server_init(fuzz::g_server_callbacks, "mechfuzz") != SASL_OK) return 1;
    return sasl_auxprop_add_plugin("FuzzStore", &fuzz::store_init) == SASL_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    fuzz::Parts in(data, size);
    uint8_t pick = in.byte();
    const char *mech = fuzz::kMechs[(pick & 0x7f) % fuzz::kMechCount];

    sasl_conn_t *conn = nullptr;
    FUZZ_CHECK(sasl_server_new("imap", "host.example", nullptr, "127.0.0.1;143", "127.0.0.1;9999",
                               nullptr, 0, &conn) == SASL_OK);
    fuzz::bind_channel(conn, mech);
    if (std::strcmp(mech, "EXTERNAL") == 0) {
        sasl_ssf_t ssf = 0;
        sasl_setprop(conn, SASL_SSF_EXTERNAL, &ssf);
        sasl_setprop(conn, SASL_AUTH_EXTERNAL, fuzz::kUser);
    }
    std::string sent;  // everything the client said
    const char *out = nullptr;
    unsigned outlen = 0;
    int rc;
    if (pick & 0x80) {
        std::string first = in.next();
        sent += first;
        rc = sasl_server_start(conn, mech, first.data(), static_cast<unsigned>(first.size()), &out,
                               &outlen);
    } else {
        rc = sasl_server_start(conn, mech, nullptr, 0, &out, &outlen);
    }
    for (int steps = 0; rc == SASL_CONTINUE && steps < 16; ++steps) {
        std::string msg = in.next();
        sent += msg;
        rc = sasl_server_step(conn, msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen);
    }
    FUZZ_CHECK(fuzz::plausible(rc));
    if (rc == SASL_NOMECH) {
        // Only a mechanism this build lacks may be missing.
        FUZZ_CHECK(fuzz::optional_mech(mech));
    }
    if (rc == SASL_OK) {
        const void *user = nullptr;
        FUZZ_CHECK(sasl_getprop(conn, SASL_USERNAME, &user) == SASL_OK && user);
        FUZZ_CHECK(!fuzz::token_mech(mech));
        if (std::strcmp(mech, "PLAIN") == 0 || std::strcmp(mech, "LOGIN") == 0)
            FUZZ_CHECK(sent.find(fuzz::kPassword) != std::string::npos);
    }
    sasl_dispose(&conn);
    return 0;
}
