// SPDX-License-Identifier: MIT
// A failed exchange is over for good: after a failed start or step every
// later step on the connection fails, whatever the mechanism keeps, and no
// identity of the failed exchange can be read.  A new start on the same
// connection (as servers that keep one per client and clients that retry
// use it) begins afresh after a failed or unfinished exchange, and is
// refused after a successful one.  Failed password
// checks leave the connection's identities as they were.
#include <gtest/gtest.h>

#include <string>

#include "plugins/ship_harness.h"

namespace {

using ship::Answers;

class FailedExchange : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override {
        return {"sasldb", "plain", "login", "anonymous", "crammd5", "scram"};
    }
    void SetUp() override {
        ShipTest::SetUp();
        answers = {"", "alice", "alicepw"};
        open("example.com");
        ASSERT_EQ(sasl_setpass(server, "alice", "alicepw", 7, nullptr, 0, SASL_SET_CREATE), SASL_OK)
            << detail(server);
        ASSERT_EQ(sasl_setpass(server, "bob", "bobpw", 5, nullptr, 0, SASL_SET_CREATE), SASL_OK);
        new_server("example.com");
    }
    int start(const char *mech, const std::string &in) {
        return sasl_server_start(server, mech, in.data(), static_cast<unsigned>(in.size()), &out_,
                                 &outlen_);
    }
    int step(const std::string &in) {
        return sasl_server_step(server, in.data(), static_cast<unsigned>(in.size()), &out_,
                                &outlen_);
    }
    // Client start over list; the chosen name ("<null>" when none).
    int client_start(const char *list, std::string *chosen) {
        const char *mech = "<unset>";
        const char *out = nullptr;
        unsigned outlen = 0;
        int r = sasl_client_start(client, list, nullptr, &out, &outlen, &mech);
        *chosen = mech ? mech : "<null>";
        return r;
    }
    const char *out_ = nullptr;
    unsigned outlen_ = 0;
};

// A refused first message, then a message that alone would succeed: as a
// step it is refused, as a new start it succeeds.
TEST_F(FailedExchange, ServerRefusesStepsAfterAFailure) {
    struct Case {
        const char *name;
        const char *mech;
        std::string bad, good;
        int bad_result;
        const char *external_id;
        const char *user;  // after the new start
    } cases[] = {
        {"PLAIN wrong password", "PLAIN", std::string("\0alice\0WRONG", 12),
         std::string("\0alice\0alicepw", 14), SASL_BADAUTH, nullptr, "alice@example.com"},
        {"PLAIN refused authorisation", "PLAIN", std::string("bob\0alice\0alicepw", 17),
         std::string("\0bob\0bobpw", 10), SASL_BADAUTH, nullptr, "bob@example.com"},
        {"ANONYMOUS bad trace", "ANONYMOUS", "tim\xff", "tim", SASL_BADPROT, nullptr,
         "anonymous@example.com"},
        {"EXTERNAL authorisation id too long", "EXTERNAL", std::string(600, 'x'), "", SASL_BUFOVER,
         "alice", "alice@example.com"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        new_server("example.com");
        if (c.external_id) {
            ASSERT_EQ(sasl_setprop(server, SASL_AUTH_EXTERNAL, c.external_id), SASL_OK);
        }
        EXPECT_EQ(start(c.mech, c.bad), c.bad_result) << detail(server);
        EXPECT_EQ(username(server), "<none>");
        EXPECT_EQ(authname(server), "<none>");
        EXPECT_EQ(step(c.good), c.bad_result);
        EXPECT_EQ(detail(server), "the exchange already failed");
        EXPECT_EQ(username(server), "<none>");
        EXPECT_EQ(start(c.mech, c.good), SASL_OK) << detail(server);
        EXPECT_EQ(username(server), c.user);
        EXPECT_TRUE(log.contains("attempting server step after a failed exchange"));
    }
}

// A failure after identities were established in an earlier step (CRAM-MD5's
// answer names the user) leaves none readable.
TEST_F(FailedExchange, MultiStepFailureDropsTheIdentity) {
    ASSERT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &out_, &outlen_), SASL_CONTINUE);
    const int failed = step("alice 00000000000000000000000000000000");
    EXPECT_LT(failed, 0);
    EXPECT_EQ(username(server), "<none>");
    EXPECT_EQ(authname(server), "<none>");
    EXPECT_EQ(step("alice 00000000000000000000000000000000"), failed);
}

