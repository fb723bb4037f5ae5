// SPDX-License-Identifier: MIT
// scram_parse_fuzz.cpp -- the SCRAM message parsers, name escaping, strict
// base64, name preparation (its shortcut against the whole preparation),
// the stored-record reader and the GS2 header builder on arbitrary bytes.
// The first byte picks the routine (and, for records, the hash by its top
// bits).  A parser may only accept or refuse with a reason; what it accepts
// must split the message exactly, and names, base64, records and GS2
// headers (with their channel-binding bytes) must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <velkor/saslutil.h>

#include "fuzz_util.h"
#include "scram/scram_core.h"

namespace {

const sasl_utils_t g_utils = fuzz::plain_utils();

bool inside(scram::Span s, const char *msg, unsigned len) {
    return s.n == 0 || (s.p >= msg && s.p + s.n <= msg + len);
}

void check_refusal(int rc, scram::Why why) {
    FUZZ_CHECK(rc == SASL_OK || rc == SASL_BADPROT);
    if (rc == SASL_BADPROT) FUZZ_CHECK(why && *why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 2 * scram::kMaxMessage) return 0;
    const char *msg = reinterpret_cast<const char *>(data + 1);
    const unsigned len = static_cast<unsigned>(size - 1);
    scram::Why why = nullptr;

    switch (data[0] % 8) {
        case 0: {
            scram::ClientFirst m;
            int rc = scram::parse_client_first(msg, len, &m, &why);
            check_refusal(rc, why);
            if (rc == SASL_OK) {
                FUZZ_CHECK(m.gs2_header.p == msg && m.gs2_header.n + m.bare.n == len);
                FUZZ_CHECK(m.cbflag == 'n' || m.cbflag == 'y' || m.cbflag == 'p');
                FUZZ_CHECK((m.cbflag == 'p') == (m.cbname.n > 0) && inside(m.cbname, msg, len));
                FUZZ_CHECK(m.gs2_header.n > 0 && m.gs2_header.p[m.gs2_header.n - 1] == ',');
                FUZZ_CHECK(m.user.n > 0 && m.nonce.n > 0 && inside(m.user, msg, len) &&
                           inside(m.nonce, msg, len) && inside(m.authzid, msg, len));
                for (unsigned i = 0; i < m.nonce.n; ++i)
                    FUZZ_CHECK(m.nonce.p[i] > 0x20 && m.nonce.p[i] < 0x7f && m.nonce.p[i] != ',');
            }
            break;
        }
        case 1: {
            scram::ServerFirst m;
            int rc = scram::parse_server_first(msg, len, &m, &why);
            check_refusal(rc, why);
            if (rc == SASL_OK)
                FUZZ_CHECK(m.iterations > 0 && m.nonce.p == msg + 2 &&
                           inside(m.salt_b64, msg, len));
            break;
        }
        case 2: {
            scram::ClientFinal m;
            int rc = scram::parse_client_final(msg, len, &m, &why);
            check_refusal(rc, why);
            if (rc == SASL_OK) {
                // The proof is the last attribute; what precedes it is signed.
                FUZZ_CHECK(m.without_proof.p == msg &&
                           m.without_proof.n + 3 + m.proof_b64.n == len);
                FUZZ_CHECK(std::memcmp(msg + m.without_proof.n, ",p=", 3) == 0);
                FUZZ_CHECK(!std::memchr(m.proof_b64.p, ',', m.proof_b64.n));
            }
            break;
        }
        case 3: {
            scram::ServerFinal m;
            int rc = scram::parse_server_final(msg, len, &m, &why);
            check_refusal(rc, why);
            if (rc == SASL_OK) FUZZ_CHECK(m.value.n > 0 && m.value.p == msg + 2);
            break;
        }
        case 4: {
            // Preparation refuses with a reason or gives non-empty UTF-8, and
            // the shortcut for printable ASCII gives what the whole one gives.
            for (bool stored : {false, true}) {
                scram::Buf prepared(&g_utils), whole(&g_utils);
                int rc = scram::saslprep(msg, len, stored, prepared, &why);
                FUZZ_CHECK(rc == SASL_OK || rc == SASL_BADPROT);
                if (rc == SASL_OK)
                    FUZZ_CHECK(prepared.size() > 0 &&
                               sasl_utf8verify(prepared.data(), prepared.size()) == SASL_OK);
                scram::Why why_whole = nullptr;
                FUZZ_CHECK(scram::saslprep_full(msg, len, stored, whole, &why_whole) == rc);
                FUZZ_CHECK(whole.size() == prepared.size() &&
                           std::memcmp(whole.data(), prepared.data(), whole.size()) == 0);
                FUZZ_CHECK(rc == SASL_OK || std::strcmp(why, why_whole) == 0);
            }
            // Any name survives escaping and unescaping.
            if (len == 0 || std::memchr(msg, '\0', len)) break;
            scram::Buf escaped(&g_utils), back(&g_utils);
            FUZZ_CHECK(scram::escape_name({msg, len}, escaped));
            FUZZ_CHECK(!std::memchr(escaped.data(), ',', escaped.size()));
            FUZZ_CHECK(scram::unescape_name(escaped.span(), back, &why) == SASL_OK);
            FUZZ_CHECK(back.size() == len && std::memcmp(back.data(), msg, len) == 0);
            // Unescaping the raw bytes refuses or gives something no longer.
            int rc = scram::unescape_name({msg, len}, back, &why);
            check_refusal(rc, why);
            if (rc == SASL_OK) FUZZ_CHECK(back.size() <= len);
            break;
        }
        case 5: {
            // What strict decoding accepts re-encodes to the same length.
            scram::Buf out(&g_utils), again(&g_utils);
            int rc = scram::b64_decode(&g_utils, {msg, len}, out, &why);
            check_refusal(rc, why);
            if (rc == SASL_OK) {
                FUZZ_CHECK(again.append_b64(out.data(), out.size()));
                FUZZ_CHECK(again.size() == len);
            }
            break;
        }
        case 6: {
            // A record that reads back formats to one that reads back the same.
            const scram::Hash &h = data[0] >= 128     ? scram::kSha1
                                   : (data[0] & 0x40) ? scram::kSha512
                                                      : scram::kSha256;
            scram::Secret s;
            int rc = scram::parse_secret(&g_utils, h, msg, len, &s, &why);
            check_refusal(rc, why);
            if (rc == SASL_OK) {
                scram::Buf text(&g_utils);
                FUZZ_CHECK(scram::format_secret(h, s.iterations, s.salt, s.saltlen, s.keys, text));
                scram::Secret t;
                FUZZ_CHECK(scram::parse_secret(&g_utils, h, text.data(), text.size(), &t, &why) ==
                           SASL_OK);
                FUZZ_CHECK(t.iterations == s.iterations && t.saltlen == s.saltlen &&
                           std::memcmp(t.salt, s.salt, s.saltlen) == 0 &&
                           std::memcmp(t.keys.stored, s.keys.stored, h.len) == 0 &&
                           std::memcmp(t.keys.server, s.keys.server, h.len) == 0);
            }
            break;
        }
        case 7: {
            // "cbname NUL authzid NUL user": the built first message parses
            // back to its parts, and c= carries exactly header and binding bytes.
            const char *end = msg + len;
            const char *z1 = static_cast<const char *>(std::memchr(msg, '\0', len));
            const char *z2 =
                z1 ? static_cast<const char *>(std::memchr(z1 + 1, '\0', end - z1 - 1)) : nullptr;
            if (!z2 || std::memchr(z2 + 1, '\0', end - z2 - 1)) break;
            scram::Span cbname{msg, static_cast<unsigned>(z1 - msg)};
            scram::Span authzid{z1 + 1, static_cast<unsigned>(z2 - z1 - 1)};
            scram::Span user{z2 + 1, static_cast<unsigned>(end - z2 - 1)};
            char flag = cbname.n ? 'p' : (data[0] & 0x80 ? 'y' : 'n');
            scram::Buf first(&g_utils);
            unsigned bare = 0;
            FUZZ_CHECK(
                scram::build_client_first(authzid, user, {"abc", 3}, first, &bare, flag, cbname));
            scram::ClientFirst m;
            int rc = scram::parse_client_first(first.data(), first.size(), &m, &why);
            check_refusal(rc, why);
            bool name_ok = true;
            for (unsigned i = 0; i < cbname.n; ++i) {
                char c = cbname.p[i];
                name_ok = name_ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                      (c >= '0' && c <= '9') || c == '.' || c == '-');
            }
            if (name_ok && user.n > 0) FUZZ_CHECK(rc == SASL_OK);
            // A type name outside the grammar (the property refuses those) may parse otherwise.
            if (!name_ok || rc != SASL_OK) break;
            FUZZ_CHECK(m.cbflag == flag && m.gs2_header.n == bare);
            FUZZ_CHECK(m.cbname.n == cbname.n &&
                       (cbname.n == 0 || std::memcmp(m.cbname.p, cbname.p, cbname.n) == 0));
            scram::Buf back(&g_utils);
            FUZZ_CHECK(scram::unescape_name(m.user, back, &why) == SASL_OK &&
                       back.size() == user.n && std::memcmp(back.data(), user.p, user.n) == 0);
            FUZZ_CHECK(m.has_authzid == (authzid.n > 0));
            // The user bytes stand in for the channel's binding data.
            scram::Buf final_msg(&g_utils), cbind(&g_utils);
            FUZZ_CHECK(
                scram::build_client_final_without_proof(m.gs2_header, {"abc", 3}, final_msg, user));
            scram::Span c_b64{final_msg.data() + 2,
                              static_cast<unsigned>(final_msg.size() - 2 - std::strlen(",r=abc"))};
            FUZZ_CHECK(scram::b64_decode(&g_utils, c_b64, cbind, &why) == SASL_OK);
            FUZZ_CHECK(scram::channel_binding_matches(cbind.span(), m.gs2_header, user));
            FUZZ_CHECK(
                !scram::channel_binding_matches(cbind.span(), m.gs2_header, {user.p, user.n - 1}));
            break;
        }
    }
    return 0;
}
