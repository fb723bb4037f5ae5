/* SPDX-License-Identifier: MIT */
// throttle.h -- counting failed authentications per user and per client
// address, and refusing a key for a time that doubles with each further
// failure once it has failed too often within a window.  A fixed table of
// keyed hashes (no names are kept), guarded by one mutex that is never
// held while a password is checked; when the table is full the entry seen
// longest ago gives way.  Shared by the library and tallowd.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "buffer.h"

namespace velkor::throttle {

// When a key is refused: after `failures` failures (none more than `window`
// seconds after the previous one's window began or its refusal ended), for
// `delay` seconds, doubling with each further failure up to `max_delay`.
struct Rule {
    unsigned failures = 0;  // 0: no throttling
    unsigned window = 300;
    unsigned delay = 1;
    unsigned max_delay = 3600;
};

// What a key stands for; a user and an address of the same text differ.
enum class Kind : unsigned char { kUser = 'u', kAddress = 'a' };

// Holds a pthread mutex for its scope.  (std::mutex would make the
// library load libstdc++ for the one routine that reports a failed lock.)
class ScopedLock {
  public:
    explicit ScopedLock(pthread_mutex_t &m) noexcept : m_(m) { pthread_mutex_lock(&m_); }
    ~ScopedLock() { pthread_mutex_unlock(&m_); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

  private:
    pthread_mutex_t &m_;
};

class Table {
  public:
    Table() noexcept = default;
    ~Table() { release(); }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    // Make room for slots entries (rounded up to a power of two, at least
    // 16) with a fresh random hash key; false without memory or
    // randomness.  A table already made is kept as it is.
    bool init(Allocator a, size_t slots) noexcept;
    void release() noexcept;
    // Whether init made the table; safe beside calls in other threads.
    bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }
    size_t slots() noexcept {
        ScopedLock lock(mutex_);
        return mask_ + 1;
    }

    // Seconds the key is still refused at time now (0: not refused).
    unsigned refused_for(Kind kind, const char *text, size_t len, int64_t now) noexcept;
    // Count one failure at time now.  Returns the refusal it starts or
    // extends (0: none yet); *first_in_window tells whether this is the
    // first refusal of the key's window (the one to log).
    unsigned failed(const Rule &rule, Kind kind, const char *text, size_t len, int64_t now,
                    bool *first_in_window) noexcept;
    // Forget the key (a success).
    void succeeded(Kind kind, const char *text, size_t len) noexcept;
    // Entries in use, for tests and reports.
    size_t in_use() noexcept;

  private:
    struct Entry {
        uint64_t key;  // 0: free
        int64_t window_start;
        int64_t blocked_until;
        int64_t last_seen;
        uint32_t failures;
        bool logged;
    };
    static constexpr unsigned kProbe = 8;

    uint64_t hash(Kind kind, const char *text, size_t len) const noexcept;
    Entry *find(uint64_t key) noexcept;
    Entry *claim(uint64_t key, int64_t now) noexcept;

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    Allocator alloc_;
    Entry *entries_ = nullptr;
    size_t mask_ = 0;
    uint64_t k0_ = 0, k1_ = 0;
    std::atomic<bool> ready_{false};
};

}  // namespace velkor::throttle
