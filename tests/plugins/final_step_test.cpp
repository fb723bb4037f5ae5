// SPDX-License-Identifier: MIT
// The server's last step through each multi-step mechanism, with and
// without SASL_SERVER_SEND_LAST, driven the way an application drives it:
// the same output variables for every call.  A step that completes hands
// out only data of its own (the outcome's data, with the flag), never what
// an earlier step returned, so a client fed what the server gave completes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ship_harness.h"

namespace {

class FinalStep : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override {
        return {"sasldb", "plain", "login", "crammd5", "scram"};
    }
};

TEST_F(FinalStep, CompletedStepHandsOutNothingStale) {
    answers = {"alice", "alice", "pencil", true};
    open();
    ASSERT_EQ(sasl_setpass(server, "alice", "pencil", 6, nullptr, 0, SASL_SET_CREATE), SASL_OK)
        << detail(server);
    for (const char *mech :
         {"LOGIN", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"}) {
        for (unsigned flags : {0u, unsigned{SASL_SERVER_SEND_LAST}}) {
            SCOPED_TRACE(std::string(mech) + (flags ? " with" : " without") + " SEND_LAST");
            sasl_dispose(&server);
            sasl_dispose(&client);
            ASSERT_EQ(sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr,
                                      flags, &server),
                      SASL_OK);
            ASSERT_EQ(sasl_client_new("imap", "host.example", nullptr, nullptr,
                                      callbacks_for(answers), flags, &client),
                      SASL_OK);
            const char *cout = nullptr, *sout = nullptr, *chosen = nullptr;
            unsigned coutlen = 0, soutlen = 0;
            int cr = sasl_client_start(client, mech, nullptr, &cout, &coutlen, &chosen);
            ASSERT_TRUE(cr == SASL_OK || cr == SASL_CONTINUE) << cr << " " << detail(client);
            int sr = sasl_server_start(server, chosen, cout, coutlen, &sout, &soutlen);
            int steps = 0;
            while (sr == SASL_CONTINUE && ++steps < 10) {
                cr = sasl_client_step(client, sout, soutlen, nullptr, &cout, &coutlen);
                ASSERT_TRUE(cr == SASL_OK || cr == SASL_CONTINUE) << cr << " " << detail(client);
                sr = sasl_server_step(server, cout, coutlen, &sout, &soutlen);
            }
            ASSERT_EQ(sr, SASL_OK) << detail(server);
            EXPECT_EQ(username(server), "alice");
            // Data beside the outcome only where the flag gives it room (SCRAM's
            // signature); otherwise none at all.
            const bool with_data = flags && std::strncmp(mech, "SCRAM", 5) == 0;
            if (!with_data) {
                EXPECT_EQ(sout, nullptr);
                EXPECT_EQ(soutlen, 0u);
                EXPECT_EQ(cr, SASL_OK) << detail(client);
                continue;
            }
            ASSERT_NE(sout, nullptr);
            EXPECT_EQ(std::string(sout, soutlen).substr(0, 2), "v=");
            EXPECT_EQ(sasl_client_step(client, sout, soutlen, nullptr, &cout, &coutlen), SASL_OK)
                << detail(client);
        }
    }
}

// A step on an exchange that is over (completed, or failed) resets the
// output too.
TEST_F(FinalStep, RefusedStepResetsTheOutput) {
    answers = {"alice", "alice", "pencil", true};
    open();
    ASSERT_EQ(sasl_setpass(server, "alice", "pencil", 6, nullptr, 0, SASL_SET_CREATE), SASL_OK);
    ASSERT_EQ(exchange("CRAM-MD5"), SASL_OK) << detail(server);
    const char *sout = "stale";
    unsigned soutlen = 5;
    EXPECT_EQ(sasl_server_step(server, "x", 1, &sout, &soutlen), SASL_FAIL);
    EXPECT_EQ(sout, nullptr);
    EXPECT_EQ(soutlen, 0u);

    new_server();
    new_client(callbacks_for({"alice", "alice", "wrong", true}));
    ASSERT_EQ(exchange("CRAM-MD5"), SASL_BADAUTH);
    sout = "stale";
    soutlen = 5;
    EXPECT_EQ(sasl_server_step(server, "x", 1, &sout, &soutlen), SASL_BADAUTH);
    EXPECT_EQ(sout, nullptr);
    EXPECT_EQ(soutlen, 0u);
    EXPECT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &sout, &soutlen), SASL_BADAUTH);
    EXPECT_EQ(sout, nullptr);
}

}  // namespace
