// SPDX-License-Identifier: MIT
// secure_env_test.cpp -- the environment may name plug-in directories and
// the base of the default paths, except in a set-user-id program: there the
// library takes its built-in defaults.  The set-user-id case runs a copy of
// this test program owned by another user with the set-user-id bit, which
// reports what the library sees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "build_paths.h"
#include "internal/conn.h"
#include "internal/callbacks.h"
#include "internal/saslutil.h"
#include "internal/server.h"
#include "internal/utils_table.h"
#include "sasldb/sasldb.h"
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
    // The user database under $ETC holds a record only a foreign file would have.
    sasl_utils_t *utils = _sasl_alloc_utils(nullptr, nullptr);
    ASSERT_NE(utils, nullptr);
    sasldb_checked = true;
    char value[64];
    size_t len = 0;
    int rc = _sasldb_getdata(utils, nullptr, "mallory", "realm", "userPassword", value,
                             sizeof value, &len);
    std::printf("foreign record read=%s\n", rc == SASL_OK ? "yes" : "no");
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
    EXPECT_STREQ(path, "/opt/etc/Quillbox/SASL2:" VELKOR_INSTALLED_PLUGIN_DIR);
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

    // $ETC/Quillbox/sasl.db with a record for the child to find, were it to look there.
    std::string etc = dir.file("etc");
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((etc + "/Quillbox").c_str(), 0755), 0);
    {
        std::string db = etc + "/Quillbox/sasl.db";
        sasl_callback_t cbs[2] = {
            {SASL_CB_GETOPT,
             reinterpret_cast<sasl_callback_ft>(
                 +[](void *c, const char *, const char *o, const char **r, unsigned *l) -> int {
                     if (std::strcmp(o, "sasldb_path") != 0) return SASL_FAIL;
                     *r = static_cast<const char *>(c);
                     if (l) *l = static_cast<unsigned>(std::strlen(*r));
                     return SASL_OK;
                 }),
             const_cast<char *>(db.c_str())},
            {SASL_CB_LIST_END, nullptr, nullptr}};
        TempDir noplugins;
        setenv("SASL_PATH", noplugins.path().c_str(), 1);
        ASSERT_EQ(sasl_server_init(cbs, "secureenv"), SASL_OK);
        sasl_conn_t *conn = nullptr;
        ASSERT_EQ(sasl_server_new("imap", "realm", nullptr, nullptr, nullptr, nullptr, 0, &conn),
                  SASL_OK);
        const sasl_utils_t *utils = server_conn(conn)->sparams()->utils;
        ASSERT_EQ(_sasl_check_db(utils, conn), SASL_OK);
        ASSERT_EQ(_sasldb_putdata(utils, conn, "mallory", "realm", "userPassword", "pw", 2),
                  SASL_OK);
        sasl_dispose(&conn);
        sasl_done();
        unsetenv("SASL_PATH");
        ASSERT_EQ(chmod(db.c_str(), 0644), 0);
    }
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);

    Child child(
        {copy, "--gtest_filter=SecureEnvChild.ReportPaths"},
        {std::string(kReportMarker) + "=1", "SASL_PATH=/tmp/foreign-plugins", "ETC=" + etc});
    int status = child.wait(60000);
    child.drain();
    ASSERT_EQ(status, 0) << child.out() << child.err();
    const std::string &out = child.out();
    ASSERT_NE(out.find("euid=65534 uid=0"), std::string::npos) << out;  // really set-user-id
    EXPECT_NE(out.find("plugin path=" VELKOR_SYSCONFDIR
                       "/Quillbox/SASL2:" VELKOR_INSTALLED_PLUGIN_DIR "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("etc path=/Quillbox/sasl.db\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("foreign-plugins"), std::string::npos) << out;
    EXPECT_EQ(out.find(etc), std::string::npos) << out;
    EXPECT_NE(out.find("foreign record read=no\n"), std::string::npos) << out;
}

}  // namespace
