// SPDX-License-Identifier: MIT
// oauth_core.cpp -- JSON, base64url, client messages, keys and token
// validation for the bearer-token mechanisms.
#include "oauth/oauth_core.h"
#include "secrets/secrets.h"
#include "common/gs2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

namespace oauth {

// ---- Buf ----

bool append_json_string(Buf &out, const char *text) noexcept {
    static const char hex[] = "0123456789abcdef";
    // A false return leaves the bytes already appended in out, so a caller must drop the buffer
    // rather than send a half-written string.
    if (!out.append_char('"')) return false;
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up don't compare as negative
    // and fall into the control-character branch. They are copied as they stand. text must be
    // NUL-terminated and not null.
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s; ++s) {
        bool ok;
        if (*s == '"' || *s == '\\') {
            char esc[2] = {'\\', static_cast<char>(*s)};
            ok = out.append(esc, 2);
        } else if (*s < 0x20) {
            char esc[6] = {'\\', 'u', '0', '0', hex[*s >> 4], hex[*s & 15]};
            ok = out.append(esc, 6);
        } else {
            ok = out.append_char(static_cast<char>(*s));
        }
        if (!ok) return false;
    }
    return out.append_char('"');
}

// ---- JSON ----

namespace {

// Skips the four JSON white-space characters and stops at e, so the result may equal e. Callers
// have to test for that before they read a byte.
const char *ws(const char *p, const char *e) noexcept {
    while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

int hexval(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// *out is written only when four hex digits were read. A caller may therefore leave its variable
// unset and look at the result first.
bool hex4(const char *p, const char *e, unsigned *out) noexcept {
    if (e - p < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hexval(p[i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<unsigned>(h);
    }
    *out = v;
    return true;
}

// One character of a string body at p (after the opening quote): its UTF-8
// bytes in out.  Returns the position after it, or nullptr when malformed.
const char *string_char(const char *p, const char *e, unsigned char out[4], int *outlen) noexcept {
    // Reads *p without a bounds check, so callers must make sure that p < e first, as the loops in
    // parse_string, json_string and json_string_eq do.
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20) return nullptr;
    if (c == '\\') {
        // A backslash as the last byte before e has nothing to escape. This check also keeps the
        // read of p[1] within the text.
        if (e - p < 2) return nullptr;
        char x = p[1];
        // The two strings run in parallel: the place where x is found in simple gives its byte in
        // mapped. For \n the index is 5 and the result is a newline. An entry added to one must be
        // added to the other at the same place.
        const char *simple = "\"\\/bfnrt";
        const char *mapped = "\"\\/\b\f\n\r\t";
        // strchr finds the terminator when asked for a zero byte. Without the test of x, a
        // backslash followed by a NUL would pass as a valid escape.
        if (const char *f = x ? std::strchr(simple, x) : nullptr) {
            out[0] = static_cast<unsigned char>(mapped[f - simple]);
            *outlen = 1;
            return p + 2;
        }
        if (x != 'u') return nullptr;
        unsigned cp;
        if (!hex4(p + 2, e, &cp)) return nullptr;
        p += 6;
        // A low surrogate may come only as the second half of a pair. Alone it names no character
        // and has no UTF-8 form.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            // A high surrogate must be followed at once by an escaped low one. p already points
            // past the first escape, so the length test covers the six bytes of the second.
            if (e - p < 6 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, e, &lo) || lo < 0xDC00 ||
                lo > 0xDFFF)
                return nullptr;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
        }
        if (cp < 0x80) {
            out[0] = static_cast<unsigned char>(cp);
            *outlen = 1;
        } else if (cp < 0x800) {
            // The lead byte takes the bits above the low six and the next byte takes those six.
            // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
            out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            *outlen = 2;
        } else if (cp < 0x10000) {
            out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            *outlen = 3;
        } else {
            out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            *outlen = 4;
        }
        return p;
    }
    if (c < 0x80) {
        out[0] = c;
        *outlen = 1;
        return p + 1;
    }
    // A raw UTF-8 sequence: shortest form, no surrogates, at most U+10FFFF.
    int n;
    unsigned cp;
    // The ranges start at C2 and end at F4 because C0 and C1 could only begin overlong forms, and
    // F5 and up would exceed U+10FFFF. Stray continuation bytes 80 to BF fall through to the
    // rejection.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return nullptr;
    }
    // The lead byte promises n bytes. Checking here keeps the loop from reading past e when a
    // sequence is cut off.
    if (e - p < n) return nullptr;
    for (int i = 1; i < n; ++i) {
        auto cc = static_cast<unsigned char>(p[i]);
        if ((cc & 0xC0) != 0x80) return nullptr;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone can't rule out every bad value: E0 80 80 decodes to 0, which has a
    // shorter form, ED A0 80 decodes to the surrogate 0xD800, and F4 90 80 80 decodes to 0x110000.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return nullptr;
    std::memcpy(out, p, static_cast<size_t>(n));
    *outlen = n;
    return p + n;
}

// Bytes that stand for themselves inside a string: printable ASCII but the
// quote and the backslash.
struct PlainTable {
    bool v[256];
    constexpr PlainTable() : v() {
        // The table has to agree with string_char: a byte marked plain is one that function would
        // return unchanged as a single byte. That holds for 0x7F too, which JSON doesn't count
        // among the control characters.
        for (int c = 0x20; c < 0x80; ++c) v[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

// Checks a string and returns the position after its closing quote. The decoded bytes are thrown
// away; json_string decodes them again when the value is wanted.
const char *parse_string(const char *p, const char *e) noexcept {
    if (p >= e || *p != '"') return nullptr;
    ++p;
    while (p < e && *p != '"') {
        if (kPlain.v[static_cast<unsigned char>(*p)]) {
            ++p;
            continue;
        }
        unsigned char tmp[4];
        int n;
        p = string_char(p, e, tmp, &n);
        if (!p) return nullptr;
    }
    // Reaching e means the closing quote is absent, so the string is unterminated.
    return p < e ? p + 1 : nullptr;
}

// Requires at least one digit. parse_number relies on this to refuse "-", "1." and "1e".
const char *digits(const char *p, const char *e) noexcept {
    const char *s = p;
    while (p < e && *p >= '0' && *p <= '9') ++p;
    return p > s ? p : nullptr;
}

const char *parse_number(const char *p, const char *e) noexcept {
    if (p < e && *p == '-') ++p;
    // A leading zero ends the integer part. For "01" the number stops after the 0, and the caller
    // then meets a 1 where it expects a comma, a closing bracket or the end, and fails.
    if (p < e && *p == '0') {
        ++p;
    } else {
        p = digits(p, e);
        if (!p) return nullptr;
    }
    if (p < e && *p == '.') {
        p = digits(p + 1, e);
        if (!p) return nullptr;
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < e && (*p == '+' || *p == '-')) ++p;
        p = digits(p, e);
    }
    return p;
}

const char *parse_value(const char *p, const char *e, unsigned depth, JValue *out) noexcept;

// Walks an object or array whose opening bracket is at p and returns the position after the
// closing one. It checks the syntax only; members are found later by json_next, which parses them
// again.
const char *parse_container(const char *p, const char *e, unsigned depth, bool object) noexcept {
    // The depth limit bounds the recursion between this function and parse_value, so deeply nested
    // input fails instead of using up the stack.
    if (depth >= kMaxDepth) return nullptr;
    char close = object ? '}' : ']';
    p = ws(p + 1, e);
    // The empty container is accepted only here, before the loop. After a comma the loop insists
    // on another member, so "[1,]" fails when parse_value meets the bracket.
    if (p < e && *p == close) return p + 1;
    for (;;) {
        if (object) {
            p = parse_string(p, e);
            if (!p) return nullptr;
            p = ws(p, e);
            if (p >= e || *p != ':') return nullptr;
            p = ws(p + 1, e);
        }
        JValue v;
        p = parse_value(p, e, depth + 1, &v);
        if (!p) return nullptr;
        p = ws(p, e);
        if (p >= e) return nullptr;
        if (*p == close) return p + 1;
        if (*p != ',') return nullptr;
        p = ws(p + 1, e);
    }
}

// Compares a prefix only. "truex" matches "true" here and is refused by the caller, which finds
// the x where a delimiter or the end must be.
bool literal(const char *p, const char *e, const char *word) noexcept {
    size_t n = std::strlen(word);
    return static_cast<size_t>(e - p) >= n && std::memcmp(p, word, n) == 0;  // cmp-ok: JSON words
}

// Dispatches on the first byte, so p must already be past any white space. On failure it returns
// nullptr and leaves *out untouched.
const char *parse_value(const char *p, const char *e, unsigned depth, JValue *out) noexcept {
    if (p >= e) return nullptr;
    const char *end = nullptr;
    JType t = JType::None;
    switch (*p) {
        case '{':
            t = JType::Object;
            end = parse_container(p, e, depth, true);
            break;
        case '[':
            t = JType::Array;
            end = parse_container(p, e, depth, false);
            break;
        case '"':
            t = JType::String;
            end = parse_string(p, e);
            break;
        case 't':
            t = JType::True;
            end = literal(p, e, "true") ? p + 4 : nullptr;
            break;
        case 'f':
            t = JType::False;
            end = literal(p, e, "false") ? p + 5 : nullptr;
            break;
        case 'n':
            t = JType::Null;
            end = literal(p, e, "null") ? p + 4 : nullptr;
            break;
        default:
            t = JType::Number;
            end = (*p == '-' || (*p >= '0' && *p <= '9')) ? parse_number(p, e) : nullptr;
            break;
    }
    if (!end) return nullptr;
    out->type = t;
    // The value is a view into the source text, not a copy. For strings it includes both quotes
    // and for containers both brackets, so the text must outlive each JValue taken from it.
    out->p = p;
    out->n = static_cast<unsigned>(end - p);
    return end;
}

}  // namespace

// Accepts exactly one value with optional white space around it. Anything after the value makes
// the whole document invalid.
bool json_parse(const char *p, unsigned n, JValue *root) noexcept {
    if (!p || !root) return false;
    const char *e = p + n;
    const char *s = ws(p, e);
    const char *end = parse_value(s, e, 0, root);
    return end && ws(end, e) == e;
}

namespace {

// A string value at p, plain bytes scanned quickly; *escaped (when asked)
// tells whether its text holds anything but plain bytes.
const char *scan_string(const char *p, const char *e, JValue *out, bool *escaped) noexcept {
    if (p >= e || *p != '"') return nullptr;
    const char *q = p + 1;
    while (q < e && kPlain.v[static_cast<unsigned char>(*q)]) ++q;
    // The quick scan stops at the first byte that isn't plain. If that byte is the closing quote
    // the string is complete; otherwise parse_string starts again from the opening quote and
    // judges escapes, UTF-8 and missing ends.
    if (q < e && *q == '"') {
        ++q;
    } else {
        q = parse_string(p, e);
        if (!q) return nullptr;
        // Raw UTF-8 sets this flag as well as escapes do. The caller then compares through
        // json_string_eq, which is slower but handles both. The flag is not cleared here, so it
        // must come in as false.
        if (escaped) *escaped = true;
    }
    out->type = JType::String;
    out->p = p;
    out->n = static_cast<unsigned>(q - p);
    return q;
}

}  // namespace

// Parses a whole object in one pass and keeps just the members named in names, in the order of
// names. A member that isn't there leaves its slot with type None. On false the slots may be
// partly filled and must not be used.
bool json_parse_pick(const char *p, unsigned n, const char *const *names, unsigned count,
                     JValue *out) noexcept {
    constexpr unsigned kMaxPick = 8;
    if (!p || count > kMaxPick) return false;
    size_t lens[kMaxPick];
    for (unsigned i = 0; i < count; ++i) {
        out[i] = JValue{};
        lens[i] = std::strlen(names[i]);
    }
    const char *e = p + n;
    p = ws(p, e);
    if (p >= e || *p != '{') return false;
    p = ws(p + 1, e);
    // An empty object is a success with every slot None. It is for the caller to decide which
    // members it can't do without.
    if (p < e && *p == '}') return ws(p + 1, e) == e;
    for (;;) {
        JValue k, v;
        bool escaped = false;
        p = scan_string(p, e, &k, &escaped);
        if (!p) return false;
        p = ws(p, e);
        if (p >= e || *p != ':') return false;
        p = ws(p + 1, e);
        // Member values are parsed at depth 1 because the object itself, which parse_container
        // would have counted as depth 0, is handled by this loop.
        p = p < e && *p == '"' ? scan_string(p, e, &v, nullptr) : parse_value(p, e, 1, &v);
        if (!p) return false;
        // k.n counts the two quotes, so the name is two bytes shorter and begins at k.p + 1.
        const size_t klen = k.n - 2;
        // The loop goes on after a match because two names may be equal. validate relies on this
        // when the policy's user claim is, say, "iss": both slots then get the same value.
        for (unsigned i = 0; i < count; ++i) {
            bool match = escaped ? json_string_eq(k, names[i])
                                 : klen == lens[i] && (klen == 0 || k.p[1] == names[i][0]) &&
                                       std::memcmp(k.p + 1, names[i], klen) ==
                                           0;  // cmp-ok: JSON member names
            if (!match) continue;
            // A second member of a wanted name makes the document invalid, since choosing either
            // would let two readers of the same token see different claims. Repeats of other names
            // are passed over.
            if (out[i].type != JType::None) return false;
            out[i] = v;
        }
        p = ws(p, e);
        if (p >= e) return false;
        if (*p == '}') return ws(p + 1, e) == e;
        if (*p != ',') return false;
        p = ws(p + 1, e);
    }
}

// Steps through a container that has already been parsed. *pos is an offset from its opening
// bracket, must start at 0 and must be left alone between calls. For "[1,2]" it goes 0, 2, 4, and
// the next call sees the bracket and returns false.
bool json_next(JValue c, unsigned *pos, JValue *key, JValue *value) noexcept {
    if ((c.type != JType::Object && c.type != JType::Array) || !pos || !value) return false;
    const char *b = c.p, *e = c.p + c.n;
    // Offset 0 stands for the first call and is replaced by 1 to skip the opening bracket. Later
    // offsets lie past a value, so they can't be mistaken for it.
    const char *p = ws(b + (*pos ? *pos : 1), e);
    if (p >= e || *p == '}' || *p == ']') return false;
    if (*p == ',') p = ws(p + 1, e);
    if (c.type == JType::Object) {
        JValue k;
        p = parse_value(p, e, kMaxDepth - 1, &k);
        if (!p || k.type != JType::String) return false;
        if (key) *key = k;
        p = ws(p, e);
        if (p >= e || *p != ':') return false;
        p = ws(p + 1, e);
    }
    // The document was checked whole: its nesting is within bounds.
    p = parse_value(p, e, 0, value);
    if (!p) return false;
    *pos = static_cast<unsigned>(p - b);
    return true;
}

// Returns 0 when the member is absent or object isn't an object, 1 when it occurs once and -1 when
// it is repeated. Callers compare with 1, because -1 would count as true and *out already holds
// the first value by then.
int json_member(JValue object, const char *key, JValue *out) noexcept {
    if (object.type != JType::Object) return 0;
    unsigned pos = 0;
    JValue k, v;
    int found = 0;
    while (json_next(object, &pos, &k, &v)) {
        if (!json_string_eq(k, key)) continue;
        if (found) return -1;
        found = 1;
        if (out) *out = v;
    }
    return found;
}

bool json_string(JValue v, char *out, unsigned max, unsigned *len) noexcept {
    if (v.type != JType::String || !out || max == 0) return false;
    // Leaves out the two quotes, so the loop can run to e without looking for the closing one.
    const char *p = v.p + 1, *e = v.p + v.n - 1;
    unsigned n = 0;
    while (p < e) {
        unsigned char c[4];
        int k;
        p = string_char(p, e, c, &k);
        if (!p || (k == 1 && c[0] == 0) || n + static_cast<unsigned>(k) >= max) return false;
        std::memcpy(out + n, c, static_cast<size_t>(k));
        n += static_cast<unsigned>(k);
    }
    out[n] = '\0';
    if (len) *len = n;
    return true;
}

// Compares the decoded string with text without a buffer. A value of another type, including None
// for an absent member, is unequal, so callers needn't check the type first.
bool json_string_eq(JValue v, const char *text) noexcept {
    if (v.type != JType::String || !text) return false;
    const char *p = v.p + 1, *e = v.p + v.n - 1;
    // Escapes only shorten the text: most answers come from the lengths.
    const size_t n = std::strlen(text), raw = static_cast<size_t>(e - p);
    // Each decoded byte takes at least one raw byte, so raw text shorter than the wanted string
    // can't match it.
    if (raw < n) return false;
    if (raw == n && std::memcmp(p, text, n) != 0)
        return false;  // cmp-ok: JSON names and public values
    // Without a backslash the raw bytes are the decoded bytes. Equal lengths have passed the
    // memcmp above, and a longer raw text can't be equal.
    if (!std::memchr(p, '\\', raw)) return raw == n;
    const char *t = text;
    while (p < e) {
        unsigned char c[4];
        int k;
        p = string_char(p, e, c, &k);
        if (!p || (k == 1 && c[0] == 0)) return false;
        // strncmp stops at the terminator of text, so nothing past its end is read even when a
        // four-byte character is compared with a shorter remainder.
        if (std::strncmp(t, reinterpret_cast<const char *>(c), static_cast<size_t>(k)) !=
            0)  // cmp-ok: JSON names and public values
            return false;
        t += k;
    }
    // All of the JSON string has matched, but text may go on: "ab" must not equal "abc".
    return *t == '\0';
}

// Takes integers of at most 2^53 in magnitude. Any fraction is dropped towards zero, so 12.9 gives
// 12 and -12.9 gives -12.
bool json_number(JValue v, long long *out) noexcept {
    if (v.type != JType::Number || !out) return false;
    const char *p = v.p, *e = v.p + v.n;
    bool neg = p < e && *p == '-';
    if (neg) ++p;
    long long x = 0;
    int nd = 0;
    for (; p < e && *p >= '0' && *p <= '9'; ++p) {
        // Sixteen digits stay below 10^16, so x can't overflow before the range check further
        // down. 2^53 is 9007199254740992, itself sixteen digits long, so no allowed value is lost.
        if (++nd > 16) return false;
        x = x * 10 + (*p - '0');
    }
    if (p < e && *p == '.') {
        for (++p; p < e && *p >= '0' && *p <= '9';) ++p;
    }
    if (p != e) return false;  // exponents are not taken
    // Up to 2^53 a double holds every integer exactly, so a writer that keeps numbers as doubles
    // means the same value. 9007199254740993 is refused.
    if (x > (1LL << 53)) return false;
    *out = neg ? -x : x;
    return true;
}

// ---- base64url ----

namespace {

// Both tables are built at compile time. The decoder uses at for whole groups of four and v,
// through b64val, for the two or three characters left over.
struct B64Table {
    signed char v[256];
    // The value of a character at each place of a group of four, shifted
    // into position; an invalid character sets the top bit.
    unsigned at[4][256];
    constexpr B64Table() : v(), at() {
        for (int i = 0; i < 256; ++i) {
            v[i] = -1;
            for (int k = 0; k < 4; ++k) at[k][i] = 0x80000000u;
        }
        const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (int i = 0; i < 64; ++i) {
            auto c = static_cast<unsigned char>(a[i]);
            v[c] = static_cast<signed char>(i);
            // Place 0 shifts by 18, place 1 by 12, place 2 by 6 and place 3 by 0. The largest
            // entry, 63 << 18, is below 2^24, so the top bit stays free to mark invalid
            // characters.
            for (int k = 0; k < 4; ++k) at[k][c] = static_cast<unsigned>(i) << (18 - 6 * k);
        }
    }
};
constexpr B64Table kB64;

inline int b64val(char c) noexcept { return kB64.v[static_cast<unsigned char>(c)]; }

}  // namespace

unsigned b64url_size(unsigned n) noexcept {
    // One leftover character carries six bits, too few for a byte, so such a length is impossible.
    // The 0 returned is also the size of empty input; Segment::decode treats both as malformed.
    if (n % 4 == 1) return 0;
    // Two leftover characters give one byte and three give two. Six characters make 3 + 1 = 4
    // bytes, seven make 3 + 2 = 5.
    return n / 4 * 3 + (n % 4 ? n % 4 - 1 : 0);
}

// Decodes without padding: '=' is not in the table and counts as invalid. *len is set only on
// success, while out may hold some bytes after a failure.
bool b64url_decode(Span in, unsigned char *out, unsigned max, unsigned *len) noexcept {
    if (in.n % 4 == 1) return false;
    unsigned need = b64url_size(in.n);
    if (need > max) return false;
    const char *p = in.p;
    unsigned o = 0, i = 0;
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    for (; i + 4 <= in.n; i += 4, u += 4) {
        // ORing the four entries joins the 24 bits and gathers the error mark at once, so one test
        // covers four characters. "TWFu" gives 19 << 18 | 22 << 12 | 5 << 6 | 46 = 0x4D616E, the
        // bytes of "Man".
        unsigned v = kB64.at[0][u[0]] | kB64.at[1][u[1]] | kB64.at[2][u[2]] | kB64.at[3][u[3]];
        if (v & 0x80000000u) return false;
        // The wide store touches one byte more than it produces, so it needs four bytes of room.
        // With an exactly sized out the last group takes the bytewise branch instead of writing
        // past the end.
        if (o + 4 <= max) {
            // One four-byte store; its last byte is overwritten next.
            unsigned w = __builtin_bswap32(v << 8);
            std::memcpy(out + o, &w, 4);
            o += 3;
        } else {
            out[o++] = static_cast<unsigned char>(v >> 16);
            out[o++] = static_cast<unsigned char>(v >> 8);
            out[o++] = static_cast<unsigned char>(v);
        }
    }
    p = reinterpret_cast<const char *>(u);
    unsigned rest = in.n - i;
    if (rest) {
        // rest is 2 or 3, as 1 was refused at the top. With two characters the third counts as 0,
        // which adds no bits.
        int a = b64val(p[0]), b = b64val(p[1]), c = rest == 3 ? b64val(p[2]) : 0;
        // b64val gives -1 for an invalid character. ORing keeps the sign bit, so the result is
        // negative if any of the three is.
        if ((a | b | c) < 0) return false;
        unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6);
        // Leftover bits must be zero (one encoding per value).
        if (rest == 2 ? (v & 0xFFFF) : (v & 0xFF)) return false;
        // "QQ" gives v = 0x410000 and the single byte 0x41. "QR" would give 0x411000, the same
        // byte with a stray bit, and the check above has refused it.
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (rest == 3) out[o++] = static_cast<unsigned char>(v >> 8);
    }
    *len = o;
    return true;
}

// ---- client messages ----

namespace {

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Control bytes other than tab, CR and LF, and bytes from 0x7F up, are refused, so a visitor
// receives printable ASCII and those three characters only.
bool value_char(char c) noexcept {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7E) || u == '\t' || u == '\r' || u == '\n';
}

// key=value^A pairs from p up to the closing ^A, which must end the message.
template <typename Visit>
int parse_pairs(const char *p, const char *e, Visit visit, const char **why) noexcept {
    for (;;) {
        // Running out of input between pairs means the closing ^A is absent. "auth=x^A" alone ends
        // here; "auth=x^A^A" is complete.
        if (p >= e) {
            *why = "message does not end with an empty key-value pair";
            return SASL_BADPROT;
        }
        if (*p == '\x01') {
            if (p + 1 != e) {
                *why = "message has bytes after its end";
                return SASL_BADPROT;
            }
            return SASL_OK;
        }
        const char *k = p;
        while (p < e && is_alpha(*p)) ++p;
        if (p == k || p >= e || *p != '=') {
            *why = "message has a malformed key";
            return SASL_BADPROT;
        }
        // key and the value are views into the message. An empty value is passed on, and the
        // visitor decides whether to accept it.
        Span key{k, static_cast<unsigned>(p - k)};
        const char *v = ++p;
        while (p < e && *p != '\x01') {
            if (!value_char(*p)) {
                *why = "message has a malformed value";
                return SASL_BADPROT;
            }
            ++p;
        }
        if (p >= e) {
            *why = "message has an unterminated value";
            return SASL_BADPROT;
        }
        // A visitor that returns anything but SASL_OK stops the walk, and its code is returned as
        // it is. It must then set *why itself if there is a reason to report, as this function
        // doesn't.
        int r = visit(key, Span{v, static_cast<unsigned>(p - v)});
        if (r != SASL_OK) return r;
        ++p;
    }
}

// Key names are compared with regard to case: "auth" is known, "Auth" is not and is passed over
// like any other unknown key.
bool key_is(Span k, const char *name) noexcept {
    return std::strlen(name) == k.n &&
           std::memcmp(k.p, name, k.n) == 0;  // cmp-ok: JSON member names
}

// "Bearer" 1*SP b64token
bool bearer(Span value, Span *token) noexcept {
    static const char scheme[] = "bearer";
    // Seven bytes are the six letters and one space. The check keeps the reads of value.p[0] to
    // value.p[6] in range.
    if (value.n < 7) return false;
    for (unsigned i = 0; i < 6; ++i)
        if ((value.p[i] | 0x20) != scheme[i]) return false;
    // The scheme is matched without regard to case: setting bit 0x20 turns B into b, and each
    // letter of scheme has that bit set already.
    unsigned i = 6;
    if (value.p[i] != ' ') return false;
    while (i < value.n && value.p[i] == ' ') ++i;
    unsigned start = i;
    while (i < value.n) {
        char c = value.p[i];
        if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
              c == '~' || c == '+' || c == '/'))
            break;
        ++i;
    }
    // At least one token character must come before any '=' padding, so a value of padding alone
    // is refused.
    if (i == start) return false;
    while (i < value.n && value.p[i] == '=') ++i;
    // Anything after the padding, such as a trailing space or a second word, makes the value
    // invalid.
    if (i != value.n) return false;
    *token = {value.p + start, value.n - start};
    return true;
}

}  // namespace