// SCRAM client: a wrong server signature fails the exchange for good; a
// second final message (a forged all-zero signature) is not accepted.
TEST_F(FailedExchange, ScramClientAcceptsNoSignatureAfterAWrongOne) {
    for (const char *mech : {"SCRAM-SHA-1", "SCRAM-SHA-256"}) {
        SCOPED_TRACE(mech);
        new_client(callbacks_for(answers));
        const unsigned hashlen = std::string(mech) == "SCRAM-SHA-1" ? 20 : 32;
        const char *out = nullptr;
        const char *chosen = nullptr;
        unsigned outlen = 0;
        ASSERT_EQ(sasl_client_start(client, mech, nullptr, &out, &outlen, &chosen), SASL_CONTINUE);
        std::string first(out, outlen);
        size_t r = first.find(",r=");
        ASSERT_NE(r, std::string::npos);
        std::string nonce = first.substr(r + 3);
        std::string server_first = "r=" + nonce + "srv,s=c2FsdHNhbHQ=,i=4096";
        ASSERT_EQ(
            sasl_client_step(client, server_first.data(),
                             static_cast<unsigned>(server_first.size()), nullptr, &out, &outlen),
            SASL_CONTINUE);

        std::string zeros(hashlen, '\0');
        char b64[64];
        unsigned b64len = 0;
        ASSERT_EQ(sasl_encode64(zeros.data(), hashlen, b64, sizeof b64, &b64len), SASL_OK);
        std::string forged = "v=" + std::string(b64, b64len);
        std::string wrong = forged;
        wrong[2] = 'B';
        EXPECT_EQ(sasl_client_step(client, wrong.data(), static_cast<unsigned>(wrong.size()),
                                   nullptr, &out, &outlen),
                  SASL_BADSERV);
        EXPECT_EQ(sasl_client_step(client, forged.data(), static_cast<unsigned>(forged.size()),
                                   nullptr, &out, &outlen),
                  SASL_BADSERV);
        EXPECT_NE(detail(client).find("the exchange already failed"), std::string::npos);
        EXPECT_EQ(username(client), "<none>");
    }
}

// The same latch on the client for a mechanism without state of its own.
TEST_F(FailedExchange, ClientRefusesStepsAfterAFailure) {
    const char *out = nullptr;
    const char *chosen = nullptr;
    unsigned outlen = 0;
    ASSERT_EQ(sasl_client_start(client, "ANONYMOUS", nullptr, &out, &outlen, &chosen), SASL_OK);
    new_client(callbacks_for(answers));
    ASSERT_EQ(sasl_client_start(client, "ANONYMOUS", nullptr, nullptr, nullptr, &chosen),
              SASL_CONTINUE);
    EXPECT_EQ(sasl_client_step(client, "x", 1, nullptr, &out, &outlen), SASL_BADPROT);
    EXPECT_EQ(sasl_client_step(client, nullptr, 0, nullptr, &out, &outlen), SASL_BADPROT);
    EXPECT_EQ(detail(client), "the exchange already failed");
}

// Identities after the password services.
TEST_F(FailedExchange, PasswordChecksKeepTheIdentities) {
    // Not authenticated: a failed check leaves what was there (nothing, then alice).
    EXPECT_EQ(sasl_checkpass(server, "alice", 0, "WRONG", 0), SASL_BADAUTH);
    EXPECT_EQ(username(server), "<none>");
    EXPECT_EQ(sasl_checkpass(server, "alice", 0, "alicepw", 0), SASL_OK);
    EXPECT_EQ(username(server), "alice@example.com");
    EXPECT_EQ(sasl_checkpass(server, "bob", 0, "WRONG", 0), SASL_BADAUTH);
    EXPECT_EQ(username(server), "alice@example.com");
    EXPECT_NE(sasl_user_exists(server, nullptr, nullptr, "nobody"), SASL_OK);
    EXPECT_EQ(username(server), "alice@example.com");

    // Authenticated by a mechanism: no password service changes who it is.
    new_server("example.com");
    ASSERT_EQ(start("PLAIN", std::string("\0alice\0alicepw", 14)), SASL_OK);
    EXPECT_EQ(sasl_checkpass(server, "bob", 0, "WRONG", 0), SASL_BADAUTH);
    EXPECT_EQ(username(server), "alice@example.com");
    EXPECT_EQ(sasl_checkpass(server, "bob", 0, "bobpw", 0), SASL_OK);
    EXPECT_EQ(username(server), "alice@example.com");
    EXPECT_EQ(authname(server), "alice@example.com");
    EXPECT_EQ(sasl_user_exists(server, nullptr, nullptr, "bob"), SASL_OK);
    EXPECT_EQ(username(server), "alice@example.com");
}

// Wrong password, then the right one, on the same two connections (for
// PLAIN, LOGIN and CRAM-MD5 the client's first exchange completed on its
// side; for SCRAM it failed there too).
TEST_F(FailedExchange, WrongThenRightPasswordOnOneConnection) {
    for (const char *mech :
         {"PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"}) {
        SCOPED_TRACE(mech);
        new_server("example.com");
        new_client(callbacks_for({"", "alice", "WRONG"}));
        EXPECT_LT(exchange(mech), 0);
        EXPECT_EQ(username(server), "<none>");
        callbacks_for({"", "alice", "alicepw"});
        EXPECT_EQ(exchange(mech), SASL_OK) << detail(server) << " / " << detail(client);
        EXPECT_EQ(username(server), "alice@example.com");
        EXPECT_EQ(authname(server), "alice@example.com");
    }
}

