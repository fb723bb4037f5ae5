// SPDX-License-Identifier: MIT
// The GS2 header module shared by SCRAM, GS2-KRB5 and OAUTHBEARER: what the
// parser accepts and why it refuses, headers built and read back, and the
// name escapes.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/gs2.h"

namespace {

// The span only points into s, so the string has to outlive it; a temporary passed in a call lasts
// until that full expression ends.
mech::Span sp(const std::string &s) { return {s.data(), static_cast<unsigned>(s.size())}; }
// A null p yields an empty string, provided n is 0, because the substitute literal has no
// characters to copy.
std::string str(mech::Span s) { return std::string(s.p ? s.p : "", s.n); }

TEST(Gs2Header, ParsesTheFlagTheBindingTypeAndTheAuthorizationId) {
    struct Case {
        std::string msg;
        char flag;
        const char *binding;
        const char *authzid;  // nullptr: none
        // Counts the header bytes up to and including its closing comma, not the whole message:
        // "n,a=admin,rest" gives 2 + 7 + 1 = 10, which is where the rest begins.
        unsigned len;
    };
    const Case cases[] = {
        {"n,,n=user", 'n', "", nullptr, 3},
        {"y,,", 'y', "", nullptr, 3},
        {"n,a=admin,rest", 'n', "", "admin", 10},
        {"p=tls-server-end-point,a=a=2Cb,x", 'p', "tls-server-end-point", "a=2Cb", 31},
        {"p=tls-unique,,", 'p', "tls-unique", nullptr, 14},
    };
    for (const Case &c : cases) {
        gs2::Header h;
        const char *why = nullptr;
        ASSERT_EQ(gs2::parse_header(c.msg.data(), c.msg.size(), &h, &why), SASL_OK) << c.msg;
        EXPECT_EQ(h.flag, c.flag) << c.msg;
        EXPECT_EQ(str(h.binding), c.binding) << c.msg;
        EXPECT_EQ(h.has_authzid, c.authzid != nullptr) << c.msg;
        if (c.authzid) {
            // The parser hands the id back still escaped, so a=2Cb is expected as it stands;
            // decoding is left to gs2::unescape.
            EXPECT_EQ(str(h.authzid), c.authzid) << c.msg;
        }
        EXPECT_EQ(h.len, c.len) << c.msg;
    }
}

TEST(Gs2Header, RefusesWithTheReason) {
    // A lone "n" fails as a bad flag, but "n," gets past the flag and fails as malformed. The NUL
    // case passes its length of 8 explicitly, since a plain literal would stop at the NUL and test
    // "n,a=x" again.
    const std::pair<std::string, const char *> cases[] = {
        {"", gs2::kBadFlag},
        {"x,,", gs2::kBadFlag},
        {"n", gs2::kBadFlag},
        {"n,", gs2::kMalformed},
        {"n,b=x,", gs2::kMalformed},
        {"n,a=x", gs2::kMalformed},
        {"p=tls-unique", gs2::kMalformed},
        {"p=,,", gs2::kBadBindingType},
        {"p=tls_unique,,", gs2::kBadBindingType},
        {"n,a=,", gs2::kEmptyAuthzid},
        {"n,a=bad=2X,", gs2::kBadEscape},
        {"n,a=bad=2,", gs2::kBadEscape},
        {std::string("n,a=x\0y,", 8), gs2::kForbidden},
    };
    for (const auto &[msg, text] : cases) {
        gs2::Header h;
        const char *why = nullptr;
        EXPECT_EQ(gs2::parse_header(msg.data(), msg.size(), &h, &why), SASL_BADPROT) << msg;
        EXPECT_STREQ(why, text) << msg;
    }
}

TEST(Gs2Header, BuiltHeadersReadBack) {
    struct Case {
        char flag;
        std::string binding, authzid, want;
    };
    const Case cases[] = {
        {'n', "", "", "n,,"},
        {'y', "", "admin", "y,a=admin,"},
        {'p', "tls-unique", "a,b=c", "p=tls-unique,a=a=2Cb=3Dc,"},
    };
    for (const Case &c : cases) {
        // write_header is given no capacity, so header_size must be exact before the write: the
        // last case needs 12 + 1 + 2 + 9 + 1 = 25 bytes.
        std::string out(gs2::header_size(c.flag, sp(c.binding), sp(c.authzid)), '\0');
        ASSERT_EQ(gs2::write_header(c.flag, sp(c.binding), sp(c.authzid), out.data()), out.size());
        EXPECT_EQ(out, c.want);
        gs2::Header h;
        const char *why = nullptr;
        ASSERT_EQ(gs2::parse_header(out.data(), out.size(), &h, &why), SASL_OK) << out;
        EXPECT_EQ(h.len, out.size());
        // Unescaping never lengthens a name, so the escaped length is room enough; the resize then
        // trims it, here from 9 bytes to 5 for "a,b=c".
        std::string id(h.authzid.n, '\0');
        id.resize(gs2::unescape(h.authzid, id.data()));
        EXPECT_EQ(id, c.authzid);
    }
}

TEST(Gs2Names, EscapesBothWaysAndChecksTheEscapes) {
    const std::string plain = "a,b=c,";
    // Each comma or equals sign grows from one byte to three, so these 6 bytes become 12.
    std::string escaped(gs2::escaped_size(sp(plain)), '\0');
    ASSERT_EQ(gs2::escape(sp(plain), escaped.data()), escaped.size());
    EXPECT_EQ(escaped, "a=2Cb=3Dc=2C");
    const char *why = nullptr;
    ASSERT_EQ(gs2::check_name(sp(escaped), &why), SASL_OK);
    std::string back(escaped.size(), '\0');
    back.resize(gs2::unescape(sp(escaped), back.data()));
    EXPECT_EQ(back, plain);
    // Only =2C and =3D in upper case pass: =41 is refused although it is valid hex, as are a bare
    // comma and an empty name.
    for (const char *bad : {"a=2cb", "a=", "a=3", "a=41", "a,b", "", "=3"})
        EXPECT_EQ(gs2::check_name(sp(bad), &why), SASL_BADPROT) << bad;
}

}  // namespace