// Reads a GS2 header, a ^A and then the pairs. token, host and port become views into msg, so msg
// must outlive out, while the authorization id is unescaped into out's own buffer. On an error out
// may be partly filled.
int parse_oauthbearer(Span msg, ClientMessage *out, const char **why) noexcept {
    const char *p = msg.p, *e = msg.p + msg.n;
    if (msg.n > kMaxMessage) {
        *why = "message is too long";
        return SASL_BADPROT;
    }
    gs2::Header h;
    int r = gs2::parse_header(p, msg.n, &h, why);
    if (r != SASL_OK) return r;
    // The flag p means the client demands channel binding, which this mechanism doesn't offer, so
    // going on would ignore that demand.
    if (h.flag == 'p') {
        *why = gs2::kNoChannelBinding;
        return SASL_BADPROT;
    }
    if (h.has_authzid) {
        // The key-value separator may not hide in the authorization id.
        if (std::memchr(h.authzid.p, '\x01', h.authzid.n)) {
            *why = gs2::kForbidden;
            return SASL_BADPROT;
        }
        // Room is taken for the escaped length, and set_size then records the length that unescape
        // reports.
        char *id = out->authzid.room(h.authzid.n);
        if (!id) return SASL_NOMEM;
        out->authzid.set_size(gs2::unescape(h.authzid, id));
        out->has_authzid = true;
    }
    p += h.len;
    if (p >= e || *p != '\x01') {
        *why = "GS2 header is not followed by a separator";
        return SASL_BADPROT;
    }
    ++p;
    bool have_auth = false;
    r = parse_pairs(
        p, e,
        [&](Span k, Span v) noexcept {
            if (key_is(k, "auth")) {
                // have_auth is tested first, so a second auth value is refused before bearer could
                // replace the token already found.
                if (have_auth || !bearer(v, &out->token)) {
                    *why =
                        have_auth ? "message has two auth values" : "auth value is no bearer token";
                    return SASL_BADPROT;
                }
                have_auth = true;
            } else if (key_is(k, "host")) {
                out->host = v;
            } else if (key_is(k, "port")) {
                out->port = v;
            }
            return SASL_OK;
        },
        why);
    if (r != SASL_OK) return r;
    if (!have_auth) {
        *why = "message has no auth value";
        return SASL_BADPROT;
    }
    return SASL_OK;
}

