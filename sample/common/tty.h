/* SPDX-License-Identifier: MIT */
// tty.h -- reading a password at the terminal without echo.
#pragma once

#include <cstddef>

#include <velkor/sasl.h>

namespace sample {

// Print prompt (may be empty) and read one line without echo into buf,
// line end removed.  Reads the controlling terminal when there is one, else
// the standard input.  Returns the length, or -1 when nothing could be read.
long read_password(const char *prompt, char *buf, size_t size);

// Zero a buffer in a way the compiler keeps.
void wipe(void *p, size_t n);

// Address of a callback procedure in the generic form a callback list holds.
template <typename F>
sasl_callback_ft as_proc(F *f) {
    return reinterpret_cast<sasl_callback_ft>(f);
}

// Ask for a password without echo and store it in *secret as a secret
// record (length, bytes, NUL), reusing *secret when it is large enough
// (*size is its allocation).  The typed text is wiped.  Returns SASL_OK,
// SASL_FAIL when nothing was read or SASL_NOMEM.
int read_secret(const char *prompt, sasl_secret_t **secret, size_t *size);

}  // namespace sample
