// SPDX-License-Identifier: MIT
// main.cpp -- tallowd: the password daemon.  Reads its options, creates the
// socket directory and socket, detaches (unless told to stay), and runs the
// worker pool until SIGTERM or SIGINT; SIGHUP empties the cache.
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "backends.h"
#include "cache.h"
#include "log.h"
#include "options.h"
#include "server.h"

#ifndef TALLOWD_VERSION
// Turns the command line into one running daemon and sees it through to an orderly stop. The
// Options filled by parse go first to make_listener, whose descriptor is handed to the Server
// together with an optional Cache; main itself serves no client but loops on a signal descriptor
// and drives the server's watchdog. The order of steps matters: the socket is made before
// detaching, so that its errors still reach the terminal, and both the fork and the blocking of
// signals come before any worker is started. Stopping has two stages, a drain that still serves
// queued clients and then a join.
#define TALLOWD_VERSION "unknown"
#endif

namespace {

using tallowd::Options;

// Kept apart from the 1 that run-time failures exit with, so a caller can tell a wrong command
// line, or an unknown group, from a daemon that could not start.
constexpr int kExitUsage = 64;

// The stream is a parameter because -h prints to standard output as a success, while mistakes
// print to standard error. The defaults named in the text are typed by hand and must follow the
// initializers in Options.
void usage(FILE *to) {
    std::fprintf(to,
                 "usage: tallowd [options]\n"
                 "Answers password checks on a local socket.\n"
                 "\n"
                 "  -s, --socket=PATH         socket path (default /var/state/tallowd/mux)\n"
                 "  -g, --group=GROUP         group of the socket and of a new socket directory\n"
                 "  -b, --backends=LIST       back ends in order, comma-separated: pam, shadow\n"
                 "                            (default pam)\n"
                 "  -S, --pam-service=NAME    PAM service for every request (default: the\n"
                 "                            request's service name)\n"
                 "  -F, --shadow-file=PATH    shadow-format file for the shadow back end\n"
                 "                            (default: the system's shadow database)\n"
                 "  -r, --realm=MODE          ignore: the user name as sent (default);\n"
                 "                            join: user, separator, realm when a realm is sent\n"
                 "                            and the name does not end so already;\n"
                 "                            strip: such an ending taken off the name\n"
                 "      --realm-separator=TEXT  text between user and realm (default \"@\")\n"
                 "  -n, --threads=N           requests served at once (default 16)\n"
                 "  -P, --per-peer=N          requests of one peer user id served at once;\n"
                 "                            its others wait (default: half the threads)\n"
                 "  -t, --timeout=SECONDS     time limit per request, waiting included\n"
                 "                            (default 10)\n"
                 "  -c, --cache               remember successful checks\n"
                 "      --cache-ttl=SECONDS   how long (default 60)\n"
                 "      --cache-size=N        at most N checks (default 1024)\n"
                 "      --throttle-failures=N after N failed checks of a user within the window,\n"
                 "                            refuse the user without checking (default 0: off)\n"
                 "      --throttle-window=SECONDS  (default 300)\n"
                 "      --throttle-delay=SECONDS   first refusal, doubling with each further\n"
                 "                            failure (default 1)\n"
                 "      --throttle-max-delay=SECONDS  longest refusal (default 3600)\n"
                 "      --throttle-size=N     users counted at most (default 4096)\n"
                 "      --pid-file=PATH       write the daemon's process id there\n"
                 "  -f, --foreground          stay in the foreground, log to syslog\n"
                 "  -d, --debug               stay in the foreground, log on standard error\n"
                 "  -h, --help                show this text\n"
                 "  -V, --version             show the version\n");
}

// Never returns, so parse can call it in the middle of a choice without handling a fall-through.
[[noreturn]] __attribute__((format(printf, 1, 2))) void bad_usage(const char *fmt, ...) {
    std::fprintf(stderr, "tallowd: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\n");
    usage(stderr);
    std::exit(kExitUsage);
}

// Parses a decimal option value and exits with the usage status unless it lies within low and
// high, both included. With the bounds 1 and 1024, "16" gives 16, while "0", "2000", "16x" and an
// empty text are refused.
unsigned long number(const char *text, unsigned long low, unsigned long high, const char *what) {
    char *end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for one of this call.
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    // Each test catches what the others let through: end == text means no digits at all, *end
    // means something follows them, and the minus sign is looked for because strtoul accepts it
    // and wraps the value round to a large positive one.
    if (errno || end == text || *end || text[0] == '-' || v < low || v > high) {
        std::fprintf(stderr, "tallowd: %s must be a number from %lu to %lu: %s\n", what, low, high,
                     text);
        std::exit(kExitUsage);
    }
    return v;
}

Options parse(int argc, char **argv) {
    // Codes for options that have only a long form. They start at 1000, above any character value,
    // so they cannot collide with the option letters in the same switch.
    enum {
        kRealmSeparator = 1000,
        kCacheTtl,
        kCacheSize,
        kPidFile,
        kThrottleFailures,
        kThrottleWindow,
        kThrottleDelay,
        kThrottleMaxDelay,
        kThrottleSize
    };
    static const struct option longopts[] = {
        {"socket", required_argument, nullptr, 's'},
        {"group", required_argument, nullptr, 'g'},
        {"backends", required_argument, nullptr, 'b'},
        {"pam-service", required_argument, nullptr, 'S'},
        {"shadow-file", required_argument, nullptr, 'F'},
        {"realm", required_argument, nullptr, 'r'},
        {"realm-separator", required_argument, nullptr, kRealmSeparator},
        {"threads", required_argument, nullptr, 'n'},
        {"per-peer", required_argument, nullptr, 'P'},
        {"timeout", required_argument, nullptr, 't'},
        {"cache", no_argument, nullptr, 'c'},
        {"cache-ttl", required_argument, nullptr, kCacheTtl},
        {"cache-size", required_argument, nullptr, kCacheSize},
        {"pid-file", required_argument, nullptr, kPidFile},
        {"throttle-failures", required_argument, nullptr, kThrottleFailures},
        {"throttle-window", required_argument, nullptr, kThrottleWindow},
        {"throttle-delay", required_argument, nullptr, kThrottleDelay},
        {"throttle-max-delay", required_argument, nullptr, kThrottleMaxDelay},
        {"throttle-size", required_argument, nullptr, kThrottleSize},
        {"foreground", no_argument, nullptr, 'f'},
        {"debug", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Starts from the defaults in Options, so an option that is not given keeps its initializer;
    // for most options a repeated one simply overwrites the earlier value.
    Options o;
    int c;
    while ((c = getopt_long(argc, argv, "s:g:b:S:F:r:n:P:t:cfdhV", longopts, nullptr)) != -1) {
        switch (c) {
            case 's': o.socket_path = optarg; break;
            case 'g': o.group = optarg; break;
            case 'b': {
                // The default list already holds pam, so it is emptied first; otherwise "-b
                // shadow" would try pam as well. A second -b likewise replaces the first.
                o.backends.clear();
                std::string list = optarg;
                size_t start = 0;
                for (;;) {
                    // For "pam,shadow" the first comma is at 3, giving "pam" and a new start of 4;
                    // no further comma is found, so the rest, "shadow", is the last word. An empty
                    // word, as in "pam,", matches neither name and is refused.
                    size_t comma = list.find(',', start);
                    std::string word = list.substr(
                        start, comma == std::string::npos ? std::string::npos : comma - start);
                    if (word == "pam")
                        o.backends.push_back(tallowd::Backend::pam);
                    else if (word == "shadow")
                        o.backends.push_back(tallowd::Backend::shadow);
                    else
                        bad_usage("unknown back end \"%s\" (pam, shadow)", word.c_str());
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
                break;
            }
            case 'S': o.pam_service = optarg; break;
            case 'F': o.shadow_file = optarg; break;
            case 'r':
                if (std::strcmp(optarg, "ignore") == 0)  // cmp-ok: option words
                    o.realm = tallowd::RealmMode::ignore;
                else if (std::strcmp(optarg, "join") == 0)  // cmp-ok: option words
                    o.realm = tallowd::RealmMode::join;
                else if (std::strcmp(optarg, "strip") == 0)  // cmp-ok: option words
                    o.realm = tallowd::RealmMode::strip;
                else
                    bad_usage("unknown realm mode \"%s\" (ignore, join, strip)", optarg);
                break;
            case kRealmSeparator: o.realm_separator = optarg; break;
            case 'n':
                o.threads = static_cast<unsigned>(number(optarg, 1, 1024, "--threads"));
                break;
            case 'P':
                // Zero cannot be given here; it stays in Options only when the option is absent,
                // and the Server constructor then takes half the threads but at least one: 8 for
                // 16 threads, 1 for a single thread.
                o.per_peer = static_cast<unsigned>(number(optarg, 1, 1024, "--per-peer"));
                break;
            case 't':
                o.timeout = static_cast<unsigned>(number(optarg, 1, 3600, "--timeout"));
                break;
            case 'c': o.cache = true; break;
            case kCacheTtl:
                o.cache_ttl = static_cast<unsigned>(number(optarg, 1, 86400, "--cache-ttl"));
                break;
            case kCacheSize: o.cache_size = number(optarg, 1, 1000000, "--cache-size"); break;
            case kPidFile: o.pid_file = optarg; break;
            case kThrottleFailures:
                // The one numeric option whose lower bound is 0, because 0 switches throttling
                // off.
                o.throttle_failures =
                    static_cast<unsigned>(number(optarg, 0, 1000000, "--throttle-failures"));
                break;
            case kThrottleWindow:
                o.throttle_window =
                    static_cast<unsigned>(number(optarg, 1, 86400 * 30, "--throttle-window"));
                break;
            case kThrottleDelay:
                o.throttle_delay =
                    static_cast<unsigned>(number(optarg, 1, 86400, "--throttle-delay"));
                break;
            case kThrottleMaxDelay:
                // Not compared with --throttle-delay here, since the two may come in either order;
                // the Server constructor uses the larger, so a delay of 10 with a maximum of 5
                // gives a maximum of 10.
                o.throttle_max_delay =
                    static_cast<unsigned>(number(optarg, 1, 86400 * 30, "--throttle-max-delay"));
                break;
            case kThrottleSize:
                o.throttle_size = number(optarg, 16, 1u << 24, "--throttle-size");
                break;
            case 'f': o.foreground = true; break;
            case 'd': o.debug = true; break;
            case 'h': usage(stdout); std::exit(0);
            case 'V': std::printf("tallowd (velkor) %s\n", TALLOWD_VERSION); std::exit(0);
            default: usage(stderr); std::exit(kExitUsage);
        }
    }
    // getopt_long moves arguments that are not options to the end, so whatever remains from optind
    // on was not understood.
    if (optind < argc) bad_usage("unexpected argument \"%s\"", argv[optind]);
    // The daemon leaves its working directory when it detaches.
    char cwd[PATH_MAX];
    // Both paths are used again after detach has changed to "/": the socket file and the pid file
    // are removed at shutdown. An empty pid file path is skipped because it means that none is
    // wanted.
    for (std::string *path : {&o.socket_path, &o.pid_file}) {
        if (!path->empty() && (*path)[0] != '/' && getcwd(cwd, sizeof cwd))
            *path = std::string(cwd) + "/" + *path;
    }
    // Checked after the path was made absolute, because the added directory counts towards the
    // limit. Staying below the size of sun_path leaves room for the closing NUL, which
    // make_listener relies on when it copies the path.
    if (o.socket_path.empty() || o.socket_path.size() >= sizeof(sockaddr_un::sun_path))
        bad_usage("the socket path must have 1 to 107 bytes: \"%s\"", o.socket_path.c_str());
    // An empty name is valid and leaves the choice to each request, so only a name that was given
    // is checked.
    if (!o.pam_service.empty() && !tallowd::valid_service_name(o.pam_service.c_str()))
        bad_usage("bad PAM service name \"%s\"", o.pam_service.c_str());
    return o;
}

// Reports errno, so it must be called straight after the failing call, or after errno was set by
// hand as the file type checks do. It exits without removing anything already created.
[[noreturn]] void fail(const char *what, const std::string &path) {
    std::fprintf(stderr, "tallowd: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::exit(1);
}

// Creates the directory and any missing parents; the directory itself gets
// mode 0750 and the group when it is new.
void make_socket_dir(const std::string &dir, gid_t gid) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted. A directory that already
    // exists keeps its mode and group.
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            fail("cannot use socket directory", dir);
        }
        return;
    }
    // For "/var/state/tallowd" this makes "/var" and then "/var/state". The search starts at 1 to
    // pass over the root slash, and EEXIST is expected for parents that are already there.
    for (size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        std::string parent = dir.substr(0, slash);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create", parent);
    }
    if (mkdir(dir.c_str(), 0750) != 0) fail("cannot create socket directory", dir);
    // mkdir's mode is reduced by the process's umask; with a umask of 077 the directory would come
    // out as 0700 and shut the group out.
    if (chmod(dir.c_str(), 0750) != 0) fail("cannot set the mode of", dir);
    // A gid of -1 means that no group was asked for. The uid of -1 tells chown to leave the owner
    // as it is.
    if (gid != static_cast<gid_t>(-1) && chown(dir.c_str(), static_cast<uid_t>(-1), gid) != 0)
        fail("cannot set the group of", dir);
}

// The listening descriptor together with the identity of its socket file, which remove_socket
// compares before it deletes anything.
struct Listener {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Returns a socket that is already listening, or exits with a message. Clients can connect and
// queue from then on, although no worker accepts them until the server is started.
Listener make_listener(const Options &o, gid_t gid) {
    // A path directly under the root, such as "/mux", has its last slash at 0 and gives an empty
    // directory, so nothing needs to be created.
    std::string dir = o.socket_path.substr(
        0, o.socket_path.rfind('/') == std::string::npos ? 0 : o.socket_path.rfind('/'));
    if (!dir.empty()) make_socket_dir(dir, gid);

    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // No NUL is copied: addr was zeroed and parse limited the length, so at least one zero byte
    // follows the path.
    std::memcpy(addr.sun_path, o.socket_path.c_str(), o.socket_path.size());

    // A socket left by a daemon that is gone is replaced; a live one or any
    // other kind of file is left alone.
    struct stat st;
    // lstat looks at the name itself, so a symbolic link here counts as something other than a
    // socket and is not followed.
    if (lstat(o.socket_path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            fail("not a socket, left alone:", o.socket_path);
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A successful connect shows that a process is still listening, because a socket file
        // whose owner has exited refuses connections.
        if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            std::fprintf(stderr, "tallowd: another daemon answers on %s\n", o.socket_path.c_str());
            std::exit(1);
        }
        if (probe >= 0) close(probe);
        if (unlink(o.socket_path.c_str()) != 0) fail("cannot remove the old socket", o.socket_path);
    }

    Listener l;
    l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) fail("cannot create a socket for", o.socket_path);
    // bind creates the file with mode 0777 less the umask, so 0117 gives 0660. Without it the
    // socket could be open to other users until the chmod below. The umask belongs to the whole
    // process, so it is put back at once, even when bind failed.
    mode_t old = umask(0117);
    int r = bind(l.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (r != 0) fail("cannot bind", o.socket_path);
    if (chmod(o.socket_path.c_str(), 0660) != 0) fail("cannot set the mode of", o.socket_path);
    if (gid != static_cast<gid_t>(-1) &&
        chown(o.socket_path.c_str(), static_cast<uid_t>(-1), gid) != 0)
        fail("cannot set the group of", o.socket_path);
    if (listen(l.fd, SOMAXCONN) != 0) fail("cannot listen on", o.socket_path);
    // Taken once the file exists. If lstat fails, dev and ino stay 0 and the file will not be
    // recognized as this daemon's own.
    if (lstat(o.socket_path.c_str(), &st) == 0) {
        l.dev = st.st_dev;
        l.ino = st.st_ino;
    }
    return l;
}

// Removes the socket file when it is still the one this daemon made.
void remove_socket(const Options &o, const Listener &l) {
    struct stat st;
    // Another daemon may have put its own socket at this path since; the device and inode numbers
    // tell the two files apart.
    if (lstat(o.socket_path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino)
        unlink(o.socket_path.c_str());
}

// Writes the id of the calling process, so when detaching it has to run in the child. Returns
// false with errno left for the caller's message.
bool write_pid_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "we");
    bool ok = f && std::fprintf(f, "%ld\n", static_cast<long>(getpid())) > 0;
    // The text may still be buffered, so a full disk can show up only in fclose. The close stands
    // before ok so that the file is closed even when fprintf failed.
    return (f && std::fclose(f) == 0) && ok;
}

// Detaches from the terminal; the parent exits once the child runs and
// its process id is in the pid file.
void detach(const Options &o) {
    int ready[2];
    if (pipe(ready) != 0) {
        std::perror("tallowd: pipe");
        std::exit(1);
    }
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("tallowd: fork");
        std::exit(1);
    }
    if (pid > 0) {
        // With the parent's copy of the write end closed, a child that dies early makes read
        // return 0 instead of blocking, and the status becomes 1. _exit leaves out exit handlers
        // and buffered output that the child also holds.
        close(ready[1]);
        char status = 1;
        if (read(ready[0], &status, 1) != 1) status = 1;
        _exit(status);
    }
    close(ready[0]);
    char status = 0;
    if (!o.pid_file.empty() && !write_pid_file(o.pid_file)) {
        std::fprintf(stderr, "tallowd: cannot write %s: %s\n", o.pid_file.c_str(),
                     std::strerror(errno));
        status = 1;
    }
    // Sent while the child still has the terminal's standard error, so the message above can be
    // seen. A child that reports failure ends here too, and no daemon stays behind.
    if (write(ready[1], &status, 1) != 1 || status != 0) _exit(1);
    close(ready[1]);
    // Starts a session without a controlling terminal. This works because a freshly forked child
    // is not a process group leader.
    setsid();
    if (chdir("/") != 0) {
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // If a standard descriptor was closed at the start, open may have returned 0, 1 or 2
        // itself, and closing it would undo the redirection.
        if (null > 2) close(null);
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);

    // Looked up before anything is created, so an unknown group leaves no directory or socket
    // behind.
    gid_t gid = static_cast<gid_t>(-1);
    if (!o.group.empty()) {
        struct group *g = getgrnam(o.group.c_str());
        if (!g) {
            std::fprintf(stderr, "tallowd: unknown group %s\n", o.group.c_str());
            return kExitUsage;
        }
        gid = g->gr_gid;
    }

    // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    Listener listener = make_listener(o, gid);
    if (!o.debug && !o.foreground) {
        detach(o);
    } else if (!o.pid_file.empty() && !write_pid_file(o.pid_file)) {
        fail("cannot write", o.pid_file);
    }
    // Leaving on an error after this point: the socket and pid file go.
    auto leave = [&o, &listener] {
        // Needed because a plain return would leave both files in place. The returned 1 becomes
        // main's exit status.
        remove_socket(o, listener);
        if (!o.pid_file.empty()) unlink(o.pid_file.c_str());
        return 1;
    };
    tallowd::log_open(o.debug);

    // The signals are taken from a descriptor by the main thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // Threads inherit the mask of the thread that creates them, so this has to precede
    // server.start; a worker with SIGTERM unblocked would take the default action and end the
    // process. signalfd also needs the signals blocked to receive them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int sfd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (sfd < 0) {
        tallowd::log(LOG_ERR, "cannot watch signals: %s", std::strerror(errno));
        return leave();
    }

