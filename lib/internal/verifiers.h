/* SPDX-License-Identifier: MIT */
// verifiers.h -- password checks: the "pwcheck_method" verifiers, the
// property-store checks and the salted PLAIN secret.
#pragma once

#include <velkor/sasl.h>

// ---- password checks (verifiers.cpp) ----
int _sasl_server_checkpass(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass,
                           unsigned passlen) noexcept;
int _sasl_auto_transition(sasl_conn_t *conn, const char *pass, unsigned passlen) noexcept;
int _sasl_make_plain_secret(const char *salt, const char *passwd, unsigned passlen,
                            sasl_secret_t **secret) noexcept;
// Verifier rows of "pwcheck_method" and the property-store checks behind "auxprop".
int _sasl_verifier_matches(const char *word, const char *name) noexcept;

namespace velkor {
// Whether a stored plaintext password equals the given one, both over their
// whole lengths, in time that depends neither on the stored length nor on
// where they differ.  An empty stored password equals nothing.
bool same_password(const char *stored, size_t stored_len, const char *given,
                   size_t given_len) noexcept;
}  // namespace velkor

int _sasl_auxprop_verify_password(sasl_conn_t *conn, const char *userstr, const char *passwd,
                                  const char *service, const char *user_realm) noexcept;
int _sasl_auxprop_verify_apop(sasl_conn_t *conn, const char *userstr, const char *challenge,
                              const char *response, const char *user_realm) noexcept;
