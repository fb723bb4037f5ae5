/* SPDX-License-Identifier: MIT */
// oauth_core.h -- bearer-token pieces of the OAUTHBEARER and XOAUTH2
// mechanisms, free of connection state: a strict bounded JSON reader,
// base64url, the client messages of both mechanisms, signing keys from PEM
// or JWKS text, and JSON Web Token validation (RS256, ES256, HS256 through
// libcrypto).  Every buffer goes through the utilities table's allocator.
#pragma once

#include <velkor/saslplug.h>

#include "common/mech_buf.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace oauth {

constexpr unsigned kMaxMessage = 256 * 1024;   // longest client message accepted
constexpr unsigned kMaxKeyFile = 1024 * 1024;  // longest key file read
constexpr unsigned kMaxDepth = 16;             // deepest JSON nesting accepted
constexpr unsigned kMaxKeys = 32;              // keys kept from one file
constexpr unsigned kMaxUser = 1024;            // longest user name taken from a token
constexpr unsigned kMaxKid = 128;              // longest key id

// The mechanisms' byte run and buffer (common/mech_buf.h); a buffer here
// stays below kMaxBuf.
using Span = mech::Span;
using Buf = mech::Buf;
constexpr unsigned kMaxBuf = kMaxMessage * 2;
// text as a JSON string (quoted, escaped), appended to out.
bool append_json_string(Buf &out, const char *text) noexcept;

// ---- JSON ----

enum class JType { None, Object, Array, String, Number, True, False, Null };

// One value: its type and its raw text (strings keep their quotes).
struct JValue {
    JType type = JType::None;
    const char *p = nullptr;
    unsigned n = 0;
};

// Check a whole document (RFC 8259, no trailing bytes, nesting bounded by
// kMaxDepth, strings valid UTF-8 without raw control characters) and hand out
// its top value.
bool json_parse(const char *p, unsigned n, JValue *root) noexcept;
// Next member of an object (key set) or element of an array (key untouched),
// starting at *pos (0 for the first); false at the end.
bool json_next(JValue container, unsigned *pos, JValue *key, JValue *value) noexcept;
// The member named key: 1 found, 0 absent, -1 present more than once.
int json_member(JValue object, const char *key, JValue *out) noexcept;
// json_parse of a document that must be an object, picking the members
// names[i] into out[i] in the same pass; false when malformed or when one of
// them is present more than once.
bool json_parse_pick(const char *p, unsigned n, const char *const *names, unsigned count,
                     JValue *out) noexcept;
// The decoded text of a string into out (NUL-terminated); false when it is no
// string, holds U+0000 or does not fit.
bool json_string(JValue v, char *out, unsigned max, unsigned *len) noexcept;
// True when v is a string whose decoded text equals text.
bool json_string_eq(JValue v, const char *text) noexcept;
// The integer part of a number within +-2^53; false otherwise.
bool json_number(JValue v, long long *out) noexcept;

// ---- base64url (no padding, as in JSON Web Tokens) ----

// Decoded size of n characters, or 0 for an impossible length.
unsigned b64url_size(unsigned n) noexcept;
bool b64url_decode(Span in, unsigned char *out, unsigned max, unsigned *len) noexcept;

// ---- client messages ----

struct ClientMessage {
    explicit ClientMessage(const sasl_utils_t *utils) noexcept : authzid(utils, kMaxBuf) {}
    Buf authzid;  // OAUTHBEARER a= (unescaped) or XOAUTH2 user=
    bool has_authzid = false;
    Span host, port, token;
};

// SASL_OK, or SASL_BADPROT (or SASL_NOMEM) with *why set to a fixed text.
int parse_oauthbearer(Span msg, ClientMessage *out, const char **why) noexcept;
int parse_xoauth2(Span msg, ClientMessage *out, const char **why) noexcept;
// n,[a=authzid],^Ahost=...^Aport=...^Aauth=Bearer token^A^A
bool build_oauthbearer(Buf *out, const char *authzid, const char *host, const char *port,
                       const char *token, unsigned tokenlen) noexcept;
// user=...^Aauth=Bearer token^A^A
bool build_xoauth2(Buf *out, const char *user, const char *token, unsigned tokenlen) noexcept;
// The "status" of a server's error challenge into out; false when the
// challenge is no JSON object with a string status.
bool error_status(Span challenge, char *out, unsigned max) noexcept;

// ---- keys ----

enum class KeyKind { Rsa, Ec, Hmac };

struct Key {
    KeyKind kind = KeyKind::Rsa;
    EVP_PKEY *pkey = nullptr;    // RSA or P-256 public key
    velkor::SecretBlock secret;  // HMAC secret
    char kid[kMaxKid + 1] = {};
    EVP_MAC_CTX *mac = nullptr;  // HMAC-SHA256 keyed with the secret, copied for each check
};

class KeySet {
  public:
    explicit KeySet(const sasl_utils_t *utils) noexcept : utils_(utils) {}
    ~KeySet() { clear(); }
    KeySet(const KeySet &) = delete;
    KeySet &operator=(const KeySet &) = delete;
    // Replace the keys with those of a PEM text (public keys) or a JWKS
    // document (RSA, P-256 and symmetric keys); SASL_OK with at least one key.
    int load(const char *text, unsigned len, const char **why) noexcept;
    int load_file(const char *path, const char **why) noexcept;
    void clear() noexcept;
    unsigned count() const noexcept { return count_; }
    const Key &key(unsigned i) const noexcept { return keys_[i]; }

  private:
    int load_pem(const char *text, unsigned len, const char **why) noexcept;
    int load_jwks(const char *text, unsigned len, const char **why) noexcept;
    int add_jwk(JValue jwk, const char **why) noexcept;
    const sasl_utils_t *utils_;
    Key keys_[kMaxKeys];
    unsigned count_ = 0;
};

// ---- token validation ----

struct Policy {
    const char *issuer = nullptr;    // required "iss" when set
    const char *audience = nullptr;  // required among "aud" when set
    const char *user_claim = "sub";
    long long skew = 60;  // seconds allowed either way on exp, nbf and iat
    long long now = 0;    // seconds since the epoch
};

enum class Verdict {
    Ok,
    Malformed,
    AlgNone,
    AlgUnsupported,
    NoKey,
    BadSignature,
    NoExpiry,
    Expired,
    NotYetValid,
    IssuedInFuture,
    WrongIssuer,
    WrongAudience,
    MissingClaim,
    BadUserName,
    NoMemory,
};
const char *verdict_text(Verdict v) noexcept;

// Check a compact JSON Web Token against the keys and the policy; on Ok the
// user claim is in user (NUL-terminated, *userlen bytes).
Verdict validate(const sasl_utils_t *utils, const KeySet &keys, const Policy &policy,
                 const char *token, unsigned len, char *user, unsigned usermax,
                 unsigned *userlen) noexcept;

}  // namespace oauth
