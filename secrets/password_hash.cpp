// SPDX-License-Identifier: MIT
// password_hash.cpp -- "{SCHEME}data" password hashes: parsing, checking,
// making and judging them (password_hash.h).
#include "password_hash.h"
#include "lazy_library.h"

#include <argon2.h>
#include <crypt.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace velkor::pwhash {

namespace {

// One spelling of a scheme. parse walks kSchemes from name to scheme and scheme_label from scheme
// to name, so what make prints between the braces is what parse later finds; scheme_by_name keeps
// a second table for configuration.
struct SchemeName {
    const char *name;
    Scheme scheme;
};
// Names between the braces, as Dovecot and this library print them.
const SchemeName kSchemes[] = {
    {"ARGON2ID", Scheme::kArgon2id},
    {"ARGON2I", Scheme::kArgon2i},
    {"CRYPT", Scheme::kCrypt},
    {"BLF-CRYPT", Scheme::kBlfCrypt},
    {"SHA512-CRYPT", Scheme::kSha512Crypt},
    {"SHA256-CRYPT", Scheme::kSha256Crypt},
    {"YESCRYPT", Scheme::kYescrypt},
    {"PLAIN", Scheme::kPlain},
};

const char *scheme_label(Scheme s) noexcept {
    for (const SchemeName &n : kSchemes)
        if (n.scheme == s) return n.name;
    return "?";
}

bool is_argon2(Scheme s) noexcept { return s == Scheme::kArgon2id || s == Scheme::kArgon2i; }

// ---- the hash libraries, opened on first use ----
// A process that never checks or makes an Argon2 or crypt(3) hash does not
// map libargon2 or libxcrypt.

const char *const kArgon2Symbols[] = {"argon2_ctx", "argon2_error_message"};
// Filled by library_ready in the order of kArgon2Symbols. The call_ wrappers below pick a routine
// by fixed index, so the names, the slots, the count 2 and those indices have to change together.
void *g_argon2_slots[2];
velkor::LazyLibrary g_argon2 = {VELKOR_ARGON2_SONAME, kArgon2Symbols, g_argon2_slots, 2, 0};
const char *const kCryptSymbols[] = {"crypt_rn", "crypt_gensalt_rn"};
void *g_crypt_slots[2];
velkor::LazyLibrary g_crypt = {VELKOR_XCRYPT_SONAME, kCryptSymbols, g_crypt_slots, 2, 0};

constexpr char kNoArgon2[] = "libargon2 could not be loaded";
constexpr char kNoCrypt[] = "libcrypt could not be loaded";

// The routines, valid once library_ready said so.
int call_argon2_ctx(argon2_context *ctx, argon2_type type) noexcept {
    // dlsym gave an untyped address; decltype takes the signature from the header without
    // evaluating the name, so this use adds no link-time need for libargon2.
    return reinterpret_cast<decltype(&argon2_ctx)>(g_argon2_slots[0])(ctx, type);
}
const char *call_argon2_error_message(int code) noexcept {
    return reinterpret_cast<decltype(&argon2_error_message)>(g_argon2_slots[1])(code);
}
char *call_crypt_rn(const char *phrase, const char *setting, void *data, int size) noexcept {
    return reinterpret_cast<decltype(&crypt_rn)>(g_crypt_slots[0])(phrase, setting, data, size);
}
char *call_crypt_gensalt_rn(const char *prefix, unsigned long count, char *output,
                            int size) noexcept {
    // A null pointer with length 0 for the random bytes makes libxcrypt draw the salt from the
    // system itself.
    return reinterpret_cast<decltype(&crypt_gensalt_rn)>(g_crypt_slots[1])(prefix, count, nullptr,
                                                                           0, output, size);
}

// ---- base64, standard alphabet ----

int b64_value(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decode len characters into out (room for cap bytes); *outlen gets the
// count.  padded: whole groups of four with "=" only at the end (SCRAM's
// form); otherwise no "=" at all (the Argon2 encoding).  Bits left over at
// the end must be zero, so each byte string has one spelling.
bool b64_decode(const char *in, size_t len, unsigned char *out, size_t cap,
                size_t *outlen) noexcept {
    // Counts at most two trailing "=" and never more than the text holds. "QUI=" has pad 1 and a
    // body of three characters.
    size_t pad = 0;
    while (pad < 2 && len > pad && in[len - 1 - pad] == '=') ++pad;
    const size_t body = len - pad;
    if (pad && len % 4 != 0) return false;
    // One character beyond whole groups carries 6 bits, too few for a byte, so no encoder produces
    // that length.
    if (body % 4 == 1) return false;
    size_t n = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < body; ++i) {
        int v = b64_value(static_cast<unsigned char>(in[i]));
        if (v < 0) return false;
        // Old bits are shifted out of the top of the 32-bit accumulator; that is harmless, because
        // fewer than 8 bits are ever pending before a new character comes in.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Checked before the store, so a text that decodes to exactly cap bytes passes and one
            // byte more is refused without touching memory past out.
            if (n == cap) return false;
            out[n++] = static_cast<unsigned char>(acc >> bits);
        }
    }
    // "QUI=" decodes to "AB" with two zero bits left over. "QUJ=" would give the same two bytes
    // but leaves the bits 01, so it is refused.
    if (bits && (acc & ((1u << bits) - 1)) != 0) return false;
    *outlen = n;
    return true;
}

