// SPDX-License-Identifier: MIT
// server and client run as real processes on a free loopback port with a
// test mechanism plug-in; raw sockets in the test play a misbehaving peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/support.h"

using velkor_test::Child;
using velkor_test::TempDir;

namespace {

std::string bin(const char *name) { return std::string(VELKOR_BIN_DIR) + "/" + name; }

// A plug-in directory holding only the two-step test mechanism.
struct PluginDir {
    TempDir dir;
    PluginDir() {
        std::string src = std::string(VELKOR_TEST_PLUGIN_DIR) + "/libsample_mech.so";
        EXPECT_EQ(symlink(src.c_str(), dir.file("libsample_mech.so").c_str()), 0);
    }
    std::string env() const { return "SASL_PATH=" + dir.path(); }
};

int connect_to(int port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
        close(fd);
        usleep(50000);
    }
    return -1;
}

std::string frame(const std::string &s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; }

// Read whatever arrives until the peer closes or nothing comes for a while.
std::string read_all(int fd, int idle_ms = 3000) {
    std::string got;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, idle_ms) <= 0) return got;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

std::string read_frame(int fd) {
    std::string got;
    char c;
    while (read(fd, &c, 1) == 1) {
        got.push_back(c);
        size_t end = got.find("}\r\n");
        if (end != std::string::npos) {
            size_t len = std::stoul(got.substr(1, end - 1));
            std::string body(len, '\0');
            size_t off = 0;
            while (off < len) {
                ssize_t n = read(fd, body.data() + off, len - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            return got + body;
        }
    }
    return got;
}

// A listening socket on a free loopback port, for a fake server; -1 on failure.
int listen_loopback(int *port) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || listen(lfd, 1) != 0) {
        if (lfd >= 0) close(lfd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return lfd;
}

class NetworkPair : public ::testing::Test {
  protected:
    PluginDir plugins;
    int port = velkor_test::free_tcp_port();
    std::unique_ptr<Child> server;

    void start_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {bin("server"), "-p", std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        server = std::make_unique<Child>(argv, std::vector<std::string>{plugins.env()});
    }

    // After a client was cut off, the next one authenticates.
    void next_client_is_served() {
        Child client({bin("client"), "-p", std::to_string(port), "127.0.0.1"}, {plugins.env()});
        client.write("bob\nbob\n");
        EXPECT_EQ(client.wait(), 0) << client.out() << client.err();
        EXPECT_TRUE(server->wait_for("successful authentication 'bob'")) << server->out();
    }
};

TEST_F(NetworkPair, ClientAuthenticatesWithTestMechanism) {
    start_server();
    int probe = connect_to(port);
    ASSERT_GE(probe, 0);
    close(probe);
    ASSERT_TRUE(server->wait_for("closing connection")) << server->out() << server->err();

    Child client({bin("client"), "-p", std::to_string(port), "127.0.0.1"}, {plugins.env()});
    client.write("bob\nbob\n");
    EXPECT_EQ(client.wait(), 0) << client.out() << client.err();
    EXPECT_NE(client.out().find("successful authentication"), std::string::npos) << client.out();
    EXPECT_NE(client.out().find("send: {8}\nX-SAMPLE\n"), std::string::npos) << client.out();
    EXPECT_NE(client.out().find("recv: {4}\nwho?\n"), std::string::npos) << client.out();
    EXPECT_TRUE(server->wait_for("successful authentication 'bob'")) << server->out();
}

TEST_F(NetworkPair, WireFramingAndMisbehavingClients) {
    start_server({"-m", "X-SAMPLE"});
    // The forced list, framed; a client that chooses nothing is told "N".
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_frame(fd), frame("X-SAMPLE"));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), "N");
    close(fd);
    EXPECT_TRUE(server->wait_for("client didn't choose mechanism"));

    // A first-send flag of two bytes.
    fd = connect_to(port);
    read_frame(fd);
    std::string msg = frame("X-SAMPLE") + frame("YY");
    ASSERT_EQ(write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    EXPECT_EQ(read_all(fd), "N");
    close(fd);

    // The forced mechanism in other letter case is accepted; without an initial
    // response a client-first mechanism gets an empty challenge.
    fd = connect_to(port);
    read_frame(fd);
    msg = frame("x-sample") + frame("N");
    ASSERT_EQ(write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    char tag = 0;
    ASSERT_EQ(read(fd, &tag, 1), 1);
    EXPECT_EQ(tag, 'C');
    EXPECT_EQ(read_frame(fd), "{0}\r\n");
    msg = frame("carol");
    write(fd, msg.data(), msg.size());
    ASSERT_EQ(read(fd, &tag, 1), 1);
    EXPECT_EQ(tag, 'C');
    EXPECT_EQ(read_frame(fd), frame("who?"));
    // A response cut off inside its frame is a failed connection, not a crash.
    msg = "{50}\r\nshort";
    write(fd, msg.data(), msg.size());
    shutdown(fd, SHUT_WR);
    read_all(fd);
    close(fd);
    EXPECT_TRUE(server->wait_for("client disconnected"));

    // The server still serves the next client.
    fd = connect_to(port);
    EXPECT_EQ(read_frame(fd), frame("X-SAMPLE"));
    close(fd);
    server->drain(200);
    EXPECT_NE(server->err().find("didn't receive first-send parameter correctly"),
              std::string::npos)
        << server->err();
}

// The client against a fake server that offers X-SAMPLE, reads the choice,
// the first-send flag and the initial response, answers `reply` (possibly
// nothing) and closes.  Returns what the client printed.
std::string client_against_fake(const std::string &reply) {
    int port = 0;
    int lfd = listen_loopback(&port);
    EXPECT_GE(lfd, 0);
    if (lfd < 0) return "";
    std::thread fake([lfd, reply] {
        int fd = accept(lfd, nullptr, nullptr);
        std::string list = "{8}\r\nX-SAMPLE";
        write(fd, list.data(), list.size());
        read_frame(fd);  // mechanism
        read_frame(fd);  // first-send flag
        read_frame(fd);  // initial response
        if (!reply.empty()) {
            write(fd, reply.data(), reply.size());
            read_all(fd, 2000);
        }
        close(fd);
    });
    PluginDir plugins;
    Child client({bin("client"), "-p", std::to_string(port), "127.0.0.1"}, {plugins.env()});
    client.write("bob\n");
    EXPECT_EQ(client.wait(), 0);
    fake.join();
    close(lfd);
    return client.out() + client.err();
}

TEST(NetworkClient, ServerThatClosesEarlyIsBadProtocol) {
    EXPECT_NE(client_against_fake("").find("bad protocol from server"), std::string::npos);
}

// A bare "O" before the mechanism finished on the client's side is not a
// success: the client reports that the server was never authenticated.
TEST(NetworkClient, SuccessBeforeTheMechanismFinishedIsNotTrusted) {
    const std::string out = client_against_fake("O");
    EXPECT_EQ(out.find("successful authentication"), std::string::npos) << out;
    EXPECT_NE(out.find("server reported success, but the mechanism did not finish"),
              std::string::npos)
        << out;
}

// One idle client cannot hold the server: its reads give up after -t
// seconds, and the next client is served.
TEST_F(NetworkPair, IdleClientIsCutOffByTheTimeLimit) {
    start_server({"-t", "1"});
    int idle = connect_to(port);
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(server->wait_for("client timed out", 10000)) << server->out();
    EXPECT_TRUE(server->wait_for("closing connection", 5000));
    read_frame(idle);  // the mechanism list
    EXPECT_EQ(read_all(idle), "N");
    close(idle);

    next_client_is_served();
}

// A client that sends one byte every few tenths of a second never meets the
// per-read limit; the exchange's own limit (-T) still cuts it off, and the
// next client is served.
TEST_F(NetworkPair, TricklingClientIsCutOffByTheExchangeLimit) {
    start_server({"-t", "30", "-T", "2"});
    int slow = connect_to(port);
    ASSERT_GE(slow, 0);
    read_frame(slow);  // the mechanism list
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string choice = frame(std::string(100, 'X'));
        for (size_t i = 0; i < choice.size() && !stop; ++i) {
            if (send(slow, &choice[i], 1, MSG_NOSIGNAL) != 1) break;
            usleep(300000);
        }
    });
    EXPECT_TRUE(server->wait_for("client timed out: the exchange took too long", 10000))
        << server->out();
    EXPECT_TRUE(server->wait_for("closing connection", 5000));
    stop = true;
    trickle.join();
    EXPECT_EQ(read_all(slow), "N");
    close(slow);

    next_client_is_served();
}

TEST(NetworkPrograms, UsageAndResolutionExitStatuses) {
    {
        Child server({bin("server"), "-x"});
        EXPECT_EQ(server.wait(), 64);
        EXPECT_NE(server.err().find(
                      "usage: server [-p port] [-s service] [-m mech] [-t seconds] [-T seconds]"),
                  std::string::npos);
    }
    for (const char *option : {"-t", "-T"}) {
        for (const char *bad : {"x", "-1", "5s", "", "86401"}) {
            Child server({bin("server"), option, bad});
            EXPECT_EQ(server.wait(), 64) << option << " " << bad;
        }
    }
    {
        Child client({bin("client")});
        EXPECT_EQ(client.wait(), 64);
        EXPECT_NE(client.err().find("usage: client [-p port] [-s service] [-m mech] host"),
                  std::string::npos);
    }
    {
        TempDir empty;
        Child client({bin("client"), "-p", "1", "no-such-host.invalid"},
                     {"SASL_PATH=" + empty.path()});
        EXPECT_EQ(client.wait(), 69);
        EXPECT_NE(client.err().find("getaddrinfo: "), std::string::npos);
    }
}

}  // namespace
