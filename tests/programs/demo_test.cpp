// SPDX-License-Identifier: MIT
// The out-of-the-box path, as real processes: credset writes a user into a
// fresh database, server serves it with the shipped plug-ins (SASL_PATH
// "<conf dir>:<build>/plugins", the configuration naming the database), and
// client authenticates with a password mechanism, reading the password from
// its terminal.  Also the demonstration script itself and the installed
// layout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/support.h"

using velkor_test::Child;
using velkor_test::TempDir;

namespace {

std::string bin(const char *name) { return std::string(VELKOR_BIN_DIR) + "/" + name; }
std::string build_dir() { return std::string(VELKOR_BIN_DIR) + "/.."; }

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class Demo : public ::testing::Test {
  protected:
    TempDir conf;  // first SASL_PATH directory: sample.conf
    std::string db = conf.file("sasl.db");
    std::string sasl_path = "SASL_PATH=" + conf.path() + ":" + VELKOR_PLUGIN_DIR;
    int port = velkor_test::free_tcp_port();
    std::unique_ptr<Child> server;

    void SetUp() override { conf.write("sample.conf", "sasldb_path: " + db + "\n"); }

    int credset(const std::vector<std::string> &flags, const std::string &user,
                const std::string &password) {
        std::vector<std::string> argv = {bin("credset"), "-p", "-f", db};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back(user);
        Child c(argv, {sasl_path});
        c.write(password + "\n");
        c.close_stdin();
        int status = c.wait();
        EXPECT_EQ(status, 0) << c.out() << c.err();
        return status;
    }

    std::string records() {
        Child c({bin("credenum"), db}, {sasl_path});
        EXPECT_EQ(c.wait(), 0) << c.err();
        return c.out();
    }

    // Start the server and wait until it serves: one empty probe connection.
    void start_server() {
        server = std::make_unique<Child>(
            std::vector<std::string>{bin("server"), "-p", std::to_string(port)},
            std::vector<std::string>{sasl_path});
        for (int attempt = 0; attempt < 200; ++attempt) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(fd);
            if (up) break;
            usleep(20000);
        }
        ASSERT_TRUE(server->wait_for("closing connection")) << server->out() << server->err();
    }

    // Run the client on a terminal of its own; returns its standard output.
    std::string client(const std::string &mech, const std::string &user,
                       const std::string &password) {
        Child c({bin("client"), "-p", std::to_string(port), "-m", mech, "127.0.0.1"}, {sasl_path},
                /*use_pty=*/true);
        if (mech == "PLAIN") c.write("\n");  // no authorisation id
        c.write(user + "\n");
        // The password is read with echo off once asked for; typed earlier it
        // would be discarded with the pending input.
        EXPECT_TRUE(c.wait_for("Password: ")) << c.out() << c.err();
        c.write(password + "\n");
        EXPECT_EQ(c.wait(), 0) << c.out() << c.err();
        return c.out();
    }
};

// Each password mechanism, with and without the plaintext record on disk.
TEST_F(Demo, CredsetThenNetworkAuthentication) {
    struct Case {
        const char *mech;
        bool no_plaintext;
    };
    const Case cases[] = {
        {"PLAIN", false}, {"CRAM-MD5", false}, {"PLAIN", true}, {"CRAM-MD5", true}};
    ASSERT_EQ(credset({"-c"}, "bob", "b0b's secret"), 0);
    ASSERT_EQ(credset({"-n"}, "carol", "carol's secret"), 0);
    // credenum shows what is on disk: bob has all three records, carol the
    // mechanism secrets only.
    std::string listing = records();
    auto has = [&listing](const std::string &user, const std::string &prop) {
        std::istringstream lines(listing);
        std::string line, tail = ": " + prop;
        while (std::getline(lines, line))
            if (line.rfind(user + "@", 0) == 0 && line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        return false;
    };
    for (const char *prop : {"userPassword", "kelsaslsecretPLAIN", "kelsaslsecretCRAM-MD5"})
        EXPECT_TRUE(has("bob", prop)) << prop << "\n" << listing;
    EXPECT_TRUE(has("carol", "kelsaslsecretPLAIN")) << listing;
    EXPECT_TRUE(has("carol", "kelsaslsecretCRAM-MD5")) << listing;
    EXPECT_FALSE(has("carol", "userPassword")) << listing;

    start_server();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mech) + (c.no_plaintext ? " carol" : " bob"));
        std::string user = c.no_plaintext ? "carol" : "bob";
        std::string password = c.no_plaintext ? "carol's secret" : "b0b's secret";
        std::string out = client(c.mech, user, password);
        EXPECT_NE(out.find("successful authentication"), std::string::npos) << out;
        EXPECT_TRUE(server->wait_for("successful authentication '" + user + "'")) << server->out();
        // The password typed at the prompt is not echoed.
        EXPECT_EQ(out.find("Password: " + password), std::string::npos) << out;

        // A wrong password: the server answers "N".
        out = client(c.mech, user, password + "x");
        EXPECT_NE(out.find("authentication failed"), std::string::npos) << out;
    }
}

