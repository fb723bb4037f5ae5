// SPDX-License-Identifier: MIT
// The CRAM-MD5 plug-in, loaded from the build through SASL_PATH: the RFC 2195
// example on both halves (the server's challenge pinned to the example's by
// replacing the connection's challenge maker), verification against the
// plaintext password and against the stored precomputed key state alone,
// malformed responses, and exchanges answered by callbacks and by
// interaction records.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "plugins/ship_harness.h"

namespace {

using velkor_test::read_tsv;
using velkor_test::tsv_get;

std::string g_challenge;  // what pinned_mkchal hands out

int pinned_mkchal(sasl_conn_t *, char *buf, unsigned maxlen, unsigned) {
    if (g_challenge.size() >= maxlen) return 0;
    std::memcpy(buf, g_challenge.c_str(), g_challenge.size() + 1);
    return static_cast<int>(g_challenge.size());
}

class CramMd5 : public ship::ShipTest {
  protected:
    void SetUp() override {
        ship::ShipTest::SetUp();
        auto rows = read_tsv("cram_md5_rfc2195.tsv");
        ASSERT_EQ(rows.size(), 1u);
        row_ = rows[0];
    }
    std::string col(const char *name) { return tsv_get(row_, name); }

    // Pin this server connection's challenge to the example's.
    void pin_challenge() {
        g_challenge = col("challenge_text");
        const_cast<sasl_utils_t *>(server_utils())->mkchal = &pinned_mkchal;
    }

    // Start CRAM-MD5 on the server; returns the challenge.
    std::string challenge() {
        const char *out = nullptr;
        unsigned outlen = 0;
        EXPECT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &out, &outlen), SASL_CONTINUE);
        return out ? std::string(out, outlen) : std::string();
    }
    int respond(const std::string &response) {
        const char *out = nullptr;
        unsigned outlen = 0;
        return sasl_server_step(server, response.data(), static_cast<unsigned>(response.size()),
                                &out, &outlen);
    }

    std::vector<std::pair<std::string, std::string>> row_;
};

TEST_F(CramMd5, ClientAnswersTheRfcChallenge) {
    open();
    for (bool interact : {false, true}) {
        SCOPED_TRACE(interact ? "interaction" : "callbacks");
        new_client(callbacks_for({"", col("user"), col("secret")}, interact));
        const char *out = nullptr;
        unsigned outlen = 0;
        const char *chosen = nullptr;
        // Server first: nothing to send before the challenge.
        ASSERT_EQ(sasl_client_start(client, "CRAM-MD5", nullptr, &out, &outlen, &chosen),
                  SASL_CONTINUE);
        EXPECT_EQ(out, nullptr);
        std::string chal = col("challenge_text");
        sasl_interact_t *prompts = nullptr;
        int r;
        while ((r = sasl_client_step(client, chal.data(), static_cast<unsigned>(chal.size()),
                                     &prompts, &out, &outlen)) == SASL_INTERACT)
            fill(prompts);
        ASSERT_EQ(r, SASL_OK) << detail(client);
        EXPECT_EQ(std::string(out, outlen), col("response_text"));
        EXPECT_EQ(username(client), col("user"));
    }
}

// The server half checks the example's response to the example's challenge,
// from the plaintext password or from the precomputed state alone.
TEST_F(CramMd5, ServerVerifiesTheRfcResponse) {
    enum Source { kPlaintext, kPrecomputed, kPrecomputedOverWrongPlaintext };
    for (Source source : {kPlaintext, kPrecomputed, kPrecomputedOverWrongPlaintext}) {
        SCOPED_TRACE(source);
        options["sasldb_path"] = dir_.file("sasl" + std::to_string(source) + ".db");
        open();
        if (source == kPlaintext) put(col("user"), "host.example", "userPassword", col("secret"));
        if (source != kPlaintext) {
            ASSERT_EQ(sasl_setpass(server, col("user").c_str(), col("secret").c_str(),
                                   static_cast<unsigned>(col("secret").size()), nullptr, 0, 0),
                      SASL_OK);
            std::string state = get(col("user"), "host.example", "kelsaslsecretCRAM-MD5");
            EXPECT_EQ(state.size(), 32u);
            // The state is not the password in any form a reader could reuse as text.
            EXPECT_EQ(state.find(col("secret")), std::string::npos);
        }
        // The stored state wins over a plaintext password that disagrees.
        if (source == kPrecomputedOverWrongPlaintext)
            put(col("user"), "host.example", "userPassword", "not-the-secret");
        if (source == kPrecomputed) {
            EXPECT_EQ(get(col("user"), "host.example", "userPassword"), "<none>");
        }
        pin_challenge();
        EXPECT_EQ(challenge(), col("challenge_text"));
        EXPECT_EQ(respond(col("response_text")), SASL_OK) << detail(server);
        EXPECT_EQ(username(server), col("user"));
        EXPECT_EQ(authname(server), col("user"));

        // The same response with one digit changed is refused.
        new_server();
        pin_challenge();
        challenge();
        std::string bad = col("response_text");
        bad.back() = bad.back() == '0' ? '1' : '0';
        EXPECT_EQ(respond(bad), SASL_BADAUTH);
        EXPECT_NE(detail(server).find("incorrect digest response"), std::string::npos)
            << detail(server);
        close_all();
    }
}

