// SPDX-License-Identifier: MIT
// Libraries opened on first use: a process (lazy_probe, a C program on
// libvelkor.so) that only runs a PLAIN exchange against a plaintext store
// maps neither the hash libraries, nor GDBM, nor libstdc++; its first
// check against an Argon2 hash opens libargon2 and gives the right answers.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/hash_tools.h"
#include "support/process.h"
#include "support/support.h"
#include <velkor/sasl.h>

namespace {

TEST(LazyLibraries, PlainExchangeMapsNoHashOrDatabaseLibraryUntilAHashIsChecked) {
    velkor_test::TempDir dir;
    namespace fs = std::filesystem;
    fs::copy_file(std::string(VELKOR_PLUGIN_DIR) + "/libplain.so", dir.file("libplain.so"));
    fs::copy_file(std::string(VELKOR_TEST_PLUGIN_DIR) + "/libauxprop_store.so",
                  dir.file("libauxprop_store.so"));
    const std::string hash = velkor_test::argon2_tool("bob-secret", "saltsaltsalt1234", true);
    ASSERT_EQ(hash.rfind("{ARGON2ID}$argon2id$", 0), 0u) << hash;

    velkor_test::Child probe({LAZY_PROBE, dir.path(), hash});
    ASSERT_EQ(probe.wait(), 0) << probe.err();
    // A sanitizer's run-time library brings libstdc++ along by itself.
    const std::string cxx = LAZY_PROBE_RUNTIME_CXX ? "libstdc++=1" : "libstdc++=0";
    // GDBM and libcrypt stay unmapped throughout; libargon2 comes with the check.
    const std::string rest = " libgdbm=0 libcrypt.so=0 " + cxx + "\n";
    const std::string expected = "plain 0\nmapped-before libargon2=0" + rest + "hash 0 " +
                                 std::to_string(SASL_BADAUTH) + "\nmapped-after libargon2=1" + rest;
    EXPECT_EQ(probe.out(), expected) << probe.err();
}

}  // namespace
