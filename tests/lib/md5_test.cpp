// SPDX-License-Identifier: MIT
// MD5 and HMAC-MD5 against the RFC vectors, split input, and stored key states.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "internal/conn.h"
#include "internal/md5.h"
#include "support/support.h"

using velkor_test::from_hex;
using velkor_test::read_tsv;
using velkor_test::to_hex;
using velkor_test::tsv_get;

namespace {

// Gives a view of the string's own bytes without copying; it is valid only while the string lives
// and is not changed.
const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Hashes a message in one update, or in two when split lies within it. A split past the end falls
// back to one update: a 3-byte message with split 55 is hashed whole. A split equal to the size
// makes the second update empty.
std::string md5(const std::string &msg, size_t split = std::string::npos) {
    MD5_CTX ctx;
    velkor::MD5Init(&ctx);
    if (split == std::string::npos || split > msg.size()) {
        velkor::MD5Update(&ctx, bytes(msg), msg.size());
    } else {
        velkor::MD5Update(&ctx, bytes(msg), split);
        velkor::MD5Update(&ctx, bytes(msg) + split, msg.size() - split);
    }
    unsigned char d[16];
    velkor::MD5Final(d, &ctx);
    // The length is given explicitly because a digest may contain zero bytes.
    return std::string(reinterpret_cast<char *>(d), 16);
}

// The splits surround the edges of the algorithm: blocks are 64 bytes, and from 56 bytes on the
// padding and length no longer fit in the same block.
TEST(Md5, Rfc1321Suite) {
    auto rows = read_tsv("md5_rfc1321.tsv");
    ASSERT_EQ(rows.size(), 7u);
    for (const auto &row : rows) {
        std::string msg = from_hex(tsv_get(row, "message_hex"));
        // Checks the decoded hex against the recorded length, so a damaged vector is not mistaken
        // for a wrong digest.
        ASSERT_EQ(msg.size(), std::stoul(tsv_get(row, "message_len")));
        std::string want = tsv_get(row, "md5_hex");
        EXPECT_EQ(to_hex(md5(msg)), want) << tsv_get(row, "case");
        // The same digest whatever way the input is cut.
        for (size_t split : {size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65}})
            EXPECT_EQ(to_hex(md5(msg, split)), want)
                << "case " << tsv_get(row, "case") << " split " << split;
    }
}

TEST(Md5, FinalZeroesTheContext) {
    MD5_CTX ctx;
    velkor::MD5Init(&ctx);
    velkor::MD5Update(&ctx, bytes("abc"), 3);
    unsigned char d[16];
    velkor::MD5Final(d, &ctx);
    MD5_CTX zero;
    // Clears the whole object, padding included, because memcmp below compares every byte.
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Md5, LongInputCrossesManyBlocks) {
    // One million 'a' characters, fed in uneven pieces, agree with a single call.
    std::string msg(1000000, 'a');
    MD5_CTX ctx;
    velkor::MD5Init(&ctx);
    size_t pos = 0, piece = 1;
    while (pos < msg.size()) {
        // The last piece is cut to what remains.
        size_t n = std::min(piece, msg.size() - pos);
        velkor::MD5Update(&ctx, bytes(msg) + pos, n);
        pos += n;
        // Sizes run 1, 4, 13, 40, 121, 364, 93 and so on. The remainder plus one stays between 1
        // and 1000, so each pass makes progress.
        piece = piece * 3 % 1000 + 1;
    }
    unsigned char d[16];
    velkor::MD5Final(d, &ctx);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d), 16), md5(msg));
}

// Key and data are decoded bytes; the digest stays as hex text for comparison.
struct HmacRow {
    std::string name, key, data, digest;
};

std::vector<HmacRow> hmac_rows() {
    std::vector<HmacRow> out;
    for (const auto &row : read_tsv("hmac_md5_rfc2202.tsv")) {
        out.push_back({tsv_get(row, "case"), from_hex(tsv_get(row, "key_hex")),
                       from_hex(tsv_get(row, "data_hex")), tsv_get(row, "digest_hex")});
    }
    return out;
}

TEST(HmacMd5, Rfc2202Vectors) {
    auto rows = hmac_rows();
    ASSERT_EQ(rows.size(), 7u);
    bool saw_long_key = false;
    for (const auto &r : rows) {
        // HMAC hashes a key longer than the 64-byte block first. The flag makes sure the vectors
        // really exercise that path.
        saw_long_key |= r.key.size() > 64;
        unsigned char d[16];
        velkor::hmac_md5(bytes(r.data), r.data.size(), bytes(r.key), r.key.size(), d);
        EXPECT_EQ(to_hex(std::string(reinterpret_cast<char *>(d), 16)), r.digest) << r.name;

        // Start / absorb / finish gives the same digest.
        HMAC_MD5_CTX h;
        velkor::hmac_md5_init(&h, bytes(r.key), r.key.size());
        // Message bytes go into the inner context only; hmac_md5_final brings in the outer one.
        velkor::MD5Update(&h.ictx, bytes(r.data), r.data.size() / 2);
        // Subtracting the half keeps the odd byte: 7 bytes are fed as 3 and 4.
        velkor::MD5Update(&h.ictx, bytes(r.data) + r.data.size() / 2,
                          r.data.size() - r.data.size() / 2);
        velkor::hmac_md5_final(d, &h);
        EXPECT_EQ(to_hex(std::string(reinterpret_cast<char *>(d), 16)), r.digest) << r.name;
    }
    EXPECT_TRUE(saw_long_key);
}

TEST(HmacMd5, PrecalcImportResumes) {
    for (const auto &r : hmac_rows()) {
        HMAC_MD5_STATE state;
        velkor::hmac_md5_precalc(&state, bytes(r.key), r.key.size());
        HMAC_MD5_CTX h;
        // Filled with a non-zero pattern, so the import has to set whatever the later steps read
        // and cannot rely on cleared memory.
        memset(&h, 0xAA, sizeof h);
        velkor::hmac_md5_import(&h, &state);
        // The count is in bits: 512 stands for the one 64-byte key block already absorbed. Without
        // it the final padding would encode the wrong length.
        EXPECT_EQ(h.ictx.count[0], 512u);
        EXPECT_EQ(h.octx.count[1], 0u);
        velkor::MD5Update(&h.ictx, bytes(r.data), r.data.size());
        unsigned char d[16];
        velkor::hmac_md5_final(d, &h);
        EXPECT_EQ(to_hex(std::string(reinterpret_cast<char *>(d), 16)), r.digest) << r.name;
    }
}

TEST(HmacMd5, StoredStateIsBigEndian) {
    const std::string key = "Jefe";
    HMAC_MD5_CTX h;
    velkor::hmac_md5_init(&h, bytes(key), key.size());
    HMAC_MD5_STATE state;
    velkor::hmac_md5_precalc(&state, bytes(key), key.size());
    // Looks at the stored state as bytes, so the result does not depend on the byte order of the
    // host.
    const auto *raw = reinterpret_cast<const unsigned char *>(&state);
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 4; ++b) {
            // The inner state fills bytes 0 to 15 and the outer state bytes 16 to 31, each word
            // with its highest byte first. For w = 1 and b = 0, raw[4] is the inner word shifted
            // right by 24.
            EXPECT_EQ(raw[w * 4 + b], (h.ictx.state[w] >> (24 - 8 * b)) & 0xff) << w << "," << b;
            EXPECT_EQ(raw[16 + w * 4 + b], (h.octx.state[w] >> (24 - 8 * b)) & 0xff)
                << w << "," << b;
        }
    }
}

}  // namespace
