// SPDX-License-Identifier: MIT
// Files the server trusts: plug-ins and plug-in directories anyone may
// write to are refused, the user database is refused when anyone may write
// to it or to its directory and warned about when anyone may read it,
// writers never follow a symbolic link, and readers wait (a bounded time)
// for a writer that holds the database's lock, a real gdbmtool process here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "internal/plugin_loader.h"
#include "plugins/ship_harness.h"
#include "support/process.h"

namespace {

using velkor_test::Child;

const char kGdbmtool[] = "/usr/bin/gdbmtool";

// The loader's messages (they carry no connection).
std::vector<std::string> g_loader_logs;
void capture_loader(int, const char *message) noexcept { g_loader_logs.emplace_back(message); }
bool loader_logged(const std::string &text) {
    for (const auto &l : g_loader_logs)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

class TrustedFiles : public ship::ShipTest {
  protected:
    void SetUp() override {
        ShipTest::SetUp();
        g_loader_logs.clear();
        velkor::g_loader_platform.log = capture_loader;
    }
    void TearDown() override {
        ShipTest::TearDown();
        velkor::g_loader_platform = velkor::kDefaultLoaderPlatform;
    }
    std::string db() { return options["sasldb_path"]; }
    int log_count(const std::string &text) {
        int n = 0;
        for (const auto &e : log.entries) n += e.message.find(text) != std::string::npos;
        return n;
    }
    // Opens both sides, stores alice's password and makes a fresh server connection.
    void with_alice() {
        answers = {"", "alice", "alicepw"};
        open();
        ASSERT_EQ(sasl_setpass(server, "alice", "alicepw", 7, nullptr, 0, SASL_SET_CREATE), SASL_OK)
            << detail(server);
        new_server();
    }
    // A gdbmtool process (on a terminal, so that it answers at once) that has
    // the database open for writing: it holds the lock until it quits.
    void hold_writer_lock(Child &writer) {
        writer.write("count\n");
        ASSERT_TRUE(writer.wait_for("in the database", 10000)) << writer.err();
    }
};

TEST_F(TrustedFiles, PluginDirectoryWritableByOthersIsRefused) {
    ASSERT_EQ(chmod(dir_.file("plugins").c_str(), 0777), 0);
    open();
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_server_start(server, "PLAIN", nullptr, 0, &out, &outlen), SASL_NOMECH);
    EXPECT_TRUE(loader_logged("refusing plug-in directory " + dir_.file("plugins") +
                              ": it is writable by others"));
}

TEST_F(TrustedFiles, PluginFileWritableByOthersIsRefused) {
    const std::string lib = dir_.file("plugins") + "/libplain.so";
    ASSERT_EQ(unlink(lib.c_str()), 0);
    {
        std::ifstream in(ship::built_plugin("plain"), std::ios::binary);
        std::ofstream copy(lib, std::ios::binary);
        copy << in.rdbuf();
    }
    ASSERT_EQ(chmod(lib.c_str(), 0666), 0);
    open();
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_server_start(server, "PLAIN", nullptr, 0, &out, &outlen), SASL_NOMECH);
    EXPECT_TRUE(loader_logged("refusing plug-in " + lib + ": " + lib + " is writable by others"));
    // The others in the directory still load.
    new_server();
    EXPECT_EQ(sasl_server_start(server, "LOGIN", nullptr, 0, &out, &outlen), SASL_CONTINUE);
}

TEST_F(TrustedFiles, UserDatabaseOpenToOthers) {
    with_alice();
    // Readable by others: used, with one warning however often it is read.
    ASSERT_EQ(chmod(db().c_str(), 0644), 0);
    EXPECT_EQ(sasl_checkpass(server, "alice", 0, "alicepw", 0), SASL_OK) << detail(server);
    EXPECT_EQ(sasl_checkpass(server, "alice", 0, "alicepw", 0), SASL_OK);
    EXPECT_EQ(log_count("user database " + db() + " is readable by others"), 1);

    // Writable by others: refused for reading and for writing.
    ASSERT_EQ(chmod(db().c_str(), 0606), 0);
    new_server();
    EXPECT_NE(sasl_checkpass(server, "alice", 0, "alicepw", 0), SASL_OK);
    EXPECT_TRUE(log.contains("Could not open " + db()));
    EXPECT_TRUE(log.contains("it is writable by others"));
    EXPECT_NE(sasl_setpass(server, "alice", "new", 3, nullptr, 0, 0), SASL_OK);
}

