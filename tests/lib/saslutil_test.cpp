// SPDX-License-Identifier: MIT
// Base64, challenges, UTF-8, random pools, and the string and buffer routines.
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "lib/core_conn.h"
#include "support/support.h"
#include "internal/saslutil.h"

using velkor_test::from_hex;
using velkor_test::read_tsv;
using velkor_test::tsv_get;

namespace {

// Calls the base64, challenge, UTF-8, random-pool, string and buffer helpers directly and compares
// their result codes, output bytes and reported lengths. The tests build their own input, so none
// needs another to have run first. Output buffers and length variables are often preset to a
// marker such as 'x' or 999, which shows up whatever a routine left unwritten or wrote too far.
// Memory handed out by the helpers goes back through velkor::mem_free, and pools through
// sasl_randfree.
TEST(Base64, Rfc4648VectorsBothWays) {
    auto rows = read_tsv("base64_rfc4648.tsv");
    // An empty or short table would let the loop pass without testing much, so the row count is
    // checked first.
    ASSERT_EQ(rows.size(), 7u);
    for (const auto &row : rows) {
        std::string raw = from_hex(tsv_get(row, "raw_hex"));
        std::string b64 = tsv_get(row, "base64");
        char out[64];
        // 999 is more than the 64-byte buffer can hold, so a length the encoder left unset cannot
        // match by accident.
        unsigned len = 999;
        ASSERT_EQ(sasl_encode64(raw.data(), raw.size(), out, sizeof out, &len), SASL_OK) << b64;
        EXPECT_EQ(std::string(out, len), b64);
        EXPECT_EQ(out[len], '\0');

        char dec[64];
        // Reset so that the decoder has to report its own length instead of inheriting the
        // encoder's.
        len = 999;
        ASSERT_EQ(sasl_decode64(b64.data(), b64.size(), dec, sizeof dec, &len), SASL_OK) << b64;
        EXPECT_EQ(std::string(dec, len), raw);
        EXPECT_EQ(dec[len], '\0');
    }
}

TEST(Base64, EncodeSizes) {
    char out[8];
    unsigned len = 0;
    memset(out, 'x', sizeof out);
    EXPECT_EQ(sasl_encode64("abc", 3, out, 4, &len), SASL_OK);
    EXPECT_EQ(std::string(out, 5), "YWJjx");  // exactly 4 bytes: no terminator
    len = 0;
    // A refusal for lack of room still reports the size needed, without the terminator: 3 bytes
    // make one group of 4 characters.
    EXPECT_EQ(sasl_encode64("abc", 3, out, 3, &len), SASL_BUFOVER);
    EXPECT_EQ(len, 4u);
    // A null buffer with no room works as a size query in the same way.
    EXPECT_EQ(sasl_encode64("abc", 3, nullptr, 0, &len), SASL_BUFOVER);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(sasl_encode64("", 0, out, 1, &len), SASL_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(out[0], '\0');
    // Null input is accepted when its length is 0; with a length of 2 it is a bad parameter.
    EXPECT_EQ(sasl_encode64(nullptr, 0, out, 1, &len), SASL_OK);
    EXPECT_EQ(sasl_encode64(nullptr, 2, out, 8, &len), SASL_BADPARAM);
    // Every byte value survives the round trip.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // 256 bytes make 86 groups, the last holding a single byte, and 86 * 4 = 344 characters.
    char enc[400], dec[300];
    unsigned elen, dlen;
    ASSERT_EQ(sasl_encode64(all.data(), all.size(), enc, sizeof enc, &elen), SASL_OK);
    EXPECT_EQ(elen, 344u);
    ASSERT_EQ(sasl_decode64(enc, elen, dec, sizeof dec, &dlen), SASL_OK);
    EXPECT_EQ(std::string(dec, dlen), all);
}

TEST(Base64, DecodeCases) {
    // A null out means that the decoded text is not checked, as in the failing rows and the one
    // with no room at all.
    struct Row {
        const char *in;
        unsigned outmax;
        int result;
        const char *out;
    };
    // Decoding needs room for the terminator: "YWJj" gives 3 bytes and wants 4. A leading "+ " is
    // skipped, padding may be followed by another group ("YQ==" then "YWI=" gives "a" and "ab"),
    // and an incomplete last group is dropped, so "YWJjZA" gives "abc".
    const Row rows[] = {
        {"YWJj", 3, SASL_BUFOVER, nullptr},
        {"YWJj", 4, SASL_OK, "abc"},
        {"+ YWJj", 4, SASL_OK, "abc"},
        {"YW Jj", 10, SASL_BADPROT, nullptr},
        {"YWJjZA", 10, SASL_OK, "abc"},
        {"\rYWJj", 10, SASL_FAIL, nullptr},
        {"YQ==YWI=", 10, SASL_OK, "aab"},
        {"YQ==", 2, SASL_OK, "a"},
        {"YQ==", 1, SASL_BUFOVER, nullptr},
        {"=YWJ", 10, SASL_BADPROT, nullptr},
        {"Y=Jj", 10, SASL_BADPROT, nullptr},
        {"YWJ\xc3", 10, SASL_BADPROT, nullptr},
        {"", 1, SASL_OK, ""},
        {"", 0, SASL_OK, nullptr},
        {"YWJ", 10, SASL_OK, ""},
    };
    for (const Row &r : rows) {
        char out[16];
        memset(out, 'x', sizeof out);
        unsigned len = 999;
        int result = sasl_decode64(r.in, strlen(r.in), out, r.outmax, &len);
        EXPECT_EQ(result, r.result) << r.in;
        // The result is tested again because after an unexpected failure len may still be 999, far
        // beyond the 16 bytes of out.
        if (r.out && result == SASL_OK) {
            EXPECT_EQ(std::string(out, len), r.out) << r.in;
            EXPECT_EQ(out[len], '\0');
        }
        // The largest outmax is 10, so at least six marker bytes stand behind the allowed room,
        // and failing rows are checked too.
        for (unsigned i = r.outmax; i < sizeof out; ++i)
            EXPECT_EQ(out[i], 'x') << r.in << " wrote past outmax";
    }
    unsigned len;
    EXPECT_EQ(sasl_decode64("YWJj", 4, nullptr, 10, &len), SASL_FAIL);
    // The empty line a client sends after the server's final message,
    // decoded into a buffer sized by the input: nothing, and nothing written.
    char none = 'x';
    len = 99;
    EXPECT_EQ(sasl_decode64("", 0, &none, 0, &len), SASL_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(none, 'x');
}

TEST(Utf8, Verify) {
    // The length is separate from the bytes so that a row can end in the middle of a sequence that
    // continues in memory.
    struct Row {
        const char *bytes;
        unsigned len;
        int result;
    };
    const Row rows[] = {
        {"abc", 3, SASL_OK},
        {"\xc3\xa9", 2, SASL_OK},
        {"\xe2\x82\xac", 3, SASL_OK},
        {"\xf0\x9f\x98\x80", 4, SASL_OK},
        {"\xfc\x84\x80\x80\x80\x80", 6, SASL_OK},  // six-byte form is accepted
        {"\xa9", 1, SASL_BADPROT},
        {"a\xc3", 2, SASL_BADPROT},
        {"\xc3\x41", 2, SASL_BADPROT},
        {"\xfe\x80\x80\x80\x80\x80\x80", 7, SASL_BADPROT},
        {"\xff", 1, SASL_BADPROT},
        {"\xe2\x82\xac", 2, SASL_BADPROT},  // the length cuts the sequence
        {"", 0, SASL_OK},
    };
    for (const Row &r : rows) EXPECT_EQ(sasl_utf8verify(r.bytes, r.len), r.result) << r.len;
}

TEST(MkChal, ShapeAndRoom) {
    core_test::Conn conn(SASL_CONN_SERVER, "host.example");
    char buf[128];
    // 44 is the smallest size accepted without a host name; one byte less returns 0 instead of a
    // length.
    EXPECT_EQ(sasl_mkchal(conn.get(), buf, 43, 0), 0);
    int n = sasl_mkchal(conn.get(), buf, 44, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), strlen(buf));
    EXPECT_TRUE(std::regex_match(buf, std::regex("<[0-9]+\\.[0-9]+>"))) << buf;

    // The host name and its '@' add to the need: 12 + 45 = 57, so 56 is refused.
    size_t need = strlen("host.example") + 45;
    EXPECT_EQ(sasl_mkchal(conn.get(), buf, need - 1, 1), 0);
    n = sasl_mkchal(conn.get(), buf, need, 1);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::regex_match(buf, std::regex("<[0-9]+\\.[0-9]+@host\\.example>"))) << buf;

    // Two challenges differ in their random part.
    char other[128];
    ASSERT_GT(sasl_mkchal(conn.get(), other, sizeof other, 0), 0);
    ASSERT_GT(sasl_mkchal(conn.get(), buf, sizeof buf, 0), 0);
    std::string a(other), b(buf);
    bool same = a == b;
    if (same) {  // one draw in 2^32 may repeat; a third settles it
        ASSERT_GT(sasl_mkchal(conn.get(), buf, sizeof buf, 0), 0);
        same = a == std::string(buf);
    }
    EXPECT_FALSE(same);
}

TEST(Random, PoolsDrawUnpredictableBytes) {
    sasl_rand_t *pool = nullptr;
    ASSERT_EQ(sasl_randcreate(&pool), SASL_OK);
    EXPECT_EQ(pool->initialized, 0);
    char a[32] = {}, b[32] = {};
    sasl_rand(pool, a, sizeof a);
    EXPECT_EQ(pool->initialized, 1);
    sasl_rand(pool, b, sizeof b);
    // Two random 32-byte draws would agree by chance only once in 2^256.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);

    // Seeding or churning the pool does not make the output repeatable.
    sasl_randseed(pool, "seedme", 6);
    // Seeding stores the first two bytes in the first word, high byte first: 0x73 and 0x65 give
    // 0x7365.
    EXPECT_EQ(pool->pool[0], ('s' << 8) + 'e');
    sasl_rand(pool, a, sizeof a);
    // The same seed as before: if the output depended on the seed alone, a and b would be equal.
    sasl_randseed(pool, "seedme", 6);
    sasl_rand(pool, b, sizeof b);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);

