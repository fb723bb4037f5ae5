/* SPDX-License-Identifier: MIT */
// secrets.h -- what the library, the plug-ins and the tools share for
// handling secrets: one wipe and one constant-time equality.  A small
// static library of its own (velkor_secrets), with no allocation and no
// dependency on the library.
#pragma once

#include <cstddef>

namespace velkor {

// Zero n bytes at p in a way the compiler cannot drop; nothing for a null p.
void secure_wipe(void *p, size_t n) noexcept;

// True when the n bytes at a and b are equal; the time taken depends on n
// only, never on where the bytes differ.
bool secure_equal(const void *a, const void *b, size_t n) noexcept;

// Fill n bytes at p from the kernel's cryptographic generator; false when
// it cannot give them.
bool random_bytes(void *p, size_t n) noexcept;

}  // namespace velkor
