/* SPDX-License-Identifier: MIT */
// scram_core.h -- the message grammar and the key arithmetic of SCRAM
// (SCRAM-SHA-1, SCRAM-SHA-256 and SCRAM-SHA-512, with or without channel
// binding), free of any connection state so that each
// step can be driven with chosen nonces and salts.  Buffers are allocated
// through the utilities table; hashes come from libcrypto, SASLprep of
// anything but printable ASCII from libidn and ICU (prepare_unicode).
#pragma once

#include <cstdint>

#include <velkor/saslplug.h>

#include "common/mech_buf.h"

namespace scram {

constexpr unsigned kMaxHashLen = 64;
constexpr unsigned kNonceBytes = 24;               // random bytes behind each side's nonce
constexpr unsigned kSaltBytes = 16;                // random salt of a new secret
constexpr unsigned kMaxSaltBytes = 128;            // longest salt accepted from a peer or a record
constexpr unsigned kMinIterations = 4096;          // floor for secrets this server makes
constexpr unsigned kMaxClientIterations = 100000;  // the client computes no more than this
constexpr unsigned kMaxMessage = 8192;             // longest message either side accepts

// One hash family: mechanism name, user-database property, digest size.
struct Hash {
    const char *mech_name;
    const char *secret_property;  // record name in the user database
    const char *secret_request;   // the same, requested for the authentication id
    unsigned len;
    int kind;
};
extern const Hash kSha1;
extern const Hash kSha256;
extern const Hash kSha512;

// The mechanisms' byte run and buffer (common/mech_buf.h).
using Span = mech::Span;
using Buf = mech::Buf;

// Result of a parser or of a preparation: SASL_OK, or a failure with a
// static detail text in *why.
using Why = const char *;

// ---- names ----

// SASLprep of UTF-8 text; stored strings refuse unassigned code points,
// queries allow them.  An empty result is refused.  Printable ASCII is
// copied as it is (what the whole preparation makes of it).
int saslprep(const char *in, unsigned len, bool stored, Buf &out, Why *why) noexcept;
// The same without the shortcut for printable ASCII: every input takes the
// whole preparation.
int saslprep_full(const char *in, unsigned len, bool stored, Buf &out, Why *why) noexcept;
// Whether the code point is unassigned in the Unicode version of SASLprep.
bool unassigned(uint32_t cp) noexcept;
// The preparation of valid UTF-8 without NUL bytes (what the two calls
// above do once they have checked their input and found more than
// printable ASCII).  Two builds: the libidn and ICU one (scram_prep.cpp),
// and in the SCRAM module one that opens the "scram-prep" module for it.
int prepare_unicode(const char *in, unsigned len, bool stored, Buf &out, Why *why) noexcept;
// "," -> "=2C", "=" -> "=3D".
bool escape_name(Span name, Buf &out) noexcept;
// The reverse; any other "=" sequence, a "," or a NUL is refused.
int unescape_name(Span name, Buf &out, Why *why) noexcept;

// ---- base64 ----

// Strict decoding: whole groups, padding only at the end, nothing empty.
int b64_decode(const sasl_utils_t *utils, Span in, Buf &out, Why *why) noexcept;

// ---- messages ----

struct ClientFirst {
    char cbflag = 0;  // 'n', 'y' or 'p'
    Span cbname;      // binding type after "p="
    bool has_authzid = false;
    Span authzid;     // escaped
    Span gs2_header;  // "n,," etc.
    Span bare;        // from "n=" on
    Span user;        // escaped
    Span nonce;
};
struct ServerFirst {
    Span nonce;  // the whole nonce
    Span salt_b64;
    unsigned iterations = 0;
};
struct ClientFinal {
    Span cbind_b64;
    Span nonce;
    Span without_proof;
    Span proof_b64;
};
struct ServerFinal {
    bool is_error = false;
    Span value;  // base64 signature, or the error text
};

int parse_client_first(const char *msg, unsigned len, ClientFirst *out, Why *why) noexcept;
int parse_server_first(const char *msg, unsigned len, ServerFirst *out, Why *why) noexcept;
int parse_client_final(const char *msg, unsigned len, ClientFinal *out, Why *why) noexcept;
int parse_server_final(const char *msg, unsigned len, ServerFinal *out, Why *why) noexcept;

// gs2 header ("n,," or "n,a=<authzid>,"; "y,..." or "p=<cbname>,..." by
// cbflag) followed by "n=<user>,r=<nonce>"; *bare_offset gets where the
// bare message starts.  Names are escaped here.
bool build_client_first(Span authzid, Span user, Span nonce, Buf &out, unsigned *bare_offset,
                        char cbflag = 'n', Span cbname = {}) noexcept;
// "r=<client nonce><server nonce>,s=<salt>,i=<iterations>".
bool build_server_first(Span client_nonce, Span server_nonce, const void *salt, unsigned saltlen,
                        unsigned iterations, Buf &out) noexcept;
// "c=<base64 of gs2 header and binding data>,r=<nonce>".
bool build_client_final_without_proof(Span gs2_header, Span nonce, Buf &out,
                                      Span cbdata = {}) noexcept;
// Whether the decoded c= bytes are the GS2 header followed by the binding
// data (constant time over the bytes).
bool channel_binding_matches(Span cbind, Span gs2_header, Span cbdata) noexcept;
// bare client-first "," server-first "," client-final without proof.
bool build_auth_message(Span client_first_bare, Span server_first, Span without_proof,
                        Buf &out) noexcept;
// ",p=<base64 proof>" appended.
bool append_proof(const unsigned char *proof, unsigned len, Buf &out) noexcept;
// "v=<base64 signature>".
bool build_server_final(const unsigned char *signature, unsigned len, Buf &out) noexcept;

// Fresh nonce: kNonceBytes from the random pool, in base64.
bool make_nonce(const sasl_utils_t *utils, Buf &out) noexcept;

// ---- keys ----

struct Keys {
    unsigned char stored[kMaxHashLen];
    unsigned char server[kMaxHashLen];
    void wipe() noexcept;
};

bool salted_password(const Hash &h, const char *password, unsigned passlen,
                     const unsigned char *salt, unsigned saltlen, unsigned iterations,
                     unsigned char *out) noexcept;
bool client_key(const Hash &h, const unsigned char *salted, unsigned char *out) noexcept;
bool keys_from_salted(const Hash &h, const unsigned char *salted, Keys *out) noexcept;
// Everything from the password in one go (the salted password is wiped).
bool derive_keys(const Hash &h, const char *password, unsigned passlen, const unsigned char *salt,
                 unsigned saltlen, unsigned iterations, Keys *out) noexcept;

// Client side: proof and expected server signature from the salted password.
bool client_proof(const Hash &h, const unsigned char *salted, Span auth_message,
                  unsigned char *proof, unsigned char *server_signature) noexcept;
// Server side: whether the proof matches the stored key (constant time); on
// a match the server signature is computed into server_signature.
bool verify_proof(const Hash &h, const Keys &keys, Span auth_message, const unsigned char *proof,
                  unsigned prooflen, unsigned char *server_signature) noexcept;

// Constant-time comparison.
bool same_bytes(const void *a, const void *b, unsigned n) noexcept;

// ---- stored secret "<iter>:<salt>$<StoredKey>:<ServerKey>" ----

struct Secret {
    unsigned iterations = 0;
    unsigned char salt[kMaxSaltBytes];
    unsigned saltlen = 0;
    Keys keys;
    void wipe() noexcept;
};
bool format_secret(const Hash &h, unsigned iterations, const unsigned char *salt, unsigned saltlen,
                   const Keys &keys, Buf &out) noexcept;
int parse_secret(const sasl_utils_t *utils, const Hash &h, const char *text, unsigned len,
                 Secret *out, Why *why) noexcept;

// Decimal iteration count (no sign, no leading zero, at least 1); false otherwise.
bool parse_count(Span s, unsigned *out) noexcept;

}  // namespace scram
