// SPDX-License-Identifier: MIT
// plugin_module_test.cpp -- opening a plug-in's modules (Plugins/common/
// plugin_module.h): a module and its entry symbol from a directory, the
// refusals with their texts, and the load-on-first-use holder asked by
// several threads at once.  The module opened is the SQL store's SQLite
// back end, from the build.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/plugin_module.h"
#include "support/support.h"

namespace {

const std::string kBuilt = std::string(VELKOR_PLUGIN_DIR) + "/modules";
constexpr char kName[] = "sql-sqlite.so";
constexpr char kEntry[] = "velkor_sql_backend";

TEST(PluginModule, OpensAModuleAndFindsItsEntry) {
    mech::Module m;
    char error[mech::kModuleErrorSize];
    ASSERT_TRUE(mech::open_module_in(kBuilt.c_str(), kName, kEntry, &m, error)) << error;
    EXPECT_STREQ(error, "");
    ASSERT_NE(m.handle, nullptr);
    EXPECT_EQ(m.entry, dlsym(m.handle, kEntry));
    EXPECT_NE(m.entry, nullptr);
    mech::close_module(&m);
    EXPECT_EQ(m.handle, nullptr);
    EXPECT_EQ(m.entry, nullptr);
}

// Each refusal leaves nothing open and says what and why.
TEST(PluginModule, RefusalsNameThePathAndTheReason) {
    velkor_test::TempDir tmp;
    const std::string open_dir = tmp.file("open");  // others may write to it
    const std::string nested = open_dir + "/modules";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(nested.c_str(), 0700), 0);
    std::filesystem::copy_file(kBuilt + "/" + kName, nested + "/" + kName);
    const std::string built = kBuilt + "/" + kName;
    const struct {
        std::string dir, name, entry, error;
    } cases[] = {
        {kBuilt, "../libsql.so", kEntry, "module name \"../libsql.so\" is not a plain file name"},
        {kBuilt, "..", kEntry, "module name \"..\" is not a plain file name"},
        {kBuilt, "", kEntry, "module name \"\" is not a plain file name"},
        {kBuilt, kName, "no_such_entry",
         "module " + built + " has no entry point no_such_entry: " + built +
             ": undefined symbol: no_such_entry"},
        {kBuilt, "absent.so", kEntry,
         "cannot load module " + kBuilt + "/absent.so: " + kBuilt +
             "/absent.so: cannot open shared object file: No such file or directory"},
        // The directory above the modules directory counts too.
        {nested, kName, kEntry,
         "refusing module " + nested + "/" + kName + ": " + open_dir + " is writable by others"},
        {open_dir, kName, kEntry,
         "refusing module " + open_dir + "/" + kName + ": " + open_dir + " is writable by others"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir + " " + c.name);
        mech::Module m{reinterpret_cast<void *>(1), reinterpret_cast<void *>(1)};
        char error[mech::kModuleErrorSize];
        EXPECT_FALSE(
            mech::open_module_in(c.dir.c_str(), c.name.c_str(), c.entry.c_str(), &m, error));
        EXPECT_EQ(std::string(error), c.error);
        EXPECT_EQ(m.handle, nullptr);
        EXPECT_EQ(m.entry, nullptr);
    }
}

// Eight threads ask at once: one tries, all share its answer, and the
// answer stays until close().  (In this program "the plug-in file" is the
// test program, so the module is looked for in bin/modules/, where there is
// none.)
TEST(PluginModule, LazyModuleTriesOnceForEveryThread) {
    char exe[PATH_MAX] = "";
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string expected_path =
        std::filesystem::path(exe).parent_path().string() + "/modules/" + kName;
    mech::LazyModule lazy(kName, kEntry);
    EXPECT_FALSE(lazy.loaded());
    EXPECT_STREQ(lazy.error(), "");
    std::atomic<int> attempts{0}, answers{0}, ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < 8) {
            }
            bool attempted = false;
            answers += lazy.get(&attempted) != nullptr;
            attempts += attempted;
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_EQ(answers.load(), 0);
    EXPECT_EQ(std::string(lazy.error()).rfind("cannot load module " + expected_path + ": ", 0), 0u)
        << lazy.error();
    bool attempted = true;
    EXPECT_EQ(lazy.get(&attempted), nullptr);
    EXPECT_FALSE(attempted);
    lazy.close();
    EXPECT_STREQ(lazy.error(), "");
    EXPECT_EQ(lazy.get(&attempted), nullptr);
    EXPECT_TRUE(attempted);
}

}  // namespace
