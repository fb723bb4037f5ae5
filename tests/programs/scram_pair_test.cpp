// SPDX-License-Identifier: MIT
// SCRAM between real processes: credset stores the user's SCRAM keys (and no
// plaintext), then client and server authenticate over loopback with
// SCRAM-SHA-256, the plug-in directory holding only the SCRAM plug-in and
// the sasldb store.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/support.h"

using velkor_test::Child;
using velkor_test::TempDir;

namespace {

std::string bin(const char *name) { return std::string(VELKOR_BIN_DIR) + "/" + name; }

// Whether something accepts on the loopback port within a few seconds.
bool listening(int port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        usleep(50000);
    }
    return false;
}

class ScramPair : public ::testing::Test {
  protected:
    TempDir conf;  // plug-in directory: the two plug-ins and sample.conf
    std::string db = conf.file("sasl.db");
    std::string sasl_path = "SASL_PATH=" + conf.path();
    int port = velkor_test::free_tcp_port();
    std::unique_ptr<Child> server;

    void SetUp() override {
        for (const char *lib : {"libscram.so", "libsasldb.so"}) {
            std::string src = std::string(VELKOR_PLUGIN_DIR) + "/" + lib;
            ASSERT_EQ(symlink(src.c_str(), conf.file(lib).c_str()), 0);
        }
        conf.write("sample.conf", "sasldb_path: " + db + "\n");
    }

    int credset(const std::vector<std::string> &flags, const std::string &user,
                const std::string &password) {
        std::vector<std::string> argv = {bin("credset"), "-p", "-f", db};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back(user);
        Child c(argv, {sasl_path});
        c.write(password + "\n");
        c.close_stdin();
        int status = c.wait(30000);
        EXPECT_EQ(status, 0) << c.out() << c.err();
        return status;
    }

    std::string records() {
        Child c({bin("credenum"), db}, {sasl_path});
        EXPECT_EQ(c.wait(), 0) << c.err();
        return c.out();
    }

    // The client on a terminal of its own: no authorisation id, the user,
    // then the password once asked for.
    std::string client(const std::string &user, const std::string &password) {
        Child c({bin("client"), "-p", std::to_string(port), "-m", "SCRAM-SHA-256", "127.0.0.1"},
                {sasl_path}, /*use_pty=*/true);
        c.write("\n" + user + "\n");
        EXPECT_TRUE(c.wait_for("Password: ")) << c.out() << c.err();
        c.write(password + "\n");
        c.wait(30000);
        return c.out();
    }
};

TEST_F(ScramPair, CredsetThenSha256OverTheNetwork) {
    ASSERT_EQ(credset({"-n"}, "carol", "carol's secret"), 0);
    const std::string listing = records();
    EXPECT_NE(listing.find("carol@"), std::string::npos) << listing;
    EXPECT_NE(listing.find(": kelsaslsecretSCRAM-SHA-256"), std::string::npos) << listing;
    EXPECT_NE(listing.find(": kelsaslsecretSCRAM-SHA-1"), std::string::npos) << listing;
    EXPECT_NE(listing.find(": kelsaslsecretSCRAM-SHA-512"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("userPassword"), std::string::npos) << listing;

    server = std::make_unique<Child>(
        std::vector<std::string>{bin("server"), "-p", std::to_string(port), "-m", "SCRAM-SHA-256"},
        std::vector<std::string>{sasl_path});
    // A probe connection that sends nothing: the server drops it and waits again.
    ASSERT_TRUE(listening(port)) << server->out() << server->err();
    ASSERT_TRUE(server->wait_for("closing connection")) << server->out();

    std::string out = client("carol", "carol's secret");
    EXPECT_NE(out.find("successful authentication"), std::string::npos) << out;
    EXPECT_TRUE(server->wait_for("successful authentication 'carol"))
        << server->out() << server->err();

    out = client("carol", "not carol's secret");
    EXPECT_EQ(out.find("successful authentication"), std::string::npos) << out;
    EXPECT_NE(out.find("authentication failed"), std::string::npos) << out;

    // Disabled: the keys are gone and the user cannot log in any more.
    ASSERT_EQ(credset({"-d"}, "carol", ""), 0);
    EXPECT_EQ(records().find("kelsaslsecretSCRAM"), std::string::npos);
    out = client("carol", "carol's secret");
    EXPECT_EQ(out.find("successful authentication"), std::string::npos) << out;
    server->kill_now();
}

}  // namespace
