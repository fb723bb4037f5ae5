// SPDX-License-Identifier: MIT
// plain.cpp -- the PLAIN mechanism (RFC 4616): the client sends
// [authzid] NUL authcid NUL password in one message; the server checks the
// password through the library's password check.
#include <cstring>

#include <velkor/saslplug.h>

#include "common/mech_secret.h"
#include "common/mech_util.h"
#include <velkor/plugin_common.h>

#include "secrets/plain_secret.h"
#include "secrets/secret_names.h"

namespace {

// Implements both halves of a one-message password login. The client gathers its credentials, lays
// them out in one buffer owned by its context and reports success in the same step. The server
// keeps no context: its step splits that message in place, copies only the password, and lets the
// library canonicalise the names and check the password. The set-password entry point turns a
// password into a salted secret record under the property named here. The two plug-in tables at
// the end tie these functions to the mechanism name for the entry-point macro.
constexpr char kSecretProperty[] = VELKOR_MECH_SECRET_PROPERTY("PLAIN");

// ---- server ----

int plain_server_new(void *, sasl_server_params_t *, const char *, unsigned,
                     void **conn_context) noexcept {
    if (!conn_context) return SASL_BADPARAM;
    *conn_context = nullptr;
    return SASL_OK;
}

// Works from the message alone, so a repeated call starts afresh. Both output pointers are cleared
// before the message is looked at, since this mechanism sends nothing back with its result.
int plain_server_step(void *, sasl_server_params_t *sparams, const char *clientin,
                      unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                      sasl_out_params_t *oparams) noexcept {
    if (!sparams || !serverout || !serveroutlen || !oparams) return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    *serverout = nullptr;
    *serveroutlen = 0;
    if (!clientin) return SASL_CONTINUE;  // empty challenge: the client speaks now

    // Exactly two NUL separators: authzid NUL authcid NUL password.
    const char *nul1 = static_cast<const char *>(std::memchr(clientin, '\0', clientinlen));
    // The second search starts one byte after the first separator and its length shrinks by the
    // bytes already passed, so it stays inside clientinlen. The message need not end in a NUL.
    const char *nul2 = nul1 ? static_cast<const char *>(
                                  std::memchr(nul1 + 1, '\0', clientinlen - (nul1 + 1 - clientin)))
                            : nullptr;
    if (!nul1 || !nul2) {
        utils->seterror(utils->conn, 0, "PLAIN message is missing a NUL separator");
        return SASL_BADPROT;
    }
    const char *end = clientin + clientinlen;
    // A NUL in the remainder would make the password ambiguous: the check below takes a C string
    // and a length. If the second separator ends the message, the length here is 0 and nothing is
    // found.
    if (std::memchr(nul2 + 1, '\0', static_cast<size_t>(end - (nul2 + 1)))) {
        utils->seterror(utils->conn, 0, "PLAIN message has more than two NUL separators");
        return SASL_BADPROT;
    }
    // For the 7 bytes NUL "bob" NUL "pw", nul1 is at 0 and nul2 at 4, giving lengths 0, 3 and 2. A
    // zero authzlen is allowed and handled below; the other two are refused.
    unsigned authzlen = static_cast<unsigned>(nul1 - clientin);
    unsigned authclen = static_cast<unsigned>(nul2 - (nul1 + 1));
    unsigned passlen = static_cast<unsigned>(end - (nul2 + 1));
    if (authclen == 0) {
        utils->seterror(utils->conn, 0, "PLAIN message has an empty authentication id");
        return SASL_BADPROT;
    }
    if (passlen == 0) {
        utils->seterror(utils->conn, 0, "PLAIN message has an empty password");
        return SASL_BADPROT;
    }

    // The authentication id ends at the second separator.  The password, last
    // in the message, is copied to end in a NUL for the password check (the
    // copy is wiped).
    const char *authcid = nul1 + 1;
    mech::Text password(utils);
    if (!password.assign(nul2 + 1, passlen)) return SASL_NOMEM;

    // Canonicalisation must come before the password check, because it fills oparams->authid and
    // alen, which checkpass is given instead of the raw name.
    int r = sparams->canon_user(utils->conn, authcid, authclen, SASL_CU_AUTHID, oparams);
    if (r != SASL_OK) return r;
    r = utils->checkpass(utils->conn, oparams->authid, oparams->alen, password.get(), passlen);
    if (r != SASL_OK) return r;
    // The authorisation id is taken up only once the password has been accepted. Without one, the
    // user acts under the authentication id.
    if (authzlen > 0)
        r = sparams->canon_user(utils->conn, clientin, authzlen, SASL_CU_AUTHZID, oparams);
    else
        r = sparams->canon_user(utils->conn, authcid, authclen, SASL_CU_AUTHZID, oparams);
    if (r != SASL_OK) return r;
    // Optional hook, reached only after the password and both names were accepted. It needs the
    // plaintext, so it must run while the password copy is still alive.
    if (sparams->transition) sparams->transition(utils->conn, password.get(), passlen);

    mech::complete(oparams);
    return SASL_OK;
}

// Store the salted secret (or remove it) in the user database.
int plain_setpass(void *, sasl_server_params_t *sparams, const char *userstr, const char *pass,
                  unsigned passlen, const char *, unsigned, unsigned flags) noexcept {
    if (!sparams || !userstr) return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    mech::SecretRecord record(sparams, kSecretProperty);
    int r = record.open(userstr);
    if (r != SASL_OK) return r;
    // Removal comes before the check on pass, so a record can be disabled without supplying a
    // password.
    if (flags & SASL_SET_DISABLE) return record.remove();
    if (!pass) return SASL_BADPARAM;
    // The salted MD5 secret is quick to guess against: where passwords are
    // kept hashed the hash takes its place.
    if (record.keeps_none(flags, &r)) return r;

    unsigned char secret[velkor::kPlainSecretLen];
    utils->rand(utils->rpool, reinterpret_cast<char *>(secret), velkor::kPlainSecretSaltLen);
    const velkor::Md5Routines md5 = {utils->MD5Init, utils->MD5Update, utils->MD5Final};
    // One buffer serves as input and output: the random salt fills its first kPlainSecretSaltLen
    // bytes, and the finished secret is written back over the whole. The salt must therefore be
    // drawn first.
    velkor::build_plain_secret(md5, secret, pass, passlen, secret);
    r = record.store(secret, sizeof secret);
    // Wiped whatever store returned; its result is kept in r for the caller.
    utils->erasebuffer(reinterpret_cast<char *>(secret), sizeof secret);
    return r;
}

sasl_server_plug_t plain_server_plugins[] = {{
    "PLAIN",
    0,
    SASL_SEC_NOANONYMOUS | SASL_SEC_PASS_CREDENTIALS,
    SASL_FEAT_CLIENT_FIRST | SASL_FEAT_AUTHZID,
    nullptr,
    plain_server_new,
    plain_server_step,
    nullptr,
    nullptr,
    plain_setpass,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
}};

// ---- client ----

struct ClientContext {
    // The step hands out a pointer into this buffer, so the context has to outlive the use of
    // clientout.
    explicit ClientContext(const sasl_utils_t *utils) noexcept : out(utils) {}
    mech::OutBuf out;  // the message: it holds the password
};

int plain_client_new(void *, sasl_client_params_t *cparams, void **conn_context) noexcept {
    return mech::new_context<ClientContext>(cparams->utils, conn_context);
}

int plain_client_step(void *conn_context, sasl_client_params_t *cparams, const char *,
                      unsigned serverinlen, sasl_interact_t **prompt_need, const char **clientout,
                      unsigned *clientoutlen, sasl_out_params_t *oparams) noexcept {
    auto *ctx = static_cast<ClientContext *>(conn_context);
    const sasl_utils_t *utils = cparams->utils;
    int r = mech::open_client_step(utils, "PLAIN", serverinlen, clientout, clientoutlen);
    if (r != SASL_OK) return r;

    mech::Credentials cred(utils);
    // Any result but SASL_OK, such as a request for prompts, goes straight back to the caller
    // before a name is canonicalised or a byte is written.
    r = cred.gather(prompt_need, true, true);
    if (r != SASL_OK) return r;

    // An empty authorisation id counts as none, which makes the message start with its first NUL.
    const char *authzid = cred.authzid && *cred.authzid ? cred.authzid : nullptr;
    r = cparams->canon_user(utils->conn, cred.authid, 0, SASL_CU_AUTHID, oparams);
    if (r != SASL_OK) return r;
    r = cparams->canon_user(utils->conn, authzid ? authzid : cred.authid, 0, SASL_CU_AUTHZID,
                            oparams);
    if (r != SASL_OK) return r;

    unsigned zlen = authzid ? static_cast<unsigned>(std::strlen(authzid)) : 0;
    unsigned alen = static_cast<unsigned>(std::strlen(cred.authid));
    unsigned plen = cred.password->len;
    // With no authzid, "bob" and "pw" this is 0 + 1 + 3 + 1 + 2 = 7. The buffer gets one byte
    // more, which clientoutlen leaves out.
    unsigned total = zlen + 1 + alen + 1 + plen;
    r = ctx->out.room(total + 1);
    if (r != SASL_OK) return r;
    char *p = ctx->out.data();
    if (zlen) std::memcpy(p, authzid, zlen);
    p += zlen;
    *p++ = '\0';
    std::memcpy(p, cred.authid, alen);
    p += alen;
    *p++ = '\0';
    std::memcpy(p, cred.password->data, plen);
    *clientout = ctx->out.data();
    *clientoutlen = total;

    mech::complete(oparams);
    return SASL_OK;
}

void plain_client_dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    mech::drop_context<ClientContext>(conn_context, utils);
}

sasl_client_plug_t plain_client_plugins[] = {{
    "PLAIN",
    0,
    SASL_SEC_NOANONYMOUS | SASL_SEC_PASS_CREDENTIALS,
    SASL_FEAT_CLIENT_FIRST | SASL_FEAT_AUTHZID,
    nullptr,
    nullptr,
    plain_client_new,
    plain_client_step,
    plain_client_dispose,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
}};

}  // namespace

VELKOR_PLUGIN_OPTIONS("sasldb_path")
VELKOR_MECH_ENTRY_POINTS("PLAIN", plain_server_plugins, plain_client_plugins)
