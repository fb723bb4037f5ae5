// SPDX-License-Identifier: MIT
// request.cpp -- the request reader: takes what has arrived in as few
// reads as it can, waits with poll for what is missing until the deadline,
// and checks the size limit as soon as a length is in, before its text.
#include "request.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tallowd {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

namespace {

// Receives until at least want bytes are in, taking whatever else has
// arrived (up to one byte past the largest request); the reason for
// failing, or nullptr.
const char *fill(int fd, Request &req, size_t want, Clock::time_point deadline) {
    while (req.received < want) {
        ssize_t r = recv(fd, req.wire + req.received, sizeof req.wire - req.received, 0);
        if (r > 0) {
            req.received += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return "the peer closed before the request was complete";
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return "read error";
        int ms = remaining_ms(deadline);
        if (ms == 0) return "time limit passed before the request was complete";
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) < 0 && errno != EINTR) return "read error";
    }
    return nullptr;
}

}  // namespace

const char *read_request(int fd, Clock::time_point deadline, Request &req) {
    size_t pos = 0;
    for (auto &field : req.field) {
        if (const char *why = fill(fd, req, pos + 2, deadline)) return why;
        size_t n = static_cast<size_t>(req.wire[pos]) << 8 | req.wire[pos + 1];
        pos += 2;
        if (pos + n > kRequestMax) return "request over the size limit";
        if (const char *why = fill(fd, req, pos + n, deadline)) return why;
        // The text stays within its buffer: each field's NUL takes the place
        // of its two length bytes.
        char *text = req.text + req.used;
        if (n) std::memcpy(text, req.wire + pos, n);
        text[n] = '\0';
        field = std::string_view(text, n);
        req.used += n + 1;
        pos += n;
    }
    if (req.received > pos) return "bytes after the request";
    char extra;
    if (recv(fd, &extra, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return "bytes after the request";
    return nullptr;
}

}  // namespace tallowd
