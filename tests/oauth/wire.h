/* SPDX-License-Identifier: MIT */
// wire.h -- what the interoperability tests need to speak a line protocol
// (SMTP, IMAP) over a socket: CRLF lines with a timeout, and base64 through
// the library's own routines.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>

#include <velkor/sasl.h>
#include <velkor/saslutil.h>

namespace wire {

class Lines {
  public:
    explicit Lines(int fd) : fd_(fd) {}
    // The next line without its CRLF; false on timeout or end.
    bool read(std::string &line, int timeout_ms = 10000) {
        for (;;) {
            size_t nl = buf_.find("\r\n");
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 2);
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            char tmp[4096];
            ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    void send(const std::string &s) {
        std::string out = s + "\r\n";
        (void)!::write(fd_, out.data(), out.size());
    }

  private:
    int fd_;
    std::string buf_;
};

inline std::string b64(const std::string &in) {
    std::string out(in.size() * 4 / 3 + 8, '\0');
    unsigned n = 0;
    sasl_encode64(in.data(), static_cast<unsigned>(in.size()), out.data(),
                  static_cast<unsigned>(out.size()), &n);
    out.resize(n);
    return out;
}

inline bool unb64(const std::string &in, std::string &out) {
    out.assign(in.size() + 4, '\0');
    unsigned n = 0;
    if (sasl_decode64(in.data(), static_cast<unsigned>(in.size()), out.data(),
                      static_cast<unsigned>(out.size()), &n) != SASL_OK)
        return false;
    out.resize(n);
    return true;
}

}  // namespace wire