// Like parse_oauthbearer but without a GS2 header: the user pair supplies the authorization id and
// is required. The pairs may come in either order.
int parse_xoauth2(Span msg, ClientMessage *out, const char **why) noexcept {
    if (msg.n > kMaxMessage) {
        *why = "message is too long";
        return SASL_BADPROT;
    }
    bool have_auth = false, have_user = false;
    int r = parse_pairs(
        msg.p, msg.p + msg.n,
        [&](Span k, Span v) noexcept {
            if (key_is(k, "auth")) {
                if (have_auth || !bearer(v, &out->token)) {
                    *why =
                        have_auth ? "message has two auth values" : "auth value is no bearer token";
                    return SASL_BADPROT;
                }
                have_auth = true;
            } else if (key_is(k, "user")) {
                if (have_user || v.n == 0) {
                    *why = have_user ? "message has two user values" : "user value is empty";
                    return SASL_BADPROT;
                }
                // The user is appended, not assigned, so out->authzid must come in empty.
                if (!out->authzid.append(v)) return SASL_NOMEM;
                have_user = out->has_authzid = true;
            }
            return SASL_OK;
        },
        why);
    if (r != SASL_OK) return r;
    if (!have_user) {
        *why = "message has no user value";
        return SASL_BADPROT;
    }
    if (!have_auth) {
        *why = "message has no auth value";
        return SASL_BADPROT;
    }
    return SASL_OK;
}

