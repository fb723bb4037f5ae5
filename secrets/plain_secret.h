/* SPDX-License-Identifier: MIT */
// plain_secret.h -- layout of the salted plaintext secret: 16 salt bytes, a
// zero byte, then MD5(salt | kPlainSecretMagic | password), and its one
// builder.  Everything that builds or verifies such a secret goes through
// here, so the stored and the computed values always agree.
#pragma once

#include <velkor/md5.h>

namespace velkor {

// The fixed text mixed between the salt and the password (6 bytes, no NUL).
inline constexpr char kPlainSecretMagic[6] = {'v', 'e', 'l', 'k', 'o', 'r'};

inline constexpr unsigned kPlainSecretSaltLen = 16;
inline constexpr unsigned kPlainSecretDigestLen = 16;
// Salt, separator byte, digest.
inline constexpr unsigned kPlainSecretLen = kPlainSecretSaltLen + 1 + kPlainSecretDigestLen;

static_assert(sizeof(kPlainSecretMagic) == 6, "the fixed text is six bytes");
static_assert(kPlainSecretLen == 33, "salted secret is 33 bytes");

// The MD5 routines the builder uses: the library's own, or those of a
// plug-in's utilities table.
struct Md5Routines {
    void (*init)(MD5_CTX *);
    void (*update)(MD5_CTX *, const unsigned char *, unsigned);
    void (*final)(unsigned char[16], MD5_CTX *);
};

// Fill out (kPlainSecretLen bytes) with the secret of the password under
// salt (kPlainSecretSaltLen bytes); salt and out may be the same bytes.
void build_plain_secret(const Md5Routines &md5, const unsigned char *salt, const char *pass,
                        unsigned passlen, unsigned char *out) noexcept;

}  // namespace velkor
