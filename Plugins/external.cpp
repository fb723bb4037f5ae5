// SPDX-License-Identifier: MIT
// external.cpp -- the built-in EXTERNAL mechanism: the peer was identified
// by a layer below the application, and the connection carries that
// identity as its external authentication id.  Both halves reach the
// library only through the utilities table, like any plug-in.
#include <cstring>

#include <velkor/saslplug.h>

#include <velkor/plugin_common.h>

#include "common/mech_util.h"

namespace {

// Authentication here rests on an identity that a lower layer has already attached to the
// connection, so neither half handles a password. The external_id helper is the common source:
// both halves ask the connection for the identity again in each step and keep no copy. The client
// sends the authorization id it wants, or an empty message for none, and the server pairs that
// with the external identity. The server needs no state between calls, while the client context
// exists to hold its outgoing text.
constexpr unsigned kExternalSecFlags =
    SASL_SEC_NOPLAINTEXT | SASL_SEC_NODICTIONARY | SASL_SEC_NOANONYMOUS;
// The client speaks first, and what it says is the authorization id, hence both feature bits.
constexpr unsigned kExternalFeatures = SASL_FEAT_CLIENT_FIRST | SASL_FEAT_AUTHZID;

// The external authentication id of the table's connection, or nullptr.
const char *external_id(const sasl_utils_t *utils) noexcept {
    if (!utils || !utils->conn || !utils->getprop) return nullptr;
    const void *value = nullptr;
    if (utils->getprop(utils->conn, SASL_AUTH_EXTERNAL, &value) != SASL_OK) return nullptr;
    const char *id = static_cast<const char *>(value);
    // An empty string counts as no identity, so callers have a single null test to make.
    return (id && *id) ? id : nullptr;
}

// ---- server half ----

int external_server_mech_avail(void *glob_context, sasl_server_params_t *sparams,
                               void **conn_context) noexcept {
    (void)glob_context;
    (void)conn_context;
    if (!sparams) return SASL_NOMECH;
    // Ties the offer to the connection: the mechanism is available just where a lower layer has
    // supplied an identity.
    return external_id(sparams->utils) ? SASL_OK : SASL_NOMECH;
}

// Checks that the identity is present and allocates nothing. The context is left null, which is
// why the plug-in record below has no dispose function.
int external_server_mech_new(void *glob_context, sasl_server_params_t *sparams,
                             const char *challenge, unsigned challen,
                             void **conn_context) noexcept {
    (void)glob_context;
    (void)challenge;
    (void)challen;
    if (!conn_context || !sparams || !sparams->utils || !sparams->utils->conn) return SASL_BADPARAM;
    if (!external_id(sparams->utils)) return SASL_NOMECH;
    *conn_context = nullptr;
    return SASL_OK;
}

// Returns SASL_CONTINUE until the client's message arrives, then finishes in that same call.
int external_server_mech_step(void *conn_context, sasl_server_params_t *sparams,
                              const char *clientin, unsigned clientinlen, const char **serverout,
                              unsigned *serveroutlen, sasl_out_params_t *oparams) noexcept {
    (void)conn_context;
    if (!sparams || !sparams->utils || !sparams->utils->conn || !sparams->utils->getcallback ||
        !serverout || !serveroutlen || !oparams)
        return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    const char *authid = external_id(utils);
    // The identity was there when the exchange began; if the connection no longer reports it, the
    // exchange cannot go on.
    if (!authid) return SASL_BADPROT;

    // An external identity spelled exactly "anonymous" is refused when the properties rule out
    // anonymous logins.
    if ((sparams->props.security_flags & SASL_SEC_NOANONYMOUS) &&
        std::strcmp(authid, "anonymous") == 0) {  // cmp-ok: a fixed name
        utils->seterror(utils->conn, 0, "anonymous login not allowed");
        return SASL_NOAUTHZ;
    }

    *serverout = nullptr;
    *serveroutlen = 0;
    // A null pointer means no message yet, whereas a non-null pointer with length 0 is an empty
    // message and asks for no separate authorization id.
    if (!clientin) return SASL_CONTINUE;  // the client has not spoken yet

    int result;
    if (clientinlen > 0) {
        // The authorization id ends at the first NUL or at the end of the data.
        unsigned len = static_cast<unsigned>(strnlen(clientin, clientinlen));
        // With 7 bytes "bob", NUL, "xyz" the length is 3 and the rest is ignored. The client's
        // text sets the authorization id alone; the authentication id comes from the connection in
        // the next call.
        result = sparams->canon_user(utils->conn, clientin, len, SASL_CU_AUTHZID, oparams);
        if (result != SASL_OK) return result;
        result = sparams->canon_user(utils->conn, authid, 0, SASL_CU_AUTHID, oparams);
    } else {
        // With nothing requested, the external identity serves as both ids.
        result =
            sparams->canon_user(utils->conn, authid, 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, oparams);
    }
    if (result != SASL_OK) return result;
    mech::complete(oparams);
    return SASL_OK;
}

sasl_server_plug_t external_server_plugins[] = {{
    "EXTERNAL",
    0,
    kExternalSecFlags,
    kExternalFeatures,
    nullptr,
    &external_server_mech_new,
    &external_server_mech_step,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &external_server_mech_avail,
    nullptr,
}};

// ---- client half ----

// Authorization ids shorter than this go out from the context itself.
constexpr unsigned kShortOut = 64;

// Holds the outgoing id between the step's return and the sending of it, since clientout points
// here or into out_buf.
struct external_client_context {
    char *out_buf;  // allocated for a longer id
    unsigned out_buf_len;
    char short_out[kShortOut];
};

// Fails with SASL_NOMECH when the connection has no external identity, before anything is
// allocated.
int external_client_mech_new(void *glob_context, sasl_client_params_t *cparams,
                             void **conn_context) noexcept {
    (void)glob_context;
    if (!cparams || !cparams->utils || !cparams->utils->conn || !conn_context) return SASL_BADPARAM;
    const sasl_utils_t *utils = cparams->utils;
    if (!external_id(utils)) return SASL_NOMECH;
    auto *ctx =
        static_cast<external_client_context *>(utils->malloc(sizeof(external_client_context)));
    if (!ctx) return SASL_NOMEM;
    // The pointer and size must start empty because the step hands them to _plug_buf_alloc and
    // dispose tests the pointer. The short buffer can stay unset, as the step writes it before
    // handing it out.
    ctx->out_buf = nullptr;
    ctx->out_buf_len = 0;
    *conn_context = ctx;
    return SASL_OK;
}

// Finds the wanted authorization id, sets both identities and sends the id. If the id has to be
// asked for, the call ends with SASL_INTERACT and the next call starts again from the top.
int external_client_mech_step(void *conn_context, sasl_client_params_t *cparams,
                              const char *serverin, unsigned serverinlen,
                              sasl_interact_t **prompt_need, const char **clientout,
                              unsigned *clientoutlen, sasl_out_params_t *oparams) noexcept {
    (void)serverin;
    auto *ctx = static_cast<external_client_context *>(conn_context);
    if (!cparams || !cparams->utils || !cparams->utils->conn || !cparams->utils->getcallback ||
        !clientout || !clientoutlen || !oparams || !ctx)
        return SASL_BADPARAM;
    const sasl_utils_t *utils = cparams->utils;
    const char *authid = external_id(utils);
    // The server has nothing to say in this mechanism, so any data from it is a protocol error.
    if (!authid || serverinlen != 0) return SASL_BADPROT;

    *clientout = nullptr;
    *clientoutlen = 0;

    const char *user = nullptr;
    int user_result = _plug_get_simple(utils, SASL_CB_USER, 0, &user, prompt_need);
    if (user_result != SASL_OK && user_result != SASL_INTERACT) return user_result;

    // The array from an earlier round is released here, before a new one may take its place; the
    // pointer is cleared so the caller does not see it again.
    if (prompt_need && *prompt_need) {
        utils->free(*prompt_need);
        *prompt_need = nullptr;
    }

    if (user_result == SASL_INTERACT) {
        // The interaction array goes back through the caller's place for it.
        if (!prompt_need) return SASL_BADPARAM;
        // Success in building the prompts is still reported as SASL_INTERACT, because the answer
        // is yet to come.
        int result = make_prompts(utils, prompt_need, "Please enter your authorization name", "",
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
        return result == SASL_OK ? SASL_INTERACT : result;
    }

    unsigned len = user ? static_cast<unsigned>(std::strlen(user)) : 0;
    char *out = ctx->short_out;
    int result = SASL_OK;
    // An id of 63 characters fits with its NUL at index 63; one of 64 needs 65 bytes and goes to
    // the allocated buffer.
    if (len >= kShortOut) {
        result = _plug_buf_alloc(utils, &ctx->out_buf, &ctx->out_buf_len, len + 1);
        if (result != SASL_OK) return result;
        out = ctx->out_buf;
    }

    // A requested id sets just the authorization identity, so the external identity is
    // canonicalised separately for the authentication one.
    if (len > 0) {
        result = cparams->canon_user(utils->conn, user, 0, SASL_CU_AUTHZID, oparams);
        if (result != SASL_OK) return result;
        result = cparams->canon_user(utils->conn, authid, 0, SASL_CU_AUTHID, oparams);
        if (result != SASL_OK) return result;
        std::memcpy(out, user, len);
    } else {
        result =
            cparams->canon_user(utils->conn, authid, 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, oparams);
        if (result != SASL_OK) return result;
    }
    // Also runs for an empty id, so the caller gets a non-null pointer with length 0, which the
    // server step tells apart from no message.
    out[len] = '\0';
    *clientout = out;
    *clientoutlen = len;
    mech::complete(oparams);
    return SASL_OK;
}

// The long-id buffer goes first, as its pointer lives in the context.
void external_client_mech_dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    auto *ctx = static_cast<external_client_context *>(conn_context);
    if (!ctx || !utils) return;
    if (ctx->out_buf) utils->free(ctx->out_buf);
    utils->free(ctx);
}

// Just the end marker: no prompt is required, because the authorization id is optional.
const unsigned long external_required_prompts[] = {SASL_CB_LIST_END};

sasl_client_plug_t external_client_plugins[] = {{
    "EXTERNAL",
    0,
    kExternalSecFlags,
    kExternalFeatures,
    external_required_prompts,
    nullptr,
    &external_client_mech_new,
    &external_client_mech_step,
    &external_client_mech_dispose,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
}};

}  // namespace

