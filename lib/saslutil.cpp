// SPDX-License-Identifier: MIT
// saslutil.cpp -- base64, challenges, random pools, UTF-8 check, erasure,
// and the string and buffer routines the rest of the library builds on.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal/conn.h"
#include "internal/saslutil.h"

using velkor::mem_free;

// ---------------------------------------------------------------------------
// Memory hygiene

extern "C" void sasl_erasebuffer(char *buf, unsigned len) noexcept {
    // A plain memset could be removed as a dead store when the buffer is not read again, so it
    // would not be an equal replacement for this call.
    velkor::secure_wipe(buf, len);
}

// ---------------------------------------------------------------------------
// Strings and buffers

int _sasl_strdup(const char *in, char **out, unsigned *outlen) noexcept {
    // The caller owns the copy and releases it with mem_free. A previous *out is overwritten, not
    // freed.
    if (!in || !out) return SASL_BADPARAM;
    size_t len = std::strlen(in);
    // Set before the allocation, so the length is reported even when SASL_NOMEM follows; *out is
    // unchanged in that case.
    if (outlen) *outlen = static_cast<unsigned>(len);
    char *copy = static_cast<char *>(velkor::mem_alloc(len + 1));
    if (!copy) return SASL_NOMEM;
    std::memcpy(copy, in, len + 1);
    *out = copy;
    return SASL_OK;
}

// Puts short strings in the caller's store and longer ones on the heap. A 16-byte store takes up
// to 15 characters. Release the result with free_copy and the same store, which tells the two
// cases apart by comparing pointers.
int velkor::strcopy(const char *in, char **out, char *store, size_t store_size) noexcept {
    if (!in || !out) return SASL_BADPARAM;
    size_t len = std::strlen(in);
    if (len >= store_size) return _sasl_strdup(in, out, nullptr);
    std::memmove(store, in, len + 1);  // in may be the store's old text
    *out = store;
    return SASL_OK;
}

// The store must be the one given to strcopy: with another pointer, text held in a store would be
// passed to mem_free.
void velkor::free_copy(char *copy, const char *store) noexcept {
    if (copy != store) mem_free(copy);
}

// Makes *buf at least newlen bytes in total, not newlen more. Contents are kept, but the block may
// move, so pointers into it must be taken afresh afterwards. Added bytes are not initialised.
int _buf_alloc(char **buf, unsigned *curlen, unsigned newlen) noexcept {
    if (!buf || !curlen) return SASL_BADPARAM;
    if (!*buf) {
        char *p = static_cast<char *>(velkor::mem_alloc(newlen));
        if (!p) {
            *curlen = 0;
            // The size is zeroed to agree with the null buffer, as callers such as terminate_text
            // look at both.
            return SASL_NOMEM;
        }
        *buf = p;
        *curlen = newlen;
        return SASL_OK;
    }
    // The buffer never shrinks, so repeated small requests cost no allocation.
    if (*curlen >= newlen) return SASL_OK;

    // Doubling keeps repeated appends cheap: 100 bytes asked to hold 450 become 800 by way of 200
    // and 400. A recorded size of 0 starts at newlen, since doubling 0 would never end. The 64-bit
    // type lets cap pass UINT_MAX without wrapping, after which the exact size is used.
    uint64_t cap = *curlen ? *curlen : newlen;
    while (cap < newlen) cap *= 2;
    if (cap > UINT_MAX) cap = newlen;
    // On failure the old block stays valid and owned by the caller.
    char *p = static_cast<char *>(velkor::mem_realloc(*buf, static_cast<size_t>(cap)));
    if (!p) return SASL_NOMEM;
    *buf = p;
    *curlen = static_cast<unsigned>(cap);
    return SASL_OK;
}

