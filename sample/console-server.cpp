// SPDX-License-Identifier: MIT
// console-server -- the server half of the console sample pair: offers its
// mechanisms as the first "S: " line and negotiates through base64 lines.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <velkor/sasl.h>

#include "utils/cli.h"
#include "common/console.h"
#include "paths/default_paths.h"
#include "common/tty.h"

using namespace console;
using sample::as_proc;

namespace {

// Runs one SASL negotiation as the server, then exchanges one test message in each direction. main
// gathers the options in a SharedSettings, initializes the library, creates g_conn and applies the
// properties before it offers mechanisms, because they can affect which ones are usable. After
// that it alternates send_line and recv_line until the library stops asking for more. Received
// data is read from the shared buffer line, so each message must be used before the next
// recv_line. g_conn is global because the exit handler and print_text_prop need it as well as
// main.
sasl_conn_t *g_conn = nullptr;
// Static storage keeps a default path composed here valid for as long as the getpath callback may
// use it.
char g_default_path[velkor::kMaxDefaultPath + 1];

void dispose_connection() {
    if (g_conn) sasl_dispose(&g_conn);
}
void end_library() { sasl_done(); }

// Prints up to the first NUL: a message holding a mechanism name, a NUL and an initial response
// shows just the name.
void server_after_recv(unsigned) { std::printf("got '%s'\n", line); }

// Plug-in path when -p is not given: the library's default ($ETC, or the
// build's configuration directory, + "/Quillbox/SASL2", then the installed
// plug-in directory).
const char *default_plugin_path() { return velkor::default_plugin_path(g_default_path); }

// The stream is a parameter so that one text serves both cli::standard_options and the error path,
// which writes to stderr.
void print_usage(std::FILE *out) {
    std::fprintf(out,
                 "%s: Usage: %s [-b min=N,max=N] [-e ssf=N,id=ID] [-m MECH] [-f FLAGS] [-i "
                 "local=IP,remote=IP] [-p PATH] [-d DOM] [-u DOM] [-s NAME] [-l] [-v]\n"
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
                 "\t\tpasscred\tattempt to receive client credentials\n"
                 "\t-i ...\tset IP addresses (required by some mechs)\n"
                 "\t\tlocal=IP;PORT\tset local address to IP, port PORT\n"
                 "\t\tremote=IP;PORT\tset remote address to IP, port PORT\n"
                 "\t-p PATH\tcolon-seperated search path for mechanisms\n"
                 "\t-s NAME\tservice name to pass to mechanisms\n"
                 "\t-d DOM\tlocal server domain\n"
                 "\t-u DOM\tuser domain\n"
                 "\t-l\tenable server-send-last\n"
                 "\t-v\tverbose (accepted; the server prints no more)\n"
                 "\t--help\tprint this text and exit\n"
                 "\t--version\tprint the program and library version and exit\n",
                 progname, progname);
}

[[noreturn]] void usage() {
    print_usage(stderr);
    std::exit(1);
}

// Suits text properties alone, since the value is cast to a C string; SASL_SSF points to an
// unsigned and is read separately in main. A null value prints as "(NULL)", because %s must not be
// given a null pointer.
void print_text_prop(int id, const char *label, const char *what) {
    const void *value = nullptr;
    int rc = sasl_getprop(g_conn, id, &value);
    if (rc == SASL_OK)
        std::printf("%s: %s\n", label, value ? static_cast<const char *>(value) : "(NULL)");
    else
        sasl_error_line(rc, what, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress reaches a pipe line by line
    set_progname(argv[0]);
    // Must come before the getopt loop, which knows single-letter options only and would treat
    // --help as a usage error.
    cli::standard_options(argc, argv, progname, print_usage);
    after_recv = server_after_recv;

    SharedSettings s;
    const char *mech = nullptr, *path = nullptr, *fqdn = nullptr, *realm = nullptr;
    const char *service = "rcmd";
    bool server_last = false;

    int c;
    // -h, -? and unknown options all reach the default case. Errors are only recorded in s here,
    // and one test after the loop acts on them.
    while ((c = getopt(argc, argv, "vlhb:e:m:f:i:p:s:d:u:?")) != -1) {
        switch (c) {
            case 'v': break;
            case 'l': server_last = true; break;
            case 'b': parse_bits(optarg, s); break;
            case 'e': parse_external(optarg, s); break;
            case 'f': parse_flags(optarg, s); break;
            case 'i': parse_addresses(optarg, s); break;
            case 'm': mech = optarg; break;
            case 'p': path = optarg; break;
            case 's': service = optarg; break;
            case 'd': fqdn = optarg; break;
            case 'u': realm = optarg; break;
            default: s.usage_error = true; break;
        }
    }
    // optind stops at the first argument that is not an option, so a stray operand is refused too.
    if (s.usage_error || optind < argc) usage();

    const char *plugin_path = path ? path : default_plugin_path();
    // The library walks this array until SASL_CB_LIST_END, so new entries belong above it.
    // plugin_path travels as the context of the getpath callback.
    sasl_callback_t callbacks[] = {
        {SASL_CB_LOG, as_proc(&log_callback), nullptr},
        {SASL_CB_GETPATH, as_proc(&getpath_callback), const_cast<char *>(plugin_path)},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };

    int rc = sasl_server_init(callbacks, "sample");
    if (rc != SASL_OK) sasl_fail(rc, "Initializing velkor", nullptr);
    std::atexit(end_library);

    rc = sasl_server_new(service, fqdn, realm, s.local, s.remote, nullptr,
                         server_last ? SASL_SERVER_SEND_LAST : 0, &g_conn);
    if (rc != SASL_OK) sasl_fail(rc, "Allocating sasl connection state", nullptr);
    // Exit handlers run in reverse order of registration, so the connection is disposed of before
    // end_library shuts the library down. Registering this one first would reverse that.
    std::atexit(dispose_connection);

    apply_properties(g_conn, s);

    // Stays null unless -m is given. A list from sasl_listmech belongs to the library and must not
    // be freed, while freeing a null list_copy does nothing.
    char *list_copy = nullptr;
    const char *list = nullptr;
    unsigned listlen = 0;
    int count = 0;
    if (mech) {
        std::printf("Forcing use of mechanism %s\n", mech);
        list_copy = strdup(mech);
        if (!list_copy) sys_fail();
        list = list_copy;
        listlen = static_cast<unsigned>(std::strlen(list_copy));
        count = 1;
    } else {
        std::puts("Generating client mechanism list...");
        // With a space as separator and no prefix or suffix, two mechanisms A and B come back as
        // "A B" with a count of 2.
        rc = sasl_listmech(g_conn, s.ext_id, nullptr, " ", nullptr, &list, &listlen, &count);
        if (rc != SASL_OK) sasl_fail(rc, "Generating client mechanism list", nullptr);
    }
    std::printf("Sending list of %d mechanism(s)\n", count);
    send_line('S', list, listlen);
    std::free(list_copy);

    std::puts("Waiting for client mechanism...");
    unsigned len = recv_line('C', "Line must start with 'C: '");
    // The comparison ignores case and ends at the first NUL, so an initial response after the name
    // does not disturb it.
    if (mech && strcasecmp(line, mech) != 0)
        plain_fail("Client chose something other than the mandatory mechanism");

    // The message is the name, optionally followed by a NUL and the initial response. For "PLAIN",
    // NUL, "abc", len is 9 and namelen 5, so the response starts at offset 6 and has 3 bytes. With
    // len 6 the response is present but empty, which differs from the null passed when there is no
    // NUL.
    unsigned namelen = static_cast<unsigned>(std::strlen(line));
    const char *out = nullptr;
    unsigned outlen = 0;
    if (len > namelen)
        rc = sasl_server_start(g_conn, line, line + namelen + 1, len - namelen - 1, &out, &outlen);
    else
        rc = sasl_server_start(g_conn, line, nullptr, 0, &out, &outlen);
    if (rc != SASL_OK && rc != SASL_CONTINUE)
        sasl_fail(rc, "Starting SASL negotiation", sasl_errstring(rc, nullptr, nullptr));

    while (rc == SASL_CONTINUE) {
        if (!out) plain_fail("No data to send--something's wrong");
        std::puts("Sending response...");
        send_line('S', out, outlen);
        std::puts("Waiting for client reply...");
        len = recv_line('C', "Line must start with 'C: '");
        // Cleared so that the null test at the top of the loop and the final send below see this
        // step's output, not the previous one's.
        out = nullptr;
        outlen = 0;
        rc = sasl_server_step(g_conn, line, len, &out, &outlen);
        if (rc != SASL_OK && rc != SASL_CONTINUE)
            sasl_fail(rc, "Performing SASL negotiation", sasl_errstring(rc, nullptr, nullptr));
    }
    std::puts("Negotiation complete");
    // With SASL_SERVER_SEND_LAST the library may return final data together with SASL_OK. The loop
    // has ended by then, so that data is sent here.
    if (server_last && out) {
        std::printf("might need additional send:\n");
        send_line('S', out, outlen);
    }

    print_text_prop(SASL_USERNAME, "Username", "username");
    print_text_prop(SASL_DEFUSERREALM, "Realm", "realm");
    const void *value = nullptr;
    rc = sasl_getprop(g_conn, SASL_SSF, &value);
    if (rc == SASL_OK)
        std::printf("SSF: %d\n", static_cast<int>(*static_cast<const unsigned *>(value)));
    else
        sasl_error_line(rc, "ssf", nullptr);

    // Both test messages come after the negotiation because they use the security layer it set up.
    // The server sends first and reads second.
    send_test_message(g_conn, 'S', kServerMessage, sizeof kServerMessage);
    std::printf("Waiting for encrypted message...\n");
    check_test_message(g_conn, 'C', "Line must start with 'C: '", kClientMessage,
                       sizeof kClientMessage);
    return 0;
}
