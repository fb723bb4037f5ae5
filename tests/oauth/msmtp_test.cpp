// SPDX-License-Identifier: MIT
// msmtp, an independent SMTP client, logs in with OAUTHBEARER and XOAUTH2 to
// a small SMTP server of ours on the public calls (loopback, a free port, a
// configuration in a temporary directory): a valid token delivers the
// message, a refused one goes through the error challenge and the dummy
// response and fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <velkor/saslutil.h>

#include "oauth/token_maker.h"
#include "plugins/ship_harness.h"
#include "support/process.h"
#include "oauth/wire.h"

namespace {

using token_maker::claims;

// Runs msmtp as a child process against a server thread inside the test process. send_mail writes
// the token and configuration files, starts a thread that accepts one connection and hands it to
// smtp_session, then feeds msmtp a message and waits for it to exit. smtp_session records the
// decoded SASL messages and the outcome in a Session, which the tests read after the thread has
// been joined. SetUp has to come first, because it makes the key file, the options and the
// listening socket.
const char kMsmtp[] = "/usr/bin/msmtp";

token_maker::Keys &keys() { return token_maker::shared_keys(); }

// What one SMTP session saw.
struct Session {
    std::string mech;
    // Kept after base64 decoding and in order, so the tests can compare them byte for byte; an
    // empty message still takes an entry.
    std::vector<std::string> client_msgs, server_msgs;
    // Not SASL_OK, so a session that ends before AUTH has finished does not look like a login.
    int result = 1;
    std::string user, detail;
    bool delivered = false;
};

// One SMTP session on fd with a fresh server connection.
void smtp_session(int fd, sasl_conn_t *conn, Session *s) {
    wire::Lines io(fd);
    io.send("220 velkor.test ESMTP");
    std::string line;
    bool authed = false;
    while (io.read(line)) {
        // For a line without a space find gives npos and substr takes the whole line, so a bare
        // "QUIT" is recognised too.
        std::string verb = line.substr(0, line.find(' '));
        for (auto &c : verb) c = static_cast<char>(toupper(c));
        if (verb == "EHLO") {
            io.send("250-velkor.test");
            io.send("250 AUTH OAUTHBEARER XOAUTH2");
        } else if (verb == "AUTH") {
            std::string rest = line.substr(5);
            size_t sp = rest.find(' ');
            s->mech = rest.substr(0, sp);
            std::string in;
            // No initial response and an empty one differ: "AUTH XOAUTH2" passes a null pointer to
            // the library, while "AUTH XOAUTH2 =" is recorded as an empty message, "=" being how
            // SMTP writes an empty initial response.
            bool have_in = sp != std::string::npos;
            if (have_in) {
                std::string enc = rest.substr(sp + 1);
                if (enc != "=" && !wire::unb64(enc, in)) {
                    io.send("501 bad base64");
                    continue;
                }
                s->client_msgs.push_back(in);
            }
            const char *out = nullptr;
            unsigned outlen = 0;
            int r = sasl_server_start(conn, s->mech.c_str(), have_in ? in.data() : nullptr,
                                      static_cast<unsigned>(in.size()), &out, &outlen);
            while (r == SASL_CONTINUE) {
                std::string ch(out ? out : "", outlen);
                s->server_msgs.push_back(ch);
                io.send("334 " + wire::b64(ch));
                if (!io.read(line)) return;
                // A lone "*" is how an SMTP client cancels the exchange; leaving the loop with an
                // error still gets it the 535 reply below.
                if (line == "*") {
                    r = SASL_BADPROT;
                    break;
                }
                if (!wire::unb64(line, in)) {
                    r = SASL_BADPROT;
                    break;
                }
                s->client_msgs.push_back(in);
                r = sasl_server_step(conn, in.data(), static_cast<unsigned>(in.size()), &out,
                                     &outlen);
            }
            s->result = r;
            // Copied, because the responder thread disposes the connection before the test reads
            // the text.
            s->detail = sasl_errdetail(conn);
            if (r == SASL_OK) {
                const void *u = nullptr;
                sasl_getprop(conn, SASL_USERNAME, &u);
                s->user = u ? static_cast<const char *>(u) : "";
                authed = true;
                io.send("235 2.7.0 Authentication successful");
            } else {
                io.send("535 5.7.8 Authentication credentials invalid");
            }
        } else if (verb == "MAIL" || verb == "RCPT") {
            io.send(authed ? "250 2.1.0 OK" : "530 5.7.0 Authentication required");
        } else if (verb == "DATA") {
            io.send("354 End data with <CR><LF>.<CR><LF>");
            while (io.read(line) && line != ".") {
            }
            // Tied to the login, so a DATA command sent without one is answered but does not count
            // as a delivery.
            s->delivered = authed;
            io.send("250 2.0.0 queued");
        } else if (verb == "QUIT") {
            io.send("221 2.0.0 bye");
            return;
        } else {
            io.send("502 5.5.2 not implemented");
        }
    }
}

class Msmtp : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override { return {"oauth"}; }