    // Declared before the server, which keeps only a plain pointer to it, so that it is destroyed
    // after the server. The pointer is null when caching is off.
    std::unique_ptr<tallowd::Cache> cache;
    if (o.cache) {
        cache = std::make_unique<tallowd::Cache>(std::chrono::seconds(o.cache_ttl), o.cache_size);
        if (!cache->ready()) {
            tallowd::log(LOG_ERR, "no random key for the cache: %s", std::strerror(errno));
            return leave();
        }
    }

    tallowd::Server server(o, listener.fd, cache.get());
    if (!server.start()) {
        tallowd::log(LOG_ERR, "cannot start the workers: %s", std::strerror(errno));
        return leave();
    }
    std::string backends;
    for (auto b : o.backends)
        backends += std::string(backends.empty() ? "" : ",") +
                    (b == tallowd::Backend::pam ? "pam" : "shadow");
    // The share per peer is asked of the server, because the value in Options may still be 0.
    tallowd::log(
        LOG_INFO,
        "listening on %s (back ends %s, %u workers, %u per peer, time limit %us, cache %s)",
        tallowd::printable(o.socket_path).c_str(), backends.c_str(), o.threads, server.per_peer(),
        o.timeout, o.cache ? "on" : "off");

    for (;;) {
        struct pollfd p = {sfd, POLLIN, 0};
        // The 200 ms limit sets the pace of the watchdog: an overdue request is cut about a fifth
        // of a second late at most. The watchdog runs before the result is looked at, so it also
        // runs when no signal came.
        int r = poll(&p, 1, 200);
        server.watchdog();
        if (r <= 0) continue;
        struct signalfd_siginfo si;
        if (read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
        if (si.ssi_signo == SIGHUP) {
            if (cache) cache->clear();
            tallowd::log(LOG_INFO, cache ? "SIGHUP: cache emptied" : "SIGHUP: no cache to empty");
            continue;
        }
        tallowd::log(LOG_INFO, "signal %u: finishing the requests in flight", si.ssi_signo);
        // No new client can reach the daemon; the queued ones are still served.
        remove_socket(o, listener);
        break;
    }
    // The watchdog keeps cutting overdue requests while the workers finish;
    // a second signal ends the daemon at once.
    while (!server.done()) {
        struct pollfd p = {sfd, POLLIN, 0};
        // The first call tells the workers to stop waiting their turn, and later ones look at the
        // queue again. While clients are queued it returns false and the loop looks again after 10
        // ms; once the queue is empty it has shut the listening socket down, which releases
        // workers blocked in accept, and 100 ms is enough.
        int r = poll(&p, 1, server.stop_when_queue_empty() ? 100 : 10);
        server.watchdog();
        struct signalfd_siginfo si;
        // SIGHUP is read and dropped here, so a late request to empty the cache does not abort the
        // drain.
        if (r > 0 && read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si) &&
            si.ssi_signo != SIGHUP) {
            tallowd::log(LOG_WARNING, "second signal %u: leaving now", si.ssi_signo);
            // _exit runs no destructors; the server's would join the workers and so wait for the
            // very requests being abandoned.
            _exit(1);
        }
    }
    // The descriptor is closed only after the join, because a worker may use it until its thread
    // has ended. The pid file goes after that, so it stays in place during the whole drain.
    server.join();
    close(listener.fd);
    if (!o.pid_file.empty()) unlink(o.pid_file.c_str());
    tallowd::log(LOG_INFO, "stopped");
    return 0;
}
