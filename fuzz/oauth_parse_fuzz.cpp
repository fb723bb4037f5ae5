// SPDX-License-Identifier: MIT
// oauth_parse_fuzz.cpp -- the bearer-token readers on arbitrary bytes: the
// OAUTHBEARER and XOAUTH2 client messages, JSON documents, key files and
// whole tokens.  The first byte picks the routine.  A message that is taken
// must survive being built again and read back; base64url decodes alike
// into any buffer that holds it; a token can never pass, since its key is
// not in the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "oauth/oauth_core.h"

namespace {

// Shared by all cases and given by address to the static key set in the last one, so it has to
// live for the whole run.
const sasl_utils_t g_utils = fuzz::plain_utils();

// An empty span passes whatever its pointer is, so an absent host or port needs no valid address.
// The end may equal msg + len, one past the last byte.
bool inside(oauth::Span s, const char *msg, unsigned len) {
    return s.n == 0 || (s.p >= msg && s.p + s.n <= msg + len);
}

// A null pointer is swapped for "", because std::string must not be built from null.
std::string text(oauth::Span s) { return std::string(s.p ? s.p : "", s.n); }

// Everything reachable below v is readable.
void walk(oauth::JValue v, unsigned depth) {
    // The root is walked at depth 0 and each child one deeper, so this check also bounds the
    // walk's own recursion.
    FUZZ_CHECK(depth <= oauth::kMaxDepth);
    char buf[256];
    long long n;
    // The results are dropped: a string too long for buf or a number out of range is fine here, as
    // the call is made for the reading it does.
    if (v.type == oauth::JType::String) (void)oauth::json_string(v, buf, sizeof buf, nullptr);
    if (v.type == oauth::JType::Number) (void)oauth::json_number(v, &n);
    unsigned pos = 0;
    oauth::JValue key, child;
    // pos carries the place from one call to the next, so each level of the recursion starts its
    // own at 0.
    while (oauth::json_next(v, &pos, &key, &child)) {
        if (v.type == oauth::JType::Object) {
            FUZZ_CHECK(key.type == oauth::JType::String);
            FUZZ_CHECK(oauth::json_member(v, "sub", nullptr) >= -1);
        }
        walk(child, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte is needed as the selector. The upper bound lies above kMaxMessage, so lengths
    // past that constant are tried too, and the cast to unsigned below cannot truncate.
    if (size < 1 || size > 2 * oauth::kMaxMessage) return 0;
    const char *msg = reinterpret_cast<const char *>(data + 1);
    const unsigned len = static_cast<unsigned>(size - 1);
    const char *why = nullptr;

    switch (data[0] % 5) {
        case 0:
        case 1: {
            bool bearer = data[0] % 5 == 0;
            oauth::ClientMessage m(&g_utils);
            int rc = bearer ? oauth::parse_oauthbearer({msg, len}, &m, &why)
                            : oauth::parse_xoauth2({msg, len}, &m, &why);
            FUZZ_CHECK(rc == SASL_OK || (rc == SASL_BADPROT && why && *why));
            if (rc != SASL_OK) break;
            // The three spans must point into the input itself; the authorization id is read as a
            // C string through data() instead.
            FUZZ_CHECK(m.token.n > 0 && inside(m.token, msg, len) && inside(m.host, msg, len) &&
                       inside(m.port, msg, len));
            // The spans parsed into back point into this buffer, so it is declared first and
            // destroyed last.
            oauth::Buf again(&g_utils, oauth::kMaxBuf);
            // Spans carry no terminating NUL, while the builder takes host and port as C strings.
            std::string host = text(m.host), port = text(m.port);
            FUZZ_CHECK(
                bearer
                    ? oauth::build_oauthbearer(&again, m.has_authzid ? m.authzid.data() : nullptr,
                                               host.c_str(), port.c_str(), m.token.p, m.token.n)
                    : oauth::build_xoauth2(&again, m.authzid.data(), m.token.p, m.token.n));
            oauth::ClientMessage back(&g_utils);
            rc = bearer ? oauth::parse_oauthbearer(again.span(), &back, &why)
                        : oauth::parse_xoauth2(again.span(), &back, &why);
            FUZZ_CHECK(rc == SASL_OK);
            FUZZ_CHECK(text(back.token) == text(m.token));
            FUZZ_CHECK(back.has_authzid == m.has_authzid);
            FUZZ_CHECK(std::string(back.authzid.data()) == std::string(m.authzid.data()));
            // The XOAUTH2 builder is given no host or port, so there is nothing to compare for it.
            if (bearer) FUZZ_CHECK(text(back.host) == host && text(back.port) == port);
            break;
        }
        case 2: {
            oauth::JValue root;
            if (oauth::json_parse(msg, len, &root)) {
                FUZZ_CHECK(root.p >= msg && root.p + root.n <= msg + len);
                walk(root, 0);
            }
            char status[64];
            (void)oauth::error_status({msg, len}, status, sizeof status);
            // base64url into an exact buffer and a roomy one: the same answer.
            if (len <= 4096) {
                // 4096 characters of base64url hold 4096 / 4 * 3 = 3072 bytes, which is what the
                // length guard above and the size of exact rest on.
                unsigned char exact[3072], roomy[3080];
                unsigned need = oauth::b64url_size(len), n1 = 0, n2 = 0;
                // The limit passed is need, not sizeof exact, so the decoder gets no slack at all.
                bool ok1 = oauth::b64url_decode({msg, len}, exact, need, &n1);
                bool ok2 = oauth::b64url_decode({msg, len}, roomy, sizeof roomy, &n2);
                FUZZ_CHECK(ok1 == ok2);
                if (ok1)
                    FUZZ_CHECK(n1 == need && n2 == need && std::memcmp(exact, roomy, need) == 0);
            }
            break;
        }
        case 3: {
            oauth::KeySet keys(&g_utils);
            int rc = keys.load(msg, len, &why);
            // A refused key file must leave the set empty, with no keys kept from the part read
            // before the error.
            FUZZ_CHECK(rc == SASL_OK ? keys.count() > 0 : keys.count() == 0);
            break;
        }
        case 4: {
            static const char kJwks[] =
                "{\"keys\":[{\"kty\":\"oct\",\"k\":\"ZnV6ei1vbmx5LWhtYWMta2V5\"}]}";
            // Loaded on the first input that gets here; after that count() is above 0 and the load
            // is skipped.
            static oauth::KeySet keys(&g_utils);
            if (keys.count() == 0) FUZZ_CHECK(keys.load(kJwks, sizeof kJwks - 1, &why) == SASL_OK);
            oauth::Policy policy;
            // A fixed clock gives the same input the same verdict on each run.
            policy.now = 1700000000;
            char user[oauth::kMaxUser + 1];
            unsigned ulen = 0;
            oauth::Verdict v =
                oauth::validate(&g_utils, keys, policy, msg, len, user, sizeof user, &ulen);
            FUZZ_CHECK(v != oauth::Verdict::Ok);
            break;
        }
    }
    return 0;
}