    void SetUp() override {
        // The skip leaves SetUp with listener_ still -1, which is why TearDown checks it before
        // closing.
        if (access(kMsmtp, X_OK) != 0) GTEST_SKIP() << "msmtp is not installed";
        ShipTest::SetUp();
        std::string jwks = dir_.file("keys.jwks");
        std::ofstream(jwks) << keys().jwks();
        // Issuer and audience must agree with the claims of the tokens meant to pass; the scope
        // comes back in the error challenges compared below.
        options["oauth_key_file"] = jwks;
        options["oauth_issuer"] = "https://issuer.example";
        options["oauth_audience"] = "imap.example";
        options["oauth_scope"] = "mail";
        open();

        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // sin_port stays zero, so the kernel picks a free port, and getsockname below reads back
        // which one it was.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // Listening before msmtp starts lets its connection wait in the queue even when the thread
        // has not reached accept yet.
        ASSERT_EQ(listen(listener_, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    void TearDown() override {
        if (listener_ >= 0) close(listener_);
        ShipTest::TearDown();
    }

    // msmtp sends one message with mech and token; its exit status.
    int send_mail(const std::string &mech, const std::string &token, Session *s) {
        std::string conf = dir_.file("msmtprc");
        std::string tokfile = dir_.file("token");
        std::ofstream(tokfile) << token;
        // The token reaches msmtp as the output of its password command, in the place of alice's
        // password.
        std::ofstream(conf) << "account test\nhost 127.0.0.1\nport " << port_ << "\ntls off\nauth "
                            << mech << "\nuser alice\npasswordeval cat " << tokfile
                            << "\nfrom alice@example.com\n";
        chmod(conf.c_str(), 0600);

        // The thread works on this function's locals and on *s by reference, so it has to be
        // joined before the function returns.
        std::thread responder([&] {
            // The time limit keeps join from hanging when msmtp exits without ever connecting.
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 15000) <= 0) return;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            sasl_conn_t *conn = nullptr;
            if (sasl_server_new("smtp", "host.example", nullptr, "127.0.0.1;25", "127.0.0.1;4000",
                                nullptr, 0, &conn) == SASL_OK)
                smtp_session(fd, conn, s);
            sasl_dispose(&conn);
            close(fd);
        });
        // HOME points into the temporary directory, so the configuration of whoever runs the tests
        // plays no part.
        velkor_test::Child msmtp({kMsmtp, "-C", conf, "-a", "test", "bob@example.com"},
                                 {"HOME=" + dir_.file("")});
        msmtp.write("Subject: test\r\n\r\nhello\r\n");
        // msmtp reads the message up to end of input and would keep waiting without this.
        msmtp.close_stdin();
        msmtp.drain(15000);
        int status = msmtp.wait(15000);
        // After the join the Session is complete and can be read without a lock.
        responder.join();
        log_ = msmtp.out() + msmtp.err();
        return status;
    }

    int listener_ = -1;
    int port_ = 0;
    std::string log_;
};

TEST_F(Msmtp, ValidTokensDeliverTheMessage) {
    for (const char *mech : {"oauthbearer", "xoauth2"}) {
        SCOPED_TRACE(mech);
        Session s;
        std::string token = keys().token("RS256", claims("alice"));
        EXPECT_EQ(send_mail(mech, token, &s), 0) << log_;
        EXPECT_EQ(s.result, SASL_OK) << s.detail;
        EXPECT_EQ(s.user, "alice");
        EXPECT_TRUE(s.delivered);
        ASSERT_FALSE(s.client_msgs.empty());
        EXPECT_NE(s.client_msgs[0].find("auth=Bearer " + token + "\x01\x01"), std::string::npos);
        // rfind with position 0 can match at the start alone, so this is a prefix test.
        if (std::string(mech) == "xoauth2") {
            EXPECT_EQ(s.client_msgs[0].rfind("user=alice\x01", 0), 0u);
        }
    }
}

TEST_F(Msmtp, RefusedTokensGoThroughTheErrorChallenge) {
    for (const char *mech : {"oauthbearer", "xoauth2"}) {
        SCOPED_TRACE(mech);
        Session s;
        // An expiry of 1000 seconds after the epoch lies in 1970, far beyond what a clock skew
        // allowance could cover.
        std::string expired =
            keys().token("ES256",
                         "{\"sub\":\"alice\",\"iss\":\"https://"
                         "issuer.example\",\"aud\":\"imap.example\",\"exp\":1000}");
        EXPECT_NE(send_mail(mech, expired, &s), 0) << log_;
        EXPECT_EQ(s.result, SASL_BADAUTH) << s.detail;
        EXPECT_NE(s.detail.find("token has expired"), std::string::npos) << s.detail;
        EXPECT_FALSE(s.delivered);
        // msmtp sends XOAUTH2 without an initial response (one empty
        // challenge first) and answers both error challenges with an empty
        // response rather than "\x01"; the server takes either.
        ASSERT_FALSE(s.server_msgs.empty());
        // The message with the token, then the answer to the error challenge.
        ASSERT_EQ(s.client_msgs.size(), 2u);
        EXPECT_EQ(s.client_msgs[1], "");
        if (std::string(mech) == "oauthbearer") {
            EXPECT_EQ(s.server_msgs.size(), 1u);
            EXPECT_EQ(s.client_msgs[0].rfind(
                          "n,a=alice,\x01host=127.0.0.1\x01port=" + std::to_string(port_), 0),
                      0u);
            EXPECT_EQ(s.server_msgs.back(), "{\"status\":\"invalid_token\",\"scope\":\"mail\"}");
        } else {
            // The first, empty entry is the server asking for the message that was not sent with
            // AUTH.
            EXPECT_EQ(s.server_msgs,
                      (std::vector<std::string>{
                          "", "{\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"mail\"}"}));
        }
    }
}

}  // namespace
