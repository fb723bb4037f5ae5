// SPDX-License-Identifier: MIT
// login.cpp -- the LOGIN mechanism: the server asks "Username:" and then
// "Password:"; the password is checked through the library's password check.
#include <cstring>

#include <velkor/saslplug.h>

#include "common/mech_util.h"
#include <velkor/plugin_common.h>

namespace {

// A field of exactly 1024 bytes passes and one of 1025 is refused. Only the server step tests this
// limit; the client step has no such check.
constexpr unsigned kMaxField = 1024;  // longest user name or password accepted

// Kept across the steps of one exchange. state only moves forward; it becomes 3 once a password
// has been taken, and later steps are then refused.
struct ServerContext {
    explicit ServerContext(const sasl_utils_t *utils) noexcept : user(utils) {}
    int state = 0;    // 0 start, 1 waiting for the user name, 2 waiting for the password
    mech::Text user;  // at its own size, once given
};

int login_server_new(void *, sasl_server_params_t *sparams, const char *, unsigned,
                     void **conn_context) noexcept {
    if (!sparams || !conn_context) return SASL_BADPARAM;
    return mech::new_context<ServerContext>(sparams->utils, conn_context);
}

// Without an initial response the exchange takes three calls: ask for the name, ask for the
// password, give the verdict. With one, the first call already stores the name and asks for the
// password, so two calls are enough.
int login_server_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin,
                      unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                      sasl_out_params_t *oparams) noexcept {
    auto *ctx = static_cast<ServerContext *>(conn_context);
    if (!ctx || !sparams || !serverout || !serveroutlen || !oparams) return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    *serverout = nullptr;
    *serveroutlen = 0;

    if (ctx->state == 0 && (!clientin || clientinlen == 0)) {
        ctx->state = 1;
        *serverout = "Username:";
        *serveroutlen = 9;
        return SASL_CONTINUE;
    }
    // State 0 gets here only when the client sent data at once. In state 1 an empty answer is an
    // error and does not bring the prompt again.
    if (ctx->state <= 1) {
        // The user name, as an answer or as the client's initial response.
        if (!clientin || clientinlen == 0 || clientinlen > kMaxField ||
            std::memchr(clientin, '\0', clientinlen)) {
            utils->seterror(utils->conn, 0, "LOGIN user name is empty, too long or holds a NUL");
            return SASL_BADPROT;
        }
        // The name is used one step later, when clientin holds the password instead, so it has to
        // be copied.
        if (!ctx->user.assign(clientin, clientinlen)) return SASL_NOMEM;
        ctx->state = 2;
        *serverout = "Password:";
        *serveroutlen = 9;
        return SASL_CONTINUE;
    }
    if (ctx->state != 2) return SASL_BADPROT;
    if (!clientin || clientinlen == 0 || clientinlen > kMaxField ||
        std::memchr(clientin, '\0', clientinlen)) {
        utils->seterror(utils->conn, 0, "LOGIN password is empty, too long or holds a NUL");
        return SASL_BADPROT;
    }
    mech::Text password(utils);
    if (!password.assign(clientin, clientinlen)) return SASL_NOMEM;
    // Set before the checks below, so a refused name or wrong password uses up this context: a
    // further step finds state 3 and returns SASL_BADPROT.
    ctx->state = 3;

    // LOGIN carries a single name, which serves as both authentication and authorisation id. This
    // must come before checkpass, which reads the resulting authid and alen from oparams.
    int r = sparams->canon_user(utils->conn, ctx->user.get(), ctx->user.size(),
                                SASL_CU_AUTHID | SASL_CU_AUTHZID, oparams);
    if (r != SASL_OK) return r;
    r = utils->checkpass(utils->conn, oparams->authid, oparams->alen, password.get(), clientinlen);
    if (r != SASL_OK) return r;
    // Reached only after the password proved right, while its plain text is still held. The hook
    // is optional and does not affect the result.
    if (sparams->transition) sparams->transition(utils->conn, password.get(), clientinlen);
    mech::complete(oparams);
    return SASL_OK;
}

void login_server_dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    mech::drop_context<ServerContext>(conn_context, utils);
}

// The zero after the name is the strongest security layer offered: none. SASL_SEC_NOPLAINTEXT is
// absent because the password crosses the connection as it is.
sasl_server_plug_t login_server_plugins[] = {{
    "LOGIN",
    0,
    SASL_SEC_NOANONYMOUS | SASL_SEC_PASS_CREDENTIALS,
    0,
    nullptr,
    login_server_new,
    login_server_step,
    login_server_dispose,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
}};