// Writes base64 without "=", the form parse_argon2 demands. Each round packs up to three bytes
// into the top of a 24-bit word and cuts it into 6-bit pieces from the left.
bool b64_append(GrowBuf &out, const unsigned char *p, size_t n) noexcept {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        // A last group of one byte gives two characters, one of two bytes gives three. A 16-byte
        // salt thus takes 5 * 4 + 2 = 22 characters and a 32-byte hash 10 * 4 + 3 = 43.
        const size_t chars = (n - i) >= 3 ? 4 : (n - i) + 1;
        for (size_t k = 0; k < chars; ++k)
            if (!out.append_char(kAlphabet[(v >> (18 - 6 * k)) & 63])) return false;
    }
    return true;
}

// Decimal number without sign or leading zero, at most max.
bool parse_decimal(const char *p, size_t n, unsigned long max, unsigned long *out) noexcept {
    // Refusing a leading zero leaves one spelling per number; a lone "0" is still accepted, so
    // callers that need at least 1 check that themselves.
    if (n == 0 || (n > 1 && p[0] == '0')) return false;
    unsigned long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        const unsigned d = static_cast<unsigned>(p[i] - '0');
        // Tests the limit before multiplying, so v cannot overflow. With max 255 and v 25, the
        // digit 5 passes (250 / 10 = 25) and the digit 6 does not (249 / 10 = 24). max must be at
        // least 9, or max - d could wrap.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// ---- Argon2 ----

constexpr size_t kArgon2MaxSalt = 64;
// Also the size of verify_argon2's result buffer, so a hash length that parse_argon2 accepted
// always fits there.
constexpr size_t kArgon2MaxHash = 128;
constexpr size_t kArgon2SaltLen = 16;
constexpr size_t kArgon2HashLen = 32;
// Largest memory a stored string may ask for: 4 GiB.
constexpr unsigned long kArgon2MaxMemory = 4UL * 1024 * 1024;
constexpr unsigned long kArgon2MaxPasses = 1UL << 20;
constexpr unsigned long kArgon2MaxLanes = 255;

// Used in both directions: parse_argon2 fills it from a stored string, with hash as the expected
// value, while make sets the costs and lets argon2_derive write the new hash into it. Its users
// wipe it when they are done, since it holds salt and hash.
struct Argon2Params {
    argon2_type type;
    uint32_t version;
    uint32_t memory, passes, lanes;
    unsigned char salt[kArgon2MaxSalt];
    size_t saltlen;
    unsigned char hash[kArgon2MaxHash];
    size_t hashlen;
};

// Cuts text at the next c; false when there is none.
bool take_until(const char *&p, const char *end, char c, const char **field, size_t *n) noexcept {
    // On success p moves past the separator, so repeated calls walk the fields and the last one is
    // what remains between p and end. On failure p stays where it was.
    const void *at = std::memchr(p, c, static_cast<size_t>(end - p));
    if (!at) return false;
    *field = p;
    *n = static_cast<size_t>(static_cast<const char *>(at) - p);
    p = static_cast<const char *>(at) + 1;
    return true;
}

// n > 2 asks for at least one character after "=", so "m=" alone is refused.
bool key_value(const char *f, size_t n, char key, unsigned long max, unsigned long *out) noexcept {
    return n > 2 && f[0] == key && f[1] == '=' && parse_decimal(f + 2, n - 2, max, out);
}

// "$argon2id$v=19$m=65536,t=3,p=1$<salt>$<hash>"; "v=" may be missing (version 0x10).
bool parse_argon2(Scheme s, const char *data, size_t len, Argon2Params *out) noexcept {
    const char *p = data;
    const char *end = data + len;
    const char *prefix = s == Scheme::kArgon2id ? "$argon2id$" : "$argon2i$";
    const size_t plen = std::strlen(prefix);
    // The closing "$" is part of the prefix, so "$argon2id$..." stored under {ARGON2I} fails here
    // instead of being read as the other variant.
    if (len < plen || std::memcmp(data, prefix, plen) != 0) return false;
    out->type = s == Scheme::kArgon2id ? Argon2_id : Argon2_i;
    p += plen;
    const char *f = nullptr;
    size_t n = 0;
    if (!take_until(p, end, '$', &f, &n)) return false;
    out->version = ARGON2_VERSION_10;
    // The parameter field starts with "m", so a leading "v" is enough to tell that the version
    // field is present; f then has to move on to the parameters.
    if (n > 2 && f[0] == 'v') {
        unsigned long v = 0;
        // The text is decimal while the constants are hexadecimal: "v=19" is 0x13 and "v=16" is
        // 0x10. Other versions are refused.
        if (!key_value(f, n, 'v', 0xff, &v) || (v != ARGON2_VERSION_10 && v != ARGON2_VERSION_13))
            return false;
        out->version = static_cast<uint32_t>(v);
        if (!take_until(p, end, '$', &f, &n)) return false;
    }
    // "m=..,t=..,p=.." in this order.
    const char *fe = f + n;
    const char *q = f;
    const char *part = nullptr;
    size_t pn = 0;
    unsigned long m = 0, t = 0, l = 0;
    if (!take_until(q, fe, ',', &part, &pn) || !key_value(part, pn, 'm', kArgon2MaxMemory, &m))
        return false;
    if (!take_until(q, fe, ',', &part, &pn) || !key_value(part, pn, 't', kArgon2MaxPasses, &t))
        return false;
    // What is left after the second comma must be the lanes alone; a further ",name=value" brings
    // in characters that are no digits and fails in parse_decimal.
    if (!key_value(q, static_cast<size_t>(fe - q), 'p', kArgon2MaxLanes, &l)) return false;
    // Argon2 needs at least 8 KiB of memory for each lane: p=4 requires m=32 or more. Since l is
    // at most 255, 8 * l cannot overflow.
    if (t < ARGON2_MIN_TIME || l < 1 || m < 8 * l) return false;
    out->memory = static_cast<uint32_t>(m);
    out->passes = static_cast<uint32_t>(t);
    out->lanes = static_cast<uint32_t>(l);
    if (!take_until(p, end, '$', &f, &n)) return false;
    if (!b64_decode(f, n, out->salt, sizeof out->salt, &out->saltlen) ||
        out->saltlen < ARGON2_MIN_SALT_LENGTH)
        return false;
    // b64_decode would take correctly padded text too, but the Argon2 encoding has no "=", so it
    // is ruled out in both the salt and the hash.
    if (std::memchr(f, '=', n) || std::memchr(p, '=', static_cast<size_t>(end - p))) return false;
    // The hash is everything to the end. A further "$" field fails as well, because "$" is not in
    // the base64 alphabet.
    if (!b64_decode(p, static_cast<size_t>(end - p), out->hash, sizeof out->hash, &out->hashlen) ||
        out->hashlen < ARGON2_MIN_OUTLEN)
        return false;
    return true;
}

// libargon2 takes allocation callbacks without a context: the allocator of
// the call running on this thread.
thread_local const Allocator *t_alloc = nullptr;

// Runs only inside argon2_derive's call, while t_alloc points at that call's allocator.
int argon2_alloc(uint8_t **memory, size_t bytes) {
    *memory = static_cast<uint8_t *>(t_alloc->malloc(bytes));
    return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}
// libargon2 clears its memory before it hands it back.
void argon2_free(uint8_t *memory, size_t) { t_alloc->free(memory); }

// argon2_derive's result when libargon2 could not be opened (its own
// codes are 0 and below).
constexpr int kArgon2Missing = 1;

// Derive the hash of pass under the parameters into out (hashlen bytes).
int argon2_derive(Allocator a, const Argon2Params &prm, const char *pass, size_t passlen,
                  unsigned char *out, size_t outlen) noexcept {
    // Must come before call_argon2_ctx, whose slot holds no usable address until the library is
    // open.
    if (!library_ready(g_argon2)) return kArgon2Missing;
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = static_cast<uint32_t>(outlen);
    // The casts only satisfy libargon2's non-const fields: with the default flags it does not
    // clear the password, so the caller's bytes stay intact.
    ctx.pwd = reinterpret_cast<uint8_t *>(const_cast<char *>(pass));
    ctx.pwdlen = static_cast<uint32_t>(passlen);
    ctx.salt = const_cast<uint8_t *>(prm.salt);
    ctx.saltlen = static_cast<uint32_t>(prm.saltlen);
    ctx.t_cost = prm.passes;
    ctx.m_cost = prm.memory;
    ctx.lanes = prm.lanes;
    // Only the number of lanes enters the hash; the number of threads affects speed alone.
    ctx.threads = prm.lanes;
    ctx.version = prm.version;
    ctx.allocate_cbk = argon2_alloc;
    ctx.free_cbk = argon2_free;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    // The earlier value is put back after the call, so t_alloc never keeps the address of the
    // parameter a once this function has returned.
    const Allocator *saved = t_alloc;
    t_alloc = &a;
    int r = call_argon2_ctx(&ctx, prm.type);
    t_alloc = saved;
    return r;
}

// Recomputes the hash with the stored salt, costs and version, at the stored length, and compares
// in constant time. A libargon2 error other than lack of memory counts as malformed, since the
// parameters came from the stored text.
Verdict verify_argon2(Allocator a, Scheme s, const char *data, size_t len, const char *pass,
                      size_t passlen) noexcept {
    Argon2Params prm;
    if (!parse_argon2(s, data, len, &prm)) return Verdict::kMalformed;
    unsigned char computed[kArgon2MaxHash];
    int r = argon2_derive(a, prm, pass, passlen, computed, prm.hashlen);
    Verdict v = Verdict::kMalformed;
    if (r == ARGON2_OK)
        v = secure_equal(computed, prm.hash, prm.hashlen) ? Verdict::kMatch : Verdict::kMismatch;
    else if (r == ARGON2_MEMORY_ALLOCATION_ERROR)
        v = Verdict::kNoMemory;
    else if (r == kArgon2Missing)
        v = Verdict::kNoLibrary;
    // Reached on every outcome of the derivation, because a failed one may also have left bytes in
    // the buffer.
    secure_wipe(computed, sizeof computed);
    secure_wipe(&prm, sizeof prm);
    return v;
}

// ---- the crypt(3) family ----

// The prefixes a scheme name allows; CRYPT allows any.
bool crypt_prefix_fits(Scheme s, const char *data, size_t len) noexcept {
    // The length test comes first: data is a slice without a terminator, so memcmp must not run
    // past len.
    auto starts = [&](const char *p) noexcept {
        const size_t n = std::strlen(p);
        return len >= n && std::memcmp(data, p, n) == 0;
    };
    // Keeps the name and the content in agreement: {SHA512-CRYPT} followed by "$5$..." is refused.
    // bcrypt has three accepted prefixes, although new hashes get "$2b$".
    switch (s) {
        case Scheme::kBlfCrypt: return starts("$2b$") || starts("$2y$") || starts("$2a$");
        case Scheme::kSha512Crypt: return starts("$6$");
        case Scheme::kSha256Crypt: return starts("$5$");
        case Scheme::kYescrypt: return starts("$y$");
        default: return len > 0;
    }
}

// crypt_rn of pass under the stored setting, compared whole with it.  A
// result of another length than the stored text means the text was cut
// or padded: malformed, as is a setting libxcrypt refuses.
Verdict verify_crypt(Allocator a, Scheme s, const char *data, size_t len, const char *pass,
                     size_t passlen) noexcept {
    (void)passlen;
    // The length limit leaves room for the NUL added below. A NUL inside the data would make
    // crypt_rn see a shorter setting than the one stored.
    if (!crypt_prefix_fits(s, data, len) || len >= CRYPT_OUTPUT_SIZE ||
        std::memchr(data, '\0', len))
        return Verdict::kMalformed;
    char setting[CRYPT_OUTPUT_SIZE];
    std::memcpy(setting, data, len);
    setting[len] = '\0';
    if (!library_ready(g_crypt)) return Verdict::kNoLibrary;
    SecretBlock block(a);
    if (!block.allocate(sizeof(crypt_data))) return Verdict::kNoMemory;
    // libxcrypt expects a crypt_data cleared before its first use; SecretBlock hands out undefined
    // contents.
    std::memset(block.data(), 0, sizeof(crypt_data));
    auto *cd = reinterpret_cast<crypt_data *>(block.data());
    // The stored hash serves as its own setting: crypt reads prefix, cost and salt from its front
    // and ignores the old digest. pass is read up to its NUL, so it has to be terminated, and
    // passlen plays no part.
    const char *out = call_crypt_rn(pass, setting, cd, sizeof(crypt_data));
    Verdict v = Verdict::kMalformed;
    // libxcrypt reports failure by a null result here, and by a string starting with "*" in its
    // other interfaces; neither may count as a hash. The equal lengths also make comparing len
    // bytes valid.
    if (out && out[0] != '*' && std::strlen(out) == len)
        v = secure_equal(out, data, len) ? Verdict::kMatch : Verdict::kMismatch;
    else if (!out && errno == ENOMEM)
        v = Verdict::kNoMemory;
    return v;  // the block, output and scratch included, is wiped as it goes
}

// {PLAIN}: every byte of the given password against the stored one at the
// same place, or against the stored first byte past its end, so the time
// follows the given length only.
Verdict verify_plain(const char *data, size_t len, const char *pass, size_t passlen) noexcept {
    // An empty stored password matches nothing, not even an empty one; the loop below also needs
    // s[0] to exist.
    if (len == 0) return Verdict::kMalformed;
    const volatile unsigned char *s = reinterpret_cast<const volatile unsigned char *>(data);
    const volatile unsigned char *g = reinterpret_cast<const volatile unsigned char *>(pass);
    // Starts out nonzero when the lengths differ, so stored "abc" against given "abcd" begins with
    // 3 ^ 4 = 7 and stays a mismatch whatever the bytes are.
    size_t diff = len ^ passlen;
    for (size_t i = 0; i < passlen; ++i) {
        // All ones while i is inside the stored password and 0 past its end, which turns the index
        // into i or 0 without a branch. The volatile pointers keep the compiler from dropping or
        // shortening the reads.
        const size_t inside = static_cast<size_t>(0) - static_cast<size_t>(i < len);
        diff |= static_cast<size_t>(g[i] ^ s[i & inside]);
    }
    return diff == 0 ? Verdict::kMatch : Verdict::kMismatch;
}

// The prefix for new hashes. Null for the other schemes, which make uses to refuse them;
// crypt_cost_field takes its length, so it may be called for these four only.
const char *crypt_prefix(Scheme s) noexcept {
    switch (s) {
        case Scheme::kBlfCrypt: return "$2b$";
        case Scheme::kSha512Crypt: return "$6$";
        case Scheme::kSha256Crypt: return "$5$";
        case Scheme::kYescrypt: return "$y$";
        default: return nullptr;
    }
}

// The cost field of a crypt setting: "rounds=N$" of SHA-crypt (5000 when
// absent), the two digits of bcrypt, the parameter field of yescrypt.
bool crypt_cost_field(const char *data, size_t len, Scheme s, const char **f, size_t *n) noexcept {
    // The field runs from the prefix to the next "$": "$6$rounds=10000$salt$..." gives
    // "rounds=10000" and "$2b$12$..." gives "12". A SHA string without rounds gives its salt,
    // which weaker_than reads as the default.
    const char *prefix = crypt_prefix(s);
    const size_t plen = std::strlen(prefix);
    if (len < plen || std::memcmp(data, prefix, plen) != 0) return false;
    const char *p = data + plen;
    const void *dollar = std::memchr(p, '$', len - plen);
    *f = p;
    *n = dollar ? static_cast<size_t>(static_cast<const char *>(dollar) - p) : len - plen;
    return true;
}

}  // namespace

