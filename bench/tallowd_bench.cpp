// SPDX-License-Identifier: MIT
// The password daemon: checks per second through tallowd with its shadow
// back end beside a bare crypt(3) of the same hash (the floor), and with
// its cache on beside a one-shot AF_UNIX round trip to a server that only
// reads the request and answers "OK" (the floor).  Every daemon runs as a
// process of its own on a socket in a temporary directory.
#include <crypt.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol.h"

namespace {

using tallowd_test::connect_unix;
using tallowd_test::counted;
using tallowd_test::request;

const char kPassword[] = "bench password";

// A stream socket may deliver fewer bytes than asked for, so this loops until n have arrived. End
// of file and any read error both give false; n of 0 succeeds without reading.
bool read_exact(int fd, char *buf, size_t n) {
    for (size_t got = 0; got < n;) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// One check as the library makes it: connect, send, read the reply, close.
bool check(const std::string &path, const std::string &request) {
    int fd = connect_unix(path);
    if (fd < 0) return false;
    // The request must go out in one write; a short write counts as a failed check.
    bool ok = write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    char head[2], text[1024];
    ok = ok && read_exact(fd, head, 2);
    size_t n = static_cast<size_t>(static_cast<unsigned char>(head[0]) << 8 |
                                   static_cast<unsigned char>(head[1]));
    // The length is tested before read_exact runs: under 2 could not hold "OK", over 1024 would
    // overrun text. Whatever follows "OK" is read but ignored.
    ok = ok && n >= 2 && n <= sizeof text && read_exact(fd, text, n) && text[0] == 'O' &&
         text[1] == 'K';
    close(fd);
    return ok;
}

// The floor's server: reads the four fields of one request, answers "OK".
[[noreturn]] void floor_server(int listener) {
    std::string reply = counted("OK");
    for (;;) {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        char buf[8192];
        bool whole = true;
        // A field is a two-byte length, high byte first, then that many bytes: 1 and 2 mean 258.
        // An empty field has length 0 and no bytes. A client that hangs up midway clears whole and
        // gets no answer.
        for (int part = 0; part < 4 && whole; ++part) {
            unsigned char len[2];
            whole = read_exact(c, reinterpret_cast<char *>(len), 2);
            size_t n = whole ? static_cast<size_t>(len[0] << 8 | len[1]) : 0;
            whole = whole && (n == 0 || read_exact(c, buf, n));
        }
        // MSG_NOSIGNAL turns a client that has already gone into an error return; a SIGPIPE would
        // end the floor server for the rest of the run.
        if (whole) (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
    }
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// The daemons and the floor server, started once, stopped at exit.
struct Rig {
    std::string dir, shadow;
    std::vector<pid_t> children;
    std::string hashes[2];  // yescrypt, sha512crypt; each at its default cost
    // Cleared when the floor socket cannot be bound or a server never accepts a connection; the
    // socket benchmarks look at it before they run.
    bool ok = true;

    Rig() {
        char tmpl[] = "/tmp/tallowd-bench-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        const char *prefixes[2] = {"$y$", "$6$"};
        std::string content;
        for (int i = 0; i < 2; ++i) {
            char setting[CRYPT_GENSALT_OUTPUT_SIZE];
            struct crypt_data data {};
            // With no random bytes passed in, the salt comes from the system, so the hashes differ
            // from run to run. The count of 0 selects the default cost.
            const char *h = crypt_gensalt_rn(prefixes[i], 0, nullptr, 0, setting, sizeof setting)
                                ? crypt_rn(kPassword, setting, &data, sizeof data)
                                : nullptr;
            hashes[i] = h ? h : "";
            // The index ties things together: user0 has the yescrypt hash and user1 the
            // sha512crypt one, matching request_for, method_name and the benchmark arguments.
            content += "user" + std::to_string(i) + ":" + hashes[i] + ":19000:0:99999:7:::\n";
        }
        shadow = dir + "/shadow";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before a daemon starts.
        std::ofstream(shadow) << content;
        start_daemon("plain", {});
        start_daemon("cached", {"-c"});
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string floor = socket_path("floor");
        std::strncpy(addr.sun_path, floor.c_str(), sizeof addr.sun_path - 1);
        // Listening begins before the fork, so the child inherits a ready socket and early
        // connections wait in the backlog.
        ok = ok && bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
             listen(listener, 128) == 0;
        pid_t pid = fork();
        if (pid == 0) floor_server(listener);
        children.push_back(pid);
        // The child's inherited descriptor keeps the socket open; the parent has no use for its
        // own.
        close(listener);
        for (const char *name : {"plain", "cached", "floor"})
            ok = ok && wait_ready(socket_path(name));
    }
    // Runs at normal exit, as rig() holds a static object. The children are reaped before their
    // sockets' directory is removed.
    ~Rig() {
        for (pid_t pid : children) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        // FTW_DEPTH visits the contents before the directory, since remove fails on one that is
        // not empty; FTW_PHYS keeps the walk from following symbolic links.
        if (!dir.empty()) nftw(dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
    }
    std::string socket_path(const char *name) const { return dir + "/" + name; }

    void start_daemon(const char *name, std::vector<std::string> more) {
        std::vector<std::string> argv = {TALLOWD_PATH, "-d",   "-b", "shadow",
                                         "-F",         shadow, "-s", socket_path(name)};
        argv.insert(argv.end(), more.begin(), more.end());
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);  // the daemon logs each check; the bench keeps that cost
            // execv wants a null-terminated array of pointers; these borrow the strings in argv,
            // which stay alive until the exec.
            std::vector<char *> cargv;
            for (auto &a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            // Reached when execv fails. _exit skips static destructors and stdio flushing, which
            // belong to the parent.
            _exit(127);
        }
        children.push_back(pid);
    }
    // Ready means that a connection succeeds. 500 tries with 10 ms pauses give a server about five
    // seconds before it is given up.
    static bool wait_ready(const std::string &path) {
        for (int i = 0; i < 500; ++i) {
            int fd = connect_unix(path);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            usleep(10000);
        }
        return false;
    }
};

// Built on the first call, so the daemons start when a benchmark first needs them.
Rig &rig() {
    static Rig r;
    return r;
}

std::string request_for(int user) {
    return request("user" + std::to_string(user), kPassword, "imap", "");
}

const char *method_name(int i) { return i == 0 ? "yescrypt" : "sha512crypt"; }

void BM_CryptFloor(benchmark::State &state) {
    int i = static_cast<int>(state.range(0));
    const std::string &h = rig().hashes[i];
    struct crypt_data data {};
    for (auto _ : state) {
        // A full hash also serves as the setting: crypt takes method, cost and salt from its
        // front, so the same password must reproduce the whole string.
        const char *out = crypt_rn(kPassword, h.c_str(), &data, sizeof data);
        if (!out || h != out) state.SkipWithError("crypt(3) disagrees");
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(method_name(i));
}
BENCHMARK(BM_CryptFloor)->Arg(0)->Arg(1)->UseRealTime();

void BM_DaemonShadow(benchmark::State &state) {
    if (!rig().ok) return state.SkipWithError("the daemons did not start");
    int i = static_cast<int>(state.range(0));
    std::string request = request_for(i), path = rig().socket_path("plain");
    for (auto _ : state)
        if (!check(path, request)) state.SkipWithError("check refused");
    state.SetLabel(method_name(i));
}
// The hashing happens in the daemon, so this process's CPU time would miss it; real time covers
// both sides. The floors use the same clock to stay comparable.
BENCHMARK(BM_DaemonShadow)->Arg(0)->Arg(1)->UseRealTime();

void BM_UnixRoundTripFloor(benchmark::State &state) {
    if (!rig().ok) return state.SkipWithError("the floor server did not start");
    // The same request as BM_DaemonCached sends, so the two differ in the server alone.
    std::string request = request_for(0), path = rig().socket_path("floor");
    for (auto _ : state)
        if (!check(path, request)) state.SkipWithError("round trip failed");
}
BENCHMARK(BM_UnixRoundTripFloor)->UseRealTime();

void BM_DaemonCached(benchmark::State &state) {
    if (!rig().ok) return state.SkipWithError("the daemons did not start");
    std::string request = request_for(0), path = rig().socket_path("cached");
    // Done before the timed loop, so the cost of the first, uncached check stays out of the
    // result.
    if (!check(path, request)) return state.SkipWithError("check refused");  // fills the cache
    for (auto _ : state)
        if (!check(path, request)) state.SkipWithError("check refused");
}
BENCHMARK(BM_DaemonCached)->UseRealTime();

}  // namespace
