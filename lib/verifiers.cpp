// SPDX-License-Identifier: MIT
// verifiers.cpp -- plaintext password checks, user-existence queries, APOP
// digests and setting secrets through the mechanisms.
#include <cstring>
#include <strings.h>

#include "internal/conn.h"
#include "internal/report.h"
#include "internal/callbacks.h"
#include "internal/hashed.h"
#include "internal/md5.h"
#include "internal/stores.h"
#include "internal/throttle.h"
#include "internal/sides.h"
#include "internal/tallowd_client.h"
#include "internal/verifiers.h"
#include "secrets/plain_secret.h"
#include "secrets/secret_names.h"

namespace {

using verify_fn = int (*)(sasl_conn_t *conn, const char *user, const char *pass,
                          const char *service, const char *user_realm) noexcept;

struct pw_verifier_t {
    const char *name;
    verify_fn verify;
};

// The verifiers "pwcheck_method" may name, tried in the order the option lists them.
const pw_verifier_t kVerifiers[] = {
    {"auxprop", &_sasl_auxprop_verify_password},
    {"tallowd", &_sasl_tallowd_verify_password},
};

const char kUserPassword[] = VELKOR_AUTHORITATIVE(VELKOR_PASSWORD_PROPERTY);
const char kPlainSecret[] = VELKOR_AUTHORITATIVE(VELKOR_MECH_SECRET_PROPERTY("PLAIN"));
const char kPasswordHash[] = VELKOR_AUTHORITATIVE(VELKOR_PASSWORD_HASH_PROPERTY);

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Calls visit(verifier) for the verifier each word of a "pwcheck_method"
// value names, in the order of the words, until visit returns false.
// Words that name no verifier are passed over.
template <typename Visit>
void each_named_verifier(const char *method, Visit visit) noexcept {
    const char *p = method;
    while (*p) {
        while (*p && is_blank(*p)) ++p;
        if (!*p) break;
        for (const pw_verifier_t &v : kVerifiers) {
            if (!_sasl_verifier_matches(p, v.name)) continue;
            if (!visit(v)) return;
            break;
        }
        while (*p && !is_blank(*p)) ++p;
    }
}

// Walk the verifiers a "pwcheck_method" value names until one answers
// SASL_OK.  SASL_NOMECH when no word names a verifier.  With skip_unsure, a
// verifier that answers SASL_NOMECH (it cannot tell) leaves the result as
// it was.
int walk_verifiers(sasl_conn_t *conn, const char *method, const char *user, const char *pass,
                   const char *service, const char *realm, bool skip_unsure) noexcept {
    int result = SASL_NOMECH;
    each_named_verifier(method, [&](const pw_verifier_t &v) noexcept {
        int r = v.verify(conn, user, pass, service, realm);
        if (!(skip_unsure && r == SASL_NOMECH)) result = r;
        return result != SASL_OK;
    });
    return result;
}

// Whether the first verifier the value names is the property-store one.
bool store_verifier_first(const char *method) noexcept {
    bool first = false;
    each_named_verifier(method, [&](const pw_verifier_t &v) noexcept {
        first = v.verify == &_sasl_auxprop_verify_password;
        return false;
    });
    return first;
}

// The property-store lookups of a canonicalisation, held back until
// something may read what they fill in.  They run at most once.
class HeldLookup {
  public:
    HeldLookup(sasl_conn_t *conn, unsigned flags) noexcept : conn_(conn), flags_(flags) {}
    HeldLookup(const HeldLookup &) = delete;
    HeldLookup &operator=(const HeldLookup &) = delete;

    void run() noexcept {
        if (!pending_) return;
        pending_ = false;
        velkor::canon_lookup(conn_, flags_, conn_->oparams);
    }

