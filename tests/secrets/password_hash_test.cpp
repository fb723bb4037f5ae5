// SPDX-License-Identifier: MIT
// The "{SCHEME}data" password hashes: strings made by independent tools
// verify (and a wrong password does not), malformed and truncated strings
// never match, hashes made here verify with libargon2 and doveadm, the
// weaker-than judgement behind re-hashing, and Dovecot's SCRAM strings
// turned into SCRAM secret records.
#include <gtest/gtest.h>

#include <argon2.h>

#include <cstdlib>
#include <string>

#include "secrets/password_hash.h"
#include "support/hash_tools.h"
#include "support/support.h"

namespace {

namespace pwhash = velkor::pwhash;
using pwhash::Verdict;

// Plain malloc and free, since these tests look at verdicts and strings, not at wiping; it is
// handed to each call below that may need to allocate.
const velkor::Allocator kHeap{std::malloc, std::free};
// 15 characters plus the terminator, so calls that take a length pass sizeof kPassword - 1. The
// wrong passwords below are near misses of this value.
const char kPassword[] = "correct horse 9";

// Both lengths are passed explicitly, so a stored string with a NUL inside reaches verify() whole
// instead of ending at the NUL.
Verdict check(const std::string &stored, const std::string &password) {
    return pwhash::verify(kHeap, stored.data(), stored.size(), password.c_str(), password.size());
}

TEST(PasswordHash, ToolMadeHashesVerifyAndWrongPasswordsDoNot) {
    for (const velkor_test::ToolHash &h : velkor_test::tool_hashes(kPassword)) {
        SCOPED_TRACE(h.label + ": " + h.stored);
        ASSERT_GT(h.stored.find('}'), 0u);
        EXPECT_EQ(check(h.stored, kPassword), Verdict::kMatch);
        // Three near misses: the last character changed, one character too many, and nothing at
        // all. The second would slip through a comparison that stopped at the end of the right
        // password.
        EXPECT_EQ(check(h.stored, "correct horse 8"), Verdict::kMismatch);
        EXPECT_EQ(check(h.stored, "correct horse 9 "), Verdict::kMismatch);
        EXPECT_EQ(check(h.stored, ""), Verdict::kMismatch);
        // check_form() gets no password, so here kMatch only says that the string is well formed.
        EXPECT_EQ(pwhash::check_form(kHeap, h.stored.data(), h.stored.size()), Verdict::kMatch);
    }
}

TEST(PasswordHash, SchemeNamesIgnoreCaseButMustFitTheData) {
    // The label is written in lower case here, and the lookup must still find the scheme.
    const std::string yes = velkor_test::mkpasswd_tool(kPassword, "yescrypt", "yescrypt", "4");
    EXPECT_EQ(check(yes, kPassword), Verdict::kMatch);
    const std::string data = yes.substr(yes.find('}') + 1);
    // The alias names a family: a yescrypt string labelled SHA512-CRYPT is not one.
    EXPECT_EQ(check("{SHA512-CRYPT}" + data, kPassword), Verdict::kMalformed);
    // Real argon2i data under the ARGON2ID label: the variant named inside the string has to agree
    // with the label, even though the two names differ by one letter.
    const std::string a2i = velkor_test::argon2_tool(kPassword, "saltsaltsalt1234", false);
    EXPECT_EQ(check("{ARGON2ID}" + a2i.substr(a2i.find('}') + 1), kPassword), Verdict::kMalformed);
}

TEST(PasswordHash, MalformedAndTruncatedStringsNeverMatch) {
    // Three valid hashes from the tools; the cases below cut them short or lengthen them, so that
    // the damage alone explains the verdict.
    const std::string a2 = velkor_test::argon2_tool(kPassword, "saltsaltsalt1234", true);
    const std::string sha = velkor_test::mkpasswd_tool(kPassword, "sha512crypt", "SHA512-CRYPT");
    const std::string blf = velkor_test::mkpasswd_tool(kPassword, "bcrypt", "BLF-CRYPT", "4");
    struct Case {
        std::string stored;
        Verdict verdict;
    };
    // Without a complete, known "{NAME}" in front the verdict is kUnknownScheme, as for "{PLAIN"
    // with no closing brace; a known name with unusable data gives kMalformed. The last case needs
    // its explicit length of 10 (7 for the label, 3 for a, NUL, b), or the string would end at
    // "a"; it is well formed and merely the wrong password.
    const Case cases[] = {
        {"", Verdict::kUnknownScheme},
        {"correct horse 9", Verdict::kUnknownScheme},
        {"{NOPE}correct horse 9", Verdict::kUnknownScheme},
        {"{PLAIN", Verdict::kUnknownScheme},
        {"{PLAIN}", Verdict::kMalformed},
        {"{ARGON2ID}", Verdict::kMalformed},
        {a2.substr(0, a2.rfind('$')), Verdict::kMalformed},      // hash cut off
        {a2.substr(0, a2.rfind('$') + 1), Verdict::kMalformed},  // empty hash
        {a2.substr(0, a2.size() - 1), Verdict::kMalformed},      // a stray bit at the end
        {"{ARGON2ID}$argon2id$v=19$m=1024,t=2$c2FsdHNhbHRzYWx0MTIzNA$AAAA", Verdict::kMalformed},
        {"{ARGON2ID}$argon2id$v=19$m=4,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$AAAAAAAA",
         Verdict::kMalformed},  // below 8 KiB per lane
        {"{ARGON2ID}$argon2id$v=18$m=1024,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$AAAAAAAA",
         Verdict::kMalformed},
        {"{ARGON2ID}$argon2id$v=19$m=1024,t=2,p=1$c2Fs!HNhbHRzYWx0MTIzNA$AAAAAAAA",
         Verdict::kMalformed},
        {sha.substr(0, sha.size() - 3), Verdict::kMalformed},
        {sha + "x", Verdict::kMalformed},
        {blf.substr(0, blf.size() - 1), Verdict::kMalformed},
        {"{CRYPT}$9$nosuchmethod", Verdict::kMalformed},
        {"{CRYPT}", Verdict::kMalformed},
        {std::string("{PLAIN}a\0b", 10), Verdict::kMismatch},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        // Two of the unknown-scheme cases carry the right password as their text, so falling back
        // to a plain comparison would show up here as a match.
        EXPECT_EQ(check(c.stored, kPassword), c.verdict);
        // A mismatch says nothing against the form of the string, so that case is left out of the
        // form check.
        if (c.verdict != Verdict::kMismatch) {
            EXPECT_NE(pwhash::check_form(kHeap, c.stored.data(), c.stored.size()), Verdict::kMatch);
        }
    }
}

// What make() writes, checked by the independent implementations.
TEST(PasswordHash, MadeHashesVerifyElsewhere) {
    // The prefix is the part of the result that is fixed in advance, up to where the random salt
    // or the method's own parameters begin.
    struct Case {
        const char *name;
        const char *prefix;
    };
    // The Argon2 prefixes repeat the memory, passes and lanes set in the loop, so changing one
    // means changing the other. The mixed case of "SHA256-crypt" also exercises the lookup by
    // name.
    const Case cases[] = {{"argon2id", "{ARGON2ID}$argon2id$v=19$m=256,t=2,p=2$"},
                          {"argon2i", "{ARGON2I}$argon2i$v=19$m=256,t=2,p=2$"},
                          {"yescrypt", "{YESCRYPT}$y$"},
                          {"bcrypt", "{BLF-CRYPT}$2b$"},
                          {"sha512-crypt", "{SHA512-CRYPT}$6$"},
                          {"SHA256-crypt", "{SHA256-CRYPT}$5$"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pwhash::Config config;
        // Fills in config.scheme, which the choice of cost below reads, so it has to come first.
        ASSERT_TRUE(pwhash::scheme_by_name(c.name, &config.scheme));
        config.memory_kib = 256;
        config.passes = 2;
        config.lanes = 2;
        // For bcrypt the cost is an exponent: 5 means 2^5 = 32 rounds of key setup.
        config.cost = config.scheme == pwhash::Scheme::kBlfCrypt ? 5 : 0;
        velkor::GrowBuf out(kHeap);
        const char *why = nullptr;
        ASSERT_TRUE(pwhash::make(kHeap, config, kPassword, sizeof kPassword - 1, out, &why)) << why;
        // A copy, because out is handed to make() again further down while this hash is still
        // needed for the salt comparison.
        const std::string made(out.data(), out.size());
        EXPECT_EQ(made.rfind(c.prefix, 0), 0u) << made;
        EXPECT_EQ(check(made, kPassword), Verdict::kMatch);
        // A true prefix of the password, which must not be enough.
        EXPECT_EQ(check(made, "correct horse"), Verdict::kMismatch);
        // A hash just made under a configuration must satisfy that same configuration, or
        // re-hashing would never settle.
        EXPECT_FALSE(pwhash::weaker_than(made.data(), made.size(), config));
        const std::string encoded = made.substr(made.find('}') + 1);
        // The encoded part starts with '$', so index 1 is the first letter of the method: 'a' for
        // both Argon2 variants, and 'y', '2', '6' or '5' for the others. libargon2 takes the
        // string without the "{...}" label.
        if (encoded[1] == 'a') {
            EXPECT_EQ(
                argon2_verify(encoded.c_str(), kPassword, sizeof kPassword - 1,
                              encoded.find("argon2id") != std::string::npos ? Argon2_id : Argon2_i),
                ARGON2_OK);
        }
        // doveadm reads every scheme but its own yescrypt label.
        if (config.scheme != pwhash::Scheme::kYescrypt) {
            EXPECT_TRUE(velkor_test::doveadm_verifies(made, kPassword));
            EXPECT_FALSE(velkor_test::doveadm_verifies(made, "correct horse"));
        }
        // A NUL inside the length would be hashed, or cut, unlike any check.
        EXPECT_FALSE(pwhash::make(kHeap, config, "ab\0cd", 5, out, &why));
        // Two hashes of one password differ in their salt.
        velkor::GrowBuf again(kHeap);
        ASSERT_TRUE(pwhash::make(kHeap, config, kPassword, sizeof kPassword - 1, again, &why));
        EXPECT_NE(made, std::string(again.data(), again.size()));
    }
}

TEST(PasswordHash, WeakerThanTheConfiguration) {
    pwhash::Config want;  // Argon2id, 64 MiB, 3 passes, 1 lane
    // Memory is given as a power of two in KiB: "16" is 2^16 = 65536 KiB, exactly the 64 MiB
    // wanted, while "10" below is only 1 MiB.
    const std::string a2 = velkor_test::argon2_tool(kPassword, "saltsaltsalt1234", true, "16", "3");
    const std::string small = velkor_test::argon2_tool(kPassword, "saltsaltsalt1234", true, "10");
    // Same memory and passes as the first hash, so only the variant can make it weaker.
    const std::string a2i =
        velkor_test::argon2_tool(kPassword, "saltsaltsalt1234", false, "16", "3");
    struct Case {
        std::string stored;
        bool weaker;
    };
    // Equal cost is not weaker. Another scheme is, and so is a string that cannot be read at all.
    const Case cases[] = {
        {a2, false},
        {small, true},
        {a2i, true},
        {"{PLAIN}" + std::string(kPassword), true},
        {velkor_test::mkpasswd_tool(kPassword, "sha512crypt", "SHA512-CRYPT"), true},
        {"garbage", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(pwhash::weaker_than(c.stored.data(), c.stored.size(), want), c.weaker);
    }
    pwhash::Config sha;
    sha.scheme = pwhash::Scheme::kSha512Crypt;
    sha.cost = 10000;
    // No round count is given, so the string relies on the SHA-crypt default of 5000, which is
    // below the 10000 wanted.
    const std::string sha5000 =
        velkor_test::mkpasswd_tool(kPassword, "sha512crypt", "SHA512-CRYPT");
    const std::string sha20000 =
        velkor_test::mkpasswd_tool(kPassword, "sha512crypt", "SHA512-CRYPT", "20000");
    EXPECT_TRUE(pwhash::weaker_than(sha5000.data(), sha5000.size(), sha));
    // Costlier than configured is not weaker: the cost is a minimum, not a value to be matched.
    EXPECT_FALSE(pwhash::weaker_than(sha20000.data(), sha20000.size(), sha));
    pwhash::Config blf;
    blf.scheme = pwhash::Scheme::kBlfCrypt;
    blf.cost = 6;
    const std::string cost4 = velkor_test::mkpasswd_tool(kPassword, "bcrypt", "BLF-CRYPT", "4");
    const std::string cost7 = velkor_test::mkpasswd_tool(kPassword, "bcrypt", "BLF-CRYPT", "7");
    // bcrypt costs compare as exponents: 4 is 16 rounds against the 64 of cost 6, and 7 is 128.
    EXPECT_TRUE(pwhash::weaker_than(cost4.data(), cost4.size(), blf));
    EXPECT_FALSE(pwhash::weaker_than(cost7.data(), cost7.size(), blf));
}

TEST(PasswordHash, ConfigurationValues) {
    struct Case {
        // A null pointer stands for an option that is not set.
        const char *scheme, *memory, *lanes;
        bool ok, enabled;
    };
    // With nothing set, reading succeeds but hashing stays disabled. Memory has to reach 8 KiB per
    // lane, so 16 KiB with 4 lanes fails because 32 would be needed.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, true, false},  {"ARGON2ID", "1024", "4", true, true},
        {"bcrypt", nullptr, nullptr, true, true},  {"md5", nullptr, nullptr, false, true},
        {"argon2id", "abc", nullptr, false, true}, {"argon2id", "16", "4", false, true},
        {"argon2id", "0", nullptr, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scheme ? c.scheme : "(unset)");
        const Case *cur = &c;
        // The lambda captures nothing and finds its case through ctx, which is why the case is
        // passed as a void pointer; it only reads through it.
        auto lookup = [](void *ctx, const char *name) -> const char * {
            const Case *k = static_cast<const Case *>(ctx);
            if (std::string(name) == pwhash::kSchemeOption) return k->scheme;
            if (std::string(name) == pwhash::kMemoryOption) return k->memory;
            if (std::string(name) == pwhash::kLanesOption) return k->lanes;
            // Other options, such as passes or cost, appear unset.
            return nullptr;
        };
        pwhash::Config out;
        bool enabled = false;
        const char *why = nullptr;
        EXPECT_EQ(pwhash::read_config(lookup, const_cast<Case *>(cur), &out, &enabled, &why), c.ok)
            << (why ? why : "");
        // enabled is only compared after a successful read; a failed one must leave a reason
        // instead.
        if (c.ok) {
            EXPECT_EQ(enabled, c.enabled);
        } else {
            EXPECT_NE(why, nullptr);
        }
    }
}

TEST(PasswordHash, DovecotScramStringsBecomeSecretRecords) {
    for (const char *scheme : {"SCRAM-SHA-1", "SCRAM-SHA-256"}) {
        SCOPED_TRACE(scheme);
        const std::string dove = velkor_test::doveadm_tool(kPassword, scheme);
        ASSERT_EQ(dove.rfind(std::string("{") + scheme + "}", 0), 0u) << dove;
        // iterations,salt,stored,server -> iterations:salt$stored:server
        std::string fields = dove.substr(dove.find('}') + 1);
        std::string expect = fields;
        // Each line replaces the first comma still left, so their order matters: "4096,a,b,c"
        // becomes "4096:a,b,c", then "4096:a$b,c", then "4096:a$b:c". Base64 has no commas, so
        // only separators are hit.
        expect[expect.find(',')] = ':';
        expect[expect.find(',')] = '$';
        expect[expect.find(',')] = ':';
        velkor::GrowBuf out(kHeap);
        const char *mech = nullptr;
        const char *why = nullptr;
        bool recognised = false;
        ASSERT_TRUE(pwhash::scram_record(dove.data(), dove.size(), out, &mech, &recognised, &why))
            << why;
        EXPECT_STREQ(mech, scheme);
        EXPECT_EQ(std::string(out.data(), out.size()), expect);

        // In order: the server key missing, zero iterations, 2^31 iterations (one above the
        // largest 32-bit signed value), a fifth field, the last four base64 characters cut off,
        // and a salt that is not base64.
        const std::string bad[] = {
            std::string("{") + scheme + "}" + fields.substr(0, fields.rfind(',')),
            std::string("{") + scheme + "}0" + fields.substr(fields.find(',')),
            // more than the SCRAM mechanism reads back
            std::string("{") + scheme + "}2147483648" + fields.substr(fields.find(',')),
            std::string("{") + scheme + "}" + fields + ",extra",
            std::string("{") + scheme + "}" + fields.substr(0, fields.size() - 4),
            std::string("{") + scheme + "}" + fields.substr(0, fields.find(',') + 1) + "!!!!" +
                fields.substr(fields.find(',', fields.find(',') + 1)),
        };
        for (const std::string &b : bad) {
            SCOPED_TRACE(b);
            EXPECT_FALSE(pwhash::scram_record(b.data(), b.size(), out, &mech, &recognised, &why));
            // The label is a SCRAM one even though the data is bad, so a caller can tell a broken
            // record from a hash of another scheme.
            EXPECT_TRUE(recognised);
        }
    }
    const std::string other = "{ARGON2ID}x";
    velkor::GrowBuf out(kHeap);
    const char *mech = nullptr;
    const char *why = nullptr;
    // Starts as true, so the false expected below can only come from the call.
    bool recognised = true;
    EXPECT_FALSE(pwhash::scram_record(other.data(), other.size(), out, &mech, &recognised, &why));
    EXPECT_FALSE(recognised);
}

}  // namespace
