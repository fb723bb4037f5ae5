// SPDX-License-Identifier: MIT
// The OAUTHBEARER and XOAUTH2 plug-in, loaded from the build: tokens signed
// at test time with keys made by libcrypto and checked by the server against
// PEM and JWKS key files, each refusal with its error challenge, the dummy
// response and the final result; the client's messages byte for byte; the
// application's validation callback; and the message, JSON and key readers
// driven directly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "oauth/oauth_core.h"
#include "oauth/token_maker.h"
#include "plugins/ship_harness.h"

namespace {

using token_maker::claims;
using token_maker::now;

// Drives a client and a server connection against each other and compares the result codes, the
// messages in both directions and the error details. The OAuth fixture writes one key set in two
// file formats and fills in the options; a test adjusts these, calls open(), and then uses run()
// for whole exchanges or the SASL calls directly for single messages. Options changed after open()
// are followed by new_server(), so that a fresh connection meets them. The tests at the end need
// no connection and call the parsing functions on fixed input.
const std::string kChallenge =
    "{\"status\":\"invalid_token\",\"scope\":\"mail read\",\"openid-configuration\":"
    "\"https://issuer.example/.well-known/openid-configuration\"}";
// Has no openid-configuration member, although the fixture sets that option for both mechanisms.
const std::string kXoauth2Challenge =
    "{\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"mail read\"}";

token_maker::Keys &keys() { return token_maker::shared_keys(); }

// The temporary stream is closed at the end of the statement, so the whole text is in the file
// before a server opens it. Existing content is replaced.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

class OAuth : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override { return {"oauth"}; }

    // Leaves open() to the tests, so that they can change or erase options before the first server
    // exists.
    void SetUp() override {
        ShipTest::SetUp();
        jwks_ = dir_.file("keys.jwks");
        pem_ = dir_.file("keys.pem");
        write_file(jwks_, keys().jwks());
        // The PEM file holds the RSA and EC public keys and no HMAC secret, so HS256 tokens can be
        // verified with the JWKS file but not with this one.
        write_file(pem_, token_maker::Keys::pem(keys().rsa) + token_maker::Keys::pem(keys().ec));
        options["oauth_key_file"] = jwks_;
        options["oauth_issuer"] = "https://issuer.example";
        options["oauth_audience"] = "imap.example";
        options["oauth_scope"] = "mail read";
        options["oauth_openid_configuration"] =
            "https://issuer.example/.well-known/openid-configuration";
        // The order is authorisation id, authentication id, password.
        answers = {"", "alice", ""};
    }

    // One whole exchange with token as the client's password.
    int run(const char *mech, const std::string &token, const std::string &authzid = "") {
        answers.password = token;
        answers.authzid = authzid;
        new_client(callbacks_for(answers));
        client_messages.clear();
        server_messages.clear();
        return exchange(mech);
    }

    std::string jwks_, pem_;
};

