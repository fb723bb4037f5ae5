/* SPDX-License-Identifier: MIT */
// gssapi_wire.h -- the parts of the GSSAPI and GS2-KRB5 messages that need
// no GSS-API context: GS2-KRB5's first message (its GS2 header read by
// common/gs2.h), the mechanism token header of an initial context token,
// and the reassembly of the security layer's length-prefixed packets from a
// stream that arrives in pieces.  No allocation and no GSS-API call, so they
// can be driven on their own.
#pragma once

#include <cstddef>
#include <cstring>

#include <velkor/sasl.h>

#include "common/gs2.h"

namespace gssapi_wire {

// Kerberos V5 mechanism 1.2.840.113554.1.2.2, DER-encoded.
inline constexpr unsigned char kKrb5Oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};

// ---- GS2-KRB5's first message: ["F,"] GS2 header, token ----

struct Gs2Message {
    bool nonstd = false;           // "F,": the token keeps its mechanism header
    const char *header = nullptr;  // the GS2 header after "F,", up to the token
    unsigned headerlen = 0;
    bool has_authzid = false;
    mech::Span authzid;  // escaped, as sent
    const char *token = nullptr;
    unsigned tokenlen = 0;
};

// Split the client's first GS2-KRB5 message; SASL_BADPROT with the reason.
// Channel binding is refused.
inline int parse_gs2(const char *in, unsigned inlen, Gs2Message *m, const char **why) noexcept {
    *m = Gs2Message{};
    if (inlen == 0) return *why = "client sent no GS2 message", SASL_BADPROT;
    m->nonstd = inlen >= 2 && in[0] == 'F' && in[1] == ',';
    m->header = m->nonstd ? in + 2 : in;
    gs2::Header h;
    int r = gs2::parse_header(m->header, static_cast<unsigned>(in + inlen - m->header), &h, why);
    if (r != SASL_OK) return r;
    if (h.flag == 'p') return *why = gs2::kNoChannelBinding, SASL_BADPROT;
    m->headerlen = h.len;
    m->has_authzid = h.has_authzid;
    m->authzid = h.authzid;
    m->token = m->header + h.len;
    m->tokenlen = static_cast<unsigned>(in + inlen - m->token);
    if (m->tokenlen == 0) return *why = "GS2 message carries no token", SASL_BADPROT;
    return SASL_OK;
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