TEST_F(Demo, ScriptRunsBothExchanges) {
    Child demo(
        {"/bin/bash", std::string(VELKOR_SOURCE_DIR) + "/scripts/exchange-demo", build_dir()});
    int status = demo.wait(60000);
    EXPECT_EQ(status, 0) << demo.out() << demo.err();
    const std::string &out = demo.out();
    size_t first = out.find("server: successful authentication 'demo'");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("server: successful authentication 'demo'", first + 1), std::string::npos)
        << out;
    EXPECT_NE(out.find("demo: both exchanges succeeded"), std::string::npos) << out;
    // The PLAIN message is shown with its password masked.
    EXPECT_NE(out.find("[0]demo[0]********"), std::string::npos) << out;
    EXPECT_EQ(out.find("[0]demo[0]demo-"), std::string::npos) << out;
}

TEST_F(Demo, ScriptNeedsABuildDirectory) {
    TempDir empty;
    Child demo(
        {"/bin/bash", std::string(VELKOR_SOURCE_DIR) + "/scripts/exchange-demo", empty.path()});
    EXPECT_EQ(demo.wait(), 2);
    EXPECT_NE(demo.err().find("is missing"), std::string::npos) << demo.err();
}

// Install into a temporary DESTDIR: the library with its SONAME links, the
// plug-ins (not executable) under lib/velkor, headers, programs that find
// the installed library, man pages, velkor.pc and a CMake package that a
// consumer project can build against.
TEST(Install, LayoutAndPackage) {
    TempDir dest;
    const std::string prefix = "/opt/velkor";
    const std::string root = dest.path() + prefix;
    {
        Child inst({"/usr/bin/env", "cmake", "--install", build_dir(), "--prefix", prefix},
                   {"DESTDIR=" + dest.path()});
        ASSERT_EQ(inst.wait(120000), 0) << inst.out() << inst.err();
    }
    std::string libdir;
    for (const char *cand : {"lib", "lib64", "lib/x86_64-linux-gnu"})
        if (exists(root + "/" + cand + "/libvelkor.so")) libdir = root + "/" + cand;
    ASSERT_FALSE(libdir.empty());

    char target[256] = {};
    ASSERT_GT(readlink((libdir + "/libvelkor.so").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "libvelkor.so.2");
    std::fill(std::begin(target), std::end(target), '\0');
    ASSERT_GT(readlink((libdir + "/libvelkor.so.2").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("libvelkor.so.2.", 0), 0u) << target;
    {
        Child elf({"/usr/bin/env", "readelf", "-d", libdir + "/libvelkor.so.2"});
        EXPECT_EQ(elf.wait(), 0);
        EXPECT_NE(elf.out().find("Library soname: [libvelkor.so.2]"), std::string::npos)
            << elf.out();
    }

    for (const char *p : {"sasldb", "plain", "login", "anonymous", "crammd5"}) {
        SCOPED_TRACE(p);
        struct stat st;
        ASSERT_EQ(stat((libdir + "/velkor/lib" + p + ".so").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0111, 0u);
    }
    for (const char *h : {"sasl.h", "saslplug.h", "prop.h", "saslutil.h", "md5.h", "export.h"})
        EXPECT_TRUE(exists(root + "/include/velkor/" + h)) << h;
    for (const char *m : {"man1/client.1", "man1/server.1", "man1/velkor-info.1", "man8/credset.8",
                          "man8/credenum.8"})
        EXPECT_TRUE(exists(root + "/share/man/" + m)) << m;
    // One section-3 page for every public call.
    {
        std::ifstream syms(std::string(VELKOR_TEST_DATA_DIR) + "/exported_symbols.txt");
        int pages = 0;
        for (std::string sym; std::getline(syms, sym);) {
            if (sym.empty()) continue;
            EXPECT_TRUE(exists(root + "/share/man/man3/" + sym + ".3")) << sym;
            ++pages;
        }
        EXPECT_GT(pages, 50);
    }
    {
        std::ifstream pc(libdir + "/pkgconfig/velkor.pc");
        std::string text((std::istreambuf_iterator<char>(pc)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("plugindir=${prefix}/"), std::string::npos) << text;
        EXPECT_NE(text.find("-lvelkor"), std::string::npos) << text;
    }
    // Administration tools in sbin, the samples in a libexec directory of
    // their own, nothing of them in bin; each runs against the installed library.
    for (const char *prog : {"credset", "credenum"})
        EXPECT_TRUE(exists(root + "/sbin/" + prog)) << prog;
    for (const char *prog : {"server", "client", "console-client", "console-server"}) {
        EXPECT_TRUE(exists(root + "/libexec/velkor/" + prog)) << prog;
        EXPECT_FALSE(exists(root + "/bin/" + prog)) << prog;
    }
    EXPECT_TRUE(exists(root + "/bin/velkor-info"));
    for (const std::string prog : {"/sbin/credset", "/libexec/velkor/server"}) {
        Child usage({root + prog, "--version"}, {"LD_LIBRARY_PATH="});
        EXPECT_EQ(usage.wait(), 0) << usage.err();
        Child ldd({"/usr/bin/ldd", root + prog});
        EXPECT_EQ(ldd.wait(), 0);
        EXPECT_NE(ldd.out().find("libvelkor.so.2 => " + root + "/"), std::string::npos)
            << ldd.out();
    }

    // A consumer project: find_package(velkor), link velkor::velkor, run.
    TempDir src, bld;
    src.write("CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.20)\n"
              "project(consumer C)\n"
              "find_package(velkor 2.1 CONFIG REQUIRED)\n"
              "add_executable(consumer main.c)\n"
              "target_link_libraries(consumer PRIVATE velkor::velkor)\n"
              "target_compile_definitions(consumer PRIVATE PLUGIN_DIR=\"${VELKOR_PLUGIN_DIR}\")\n");
    src.write("main.c",
              "#include <stdio.h>\n#include <velkor/sasl.h>\n"
              "int main(void) {\n"
              "    const char *impl = 0; int ver = 0;\n"
              "    sasl_version(&impl, &ver);\n"
              "    printf(\"%s %x %s\\n\", impl ? impl : \"?\", (unsigned)ver, PLUGIN_DIR);\n"
              "    return impl ? 0 : 1;\n}\n");
    {
        std::vector<std::string> argv = {"/usr/bin/env", "cmake", "-S",
                                         src.path(),     "-B",    bld.path(),
                                         "-G",           "Ninja", "-DCMAKE_PREFIX_PATH=" + root};
#ifdef __SANITIZE_ADDRESS__
        // A sanitizer build installs an instrumented library; its users need the runtime.
        argv.push_back("-DCMAKE_C_FLAGS=-fsanitize=address,undefined");
        argv.push_back("-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined");
#endif
        Child conf(argv);
        ASSERT_EQ(conf.wait(120000), 0) << conf.out() << conf.err();
        Child make({"/usr/bin/env", "cmake", "--build", bld.path()});
        ASSERT_EQ(make.wait(120000), 0) << make.out() << make.err();
    }
    Child run({bld.file("consumer")});
    EXPECT_EQ(run.wait(), 0) << run.err();
    // The package names the installed plug-in directory.
    EXPECT_NE(run.out().find(" " + libdir + "/velkor\n"), std::string::npos) << run.out();
}

}  // namespace