// Appends at *outlen without a terminator, so the caller has to add one before using the buffer as
// a C string. On failure the text and *outlen stay as they were.
int _sasl_add_string(char **out, unsigned *alloclen, unsigned *outlen, const char *add) noexcept {
    if (!out || !alloclen || !outlen) return SASL_BADPARAM;
    if (!add) add = "(null)";
    size_t len = std::strlen(add);
    // The sum is taken in 64 bits; in 32 bits it could wrap to a small size, and the copy below
    // would run past the buffer.
    if (static_cast<uint64_t>(*outlen) + len > UINT_MAX) return SASL_NOMEM;
    if (_buf_alloc(out, alloclen, static_cast<unsigned>(*outlen + len)) != SASL_OK)
        return SASL_NOMEM;
    std::memcpy(*out + *outlen, add, len);
    *outlen += static_cast<unsigned>(len);
    return SASL_OK;
}

// Joins the pieces into one buffer. A null *output is filled with a new buffer_info, while an
// existing one is reused with its memory. One created here stays in *output even when a later step
// fails, so the caller has to release it either way.
int _iovec_to_buf(const sasl_iovec_t *vec, unsigned numiov, buffer_info **output) noexcept {
    if (!vec || !output) return SASL_BADPARAM;
    if (!*output) {
        *output = velkor::alloc_zeroed<buffer_info>();
        if (!*output) return SASL_NOMEM;
    }
    buffer_info *out = *output;

    uint64_t total = 0;
    for (unsigned i = 0; i < numiov; ++i) total += vec[i].iov_len;
    // Checked before the buffer's length or data are touched, so an oversized request leaves a
    // reused buffer's old contents alone.
    if (total > UINT_MAX) return SASL_BADPARAM;
    out->curlen = static_cast<unsigned>(total);
    if (_buf_alloc(&out->data, &out->reallen, out->curlen) != SASL_OK) return SASL_NOMEM;
    // Clears the whole capacity, not just curlen, so that nothing of an earlier, longer message
    // remains behind the new one.
    if (out->reallen) std::memset(out->data, 0, out->reallen);

    char *pos = out->data;
    for (unsigned i = 0; i < numiov; ++i) {
        // An empty piece may carry a null iov_base, which memcpy must not be given even for zero
        // bytes.
        if (vec[i].iov_len) {
            std::memcpy(pos, vec[i].iov_base, vec[i].iov_len);
            pos += vec[i].iov_len;
        }
    }
    return SASL_OK;
}

namespace {
// Shared by all calls of _sasl_env_path: each successful join overwrites the previous result, so
// callers have to use or copy it first, and threads must not call it at the same time.
char g_env_path[256];
}

// Joins the variable's value and relative. The result is either relative itself or the static
// buffer, so it must not be freed. It is plain relative when the variable is unset or the joined
// path would be too long.
const char *_sasl_env_path(const char *variable, const char *relative) noexcept {
    if (!relative) return nullptr;
    // Unset as far as a set-user-id program is concerned (see _sasl_getpath).
    const char *value = variable ? secure_getenv(variable) : nullptr;
    if (!value) return relative;
    size_t vlen = std::strlen(value);
    size_t rlen = std::strlen(relative);
    if (vlen + rlen > 254) return relative;
    // A separator is added only when relative does not start with one: "/opt" with "lib" or with
    // "/lib" gives "/opt/lib" in both cases.
    bool sep = relative[0] != '/' && relative[0] != '\\';
    // At most 254 + 1 + NUL bytes: fits the buffer.
    char *p = g_env_path;
    std::memcpy(p, value, vlen);
    p += vlen;
    if (sep) *p++ = '/';
    std::memcpy(p, relative, rlen + 1);
    return g_env_path;
}

// ---------------------------------------------------------------------------
// Base64

