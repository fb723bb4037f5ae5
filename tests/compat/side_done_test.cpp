// SPDX-License-Identifier: MIT
// sasl_server_done and sasl_client_done: each undoes one initialisation of
// its own side, the other side stays up, and the shared state goes with
// the last side.
#include <gtest/gtest.h>

#include <string>

#include "plugins/ship_harness.h"

namespace {

class SideDone : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override { return {"plain", "login"}; }
    static bool listed(const char *name) {
        const char **all = sasl_global_listmech();
        for (; all && *all; ++all)
            if (std::string(*all) == name) return true;
        return false;
    }
    int client_new() {
        sasl_conn_t *c = nullptr;
        int r = sasl_client_new("imap", "host.example", nullptr, nullptr, nullptr, 0, &c);
        sasl_dispose(&c);
        return r;
    }
    int server_new() {
        sasl_conn_t *s = nullptr;
        int r = sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &s);
        sasl_dispose(&s);
        return r;
    }
};

TEST_F(SideDone, EachSideOnItsOwn) {
    open();
    sasl_dispose(&server);
    sasl_dispose(&client);
    ASSERT_TRUE(listed("PLAIN"));

    EXPECT_EQ(sasl_client_done(), SASL_OK);
    EXPECT_EQ(client_new(), SASL_NOTINIT);
    EXPECT_EQ(server_new(), SASL_OK);
    EXPECT_TRUE(listed("PLAIN"));  // the server's, still loaded
    EXPECT_EQ(sasl_client_done(), SASL_NOTINIT);

    EXPECT_EQ(sasl_server_done(), SASL_OK);
    EXPECT_EQ(server_new(), SASL_NOTINIT);
    EXPECT_EQ(sasl_global_listmech(), nullptr);  // shared state released
    EXPECT_EQ(sasl_server_done(), SASL_NOTINIT);

    // And the library starts again afterwards.
    open();
    EXPECT_TRUE(listed("LOGIN"));
}

TEST_F(SideDone, CountsInitialisationsAndLeavesSaslDoneTheRest) {
    open();
    sasl_dispose(&client);
    ASSERT_EQ(sasl_client_init(nullptr), SASL_OK);  // a second time
    EXPECT_EQ(sasl_client_done(), SASL_OK);
    EXPECT_EQ(client_new(), SASL_OK);  // one initialisation left
    EXPECT_EQ(sasl_client_done(), SASL_OK);
    EXPECT_EQ(client_new(), SASL_NOTINIT);

    // sasl_done still ends what is left: here the server side.
    sasl_dispose(&server);
    sasl_done();
    EXPECT_EQ(server_new(), SASL_NOTINIT);
    EXPECT_EQ(sasl_global_listmech(), nullptr);
}

}  // namespace