    unsigned short before[3];
    memcpy(before, pool->pool, sizeof before);
    // Churning deals the bytes out over the three words in turn, so the fourth returns to word 0.
    // It enters sign-extended, 0x80 as 0xff80, and word 0 changes by 0x01 ^ 0xff80 = 0xff81.
    sasl_churn(pool, "\x01\x02\x03\x80", 4);
    EXPECT_EQ(pool->pool[0], static_cast<unsigned short>(before[0] ^ 0x01 ^ 0xff80));
    EXPECT_EQ(pool->pool[1], static_cast<unsigned short>(before[1] ^ 0x02));
    EXPECT_EQ(pool->pool[2], static_cast<unsigned short>(before[2] ^ 0x03));

    // Null arguments have to be tolerated here; getting past these calls is the whole check.
    sasl_rand(nullptr, a, 4);
    sasl_rand(pool, nullptr, 4);
    sasl_churn(nullptr, "x", 1);
    sasl_randfree(&pool);
    EXPECT_EQ(sasl_randcreate(nullptr), SASL_BADPARAM);
}

TEST(Random, FirstDrawSeedsThePoolWhateverItsLength) {
    // Short draws take the pool's words from the same draw, long ones seed
    // it apart; either way the pool is seeded and the whole buffer filled.
    for (unsigned len : {1u, 16u, 256u, 257u, 1000u}) {
        SCOPED_TRACE(len);
        sasl_rand_t *pool = nullptr;
        ASSERT_EQ(sasl_randcreate(&pool), SASL_OK);
        // Both buffers start with the same filler, so a tail that was never written can be
        // recognised.
        std::string a(len, '\xA5'), b(len, '\xA5');
        sasl_rand(pool, a.data(), len);
        EXPECT_EQ(pool->initialized, 1);
        EXPECT_FALSE(pool->pool[0] == 0 && pool->pool[1] == 0 && pool->pool[2] == 0);
        sasl_rand(pool, b.data(), len);
        // One-byte draws agree once in 256 tries, so only lengths from 16 up are compared. The
        // search starts eight bytes before the end and must find something other than filler.
        if (len >= 16) {
            EXPECT_NE(a, b);
            EXPECT_NE(a.find_first_not_of('\xA5', len - 8), std::string::npos);
        }
        sasl_randfree(&pool);
    }
}