bool build_oauthbearer(Buf *out, const char *authzid, const char *host, const char *port,
                       const char *token, unsigned tokenlen) noexcept {
    out->reset();
    // A null authzid becomes a zero-length span, so that strlen is not called on a null pointer.
    Span id{authzid, authzid ? static_cast<unsigned>(std::strlen(authzid)) : 0};
    char *header = out->room(gs2::header_size('n', {}, id));
    if (!header) return false;
    out->set_size(gs2::write_header('n', {}, id, header));
    if (!out->append_char('\x01')) return false;
    // A null or empty host is left out altogether, and so is such a port. The first append that
    // fails ends the chain and the function returns false.
    if (host && *host && !(out->append("host=") && out->append(host) && out->append_char('\x01')))
        return false;
    if (port && *port && !(out->append("port=") && out->append(port) && out->append_char('\x01')))
        return false;
    // The first ^A ends the auth pair and the second is the empty pair that parse_pairs requires
    // at the end of a message.
    return out->append("auth=Bearer ") && out->append(token, tokenlen) && out->append("\x01\x01");
}

bool build_xoauth2(Buf *out, const char *user, const char *token, unsigned tokenlen) noexcept {
    out->reset();
    // The ^A and "auth" must stay separate literals. A hex escape takes in every hex digit that
    // follows it, so "\x01auth" would begin with the single character 0x1A and lose the a.
    return out->append("user=") && out->append(user) &&
           out->append(
               "\x01"
               "auth=Bearer ") &&
           out->append(token, tokenlen) && out->append("\x01\x01");
}

