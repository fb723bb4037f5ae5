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

}  // namespace tools
