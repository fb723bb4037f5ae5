// SPDX-License-Identifier: MIT
// hostname.cpp -- the process's copy of this host's name.
//
// One writer at a time (whoever finds the copy older than a second) asks the
// system and, when the name changed, rewrites the copy under a sequence
// count; readers copy it without a lock and copy again when the count says
// a rewrite overlapped.  Until the first read has finished a caller asks the
// system itself.
#include "internal/hostname.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

using std::memory_order_acquire;
using std::memory_order_relaxed;
using std::memory_order_release;

constexpr int64_t kRereadNs = 1'000'000'000;

std::atomic<unsigned> g_seq{0};  // 0: never written; odd: being rewritten
std::atomic<char> g_name[kHostNameSize];
std::atomic<int64_t> g_next_read{0};  // monotonic time of the next read; 0: at once
std::atomic_flag g_reading = ATOMIC_FLAG_INIT;

// A clock read from user space (no system call), at the scheduler tick's
// resolution, which is plenty for a once-a-second check.
int64_t now_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

unsigned read_system(char *out) noexcept {
    for (unsigned i = 0; i < kHostNameSize; ++i) out[i] = '\0';
    if (gethostname(out, kHostNameSize - 1) != 0) out[0] = '\0';
    unsigned len = 0;
    while (out[len]) ++len;
    return len;
}

// Asks the system and updates the copy, unless another thread is at it.
void refresh(int64_t now) noexcept {
    if (g_reading.test_and_set(memory_order_acquire)) return;
    char name[kHostNameSize];
    read_system(name);
    const unsigned seq = g_seq.load(memory_order_relaxed);
    bool same = seq != 0;
    for (unsigned i = 0; same && i < kHostNameSize; ++i) {
        if (g_name[i].load(memory_order_relaxed) != name[i]) same = false;
        if (!name[i]) break;
    }
    if (!same) {
        // Each byte is stored with release, so a reader that sees it also
        // sees the odd count stored before it.
        g_seq.store(seq + 1, memory_order_relaxed);
        for (unsigned i = 0; i < kHostNameSize; ++i) {
            g_name[i].store(name[i], memory_order_release);
            if (!name[i]) break;
        }
        g_seq.store(seq + 2, memory_order_release);
    }
    g_next_read.store(now + kRereadNs, memory_order_relaxed);
    g_reading.clear(memory_order_release);
}

}  // namespace

unsigned velkor::host_name(char *out) noexcept {
    const int64_t now = now_ns();
    if (now >= g_next_read.load(memory_order_relaxed)) refresh(now);
    for (;;) {
        const unsigned before = g_seq.load(memory_order_acquire);
        if (before == 0) return read_system(out);  // the first read is not done yet
        if (before & 1) continue;
        // Acquire loads: the count read after them is no older than they are.
        unsigned len = 0;
        while (len < kHostNameSize - 1) {
            out[len] = g_name[len].load(memory_order_acquire);
            if (!out[len]) break;
            ++len;
        }
        out[len] = '\0';
        if (g_seq.load(memory_order_relaxed) == before) return len;
    }
}

void velkor::host_name_expire() noexcept { g_next_read.store(0, memory_order_relaxed); }
