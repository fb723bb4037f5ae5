// md5.cpp -- MD5 message digest and HMAC-MD5, with precomputed key states
// that can be stored and imported later.
#include <arpa/inet.h>

#include <cstring>

#include "internal/common.h"

namespace {

constexpr unsigned char kPadding[64] = {0x80};

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Per-step shift amounts and additive constants of the four rounds.
constexpr unsigned kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

void decode_words(uint32_t *out, const unsigned char *in, unsigned len) noexcept {
    for (unsigned i = 0, j = 0; j < len; ++i, j += 4) {
        out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
                 (static_cast<uint32_t>(in[j + 2]) << 16) | (static_cast<uint32_t>(in[j + 3]) << 24);
    }
}

void encode_words(unsigned char *out, const uint32_t *in, unsigned len) noexcept {
    for (unsigned i = 0, j = 0; j < len; ++i, j += 4) {
        out[j] = static_cast<unsigned char>(in[i] & 0xff);
        out[j + 1] = static_cast<unsigned char>((in[i] >> 8) & 0xff);
        out[j + 2] = static_cast<unsigned char>((in[i] >> 16) & 0xff);
        out[j + 3] = static_cast<unsigned char>((in[i] >> 24) & 0xff);
    }
}

void transform(uint32_t state[4], const unsigned char block[64]) noexcept {
    uint32_t x[16];
    decode_words(x, block, 64);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        uint32_t f;
        unsigned g;
        switch (i / 16) {
        case 0:
            f = F(b, c, d);
            g = i;
            break;
        case 1:
            f = G(b, c, d);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = H(b, c, d);
            g = (3 * i + 5) % 16;
            break;
        default:
            f = I(b, c, d);
            g = (7 * i) % 16;
            break;
        }
        uint32_t next = b + rotl(a + f + x[g] + kT[i], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    velkor::secure_wipe(x, sizeof x);
}

// Key block of HMAC: the key (or its digest when longer than a block),
// zero-extended to 64 bytes.
void hmac_key_block(unsigned char block[64], const unsigned char *key, int key_len) noexcept {
    std::memset(block, 0, 64);
    if (key_len > 64) {
        MD5_CTX tctx;
        _sasl_MD5Init(&tctx);
        _sasl_MD5Update(&tctx, key, static_cast<unsigned>(key_len));
        _sasl_MD5Final(block, &tctx);
    } else if (key_len > 0) {
        std::memcpy(block, key, static_cast<size_t>(key_len));
    }
}

}  // namespace

void _sasl_MD5Init(MD5_CTX *ctx) noexcept {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void _sasl_MD5Update(MD5_CTX *ctx, const unsigned char *input, unsigned len) noexcept {
    unsigned index = (ctx->count[0] >> 3) & 0x3f;
    uint32_t bits = static_cast<uint32_t>(len) << 3;
    if ((ctx->count[0] += bits) < bits) ctx->count[1]++;
    ctx->count[1] += static_cast<uint32_t>(len) >> 29;

    unsigned part = 64 - index;
    unsigned i = 0;
    if (len >= part) {
        std::memcpy(&ctx->buffer[index], input, part);
        transform(ctx->state, ctx->buffer);
        for (i = part; i + 63 < len; i += 64) transform(ctx->state, &input[i]);
        index = 0;
    }
    if (len > i) std::memcpy(&ctx->buffer[index], &input[i], len - i);
}

void _sasl_MD5Final(unsigned char digest[16], MD5_CTX *ctx) noexcept {
    unsigned char bits[8];
    encode_words(bits, ctx->count, 8);
    unsigned index = (ctx->count[0] >> 3) & 0x3f;
    unsigned padlen = index < 56 ? 56 - index : 120 - index;
    _sasl_MD5Update(ctx, kPadding, padlen);
    _sasl_MD5Update(ctx, bits, 8);
    encode_words(digest, ctx->state, 16);
    velkor::secure_wipe(ctx, sizeof *ctx);
}

void _sasl_hmac_md5_init(HMAC_MD5_CTX *hmac, const unsigned char *key, int key_len) noexcept {
    unsigned char kblock[64];
    unsigned char ipad[64];
    unsigned char opad[64];
    hmac_key_block(kblock, key, key_len);
    for (unsigned i = 0; i < 64; ++i) {
        ipad[i] = static_cast<unsigned char>(kblock[i] ^ 0x36);
        opad[i] = static_cast<unsigned char>(kblock[i] ^ 0x5c);
    }
    _sasl_MD5Init(&hmac->ictx);
    _sasl_MD5Update(&hmac->ictx, ipad, 64);
    _sasl_MD5Init(&hmac->octx);
    _sasl_MD5Update(&hmac->octx, opad, 64);
    velkor::secure_wipe(kblock, sizeof kblock);
    velkor::secure_wipe(ipad, sizeof ipad);
    velkor::secure_wipe(opad, sizeof opad);
}

void _sasl_hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX *hmac) noexcept {
    _sasl_MD5Final(digest, &hmac->ictx);
    _sasl_MD5Update(&hmac->octx, digest, 16);
    _sasl_MD5Final(digest, &hmac->octx);
}

void _sasl_hmac_md5(const unsigned char *text, int text_len, const unsigned char *key,
                    int key_len, unsigned char digest[16]) noexcept {
    HMAC_MD5_CTX hmac;
    _sasl_hmac_md5_init(&hmac, key, key_len);
    if (text_len > 0) _sasl_MD5Update(&hmac.ictx, text, static_cast<unsigned>(text_len));
    _sasl_hmac_md5_final(digest, &hmac);
}

void _sasl_hmac_md5_precalc(HMAC_MD5_STATE *state, const unsigned char *key, int key_len) noexcept {
    HMAC_MD5_CTX hmac;
    _sasl_hmac_md5_init(&hmac, key, key_len);
    for (unsigned i = 0; i < 4; ++i) {
        state->istate[i] = htonl(hmac.ictx.state[i]);
        state->ostate[i] = htonl(hmac.octx.state[i]);
    }
    velkor::secure_wipe(&hmac, sizeof hmac);
}

void _sasl_hmac_md5_import(HMAC_MD5_CTX *hmac, HMAC_MD5_STATE *state) noexcept {
    std::memset(hmac, 0, sizeof *hmac);
    for (unsigned i = 0; i < 4; ++i) {
        hmac->ictx.state[i] = ntohl(state->istate[i]);
        hmac->octx.state[i] = ntohl(state->ostate[i]);
    }
    hmac->ictx.count[0] = hmac->octx.count[0] = 512;
}
