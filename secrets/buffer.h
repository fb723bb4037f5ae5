/* SPDX-License-Identifier: MIT */
// buffer.h -- the buffers that hold secrets: a self-wiping block and a
// growable NUL-terminated byte buffer built on it, and the one wipe-and-free
// both use.  Memory comes from the allocator the caller hands over (the
// allocation hooks in the library, the utilities table's malloc and free in
// a plug-in, the C library's in a tool); every byte is wiped before it goes
// back.  Header-only.
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>

#include "secrets.h"

namespace velkor {

// Where a buffer gets and returns its memory.
struct Allocator {
    void *(*malloc)(size_t) = nullptr;
    void (*free)(void *) = nullptr;
};

// Wipe n bytes at p, then return them to the allocator they came from; for
// blocks held by plain pointer (records a caller hands over, memory of the
// helper module's buffers).  Nothing for a null p.
inline void free_secret(Allocator a, void *p, size_t n) noexcept {
    if (!p) return;
    secure_wipe(p, n);
    a.free(p);
}

// One owned block of bytes, wiped before it is released.  A block made
// without an allocator holds nothing until it takes over another one.
class SecretBlock {
  public:
    SecretBlock() noexcept = default;
    explicit SecretBlock(Allocator a) noexcept : a_(a) {}
    ~SecretBlock() { reset(); }
    SecretBlock(const SecretBlock &) = delete;
    SecretBlock &operator=(const SecretBlock &) = delete;
    SecretBlock(SecretBlock &&o) noexcept { take(o); }
    SecretBlock &operator=(SecretBlock &&o) noexcept {
        if (this != &o) take(o);
        return *this;
    }

    // Replace the block by a new one of n bytes (contents undefined); false
    // when out of memory, the old block then gone as well.
    bool allocate(size_t n) noexcept {
        reset();
        p_ = static_cast<unsigned char *>(a_.malloc(n ? n : 1));
        if (!p_) return false;
        n_ = n;
        return true;
    }
    // A block of n bytes holding a copy of data; false when out of memory.
    bool assign(const void *data, size_t n) noexcept {
        if (!allocate(n)) return false;
        if (n) std::memcpy(p_, data, n);
        return true;
    }
    // Take over the other block and its allocator, releasing this one first.
    void take(SecretBlock &o) noexcept {
        reset();
        a_ = o.a_;
        p_ = o.p_;
        n_ = o.n_;
        o.p_ = nullptr;
        o.n_ = 0;
    }
    void wipe() noexcept { secure_wipe(p_, n_); }
    void reset() noexcept {
        free_secret(a_, p_, n_);
        p_ = nullptr;
        n_ = 0;
    }
    unsigned char *data() const noexcept { return p_; }
    size_t size() const noexcept { return n_; }
    Allocator allocator() const noexcept { return a_; }

  private:
    Allocator a_;
    unsigned char *p_ = nullptr;
    size_t n_ = 0;
};

// Growable byte buffer, always NUL-terminated once it holds storage; the
// storage starts at 64 bytes and doubles, and the old storage is wiped when
// it is replaced.  The contents (without the NUL) must stay below limit.
class GrowBuf {
  public:
    explicit GrowBuf(Allocator a, unsigned limit = UINT_MAX / 2) noexcept
        : block_(a), limit_(limit) {}

    bool append(const char *data, unsigned len) noexcept {
        if (len >= limit_ || !reserve(len_ + len)) return false;
        if (len) std::memcpy(str() + len_, data, len);
        len_ += len;
        str()[len_] = '\0';
        return true;
    }
    bool append(const char *text) noexcept {
        return append(text, static_cast<unsigned>(std::strlen(text)));
    }
    bool append_char(char c) noexcept { return append(&c, 1); }
    bool assign(const char *data, unsigned len) noexcept {
        clear();
        return append(data, len);
    }
    void clear() noexcept {  // wipe, keep the storage
        if (block_.data()) {
            block_.wipe();
            str()[0] = '\0';
        }
        len_ = 0;
    }
    void reset() noexcept {  // wipe and free
        block_.reset();
        len_ = 0;
    }
    const char *data() const noexcept { return block_.data() ? str() : ""; }
    unsigned size() const noexcept { return len_; }
    unsigned capacity() const noexcept { return static_cast<unsigned>(block_.size()); }
    // Room for total bytes plus a NUL, for code that writes in place; the
    // writer then states the length with set_size.
    char *room(unsigned total) noexcept { return reserve(total) ? str() : nullptr; }
    void set_size(unsigned n) noexcept {
        len_ = n;
        str()[n] = '\0';
    }

  protected:
    bool reserve(unsigned total) noexcept {
        if (total >= limit_) return false;
        if (block_.data() && total < block_.size()) return true;
        size_t cap = block_.size() ? block_.size() : 64;
        while (cap <= total) cap *= 2;
        SecretBlock grown(block_.allocator());
        if (!grown.allocate(cap)) return false;
        if (block_.data())
            std::memcpy(grown.data(), block_.data(), len_ + 1);
        else
            grown.data()[0] = '\0';
        block_.take(grown);
        return true;
    }
    char *str() const noexcept { return reinterpret_cast<char *>(block_.data()); }

  private:
    SecretBlock block_;
    unsigned limit_;
    unsigned len_ = 0;
};

}  // namespace velkor