// Every check of the server's own validation, with both key files.
TEST_F(OAuth, TokensAreCheckedAndRefusalsFollowTheErrorExchange) {
    const long long t = now();
    const std::string T = std::to_string(t);
    // extra is pasted in as raw JSON and must bring its own leading comma, as in ",\"nbf\":123".
    auto timed = [&](long long exp, const std::string &extra = {}) {
        return "{\"iss\":\"https://"
               "issuer.example\",\"aud\":\"imap.example\",\"sub\":\"alice\",\"exp\":" +
               std::to_string(exp) + extra + "}";
    };
    std::string good = keys().token("RS256", claims("alice"));
    std::string bad_sig = good;
    // Swapping between A and B guarantees a real change. The fifth character from the end lies
    // before the last, possibly partial base64url group, so it carries six signature bits and the
    // token still decodes; it fails at the signature and not as malformed.
    bad_sig[bad_sig.size() - 5] = bad_sig[bad_sig.size() - 5] == 'A' ? 'B' : 'A';
    // The RSA public key (as PEM text) used as an HMAC secret.
    std::string confused = keys().token("{\"alg\":\"HS256\"}", claims("alice"), "HS256",
                                        token_maker::Keys::pem(keys().rsa));
    // The 65536 bytes of padding grow by a third in base64url, to more than 87000 characters, so
    // the token is well over 64 KiB as sent.
    std::string big =
        keys().token("ES256", claims("alice", ",\"pad\":\"" + std::string(64 * 1024, 'x') + "\""));
    ASSERT_GT(big.size(), 64u * 1024);

    struct Case {
        const char *name;
        std::string keyfile;
        std::string token;
        int result;
        const char *detail;  // nullptr: success as alice
    };
    // The time cases sit on both sides of the default clock skew: expired 30 seconds ago passes
    // and 3600 seconds ago fails, and likewise for an "iat" in the future. In missing_claim, T +
    // "0" appends a digit to the current time, which makes an expiry far ahead, so the absent
    // "sub" is what gets the token refused. Each refusal has its own detail text, or shares one
    // with cases of the same kind, so a token refused for the wrong reason fails the test.
    const Case cases[] = {
        {"rs256", jwks_, good, SASL_OK, nullptr},
        {"es256", jwks_, keys().token("ES256", claims("alice")), SASL_OK, nullptr},
        {"hs256", jwks_, keys().token("HS256", claims("alice")), SASL_OK, nullptr},
        {"rs256_pem", pem_, good, SASL_OK, nullptr},
        {"es256_pem", pem_, keys().token("ES256", claims("alice")), SASL_OK, nullptr},
        {"audience_in_list", jwks_,
         keys().token("RS256",
                      "{\"iss\":\"https://issuer.example\",\"aud\":[\"x\",\"imap.example\"],"
                      "\"sub\":\"alice\",\"exp\":" +
                          std::to_string(t + 600) + "}"),
         SASL_OK, nullptr},
        {"expired_within_skew", jwks_, keys().token("RS256", timed(t - 30)), SASL_OK, nullptr},
        {"token_64k", jwks_, big, SASL_OK, nullptr},
        {"expired", jwks_, keys().token("RS256", timed(t - 3600)), SASL_BADAUTH,
         "token has expired"},
        {"not_yet_valid", jwks_,
         keys().token("HS256", timed(t + 7200, ",\"nbf\":" + std::to_string(t + 3600))),
         SASL_BADAUTH, "not valid yet"},
        {"issued_in_future", jwks_,
         keys().token("RS256", timed(t + 7200, ",\"iat\":" + std::to_string(t + 3600))),
         SASL_BADAUTH, "issued in the future"},
        {"issued_within_skew", jwks_,
         keys().token("RS256", timed(t + 7200, ",\"iat\":" + std::to_string(t + 30))), SASL_OK,
         nullptr},
        {"iat_not_a_number", jwks_, keys().token("RS256", timed(t + 7200, ",\"iat\":\"soon\"")),
         SASL_BADAUTH, "malformed"},
        // Canonicalisation would trim " alice " to alice.
        {"user_spaces_around", jwks_, keys().token("RS256", claims(" alice ")), SASL_BADAUTH,
         "white space at an end"},
        {"user_trailing_tab", jwks_, keys().token("ES256", claims("alice\\t")), SASL_BADAUTH,
         "white space at an end"},
        {"user_trailing_newline", jwks_, keys().token("HS256", claims("alice\\n")), SASL_BADAUTH,
         "white space at an end"},
        {"user_control_inside", jwks_, keys().token("RS256", claims("al\\u0001ice")), SASL_BADAUTH,
         "control character"},
        {"user_delete_inside", jwks_, keys().token("RS256", claims("al\x7fice")), SASL_BADAUTH,
         "control character"},
        {"no_expiry", jwks_,
         keys().token(
             "RS256",
             "{\"iss\":\"https://issuer.example\",\"aud\":\"imap.example\",\"sub\":\"alice\"}"),
         SASL_BADAUTH, "no expiry"},
        {"wrong_issuer", jwks_,
         keys().token("ES256",
                      "{\"iss\":\"https://"
                      "evil.example\",\"aud\":\"imap.example\",\"sub\":\"alice\",\"exp\":" +
                          std::to_string(t + 600) + "}"),
         SASL_BADAUTH, "wrong issuer"},
        {"wrong_audience", jwks_,
         keys().token("RS256",
                      "{\"iss\":\"https://"
                      "issuer.example\",\"aud\":[\"smtp.example\"],\"sub\":\"alice\",\"exp\":" +
                          std::to_string(t + 600) + "}"),
         SASL_BADAUTH, "not meant for this audience"},
        {"bad_signature", jwks_, bad_sig, SASL_BADAUTH, "signature does not verify"},
        {"hmac_other_secret", jwks_,
         keys().token("{\"alg\":\"HS256\"}", claims("alice"), "HS256", "guess"), SASL_BADAUTH,
         "signature does not verify"},
        {"alg_none", jwks_, keys().token("{\"alg\":\"none\"}", claims("alice"), "none"),
         SASL_BADAUTH, "\"alg\":\"none\""},
        {"alg_confusion", pem_, confused, SASL_BADAUTH, "no key for the token's algorithm"},
        {"alg_unsupported", jwks_, keys().token("{\"alg\":\"RS512\"}", claims("alice"), "RS256"),
         SASL_BADAUTH, "algorithm is not supported"},
        {"missing_claim", jwks_,
         keys().token(
             "RS256",
             "{\"iss\":\"https://issuer.example\",\"aud\":\"imap.example\",\"exp\":" + T + "0}"),
         SASL_BADAUTH, "lacks the user name claim"},
        {"not_a_jwt", jwks_, "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==", SASL_BADAUTH,
         "malformed"},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before new_server(), so that the new connection checks the token against this case's
        // file.
        options["oauth_key_file"] = c.keyfile;
        new_server();
        int r = run("OAUTHBEARER", c.token);
        EXPECT_EQ(r, c.result) << detail(server);
        if (!c.detail) {
            EXPECT_EQ(username(server), "alice");
            // On success the client's first message settles the exchange, and the server has
            // nothing to send.
            EXPECT_TRUE(server_messages.empty());
            continue;
        }
        ASSERT_EQ(server_messages.size(), 1u);
        // The same challenge is expected whatever the reason; what exactly was wrong shows in the
        // server's own detail, checked below.
        EXPECT_EQ(server_messages[0], kChallenge);
        ASSERT_EQ(client_messages.size(), 2u);
        // A single \x01 is the dummy response of OAUTHBEARER, which lets the server finish the
        // failed exchange.
        EXPECT_EQ(client_messages[1], "\x01");
        EXPECT_NE(detail(server).find(c.detail), std::string::npos) << detail(server);
        EXPECT_NE(detail(client).find("status \"invalid_token\""), std::string::npos)
            << detail(client);
    }
}

