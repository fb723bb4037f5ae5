// buffer.h -- the buffers that hold secrets: a self-wiping block and a
// growable NUL-terminated byte buffer built on it.  Memory comes from the
// allocator the caller hands over (the allocation hooks in the library, the
// utilities table's malloc and free in a plug-in); every byte is wiped before
// it goes back.  Header-only.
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

// One owned block of bytes, wiped before it is released.
class SecretBlock {
  public:
    explicit SecretBlock(Allocator a) noexcept : a_(a) {}
    ~SecretBlock() { reset(); }
    SecretBlock(const SecretBlock &) = delete;
    SecretBlock &operator=(const SecretBlock &) = delete;

    // Replace the block by a new one of n bytes (contents undefined); false
    // when out of memory, the old block then gone as well.
    bool allocate(size_t n) noexcept {
        reset();
        p_ = static_cast<unsigned char *>(a_.malloc(n ? n : 1));
        if (!p_) return false;
        n_ = n;
        return true;
    }
    // Take over the other block, releasing this one first.
    void take(SecretBlock &o) noexcept {
        reset();
        p_ = o.p_;
        n_ = o.n_;
        o.p_ = nullptr;
        o.n_ = 0;
    }
    void wipe() noexcept { secure_wipe(p_, n_); }
    void reset() noexcept {
        if (p_) {
            secure_wipe(p_, n_);
            a_.free(p_);
        }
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
