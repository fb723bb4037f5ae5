// SPDX-License-Identifier: MIT
// oauth.cpp -- the OAUTHBEARER (RFC 7628) and XOAUTH2 mechanisms.  The
// client sends a bearer token that the application hands over as its
// password (SASL_CB_PASS); the server checks it either through the
// application's SASL_CB_OAUTH_VALIDATE callback or itself, as a JSON Web
// Token signed by a key from the file named by "oauth_key_file".  A refused
// token is answered with a JSON error challenge, the client sends its dummy
// response and the exchange then fails.  This is the "oauth" module (with
// libcrypto), opened by the plug-in file oauth_plugin.cpp on first use.
#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <velkor/saslplug.h>

#include "common/mech_util.h"
#include "secrets/file_trust.h"
#include "oauth/oauth_core.h"
#include "oauth/oauth_mechs.h"
#include <velkor/plugin_common.h>

namespace {

// Runs both ends of two bearer-token mechanisms through shared step functions, with a small
// descriptor choosing the wire format wherever they differ. On the server a token goes to the
// application's callback or, without one, to a check against keys cached process-wide under a
// mutex; the resulting user name is then canonicalised. A refusal is kept in the connection
// context while a JSON challenge goes out, and is returned when the client has replied. The client
// sends its whole message first and reads an empty server reply as success. The server entry point
// must run before the cache is used, since it supplies the allocator.
struct MechInfo {
    const char *name;
    bool xoauth2;
};

// Not const, because the server records pass these addresses as a plain void pointer; the client
// uses them as template arguments.
MechInfo kOauthbearer{"OAUTHBEARER", false};
MechInfo kXoauth2{"XOAUTH2", true};

// An option for this mechanism, or nullptr when unset or empty.
const char *option(const sasl_utils_t *utils, const MechInfo *mech, const char *name) noexcept {
    const char *v = nullptr;
    unsigned len = 0;
    // The mechanism's name goes along with the lookup, so the two mechanisms can be configured
    // separately.
    if (!utils->getopt ||
        utils->getopt(utils->getopt_context, mech->name, name, &v, &len) != SASL_OK || !v || !*v)
        return nullptr;
    return v;
}

// ---- the server's keys, loaded once and again when the file changes ----

struct KeyCache {
    // Guards every member below, and also the use of the key set that get() hands out.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Both keys and path are allocated from this table and must be freed through it, so it may
    // change only after drop().
    const sasl_utils_t *utils = nullptr;  // the registry's table, alive until sasl_done
    oauth::KeySet *keys = nullptr;
    char *path = nullptr;
    // Describes the file as it was when keys was loaded; it has no meaning while keys is null.
    struct stat st {};

    // Needs a non-null utils whenever something is held. Clearing the pointers makes a repeated
    // call harmless and lets get() use it after a half-finished load.
    void drop() noexcept {
        if (keys) {
            // The set was built with placement new, so its destructor has to be called by hand
            // before the memory goes back.
            keys->~KeySet();
            utils->free(keys);
            keys = nullptr;
        }
        if (path) {
            utils->free(path);
            path = nullptr;
        }
    }

    // Device and inode notice a new file renamed over the old one; size and the nanosecond time
    // stamp notice an edit in place.
    static bool same_file(const struct stat &a, const struct stat &b) noexcept {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
    }

