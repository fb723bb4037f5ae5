/* SPDX-License-Identifier: MIT */
// protocol.h -- the daemon's request layout and a local-socket connect,
// shared by the daemon's tests and its benchmark.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tallowd_test {

// Prefixes s with its length as two bytes, high byte first: 300 bytes give 0x01 0x2c. Sizes above
// 65535 do not fit the prefix.
inline std::string counted(const std::string &s) {
    return std::string{static_cast<char>((s.size() >> 8) & 0xff),
                       static_cast<char>(s.size() & 0xff)} +
           s;
}
// The field order is fixed, and an empty realm still contributes its two zero length bytes.
inline std::string request(const std::string &user, const std::string &password,
                           const std::string &service = "imap", const std::string &realm = "") {
    return counted(user) + counted(password) + counted(service) + counted(realm);
}

inline int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address and the one byte held back keep sun_path null-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace tallowd_test