TEST_F(CramMd5, ChallengeIsFreshAndNamesTheServer) {
    open();
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        new_server();
        std::string c = challenge();
        EXPECT_EQ(c.front(), '<');
        EXPECT_NE(c.find("@host.example>"), std::string::npos) << c;
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 8u);
}

// The challenge is made at the size of the server's name, short or long.
TEST_F(CramMd5, ChallengeHoldsAServerNameOfAnyLength) {
    open();
    for (size_t len : {size_t{1}, size_t{255}, size_t{2000}}) {
        const std::string host(len, 'h');
        sasl_dispose(&server);
        ASSERT_EQ(
            sasl_server_new("imap", host.c_str(), nullptr, nullptr, nullptr, nullptr, 0, &server),
            SASL_OK);
        const std::string c = challenge();
        ASSERT_GT(c.size(), len + 5);
        EXPECT_EQ(c.substr(c.size() - len - 2), "@" + host + ">");
    }
}

TEST_F(CramMd5, MalformedResponsesAreRefused) {
    const std::string digest = "b913a602c7eda7a495b4e6e7334d3890";
    struct Case {
        std::string response;
        int expect;
    };
    const Case cases[] = {
        {"", SASL_BADPROT},
        {"tim", SASL_BADPROT},
        {"tim" + digest, SASL_BADPROT},                          // no blank
        {"tim " + digest.substr(1), SASL_BADPROT},               // 31 digits
        {" " + digest, SASL_BADPROT},                            // no user
        {"tim " + digest + " ", SASL_BADPROT},                   // trailing blank
        {std::string("ti\0m ", 5) + digest, SASL_BADPROT},       // NUL in the user
        {std::string(1100, 'a') + " " + digest, SASL_BADPROT},   // too long
        {"tim B913A602C7EDA7A495B4E6E7334D3890", SASL_BADAUTH},  // digits must be lower case
    };
    open();
    put("tim", "host.example", "userPassword", col("secret"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.response.substr(0, 40));
        new_server();
        pin_challenge();
        challenge();
        EXPECT_EQ(respond(c.response), c.expect) << detail(server);
        if (c.expect == SASL_BADPROT) {
            EXPECT_NE(detail(server).find("CRAM-MD5 response is malformed"), std::string::npos)
                << detail(server);
        }
    }
}

TEST_F(CramMd5, UserWithoutSecretsIsRefused) {
    open();
    pin_challenge();
    challenge();
    EXPECT_EQ(respond(col("response_text")), SASL_BADAUTH);
    EXPECT_NE(detail(server).find("no CRAM-MD5 secret for the user"), std::string::npos)
        << detail(server);
}

TEST_F(CramMd5, EndToEndWithCallbacksAndInteraction) {
    struct Case {
        bool interact;
        const char *password;
        int expect;
    };
    const Case cases[] = {
        {false, "tanstaaftanstaaf", SASL_OK},
        {true, "tanstaaftanstaaf", SASL_OK},
        {false, "tanstaaftanstaa", SASL_BADAUTH},
        {true, "", SASL_BADAUTH},
    };
    open("EXAMPLE.ORG");
    ASSERT_EQ(sasl_setpass(server, "tim", "tanstaaftanstaaf", 16, nullptr, 0, 0), SASL_OK);
    EXPECT_EQ(get("tim", "EXAMPLE.ORG", "kelsaslsecretCRAM-MD5").size(), 32u);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.interact ? "interaction " : "callbacks ") + c.password);
        new_server("EXAMPLE.ORG");
        new_client(callbacks_for({"", "tim", c.password}, c.interact));
        interactions = 0;
        asked.clear();
        EXPECT_EQ(exchange("CRAM-MD5"), c.expect) << detail(server);
        EXPECT_EQ(interactions, c.interact ? 1 : 0);
        // CRAM-MD5 has no authorisation id to ask for.
        EXPECT_EQ(asked, (std::vector<unsigned long>{SASL_CB_AUTHNAME, SASL_CB_PASS}));
        if (c.expect == SASL_OK) {
            EXPECT_EQ(username(server), "tim@EXAMPLE.ORG");
        }
    }
}

TEST_F(CramMd5, DisableRemovesTheState) {
    open();
    ASSERT_EQ(sasl_setpass(server, "tim", "pw", 2, nullptr, 0, 0), SASL_OK);
    ASSERT_EQ(get("tim", "host.example", "kelsaslsecretCRAM-MD5").size(), 32u);
    ASSERT_EQ(sasl_setpass(server, "tim", nullptr, 0, nullptr, 0, SASL_SET_DISABLE), SASL_OK);
    EXPECT_EQ(get("tim", "host.example", "kelsaslsecretCRAM-MD5"), "<none>");
}

}  // namespace
