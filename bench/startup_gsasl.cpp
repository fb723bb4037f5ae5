// SPDX-License-Identifier: MIT
// The GNU SASL process beside startup_velkor: the library initialised, one
// PLAIN exchange with the server's callback answering the password, done.
#include <gsasl.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "tanstaaftanstaaf";

// Set on the context, so both sessions share it: the client draws its name and password here, the
// server the password to compare. Properties not handled return GSASL_NO_CALLBACK, which lets the
// server fall back from GSASL_VALIDATE_SIMPLE to comparing GSASL_PASSWORD.
int callback(Gsasl *, Gsasl_session *sctx, Gsasl_property prop) {
    switch (prop) {
        case GSASL_AUTHID: return gsasl_property_set(sctx, prop, kUser);
        case GSASL_PASSWORD: return gsasl_property_set(sctx, prop, kPassword);
        default: return GSASL_NO_CALLBACK;
    }
}

}  // namespace

int main() {
    Gsasl *ctx = nullptr;
    if (gsasl_init(&ctx) != GSASL_OK) return 2;
    gsasl_callback_set(ctx, callback);
    Gsasl_session *client = nullptr, *server = nullptr;
    char *cout = nullptr, *sout = nullptr;
    size_t coutlen = 0, soutlen = 0;
    // PLAIN is a single client message, so both steps must end in GSASL_OK; GSASL_NEEDS_MORE would
    // count as failure.
    bool ok = gsasl_client_start(ctx, "PLAIN", &client) == GSASL_OK &&
              gsasl_server_start(ctx, "PLAIN", &server) == GSASL_OK &&
              gsasl_step(client, nullptr, 0, &cout, &coutlen) == GSASL_OK &&
              gsasl_step(server, cout, coutlen, &sout, &soutlen) == GSASL_OK;
    // The string belongs to the server session, so it is compared before gsasl_finish.
    const char *user = ok ? gsasl_property_fast(server, GSASL_AUTHID) : nullptr;
    ok = ok && user && std::strcmp(user, kUser) == 0;
    std::free(cout);
    std::free(sout);
    if (client) gsasl_finish(client);
    if (server) gsasl_finish(server);
    gsasl_done(ctx);
    return ok ? 0 : 1;
}
