/* SPDX-License-Identifier: MIT */
// mech_buf.h -- the byte run and the growable buffer the mechanisms build
// and read their messages with.  The buffer allocates through the
// utilities table and is wiped before every release (velkor::GrowBuf).
#pragma once

#include <climits>

#include <velkor/saslplug.h>

#include "secrets/buffer.h"

namespace mech {

// A run of bytes inside a message (not owned, not NUL-terminated).
struct Span {
    const char *p = nullptr;
    unsigned n = 0;
};

// Growable byte buffer through the utilities table; NUL-terminated, wiped
// before every release, refusing to grow past limit bytes.
class Buf : public velkor::GrowBuf {
  public:
    explicit Buf(const sasl_utils_t *utils, unsigned limit = UINT_MAX / 2) noexcept
        : GrowBuf(velkor::Allocator{utils->malloc, utils->free}, limit), utils_(utils) {}

    using GrowBuf::append;
    bool append(Span s) noexcept { return append(s.p, s.n); }
    // Decimal digits of v.
    bool append_uint(unsigned v) noexcept {
        char digits[16];
        int i = 15;
        digits[i] = '\0';
        do {
            digits[--i] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        return append(digits + i);
    }
    // Base64 of len bytes, through the table's encode64.
    bool append_b64(const void *bytes, unsigned len) noexcept {
        if (len > UINT_MAX / 4) return false;
        unsigned need = 4 * ((len + 2) / 3);
        unsigned len0 = size();
        char *p = room(len0 + need);
        if (!p) return false;
        unsigned outlen = 0;
        if (utils_->encode64(static_cast<const char *>(bytes), len, p + len0, capacity() - len0,
                             &outlen) != SASL_OK ||
            outlen != need)
            return false;
        set_size(len0 + outlen);
        return true;
    }
    Span span() const noexcept { return {data(), size()}; }
    const sasl_utils_t *utils() const noexcept { return utils_; }

  private:
    const sasl_utils_t *utils_;
};

}  // namespace mech
