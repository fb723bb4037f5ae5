// SPDX-License-Identifier: MIT
#include "tty.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sample {

void wipe(void *p, size_t n) { explicit_bzero(p, n); }

long read_password(const char *prompt, char *buf, size_t size) {
    if (!buf || size == 0) return -1;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    bool own = fd >= 0;
    int in = own ? fd : STDIN_FILENO;
    int out = own ? fd : STDERR_FILENO;

    struct termios saved;
    bool restore = false;
    if (isatty(in) && tcgetattr(in, &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~(ECHO | ECHONL);
        quiet.c_lflag |= ICANON;
        // Only a successful change is undone later. TCSAFLUSH also discards input typed before the
        // prompt.
        if (tcsetattr(in, TCSAFLUSH, &quiet) == 0) restore = true;
    }
    if (prompt && *prompt) {
        ssize_t ignored = write(out, prompt, strlen(prompt));
        (void)ignored;
    }

    size_t len = 0;
    bool got_any = false;
    for (;;) {
        char c;
        ssize_t n = read(in, &c, 1);
        if (n <= 0) break;
        got_any = true;
        if (c == '\n') break;
        // Excess characters are read and dropped up to the line end, so they don't turn up in the
        // next read; one byte stays free for the NUL.
        if (len + 1 < size) buf[len++] = c;
    }
    if (len > 0 && buf[len - 1] == '\r') --len;
    buf[len] = '\0';

    if (restore) {
        tcsetattr(in, TCSAFLUSH, &saved);
        ssize_t ignored = write(out, "\n", 1);
        (void)ignored;
    }
    if (own) close(fd);
    // An empty line returns 0, while end of input before any byte returns -1.
    return got_any ? static_cast<long>(len) : -1;
}

int read_secret(const char *prompt, sasl_secret_t **secret, size_t *size) {
    char typed[1024];
    long n = read_password(prompt, typed, sizeof typed);
    if (n < 0) {
        wipe(typed, sizeof typed);
        return SASL_FAIL;
    }
    size_t need = sizeof(sasl_secret_t) + static_cast<size_t>(n);
    if (!*secret || need > *size) {
        // Takes a new block instead of calling realloc, which could free the old secret without
        // clearing it.
        auto *grown = static_cast<sasl_secret_t *>(std::malloc(need));
        if (!grown) {
            wipe(typed, sizeof typed);
            return SASL_NOMEM;
        }
        if (*secret) {
            wipe(*secret, *size);
            std::free(*secret);
        }
        *secret = grown;
        *size = need;
    }
    (*secret)->len = static_cast<unsigned>(n);
    std::memcpy((*secret)->data, typed, static_cast<size_t>(n));
    (*secret)->data[n] = '\0';
    wipe(typed, sizeof typed);
    return SASL_OK;
}

}  // namespace sample