    // The keys of file, loading them when needed; called under lock.
    int get(const char *file, const oauth::KeySet **out, const char **why) noexcept {
        // Taken before the file is read. If the file changes during the load, the older stamp is
        // stored and the next call sees a difference and loads again.
        struct stat now;
        if (stat(file, &now) != 0) {
            *why = "cannot open the key file";
            return SASL_FAIL;
        }
        // The path is compared as well, since the option can name another file or the two
        // mechanisms can use different ones. There is one slot, so alternating between two files
        // reloads at each switch.
        if (keys && path && std::strcmp(path, file) == 0 &&
            same_file(st, now)) {  // cmp-ok: file paths
            *out = keys;
            return SASL_OK;
        }
        // The old set goes before the new one is tried, so a file that no longer loads leaves no
        // earlier keys in use.
        drop();
        void *mem = utils->malloc(sizeof(oauth::KeySet));
        size_t n = std::strlen(file);
        path = static_cast<char *>(utils->malloc(n + 1));
        // Either allocation may have failed. mem does not belong to keys yet and is freed here,
        // while drop() takes care of path.
        if (!mem || !path) {
            if (mem) utils->free(mem);
            drop();
            return SASL_NOMEM;
        }
        std::memcpy(path, file, n + 1);
        keys = new (mem) oauth::KeySet(utils);
        int r = keys->load_file(file, why);
        if (r != SASL_OK) {
            // Leaves the cache empty, so the next call tries the file afresh.
            drop();
            return r;
        }
        // Recorded after a successful load, together with keys and path, so the three describe the
        // same file.
        st = now;
        *out = keys;
        return SASL_OK;
    }
};

KeyCache g_keys;

// ---- server ----

enum class ServerState { Start, ErrorSent, Done };

struct ServerContext {
    // The context is zero-filled, so Start has to remain the first enumerator, with value 0.
    ServerState state;
    const MechInfo *mech;
    int failure;       // result of the exchange once the dummy response came
    // Filled with snprintf, which cuts a long text off and still terminates it.
    char reason[256];  // its detail text
    // Holds the challenge after the step returns, because serverout points into it; freed in
    // server_dispose.
    char *out;
    unsigned outsize;
};

int server_new(void *glob_context, sasl_server_params_t *sparams, const char *, unsigned,
               void **conn_context) noexcept {
    if (!sparams || !glob_context) return SASL_BADPARAM;
    int r = mech::new_context<ServerContext>(sparams->utils, conn_context);
    // On failure no context was handed out, so there is nothing to write the descriptor to.
    if (r == SASL_OK)
        static_cast<ServerContext *>(*conn_context)->mech =
            static_cast<const MechInfo *>(glob_context);
    return r;
}

// The user vouched for by the application's validation callback, or the
// verdict of the token check against the configured keys.  *unusable is set
// when the server cannot check tokens at all (nothing for the client to retry).
int check_token(const sasl_utils_t *utils, const MechInfo *mech, oauth::Span token, char *user,
                unsigned usermax, unsigned *ulen, ServerContext *ctx, bool *unusable) noexcept {
    *unusable = false;
    sasl_callback_ft proc = nullptr;
    void *cbctx = nullptr;
    if (utils->getcallback(utils->conn, SASL_CB_OAUTH_VALIDATE, &proc, &cbctx) == SASL_OK && proc) {
        *ulen = 0;
        user[0] = '\0';
        int r = reinterpret_cast<sasl_oauth_validate_t *>(proc)(
            utils->conn, cbctx, mech->name, token.p, token.n, user, usermax, ulen);
        if (r == SASL_OK && (*ulen == 0 || *ulen >= usermax || std::memchr(user, '\0', *ulen))) {
            std::snprintf(ctx->reason, sizeof ctx->reason,
                          "%s validation callback gave no usable user name", mech->name);
            return SASL_BADAUTH;
        }
        if (r != SASL_OK) {
            std::snprintf(ctx->reason, sizeof ctx->reason,
                          "%s validation callback refused the token", mech->name);
            return r < 0 ? r : SASL_BADAUTH;
        }
        user[*ulen] = '\0';
        return SASL_OK;
    }

    const char *file = option(utils, mech, "oauth_key_file");
    if (!file) {
        std::snprintf(ctx->reason, sizeof ctx->reason,
                      "%s has neither a validation callback nor \"oauth_key_file\"", mech->name);
        *unusable = true;
        return SASL_FAIL;
    }
    oauth::Policy policy;
    policy.issuer = option(utils, mech, "oauth_issuer");
    policy.audience = option(utils, mech, "oauth_audience");
    if (const char *claim = option(utils, mech, "oauth_user_claim")) policy.user_claim = claim;
    if (const char *skew = option(utils, mech, "oauth_clock_skew")) {
        char *end = nullptr;
        long v = std::strtol(skew, &end, 10);
        if (*end || v < 0 || v > 86400) {
            std::snprintf(ctx->reason, sizeof ctx->reason,
                          "%s: \"oauth_clock_skew\" is not a number of seconds", mech->name);
            *unusable = true;
            return SASL_FAIL;
        }
        policy.skew = v;
    }
    policy.now = static_cast<long long>(std::time(nullptr));

    // Whoever can change the key file can sign tokens for anyone.
    char where[PATH_MAX];
    if (!velkor::trusted_file(file, where)) {
        std::snprintf(ctx->reason, sizeof ctx->reason,
                      "%s: refusing the key file %s: %.200s is writable by others", mech->name,
                      file, where);
        utils->log(utils->conn, SASL_LOG_ERR, "%s", ctx->reason);
        *unusable = true;
        return SASL_FAIL;
    }

    pthread_mutex_lock(&g_keys.lock);
    const oauth::KeySet *keys = nullptr;
    const char *why = "";
    int r = g_keys.get(file, &keys, &why);
    oauth::Verdict v = oauth::Verdict::NoMemory;
    if (r == SASL_OK)
        v = oauth::validate(utils, *keys, policy, token.p, token.n, user, usermax, ulen);
    pthread_mutex_unlock(&g_keys.lock);
    if (r != SASL_OK) {
        if (r != SASL_NOMEM) {
            std::snprintf(ctx->reason, sizeof ctx->reason, "%s: %s: %s", mech->name, why, file);
            utils->log(utils->conn, SASL_LOG_ERR, "%s", ctx->reason);
            *unusable = true;
        }
        return r;
    }
    if (v == oauth::Verdict::NoMemory) return SASL_NOMEM;
    if (v != oauth::Verdict::Ok) {
        std::snprintf(ctx->reason, sizeof ctx->reason, "%s %s", mech->name, oauth::verdict_text(v));
        return SASL_BADAUTH;
    }
    return SASL_OK;
}

// Asks the application's proxy policy (or the built-in one) whether the
// authenticated user may act as the requested authorisation id.  Only a
// requested id other than the user is asked here; the library asks again
// for every completed exchange.
int authorize(sasl_server_params_t *sparams, const sasl_out_params_t *oparams) noexcept {
    if (oparams->ulen == oparams->alen &&
        std::memcmp(oparams->user, oparams->authid, oparams->alen) == 0)  // cmp-ok: identity names
        return SASL_OK;
    const sasl_utils_t *utils = sparams->utils;
    sasl_callback_ft proc = nullptr;
    void *cbctx = nullptr;
    if (utils->getcallback(utils->conn, SASL_CB_PROXY_POLICY, &proc, &cbctx) != SASL_OK || !proc)
        return SASL_OK;  // the library reports the missing policy itself
    return reinterpret_cast<sasl_authorize_t *>(proc)(
        utils->conn, cbctx, oparams->user, oparams->ulen, oparams->authid, oparams->alen,
        sparams->user_realm, sparams->urlen, sparams->propctx);
}

// The error challenge: RFC 7628 form for OAUTHBEARER, the status-code form
// for XOAUTH2.
int error_challenge(const sasl_utils_t *utils, const MechInfo *mech, ServerContext *ctx,
                    const char **serverout, unsigned *serveroutlen) noexcept {
    oauth::Buf json(utils, oauth::kMaxBuf);
    const char *scope = option(utils, mech, "oauth_scope");
    const char *openid = option(utils, mech, "oauth_openid_configuration");
    bool ok = json.append("{\"status\":") &&
              oauth::append_json_string(json, mech->xoauth2 ? "401" : "invalid_token");
    if (ok && mech->xoauth2) ok = json.append(",\"schemes\":\"bearer\"");
    if (ok && scope) ok = json.append(",\"scope\":") && oauth::append_json_string(json, scope);
    if (ok && openid && !mech->xoauth2)
        ok = json.append(",\"openid-configuration\":") && oauth::append_json_string(json, openid);
    if (ok) ok = json.append_char('}');
    if (!ok || _plug_buf_alloc(utils, &ctx->out, &ctx->outsize, json.size() + 1) != SASL_OK)
        return SASL_NOMEM;
    std::memcpy(ctx->out, json.data(), json.size() + 1);
    *serverout = ctx->out;
    *serveroutlen = json.size();
    ctx->state = ServerState::ErrorSent;
    return SASL_CONTINUE;
}

int server_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin,
                unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                sasl_out_params_t *oparams) noexcept {
    auto *ctx = static_cast<ServerContext *>(conn_context);
    if (!ctx || !sparams || !serverout || !serveroutlen || !oparams) return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    *serverout = nullptr;
    *serveroutlen = 0;
    const MechInfo *mech = ctx->mech;

    if (ctx->state == ServerState::ErrorSent) {
        // The dummy response is "\x01"; an empty one (what XOAUTH2 clients
        // and some OAUTHBEARER clients send) ends the exchange just as well.
        bool dummy = clientinlen == 0 || (clientinlen == 1 && clientin && clientin[0] == '\x01');
        ctx->state = ServerState::Done;
        if (!dummy) {
            utils->seterror(utils->conn, 0,
                            "%s client did not answer the error challenge with the dummy response",
                            mech->name);
            return SASL_BADPROT;
        }
        if (ctx->reason[0]) utils->seterror(utils->conn, 0, "%s", ctx->reason);
        return ctx->failure;
    }
    if (ctx->state == ServerState::Done) {
        utils->seterror(utils->conn, 0, "%s exchange is over", mech->name);
        return SASL_BADPROT;
    }
    if (!clientin) return SASL_CONTINUE;  // empty challenge: the client speaks now

    oauth::ClientMessage msg(utils);
    const char *why = "";
    oauth::Span in{clientin, clientinlen};
    int r = mech->xoauth2 ? oauth::parse_xoauth2(in, &msg, &why)
                          : oauth::parse_oauthbearer(in, &msg, &why);
    if (r == SASL_BADPROT) utils->seterror(utils->conn, 0, "%s %s", mech->name, why);
    if (r != SASL_OK) return r;

    char user[oauth::kMaxUser + 1];
    unsigned ulen = 0;
    bool unusable = false;
    r = check_token(utils, mech, msg.token, user, sizeof user, &ulen, ctx, &unusable);
    if (r == SASL_NOMEM) return r;
    if (r != SASL_OK) {
        if (unusable) {
            utils->seterror(utils->conn, 0, "%s", ctx->reason);
            return r;
        }
        ctx->failure = r;
        return error_challenge(utils, mech, ctx, serverout, serveroutlen);
    }

    r = sparams->canon_user(utils->conn, user, ulen, SASL_CU_AUTHID, oparams);
    if (r == SASL_OK) {
        if (msg.has_authzid)
            r = sparams->canon_user(utils->conn, msg.authzid.data(), msg.authzid.size(),
                                    SASL_CU_AUTHZID, oparams);
        else
            r = sparams->canon_user(utils->conn, user, ulen, SASL_CU_AUTHZID, oparams);
    }
    utils->erasebuffer(user, sizeof user);
    if (r != SASL_OK) return r;
    // A token whose user may not act as the requested one is refused the
    // way every other refusal is: the error challenge first.
    r = authorize(sparams, oparams);
    if (r != SASL_OK) {
        ctx->failure = r < 0 ? r : SASL_BADAUTH;
        ctx->reason[0] = '\0';  // the policy's own detail text stays
        return error_challenge(utils, mech, ctx, serverout, serveroutlen);
    }
    ctx->state = ServerState::Done;
    mech::complete(oparams);
    return SASL_OK;
}