namespace {

// A character's position is its six-bit value. The tables below are all built from this string at
// compile time, so they cannot disagree with it.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse alphabet over the 128 ASCII codes; -1 marks a byte outside it.
struct Base64Index {
    signed char v[128];
    constexpr Base64Index() : v() {
        // Filled with -1 first because 0 is a real value, that of 'A'.
        for (int i = 0; i < 128; ++i) v[i] = -1;
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
    }
};
constexpr Base64Index kIndex;

// The range test keeps bytes of 128 and above from indexing past the table.
int b64val(unsigned char c) noexcept { return c < 128 ? kIndex.v[c] : -1; }

// Two output characters for every 12-bit value, for the encoder's main loop.
struct Base64Pairs {
    // Indexed by 12 bits: the upper six select the first character, the lower six the second.
    char v[4096][2];
    constexpr Base64Pairs() : v() {
        for (int i = 0; i < 4096; ++i) {
            v[i][0] = kBase64[i >> 6];
            v[i][1] = kBase64[i & 63];
        }
    }
};
constexpr Base64Pairs kPairs;

// Per-position decode tables over all 256 byte values: the character's
// six bits already shifted into place, or kBad for a byte outside the alphabet.
constexpr uint32_t kBad = 0x80000000u;
struct Base64Shifted {
    uint32_t v[4][256];
    constexpr Base64Shifted() : v() {
        for (int pos = 0; pos < 4; ++pos)
            for (int c = 0; c < 256; ++c) {
                int d = c < 128 ? kIndex.v[c] : -1;
                // Position 0 shifts by 18, then 12, 6 and 0, so OR-ing four entries gives the 24
                // decoded bits. kBad is bit 31, above all of them, so one test after the OR shows
                // whether any character was bad. '=' counts as bad here too.
                v[pos][c] = d < 0 ? kBad : static_cast<uint32_t>(d) << (18 - 6 * pos);
            }
    }
};
constexpr Base64Shifted kShifted;

}  // namespace

extern "C" int sasl_encode64(const char *in, unsigned inlen, char *out, unsigned outmax,
                             unsigned *outlen) noexcept {
    if (inlen && !in) return SASL_BADPARAM;
    // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The
    // 64-bit arithmetic keeps a large inlen from wrapping.
    uint64_t need = 4 * ((static_cast<uint64_t>(inlen) + 2) / 3);
    if (need > UINT_MAX) return SASL_BADPARAM;
    // Set before the room is checked, so a caller that gets SASL_BUFOVER can read the size it
    // needs.
    if (outlen) *outlen = static_cast<unsigned>(need);
    if (outmax < need) return SASL_BUFOVER;
    if (!out && outmax) return SASL_BADPARAM;

    const auto *src = reinterpret_cast<const unsigned char *>(in);
    char *dst = out;
    unsigned left = inlen;
    while (left >= 3) {
        uint32_t bits =
            (static_cast<uint32_t>(src[0]) << 16) | (static_cast<uint32_t>(src[1]) << 8) | src[2];
        // For "Man" the bits are 0x4D616E: the upper half 0x4D6 gives "TW" and the lower half
        // 0x16E gives "Fu".
        std::memcpy(dst, kPairs.v[bits >> 12], 2);
        std::memcpy(dst + 2, kPairs.v[bits & 0xfff], 2);
        dst += 4;
        src += 3;
        left -= 3;
    }
    if (left) {
        *dst++ = kBase64[src[0] >> 2];
        // The tail is one or two bytes. "M" leaves frag = 16 and gives "TQ=="; "Ma" adds the top
        // four bits of 'a', making 22, and gives "TWE=".
        unsigned frag = (src[0] & 0x03) << 4;
        if (left == 2) frag |= src[1] >> 4;
        *dst++ = kBase64[frag];
        *dst++ = left == 2 ? kBase64[(src[1] & 0x0f) << 2] : '=';
        *dst++ = '=';
    }
    // The terminator is written only when there is room to spare. With outmax equal to the encoded
    // size the call succeeds without one, so the caller must rely on *outlen.
    if (need < outmax) *dst = '\0';
    return SASL_OK;
}

