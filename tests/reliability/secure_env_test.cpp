// secure_env_test.cpp -- the environment may name plug-in directories and
// the base of the default paths, except in a set-user-id program: there the
// library takes its built-in defaults.  The set-user-id case runs a copy of
// this test program owned by another user with the set-user-id bit, which
// reports what the library sees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/common.h"
#include "support/process.h"
#include "support/support.h"

namespace {

using velkor_test::Child;
using velkor_test::TempDir;

constexpr char kReportMarker[] = "VELKOR_REPORT_PATHS";

// Only does something inside the set-user-id copy: prints the paths.
TEST(SecureEnvChild, ReportPaths) {
    if (!getenv(kReportMarker)) GTEST_SKIP() << "runs inside the set-user-id copy only";
    const char *path = nullptr;
    ASSERT_EQ(_sasl_getpath(nullptr, &path), SASL_OK);
    std::printf("plugin path=%s\n", path);
    std::printf("etc path=%s\n", _sasl_env_path("ETC", "/Quillbox/sasl.db"));
    std::printf("euid=%d uid=%d\n", static_cast<int>(geteuid()), static_cast<int>(getuid()));
    // A set-user-id process cannot be traced, which the leak check at exit needs.
    std::fflush(stdout);
    _exit(0);
}

TEST(SecureEnv, OrdinaryProgramFollowsTheEnvironment) {
    setenv("SASL_PATH", "/opt/plugins", 1);
    setenv("ETC", "/opt/etc", 1);
    const char *path = nullptr;
    ASSERT_EQ(_sasl_getpath(nullptr, &path), SASL_OK);
    EXPECT_STREQ(path, "/opt/plugins");
    EXPECT_STREQ(_sasl_env_path("ETC", "/Quillbox/sasl.db"), "/opt/etc/Quillbox/sasl.db");
    unsetenv("SASL_PATH");
    ASSERT_EQ(_sasl_getpath(nullptr, &path), SASL_OK);
    EXPECT_STREQ(path, "/opt/etc/Quillbox/SASL2");
    unsetenv("ETC");
}

TEST(SecureEnv, SetUserIdProgramIgnoresTheEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the copy another owner";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string copy = dir.file("setuid_copy");
    {
        std::ifstream in("/proc/self/exe", std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);

    Child child({copy, "--gtest_filter=SecureEnvChild.ReportPaths"},
                {std::string(kReportMarker) + "=1", "SASL_PATH=/tmp/foreign-plugins", "ETC=/tmp/foreign-etc"});
    int status = child.wait(60000);
    child.drain();
    ASSERT_EQ(status, 0) << child.out() << child.err();
    const std::string &out = child.out();
    ASSERT_NE(out.find("euid=65534 uid=0"), std::string::npos) << out;  // really set-user-id
    EXPECT_NE(out.find("plugin path=/Quillbox/SASL2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("etc path=/Quillbox/sasl.db\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("foreign"), std::string::npos) << out;
}

}  // namespace
