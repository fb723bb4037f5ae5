// SPDX-License-Identifier: MIT
#include "common/gs2.h"

#include <cstring>

#include <velkor/sasl.h>

namespace gs2 {

namespace {

// Reads and writes the header in front of a client's first message, and the escaping of names
// inside it. parse_header walks the message from left to right and passes the authorization id to
// check_name; unescape may only be given a name that check_name accepted. For output, header_size
// and escaped_size give the exact room that write_header and escape then fill without checking.
// Refusals share one helper, which stores the reason if why is non-null and returns SASL_BADPROT.
int refuse(const char **why, const char *text) noexcept {
    if (why) *why = text;
    return SASL_BADPROT;
}

bool binding_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

// The end of the value that starts at p: the next ',' or end.
const char *value_end(const char *p, const char *end) noexcept {
    const char *comma =
        static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    return comma ? comma : end;
}

}  // namespace

// For "n,a=bob," the flag is 'n', the id's length is 7 - 2 - 2 = 3 and len is 8. The spans point
// into msg, which must outlive them. After a refusal, out may be partly filled.
int parse_header(const char *msg, unsigned len, Header *out, const char **why) noexcept {
    *out = Header{};
    const char *p = msg, *end = msg + len;
    if (len >= 2 && p[0] == 'p' && p[1] == '=') {
        const char *e = value_end(p + 2, end);
        out->binding = {p + 2, static_cast<unsigned>(e - p - 2)};
        if (out->binding.n == 0) return refuse(why, kBadBindingType);
        for (unsigned i = 0; i < out->binding.n; ++i)
            if (!binding_char(out->binding.p[i])) return refuse(why, kBadBindingType);
        // The type ran to the end of the message with no comma, so e + 1 would lie past the end.
        if (e == end) return refuse(why, kMalformed);
        out->flag = 'p';
        p = e + 1;
    } else {
        if (len < 2 || (p[0] != 'n' && p[0] != 'y') || p[1] != ',') return refuse(why, kBadFlag);
        out->flag = p[0];
        p += 2;
    }
    if (end - p >= 2 && p[0] == 'a' && p[1] == '=') {
        const char *e = value_end(p + 2, end);
        out->authzid = {p + 2, static_cast<unsigned>(e - p - 2)};
        if (out->authzid.n == 0) return refuse(why, kEmptyAuthzid);
        int r = check_name(out->authzid, why);
        if (r != SASL_OK) return r;
        out->has_authzid = true;
        p = e;
    }
    // The end is tested before the byte is read. This also refuses any text other than "a=" in the
    // id's place.
    if (p == end || *p != ',') return refuse(why, kMalformed);
    out->len = static_cast<unsigned>(p + 1 - msg);
    return SASL_OK;
}

int check_name(mech::Span name, const char **why) noexcept {
    if (name.n == 0) return refuse(why, kEmptyName);
    for (unsigned i = 0; i < name.n; ++i) {
        char c = name.p[i];
        if (c == ',' || c == '\0') return refuse(why, kForbidden);
        if (c == '=') {
            // An escape takes three bytes, so a shorter rest is refused before the digits are
            // read. The hex digit must be upper case: "=2c" is refused.
            if (name.n - i < 3 || !((name.p[i + 1] == '2' && name.p[i + 2] == 'C') ||
                                    (name.p[i + 1] == '3' && name.p[i + 2] == 'D')))
                return refuse(why, kBadEscape);
            i += 2;
        }
    }
    return SASL_OK;
}

unsigned unescape(mech::Span name, char *out) noexcept {
    unsigned w = 0;
    for (unsigned i = 0; i < name.n; ++i) {
        // Reads the following byte with no bounds check, relying on check_name. "a=2Cb" becomes
        // "a,b", length 3.
        if (name.p[i] == '=') {
            out[w++] = name.p[i + 1] == '2' ? ',' : '=';
            i += 2;
        } else {
            out[w++] = name.p[i];
        }
    }
    return w;
}

unsigned escaped_size(mech::Span name) noexcept {
    unsigned n = 0;
    for (unsigned i = 0; i < name.n; ++i) n += name.p[i] == ',' || name.p[i] == '=' ? 3 : 1;
    return n;
}

unsigned escape(mech::Span name, char *out) noexcept {
    char *w = out;
    for (unsigned i = 0; i < name.n; ++i) {
        char c = name.p[i];
        if (c == ',' || c == '=') {
            std::memcpy(w, c == ',' ? "=2C" : "=3D", 3);
            w += 3;
        } else {
            *w++ = c;
        }
    }
    return static_cast<unsigned>(w - out);
}

// Flag 'n' with the id "bob" gives 2 + (2 + 3) + 1 = 8. Any change here must be matched in
// write_header.
unsigned header_size(char flag, mech::Span binding, mech::Span authzid) noexcept {
    unsigned n = flag == 'p' ? 3 + binding.n : 2;   // "p=<type>," or "n,"
    if (authzid.n) n += 2 + escaped_size(authzid);  // "a=<id>"
    return n + 1;                                   // ","
}

unsigned write_header(char flag, mech::Span binding, mech::Span authzid, char *out) noexcept {
    char *w = out;
    if (flag == 'p') {
        std::memcpy(w, "p=", 2);
        // A default Span holds a null pointer, which memcpy should not be given even for zero
        // bytes.
        if (binding.n) std::memcpy(w + 2, binding.p, binding.n);
        w += 2 + binding.n;
    } else {
        *w++ = flag == 'y' ? 'y' : 'n';
    }
    *w++ = ',';
    if (authzid.n) {
        std::memcpy(w, "a=", 2);
        w += 2 + escape(authzid, w + 2);
    }
    *w++ = ',';
    return static_cast<unsigned>(w - out);
}

}  // namespace gs2
