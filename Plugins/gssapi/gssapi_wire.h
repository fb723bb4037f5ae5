// gssapi_wire.h -- the parts of the GSSAPI and GS2-KRB5 messages that need
// no GSS-API context: the GS2 header (parsed and built), the mechanism token
// header of an initial context token, and the reassembly of the security
// layer's length-prefixed packets from a stream that arrives in pieces.
// No allocation and no GSS-API call, so they can be driven on their own.
#pragma once

#include <cstddef>
#include <cstring>

#include <velkor/sasl.h>

namespace gssapi_wire {

// Kerberos V5 mechanism 1.2.840.113554.1.2.2, DER-encoded.
inline constexpr unsigned char kKrb5Oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};

// ---- GS2 header: [F,] (n|y) , [a=authzid] , token ----

struct Gs2Message {
    bool nonstd = false;           // "F,": the token keeps its mechanism header
    const char *header = nullptr;  // the header after "F,", up to the token
    unsigned headerlen = 0;
    const char *authzid = nullptr;  // escaped, as sent (nullptr: none)
    unsigned authzidlen = 0;
    const char *token = nullptr;
    unsigned tokenlen = 0;
};

// Whether an escaped authorisation id is well formed: no NUL, no ',', and
// '=' only in "=2C" and "=3D".
inline bool saslname_ok(const char *s, unsigned len) noexcept {
    for (unsigned i = 0; i < len; ++i) {
        if (s[i] == '\0' || s[i] == ',') return false;
        if (s[i] == '=') {
            if (len - i < 3 ||
                !((s[i + 1] == '2' && s[i + 2] == 'C') || (s[i + 1] == '3' && s[i + 2] == 'D')))
                return false;
            i += 2;
        }
    }
    return true;
}

// Split the client's first GS2-KRB5 message; SASL_BADPROT with the reason.
inline int parse_gs2(const char *in, unsigned inlen, Gs2Message *m, const char **why) noexcept {
    *m = Gs2Message{};
    if (inlen == 0) return *why = "client sent no GS2 message", SASL_BADPROT;
    const char *p = in, *end = in + inlen;
    m->nonstd = inlen >= 2 && p[0] == 'F' && p[1] == ',';
    if (m->nonstd) p += 2;
    m->header = p;
    if (end - p < 2 || (p[0] != 'n' && p[0] != 'y') || p[1] != ',') {
        if (end - p >= 2 && p[0] == 'p' && p[1] == '=')
            return *why = "channel binding is not supported here", SASL_BADPROT;
        return *why = "malformed GS2 header", SASL_BADPROT;
    }
    p += 2;
    const char *comma =
        static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    if (!comma) return *why = "malformed GS2 header", SASL_BADPROT;
    if (comma > p) {
        if (comma - p < 3 || p[0] != 'a' || p[1] != '=' ||
            !saslname_ok(p + 2, static_cast<unsigned>(comma - p - 2)))
            return *why = "malformed GS2 authorisation id", SASL_BADPROT;
        m->authzid = p + 2;
        m->authzidlen = static_cast<unsigned>(comma - p - 2);
    }
    m->token = comma + 1;
    m->tokenlen = static_cast<unsigned>(end - m->token);
    m->headerlen = static_cast<unsigned>(m->token - m->header);
    if (m->tokenlen == 0) return *why = "GS2 message carries no token", SASL_BADPROT;
    return SASL_OK;
}

// Decode a well-formed escaped authorisation id of len bytes into out
// (room for len + 1); returns the decoded length.
inline unsigned unescape_saslname(const char *s, unsigned len, char *out) noexcept {
    unsigned w = 0;
    for (unsigned i = 0; i < len; ++i) {
        if (s[i] == '=') {
            out[w++] = s[i + 1] == '2' ? ',' : '=';
            i += 2;
        } else {
            out[w++] = s[i];
        }
    }
    out[w] = '\0';
    return w;
}

// Size of the client's header "n,[a=id]," for the authorisation id (may be "").
inline unsigned gs2_header_size(const char *id) noexcept {
    unsigned need = *id ? 5 : 3;  // "n," ["a="] ","
    for (const char *p = id; *p; ++p) need += (*p == ',' || *p == '=') ? 3 : 1;
    return need;
}

