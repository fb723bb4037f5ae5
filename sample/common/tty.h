// tty.h -- reading a password at the terminal without echo.
#pragma once

#include <cstddef>

namespace sample {

// Print prompt (may be empty) and read one line without echo into buf,
// line end removed.  Reads the controlling terminal when there is one, else
// the standard input.  Returns the length, or -1 when nothing could be read.
long read_password(const char *prompt, char *buf, size_t size);

// Zero a buffer in a way the compiler keeps.
void wipe(void *p, size_t n);

}  // namespace sample
