// SPDX-License-Identifier: MIT
// crammd5.cpp -- the CRAM-MD5 mechanism (RFC 2195): the server sends a
// challenge, the client answers "user hex(HMAC-MD5(password, challenge))".
// The server verifies against the stored precomputed HMAC state
// "kelsaslsecretCRAM-MD5" when there is one, else against "*userPassword".
#include <cstdio>
#include <cstring>

#include <velkor/saslplug.h>

#include "common/mech_secret.h"
#include "common/mech_util.h"
#include <velkor/plugin_common.h>
#include "secrets/secret_names.h"
#include "secrets/secrets.h"

namespace {

// The server half makes a challenge in its first step and checks the answer in its second,
// computing the HMAC-MD5 over that challenge from the stored key state or, failing that, from the
// plaintext password. ServerContext carries the challenge between the two steps. The client half
// does its work in one step once the challenge has arrived, and both halves write the digest with
// to_hex, so the two texts can be compared byte for byte. The password setter stores under this
// property the key state which the server step later reads back as raw bytes.
constexpr char kSecretProperty[] = VELKOR_MECH_SECRET_PROPERTY("CRAM-MD5");
constexpr unsigned kChallengeSize = 1024;
// Bounds the whole "user SP digest" text, so with 33 bytes taken by the blank and the digest a
// user name can have at most 991 bytes.
constexpr unsigned kMaxResponse = 1024;
constexpr unsigned kDigestHexLen = 32;

// Lower case is part of the exchange, because the server compares the text and not the digest
// bytes. The high half of each byte comes first: 0xA7 becomes 'a' then '7'.
void to_hex(const unsigned char digest[16], char out[kDigestHexLen + 1]) noexcept {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[kDigestHexLen] = '\0';
}

// The challenge "<random.time@host>" lives right behind the record, in room
// made for this connection's host name.
struct ServerContext {
    // 0 before the challenge is made, 1 while the answer is awaited, 2 once an answer has been
    // taken, whatever its outcome.
    int state;
    // Length of the challenge as sent; the HMAC has to run over exactly these bytes.
    unsigned challen;
    unsigned room;
    // this + 1 is the first byte after the record, which is why the record and the text come from
    // one allocation and are freed together.
    char *challenge() noexcept { return reinterpret_cast<char *>(this + 1); }
};

// The longest challenge text beside the host name, its NUL included.
constexpr unsigned kChallengeFrame = 46;

// Sizes the record for the host name the connection reports. A missing name is no error; the frame
// alone is then the room.
int cram_server_new(void *, sasl_server_params_t *sparams, const char *, unsigned,
                    void **conn_context) noexcept {
    if (!sparams || !sparams->utils || !conn_context) return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    const void *host = nullptr;
    if (utils->getprop(utils->conn, SASL_SERVERFQDN, &host) != SASL_OK) host = nullptr;
    // A host name of 16 characters gives 16 + 46 = 62 bytes, and no host name gives 46.
    const unsigned room =
        (host ? static_cast<unsigned>(std::strlen(static_cast<const char *>(host))) : 0) +
        kChallengeFrame;
    auto *ctx = static_cast<ServerContext *>(utils->malloc(sizeof(ServerContext) + room));
    if (!ctx) return SASL_NOMEM;
    // Clears the record and with it sets state to 0; the room behind it stays unset until the
    // first step writes the challenge there.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->room = room;
    *conn_context = ctx;
    return SASL_OK;
}

// The first call ignores any client data and returns the challenge with SASL_CONTINUE. The second
// call parses the answer, looks the user up, recomputes the digest and compares.
int cram_server_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin,
                     unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                     sasl_out_params_t *oparams) noexcept {
    auto *ctx = static_cast<ServerContext *>(conn_context);
    if (!ctx || !sparams || !serverout || !serveroutlen || !oparams) return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    *serverout = nullptr;
    *serveroutlen = 0;

    if (ctx->state == 0) {
        // The room is passed as the limit, so the text cannot outgrow the allocation made in
        // cram_server_new.
        int n = utils->mkchal(utils->conn, ctx->challenge(), ctx->room, 1);
        if (n <= 0) {
            utils->seterror(utils->conn, 0, "CRAM-MD5 could not build a challenge");
            return SASL_FAIL;
        }
        ctx->challen = static_cast<unsigned>(n);
        ctx->state = 1;
        *serverout = ctx->challenge();
        *serveroutlen = ctx->challen;
        return SASL_CONTINUE;
    }
    if (ctx->state != 1) return SASL_BADPROT;
    // The state moves on before the answer is looked at, so a challenge serves for one answer:
    // after any failure below, another call ends in SASL_BADPROT.
    ctx->state = 2;

    // "user SP digest": the digest is the last 32 characters after the last blank.
    if (!clientin || clientinlen < kDigestHexLen + 2 || clientinlen > kMaxResponse ||
        std::memchr(clientin, '\0', clientinlen) ||
        clientin[clientinlen - kDigestHexLen - 1] != ' ') {
        utils->seterror(utils->conn, 0, "CRAM-MD5 response is malformed");
        return SASL_BADPROT;
    }
    // The split is counted from the end, so a user name may itself contain blanks. For "bob " and
    // 32 digits clientinlen is 36: the digest starts at offset 4 and userlen is 3. The minimum
    // length of 34 leaves at least one byte for the name.
    const char *digest = clientin + clientinlen - kDigestHexLen;
    unsigned userlen = clientinlen - kDigestHexLen - 1;

    // The order fixes the meaning of vals below: 0 is the key state, 1 the plaintext password, 2
    // the password hash. The closing null ends the erase loops.
    static const char *names[] = {VELKOR_AUTHORITATIVE(VELKOR_MECH_SECRET_PROPERTY("CRAM-MD5")),
                                  VELKOR_AUTHORITATIVE(VELKOR_PASSWORD_PROPERTY),
                                  VELKOR_AUTHORITATIVE(VELKOR_PASSWORD_HASH_PROPERTY), nullptr};
    // Old requests are dropped and the new names requested before canon_user, so that they are on
    // the list when the user is looked up.
    utils->prop_clear(sparams->propctx, 0);
    int r = utils->prop_request(sparams->propctx, names);
    if (r != SASL_OK) return r;
    // The name is not NUL-terminated in clientin, hence the explicit length. One call sets both
    // identities, since this mechanism has no separate authorization id.
    r = sparams->canon_user(utils->conn, clientin, userlen, SASL_CU_AUTHID | SASL_CU_AUTHZID,
                            oparams);
    if (r != SASL_OK) return r;

    struct propval vals[3];
    std::memset(vals, 0, sizeof vals);
    utils->prop_getnames(sparams->propctx, names, vals);

    unsigned char computed[16];
    // The size test protects the fixed-size copy below; a value that is too short is passed over
    // and the plaintext password is tried.
    if (vals[0].values && vals[0].values[0] && vals[0].valsize >= sizeof(HMAC_MD5_STATE)) {
        HMAC_MD5_STATE state;
        // Copied into a local because the stored value is a plain byte string with no promise of
        // alignment for the structure.
        std::memcpy(&state, vals[0].values[0], sizeof state);
        HMAC_MD5_CTX hctx;
        // The imported state already has the password worked in, so just the challenge remains to
        // be hashed.
        utils->hmac_md5_import(&hctx, &state);
        utils->MD5Update(&hctx.ictx, reinterpret_cast<const unsigned char *>(ctx->challenge()),
                         ctx->challen);
        utils->hmac_md5_final(computed, &hctx);
        // The state answers any challenge for this user, so neither it nor the context derived
        // from it may stay on the stack.
        utils->erasebuffer(reinterpret_cast<char *>(&state), sizeof state);
        utils->erasebuffer(reinterpret_cast<char *>(&hctx), sizeof hctx);
    } else if (mech::first_value_len(vals[1]) > 0) {
        // The whole stored password, NUL bytes included; an empty one is no
        // secret (anyone could compute its digest).
        const char *pw = vals[1].values[0];
        utils->hmac_md5(reinterpret_cast<const unsigned char *>(ctx->challenge()),
                        static_cast<int>(ctx->challen), reinterpret_cast<const unsigned char *>(pw),
                        static_cast<int>(mech::first_value_len(vals[1])), computed);
    } else {
        // A hash cannot answer a challenge: say so rather than "no secret".
        const bool hashed = vals[2].values && vals[2].values[0];
        // The hashed flag is taken before this loop, since vals refers to values the loop erases.
        for (const char *const *n = names; *n; ++n) utils->prop_erase(sparams->propctx, *n);
        // A store that could not be reached is reported as such, so that an outage is not mistaken
        // for a user without a secret.
        if (int unavailable = mech::stores_unavailable(utils)) return unavailable;
        utils->seterror(utils->conn, 0,
                        hashed ? "the user has only a password hash (userPasswordHash), which "
                                 "CRAM-MD5 cannot use: it needs the plaintext password or its "
                                 "own secret"
                               : "no CRAM-MD5 secret for the user");
        return SASL_BADAUTH;
    }
    // The digest is computed, so the stored secrets are erased here, before the comparison can
    // return on either path.
    for (const char *const *n = names; *n; ++n) utils->prop_erase(sparams->propctx, *n);

    char hex[kDigestHexLen + 1];
    to_hex(computed, hex);
    // The client's digest has no terminating NUL, so the length is given; the check on the
    // response length guarantees 32 bytes.
    bool ok = velkor::secure_equal(hex, digest, kDigestHexLen);
    utils->erasebuffer(reinterpret_cast<char *>(computed), sizeof computed);
    utils->erasebuffer(hex, sizeof hex);
    if (!ok) {
        utils->seterror(utils->conn, 0, "incorrect digest response");
        return SASL_BADAUTH;
    }
    mech::complete(oparams);
    return SASL_OK;
}

