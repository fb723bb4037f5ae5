// SPDX-License-Identifier: MIT
// tallowd_client_test.cpp -- the password-daemon client against a daemon run by the
// test itself on a unix socket, including daemons that misbehave.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/conn.h"
#include "internal/tallowd_client.h"
#include "internal/verifiers.h"
#include "internal/server.h"
#include "lib/core_conn.h"
#include "support/support.h"
#include "fake_tallowd.h"

namespace {

using tallowd_test::answer;
using tallowd_test::FakeDaemon;
using velkor_test::LogCapture;
using velkor_test::TempDir;

// A hand-built server connection whose options come from a map.
class TestConn {
    // The connection is built by hand, so disposal goes straight to the common _sasl_conn_dispose;
    // the noexcept wrapper gives the function the type that the operations table takes.
    static void dispose(sasl_conn_t *c) noexcept { _sasl_conn_dispose(c); }
    // The server side's operations with only the dispose entry exchanged, so that sasl_dispose in
    // the destructor ends in the wrapper above. It is static because the connection is handed its
    // address.
    static inline const sasl_side_ops kSide = core_test::with_dispose(g_server_side, &dispose);

  public:
    // The callback list stores the address of this object and is itself handed to the connection,
    // so a TestConn has to stay where it was constructed. The list is filled completely before
    // _sasl_conn_init receives it.
    explicit TestConn(std::map<std::string, std::string> options = {})
        : options_(std::move(options)) {
        callbacks_[0] = {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&TestConn::getopt),
                         this};
        callbacks_[1] = log_.record();
        callbacks_[2] = {SASL_CB_LIST_END, nullptr, nullptr};
        // The larger server structure is allocated zeroed and then handled through its common
        // sasl_conn_t part, which conn_ points to.
        auto *s = velkor::alloc_zeroed<sasl_server_conn_t>();
        s->type = SASL_CONN_SERVER;
        conn_ = s;
        EXPECT_EQ(SASL_OK, _sasl_conn_init(conn_, "imap", 0, SASL_CONN_SERVER, &kSide, "host",
                                           nullptr, nullptr, callbacks_, nullptr));
    }
    // The body of the destructor runs before any member is destroyed, so the options, the log and
    // the callback list still exist while the connection is taken down.
    ~TestConn() { sasl_dispose(&conn_); }
    sasl_conn_t *get() { return conn_; }
    // A connection without an error text gives an empty string here, which lets the tests compare
    // for "no detail" without a null check.
    std::string detail() const { return conn_->error_buf ? conn_->error_buf : ""; }
    LogCapture &log() { return log_; }

  private:
    // Answers an option lookup from the map. An option that is not in the map gives SASL_FAIL,
    // which is how a test leaves it unset. The result points into the stored string, so it stays
    // valid only while that map entry is unchanged; len may be null.
    static int getopt(void *context, const char *, const char *option, const char **result,
                      unsigned *len) {
        auto *self = static_cast<TestConn *>(context);
        auto it = self->options_.find(option);
        if (it == self->options_.end()) return SASL_FAIL;
        *result = it->second.c_str();
        if (len) *len = static_cast<unsigned>(it->second.size());
        return SASL_OK;
    }

    std::map<std::string, std::string> options_;
    LogCapture log_;
    sasl_callback_t callbacks_[3];
    sasl_conn_t *conn_ = nullptr;
};

// Hands back only the client's result code. The error text and the log lines stay in the TestConn,
// where the tests read them afterwards.
int verify(TestConn &c, const char *user, const char *pass, const char *service,
           const char *realm) {
    return _sasl_tallowd_verify_password(c.get(), user, pass, service, realm);
}

// Each field is a two-byte length, high byte first, followed by its text. Three one-letter fields
// take 3 bytes each and the null realm is still sent as a zero length: 3 * 3 + 2 = 11. The
// explicit count is needed because the string would otherwise end at its first zero byte.
TEST(TallowdRequest, OneLetterFieldsWithoutRealmGiveElevenBytes) {
    FakeDaemon d({answer("OK")});
    TestConn c({{"tallowd_path", d.path()}});
    EXPECT_EQ(SASL_OK, verify(c, "u", "p", "s", nullptr));
    EXPECT_EQ(std::string("\x00\x01u\x00\x01p\x00\x01s\x00\x00", 11), d.raw());
}

