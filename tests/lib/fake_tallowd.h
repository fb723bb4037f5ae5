/* SPDX-License-Identifier: MIT */
// fake_tallowd.h -- a password daemon run by the tests themselves: it
// listens on a unix socket in a temporary directory and answers each
// connection with bytes the test chose, well-formed or not.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace tallowd_test {

using velkor_test::TempDir;

inline std::string counted(const std::string &s) {
    std::string out;
    out += static_cast<char>((s.size() >> 8) & 0xff);
    out += static_cast<char>(s.size() & 0xff);
    return out + s;
}

// Answer bytes: a two-byte length (most significant first) and the text.
inline std::string answer(const std::string &text) { return counted(text); }

inline bool read_exact(int fd, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// A one-connection-at-a-time daemon on a socket in a temporary directory.
// It reads a whole request (unless told not to), sends `reply` verbatim and
// closes; with wait_for_close it first waits (bounded) for the client to
// hang up, which shows that the client read no more than it should.
class FakeDaemon {
  public:
    struct Behaviour {
        std::string reply;
        bool read_request = true;
        bool wait_for_close = false;
    };

    explicit FakeDaemon(Behaviour b) : behaviour_(std::move(b)) {
        path_ = dir_.file("mux");
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
        EXPECT_EQ(0, listen(fd_, 4));
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon() {
        stop_and_join();
        ::close(fd_);
    }
    const std::string &path() const { return path_; }
    int connections() const { return connections_; }
    // Raw bytes of the last request and its four parts.
    std::string raw() {
        stop_and_join();
        return raw_;
    }
    std::vector<std::string> parts() {
        stop_and_join();
        return parts_;
    }

  private:
    void stop_and_join() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
    }
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++connections_;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        if (behaviour_.read_request) {
            raw_.clear();
            parts_.clear();
            for (int i = 0; i < 4; ++i) {
                unsigned char len[2];
                if (!read_exact(c, reinterpret_cast<char *>(len), 2)) return;
                size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
                std::string body(n, '\0');
                if (n && !read_exact(c, body.data(), n)) return;
                raw_.append(reinterpret_cast<char *>(len), 2);
                raw_ += body;
                parts_.push_back(body);
            }
        }
        if (!behaviour_.reply.empty())
            send(c, behaviour_.reply.data(), behaviour_.reply.size(), MSG_NOSIGNAL);
        if (behaviour_.wait_for_close) {
            pollfd p{c, POLLIN, 0};
            poll(&p, 1, 5000);
        }
    }

    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    Behaviour behaviour_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::string raw_;
    std::vector<std::string> parts_;
};

}  // namespace tallowd_test