// Each text is a predicate that completes a sentence about the stored hash. The final return
// serves a value outside the enumeration.
const char *verdict_text(Verdict v) noexcept {
    switch (v) {
        case Verdict::kMatch: return "matches";
        case Verdict::kMismatch: return "does not match";
        case Verdict::kUnknownScheme: return "names no known scheme";
        case Verdict::kMalformed: return "is malformed";
        case Verdict::kNoMemory: return "could not be checked: out of memory";
        case Verdict::kNoLibrary:
            return "could not be checked: its hash library could not be loaded";
    }
    return "?";
}

// Copies nothing: out->data points into stored, which must outlive it, and is not terminated.
// "{PLAIN}abc" has length 10 and a name of 5, so data starts at offset 7 with 3 bytes left. Empty
// data is accepted here and judged by the scheme's own check.
bool parse(const char *stored, size_t len, Parsed *out) noexcept {
    if (!stored || len < 2 || stored[0] != '{') return false;
    const void *close = std::memchr(stored, '}', len);
    if (!close) return false;
    const size_t namelen = static_cast<size_t>(static_cast<const char *>(close) - stored - 1);
    for (const SchemeName &n : kSchemes) {
        // Comparing lengths first keeps "ARGON2I" from matching the front of "ARGON2ID"; letter
        // case is ignored.
        if (std::strlen(n.name) != namelen || strncasecmp(stored + 1, n.name, namelen) != 0)
            continue;
        out->scheme = n.scheme;
        out->data = stored + namelen + 2;
        out->len = len - namelen - 2;
        return true;
    }
    return false;
}

