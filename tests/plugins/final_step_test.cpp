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
    // Data beside the outcome only where the flag gives it room (SCRAM's
    // signature); otherwise none at all.
    for (const char *mech : {"LOGIN", "CRAM-MD5"}) expect_clean_completion(mech, "alice", "");
    for (const char *mech : {"SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"})
        expect_clean_completion(mech, "alice", "v=");
}

// A step on an exchange that is over (completed, or failed) resets the
// output too, and so does a refused start.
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
    // A start on an authenticated connection is refused.
    sout = "stale";
    soutlen = 5;
    EXPECT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &sout, &soutlen), SASL_BADPARAM);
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
    // A start after the failure begins a fresh exchange: a new challenge.
    EXPECT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &sout, &soutlen), SASL_CONTINUE);
    EXPECT_NE(sout, nullptr);
    EXPECT_GT(soutlen, 0u);
}

}  // namespace
