// SPDX-License-Identifier: MIT
// scram.cpp -- the SCRAM-SHA-1, SCRAM-SHA-256 and SCRAM-SHA-512 mechanisms
// (RFC 5802, RFC 7677) and their channel-binding -PLUS forms, both halves.
// The server verifies against the stored keys "kelsaslsecretSCRAM-SHA-1" /
// "...-256" / "...-512" when the user has them, else against
// "*userPassword"; a -PLUS form shares the keys of its hash.  The client
// checks the server's signature before it reports success, and an exchange
// that failed stays failed.  Channel-binding data comes from the
// connection's SASL_CHANNEL_BINDING property.  This is the "scram" module
// (with libcrypto), opened by the plug-in file scram_plugin.cpp on first use.
#include <cstring>
#include <new>

#include <velkor/saslplug.h>

#include "common/mech_secret.h"
#include "common/mech_util.h"
#include <velkor/plugin_common.h>

#include "secrets/secret_names.h"
#include "scram/scram_core.h"
#include "scram/scram_mechs.h"
#include "scram/scram_prep_entry.h"

namespace {

using scram::Buf;
using scram::Hash;
using scram::Span;
using scram::Why;

// Runs a salted challenge-response login in which each side proves knowledge of the password's
// keys. A static table pairs every mechanism name with its hash and binding flag, and the plug-in
// records pass a table entry to each call as the global context. Per-connection contexts hold a
// state number that picks the next step, and keep the exact message bytes, because proof and
// signature are computed over all of them. The server goes from first message to final message;
// the client adds a third step that checks the server. Output pointers refer to buffers in the
// context.
constexpr char kPasswordRequest[] = VELKOR_AUTHORITATIVE(VELKOR_PASSWORD_PROPERTY);
constexpr char kIterationOption[] = "scram_iteration_counter";

// One mechanism: its hash, its name and whether it binds to the channel.
struct Variant {
    const Hash *hash;
    const char *name;
    bool plus;
};
// In the order of scram::kMechs.
constexpr const Hash *kHashes[] = {&scram::kSha1,   &scram::kSha1,   &scram::kSha256,
                                   &scram::kSha256, &scram::kSha512, &scram::kSha512};
constexpr int kVariantCount = scram::kMechCount;
// Stops the build when a mechanism is added to scram::kMechs without its hash here. Hashes are
// matched by position alone, so a reordering there must be repeated in this table.
static_assert(sizeof kHashes / sizeof kHashes[0] == kVariantCount);
// The binding flag is derived from the server feature bits, not from the name, so those bits
// decide which GS2 rules apply.
constexpr Variant variant(int i) noexcept {
    return {kHashes[i], scram::kMechs[i].name,
            (scram::kMechs[i].server_features & SASL_FEAT_CHANNEL_BINDING) != 0};
}
const Variant kVariants[] = {variant(0), variant(1), variant(2),
                             variant(3), variant(4), variant(5)};

// Reverses glob(): the plug-in record carries the address of a kVariants entry as its untyped
// global context.
const Variant &variant_of(void *glob_context) noexcept {
    return *static_cast<const Variant *>(glob_context);
}

using scram::channel_binding;

// Compares without regard to ASCII case, so "scram-sha-256-plus" matches "SCRAM-SHA-256-PLUS".
// Equal lengths are required first, which also bounds the reads from b; the span itself need not
// end in a NUL.
bool same_name(Span a, const char *b) noexcept {
    if (a.n != std::strlen(b)) return false;
    for (unsigned i = 0; i < a.n; ++i) {
        char x = a.p[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// Iteration count for secrets this server makes: the option, never below the floor.
unsigned configured_iterations(const sasl_utils_t *utils, const Hash &h) noexcept {
    const char *val = nullptr;
    unsigned len = 0;
    if (!utils->getopt ||
        utils->getopt(utils->getopt_context, h.mech_name, kIterationOption, &val, &len) !=
            SASL_OK ||
        !val)
        return scram::kMinIterations;
    unsigned n = 0;
    // A reported length of 0 is taken to mean that the length was not given, and the text is
    // measured instead.
    if (!scram::parse_count({val, len ? len : static_cast<unsigned>(std::strlen(val))}, &n) ||
        n < scram::kMinIterations) {
        utils->log(utils->conn, SASL_LOG_WARN, "%s: %s below %d or not a number; using %d",
                   h.mech_name, kIterationOption, static_cast<int>(scram::kMinIterations),
                   static_cast<int>(scram::kMinIterations));
        return scram::kMinIterations;
    }
    // A count above the client limit is only warned about and still used. The client half of this
    // code would refuse it in client_final_step.
    if (n > scram::kMaxClientIterations)
        utils->log(utils->conn, SASL_LOG_WARN, "%s: %s of %d is above what clients accept (%d)",
                   h.mech_name, kIterationOption, static_cast<int>(n),
                   static_cast<int>(scram::kMaxClientIterations));
    return n;
}

// Records the detail text and hands the code back, so that callers can fail in one return
// statement. A null reason becomes "failed".
int report(const sasl_utils_t *utils, const char *mech_name, int code, Why why) noexcept {
    utils->seterror(utils->conn, 0, "%s: %s", mech_name, why ? why : "failed");
    return code;
}
int report(const sasl_utils_t *utils, const Variant &v, int code, Why why) noexcept {
    return report(utils, v.name, code, why);
}

template <typename T>
T *make_context(const sasl_utils_t *utils, const Variant &v) noexcept {
    void *mem = utils->malloc(sizeof(T));
    return mem ? new (mem) T(utils, v) : nullptr;
}

template <typename T>
void drop_context(void *conn_context, const sasl_utils_t *utils) noexcept {
    auto *ctx = static_cast<T *>(conn_context);
    if (!ctx) return;
    // The order matters: the destructor needs intact members to release their buffers, then the
    // object's own bytes are wiped, and only then is the memory given back. A null context is
    // ignored.
    ctx->~T();
    utils->erasebuffer(static_cast<char *>(conn_context), sizeof(T));
    utils->free(conn_context);
}

// ---- server ----

struct ServerContext {
    ServerContext(const sasl_utils_t *u, const Variant &v) noexcept
        : variant(v),
          hash(*v.hash),
          gs2_header(u),
          cbdata(u),
          client_first_bare(u),
          server_first(u),
          nonce(u),
          out(u) {}
    ~ServerContext() { keys.wipe(); }
    const Variant &variant;
    const Hash &hash;
    int state = 0;
    Buf gs2_header;
    // Filled by check_gs2 for -PLUS forms only; for the plain forms it stays empty, so the later
    // c= comparison covers just the GS2 header.
    Buf cbdata;  // the channel's binding bytes the client must have seen
    Buf client_first_bare;
    Buf server_first;
    Buf nonce;  // client's and server's parts
    // Set by server_keys and wiped as soon as the proof has been checked; the destructor covers
    // exchanges that stop in between.
    scram::Keys keys{};
    Buf out;
};

int scram_server_new(void *glob_context, sasl_server_params_t *sparams, const char *, unsigned,
                     void **conn_context) noexcept {
    if (!glob_context || !sparams || !conn_context) return SASL_BADPARAM;
    auto *ctx = make_context<ServerContext>(sparams->utils, variant_of(glob_context));
    if (!ctx) return SASL_NOMEM;
    *conn_context = ctx;
    return SASL_OK;
}

// Whether this connection offers a -PLUS form: it carries binding data and
// the "mech_list" option (when set) names one.
bool offers_plus(const sasl_utils_t *utils) noexcept {
    if (!channel_binding(utils)) return false;
    const char *list = nullptr;
    if (!utils->getopt ||
        utils->getopt(utils->getopt_context, nullptr, "mech_list", &list, nullptr) != SASL_OK ||
        !list)
        return true;
    // Trailing blanks yield one last empty word, which matches no name, and the loop then ends at
    // the NUL.
    for (const char *p = list; *p;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        const char *w = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
        Span word{w, static_cast<unsigned>(p - w)};
        for (const Variant &v : kVariants)
            if (v.plus && same_name(word, v.name)) return true;
    }
    return false;
}

// The GS2 rules: a -PLUS form needs "p=" with the connection's binding
// type; the plain forms refuse "p=", and refuse "y" (the client could bind
// but saw no -PLUS) when -PLUS was offered.  Keeps the bytes to check c=.
int check_gs2(ServerContext *ctx, const sasl_utils_t *utils,
              const scram::ClientFirst &cf) noexcept {
    const Variant &v = ctx->variant;
    const sasl_channel_binding_t *cb = channel_binding(utils);
    if (v.plus) {
        if (cf.cbflag != 'p')
            return report(utils, v, SASL_BADPROT, "the client did not bind to the channel (p=)");
        if (!cb)
            return report(utils, v, SASL_BADPROT, "no channel binding data on this connection");
        // The lengths are compared first because cbname is a counted span without a terminator;
        // this also stops a mere prefix of the type name from matching.
        if (cf.cbname.n != std::strlen(cb->name) ||
            std::memcmp(cf.cbname.p, cb->name, cf.cbname.n) !=
                0) {  // cmp-ok: channel-binding type names
            utils->seterror(utils->conn, 0, "%s: channel binding type is not \"%s\"", v.name,
                            cb->name);
            return SASL_BADPROT;
        }
        // The bytes are copied now and compared in server_final_step, when the client sends its
        // own view of them in c=.
        return ctx->cbdata.assign(reinterpret_cast<const char *>(cb->data), cb->len) ? SASL_OK
                                                                                     : SASL_NOMEM;
    }
    if (cf.cbflag == 'p')
        return report(
            utils, v, SASL_BADPROT,
            "channel binding is not supported by this mechanism (p= needs the -PLUS name)");
    // This detects a -PLUS offer removed on the way: the client says it saw none, although this
    // server makes one. A "y" is accepted when offers_plus says no.
    if (cf.cbflag == 'y' && offers_plus(utils))
        return report(utils, v, SASL_BADAUTH,
                      "the client could bind but saw no -PLUS mechanism, which this server offers");
    return SASL_OK;
}

// Keys for the authentication id: the stored record, else derived from the
// plaintext password with a fresh salt.  Fills salt, saltlen, iterations.
int server_keys(ServerContext *ctx, sasl_server_params_t *sparams, const char **names,
                unsigned char *salt, unsigned *saltlen, unsigned *iterations) noexcept {
    const sasl_utils_t *utils = sparams->utils;
    const Hash &h = ctx->hash;
    const Variant &v = ctx->variant;
    // Results come back in the order of names: vals[0] is the stored record for this hash, vals[1]
    // the plaintext password.
    struct propval vals[2];
    std::memset(vals, 0, sizeof vals);
    utils->prop_getnames(sparams->propctx, names, vals);

    // Values are taken whole (a NUL inside makes them malformed); an empty
    // one is no secret at all.
    Why why = nullptr;
    // A stored record takes precedence, and a malformed one ends the login with SASL_FAIL instead
    // of falling back to the password.
    if (mech::first_value_len(vals[0]) > 0) {
        scram::Secret secret;
        const char *text = vals[0].values[0];
        int r = scram::parse_secret(utils, h, text, mech::first_value_len(vals[0]), &secret, &why);
        if (r == SASL_OK) {
            ctx->keys = secret.keys;
            std::memcpy(salt, secret.salt, secret.saltlen);
            *saltlen = secret.saltlen;
            *iterations = secret.iterations;
        }
        // The parsed copy is wiped on success and failure alike; on success the keys by now live
        // in the context.
        secret.wipe();
        return r == SASL_OK ? SASL_OK : report(utils, ctx->variant, SASL_FAIL, why);
    }
    if (mech::first_value_len(vals[1]) > 0) {
        Buf password(utils);
        int r = scram::saslprep(vals[1].values[0], mech::first_value_len(vals[1]), true, password,
                                &why);
        // A stored password that cannot be prepared is a fault in the server's data, hence
        // SASL_FAIL, while lack of memory keeps its own code.
        if (r != SASL_OK) return report(utils, v, r == SASL_NOMEM ? r : SASL_FAIL, why);
        *iterations = configured_iterations(utils, h);
        *saltlen = scram::kSaltBytes;
        // The salt must be drawn before the derivation, which reads it. It is new for each
        // exchange on this path, and the caller sends this same salt and count to the client.
        utils->rand(utils->rpool, reinterpret_cast<char *>(salt), scram::kSaltBytes);
        if (!scram::derive_keys(h, password.data(), password.size(), salt, *saltlen, *iterations,
                                &ctx->keys))
            return report(utils, v, SASL_FAIL, "key derivation failed");
        return SASL_OK;
    }
    // A nonzero result here replaces SASL_NOUSER, so trouble with the stores is not reported as a
    // missing user.
    if (int unavailable = mech::stores_unavailable(utils)) return unavailable;
    return SASL_NOUSER;  // the caller names the user
}

// Parses the client's opening, applies the GS2 rules, canonicalises both names, finds the keys and
// answers with nonce, salt and count. The context moves to state 1 only at the very end, when
// everything the next step needs is stored.
int server_first_step(ServerContext *ctx, sasl_server_params_t *sparams, const char *clientin,
                      unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                      sasl_out_params_t *oparams) noexcept {
    const sasl_utils_t *utils = sparams->utils;
    const Hash &h = ctx->hash;
    const Variant &v = ctx->variant;
    Why why = nullptr;
    scram::ClientFirst cf;
    int r = scram::parse_client_first(clientin, clientinlen, &cf, &why);
    if (r != SASL_OK) return report(utils, ctx->variant, r, why);
    r = check_gs2(ctx, utils, cf);
    if (r != SASL_OK) return r;

    Buf escaped(utils), authid(utils), authzid(utils);
    // Unescaping comes before preparation: in a SCRAM name a comma travels as "=2C" and an equals
    // sign as "=3D". The authorisation id is unescaped too, but goes to canon_user without
    // saslprep.
    r = scram::unescape_name(cf.user, escaped, &why);
    if (r == SASL_OK) r = scram::saslprep(escaped.data(), escaped.size(), false, authid, &why);
    if (r == SASL_OK && cf.has_authzid) r = scram::unescape_name(cf.authzid, authzid, &why);
    if (r != SASL_OK) return report(utils, v, r, why);

    // Ask for the secrets before canonicalisation, which runs the property
    // stores; whatever they deliver is wiped from the context on every path.
    const char *names[] = {h.secret_request, kPasswordRequest, nullptr};
    struct Eraser {
        const sasl_utils_t *utils;
        struct propctx *props;
        const char *const *names;
        ~Eraser() {
            for (const char *const *n = names; *n; ++n) utils->prop_erase(props, *n);
        }
    } eraser{utils, sparams->propctx, names};
    // Requests left from earlier use are cleared first, so that the names asked for here are the
    // ones the lookup has to answer.
    utils->prop_clear(sparams->propctx, 0);
    r = utils->prop_request(sparams->propctx, names);
    if (r != SASL_OK) return r;
    r = sparams->canon_user(utils->conn, authid.data(), authid.size(), SASL_CU_AUTHID, oparams);
    if (r != SASL_OK) return r;
    // Without an authorisation id the user acts as itself, so the prepared authentication id is
    // canonicalised a second time in the other role.
    const Buf &who = cf.has_authzid ? authzid : authid;
    r = sparams->canon_user(utils->conn, who.data(), who.size(), SASL_CU_AUTHZID, oparams);
    if (r != SASL_OK) return r;

    unsigned char salt[scram::kMaxSaltBytes];
    unsigned saltlen = 0, iterations = 0;
    r = server_keys(ctx, sparams, names, salt, &saltlen, &iterations);
    // The realm in the text is the part after "@" in the canonical name, so "bob@example" gives
    // "example". Failing that it is the connection's user realm, then the server name, then
    // "none".
    if (r == SASL_NOUSER) {
        // The server's own detail names what was looked up.
        const char *at = std::strchr(oparams->authid, '@');
        const char *realm = at                                            ? at + 1
                            : sparams->user_realm && *sparams->user_realm ? sparams->user_realm
                                                                          : sparams->serverFQDN;
        utils->seterror(utils->conn, 0, "%s: no secret for the user %s (realm %s)", v.name,
                        oparams->authid, realm ? realm : "none");
    }
    if (r != SASL_OK) return r;

    Buf server_nonce(utils);
    // The combined nonce is the client's part followed by the server's, matching what
    // build_server_first is given. The GS2 header and the bare message are copied because the
    // final step needs them after this input is gone.
    if (!scram::make_nonce(utils, server_nonce) || !ctx->nonce.assign(cf.nonce.p, cf.nonce.n) ||
        !ctx->nonce.append(server_nonce.span()) ||
        !scram::build_server_first(cf.nonce, server_nonce.span(), salt, saltlen, iterations,
                                   ctx->server_first) ||
        !ctx->gs2_header.assign(cf.gs2_header.p, cf.gs2_header.n) ||
        !ctx->client_first_bare.assign(cf.bare.p, cf.bare.n))
        return SASL_NOMEM;
    ctx->state = 1;
    *serverout = ctx->server_first.data();
    *serveroutlen = ctx->server_first.size();
    return SASL_CONTINUE;
}

// Checks binding, nonce and proof in that order, then produces the server's signature. Malformed
// input and mismatches are turned away before the key computation.
int server_final_step(ServerContext *ctx, sasl_server_params_t *sparams, const char *clientin,
                      unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                      sasl_out_params_t *oparams) noexcept {
    const sasl_utils_t *utils = sparams->utils;
    const Hash &h = ctx->hash;
    const Variant &v = ctx->variant;
    Why why = nullptr;
    scram::ClientFinal cf;
    int r = scram::parse_client_final(clientin, clientinlen, &cf, &why);
    if (r != SASL_OK) return report(utils, v, r, why);

    Buf cbind(utils), proof(utils), auth_message(utils);
    r = scram::b64_decode(utils, cf.cbind_b64, cbind, &why);
    if (r != SASL_OK) return report(utils, v, r, why);
    // The decoded c= must equal the GS2 header followed by the binding bytes. For a plain form
    // with header "n,," the client sends "biws", which decodes to those three characters. A
    // mismatch is an authentication failure for -PLUS forms and a protocol error otherwise.
    if (!scram::channel_binding_matches(cbind.span(), ctx->gs2_header.span(), ctx->cbdata.span()))
        return report(utils, ctx->variant, ctx->variant.plus ? SASL_BADAUTH : SASL_BADPROT,
                      ctx->variant.plus ? "channel binding data does not match this channel"
                                        : "channel binding data does not match the GS2 header");
    // The client must return both nonce parts complete; comparing lengths first keeps memcmp
    // within the two buffers.
    if (cf.nonce.n != ctx->nonce.size() || std::memcmp(cf.nonce.p, ctx->nonce.data(), cf.nonce.n) !=
                                               0)  // cmp-ok: the nonce travels in the clear
        return report(utils, v, SASL_BADPROT, "nonce does not match");
    r = scram::b64_decode(utils, cf.proof_b64, proof, &why);
    if (r != SASL_OK) return report(utils, v, r, why);
    // The proof must be as long as the hash, for example 20 bytes for SHA-1 and 32 for SHA-256.
    if (proof.size() != h.len) return report(utils, v, SASL_BADPROT, "proof has the wrong length");
    // Joins the three message parts both sides have seen. The client's final message enters
    // without its proof, because the proof is computed over this text.
    if (!scram::build_auth_message(ctx->client_first_bare.span(), ctx->server_first.span(),
                                   cf.without_proof, auth_message))
        return SASL_NOMEM;

    unsigned char signature[scram::kMaxHashLen];
    bool ok = scram::verify_proof(h, ctx->keys, auth_message.span(),
                                  reinterpret_cast<const unsigned char *>(proof.data()),
                                  proof.size(), signature);
    // The keys have served their purpose whether or not the proof was right, so they are wiped
    // before the result is looked at.
    ctx->keys.wipe();
    if (!ok) return report(utils, v, SASL_BADAUTH, "incorrect proof");
    ok = scram::build_server_final(signature, h.len, ctx->out);
    utils->erasebuffer(reinterpret_cast<char *>(signature), sizeof signature);
    if (!ok) return SASL_NOMEM;
    // From here on another step call lands in the default case of scram_server_step and is
    // refused.
    ctx->state = 2;
    *serverout = ctx->out.data();
    *serveroutlen = ctx->out.size();
    mech::complete(oparams);
    return SASL_OK;
}

// Dispatches on the context's state. Outputs are cleared first, so a failing step leaves no stale
// pointer with the caller.
int scram_server_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin,
                      unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                      sasl_out_params_t *oparams) noexcept {
    auto *ctx = static_cast<ServerContext *>(conn_context);
    if (!ctx || !sparams || !serverout || !serveroutlen || !oparams) return SASL_BADPARAM;
    *serverout = nullptr;
    *serveroutlen = 0;
    switch (ctx->state) {
        case 0:
            if (!clientin || clientinlen == 0) return SASL_CONTINUE;  // the client speaks first
            return server_first_step(ctx, sparams, clientin, clientinlen, serverout, serveroutlen,
                                     oparams);
        case 1:
            return server_final_step(ctx, sparams, clientin, clientinlen, serverout, serveroutlen,
                                     oparams);
        default:
            return report(sparams->utils, ctx->variant, SASL_BADPROT, "exchange already finished");
    }
}

void scram_server_dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    drop_context<ServerContext>(conn_context, utils);
}

// Store a fresh salt, the count and the two keys (or remove the record).
int scram_setpass(void *glob_context, sasl_server_params_t *sparams, const char *userstr,
                  const char *pass, unsigned passlen, const char *, unsigned,
                  unsigned flags) noexcept {
    if (!glob_context || !sparams || !userstr) return SASL_BADPARAM;
    const Variant &v = variant_of(glob_context);
    const Hash &h = *v.hash;
    const sasl_utils_t *utils = sparams->utils;
    // The property belongs to the hash, not to the variant: setting a password through a -PLUS
    // form replaces the record that the plain form uses.
    mech::SecretRecord stored(sparams, h.secret_property);
    int r = stored.open(userstr);
    if (r != SASL_OK) return r;
    // Handled before pass is checked, as removing a record needs no password.
    if (flags & SASL_SET_DISABLE) return stored.remove();
    if (!pass) return SASL_BADPARAM;

    Why why = nullptr;
    Buf password(utils), record(utils);
    r = scram::saslprep(pass, passlen, true, password, &why);
    // Here the password comes from the caller, so one that cannot be prepared is a bad parameter,
    // unlike the stored password in server_keys.
    if (r != SASL_OK) return report(utils, v, r == SASL_NOMEM ? r : SASL_BADPARAM, why);
    unsigned iterations = configured_iterations(utils, h);
    unsigned char salt[scram::kSaltBytes];
    utils->rand(utils->rpool, reinterpret_cast<char *>(salt), sizeof salt);
    scram::Keys keys;
    bool ok = scram::derive_keys(h, password.data(), password.size(), salt, sizeof salt, iterations,
                                 &keys) &&
              scram::format_secret(h, iterations, salt, sizeof salt, keys, record);
    // The keys are wiped after format_secret has written them into the record, and also when
    // either call failed.
    keys.wipe();
    if (!ok) return report(utils, v, SASL_FAIL, "could not build the secret");
    return stored.store(record.data(), record.size());
}

// The plug-in record wants a pointer to non-const, so the const is cast away; variant_of puts it
// back, and the table must not be written through this pointer.
void *glob(int i) noexcept { return const_cast<Variant *>(&kVariants[i]); }

#define SCRAM_SERVER_PLUG(i)                                                            \
    mech::server_record(scram::kMechs[i], glob(i), scram_server_new, scram_server_step, \
                        scram_server_dispose, nullptr, scram_setpass)
sasl_server_plug_t scram_server_plugins[] = {SCRAM_SERVER_PLUG(0), SCRAM_SERVER_PLUG(1),
                                             SCRAM_SERVER_PLUG(2), SCRAM_SERVER_PLUG(3),
                                             SCRAM_SERVER_PLUG(4), SCRAM_SERVER_PLUG(5)};
#undef SCRAM_SERVER_PLUG
// Guards the handwritten list of indexes: hand_out is told kVariantCount entries, so the array
// must have that many.
static_assert(sizeof scram_server_plugins / sizeof scram_server_plugins[0] == kVariantCount);

// ---- client ----

constexpr int kFailed = -1;  // state of an exchange that failed: it never succeeds again

// State 0 has sent nothing, 1 awaits the salt and nonce, 2 awaits the server's signature, 3 is
// success and kFailed is terminal. The prepared password lives from the first step to the
// computation of the proof.
struct ClientContext {
    ClientContext(const sasl_utils_t *u, const Variant &v) noexcept
        : variant(v), hash(*v.hash), first(u), cbdata(u), nonce(u), password(u), out(u) {}
    ~ClientContext() { wipe_signature(); }
    void wipe_signature() noexcept {
        for (unsigned char &c : server_signature) c = 0;
    }
    const Variant &variant;
    const Hash &hash;
    int state = 0;
    int failure = SASL_FAIL;  // the result that put the exchange in kFailed
    Buf first;                // GS2 header and bare message
    Buf cbdata;               // binding bytes sent in c= (-PLUS forms)
    // Splits first into its two parts: for "n,,n=bob,r=abc" it is 3, leaving "n,," for the c=
    // field and "n=bob,r=abc" for the signed text.
    unsigned bare_offset = 0;
    Buf nonce;
    Buf password;  // prepared
    // Computed along with the proof in client_final_step and held until the server's own value
    // arrives for comparison.
    unsigned char server_signature[scram::kMaxHashLen] = {};
    Buf out;
};

int scram_client_new(void *glob_context, sasl_client_params_t *cparams,
                     void **conn_context) noexcept {
    if (!glob_context || !cparams || !conn_context) return SASL_BADPARAM;
    auto *ctx = make_context<ClientContext>(cparams->utils, variant_of(glob_context));
    if (!ctx) return SASL_NOMEM;
    *conn_context = ctx;
    return SASL_OK;
}

// Gathers and prepares the credentials, picks the GS2 flag and builds the opening message. If
// prompts are still open it returns early with the state at 0, so the next call gathers again.
int client_first_step(ClientContext *ctx, sasl_client_params_t *cparams,
                      sasl_interact_t **prompt_need, const char **clientout, unsigned *clientoutlen,
                      sasl_out_params_t *oparams) noexcept {
    const sasl_utils_t *utils = cparams->utils;
    const Variant &v = ctx->variant;
    mech::Credentials cred(utils);
    int r = cred.gather(prompt_need, true, true);
    if (r != SASL_OK) return r;

    Why why = nullptr;
    Buf authid(utils);
    r = scram::saslprep(cred.authid, static_cast<unsigned>(std::strlen(cred.authid)), false, authid,
                        &why);
    if (r != SASL_OK) return report(utils, v, r == SASL_NOMEM ? r : SASL_BADPARAM, why);
    // Prepared into the context because the key derivation has to wait for the salt and count in
    // the server's answer.
    r = scram::saslprep(reinterpret_cast<const char *>(cred.password->data), cred.password->len,
                        true, ctx->password, &why);
    if (r != SASL_OK) return report(utils, v, r == SASL_NOMEM ? r : SASL_BADPARAM, why);
    Span authzid{cred.authzid ? cred.authzid : "",
                 cred.authzid ? static_cast<unsigned>(std::strlen(cred.authzid)) : 0};

    r = cparams->canon_user(utils->conn, authid.data(), authid.size(), SASL_CU_AUTHID, oparams);
    if (r != SASL_OK) return r;
    // With no authorisation id the authentication id fills both roles, while the message is still
    // built with the empty authzid.
    r = authzid.n ? cparams->canon_user(utils->conn, authzid.p, authzid.n, SASL_CU_AUTHZID, oparams)
                  : cparams->canon_user(utils->conn, authid.data(), authid.size(), SASL_CU_AUTHZID,
                                        oparams);
    if (r != SASL_OK) return r;

    // GS2 flag: bind with a -PLUS form; "y" when the client could bind but
    // the server offered no -PLUS form (else it would have been chosen).
    const sasl_channel_binding_t *cb = channel_binding(utils);
    char cbflag = cb ? 'y' : 'n';
    Span cbname;
    if (ctx->variant.plus) {
        // A -PLUS form without binding data stops here; sending the weaker "y" or "n" flag under a
        // -PLUS name would be refused by check_gs2.
        if (!cb)
            return report(utils, ctx->variant, SASL_BADPARAM,
                          "no channel binding data on this connection");
        cbflag = 'p';
        cbname = {cb->name, static_cast<unsigned>(std::strlen(cb->name))};
        if (!ctx->cbdata.assign(reinterpret_cast<const char *>(cb->data), cb->len))
            return SASL_NOMEM;
    }
    if (!scram::make_nonce(utils, ctx->nonce) ||
        !scram::build_client_first(authzid, authid.span(), ctx->nonce.span(), ctx->first,
                                   &ctx->bare_offset, cbflag, cbname))
        return SASL_NOMEM;
    ctx->state = 1;
    *clientout = ctx->first.data();
    *clientoutlen = ctx->first.size();
    return SASL_CONTINUE;
}

// Validates the server's challenge, derives the keys and sends the proof. It also leaves behind
// the signature expected from the server and drops the password.
int client_final_step(ClientContext *ctx, sasl_client_params_t *cparams, const char *serverin,
                      unsigned serverinlen, const char **clientout,
                      unsigned *clientoutlen) noexcept {
    const sasl_utils_t *utils = cparams->utils;
    const Hash &h = ctx->hash;
    const Variant &v = ctx->variant;
    Why why = nullptr;
    scram::ServerFirst sf;
    int r = scram::parse_server_first(serverin, serverinlen, &sf, &why);
    if (r != SASL_OK) return report(utils, v, r, why);
    // The server must append at least one character. With a client nonce of 24 characters, 24
    // coming back are refused, while 25 starting with the client's own pass.
    if (sf.nonce.n <= ctx->nonce.size() ||
        std::memcmp(sf.nonce.p, ctx->nonce.data(), ctx->nonce.size()) !=
            0)  // cmp-ok: the nonce travels in the clear
        return report(utils, v, SASL_BADPROT, "server nonce does not extend the client's");
    // Tested before the derivation, whose cost grows with the count, so that a server cannot keep
    // the client computing without limit.
    if (sf.iterations > scram::kMaxClientIterations) {
        utils->seterror(utils->conn, 0, "%s: iteration count %d is above the client's limit of %d",
                        v.name, static_cast<int>(sf.iterations),
                        static_cast<int>(scram::kMaxClientIterations));
        return SASL_BADPROT;
    }
    Buf salt(utils), auth_message(utils);
    r = scram::b64_decode(utils, sf.salt_b64, salt, &why);
    if (r != SASL_OK) return report(utils, v, r, why);

    Span gs2{ctx->first.data(), ctx->bare_offset};
    Span bare{ctx->first.data() + ctx->bare_offset, ctx->first.size() - ctx->bare_offset};
    // The signed text is built from out while it still lacks the proof; append_proof then extends
    // the same buffer into the message to send.
    if (!scram::build_client_final_without_proof(gs2, sf.nonce, ctx->out, ctx->cbdata.span()) ||
        !scram::build_auth_message(bare, {serverin, serverinlen}, ctx->out.span(), auth_message))
        return SASL_NOMEM;

    unsigned char salted[scram::kMaxHashLen], proof[scram::kMaxHashLen];
    bool ok = scram::salted_password(h, ctx->password.data(), ctx->password.size(),
                                     reinterpret_cast<const unsigned char *>(salt.data()),
                                     salt.size(), sf.iterations, salted) &&
              scram::client_proof(h, salted, auth_message.span(), proof, ctx->server_signature);
    utils->erasebuffer(reinterpret_cast<char *>(salted), sizeof salted);
    // The password is released at once, even if the computation failed, as no later step uses it.
    ctx->password.reset();
    if (ok) ok = scram::append_proof(proof, h.len, ctx->out);
    utils->erasebuffer(reinterpret_cast<char *>(proof), sizeof proof);
    if (!ok) return report(utils, v, SASL_FAIL, "could not compute the proof");
    ctx->state = 2;
    *clientout = ctx->out.data();
    *clientoutlen = ctx->out.size();
    return SASL_CONTINUE;
}

// Decides whether the server also knew the keys. Success is reported to the library only from
// here, after the signature has matched.
int client_check_server(ClientContext *ctx, sasl_client_params_t *cparams, const char *serverin,
                        unsigned serverinlen, sasl_out_params_t *oparams) noexcept {
    const sasl_utils_t *utils = cparams->utils;
    const Hash &h = ctx->hash;
    const Variant &v = ctx->variant;
    Why why = nullptr;
    scram::ServerFinal sf;
    // Whatever the parser's own code was, an unreadable final message counts as a server that
    // failed to authenticate itself.
    if (scram::parse_server_final(serverin, serverinlen, &sf, &why) != SASL_OK)
        return report(utils, v, SASL_BADSERV, why);
    if (sf.is_error) {
        Buf text(utils);
        if (!text.append(sf.value)) return SASL_NOMEM;
        utils->seterror(utils->conn, 0, "%s: server reported \"%s\"", v.name, text.data());
        // The lengths 13 and 12 are those of the two words, so only exact matches count as bad
        // credentials; other error words give SASL_FAIL.
        bool auth = (sf.value.n == 13 && std::memcmp(sf.value.p, "invalid-proof", 13) ==
                                             0) ||  // cmp-ok: the server's error words
                    (sf.value.n == 12 && std::memcmp(sf.value.p, "unknown-user", 12) == 0);
        return auth ? SASL_BADAUTH : SASL_FAIL;
    }
    Buf signature(utils);
    if (scram::b64_decode(utils, sf.value, signature, &why) != SASL_OK)
        return report(utils, v, SASL_BADSERV, why);
    // The length test must come first, since same_bytes reads h.len bytes from a signature whose
    // size the server chose.
    bool ok = signature.size() == h.len &&
              scram::same_bytes(signature.data(), ctx->server_signature, h.len);
    ctx->wipe_signature();
    if (!ok) return report(utils, v, SASL_BADSERV, "server signature does not match");
    ctx->state = 3;
    mech::complete(oparams);
    return SASL_OK;
}

int scram_client_step(void *conn_context, sasl_client_params_t *cparams, const char *serverin,
                      unsigned serverinlen, sasl_interact_t **prompt_need, const char **clientout,
                      unsigned *clientoutlen, sasl_out_params_t *oparams) noexcept {
    auto *ctx = static_cast<ClientContext *>(conn_context);
    if (!ctx || !cparams || !clientout || !clientoutlen || !oparams) return SASL_BADPARAM;
    *clientout = nullptr;
    *clientoutlen = 0;
    int r;
    switch (ctx->state) {
        // Returns directly, skipping the code at the end, so each later call repeats the result of
        // the failure that ended the exchange.
        case kFailed:
            return report(cparams->utils, ctx->variant, ctx->failure,
                          "the exchange already failed");
        case 0:
            if (serverinlen > 0) {
                r = report(cparams->utils, ctx->variant, SASL_BADPROT,
                           "server sent data before the client's first message");
                break;
            }
            r = client_first_step(ctx, cparams, prompt_need, clientout, clientoutlen, oparams);
            break;
        case 1:
            r = client_final_step(ctx, cparams, serverin, serverinlen, clientout, clientoutlen);
            break;
        case 2: r = client_check_server(ctx, cparams, serverin, serverinlen, oparams); break;
        default:
            r = report(cparams->utils, ctx->variant, SASL_BADPROT, "exchange already finished");
            break;
    }
    // A failure (a wrong server signature above all) is final.
    if (r < 0 && r != SASL_INTERACT) {
        ctx->state = kFailed;
        ctx->failure = r;
        ctx->wipe_signature();
        ctx->password.reset();
    }
    return r;
}

void scram_client_dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    drop_context<ClientContext>(conn_context, utils);
}

#define SCRAM_CLIENT_PLUG(i)                                                            \
    mech::client_record(scram::kMechs[i], glob(i), scram_client_new, scram_client_step, \
                        scram_client_dispose)
sasl_client_plug_t scram_client_plugins[] = {SCRAM_CLIENT_PLUG(0), SCRAM_CLIENT_PLUG(1),
                                             SCRAM_CLIENT_PLUG(2), SCRAM_CLIENT_PLUG(3),
                                             SCRAM_CLIENT_PLUG(4), SCRAM_CLIENT_PLUG(5)};
#undef SCRAM_CLIENT_PLUG

// Passes the version check and the filling of the output parameters to the shared helper, with the
// record table and its size.
int server_init(const sasl_utils_t *utils, int max_version, int *out_version,
                sasl_server_plug_t **pluglist, int *plugcount) noexcept {
    return mech::hand_out(utils, max_version, SASL_SERVER_PLUG_VERSION, "SCRAM", out_version,
                          pluglist, scram_server_plugins, plugcount, kVariantCount);
}

int client_init(const sasl_utils_t *utils, int max_version, int *out_version,
                sasl_client_plug_t **pluglist, int *plugcount) noexcept {
    return mech::hand_out(utils, max_version, SASL_CLIENT_PLUG_VERSION, "SCRAM", out_version,
                          pluglist, scram_client_plugins, plugcount, kVariantCount);
}

}  // namespace

// The module's one exported object, with C linkage so its name stays unmangled. The order of its
// initialisers must follow the members of MechModuleEntry.
extern "C" VELKOR_PLUGIN_EXPORT const mech::MechModuleEntry velkor_mech_module = {
    server_init, client_init, nullptr, scram::attach_host};