TEST_F(OAuth, ClientSendsTheMessageForm) {
    open();
    const std::string token = "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==";
    struct Case {
        const char *mech;
        const char *authzid;
        std::string expected;
    };
    // In the authorisation id a comma becomes =2C and an equals sign =3D, because both have a
    // meaning in the GS2 header: "a,b=c" is sent as "a=a=2Cb=3Dc,". An empty id leaves the field
    // out and gives "n,,". The XOAUTH2 form has neither header nor host and port, and names the
    // user instead.
    const Case cases[] = {
        {"OAUTHBEARER", "user@example.com",
         "n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
         "auth=Bearer " +
             token + "\x01\x01"},
        {"OAUTHBEARER", "",
         "n,,\x01host=server.example.com\x01port=143\x01"
         "auth=Bearer " +
             token + "\x01\x01"},
        {"OAUTHBEARER", "a,b=c",
         "n,a=a=2Cb=3Dc,\x01host=server.example.com\x01port=143\x01"
         "auth=Bearer " +
             token + "\x01\x01"},
        {"XOAUTH2", "",
         "user=alice\x01"
         "auth=Bearer " +
             token + "\x01\x01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        answers = {c.authzid, "alice", token};
        // The client of the previous case has to go before its pointer is overwritten below.
        sasl_dispose(&client);
        // The host value comes from the server name and the port value from the remote address,
        // hence port=143 and not the local 40000.
        ASSERT_EQ(sasl_client_new("imap", "server.example.com", "192.0.2.2;40000", "192.0.2.1;143",
                                  callbacks_for(answers), 0, &client),
                  SASL_OK);
        const char *out = nullptr, *chosen = nullptr;
        unsigned outlen = 0;
        // SASL_CONTINUE although the token is already out: the client still waits for the server's
        // verdict.
        ASSERT_EQ(sasl_client_start(client, c.mech, nullptr, &out, &outlen, &chosen),
                  SASL_CONTINUE);
        EXPECT_EQ(std::string(out, outlen), c.expected);
    }
}

TEST_F(OAuth, Xoauth2RefusalUsesItsOwnForm) {
    open();
    EXPECT_EQ(run("XOAUTH2", keys().token("HS256", claims("alice"))), SASL_OK) << detail(server);
    EXPECT_EQ(username(server), "alice");

    new_server();
    // The unsigned token has alg "none", so it is refused after the signed one above has passed
    // with the same claims.
    EXPECT_EQ(run("XOAUTH2", keys().token("{\"alg\":\"none\"}", claims("alice"), "none")),
              SASL_BADAUTH);
    ASSERT_EQ(server_messages.size(), 1u);
    EXPECT_EQ(server_messages[0], kXoauth2Challenge);
    ASSERT_EQ(client_messages.size(), 2u);
    // XOAUTH2 answers the error challenge with an empty message, where OAUTHBEARER sends \x01.
    EXPECT_EQ(client_messages[1], "");
    EXPECT_NE(detail(client).find("status \"401\""), std::string::npos) << detail(client);
}

// Without callbacks the token is the answer to the password prompt.
TEST_F(OAuth, TokenCanComeFromThePasswordPrompt) {
    open();
    answers = {"", "alice", keys().token("ES256", claims("alice"))};
    // The second argument selects prompting, so the token is handed over through an interaction
    // and not by a password callback.
    new_client(callbacks_for(answers, true));
    EXPECT_EQ(exchange("OAUTHBEARER"), SASL_OK) << detail(server);
    // One round of prompts is enough; a second would mean that the client had lost an answer or
    // asked again.
    EXPECT_EQ(interactions, 1);
    EXPECT_NE(std::find(asked.begin(), asked.end(), SASL_CB_PASS), asked.end());
    EXPECT_EQ(username(server), "alice");
}

// The token names the user; a different authorisation id goes through the
// proxy policy, which by default refuses it.  The refusal is an ordinary
// one: error challenge, the client's dummy response, then the failure.
TEST_F(OAuth, AuthorisationIdGoesThroughTheProxyPolicy) {
    open();
    std::string token = keys().token("RS256", claims("alice"));
    // Asking for the very user the token names is no proxy request and passes.
    EXPECT_EQ(run("OAUTHBEARER", token, "alice"), SASL_OK) << detail(server);
    struct Case {
        const char *mech;
        const char *authid, *authzid;
        // A reference is enough here, since it is bound to constants that live as long as the
        // program.
        const std::string &challenge;
        const char *status;
    } cases[] = {
        {"OAUTHBEARER", "alice", "bob", kChallenge, "invalid_token"},
        {"XOAUTH2", "bob", "", kXoauth2Challenge, "401"},  // user= for someone else's token
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mech);
        new_server();
        // Set on its own because run() does not touch it. In the XOAUTH2 case it goes out as
        // user=bob while the token names alice, which has the same effect as asking for bob as
        // authorisation id.
        answers.authid = c.authid;
        EXPECT_EQ(run(c.mech, token, c.authzid), SASL_BADAUTH);
        ASSERT_EQ(server_messages.size(), 1u);
        EXPECT_EQ(server_messages[0], c.challenge);
        EXPECT_NE(detail(client).find(std::string("status \"") + c.status + "\""),
                  std::string::npos)
            << detail(client);
        ASSERT_EQ(client_messages.size(), 2u);  // the token, then the dummy response
        // The token itself was good, so the detail has to come from the identity check and not
        // from the token check.
        EXPECT_NE(detail(server).find("Requested identity not authenticated identity"),
                  std::string::npos)
            << detail(server);
        // A refused proxy request must not leave the token's user behind as the logged-in name.
        EXPECT_EQ(username(server), "<none>");
    }
}

