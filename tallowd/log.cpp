// SPDX-License-Identifier: MIT
// log.cpp -- one line per message, to syslog or to standard error.
#include "log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace tallowd {

namespace {
// Formats each message into one bounded line and sends it to syslog or standard error, as log_open
// chose, and escapes text for use in such lines. The mutex covers only the standard error output,
// not g_stderr, so log_open belongs before other threads log.
bool g_stderr = false;
std::mutex g_mutex;

const char *priority_name(int priority) {
    switch (priority) {
        case LOG_EMERG:
        case LOG_ALERT:
        case LOG_CRIT:
        case LOG_ERR: return "error";
        case LOG_WARNING: return "warning";
        case LOG_NOTICE: return "notice";
        case LOG_INFO: return "info";
        default: return "debug";
    }
}
}  // namespace

void log_open(bool to_stderr) {
    g_stderr = to_stderr;
    if (!to_stderr) openlog("tallowd", LOG_PID | LOG_NDELAY, LOG_AUTH);
}

void log(int priority, const char *format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 1023 bytes plus the NUL.
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (!g_stderr) {
        // Passing the line as an argument keeps any percent sign in it from being read as a
        // format.
        syslog(LOG_AUTH | priority, "%s", line);
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fprintf(stderr, "tallowd[%ld]: %s: %s\n", static_cast<long>(getpid()),
                 priority_name(priority), line);
    std::fflush(stderr);
}

std::string printable(std::string_view text) {
    constexpr size_t kShown = 64;
    std::string out;
    for (size_t i = 0; i < text.size() && i < kShown; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, as \x5c, so a literal "\x0a" in the text cannot pass for
        // an escaped newline.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    // The limit counts input bytes; 64 escaped ones take 256 characters.
    if (text.size() > kShown) out += "...";
    return out;
}

}  // namespace tallowd
