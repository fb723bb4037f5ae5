// SPDX-License-Identifier: MIT
// A client with channel-binding data picks the -PLUS form of a mechanism
// wherever the server lists it, so a binding-aware server sees no downgrade.
#include <gtest/gtest.h>

#include <string>

#include "plugins/ship_harness.h"

namespace {

// Loads only sasldb and scram, so the names choose() can return come from the SCRAM family;
// with_binding_ decides whether each new client gets channel-binding data before it starts.
class PlusChoice : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override { return {"sasldb", "scram"}; }
    // Both ends must hold the same name and bytes for a -PLUS exchange to succeed, so client and
    // server are bound through this one helper from chan_.
    void bind(sasl_conn_t *conn) {
        sasl_channel_binding_t cb{"tls-exporter", 0, static_cast<unsigned>(chan_.size()),
                                  reinterpret_cast<const unsigned char *>(chan_.data())};
        ASSERT_EQ(sasl_setprop(conn, SASL_CHANNEL_BINDING, &cb), SASL_OK);
    }
    // Uses a new client per call, so neither an earlier start nor an earlier binding affects the
    // choice. A failed start comes back as its code in angle brackets, which can't equal a
    // mechanism name and shows up in the failure message.
    std::string choose(const char *list) {
        const char *out = nullptr, *mech = nullptr;
        unsigned outlen = 0;
        new_client(callbacks_for(answers));
        if (with_binding_) bind(client);
        int r = sasl_client_start(client, list, nullptr, &out, &outlen, &mech);
        if (r != SASL_CONTINUE && r != SASL_OK) return "<" + std::to_string(r) + ">";
        return mech ? mech : "<null>";
    }
    const std::string chan_ = "exporter bytes of this channel..";
    bool with_binding_ = true;
};

TEST_F(PlusChoice, PlusFormWinsWhateverTheOrder) {
    answers = {"", "alice", "alicepw"};
    open();
    // Bound, the first -PLUS name in the list wins, even over a plain SHA-256 ahead of it (last
    // row); unbound, -PLUS names are skipped and the first plain name wins.
    const struct {
        const char *list;
        const char *bound, *unbound;
    } cases[] = {
        {"SCRAM-SHA-256 SCRAM-SHA-256-PLUS", "SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"},
        {"SCRAM-SHA-256-PLUS SCRAM-SHA-256", "SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"},
        {"SCRAM-SHA-1 SCRAM-SHA-256 SCRAM-SHA-256-PLUS", "SCRAM-SHA-256-PLUS", "SCRAM-SHA-1"},
        {"SCRAM-SHA-1 SCRAM-SHA-1-PLUS SCRAM-SHA-256 SCRAM-SHA-256-PLUS", "SCRAM-SHA-1-PLUS",
         "SCRAM-SHA-1"},
        {"SCRAM-SHA-256 SCRAM-SHA-1-PLUS", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        with_binding_ = true;
        EXPECT_EQ(choose(c.list), c.bound);
        with_binding_ = false;
        EXPECT_EQ(choose(c.list), c.unbound);
    }
}

// End to end against a server that offers both forms, plain form first.
TEST_F(PlusChoice, BindingServerAcceptsTheChoice) {
    answers = {"", "alice", "alicepw"};
    open();
    ASSERT_EQ(sasl_setpass(server, "alice", "alicepw", 7, nullptr, 0, SASL_SET_CREATE), SASL_OK);
    new_server();
    bind(server);
    const char *out = nullptr, *mech = nullptr;
    unsigned outlen = 0;
    new_client(callbacks_for(answers));
    bind(client);
    ASSERT_EQ(sasl_client_start(client, "SCRAM-SHA-256 SCRAM-SHA-256-PLUS", nullptr, &out, &outlen,
                                &mech),
              SASL_CONTINUE);
    ASSERT_STREQ(mech, "SCRAM-SHA-256-PLUS");
    // The client above has already started its exchange, so the full run needs a fresh one, bound
    // again before exchange() starts it with just the chosen name.
    new_client(callbacks_for(answers));
    bind(client);
    EXPECT_EQ(exchange(mech), SASL_OK) << detail(server) << " / " << detail(client);
    EXPECT_EQ(username(server), "alice");
}

}  // namespace