TEST_F(OAuth, UserClaimAndSkewAreOptions) {
    // Both options are in place before open(), so the first server already works with them.
    options["oauth_user_claim"] = "email";
    options["oauth_clock_skew"] = "0";
    open();
    long long t = now();
    // The token carries "sub" alice as well as the email claim, so the name checked below shows
    // which of the two was used.
    EXPECT_EQ(run("OAUTHBEARER",
                  keys().token("ES256", claims("alice", ",\"email\":\"carol@example.org\""))),
              SASL_OK)
        << detail(server);
    EXPECT_EQ(username(server), "carol@example.org");
    new_server();
    // The same 30 seconds past the expiry are accepted under the default skew in the table above;
    // with a skew of 0 they are too many.
    EXPECT_EQ(
        run("OAUTHBEARER",
            keys().token("ES256",
                         "{\"email\":\"carol@example.org\",\"iss\":\"https://issuer.example\","
                         "\"aud\":\"imap.example\",\"exp\":" +
                             std::to_string(t - 30) + "}")),
        SASL_BADAUTH);
    EXPECT_NE(detail(server).find("expired"), std::string::npos) << detail(server);
    // Without its claim the token names nobody, even with a "sub".
    new_server();
    EXPECT_EQ(run("OAUTHBEARER", keys().token("ES256", claims("alice"))), SASL_BADAUTH);

    options["oauth_clock_skew"] = "soon";
    new_server();
    // A value that is no number is a fault of the configuration and not of the token, hence
    // SASL_FAIL instead of SASL_BADAUTH, with the option named in the detail.
    EXPECT_EQ(run("OAUTHBEARER", keys().token("ES256", claims("alice"))), SASL_FAIL);
    EXPECT_NE(detail(server).find("oauth_clock_skew"), std::string::npos) << detail(server);
}

// A server that cannot check tokens fails at once with a clear detail.
TEST_F(OAuth, UnusableKeyFilesFailTheServer) {
    struct Case {
        const char *name;
        std::string content;
        const char *detail;
    };
    // A malformed RSA key spoils the whole document, while a key on the curve P-384 is passed over
    // and leads to the different complaint that no usable key is left.
    const Case cases[] = {
        {"garbage", "hello", "neither PEM nor JWKS"},
        {"bad_jwks", "{\"keys\":[{\"kty\":\"RSA\",\"n\":\"!!\",\"e\":\"AQAB\"}]}",
         "JWKS RSA key is malformed"},
        {"no_usable_key",
         "{\"keys\":[{\"kty\":\"EC\",\"crv\":\"P-384\",\"x\":\"AA\",\"y\":\"AA\"}]}",
         "no usable key"},
        {"truncated_json", "{\"keys\":[", "JWKS document is malformed"},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.file(std::string(c.name) + ".keys");
        write_file(path, c.content);
        options["oauth_key_file"] = path;
        new_server();
        EXPECT_EQ(run("OAUTHBEARER", keys().token("RS256", claims("alice"))), SASL_FAIL);
        // No challenge goes out, because the server could not judge the token and has no verdict
        // to report to the client.
        EXPECT_TRUE(server_messages.empty());
        EXPECT_NE(detail(server).find(c.detail), std::string::npos) << detail(server);
    }
}

