// SPDX-License-Identifier: MIT
// The secret blocks and the buffers built on them: every block they give
// back is wiped first, whichever way it goes (release, replacement, growth,
// transfer, a failed allocation), and it goes back to the allocator it came
// from.  An allocator that records each release checks the bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "secrets/buffer.h"
#include "common/mech_util.h"

namespace {

// An allocator that keeps a size header, counts, can fail, and checks on
// each release that the block was wiped.
struct Recorder {
    int allocs = 0;
    int frees = 0;
    int dirty = 0;     // released blocks holding a non-zero byte
    int fail_at = -1;  // allocation number that fails (-1: none)
};
Recorder g_rec[2];

constexpr size_t kHeader = 16;

template <int I>
void *rec_malloc(size_t n) {
    if (g_rec[I].fail_at == g_rec[I].allocs++) return nullptr;
    auto *p = static_cast<char *>(std::malloc(n + kHeader));
    std::memcpy(p, &n, sizeof n);
    return p + kHeader;
}

template <int I>
void rec_free(void *p) {
    if (!p) return;
    char *base = static_cast<char *>(p) - kHeader;
    size_t n;
    std::memcpy(&n, base, sizeof n);
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i]) {
            ++g_rec[I].dirty;
            break;
        }
    }
    ++g_rec[I].frees;
    std::free(base);
}

// Moves on every call, so the old block is always released.
template <int I>
void *rec_realloc(void *p, size_t n) {
    if (!p) return rec_malloc<I>(n);
    size_t old;
    std::memcpy(&old, static_cast<char *>(p) - kHeader, sizeof old);
    void *q = rec_malloc<I>(n);
    if (!q) return nullptr;
    std::memcpy(q, p, old < n ? old : n);
    rec_free<I>(p);
    return q;
}

const velkor::Allocator kA{rec_malloc<0>, rec_free<0>};
const velkor::Allocator kB{rec_malloc<1>, rec_free<1>};

class SecretBuffers : public ::testing::Test {
  protected:
    void SetUp() override { g_rec[0] = g_rec[1] = Recorder{}; }
    // Every block given out came back, wiped.
    static void expect_all_back_wiped(int i) {
        EXPECT_EQ(g_rec[i].frees, g_rec[i].allocs);
        EXPECT_EQ(g_rec[i].dirty, 0);
    }
};

const char kSecret[] = "correct horse battery staple";

TEST_F(SecretBuffers, BlockWipesOnReplaceResetAndRelease) {
    {
        velkor::SecretBlock b(kA);
        EXPECT_EQ(b.data(), nullptr);
        ASSERT_TRUE(b.assign(kSecret, sizeof kSecret));
        EXPECT_EQ(b.size(), sizeof kSecret);
        EXPECT_EQ(std::memcmp(b.data(), kSecret, sizeof kSecret), 0);
        ASSERT_TRUE(b.assign(kSecret, 5));  // replaced: the first block goes back
        EXPECT_EQ(g_rec[0].frees, 1);
        b.reset();
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(b.size(), 0u);
        ASSERT_TRUE(b.assign(kSecret, sizeof kSecret));
        b.wipe();  // kept, but zero
        for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b.data()[i], 0);
        ASSERT_TRUE(b.assign(kSecret, sizeof kSecret));
    }  // the destructor
    EXPECT_EQ(g_rec[0].allocs, 4);
    expect_all_back_wiped(0);
}

TEST_F(SecretBuffers, FailedAllocationLeavesNoBlock) {
    velkor::SecretBlock b(kA);
    ASSERT_TRUE(b.assign(kSecret, sizeof kSecret));
    g_rec[0].fail_at = g_rec[0].allocs;
    EXPECT_FALSE(b.assign(kSecret, sizeof kSecret));
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(g_rec[0].frees, 1);  // the old block is gone as well
    EXPECT_EQ(g_rec[0].dirty, 0);
}

TEST_F(SecretBuffers, TransferCarriesTheAllocator) {
    velkor::SecretBlock held;  // no allocator: holds nothing, releases nothing
    held.reset();
    {
        velkor::SecretBlock from_b(kB);
        ASSERT_TRUE(from_b.assign(kSecret, sizeof kSecret));
        held = std::move(from_b);
        EXPECT_EQ(from_b.data(), nullptr);
    }
    ASSERT_NE(held.data(), nullptr);
    EXPECT_EQ(std::memcmp(held.data(), kSecret, sizeof kSecret), 0);
    EXPECT_EQ(g_rec[1].frees, 0);

    // Taking another block releases this one to its own allocator first.
    velkor::SecretBlock from_a(kA);
    ASSERT_TRUE(from_a.assign(kSecret, 3));
    velkor::SecretBlock moved(std::move(from_a));
    held.take(moved);
    EXPECT_EQ(g_rec[1].frees, 1);
    EXPECT_EQ(held.size(), 3u);
    held.reset();
    expect_all_back_wiped(0);
    expect_all_back_wiped(1);
}

TEST_F(SecretBuffers, FreeSecretWipesBlocksHeldByPointer) {
    velkor::free_secret(kA, nullptr, 10);  // nothing
    auto *p = static_cast<char *>(kA.malloc(sizeof kSecret));
    std::memcpy(p, kSecret, sizeof kSecret);
    velkor::free_secret(kA, p, sizeof kSecret);
    expect_all_back_wiped(0);
    EXPECT_EQ(g_rec[0].frees, 1);
}

TEST_F(SecretBuffers, GrowBufWipesEveryStorageItLeaves) {
    {
        velkor::GrowBuf buf(kA, 1000);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(buf.append(kSecret));  // 580 bytes, 4 growths
        EXPECT_EQ(buf.size(), 20 * std::strlen(kSecret));
        EXPECT_EQ(
            std::strncmp(buf.data() + 19 * std::strlen(kSecret), kSecret, std::strlen(kSecret)), 0);
        EXPECT_FALSE(buf.append(buf.data(), buf.size()));  // past the limit
        buf.clear();
        EXPECT_STREQ(buf.data(), "");
        EXPECT_GE(g_rec[0].frees, 3);
    }
    expect_all_back_wiped(0);
}

// The plug-ins' copies through a utilities table.
TEST_F(SecretBuffers, MechanismTextAndOutputAreWiped) {
    sasl_utils_t utils{};
    utils.malloc = rec_malloc<0>;
    utils.realloc = rec_realloc<0>;
    utils.free = rec_free<0>;
    {
        mech::Text text(&utils);
        EXPECT_EQ(text.get(), nullptr);
        ASSERT_TRUE(text.assign(kSecret, 6));
        EXPECT_STREQ(text.get(), "correc");
        EXPECT_EQ(text.size(), 6u);
        ASSERT_TRUE(text.assign(kSecret, sizeof kSecret - 1));
        EXPECT_STREQ(text.get(), kSecret);

        mech::OutBuf out(&utils);
        ASSERT_EQ(out.room(8), SASL_OK);
        std::memcpy(out.data(), kSecret, 8);
        ASSERT_EQ(out.room(sizeof kSecret), SASL_OK);  // grows: the old contents go wiped
        std::memcpy(out.data(), kSecret, sizeof kSecret);
        EXPECT_EQ(g_rec[0].dirty, 0);
    }
    expect_all_back_wiped(0);
}

}  // namespace