// Decodes to bytes plus a NUL, so out needs one byte more than the data. On an error, out may
// already hold part of the result without a terminator, and *outlen is not set.
extern "C" int sasl_decode64(const char *in, unsigned inlen, char *out, unsigned outmax,
                             unsigned *outlen) noexcept {
    if (!out) return SASL_FAIL;
    if (inlen && !in) return SASL_BADPARAM;
    // The empty input decodes to nothing, even into no room (as it encodes).
    if (inlen == 0 && outmax == 0) {
        if (outlen) *outlen = 0;
        return SASL_OK;
    }
    // Room for at least the terminator.
    if (outmax == 0) return SASL_BUFOVER;

    // Skips the "+ " that POP3 and IMAP servers put before a challenge line.
    if (inlen >= 2 && in[0] == '+' && in[1] == ' ') {
        in += 2;
        inlen -= 2;
    }
    if (inlen && in[0] == '\r') return SASL_FAIL;

    unsigned len = 0;
    const auto *src = reinterpret_cast<const unsigned char *>(in);
    unsigned groups = inlen / 4;
    for (unsigned g = 0; g < groups; ++g, src += 4) {
        // Fast path: runs of groups of four alphabet characters while a
        // 4-byte store (3 bytes and one scratch) still leaves room for more.
        while (outmax - len > 4) {
            // Four lookups and one test handle a whole group. A group with padding or a bad
            // character leaves the loop undecoded, and the code below it settles which of the two
            // it was.
            uint32_t bits = kShifted.v[0][src[0]] | kShifted.v[1][src[1]] | kShifted.v[2][src[2]] |
                            kShifted.v[3][src[3]];
            if (bits & kBad) break;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            uint32_t word = bits << 8;
#else
            // The shift moves the first decoded byte to the top of the word; the swap then places
            // it at the lowest address on a little-endian machine.
            uint32_t word = __builtin_bswap32(bits << 8);
#endif
            // Stores four bytes but counts three. The fourth is overwritten by the next group or
            // the terminator, and the loop condition guarantees the room for it.
            std::memcpy(out + len, &word, 4);
            len += 3;
            src += 4;
            // The counter advances here as well, in step with src, so that g still names the group
            // at src when the loop is left early.
            if (++g == groups) break;
        }
        if (g == groups) break;
        int c1 = b64val(src[0]);
        int c2 = b64val(src[1]);
        // Padding stands for zero bits here, so that only characters outside the alphabet turn
        // negative; the tests on '=' further down decide how many bytes are written.
        int c3 = src[2] == '=' ? 0 : b64val(src[2]);
        int c4 = src[3] == '=' ? 0 : b64val(src[3]);
        if (c1 < 0 || c2 < 0 || c3 < 0 || c4 < 0) return SASL_BADPROT;

        out[len++] = static_cast<char>((c1 << 2) | (c2 >> 4));
        // Checked after every byte to keep a place for the terminator: "TWFu" into 3 bytes fails
        // after the third byte, while 4 bytes are enough.
        if (len >= outmax) return SASL_BUFOVER;
        if (src[2] != '=') {
            out[len++] = static_cast<char>(((c2 & 0x0f) << 4) | (c3 >> 2));
            if (len >= outmax) return SASL_BUFOVER;
            if (src[3] != '=') {
                out[len++] = static_cast<char>(((c3 & 0x03) << 6) | c4);
                if (len >= outmax) return SASL_BUFOVER;
            }
        }
    }
    out[len] = '\0';
    if (outlen) *outlen = len;
    return SASL_OK;
}

// ---------------------------------------------------------------------------
// UTF-8

extern "C" int sasl_utf8verify(const char *str, unsigned len) noexcept {
    if (len && !str) return SASL_BADPARAM;
    const auto *s = reinterpret_cast<const unsigned char *>(str);
    unsigned i = 0;
    while (i < len) {
        unsigned n = 0;
        // Counts the leading one bits of the first byte, which in UTF-8 give the length of the
        // sequence: 0xE2 is 11100010, so n is 3. ASCII gives 0.
        for (unsigned char c = s[i]; n < 8 && (c & 0x80); c = static_cast<unsigned char>(c << 1))
            ++n;
        if (n == 0) {
            ++i;
            continue;
        }
        // One leading bit marks a continuation byte, which cannot start a character. Lengths up to
        // six are accepted; only the pattern of the bytes is checked, not the code point they
        // spell.
        if (n == 1 || n > 6) return SASL_BADPROT;
        for (unsigned k = 1; k < n; ++k) {
            // The length test comes first, so a sequence cut off at the end is refused without
            // reading past it.
            if (i + k >= len || (s[i + k] & 0xc0) != 0x80) return SASL_BADPROT;
        }
        i += n;
    }
    return SASL_OK;
}