// Succeeds only if the challenge is a JSON object with exactly one status member, a string that
// fits in max with its terminator. On false the contents of out mean nothing.
bool error_status(Span challenge, char *out, unsigned max) noexcept {
    JValue root, status;
    return json_parse(challenge.p, challenge.n, &root) && root.type == JType::Object &&
           json_member(root, "status", &status) == 1 && json_string(status, out, max, nullptr);
}

// ---- keys ----

namespace {

// "prime256v1" is the only curve taken.
bool is_p256(EVP_PKEY *k) noexcept {
    char group[64];
    size_t len = 0;
    return EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                          &len) == 1 &&
           std::strcmp(group, "prime256v1") == 0;  // cmp-ok: curve names
}

EVP_PKEY *pkey_from(const char *type, OSSL_PARAM_BLD *bld) noexcept {
    EVP_PKEY *k = nullptr;
    // The parameters are built from values that the builder may hold by reference. The caller's
    // numbers and byte arrays must therefore stay alive until this function returns. bld remains
    // the caller's to free.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr) : nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params) != 1)
        k = nullptr;
    // Both free functions accept null, so one exit serves every failure above.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return k;
}

// The base64url member name of a JWK, decoded into out.
bool jwk_bytes(JValue jwk, const char *name, unsigned char *out, unsigned max,
               unsigned *len) noexcept {
    JValue v;
    char text[2048];
    unsigned n = 0;
    // An absent, repeated, empty or non-string member fails, and so does one whose decoded form
    // exceeds max. A true result thus means *len is at least 1.
    bool ok = json_member(jwk, name, &v) == 1 && json_string(v, text, sizeof text, &n) && n > 0 &&
              b64url_decode({text, n}, out, max, len) && *len > 0;
    velkor::secure_wipe(text, sizeof text);  // the text of a symmetric key is the key
    return ok;
}

}  // namespace

// The set owns pkey and mac of its first count_ entries. Only those are freed, so an entry must be
// complete before it is counted.
void KeySet::clear() noexcept {
    for (unsigned i = 0; i < count_; ++i) {
        EVP_PKEY_free(keys_[i].pkey);
        EVP_MAC_CTX_free(keys_[i].mac);
        keys_[i].secret.reset();
    }
    count_ = 0;
}

int KeySet::load(const char *text, unsigned len, const char **why) noexcept {
    // The old keys go before the new text is read, so a failed load leaves an empty set, not the
    // previous one.
    clear();
    const char *p = ws(text, text + len);
    int r;
    // The first byte that isn't white space selects JWKS. PEM files may have text before the first
    // key, so their marker is looked for anywhere. memmem takes a length, as text need not be
    // NUL-terminated.
    if (p < text + len && *p == '{') {
        r = load_jwks(text, len, why);
    } else if (memmem(text, len, "-----BEGIN", 10)) {
        r = load_pem(text, len, why);
    } else {
        *why = "key file is neither PEM nor JWKS";
        return SASL_FAIL;
    }
    // Loading can succeed without a key, for instance when each JWK is for encryption and add_jwk
    // passes it over. A set that can verify nothing is reported as an error.
    if (r == SASL_OK && count_ == 0) {
        *why = "key file holds no usable key";
        r = SASL_FAIL;
    }
    // Keys read before the failure are dropped too, so a set holds a whole file or nothing.
    if (r != SASL_OK) clear();
    // Finding the end of a PEM file makes libcrypto queue an error even on success. Left there, it
    // could be taken for the failure of a later call on this thread.
    ERR_clear_error();
    return r;
}

