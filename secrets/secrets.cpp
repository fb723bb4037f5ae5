// SPDX-License-Identifier: MIT
// secrets.cpp -- wipe and constant-time equality.
#include "secrets.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "plain_secret.h"

namespace velkor {

// Wipes, compares and fills byte ranges owned by the caller, and builds the salted MD5 secret in a
// caller's buffer. The functions share no state. The builder hashes into local storage, copies the
// result out, and wipes the context and digest before returning.
void secure_wipe(void *p, size_t n) noexcept {
    if (p && n) explicit_bzero(p, n);
}

bool secure_equal(const void *a, const void *b, size_t n) noexcept {
    const volatile unsigned char *x = static_cast<const volatile unsigned char *>(a);
    const volatile unsigned char *y = static_cast<const volatile unsigned char *>(b);
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

bool random_bytes(void *p, size_t n) noexcept {
    auto *out = static_cast<unsigned char *>(p);
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // getrandom may give fewer bytes than asked, so the next call continues at the offset
        // reached.
        got += static_cast<size_t>(r);
    }
    return true;
}

void build_plain_secret(const Md5Routines &md5, const unsigned char *salt, const char *pass,
                        unsigned passlen, unsigned char *out) noexcept {
    MD5_CTX ctx;
    unsigned char digest[kPlainSecretDigestLen];
    md5.init(&ctx);
    md5.update(&ctx, salt, kPlainSecretSaltLen);
    md5.update(&ctx, reinterpret_cast<const unsigned char *>(kPlainSecretMagic),
               sizeof(kPlainSecretMagic));
    // An empty password adds nothing to the hash, and pass is not read then.
    if (passlen) md5.update(&ctx, reinterpret_cast<const unsigned char *>(pass), passlen);
    md5.final(digest, &ctx);
    // The digest is already complete in its own buffer, so writing to out cannot disturb the hash
    // input even when salt lies inside out.
    if (out != salt) std::memmove(out, salt, kPlainSecretSaltLen);
    out[kPlainSecretSaltLen] = 0;
    std::memcpy(out + kPlainSecretSaltLen + 1, digest, sizeof(digest));
    secure_wipe(&ctx, sizeof(ctx));
    secure_wipe(digest, sizeof(digest));
}

}  // namespace velkor
