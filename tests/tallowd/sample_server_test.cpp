// SPDX-License-Identifier: MIT
// sample_server_test.cpp -- end to end: the sample server checks PLAIN
// passwords through the real daemon (its configuration file names the
// "tallowd" verifier and the socket), the sample client types them on a
// terminal of its own.
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "support/process.h"

namespace {

using namespace tallowd_test;
using velkor_test::Child;

std::string bin(const char *name) { return std::string(VELKOR_BIN_DIR) + "/" + name; }

TEST(SampleServerThroughDaemon, PlainRightAndWrongPassword) {
    // Locals are destroyed in reverse order, so the server goes before its configuration directory
    // and the daemon, and the daemon before its shadow file.
    TempDir files;
    std::string shadow = files.write("shadow", shadow_line("bob", hash("b0b's daemon pw")));
    Daemon daemon({"-b", "shadow", "-F", shadow});

    TempDir conf;
    // Written once the daemon object exists, because the socket path comes from it.
    conf.write("sample.conf",
               "pwcheck_method: tallowd\ntallowd_path: " + daemon.path() + "\nmech_list: PLAIN\n");
    std::string sasl_path = "SASL_PATH=" + conf.path() + ":" + VELKOR_PLUGIN_DIR;
    int port = velkor_test::free_tcp_port();
    Child server({bin("server"), "-p", std::to_string(port)}, {sasl_path});
    bool up = false;
    // Up to 200 tries 20 ms apart, about four seconds of sleeping in all. Each try takes a new
    // socket, since one whose connect failed cannot portably be used again.
    for (int attempt = 0; attempt < 200 && !up; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (!up) usleep(20000);
    }
    ASSERT_TRUE(up);
    // The probe that got through was a client to the server as well; wait until its connection is
    // done with before a real client starts.
    ASSERT_TRUE(server.wait_for("closing connection")) << server.out() << server.err();

    // Runs one whole client session and returns its output. The exit status must be 0 for a
    // refused password too, so callers tell the outcomes apart by the text.
    auto client = [&](const std::string &password) {
        Child c({bin("client"), "-p", std::to_string(port), "-m", "PLAIN", "127.0.0.1"},
                {sasl_path}, true);
        c.write("\n");  // no authorisation id
        c.write("bob\n");
        EXPECT_TRUE(c.wait_for("Password: ")) << c.out() << c.err();
        c.write(password + "\n");
        EXPECT_EQ(c.wait(), 0) << c.out() << c.err();
        return c.out();
    };
    std::string out = client("b0b's daemon pw");
    EXPECT_NE(out.find("successful authentication"), std::string::npos) << out;
    EXPECT_TRUE(server.wait_for("successful authentication 'bob'")) << server.out();
    EXPECT_TRUE(daemon.log_has("user=bob realm=")) << daemon.log();
    EXPECT_TRUE(daemon.log_has(": OK (shadow)")) << daemon.log();

    out = client("not bob's pw");
    EXPECT_NE(out.find("authentication failed"), std::string::npos) << out;
    EXPECT_TRUE(daemon.log_has("refused: authentication failed")) << daemon.log();
    // Each fragment is the tail of one password typed above, so a log line holding either password
    // in full would match.
    EXPECT_EQ(daemon.log().find("daemon pw"), std::string::npos) << daemon.log();
    EXPECT_EQ(daemon.log().find("bob's pw"), std::string::npos) << daemon.log();
}

}  // namespace