  private:
    sasl_conn_t *conn_;
    unsigned flags_;
    bool pending_ = true;
};

propctx *conn_propctx(const sasl_conn_t *conn) noexcept {
    const sasl_server_params_t *sparams = velkor::server_params(conn);
    return sparams ? sparams->propctx : nullptr;
}

bool is_server(const sasl_conn_t *conn) noexcept { return conn->type == SASL_CONN_SERVER; }

bool has_first_value(const propval &v) noexcept { return v.values && v.values[0]; }

// Length of a property's first value; values may hold NUL bytes, which only
// the value size can account for when there is a single value.
unsigned first_value_len(const propval &v) noexcept {
    if (v.nvalues == 1) return v.valsize;
    return static_cast<unsigned>(std::strlen(v.values[0]));
}

// The connection's identities as a call found them.  A failed call, and
// any call on a connection a mechanism has authenticated, puts them back:
// checking someone else's password never changes who is logged in.
class IdentityGuard {
  public:
    // The connection's names are set aside for the call, so that whatever it
    // canonicalises goes into fresh copies and the old ones stay intact.  The
    // call canonicalises into the connection's results (velkor::results_for_write).
    explicit IdentityGuard(sasl_conn_t *conn) noexcept
        : conn_(conn),
          user_(velkor::results(conn).user),
          authid_(velkor::results(conn).authid),
          ulen_(velkor::results(conn).ulen),
          alen_(velkor::results(conn).alen),
          authenticated_(velkor::results(conn).doneflag != 0),
          had_results_(conn->oparams != nullptr),
          held_user_(conn->user_buf),
          held_authid_(conn->authid_buf) {
        conn->user_buf = conn->authid_buf = nullptr;
    }
    IdentityGuard(const IdentityGuard &) = delete;
    IdentityGuard &operator=(const IdentityGuard &) = delete;
    ~IdentityGuard() {
        if (!finished_) finish(SASL_FAIL);
    }

    // Restores the identities unless the call succeeded on a connection
    // that was not yet authenticated.  Returns result.
    int finish(int result) noexcept {
        finished_ = true;
        if (result == SASL_OK && !authenticated_) {
            // The call's names stay; an earlier one stays only where it is still named.
            keep_or_free(held_authid_);
            keep_or_free(held_user_);
            return result;
        }
        velkor::drop_canon_names(conn_);
        conn_->user_buf = held_user_;
        conn_->authid_buf = held_authid_;
        if (!had_results_) {
            // Results made for the call alone go with it.
            velkor::mem_free(conn_->oparams);
            conn_->oparams = nullptr;
        } else {
            conn_->oparams->user = user_;
            conn_->oparams->authid = authid_;
            conn_->oparams->ulen = ulen_;
            conn_->oparams->alen = alen_;
        }
        return result;
    }

  private:
    void keep_or_free(char *name) noexcept {
        if (!name) return;
        bool kept = false;
        const sasl_out_params_t &op = velkor::results(conn_);
        if (op.authid == name && !conn_->authid_buf) {
            conn_->authid_buf = name;
            kept = true;
        }
        if (op.user == name && !conn_->user_buf) {
            conn_->user_buf = name;
            kept = true;
        }
        if (!kept) velkor::free_canon_name(name);
    }

    sasl_conn_t *conn_;
    const char *user_;
    const char *authid_;
    unsigned ulen_;
    unsigned alen_;
    bool authenticated_;
    bool had_results_;
    bool finished_ = false;
    char *held_user_;
    char *held_authid_;
};

int store_error(sasl_conn_t *conn, int result) noexcept {
    velkor::keep_result(conn, result);
    return result;
}

// A lookup that found nothing: SASL_UNAVAIL with the stores' reason as the
// detail text when none of them could answer, else SASL_NOUSER.
int stores_could_not_answer(sasl_conn_t *conn) noexcept {
    const char *reason = velkor::stores_unavailable(conn);
    if (!reason) return SASL_NOUSER;
    sasl_seterror(conn, SASL_NOLOG, "%s", reason);
    return SASL_UNAVAIL;
}

// A password given with a length must be that many bytes of text: a NUL
// inside the length, or text going on past it, would have one password
// checked and another written (auto_transition).  Refused with a detail
// text before anything is checked or stored; SASL_OK otherwise.
int refuse_mismatched_password(sasl_conn_t *conn, const char *pass, unsigned passlen) noexcept {
    if (passlen == 0 || (!std::memchr(pass, '\0', passlen) && pass[passlen] == '\0'))
        return SASL_OK;
    sasl_seterror(conn, SASL_NOLOG, "the password's length is not its text's length");
    return store_error(conn, SASL_BADPARAM);
}

}  // namespace