// An unknown scheme is reported before a null password, so the state of the record shows even when
// there is nothing to compare. The Argon2 and {PLAIN} branches use passlen, while the crypt branch
// relies on the NUL.
Verdict verify(Allocator a, const char *stored, size_t len, const char *pass,
               size_t passlen) noexcept {
    Parsed p;
    if (!parse(stored, len, &p)) return Verdict::kUnknownScheme;
    if (!pass) return Verdict::kMismatch;
    if (is_argon2(p.scheme)) return verify_argon2(a, p.scheme, p.data, p.len, pass, passlen);
    if (p.scheme == Scheme::kPlain) return verify_plain(p.data, p.len, pass, passlen);
    return verify_crypt(a, p.scheme, p.data, p.len, pass, passlen);
}

// Judges the stored text without knowing the password; kMatch here means well formed, not that a
// password matched.
Verdict check_form(Allocator a, const char *stored, size_t len) noexcept {
    Parsed p;
    if (!parse(stored, len, &p)) return Verdict::kUnknownScheme;
    if (std::memchr(stored, '\0', len) || std::memchr(stored, '\n', len))
        return Verdict::kMalformed;
    // Parsing is enough for Argon2, so no hash is computed and libargon2 need not be present.
    if (is_argon2(p.scheme)) {
        Argon2Params prm;
        bool ok = parse_argon2(p.scheme, p.data, p.len, &prm);
        secure_wipe(&prm, sizeof prm);
        return ok ? Verdict::kMatch : Verdict::kMalformed;
    }
    if (p.scheme == Scheme::kPlain) return p.len ? Verdict::kMatch : Verdict::kMalformed;
    // A crypt string is well formed when hashing any password under it
    // gives a result of its own length.
    Verdict v = verify_crypt(a, p.scheme, p.data, p.len, "", 0);
    // A mismatch proves that crypt accepted the setting and returned the stored length. kMatch,
    // for a hash of the empty password, passes through unchanged, as do the failures. One full
    // hash is computed, at the stored cost.
    return v == Verdict::kMismatch ? Verdict::kMatch : v;
}

