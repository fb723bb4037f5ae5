// SPDX-License-Identifier: MIT
// lazy_library.cpp -- libraries opened on first use (lazy_library.h).
#include "lazy_library.h"

#include <dlfcn.h>
#include <pthread.h>

namespace velkor {

namespace {
pthread_mutex_t g_open_lock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

bool library_ready(LazyLibrary &lib) noexcept {
    // Acquire pairs with the release store below: a thread that sees 1 here without taking the
    // lock also sees the slots filled before that store.
    int state = __atomic_load_n(&lib.state, __ATOMIC_ACQUIRE);
    if (state) return state > 0;
    pthread_mutex_lock(&g_open_lock);
    // Read again under the lock: another thread may have finished the attempt while this one
    // waited, and a second dlopen would rewrite slots already in use.
    state = lib.state;
    if (!state) {
        state = -1;
        if (void *handle = dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL)) {
            state = 1;
            for (size_t i = 0; i < lib.count; ++i)
                if (!(lib.slots[i] = dlsym(handle, lib.symbols[i]))) state = -1;
            if (state < 0) dlclose(handle);
        }
        __atomic_store_n(&lib.state, state, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_open_lock);
    return state > 0;
}

}  // namespace velkor
