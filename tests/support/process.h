/* SPDX-License-Identifier: MIT */
// process.h -- run a program as a child process with pipes (or a
// pseudo-terminal) on its standard streams, for the program tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velkor_test {

class Child {
  public:
    // Start argv[0] with extra "NAME=value" environment entries.  With
    // use_pty the child's standard input and output are a pseudo-terminal
    // (its controlling terminal); standard error stays a pipe.
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
          bool use_pty = false);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void write(const std::string &data);
    void close_stdin();

    // Next line of standard output (without its '\n'); false on timeout or end.
    bool read_line(std::string &line, int timeout_ms = 10000);
    // Wait until standard output contains text; false on timeout or end.
    bool wait_for(const std::string &text, int timeout_ms = 10000);
    // Everything still to come on stdout/stderr until the child closes them.
    void drain(int timeout_ms = 10000);

    // Exit status when the child has ended, else -2; never waits or kills.
    int poll_exit();
    // Exit status (0-255), 128+signal for a killed child, -1 on timeout (child killed).
    int wait(int timeout_ms = 10000);
    void kill_now();

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    pid_t pid() const { return pid_; }

  private:
    bool pump(int timeout_ms);  // read what is available; false when nothing more can come
    pid_t pid_ = -1;
    int in_ = -1, outfd_ = -1, errfd_ = -1;
    bool pty_ = false;
    std::string out_, err_;
    size_t consumed_ = 0;  // part of out_ already returned by read_line
    int status_ = -2;
};

// A TCP port on the loopback interface that was free a moment ago.
int free_tcp_port();

}  // namespace velkor_test
