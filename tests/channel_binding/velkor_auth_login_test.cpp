// SPDX-License-Identifier: MIT
// velkor-auth smtp and imap as real processes.  The SMTP server is one of
// ours on the library's server side (SCRAM keys in a user database, TLS
// through OpenSSL, channel binding from its own session), run in a thread on
// a free loopback port; the IMAP server is Dovecot with a password file and
// TLS, started in a temporary directory.  Right and wrong passwords, TLS 1.3
// and 1.2 with and without binding, and an untrusted certificate.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "channel_binding/tls_peer.h"
#include "oauth/wire.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/support.h"

using velkor_test::Child;
using velkor_test::TempDir;

namespace {

// Runs the velkor-auth program as a child process and compares its exit status and output with
// what the server end recorded. In the SMTP tests an SmtpServer thread serves one connection on
// its own port, velkor_auth runs the client against that port until it exits, and the test then
// reads the server's seen record. Those tests share one user database and one certificate, made
// once for the suite; the certificate's PEM file doubles as the CA file given to the client. The
// Dovecot tests use the same client helper against a server started afresh for each test.
const char kUser[] = "alice";
const char kPassword[] = "Tls-pencil-42";

struct Outcome {
    int status;
    std::string out, err;
};

// The password goes in as a line on standard input, so it does not appear among the process
// arguments. The wait is limited to 60 seconds, and what is left of the output is collected after
// it.
Outcome velkor_auth(std::vector<std::string> args, const std::string &password) {
    args.insert(args.begin(), std::string(VELKOR_BIN_DIR) + "/velkor-auth");
    // The client's mechanisms: the built plug-ins.
    Child child(args, {std::string("SASL_PATH=") + VELKOR_PLUGIN_DIR});
    child.write(password + "\n");
    child.close_stdin();
    int status = child.wait(60000);
    child.drain(2000);
    return {status, child.out(), child.err()};
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Lines on the socket before TLS: read a byte at a time, so that nothing
// of the handshake is taken.
bool raw_line(int fd, std::string *line) {
    line->clear();
    char c;
    // End of file, an error and the ten-second receive timeout set by accept_one all end the loop,
    // and the line is then reported as failed.
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        *line += c;
    }
    return false;
}
bool raw_send(int fd, const std::string &text) {
    std::string data = text + "\r\n";
    return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// One SMTP session of the server: what it saw.
struct Seen {
    // The binding field holds the type name, such as tls-exporter, not the binding bytes. It stays
    // empty when AUTH comes without TLS, and mech stays empty when no AUTH arrives.
    std::string mech, binding, user;
    bool accepted = false;
};

class SmtpServer {
  public:
    enum Mode { kStartTls, kImplicitTls };
    SmtpServer(Mode mode, int max_version, const tls_test::Identity &id)
        : mode_(mode), max_version_(max_version), id_(id) {
        // Started in the constructor body, when the members are already built: the listener is
        // bound by then, so port() is valid at once and the client may connect before the thread
        // reaches accept.
        thread_ = std::thread([this] { serve(); });
    }
    // Waits for the session to end. If no client connects, that takes the full 30 seconds of
    // accept_one.
    ~SmtpServer() { thread_.join(); }
    int port() const { return listener_.port(); }
    Seen seen;

  private:
    void serve() {
        int fd = listener_.accept_one(30000);
        if (fd < 0) return;
        std::unique_ptr<tls_test::Session> tls;
        // Both helpers capture tls by reference and test it at each call, so the same calls move
        // from the bare socket to the TLS session once tls is assigned.
        auto send = [&](const std::string &t) {
            return tls ? tls->write_raw(t + "\r\n") : raw_send(fd, t);
        };
        auto line = [&](std::string *l) { return tls ? tls->read_line(l) : raw_line(fd, l); };
        if (mode_ == kImplicitTls) {
            // With implicit TLS the handshake comes before the greeting; with STARTTLS the
            // greeting goes out in clear.
            tls = tls_test::Session::server(fd, id_, max_version_);
            if (!tls->ok()) return;
        }
        send("220 velkor.test ESMTP");
        std::string l;
        while (line(&l)) {
            // Without a space find gives npos and the whole line is the verb: "EHLO localhost"
            // gives EHLO, and "QUIT" gives QUIT. The comparison is case-sensitive.
            std::string verb = l.substr(0, l.find(' '));
            if (verb == "EHLO") {
                send("250-velkor.test");
                // Offered only while the connection is in clear, so the list sent after the
                // upgrade leaves it out.
                if (!tls) send("250-STARTTLS");
                send("250 AUTH SCRAM-SHA-256-PLUS SCRAM-SHA-256");
            } else if (verb == "STARTTLS" && !tls) {
                // This reply must leave before tls is assigned, because the client starts its
                // handshake only after reading it in clear.
                send("220 go ahead");
                tls = tls_test::Session::server(fd, id_, max_version_);
                if (!tls->ok()) return;
            } else if (verb == "AUTH") {
                authenticate(l.substr(5), send, line, tls.get());
            } else if (verb == "QUIT") {
                send("221 bye");
                break;
            } else {
                send("502 unknown");
            }
        }
        tls.reset();
        ::close(fd);
    }

    // A template because the two helpers are lambdas, whose types have no name. It carries one
    // SASL exchange from the AUTH arguments to the final 235 or 535 reply.
    template <typename Send, typename Line>
    void authenticate(const std::string &args, Send send, Line line, tls_test::Session *tls) {
        sasl_conn_t *conn = nullptr;
        if (sasl_server_new("smtp", "localhost", "localhost", nullptr, nullptr, nullptr, 0,
                            &conn) != SASL_OK) {
            send("454 no connection");
            return;
        }
        if (tls) {
            // tls-unique is not available from TLS 1.3 on, where Session::binding returns an empty
            // string for it, so the type follows the negotiated version.
            const char *type =
                SSL_version(tls->ssl()) >= TLS1_3_VERSION ? "tls-exporter" : "tls-unique";
            std::string data = tls->binding(type);
            sasl_channel_binding_t cb{type, 0, static_cast<unsigned>(data.size()),
                                      reinterpret_cast<const unsigned char *>(data.data())};
            // Set before sasl_server_start, so that the mechanism has the binding data when it
            // handles the client's first message.
            sasl_setprop(conn, SASL_CHANNEL_BINDING, &cb);
            seen.binding = type;
        }
        size_t sp = args.find(' ');
        seen.mech = args.substr(0, sp);
        std::string in;
        const bool have_in = sp != std::string::npos;
        // A lone "=" stands for an initial response that is present but empty. It leaves in empty
        // with have_in true, so the library gets a non-null pointer and length 0; with no initial
        // response at all it gets null.
        if (have_in && args.substr(sp + 1) != "=") wire::unb64(args.substr(sp + 1), in);
        const char *out = nullptr;
        unsigned outlen = 0;
        int r = sasl_server_start(conn, seen.mech.c_str(), have_in ? in.data() : nullptr,
                                  static_cast<unsigned>(in.size()), &out, &outlen);
        while (r == SASL_CONTINUE) {
            // A null out is sent as an empty challenge, which the client still has to answer.
            send("334 " + wire::b64(std::string(out ? out : "", outlen)));
            std::string l;
            // A lost connection, the client's "*" to cancel and invalid base64 all end the
            // exchange as a protocol error, which leads to the 535 reply below.
            if (!line(&l) || l == "*" || !wire::unb64(l, in)) {
                r = SASL_BADPROT;
                break;
            }
            r = sasl_server_step(conn, in.data(), static_cast<unsigned>(in.size()), &out, &outlen);
        }
        // Recorded before the final reply is sent, because the test reads seen as soon as the
        // client has exited, possibly while this thread is still running.
        seen.accepted = r == SASL_OK;
        if (seen.accepted) {
            const void *u = nullptr;
            sasl_getprop(conn, SASL_USERNAME, &u);
            seen.user = u ? static_cast<const char *>(u) : "";
            send("235 2.7.0 accepted");
        } else {
            // The error text belongs to conn, so it is copied into the reply before sasl_dispose.
            send(std::string("535 5.7.8 ") + sasl_errdetail(conn));
        }
        sasl_dispose(&conn);
    }

    Mode mode_;
    int max_version_;
    // Held by reference, so the identity must outlive the server; the suite's shared one does.
    const tls_test::Identity &id_;
    tls_test::Listener listener_;
    std::thread thread_;
};

class VelkorAuthSmtp : public ::testing::Test {
  protected:
    // Done once for the suite because the SASL library is initialised for the whole process. The
    // realm given here has to match the one in SmtpServer::authenticate, or the user would not be
    // found.
    static void SetUpTestSuite() {
        side_ =
            new tls_test::ScramServerSide("velkorauth", "localhost", "localhost", kUser, kPassword);
        id_ = new tls_test::Identity(tls_test::make_identity("localhost", EVP_sha256()));
    }
    static void TearDownTestSuite() {
        delete side_;
        delete id_;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running without a usable database.
        ASSERT_TRUE(side_->ok());
        // The certificate is self-signed, so it can serve as its own CA file.
        ca_ = dir_.write("ca.pem", tls_test::cert_pem(*id_));
    }
    static tls_test::ScramServerSide *side_;
    static tls_test::Identity *id_;
    TempDir dir_;
    std::string ca_;
};
tls_test::ScramServerSide *VelkorAuthSmtp::side_ = nullptr;
tls_test::Identity *VelkorAuthSmtp::id_ = nullptr;

TEST_F(VelkorAuthSmtp, BindingChoosesThePlusFormOnBothTlsVersions) {
    struct Case {
        SmtpServer::Mode mode;
        const char *flag;
        int version;
        const char *binding;
    } cases[] = {
        {SmtpServer::kStartTls, "--starttls", TLS1_3_VERSION, "tls-exporter"},
        {SmtpServer::kImplicitTls, "--tls", TLS1_2_VERSION, "tls-unique"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.binding);
        // Scoped to the loop body: the destructor joins the thread before the next case starts a
        // new server.
        SmtpServer server(c.mode, c.version, *id_);
        Outcome r = velkor_auth({"smtp", "localhost:" + std::to_string(server.port()), c.flag,
                                 "--ca", ca_, "-u", kUser, "-v"},
                                kPassword);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The newline in the expected text marks the end of the value, so a longer name with the
        // same beginning would not match.
        EXPECT_TRUE(has(r.out, std::string("channel binding ") + c.binding + "\n")) << r.out;
        EXPECT_TRUE(has(r.out, "  mechanism: SCRAM-SHA-256-PLUS\n")) << r.out;
        EXPECT_EQ(server.seen.mech, "SCRAM-SHA-256-PLUS");
        EXPECT_EQ(server.seen.binding, c.binding);
        EXPECT_TRUE(server.seen.accepted);
        // The protocol lines are shown, the client's messages are not.
        EXPECT_TRUE(has(r.err, "C: AUTH SCRAM-SHA-256-PLUS <")) << r.err;
        // The first SCRAM message carries the user name as n=alice, so finding that text would
        // mean the log shows decoded client messages.
        EXPECT_FALSE(has(r.err, "n=alice")) << r.err;
        EXPECT_FALSE(has(r.out + r.err, kPassword));
    }
}

TEST_F(VelkorAuthSmtp, WithoutBindingAndWithAWrongPassword) {
    {
        SmtpServer server(SmtpServer::kStartTls, TLS1_3_VERSION, *id_);
        Outcome r = velkor_auth({"smtp", "localhost:" + std::to_string(server.port()), "--starttls",
                                 "--ca", ca_, "--no-binding", "-u", kUser, "--json"},
                                kPassword);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The server still offers the PLUS form here, so the plain mechanism name shows that
        // --no-binding changed the client's choice.
        EXPECT_TRUE(has(r.out,
                        "\"channel_binding\": \"\", \"mechanism\": \"SCRAM-SHA-256\", "
                        "\"result\": \"accepted\""))
            << r.out;
        // The client sent just the user name; the server reports it with the realm added.
        EXPECT_EQ(server.seen.user, std::string(kUser) + "@localhost");
    }
    {
        SmtpServer server(SmtpServer::kStartTls, TLS1_3_VERSION, *id_);
        Outcome r = velkor_auth({"smtp", "localhost:" + std::to_string(server.port()), "--starttls",
                                 "--ca", ca_, "-u", kUser},
                                "not-the-password");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, "login failed")) << r.out;
        // This is the server's 535 reply without its status code, so the detail text from
        // sasl_errdetail has travelled through the client to the user.
        EXPECT_TRUE(has(r.out, "  server: 5.7.8 SASL(-13): authentication failure")) << r.out;
        EXPECT_FALSE(server.seen.accepted);
    }
}

