// SPDX-License-Identifier: MIT
// Stored passwords as the user database holds them, seen through the
// public calls and every shipped mechanism: an empty stored password
// authenticates no one, a stored value is compared over its whole length
// (a NUL inside it is not its end), a password whose given length holds
// a NUL is refused before anything is checked or written, and a database
// that cannot be read is reported as such.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/md5.h"
#include "internal/verifiers.h"
#include "ship_harness.h"

namespace {

using namespace std::string_literals;

const char *const kMechs[] = {"PLAIN",       "LOGIN",         "CRAM-MD5",
                              "SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"};

// The APOP response "user digest" for a password.
std::string apop_response(const std::string &user, const std::string &challenge,
                          const std::string &password) {
    MD5_CTX ctx;
    unsigned char digest[16];
    velkor::MD5Init(&ctx);
    velkor::MD5Update(&ctx, reinterpret_cast<const unsigned char *>(challenge.data()),
                      static_cast<unsigned>(challenge.size()));
    velkor::MD5Update(&ctx, reinterpret_cast<const unsigned char *>(password.data()),
                      static_cast<unsigned>(password.size()));
    velkor::MD5Final(digest, &ctx);
    std::string out = user + " ";
    char hex[3];
    for (unsigned char b : digest) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

class StoredValues : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override {
        return {"sasldb", "plain", "login", "crammd5", "scram"};
    }
    void SetUp() override {
        ship::ShipTest::SetUp();
        open();
    }
    int login(const char *mech, const std::string &user, const std::string &password) {
        answers = {user, user, password, true};
        new_server();
        new_client(callbacks_for(answers));
        return exchange(mech);
    }
    int checkpass(const std::string &user, const std::string &password) {
        return sasl_checkpass(server, user.c_str(), 0, password.c_str(),
                              static_cast<unsigned>(password.size()));
    }
    int apop(const std::string &user, const std::string &password) {
        const std::string challenge = "<1896.697170952@host.example>";
        const std::string response = apop_response(user, challenge, password);
        return sasl_checkapop(server, challenge.c_str(), 0, response.c_str(), 0);
    }
};

// An empty userPassword record is a user with no usable password: no
// mechanism, no check and no APOP digest accepts anything for it.
TEST_F(StoredValues, EmptyStoredPasswordAuthenticatesNoOne) {
    put("erin", "host.example", "userPassword", "");
    EXPECT_EQ(checkpass("erin", ""), SASL_BADAUTH) << detail(server);
    EXPECT_EQ(checkpass("erin", "x"), SASL_BADAUTH);
    EXPECT_EQ(apop("erin", ""), SASL_BADAUTH);
    EXPECT_EQ(sasl_user_exists(server, nullptr, nullptr, "erin"), SASL_OK);
    for (const char *mech : kMechs) {
        SCOPED_TRACE(mech);
        EXPECT_NE(login(mech, "erin", ""), SASL_OK);
        EXPECT_NE(login(mech, "erin", "x"), SASL_OK);
    }
    // Nor does a salted secret made from the empty password accept it.
    sasl_secret_t *of_nothing = nullptr;
    ASSERT_EQ(_sasl_make_plain_secret("0123456789abcdef", "", 0, &of_nothing), SASL_OK);
    put("frank", "host.example", "kelsaslsecretPLAIN",
        std::string(reinterpret_cast<const char *>(of_nothing->data), of_nothing->len));
    std::free(of_nothing);
    EXPECT_EQ(checkpass("frank", ""), SASL_BADAUTH);
    EXPECT_EQ(checkpass("frank", "x"), SASL_BADAUTH);

    // An empty mechanism secret is no secret either: the password still decides.
    put("erin", "host.example", "userPassword", "pencil");
    for (const char *secret : {"kelsaslsecretCRAM-MD5", "kelsaslsecretSCRAM-SHA-1",
                               "kelsaslsecretSCRAM-SHA-256", "kelsaslsecretPLAIN"})
        put("erin", "host.example", secret, "");
    EXPECT_EQ(checkpass("erin", ""), SASL_BADAUTH);
    for (const char *mech : kMechs) {
        SCOPED_TRACE(mech);
        EXPECT_NE(login(mech, "erin", ""), SASL_OK);
        EXPECT_EQ(login(mech, "erin", "pencil"), SASL_OK) << detail(server);
    }
}

// "abc\0def" is stored: "abc" is not it, through any door; the whole value
// (which only CRAM-MD5's client can send) is.
TEST_F(StoredValues, StoredValueComparedOverItsWholeLength) {
    put("nina", "host.example", "userPassword", "abc\0def"s);
    EXPECT_EQ(checkpass("nina", "abc"), SASL_BADAUTH);
    EXPECT_EQ(apop("nina", "abc"), SASL_BADAUTH);
    EXPECT_EQ(apop("nina", "abc\0def"s), SASL_OK) << detail(server);
    for (const char *mech : kMechs) {
        SCOPED_TRACE(mech);
        EXPECT_NE(login(mech, "nina", "abc"), SASL_OK);
    }
    EXPECT_EQ(login("CRAM-MD5", "nina", "abc\0def"s), SASL_OK) << detail(server);
}

// With auto_transition on, a password with a NUL inside its given length
// is refused before the check, and no secret is written for it: the
// password on record goes on working, nothing else does.
TEST_F(StoredValues, PasswordWithANulInsideItsLengthWritesNothing) {
    options["auto_transition"] = "on";
    put("alice", "host.example", "userPassword", "pencil");
    const std::string with_nul = "pencil\0junk"s;
    EXPECT_EQ(sasl_checkpass(server, "alice", 5, with_nul.data(), 11), SASL_BADPARAM);
    EXPECT_EQ(detail(server), "the password's length is not its text's length");
    // A length shorter than the text: the text checked is not the one written.
    EXPECT_EQ(sasl_checkpass(server, "alice", 5, "pencil", 3), SASL_BADPARAM);
    // LOGIN carries the bytes as given.
    EXPECT_NE(login("LOGIN", "alice", with_nul), SASL_OK);
    for (const char *secret : {"kelsaslsecretCRAM-MD5", "kelsaslsecretPLAIN",
                               "kelsaslsecretSCRAM-SHA-1", "kelsaslsecretSCRAM-SHA-256"})
        EXPECT_EQ(get("alice", "host.example", secret), "<none>") << secret;
    EXPECT_EQ(login("CRAM-MD5", "alice", "pencil"), SASL_OK) << detail(server);
    EXPECT_NE(login("CRAM-MD5", "alice", with_nul), SASL_OK);

    // The password given in full is checked and then turned into secrets.
    EXPECT_EQ(sasl_checkpass(server, "alice", 5, "pencil", 6), SASL_OK) << detail(server);
    EXPECT_NE(get("alice", "host.example", "kelsaslsecretCRAM-MD5"), "<none>");
    EXPECT_EQ(login("CRAM-MD5", "alice", "pencil"), SASL_OK) << detail(server);
}

// A user database that cannot be read: every mechanism says "try later"
// with the store's reason, none says the user is unknown or the password
// wrong.
TEST_F(StoredValues, UnreadableDatabaseMakesEveryMechanismUnavailable) {
    const std::string garbage = dir_.write("garbage.db", std::string(4096, 'x'));
    options["sasldb_path"] = garbage;
    for (const char *mech : kMechs) {
        SCOPED_TRACE(mech);
        EXPECT_EQ(login(mech, "alice", "pencil"), SASL_UNAVAIL) << detail(server);
        EXPECT_NE(detail(server).find("Could not open " + garbage), std::string::npos)
            << detail(server);
    }
    EXPECT_EQ(apop("alice", "pencil"), SASL_UNAVAIL);
}

}  // namespace
