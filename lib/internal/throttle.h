/* SPDX-License-Identifier: MIT */
// throttle.h -- refusing authentications for a user or a client address
// after too many failures ("throttle_failures" and friends), before any
// password is checked.
#pragma once

#include <cstdint>

#include <velkor/sasl.h>

namespace velkor {
// ---- throttling (throttle.cpp) ----
// SASL_OK, or SASL_TRYAGAIN with the detail set when user (the canonical
// name; may be NULL) or the connection's remote address is refused now.
int throttle_check(sasl_conn_t *conn, const char *user) noexcept;
// Count the outcome of an authentication for user and the remote address:
// SASL_BADAUTH and SASL_NOUSER are failures, SASL_OK resets the user.
void throttle_record(sasl_conn_t *conn, const char *user, int result) noexcept;
// The table goes with the server side.
void throttle_free() noexcept;
}  // namespace velkor

// Seconds of the clock the rule counts in (monotonic); tests may replace it.
using sasl_throttle_clock_t = int64_t() noexcept;

namespace velkor {
extern sasl_throttle_clock_t *throttle_clock;
}  // namespace velkor
