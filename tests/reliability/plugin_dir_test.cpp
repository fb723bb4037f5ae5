// SPDX-License-Identifier: MIT
// plugin_dir_test.cpp -- server start-up over a plug-in directory where
// most entries are broken: a description naming a missing library, one
// whose library name climbs out of the directory, a ".so" that is not a
// library, a library without entry points, entry points that fail or
// report another interface version.  Each is skipped with its message, the
// good plug-in beside them registers, and everything is given back.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/server_mechs.h"
#include "internal/plugin_loader.h"
#include "internal/server.h"
#include "internal/callbacks.h"
#include "support/support.h"

namespace {

using velkor_test::FailingAllocator;
using velkor_test::TempDir;

// Fills a temporary directory with broken entries and one good plug-in, starts the server library
// once over it, and compares what got registered and logged. Messages arrive through two replaced
// hooks, one of the loader and one for the system log, which append to these vectors. Two entries
// are copies of a fixture library that the test opens first and configures through an exported
// control block; the loader then gets the same loaded image and meets those settings. The copies
// must therefore stay open until sasl_done has run.
std::vector<std::string> g_loader_logs;
std::vector<std::string> g_system_logs;
void capture_loader(int, const char *message) noexcept { g_loader_logs.emplace_back(message); }
void capture_system(int, const char *message) noexcept { g_system_logs.emplace_back(message); }

// The text has to lie within a single message; it is not matched across two.
bool has(const std::vector<std::string> &logs, const std::string &text) {
    for (const auto &l : logs)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

void copy_file(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

// A private copy of the server_mechs fixture whose entry point answers as told.
void *steered_copy(const std::string &path, const char *mech, int init_result, int version) {
    // A real copy and not a link: the dynamic linker recognises a file it has already loaded, so
    // links to one library would share a single control block and the second setup would overwrite
    // the first.
    copy_file(std::string(VELKOR_TEST_PLUGIN_DIR) + "/libserver_mechs.so", path);
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return nullptr;
    auto *ctl = static_cast<ServerMechsControl *>(dlsym(h, "server_mechs_control"));
    std::memset(ctl, 0, sizeof *ctl);
    ctl->init_result = init_result;
    ctl->version = version;
    ctl->count = 1;
    std::snprintf(ctl->mechs[0].name, sizeof ctl->mechs[0].name, "%s", mech);
    return h;
}

// Walks the global mechanism list, so it is meaningful only between sasl_server_init and
// sasl_done; a null list counts as not registered.
bool registered(const std::string &name) {
    for (mech_entry_t *e = g_server_mechlist ? g_server_mechlist->mechs.head() : nullptr; e;
         e = e->next)
        if (name == e->plug->mech_name) return true;
    return false;
}

TEST(PluginDirectory, BrokenEntriesAreSkippedAndTheRestLoads) {
    TempDir dir;
    dir.write("libmissing.la", "dlname='libnothere.so'\n");
    dir.write("libclimb.la", "dlname='../libplain.so'\n");
    dir.write("libparent.la", "dlname='..'\n");
    dir.write("libjunk.so",
              "\x7f"
              "ELF but not really");
    // A copy: a link out of the directory would be logged.
    ASSERT_TRUE(std::filesystem::copy_file(
        std::string(VELKOR_TEST_PLUGIN_DIR) + "/libloader_none.so", dir.file("libnone.so")));
    ASSERT_EQ(symlink((std::string(VELKOR_PLUGIN_DIR) + "/libplain.so").c_str(),
                      dir.file("libplain.so").c_str()),
              0);
    void *failing = steered_copy(dir.file("libfailing.so"), "FAILING-MECH", SASL_FAIL,
                                 SASL_SERVER_PLUG_VERSION);
    void *oldvers =
        steered_copy(dir.file("liboldvers.so"), "OLD-MECH", SASL_OK, SASL_SERVER_PLUG_VERSION - 1);
    ASSERT_TRUE(failing && oldvers);

    setenv("SASL_PATH", dir.path().c_str(), 1);
    g_loader_logs.clear();
    g_system_logs.clear();
    velkor::g_loader_platform.log = &capture_loader;
    sasl_syslog_write_t *old_syslog = velkor::syslog_write;
    velkor::syslog_write = &capture_system;

    FailingAllocator::install(0);
    ASSERT_EQ(sasl_server_init(nullptr, "plugdir"), SASL_OK);
    EXPECT_TRUE(registered("PLAIN"));
    EXPECT_TRUE(registered("EXTERNAL"));
    EXPECT_FALSE(registered("FAILING-MECH"));
    EXPECT_FALSE(registered("OLD-MECH"));
    sasl_done();
    long left = FailingAllocator::outstanding();
    FailingAllocator::uninstall();

    velkor::g_loader_platform = velkor::kDefaultLoaderPlatform;
    velkor::syslog_write = old_syslog;
    unsetenv("SASL_PATH");
    dlclose(failing);
    dlclose(oldvers);

    EXPECT_EQ(left, 0) << "allocations not given back";
    EXPECT_TRUE(has(g_loader_logs, "unable to dlopen " + dir.file("libnothere.so") + ": "));
    EXPECT_TRUE(has(g_loader_logs, "dlname is not a plain file name in .la file: libclimb.la"));
    EXPECT_TRUE(has(g_loader_logs, "dlname is not a plain file name in .la file: libparent.la"));
    EXPECT_TRUE(has(g_loader_logs, "unable to dlopen " + dir.file("libjunk.so") + ": "));
    EXPECT_TRUE(has(g_loader_logs,
                    "_sasl_plugin_load failed on sasl_server_plug_init for plugin: libfailing"));
    EXPECT_TRUE(has(g_loader_logs,
                    "_sasl_plugin_load failed on sasl_server_plug_init for plugin: liboldvers"));
    EXPECT_TRUE(has(g_system_logs, "version mismatch on plugin"));
    EXPECT_TRUE(has(g_system_logs, "server add_plugin entry_point error"));
    for (const auto &l : g_loader_logs)
        EXPECT_EQ(l.find("libnone"), std::string::npos) << l;  // silently skipped
}

}  // namespace
