/* SPDX-License-Identifier: MIT */
// throttle.h -- refusing authentications for a user or a client address
// after too many failures ("throttle_failures" and friends), before any
// password is checked.
#pragma once

#include <cstdint>

#include <velkor/sasl.h>

// ---- throttling (throttle.cpp) ----
// SASL_OK, or SASL_TRYAGAIN with the detail set when user (the canonical
// name; may be NULL) or the connection's remote address is refused now.
int _sasl_throttle_check(sasl_conn_t *conn, const char *user) noexcept;
// Count the outcome of an authentication for user and the remote address:
// SASL_BADAUTH and SASL_NOUSER are failures, SASL_OK resets the user.
void _sasl_throttle_record(sasl_conn_t *conn, const char *user, int result) noexcept;
// The table goes with the server side.
void _sasl_throttle_free() noexcept;
// Seconds of the clock the rule counts in (monotonic); tests may replace it.
using sasl_throttle_clock_t = int64_t() noexcept;
extern sasl_throttle_clock_t *_sasl_throttle_clock;
