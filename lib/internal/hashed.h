/* SPDX-License-Identifier: MIT */
// hashed.h -- users whose password is kept as a "{SCHEME}data" hash
// ("userPasswordHash"): the check behind the store verifier, re-hashing
// after a successful check, and the hash sasl_setpass writes when
// "password_hash" is set.
#pragma once

#include <velkor/sasl.h>

namespace velkor {
// ---- hashed passwords (hashed.cpp) ----
// Check pass against the stored hash of user (len bytes): SASL_OK,
// SASL_BADAUTH (also for an unknown scheme or a malformed string, logged),
// SASL_NOMEM.  After a match, with "password_rehash" on and a hash weaker
// than "password_hash" asks for, a fresh hash is written to the writable
// stores.
int check_password_hash(sasl_conn_t *conn, const char *user, const char *stored, unsigned len,
                        const char *pass) noexcept;
// For sasl_setpass: when "password_hash" is set, write the user's new hash
// (or, with SASL_SET_DISABLE, remove it) and remove the plaintext password,
// through the writable stores.  SASL_OK also when the option is unset or no
// writable store is configured (then nothing is written).
int set_password_hash(sasl_conn_t *conn, const char *user, const char *pass, unsigned passlen,
                      unsigned flags) noexcept;
}  // namespace velkor
