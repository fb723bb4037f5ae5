#include "tty.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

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
    return got_any ? static_cast<long>(len) : -1;
}

}  // namespace sample
