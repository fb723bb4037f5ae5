// SPDX-License-Identifier: MIT
// The password daemon's request reader on arbitrary client bytes, through
// a real socket pair: it never reads past its buffer, and a request it
// accepts is exactly the input, four counted fields and nothing after.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tallowd/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;  // more than a socket buffer holds at once
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 0;
    int sndbuf = 262144;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    tallowd::Request req;
    const char *why = tallowd::read_request(
        fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(1), req);
    if (!why) {
        std::string again;
        for (auto f : req.field) {
            again += static_cast<char>(f.size() >> 8);
            again += static_cast<char>(f.size() & 0xff);
            again.append(f.data(), f.size());
            if (f.data()[f.size()] != '\0') {
                std::fprintf(stderr, "check failed: field without its terminator\n");
                std::abort();
            }
        }
        if (sent != size || again != std::string(reinterpret_cast<const char *>(data), size) ||
            again.size() > tallowd::kRequestMax) {
            std::fprintf(stderr, "check failed: accepted request differs from the input\n");
            std::abort();
        }
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
