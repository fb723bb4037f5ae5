/* SPDX-License-Identifier: MIT */
// daemon_fixture.h -- the real tallowd started by a test on a socket in a
// temporary directory (log lines on standard error into a file there),
// shadow-format files with real crypt(3) hashes, a raw protocol client and
// the library's sasl_checkpass pointed at the daemon.
#pragma once

#include <gtest/gtest.h>

#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <velkor/sasl.h>

#include "support/support.h"
#include "protocol.h"

namespace tallowd_test {

using velkor_test::TempDir;

// A crypt(3) hash of password with a fresh salt for the method prefix
// ("$y$", "$6$", "$5$", "$2b$", ...), cost as low as the method allows.
inline std::string hash(const std::string &password, const char *prefix = "$y$") {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    unsigned long cost = std::strcmp(prefix, "$2b$") == 0  ? 4
                         : std::strcmp(prefix, "$y$") == 0 ? 1
                                                           : 1000;
    if (!crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting)) return "";
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char *h = crypt_rn(password.c_str(), setting, &data, sizeof data);
    return h && h[0] != '*' ? h : "";
}

// One shadow(5) line; days count from 1970, -1 leaves a field empty.
inline std::string shadow_line(const std::string &user, const std::string &stored,
                               long lstchg = 19000, long max = -1, long inact = -1,
                               long expire = -1) {
    auto f = [](long v) { return v < 0 ? std::string() : std::to_string(v); };
    return user + ":" + stored + ":" + f(lstchg) + ":0:" + f(max) + ":7:" + f(inact) + ":" +
           f(expire) + ":\n";
}

inline void send_bytes(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything the daemon sends until it closes, or until timeout_ms pass
// without a byte (then timed_out is set).
inline std::string read_to_end(int fd, int timeout_ms = 5000, bool *timed_out = nullptr) {
    std::string got;
    if (timed_out) *timed_out = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            if (timed_out) *timed_out = true;
            return got;
        }
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// The reply's text ("OK", "NO ..."), or "" when the daemon answered nothing.
inline std::string ask(const std::string &path, const std::string &bytes) {
    int fd = connect_unix(path);
    if (fd < 0) return "<no connection>";
    send_bytes(fd, bytes);
    std::string reply = read_to_end(fd);
    close(fd);
    if (reply.size() < 2) return reply;
    return reply.substr(2);
}

// Starts argv with standard input from /dev/null and standard output and
// error into the file out (or /dev/null when empty).
inline pid_t spawn(std::vector<std::string> argv, const std::string &out = "") {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int null = open("/dev/null", O_RDWR);
    int fd = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
}

// Exit status of a child (128 + signal when killed).
inline int wait_status(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A shadow-format file shared by the tests of one suite, made once (real
// hashes take time): the suite's SetUpTestSuite calls write_shadow.
template <class Suite>
class WithShadowFile : public ::testing::Test {
  protected:
    static void write_shadow(const std::string &content) {
        files_ = new TempDir;
        shadow_ = files_->write("shadow", content);
    }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }
    static inline TempDir *files_ = nullptr;
    static inline std::string shadow_;
};

// The daemon as a child process: -d (foreground, log on standard error,
// here a file in the daemon's directory) and the socket dir/mux below it.
class Daemon {
  public:
    explicit Daemon(std::vector<std::string> args, bool wait_ready = true) {
        path_ = dir_.file("run/mux");
        log_ = dir_.file("log");
        std::vector<std::string> argv = {TALLOWD_PATH, "-d", "-s", path_};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = spawn(argv, log_);
        if (wait_ready) {
            EXPECT_TRUE(ready()) << log();
        }
    }
    // Every daemon ends as SIGTERM makes it: exit status 0, which under the
    // sanitizers also means no error or leak was found in it.
    ~Daemon() {
        if (pid_ <= 0) return;
        int status = terminate();
        if (status == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        EXPECT_EQ(status, 0) << "tallowd did not end cleanly on SIGTERM:\n" << log();
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // True once the daemon listens (false if it ended first).
    bool ready() {
        for (int i = 0; i < 1000; ++i) {
            if (log().find("listening on ") != std::string::npos) return true;
            if (exited()) return false;
            usleep(10000);
        }
        return false;
    }
    bool exited() {
        if (pid_ <= 0) return true;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            return true;
        }
        return false;
    }
    // Sends SIGTERM and waits for the exit status (-1 when it does not end).
    int terminate(int timeout_ms = 10000) {
        if (pid_ > 0) kill(pid_, SIGTERM);
        return wait(timeout_ms);
    }
    int wait(int timeout_ms = 10000) {
        for (int waited = 0; !exited() && waited < timeout_ms; waited += 10) usleep(10000);
        return pid_ > 0 ? -1 : status_;
    }
    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    const std::string &path() const { return path_; }
    const TempDir &dir() const { return dir_; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Waits until the log holds text.
    bool log_has(const std::string &text, int timeout_ms = 5000) const {
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            if (log().find(text) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }

  private:
    TempDir dir_;
    std::string path_, log_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// The library's server side, set up once per test program; each Checker is
// one server connection whose options send sasl_checkpass to the daemon.
class Checker {
  public:
    Checker(const std::string &socket, const std::string &service = "imap",
            const char *realm = nullptr)
        : options_{{"pwcheck_method", "tallowd"}, {"tallowd_path", socket}} {
        callbacks_[0] = {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&Checker::getopt),
                         this};
        callbacks_[1] = {SASL_CB_LIST_END, nullptr, nullptr};
        EXPECT_EQ(sasl_server_new(service.c_str(), "host", realm, nullptr, nullptr, callbacks_, 0,
                                  &conn_),
                  SASL_OK);
    }
    ~Checker() { sasl_dispose(&conn_); }
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;
    int check(const std::string &user, const std::string &password) {
        return sasl_checkpass(conn_, user.c_str(), 0, password.c_str(), 0);
    }
    void set(const std::string &option, const std::string &value) { options_[option] = value; }

  private:
    static int getopt(void *context, const char *, const char *option, const char **result,
                      unsigned *len) {
        auto *self = static_cast<Checker *>(context);
        auto it = self->options_.find(option);
        if (it == self->options_.end()) return SASL_FAIL;
        *result = it->second.c_str();
        if (len) *len = static_cast<unsigned>(it->second.size());
        return SASL_OK;
    }
    std::map<std::string, std::string> options_;
    sasl_callback_t callbacks_[2];
    sasl_conn_t *conn_ = nullptr;
};

// sasl_server_init with an empty plug-in directory for the whole test program.
class LibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("SASL_PATH", plugins_.path().c_str(), 1);
        ASSERT_EQ(sasl_server_init(nullptr, "tallowd-test"), SASL_OK);
    }
    void TearDown() override { sasl_done(); }

  private:
    TempDir plugins_;
};

}  // namespace tallowd_test
