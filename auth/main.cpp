// SPDX-License-Identifier: MIT
// velkor-auth -- test a login: in one process against the application's own
// configuration (check), against a real SMTP or IMAP server (smtp, imap),
// and print the secrets velkor keeps for a password (hash).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/cli.h"
#include "utils/tool_common.h"
#include "velkor_auth.h"

namespace vauth {

// Answers the library's request for a name. The context is the Names object registered with the
// callback, and any other id, a null context or a null result pointer is reported as
// SASL_BADPARAM.
int Names::callback(void *context, int id, const char **result, unsigned *len) noexcept {
    auto *names = static_cast<const Names *>(context);
    if (!names || !result || (id != SASL_CB_AUTHNAME && id != SASL_CB_USER)) return SASL_BADPARAM;
    // The reference keeps the returned pointer inside the Names object rather than in a local
    // copy, so that object must outlive the library's use of it and its strings must not change
    // meanwhile.
    const std::string &v = id == SASL_CB_AUTHNAME ? names->authid : names->authzid;
    *result = v.c_str();
    if (len) *len = static_cast<unsigned>(v.size());
    return SASL_OK;
}

// Collects one library message into the LogLines given as context. It returns SASL_OK even when
// there is nothing to store, so logging does not fail the caller.
int LogLines::callback(void *context, int level, const char *message) noexcept {
    auto *log = static_cast<LogLines *>(context);
    if (!log || !message) return SASL_OK;
    // Trailing newlines are cut so that whoever prints the line decides how it ends: "failed\n\n"
    // is stored as "failed".
    std::string text = message;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    log->lines.push_back({level, text});
    return SASL_OK;
}

const char *level_name(int level) {
    switch (level) {
        case SASL_LOG_ERR: return "error";
        case SASL_LOG_FAIL: return "failure";
        case SASL_LOG_WARN: return "warning";
        case SASL_LOG_NOTE: return "note";
        case SASL_LOG_DEBUG: return "debug";
        case SASL_LOG_TRACE: return "trace";
        case SASL_LOG_PASS: return "pass";
        default: return "log";
    }
}

// Reads a secret from a file, a pipe or the terminal through the same read_password call. A null
// file and "-" both leave standard input as it is; a file that cannot be opened ends the process
// with status 1.
void read_secret(const char *file, const char *prompt, velkor::SecretBlock *out, unsigned *len) {
    int saved_stdin = -1;
    if (file && std::strcmp(file, "-") != 0) {
        int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s: %s\n", kProgram, file, std::strerror(errno));
            std::exit(1);
        }
        // The file takes the place of standard input for the duration of the read, and the old
        // descriptor is kept so that it can be put back afterwards.
        saved_stdin = dup(STDIN_FILENO);
        dup2(fd, STDIN_FILENO);
        ::close(fd);
    }
    // Asked only after the redirection, so a password file or a pipe gives no prompt. The prompt
    // goes to standard error, which keeps standard output free for results such as JSON.
    const bool terminal = isatty(STDIN_FILENO);
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
    }
    tools::read_password(kProgram, prompt, true, out, len);
    if (terminal) std::fputc('\n', stderr);
    // Only a redirected standard input is restored; -1 means that it was not replaced.
    if (saved_stdin >= 0) {
        dup2(saved_stdin, STDIN_FILENO);
        ::close(saved_stdin);
    }
}

}  // namespace vauth

namespace {

void usage(std::FILE *out) {
    std::fprintf(
        out,
        "usage: velkor-auth check [-a APP] [-s SERVICE] [-r REALM] [-z AUTHZID] [-m MECH]...\n"
        "                         [-p FILE] [-v] [--json] USER\n"
        "       velkor-auth smtp|imap HOST[:PORT] [--starttls|--tls] [--ca FILE] [--insecure]\n"
        "                         [--no-binding] [-m MECH] [-u AUTHID] [-z AUTHZID] [-p FILE]\n"
        "                         [-v] [--json]\n"
        "       velkor-auth hash [-a APP] [-s SCHEME]... [-i ITERATIONS] [-p FILE] [--json]\n"
        "\n"
        "check\truns whole exchanges in this process: a server configured as APP is\n"
        "\t(default sample: its APP.conf, stores and verifiers) against a client,\n"
        "\tfor each mechanism the server offers (or each -m), then sasl_checkpass;\n"
        "\texit 0 only when every check succeeded\n"
        "smtp, imap\tlog in to a real server with its AUTH command; TLS through\n"
        "\tOpenSSL with the certificate checked against the system store or --ca,\n"
        "\tchannel binding taken from the TLS session; exit 0 when the login succeeded\n"
        "hash\tprints the secrets velkor keeps for a password, for stores filled by\n"
        "\tother means: the SCRAM records and the hashed password (all by default;\n"
        "\t-s scram-sha-1, scram-sha-256, scram-sha-512 or a password-hash scheme)\n"
        "\n"
        "The password (or bearer token) is read from the terminal without echo, from\n"
        "standard input, or from FILE with -p (\"-\" is standard input).\n"
        "\t--help\tprint this text and exit\n"
        "\t--version\tprint the program and library version and exit\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    const char *command = argv[1];
    cli::standard_options(argc, argv, vauth::kProgram, usage);
    // Dropping the program name makes the subcommand argv[0] of the function called; net_main
    // relies on this to tell imap from smtp.
    if (std::strcmp(command, "check") == 0) return vauth::check_main(argc - 1, argv + 1);
    if (std::strcmp(command, "smtp") == 0 || std::strcmp(command, "imap") == 0)
        return vauth::net_main(argc - 1, argv + 1);
    if (std::strcmp(command, "hash") == 0) return vauth::hash_main(argc - 1, argv + 1);
    // A usage error exits with 2, which keeps it apart from the 1 that a failed login gives.
    std::fprintf(stderr, "%s: unknown command '%s' (check, smtp, imap or hash)\n", vauth::kProgram,
                 command);
    usage(stderr);
    return 2;
}
