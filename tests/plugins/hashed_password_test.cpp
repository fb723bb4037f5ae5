// SPDX-License-Identifier: MIT
// Users whose password is a "{SCHEME}data" hash in the GDBM user database:
// hashes made by independent tools checked through sasl_checkpass, PLAIN
// and LOGIN; no fallback to a plaintext beside the hash; malformed hashes
// refused and logged; CRAM-MD5 saying why it cannot serve such a user;
// sasl_setpass with "password_hash"; and credset's -H and -i writing
// hashes and Dovecot's SCRAM secrets that SCRAM then logs in with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugins/ship_harness.h"
#include "support/hash_tools.h"
#include "support/process.h"

namespace {

const char kPassword[] = "Tr0ub4dor&3";
const char kRealm[] = "host.example";

class HashedPassword : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override {
        return {"sasldb", "plain", "login", "crammd5", "scram"};
    }

    int checkpass(const std::string &user, const std::string &password) {
        return sasl_checkpass(server, user.c_str(), 0, password.c_str(),
                              static_cast<unsigned>(password.size()));
    }
    int login(const char *mech, const std::string &user, const std::string &password) {
        answers = {"", user, password};
        new_server();
        new_client(callbacks_for(answers));
        return exchange(mech);
    }
    size_t logged(const std::string &text) const {
        return static_cast<size_t>(std::count_if(
            log.entries.begin(), log.entries.end(),
            [&](const auto &e) { return e.message.find(text) != std::string::npos; }));
    }
    // credset from the build, on the test's database and plug-in directory.
    int credset(const std::vector<std::string> &args, const std::string &input,
                std::string *err = nullptr) {
        std::vector<std::string> argv = {std::string(VELKOR_BIN_DIR) + "/credset",
                                         "-p",
                                         "-f",
                                         options["sasldb_path"],
                                         "-u",
                                         kRealm};
        argv.insert(argv.end(), args.begin(), args.end());
        velkor_test::Child child(argv, {"SASL_PATH=" + plugdir()});
        child.write(input);
        child.close_stdin();
        child.drain();
        const int status = child.wait();
        if (err) *err = child.err();
        return status;
    }
    std::string plugdir() const { return dir_.file("plugins"); }
};

TEST_F(HashedPassword, ToolMadeHashesServeCheckpassPlainAndLogin) {
    open();
    const auto hashes = velkor_test::tool_hashes(kPassword);
    for (size_t i = 0; i < hashes.size(); ++i) {
        const std::string user = "user" + std::to_string(i);
        SCOPED_TRACE(hashes[i].label + " " + hashes[i].stored);
        put(user, kRealm, "userPasswordHash", hashes[i].stored);
        EXPECT_EQ(checkpass(user, kPassword), SASL_OK) << sasl_errdetail(server);
        EXPECT_EQ(checkpass(user, "Tr0ub4dor&4"), SASL_BADAUTH);
        EXPECT_EQ(login("PLAIN", user, kPassword), SASL_OK) << detail(server);
        EXPECT_EQ(username(server), user);
        EXPECT_EQ(login("PLAIN", user, "tr0ub4dor&3"), SASL_BADAUTH);
        EXPECT_EQ(login("LOGIN", user, kPassword), SASL_OK) << detail(server);
        EXPECT_EQ(login("LOGIN", user, "wrong"), SASL_BADAUTH);
    }
    // The user exists for sasl_user_exists with only a hash.
    EXPECT_EQ(sasl_user_exists(server, nullptr, nullptr, "user0"), SASL_OK);
    EXPECT_EQ(checkpass("nobody", kPassword), SASL_NOUSER);
}

// The hash decides alone: a plaintext or a PLAIN secret beside it is not
// asked, even when the hash refuses.
TEST_F(HashedPassword, AHashMeansNoFallbackToPlaintext) {
    open();
    put("bob", kRealm, "userPasswordHash",
        velkor_test::argon2_tool(kPassword, "bobsaltbobsalt12", true));
    put("bob", kRealm, "userPassword", "plain-old");
    ASSERT_EQ(sasl_setpass(server, "carol", "plain-old", 9, nullptr, 0, 0), SASL_OK);
    ASSERT_NE(get("carol", kRealm, "kelsaslsecretPLAIN"), "<none>");
    put("carol", kRealm, "userPasswordHash", "{PLAIN}" + std::string(kPassword));
    for (const char *user : {"bob", "carol"}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(checkpass(user, "plain-old"), SASL_BADAUTH);
        EXPECT_EQ(login("PLAIN", user, "plain-old"), SASL_BADAUTH);
        EXPECT_EQ(checkpass(user, kPassword), SASL_OK);
        EXPECT_EQ(login("PLAIN", user, kPassword), SASL_OK) << detail(server);
    }
}

