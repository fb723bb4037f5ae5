// SPDX-License-Identifier: MIT
// Dovecot, an independent IMAP server that checks OAUTHBEARER and XOAUTH2
// tokens itself against local keys, started with its own configuration in
// a temporary directory on a free loopback port: the velkor client logs in
// with a token signed here, and a refused token goes through Dovecot's
// error challenge and the client's dummy response.  Skipped when Dovecot is
// missing or cannot start here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <velkor/saslutil.h>

#include "oauth/token_maker.h"
#include "plugins/ship_harness.h"
#include "support/process.h"
#include "oauth/wire.h"

namespace {

using token_maker::claims;

const char kDovecot[] = "/usr/sbin/dovecot";

token_maker::Keys &keys() { return token_maker::shared_keys(); }

class Dovecot : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override { return {"oauth"}; }

    void SetUp() override {
        if (access(kDovecot, X_OK) != 0) GTEST_SKIP() << "dovecot is not installed";
        ShipTest::SetUp();
        // As root Dovecot drops to its own users; otherwise it runs as us.
        std::string internal, login;
        if (geteuid() == 0) {
            if (!getpwnam("dovecot") || !getpwnam("dovenull"))
                GTEST_SKIP() << "Dovecot's users are missing";
            internal = "dovecot";
            login = "dovenull";
        } else {
            internal = login = getpwuid(geteuid())->pw_name;
        }
        const passwd *pw = getpwnam(internal.c_str());
        std::string base = dir_.file("");
        chmod(base.c_str(), 0755);  // Dovecot's users reach their sockets below it
        for (const char *d :
             {"keys", "keys/default", "keys/default/RS256", "keys/default/ES256", "home"})
            mkdir(dir_.file(d).c_str(), 0755);
        std::ofstream(dir_.file("keys/default/RS256/default"))
            << token_maker::Keys::pem(keys().rsa);
        std::ofstream(dir_.file("keys/default/ES256/default")) << token_maker::Keys::pem(keys().ec);
        std::ofstream(dir_.file("oauth2.conf.ext"))
            << "introspection_mode = local\nlocal_validation_key_dict = fs:posix:prefix="
            << dir_.file("keys/") << "\nusername_attribute = sub\n";
        port_ = velkor_test::free_tcp_port();
        conf_ = dir_.file("dovecot.conf");
        std::ofstream(conf_)
            << "protocols = imap\nlisten = 127.0.0.1\nbase_dir = " << dir_.file("run")
            << "\nstate_dir = " << dir_.file("state") << "\nlog_path = " << dir_.file("dovecot.log")
            << "\nssl = no\ndisable_plaintext_auth = no\nauth_mechanisms = oauthbearer xoauth2\n"
            << "auth_verbose = yes\nauth_failure_delay = 0\nmail_location = maildir:"
            << dir_.file("mail/%u") << "\ndefault_internal_user = " << internal
            << "\ndefault_login_user = " << login << "\nfirst_valid_uid = " << pw->pw_uid
            << "\nlast_valid_uid = 0\n"
            << "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = "
            << port_ << "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
            << "passdb {\n  driver = oauth2\n  mechanisms = oauthbearer xoauth2\n  args = "
            << dir_.file("oauth2.conf.ext")
            << "\n}\nuserdb {\n  driver = static\n  args = uid=" << pw->pw_uid
            << " gid=" << pw->pw_gid << " home=" << dir_.file("home/%u") << "\n}\n";
        dovecot_ = std::make_unique<velkor_test::Child>(
            std::vector<std::string>{kDovecot, "-F", "-c", conf_});
        for (int i = 0; i < 100 && !listening(); ++i) {
            if (dovecot_->poll_exit() != -2) break;
            usleep(100000);
        }
        if (!listening()) {
            std::ifstream logfile(dir_.file("dovecot.log"));
            std::string text((std::istreambuf_iterator<char>(logfile)),
                             std::istreambuf_iterator<char>());
            stop();
            GTEST_SKIP() << "dovecot did not start: " << dovecot_err_ << text;
        }
        open();
    }

    void TearDown() override {
        stop();
        ShipTest::TearDown();
    }