TEST(EraseAndCompare, Basics) {
    char buf[] = "secret";
    sasl_erasebuffer(buf, 6);
    // Seven bytes are compared: the six erased ones and the terminator of buf, matched by the
    // terminator of the literal.
    EXPECT_EQ(memcmp(buf, "\0\0\0\0\0\0", 7), 0);
    EXPECT_TRUE(velkor::secure_equal("abcd", "abcd", 4));
    EXPECT_FALSE(velkor::secure_equal("abcd", "abce", 4));
    EXPECT_FALSE(velkor::secure_equal("xbcd", "abcd", 4));
    EXPECT_TRUE(velkor::secure_equal("abcd", "abce", 3));
}

TEST(Strings, StrdupAndAddString) {
    char *copy = nullptr;
    unsigned len = 0;
    ASSERT_EQ(_sasl_strdup("hello", &copy, &len), SASL_OK);
    EXPECT_STREQ(copy, "hello");
    EXPECT_EQ(len, 5u);
    velkor::mem_free(copy);

    char *text = nullptr;
    unsigned cap = 0, used = 0;
    ASSERT_EQ(_sasl_add_string(&text, &cap, &used, "ab"), SASL_OK);
    // A null string is appended as "(null)", so used grows by 6, not 0.
    ASSERT_EQ(_sasl_add_string(&text, &cap, &used, nullptr), SASL_OK);
    ASSERT_EQ(_sasl_add_string(&text, &cap, &used, "cd"), SASL_OK);
    EXPECT_EQ(std::string(text, used), "ab(null)cd");
    EXPECT_GE(cap, used);
    velkor::mem_free(text);
}

