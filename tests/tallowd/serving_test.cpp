// SPDX-License-Identifier: MIT
// serving_test.cpp -- the daemon against hostile and numerous clients:
// every malformed request (lying lengths, truncation at each byte, too
// large, trailing bytes, never finished) is dropped with a log line and no
// answer; a request sent one byte at a time is answered; 1,000 checks from
// 50 concurrent clients get exactly the right answers; a full pool makes
// the next client wait; SIGTERM finishes what is in flight and removes the
// socket; the socket's modes, group and the command line.
#include "daemon_fixture.h"

#include <grp.h>
#include <pwd.h>

#include <atomic>

namespace {

using namespace tallowd_test;
using Clock = std::chrono::steady_clock;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// The shadow file gives userN the password pwN for N from 0 to 9, here and in TallowdConcurrent
// below. Tests lean on that rule: user4 with pw5 is a wrong password, although pw5 is right for
// user5.
class TallowdServing : public WithShadowFile<TallowdServing> {
  protected:
    // GoogleTest runs this once before the first test of the suite, so the tests share one file
    // and must leave it unchanged.
    static void SetUpTestSuite() {
        std::string content;
        for (int i = 0; i < 10; ++i)
            content +=
                shadow_line("user" + std::to_string(i), hash("pw" + std::to_string(i), "$5$"));
        write_shadow(content);
    }
    std::vector<std::string> base(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"-b", "shadow", "-F", shadow_};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The count of what in the daemon's log once it has reached expected (or
// after five seconds): a worker may log a dropped request just after the
// peer saw its connection end.
size_t logged(const Daemon &d, const std::string &what, size_t expected) {
    for (int waited = 0; waited < 5000 && count(d.log(), what) < expected; waited += 10)
        usleep(10000);
    // Counted afresh rather than capped at expected, so a surplus line makes the caller's equality
    // check fail.
    return count(d.log(), what);
}

// After too many failures a user is refused without a check for a time
// that doubles; other users, and the user once the time has passed, are
// checked again, and a success forgets the failures.
TEST_F(TallowdServing, ThrottlesAUserAfterFailedChecks) {
    Daemon d(base({"--throttle-failures", "2", "--throttle-delay", "1"}));
    const std::string refused = "NO too many failed checks; try again in ";
    EXPECT_EQ(ask(d.path(), request("user1", "wrong")), "NO authentication failed");
    EXPECT_EQ(ask(d.path(), request("user1", "wrong")), "NO authentication failed");
    EXPECT_EQ(ask(d.path(), request("user1", "pw1")).rfind(refused, 0), 0u);
    EXPECT_EQ(ask(d.path(), request("user2", "pw2")), "OK");
    // Unknown names count as failures too.
    EXPECT_EQ(ask(d.path(), request("ghost", "x")), "NO unknown user");
    EXPECT_EQ(ask(d.path(), request("ghost", "x")), "NO unknown user");
    EXPECT_EQ(ask(d.path(), request("ghost", "x")).rfind(refused, 0), 0u);
    usleep(1100000);
    EXPECT_EQ(ask(d.path(), request("user1", "pw1")), "OK");
    EXPECT_EQ(ask(d.path(), request("user1", "wrong")), "NO authentication failed");
    EXPECT_EQ(ask(d.path(), request("user1", "pw1")), "OK");
    EXPECT_EQ(logged(d, "throttling user=user1 for 1 seconds after 2 failed checks", 1), 1u);
}

// The request is 25 bytes, four two-byte lengths and 5 + 3 + 4 + 5 bytes of text, so cut runs from
// 0 (nothing sent) to 24 (last byte missing): 25 connections and 25 drops.
TEST_F(TallowdServing, EveryTruncationIsDroppedWithoutAnAnswer) {
    Daemon d(base());
    std::string full = request("user1", "pw1", "imap", "realm");
    for (size_t cut = 0; cut < full.size(); ++cut) {
        int fd = connect_unix(d.path());
        ASSERT_GE(fd, 0);
        send_bytes(fd, full.substr(0, cut));
        // Closes only the sending side. The daemon sees the end of the data, while this side can
        // still read and would notice an answer sent by mistake.
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_to_end(fd), "") << "cut at " << cut;
        close(fd);
    }
    EXPECT_TRUE(d.log_has("request dropped"));
    // The daemon still answers, and logged each drop.
    EXPECT_EQ(ask(d.path(), full), "OK");
    EXPECT_EQ(
        logged(d, "request dropped: the peer closed before the request was complete", full.size()),
        full.size())
        << d.log();
}

TEST_F(TallowdServing, MalformedRequestsAreDropped) {
    Daemon d(base({"-t", "1"}));
    // Lengths are two bytes, high byte first, and literals that hold NUL bytes need their explicit
    // size. \x01\x00 announces 256 bytes where 5 follow. \x20\x00 announces 8192, which together
    // with the length bytes themselves is over the limit of 8192. In sum_over_limit every field
    // fits alone, but 4000 + 4000 + 200 bytes of text do not.
    struct Case {
        const char *name;
        std::string bytes;
        const char *logged;
    } cases[] = {
        // Lengths that point past the data.
        {"user_length_past_data", std::string("\x01\x00", 2) + "user1",
         "the peer closed before the request was complete"},
        {"password_length_past_data", counted("user1") + std::string("\x00\x40", 2) + "pw1",
         "the peer closed before the request was complete"},
        {"realm_length_past_data",
         counted("user1") + counted("pw1") + counted("imap") + std::string("\x00\x09", 2),
         "the peer closed before the request was complete"},
        // Over the size limit, announced before any text is sent.
        {"first_length_over_limit", std::string("\x20\x00", 2), "request over the size limit"},
        {"largest_length", std::string("\xff\xff", 2), "request over the size limit"},
        {"sum_over_limit",
         counted(std::string(4000, 'u')) + counted(std::string(4000, 'p')) +
             counted(std::string(200, 's')),
         "request over the size limit"},
        // A right request with more behind it.
        {"trailing_byte", request("user1", "pw1") + "X", "bytes after the request"},
        {"two_requests", request("user1", "pw1") + request("user1", "pw1"),
         "bytes after the request"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_unix(d.path());
        ASSERT_GE(fd, 0);
        send_bytes(fd, c.bytes);
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_to_end(fd), "");
        close(fd);
        // The log grows through the loop and several cases share a reason, so this alone could
        // match an earlier case's line; the total after the loop closes that gap.
        EXPECT_TRUE(d.log_has(std::string("request dropped: ") + c.logged)) << d.log();
    }
    EXPECT_EQ(logged(d, "request dropped", std::size(cases)), std::size(cases)) << d.log();
    EXPECT_EQ(d.log().find("pw1"), std::string::npos) << d.log();
}

TEST_F(TallowdServing, LargestRequestIsAnsweredOneByteMoreIsDropped) {
    Daemon d(base());
    // 8192 bytes on the wire: four lengths and 8184 bytes of text.
    std::string user(8184 - 3 - 4, 'u');
    std::string fits = request(user, "pw1", "imap");
    ASSERT_EQ(fits.size(), 8192u);
    EXPECT_EQ(ask(d.path(), fits), "NO unknown user");
    EXPECT_EQ(ask(d.path(), request(user + "u", "pw1", "imap")), "");
    EXPECT_TRUE(d.log_has("request over the size limit"));
}

TEST_F(TallowdServing, FieldsTheBackEndsMustNotSee) {
    Daemon d(base());
    // Read as a C string this name would end at the NUL and become user1, whose password is pw1,
    // so a daemon without this check could answer OK. The explicit size 7 keeps the NUL and the x
    // in the test string.
    EXPECT_EQ(ask(d.path(), request(std::string("user1\0x", 7), "pw1")),
              "NO NUL byte in the request");
    EXPECT_EQ(ask(d.path(), request("user1", std::string("pw1\0", 4))),
              "NO NUL byte in the request");
    EXPECT_EQ(ask(d.path(), request("", "pw1")), "NO empty user name");
    EXPECT_EQ(ask(d.path(), request("user1", "")), "NO empty password");
    // Control bytes in names reach the log escaped.
    EXPECT_EQ(ask(d.path(), request("evil\nuser=root", "pw")), "NO unknown user");
    // The newline is written as the four characters \x0a, so a name cannot start a log line of its
    // own that seems to be about user root.
    EXPECT_TRUE(d.log_has("user=evil\\x0auser=root")) << d.log();
}

TEST_F(TallowdServing, PamServiceNamesThatAreNoFileNamesAreRefused) {
    // Checked before PAM reads any configuration, so no root is needed.
    Daemon d({"-b", "pam"});
    // The service name is the client's to choose and PAM uses it as the name of a configuration
    // file, so path parts, a leading dot, an empty name and control bytes are turned away.
    for (const char *service : {"../../tmp/x", ".hidden", "a/b", "", "imap\x01"}) {
        EXPECT_EQ(ask(d.path(), request("user1", "pw1", service)), "NO bad request") << service;
    }
    EXPECT_TRUE(d.log_has("pam: refused service name ../../tmp/x"));
    Daemon fixed({"-b", "pam", "-S", "../x"}, false);
    EXPECT_EQ(fixed.wait(), 64);
}

TEST_F(TallowdServing, OneByteAtATimeIsAnswered) {
    Daemon d(base());
    for (auto [password, reply] :
         {std::pair{"pw2", "OK"}, std::pair{"pw3", "NO authentication failed"}}) {
        int fd = connect_unix(d.path());
        ASSERT_GE(fd, 0);
        // Twenty bytes at 3 ms each, so the daemon has to gather the request from many small
        // reads. The sending side stays open: the end of the request must be found from the
        // lengths, not from the end of the stream.
        for (char c : request("user2", password)) {
            send_bytes(fd, std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        std::string got = read_to_end(fd);
        close(fd);
        EXPECT_EQ(got, counted(reply));
    }
}

TEST_F(TallowdServing, ClientsThatNeverFinishAreCutAtTheTimeLimit) {
    Daemon d(base({"-t", "1"}));
    // Three places to stall: before the first byte, after 9 bytes (the user field's 2 + 5 and the
    // password's length), and inside a field that announces 256 bytes.
    for (const std::string &partial : {std::string(), request("user1", "pw1").substr(0, 9),
                                       std::string("\x01\x00", 2) + "user1"}) {
        int fd = connect_unix(d.path());
        ASSERT_GE(fd, 0);
        send_bytes(fd, partial);
        auto start = Clock::now();
        bool timed_out = false;
        // The sending side is left open, so only the daemon's limit of one second can end the
        // connection. The 5000 ms are the test's own patience, and timed_out tells the two apart.
        EXPECT_EQ(read_to_end(fd, 5000, &timed_out), "");
        EXPECT_FALSE(timed_out);
        auto took = Clock::now() - start;
        // The lower bound shows that the daemon did wait. It is 800 ms and not 1000 because start
        // is read after connecting, when the daemon's clock may already run.
        EXPECT_GE(took, std::chrono::milliseconds(800));
        EXPECT_LT(took, std::chrono::seconds(4));
        close(fd);
    }
    EXPECT_EQ(logged(d, "request dropped: time limit passed before the request was complete", 3),
              3u)
        << d.log();
}

// 50 clients, 20 checks each, through the library, right and wrong
// passwords interleaved over ten users; with and without the cache.
class TallowdConcurrent : public TallowdServing, public ::testing::WithParamInterface<bool> {};

TEST_P(TallowdConcurrent, ThousandChecksFromFiftyClientsAllRight) {
    std::vector<std::string> more = {"-n", "8"};
    if (GetParam())
        more.insert(more.end(), {"-c", "--cache-size", "4"});  // small: entries come and go
    Daemon d(base(more));
    std::vector<std::unique_ptr<Checker>> clients;
    for (int i = 0; i < 50; ++i) clients.push_back(std::make_unique<Checker>(d.path()));
    std::atomic<int> wrong{0}, right{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < 50; ++c) {
        // c is copied because the loop goes on changing it; the rest is captured by reference and
        // outlives the threads thanks to the joins below.
        threads.emplace_back([&, c] {
            for (int i = 0; i < 20; ++i) {
                // Thread 0 at i = 0 sends user0 with pw1 and must be refused; thread 1 at i = 0
                // sends user1 with the same pw1 and must be accepted. A wrong password is the
                // right one of the next user, so answers or cache entries mixed up between clients
                // would show.
                int u = (c + i) % 10;
                bool good = (c * 7 + i) % 3 != 0;
                std::string password = "pw" + std::to_string(good ? u : (u + 1) % 10);
                int r =
                    clients[static_cast<size_t>(c)]->check("user" + std::to_string(u), password);
                (r == (good ? SASL_OK : SASL_BADAUTH) ? right : wrong)++;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Checked besides the zero above to prove that all 50 * 20 checks ran.
    EXPECT_EQ(right.load(), 1000);
}

INSTANTIATE_TEST_SUITE_P(Cache, TallowdConcurrent, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &tp) {
                             return tp.param ? "on" : "off";
                         });

TEST_F(TallowdServing, FullPoolMakesTheNextClientWait) {
    Daemon d(base({"-n", "2", "-P", "2", "-t", "30"}));
    // Two clients (of one user id, allowed both workers) hold both workers
    // with unfinished requests.
    int hold1 = connect_unix(d.path()), hold2 = connect_unix(d.path());
    ASSERT_GE(hold1, 0);
    ASSERT_GE(hold2, 0);
    send_bytes(hold1, request("user1", "pw1").substr(0, 5));
    send_bytes(hold2, request("user1", "pw1").substr(0, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    int next = connect_unix(d.path());  // queued, not refused
    int wrong = connect_unix(d.path());
    ASSERT_GE(next, 0);
    ASSERT_GE(wrong, 0);
    send_bytes(next, request("user4", "pw4"));
    send_bytes(wrong, request("user4", "pw5"));
    bool timed_out = false;
    EXPECT_EQ(read_to_end(next, 500, &timed_out), "");
    EXPECT_TRUE(timed_out) << "answered although every worker was busy";

    close(hold1);  // a worker comes free: the queued clients get their own answers
    EXPECT_EQ(read_to_end(next), counted("OK"));
    EXPECT_EQ(read_to_end(wrong), counted("NO authentication failed"));
    close(next);
    close(wrong);
    close(hold2);
}

// A peer of another user id keeps 40 idle connections open and opens a new
// one whenever one is cut: it holds at most its share of the workers (two
// of four), its other connections wait without a worker and are cut at the
// time limit, and our checks are answered at once all the while instead of
// waiting behind its connections.
TEST_F(TallowdServing, FloodingPeerCannotHoldEveryWorker) {
    struct passwd *nobody = getpwnam("nobody");
    if (getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    const uid_t flood_uid = nobody->pw_uid;
    const gid_t flood_gid = nobody->pw_gid;
    Daemon d(base({"-n", "4", "-t", "3"}));
    for (const std::string &p : {d.dir().path(), d.dir().file("run")})
        ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    ASSERT_EQ(chmod(d.path().c_str(), 0666), 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t flooder = fork();
    ASSERT_GE(flooder, 0);
    if (flooder == 0) {
        close(ready[0]);
        if (setgid(flood_gid) != 0 || setuid(flood_uid) != 0) _exit(2);
        std::vector<int> fds;
        for (int i = 0; i < 40; ++i) fds.push_back(connect_unix(d.path()));
        if (write(ready[1], "x", 1) != 1) _exit(3);
        for (;;) {
            for (int &fd : fds) {
                pollfd p{fd, POLLIN, 0};
                if (fd >= 0 && poll(&p, 1, 0) == 0) continue;
                if (fd >= 0) close(fd);
                fd = connect_unix(d.path());
            }
            usleep(10000);
        }
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Over more than one time limit, so that the flood's connections are cut
    // and replaced while we ask.
    Checker lib(d.path());
    for (int i = 0; i < 10; ++i) {
        auto start = Clock::now();
        EXPECT_EQ(ask(d.path(), request("user1", "pw1")), "OK");
        EXPECT_EQ(lib.check("user2", i % 2 ? "pw2" : "wrong"), i % 2 ? SASL_OK : SASL_BADAUTH);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "check " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    kill(flooder, SIGKILL);
    waitpid(flooder, nullptr, 0);
    // The flood's connections were cut at the time limit (in a worker or
    // while waiting for one).
    EXPECT_TRUE(d.log_has("peer uid=" + std::to_string(flood_uid) +
                          " gid=" + std::to_string(flood_gid) + " pid=" + std::to_string(flooder) +
                          ": request dropped: time limit passed"))
        << d.log();
}

// Sockets among this process's descriptors.
int open_sockets() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
        n += len > 7 && std::string(link, 7) == "socket:";
    }
    return n;
}

// A program the application starts while a check waits for the daemon
// inherits no socket: the library's connection to the daemon is closed on
// exec.
TEST_F(TallowdServing, CheckInFlightLeavesNoSocketToStartedPrograms) {
    Daemon d(base({"-n", "1", "-t", "30"}));
    int hold = connect_unix(d.path());  // holds the only worker, so the check waits
    ASSERT_GE(hold, 0);
    send_bytes(hold, request("user1", "pw1").substr(0, 3));
    const int before = open_sockets();
    Checker lib(d.path());
    std::thread check([&] { EXPECT_EQ(lib.check("user4", "pw4"), SASL_OK); });
    for (int i = 0; i < 500 && open_sockets() == before; ++i) usleep(10000);
    ASSERT_EQ(open_sockets(), before + 1) << "the check did not connect";

    const std::string listing = d.dir().file("child-fds");
    pid_t child = spawn({"/bin/sh", "-c", "ls -l /proc/self/fd/"}, listing);
    EXPECT_EQ(wait_status(child), 0);
    close(hold);  // the worker comes free and answers the check
    check.join();
    std::ifstream in(listing);
    std::stringstream fds;
    fds << in.rdbuf();
    EXPECT_NE(fds.str().find("/proc/"), std::string::npos) << fds.str();  // ls saw its own
    EXPECT_EQ(fds.str().find("socket:"), std::string::npos) << fds.str();
}

TEST_F(TallowdServing, SigtermFinishesRequestsInFlightAndRemovesTheSocket) {
    Daemon d(base({"-n", "1"}));
    // One request in flight (the only worker holds it) and one queued behind it.
    int in_flight = connect_unix(d.path());
    ASSERT_GE(in_flight, 0);
    std::string full = request("user3", "pw3");
    send_bytes(in_flight, full.substr(0, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int queued = connect_unix(d.path());
    ASSERT_GE(queued, 0);
    send_bytes(queued, request("user4", "pw5"));
    d.signal(SIGTERM);
    EXPECT_TRUE(d.log_has("finishing the requests in flight"));
    struct stat st;
    // Waits up to a second for the socket file to go, which has to happen while the first request
    // is still unfinished.
    for (int i = 0; i < 100 && lstat(d.path().c_str(), &st) == 0; ++i) usleep(10000);
    EXPECT_NE(lstat(d.path().c_str(), &st), 0) << "socket still there";
    EXPECT_LT(connect_unix(d.path()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(d.exited());  // still finishing
    send_bytes(in_flight, full.substr(7));
    EXPECT_EQ(read_to_end(in_flight), counted("OK"));
    EXPECT_EQ(read_to_end(queued), counted("NO authentication failed"));
    close(in_flight);
    close(queued);
    EXPECT_EQ(d.wait(), 0) << d.log();
    EXPECT_TRUE(d.log_has("stopped"));
}

TEST_F(TallowdServing, SocketModesGroupAndOldSockets) {
    struct group *g = getgrnam("nogroup");
    if (getuid() != 0 || !g) GTEST_SKIP() << "needs root and the group nogroup";
    gid_t gid = g->gr_gid;
    {
        Daemon d(base({"-g", "nogroup"}));
        struct stat dir, sock;
        ASSERT_EQ(stat(d.dir().file("run").c_str(), &dir), 0);
        ASSERT_EQ(lstat(d.path().c_str(), &sock), 0);
        // The mask drops the file type bits. With 0750 on the directory, users outside the group
        // cannot even reach the socket; on Linux connecting also needs write permission on the
        // socket, which 0660 gives to owner and group.
        EXPECT_EQ(dir.st_mode & 07777, 0750u);
        EXPECT_EQ(sock.st_mode & 07777, 0660u);
        EXPECT_EQ(dir.st_gid, gid);
        EXPECT_EQ(sock.st_gid, gid);
        EXPECT_TRUE(S_ISSOCK(sock.st_mode));

        // A second daemon on the same live socket refuses to start.
        Daemon second(base({"-s", d.path()}), false);
        EXPECT_EQ(second.wait(), 1);
        EXPECT_NE(second.log().find("another daemon answers on"), std::string::npos)
            << second.log();
        // Asked after the second daemon has ended, to show that it did not remove or replace the
        // first one's socket.
        EXPECT_EQ(ask(d.path(), request("user1", "pw1")), "OK");
    }
}

TEST_F(TallowdServing, LeftoverSocketIsReplacedOtherFilesAreNot) {
    TempDir dir;
    // A socket whose daemon is gone.
    std::string stale = dir.file("stale");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    // bind creates the file and close leaves it behind, just as a daemon that was killed leaves
    // its socket.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
    {
        Daemon d(base({"-s", stale}), false);
        ASSERT_TRUE(d.log_has("listening on " + stale)) << d.log();
        EXPECT_EQ(ask(stale, request("user1", "pw1")), "OK");
        EXPECT_EQ(d.terminate(), 0);
    }
    struct stat st;
    EXPECT_NE(lstat(stale.c_str(), &st), 0);

    std::string file = dir.write("file", "keep me");
    Daemon d(base({"-s", file}), false);
    EXPECT_EQ(d.wait(), 1);
    EXPECT_NE(d.log().find("not a socket"), std::string::npos) << d.log();
    std::ifstream in(file);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST_F(TallowdServing, DetachesOnceListeningAndWritesItsPid) {
    TempDir dir;
    std::string sock = dir.file("mux"), pid_file = dir.file("pid");
    // Returns once the socket listens, and only then.
    ASSERT_EQ(wait_status(spawn({TALLOWD_PATH, "-s", sock, "--pid-file", pid_file, "-b", "shadow",
                                 "-F", shadow_})),
              0);
    EXPECT_EQ(ask(sock, request("user1", "pw1")), "OK");
    std::ifstream in(pid_file);
    long pid = 0;
    in >> pid;
    // pid stays 0 when no number can be read, and kill with 0 would signal the test's own process
    // group.
    ASSERT_GT(pid, 1);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
    struct stat st;
    for (int i = 0; i < 500 && lstat(pid_file.c_str(), &st) == 0; ++i) usleep(10000);
    EXPECT_NE(lstat(pid_file.c_str(), &st), 0) << "pid file still there";
    EXPECT_NE(lstat(sock.c_str(), &st), 0) << "socket still there";
    // A second start on a socket that is answered fails at once with 1.
    Daemon live(base());
    EXPECT_EQ(wait_status(spawn({TALLOWD_PATH, "-s", live.path(), "-b", "shadow", "-F", shadow_})),
              1);
}

TEST(TallowdCommandLine, HelpVersionAndBadOptions) {
    // Each rejected command line ends with status 64. The values tried for -n lie just outside its
    // range, at 0 and 1025. The last path is one byte too long: a socket address holds 108 bytes
    // on Linux including the closing zero, so 107 characters are the most.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},       {{"--version"}, 0},
        {{"-x"}, 64},          {{"-n", "0"}, 64},
        {{"-n", "1025"}, 64},  {{"-t", "soon"}, 64},
        {{"-t", "-1"}, 64},    {{"--cache-ttl", "0"}, 64},
        {{"-r", "upper"}, 64}, {{"-g", "no-such-group-x"}, 64},
        {{"extra"}, 64},       {{"-s", std::string(108, 'p')}, 64},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::string out = dir.file("out");
        std::vector<std::string> argv = {TALLOWD_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        int status = wait_status(spawn(argv, out));
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(status, c.status) << c.args[0] << ": " << text.str();
        if (c.args[0] == "--help") {
            EXPECT_NE(text.str().find("usage: tallowd [options]"), std::string::npos);
            EXPECT_NE(text.str().find("--shadow-file=PATH"), std::string::npos);
        }
        if (c.args[0] == "--version") {
            EXPECT_EQ(text.str(), "tallowd (velkor) " TALLOWD_TEST_VERSION "\n");
        }
    }
}

}  // namespace
