// SPDX-License-Identifier: MIT
// rand_without_pool_test.cpp -- a utilities table whose random pool could
// not be created (memory ran out at that allocation) still hands out random
// bytes: mechanisms draw their salts and nonces through it and would
// otherwise send whatever their buffers held before.
#include <gtest/gtest.h>

#include <cstring>

#include "internal/conn.h"
#include "internal/utils_table.h"
#include "support/support.h"

namespace {

using velkor_test::FailingAllocator;

bool all_bytes(const unsigned char *p, size_t n, unsigned char value) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value) return false;
    return true;
}

TEST(RandWithoutPool, FillsTheBufferAnyway) {
    unsigned char buf[32];
    std::memset(buf, 0xA5, sizeof buf);
    sasl_rand(nullptr, reinterpret_cast<char *>(buf), sizeof buf);
    EXPECT_FALSE(all_bytes(buf, sizeof buf, 0xA5));
    sasl_rand(nullptr, nullptr, 8);  // no buffer: nothing happens
}

TEST(RandWithoutPool, TableWhosePoolFailedStillGivesRandomBytes) {
    // The table is the first allocation, its pool the second.
    FailingAllocator::install(2);
    sasl_utils_t *utils = _sasl_alloc_utils(nullptr, nullptr);
    FailingAllocator::uninstall();
    ASSERT_NE(utils, nullptr);
    ASSERT_EQ(utils->rpool, nullptr);
    unsigned char a[24], b[24];
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    utils->rand(utils->rpool, reinterpret_cast<char *>(a), sizeof a);
    utils->rand(utils->rpool, reinterpret_cast<char *>(b), sizeof b);
    EXPECT_FALSE(all_bytes(a, sizeof a, 0));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    _sasl_free_utils(&utils);
}

}  // namespace