// Maps configuration names, ignoring case. {PLAIN} and {CRYPT} are left out on purpose of the
// table's use: make has no way to hash with either.
bool scheme_by_name(const char *name, Scheme *out) noexcept {
    static const SchemeName kConfigNames[] = {
        {"argon2id", Scheme::kArgon2id},        {"argon2i", Scheme::kArgon2i},
        {"yescrypt", Scheme::kYescrypt},        {"bcrypt", Scheme::kBlfCrypt},
        {"blf-crypt", Scheme::kBlfCrypt},       {"sha512-crypt", Scheme::kSha512Crypt},
        {"sha256-crypt", Scheme::kSha256Crypt},
    };
    if (!name) return false;
    for (const SchemeName &n : kConfigNames) {
        if (strcasecmp(name, n.name) == 0) {
            *out = n.scheme;
            return true;
        }
    }
    return false;
}

bool read_config(OptionLookup lookup, void *context, Config *out, bool *enabled,
                 const char **why) noexcept {
    // Settings are gathered in a local copy that starts from Config's defaults, and *out is
    // written only when everything is valid. *enabled is set in any case, and the numbers are
    // checked even when no scheme is named.
    Config c;
    const char *v = lookup(context, kSchemeOption);
    *enabled = v && *v;
    if (*enabled && !scheme_by_name(v, &c.scheme)) {
        *why = "password_hash names no known scheme";
        return false;
    }
    struct Number {
        const char *option;
        unsigned long min, max;
        const char *problem;
    };
    const Number numbers[] = {
        {kMemoryOption, 8, kArgon2MaxMemory, "password_hash_memory is not 8 to 4194304 (KiB)"},
        {kPassesOption, 1, 1024, "password_hash_passes is not 1 to 1024"},
        {kLanesOption, 1, kArgon2MaxLanes, "password_hash_lanes is not 1 to 255"},
        {kCostOption, 1, 999999999, "password_hash_cost is not a positive number"},
    };
    // Holds the defaults in the same order as numbers; the loop and the assignments after it match
    // them by index.
    unsigned long got[4] = {c.memory_kib, c.passes, c.lanes, c.cost};
    for (int i = 0; i < 4; ++i) {
        const char *text = lookup(context, numbers[i].option);
        if (!text || !*text) continue;
        unsigned long n = 0;
        // parse_decimal enforces the upper bound, the second test the lower one: "0" parses but is
        // below the minimum of 1. Signs, blanks and leading zeros are refused too.
        if (!parse_decimal(text, std::strlen(text), numbers[i].max, &n) || n < numbers[i].min) {
            *why = numbers[i].problem;
            return false;
        }
        got[i] = n;
    }
    c.memory_kib = static_cast<unsigned>(got[0]);
    c.passes = static_cast<unsigned>(got[1]);
    c.lanes = static_cast<unsigned>(got[2]);
    c.cost = got[3];
    // Each number can be in range while the pair is not: 16 KiB with 4 lanes passes the table, but
    // 4 lanes need 32. Defaults take part in this check as well.
    if (c.memory_kib < 8 * c.lanes) {
        *why = "password_hash_memory is below 8 KiB per lane";
        return false;
    }
    *out = c;
    return true;
}