int _sasl_verifier_matches(const char *word, const char *name) noexcept {
    if (!word || !name) return 0;
    size_t n = std::strlen(name);
    if (strncasecmp(word, name, n) != 0) return 0;
    char after = word[n];
    return after == '\0' || after == ' ' || after == '\t';
}

// Equality of a stored and a given password, each over its whole length,
// in time that depends only on the given length: every given byte is
// compared with the stored byte at the same place, or with the first one
// once the stored value has ended (the lengths differ then, which alone
// decides).  An empty stored password matches nothing.
bool velkor::same_password(const char *stored, size_t stored_len, const char *given,
                           size_t given_len) noexcept {
    if (stored_len == 0) return false;
    const volatile unsigned char *s = reinterpret_cast<const volatile unsigned char *>(stored);
    const volatile unsigned char *g = reinterpret_cast<const volatile unsigned char *>(given);
    size_t diff = stored_len ^ given_len;
    for (size_t i = 0; i < given_len; ++i) {
        // i while inside the stored value, 0 past it; by a mask, not a branch.
        const size_t at = i & (0 - static_cast<size_t>(i < stored_len));
        diff |= static_cast<size_t>(g[i] ^ s[at]);
    }
    return diff == 0;
}

int _sasl_make_plain_secret(const char *salt, const char *passwd, unsigned passlen,
                            sasl_secret_t **secret) noexcept {
    if (!salt || !secret || (!passwd && passlen)) return SASL_BADPARAM;
    const size_t size = sizeof(sasl_secret_t) + velkor::kPlainSecretLen;
    auto *out = static_cast<sasl_secret_t *>(velkor::mem_alloc(size));
    if (!out) return SASL_NOMEM;
    std::memset(out, 0, size);

    static constexpr velkor::Md5Routines kMd5 = {&velkor::MD5Init, &velkor::MD5Update,
                                                 &velkor::MD5Final};
    velkor::build_plain_secret(kMd5, reinterpret_cast<const unsigned char *>(salt), passwd, passlen,
                               out->data);
    out->data[velkor::kPlainSecretLen] = 0;
    out->len = velkor::kPlainSecretLen;
    *secret = out;
    return SASL_OK;
}

int _sasl_auxprop_verify_password(sasl_conn_t *conn, const char *userstr, const char *passwd,
                                  const char *service, const char *user_realm) noexcept {
    (void)service;
    (void)user_realm;
    if (!conn || !userstr) return SASL_BADPARAM;
    if (!is_server(conn)) return SASL_BADPARAM;
    propctx *ctx = conn_propctx(conn);
    if (!ctx) return SASL_BADPARAM;

    // A successful request empties every value and keeps the names already
    // requested; only a failed one leaves the values to clear here.
    const char *names[] = {kUserPassword, kPlainSecret, kPasswordHash, nullptr};
    int r = prop_request(ctx, names);
    if (r != SASL_OK) {
        if (prop_get(ctx)) prop_clear(ctx, 0);
        return r;
    }

    // Canonicalising makes the property stores fill the context.
    sasl_out_params_t *op = velkor::results_for_write(conn);
    if (!op) return SASL_NOMEM;
    r = _sasl_canon_user(conn, userstr, 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, op);
    if (r != SASL_OK) return r;

    propval vals[3];
    r = prop_getnames(ctx, names, vals);
    if (r < 0) return r;

    // An empty password is no password, whatever is stored: it stays refused.
    r = SASL_BADAUTH;
    if (!has_first_value(vals[0]) && !has_first_value(vals[1]) && !has_first_value(vals[2])) {
        r = stores_could_not_answer(conn);
    } else if (!passwd) {
        // The user exists; there is just nothing to compare.
        r = SASL_BADPARAM;
    } else if (!passwd[0]) {
    } else if (has_first_value(vals[2])) {
        // A user with a hash is checked against it alone.
        r = velkor::check_password_hash(conn, op->authid ? op->authid : userstr, vals[2].values[0],
                                        first_value_len(vals[2]), passwd);
        conn->checked_hash_only = r == SASL_OK && !has_first_value(vals[0]);
    } else if (passwd[0] && has_first_value(vals[0]) &&
               velkor::same_password(vals[0].values[0], first_value_len(vals[0]), passwd,
                                     std::strlen(passwd))) {
        r = SASL_OK;
    } else if (has_first_value(vals[1]) && first_value_len(vals[1]) >= velkor::kPlainSecretLen) {
        // A stored value shorter than a whole secret never matches, and its
        // salt must not be read past its end.
        sasl_secret_t *built = nullptr;
        r = _sasl_make_plain_secret(vals[1].values[0], passwd,
                                    static_cast<unsigned>(std::strlen(passwd)), &built);
        if (r == SASL_OK) {
            r = velkor::secure_equal(vals[1].values[0], built->data, velkor::kPlainSecretLen)
                    ? SASL_OK
                    : SASL_BADAUTH;
            velkor::mem_free_secret(built, sizeof(sasl_secret_t) + velkor::kPlainSecretLen);
        }
    }

    // The fetched secrets are not needed past the comparison.
    prop_erase(ctx, kUserPassword);
    prop_erase(ctx, kPlainSecret);
    prop_erase(ctx, kPasswordHash);
    return r;
}

