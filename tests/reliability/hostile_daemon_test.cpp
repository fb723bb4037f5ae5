// SPDX-License-Identifier: MIT
// hostile_daemon_test.cpp -- the password-daemon client against daemons
// that refuse, stall, trickle, lie about lengths or send hostile text, and
// the "tallowd_timeout" option that bounds a whole exchange.  No broken
// reply may ever be taken for a success, and nothing may kill the process.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/conn.h"
#include "internal/tallowd_client.h"
#include "internal/verifiers.h"
#include "support/support.h"

namespace {

using velkor_test::TempDir;
using Clock = std::chrono::steady_clock;

// Prefixes the string with its length as two bytes, high byte first, so counted("OK") yields 00 02
// 'O' 'K'. The prefix holds lengths up to 65535; the higher bits of a longer size would be lost.
std::string counted(const std::string &s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

// Consumes one whole request, which is four length-prefixed fields in a row, and returns false as
// soon as the peer closes or a read fails. Handlers call it first so that their reply follows a
// complete request.
bool read_request(int fd) {
    for (int part = 0; part < 4; ++part) {
        unsigned char len[2];
        // A stream socket may deliver even the two length bytes separately, so both loops continue
        // from what has arrived so far.
        for (size_t got = 0; got < 2;) {
            ssize_t r = read(fd, len + got, 2 - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        // The first byte is the high one: 01 02 gives 1 << 8 | 2 = 258 bytes. A zero length gives
        // an empty body and the loop below is skipped.
        std::string body(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
        for (size_t got = 0; got < body.size();) {
            ssize_t r = read(fd, body.data() + got, body.size() - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
    }
    return true;
}

// A daemon on a socket in a temporary directory that runs `handler` on each
// connection it accepts; stop() (or the destructor) ends it.
class HostileDaemon {
  public:
    using Handler = std::function<void(int fd, const std::atomic<bool> &stop)>;
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns. With accept_any false no thread runs: connections stay in the
    // queue, and the handler may be null because nothing calls it.
    explicit HostileDaemon(Handler handler, int backlog = 4, bool accept_any = true)
        : handler_(std::move(handler)) {
        path_ = dir_.file("mux");
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying one byte less than the array keeps the terminating zero from the initialisation
        // of addr.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, backlog), 0);
        if (accept_any) thread_ = std::thread([this] { serve(); });
    }
    // The flag has to be set before the join, or serve() would loop forever. The descriptor is
    // closed last, when the thread can no longer poll it. A handler that ignores the flag delays
    // the destructor until it returns.
    ~HostileDaemon() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    const std::string &path() const { return path_; }

  private:
    // Handles one connection at a time on the daemon's thread; a further client waits in the
    // listen queue until the handler returns. The handler borrows the descriptor, which is closed
    // here.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit lets the loop notice stop_ without a connection. An interrupted poll
            // returns -1 and is simply tried again.
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            handler_(c, stop_);
            close(c);
        }
    }
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    Handler handler_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Replies with fixed bytes after reading the request.
HostileDaemon::Handler reply_with(std::string bytes) {
    // The bytes are captured by value because the handler outlives this function's parameter.
    // Sending by size() lets replies contain zero bytes.
    return [bytes](int fd, const std::atomic<bool> &) {
        if (read_request(fd)) (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    };
}

// Holds the connection open without a word until the test ends.
void stall(int fd, const std::atomic<bool> &stop) {
    read_request(fd);
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // Once the client closes its end, poll reports the socket readable and read returns 0.
        // Returning then frees the daemon for the next connection.
        if (poll(&p, 1, 20) > 0) {
            char b;
            if (read(fd, &b, 1) <= 0) return;  // the client gave up
        }
    }
}

// Gives each test a fresh library and server connection whose options come from options_. A test
// points tallowd_path at its daemon, calls verify() and then inspects the result and detail().
class HostileDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Default dispositions: a write to a vanished peer must not raise SIGPIPE.
        old_pipe_ = signal(SIGPIPE, SIG_DFL);
        const char *old = getenv("SASL_PATH");
        had_path_ = old != nullptr;
        // The value is copied because the setenv below may invalidate the pointer from getenv.
        if (old) old_path_ = old;
        // Points the library at a temporary directory that the fixture leaves empty; this has to
        // happen before sasl_server_init.
        setenv("SASL_PATH", plugins_.path().c_str(), 1);
        callbacks_[0] = {SASL_CB_GETOPT,
                         reinterpret_cast<sasl_callback_ft>(&HostileDaemonTest::getopt), this};
        callbacks_[1] = {SASL_CB_LIST_END, nullptr, nullptr};
        ASSERT_EQ(sasl_server_init(nullptr, "hostile"), SASL_OK);
        ASSERT_EQ(sasl_server_new("imap", "host", nullptr, nullptr, nullptr, callbacks_, 0, &conn_),
                  SASL_OK);
    }
    void TearDown() override {
        // The connection goes before the library is shut down, and both go before the process-wide
        // signal and environment settings are restored.
        sasl_dispose(&conn_);
        sasl_done();
        signal(SIGPIPE, old_pipe_);
        // had_path_ tells a variable that was unset from one that was set but empty, so that each
        // is restored as it was.
        if (had_path_)
            setenv("SASL_PATH", old_path_.c_str(), 1);
        else
            unsetenv("SASL_PATH");
    }

    int verify(const std::string &password = "pw") {
        return _sasl_tallowd_verify_password(conn_, "bob", password.c_str(), "imap", "realm");
    }
    std::string detail() {
        const char *d = sasl_errdetail(conn_);
        return d ? d : "";
    }

    // Answers option queries from the map of the fixture passed as context. An option that is
    // absent gives SASL_FAIL, which means not set. The result points into the map's string, so it
    // holds only until a test assigns that option again.
    static int getopt(void *context, const char *, const char *option, const char **result,
                      unsigned *len) {
        auto *self = static_cast<HostileDaemonTest *>(context);
        auto it = self->options_.find(option);
        if (it == self->options_.end()) return SASL_FAIL;
        *result = it->second.c_str();
        if (len) *len = static_cast<unsigned>(it->second.size());
        return SASL_OK;
    }

    TempDir plugins_;
    std::map<std::string, std::string> options_;
    sasl_callback_t callbacks_[2];
    sasl_conn_t *conn_ = nullptr;
    bool had_path_ = false;
    std::string old_path_;
    sighandler_t old_pipe_ = SIG_DFL;
};

TEST_F(HostileDaemonTest, NobodyListening) {
    TempDir dir;
    options_["tallowd_path"] = dir.file("missing");
    EXPECT_EQ(verify(), SASL_FAIL);
    EXPECT_NE(detail().find("cannot connect to tallowd server"), std::string::npos) << detail();

    // A socket file whose daemon has gone: refused.
    std::string path = dir.file("gone");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Closing a bound socket does not remove its file, and listen was never called, so the path
    // exists but a connect is refused.
    close(fd);
    options_["tallowd_path"] = path;
    EXPECT_EQ(verify(), SASL_FAIL);
    EXPECT_NE(detail().find("Connection refused"), std::string::npos) << detail();
}

struct HostileReply {
    const char *name;
    std::string bytes;
    int expected;
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const HostileReply &c, std::ostream *os) { *os << c.name; }

// Runs the fixture once for each reply in the table below.
class HostileReplies : public HostileDaemonTest,
                       public ::testing::WithParamInterface<HostileReply> {};

// A complete reply that does not begin with OK counts as a refusal, SASL_BADAUTH, while one that
// ends before its announced length is a failed exchange, SASL_FAIL.
TEST_P(HostileReplies, AreJudgedOnlyByTheAnnouncedBytes) {
    HostileDaemon d(reply_with(GetParam().bytes));
    options_["tallowd_path"] = d.path();
    EXPECT_EQ(verify(), GetParam().expected);
    // The reply's text never reaches the detail.
    EXPECT_EQ(detail().find("%n"), std::string::npos);
    EXPECT_EQ(detail().find("garbage"), std::string::npos);
}

// Replies with zero bytes are built with an explicit length, since a plain literal would end at
// the first zero. In refusal_then_ok the first record decides and the OK behind it has no effect.
// In huge_length_short_body ff ff announces 65535 bytes, but two follow before the close.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileReplies,
    ::testing::Values(
        HostileReply{"valid_then_garbage", counted("OK") + "garbage\x00\xff%n%s", SASL_OK},
        HostileReply{"refusal_then_ok", counted("NO") + counted("OK"), SASL_BADAUTH},
        HostileReply{"format_directives", counted("%n%s%s%n%p"), SASL_BADAUTH},
        HostileReply{"format_after_ok", counted("OK %n%s"), SASL_OK},
        HostileReply{"nul_inside_ok", counted(std::string("O\0K", 3)), SASL_BADAUTH},
        HostileReply{"nul_first", counted(std::string("\0OK", 3)), SASL_BADAUTH},
        HostileReply{"only_nuls", counted(std::string(64, '\0')), SASL_BADAUTH},
        HostileReply{"huge_length_short_body", std::string("\xff\xff", 2) + "OK", SASL_FAIL}),
    [](const ::testing::TestParamInfo<HostileReply> &tp) { return std::string(tp.param.name); });

TEST_F(HostileDaemonTest, PeerClosingDuringTheRequestDoesNotKillTheProcess) {
    // Shuts down both directions without reading, so the client meets the closed peer while
    // writing or when it waits for the reply.
    HostileDaemon d([](int fd, const std::atomic<bool> &) { shutdown(fd, SHUT_RDWR); });
    options_["tallowd_path"] = d.path();
    std::string big(8000, 'p');  // larger than what the first write may hand over
    // Where the shutdown falls within the request depends on scheduling, so repeating it gives
    // different interleavings a chance.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(verify(big), SASL_FAIL);
}

namespace {
// Atomic because the signal may be handled on either the test's or the daemon's thread.
std::atomic<int> g_ticks{0};
void on_tick(int) { ++g_ticks; }
}  // namespace

TEST_F(HostileDaemonTest, InterruptedReadsAreResumed) {
    HostileDaemon d([](int fd, const std::atomic<bool> &) {
        if (!read_request(fd)) return;
        // The pause and the four reply bytes with 30 ms after each take about 270 ms, long enough
        // for many 5 ms ticks to fall into the client's reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::string reply = counted("OK");
        for (char c : reply) {  // one byte at a time, with pauses
            (void)send(fd, &c, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    options_["tallowd_path"] = d.path();
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_tick;  // no SA_RESTART: blocked reads return EINTR
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval every{{0, 5000}, {0, 5000}}, off{};
    g_ticks = 0;
    // The timer starts after the handler is installed and stops before the old one returns,
    // because the default action of SIGALRM ends the process.
    setitimer(ITIMER_REAL, &every, nullptr);
    int rc = verify();
    // The second check repeats the exchange with a deadline set, far longer than the reply takes,
    // so interruptions must not be mistaken for its expiry.
    options_["tallowd_timeout"] = "5";
    int rc_timed = verify();
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(rc, SASL_OK) << detail();
    EXPECT_EQ(rc_timed, SASL_OK) << detail();
    EXPECT_GT(g_ticks.load(), 10);
}

TEST_F(HostileDaemonTest, TimeoutEndsADaemonThatNeverAnswers) {
    HostileDaemon d(stall);
    options_["tallowd_path"] = d.path();
    options_["tallowd_timeout"] = "1";
    auto start = Clock::now();
    EXPECT_EQ(verify(), SASL_FAIL);
    auto took = Clock::now() - start;
    // The lower bound shows that the client really waited, with 100 ms of tolerance; the upper one
    // leaves room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_NE(detail().find("size read failed"), std::string::npos) << detail();
}

TEST_F(HostileDaemonTest, TimeoutBoundsTheWholeReplyNotEachByte) {
    // Announces the longest reply, then one byte every 100 ms: each read
    // succeeds in time, only a deadline for the exchange can end it.
    HostileDaemon d([](int fd, const std::atomic<bool> &stop) {
        if (!read_request(fd)) return;
        std::string head = std::string("\xff\xff", 2) + "OK";
        (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // A hundred bytes at this pace last about 10 s, well past the 4 s the test allows, so a
        // limit that restarted with each byte would fail it. The loop ends early when the client
        // hangs up or the daemon is stopped.
        for (int i = 0; i < 100 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
        }
    });
    options_["tallowd_path"] = d.path();
    options_["tallowd_timeout"] = "1";
    auto start = Clock::now();
    EXPECT_EQ(verify(), SASL_FAIL);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_NE(detail().find("read failed"), std::string::npos) << detail();
}

TEST_F(HostileDaemonTest, TimeoutBoundsAConnectThatCannotBeAccepted) {
    // A listener that never accepts, its queue already full: connect blocks.
    HostileDaemon d(nullptr, 0, false);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so that a connect to the full queue fails at once and ends the loop
        // instead of hanging the test.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, d.path().c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    options_["tallowd_path"] = d.path();
    options_["tallowd_timeout"] = "1";
    auto start = Clock::now();
    EXPECT_EQ(verify(), SASL_FAIL);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_NE(detail().find("cannot connect to tallowd server"), std::string::npos) << detail();
    for (int fd : fillers) close(fd);
}

TEST_F(HostileDaemonTest, OddTimeoutValuesLeaveTheExchangeWorking) {
    HostileDaemon d(reply_with(counted("OK")));
    options_["tallowd_path"] = d.path();
    // Covers empty, zero, negative, non-numeric, trailing text and a number too large for 64 bits.
    // The daemon answers promptly, so each must still end in SASL_OK.
    for (const char *value : {"", "0", "-3", "soon", "2x", "99999999999999999999"}) {
        options_["tallowd_timeout"] = value;
        EXPECT_EQ(verify(), SASL_OK) << value;
    }
    options_["tallowd_timeout"] = "3";
    EXPECT_EQ(verify(), SASL_OK);
}

}  // namespace
