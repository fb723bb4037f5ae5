// SPDX-License-Identifier: MIT
// throttle.cpp -- the table of failed authentications (throttle.h).
#include "throttle.h"

#include <cstring>

namespace velkor::throttle {

namespace {

// Counts failures per keyed hash in a fixed table and works out how long a key stays refused. Kind
// and text are hashed, and the key may then sit in any of kProbe neighbouring slots: failed finds
// or claims one, refused_for only reads it, succeeded clears it. These calls take the mutex
// themselves, while hash, find and claim rely on their caller holding it. Without a table from
// init, nothing is counted or refused.
uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m) noexcept {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// SipHash-2-4 of the bytes under the key (k0, k1).
uint64_t siphash(uint64_t k0, uint64_t k1, const unsigned char *p, size_t n) noexcept {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m = 0;
        for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + static_cast<size_t>(b)];
        s.absorb(m);
    }
    // The final block carries the 0 to 7 leftover bytes with the length's low byte on top. For n =
    // 10, bytes 8 and 9 fill bits 0 to 15, and the value 10 sits in bits 56 to 63.
    uint64_t last = static_cast<uint64_t>(n) << 56;
    for (size_t b = 0; i + b < n; ++b) last |= static_cast<uint64_t>(p[i + b]) << (8 * b);
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

bool Table::init(Allocator a, size_t slots) noexcept {
    ScopedLock lock(mutex_);
    if (entries_) return true;
    // A power of two lets a mask pick the slot: 100 slots become 128 with mask 127. Growth stops
    // at 2^24 entries.
    size_t n = 16;
    while (n < slots && n < (size_t{1} << 24)) n <<= 1;
    uint64_t key[2];
    if (!random_bytes(key, sizeof key)) return false;
    auto *e = static_cast<Entry *>(a.malloc(n * sizeof(Entry)));
    if (!e) return false;
    std::memset(e, 0, n * sizeof(Entry));
    alloc_ = a;
    entries_ = e;
    mask_ = n - 1;
    k0_ = key[0];
    k1_ = key[1];
    secure_wipe(key, sizeof key);
    ready_.store(true, std::memory_order_release);
    return true;
}

void Table::release() noexcept {
    ScopedLock lock(mutex_);
    if (!entries_) return;
    ready_.store(false, std::memory_order_release);
    // The size comes from mask_, so the block must be freed before mask_ is reset.
    free_secret(alloc_, entries_, (mask_ + 1) * sizeof(Entry));
    entries_ = nullptr;
    mask_ = 0;
}

uint64_t Table::hash(Kind kind, const char *text, size_t len) const noexcept {
    // Mixing the kind into the key keeps a user and an address with the same text apart.
    const uint64_t h = siphash(k0_ ^ static_cast<uint64_t>(kind), k1_,
                               reinterpret_cast<const unsigned char *>(text), len);
    // Key 0 marks a free slot, so a hash of 0 is stored as 1.
    return h ? h : 1;
}

Table::Entry *Table::find(uint64_t key) noexcept {
    // A free slot does not end the search, because succeeded can clear an entry that sits before
    // this one.
    for (unsigned i = 0; i < kProbe; ++i) {
        Entry &e = entries_[(key + i) & mask_];
        if (e.key == key) return &e;
    }
    return nullptr;
}

// The key's entry, made when missing: a free slot among those probed, else
// the one seen longest ago.
Table::Entry *Table::claim(uint64_t key, int64_t now) noexcept {
    if (Entry *e = find(key)) return e;
    Entry *victim = nullptr;
    for (unsigned i = 0; i < kProbe; ++i) {
        Entry &e = entries_[(key + i) & mask_];
        if (!e.key) {
            victim = &e;
            break;
        }
        // With no free slot, the entry with the oldest last_seen is overwritten, and its count and
        // refusal are lost.
        if (!victim || e.last_seen < victim->last_seen) victim = &e;
    }
    *victim = Entry{key, now, 0, now, 0, false};
    return victim;
}

unsigned Table::refused_for(Kind kind, const char *text, size_t len, int64_t now) noexcept {
    ScopedLock lock(mutex_);
    if (!entries_) return 0;
    const Entry *e = find(hash(kind, text, len));
    if (!e || e->blocked_until <= now) return 0;
    return static_cast<unsigned>(e->blocked_until - now);
}

unsigned Table::failed(const Rule &rule, Kind kind, const char *text, size_t len, int64_t now,
                       bool *first_in_window) noexcept {
    *first_in_window = false;
    if (rule.failures == 0) return 0;
    ScopedLock lock(mutex_);
    if (!entries_) return 0;
    Entry *e = claim(hash(kind, text, len), now);
    // A window ends once it is over and so is any refusal it brought.
    const int64_t window = rule.window;
    // With a window of 300, a start at 1000 and a refusal ending at 1200, the count restarts at
    // 1500, not at 1300.
    if (now >= e->window_start + window && now >= e->blocked_until + window) {
        e->window_start = now;
        e->blocked_until = 0;
        e->failures = 0;
        e->logged = false;
    }
    e->last_seen = now;
    if (e->failures < UINT32_MAX) ++e->failures;
    if (e->failures < rule.failures) return 0;
    const uint32_t doublings = e->failures - rule.failures;
    uint64_t delay = rule.delay ? rule.delay : 1;
    // With failures 5, delay 1 and max_delay 3600, the 5th failure gives 1 second, the 8th gives
    // 8, and the 17th gives 4096, cut to 3600. Shifting a 32-bit delay by at most 31 cannot
    // overflow 64 bits.
    delay = doublings >= 32 ? rule.max_delay : delay << doublings;
    if (delay > rule.max_delay) delay = rule.max_delay;
    e->blocked_until = now + static_cast<int64_t>(delay);
    *first_in_window = !e->logged;
    e->logged = true;
    return static_cast<unsigned>(delay);
}

void Table::succeeded(Kind kind, const char *text, size_t len) noexcept {
    ScopedLock lock(mutex_);
    if (!entries_) return;
    if (Entry *e = find(hash(kind, text, len))) *e = Entry{};
}

size_t Table::in_use() noexcept {
    ScopedLock lock(mutex_);
    size_t n = 0;
    // mask_ is 0 without a table, so entries_ must be tested before slot 0 is read.
    for (size_t i = 0; entries_ && i <= mask_; ++i) n += entries_[i].key != 0;
    return n;
}

}  // namespace velkor::throttle