// ---------------------------------------------------------------------------
// Random pools.  The bytes handed out come from the kernel's generator; the
// pool words are kept and mixed but never decide the output.

namespace {

// Fill buf with n bytes from the kernel's cryptographic generator.
bool kernel_random(void *buf, size_t n) noexcept {
    auto *p = static_cast<unsigned char *>(buf);
    while (n) {
        // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
        // An interrupted call is repeated; any other error leads to the device below.
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    if (n == 0) return true;

    // Only the bytes still missing are read; p and n carry over from the first loop.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (n) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        p += got;
        n -= static_cast<size_t>(got);
    }
    close(fd);
    // False means that the buffer is not completely filled, so its contents must not be used as
    // random data.
    return n == 0;
}

// Mixes the time of day and the process id into a pool's freshly drawn
// words and marks the pool seeded.
void mix_in_time(sasl_rand_t *rpool) noexcept {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) == 0) {
        // The words are combined with XOR, not assigned, so that what the kernel supplied is not
        // replaced by guessable times.
        rpool->pool[0] ^= static_cast<unsigned short>(tv.tv_sec & 0xffff);
        rpool->pool[1] ^=
            static_cast<unsigned short>((static_cast<unsigned long>(getpid()) ^
                                         (static_cast<unsigned long>(tv.tv_usec) >> 16)) &
                                        0xffff);
        rpool->pool[2] ^= static_cast<unsigned short>(tv.tv_usec & 0xffff);
    } else {
        unsigned long t = static_cast<unsigned long>(std::time(nullptr));
        rpool->pool[1] ^= static_cast<unsigned short>(t & 0xffff);
        rpool->pool[0] ^= static_cast<unsigned short>((t >> 16) & 0xffff);
        rpool->pool[2] ^=
            static_cast<unsigned short>(static_cast<unsigned long>(getpid()) & 0xffff);
    }
    rpool->initialized = 1;
}

void seed_on_first_use(sasl_rand_t *rpool) noexcept {
    // Zeroed first so that the words are defined even if the kernel draw fails. That failure can
    // be ignored here because sasl_rand never takes its output from the pool.
    std::memset(rpool->pool, 0, sizeof rpool->pool);
    (void)kernel_random(rpool->pool, sizeof rpool->pool);
    mix_in_time(rpool);
}

}  // namespace

extern "C" int sasl_randcreate(sasl_rand_t **rpool) noexcept {
    if (!rpool) return SASL_BADPARAM;
    auto *pool = static_cast<sasl_rand_t *>(velkor::mem_alloc(sizeof(sasl_rand_t)));
    if (!pool) return SASL_NOMEM;
    std::memset(pool->pool, 0, sizeof pool->pool);
    // Nothing is drawn yet; the pool is seeded by the first sasl_rand or sasl_churn, or set by
    // sasl_randseed.
    pool->initialized = 0;
    *rpool = pool;
    return SASL_OK;
}

// Leaves the caller's pointer unchanged, so it must not be used or freed again afterwards.
extern "C" void sasl_randfree(sasl_rand_t **rpool) noexcept {
    if (rpool && *rpool) mem_free(*rpool);
}

extern "C" void sasl_randseed(sasl_rand_t *rpool, const char *seed, unsigned len) noexcept {
    if (!rpool || !seed) return;
    // Marks the pool as seeded, so later calls do not draw words for it from the kernel. This
    // holds even for a seed too short to set any word.
    rpool->initialized = 1;
    unsigned n = len < 6 ? len : 6;
    // Uses at most six bytes, two for each word, and ignores an odd last one: five bytes set only
    // the first two words.
    for (unsigned i = 0; i + 1 < n; i += 2) {
        // The bytes count as signed, so a low byte of 0x80 or more lowers the high one: 0x01 and
        // 0xFF give 256 - 1 = 0x00FF.
        int hi = static_cast<signed char>(seed[i]);
        int lo = static_cast<signed char>(seed[i + 1]);
        rpool->pool[i / 2] = static_cast<unsigned short>((hi * 256 + lo) & 0xffff);
    }
}

