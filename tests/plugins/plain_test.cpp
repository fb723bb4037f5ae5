// SPDX-License-Identifier: MIT
// The PLAIN plug-in, loaded from the build through SASL_PATH: the RFC 4616
// messages byte for byte, malformed client messages, exchanges answered by
// callbacks and by interaction records, and the password checked against
// "userPassword", against the salted secret alone and by a password daemon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/plain_secret.h"
#include "lib/fake_tallowd.h"
#include "plugins/ship_harness.h"

namespace {

using velkor_test::from_hex;
using velkor_test::read_tsv;
using velkor_test::tsv_get;

// Each test opens the library, writes any stored record it needs with put, and then either feeds
// raw bytes to the server or runs a whole client and server exchange. It then compares result
// codes, the identities each side settled on and the error detail. open comes before put and also
// leaves a server ready, so new_server is called where a test needs a further one. The fixture's
// server, client, options, interactions and asked are shared by the steps of a test, so loops
// renew or reset what the next case must not inherit.
class Plain : public ship::ShipTest {};

// Passes msg as the initial response with its explicit length, so NUL bytes inside it survive. The
// result code comes back through result and the server's output as the return value. A null output
// becomes an empty string, since a std::string must not be built from a null pointer.
std::string start_plain(sasl_conn_t *server, const std::string &msg, int *result) {
    const char *out = nullptr;
    unsigned outlen = 0;
    *result = sasl_server_start(server, "PLAIN", msg.data(), static_cast<unsigned>(msg.size()),
                                &out, &outlen);
    return out ? std::string(out, outlen) : std::string();
}

TEST_F(Plain, ClientSendsTheRfcMessages) {
    auto rows = read_tsv("plain_rfc4616.tsv");
    // Pins the row count, so that an empty or shortened table cannot let the loop pass without
    // checking anything.
    ASSERT_EQ(rows.size(), 2u);
    open();
    for (const auto &row : rows) {
        SCOPED_TRACE(tsv_get(row, "case"));
        ship::Answers a{tsv_get(row, "authzid"), tsv_get(row, "authcid"), tsv_get(row, "password")};
        new_client(callbacks_for(a));
        const char *out = nullptr;
        unsigned outlen = 0;
        const char *chosen = nullptr;
        // The null third argument offers no place for interaction records, so the callbacks must
        // answer every question. PLAIN lets the client speak first, so the whole message is
        // already here after the start call.
        ASSERT_EQ(sasl_client_start(client, "PLAIN", nullptr, &out, &outlen, &chosen), SASL_OK);
        EXPECT_STREQ(chosen, "PLAIN");
        // Built from the length, because the message has NUL separators and a C string would end
        // at the first one.
        std::string msg(out, outlen);
        EXPECT_EQ(msg, from_hex(tsv_get(row, "message_hex")));
        EXPECT_EQ(std::to_string(msg.size()), tsv_get(row, "message_len"));
    }
}

TEST_F(Plain, ServerAcceptsAndRefusesAsTheRfcSays) {
    open();
    for (const auto &row : read_tsv("plain_rfc4616.tsv")) {
        SCOPED_TRACE(tsv_get(row, "case"));
        // The password is stored under the authentication id, not the authorisation id, because
        // that is the identity whose password is checked.
        put(tsv_get(row, "authcid"), "host.example", "userPassword", tsv_get(row, "password"));
        new_server();
        int r = 0;
        std::string out = start_plain(server, from_hex(tsv_get(row, "message_hex")), &r);
        EXPECT_TRUE(out.empty());
        // Tests only for the prefix "accept", so the column may carry further words after it. Any
        // other text takes the refusal branch.
        if (tsv_get(row, "expected_server_outcome").rfind("accept", 0) == 0) {
            EXPECT_EQ(r, SASL_OK) << detail(server);
            EXPECT_EQ(username(server), tsv_get(row, "authcid"));
            EXPECT_EQ(authname(server), tsv_get(row, "authcid"));
        } else {
            // The password is right; the requested identity is what is refused.
            EXPECT_EQ(r, SASL_BADAUTH);
            // A wrong password also gives SASL_BADAUTH, so the detail text is what shows that the
            // identity check made the refusal.
            EXPECT_NE(detail(server).find("Requested identity not authenticated identity"),
                      std::string::npos)
                << detail(server);
        }
    }
}

TEST_F(Plain, MalformedMessagesAreProtocolErrors) {
    struct Case {
        // The cases below give explicit lengths because of the NUL bytes. Without its 12, the
        // second message would end after "tim".
        std::string msg;
        const char *detail;
    };
    // A message needs exactly two separators, so none and one give the same report. Three lone
    // NULs also have an empty authentication id, yet the separator count is what gets reported.
    // The empty string still passes a non-null pointer with length 0, which is a malformed message
    // and not a missing initial response.
    const Case cases[] = {
        {std::string("timtanstaaf"), "missing a NUL separator"},
        {std::string("tim\0tanstaaf", 12), "missing a NUL separator"},
        {std::string("\0\0tanstaaf", 10), "empty authentication id"},
        {std::string("zid\0\0tanstaaf", 13), "empty authentication id"},
        {std::string("\0tim\0", 5), "empty password"},
        {std::string("\0tim\0tans\0taaf", 14), "more than two NUL separators"},
        {std::string("\0\0\0", 3), "more than two NUL separators"},
        {std::string(), "missing a NUL separator"},
    };
    open();
    // The user exists with this password, so the failures come from the form of the message and
    // not from an unknown user.
    put("tim", "host.example", "userPassword", "tanstaaf");
    for (const auto &c : cases) {
        // Traced as hex because the messages contain NUL bytes.
        SCOPED_TRACE(velkor_test::to_hex(c.msg));
        new_server();
        int r = 0;
        start_plain(server, c.msg, &r);
        EXPECT_EQ(r, SASL_BADPROT);
        EXPECT_NE(detail(server).find(c.detail), std::string::npos) << detail(server);
    }
}

TEST_F(Plain, WithoutInitialResponseTheServerAsksWithAnEmptyChallenge) {
    open();
    put("tim", "host.example", "userPassword", "tanstaaf");
    const char *out = nullptr;
    // Starts at a nonzero value, so the 0 checked below must have been written by the server.
    unsigned outlen = 7;
    // A null pointer means that no initial response was sent. The server then answers
    // SASL_CONTINUE and waits for the message in the next step.
    ASSERT_EQ(sasl_server_start(server, "PLAIN", nullptr, 0, &out, &outlen), SASL_CONTINUE);
    EXPECT_EQ(outlen, 0u);
    // The length is 1 + 3 + 1 + 8 = 13: an empty authorisation id and its NUL, "tim", a NUL and
    // the password.
    std::string msg("\0tim\0tanstaaf", 13);
    EXPECT_EQ(
        sasl_server_step(server, msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen),
        SASL_OK);
    EXPECT_EQ(username(server), "tim");
}

// Callbacks and interaction records, with and without an authorisation id,
// right and wrong passwords.
TEST_F(Plain, EndToEndWithCallbacksAndInteraction) {
    struct Case {
        bool interact;
        ship::Answers a;
        // The result of the whole exchange. The client's own result is checked separately, because
        // it stays SASL_OK even when the server refuses.
        int expect;
    };
    // "tanstaaF" differs from the stored password only in the case of its last letter. A user
    // without a record gives SASL_NOUSER, while a wrong password gives SASL_BADAUTH.
    const Case cases[] = {
        {false, {"", "tim", "tanstaaf"}, SASL_OK},
        {false, {"tim", "tim", "tanstaaf"}, SASL_OK},
        {false, {"", "tim", "tanstaaF"}, SASL_BADAUTH},
        {false, {"", "nobody", "tanstaaf"}, SASL_NOUSER},
        {true, {"", "tim", "tanstaaf"}, SASL_OK},
        {true, {"tim", "tim", "tanstaaf"}, SASL_OK},
        {true, {"", "tim", "wrong"}, SASL_BADAUTH},
    };
    open();
    put("tim", "host.example", "userPassword", "tanstaaf");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.interact ? "interaction " : "callbacks ") + c.a.authid + "/" +
                     c.a.password);
        new_server();
        new_client(callbacks_for(c.a, c.interact));
        // Reset after the client is made and before the exchange, so the counts cover this case
        // alone and do not add up over the loop.
        interactions = 0;
        asked.clear();
        EXPECT_EQ(exchange("PLAIN"), c.expect) << detail(server);
        EXPECT_EQ(client_result, SASL_OK);
        // The client keeps the authentication id as its user name when the authorisation id is
        // empty, and does so for refused logins too.
        EXPECT_EQ(username(client), c.a.authid);
        if (c.expect == SASL_OK) {
            EXPECT_EQ(username(server), "tim");
        }
        // One round of questions: authorisation id, authentication id, password.
        EXPECT_EQ(interactions, c.interact ? 1 : 0);
        // The ids are recorded in both modes, so callbacks and interaction records must give the
        // same order.
        EXPECT_EQ(asked,
                  (std::vector<unsigned long>{SASL_CB_USER, SASL_CB_AUTHNAME, SASL_CB_PASS}));
    }
}