namespace {

// The application's check, then the verifiers "pwcheck_method" names, for
// a server connection.  held: the stores' lookups for the name, when the
// caller canonicalised it without them; they run before anything that may
// read the property context, unless the store verifier comes first, which
// clears the context and canonicalises anew (and so looks up again) before
// it reads it.
int check_plaintext(sasl_conn_t *conn, const char *user, const char *pass,
                    HeldLookup *held) noexcept {
    // The verifiers canonicalise the name again, which replaces the
    // connection's copy when the name comes out longer: a name that is one
    // of those copies is read from the stack instead.
    char own_copy[kCanonBufSize];
    if (user && (user == conn->user_buf || user == conn->authid_buf)) {
        const size_t len = strnlen(user, sizeof own_copy - 1);
        std::memcpy(own_copy, user, len);
        own_copy[len] = '\0';
        user = own_copy;
    }
    conn->checked_hash_only = false;
    // A refused user or client costs no password check.
    int refused = velkor::throttle_check(conn, user);
    if (refused != SASL_OK) return store_error(conn, refused);
    const char *method = velkor::conn_option(conn, "pwcheck_method", "auxprop");
    if (held && !store_verifier_first(method)) held->run();

    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    if (_sasl_getcallback(conn, SASL_CB_SERVER_USERDB_CHECKPASS, &proc, &context) == SASL_OK &&
        proc) {
        if (held) held->run();
        auto *checkpass = reinterpret_cast<sasl_server_userdb_checkpass_t *>(proc);
        if (checkpass(conn, context, user, pass, static_cast<unsigned>(std::strlen(pass)),
                      conn_propctx(conn)) == SASL_OK)
            return SASL_OK;
    }

    int result =
        walk_verifiers(conn, method, user, pass, conn->service, velkor::user_realm(conn), false);
    if (result == SASL_NOMECH)
        _sasl_log(conn, SASL_LOG_ERR, "unknown password verifier %s", method);
    const char *unavailable = result == SASL_UNAVAIL ? velkor::stores_unavailable(conn) : nullptr;
    if (unavailable) {
        sasl_seterror(conn, SASL_NOLOG, "checkpass failed: %s", unavailable);
    } else if (result == SASL_NOUSER) {
        // Name what was looked up: the user, and the realm the stores were
        // asked under (the name's own, the connection's, else the server's name).
        const char *at = std::strchr(user, '@');
        const char *realm = at ? at + 1 : velkor::user_realm(conn);
        if (!realm || !*realm) realm = conn->serverFQDN;
        sasl_seterror(conn, SASL_NOLOG, "checkpass failed: no store holds user %s (realm %s)", user,
                      realm ? realm : "none");
    } else if (result != SASL_OK) {
        sasl_seterror(conn, SASL_NOLOG, "checkpass failed");
    }
    return store_error(conn, result);
}

}  // namespace

