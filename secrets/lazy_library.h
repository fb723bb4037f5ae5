/* SPDX-License-Identifier: MIT */
// lazy_library.h -- a shared library opened by its soname the first time
// one of its routines is needed, so that a process that never needs it
// does not map it.  Opened once (RTLD_NOW | RTLD_LOCAL) and kept open; a
// library that could not be opened, or lacks a routine, is not tried again.
#pragma once

#include <cstddef>

namespace velkor {

struct LazyLibrary {
    const char *soname;
    const char *const *symbols;
    void **slots;  // slots[i] gets the address of symbols[i]
    size_t count;
    int state;  // 0: not tried yet, 1: open, -1: could not be opened
};

// Whether lib is open with every symbol found; the first call opens it.
// Safe from several threads.
bool library_ready(LazyLibrary &lib) noexcept;

}  // namespace velkor
