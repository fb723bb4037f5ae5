// SPDX-License-Identifier: MIT
#include "net.h"

#include <netdb.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdlib>

#include <velkor/sasl.h>

namespace net {

namespace {
constexpr int kVerbosity = 0;

void trace(const char *label, const char *data, int len) {
    std::printf("%s: {%d}\n", label, len);
    for (int i = 0; i < len; ++i) {
        // isprint needs an unsigned char value, since a negative char is outside its domain. A
        // zero byte shows as [0].
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (std::isprint(c))
            std::putchar(c);
        else
            std::printf("[%X]", c);
    }
    std::printf("\n");
}
}  // namespace

int send_string(FILE *f, const char *data, int len) {
    int header = std::fprintf(f, "{%d}\r\n", len);
    if (len > 0) std::fwrite(data, 1, static_cast<size_t>(len), f);
    std::fflush(f);
    trace("send", data, len);
    return header;
}

int read_string(FILE *f, char *buf, int size) {
    if (std::fgetc(f) != '{') return -1;
    long len = 0;
    int c = std::fgetc(f);
    while (c >= '0' && c <= '9') {
        len = len * 10 + (c - '0');
        if (len > INT_MAX) return -1;
        c = std::fgetc(f);
    }
    if (c != '}' || std::fgetc(f) != '\r' || std::fgetc(f) != '\n') return -1;

    // With len 10 and size 4, three bytes are kept, the NUL goes to buf[3] and the loop below
    // drops seven, leaving the stream at the next header.
    long keep = len < size ? len : size - 1;
    if (keep > 0 && std::fread(buf, 1, static_cast<size_t>(keep), f) != static_cast<size_t>(keep))
        return -1;
    buf[keep] = '\0';
    for (long rest = len - keep; rest > 0; --rest)
        if (std::fgetc(f) == EOF) return -1;
    trace("recv", buf, static_cast<int>(keep));
    return static_cast<int>(keep);
}

int debug_print(int level, const char *fmt, ...) {
    if (kVerbosity < level) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vprintf(fmt, ap);
    va_end(ap);
    return n;
}

void saslerr(int code, const char *text) {
    std::fprintf(stderr, "%s: %s", text, sasl_errstring(code, nullptr, nullptr));
}

void saslfail(int code, const char *text) {
    saslerr(code, text);
    std::exit(75);
}

void address_texts(int fd, char *local, char *remote) {
    struct sockaddr_storage ss;
    socklen_t len;
    char host[1025], port[32];

    local[0] = remote[0] = '\0';
    len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        std::perror("getsockname");
    } else if (getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, port,
                           sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        // 1057 holds the longest result: 1024 host characters, ';', 31 port characters and the
        // NUL.
        std::snprintf(local, 1057, "%s;%s", host, port);
    }
    // getsockname replaced len with the actual address size, so the full capacity must be set
    // again.
    len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        std::perror("getpeername");
    } else if (getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, port,
                           sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        std::snprintf(remote, 1057, "%s;%s", host, port);
    }
}

// Each stream gets its own descriptor, since fclose closes the one it holds and a shared one would
// be closed twice. If dup or fdopen fails, that stream stays null and ok() is false.
Streams::Streams(int fd) : fd_(fd), fd2_(dup(fd)) {
    in = fdopen(fd_, "r");
    out = fd2_ >= 0 ? fdopen(fd2_, "w") : nullptr;
}

Streams::~Streams() {
    if (in)
        std::fclose(in);
    else
        close(fd_);
    if (out)
        std::fclose(out);
    else if (fd2_ >= 0)
        close(fd2_);
}

}  // namespace net
