// SPDX-License-Identifier: MIT
// GNU SASL's gsasl program as an independent SCRAM client: it speaks an
// IMAP-like logon with STARTTLS over its own TLS stack and computes its own
// channel binding.  The server here is a small IMAP-like responder on
// velkor's public calls, its binding data taken from its OpenSSL session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <velkor/sasl.h>
#include <velkor/saslutil.h>

#include "support/process.h"
#include "support/support.h"
#include "tls_peer.h"

using namespace tls_test;

namespace {

// Each case runs the gsasl program against a responder that takes one connection, then compares
// what both ends made of the logon. The test body starts serve on a thread, launches gsasl at the
// listener's port, waits for the program and joins the thread. serve answers the clear-text
// commands, switches to TLS, gives the session's binding to a SASL connection and passes base64
// messages between the two, noting its findings in a Seen. The test reads that Seen only after the
// join, so it needs no lock. The accounts and the certificate are made once and shared by the
// cases.
constexpr char kGsasl[] = "/usr/bin/gsasl";
constexpr char kRealm[] = "EXAMPLE";
constexpr char kPassword[] = "pencil";

std::string b64(const char *p, unsigned n) {
    // Four characters for each started group of three bytes, and one more for a terminating NUL: 5
    // bytes need 4 * 2 + 1 = 9. The resize below cuts the result to the length written.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    unsigned len = 0;
    if (sasl_encode64(p, n, out.data(), static_cast<unsigned>(out.size()), &len) != SASL_OK)
        return "";
    out.resize(len);
    return out;
}
bool unb64(const std::string &in, std::string *out) {
    // Decoded data is shorter than its base64 text, so the input's size plus one is room enough.
    // On failure *out is left holding scratch bytes, which is why the callers clear it.
    out->assign(in.size() + 1, '\0');
    unsigned len = 0;
    if (sasl_decode64(in.data(), static_cast<unsigned>(in.size()), out->data(),
                      static_cast<unsigned>(out->size()), &len) != SASL_OK)
        return false;
    out->resize(len);
    return true;
}

// What the server saw.
struct Seen {
    // Stays SASL_CONTINUE when the exchange reaches no verdict, which one case expects.
    int result = SASL_CONTINUE;
    std::string detail, mech, client_first, user, offered;
};

// A plain-text line from the socket before TLS.
bool plain_line(int fd, std::string *line) {
    line->clear();
    char c;
    // Reads one byte at a time so that nothing past the newline is taken: what follows the
    // STARTTLS line belongs to the TLS handshake. End of file, a read error or 4096 characters
    // without a newline give false.
    while (line->size() < 4096 && read(fd, &c, 1) == 1) {
        if (c == '\n') {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        *line += c;
    }
    return false;
}
bool plain_write(int fd, const std::string &s) {
    return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// The IMAP-like responder: greeting, CAPABILITY and STARTTLS in clear, then
// CAPABILITY (the mechanisms velkor offers on this TLS connection),
// AUTHENTICATE and LOGOUT inside TLS.
void serve(const Listener &l, const Identity &id, int tls_version, const char *cb_type,
           Seen *seen) {
    int fd = l.accept_one(20000);
    if (fd < 0) return;
    std::string line;
    bool tls = false;
    plain_write(fd, "* OK velkor test server ready\r\n");
    while (!tls && plain_line(fd, &line)) {
        std::string tag = line.substr(0, line.find(' '));
        // Skips the space only if there is one: "a1 CAPABILITY" has a tag of 2 and is cut at 3,
        // while a bare "a1" is cut at 2, its end, and gives an empty command.
        std::string cmd = line.substr(tag.size() + (tag.size() < line.size()));
        for (char &c : cmd) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (cmd == "CAPABILITY") {
            plain_write(fd,
                        "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n" + tag + " OK done\r\n");
        } else if (cmd == "STARTTLS") {
            plain_write(fd, tag + " OK begin TLS\r\n");
            // Ends the loop before another clear-text read, leaving the client's next bytes to
            // Session::server.
            tls = true;
        } else {
            plain_write(fd, tag + " BAD only CAPABILITY and STARTTLS before TLS\r\n");
        }
    }
    if (!tls) {
        close(fd);
        return;
    }
    auto s = Session::server(fd, id, tls_version);
    if (!s->ok()) return;
    const std::string binding = s->binding(cb_type);
    sasl_conn_t *conn = nullptr;
    if (sasl_server_new("imap", "localhost", kRealm, nullptr, nullptr, nullptr, 0, &conn) !=
        SASL_OK)
        return;
    // cb points into binding, which outlives conn, so the bytes stay valid for the whole exchange.
    sasl_channel_binding_t cb{cb_type, 0, static_cast<unsigned>(binding.size()),
                              reinterpret_cast<const unsigned char *>(binding.data())};
    // Has to come before sasl_listmech, since the -PLUS names are offered only on a connection
    // that has a binding.
    if (!binding.empty()) sasl_setprop(conn, SASL_CHANNEL_BINDING, &cb);
    const char *list = nullptr;
    sasl_listmech(conn, nullptr, "AUTH=", " AUTH=", "", &list, nullptr, nullptr);
    seen->offered = list ? list : "";
    while (s->read_line(&line)) {
        std::string tag = line.substr(0, line.find(' '));
        std::string rest = line.substr(tag.size() + (tag.size() < line.size()));
        std::string cmd = rest.substr(0, rest.find(' '));
        for (char &c : cmd) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (cmd == "CAPABILITY") {
            s->write_raw("* CAPABILITY IMAP4rev1 " + seen->offered + "\r\n" + tag + " OK done\r\n");
        } else if (cmd == "LOGOUT") {
            s->write_raw("* BYE\r\n" + tag + " OK bye\r\n");
            break;
        } else if (cmd == "AUTHENTICATE") {
            std::string args = rest.size() > cmd.size() ? rest.substr(cmd.size() + 1) : "";
            seen->mech = args.substr(0, args.find(' '));
            // The client may send its first message on the command line: "AUTHENTICATE
            // SCRAM-SHA-256 biws" gives the mechanism and "biws", which decodes to "n,,". Without
            // it, an empty challenge below asks for the message.
            std::string initial =
                args.size() > seen->mech.size() ? args.substr(seen->mech.size() + 1) : "";
            std::string data;
            if (initial.empty()) {
                if (!s->write_raw("+ \r\n") || !s->read_line(&initial)) break;
            }
            // In IMAP a lone "=" stands for an initial response that is present but empty. Text
            // that does not decode is passed on as empty data too, so the mechanism is what judges
            // it.
            if (initial != "=" && !unb64(initial, &data)) data.clear();
            seen->client_first = data;
            const char *out = nullptr;
            unsigned outlen = 0;
            int r = sasl_server_start(conn, seen->mech.c_str(), data.data(),
                                      static_cast<unsigned>(data.size()), &out, &outlen);
            // A lost connection or a cancel leaves this loop with r still SASL_CONTINUE; that is
            // recorded as the result and answered with NO.
            while (r == SASL_CONTINUE) {
                std::string reply;
                if (!s->write_raw("+ " + b64(out, outlen) + "\r\n") || !s->read_line(&reply)) break;
                if (reply == "*") break;  // the client cancelled
                if (!unb64(reply, &data)) data.clear();
                r = sasl_server_step(conn, data.data(), static_cast<unsigned>(data.size()), &out,
                                     &outlen);
            }
            seen->result = r;
            if (r == SASL_OK) {
                const void *user = nullptr;
                if (sasl_getprop(conn, SASL_USERNAME, &user) == SASL_OK && user)
                    seen->user = static_cast<const char *>(user);
                s->write_raw(tag + " OK AUTHENTICATE completed\r\n");
            } else {
                seen->detail = sasl_errdetail(conn);
                s->write_raw(tag + " NO AUTHENTICATE failed\r\n");
            }
        } else {
            s->write_raw(tag + " BAD unknown command\r\n");
        }
    }
    sasl_dispose(&conn);
}

struct Case {
    const char *name;
    int tls_version;
    const char *priority;  // gsasl's cipher priority string
    const char *cb_type;   // the binding the server computes
    const char *mech;      // asked of gsasl
    const char *password;
    // What the server ends with; gsasl's exit status must be zero exactly when this is SASL_OK.
    int result;
    const char *first_prefix;
    // Looked for in the server's error detail only when result is not SASL_OK.
    const char *detail_part;
    const char *extra = "";  // one more gsasl option
};
// Lets GoogleTest print the case's name in place of the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class GsaslPeer : public ::testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        // Leaves side_ null, which SetUp takes as the sign to skip each case.
        if (access(kGsasl, X_OK) != 0) return;
        side_ = new ScramServerSide("gsaslpeer", "localhost", kRealm, "alice", kPassword);
        ASSERT_TRUE(side_->ok());
        id_ = new Identity(make_identity("localhost", EVP_sha256()));
    }
    static void TearDownTestSuite() {
        delete side_;
        delete id_;
    }
    void SetUp() override {
        if (!side_) GTEST_SKIP() << kGsasl << " is not installed";
    }
    static ScramServerSide *side_;
    static Identity *id_;
};
ScramServerSide *GsaslPeer::side_ = nullptr;
Identity *GsaslPeer::id_ = nullptr;

TEST_P(GsaslPeer, ImapStarttls) {
    const Case &c = GetParam();
    Listener l;
    Seen seen;
    // The thread works on l and seen by reference, so it must be joined before this body returns.
    std::thread server([&] { serve(l, *id_, c.tls_version, c.cb_type, &seen); });
    std::vector<std::string> argv = {
        kGsasl,       "--client",    "--imap", "--starttls",          "--x509-ca-file=",
        "--verbose",  "--mechanism", c.mech,   "--authentication-id", "alice",
        "--password", c.password};
    if (*c.priority) argv.push_back(std::string("--priority=") + c.priority);
    if (*c.extra) argv.push_back(c.extra);
    argv.push_back("127.0.0.1");
    argv.push_back(std::to_string(l.port()));
    velkor_test::Child gsasl(argv);
    gsasl.close_stdin();  // no application data after the logon
    int status = gsasl.wait(30000);
    server.join();
    // Set in the environment, this shows gsasl's output for passing cases too; the trace below
    // appears only with failures.
    if (std::getenv("GSASL_PEER_SHOW"))
        std::printf("%s\n%s\n", gsasl.out().c_str(), gsasl.err().c_str());
    SCOPED_TRACE("gsasl stdout:\n" + gsasl.out() + "\ngsasl stderr:\n" + gsasl.err());
    EXPECT_NE(seen.offered.find("AUTH=SCRAM-SHA-256-PLUS"), std::string::npos) << seen.offered;
    EXPECT_EQ(seen.mech, c.mech);
    EXPECT_EQ(seen.client_first.substr(0, std::strlen(c.first_prefix)), c.first_prefix)
        << seen.client_first;
    EXPECT_EQ(seen.result, c.result) << seen.detail;
    if (c.result == SASL_OK) {
        // gsasl logs on as plain "alice"; the server reports the name with its realm,
        // "alice@EXAMPLE".
        EXPECT_EQ(seen.user, std::string("alice@") + kRealm);
        EXPECT_EQ(status, 0);
    } else {
        EXPECT_NE(seen.detail.find(c.detail_part), std::string::npos) << seen.detail;
        EXPECT_NE(status, 0);
    }
}

// The TLS 1.2 row takes TLS 1.3 out of gsasl's priorities because tls-unique is not defined for
// 1.3. In the last row --no-cb makes gsasl open with "n,,", saying it cannot bind, so the plain
// mechanism passes although -PLUS was on offer. The wrong password still binds correctly and fails
// only at the proof.
const Case kCases[] = {
    {"sha256_plus_tls13", TLS1_3_VERSION, "", "tls-exporter", "SCRAM-SHA-256-PLUS", kPassword,
     SASL_OK, "p=tls-exporter,,", ""},
    {"sha1_plus_tls13", TLS1_3_VERSION, "", "tls-exporter", "SCRAM-SHA-1-PLUS", kPassword, SASL_OK,
     "p=tls-exporter,,", ""},
    {"sha256_plus_tls12", TLS1_2_VERSION, "NORMAL:-VERS-TLS1.3", "tls-unique", "SCRAM-SHA-256-PLUS",
     kPassword, SASL_OK, "p=tls-unique,,", ""},
    {"sha256_plus_wrong_password", TLS1_3_VERSION, "", "tls-exporter", "SCRAM-SHA-256-PLUS",
     "not-pencil", SASL_BADAUTH, "p=tls-exporter,,", "incorrect proof"},
    // Asked for the plain form on a channel it can bind to while the server
    // lists -PLUS, gsasl gives up on its own before sending anything.
    {"sha256_plain_could_bind", TLS1_3_VERSION, "", "tls-exporter", "SCRAM-SHA-256", kPassword,
     SASL_CONTINUE, "", ""},
    {"sha256_plain_no_cb", TLS1_3_VERSION, "", "tls-exporter", "SCRAM-SHA-256", kPassword, SASL_OK,
     "n,,", "", "--no-cb"},
};

// The names become part of the test names, as in Imap/GsaslPeer.ImapStarttls/sha1_plus_tls13, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Imap, GsaslPeer, ::testing::ValuesIn(kCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

}  // namespace