// Makes a complete "{SCHEME}data" string with a fresh salt, in a form that parse and verify read
// back. out is cleared first and its text counts only when true is returned; on false, *why names
// the reason.
bool make(Allocator a, const Config &config, const char *pass, size_t passlen, GrowBuf &out,
          const char **why) noexcept {
    out.clear();
    if (!pass) {
        *why = "no password";
        return false;
    }
    // Checks read the password as text: a NUL would end it early there.
    if (std::memchr(pass, '\0', passlen)) {
        *why = "the password holds a NUL byte";
        return false;
    }
    if (is_argon2(config.scheme)) {
        Argon2Params prm{};
        prm.type = config.scheme == Scheme::kArgon2id ? Argon2_id : Argon2_i;
        prm.version = ARGON2_VERSION_13;
        prm.memory = config.memory_kib;
        prm.passes = config.passes;
        prm.lanes = config.lanes;
        prm.saltlen = kArgon2SaltLen;
        prm.hashlen = kArgon2HashLen;
        // A salt of its own for every hash makes equal passwords give different strings.
        if (!random_bytes(prm.salt, prm.saltlen)) {
            *why = "no random bytes for the salt";
            return false;
        }
        int r = argon2_derive(a, prm, pass, passlen, prm.hash, prm.hashlen);
        if (r != ARGON2_OK) {
            *why = r == ARGON2_MEMORY_ALLOCATION_ERROR ? "out of memory"
                   : r == kArgon2Missing               ? kNoArgon2
                                                       : call_argon2_error_message(r);
            secure_wipe(&prm, sizeof prm);
            return false;
        }
        char head[96];
        // "v=19" is the decimal spelling of the ARGON2_VERSION_13 set above, and the two must
        // agree or verify would derive another hash. Even with three ten-digit numbers the head is
        // 64 characters, well within the buffer.
        std::snprintf(head, sizeof head, "{%s}$%s$v=19$m=%u,t=%u,p=%u$",
                      scheme_label(config.scheme),
                      config.scheme == Scheme::kArgon2id ? "argon2id" : "argon2i", prm.memory,
                      prm.passes, prm.lanes);
        bool ok = out.append(head) && b64_append(out, prm.salt, prm.saltlen) &&
                  out.append_char('$') && b64_append(out, prm.hash, prm.hashlen);
        secure_wipe(&prm, sizeof prm);
        if (!ok) *why = "out of memory";
        return ok;
    }
    const char *prefix = crypt_prefix(config.scheme);
    // The Argon2 schemes returned above, so this stops the ones that crypt_prefix has no setting
    // for.
    if (!prefix) {
        *why = "no scheme to hash with";
        return false;
    }
    if (!library_ready(g_crypt)) {
        *why = kNoCrypt;
        return false;
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // The setting combines prefix, encoded cost and new salt. libxcrypt takes a cost of 0 as the
    // scheme's default and returns null for one the scheme cannot express.
    if (!call_crypt_gensalt_rn(prefix, config.cost, setting, sizeof setting)) {
        *why = "the crypt cost is out of range for the scheme";
        return false;
    }
    SecretBlock block(a);
    if (!block.allocate(sizeof(crypt_data))) {
        *why = "out of memory";
        return false;
    }
    std::memset(block.data(), 0, sizeof(crypt_data));
    // crypt_rn reads the password up to its NUL: a copy that has one.
    SecretBlock phrase(a);
    // One byte more than the password for the terminator; both blocks are wiped and freed on every
    // return from here on.
    if (!phrase.allocate(passlen + 1)) {
        *why = "out of memory";
        return false;
    }
    std::memcpy(phrase.data(), pass, passlen);
    phrase.data()[passlen] = 0;
    auto *cd = reinterpret_cast<crypt_data *>(block.data());
    const char *hashed = call_crypt_rn(reinterpret_cast<const char *>(phrase.data()), setting, cd,
                                       sizeof(crypt_data));
    if (!hashed || hashed[0] == '*') {
        *why = "crypt refused the password or the setting";
        return false;
    }
    // hashed points into block, so it has to be appended before that block goes out of scope.
    bool ok = out.append_char('{') && out.append(scheme_label(config.scheme)) &&
              out.append_char('}') && out.append(hashed);
    if (!ok) *why = "out of memory";
    return ok;
}

// Tells whether a stored hash falls short of the configuration. Text that cannot be parsed and a
// different scheme both give true, even if the stored scheme is costly in itself.
bool weaker_than(const char *stored, size_t len, const Config &config) noexcept {
    Parsed p;
    if (!parse(stored, len, &p)) return true;
    Scheme have = p.scheme;
    // A {CRYPT} string counts as the family its prefix names.
    if (have == Scheme::kCrypt) {
        static const Scheme kFamilies[] = {Scheme::kBlfCrypt, Scheme::kSha512Crypt,
                                           Scheme::kSha256Crypt, Scheme::kYescrypt};
        // The prefixes exclude each other, so at most one family fits. A string of any other kind
        // stays kCrypt.
        for (Scheme s : kFamilies)
            if (crypt_prefix_fits(s, p.data, p.len)) have = s;
    }
    if (have != config.scheme) return true;
    if (is_argon2(have)) {
        Argon2Params prm;
        bool parsed = parse_argon2(have, p.data, p.len, &prm);
        // One lower parameter is enough: m=65536,t=3 against a configured t=4 is weaker, while
        // higher values are not. A version 0x10 hash is always replaced by this rule.
        bool weak = !parsed || prm.memory < config.memory_kib || prm.passes < config.passes ||
                    prm.lanes < config.lanes || prm.version != ARGON2_VERSION_13;
        secure_wipe(&prm, sizeof prm);
        return weak;
    }
    // The crypt family: compare the cost field with that of a setting made
    // for the configured cost.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Without the library or a valid cost there is no setting to compare with, and make could not
    // produce a new hash either, so the stored one is not called weaker.
    if (!library_ready(g_crypt) ||
        !call_crypt_gensalt_rn(crypt_prefix(have), config.cost, setting, sizeof setting))
        return false;
    const char *want = nullptr, *got = nullptr;
    size_t wantn = 0, gotn = 0;
    // Only the stored text can realistically lack the prefix: a bcrypt hash with "$2a$" or "$2y$"
    // differs from "$2b$" and so counts as weaker.
    if (!crypt_cost_field(setting, std::strlen(setting), have, &want, &wantn) ||
        !crypt_cost_field(p.data, p.len, have, &got, &gotn))
        return true;
    if (have == Scheme::kSha512Crypt || have == Scheme::kSha256Crypt) {
        // "rounds=N" is a field of its own only when it is given.
        auto rounds = [](const char *f, size_t n) noexcept {
            // 5000 is SHA-crypt's own default, so a stored hash without the field is weaker than a
            // configured 10000. An unreadable number becomes 0, below every valid count.
            unsigned long r = 5000;
            if (n > 7 && std::memcmp(f, "rounds=", 7) == 0 &&
                !parse_decimal(f + 7, n - 7, 999999999, &r))
                r = 0;
            return r;
        };
        return rounds(got, gotn) < rounds(want, wantn);
    }
    if (have == Scheme::kBlfCrypt) {
        // Two digits, with a leading zero below ten.
        auto cost = [](const char *f, size_t n) noexcept {
            // Anything but two digits gives -1 and ranks below every real cost; "10" against a
            // wanted "12" is weaker.
            return n == 2 && f[0] >= '0' && f[0] <= '9' && f[1] >= '0' && f[1] <= '9'
                       ? (f[0] - '0') * 10 + (f[1] - '0')
                       : -1;
        };
        return cost(got, gotn) < cost(want, wantn);
    }
    // yescrypt packs its parameters into one field: any other field is
    // taken as weaker.
    return gotn != wantn || std::memcmp(got, want, gotn) != 0;
}

// Turns "{SCRAM-SHA-256}4096,salt,stored,server" into "4096:salt$stored:server" after checking
// every field. A false result with *recognised false means some other kind of record, and *why is
// then left alone; with it true, *why holds the problem.
bool scram_record(const char *stored, size_t len, GrowBuf &out, const char **mech, bool *recognised,
                  const char **why) noexcept {
    struct Kind {
        const char *prefix;
        const char *mech;
        // Length in bytes of the scheme's digest, which both keys must have.
        size_t keylen;
    };
    static const Kind kKinds[] = {{"{SCRAM-SHA-1}", "SCRAM-SHA-1", 20},
                                  {"{SCRAM-SHA-256}", "SCRAM-SHA-256", 32}};
    *recognised = false;
    const Kind *kind = nullptr;
    for (const Kind &k : kKinds) {
        const size_t n = std::strlen(k.prefix);
        if (len >= n && strncasecmp(stored, k.prefix, n) == 0) kind = &k;
    }
    if (!kind) return false;
    *recognised = true;
    *mech = kind->mech;
    const char *p = stored + std::strlen(kind->prefix);
    const char *end = stored + len;
    const char *f[3];
    size_t n[3];
    unsigned long iterations = 0;
    // take_until cuts the first three fields at their commas, and the server key is whatever
    // follows the third.
    if (!take_until(p, end, ',', &f[0], &n[0]) ||
        !parse_decimal(f[0], n[0], 0x7fffffffUL, &iterations) || iterations < 1) {
        *why = "the iteration count is missing or not a number from 1 to 2147483647";
        return false;
    }
    if (!take_until(p, end, ',', &f[1], &n[1]) || !take_until(p, end, ',', &f[2], &n[2])) {
        *why = "expected iterations, salt, stored key and server key separated by commas";
        return false;
    }
    const char *server = p;
    const size_t servern = static_cast<size_t>(end - p);
    if (std::memchr(server, ',', servern)) {
        *why = "more fields than iterations, salt, stored key and server key";
        return false;
    }
    unsigned char bytes[128];
    size_t got = 0;
    // b64_decode also accepts unpadded text, hence the separate test for whole groups of four. The
    // decoded bytes serve only as a check; the salt is passed on as it was spelled.
    if (!b64_decode(f[1], n[1], bytes, sizeof bytes, &got) || got == 0 || n[1] % 4 != 0) {
        *why = "the salt is not base64 of 1 to 128 bytes";
        return false;
    }
    const char *keys[2] = {f[2], server};
    const size_t keyn[2] = {n[2], servern};
    for (int i = 0; i < 2; ++i) {
        // A 20-byte digest takes 28 characters and a 32-byte one 44, each with one "=". The
        // decoded length is compared, so a key of the other hash is refused.
        if (!b64_decode(keys[i], keyn[i], bytes, sizeof bytes, &got) || got != kind->keylen ||
            keyn[i] % 4 != 0) {
            *why = i == 0 ? "the stored key is not base64 of a digest of the scheme's hash"
                          : "the server key is not base64 of a digest of the scheme's hash";
            secure_wipe(bytes, sizeof bytes);
            return false;
        }
    }
    // The buffer last held the decoded server key.
    secure_wipe(bytes, sizeof bytes);
    out.clear();
    char count[24];  // the digits of any unsigned long
    std::snprintf(count, sizeof count, "%lu", iterations);
    bool ok = out.append(count) && out.append_char(':') &&
              out.append(f[1], static_cast<unsigned>(n[1])) && out.append_char('$') &&
              out.append(f[2], static_cast<unsigned>(n[2])) && out.append_char(':') &&
              out.append(server, static_cast<unsigned>(servern));
    if (!ok) *why = "out of memory";
    return ok;
}

}  // namespace velkor::pwhash
