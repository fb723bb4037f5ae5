/* SPDX-License-Identifier: MIT */
// net.h -- the network pair's wire protocol: "{len}\r\n" framed strings,
// the outcome tags, the trace, and the address texts for the library.
#pragma once

#include <cstdio>

namespace net {

constexpr char kDefaultPort[] = "12345";
constexpr char kDefaultService[] = "rcmd";
constexpr int kBufferSize = 8192;

// Write "{len}\r\n" and the bytes, flush; trace "send: {len}" and the bytes.
// Returns the length of the header written.
int send_string(FILE *f, const char *data, int len);

// Read one framed string into buf (size > 0); a longer string is cut to
// size - 1 bytes and the rest dropped.  Returns the length, or -1 on a
// malformed header, an over-long length field, or a stream that ends early.
int read_string(FILE *f, char *buf, int size);

// Print when the verbosity (always 0) is at least level.
int debug_print(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// "text: error text" on the standard error, no line end.
void saslerr(int code, const char *text);
[[noreturn]] void saslfail(int code, const char *text);

// "host;port" texts of the socket's local and peer addresses (each 1057 bytes).
void address_texts(int fd, char *local, char *remote);

// A read stream and a write stream over one connected socket; closing both
// closes the socket.
class Streams {
  public:
    explicit Streams(int fd);
    ~Streams();
    Streams(const Streams &) = delete;
    Streams &operator=(const Streams &) = delete;
    bool ok() const { return in && out; }
    FILE *in = nullptr;
    FILE *out = nullptr;

  private:
    int fd_, fd2_;
};

}  // namespace net