TEST_F(Plain, UserRealmQualifiesTheRecord) {
    open("EXAMPLE.ORG");
    put("tim", "EXAMPLE.ORG", "userPassword", "tanstaaf");
    // A second "tim" with another password. If the lookup fell back to this realm, the exchange
    // would fail, so success shows that the user realm chose the record.
    put("tim", "host.example", "userPassword", "other");
    answers = {"", "tim", "tanstaaf"};
    new_client(callbacks_for(answers));
    EXPECT_EQ(exchange("PLAIN"), SASL_OK) << detail(server);
    EXPECT_EQ(username(server), "tim@EXAMPLE.ORG");
}

// No plaintext on disk: sasl_setpass leaves only the salted secret, and PLAIN
// still checks the password.
TEST_F(Plain, SaltedSecretAloneChecksThePassword) {
    open();
    ASSERT_EQ(sasl_setpass(server, "tim", "tanstaaf", 8, nullptr, 0, 0), SASL_OK) << detail(server);
    EXPECT_EQ(get("tim", "host.example", "userPassword"), "<none>");
    std::string first = get("tim", "host.example", "kelsaslsecretPLAIN");
    ASSERT_EQ(first.size(), velkor::kPlainSecretLen);
    // The salt fills the first kPlainSecretSaltLen bytes, and the byte right after it is a NUL
    // separator.
    EXPECT_EQ(first[velkor::kPlainSecretSaltLen], '\0');
    // A fresh salt each time.
    ASSERT_EQ(sasl_setpass(server, "tim", "tanstaaf", 8, nullptr, 0, 0), SASL_OK);
    std::string second = get("tim", "host.example", "kelsaslsecretPLAIN");
    // Only the salt parts are compared. The password was the same both times, so a difference here
    // comes from the salt itself.
    EXPECT_NE(first.substr(0, velkor::kPlainSecretSaltLen),
              second.substr(0, velkor::kPlainSecretSaltLen));

    // One right password, then one too short, one too long and one in the wrong case, so a
    // comparison that truncates or folds case would be caught.
    for (const char *pw : {"tanstaaf", "tanstaa", "tanstaafx", "TANSTAAF"}) {
        SCOPED_TRACE(pw);
        new_server();
        new_client(callbacks_for({"", "tim", pw}));
        EXPECT_EQ(exchange("PLAIN"), std::string(pw) == "tanstaaf" ? SASL_OK : SASL_BADAUTH);
    }
}