TEST_F(VelkorAuthSmtp, UntrustedCertificateIsRefusedUnlessInsecure) {
    {
        SmtpServer server(SmtpServer::kImplicitTls, TLS1_3_VERSION, *id_);
        // No --ca is given, so nothing vouches for the self-signed certificate.
        Outcome r = velkor_auth(
            {"smtp", "localhost:" + std::to_string(server.port()), "--tls", "-u", kUser},
            kPassword);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.out, "detail: the server's certificate was refused: ")) << r.out;
        // The client gave up before sending AUTH, so no credentials reached the server.
        EXPECT_TRUE(server.seen.mech.empty());
    }
    {
        SmtpServer server(SmtpServer::kImplicitTls, TLS1_3_VERSION, *id_);
        // The same call plus --insecure, so that option alone accounts for the login.
        Outcome r = velkor_auth({"smtp", "localhost:" + std::to_string(server.port()), "--tls",
                                 "--insecure", "-u", kUser},
                                kPassword);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// Dovecot as the IMAP server: a password file, STARTTLS with our
// certificate (Dovecot counts loopback as secure, so TLS is what the
// client asks for).  Skipped when Dovecot is missing or cannot start here.
class VelkorAuthDovecot : public ::testing::Test {
  protected:
    // Writes the files Dovecot needs and then starts it with a configuration that points at them.
    // A skip here also keeps the test body from running.
    void SetUp() override {
        tls_test::Identity id = tls_test::make_identity("localhost", EVP_sha256());
        ca_ = dir_.write("cert.pem", tls_test::cert_pem(id));
        dir_.write("key.pem", tls_test::key_pem(id));
        chmod(dir_.file("key.pem").c_str(), 0644);  // Dovecot reads it as its own user
        // The standard group: no parameters to generate.
        Child dh({"/usr/bin/openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                  "group:ffdhe2048", "-out", dir_.file("dh.pem")});
        if (dh.wait(30000) != 0) GTEST_SKIP() << "openssl cannot write DH parameters";
        // The {PLAIN} scheme stores the password itself, which lets Dovecot check a PLAIN login
        // and also derive the SCRAM keys from it.
        dir_.write("passwd", std::string(kUser) + ":{PLAIN}" + kPassword + "\n");
        const std::string why =
            dovecot_.start(dir_, "ssl = required\nssl_cert = <" + ca_ + "\nssl_key = <" +
                                     dir_.file("key.pem") + "\nssl_dh = <" + dir_.file("dh.pem") +
                                     "\nauth_mechanisms = plain scram-sha-256\n"
                                     "passdb {\n  driver = passwd-file\n  args = " +
                                     dir_.file("passwd") + "\n}\n");
        if (!why.empty()) GTEST_SKIP() << why;
        port_ = dovecot_.port();
    }
    TempDir dir_;
    std::string ca_;
    int port_ = 0;
    // Declared after dir_ and so destroyed before it: the server object goes away while the
    // directory with its files still exists.
    velkor_test::Dovecot dovecot_;
};

TEST_F(VelkorAuthDovecot, LogsInOverStartTls) {
    const std::string target = "localhost:" + std::to_string(port_);
    // With -m the mechanism is fixed, so each one is tried with the right password and then with a
    // wrong one against the same running server.
    for (const char *mech : {"PLAIN", "SCRAM-SHA-256"}) {
        SCOPED_TRACE(mech);
        Outcome r = velkor_auth(
            {"imap", target, "--starttls", "--ca", ca_, "-m", mech, "-u", kUser}, kPassword);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // One string across two output lines, so the TLS line must follow the login line directly.
        // Nothing here limits the version, and TLS 1.3 is the expected result.
        EXPECT_TRUE(has(r.out, "imap " + target + ": logged in\n  TLS: TLSv1.3")) << r.out;
        EXPECT_TRUE(has(r.out, std::string("  mechanism: ") + mech + "\n")) << r.out;

        r = velkor_auth({"imap", target, "--starttls", "--ca", ca_, "-m", mech, "-u", kUser},
                        "wrong");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, "login failed")) << r.out;
        // NO is IMAP's answer for a refused command, so the failure came from the server and not
        // from the connection or TLS.
        EXPECT_TRUE(has(r.out, "  server: NO ")) << r.out;
    }
}

}  // namespace
