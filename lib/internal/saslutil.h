/* SPDX-License-Identifier: MIT */
// saslutil.h -- string, buffer and path helpers of the core.
#pragma once

#include <strings.h>

#include <velkor/plugin_common.h>  // buffer_info
#include <velkor/sasl.h>

// ---- utility routines (saslutil.cpp) ----
int _sasl_strdup(const char *in, char **out, unsigned *outlen) noexcept;

namespace velkor {
// Copies in (with its NUL) into store when it fits in store_size bytes, into
// an allocation otherwise (in may point into store); velkor::free_copy
// releases the copy either way.
int strcopy(const char *in, char **out, char *store, size_t store_size) noexcept;
void free_copy(char *copy, const char *store) noexcept;
}  // namespace velkor

int _sasl_add_string(char **out, unsigned *alloclen, unsigned *outlen, const char *add) noexcept;
int _buf_alloc(char **buf, unsigned *curlen, unsigned newlen) noexcept;
int _iovec_to_buf(const sasl_iovec_t *vec, unsigned numiov, buffer_info **output) noexcept;
const char *_sasl_env_path(const char *variable, const char *relative) noexcept;

namespace velkor {
// strcasecmp(a, b) == 0 for mechanism names, with the first characters
// compared before the call: searches of a registry mostly meet names that
// differ there.  Only two ASCII characters that differ in any letter case
// are taken as different without asking strcasecmp.
inline bool same_name_nocase(const char *a, const char *b) noexcept {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x < 0x80 && y < 0x80) {
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return strcasecmp(a, b) == 0;
}
}  // namespace velkor