    // SIGTERM lets the master stop its own processes before it exits.
    void stop() {
        if (!dovecot_) return;
        if (dovecot_->poll_exit() == -2) {
            ::kill(dovecot_->pid(), SIGTERM);
            dovecot_->wait(10000);
        }
        dovecot_err_ = dovecot_->err();
        dovecot_.reset();
    }

    bool listening() {
        int fd = connect_imap();
        if (fd < 0) return false;
        close(fd);
        return true;
    }

    int connect_imap() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // One IMAP AUTHENTICATE with the velkor client; the server's tagged reply.
    std::string login(const char *mech, const std::string &token) {
        answers = {"alice", "alice", token};
        std::string remote = "127.0.0.1;" + std::to_string(port_);
        sasl_dispose(&client);
        EXPECT_EQ(sasl_client_new("imap", "localhost", nullptr, remote.c_str(),
                                  callbacks_for(answers), 0, &client),
                  SASL_OK);
        challenges.clear();
        client_messages.clear();
        int fd = connect_imap();
        if (fd < 0) return "<no connection>";
        wire::Lines io(fd);
        std::string line;
        io.read(line);  // greeting
        const char *out = nullptr, *chosen = nullptr;
        unsigned outlen = 0;
        client_result = sasl_client_start(client, mech, nullptr, &out, &outlen, &chosen);
        if (client_result != SASL_CONTINUE) {
            close(fd);
            return "<client start failed>";
        }
        io.send(std::string("a1 AUTHENTICATE ") + mech + " " + wire::b64(std::string(out, outlen)));
        while (io.read(line) && line.rfind("+ ", 0) == 0) {
            std::string ch;
            if (!wire::unb64(line.substr(2), ch)) break;
            challenges.push_back(ch);
            client_result = sasl_client_step(client, ch.data(), static_cast<unsigned>(ch.size()),
                                             nullptr, &out, &outlen);
            client_messages.emplace_back(out ? std::string(out, outlen) : std::string());
            io.send(wire::b64(client_messages.back()));
        }
        if (line.rfind("a1 OK", 0) == 0)
            client_result = sasl_client_step(client, nullptr, 0, nullptr, &out, &outlen);
        io.send("a2 LOGOUT");
        close(fd);
        return line;
    }

    std::unique_ptr<velkor_test::Child> dovecot_;
    std::string dovecot_err_, conf_;
    int port_ = 0;
    std::vector<std::string> challenges;
};

TEST_F(Dovecot, ValidTokensLogIn) {
    for (const char *mech : {"OAUTHBEARER", "XOAUTH2"}) {
        for (const char *alg : {"RS256", "ES256"}) {
            SCOPED_TRACE(std::string(mech) + " " + alg);
            std::string reply = login(mech, keys().token(alg, claims("alice")));
            EXPECT_EQ(reply.rfind("a1 OK", 0), 0u) << reply;
            EXPECT_EQ(client_result, SASL_OK) << detail(client);
            EXPECT_TRUE(challenges.empty());
        }
    }
}

TEST_F(Dovecot, RefusedTokensEndWithTheDummyResponse) {
    std::string good = keys().token("RS256", claims("alice"));
    std::string forged =
        good.substr(0, good.rfind('.') + 1) + token_maker::b64url(std::string(256, 'x'));
    const std::string refused[] = {
        keys().token("RS256", "{\"sub\":\"alice\",\"exp\":1000}"),  // expired
        forged,
    };
    for (const std::string &token : refused) {
        std::string reply = login("OAUTHBEARER", token);
        EXPECT_EQ(reply.rfind("a1 NO", 0), 0u) << reply;
        ASSERT_EQ(challenges.size(), 1u);
        EXPECT_NE(challenges[0].find("\"status\":\"invalid_token\""), std::string::npos)
            << challenges[0];
        ASSERT_EQ(client_messages.size(), 1u);
        EXPECT_EQ(client_messages[0], "\x01");
        EXPECT_NE(detail(client).find("status \"invalid_token\""), std::string::npos)
            << detail(client);
    }
}

}  // namespace