void server_dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    auto *ctx = static_cast<ServerContext *>(conn_context);
    if (!ctx) return;
    if (ctx->out) utils->free(ctx->out);
    utils->erasebuffer(ctx->reason, sizeof ctx->reason);
    utils->free(ctx);
}

// The keys are shared by both records: released once at the end.
void server_free(void *, const sasl_utils_t *) noexcept {
    pthread_mutex_lock(&g_keys.lock);
    // Both records name this function, so it may run twice; the second call finds utils null and
    // frees nothing.
    if (g_keys.utils) g_keys.drop();
    g_keys.utils = nullptr;
    pthread_mutex_unlock(&g_keys.lock);
}

sasl_server_plug_t server_plugins[] = {
    mech::server_record(oauth::kMechs[0], &kOauthbearer, server_new, server_step, server_dispose,
                        server_free),
    mech::server_record(oauth::kMechs[1], &kXoauth2, server_new, server_step, server_dispose,
                        server_free),
};

// ---- client ----

enum class ClientState { Start, Sent, Done };

struct ClientContext {
    ClientState state;
    const MechInfo *mech;
    // Holds the message with the token while it is being sent, and later the dummy response.
    oauth::Buf msg;
};

template <const MechInfo *Mech>
int client_new(void *, sasl_client_params_t *cparams, void **conn_context) noexcept {
    if (!cparams || !conn_context) return SASL_BADPARAM;
    void *mem = cparams->utils->malloc(sizeof(ClientContext));
    if (!mem) return SASL_NOMEM;
    *conn_context = new (mem)
        ClientContext{ClientState::Start, Mech, oauth::Buf(cparams->utils, oauth::kMaxBuf)};
    return SASL_OK;
}