TEST_F(HashedPassword, MalformedHashesNeverMatchAndAreLoggedOncePerCheck) {
    open();
    const std::string good = velkor_test::mkpasswd_tool(kPassword, "sha512crypt", "SHA512-CRYPT");
    const std::string cases[] = {
        good.substr(0, good.size() - 5), "{ARGON2ID}$argon2id$v=19$m=1024,t=2,p=1$broken",
        "{MD5-CRYPT}$1$abc$def",
        kPassword,  // a plaintext put in the wrong property
    };
    for (const std::string &stored : cases) {
        SCOPED_TRACE(stored);
        log.entries.clear();
        put("dave", kRealm, "userPasswordHash", stored);
        EXPECT_EQ(checkpass("dave", kPassword), SASL_BADAUTH);
        EXPECT_EQ(logged("userPasswordHash of dave "), 1u);
        EXPECT_EQ(login("PLAIN", "dave", kPassword), SASL_BADAUTH);
    }
    EXPECT_FALSE(log.contains(kPassword)) << "a log line showed the stored text";
}

TEST_F(HashedPassword, CramMd5SaysWhyAHashOnlyUserCannotUseIt) {
    open();
    put("erin", kRealm, "userPasswordHash",
        velkor_test::argon2_tool(kPassword, "erinsalterinsalt", true));
    EXPECT_EQ(login("CRAM-MD5", "erin", kPassword), SASL_BADAUTH);
    EXPECT_NE(detail(server).find("only a password hash"), std::string::npos) << detail(server);
    // With the plaintext beside the hash CRAM-MD5 still works.
    put("erin", kRealm, "userPassword", kPassword);
    EXPECT_EQ(login("CRAM-MD5", "erin", kPassword), SASL_OK) << detail(server);
}

// sasl_setpass with "password_hash": the mechanisms that keep replayable
// or quickly guessed secrets remove them, SCRAM keeps its keys; without a
// writable store the library says it wrote no hash.
TEST_F(HashedPassword, SetpassWithPasswordHashKeepsNoReplayableSecret) {
    options["password_hash"] = "argon2id";
    options["password_hash_memory"] = "64";
    open();
    put("frank", kRealm, "kelsaslsecretCRAM-MD5", "old cram secret");
    ASSERT_EQ(sasl_setpass(server, "frank", kPassword, sizeof kPassword - 1, nullptr, 0, 0),
              SASL_OK)
        << detail(server);
    EXPECT_EQ(get("frank", kRealm, "kelsaslsecretCRAM-MD5"), "<none>");
    EXPECT_EQ(get("frank", kRealm, "kelsaslsecretPLAIN"), "<none>");
    EXPECT_NE(get("frank", kRealm, "kelsaslsecretSCRAM-SHA-256"), "<none>");
    EXPECT_TRUE(log.contains("userPasswordHash of frank is not written"));
    EXPECT_EQ(login("SCRAM-SHA-256", "frank", kPassword), SASL_OK) << detail(server);
}

// auto_transition after a check against the hash of a user who has no
// plaintext: the SCRAM keys are made, no PLAIN or CRAM-MD5 secret (both
// replay or are quick to guess) and the hash stays; a user with a
// plaintext beside the hash gets every secret, as before.
TEST_F(HashedPassword, AutoTransitionGivesAHashOnlyUserNoReplayableSecret) {
    options["auto_transition"] = "on";
    open();
    const std::string hash = velkor_test::argon2_tool(kPassword, "gracesaltgracesa", true);
    const char *const ways[] = {"checkpass", "PLAIN", "LOGIN"};
    for (const char *way : ways) {
        SCOPED_TRACE(way);
        const std::string user = std::string("grace-") + way;
        put(user, kRealm, "userPasswordHash", hash);
        const bool checkpass_way = std::string(way) == "checkpass";
        ASSERT_EQ(checkpass_way ? checkpass(user, kPassword) : login(way, user, kPassword), SASL_OK)
            << detail(server);
        EXPECT_EQ(get(user, kRealm, "kelsaslsecretPLAIN"), "<none>");
        EXPECT_EQ(get(user, kRealm, "kelsaslsecretCRAM-MD5"), "<none>");
        EXPECT_EQ(get(user, kRealm, "userPassword"), "<none>");
        EXPECT_EQ(get(user, kRealm, "userPasswordHash"), hash);
        EXPECT_NE(get(user, kRealm, "kelsaslsecretSCRAM-SHA-256"), "<none>");
        EXPECT_EQ(login("SCRAM-SHA-256", user, kPassword), SASL_OK) << detail(server);
        EXPECT_EQ(login("CRAM-MD5", user, kPassword), SASL_BADAUTH);
    }
    put("henry", kRealm, "userPasswordHash", hash);
    put("henry", kRealm, "userPassword", kPassword);
    ASSERT_EQ(checkpass("henry", kPassword), SASL_OK) << detail(server);
    EXPECT_NE(get("henry", kRealm, "kelsaslsecretPLAIN"), "<none>");
    EXPECT_NE(get("henry", kRealm, "kelsaslsecretCRAM-MD5"), "<none>");
    // The flag is the library's own: an application passing it changes nothing.
    ASSERT_EQ(sasl_setpass(server, "ivy", kPassword, sizeof kPassword - 1, nullptr, 0,
                           SASL_SET_HASHED_ONLY),
              SASL_OK);
    EXPECT_NE(get("ivy", kRealm, "kelsaslsecretCRAM-MD5"), "<none>");
}