extern "C" void sasl_rand(sasl_rand_t *rpool, char *buf, unsigned len) noexcept {
    if (!buf) return;
    // The bytes never depend on the pool, so a table whose pool could not be
    // made (its creation failed for memory) still gets random bytes rather
    // than leaving its caller's salt or nonce buffer as it was.
    if (rpool && !rpool->initialized) {
        // The pool's first use: its words come from the same draw as the
        // bytes, one system call instead of a separate seeding.
        constexpr unsigned kFusedMax = 256;
        if (len <= kFusedMax) {
            unsigned char draw[sizeof rpool->pool + kFusedMax];
            // One draw is split into pool words first and output bytes after them. There is no
            // error return, so a failed draw ends the process.
            if (!kernel_random(draw, sizeof rpool->pool + len)) std::abort();
            std::memcpy(rpool->pool, draw, sizeof rpool->pool);
            std::memcpy(buf, draw + sizeof rpool->pool, len);
            // The local array still holds a copy of the bytes just handed out.
            velkor::secure_wipe(draw, sizeof rpool->pool + len);
            mix_in_time(rpool);
            return;
        }
        seed_on_first_use(rpool);
    }
    if (!kernel_random(buf, len)) {
        // No kernel randomness at all: never hand out predictable bytes silently.
        std::abort();
    }
}

extern "C" void sasl_churn(sasl_rand_t *rpool, const char *data, unsigned len) noexcept {
    if (!rpool || !data) return;
    if (!rpool->initialized) seed_on_first_use(rpool);
    for (unsigned i = 0; i < len; ++i) {
        // Spreads the data over the three words in turn. Each byte is sign-extended, so 0x80 or
        // more also flips the upper half of its word: 0x80 is mixed in as 0xFF80. The bytes from
        // sasl_rand do not change through this.
        rpool->pool[i % 3] ^=
            static_cast<unsigned short>(static_cast<short>(static_cast<signed char>(data[i])));
    }
}

// ---------------------------------------------------------------------------
// Challenges

extern "C" int sasl_mkchal(sasl_conn_t *conn, char *buf, unsigned maxlen,
                           unsigned hostflag) noexcept {
    // Zero stands for every failure here; otherwise the result is the text length without the NUL.
    if (!conn || !buf) return 0;
    bool with_host = hostflag && conn->serverFQDN;
    // The form without a host takes at most 34 bytes with its NUL: three marks, ten digits for the
    // 32-bit number and twenty for a 64-bit time. The host form adds the name and '@', so 44 and
    // 45 leave room to spare.
    size_t need = with_host ? std::strlen(conn->serverFQDN) + 45 : 44;
    if (maxlen < need) return 0;

    sasl_rand_t *pool = nullptr;
    if (sasl_randcreate(&pool) != SASL_OK) return 0;
    uint32_t randnum = 0;
    // The pool exists only for this call. sasl_rand aborts rather than fail, so randnum is always
    // filled when it returns.
    sasl_rand(pool, reinterpret_cast<char *>(&randnum), sizeof randnum);
    sasl_randfree(&pool);

    unsigned long now = static_cast<unsigned long>(std::time(nullptr));
    int n;
    if (with_host) {
        n = std::snprintf(buf, maxlen, "<%lu.%lu@%s>", static_cast<unsigned long>(randnum), now,
                          conn->serverFQDN);
    } else {
        n = std::snprintf(buf, maxlen, "<%lu.%lu>", static_cast<unsigned long>(randnum), now);
    }
    if (n < 0) return 0;
    return static_cast<unsigned>(n) < maxlen ? n : static_cast<int>(maxlen - 1);
}
