/* SPDX-License-Identifier: MIT */
// mech_secret.h -- the user-database record in which a mechanism keeps its
// own secret for a user: what every mechanism's setpass does around
// building the secret.  Header-only; reaches the library only through the
// utilities table and the user-database layer.  The record goes to the
// configured writable property store (sasl_setprop SASL_AUXPROP_STORE);
// when there is none, to the user database as always.
#pragma once

#include <cstddef>

#include "mech_util.h"
#include "sasldb/sasldb.h"

namespace mech {

// Whether the option "password_hash" is set: new passwords are kept as a
// hash ("userPasswordHash") and the SCRAM keys, never in a form that
// replays.
inline bool passwords_hashed(const sasl_utils_t *utils) noexcept {
    const char *value = nullptr;
    unsigned len = 0;
    return utils->getopt &&
           utils->getopt(utils->getopt_context, nullptr, "password_hash", &value, &len) ==
               SASL_OK &&
           value && *value;
}

class SecretRecord {
  public:
    SecretRecord(const sasl_server_params_t *sparams, const char *property) noexcept
        : sparams_(sparams), property_(property), who_(sparams->utils) {}

    // Locate the record of "user" or "user@realm" and check the database.
    int open(const char *userstr) noexcept {
        int r = who_.parse(sparams_, userstr);
        if (r != SASL_OK) return r;
        const sasl_utils_t *utils = sparams_->utils;
        return _sasl_check_db(utils, utils->conn);
    }

    // Remove the record; nothing stored is nothing to remove, which still succeeds.
    int remove() noexcept {
        int r = put(nullptr, 0);
        return r == SASL_NOUSER ? SASL_NOCHANGE : r;
    }

    int store(const void *data, size_t len) noexcept { return put(data, len); }

    // For a mechanism whose secret replays or is quick to guess from: true,
    // with the answer in *result, when it must store none.  Where passwords
    // are kept hashed ("password_hash") the secret the hash replaces is
    // removed; for a user known only by a hash (SASL_SET_HASHED_ONLY) what
    // is stored stays as it is.
    bool keeps_none(unsigned flags, int *result) noexcept {
        if (passwords_hashed(sparams_->utils)) {
            int r = put(nullptr, 0);
            *result = r == SASL_OK || r == SASL_NOUSER ? SASL_NOCHANGE : r;
            return true;
        }
        if (flags & SASL_SET_HASHED_ONLY) {
            *result = SASL_NOCHANGE;
            return true;
        }
        return false;
    }

  private:
    int put(const void *data, size_t len) noexcept {
        const sasl_utils_t *utils = sparams_->utils;
        if (utils->setprop) {
            sasl_auxprop_record_t rec = {who_.user, who_.realm, property_,
                                         static_cast<const char *>(data),
                                         static_cast<unsigned>(len)};
            int r = utils->setprop(utils->conn, SASL_AUXPROP_STORE, &rec);
            if (r != SASL_NOMECH) return r;
        }
        return _sasldb_putdata(utils, utils->conn, who_.user, who_.realm, property_,
                               static_cast<const char *>(data), len);
    }

    const sasl_server_params_t *sparams_;
    const char *property_;
    UserRealm who_;
};

}  // namespace mech
