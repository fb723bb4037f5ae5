// SPDX-License-Identifier: MIT
// console-client -- the client half of the console sample pair: negotiates
// through "C: " / "S: " base64 lines on the terminal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <velkor/sasl.h>

#include "utils/cli.h"
#include "common/console.h"
#include "common/tty.h"

using namespace console;
using sample::as_proc;

namespace {

// One slot is reserved for the end marker, which leaves 15 for callbacks; main adds at most eight.
constexpr int N_CALLBACKS = 16;

// Global so that client_cleanup can reach it from a failure exit; null until sasl_client_new sets
// it.
sasl_conn_t *g_conn = nullptr;
bool g_verbose = false;

// Answers handed to the library stay valid until the connection is gone;
// they are released (wiped) at clean-up.
constexpr int kMaxAnswers = 64;
void *g_answers[kMaxAnswers];
size_t g_answer_sizes[kMaxAnswers];
int g_answer_count = 0;

// p must come from malloc and n must be its full size, because release_answers wipes n bytes and
// then frees the block.
void keep_answer(void *p, size_t n) {
    if (g_answer_count < kMaxAnswers) {
        g_answers[g_answer_count] = p;
        g_answer_sizes[g_answer_count++] = n;
    }
}

void release_answers() {
    for (int i = 0; i < g_answer_count; ++i) {
        sample::wipe(g_answers[i], g_answer_sizes[i]);
        std::free(g_answers[i]);
    }
    g_answer_count = 0;
}

// Works at any stage: an exit before the connection exists skips the dispose. The answers go last,
// since the connection and the library may still refer to them until they are shut down.
void client_cleanup() {
    if (g_conn) sasl_dispose(&g_conn);
    sasl_done();
    release_answers();
}

// Runs from recv_line after decoding, so line already holds the decoded bytes; %s shows them only
// up to the first NUL.
void client_after_recv(unsigned len) {
    std::printf("recieved %d byte message\n", static_cast<int>(len));
    if (g_verbose) std::printf("got '%s'\n", line);
}

void print_usage(std::FILE *out) {
    std::fprintf(
        out,
        "%s: Usage: %s [-b min=N,max=N] [-e ssf=N,id=ID] [-m MECH] [-f FLAGS] [-i "
        "local=IP,remote=IP] [-p PATH] [-s NAME] [-n FQDN] [-u ID] [-a ID] [-d] [-l] [-v]\n"
        "\t-b ...\t#bits to use for encryption\n"
        "\t\tmin=N\tminumum #bits to use (1 => integrity)\n"
        "\t\tmax=N\tmaximum #bits to use\n"
        "\t-e ...\tassume external encryption\n"
        "\t\tssf=N\texternal mech provides N bits of encryption\n"
        "\t\tid=ID\texternal mech provides authentication id ID\n"
        "\t-m MECH\tforce use of MECH for security\n"
        "\t-f ...\tset security flags\n"
        "\t\tnoplain\t\trequire security vs. passive attacks\n"
        "\t\tnoactive\trequire security vs. active attacks\n"
        "\t\tnodict\t\trequire security vs. passive dictionary attacks\n"
        "\t\tforwardsec\trequire forward secrecy\n"
        "\t\tmaximum\t\trequire all security flags\n"
        "\t\tpasscred\tattempt to pass client credentials\n"
        "\t-i ...\tset IP addresses (required by some mechs)\n"
        "\t\tlocal=IP;PORT\tset local address to IP, port PORT\n"
        "\t\tremote=IP;PORT\tset remote address to IP, port PORT\n"
        "\t-p PATH\tcolon-seperated search path for mechanisms\n"
        "\t-r REALM\trealm to use\t-s NAME\tservice name pass to mechanisms\n"
        "\t-n FQDN\tserver fully-qualified domain name\n"
        "\t-u ID\tuser (authorization) id to request\n"
        "\t-a ID\tid to authenticate as\n"
        "\t-d\tDisable client-send-first\n"
        "\t-l\tEnable server-send-last\n"
        "\t-v\tverbose -- also print each decoded message\n"
        "\t--help\tprint this text and exit\n"
        "\t--version\tprint the program and library version and exit\n",
        progname, progname);
}

[[noreturn]] void usage() {
    print_usage(stderr);
    std::exit(1);
}

// Serves both the user and the authentication name; the context main registered with each id
// settles which text is returned. The answer points at option text from argv, so it needs no
// keep_answer.
int simple_answer(void *context, int id, const char **result, unsigned *len) {
    if (!result) return SASL_BADPARAM;
    if (id != static_cast<int>(SASL_CB_USER) && id != static_cast<int>(SASL_CB_AUTHNAME))
        return SASL_BADPARAM;
    const char *answer = static_cast<const char *>(context);
    *result = answer;
    if (len) *len = answer ? static_cast<unsigned>(std::strlen(answer)) : 0;
    std::printf("returning OK: %s\n", answer ? answer : "");
    return SASL_OK;
}

int realm_answer(void *context, int id, const char **, const char **result) {
    if (id != static_cast<int>(SASL_CB_GETREALM)) return SASL_FAIL;
    if (!result) return SASL_BADPARAM;
    *result = static_cast<const char *>(context);
    return SASL_OK;
}

// Starts from a null record so that read_secret allocates a fresh one on each call, leaving
// earlier secrets valid for the library. The record is kept for wiping at clean-up; when reading
// fails, no record was allocated and the code is passed on.
int password_reader(sasl_conn_t *conn, void *, int id, sasl_secret_t **psecret) {
    if (!conn || !psecret || id != static_cast<int>(SASL_CB_PASS)) return SASL_BADPARAM;
    sasl_secret_t *secret = nullptr;
    size_t size = 0;
    int r = sample::read_secret("Password: ", &secret, &size);
    if (r != SASL_OK) return r;
    keep_answer(secret, size);
    *psecret = secret;
    return SASL_OK;
}

// Prints the prompt with the default in brackets, reads a reply and hands back a heap copy,
// because typed is gone after the return. The copy is registered with its NUL (n + 1 bytes) for
// wiping, while *len leaves the NUL out.
int terminal_prompt(void *, int id, const char *challenge, const char *prompt,
                    const char *defresult, const char **result, unsigned *len) {
    bool noecho = id == static_cast<int>(SASL_CB_NOECHOPROMPT);
    if ((!noecho && id != static_cast<int>(SASL_CB_ECHOPROMPT)) || !prompt || !result || !len)
        return SASL_BADPARAM;
    if (!defresult) defresult = "";
    std::fputs(prompt, stdout);
    if (challenge) std::printf(" [challenge: %s]", challenge);
    std::printf(" [%s]: ", defresult);
    // The prompt has no line end, so line buffering alone would not show it.
    std::fflush(stdout);

    char typed[1024];
    const char *answer;
    if (noecho) {
        // The prompt is already out, hence the empty one here. An empty reply selects the default.
        long n = sample::read_password("", typed, sizeof typed);
        if (n < 0) {
            sample::wipe(typed, sizeof typed);
            return SASL_FAIL;
        }
        answer = n > 0 ? typed : defresult;
    } else {
        if (!std::fgets(typed, sizeof typed, stdin)) {
            sample::wipe(typed, sizeof typed);
            return SASL_FAIL;
        }
        answer = typed[0] ? typed : defresult;
    }
    size_t n = std::strlen(answer);
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (!copy) {
        sample::wipe(typed, sizeof typed);
        return SASL_NOMEM;
    }
    std::memcpy(copy, answer, n + 1);
    sample::wipe(typed, sizeof typed);
    keep_answer(copy, n + 1);
    *result = copy;
    *len = static_cast<unsigned>(n);
    return SASL_OK;
}

}  // namespace