void cram_server_dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    if (!conn_context) return;
    utils->free(conn_context);
}

// Store the precomputed HMAC-MD5 key state (or remove it) in the user database.
int cram_setpass(void *, sasl_server_params_t *sparams, const char *userstr, const char *pass,
                 unsigned passlen, const char *, unsigned, unsigned flags) noexcept {
    if (!sparams || !userstr) return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    mech::SecretRecord record(sparams, kSecretProperty);
    int r = record.open(userstr);
    if (r != SASL_OK) return r;
    // Handled ahead of the password check because removing the secret needs no password.
    if (flags & SASL_SET_DISABLE) return record.remove();
    if (!pass) return SASL_BADPARAM;
    // Its secret answers any challenge, as the password would: not kept
    // where passwords are kept hashed.
    if (record.keeps_none(flags, &r)) return r;
    HMAC_MD5_STATE state;
    utils->hmac_md5_precalc(&state, reinterpret_cast<const unsigned char *>(pass),
                            static_cast<int>(passlen));
    // The raw bytes of the structure are what is stored, so the writer and the server step must
    // agree on the layout of HMAC_MD5_STATE.
    r = record.store(&state, sizeof state);
    utils->erasebuffer(reinterpret_cast<char *>(&state), sizeof state);
    return r;
}