int _sasl_server_checkpass(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass,
                           unsigned passlen) noexcept {
    (void)userlen;
    if (!conn) return SASL_BADPARAM;
    if (!is_server(conn) || !user || !pass) return PARAMERROR(conn, "checkpw");
    if (int r = refuse_mismatched_password(conn, pass, passlen)) return r;
    return check_plaintext(conn, user, pass, nullptr);
}

int sasl_checkpass(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass,
                   unsigned passlen) noexcept {
    (void)userlen;
    if (velkor::server_active() <= 0) return SASL_NOTINIT;
    // Without a user name the call only tells that checking is available.
    if (!user) return SASL_OK;
    if (!conn) return SASL_BADPARAM;
    if (!pass || !is_server(conn)) return PARAMERROR(conn, "checkpw");
    if (int r = refuse_mismatched_password(conn, pass, passlen)) return r;

    // The stores answer for the canonical name only where the check needs
    // their answers: the store verifier fetches them itself, so a connection
    // that keeps the names of an earlier check requested reads its store
    // once per check, not twice.
    IdentityGuard identities(conn);
    const unsigned both = SASL_CU_AUTHID | SASL_CU_AUTHZID;
    sasl_out_params_t *op = velkor::results_for_write(conn);
    int result = op ? velkor::canon_name(conn, user, 0, both, op) : SASL_NOMEM;
    if (result == SASL_OK) {
        HeldLookup held(conn, both);
        result = check_plaintext(conn, op->user, pass, &held);
        velkor::throttle_record(conn, op->user, result);
    }
    if (result == SASL_OK) result = _sasl_auto_transition(conn, pass, passlen);
    return store_error(conn, identities.finish(result));
}

int sasl_user_exists(sasl_conn_t *conn, const char *service, const char *user_realm,
                     const char *user) noexcept {
    if (velkor::server_active() <= 0) return SASL_NOTINIT;
    if (!conn) return SASL_BADPARAM;
    if (!user || !is_server(conn)) return PARAMERROR(conn, "checkpw");
    if (!service) service = conn->service;

    // No password goes with the query.  A verifier that cannot tell without
    // one (the password daemon) answers SASL_NOMECH and does not override
    // what an earlier verifier said.
    IdentityGuard identities(conn);
    const char *method = velkor::conn_option(conn, "pwcheck_method", "auxprop");
    int result = walk_verifiers(conn, method, user, nullptr, service, user_realm, true);
    identities.finish(result == SASL_BADPARAM ? SASL_OK : result);

    // The verifier found a password but had none to compare: the user exists.
    if (result == SASL_BADPARAM) result = SASL_OK;
    if (result == SASL_NOMECH) {
        _sasl_log(conn, SASL_LOG_ERR, "no plaintext password verifier?");
        sasl_seterror(conn, SASL_NOLOG, "no plaintext password verifier?");
    }
    return store_error(conn, result);
}

