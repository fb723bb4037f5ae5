// SPDX-License-Identifier: MIT
// server -- the server half of the network sample pair: one negotiation per
// TCP connection, one connection at a time.
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <velkor/sasl.h>

#include "utils/cli.h"
#include "common/net.h"

using namespace net;

namespace {

const char *g_mech = nullptr;
// Seconds a client may keep the server waiting for one read or write.
long g_timeout = 30;
// Seconds one whole exchange may take, however the client spaces its bytes.
long g_exchange_timeout = 120;
// The connection the exchange limit cuts, and whether it did.
volatile sig_atomic_t g_exchange_fd = -1;
volatile sig_atomic_t g_exchange_expired = 0;
// Connections the system queues while the server serves one.
constexpr int kBacklog = SOMAXCONN;

void print_usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: server [-p port] [-s service] [-m mech] [-t seconds] [-T seconds]\n"
                 "\t--help\tprint this text and exit\n"
                 "\t--version\tprint the program and library version and exit\n");
}

[[noreturn]] void usage() {
    print_usage(stderr);
    std::exit(64);
}

// A time limit option: 0 to 86400 seconds, else the usage text.
long seconds_arg(const char *text) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < 0 || v > 86400) usage();
    return v;
}

// An idle client cannot hold the server: each read and write on the
// connection gives up after g_timeout seconds (0: no limit).
void limit_waits(int fd) {
    // A limit that cannot be set is reported but does not end the connection, which is then served
    // without it.
    struct timeval tv = {static_cast<time_t>(g_timeout), 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
        std::perror("setsockopt(SO_RCVTIMEO)");
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
        std::perror("setsockopt(SO_SNDTIMEO)");
}

// The exchange limit ran out: the client's reads end, so the server stops
// waiting for it wherever it is; the answer "N" can still be written.
void exchange_expired(int) {
    g_exchange_expired = 1;
    if (g_exchange_fd >= 0) shutdown(g_exchange_fd, SHUT_RD);
}

// Starts the exchange limit for the connection fd (0 seconds: none).
void limit_exchange(int fd) {
    g_exchange_expired = 0;
    g_exchange_fd = fd;
    struct itimerval t = {{0, 0}, {static_cast<time_t>(g_exchange_timeout), 0}};
    if (g_exchange_timeout > 0 && setitimer(ITIMER_REAL, &t, nullptr) < 0) std::perror("setitimer");
}

void end_exchange_limit() {
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    g_exchange_fd = -1;
}

// read_string with errno cleared first, so that a failure can be told apart.
int read_client(FILE *in, char *buf, int size) {
    // End of file need not set errno, so an EAGAIN left by an earlier call would make read_failure
    // report a timeout for a client that simply left.
    errno = 0;
    return read_string(in, buf, size);
}

// What a failed read means: a time limit ran out, or the client left.
const char *read_failure() {
    if (g_exchange_expired) return "client timed out: the exchange took too long";
    return errno == EAGAIN || errno == EWOULDBLOCK ? "client timed out" : "client disconnected";
}

// Listening sockets: slot 0 holds the count of the sockets that follow.
int *listen_on(const char *port) {
    struct addrinfo hints;
    // A null host with AI_PASSIVE yields wildcard addresses, and AF_UNSPEC asks for IPv4 and IPv6
    // alike, so several results are normal.
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *results = nullptr;
    int err = getaddrinfo(nullptr, port, &hints, &results);
    if (err != 0) {
        std::fprintf(stderr, "%s\n", gai_strerror(err));
        std::exit(64);
    }
    // The number of results is the upper limit on sockets, and one more slot holds the count. With
    // three addresses of which the second fails to bind, four ints are allocated and the array
    // reads 2, first fd, third fd.
    int count = 0;
    for (struct addrinfo *r = results; r; r = r->ai_next) ++count;
    int *socks = static_cast<int *>(std::malloc(sizeof(int) * static_cast<size_t>(count + 1)));
    if (!socks) {
        std::fprintf(stderr, "couldn't allocate memory for sockets\n");
        freeaddrinfo(results);
        std::exit(71);
    }
    socks[0] = 0;
    // An address that fails is reported and skipped, so a host without IPv6 can still serve IPv4.
    // Having no socket at all is what ends the program.
    for (struct addrinfo *r = results; r; r = r->ai_next) {
        std::fprintf(stderr, "trying %d, %d, %d\n", r->ai_family, r->ai_socktype, r->ai_protocol);
        int fd = socket(r->ai_family, r->ai_socktype, r->ai_protocol);
        if (fd < 0) {
            std::perror("socket");
            continue;
        }
        // Lets a restarted server bind its port while connections of the previous run are still in
        // TIME_WAIT.
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
            std::perror("setsockopt(SO_REUSEADDR)");
            close(fd);
            continue;
        }
        if (r->ai_family == AF_INET6) {
            // Keep IPv6 sockets to IPv6 so the IPv4 socket can bind the same port.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        if (bind(fd, r->ai_addr, r->ai_addrlen) < 0) {
            std::perror("bind");
            close(fd);
            continue;
        }
        if (listen(fd, kBacklog) < 0) {
            std::perror("listen");
            close(fd);
            continue;
        }
        // The count grows only after listen succeeds, so slots 1 to socks[0] hold usable sockets
        // without gaps.
        socks[++socks[0]] = fd;
    }
    freeaddrinfo(results);
    if (socks[0] == 0) {
        std::fprintf(stderr, "Couldn't bind to any socket\n");
        std::free(socks);
        std::exit(71);
    }
    return socks;
}