// "tim@R1" is split into user and realm: the secret goes to tim in R1, and nothing appears under
// host.example. Disabling passes a null password with SASL_SET_DISABLE, after which neither
// mechanism's secret may remain.
TEST_F(Plain, SetpassQualifiedUserAndDisable) {
    open();
    ASSERT_EQ(sasl_setpass(server, "tim@R1", "pw", 2, nullptr, 0, 0), SASL_OK);
    EXPECT_EQ(get("tim", "R1", "kelsaslsecretPLAIN").size(), velkor::kPlainSecretLen);
    EXPECT_EQ(get("tim", "host.example", "kelsaslsecretPLAIN"), "<none>");
    ASSERT_EQ(sasl_setpass(server, "tim@R1", nullptr, 0, nullptr, 0, SASL_SET_DISABLE), SASL_OK)
        << detail(server);
    EXPECT_EQ(get("tim", "R1", "kelsaslsecretPLAIN"), "<none>");
    EXPECT_EQ(get("tim", "R1", "kelsaslsecretCRAM-MD5"), "<none>");
    // Disabling an account that has no secrets left is not a failure.
    EXPECT_EQ(sasl_setpass(server, "tim@R1", nullptr, 0, nullptr, 0, SASL_SET_DISABLE), SASL_OK)
        << detail(server);
}

TEST_F(Plain, AutoTransitionStoresTheSecretAfterALogin) {
    options["auto_transition"] = "yes";
    open();
    put("tim", "host.example", "userPassword", "tanstaaf");
    new_client(callbacks_for({"", "tim", "tanstaaf"}));
    // Checked before the exchange, so the secret found afterwards must have been written by the
    // login.
    EXPECT_EQ(get("tim", "host.example", "kelsaslsecretPLAIN"), "<none>");
    ASSERT_EQ(exchange("PLAIN"), SASL_OK) << detail(server);
    EXPECT_EQ(get("tim", "host.example", "kelsaslsecretPLAIN").size(), velkor::kPlainSecretLen);
}

// No password is stored with put, so the verdict can come only from the daemon. Each reply gets a
// daemon with its own path, which is why the options are set and the library opened again on each
// turn.
TEST_F(Plain, PasswordDaemonDecides) {
    for (const char *reply : {"OK", "NO bad password"}) {
        SCOPED_TRACE(reply);
        tallowd_test::FakeDaemon daemon({tallowd_test::answer(reply)});
        options["pwcheck_method"] = "tallowd";
        options["tallowd_path"] = daemon.path();
        open();
        new_client(callbacks_for({"", "tim", "tanstaaf"}));
        int r = exchange("PLAIN");
        auto parts = daemon.parts();
        // Guards the indexing below. The fourth part is counted but its content is not compared.
        ASSERT_EQ(parts.size(), 4u);
        EXPECT_EQ(parts[0], "tim");
        EXPECT_EQ(parts[1], "tanstaaf");
        EXPECT_EQ(parts[2], "imap");
        if (std::string(reply) == "OK") {
            EXPECT_EQ(r, SASL_OK) << detail(server);
            EXPECT_EQ(username(server), "tim");
        } else {
            EXPECT_EQ(r, SASL_BADAUTH) << detail(server);
        }
        // Closes everything while this turn's daemon still exists and before the next turn calls
        // open again.
        close_all();
    }
}

}  // namespace
