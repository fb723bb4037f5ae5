// plain_secret.h -- layout of the salted plaintext secret: 16 salt bytes, a
// zero byte, then MD5(salt | kPlainSecretMagic | password).  Everything that
// builds or verifies such a secret includes this header, so the stored and
// the computed values always agree.  Self-contained on purpose: plug-ins
// include it without the library's internals.
#pragma once

namespace velkor {

// The fixed text mixed between the salt and the password (6 bytes, no NUL).
inline constexpr char kPlainSecretMagic[6] = {'v', 'e', 'l', 'k', 'o', 'r'};

inline constexpr unsigned kPlainSecretSaltLen = 16;
inline constexpr unsigned kPlainSecretDigestLen = 16;
// Salt, separator byte, digest.
inline constexpr unsigned kPlainSecretLen = kPlainSecretSaltLen + 1 + kPlainSecretDigestLen;

static_assert(sizeof(kPlainSecretMagic) == 6, "the fixed text is six bytes");
static_assert(kPlainSecretLen == 33, "salted secret is 33 bytes");

}  // namespace velkor
