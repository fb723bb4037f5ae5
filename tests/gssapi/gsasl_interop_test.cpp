// SPDX-License-Identifier: MIT
// gsasl_interop_test.cpp -- GSSAPI and GS2-KRB5 against an independent
// implementation: GNU SASL's gsasl program as the client of our server and
// as the server of our client, over its base64 line dialogue on a pipe,
// with the realm of the test run (security layers: see below).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gssapi/realm_env.h"
#include "plugins/ship_harness.h"
#include "support/process.h"
#include "support/support.h"

namespace {

using velkor_test::Child;
using velkor_test::TempDir;

using kdc::g_env;

std::string b64(const char *data, unsigned len) {
    std::string out(len * 4 / 3 + 8, '\0');
    unsigned outlen = 0;
    EXPECT_EQ(sasl_encode64(data, len, out.data(), static_cast<unsigned>(out.size()), &outlen),
              SASL_OK);
    out.resize(outlen);
    return out;
}

std::string unb64(const std::string &text) {
    std::string out(text.size() + 4, '\0');
    unsigned outlen = 0;
    EXPECT_EQ(sasl_decode64(text.data(), static_cast<unsigned>(text.size()), out.data(),
                            static_cast<unsigned>(out.size()), &outlen),
              SASL_OK)
        << text;
    out.resize(outlen);
    return out;
}

// gsasl writes its labels to standard error; standard output carries the
// mechanism's name, then one base64 line per message, and as a server the
// identities it found and its question whether to accept them.
bool next_token(Child &peer, std::string *token) {
    std::string line;
    while (peer.read_line(line)) {
        if (line == "GSSAPI" || line == "GS2-KRB5" || line.rfind("Authzid:", 0) == 0 ||
            line.rfind("Display Name:", 0) == 0)
            continue;
        size_t q = line.find("(y/n) ");
        *token = q == std::string::npos ? line : line.substr(q + 6);
        return true;
    }
    return false;
}

struct Case {
    const char *mech;
    bool gs2;
};
std::ostream &operator<<(std::ostream &os, const Case &c) { return os << c.mech; }

class GsaslPeer : public ship::ShipTest, public ::testing::WithParamInterface<Case> {
  protected:
    std::vector<std::string> plugins() const override { return {"gssapi"}; }
    void SetUp() override {
        ShipTest::SetUp();
        g_env->realm.export_env();
        answers.authzid = "";
        open();
        if (HasFatalFailure()) return;
        sasl_security_properties_t sp{};
        sp.max_ssf = 256;
        sp.maxbufsize = 65536;
        ASSERT_EQ(sasl_setprop(server, SASL_SEC_PROPS, &sp), SASL_OK);
        ASSERT_EQ(sasl_setprop(client, SASL_SEC_PROPS, &sp), SASL_OK);
    }
    std::vector<std::string> gsasl_args(const char *side) const {
        std::vector<std::string> argv = {"/usr/bin/gsasl", side,        "-d",   "--mechanism",
                                         GetParam().mech,  "--service", "imap", "--hostname",
                                         "host.example"};
        return argv;
    }
};

// gsasl as the client, our server offering every layer: the exchange
// completes with alice's name.  gsasl's --quality-of-protection serves
// DIGEST-MD5 only: for GSSAPI it always picks, and as a server only
// offers, the plain layer, so the strength is 0 both ways.
TEST_P(GsaslPeer, TheirClientOurServer) {
    Child peer(gsasl_args("--client"));
    std::string token;
    ASSERT_TRUE(next_token(peer, &token)) << peer.out() << peer.err();
    std::string in = unb64(token);
    const char *out = nullptr;
    unsigned outlen = 0;
    int r = sasl_server_start(server, GetParam().mech, in.data(), static_cast<unsigned>(in.size()),
                              &out, &outlen);
    for (int round = 0; r == SASL_CONTINUE && round < 10; ++round) {
        peer.write(b64(out, outlen) + "\n");
        ASSERT_TRUE(next_token(peer, &token)) << peer.out() << peer.err();
        in = unb64(token);
        r = sasl_server_step(server, in.data(), static_cast<unsigned>(in.size()), &out, &outlen);
    }
    ASSERT_EQ(r, SASL_OK) << detail(server) << "\n" << peer.out() << peer.err();
    // The outcome goes to gsasl as one more (here empty) message.
    peer.write(b64(out ? out : "", outlen) + "\n");
    peer.close_stdin();
    EXPECT_EQ(peer.wait(), 0) << peer.out() << peer.err();
    EXPECT_EQ(username(server), "alice");
    const void *ssf = nullptr;
    ASSERT_EQ(sasl_getprop(server, SASL_SSF, &ssf), SASL_OK);
    EXPECT_EQ(*static_cast<const unsigned *>(ssf), 0u);
}

// gsasl as the server, our client.
TEST_P(GsaslPeer, OurClientTheirServer) {
    Child peer(gsasl_args("--server"));
    sasl_interact_t *prompts = nullptr;
    const char *out = nullptr, *chosen = nullptr;
    unsigned outlen = 0;
    int r = sasl_client_start(client, GetParam().mech, &prompts, &out, &outlen, &chosen);
    std::string token;
    // gsasl's server opens with an (empty) challenge of its own.
    ASSERT_TRUE(next_token(peer, &token)) << peer.err();
    for (int round = 0; (r == SASL_CONTINUE || r == SASL_OK) && round < 10; ++round) {
        // The client's last message makes gsasl ask whether to accept the user.
        bool last = r == SASL_OK || (round == 0 && GetParam().gs2);
        peer.write(b64(out ? out : "", outlen) + (last ? "\ny\n" : "\n"));
        if (r == SASL_OK) {
            // gsasl's server still steps once more on an empty message.
            if (!GetParam().gs2) peer.write("\n");
            break;
        }
        ASSERT_TRUE(next_token(peer, &token)) << peer.out() << peer.err();
        std::string in = unb64(token);
        r = sasl_client_step(client, in.data(), static_cast<unsigned>(in.size()), &prompts, &out,
                             &outlen);
    }
    ASSERT_EQ(r, SASL_OK) << detail(client) << "\n" << peer.out() << peer.err();
    peer.close_stdin();
    EXPECT_EQ(peer.wait(), 0) << peer.out() << peer.err();
    const void *ssf = nullptr;
    // gsasl names the principal it authenticated.
    EXPECT_NE(peer.out().find("Display Name: alice@VELKOR.TEST"), std::string::npos) << peer.out();
    ASSERT_EQ(sasl_getprop(client, SASL_SSF, &ssf), SASL_OK);
    EXPECT_EQ(*static_cast<const unsigned *>(ssf), 0u);
}

INSTANTIATE_TEST_SUITE_P(Gsasl, GsaslPeer,
                         ::testing::Values(Case{"GSSAPI", false}, Case{"GS2-KRB5", true}),
                         [](const auto &tp) {
                             return std::string(tp.param.gs2 ? "Gs2Krb5" : "Gssapi");
                         });

}  // namespace