// The log text below uses the library's own %z (result-code text), which
// printf checking rejects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
namespace {

// What sasl_setpass refuses before anything is set; SASL_OK otherwise.
int setpass_refused(sasl_conn_t *conn, const char *user, const char *pass, unsigned passlen,
                    const char *oldpass, unsigned oldpasslen, unsigned flags) noexcept {
    if (velkor::server_active() <= 0) return SASL_NOTINIT;
    if (!conn) return SASL_BADPARAM;
    if (!is_server(conn) || !user) return PARAMERROR(conn, "checkpw");
    if ((passlen == 0 && !(flags & SASL_SET_DISABLE)) ||
        ((flags & SASL_SET_CREATE) && (flags & SASL_SET_DISABLE)) || (passlen && !pass) ||
        (oldpasslen && !oldpass))
        return PARAMERROR(conn, "checkpw");
    return SASL_OK;
}

// sasl_setpass once its arguments are checked; flags may carry the
// library's own SASL_SET_HASHED_ONLY, which only the mechanisms see.
int set_secrets(sasl_conn_t *conn, const char *user, const char *pass, unsigned passlen,
                const char *oldpass, unsigned oldpasslen, unsigned flags) noexcept {
    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    if (_sasl_getcallback(conn, SASL_CB_SERVER_USERDB_SETPASS, &proc, &context) == SASL_OK &&
        proc) {
        auto *setpass = reinterpret_cast<sasl_server_userdb_setpass_t *>(proc);
        int r = setpass(conn, context, user, pass, passlen, conn_propctx(conn),
                        flags & ~SASL_SET_HASHED_ONLY);
        if (r != SASL_OK)
            _sasl_log(conn, SASL_LOG_ERR, "setpass callback failed for %s: %z", user, r);
        else
            _sasl_log(conn, SASL_LOG_NOTE, "setpass callback succeeded for %s", user);
    }

    // The records of one call are one change in a store that batches its
    // writes (inside the caller's batch when it has one open).
    bool batch = false;
    if (!conn->store_batch_open) {
        const int begin = SASL_BATCH_BEGIN;
        batch = velkor::auxprop_batch(conn, &begin) == SASL_OK;
    }
    // With "password_hash" set the stores get the hash first; the
    // mechanisms then set their own secrets.
    int hashed = velkor::set_password_hash(conn, user, pass, passlen, flags);
    int result = velkor::server_mech_setpass(conn, user, pass, passlen, oldpass, oldpasslen, flags);
    if (result == SASL_OK) result = hashed;
    if (batch) {
        const int commit = SASL_BATCH_COMMIT;
        int r = velkor::auxprop_batch(conn, &commit);
        if (r != SASL_OK) {
            _sasl_log(conn, SASL_LOG_ERR, "secrets for %s not stored: %z", user, r);
            result = r;
        }
    }
    return result;
}

}  // namespace

int sasl_setpass(sasl_conn_t *conn, const char *user, const char *pass, unsigned passlen,
                 const char *oldpass, unsigned oldpasslen, unsigned flags) noexcept {
    if (int r = setpass_refused(conn, user, pass, passlen, oldpass, oldpasslen, flags)) return r;
    const int result =
        set_secrets(conn, user, pass, passlen, oldpass, oldpasslen, flags & ~SASL_SET_HASHED_ONLY);
    return store_error(conn, result);
}
#pragma GCC diagnostic pop

int _sasl_auto_transition(sasl_conn_t *conn, const char *pass, unsigned passlen) noexcept {
    if (!conn) return SASL_BADPARAM;
    const char *authid = velkor::results(conn).authid;
    if (!authid || (passlen && !pass)) return PARAMERROR(conn, "checkpw");
    if (int r = refuse_mismatched_password(conn, pass, passlen)) return r;

    const char *value = velkor::conn_option(conn, "auto_transition", "n");
    int result = SASL_OK;
    // A user known only by a password hash gets no secret that replays.
    const unsigned flags = conn->checked_hash_only ? SASL_SET_HASHED_ONLY : 0u;
    conn->checked_hash_only = false;
    if (value[0] == '1' || value[0] == 'y' || value[0] == 't' ||
        (value[0] == 'o' && value[1] == 'n')) {
        result = setpass_refused(conn, authid, pass, passlen, nullptr, 0, 0);
        if (result == SASL_OK) result = set_secrets(conn, authid, pass, passlen, nullptr, 0, flags);
    }
    return store_error(conn, result);
}

