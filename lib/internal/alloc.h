/* SPDX-License-Identifier: MIT */
// alloc.h -- every allocation of the library goes through the hooks set by
// sasl_set_alloc.  The library keeps no standard containers; records are
// allocated here and owned through UniquePtr or by their parent record.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include <velkor/sasl.h>

#include "secrets/buffer.h"

namespace velkor {

struct AllocHooks {
    sasl_malloc_t *malloc;
    sasl_calloc_t *calloc;
    sasl_realloc_t *realloc;
    sasl_free_t *free;
};

struct MutexHooks {
    sasl_mutex_alloc_t *alloc;
    sasl_mutex_lock_t *lock;
    sasl_mutex_unlock_t *unlock;
    sasl_mutex_free_t *free;
};

// The current hooks (the C library's allocator and do-nothing mutexes until replaced).
extern AllocHooks g_alloc;
extern MutexHooks g_mutex;

inline void *mem_alloc(size_t n) noexcept { return g_alloc.malloc(n); }
inline void *mem_calloc(size_t count, size_t n) noexcept { return g_alloc.calloc(count, n); }
inline void *mem_realloc(void *p, size_t n) noexcept { return g_alloc.realloc(p, n); }
inline void mem_free(void *p) noexcept { g_alloc.free(p); }

// The hooks as the secrets module's allocator.
inline Allocator hook_allocator() noexcept { return Allocator{g_alloc.malloc, g_alloc.free}; }

// Wipe n bytes, then free through the hook.
inline void mem_free_secret(void *p, size_t n) noexcept { free_secret(hook_allocator(), p, n); }

// Allocate one zero-filled T through the hooks (T must be trivially constructible).
template <typename T>
T *alloc_zeroed() noexcept {
    void *p = mem_alloc(sizeof(T));
    if (p) std::memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

// Where a part of type Part starts when it follows n bytes of the same
// allocation (records that always live together share one block).
template <typename Part>
constexpr size_t part_offset(size_t n) noexcept {
    return (n + alignof(Part) - 1) / alignof(Part) * alignof(Part);
}

// The part of type Part at offset at of the block that begins with record.
template <typename Part, typename Record>
Part *block_part(Record *record, size_t at) noexcept {
    return reinterpret_cast<Part *>(reinterpret_cast<char *>(record) + at);
}

// Owner that frees through the hook.
template <typename T>
class UniquePtr {
  public:
    UniquePtr() noexcept = default;
    explicit UniquePtr(T *p) noexcept : p_(p) {}
    UniquePtr(const UniquePtr &) = delete;
    UniquePtr &operator=(const UniquePtr &) = delete;
    UniquePtr(UniquePtr &&o) noexcept : p_(o.release()) {}
    UniquePtr &operator=(UniquePtr &&o) noexcept {
        reset(o.release());
        return *this;
    }
    ~UniquePtr() { reset(); }
    T *get() const noexcept { return p_; }
    T *operator->() const noexcept { return p_; }
    T &operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T *release() noexcept {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T *p = nullptr) noexcept {
        if (p_) mem_free(p_);
        p_ = p;
    }

  private:
    T *p_ = nullptr;
};

}  // namespace velkor
