/* SPDX-License-Identifier: MIT */
// fuzz_util.h -- small helpers shared by the fuzz targets: a checked
// condition that aborts with a message, a private work directory, and a
// cursor that splits the fuzzer's bytes into parts.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <velkor/saslplug.h>
#include <velkor/saslutil.h>

#include "internal/conn.h"
#include "internal/callbacks.h"
#include "internal/plugin_loader.h"

// A broken invariant is a finding: say what broke and abort.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz {

// A utilities table with the C allocator and the library's base64, erasure
// and UTF-8 routines, for targets that drive a plug-in's parsers directly.
inline void *plain_malloc(size_t n) { return std::malloc(n); }
inline void plain_free(void *p) { std::free(p); }
inline sasl_utils_t plain_utils() {
    sasl_utils_t u{};
    u.malloc = plain_malloc;
    u.free = plain_free;
    u.encode64 = sasl_encode64;
    u.decode64 = sasl_decode64;
    u.erasebuffer = sasl_erasebuffer;
    u.utf8verify = sasl_utf8verify;
    return u;
}

// Messages without a connection would go to the system log; the targets
// drop them (the library's formatting still runs).
inline void drop_syslog(int, const char *) noexcept {}
inline void quiet_system_log() { velkor::syslog_write = &drop_syslog; }

// A directory below $TMPDIR (or /tmp) made once per process.
inline const std::string &work_dir() {
    static std::string dir = [] {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velkor-fuzz-XXXXXX";
        char *made = mkdtemp(tmpl.data());
        if (!made) std::abort();
        return std::string(made);
    }();
    return dir;
}

// Replace the file's content with the given bytes; returns its path.
inline std::string write_file(const std::string &name, const void *data, size_t size) {
    std::string path = work_dir() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

// Reads the input as a sequence of parts: one length byte, then that many
// bytes (cut at the end of the input).
class Parts {
  public:
    Parts(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool more() const { return p_ < end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    std::string next() {
        size_t n = byte();
        size_t left = static_cast<size_t>(end_ - p_);
        if (n > left) n = left;
        std::string out(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        return out;
    }
    std::string rest() {
        std::string out(reinterpret_cast<const char *>(p_), static_cast<size_t>(end_ - p_));
        p_ = end_;
        return out;
    }

  private:
    const uint8_t *p_;
    const uint8_t *end_;
};

}  // namespace fuzz
