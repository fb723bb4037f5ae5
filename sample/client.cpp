// SPDX-License-Identifier: MIT
// client -- the client half of the network sample pair: connects to a
// server, negotiates over the framed protocol, asks the terminal for answers.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <velkor/sasl.h>

#include "utils/cli.h"
#include "common/net.h"
#include "common/tty.h"

using namespace net;
using sample::as_proc;

namespace {

// Runs one authentication exchange with a server over a stream connection and prints how it ended.
// main parses the options, registers the question callbacks, connects, and hands the two streams
// to negotiate, which names a mechanism and then answers challenges until the server sends a
// verdict. The library calls the question functions back when a mechanism needs an identity or
// password. Their answers live in file-level storage, so the pointers they hand out outlast the
// callback.
const char *g_mech = nullptr;

// Answer storage.  Each identity question has a buffer of its own, so an
// authorisation id is never overwritten by the authentication id that is
// asked for after it.
char g_realm_line[1024];
char g_user_line[1024];
char g_authname_line[1024];
// Passed by address to read_secret, which can set both. main wipes g_secret_size bytes and
// releases the block with std::free, so the two must stay in step and the block must come from
// malloc.
sasl_secret_t *g_secret = nullptr;
size_t g_secret_size = 0;

void print_usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: client [-p port] [-s service] [-m mech] host\n"
                 "\t--help\tprint this text and exit\n"
                 "\t--version\tprint the program and library version and exit\n");
}

[[noreturn]] void usage() {
    print_usage(stderr);
    std::exit(64);
}

// buf must hold at least 1024 bytes. End of input gives an empty answer, not an error.
void read_answer(char *buf) {
    if (!std::fgets(buf, 1024, stdin)) buf[0] = '\0';
    size_t n = std::strlen(buf);
    // The newline goes first so that a carriage return before it becomes the last character:
    // "bob\r\n" shrinks from 5 to 4 to 3 characters.
    if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
    if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
}

int realm_question(void *, int id, const char **availrealms, const char **result) {
    if (id != static_cast<int>(SASL_CB_GETREALM) || !result) return SASL_BADPARAM;
    std::printf("please choose a realm (available:");
    for (const char **r = availrealms; r && *r; ++r) std::printf(" %s", *r);
    std::printf("): ");
    // The prompt has no newline, so line-buffered output would hold it back while the user is
    // already expected to type.
    std::fflush(stdout);
    read_answer(g_realm_line);
    *result = g_realm_line;
    return SASL_OK;
}

// Serves two callback ids, told apart by id. The result stays valid until the same question is
// asked again.
int identity_question(void *, int id, const char **result, unsigned *len) {
    if (!result) return SASL_BADPARAM;
    char *buf;
    if (id == static_cast<int>(SASL_CB_USER)) {
        std::printf("please enter an authorization id: ");
        buf = g_user_line;
    } else if (id == static_cast<int>(SASL_CB_AUTHNAME)) {
        std::printf("please enter an authentication id: ");
        buf = g_authname_line;
    } else {
        return SASL_BADPARAM;
    }
    std::fflush(stdout);
    read_answer(buf);
    *result = buf;
    if (len) *len = static_cast<unsigned>(std::strlen(buf));
    return SASL_OK;
}

// The library only borrows the secret: ownership stays with g_secret, and *psecret is left
// untouched when reading fails.
int password_question(sasl_conn_t *conn, void *, int id, sasl_secret_t **psecret) {
    if (!conn || !psecret || id != static_cast<int>(SASL_CB_PASS)) return SASL_BADPARAM;
    int r = sample::read_secret("Password: ", &g_secret, &g_secret_size);
    if (r == SASL_OK) *psecret = g_secret;
    return r;
}

