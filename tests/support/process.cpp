// SPDX-License-Identifier: MIT
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// Runs a program as a child with redirected standard streams and collects what it prints. The
// constructor forks and execs; pump then does the reading, appending to out_ and err_, while the
// reading and waiting methods loop over it until a deadline. status_ stays -2 until the child is
// reaped and so guards pid_ against a second waitpid or a late kill. poll_exit and wait drain the
// pipes after reaping, to pick up the last output.
extern char **environ;

namespace velkor_test {

namespace {
// A monotonic clock keeps deadlines right when the system time is changed; 12 s and 345678901 ns
// give 12345.
long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}
}  // namespace

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             bool use_pty)
    : pty_(use_pty) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    int master = -1;
    if (use_pty) {
        pid_ = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            dup2(err_pipe[1], 2);
        }
    } else {
        if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            // Left open here, this write end would keep the child from seeing end of input on its
            // own stdin.
            close(in_pipe[1]);
            close(out_pipe[0]);
        }
    }
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        close(err_pipe[0]);
        std::vector<std::string> envs;
        for (char **e = environ; *e; ++e) envs.emplace_back(*e);
        for (const auto &extra : env) {
            std::string key = extra.substr(0, extra.find('='));
            for (auto it = envs.begin(); it != envs.end();) {
                // Comparing with the "=" included lets LANG=C replace LANG=de but keep
                // LANGUAGE=de. An extra without "=" only removes the name.
                if (it->compare(0, key.size() + 1, key + "=") == 0)
                    it = envs.erase(it);
                else
                    ++it;
            }
            if (extra.find('=') != std::string::npos) envs.push_back(extra);
        }
        // The pointers are taken once envs is final, because a later push_back could move the
        // strings.
        std::vector<char *> cenv, cargv;
        for (auto &s : envs) cenv.push_back(s.data());
        cenv.push_back(nullptr);
        std::vector<std::string> args = argv;
        for (auto &s : args) cargv.push_back(s.data());
        cargv.push_back(nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only when execve fails, which does not search PATH. _exit skips the exit
        // handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // The parent must drop its write end, or reading errors_ would not reach end of file.
    close(err_pipe[1]);
    errfd_ = err_pipe[0];
    if (use_pty) {
        in_ = master;
        // A second descriptor for the terminal lets pump close the output side while in_ stays
        // usable.
        outfd_ = dup(master);
    } else {
        close(in_pipe[0]);
        close(out_pipe[1]);
        in_ = in_pipe[1];
        outfd_ = out_pipe[0];
    }
    // Writing to a child that has gone then fails with EPIPE instead of killing the test program.
    signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
    if (status_ == -2) kill_now();
    if (in_ >= 0) close(in_);
    if (outfd_ >= 0) close(outfd_);
    if (errfd_ >= 0) close(errfd_);
}

void Child::write(const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(in_, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

void Child::close_stdin() {
    if (pty_) {
        char eot = 4;  // end of input on a terminal
        ::write(in_, &eot, 1);
        return;
    }
    if (in_ >= 0) close(in_);
    in_ = -1;
}

bool Child::pump(int timeout_ms) {
    struct pollfd fds[2];
    int n = 0;
    if (outfd_ >= 0) fds[n++] = {outfd_, POLLIN, 0};
    if (errfd_ >= 0) fds[n++] = {errfd_, POLLIN, 0};
    if (n == 0) return false;
    int r = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    // A timeout counts as true, since more may still come; a poll error gives false.
    if (r <= 0) return r == 0;
    for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        bool is_out = fds[i].fd == outfd_;
        // On Linux a terminal whose other side has closed reads as an error, not 0, so both mean
        // the end.
        if (got <= 0) {
            close(fds[i].fd);
            (is_out ? outfd_ : errfd_) = -1;
        } else {
            (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
        }
    }
    return true;
}

bool Child::read_line(std::string &line, int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        // With "ab\ncd" the first call returns ab and sets consumed_ to 3; cd stays in out_ until
        // its newline arrives.
        size_t nl = out_.find('\n', consumed_);
        if (nl != std::string::npos) {
            line = out_.substr(consumed_, nl - consumed_);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            consumed_ = nl + 1;
            return true;
        }
        long left = deadline - now_ms();
        if (left <= 0 || outfd_ < 0) return false;
        if (!pump(static_cast<int>(left)) && outfd_ < 0) return false;
    }
}

bool Child::wait_for(const std::string &text, int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    // The search covers out_ from its start, so lines already returned by read_line match too.
    while (out_.find(text) == std::string::npos) {
        long left = deadline - now_ms();
        if (left <= 0 || outfd_ < 0) return out_.find(text) != std::string::npos;
        pump(static_cast<int>(left));
    }
    return true;
}

void Child::drain(int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    while ((outfd_ >= 0 || errfd_ >= 0) && now_ms() < deadline)
        pump(static_cast<int>(deadline - now_ms()));
}

int Child::poll_exit() {
    if (status_ != -2) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return -2;
    drain(2000);
    // Exit code 3 gives 3; death by SIGTERM, signal 15, gives 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

int Child::wait(int timeout_ms) {
    if (status_ != -2) return status_;
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            drain(2000);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (now_ms() >= deadline) {
            kill_now();
            return -1;
        }
        // Reading while waiting keeps the child from blocking on a full pipe.
        pump(50);
    }
}

void Child::kill_now() {
    if (pid_ > 0 && status_ == -2) {
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        // Later calls to wait and poll_exit return this -1 without touching the reaped pid.
        status_ = -1;
    }
}

int free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    int port = ntohs(addr.sin_port);
    // Port 0 in the bind made the kernel choose; once closed, the port can be taken by another
    // process before the caller uses it.
    close(fd);
    return port;
}

}  // namespace velkor_test