// Whoever can change the key file can sign tokens for anyone: a key file
// others may write to, or one in (or reached through a link into) a
// directory others may write to, sticky or not, is refused and the reason
// logged; the same file kept private is used.
TEST_F(OAuth, KeyFileOthersCanChangeIsRefused) {
    open();
    const std::string token = keys().token("RS256", claims("alice"));
    // Each placement puts the same valid keys in a different spot, so the outcome depends on the
    // permissions alone.
    for (const auto &place : velkor_test::kPlacements) {
        // Receives the path that others may write to, either the file itself or a directory, for
        // the message expected below.
        std::string writable;
        const std::string file =
            velkor_test::place_file(dir_, place, "keys.jwks", keys().jwks(), &writable);
        ASSERT_FALSE(file.empty());
        // Named directly, and through a link in a private directory.
        const std::string link = dir_.file(std::string(place.name) + ".jwks");
        ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
        for (const std::string &named : {file, link}) {
            SCOPED_TRACE(named);
            options["oauth_key_file"] = named;
            // Emptied so that the reason found below was logged by this server and not by an
            // earlier round.
            log.entries.clear();
            new_server();
            if (place.trusted) {
                EXPECT_EQ(run("OAUTHBEARER", token), SASL_OK) << detail(server);
                continue;
            }
            EXPECT_EQ(run("OAUTHBEARER", token), SASL_FAIL);
            // A file others may write is named as given (a write through the link reaches it).
            const std::string why = "refusing the key file " + named + ": " +
                                    (writable == file ? named : writable) +
                                    " is writable by others";
            EXPECT_NE(detail(server).find(why), std::string::npos) << detail(server);
            EXPECT_TRUE(log.contains(why));
        }
    }
}

// Without a callback or a key file the mechanisms are not offered.
TEST_F(OAuth, UnconfiguredServerDoesNotOfferTheMechanisms) {
    open();
    // Asks the current server afresh on each call, so the same lambda serves before and after
    // new_server(). The list is copied into a string and does not depend on later calls.
    auto offered = [&] {
        const char *list = nullptr;
        EXPECT_EQ(sasl_listmech(server, nullptr, "", " ", "", &list, nullptr, nullptr), SASL_OK);
        return std::string(list ? list : "");
    };
    // Shows that the mechanisms are listed while the key file is set, so their absence below is
    // due to the erased option.
    EXPECT_NE(offered().find("OAUTHBEARER"), std::string::npos) << offered();
    EXPECT_NE(offered().find("XOAUTH2"), std::string::npos) << offered();
    options.erase("oauth_key_file");
    new_server();
    EXPECT_EQ(offered().find("OAUTHBEARER"), std::string::npos) << offered();
    EXPECT_EQ(offered().find("XOAUTH2"), std::string::npos) << offered();
    // Choosing the mechanism although it is not on the list does not help: the server refuses it
    // by name before looking at the token.
    EXPECT_EQ(run("OAUTHBEARER", keys().token("RS256", claims("alice"))), SASL_NOMECH);
}

// A changed key file is read again.
TEST_F(OAuth, KeyFileIsReloadedWhenItChanges) {
    open();
    std::string token = keys().token("HS256", claims("alice"));
    // Makes the server read the first key file, so that the later runs would notice keys kept from
    // it.
    EXPECT_EQ(run("OAUTHBEARER", token), SASL_OK) << detail(server);
    // A separate key set with its own HMAC secret, so a token signed by one set does not verify
    // with the other.
    token_maker::Keys other;
    write_file(jwks_, other.jwks() + "\n");  // another size: seen as changed even within one tick
    new_server();
    // Refusing the old token shows that the former keys are gone, and accepting the new one below
    // shows that the new keys were read.
    EXPECT_EQ(run("OAUTHBEARER", token), SASL_BADAUTH);
    new_server();
    EXPECT_EQ(run("OAUTHBEARER", other.token("HS256", claims("alice"))), SASL_OK) << detail(server);
}

// Stands in for an application's own token check and records what it was asked. It knows the
// tokens by their text: opaque-1 is accepted as carol, opaque-3 reports a failure of the check
// itself, and others are refused.
struct Validator {
    std::vector<std::string> seen;
    static int validate(sasl_conn_t *, void *context, const char *mech, const char *token,
                        unsigned len, char *user, unsigned usermax, unsigned *userlen) {
        // The callback is a plain function without an object, so the Validator comes in through
        // the context pointer registered next to it.
        auto *self = static_cast<Validator *>(context);
        self->seen.push_back(std::string(mech) + ":" + std::string(token, len));
        if (std::string(token, len) == "opaque-3")
            return SASL_FAIL;  // e.g. introspection unreachable
        if (std::string(token, len) != "opaque-1") return SASL_BADAUTH;
        std::string u = "carol";
        // Equality is refused as well: the five letters of carol need a usermax of at least six,
        // which leaves a byte for a terminator. The length goes back through userlen.
        if (u.size() >= usermax) return SASL_BUFOVER;
        std::memcpy(user, u.data(), u.size());
        *userlen = static_cast<unsigned>(u.size());
        return SASL_OK;
    }
};