// Tells the client of the refusal and returns -1, so callers can write return fail(out). The flush
// matters because nothing else follows the 'N' to push it out of the buffer.
int fail(FILE *out) {
    std::fputc('N', out);
    std::fflush(out);
    return -1;
}

int negotiate(FILE *in, FILE *out, sasl_conn_t *conn) {
    char buf[kBufferSize];
    char chosen[128];
    const char *data;
    unsigned len;
    int count;
    int r = SASL_OK;
    char *forced = nullptr;

    if (g_mech) {
        debug_print(2, "forcing use of mechanism %s\n", g_mech);
        forced = strdup(g_mech);
        if (!forced) return fail(out);
        data = forced;
        len = static_cast<unsigned>(std::strlen(forced));
        r = SASL_FAIL;
    } else {
        debug_print(1, "generating client mechanism list... ");
        r = sasl_listmech(conn, nullptr, nullptr, " ", nullptr, &data, &len, &count);
        if (r != SASL_OK) saslfail(r, "generating mechanism list");
        debug_print(1, "%d mechanisms\n", count);
    }
    send_string(out, data, static_cast<int>(len));
    std::free(forced);

    debug_print(1, "waiting for client mechanism...\n");
    int n = read_client(in, chosen, sizeof chosen);
    if (n < 0 && (g_exchange_expired || errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::printf("%s\n", read_failure());
        return fail(out);
    }
    if (n <= 0) {
        std::printf("client didn't choose mechanism\n");
        return fail(out);
    }
    if (g_mech && strcasecmp(g_mech, chosen) != 0) {
        std::printf("client didn't choose mandatory mechanism\n");
        return fail(out);
    }

    n = read_client(in, buf, sizeof buf);
    if (n != 1) {
        saslerr(r, "didn't receive first-send parameter correctly");
        return fail(out);
    }
    if (buf[0] == 'Y') {
        n = read_client(in, buf, sizeof buf);
        if (n < 0) {
            std::printf("%s\n", read_failure());
            return fail(out);
        }
        r = sasl_server_start(conn, chosen, buf, static_cast<unsigned>(n), &data, &len);
    } else {
        r = sasl_server_start(conn, chosen, nullptr, 0, &data, &len);
    }
    if (r != SASL_OK && r != SASL_CONTINUE) {
        saslerr(r, "starting SASL negotiation");
        return fail(out);
    }

    while (r == SASL_CONTINUE) {
        if (data) {
            debug_print(2, "sending response length %d...\n", static_cast<int>(len));
            std::fputc('C', out);
            send_string(out, data, static_cast<int>(len));
        } else {
            debug_print(2, "sending null response...\n");
            std::fputc('C', out);
            send_string(out, "", 0);
        }
        debug_print(1, "waiting for client reply...\n");
        n = read_client(in, buf, sizeof buf);
        if (n < 0) {
            std::printf("%s\n", read_failure());
            return -1;
        }
        data = nullptr;
        len = 0;
        r = sasl_server_step(conn, buf, static_cast<unsigned>(n), &data, &len);
        if (r != SASL_OK && r != SASL_CONTINUE) {
            saslerr(r, "performing SASL negotiation");
            return fail(out);
        }
    }
    if (r != SASL_OK) {
        saslerr(r, "incorrect authentication");
        return fail(out);
    }

    std::fputc('O', out);
    std::fflush(out);
    debug_print(1, "negotiation complete\n");
    const void *user = nullptr;
    sasl_getprop(conn, SASL_USERNAME, &user);
    std::printf("successful authentication '%s'\n", user ? static_cast<const char *>(user) : "");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress reaches a pipe line by line
    std::signal(SIGPIPE, SIG_IGN);             // a vanished peer is a failed write, not death
    struct sigaction expiry = {};
    expiry.sa_handler = exchange_expired;
    expiry.sa_flags = SA_RESTART;  // the cut connection ends the read, not the signal
    sigemptyset(&expiry.sa_mask);
    sigaction(SIGALRM, &expiry, nullptr);
    cli::standard_options(argc, argv, "server", print_usage);
    const char *port = kDefaultPort;
    const char *service = kDefaultService;
    int c;
    while ((c = getopt(argc, argv, "p:s:m:t:T:")) != -1) {
        switch (c) {
            case 'p': port = optarg; break;
            case 's': service = optarg; break;
            case 'm': g_mech = optarg; break;
            case 't': g_timeout = seconds_arg(optarg); break;
            case 'T': g_exchange_timeout = seconds_arg(optarg); break;
            default: usage();
        }
    }

    int r = sasl_server_init(nullptr, "sample");
    if (r != SASL_OK) saslfail(r, "initializing velkor");

    int *socks = listen_on(port);
    int maxfd = 0;
    for (int i = 1; i <= socks[0]; ++i)
        if (socks[i] > maxfd) maxfd = socks[i];

    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        for (int i = 1; i <= socks[0]; ++i) FD_SET(socks[i], &readable);
        int ready = select(maxfd + 1, &readable, nullptr, nullptr, nullptr);
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) std::perror("select");
            continue;
        }
        int fd = -1;
        for (int i = 1; i <= socks[0]; ++i) {
            if (FD_ISSET(socks[i], &readable)) {
                fd = accept(socks[i], nullptr, nullptr);
                break;
            }
        }
        if (fd < 0) {
            if (errno != EINTR) std::perror("accept");
            continue;
        }
        std::printf("accepted new connection\n");
        std::fflush(stdout);
        limit_waits(fd);

        char local[1057], remote[1057];
        address_texts(fd, local, remote);
        char host[1025];
        if (gethostname(host, sizeof host) != 0) saslfail(SASL_FAIL, "getting hostname");
        host[sizeof host - 1] = '\0';

        sasl_conn_t *conn = nullptr;
        r = sasl_server_new(service, host, nullptr, local[0] ? local : nullptr,
                            remote[0] ? remote : nullptr, nullptr, 0, &conn);
        if (r != SASL_OK) saslfail(r, "allocating connection state");

        {
            Streams streams(fd);
            limit_exchange(fd);
            if (streams.ok()) negotiate(streams.in, streams.out, conn);
            end_exchange_limit();
            std::printf("closing connection\n");
        }
        sasl_dispose(&conn);
    }
}