TEST(TallowdRequest, RealmIsTheLastCountedString) {
    FakeDaemon d({answer("OK")});
    TestConn c({{"tallowd_path", d.path()}});
    EXPECT_EQ(SASL_OK, verify(c, "bob", "s3cret", "imap", "r"));
    // The literal is split before "bob" because b is a hexadecimal digit and would be read as part
    // of the \x03 escape. The lengths take 4 * 2 bytes and the texts 3 + 6 + 4 + 1, which makes
    // 22.
    EXPECT_EQ(std::string("\x00\x03"
                          "bob\x00\x06s3cret\x00\x04imap\x00\x01r",
                          22),
              d.raw());
}

TEST(TallowdRequest, SizeLimitIsThirtyBelowTheBuffer) {
    // 8162 bytes of text in all are sent; one more is refused before connecting.
    FakeDaemon d({answer("OK")});
    TestConn c({{"tallowd_path", d.path()}});
    // With the realm "r" the text is 4000 + 4000 + 161 + 1 = 8162 bytes, and the four length
    // fields bring the request to 8170. The realm "rr" below makes it 8163 and crosses the limit.
    std::string user(4000, 'u'), pass(4000, 'p'), service(161, 's');
    EXPECT_EQ(SASL_OK, verify(c, user.c_str(), pass.c_str(), service.c_str(), "r"));
    std::vector<std::string> parts = d.parts();
    ASSERT_EQ(4u, parts.size());
    EXPECT_EQ(user, parts[0]);
    EXPECT_EQ(pass, parts[1]);
    EXPECT_EQ(service, parts[2]);
    EXPECT_EQ("r", parts[3]);

    FakeDaemon d2({answer("OK")});
    TestConn c2({{"tallowd_path", d2.path()}});
    EXPECT_EQ(SASL_FAIL, verify(c2, user.c_str(), pass.c_str(), service.c_str(), "rr"));
    EXPECT_EQ("tallowd request too large", c2.detail());
    EXPECT_EQ(0, d2.connections());
}

