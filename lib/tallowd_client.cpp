// SPDX-License-Identifier: MIT
// tallowd_client.cpp -- client of the password daemon: one local-socket exchange
// per check, plus the retrying read and vector-write helpers.
#include <poll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal/conn.h"
#include "internal/callbacks.h"
#include "internal/tallowd_client.h"
#include "internal/verifiers.h"

namespace {

constexpr unsigned kRequestMax = 8192;   // request buffer
constexpr unsigned kRequestSlack = 30;   // room kept beside the four texts
constexpr unsigned kResponseMax = 1024;  // longest response text read

const char kDefaultDir[] = "/var/state/tallowd";
const char kDefaultName[] = "/mux";

// Longest "tallowd_timeout" taken (one day); larger values mean no limit.
constexpr long kMaxTimeoutSeconds = 86400;

// Process-wide cap on buffers per vector write; only ever halved.
std::atomic<int> g_iov_max{8192};

// Closes the socket on every way out.
class Socket {
  public:
    explicit Socket(int fd) noexcept : fd_(fd) {}
    ~Socket() { close(); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const noexcept { return fd_; }
    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// A stack buffer that is wiped when it goes out of scope.
template <unsigned N>
struct WipedBuffer {
    unsigned char bytes[N];
    ~WipedBuffer() { velkor::secure_wipe(bytes, sizeof(bytes)); }
};

unsigned char *put_counted(unsigned char *p, const char *text, unsigned len) noexcept {
    *p++ = static_cast<unsigned char>((len >> 8) & 0xff);
    *p++ = static_cast<unsigned char>(len & 0xff);
    if (len) std::memcpy(p, text, len);
    return p + len;
}

// One vector write that never raises SIGPIPE on a socket whose peer has gone.
ssize_t write_vector(int fd, struct iovec *iov, int iovcnt) noexcept {
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(iovcnt);
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) return writev(fd, iov, iovcnt);
    // sendmsg reports too many buffers as EMSGSIZE where writev says EINVAL.
    if (n < 0 && errno == EMSGSIZE) errno = EINVAL;
    return n;
}

// The time one exchange may take: "tallowd_timeout" whole seconds from
// now.  An unset option, or one that is not a count of 1 to 86400 seconds,
// means no limit (every call waits as long as the daemon takes).
class Deadline {
  public:
    explicit Deadline(sasl_conn_t *conn) noexcept {
        const char *value = nullptr;
        unsigned len = 0;
        if (_sasl_conn_getopt(conn, nullptr, "tallowd_timeout", &value, &len) != SASL_OK || !value)
            return;
        char *end = nullptr;
        errno = 0;
        long seconds = std::strtol(value, &end, 10);
        if (errno != 0 || end == value || *end != '\0' || seconds <= 0 ||
            seconds > kMaxTimeoutSeconds)
            return;
        clock_gettime(CLOCK_MONOTONIC, &end_);
        end_.tv_sec += seconds;
        set_ = true;
    }
    bool set() const noexcept { return set_; }
    // Milliseconds left (0 once passed).
    int remaining_ms() const noexcept {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long ms = (static_cast<long long>(end_.tv_sec) - now.tv_sec) * 1000 +
                       (end_.tv_nsec - now.tv_nsec) / 1000000;
        return ms > 0 ? static_cast<int>(ms) : 0;
    }