TEST_F(HashedPassword, CredsetStoresHashAndScramKeysOnly) {
    std::string err;
    // Small Argon2 parameters through credset's own configuration file.
    std::string conf = plugdir() + "/credset.conf";
    FILE *f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("password_hash_memory: 256\npassword_hash_passes: 1\n", f);
    std::fclose(f);
    open();
    ASSERT_EQ(credset({"-H", "gina"}, std::string(kPassword) + "\n", &err), 0) << err;
    const std::string hash = get("gina", kRealm, "userPasswordHash");
    EXPECT_EQ(hash.rfind("{ARGON2ID}$argon2id$v=19$m=256,t=1,p=1$", 0), 0u) << hash;
    EXPECT_TRUE(velkor_test::doveadm_verifies(hash, kPassword));
    for (const char *gone : {"userPassword", "kelsaslsecretPLAIN", "kelsaslsecretCRAM-MD5"})
        EXPECT_EQ(get("gina", kRealm, gone), "<none>") << gone;
    for (const char *mech : {"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN", "LOGIN"}) {
        SCOPED_TRACE(mech);
        EXPECT_EQ(login(mech, "gina", kPassword), SASL_OK) << detail(server);
        EXPECT_EQ(login(mech, "gina", "wrong"), SASL_BADAUTH);
    }
    EXPECT_EQ(login("CRAM-MD5", "gina", kPassword), SASL_BADAUTH);

    // -d takes the hash along.
    ASSERT_EQ(credset({"-d", "gina"}, "", &err), 0) << err;
    EXPECT_EQ(get("gina", kRealm, "userPasswordHash"), "<none>");
}

TEST_F(HashedPassword, CredsetImportsHashesAndDovecotScramSecrets) {
    open();
    std::string err;
    // A SCRAM secret as doveadm prints it: SCRAM logs in, the password never stored.
    for (const char *scheme : {"SCRAM-SHA-1", "SCRAM-SHA-256"}) {
        SCOPED_TRACE(scheme);
        const std::string user = std::string("scram-") + scheme;
        ASSERT_EQ(credset({"-i", user}, velkor_test::doveadm_tool(kPassword, scheme) + "\n", &err),
                  0)
            << err;
        EXPECT_EQ(login(scheme, user, kPassword), SASL_OK) << detail(server);
        EXPECT_EQ(login(scheme, user, "Tr0ub4dor&"), SASL_BADAUTH);
        EXPECT_NE(login("PLAIN", user, kPassword), SASL_OK);
    }
    // A hash replaces the plaintext password and the secrets made from it.
    ASSERT_EQ(credset({"hal"}, "before\n", &err), 0) << err;
    ASSERT_EQ(get("hal", kRealm, "userPassword"), "before");
    ASSERT_EQ(
        credset({"-i", "hal"}, velkor_test::doveadm_tool(kPassword, "SHA512-CRYPT") + "\n", &err),
        0)
        << err;
    EXPECT_EQ(get("hal", kRealm, "userPassword"), "<none>");
    EXPECT_EQ(login("PLAIN", "hal", kPassword), SASL_OK) << detail(server);
    EXPECT_EQ(login("PLAIN", "hal", "before"), SASL_BADAUTH);

    // Malformed input is refused before anything is written.
    const std::string dove = velkor_test::doveadm_tool(kPassword, "SCRAM-SHA-256");
    const std::string refused[] = {
        "",
        "Tr0ub4dor&3",
        "{ARGON2ID}$argon2id$v=19$m=1024",
        dove.substr(0, dove.size() - 10),
        "{SHA512-CRYPT}$6$salt$short",
    };
    for (const std::string &input : refused) {
        SCOPED_TRACE(input);
        EXPECT_EQ(credset({"-i", "ivy"}, input + "\n", &err), 1);
        EXPECT_NE(err.find("nothing was stored"), std::string::npos) << err;
        EXPECT_EQ(get("ivy", kRealm, "userPasswordHash"), "<none>");
        EXPECT_EQ(get("ivy", kRealm, "kelsaslsecretSCRAM-SHA-256"), "<none>");
    }
}