// Write that header into out (gs2_header_size bytes); returns its length.
inline unsigned write_gs2_header(const char *id, char *out) noexcept {
    char *w = out;
    *w++ = 'n';
    *w++ = ',';
    if (*id) {
        *w++ = 'a';
        *w++ = '=';
        for (const char *p = id; *p; ++p) {
            if (*p == ',' || *p == '=') {
                std::memcpy(w, *p == ',' ? "=2C" : "=3D", 3);
                w += 3;
            } else {
                *w++ = *p;
            }
        }
    }
    *w++ = ',';
    return static_cast<unsigned>(w - out);
}

// ---- the mechanism token header (0x60, DER length, the Kerberos OID) ----

// Its length at the start of an initial context token; 0 when it is not there.
inline size_t token_header_len(const unsigned char *t, size_t len) noexcept {
    if (len < 2 || t[0] != 0x60) return 0;
    size_t pos = 2, body = t[1];
    if (t[1] & 0x80) {
        unsigned n = t[1] & 0x7f;
        if (n == 0 || n > 4 || len < 2 + n) return 0;
        body = 0;
        for (unsigned i = 0; i < n; ++i) body = (body << 8) | t[2 + i];
        pos = 2 + n;
    }
    if (body != len - pos) return 0;
    if (len < pos + 2 + sizeof kKrb5Oid || t[pos] != 0x06 || t[pos + 1] != sizeof kKrb5Oid ||
        std::memcmp(t + pos + 2, kKrb5Oid, sizeof kKrb5Oid) !=
            0)  // cmp-ok: the mechanism's public OID
        return 0;
    return pos + 2 + sizeof kKrb5Oid;
}

// Longest such header: 0x60, five length bytes, 0x06, the OID's length and the OID.
inline constexpr unsigned kTokenHeaderMax = 1 + 5 + 2 + sizeof kKrb5Oid;

// The header to put in front of an inner token of innerlen bytes: written
// into out (kTokenHeaderMax bytes of room); returns its length.
inline unsigned write_token_header(size_t innerlen, unsigned char *out) noexcept {
    size_t body = 2 + sizeof kKrb5Oid + innerlen;
    unsigned w = 0;
    out[w++] = 0x60;
    if (body < 0x80) {
        out[w++] = static_cast<unsigned char>(body);
    } else {
        unsigned n = body > 0xFFFFFF ? 4 : body > 0xFFFF ? 3 : body > 0xFF ? 2 : 1;
        out[w++] = static_cast<unsigned char>(0x80 | n);
        for (unsigned i = n; i > 0; --i)
            out[w++] = static_cast<unsigned char>(body >> (8 * (i - 1)));
    }
    out[w++] = 0x06;
    out[w++] = sizeof kKrb5Oid;
    std::memcpy(out + w, kKrb5Oid, sizeof kKrb5Oid);
    return w + static_cast<unsigned>(sizeof kKrb5Oid);
}

// ---- security-layer packets: a 4-byte big-endian length, then the packet ----

// Zeroed (as in a zeroed connection context): waiting for the first length.
struct PacketReader {
    unsigned char hdr[4];
    unsigned hdrlen;  // 4: the length is known and the body is being read
    unsigned need;    // length of the current packet
    unsigned have;    // body bytes read so far

    bool in_body() const noexcept { return hdrlen == 4; }
};

// Take length bytes from the input; true once the length is known (r.need;
// the caller checks it and makes room for the body).
inline bool read_length(PacketReader &r, const char **in, unsigned *inlen) noexcept {
    unsigned take = 4 - r.hdrlen < *inlen ? 4 - r.hdrlen : *inlen;
    std::memcpy(r.hdr + r.hdrlen, *in, take);
    r.hdrlen += take;
    *in += take;
    *inlen -= take;
    if (r.hdrlen < 4) return false;
    r.need = (static_cast<unsigned>(r.hdr[0]) << 24) | (static_cast<unsigned>(r.hdr[1]) << 16) |
             (static_cast<unsigned>(r.hdr[2]) << 8) | r.hdr[3];
    r.have = 0;
    return true;
}

// Take body bytes into body (r.need bytes of room); true once the packet is
// whole, and the reader then waits for the next length.
inline bool read_body(PacketReader &r, const char **in, unsigned *inlen, char *body) noexcept {
    unsigned take = r.need - r.have < *inlen ? r.need - r.have : *inlen;
    if (take) std::memcpy(body + r.have, *in, take);
    r.have += take;
    *in += take;
    *inlen -= take;
    if (r.have < r.need) return false;
    r.hdrlen = 0;
    return true;
}

}  // namespace gssapi_wire