TEST_F(OAuth, ApplicationCallbackValidatesInsteadOfKeys) {
    // Without a key file the callback is the one way left to check a token, so a success below
    // must come from it.
    options.erase("oauth_key_file");
    open();
    Validator v;
    // sasl_callback_ft is a generic function type, so the cast is needed here; SASL_CB_LIST_END
    // marks the end of the table.
    sasl_callback_t cbs[] = {
        {SASL_CB_OAUTH_VALIDATE, reinterpret_cast<sasl_callback_ft>(&Validator::validate), &v},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    for (const char *mech : {"OAUTHBEARER", "XOAUTH2"}) {
        SCOPED_TRACE(mech);
        for (bool good : {true, false}) {
            sasl_dispose(&server);
            // Created directly and not through new_server(), because this connection needs its own
            // callback table.
            ASSERT_EQ(
                sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, cbs, 0, &server),
                SASL_OK);
            // Has to match the name the callback returns, since XOAUTH2 sends it as the user value
            // and a different one would go to the proxy policy.
            answers.authid = "carol";
            int r = run(mech, good ? "opaque-1" : "opaque-2");
            if (good) {
                EXPECT_EQ(r, SASL_OK) << detail(server);
                EXPECT_EQ(username(server), "carol");
            } else {
                EXPECT_EQ(r, SASL_BADAUTH);
                ASSERT_EQ(server_messages.size(), 1u);
                EXPECT_NE(detail(server).find("validation callback refused the token"),
                          std::string::npos)
                    << detail(server);
            }
        }
    }
    // One entry per exchange, in order: the token is validated once, including when it is refused
    // and the exchange goes on for the dummy response.
    EXPECT_EQ(v.seen, (std::vector<std::string>{"OAUTHBEARER:opaque-1", "OAUTHBEARER:opaque-2",
                                                "XOAUTH2:opaque-1", "XOAUTH2:opaque-2"}));
    // The callback's own failure is the exchange's result, after the challenge.
    sasl_dispose(&server);
    ASSERT_EQ(sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, cbs, 0, &server),
              SASL_OK);
    // SASL_FAIL survives the challenge and the dummy response, so the application can tell a check
    // that broke down from a bad token.
    EXPECT_EQ(run("OAUTHBEARER", "opaque-3"), SASL_FAIL);
    EXPECT_EQ(server_messages.size(), 1u);
}