struct ClientContext {
    explicit ClientContext(const sasl_utils_t *utils) noexcept : out(utils), password(utils) {}
    int state = 0;  // 0 start, 1 answer the user name, 2 answer the password, 3 done
    mech::OutBuf out;
    char *authid = nullptr;  // copies taken when the credentials are first gathered
    mech::Text password;
};

int login_client_new(void *, sasl_client_params_t *cparams, void **conn_context) noexcept {
    return mech::new_context<ClientContext>(cparams->utils, conn_context);
}

// The answer is chosen by state alone, first the name and then the password; the wording of the
// server's prompts is not compared.
int login_client_step(void *conn_context, sasl_client_params_t *cparams, const char *serverin,
                      unsigned serverinlen, sasl_interact_t **prompt_need, const char **clientout,
                      unsigned *clientoutlen, sasl_out_params_t *oparams) noexcept {
    auto *ctx = static_cast<ClientContext *>(conn_context);
    const sasl_utils_t *utils = cparams->utils;
    int r = mech::open_client_step(utils, nullptr, serverinlen, clientout, clientoutlen);
    if (r != SASL_OK) return r;

    if (ctx->state == 0) {
        // Nothing to say before the server asks.
        ctx->state = 1;
        // A prompt that came with the first call is answered right away, as in state 1.
        if (!serverin || serverinlen == 0) return SASL_CONTINUE;
    }
    if (ctx->state > 2) return SASL_BADPROT;

    if (!ctx->authid) {
        // Ask for both answers at once, so one interaction round serves both steps.
        mech::Credentials cred(utils);
        // On SASL_INTERACT the state is still 1 and authid still null, so a repeated call with the
        // prompts answered comes back to this point.
        r = cred.gather(prompt_need, false, true);
        if (r != SASL_OK) return r;
        // cred ends with this block, but the password goes out one step later, so the context
        // needs its own copies.
        r = _plug_strdup(utils, cred.authid, &ctx->authid, nullptr);
        if (r != SASL_OK) return r;
        if (!ctx->password.assign(reinterpret_cast<const char *>(cred.password->data),
                                  cred.password->len)) {
            _plug_free_string(utils, &ctx->authid);  // both copies or none
            return SASL_NOMEM;
        }
    }

    const char *answer;
    unsigned len;
    if (ctx->state == 1) {
        answer = ctx->authid;
        len = static_cast<unsigned>(std::strlen(ctx->authid));
    } else {
        answer = ctx->password.get();
        len = ctx->password.size();
    }
    // The extra byte holds a terminating NUL that is not counted in the output: "alice" takes 6
    // bytes of room and sends 5.
    r = ctx->out.room(len + 1);
    if (r != SASL_OK) return r;
    std::memcpy(ctx->out.data(), answer, len);
    ctx->out.data()[len] = '\0';
    *clientout = ctx->out.data();
    *clientoutlen = len;

    if (ctx->state == 1) {
        ctx->state = 2;
        return SASL_CONTINUE;
    }
    // The password is the client's last message, so this step returns SASL_OK together with output
    // that must still be sent.
    ctx->state = 3;
    r = cparams->canon_user(utils->conn, ctx->authid, 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, oparams);
    if (r != SASL_OK) return r;
    mech::complete(oparams);
    return SASL_OK;
}

void login_client_dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    auto *ctx = static_cast<ClientContext *>(conn_context);
    if (!ctx) return;
    // authid is a plain pointer with no destructor behind it, so it must be released before the
    // context goes.
    _plug_free_string(utils, &ctx->authid);
    mech::drop_context<ClientContext>(ctx, utils);
}

sasl_client_plug_t login_client_plugins[] = {{
    "LOGIN",
    0,
    SASL_SEC_NOANONYMOUS | SASL_SEC_PASS_CREDENTIALS,
    0,
    nullptr,
    nullptr,
    login_client_new,
    login_client_step,
    login_client_dispose,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
}};

}  // namespace

// No record count is passed here, so hand_out reports its default of 1; a second record in either
// array would not be announced.
VELKOR_MECH_ENTRY_POINTS("LOGIN", login_server_plugins, login_client_plugins)
