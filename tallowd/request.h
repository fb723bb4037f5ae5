/* SPDX-License-Identifier: MIT */
// request.h -- reading one request from a client: four counted fields
// (user, password, service, realm), each a two-byte length, most
// significant byte first, and its bytes; at most 8192 bytes in all.
#pragma once

#include <string.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "secrets/secrets.h"

namespace tallowd {

constexpr size_t kRequestMax = 8192;

// The bytes as received and the four fields, each followed by a NUL; what
// was used of both is wiped on release.
struct Request {
    unsigned char wire[kRequestMax + 1];
    size_t received = 0;
    char text[kRequestMax];
    size_t used = 0;
    std::string_view field[4];
    ~Request() {
        velkor::secure_wipe(wire, received);
        velkor::secure_wipe(text, used);
    }
};

// Milliseconds until the deadline, 0 once it has passed.
int remaining_ms(std::chrono::steady_clock::time_point deadline);

// Reads a request from the non-blocking socket fd before the deadline.
// Returns nullptr when it is complete and nothing follows it, else why it
// is to be dropped (a peer that closed early, a read error, the time
// limit, the size limit, bytes after the request).
const char *read_request(int fd, std::chrono::steady_clock::time_point deadline, Request &req);

}  // namespace tallowd