sasl_server_plug_t cram_server_plugins[] = {{
    "CRAM-MD5",
    0,
    SASL_SEC_NOPLAINTEXT | SASL_SEC_NOANONYMOUS,
    SASL_FEAT_SERVER_FIRST,
    nullptr,
    cram_server_new,
    cram_server_step,
    cram_server_dispose,
    nullptr,
    cram_setpass,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
}};

// Owns the answer text, which has to outlive the step because clientout points into it; outsize is
// its allocated size.
struct ClientContext {
    char *out;
    unsigned outsize;
};

int cram_client_new(void *, sasl_client_params_t *cparams, void **conn_context) noexcept {
    return mech::new_context<ClientContext>(cparams->utils, conn_context);
}

// Keeps no state number: everything is derived from the challenge passed in, so a call that ended
// for want of credentials can be repeated with the same challenge.
int cram_client_step(void *conn_context, sasl_client_params_t *cparams, const char *serverin,
                     unsigned serverinlen, sasl_interact_t **prompt_need, const char **clientout,
                     unsigned *clientoutlen, sasl_out_params_t *oparams) noexcept {
    auto *ctx = static_cast<ClientContext *>(conn_context);
    const sasl_utils_t *utils = cparams->utils;
    int r = mech::open_client_step(utils, nullptr, serverinlen, clientout, clientoutlen);
    if (r != SASL_OK) return r;
    if (!serverin || serverinlen == 0) return SASL_CONTINUE;  // waiting for the challenge
    if (serverinlen > kChallengeSize) {
        utils->seterror(utils->conn, 0, "CRAM-MD5 challenge is too long");
        return SASL_BADPROT;
    }

    mech::Credentials cred(utils);
    r = cred.gather(prompt_need, false, true);
    if (r != SASL_OK) return r;

    unsigned char digest[16];
    utils->hmac_md5(reinterpret_cast<const unsigned char *>(serverin),
                    static_cast<int>(serverinlen), cred.password->data,
                    static_cast<int>(cred.password->len), digest);
    char hex[kDigestHexLen + 1];
    to_hex(digest, hex);
    unsigned alen = static_cast<unsigned>(std::strlen(cred.authid));
    // For "bob" this is 3 + 1 + 32 = 36 bytes to send; one more is allocated for the NUL that the
    // copy of hex brings along.
    unsigned total = alen + 1 + kDigestHexLen;
    r = _plug_buf_alloc(utils, &ctx->out, &ctx->outsize, total + 1);
    if (r != SASL_OK) return r;
    std::memcpy(ctx->out, cred.authid, alen);
    ctx->out[alen] = ' ';
    std::memcpy(ctx->out + alen + 1, hex, kDigestHexLen + 1);
    utils->erasebuffer(reinterpret_cast<char *>(digest), sizeof digest);

    // The output pointers are set after this succeeds, so a refused name sends nothing.
    r = cparams->canon_user(utils->conn, cred.authid, 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, oparams);
    if (r != SASL_OK) return r;
    *clientout = ctx->out;
    *clientoutlen = total;
    mech::complete(oparams);
    return SASL_OK;
}

void cram_client_dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    auto *ctx = static_cast<ClientContext *>(conn_context);
    if (!ctx) return;
    if (ctx->out) utils->free(ctx->out);
    utils->free(ctx);
}

sasl_client_plug_t cram_client_plugins[] = {{
    "CRAM-MD5",
    0,
    SASL_SEC_NOPLAINTEXT | SASL_SEC_NOANONYMOUS,
    SASL_FEAT_SERVER_FIRST,
    nullptr,
    nullptr,
    cram_client_new,
    cram_client_step,
    cram_client_dispose,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
}};

}  // namespace

VELKOR_PLUGIN_OPTIONS("sasldb_path")
VELKOR_MECH_ENTRY_POINTS("CRAM-MD5", cram_server_plugins, cram_client_plugins)
