// SPDX-License-Identifier: MIT
// md5.cpp -- MD5 message digest and HMAC-MD5, with precomputed key states
// that can be stored and imported later.
#include <arpa/inet.h>

#include <cstring>

#include "internal/conn.h"
#include "internal/md5.h"

namespace {

// Computes MD5 digests and HMAC-MD5 codes incrementally. Input goes through a 64-byte buffer in
// the context, and each full block is folded into four state words by the block transform. A
// digest takes init, any number of updates, then final, which pads, writes the result and wipes
// the context. HMAC runs two such contexts, inner and outer, each started with one block derived
// from the key. Those two starting states can be exported and imported later, which skips the key
// setup.
constexpr unsigned char kPadding[64] = {0x80};

// Bitwise choice without a branch: where a bit of x is 1 the result takes y, where it is 0 it
// takes z.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same choice with z as selector: x where z is 1, y where it is 0.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// n must lie in 1 to 31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Assembles little-endian words byte by byte, so it works on any host order and alignment. len
// counts bytes and must be a multiple of 4. Little-endian builds copy the block directly and leave
// this uncalled.
[[maybe_unused]] void decode_words(uint32_t *out, const unsigned char *in, unsigned len) noexcept {
    for (unsigned i = 0, j = 0; j < len; ++i, j += 4) {
        out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
                 (static_cast<uint32_t>(in[j + 2]) << 16) |
                 (static_cast<uint32_t>(in[j + 3]) << 24);
    }
}

// Writes each word lowest byte first whatever the host order: 0x67452301 becomes 01 23 45 67. len
// counts output bytes and must be a multiple of 4.
void encode_words(unsigned char *out, const uint32_t *in, unsigned len) noexcept {
    for (unsigned i = 0, j = 0; j < len; ++i, j += 4) {
        out[j] = static_cast<unsigned char>(in[i] & 0xff);
        out[j + 1] = static_cast<unsigned char>((in[i] >> 8) & 0xff);
        out[j + 2] = static_cast<unsigned char>((in[i] >> 16) & 0xff);
        out[j + 3] = static_cast<unsigned char>((in[i] >> 24) & 0xff);
    }
}

// One step: a = b + ((a + f(b,c,d) + x + t) <<< s).
#define MD5_STEP(f, a, b, c, d, x, t, s)     \
    do {                                     \
        (a) += f((b), (c), (d)) + (x) + (t); \
        (a) = rotl((a), (s)) + (b);          \
    } while (0)

// Folds one 64-byte block into state. Instead of moving the four working words after each step,
// the calls rotate their argument order, so the order of the lines is part of the algorithm.
void transform(uint32_t state[4], const unsigned char block[64]) noexcept {
    uint32_t x[16];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // memcpy rather than a pointer cast, because block may point anywhere in the caller's input
    // and need not be aligned for uint32_t.
    std::memcpy(x, block, 64);
#else
    decode_words(x, block, 64);
#endif
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

    // Each round reads all sixteen words once in its own order. Here the index advances by 5 from
    // 1, modulo 16: 1, 6, 11, 0. The third round advances by 3 from 5, the fourth by 7 from 0.
    MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

    MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

    // The result is added to the old state, not stored over it, so each block depends on all
    // blocks before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    // x is a copy of the input, which may be key material when HMAC is the caller.
    velkor::secure_wipe(x, sizeof x);
}
#undef MD5_STEP

// Key block of HMAC: the key (or its digest when longer than a block),
// zero-extended to 64 bytes.
void hmac_key_block(unsigned char block[64], const unsigned char *key, int key_len) noexcept {
    // Clearing first supplies the zero extension: a digest fills only 16 bytes, and a key_len of
    // zero or less leaves the block all zero without reading key.
    std::memset(block, 0, 64);
    if (key_len > 64) {
        MD5_CTX tctx;
        velkor::MD5Init(&tctx);
        velkor::MD5Update(&tctx, key, static_cast<unsigned>(key_len));
        velkor::MD5Final(block, &tctx);
    } else if (key_len > 0) {
        std::memcpy(block, key, static_cast<size_t>(key_len));
    }
}

}  // namespace