// The same database placed where others may change it, or replace it
// through its directory (sticky or not), is refused for reading and for
// writing with the reason logged; the store reports that it could not
// answer.  credset does not create a new one in such a directory.  Kept
// private it works.
TEST_F(TrustedFiles, UserDatabaseOthersCanReplaceIsRefused) {
    with_alice();
    std::string content;
    {
        std::ifstream in(db(), std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const auto &place : velkor_test::kPlacements) {
        SCOPED_TRACE(place.name);
        std::string writable;
        const std::string file =
            velkor_test::place_file(dir_, place, "sasl.db", content, &writable);
        ASSERT_FALSE(file.empty());
        options["sasldb_path"] = file;
        log.entries.clear();
        new_server();
        if (place.trusted) {
            EXPECT_EQ(sasl_checkpass(server, "alice", 0, "alicepw", 0), SASL_OK) << detail(server);
            EXPECT_EQ(sasl_setpass(server, "bob", "bobpw", 5, nullptr, 0, SASL_SET_CREATE), SASL_OK)
                << detail(server);
            continue;
        }
        const std::string why = writable == file
                                    ? "it is writable by others"
                                    : "its directory " + writable + " is writable by others";
        EXPECT_EQ(sasl_checkpass(server, "alice", 0, "alicepw", 0), SASL_UNAVAIL) << detail(server);
        EXPECT_NE(detail(server).find("Could not open " + file), std::string::npos)
            << detail(server);
        EXPECT_NE(detail(server).find(why), std::string::npos) << detail(server);
        EXPECT_TRUE(log.contains(why));
        EXPECT_NE(sasl_setpass(server, "bob", "bobpw", 5, nullptr, 0, SASL_SET_CREATE), SASL_OK);
        if (writable == file) continue;
        const std::string fresh = writable + "/new.db";
        Child credset({std::string(VELKOR_BIN_DIR) + "/credset", "-p", "-f", fresh, "bob"},
                      {"SASL_PATH=" + dir_.file("plugins")});
        credset.write("bobpw\n");
        credset.close_stdin();
        EXPECT_NE(credset.wait(20000), 0);
        credset.drain(2000);
        EXPECT_NE(credset.err().find("its directory " + writable + " is writable by others"),
                  std::string::npos)
            << credset.err();
        EXPECT_EQ(access(fresh.c_str(), F_OK), -1) << "credset created the database";
    }
}

TEST_F(TrustedFiles, WriterDoesNotFollowASymbolicLink) {
    const std::string target = dir_.file("elsewhere.db");
    options["sasldb_path"] = dir_.file("link.db");
    ASSERT_EQ(symlink(target.c_str(), db().c_str()), 0);
    open();
    EXPECT_NE(sasl_setpass(server, "alice", "pw", 2, nullptr, 0, SASL_SET_CREATE), SASL_OK);
    EXPECT_EQ(access(target.c_str(), F_OK), -1) << "the link's target was created";
    EXPECT_TRUE(log.contains("it is a symbolic link"));
}

TEST_F(TrustedFiles, ReadersWaitForAWriterThatHoldsTheLock) {
    with_alice();
    Child writer({kGdbmtool, "-N", "-q", db()}, {}, true);
    hold_writer_lock(writer);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writer.write("quit\n");
    });
    EXPECT_EQ(sasl_checkpass(server, "alice", 0, "alicepw", 0), SASL_OK) << detail(server);
    release.join();
    EXPECT_EQ(writer.wait(), 0);
    // A whole exchange too, while the lock is held for a moment.
    Child again({kGdbmtool, "-N", "-q", db()}, {}, true);
    hold_writer_lock(again);
    std::thread release_again([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        again.write("quit\n");
    });
    new_server();
    EXPECT_EQ(exchange("PLAIN"), SASL_OK) << detail(server);
    release_again.join();
    EXPECT_EQ(again.wait(), 0);
}

// A lock held past the wait: the database is reported as not opened, not
// the user as unknown.
TEST_F(TrustedFiles, LockHeldTooLongIsReportedAsAnOpenFailure) {
    with_alice();
    Child writer({kGdbmtool, "-N", "-q", db()}, {}, true);
    hold_writer_lock(writer);
    ASSERT_EQ(_sasl_check_db(server_utils(), server), SASL_OK);
    char buf[256];
    size_t len = 0;
    EXPECT_EQ(_sasldb_getdata(server_utils(), server, "alice", "host.example", "kelsaslsecretPLAIN",
                              buf, sizeof buf, &len),
              SASL_FAIL);
    EXPECT_NE(detail(server).find("another process holds its lock"), std::string::npos)
        << detail(server);
    EXPECT_TRUE(log.contains("cannot open the user database"));
    writer.write("quit\n");
    EXPECT_EQ(writer.wait(), 0);
}

}  // namespace