// An import or -H replaces the user's credentials as a whole: the password
// the user had before is refused by every mechanism and sasl_checkpass.
TEST_F(HashedPassword, AnImportOrHashLeavesNoOldPasswordBehind) {
    open();
    std::string err;
    const char *const mechs[] = {"PLAIN",       "LOGIN",         "CRAM-MD5",
                                 "SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"};
    auto set_old = [&](const std::string &user) {
        ASSERT_EQ(credset({user}, "old-pw\n", &err), 0) << err;
        for (const char *mech : mechs) ASSERT_EQ(login(mech, user, "old-pw"), SASL_OK) << mech;
    };
    auto old_refused = [&](const std::string &user) {
        for (const char *mech : mechs) EXPECT_NE(login(mech, user, "old-pw"), SASL_OK) << mech;
        EXPECT_NE(checkpass(user, "old-pw"), SASL_OK);
    };
    const std::string yescrypt = velkor_test::mkpasswd_tool("new-pw", "yescrypt", "YESCRYPT", "4");
    const std::string sha1 = velkor_test::doveadm_tool("new-pw", "SCRAM-SHA-1");
    const std::string sha256 = velkor_test::doveadm_tool("new-pw", "SCRAM-SHA-256");
    struct Case {
        const char *user;
        std::string input;
        std::vector<const char *> new_mechs;
    };
    const Case cases[] = {
        {"hash-only", yescrypt + "\n", {"PLAIN", "LOGIN"}},
        {"scram-only", sha256 + "\n", {"SCRAM-SHA-256"}},
        // The order of the lines does not matter.
        {"both",
         sha1 + "\n" + yescrypt + "\n\n" + sha256,
         {"PLAIN", "SCRAM-SHA-1", "SCRAM-SHA-256"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        set_old(c.user);
        ASSERT_EQ(credset({"-i", c.user}, c.input, &err), 0) << err;
        old_refused(c.user);
        for (const char *mech : c.new_mechs)
            EXPECT_EQ(login(mech, c.user, "new-pw"), SASL_OK) << mech << ": " << detail(server);
        EXPECT_EQ(get(c.user, kRealm, "userPassword"), "<none>");
    }
    EXPECT_EQ(checkpass("both", "new-pw"), SASL_OK);
    EXPECT_EQ(get("scram-only", kRealm, "userPasswordHash"), "<none>");

    set_old("hashed");
    ASSERT_EQ(credset({"-H", "hashed"}, "new-pw\n", &err), 0) << err;
    old_refused("hashed");
    for (const char *mech : {"PLAIN", "SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"})
        EXPECT_EQ(login(mech, "hashed", "new-pw"), SASL_OK) << mech << ": " << detail(server);

    // A bad line anywhere, a scheme given twice or a SCRAM secret of the
    // empty password refuses the whole import: the old password stays.
    set_old("kept");
    const std::string refused[] = {
        yescrypt + "\n{SHA512-CRYPT}$6$salt$short\n",
        sha256 + "\n" + yescrypt + "\nnot a hash\n",
        yescrypt + "\n" + velkor_test::doveadm_tool("other", "SHA512-CRYPT") + "\n",
        sha256 + "\n" + velkor_test::doveadm_tool("other", "SCRAM-SHA-256") + "\n",
        velkor_test::doveadm_tool("", "SCRAM-SHA-256") + "\n",
        yescrypt + "\n" + velkor_test::doveadm_tool("", "SCRAM-SHA-1") + "\n",
    };
    for (const std::string &input : refused) {
        SCOPED_TRACE(input);
        EXPECT_EQ(credset({"-i", "kept"}, input, &err), 1);
        EXPECT_NE(err.find("nothing was stored"), std::string::npos) << err;
        EXPECT_EQ(get("kept", kRealm, "userPasswordHash"), "<none>");
        EXPECT_EQ(login("PLAIN", "kept", "old-pw"), SASL_OK);
        EXPECT_EQ(login("SCRAM-SHA-256", "kept", "old-pw"), SASL_OK);
    }
    ASSERT_EQ(credset({"-i", "kept"}, velkor_test::doveadm_tool("", "SCRAM-SHA-256") + "\n", &err),
              1);
    EXPECT_NE(err.find("made from the empty password"), std::string::npos) << err;
}

}  // namespace