int KeySet::load_file(const char *path, const char **why) noexcept {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot open the key file";
        return SASL_FAIL;
    }
    struct stat st;
    // The checks use the open descriptor, not the path, so they concern the very file that is read
    // even if the path is replaced meanwhile. The size limit also keeps the narrowing to unsigned
    // below exact.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > static_cast<off_t>(kMaxKeyFile)) {
        close(fd);
        *why = "key file is empty, too large or not a regular file";
        return SASL_FAIL;
    }
    auto size = static_cast<unsigned>(st.st_size);
    velkor::SecretBlock block(velkor::Allocator{utils_->malloc, utils_->free});
    if (!block.allocate(size)) {
        close(fd);
        return SASL_NOMEM;
    }
    char *buf = reinterpret_cast<char *>(block.data());
    unsigned got = 0;
    // read may return fewer bytes than asked, hence the loop. An error and an early end both break
    // out, and the comparison of got with size turns either into a failure.
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n <= 0) break;
        got += static_cast<unsigned>(n);
    }
    close(fd);
    int r;
    if (got != size) {
        *why = "cannot read the key file";
        r = SASL_FAIL;
    } else {
        r = load(buf, size, why);
    }
    return r;
}

int KeySet::load_pem(const char *text, unsigned len, const char **why) noexcept {
    BIO *bio = BIO_new_mem_buf(text, static_cast<int>(len));
    if (!bio) return SASL_NOMEM;
    int r = SASL_OK;
    // The loop ends when libcrypto finds no further public key. Each key returned belongs to this
    // function until it is stored in keys_, so the two error branches free it.
    while (EVP_PKEY *k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr)) {
        KeyKind kind;
        if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) {
            kind = KeyKind::Rsa;
        } else if (EVP_PKEY_get_base_id(k) == EVP_PKEY_EC && is_p256(k)) {
            kind = KeyKind::Ec;
        } else {
            EVP_PKEY_free(k);
            *why = "PEM key is neither RSA nor P-256";
            r = SASL_FAIL;
            break;
        }
        if (count_ == kMaxKeys) {
            EVP_PKEY_free(k);
            *why = "key file holds too many keys";
            r = SASL_FAIL;
            break;
        }
        Key &key = keys_[count_++];
        key.kind = kind;
        key.pkey = k;
        // PEM carries no key id. validate tries a key with an empty id for any token of its kind,
        // whatever kid the token names.
        key.kid[0] = '\0';
        key.mac = nullptr;
    }
    BIO_free(bio);
    return r;
}

int KeySet::load_jwks(const char *text, unsigned len, const char **why) noexcept {
    JValue root, keys, jwk;
    // json_next relies on the document having been checked whole, so the full parse comes first.
    if (!json_parse(text, len, &root) || root.type != JType::Object ||
        json_member(root, "keys", &keys) != 1 || keys.type != JType::Array) {
        *why = "JWKS document is malformed";
        return SASL_FAIL;
    }
    unsigned pos = 0;
    while (json_next(keys, &pos, nullptr, &jwk)) {
        if (jwk.type != JType::Object) {
            *why = "JWKS key is no object";
            return SASL_FAIL;
        }
        int r = add_jwk(jwk, why);
        if (r != SASL_OK) return r;
    }
    return SASL_OK;
}

// One JWK; keys for other uses and algorithms are passed over.
int KeySet::add_jwk(JValue jwk, const char **why) noexcept {
    JValue v;
    // A key without a use member is taken. One with another use is skipped with SASL_OK, so a
    // provider's encryption keys don't make the whole file fail.
    if (json_member(jwk, "use", &v) == 1 && !json_string_eq(v, "sig")) return SASL_OK;
    Key key;
    if (json_member(jwk, "kid", &v) == 1 && !json_string(v, key.kid, sizeof key.kid, nullptr)) {
        *why = "JWKS key id is malformed or too long";
        return SASL_FAIL;
    }
    const char *alg = nullptr;
    if (json_member(jwk, "kty", &v) != 1) {
        *why = "JWKS key has no type";
        return SASL_FAIL;
    }
    if (json_string_eq(v, "RSA")) {
        key.kind = KeyKind::Rsa;
        alg = "RS256";
    } else if (json_string_eq(v, "EC")) {
        key.kind = KeyKind::Ec;
        alg = "ES256";
        // Other curves are skipped, not refused, because ES256 is defined for P-256 alone and a
        // key set may hold several curves.
        if (json_member(jwk, "crv", &v) != 1 || !json_string_eq(v, "P-256")) return SASL_OK;
    } else if (json_string_eq(v, "oct")) {
        key.kind = KeyKind::Hmac;
        alg = "HS256";
    } else {
        return SASL_OK;
    }
    // alg is optional in a JWK, but if it is there it must be the one algorithm used here for this
    // key type. An RSA key marked RS512 is passed over.
    if (json_member(jwk, "alg", &v) == 1 && !json_string_eq(v, alg)) return SASL_OK;
    // The limit is checked after the skips, so keys that are passed over don't count towards it.
    if (count_ == kMaxKeys) {
        *why = "key file holds too many keys";
        return SASL_FAIL;
    }

    // 1024 bytes hold an RSA modulus of up to 8192 bits. A larger one makes jwk_bytes fail.
    unsigned char a[1024], b[1024];
    unsigned alen = 0, blen = 0;
    if (key.kind == KeyKind::Hmac) {
        if (!jwk_bytes(jwk, "k", a, sizeof a, &alen)) {
            *why = "JWKS symmetric key is malformed";
            return SASL_FAIL;
        }
        key.secret = velkor::SecretBlock(velkor::Allocator{utils_->malloc, utils_->free});
        bool copied = key.secret.assign(a, alen);
        // The stack copy is wiped before the result is tested, so it is gone on both paths.
        velkor::secure_wipe(a, alen);
        if (!copied) return SASL_NOMEM;
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        key.mac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        // The context holds its own reference to the algorithm, so this one can be released at
        // once, whether or not the context was made.
        EVP_MAC_free(mac);
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        // The context is keyed once here. verify_hs256 then copies it for each token instead of
        // setting up the key again.
        if (!key.mac || EVP_MAC_init(key.mac, key.secret.data(), key.secret.size(), params) != 1) {
            EVP_MAC_CTX_free(key.mac);
            *why = "cannot set up HMAC-SHA256";
            return SASL_FAIL;
        }
        keys_[count_++] = std::move(key);
        return SASL_OK;
    }

    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    if (!bld) return SASL_NOMEM;
    BIGNUM *n = nullptr, *e = nullptr;
    bool ok = false;
    if (key.kind == KeyKind::Rsa) {
        // Only n and e are read, so a JWK that also holds private members still yields a public
        // key. The && chain stops at the first failure, and n and e start as null so that the
        // cleanup below fits every exit.
        ok = jwk_bytes(jwk, "n", a, sizeof a, &alen) && jwk_bytes(jwk, "e", b, sizeof b, &blen) &&
             (n = BN_bin2bn(a, static_cast<int>(alen), nullptr)) &&
             (e = BN_bin2bn(b, static_cast<int>(blen), nullptr)) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
             (key.pkey = pkey_from("RSA", bld));
    } else {
        unsigned char point[65];
        // 0x04 marks an uncompressed point: one byte, then 32 bytes of x and 32 of y, 65 in all.
        point[0] = 0x04;
        // Each coordinate must have its full 32 bytes, leading zeros included. A shorter one would
        // shift the bytes within point.
        ok = jwk_bytes(jwk, "x", a, sizeof a, &alen) && alen == 32 &&
             jwk_bytes(jwk, "y", b, sizeof b, &blen) && blen == 32;
        if (ok) {
            std::memcpy(point + 1, a, 32);
            std::memcpy(point + 33, b, 32);
            ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                                 0) == 1 &&
                 OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point,
                                                  sizeof point) == 1 &&
                 (key.pkey = pkey_from("EC", bld));
        }
    }
    // The numbers are freed only now because the builder refers to them until pkey_from has run.
    // BN_free accepts null, so the EC path may pass through here too.
    BN_free(n);
    BN_free(e);
    OSSL_PARAM_BLD_free(bld);
    if (!ok) {
        *why = key.kind == KeyKind::Rsa ? "JWKS RSA key is malformed" : "JWKS EC key is malformed";
        return SASL_FAIL;
    }
    keys_[count_++] = std::move(key);
    return SASL_OK;
}

