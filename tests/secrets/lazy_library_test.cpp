// SPDX-License-Identifier: MIT
// Libraries opened on first use: found routines are callable, a missing
// library or routine is reported (and not tried again).
#include <cstddef>

#include <gtest/gtest.h>

#include "secrets/lazy_library.h"

namespace {

TEST(LazyLibrary, OpensOnceAndReportsWhatIsMissing) {
    const char *const present[] = {"strlen", "strcmp"};
    void *slots[2] = {};
    velkor::LazyLibrary libc = {"libc.so.6", present, slots, 2, 0};
    ASSERT_TRUE(velkor::library_ready(libc));
    EXPECT_EQ(reinterpret_cast<size_t (*)(const char *)>(slots[0])("four"), 4u);
    EXPECT_EQ(reinterpret_cast<int (*)(const char *, const char *)>(slots[1])("a", "a"), 0);
    EXPECT_TRUE(velkor::library_ready(libc));

    const char *const lacking[] = {"strlen", "velkor_no_such_routine"};
    void *more[2] = {};
    velkor::LazyLibrary partial = {"libc.so.6", lacking, more, 2, 0};
    EXPECT_FALSE(velkor::library_ready(partial));
    EXPECT_EQ(partial.state, -1);
    EXPECT_FALSE(velkor::library_ready(partial));

    void *none[1] = {};
    velkor::LazyLibrary absent = {"libvelkor-no-such-library.so.9", present, none, 1, 0};
    EXPECT_FALSE(velkor::library_ready(absent));
    EXPECT_EQ(none[0], nullptr);
}

}  // namespace