TEST(Strings, BufAllocDoubles) {
    char *buf = nullptr;
    unsigned cap = 0;
    ASSERT_EQ(_buf_alloc(&buf, &cap, 10), SASL_OK);
    EXPECT_EQ(cap, 10u);
    ASSERT_EQ(_buf_alloc(&buf, &cap, 8), SASL_OK);
    EXPECT_EQ(cap, 10u);
    // Growth doubles the capacity until the request fits: 11 turns 10 into 20, and 75 takes 20
    // through 40 to 80.
    ASSERT_EQ(_buf_alloc(&buf, &cap, 11), SASL_OK);
    EXPECT_EQ(cap, 20u);
    ASSERT_EQ(_buf_alloc(&buf, &cap, 75), SASL_OK);
    EXPECT_EQ(cap, 80u);
    memset(buf, 'a', cap);

    // A failed growth leaves the old block in place for the caller.
    velkor_test::FailingAllocator::install(1);
    EXPECT_EQ(_buf_alloc(&buf, &cap, 1000), SASL_NOMEM);
    // Uninstalled before the ASSERT below, which could otherwise leave the test with the allocator
    // still failing.
    velkor_test::FailingAllocator::uninstall();
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(cap, 80u);
    EXPECT_EQ(buf[79], 'a');
    velkor::mem_free(buf);

    char *none = nullptr;
    // Starts at 5 although there is no buffer, so the 0 expected after the failure must come from
    // _buf_alloc.
    cap = 5;
    velkor_test::FailingAllocator::install(1);
    EXPECT_EQ(_buf_alloc(&none, &cap, 16), SASL_NOMEM);
    velkor_test::FailingAllocator::uninstall();
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(cap, 0u);
}

TEST(Strings, IovecToBuf) {
    char a[] = "hello ", b[] = "", c[] = "world";
    sasl_iovec_t vec[] = {{a, 6}, {b, 0}, {c, 5}};
    buffer_info *out = nullptr;
    ASSERT_EQ(_iovec_to_buf(vec, 3, &out), SASL_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->curlen, 11u);
    EXPECT_EQ(std::string(out->data, out->curlen), "hello world");
    // Reuse with a shorter vector: the rest of the capacity is zeroed.
    ASSERT_EQ(_iovec_to_buf(vec + 2, 1, &out), SASL_OK);
    EXPECT_EQ(out->curlen, 5u);
    // The whole capacity is compared, so leftovers of "hello world" behind the new text would
    // show.
    EXPECT_EQ(std::string(out->data, out->reallen),
              std::string("world") + std::string(out->reallen - 5, '\0'));
    EXPECT_EQ(_iovec_to_buf(nullptr, 1, &out), SASL_BADPARAM);
    EXPECT_EQ(_iovec_to_buf(vec, 1, nullptr), SASL_BADPARAM);
    // The data goes first, because its address is kept in the structure freed next.
    velkor::mem_free(out->data);
    velkor::mem_free(out);
}

TEST(EnvPath, Joins) {
    const char *var = "VELKOR_TEST_ENV_PATH";
    unsetenv(var);
    const char *rel = "/Quillbox/SASL2";
    // These are plain pointers, so this compares addresses: with the variable unset, the argument
    // itself comes back.
    EXPECT_EQ(_sasl_env_path(var, rel), rel);

    setenv(var, "/opt/etc", 1);
    EXPECT_STREQ(_sasl_env_path(var, rel), "/opt/etc/Quillbox/SASL2");
    // A leading slash or backslash already separates the parts; "plain" has neither and gets a '/'
    // in between.
    EXPECT_STREQ(_sasl_env_path(var, "\\x"), "/opt/etc\\x");
    EXPECT_STREQ(_sasl_env_path(var, "plain"), "/opt/etc/plain");

    // Value and relative path of 254 characters fit; 255 do not.
    std::string value(200, 'v');
    setenv(var, value.c_str(), 1);
    // 200 + 1 + 53 = 254 characters; the longer path below makes 255 and is handed back as it was
    // passed, without the value.
    std::string fits = "/" + std::string(53, 'r');
    EXPECT_EQ(std::string(_sasl_env_path(var, fits.c_str())), value + fits);
    std::string too_long = "/" + std::string(54, 'r');
    EXPECT_EQ(_sasl_env_path(var, too_long.c_str()), too_long.c_str());
    unsetenv(var);
}

}  // namespace