// The library registers these two entry points itself at start-up.
int external_server_plug_init(const sasl_utils_t *utils, int max_version, int *out_version,
                              sasl_server_plug_t **pluglist, int *plugcount) noexcept;
int external_client_plug_init(const sasl_utils_t *utils, int max_version, int *out_version,
                              sasl_client_plug_t **pluglist, int *plugcount) noexcept;

int external_server_plug_init(const sasl_utils_t *utils, int max_version, int *out_version,
                              sasl_server_plug_t **pluglist, int *plugcount) noexcept {
    if (!out_version || !pluglist || !plugcount) return SASL_BADPARAM;
    // The version has to match exactly, since the records handed out are laid out for that one
    // version.
    if (max_version != SASL_SERVER_PLUG_VERSION) {
        if (utils && utils->seterror) utils->seterror(utils->conn, 0, "EXTERNAL version mismatch");
        return SASL_BADVERS;
    }
    *out_version = SASL_SERVER_PLUG_VERSION;
    *pluglist = external_server_plugins;
    *plugcount = 1;
    return SASL_OK;
}

// Unlike the server entry point this one insists on a utilities table; the outputs are written
// after the version check, so a mismatch leaves them untouched.
int external_client_plug_init(const sasl_utils_t *utils, int max_version, int *out_version,
                              sasl_client_plug_t **pluglist, int *plugcount) noexcept {
    if (!utils || !out_version || !pluglist || !plugcount) return SASL_BADPARAM;
    if (max_version != SASL_CLIENT_PLUG_VERSION) {
        if (utils->seterror) utils->seterror(utils->conn, 0, "EXTERNAL version mismatch");
        return SASL_BADVERS;
    }
    *out_version = SASL_CLIENT_PLUG_VERSION;
    *pluglist = external_client_plugins;
    *plugcount = 1;
    return SASL_OK;
}