// A client that gives up in the middle of a challenge and starts another mechanism.
TEST_F(FailedExchange, CancelledExchangeThenAnotherMechanism) {
    ASSERT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &out_, &outlen_), SASL_CONTINUE);
    ASSERT_EQ(start("SCRAM-SHA-256", ""), SASL_CONTINUE);  // client-first: empty challenge
    EXPECT_EQ(start("PLAIN", std::string("\0bob\0bobpw", 10)), SASL_OK) << detail(server);
    EXPECT_EQ(username(server), "bob@example.com");
    const void *name = nullptr;
    ASSERT_EQ(sasl_getprop(server, SASL_MECHNAME, &name), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(name), "PLAIN");

    // The client side: an unfinished SCRAM exchange, then PLAIN.
    std::string chosen;
    ASSERT_EQ(client_start("SCRAM-SHA-256", &chosen), SASL_CONTINUE);
    EXPECT_EQ(client_start("PLAIN", &chosen), SASL_OK) << detail(client);
    EXPECT_EQ(chosen, "PLAIN");
    EXPECT_EQ(username(client), "alice");
}

// The retry loop of a client that drops each mechanism the server refused
// and starts again with the rest of the list.
TEST_F(FailedExchange, ClientRetriesOverTheRestOfTheList) {
    new_client(callbacks_for({"", "alice", "WRONG"}));
    std::string chosen;
    ASSERT_EQ(client_start("SCRAM-SHA-256 PLAIN", &chosen), SASL_CONTINUE);
    EXPECT_EQ(chosen, "SCRAM-SHA-256");
    // The server's refusal reaches the client as a failed step.
    const std::string bogus = "r=nonce,s=c2FsdA==,i=4096";
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_LT(sasl_client_step(client, bogus.data(), static_cast<unsigned>(bogus.size()), nullptr,
                               &out, &outlen),
              0);
    callbacks_for({"", "alice", "alicepw"});
    EXPECT_EQ(client_start("PLAIN", &chosen), SASL_OK) << detail(client);
    EXPECT_EQ(chosen, "PLAIN");
    EXPECT_EQ(username(client), "alice");

    new_client(callbacks_for({"", "alice", "alicepw"}));
    ASSERT_EQ(client_start("NOSUCH", &chosen), SASL_NOMECH);
    EXPECT_EQ(client_start("", &chosen), SASL_NOMECH);
    EXPECT_EQ(chosen, "<null>");
    EXPECT_EQ(client_start("CRAM-MD5 PLAIN", &chosen), SASL_CONTINUE);
    EXPECT_EQ(chosen, "CRAM-MD5");
}

// An authenticated connection never changes identity.
TEST_F(FailedExchange, StartAfterSuccessIsRefused) {
    ASSERT_EQ(start("PLAIN", std::string("\0alice\0alicepw", 14)), SASL_OK);
    EXPECT_EQ(start("PLAIN", std::string("\0bob\0bobpw", 10)), SASL_BADPARAM);
    EXPECT_EQ(detail(server), "the connection is already authenticated");
    EXPECT_EQ(username(server), "alice@example.com");
    EXPECT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &out_, &outlen_), SASL_BADPARAM);
    EXPECT_EQ(username(server), "alice@example.com");

    // Also while the final server data is still on its way (SCRAM's last message).
    new_server("example.com");
    EXPECT_EQ(exchange("SCRAM-SHA-256"), SASL_OK);
    EXPECT_EQ(start("PLAIN", std::string("\0bob\0bobpw", 10)), SASL_BADPARAM);
    EXPECT_EQ(username(server), "alice@example.com");

    // A client cannot tell success from a refused password: without a
    // security layer its completed exchange may be started again.
    std::string chosen;
    new_client(callbacks_for({"", "alice", "alicepw"}));
    ASSERT_EQ(client_start("PLAIN", &chosen), SASL_OK);
    callbacks_for({"", "bob", "bobpw"});
    EXPECT_EQ(client_start("PLAIN", &chosen), SASL_OK);
    EXPECT_EQ(username(client), "bob");
}

// What the first attempt found about its user is gone before the second.
TEST_F(FailedExchange, NothingOfTheFirstAttemptIsLeft) {
    put("bob", "example.com", "cn", "Bob Secret");
    const char *names[] = {"cn", nullptr};
    ASSERT_EQ(sasl_auxprop_request(server, names), SASL_OK);
    EXPECT_EQ(start("PLAIN", std::string("\0bob\0WRONG", 10)), SASL_BADAUTH);
    EXPECT_EQ(start("PLAIN", std::string("\0alice\0alicepw", 14)), SASL_OK) << detail(server);
    EXPECT_EQ(username(server), "alice@example.com");
    struct propval val[2] = {};
    ASSERT_GE(prop_getnames(sasl_auxprop_getctx(server), names, val), 0);
    EXPECT_STREQ(val[0].name, "cn");  // still requested
    EXPECT_EQ(val[0].values, nullptr);

    // A cancelled CRAM-MD5 challenge is not answered by the next start.
    new_server("example.com");
    ASSERT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &out_, &outlen_), SASL_CONTINUE);
    const std::string first(out_, outlen_);
    ASSERT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &out_, &outlen_), SASL_CONTINUE);
    EXPECT_NE(std::string(out_, outlen_), first);
}

}  // namespace
