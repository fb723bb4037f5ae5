// SPDX-License-Identifier: MIT
// hashed.cpp -- checking and writing "userPasswordHash" (hashed.h).
#include <cstring>

#include "internal/alloc.h"
#include "internal/callbacks.h"
#include "internal/conn.h"
#include "internal/hashed.h"
#include "internal/report.h"
#include "internal/stores.h"
#include "secrets/password_hash.h"
#include "secrets/secret_names.h"
#include <velkor/plugin_common.h>

namespace {

namespace pwhash = velkor::pwhash;

// Matches the lookup signature read_config expects: the connection travels as void * and is cast
// back here. The nullptr fallback keeps an unset option distinct from one set to an empty string.
const char *option_of(void *conn, const char *name) {
    return velkor::conn_option(static_cast<sasl_conn_t *>(conn), name, nullptr);
}

// The configured scheme and parameters; false when "password_hash" is
// unset, or unusable (logged).
bool configured(sasl_conn_t *conn, pwhash::Config *config) noexcept {
    bool enabled = false;
    const char *why = nullptr;
    // Two different cases come back as false to the callers. When read_config fails, why names the
    // cause and it is logged; when it succeeds with enabled still false, nothing is logged. config
    // is only meant to be used after a true result.
    if (!pwhash::read_config(&option_of, conn, config, &enabled, &why)) {
        _sasl_log(conn, SASL_LOG_ERR, "%s; no password hash is made", why);
        return false;
    }
    return enabled;
}

bool option_on(sasl_conn_t *conn, const char *name) noexcept {
    const char *v = velkor::conn_option(conn, name, "no");
    // Only the leading characters decide, so "1", "yes", "True" and "on" all count as on. An
    // initial o needs the second letter: "on" passes while "off" fails at its f. Reading v[1]
    // stays in bounds because v[0] was not the terminator.
    return v[0] == '1' || v[0] == 'y' || v[0] == 'Y' || v[0] == 't' || v[0] == 'T' ||
           ((v[0] == 'o' || v[0] == 'O') && (v[1] == 'n' || v[1] == 'N'));
}

// Write one property of user through the writable stores; value nullptr
// removes it.  The user and realm are split as the mechanisms split them.
int store_property(sasl_conn_t *conn, const char *user, const char *property, const char *value,
                   unsigned len) noexcept {
    const sasl_server_params_t *sparams = velkor::server_params(conn);
    if (!sparams) return SASL_BADPARAM;
    char *name = nullptr;
    char *realm = nullptr;
    int r = _plug_parseuser(sparams->utils, &name, &realm, sparams->user_realm, sparams->serverFQDN,
                            user);
    if (r != SASL_OK) return r;
    // The record only borrows these pointers, so name and realm are freed after auxprop_store has
    // returned. A realm left null by the split is passed as an empty string.
    sasl_auxprop_record_t rec = {name, realm ? realm : "", property, value, len};
    r = velkor::auxprop_store(conn, &rec);
    _plug_free_string(sparams->utils, &name);
    _plug_free_string(sparams->utils, &realm);
    return r;
}

// A fresh hash of pass replaces a weaker stored one; failures are logged
// and leave the check's answer as it is.
void rehash(sasl_conn_t *conn, const char *user, const char *stored, unsigned len,
            const char *pass) noexcept {
    pwhash::Config config;
    // The order matters: configured may log an error, so it runs only when re-hashing is switched
    // on, and weaker_than needs the config it fills in.
    if (!option_on(conn, pwhash::kRehashOption) || !configured(conn, &config) ||
        !pwhash::weaker_than(stored, len, config))
        return;
    velkor::GrowBuf fresh(velkor::hook_allocator());
    const char *why = nullptr;
    if (!pwhash::make(velkor::hook_allocator(), config, pass, std::strlen(pass), fresh, &why)) {
        _sasl_log(conn, SASL_LOG_ERR, "could not re-hash the password of %s: %s", user, why);
        return;
    }
    int r = store_property(conn, user, VELKOR_PASSWORD_HASH_PROPERTY, fresh.data(), fresh.size());
    // SASL_NOMECH, the result when no writable store is configured, is passed over silently;
    // otherwise each successful check against a weaker hash would log it again.
    if (r == SASL_OK)
        _sasl_log(conn, SASL_LOG_NOTE, "re-hashed the password of %s", user);
    else if (r != SASL_NOMECH)
        _sasl_log(conn, SASL_LOG_ERR, "could not store the re-hashed password of %s: %z", user, r);
}

}  // namespace

