// SPDX-License-Identifier: MIT
// anonymous.cpp -- the ANONYMOUS mechanism (RFC 4505): the client sends an
// optional trace text; the server logs it and authenticates "anonymous".
#include <cstring>

#include <velkor/saslplug.h>

#include "common/mech_util.h"
#include <velkor/plugin_common.h>

namespace {

// Both ends of a one-message login. The client step gets a trace text from the application, or
// asks for one by returning SASL_INTERACT, cuts it to 255 characters and sends it; the server step
// applies the same limit, logs the text and completes the login. Both steps pass the fixed name
// below to canon_user, so the trace never becomes the identity. The server keeps no state between
// calls, while the client holds its trace in ClientContext until dispose.
constexpr char kAnonymous[] = "anonymous";
constexpr unsigned kMaxTraceChars = 255;                 // a trace is at most 255 characters
constexpr unsigned kMaxTraceBytes = kMaxTraceChars * 4;  // ... of up to four bytes each

// Characters in valid UTF-8: every byte that does not continue a sequence.
unsigned utf8_chars(const char *s, unsigned len) noexcept {
    unsigned n = 0;
    // The top two bits of a continuation byte are 10, so the bytes 61 C3 A9 count as two
    // characters: 61 and C3 are counted, A9 is skipped.
    for (unsigned i = 0; i < len; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    return n;
}

// Length of the longest prefix of s holding at most max_chars whole characters.
size_t utf8_prefix(const char *s, size_t len, unsigned max_chars) noexcept {
    unsigned chars = 0;
    for (size_t i = 0; i < len; ++i) {
        // The count is compared before it is raised, so the cut falls on the first byte of
        // character max_chars + 1, not inside a sequence. With max_chars 2, "abc" returns 2.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == max_chars) return i;
    }
    return len;
}

int anon_server_new(void *, sasl_server_params_t *, const char *, unsigned,
                    void **conn_context) noexcept {
    if (!conn_context) return SASL_BADPARAM;
    *conn_context = nullptr;
    return SASL_OK;
}

int anon_server_step(void *, sasl_server_params_t *sparams, const char *clientin,
                     unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                     sasl_out_params_t *oparams) noexcept {
    if (!sparams || !serverout || !serveroutlen || !oparams) return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    *serverout = nullptr;
    *serveroutlen = 0;
    if (sparams->props.security_flags & SASL_SEC_NOANONYMOUS) {
        utils->seterror(utils->conn, 0, "anonymous login not allowed");
        return SASL_NOAUTHZ;
    }
    // No message yet, so the client is asked for one. A message of zero length with a non-null
    // pointer goes on to the checks instead.
    if (!clientin) return SASL_CONTINUE;
    // The length test guards the copy below: at most 255 * 4 = 1020 bytes plus the NUL fit in
    // trace. The NUL test keeps %s from cutting the logged text short, and the character count
    // relies on utf8verify having passed.
    if (clientinlen > kMaxTraceBytes || std::memchr(clientin, '\0', clientinlen) ||
        utils->utf8verify(clientin, clientinlen) != SASL_OK ||
        utf8_chars(clientin, clientinlen) > kMaxTraceChars) {
        utils->seterror(utils->conn, 0, "ANONYMOUS trace is too long or not UTF-8");
        return SASL_BADPROT;
    }
    // The trace, ended for the log, on the stack: most logins log nothing.
    char trace[kMaxTraceBytes + 1];
    std::memcpy(trace, clientin, clientinlen);
    trace[clientinlen] = '\0';
    utils->log(utils->conn, SASL_LOG_NOTE, "ANONYMOUS login: \"%s\"", trace);
    utils->erasebuffer(trace, clientinlen);

    int r =
        sparams->canon_user(utils->conn, kAnonymous, 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, oparams);
    if (r != SASL_OK) return r;
    mech::complete(oparams);
    return SASL_OK;
}

// The dispose slot can stay null because anon_server_new leaves the connection context null.
sasl_server_plug_t anon_server_plugins[] = {{
    "ANONYMOUS",
    0,
    SASL_SEC_NOPLAINTEXT,
    SASL_FEAT_CLIENT_FIRST,
    nullptr,
    anon_server_new,
    anon_server_step,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
}};

// Owns the trace, allocated through the utilities table. It has to outlive the step, because
// clientout still points at it after the step returns.
struct ClientContext {
    char *trace;
};

int anon_client_new(void *, sasl_client_params_t *cparams, void **conn_context) noexcept {
    return mech::new_context<ClientContext>(cparams->utils, conn_context);
}

int anon_client_step(void *conn_context, sasl_client_params_t *cparams, const char *,
                     unsigned serverinlen, sasl_interact_t **prompt_need, const char **clientout,
                     unsigned *clientoutlen, sasl_out_params_t *oparams) noexcept {
    auto *ctx = static_cast<ClientContext *>(conn_context);
    const sasl_utils_t *utils = cparams->utils;
    int r = mech::open_client_step(utils, "ANONYMOUS", serverinlen, clientout, clientoutlen);
    if (r != SASL_OK) return r;
    // The trace is the authentication name when the application gives one;
    // it is optional, so a name that cannot be had leaves it empty.
    const char *trace = nullptr;
    r = _plug_get_simple(utils, SASL_CB_AUTHNAME, 0, &trace, prompt_need);
    if (r != SASL_OK && r != SASL_INTERACT) {
        trace = "";
        r = SASL_OK;
    }
    // The prompt list is released whatever the lookup returned, and cleared so that a finished
    // step leaves no stale pointer with the caller.
    if (prompt_need && *prompt_need) {
        utils->free(*prompt_need);
        *prompt_need = nullptr;
    }
    if (r == SASL_INTERACT) {
        r = make_prompts(utils, prompt_need, nullptr, nullptr,
                         "Please enter anonymous identification", "", nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr);
        // Prompts that were built successfully still leave the step unfinished: the application
        // answers them and calls the step again.
        return r == SASL_OK ? SASL_INTERACT : r;
    }
    if (!trace) trace = kAnonymous;
    // Cut an over-long trace at a character boundary.
    size_t len = utf8_prefix(trace, std::strlen(trace), kMaxTraceChars);
    // A repeated step would otherwise leak the earlier copy.
    _plug_free_string(utils, &ctx->trace);
    ctx->trace = static_cast<char *>(utils->malloc(len + 1));
    if (!ctx->trace) return SASL_NOMEM;
    std::memcpy(ctx->trace, trace, len);
    ctx->trace[len] = '\0';

    // The trace is handed out only after this succeeds; on failure the copy stays in ctx for
    // dispose to free.
    r = cparams->canon_user(utils->conn, kAnonymous, 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, oparams);
    if (r != SASL_OK) return r;
    *clientout = ctx->trace;
    *clientoutlen = static_cast<unsigned>(len);
    mech::complete(oparams);
    return SASL_OK;
}

void anon_client_dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    auto *ctx = static_cast<ClientContext *>(conn_context);
    if (!ctx) return;
    _plug_free_string(utils, &ctx->trace);
    utils->free(ctx);
}

// Empty because the step can go on without a trace from the application.
const unsigned long anon_required_prompts[] = {SASL_CB_LIST_END};

sasl_client_plug_t anon_client_plugins[] = {{
    "ANONYMOUS",
    0,
    SASL_SEC_NOPLAINTEXT,
    SASL_FEAT_CLIENT_FIRST,
    anon_required_prompts,
    nullptr,
    anon_client_new,
    anon_client_step,
    anon_client_dispose,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
}};

}  // namespace

VELKOR_MECH_ENTRY_POINTS("ANONYMOUS", anon_server_plugins, anon_client_plugins)