// ---- token validation ----

namespace {

// Checks a SHA-256 signature over data. For RSA keys the default padding is PKCS #1 v1.5, which
// RS256 calls for; for EC keys the signature must be in DER form, which verify_es256 prepares.
bool verify_digest(EVP_PKEY *k, const unsigned char *sig, size_t siglen, const char *data,
                   unsigned n) noexcept {
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    bool ok =
        c && EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, k) == 1 &&
        EVP_DigestVerify(c, sig, siglen, reinterpret_cast<const unsigned char *>(data), n) == 1;
    EVP_MD_CTX_free(c);
    return ok;
}

// ES256 signatures are r || s; libcrypto takes DER.
bool verify_es256(EVP_PKEY *k, const unsigned char *sig, unsigned siglen, const char *data,
                  unsigned n) noexcept {
    // Each half is 32 bytes for P-256. The exact length also keeps the two reads below within sig.
    if (siglen != 64) return false;
    ECDSA_SIG *s = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(sig, 32, nullptr), *ss = BN_bin2bn(sig + 32, 32, nullptr);
    if (!s || !r || !ss) {
        ECDSA_SIG_free(s);
        BN_free(r);
        BN_free(ss);
        return false;
    }
    // From here s owns r and ss, so freeing s frees all three. Before this call they have to be
    // freed one by one, as the branch above does.
    ECDSA_SIG_set0(s, r, ss);
    unsigned char der[80];
    unsigned char *pp = der;
    // The first call only measures and the second writes. For 32-byte halves the DER form needs at
    // most 2 + 2 * (2 + 33) = 72 bytes, so der has room. i2d moves pp forward, which is why der
    // itself isn't passed.
    int dl = i2d_ECDSA_SIG(s, nullptr) <= static_cast<int>(sizeof der) ? i2d_ECDSA_SIG(s, &pp) : -1;
    ECDSA_SIG_free(s);
    return dl > 0 && verify_digest(k, der, static_cast<size_t>(dl), data, n);
}

bool verify_hs256(const Key &k, const unsigned char *sig, unsigned siglen, const char *data,
                  unsigned n) noexcept {
    if (siglen != 32) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t mdlen = 0;
    // Work is done on a copy, so the keyed context in the key set stays as it was and can serve
    // the next token.
    EVP_MAC_CTX *c = EVP_MAC_CTX_dup(k.mac);
    // A null key tells libcrypto to start again with the key already in the context.
    bool ok = c && EVP_MAC_init(c, nullptr, 0, nullptr) == 1 &&
              EVP_MAC_update(c, reinterpret_cast<const unsigned char *>(data), n) == 1 &&
              EVP_MAC_final(c, md, &mdlen, sizeof md) == 1 && mdlen == 32 &&
              velkor::secure_equal(md, sig, 32);
    EVP_MAC_CTX_free(c);
    return ok;
}

// A decoded JSON segment of the token (claims, not secrets), on the stack or
// through the allocator.
class Segment {
  public:
    explicit Segment(const sasl_utils_t *utils) noexcept : utils_(utils) {}
    ~Segment() {
        if (p_ && p_ != small_) utils_->free(p_);
    }
    Segment(const Segment &) = delete;
    Segment &operator=(const Segment &) = delete;
    // Decode and parse, picking the members names; Malformed or NoMemory on failure.
    Verdict decode(Span in, const char *const *names, unsigned count, JValue *out) noexcept {
        // 0 stands for an empty segment and for an impossible length alike, and neither can hold a
        // JSON object.
        unsigned need = b64url_size(in.n);
        if (need == 0) return Verdict::Malformed;
        cap_ = need + 4;  // room for the decoder's wide stores
        // An object decodes one segment only: a second call would overwrite p_ without freeing it.
        // The picked values point into this buffer, so the Segment must outlive them.
        p_ = cap_ <= sizeof small_ ? small_ : static_cast<char *>(utils_->malloc(cap_));
        if (!p_) return Verdict::NoMemory;
        unsigned n = 0;
        if (!b64url_decode(in, reinterpret_cast<unsigned char *>(p_), cap_, &n) ||
            !json_parse_pick(p_, n, names, count, out))
            return Verdict::Malformed;
        return Verdict::Ok;
    }

  private:
    const sasl_utils_t *utils_;
    char *p_ = nullptr;
    unsigned cap_ = 0;
    // With the four spare bytes this holds 1020 decoded bytes, that is a segment of 1360
    // characters.
    char small_[1024];  // most segments fit: no allocation
};