// %z (the result code's text) is the library's own directive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

int velkor::check_password_hash(sasl_conn_t *conn, const char *user, const char *stored,
                                unsigned len, const char *pass) noexcept {
    const pwhash::Verdict v =
        pwhash::verify(velkor::hook_allocator(), stored, len, pass, std::strlen(pass));
    switch (v) {
        // Re-hashing belongs to this case alone: pass has just been proven right, and storing a
        // hash of an unproven one would change the user's password.
        case pwhash::Verdict::kMatch: rehash(conn, user, stored, len, pass); return SASL_OK;
        case pwhash::Verdict::kMismatch: return SASL_BADAUTH;
        // Running out of memory says nothing about the password, so it is not reported as
        // SASL_BADAUTH.
        case pwhash::Verdict::kNoMemory: return MEMERROR(conn, "checkpw");
        // These verdicts concern the stored value rather than the password given. The caller gets
        // the same result as for a wrong password, and only the log tells them apart.
        case pwhash::Verdict::kUnknownScheme:
        case pwhash::Verdict::kMalformed:
        case pwhash::Verdict::kNoLibrary: break;
    }
    _sasl_log(conn, SASL_LOG_ERR, "userPasswordHash of %s %s; it never matches", user,
              pwhash::verdict_text(v));
    return SASL_BADAUTH;
}

int velkor::set_password_hash(sasl_conn_t *conn, const char *user, const char *pass,
                              unsigned passlen, unsigned flags) noexcept {
    pwhash::Config config;
    // An unset or unusable configuration counts as nothing to do, so the caller sees success and
    // no store is touched.
    if (!configured(conn, &config)) return SASL_OK;
    int r = SASL_OK;
    if (flags & SASL_SET_DISABLE) {
        // The null value asks for removal; pass and passlen are not read on this path.
        r = store_property(conn, user, VELKOR_PASSWORD_HASH_PROPERTY, nullptr, 0);
    } else {
        velkor::GrowBuf hash(velkor::hook_allocator());
        const char *why = nullptr;
        if (!pwhash::make(velkor::hook_allocator(), config, pass, passlen, hash, &why)) {
            _sasl_log(conn, SASL_LOG_ERR, "could not hash the password of %s: %s", user, why);
            return SASL_FAIL;
        }
        // The hash is written before the plaintext is removed, so a failed write leaves the user's
        // existing plaintext property in place.
        r = store_property(conn, user, VELKOR_PASSWORD_HASH_PROPERTY, hash.data(), hash.size());
        // The plaintext the hash replaces goes.
        if (r == SASL_OK) {
            int removed = store_property(conn, user, VELKOR_PASSWORD_PROPERTY, nullptr, 0);
            // SASL_NOUSER here means there was no plaintext to remove, which leaves the stored
            // hash a success. Other failures replace r and reach the caller.
            if (removed != SASL_OK && removed != SASL_NOUSER) r = removed;
        }
    }
    if (r == SASL_NOMECH) {
        _sasl_log(conn, SASL_LOG_NOTE,
                  "no writable property store is configured: userPasswordHash of %s is not "
                  "written",
                  user);
        return SASL_OK;
    }
    if (r == SASL_NOUSER) return SASL_OK;  // nothing to remove
    if (r == SASL_OK)
        _sasl_log(conn, SASL_LOG_NOTE, "%s userPasswordHash of %s",
                  (flags & SASL_SET_DISABLE) ? "removed" : "stored", user);
    else
        _sasl_log(conn, SASL_LOG_ERR, "could not store userPasswordHash of %s: %z", user, r);
    return r;
}

#pragma GCC diagnostic pop
