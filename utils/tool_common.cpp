// SPDX-License-Identifier: MIT
#include "tool_common.h"

#include <fcntl.h>
#include <gdbm.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "secrets/file_trust.h"

namespace tools {

const char *sasldb_path = nullptr;
const char *password_hash = nullptr;

namespace {

const sasl_utils_t *g_utils = nullptr;
const char *g_plugname = nullptr;

int answer_option(void *, const char *, const char *option, const char **result,
                  unsigned *len) noexcept {
    if (!option || !result) return SASL_FAIL;
    const char *answer = nullptr;
    if (std::strcmp(option, "sasldb_path") == 0) answer = sasldb_path;
    if (std::strcmp(option, "password_hash") == 0) answer = password_hash;
    if (!answer) return SASL_FAIL;
    *result = answer;
    if (len) *len = static_cast<unsigned>(std::strlen(answer));
    return SASL_OK;
}

// A len of 0 means that in is NUL-terminated and is measured here. out needs out_max + 1 bytes: a
// name of exactly out_max bytes is accepted and its NUL goes to out[out_max].
int copy_name(void *, sasl_server_params_t *, const char *in, unsigned len, unsigned, char *out,
              unsigned out_max, unsigned *out_len) noexcept {
    if (!in || !out) return SASL_BADPARAM;
    if (len == 0) len = static_cast<unsigned>(std::strlen(in));
    if (len > out_max) return SASL_BUFOVER;
    std::memmove(out, in, len);
    out[len] = '\0';
    if (out_len) *out_len = len;
    return SASL_OK;
}

sasl_canonuser_plug_t g_plug = {0,         0,       nullptr, nullptr, nullptr,
                                copy_name, nullptr, nullptr, nullptr, nullptr};

int plug_init(const sasl_utils_t *utils, int max_version, int *out_version,
              sasl_canonuser_plug_t **plug, const char *) noexcept {
    if (!utils || !out_version || !plug) return SASL_BADPARAM;
    if (max_version < SASL_CANONUSER_PLUG_VERSION) return SASL_BADVERS;
    // Keeping this pointer is the purpose of the registration; library_utils reads it back.
    g_utils = utils;
    g_plug.name = g_plugname;
    *out_version = SASL_CANONUSER_PLUG_VERSION;
    *plug = &g_plug;
    return SASL_OK;
}

}  // namespace

sasl_callback_t option_callbacks[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&answer_option), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

int library_utils(const char *plugname, const sasl_utils_t **utils) {
    // Set before registering, because plug_init copies it into g_plug during that call. The
    // pointer is kept, not the text, so the string must outlive the plug-in's use.
    g_plugname = plugname;
    int result = sasl_canonuser_add_plugin(plugname, plug_init);
    // A registration that left no table counts as failed, so SASL_OK means *utils is not NULL.
    if (result == SASL_OK && !g_utils) result = SASL_FAIL;
    if (result == SASL_OK) *utils = g_utils;
    return result;
}

bool explain_db_failure(const char *program, sasl_conn_t *conn, const char *path, bool writing,
                        bool only_if_known) {
    const char *reason = nullptr;
    char where[PATH_MAX];
    std::string untrusted;
    int fd = -1;
    if (!velkor::trusted_file(path, where)) {
        // The user database refuses a file others may change or replace.
        untrusted = std::strcmp(where, path) == 0  // cmp-ok: paths
                        ? std::string("it is writable by others")
                        : "its directory " + std::string(where) + " is writable by others";
        reason = untrusted.c_str();
    } else if ((fd = ::open(
                    path, (writing ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               errno == ENOENT && writing) {
        // A missing file is created: then the directory is the trouble.
        std::string dir(path);
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        if (access(dir.c_str(), W_OK | X_OK) != 0) reason = std::strerror(errno);
    } else if (fd < 0) {
        reason = std::strerror(errno);
    } else {
        struct stat st {};
        if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) reason = "not a regular file";
        ::close(fd);
    }
    if (!reason) {
        // The file opens: GDBM refused it (not a database, locked, ...).
        const char *detail = conn ? sasl_errdetail(conn) : nullptr;
        const char *num = detail ? std::strstr(detail, "gdbm_errno=") : nullptr;
        if (num) reason = gdbm_strerror(static_cast<gdbm_error>(std::atoi(num + 11)));
    }
    if (!reason && only_if_known) return false;
    std::fprintf(stderr, "%s: %s: %s\n", program, path,
                 reason    ? reason
                 : writing ? "cannot be written"
                           : "cannot be read");
    return true;
}

void read_password(const char *program, const char *prompt, bool pipe_mode,
                   velkor::SecretBlock *password, unsigned *passlen) {
    struct termios saved {};
    bool restore = false;
    if (!pipe_mode) {
        std::fputs(prompt, stdout);
        std::fflush(stdout);
    }
    // Typed characters are never shown, also in pipe mode on a terminal.
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        // ICANON keeps input in whole lines; ECHONL still shows the newline of the Enter key while
        // other echo is off.
        quiet.c_lflag |= ICANON | ECHONL;
        restore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }

    // A terminal hands over one line per read (or what was typed before the
    // end-of-input key). Other input is read a byte at a time up to the
    // newline, however it arrives, and nothing after the line is taken.
    char buf[kMaxPassword + 1];
    size_t n = 0;
    bool newline = false, too_long = false;
    int read_errno = 0;
    const bool terminal = isatty(STDIN_FILENO);
    for (;;) {
        ssize_t r = read(STDIN_FILENO, buf + n, terminal ? sizeof buf - n : 1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            read_errno = errno;
            break;
        }
        if (r == 0) break;
        n += static_cast<size_t>(r);
        if (buf[n - 1] == '\n') {
            newline = true;
            --n;
        }
        // The buffer has one byte more than the limit: 2048 bytes and a newline fit and pass,
        // while a 2049th byte that is not a newline is refused. The loop thus ends before the
        // buffer has no room left.
        if (n > kMaxPassword) {
            too_long = true;
            break;
        }
        if (newline || terminal) break;
    }
    // Comes before the error exits below, which would otherwise leave the terminal without echo.
    // The read error was saved because this call may change errno.
    if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (read_errno) {
        explicit_bzero(buf, sizeof buf);
        errno = read_errno;
        std::perror(program);
        std::exit(1);
    }
    if (too_long) {
        explicit_bzero(buf, sizeof buf);
        std::fprintf(stderr, "%s: password longer than %zu bytes; nothing was stored\n", program,
                     kMaxPassword);
        std::exit(1);
    }
    // Input ended by the end-of-input key echoed no newline, so one is printed here.
    if (!pipe_mode && n > 0 && !newline) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    buf[n] = '\0';
    velkor::SecretBlock copy(heap());
    // n + 1 takes the NUL along, so even an empty password gives a block of one byte.
    const bool copied = copy.assign(buf, n + 1);
    explicit_bzero(buf, sizeof buf);
    if (!copied) {
        std::perror(program);
        std::exit(1);
    }
    *password = std::move(copy);
    *passlen = static_cast<unsigned>(n);
}

}  // namespace tools