// Returns 0 only when the server reports success and the local mechanism has finished, otherwise
// -1. r carries the latest library result from round to round for that check.
int negotiate(FILE *in, FILE *out, sasl_conn_t *conn) {
    char buf[kBufferSize];
    const char *data = nullptr;
    unsigned len = 0;
    const char *chosen = nullptr;

    debug_print(0, "receiving capability list... ");
    int n = read_string(in, buf, sizeof buf);
    if (n < 0) {
        // No reply letter has been read yet, so a blank and 0 fill the two fields of the shared
        // message.
        std::printf("bad protocol from server (%c %x)\n", ' ', 0);
        return -1;
    }
    debug_print(0, "%s\n", buf);

    // Points into buf, which the first challenge overwrites, so the list is good only until the
    // loop starts.
    const char *list = buf;
    if (g_mech) {
        if (!std::strstr(buf, g_mech)) {
            std::printf("server doesn't offer mandatory mech '%s'\n", g_mech);
            return -1;
        }
        // Offering the library just this one name keeps it from picking another mechanism from the
        // server's list.
        list = g_mech;
    }

    int r = sasl_client_start(conn, list, nullptr, &data, &len, &chosen);
    if (r != SASL_OK && r != SASL_CONTINUE) {
        saslerr(r, "starting SASL negotiation");
        std::printf("\n%s\n", sasl_errdetail(conn));
        return -1;
    }
    debug_print(1, "using mechanism %s\n", chosen);
    send_string(out, chosen, static_cast<int>(std::strlen(chosen)));
    // Null data means no initial response, and "N" goes out alone. An empty but non-null one is
    // sent as "Y" plus a zero-length string, so the server can tell the two apart.
    if (data) {
        send_string(out, "Y", 1);
        send_string(out, data, static_cast<int>(len));
    } else {
        send_string(out, "N", 1);
    }

    for (;;) {
        debug_print(2, "waiting for server reply...\n");
        int c = std::fgetc(in);
        if (c == 'O') {
            // The server's word is not enough: success needs the mechanism
            // to have finished here too (for SCRAM, to have checked the server).
            if (r != SASL_OK) {
                std::printf(
                    "server reported success, but the mechanism did not finish: "
                    "the server is not authenticated\n");
                return -1;
            }
            std::printf("successful authentication\n");
            return 0;
        }
        if (c == 'N') {
            std::printf("authentication failed\n");
            return -1;
        }
        // End of input also lands here, since EOF matches none of the letters.
        if (c != 'C') {
            std::printf("bad protocol from server (%c %x)\n", c, static_cast<unsigned>(c));
            return -1;
        }
        n = read_string(in, buf, sizeof buf);
        if (n < 0) {
            // A cut-off challenge never reaches the library as a length.
            std::printf("bad protocol from server (%c %x)\n", c, static_cast<unsigned>(c));
            return -1;
        }
        // Cleared each round so that a step without output is seen as null, not as the previous
        // response.
        data = nullptr;
        len = 0;
        r = sasl_client_step(conn, buf, static_cast<unsigned>(n), nullptr, &data, &len);
        if (r != SASL_OK && r != SASL_CONTINUE) {
            saslerr(r, "performing SASL negotiation");
            std::printf("\n%s\n", sasl_errdetail(conn));
            return -1;
        }
        if (data) {
            debug_print(2, "sending response length %d...\n", static_cast<int>(len));
            send_string(out, data, static_cast<int>(len));
        } else {
            debug_print(2, "sending null response...\n");
            // The server gets one string per challenge even when there is nothing to say, which
            // keeps both sides in turn.
            send_string(out, "", 0);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress reaches a pipe line by line
    std::signal(SIGPIPE, SIG_IGN);             // a vanished peer is a failed write, not death
    cli::standard_options(argc, argv, "client", print_usage);
    const char *port = kDefaultPort;
    const char *service = kDefaultService;
    const char *host = "localhost";
    int c;
    while ((c = getopt(argc, argv, "p:s:m:")) != -1) {
        switch (c) {
            case 'p': port = optarg; break;
            case 's': service = optarg; break;
            case 'm': g_mech = optarg; break;
            default: usage();
        }
    }
    if (optind >= argc) usage();
    if (argc - optind == 1) host = argv[optind];

    static sasl_callback_t callbacks[] = {
        {SASL_CB_GETREALM, as_proc(&realm_question), nullptr},
        {SASL_CB_USER, as_proc(&identity_question), nullptr},
        {SASL_CB_AUTHNAME, as_proc(&identity_question), nullptr},
        {SASL_CB_PASS, as_proc(&password_question), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    int r = sasl_client_init(callbacks);
    if (r != SASL_OK) saslfail(r, "initializing velkor");

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *results = nullptr;
    // Failures come back as getaddrinfo's own codes, hence gai_strerror and not perror.
    int err = getaddrinfo(host, port, &hints, &results);
    if (err != 0) {
        std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(err));
        std::exit(69);
    }
    int fd = -1;
    for (struct addrinfo *ai = results; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        close(fd);
        // Reset after each failed attempt, so a negative fd after the loop means that no address
        // could be reached.
        fd = -1;
    }
    freeaddrinfo(results);
    if (fd < 0) {
        std::perror("connect");
        std::exit(69);
    }

    char local[1057], remote[1057];
    address_texts(fd, local, remote);
    sasl_conn_t *conn = nullptr;
    // An address text left empty is passed as null, meaning not known.
    r = sasl_client_new(service, host, local[0] ? local : nullptr, remote[0] ? remote : nullptr,
                        nullptr, 0, &conn);
    if (r != SASL_OK) saslfail(r, "allocating connection state");

    {
        // The block ends the streams' lifetime before the connection state is disposed of.
        Streams streams(fd);
        if (streams.ok()) negotiate(streams.in, streams.out, conn);
        std::printf("closing connection\n");
    }
    sasl_dispose(&conn);
    sasl_done();
    // Done last because the library was handed this pointer and may refer to it until the
    // connection is gone. It is null if no password was ever asked for.
    if (g_secret) {
        sample::wipe(g_secret, g_secret_size);
        std::free(g_secret);
    }
    return 0;
}
