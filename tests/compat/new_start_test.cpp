// One connection for several attempts, as servers that keep a connection per
// client (and clients that retry) use it: a start after a failed or
// unfinished exchange begins afresh, and a start after success is refused.
#include <gtest/gtest.h>

#include <string>

#include "plugins/ship_harness.h"

namespace {

using ship::Answers;

class NewStart : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override {
        return {"sasldb", "plain", "login", "crammd5", "scram"};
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
    // Client start over list; the chosen name, or "<unset>".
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

// Wrong password, then the right one, on the same server connection (the
// client's mechanism may have completed on its side: the second attempt
// has a client connection of its own).
TEST_F(NewStart, WrongThenRightPasswordOnOneConnection) {
    for (const char *mech : {"PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256"}) {
        SCOPED_TRACE(mech);
        new_server("example.com");
        new_client(callbacks_for({"", "alice", "WRONG"}));
        EXPECT_LT(exchange(mech), 0);
        EXPECT_EQ(username(server), "<none>");
        new_client(callbacks_for({"", "alice", "alicepw"}));
        EXPECT_EQ(exchange(mech), SASL_OK) << detail(server) << " / " << detail(client);
        EXPECT_EQ(username(server), "alice@example.com");
        EXPECT_EQ(authname(server), "alice@example.com");
    }
}

// A client that gives up in the middle of a challenge and starts another mechanism.
TEST_F(NewStart, CancelledExchangeThenAnotherMechanism) {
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
TEST_F(NewStart, ClientRetriesOverTheRestOfTheList) {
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
TEST_F(NewStart, StartAfterSuccessIsRefused) {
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

    std::string chosen;
    new_client(callbacks_for({"", "alice", "alicepw"}));
    ASSERT_EQ(client_start("PLAIN", &chosen), SASL_OK);
    callbacks_for({"", "bob", "bobpw"});
    EXPECT_EQ(client_start("PLAIN", &chosen), SASL_BADPARAM);
    EXPECT_EQ(detail(client), "the connection is already authenticated");
    EXPECT_EQ(username(client), "alice");
}

// What the first attempt found about its user is gone before the second.
TEST_F(NewStart, NothingOfTheFirstAttemptIsLeft) {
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