  private:
    bool set_ = false;
    struct timespec end_ = {0, 0};
};

// Waits until fd is ready for events; false with ETIMEDOUT once the
// deadline has passed.  A hang-up or error counts as ready: the next read
// or write reports it.
bool wait_ready(int fd, short events, const Deadline &deadline) noexcept {
    for (;;) {
        int ms = deadline.remaining_ms();
        if (ms == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

// Connects within the deadline: a local socket's connect waits (bounded by
// the send timeout) while the daemon's queue is full.
int timed_connect(int fd, const struct sockaddr_un &addr, const Deadline &deadline) noexcept {
    if (deadline.set()) {
        int ms = deadline.remaining_ms();
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        if (ms == 0) tv.tv_usec = 1000;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) return -1;
    }
    int r = connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr));
    if (r < 0 && deadline.set() && (errno == EAGAIN || errno == EINPROGRESS)) errno = ETIMEDOUT;
    return r;
}

// All of buf within the deadline (without one: the retrying vector write).
bool timed_write(int fd, unsigned char *buf, size_t len, const Deadline &deadline) noexcept {
    if (!deadline.set()) {
        struct iovec iov;
        iov.iov_base = buf;
        iov.iov_len = len;
        return _sasl_retry_writev(fd, &iov, 1) == static_cast<int>(len);
    }
    size_t done = 0;
    while (done < len) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        ssize_t n = send(fd, buf + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Exactly nbyte bytes within the deadline (without one: the retrying read).
bool timed_read(int fd, unsigned char *buf, unsigned nbyte, const Deadline &deadline) noexcept {
    if (!deadline.set()) return _sasl_retry_read(fd, buf, nbyte) == static_cast<int>(nbyte);
    unsigned got = 0;
    while (got < nbyte) {
        if (!wait_ready(fd, POLLIN, deadline)) return false;
        ssize_t n = recv(fd, buf + got, nbyte - got, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        if (n == 0) return false;  // the daemon closed early
        got += static_cast<unsigned>(n);
    }
    return true;
}

}  // namespace

int _sasl_retry_writev(int fd, struct iovec *iov, int iovcnt) noexcept {
    if (iovcnt < 0 || (!iov && iovcnt > 0)) return -1;
    int written = 0;
    for (;;) {
        while (iovcnt > 0 && iov[0].iov_len == 0) {
            ++iov;
            --iovcnt;
        }
        if (iovcnt == 0) return written;

        int limit = g_iov_max.load(std::memory_order_relaxed);
        ssize_t n = write_vector(fd, iov, iovcnt > limit ? limit : iovcnt);
        if (n < 0) {
            if (errno == EINVAL && limit > 10) {
                g_iov_max.store(limit / 2, std::memory_order_relaxed);
                continue;
            }
            if (errno == EINTR) continue;
            return -1;
        }
        written += static_cast<int>(n);

        size_t left = static_cast<size_t>(n);
        int i = 0;
        for (; i < iovcnt; ++i) {
            if (iov[i].iov_len > left) {
                iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + left;
                iov[i].iov_len -= left;
                break;
            }
            left -= iov[i].iov_len;
            iov[i].iov_len = 0;
        }
        if (i == iovcnt) return written;
    }
}

int _sasl_retry_read(int fd, void *buf, unsigned nbyte) noexcept {
    if (nbyte == 0) return 0;
    if (!buf) return -1;
    auto *p = static_cast<char *>(buf);
    unsigned got = 0;
    while (got < nbyte) {
        ssize_t n = ::read(fd, p + got, nbyte - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (n == 0) return -1;  // the peer closed before the count was reached
        got += static_cast<unsigned>(n);
    }
    return static_cast<int>(got);
}

// Without a password (a user-existence query) the daemon has nothing to
// check: the answer is SASL_NOMECH, "this verifier cannot tell", and the
// daemon is not contacted, so no empty-password login is ever attempted.
int _sasl_tallowd_verify_password(sasl_conn_t *conn, const char *userid, const char *passwd,
                                  const char *service, const char *user_realm) noexcept {
    if (!conn || !userid || !service) return SASL_BADPARAM;
    if (!passwd) return SASL_NOMECH;

    // The socket path: the whole option value, or the default.
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const char *path = nullptr;
    unsigned pathlen = 0;
    if (_sasl_conn_getopt(conn, nullptr, "tallowd_path", &path, &pathlen) == SASL_OK && path) {
        size_t n = std::strlen(path);
        if (n > sizeof(addr.sun_path)) {
            // A cut path would name some other socket; the password goes nowhere else.
            sasl_seterror(conn, 0, "cannot connect to tallowd server: %m", ENAMETOOLONG);
            return SASL_FAIL;
        }
        std::memcpy(addr.sun_path, path, n);
    } else {
        std::memcpy(addr.sun_path, kDefaultDir, sizeof(kDefaultDir) - 1);
        std::memcpy(addr.sun_path + sizeof(kDefaultDir) - 1, kDefaultName,
                    sizeof(kDefaultName) - 1);
    }

    size_t ulen = std::strlen(userid);
    size_t plen = std::strlen(passwd);
    size_t slen = std::strlen(service);
    size_t rlen = user_realm ? std::strlen(user_realm) : 0;
    if (ulen + plen + slen + rlen + kRequestSlack > kRequestMax) {
        sasl_seterror(conn, 0, "tallowd request too large");
        return SASL_FAIL;
    }

    WipedBuffer<kRequestMax> request;
    unsigned char *p = request.bytes;
    p = put_counted(p, userid, static_cast<unsigned>(ulen));
    p = put_counted(p, passwd, static_cast<unsigned>(plen));
    p = put_counted(p, service, static_cast<unsigned>(slen));
    p = put_counted(p, user_realm, static_cast<unsigned>(rlen));
    size_t total = static_cast<size_t>(p - request.bytes);

    Deadline deadline(conn);
    Socket sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd() < 0) {
        sasl_seterror(conn, 0, "cannot create socket for tallowd: %m", errno);
        return SASL_FAIL;
    }
    if (timed_connect(sock.fd(), addr, deadline) < 0) {
        sasl_seterror(conn, 0, "cannot connect to tallowd server: %m", errno);
        return SASL_FAIL;
    }

    if (!timed_write(sock.fd(), request.bytes, total, deadline)) {
        sasl_seterror(conn, 0, "write failed");
        return SASL_FAIL;
    }

    unsigned char size[2];
    if (!timed_read(sock.fd(), size, sizeof(size), deadline)) {
        sasl_seterror(conn, 0, "size read failed");
        return SASL_FAIL;
    }
    unsigned count = (static_cast<unsigned>(size[0]) << 8) | size[1];
    if (count < 2) {
        sasl_seterror(conn, 0, "bad response from tallowd");
        return SASL_FAIL;
    }
    if (count > kResponseMax) count = kResponseMax;

    WipedBuffer<kResponseMax> response;
    if (!timed_read(sock.fd(), response.bytes, count, deadline)) {
        sasl_seterror(conn, 0, "read failed");
        return SASL_FAIL;
    }
    sock.close();

    if (response.bytes[0] == 'O' && response.bytes[1] == 'K') return SASL_OK;
    sasl_seterror(conn, SASL_NOLOG, "authentication failed");
    return SASL_BADAUTH;
}