// The port of the remote address "host;port", or nullptr.
const char *remote_port(const sasl_utils_t *utils) noexcept {
    const void *v = nullptr;
    if (utils->getprop(utils->conn, SASL_IPREMOTEPORT, &v) != SASL_OK || !v) return nullptr;
    // Searches from the right, so what follows the last semicolon counts: "host;143" gives "143",
    // and "host;" gives null. The result points into the property's string.
    const char *semi = std::strrchr(static_cast<const char *>(v), ';');
    return semi && semi[1] ? semi + 1 : nullptr;
}

int client_step(void *conn_context, sasl_client_params_t *cparams, const char *serverin,
                unsigned serverinlen, sasl_interact_t **prompt_need, const char **clientout,
                unsigned *clientoutlen, sasl_out_params_t *oparams) noexcept {
    auto *ctx = static_cast<ClientContext *>(conn_context);
    if (!ctx || !cparams || !clientout || !clientoutlen || !oparams) return SASL_BADPARAM;
    const sasl_utils_t *utils = cparams->utils;
    const MechInfo *mech = ctx->mech;
    *clientout = nullptr;
    *clientoutlen = 0;

    if (ctx->state == ClientState::Sent) {
        // Nothing more from the server is its success; anything else is its
        // refusal, answered with the dummy response so that the server can
        // end the exchange.
        if (serverinlen == 0) {
            ctx->state = ClientState::Done;
            mech::complete(oparams);
            return SASL_OK;
        }
        char status[128];
        oauth::Span ch{serverin, serverinlen};
        // A reply that does not parse returns with the state still at Sent and sends no dummy
        // response.
        if (!serverin || !oauth::error_status(ch, status, sizeof status)) {
            utils->seterror(utils->conn, 0, "%s server sent a malformed error challenge",
                            mech->name);
            return SASL_BADPROT;
        }
        utils->seterror(utils->conn, 0, "%s server refused the token (status \"%s\")", mech->name,
                        status);
        ctx->state = ClientState::Done;
        // Empties the buffer of the token message, so that the dummy byte becomes its whole
        // content.
        ctx->msg.reset();
        if (mech->xoauth2) {
            *clientout = "";
            // An empty but non-null answer, which is a response of zero length and not the absence
            // of one.
            return SASL_CONTINUE;
        }
        if (!ctx->msg.append_char('\x01')) return SASL_NOMEM;
        *clientout = ctx->msg.data();
        *clientoutlen = 1;
        // The client still owes this reply, so it reports SASL_CONTINUE although its state is
        // Done; a further step is an error.
        return SASL_CONTINUE;
    }
    if (ctx->state == ClientState::Done) {
        utils->seterror(utils->conn, 0, "%s exchange is over", mech->name);
        return SASL_BADPROT;
    }
    if (serverinlen > 0) {
        utils->seterror(utils->conn, 0, "%s server spoke before the client", mech->name);
        return SASL_BADPROT;
    }

    mech::Credentials cred(utils);
    // XOAUTH2 has no separate authorisation id to send, so none is asked for. On SASL_INTERACT the
    // state stays at Start and the same step can be repeated with the answers.
    int r = cred.gather(prompt_need, !mech->xoauth2, true);
    if (r != SASL_OK) return r;
    const char *authzid = cred.authzid && *cred.authzid ? cred.authzid : nullptr;
    const char *token = reinterpret_cast<const char *>(cred.password->data);
    unsigned tokenlen = cred.password->len;
    // Byte 0x01 separates the fields in both message formats, so inside a token it would end the
    // field early and turn the rest into fields of their own.
    if (tokenlen == 0 || std::memchr(token, '\0', tokenlen) ||
        std::memchr(token, '\x01', tokenlen)) {
        utils->seterror(utils->conn, 0, "%s token is empty or holds a forbidden byte", mech->name);
        return SASL_BADPARAM;
    }
    r = cparams->canon_user(utils->conn, cred.authid, 0, SASL_CU_AUTHID, oparams);
    if (r == SASL_OK)
        r = cparams->canon_user(utils->conn, authzid ? authzid : cred.authid, 0, SASL_CU_AUTHZID,
                                oparams);
    if (r != SASL_OK) return r;

    // XOAUTH2 names the user by authentication id. OAUTHBEARER takes the optional authorisation
    // id, the host and the port, where the id and the port may be null.
    bool ok = mech->xoauth2 ? oauth::build_xoauth2(&ctx->msg, cred.authid, token, tokenlen)
                            : oauth::build_oauthbearer(&ctx->msg, authzid, cparams->serverFQDN,
                                                       remote_port(utils), token, tokenlen);
    if (!ok) return SASL_NOMEM;
    *clientout = ctx->msg.data();
    *clientoutlen = ctx->msg.size();
    ctx->state = ClientState::Sent;
    return SASL_CONTINUE;
}