// A user name as the token must carry it: no white space at either end
// (canonicalisation would trim it, and " alice " would log in as alice) and
// no control character anywhere.
bool plain_user_name(const char *user, unsigned len) noexcept {
    // Covers the space and the range from tab to CR. Bytes from 0x80 up are not looked at, so
    // UTF-8 names pass.
    auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    // len must be at least 1, or user[len - 1] would lie before the buffer. validate refuses an
    // empty name before it calls this.
    if (space(static_cast<unsigned char>(user[0])) ||
        space(static_cast<unsigned char>(user[len - 1])))
        return false;
    for (unsigned i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(user[i]);
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

const char *verdict_text(Verdict v) noexcept {
    switch (v) {
        case Verdict::Ok: return "token is valid";
        case Verdict::Malformed: return "token is malformed";
        case Verdict::AlgNone: return "unsigned tokens (\"alg\":\"none\") are refused";
        case Verdict::AlgUnsupported: return "token signature algorithm is not supported";
        case Verdict::NoKey: return "no key for the token's algorithm and key id";
        case Verdict::BadSignature: return "token signature does not verify";
        case Verdict::NoExpiry: return "token has no expiry time";
        case Verdict::Expired: return "token has expired";
        case Verdict::NotYetValid: return "token is not valid yet";
        case Verdict::IssuedInFuture: return "token was issued in the future";
        case Verdict::WrongIssuer: return "token has the wrong issuer";
        case Verdict::WrongAudience: return "token is not meant for this audience";
        case Verdict::MissingClaim: return "token lacks the user name claim";
        case Verdict::BadUserName:
            return "token's user name has white space at an end or a control character";
        case Verdict::NoMemory: return "out of memory checking the token";
    }
    return "token is invalid";
}

// Splits the token, reads the header, verifies the signature and only then parses the claims, so
// no claim is acted on before it is known to be signed. user counts as the token's name only when
// the result is Ok; some failures come after it is written.
Verdict validate(const sasl_utils_t *utils, const KeySet &keys, const Policy &policy,
                 const char *token, unsigned len, char *user, unsigned usermax,
                 unsigned *userlen) noexcept {
    if (!token || len > kMaxMessage) return Verdict::Malformed;
    // Only the first two dots split the token. A third would fall in the signature segment, where
    // the base64url decoder refuses it.
    const char *d1 = static_cast<const char *>(std::memchr(token, '.', len));
    const char *d2 = d1 ? static_cast<const char *>(
                              std::memchr(d1 + 1, '.', len - static_cast<unsigned>(d1 + 1 - token)))
                        : nullptr;
    if (!d2) return Verdict::Malformed;
    Span hs{token, static_cast<unsigned>(d1 - token)};
    Span ps{d1 + 1, static_cast<unsigned>(d2 - d1 - 1)};
    Span ss{d2 + 1, static_cast<unsigned>(token + len - d2 - 1)};

    Segment header(utils);
    static const char *const kHeader[] = {"alg", "kid", "crit"};
    JValue h[3];
    Verdict v = header.decode(hs, kHeader, 3, h);
    if (v != Verdict::Ok) return v;
    const JValue &alg = h[0], &kid = h[1];
    if (alg.type != JType::String) return Verdict::Malformed;
    // crit lists header extensions that a receiver must understand. None are handled here, so its
    // mere presence is enough to refuse the token.
    if (h[2].type != JType::None) return Verdict::AlgUnsupported;
    KeyKind kind;
    if (json_string_eq(alg, "RS256"))
        kind = KeyKind::Rsa;
    else if (json_string_eq(alg, "ES256"))
        kind = KeyKind::Ec;
    else if (json_string_eq(alg, "HS256"))
        kind = KeyKind::Hmac;
    else if (json_string_eq(alg, "none") || json_string_eq(alg, "None") ||
             json_string_eq(alg, "NONE"))
        return Verdict::AlgNone;
    else
        return Verdict::AlgUnsupported;
    char kidtext[kMaxKid + 1] = "";
    const bool haskid = kid.type != JType::None;
    // kid must be a string of at most kMaxKid bytes. Anything else is malformed, rather than being
    // treated as absent, which would widen the choice of keys.
    if (haskid && !json_string(kid, kidtext, sizeof kidtext, nullptr)) return Verdict::Malformed;

    unsigned char sig[1024];
    unsigned siglen = 0;
    // 1024 bytes match the largest RSA modulus that add_jwk takes. A longer signature can't belong
    // to such a key and is reported as not verifying.
    if (ss.n == 0 || !b64url_decode(ss, sig, sizeof sig, &siglen)) return Verdict::BadSignature;

    // Only keys of the algorithm's own kind are tried: an RSA or EC key is
    // never taken as an HMAC secret.
    const unsigned signedlen = static_cast<unsigned>(d2 - token);
    bool tried = false, verified = false;
    for (unsigned i = 0; i < keys.count() && !verified; ++i) {
        const Key &k = keys.key(i);
        if (k.kind != kind) continue;
        // A key is skipped only when both sides name an id and the ids differ. If either has none,
        // the signature decides, and several keys may be tried in turn.
        if (haskid && k.kid[0] && std::strcmp(k.kid, kidtext) != 0)
            continue;  // cmp-ok: public key ids
        tried = true;
        switch (kind) {
            case KeyKind::Rsa:
                verified = verify_digest(k.pkey, sig, siglen, token, signedlen);
                break;
            case KeyKind::Ec: verified = verify_es256(k.pkey, sig, siglen, token, signedlen); break;
            case KeyKind::Hmac: verified = verify_hs256(k, sig, siglen, token, signedlen); break;
        }
    }
    if (tried && !verified) ERR_clear_error();  // failed checks leave libcrypto errors queued
    // tried tells apart the case where no key fits from the case where a fitting key refused the
    // signature, so the verdict can point to the key file or to the token.
    if (!tried) return Verdict::NoKey;
    if (!verified) return Verdict::BadSignature;

    Segment payload(utils);
    const char *claim = policy.user_claim && *policy.user_claim ? policy.user_claim : "sub";
    const char *const names[] = {"exp", "nbf", "iss", "aud", claim, "iat"};
    JValue c[6];
    v = payload.decode(ps, names, 6, c);
    if (v != Verdict::Ok) return v;
    long long exp = 0, nbf = 0, iat = 0;
    // An absent exp and one that isn't a usable number get the same verdict, so a token without a
    // time limit is not accepted.
    if (!json_number(c[0], &exp)) return Verdict::NoExpiry;
    // skew allows for clocks that differ. With exp 1000 and skew 60 a token is good up to and
    // including 1060 and expired at 1061.
    if (policy.now > exp + policy.skew) return Verdict::Expired;
    if (c[1].type != JType::None && !json_number(c[1], &nbf)) return Verdict::Malformed;
    // Here the skew works the other way: with nbf 1000 and skew 60 the token is accepted from 940
    // on. nbf and iat are optional, but a malformed one is refused, not ignored.
    if (c[1].type != JType::None && policy.now + policy.skew < nbf) return Verdict::NotYetValid;
    if (c[5].type != JType::None && !json_number(c[5], &iat)) return Verdict::Malformed;
    if (c[5].type != JType::None && policy.now + policy.skew < iat) return Verdict::IssuedInFuture;
    // The issuer is checked only if the policy names one. A token without iss then fails, as a
    // value of type None equals no text.
    if (policy.issuer && *policy.issuer && !json_string_eq(c[2], policy.issuer))
        return Verdict::WrongIssuer;
    if (policy.audience && *policy.audience) {
        bool match = false;
        // aud may be one string or an array of them, and one matching entry is enough. Entries
        // that aren't strings simply don't match.
        if (c[3].type == JType::Array) {
            unsigned pos = 0;
            JValue a;
            while (!match && json_next(c[3], &pos, nullptr, &a))
                match = json_string_eq(a, policy.audience);
        } else {
            match = json_string_eq(c[3], policy.audience);
        }
        if (!match) return Verdict::WrongAudience;
    }
    unsigned ulen = 0;
    // An absent claim, a value that isn't a string, an empty name, an embedded NUL and a name too
    // long for usermax all give this verdict. A long name is refused, not cut short, since a
    // shortened one could be another user's.
    if (!json_string(c[4], user, usermax, &ulen) || ulen == 0) return Verdict::MissingClaim;
    if (!plain_user_name(user, ulen)) return Verdict::BadUserName;
    if (userlen) *userlen = ulen;
    return Verdict::Ok;
}

}  // namespace oauth