// One scripted reply and the judgement expected of it. The reply holds the raw bytes, length field
// included, and is a std::string because such records contain zero bytes.
struct ReplyCase {
    const char *name;
    std::string reply;
    int expected;
    const char *detail;  // nullptr: no detail expected
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class TallowdReply : public ::testing::TestWithParam<ReplyCase> {};

// Every case gets its own daemon and connection, so an error text left by one case cannot satisfy
// another.
TEST_P(TallowdReply, IsJudgedByLengthAndPrefix) {
    const ReplyCase &rc = GetParam();
    FakeDaemon d({rc.reply});
    TestConn c({{"tallowd_path", d.path()}});
    EXPECT_EQ(rc.expected, verify(c, "bob", "pw", "imap", nullptr));
    if (rc.detail) {
        EXPECT_EQ(rc.detail, c.detail());
    } else {
        EXPECT_EQ("", c.detail());
    }
}

// A complete reply is judged by its first two bytes, case-sensitively: "OK" with or without more
// text succeeds, anything else is SASL_BADAUTH. A reply that cannot be judged is SASL_FAIL:
// lengths 0 and 1 are too short to hold "OK", and \x00\x05 promises five bytes where two follow.
// In the last case \x04\x01 announces 1025 bytes, but only 1000 arrive, short even of the 1024
// that the client reads at most.
INSTANTIATE_TEST_SUITE_P(
    Cases, TallowdReply,
    ::testing::Values(
        ReplyCase{"ok", answer("OK"), SASL_OK, nullptr},
        ReplyCase{"ok_with_text", answer("OK welcome"), SASL_OK, nullptr},
        ReplyCase{"refusal", answer("NO"), SASL_BADAUTH, "authentication failed"},
        ReplyCase{"lowercase_ok", answer("ok"), SASL_BADAUTH, "authentication failed"},
        ReplyCase{"length_zero", std::string("\x00\x00", 2), SASL_FAIL,
                  "bad response from tallowd"},
        ReplyCase{"length_one", std::string("\x00\x01O", 3), SASL_FAIL,
                  "bad response from tallowd"},
        ReplyCase{"closes_before_size", "", SASL_FAIL, "size read failed"},
        ReplyCase{"closes_mid_size", std::string("\x00", 1), SASL_FAIL, "size read failed"},
        ReplyCase{"closes_mid_body", std::string("\x00\x05OK", 4), SASL_FAIL, "read failed"},
        ReplyCase{"oversized_cut_short", std::string("\x04\x01", 2) + std::string(1000, 'O'),
                  SASL_FAIL, "read failed"}),
    [](const ::testing::TestParamInfo<ReplyCase> &tp) { return tp.param.name; });

TEST(TallowdReplyLimit, OnlyTheFirst1024BytesAreRead) {
    // The daemon announces 60000 bytes, sends 1024 and waits for the client to
    // hang up: a client that read further would block and then fail.
    FakeDaemon::Behaviour b;
    // \xea\x60 is 60000 with the high byte first. "OK" and 1022 fillers make exactly 1024 bytes.
    b.reply = std::string("\xea\x60", 2) + "OK" + std::string(1022, 'x');
    b.wait_for_close = true;
    FakeDaemon d(b);
    TestConn c({{"tallowd_path", d.path()}});
    EXPECT_EQ(SASL_OK, verify(c, "bob", "pw", "imap", nullptr));
}

TEST(TallowdErrors, DaemonThatHangsUpUnreadFailsWithoutKillingTheProcess) {
    FakeDaemon::Behaviour b;
    // The daemon closes without reading. Writing to a closed socket raises SIGPIPE, which ends a
    // process by default, so reaching the checks below is itself part of the result.
    b.read_request = false;
    FakeDaemon d(b);
    TestConn c({{"tallowd_path", d.path()}});
    // A large request makes the write itself meet the closed peer.
    std::string pass(8000, 'p');
    EXPECT_EQ(SASL_FAIL, verify(c, "bob", pass.c_str(), "imap", nullptr));
    // Which error appears depends on timing: the close may come before the write is finished or
    // only be noticed when the reply is read. The text of 8007 bytes is below the size limit, so
    // that refusal cannot be the cause.
    EXPECT_TRUE(c.detail() == "write failed" || c.detail() == "size read failed") << c.detail();
}

// A refusal is an ordinary answer from a working daemon: it sets the error text of the connection
// but writes no log line. A reply that makes no sense does both.
TEST(TallowdErrors, FailuresAreLoggedButRefusalsAreNot) {
    {
        FakeDaemon d({std::string("\x00\x00", 2)});
        TestConn c({{"tallowd_path", d.path()}});
        EXPECT_EQ(SASL_FAIL, verify(c, "bob", "pw", "imap", nullptr));
        EXPECT_TRUE(c.log().contains("bad response from tallowd"));
    }
    {
        FakeDaemon d({answer("NO")});
        TestConn c({{"tallowd_path", d.path()}});
        EXPECT_EQ(SASL_BADAUTH, verify(c, "bob", "pw", "imap", nullptr));
        EXPECT_FALSE(c.log().contains("authentication failed"));
    }
}

TEST(TallowdPath, OptionIsTheWholeSocketPath) {
    TempDir dir;
    TestConn c({{"tallowd_path", dir.file("nothing-here")}});
    EXPECT_EQ(SASL_FAIL, verify(c, "bob", "pw", "imap", nullptr));
    // The message is built with strerror, so the test does not depend on the wording of the C
    // library.
    EXPECT_EQ("cannot connect to tallowd server: " + std::string(std::strerror(ENOENT)),
              c.detail());
}

TEST(TallowdPath, DefaultPathWhenUnset) {
    if (access("/var/state/tallowd/mux", F_OK) == 0) GTEST_SKIP() << "a daemon socket exists here";
    // With an empty map the option lookup fails, and the client falls back to its built-in path.
    // The check above has made sure that nothing exists there, hence ENOENT.
    TestConn c;
    EXPECT_EQ(SASL_FAIL, verify(c, "bob", "pw", "imap", nullptr));
    EXPECT_EQ("cannot connect to tallowd server: " + std::string(std::strerror(ENOENT)),
              c.detail());
}

TEST(TallowdPath, PathLongerThanTheAddressFieldIsRefused) {
    // Cutting it would send the password to whatever socket the prefix names.
    FakeDaemon d({answer("OK")});
    // The 120 added characters alone exceed the address field, which is 108 bytes on Linux, so the
    // length of the temporary directory does not matter.
    std::string longer = d.path() + std::string(120, 'x');
    TestConn c({{"tallowd_path", longer}});
    EXPECT_EQ(SASL_FAIL, verify(c, "bob", "pw", "imap", nullptr));
    EXPECT_EQ("cannot connect to tallowd server: " + std::string(std::strerror(ENAMETOOLONG)),
              c.detail());
}

TEST(TallowdUserQuery, NoPasswordMeansNoAnswerAndNoContact) {
    FakeDaemon d({answer("OK")});
    TestConn c({{"tallowd_path", d.path()}});
    EXPECT_EQ(SASL_NOMECH, verify(c, "bob", nullptr, "imap", nullptr));
    EXPECT_EQ(0, d.connections());
    EXPECT_EQ(SASL_BADPARAM, _sasl_tallowd_verify_password(nullptr, "bob", "pw", "imap", nullptr));
}

// ---- retrying read and write ----

class SocketPair : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_)); }
    // Closes whatever is still open. The value -1 marks an end that was already closed or never
    // created.
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    void close_peer() {
        ::close(fds_[1]);
        // Forgetting the number keeps TearDown from closing it twice, which could hit an unrelated
        // descriptor that has since received the same number.
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

// The pauses between the pieces make it likely that a single read returns fewer than 7 bytes, so
// the function has to go on reading. The eighth byte of the zeroed buffer ends the string for the
// comparison.
TEST_F(SocketPair, ReadCollectsPiecesUpToTheCount) {
    std::thread writer([this] {
        for (const char *piece : {"ab", "c", "defg"}) {
            ASSERT_EQ(static_cast<ssize_t>(std::strlen(piece)),
                      write(fds_[1], piece, std::strlen(piece)));
            usleep(10000);
        }
    });
    char buf[8] = {};
    EXPECT_EQ(7, _sasl_retry_read(fds_[0], buf, 7));
    writer.join();
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(0, _sasl_retry_read(fds_[0], buf, 0));
}

TEST_F(SocketPair, ReadFailsWhenThePeerClosesEarly) {
    ASSERT_EQ(2, write(fds_[1], "ab", 2));
    close_peer();
    char buf[4];
    // Two of the four bytes did arrive, but a short read is reported as a failure and not as a
    // count of 2.
    EXPECT_EQ(-1, _sasl_retry_read(fds_[0], buf, 4));
}

TEST_F(SocketPair, WritevSendsEveryBufferSkippingEmptyOnes) {
    // More buffers than one vector write accepts, and more bytes than the
    // socket holds at once: both the halving limit and partial writes are used.
    const int kCount = 9000;
    std::vector<std::string> chunks;
    std::string expected;
    for (int i = 0; i < kCount; ++i) {
        // Every third buffer is empty. The other 6000 hold 200 bytes each, 1200000 in all, with
        // letters that change so that lost or reordered pieces show up.
        chunks.push_back(i % 3 == 0 ? std::string()
                                    : std::string(200, static_cast<char>('a' + i % 26)));
        expected += chunks.back();
    }
    std::vector<iovec> iov(kCount);
    // The pointers are taken only after chunks has its final size; a vector that grows may move
    // its strings and leave earlier pointers dangling.
    for (int i = 0; i < kCount; ++i) iov[i] = {chunks[i].data(), chunks[i].size()};

    std::string received;
    // The other end has to be drained while the write is running, because a blocking write stops
    // once the socket is full. The loop counts bytes, since the sending end stays open and no end
    // of file would come.
    std::thread reader([&] {
        char buf[4096];
        while (received.size() < expected.size()) {
            ssize_t n = read(fds_[1], buf, sizeof(buf));
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(static_cast<int>(expected.size()), _sasl_retry_writev(fds_[0], iov.data(), kCount));
    reader.join();
    EXPECT_EQ(expected, received);
}

TEST_F(SocketPair, WritevToAClosedPeerFails) {
    close_peer();
    std::string data(100, 'x');
    iovec iov{data.data(), data.size()};
    EXPECT_EQ(-1, _sasl_retry_writev(fds_[0], &iov, 1));
    // With no bytes to send the result is 0 even though the peer is closed, because nothing has to
    // reach the socket.
    iovec empty{nullptr, 0};
    EXPECT_EQ(0, _sasl_retry_writev(fds_[0], &empty, 1));
}

}  // namespace
