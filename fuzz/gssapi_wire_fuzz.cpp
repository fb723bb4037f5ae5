// SPDX-License-Identifier: MIT
// gssapi_wire_fuzz.cpp -- the GSSAPI plug-in's context-free wire code on
// arbitrary bytes; the first byte picks the routine:
//   0  GS2-KRB5's first-message reader: accept or refuse with a reason; what
//      it accepts splits the message exactly, and the client's header builder
//      gives the same header again from the decoded authorization id;
//   1  the header builder: a message built from any id parses back to it;
//   2  the mechanism token header: found only where it is well formed, and
//      always found in front of any inner token it was written for;
//   3  the security-layer packet reader fed the stream in pieces of the
//      sizes the input gives, against a reading of the whole stream at once.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "gssapi/gssapi_wire.h"

namespace w = gssapi_wire;

namespace {

// What the GS2 header builder writes for the decoded authorization id.
std::string header_for(const std::string &id) {
    mech::Span span{id.data(), static_cast<unsigned>(id.size())};
    std::string h(gs2::header_size('n', {}, span), '\0');
    FUZZ_CHECK(gs2::write_header('n', {}, span, h.data()) == h.size());
    return h;
}

void gs2_parse(const char *msg, unsigned len) {
    w::Gs2Message m;
    const char *why = nullptr;
    int rc = w::parse_gs2(msg, len, &m, &why);
    FUZZ_CHECK(rc == SASL_OK || rc == SASL_BADPROT);
    if (rc != SASL_OK) {
        FUZZ_CHECK(why && *why);
        return;
    }
    FUZZ_CHECK(m.header == msg + (m.nonstd ? 2 : 0));
    FUZZ_CHECK(m.headerlen >= 3 && (m.header[0] == 'n' || m.header[0] == 'y') &&
               m.header[1] == ',');
    FUZZ_CHECK(m.header[m.headerlen - 1] == ',');
    FUZZ_CHECK(m.token == m.header + m.headerlen && m.tokenlen > 0 &&
               m.token + m.tokenlen == msg + len);
    std::string id;
    if (m.has_authzid) {
        FUZZ_CHECK(m.authzid.p == m.header + 4 && m.authzid.n > 0 &&
                   m.authzid.p + m.authzid.n == m.header + m.headerlen - 1);
        id.resize(m.authzid.n);
        id.resize(gs2::unescape(m.authzid, id.data()));
    } else {
        FUZZ_CHECK(m.headerlen == 3);
    }
    // The builder writes "n,": the rest of the header must come out the same.
    std::string again = header_for(id);
    FUZZ_CHECK(again.size() == m.headerlen &&
               again.compare(1, std::string::npos, m.header + 1, m.headerlen - 1) == 0);
}

void gs2_build(const std::string &input) {
    std::string id = input.substr(0, input.find('\0'));
    std::string token = id.size() < input.size() ? input.substr(id.size() + 1) : "";
    if (token.empty()) token = "t";
    std::string msg = header_for(id) + token;
    w::Gs2Message m;
    const char *why = nullptr;
    FUZZ_CHECK(w::parse_gs2(msg.data(), static_cast<unsigned>(msg.size()), &m, &why) == SASL_OK);
    FUZZ_CHECK(!m.nonstd && std::string(m.token, m.tokenlen) == token);
    FUZZ_CHECK(m.has_authzid == !id.empty());
    if (m.has_authzid) {
        std::string back(m.authzid.n, '\0');
        back.resize(gs2::unescape(m.authzid, back.data()));
        FUZZ_CHECK(back == id);
    }
}

void token_header(const unsigned char *data, size_t len) {
    size_t skip = w::token_header_len(data, len);
    FUZZ_CHECK(skip <= len);
    if (skip) {
        FUZZ_CHECK(data[0] == 0x60 && skip >= 2 + 2 + sizeof w::kKrb5Oid);
        FUZZ_CHECK(std::memcmp(data + skip - sizeof w::kKrb5Oid, w::kKrb5Oid, sizeof w::kKrb5Oid) ==
                   0);
    }
    unsigned char head[w::kTokenHeaderMax];
    unsigned headlen = w::write_token_header(len, head);
    FUZZ_CHECK(headlen <= sizeof head);
    std::vector<unsigned char> whole(head, head + headlen);
    whole.insert(whole.end(), data, data + len);
    FUZZ_CHECK(w::token_header_len(whole.data(), whole.size()) == headlen);
}

struct Reading {
    std::vector<std::string> packets;
    bool refused = false;
    size_t consumed = 0;  // bytes taken, up to and including a refused length
};

unsigned be32(const std::string &s, size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<unsigned char>(s[at + 3]);
}

// The whole stream at once: length, packet, length, packet, ...
Reading read_whole(const std::string &s, unsigned limit, size_t *last_end) {
    Reading r;
    size_t at = 0;
    while (s.size() - at >= 4) {
        unsigned need = be32(s, at);
        if (need == 0 || need > limit) {
            r.refused = true;
            r.consumed = at + 4;
            return r;
        }
        if (s.size() - at - 4 < need) break;
        r.packets.push_back(s.substr(at + 4, need));
        at += 4 + need;
    }
    *last_end = at;
    r.consumed = s.size();
    return r;
}

void packets(fuzz::Parts &parts) {
    const unsigned limit = (static_cast<unsigned>(parts.byte()) << 8) | parts.byte();
    const std::string sizes = parts.next();
    const std::string stream = parts.rest();
    size_t last_end = 0;
    const Reading want = read_whole(stream, limit, &last_end);

    Reading got;
    w::PacketReader reader{};
    std::vector<char> body;
    size_t at = 0, turn = 0;
    while (at < stream.size() && !got.refused) {
        unsigned piece = sizes.empty()
                             ? static_cast<unsigned>(stream.size())
                             : static_cast<unsigned char>(sizes[turn++ % sizes.size()]) % 97 + 1;
        if (piece > stream.size() - at) piece = static_cast<unsigned>(stream.size() - at);
        const char *in = stream.data() + at;
        unsigned inlen = piece;
        while (inlen > 0) {
            if (!reader.in_body()) {
                if (!w::read_length(reader, &in, &inlen)) break;
                if (reader.need == 0 || reader.need > limit) {
                    got.refused = true;
                    break;
                }
                body.assign(reader.need, '\0');
            }
            if (w::read_body(reader, &in, &inlen, body.data()))
                got.packets.emplace_back(body.data(), reader.need);
        }
        at += piece - inlen;
        FUZZ_CHECK(got.refused || inlen == 0);
    }
    got.consumed = at;
    FUZZ_CHECK(got.refused == want.refused && got.consumed == want.consumed);
    FUZZ_CHECK(got.packets == want.packets);
    if (!want.refused) {
        // What is left after the last whole packet waits in the reader.
        size_t left = stream.size() - last_end;
        if (left < 4)
            FUZZ_CHECK(!reader.in_body() && reader.hdrlen == left);
        else
            FUZZ_CHECK(reader.in_body() && reader.have == left - 4 && reader.have < reader.need);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const char *msg = reinterpret_cast<const char *>(data + 1);
    const unsigned len = static_cast<unsigned>(size - 1);
    switch (data[0] % 4) {
        case 0: gs2_parse(msg, len); break;
        case 1: gs2_build(std::string(msg, len)); break;
        case 2: token_header(data + 1, len); break;
        default: {
            fuzz::Parts parts(data + 1, len);
            packets(parts);
        }
    }
    return 0;
}
