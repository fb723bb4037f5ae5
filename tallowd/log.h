/* SPDX-License-Identifier: MIT */
// log.h -- the daemon's log: the system log (LOG_AUTH), or standard error
// when running in the foreground for debugging.
#pragma once

#include <string>
#include <string_view>

namespace tallowd {

void log_open(bool to_stderr);
void log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Outside text made safe for one log line: printable ASCII is kept, other
// bytes become \xNN, and at most 64 bytes are shown.
std::string printable(std::string_view text);

}  // namespace tallowd
