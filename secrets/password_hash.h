/* SPDX-License-Identifier: MIT */
// password_hash.h -- the hashed password a user may keep instead of a
// plaintext one: one "{SCHEME}data" string.  Verifies, builds and judges
// such strings for the library, the tools and the benchmarks.  Argon2id and
// Argon2i go through libargon2, the crypt(3) family (yescrypt, bcrypt,
// SHA-512-crypt, SHA-256-crypt) through libxcrypt's crypt_rn; each of the
// two libraries is opened (dlopen) on the first hash that needs it.  A
// static library of its own (velkor_pwhash); memory comes from the
// allocator the caller hands over and is wiped before it goes back.
#pragma once

#include <cstddef>

#include "buffer.h"

namespace velkor::pwhash {

// The schemes a stored string may name between its braces.
enum class Scheme {
    kArgon2id,     // {ARGON2ID}$argon2id$v=19$m=..,t=..,p=..$salt$hash
    kArgon2i,      // {ARGON2I}$argon2i$...
    kCrypt,        // {CRYPT}: any crypt(3) string libxcrypt verifies
    kBlfCrypt,     // {BLF-CRYPT}$2b$ / $2y$ / $2a$
    kSha512Crypt,  // {SHA512-CRYPT}$6$
    kSha256Crypt,  // {SHA256-CRYPT}$5$
    kYescrypt,     // {YESCRYPT}$y$
    kPlain,        // {PLAIN}password
};

// What comparing a password with a stored string found.
enum class Verdict {
    kMatch,
    kMismatch,
    kUnknownScheme,  // no "{SCHEME}" prefix, or a scheme not listed above
    kMalformed,      // a known scheme whose data cannot be used
    kNoMemory,
    kNoLibrary,  // libargon2 or libxcrypt could not be opened
};

// Text for a verdict that is not a match or a mismatch, for logs.
const char *verdict_text(Verdict v) noexcept;

// The scheme of a stored string and where its data starts.
struct Parsed {
    Scheme scheme;
    const char *data;
    size_t len;
};
// Split "{SCHEME}data" (the name matched without regard to case); false for
// anything else.
bool parse(const char *stored, size_t len, Parsed *out) noexcept;

// Whether pass (passlen bytes, NUL-terminated) is the password of the
// stored string (len bytes).  Comparisons take the same time wherever the
// texts differ; every copy of the password or of what is derived from it
// is wiped before its memory is released.
Verdict verify(Allocator a, const char *stored, size_t len, const char *pass,
               size_t passlen) noexcept;

// Whether a stored string is one verify can use: kMatch when it is (no
// password is checked), else why not.  For imports.
Verdict check_form(Allocator a, const char *stored, size_t len) noexcept;

// The scheme and parameters new hashes are made with.
struct Config {
    Scheme scheme = Scheme::kArgon2id;
    unsigned memory_kib = 65536;  // Argon2: memory in KiB
    unsigned passes = 3;          // Argon2: passes over the memory
    unsigned lanes = 1;           // Argon2: lanes (and threads)
    unsigned long cost = 0;       // crypt family: the cost crypt_gensalt takes (0: its default)
};

// Option names the configuration is read from.
inline constexpr char kSchemeOption[] = "password_hash";
inline constexpr char kMemoryOption[] = "password_hash_memory";
inline constexpr char kPassesOption[] = "password_hash_passes";
inline constexpr char kLanesOption[] = "password_hash_lanes";
inline constexpr char kCostOption[] = "password_hash_cost";
inline constexpr char kRehashOption[] = "password_rehash";

// Looks an option up; nullptr when it is unset.
using OptionLookup = const char *(*)(void *context, const char *name);

// Read the configuration through lookup.  false with *why set when a value
// is unusable; *enabled tells whether "password_hash" was set at all (the
// scheme then defaults to Argon2id for a caller that wants a hash anyway).
bool read_config(OptionLookup lookup, void *context, Config *out, bool *enabled,
                 const char **why) noexcept;

// The scheme a "password_hash" value names: argon2id, argon2i, yescrypt,
// bcrypt (or blf-crypt), sha512-crypt, sha256-crypt, without regard to case.
bool scheme_by_name(const char *name, Scheme *out) noexcept;

// A new "{SCHEME}..." string for the password, with a fresh random salt, in
// out (NUL-terminated).  SASL-style codes are not used here: false with
// *why set on failure (out of memory, a parameter libargon2 or libxcrypt
// refuses, no randomness).
bool make(Allocator a, const Config &config, const char *pass, size_t passlen, GrowBuf &out,
          const char **why) noexcept;

// Whether a stored string was made with another scheme or weaker
// parameters than config asks for, so that a fresh hash would be stronger.
// Strings that cannot be parsed count as weaker.
bool weaker_than(const char *stored, size_t len, const Config &config) noexcept;

// A Dovecot "{SCRAM-SHA-1}" or "{SCRAM-SHA-256}" string (iterations, salt,
// stored key and server key, separated by commas, in base64) turned into
// the SCRAM secret record "<iterations>:<salt>$<StoredKey>:<ServerKey>".
// *mech gets "SCRAM-SHA-1" or "SCRAM-SHA-256"; false with *why set when the
// string is not of that form (wrong key lengths, bad base64, a count below
// 1).  *recognised tells whether it named a SCRAM scheme at all.
bool scram_record(const char *stored, size_t len, GrowBuf &out, const char **mech, bool *recognised,
                  const char **why) noexcept;

}  // namespace velkor::pwhash