void client_dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    auto *ctx = static_cast<ClientContext *>(conn_context);
    if (!ctx) return;
    // Releases the message buffer, which freeing the raw memory alone would leak.
    ctx->~ClientContext();
    utils->free(ctx);
}

sasl_client_plug_t client_plugins[] = {
    mech::client_record(oauth::kMechs[0], nullptr, client_new<&kOauthbearer>, client_step,
                        client_dispose),
    mech::client_record(oauth::kMechs[1], nullptr, client_new<&kXoauth2>, client_step,
                        client_dispose),
};

}  // namespace

namespace {

int server_init(const sasl_utils_t *utils, int max_version, int *out_version,
                sasl_server_plug_t **pluglist, int *plugcount) noexcept {
    int r = mech::hand_out(utils, max_version, SASL_SERVER_PLUG_VERSION, "OAUTHBEARER", out_version,
                           pluglist, server_plugins, plugcount, 2);
    if (r == SASL_OK) {
        pthread_mutex_lock(&g_keys.lock);
        if (utils && g_keys.utils != utils) {
            if (g_keys.utils) g_keys.drop();
            g_keys.utils = utils;
        }
        pthread_mutex_unlock(&g_keys.lock);
    }
    return r;
}

int client_init(const sasl_utils_t *utils, int max_version, int *out_version,
                sasl_client_plug_t **pluglist, int *plugcount) noexcept {
    return mech::hand_out(utils, max_version, SASL_CLIENT_PLUG_VERSION, "OAUTHBEARER", out_version,
                          pluglist, client_plugins, plugcount, 2);
}

}  // namespace

extern "C" VELKOR_PLUGIN_EXPORT const mech::MechModuleEntry velkor_mech_module = {
    server_init, client_init, nullptr, nullptr};
