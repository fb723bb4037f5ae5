// SPDX-License-Identifier: MIT
// utf8_fuzz.cpp -- sasl_utf8verify against a plain model: a byte with n
// leading one bits starts a sequence of n bytes (2 <= n <= 6) whose other
// bytes are continuation bytes; n = 1 or n > 6 is refused.
#include <cstdint>

#include <velkor/saslutil.h>

#include "fuzz_util.h"

namespace {

int leading_ones(uint8_t c) {
    int n = 0;
    while (n < 8 && (c & (0x80 >> n))) ++n;
    return n;
}

int model(const uint8_t *s, size_t len) {
    for (size_t i = 0; i < len;) {
        int n = leading_ones(s[i]);
        if (n == 0) {
            ++i;
            continue;
        }
        if (n == 1 || n > 6 || i + static_cast<size_t>(n) > len) return SASL_BADPROT;
        for (int k = 1; k < n; ++k)
            if ((s[i + static_cast<size_t>(k)] & 0xC0) != 0x80) return SASL_BADPROT;
        i += static_cast<size_t>(n);
    }
    return SASL_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    int rc = sasl_utf8verify(reinterpret_cast<const char *>(data), static_cast<unsigned>(size));
    FUZZ_CHECK(rc == model(data, size));
    return 0;
}