// Must run before the first update, and again before a context is reused after MD5Final, which
// wipes it. The bit count is 64 bits wide, low word in count[0].
void velkor::MD5Init(MD5_CTX *ctx) noexcept {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void velkor::MD5Update(MD5_CTX *ctx, const unsigned char *input, unsigned len) noexcept {
    // Bytes already waiting in the buffer, taken from the bit count; it must be read before the
    // count is advanced.
    unsigned index = (ctx->count[0] >> 3) & 0x3f;
    uint32_t bits = static_cast<uint32_t>(len) << 3;
    // A sum smaller than its addend means the low word wrapped: 0xfffffff8 plus 16 gives 8, so one
    // is carried.
    if ((ctx->count[0] += bits) < bits) ctx->count[1]++;
    // The top three bits of len, which the shift by 3 pushed out of the low word.
    ctx->count[1] += static_cast<uint32_t>(len) >> 29;

    unsigned part = 64 - index;
    unsigned i = 0;
    // Completes the buffered block first, then hashes whole blocks straight from input. With 60
    // bytes waiting and len 100, 4 bytes fill the buffer, bytes 4 to 67 are hashed in place and
    // the last 32 are buffered below.
    if (len >= part) {
        std::memcpy(&ctx->buffer[index], input, part);
        transform(ctx->state, ctx->buffer);
        for (i = part; i + 63 < len; i += 64) transform(ctx->state, &input[i]);
        index = 0;
    }
    if (len > i) std::memcpy(&ctx->buffer[index], &input[i], len - i);
}

void velkor::MD5Final(unsigned char digest[16], MD5_CTX *ctx) noexcept {
    unsigned char bits[8];
    // The length is saved before padding, as the padding update advances the count too.
    encode_words(bits, ctx->count, 8);
    unsigned index = (ctx->count[0] >> 3) & 0x3f;
    // Pads to 56 bytes modulo 64, always by at least one byte, so the 8 length bytes complete the
    // final block. Index 55 needs 1 byte, while index 56 needs 64 and spills into an extra block.
    unsigned padlen = index < 56 ? 56 - index : 120 - index;
    velkor::MD5Update(ctx, kPadding, padlen);
    velkor::MD5Update(ctx, bits, 8);
    encode_words(digest, ctx->state, 16);
    velkor::secure_wipe(ctx, sizeof *ctx);
}

// Leaves both contexts exactly one block in, with empty buffers; the precalculated states rely on
// this. Message text then goes to ictx only.
void velkor::hmac_md5_init(HMAC_MD5_CTX *hmac, const unsigned char *key, int key_len) noexcept {
    unsigned char kblock[64];
    unsigned char ipad[64];
    unsigned char opad[64];
    hmac_key_block(kblock, key, key_len);
    for (unsigned i = 0; i < 64; ++i) {
        ipad[i] = static_cast<unsigned char>(kblock[i] ^ 0x36);
        opad[i] = static_cast<unsigned char>(kblock[i] ^ 0x5c);
    }
    velkor::MD5Init(&hmac->ictx);
    velkor::MD5Update(&hmac->ictx, ipad, 64);
    velkor::MD5Init(&hmac->octx);
    velkor::MD5Update(&hmac->octx, opad, 64);
    velkor::secure_wipe(kblock, sizeof kblock);
    velkor::secure_wipe(ipad, sizeof ipad);
    velkor::secure_wipe(opad, sizeof opad);
}

// digest holds the inner result until the outer hash has absorbed it. Both contexts end up wiped,
// so another message needs a new init or import.
void velkor::hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX *hmac) noexcept {
    velkor::MD5Final(digest, &hmac->ictx);
    velkor::MD5Update(&hmac->octx, digest, 16);
    velkor::MD5Final(digest, &hmac->octx);
}

void velkor::hmac_md5(const unsigned char *text, int text_len, const unsigned char *key,
                      int key_len, unsigned char digest[16]) noexcept {
    HMAC_MD5_CTX hmac;
    velkor::hmac_md5_init(&hmac, key, key_len);
    // A text_len of zero or less gives the code of an empty message.
    if (text_len > 0) velkor::MD5Update(&hmac.ictx, text, static_cast<unsigned>(text_len));
    velkor::hmac_md5_final(digest, &hmac);
}

// With nothing buffered after the key block, four words per context capture everything that
// depends on the key. They suffice to compute codes without it, so the state needs the same
// secrecy as the key.
void velkor::hmac_md5_precalc(HMAC_MD5_STATE *state, const unsigned char *key,
                              int key_len) noexcept {
    HMAC_MD5_CTX hmac;
    velkor::hmac_md5_init(&hmac, key, key_len);
    for (unsigned i = 0; i < 4; ++i) {
        // Stored in network order, so the saved bytes do not depend on the host.
        state->istate[i] = htonl(hmac.ictx.state[i]);
        state->ostate[i] = htonl(hmac.octx.state[i]);
    }
    // No MD5Final runs here to wipe the contexts, so it is done explicitly.
    velkor::secure_wipe(&hmac, sizeof hmac);
}

// Rebuilds what hmac_md5_init would have produced for the same key; updates of ictx and
// hmac_md5_final can follow.
void velkor::hmac_md5_import(HMAC_MD5_CTX *hmac, HMAC_MD5_STATE *state) noexcept {
    std::memset(hmac, 0, sizeof *hmac);
    for (unsigned i = 0; i < 4; ++i) {
        hmac->ictx.state[i] = ntohl(state->istate[i]);
        hmac->octx.state[i] = ntohl(state->ostate[i]);
    }
    // 512 bits is the one key block already absorbed. Without it the length appended by MD5Final
    // would be short and the code wrong.
    hmac->ictx.count[0] = hmac->octx.count[0] = 512;
}