int _sasl_auxprop_verify_apop(sasl_conn_t *conn, const char *userstr, const char *challenge,
                              const char *response, const char *user_realm) noexcept {
    (void)user_realm;
    if (!conn) return SASL_BADPARAM;
    if (!userstr || !challenge || !response) return PARAMERROR(conn, "checkpw");
    if (!is_server(conn)) return PARAMERROR(conn, "checkpw");
    propctx *ctx = conn_propctx(conn);

    const char *names[] = {kUserPassword, nullptr};
    propval val;
    int r = prop_getnames(ctx, names, &val);
    if (r < 0) {
        sasl_seterror(conn, 0, "could not perform password lookup");
        return r;
    }
    if (!has_first_value(val)) {
        if (velkor::stores_unavailable(conn)) return stores_could_not_answer(conn);
        sasl_seterror(conn, 0, "could not find password");
        return SASL_NOUSER;
    }
    // An empty password would make the digest one of the challenge alone.
    const unsigned stored_len = first_value_len(val);
    if (stored_len == 0) {
        prop_erase(ctx, kUserPassword);
        sasl_seterror(conn, SASL_NOLOG, "login incorrect");
        return SASL_BADAUTH;
    }

    MD5_CTX md5;
    unsigned char digest[16];
    velkor::MD5Init(&md5);
    velkor::MD5Update(&md5, reinterpret_cast<const unsigned char *>(challenge),
                      static_cast<unsigned>(std::strlen(challenge)));
    velkor::MD5Update(&md5, reinterpret_cast<const unsigned char *>(val.values[0]), stored_len);
    velkor::MD5Final(digest, &md5);

    static const char kHex[] = "0123456789abcdef";
    char expected[32];
    char given[32];
    for (unsigned i = 0; i < 16; ++i) {
        expected[2 * i] = kHex[digest[i] >> 4];
        expected[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    // Compare without regard to case: fold the response's letters first.
    bool long_enough = true;
    for (unsigned i = 0; i < 32; ++i) {
        char c = long_enough ? response[i] : '\0';
        if (c == '\0') long_enough = false;
        given[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    bool ok = long_enough && velkor::secure_equal(expected, given, sizeof(expected));

    velkor::secure_wipe(&md5, sizeof(md5));
    velkor::secure_wipe(digest, sizeof(digest));
    velkor::secure_wipe(expected, sizeof(expected));
    velkor::secure_wipe(given, sizeof(given));
    prop_erase(ctx, kUserPassword);

    if (ok) return SASL_OK;
    sasl_seterror(conn, SASL_NOLOG, "login incorrect");
    return SASL_BADAUTH;
}

int sasl_checkapop(sasl_conn_t *conn, const char *challenge, unsigned challen, const char *response,
                   unsigned resplen) noexcept {
    (void)challen;
    (void)resplen;
    if (velkor::server_active() <= 0) return SASL_NOTINIT;
    // Without a challenge the call only tells that APOP is available.
    if (!challenge) return SASL_OK;
    if (!conn) return SASL_BADPARAM;
    if (!response || !is_server(conn)) return PARAMERROR(conn, "checkpw");

    // "user digest": the digest is exactly 32 lower-case hex digits after the last space.
    const char *space = std::strrchr(response, ' ');
    if (!space || std::strspn(space + 1, "0123456789abcdef") != 32) {
        sasl_seterror(conn, 0, "Bad Digest");
        velkor::keep_result(conn, SASL_BADPROT);
        return SASL_BADPROT;
    }
    const char *digest = space + 1;

    unsigned ulen = static_cast<unsigned>(space - response);
    auto *user = static_cast<char *>(velkor::mem_alloc(ulen + 1));
    if (!user) return MEMERROR(conn, "checkpw");
    std::memcpy(user, response, ulen);
    user[ulen] = '\0';

    const char *names[] = {kUserPassword, nullptr};
    int result = prop_request(conn_propctx(conn), names);
    if (result != SASL_OK) {
        velkor::mem_free(user);
        return store_error(conn, result);
    }

    IdentityGuard identities(conn);
    sasl_out_params_t *op = velkor::results_for_write(conn);
    result =
        op ? _sasl_canon_user(conn, user, ulen, SASL_CU_AUTHID | SASL_CU_AUTHZID, op) : SASL_NOMEM;
    velkor::mem_free(user);
    if (result == SASL_OK)
        result = _sasl_auxprop_verify_apop(conn, op->authid, challenge, digest,
                                           velkor::user_realm(conn));
    return store_error(conn, identities.finish(result));
}
