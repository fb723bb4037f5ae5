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
#include "support/dovecot.h"
#include "support/process.h"
#include "oauth/wire.h"

namespace {

using token_maker::claims;

// The tokens are signed with the same key set that SetUp writes out for Dovecot, so both sides
// agree.
token_maker::Keys &keys() { return token_maker::shared_keys(); }

// SetUp writes the keys and the configuration and starts the server; each login() then runs one
// complete exchange and leaves the client's result, the decoded challenges and the client's
// answers for the test to inspect.
class Dovecot : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override { return {"oauth"}; }

    void SetUp() override {
        if (access(velkor_test::Dovecot::kProgram, X_OK) != 0)
            GTEST_SKIP() << "dovecot is not installed";
        ShipTest::SetUp();
        // mkdir creates one level at a time, so parents come before their children. The levels
        // below keys/ are the client, the algorithm and the key id, with "default" standing for a
        // client or id that the token does not name.
        for (const char *d : {"keys", "keys/default", "keys/default/RS256", "keys/default/ES256"})
            mkdir(dir_.file(d).c_str(), 0755);
        std::ofstream(dir_.file("keys/default/RS256/default"))
            << token_maker::Keys::pem(keys().rsa);
        std::ofstream(dir_.file("keys/default/ES256/default")) << token_maker::Keys::pem(keys().ec);
        // Tokens are checked against the key files without asking a remote service, and the "sub"
        // claim becomes the login name. The temporary stream is closed at the end of the
        // statement, so the file is complete before Dovecot starts.
        std::ofstream(dir_.file("oauth2.conf.ext"))
            << "introspection_mode = local\nlocal_validation_key_dict = fs:posix:prefix="
            << dir_.file("keys/") << "\nusername_attribute = sub\n";
        const std::string why = dovecot_.start(
            dir_,
            "ssl = no\ndisable_plaintext_auth = no\nauth_mechanisms = oauthbearer xoauth2\n"
            "auth_verbose = yes\npassdb {\n  driver = oauth2\n  mechanisms = oauthbearer "
            "xoauth2\n  args = " +
                dir_.file("oauth2.conf.ext") + "\n}\n");
        // start() returns an empty string on success and otherwise the reason, which becomes the
        // skip message.
        if (!why.empty()) GTEST_SKIP() << why;
        port_ = dovecot_.port();
        open();
    }

    // The server works with files in dir_, so it is stopped before the base class cleans up.
    // googletest also calls TearDown after a skip in SetUp, so stop() is reached even when start()
    // was not.
    void TearDown() override {
        dovecot_.stop();
        ShipTest::TearDown();
    }

    int connect_imap() { return dovecot_.connect_imap(); }

    // One IMAP AUTHENTICATE with the velkor client; the server's tagged reply.
    std::string login(const char *mech, const std::string &token) {
        answers = {"alice", "alice", token};
        std::string remote = "127.0.0.1;" + std::to_string(port_);
        // A test may log in several times; each attempt needs a new client connection, and the
        // records of the previous one are cleared below.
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
        // The first message alone never completes the login: SASL_CONTINUE means that the client
        // still waits for the server's verdict.
        if (client_result != SASL_CONTINUE) {
            close(fd);
            return "<client start failed>";
        }
        io.send(std::string("a1 AUTHENTICATE ") + mech + " " + wire::b64(std::string(out, outlen)));
        // Ends at the first line that is not a continuation request, which stays in line as the
        // return value. A challenge that cannot be decoded also ends it, and the "+ " line
        // returned then matches neither "a1 OK" nor "a1 NO".
        while (io.read(line) && line.rfind("+ ", 0) == 0) {
            std::string ch;
            if (!wire::unb64(line.substr(2), ch)) break;
            challenges.push_back(ch);
            client_result = sasl_client_step(client, ch.data(), static_cast<unsigned>(ch.size()),
                                             nullptr, &out, &outlen);
            // The answer is sent whatever the step returned, because after an error challenge the
            // server waits for one more message before it gives its tagged reply.
            client_messages.emplace_back(out ? std::string(out, outlen) : std::string());
            io.send(wire::b64(client_messages.back()));
        }
        // Success comes without further mechanism data, so an empty step lets the client finish;
        // without it client_result would stay at SASL_CONTINUE. After a refusal the result of the
        // last challenge step is kept.
        if (line.rfind("a1 OK", 0) == 0)
            client_result = sasl_client_step(client, nullptr, 0, nullptr, &out, &outlen);
        io.send("a2 LOGOUT");
        close(fd);
        return line;
    }

    velkor_test::Dovecot dovecot_;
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
    // Keeps the header and the claims up to and including the last dot and replaces only the
    // signature. 256 bytes is the length of a signature by a 2048-bit RSA key.
    std::string forged =
        good.substr(0, good.rfind('.') + 1) + token_maker::b64url(std::string(256, 'x'));
    // The first token is properly signed, but its expiry lies 1000 seconds after the start of
    // 1970.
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
        // The client takes the status out of the JSON challenge and puts it into its own error
        // text, where the application can read it.
        EXPECT_NE(detail(client).find("status \"invalid_token\""), std::string::npos)
            << detail(client);
    }
}

}  // namespace