// Server input that is no message of the mechanism: a protocol error, no challenge.
TEST_F(OAuth, MalformedClientMessagesAreProtocolErrors) {
    open();
    struct Case {
        const char *mech;
        std::string msg;
        const char *detail;
    };
    // Many literals are split after \x01 because a hex escape takes in every hex digit that
    // follows: "\x01auth" would swallow the a. The string with a NUL inside is built with an
    // explicit length, as it would otherwise end at the NUL. The lone \x01 is right as a dummy
    // response but wrong as a first message.
    const Case cases[] = {
        {"OAUTHBEARER", "", "GS2 header"},
        {"OAUTHBEARER", "\x01", "GS2 header"},
        {"OAUTHBEARER",
         "p=tls-unique,,\x01"
         "auth=Bearer x\x01\x01",
         "channel binding"},
        {"OAUTHBEARER",
         "n,a=bad=2Xc,\x01"
         "auth=Bearer x\x01\x01",
         "malformed escape"},
        {"OAUTHBEARER",
         "n,a=,\x01"
         "auth=Bearer x\x01\x01",
         "authorization id is empty"},
        {"OAUTHBEARER", "n,,auth=Bearer x\x01\x01", "not followed by a separator"},
        {"OAUTHBEARER", "n,,\x01host=h\x01\x01", "no auth value"},
        {"OAUTHBEARER",
         "n,,\x01"
         "auth=Bearer x\x01"
         "auth=Bearer y\x01\x01",
         "two auth values"},
        {"OAUTHBEARER",
         "n,,\x01"
         "auth=Basic eDp5\x01\x01",
         "no bearer token"},
        {"OAUTHBEARER",
         "n,,\x01"
         "auth=Bearer \x01\x01",
         "no bearer token"},
        {"OAUTHBEARER",
         "n,,\x01"
         "auth=Bearer a b\x01\x01",
         "no bearer token"},
        {"OAUTHBEARER",
         "n,,\x01"
         "auth=Bearer x\x01",
         "does not end"},
        {"OAUTHBEARER",
         "n,,\x01"
         "auth=Bearer x\x01\x01z",
         "bytes after its end"},
        {"OAUTHBEARER",
         std::string("n,,\x01"
                     "auth=Bearer x\x01h\0st=1\x01\x01",
                     23),
         "malformed key"},
        {"XOAUTH2", "auth=Bearer x\x01\x01", "no user value"},
        {"XOAUTH2", "user=alice\x01\x01", "no auth value"},
        {"XOAUTH2",
         "user=\x01"
         "auth=Bearer x\x01\x01",
         "user value is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.msg));
        new_server();
        const char *out = nullptr;
        unsigned outlen = 0;
        // The bytes go straight to the server without a client. SASL_BADPROT from the first call
        // means that no challenge was offered, since that would have returned SASL_CONTINUE.
        EXPECT_EQ(sasl_server_start(server, c.mech, c.msg.data(),
                                    static_cast<unsigned>(c.msg.size()), &out, &outlen),
                  SASL_BADPROT);
        EXPECT_NE(detail(server).find(c.detail), std::string::npos) << detail(server);
    }
}

// After its error challenge the server takes only the dummy response.
TEST_F(OAuth, ServerWantsTheDummyResponseAfterItsChallenge) {
    open();
    // The signature and the other claims are in order; an expiry one second after the epoch is
    // what brings the server to its error challenge.
    std::string expired = keys().token("RS256",
                                       "{\"sub\":\"alice\",\"iss\":\"https://"
                                       "issuer.example\",\"aud\":\"imap.example\",\"exp\":1}");
    std::string msg =
        "n,,\x01"
        "auth=Bearer " +
        expired + "\x01\x01";
    const char *out = nullptr;
    unsigned outlen = 0;
    ASSERT_EQ(sasl_server_start(server, "OAUTHBEARER", msg.data(),
                                static_cast<unsigned>(msg.size()), &out, &outlen),
              SASL_CONTINUE);
    EXPECT_EQ(std::string(out, outlen), kChallenge);
    // Repeats the first message where \x01 is due. The server has to end the exchange here and not
    // start over with another token.
    EXPECT_EQ(
        sasl_server_step(server, msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen),
        SASL_BADPROT);
    EXPECT_NE(detail(server).find("dummy response"), std::string::npos) << detail(server);

    // A client that meets a challenge which is no JSON error refuses it.
    new_client(callbacks_for({"", "alice", expired}));
    const char *cout = nullptr, *chosen = nullptr;
    unsigned coutlen = 0;
    // The client has to send its token first; only then does the next input count as an answer to
    // it.
    ASSERT_EQ(sasl_client_start(client, "OAUTHBEARER", nullptr, &cout, &coutlen, &chosen),
              SASL_CONTINUE);
    EXPECT_EQ(sasl_client_step(client, "not json", 8, nullptr, &cout, &coutlen), SASL_BADPROT);
    EXPECT_NE(detail(client).find("malformed error challenge"), std::string::npos)
        << detail(client);
}

// ---- the readers, driven directly ----

TEST(OAuthJson, StrictDocumentsOnly) {
    struct Case {
        std::string doc;
        bool ok;
    };
    const Case cases[] = {
        {"{}", true},
        {" {\"a\":[1,-2.5,1e3,true,false,null,\"x\\u00e9\\ud83d\\ude00\"]} ", true},
        {"{\"a\":\"caf\xc3\xa9\"}", true},
        {"[" + std::string(15, '[') + std::string(15, ']') + "]", true},
        {std::string(17, '[') + std::string(17, ']'), false},
        {"{\"a\":1,}", false},
        {"{\"a\":01}", false},
        {"{\"a\":1.}", false},
        {"{\"a\":\"\x01\"}", false},
        {"{\"a\":\"\\x\"}", false},
        {"{\"a\":\"\\ud800\"}", false},
        {"{\"a\":\"\\udc00\"}", false},
        {"{\"a\":\"\xc0\xaf\"}", false},
        {"{\"a\":\"\xed\xa0\x80\"}", false},
        {"{\"a\":\"\xf4\x90\x80\x80\"}", false},
        {"{\"a\":tru}", false},
        {"{\"a\" 1}", false},
        {"{} {}", false},
        {"", false},
        {"{\"a\":\"unterminated}", false},
    };
    for (const Case &c : cases) {
        // Printed with escapes, because some documents contain control bytes or broken UTF-8.
        SCOPED_TRACE(::testing::PrintToString(c.doc));
        oauth::JValue root;
        EXPECT_EQ(oauth::json_parse(c.doc.data(), static_cast<unsigned>(c.doc.size()), &root),
                  c.ok);
    }
}

TEST(OAuthJson, MembersStringsAndNumbers) {
    std::string doc =
        "{\"sub\":\"a\\\"b\\u0041\",\"exp\":1700000000.9,\"d\":1,\"d\":2,\"n\":\"\\u0000\",\"e\":"
        "1e9,"
        "\"big\":123456789012345678}";
    oauth::JValue root, v;
    ASSERT_TRUE(oauth::json_parse(doc.data(), static_cast<unsigned>(doc.size()), &root));
    // json_member answers 1 for a member found once, 0 for a missing one and -1 for a name that
    // occurs twice.
    ASSERT_EQ(oauth::json_member(root, "sub", &v), 1);
    char buf[16];
    unsigned n = 0;
    ASSERT_TRUE(oauth::json_string(v, buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "a\"bA");
    EXPECT_TRUE(oauth::json_string_eq(v, "a\"bA"));
    EXPECT_FALSE(oauth::json_string_eq(v, "a\"b"));
    // The decoded value has four characters, so a buffer of four is too small: one byte more is
    // needed.
    EXPECT_FALSE(oauth::json_string(v, buf, 4, &n));  // does not fit
    long long x = 0;
    ASSERT_EQ(oauth::json_member(root, "exp", &v), 1);
    ASSERT_TRUE(oauth::json_number(v, &x));
    // The fraction is cut off and not rounded up, so 1700000000.9 gives 1700000000.
    EXPECT_EQ(x, 1700000000);
    EXPECT_EQ(oauth::json_member(root, "d", &v), -1);  // duplicates are ambiguous
    EXPECT_EQ(oauth::json_member(root, "none", &v), 0);
    ASSERT_EQ(oauth::json_member(root, "n", &v), 1);
    // A NUL inside a name would end it early wherever it is handled as a C string.
    EXPECT_FALSE(oauth::json_string(v, buf, sizeof buf, &n));  // U+0000
    ASSERT_EQ(oauth::json_member(root, "e", &v), 1);
    // The exponent form is valid JSON, and the document parsed, but it is not accepted as an
    // integer value.
    EXPECT_FALSE(oauth::json_number(v, &x));
    ASSERT_EQ(oauth::json_member(root, "big", &v), 1);
    // The 18 digits would fit a long long, yet the reader's own limit is lower, which leaves room
    // for adding to the value.
    EXPECT_FALSE(oauth::json_number(v, &x));
}

TEST(OAuthBase64url, DecodesOneEncodingPerValue) {
    struct Case {
        const char *in;
        const char *out;  // nullptr: refused
    };
    // Two characters carry 12 bits for one byte, and the four left over must be zero: Zg ends in
    // 100000 and gives f, Zh ends in 100001 and is refused. Otherwise several texts would decode
    // to the same bytes. A single character holds less than a byte, and both padding and the "+"
    // of plain base64 are refused.
    const Case cases[] = {{"", ""},        {"Zg", "f"},         {"Zm8", "fo"},
                          {"Zm9v", "foo"}, {"-_8", "\xfb\xff"}, {"Zh", nullptr},
                          {"Z", nullptr},  {"Zm9v=", nullptr},  {"Zm+v", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        unsigned char out[16];
        unsigned n = 0;
        bool ok = oauth::b64url_decode({c.in, static_cast<unsigned>(std::strlen(c.in))}, out,
                                       sizeof out, &n);
        ASSERT_EQ(ok, c.out != nullptr);
        if (ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), c.out);
        }
    }
}

TEST(OAuthMessages, ParsedFields) {
    // The other members stay null, so the parser has to manage with these three functions.
    sasl_utils_t utils{};
    utils.malloc = &malloc;
    utils.free = &free;
    utils.erasebuffer = [](char *p, unsigned n) { std::memset(p, 0, n); };
    // Packs the tolerated variations into one message: the y flag in place of n, an escaped
    // authorisation id, an unknown key, the scheme in capitals and two spaces before the token.
    // The token uses the special characters allowed in it and keeps its trailing "==".
    std::string m =
        "y,a=us=2Cer=3D,\x01host=server.example.com\x01port=143\x01other=1\x01"
        "auth=BEARER  tok.en~+/==\x01\x01";
    oauth::ClientMessage msg(&utils);
    const char *why = "";
    ASSERT_EQ(oauth::parse_oauthbearer({m.data(), static_cast<unsigned>(m.size())}, &msg, &why),
              SASL_OK)
        << why;
    EXPECT_TRUE(msg.has_authzid);
    // Compared as a C string, so the decoded id has to be terminated; =2C has become a comma and
    // =3D an equals sign.
    EXPECT_EQ(std::string(msg.authzid.data()), "us,er=");
    EXPECT_EQ(std::string(msg.host.p, msg.host.n), "server.example.com");
    EXPECT_EQ(std::string(msg.port.p, msg.port.n), "143");
    EXPECT_EQ(std::string(msg.token.p, msg.token.n), "tok.en~+/==");

    char status[32];
    std::string ch = "{\"status\":\"invalid_token\",\"scope\":\"x\"}";
    // The status is taken out of the JSON into the caller's buffer as a terminated string.
    ASSERT_TRUE(
        oauth::error_status({ch.data(), static_cast<unsigned>(ch.size())}, status, sizeof status));
    EXPECT_STREQ(status, "invalid_token");
    std::string nostatus = "{\"scope\":\"x\"}";
    // A challenge without a status is refused, although it is a valid JSON object.
    EXPECT_FALSE(oauth::error_status({nostatus.data(), static_cast<unsigned>(nostatus.size())},
                                     status, sizeof status));
}

}  // namespace
