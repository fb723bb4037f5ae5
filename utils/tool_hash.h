/* SPDX-License-Identifier: MIT */
// tool_hash.h -- what credset and credsql share for hashed passwords: the
// configured scheme (or Argon2id), the option the library and the
// mechanisms must see while the tool writes hashes, and the checks of a
// "{SCHEME}..." string read for an import.
#pragma once

#include <cstdlib>

#include <velkor/saslplug.h>

#include "secrets/buffer.h"
#include "secrets/password_hash.h"

namespace tools {

// Read the hash configuration through the library's option lookup
// ("password_hash" and friends).  Without "password_hash" the scheme is
// Argon2id, and the tools' option callback answers "password_hash" with
// "argon2id" from then on, so that sasl_setpass and the mechanisms keep no
// replayable secret either.  false, with *why, for an unusable value.
bool use_hashes(const sasl_utils_t *utils, velkor::pwhash::Config *config, const char **why);

// What an imported string becomes: a password hash for "userPasswordHash",
// or a SCRAM secret record for the property "kelsaslsecret<mech>".
struct Import {
    bool scram = false;
    const char *mech = nullptr;  // SCRAM-SHA-1 or SCRAM-SHA-256 when scram
    velkor::GrowBuf value{velkor::Allocator{std::malloc, std::free}};
};
// Check text (len bytes, without its newline) and fill *out; false with
// *why when it is not a string the library can use.
bool read_import(const char *text, unsigned len, Import *out, const char **why);

// Everything one import run stores for a user: at most one password hash
// and at most one record per SCRAM mechanism.  The run replaces the user's
// credentials as a whole, so every other secret goes.
struct ImportSet {
    bool has_hash = false;
    Import hash;
    bool has_scram[2] = {false, false};  // by kImportScram
    Import scram[2];
};
// The SCRAM mechanisms an import can carry, in the order of ImportSet::scram.
extern const char *const kImportScram[2];
// Every SCRAM mechanism that keeps a record ("kelsaslsecret<mech>").
extern const char *const kScramMechs[3];
// The secrets besides the hash and the SCRAM records that a hash or an
// import makes stale: the plaintext and the PLAIN/CRAM-MD5/DIGEST-MD5 secrets.
extern const char *const kReplacedSecrets[4];

// Read the whole of standard input: one "{SCHEME}..." string per line
// (blank lines skipped), each checked, no scheme twice, no SCRAM record made
// from the empty password.  false with *why (a static text) when anything
// is wrong: then nothing may be stored.
bool read_imports(const sasl_utils_t *utils, ImportSet *out, const char **why);

}  // namespace tools
