// request.cpp -- the request reader: waits with poll for each missing
// byte until the deadline, and checks the size limit as soon as a length
// is read, before any of its text.
#include "request.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tallowd {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// Reads exactly n bytes before the deadline; the reason for failing, or nullptr.
const char *read_exact(int fd, char *buf, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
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
    size_t wire = 0;
    size_t &used = req.used;
    for (auto &field : req.field) {
        unsigned char len[2];
        if (const char *why = read_exact(fd, reinterpret_cast<char *>(len), 2, deadline)) return why;
        size_t n = static_cast<size_t>(len[0]) << 8 | len[1];
        wire += 2 + n;
        if (wire > kRequestMax) return "request over the size limit";
        if (n) {
            const char *why = read_exact(fd, req.text + used, n, deadline);
            if (why) {
                used += n;  // partly filled: wiped all the same
                return why;
            }
        }
        req.text[used + n] = '\0';
        field = std::string_view(req.text + used, n);
        used += n + 1;
    }
    char extra;
    if (recv(fd, &extra, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return "bytes after the request";
    return nullptr;
}

}  // namespace tallowd