// Parses the options, builds the callback list, opens the connection, then runs the exchange:
// mechanism list, initial response, challenge loop and one test message each way. The two sides
// take turns, so a line too many or too few leaves them out of step.
int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress reaches a pipe line by line
    set_progname(argv[0]);
    cli::standard_options(argc, argv, progname, print_usage);
    after_recv = client_after_recv;

    SharedSettings s;
    const char *mech = nullptr, *path = nullptr, *realm = nullptr, *authzid = nullptr,
               *authid = nullptr, *fqdn = "";
    static char service[1000] = "rcmd";
    bool client_first = true, server_last = false;

    int c;
    while ((c = getopt(argc, argv, "vhldb:e:m:f:i:p:r:s:n:u:a:?")) != -1) {
        switch (c) {
            case 'v': g_verbose = true; break;
            case 'l': server_last = true; break;
            case 'd': client_first = false; break;
            case 'b': parse_bits(optarg, s); break;
            case 'e': parse_external(optarg, s); break;
            case 'f': parse_flags(optarg, s); break;
            case 'i': parse_addresses(optarg, s); break;
            case 'm': mech = optarg; break;
            case 'p': path = optarg; break;
            case 'r': realm = optarg; break;
            case 's':
                std::snprintf(service, sizeof service, "%s", optarg);
                std::printf("service=%s\n", service);
                break;
            case 'n': fqdn = optarg; break;
            case 'u': authzid = optarg; break;
            case 'a': authid = optarg; break;
            // Takes 'h', '?' and unknown options alike; the error is only recorded, so the
            // remaining options are still parsed.
            default: s.usage_error = true; break;
        }
    }
    if (s.usage_error || optind < argc) usage();

    sasl_callback_t callbacks[N_CALLBACKS];
    int n = 0;
    auto add = [&](unsigned long id, sasl_callback_ft proc, const void *context) {
        if (n >= N_CALLBACKS - 1)
            plain_fail("Out of callback space; recompile with larger N_CALLBACKS");
        // The cast only fits the list's type; the callbacks given a context here read it as const
        // text.
        callbacks[n++] = {id, proc, const_cast<void *>(context)};
    };
    add(SASL_CB_LOG, as_proc(&log_callback), nullptr);
    if (path) add(SASL_CB_GETPATH, as_proc(&getpath_callback), path);
    if (authzid) add(SASL_CB_USER, as_proc(&simple_answer), authzid);
    if (authid) add(SASL_CB_AUTHNAME, as_proc(&simple_answer), authid);
    if (realm) add(SASL_CB_GETREALM, as_proc(&realm_answer), realm);
    add(SASL_CB_PASS, as_proc(&password_reader), nullptr);
    add(SASL_CB_NOECHOPROMPT, as_proc(&terminal_prompt), nullptr);
    add(SASL_CB_ECHOPROMPT, as_proc(&terminal_prompt), nullptr);
    callbacks[n] = {SASL_CB_LIST_END, nullptr, nullptr};

    // Set before the library starts, so that each sasl_fail from here on releases what exists by
    // then.
    cleanup = client_cleanup;
    int rc = sasl_client_init(callbacks);
    if (rc != SASL_OK) sasl_fail(rc, "Initializing velkor", nullptr);

    rc = sasl_client_new(service, fqdn, s.local, s.remote, nullptr,
                         server_last ? SASL_SERVER_SEND_LAST : 0, &g_conn);
    if (rc != SASL_OK) sasl_fail(rc, "Allocating sasl connection state", nullptr);

    apply_properties(g_conn, s);

    std::puts("Waiting for mechanism list from server...");
    recv_line('S', "Unable to parse input");

    // The server's list is read even when -m is given, because its line has to be consumed; the
    // forced name then replaces it in the buffer.
    if (mech) {
        std::printf("Forcing use of mechanism %s\n", mech);
        std::snprintf(line, kLineSize, "%s", mech);
    }
    std::printf("Choosing best mechanism from: %s\n", line);

    const char *out = nullptr;
    unsigned outlen = 0;
    const char *chosen = nullptr;
    if (client_first) {
        rc = sasl_client_start(g_conn, line, nullptr, &out, &outlen, &chosen);
    } else {
        // out is non-null but empty, so the message below still gets the NUL after the mechanism
        // name: "PLAIN" goes out as six bytes. In the other branch a null out sends the bare five.
        out = "";
        outlen = 0;
        rc = sasl_client_start(g_conn, line, nullptr, nullptr, nullptr, &chosen);
    }
    if (rc != SASL_OK && rc != SASL_CONTINUE) {
        std::printf("error was %s\n", sasl_errdetail(g_conn));
        sasl_fail(rc, "Starting SASL negotiation", nullptr);
    }

    std::printf("Using mechanism %s\n", chosen);
    unsigned namelen = static_cast<unsigned>(std::strlen(chosen));
    // memmove stays correct even if chosen points into line, the buffer passed to
    // sasl_client_start.
    std::memmove(line, chosen, namelen + 1);
    unsigned msglen = namelen;
    if (out) {
        // The message is name, NUL and data. With a five-byte name at most 2048 - 1 - 5 = 2042
        // data bytes fit, filling the buffer exactly.
        if (outlen > kLineSize - 1 - namelen) plain_fail("Not enough buffer space");
        std::puts("Preparing initial.");
        line[namelen] = '\0';
        std::memcpy(line + namelen + 1, out, outlen);
        msglen = namelen + 1 + outlen;
    }
    std::puts("Sending initial response...");
    send_line('C', line, msglen);

    // Each turn takes one server line and, with one exception, answers it. The loop is skipped
    // when the start call already returned SASL_OK.
    while (rc == SASL_CONTINUE) {
        std::puts("Waiting for server reply...");
        unsigned len = recv_line('S', "Unable to parse input");
        out = nullptr;
        outlen = 0;
        rc = sasl_client_step(g_conn, line, len, nullptr, &out, &outlen);
        if (rc != SASL_OK && rc != SASL_CONTINUE)
            sasl_fail(rc, "Performing SASL negotiation", nullptr);
        // A step without output is still answered with an empty "C: " line to keep the turns. Only
        // when the step succeeded under -l is nothing sent, since the server's line was then the
        // last.
        if (out && outlen > 0) {
            std::puts("Sending response...");
            send_line('C', out, outlen);
        } else if (!(rc == SASL_OK && server_last)) {
            send_line('C', "", 0);
        }
    }
    std::puts("Negotiation complete");

    const void *value = nullptr;
    rc = sasl_getprop(g_conn, SASL_USERNAME, &value);
    if (rc == SASL_OK)
        std::printf("Username: %s\n", static_cast<const char *>(value));
    else
        sasl_error_line(rc, "username", nullptr);
    rc = sasl_getprop(g_conn, SASL_SSF, &value);
    if (rc == SASL_OK)
        std::printf("SSF: %d\n", static_cast<int>(*static_cast<const unsigned *>(value)));
    else
        sasl_error_line(rc, "ssf", nullptr);

    std::printf("Waiting for encoded message...\n");
    // The order is fixed: the server speaks first. sizeof counts the NUL, so 14 bytes are compared
    // here and 17 are sent next.
    check_test_message(g_conn, 'S', "Unable to parse input", kServerMessage, sizeof kServerMessage);
    send_test_message(g_conn, 'C', kClientMessage, sizeof kClientMessage);

    // The success path does not go through sasl_fail, so the clean-up hook has to be called
    // directly.
    client_cleanup();
    return 0;
}
