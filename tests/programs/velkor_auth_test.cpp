// SPDX-License-Identifier: MIT
// velkor-auth as a real process.  check runs whole exchanges over a plug-in
// directory of the shipped plug-ins and a user database that credset fills;
// hash prints SCRAM records that, put into an SQLite table by hand, are the
// ones the SQL store's logins accept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/support.h"

using velkor_test::Child;
using velkor_test::TempDir;

namespace {

// Each test fills its own temporary directory with plug-ins, configuration files and a database,
// runs the real programs over it and judges them by exit status and literal pieces of their
// output. Control goes from auth() or set_password() to run_with(), which feeds the password on
// standard input and returns the finished run as an Outcome. The fixture's directory is the state
// they share, since SASL_PATH points every such run at it. A configuration file therefore has to
// be written before the program that is told to use it, and a user stored before a check that
// expects a login.
struct Outcome {
    int status;
    std::string out, err;
};

// Standard input is closed after the write, so a child that reads on meets end of file instead of
// waiting. Output is drained before out() and err() are copied, because the Child is gone once
// this returns.
Outcome run_with(const std::vector<std::string> &args, const std::vector<std::string> &env,
                 const std::string &input) {
    Child child(args, env);
    child.write(input);
    child.close_stdin();
    int status = child.wait(60000);
    child.drain(2000);
    return {status, child.out(), child.err()};
}

class VelkorAuth : public ::testing::Test {
  protected:
    void SetUp() override {
        // gtest builds a new fixture for each test, so these links go into a fresh directory.
        // create_symlink throws when it fails, which fails the test before its body runs.
        for (const char *p : {"plain", "login", "crammd5", "scram", "sasldb", "sql", "anonymous"})
            std::filesystem::create_symlink(std::string(VELKOR_PLUGIN_DIR) + "/lib" + p + ".so",
                                            dir.file(std::string("lib") + p + ".so"));
        // The zeroed buffer and the length one short keep the name terminated even when it is cut.
        // It serves as the realm for stored users and must equal the realm velkor-auth looks up
        // when none is given, otherwise the logins below find no user.
        char host[256] = {0};
        gethostname(host, sizeof host - 1);
        hostname = host;
    }
    std::vector<std::string> env() const { return {"SASL_PATH=" + dir.path()}; }
    // args is taken by value, so putting the program path in front leaves the caller's list
    // unchanged.
    Outcome auth(std::vector<std::string> args, const std::string &input) {
        args.insert(args.begin(), std::string(VELKOR_BIN_DIR) + "/velkor-auth");
        return run_with(args, env(), input);
    }
    // No database path is passed, so the configuration of app has to exist first. The ASSERT
    // returns from this helper only; after a failure the calling test still goes on.
    void set_password(const std::string &app, const std::string &user, const std::string &pw) {
        Outcome r = run_with(
            {std::string(VELKOR_BIN_DIR) + "/credset", "-p", "-c", "-a", app, "-u", hostname, user},
            env(), pw + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A plain substring search; a newline inside part is what ties a match to the end of a line.
    static bool has(const std::string &text, const std::string &part) {
        return text.find(part) != std::string::npos;
    }
    TempDir dir;
    std::string hostname;
};

TEST_F(VelkorAuth, CheckRunsEveryOfferedMechanismAndNamesTheStore) {
    // The SQL plug-in is linked in the directory too, but auxprop_plugin names sasldb alone.
    dir.write("app.conf", "sasldb_path: " + dir.file("sasl.db") + "\nauxprop_plugin: sasldb\n");
    set_password("app", "alice", "Right-horse-7");

    Outcome r = auth({"check", "-a", "app", "alice"}, "Right-horse-7\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The colon after the name keeps SCRAM-SHA-1 from matching a line about another SCRAM variant,
    // and the user line has to follow directly.
    for (const char *mech : {"PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256"})
        EXPECT_TRUE(has(r.out, std::string(mech) + ": accepted\n  user: alice\n")) << mech << r.out;
    EXPECT_TRUE(has(r.out, "  answered by: store sasldb\n")) << r.out;
    EXPECT_TRUE(has(r.out, "sasl_checkpass: accepted\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ANONYMOUS: skipped -- takes no password\n")) << r.out;
    // Both streams are searched together, so the password may show up in neither the report nor
    // the error text.
    EXPECT_FALSE(has(r.out + r.err, "Right-horse-7"));

    // A wrong password: every exchange refused with its code and detail.
    r = auth({"check", "-a", "app", "-m", "SCRAM-SHA-256", "-m", "PLAIN", "alice"}, "wrong\n");
    // A refused login exits with 1, while arguments that cannot be used exit with 2, as the hash
    // test checks.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out,
                    "SCRAM-SHA-256: refused\n  realm: none given (the stores take the server "
                    "name, " +
                        hostname + ")\n  result: authentication failure (-13), from the server\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "  detail: SASL(-13): authentication failure: ")) << r.out;
    EXPECT_TRUE(has(r.out, "sasl_checkpass: refused\n")) << r.out;

    // A user the database lacks: its own code, not a wrong password.
    r = auth({"check", "-a", "app", "-m", "PLAIN", "--json", "nobody"}, "Right-horse-7\n");
    EXPECT_EQ(r.status, 1);
    // The code is -20 here against -13 for the wrong password above, so a script can tell the two
    // apart.
    EXPECT_TRUE(has(r.out,
                    "\"mechanism\": \"PLAIN\", \"result\": \"refused\", \"code\": -20, "
                    "\"code_text\": \"user not found\""))
        << r.out;
    EXPECT_TRUE(has(r.out, "\"ok\": false}")) << r.out;
    // The server's texts name the user and the realm they looked up.
    EXPECT_TRUE(has(r.out, "checkpass failed: no store holds user nobody (realm " + hostname + ")"))
        << r.out;
    r = auth({"check", "-a", "app", "-m", "SCRAM-SHA-256", "nobody"}, "x\n");
    EXPECT_TRUE(has(r.out, "SCRAM-SHA-256: no secret for the user nobody (realm " + hostname + ")"))
        << r.out;
}

TEST_F(VelkorAuth, CheckNamesTheStoreThatAnsweredAmongSeveral) {
    // Two stores: alice is only in the SQL table, so the SQL store answers.
    const std::string db = dir.file("users.db");
    Outcome made =
        run_with({"/usr/bin/sqlite3", db}, {},
                 ".read " + std::string(VELKOR_SOURCE_DIR) + "/Plugins/sql/schema-sqlite.sql\n");
    // GTEST_SKIP returns from the test, so a machine without a working sqlite3 reports a skip and
    // not a failure.
    if (made.status != 0) GTEST_SKIP() << "sqlite3 cannot make the table: " << made.err;
    // sasldb stands before sql, so the lookup has to get past a store without alice. The low
    // hashing costs keep the run short and come back as m=64,t=1 in the pattern below, which shows
    // that the settings reached the hash command.
    dir.write("app.conf", "sasldb_path: " + dir.file("sasl.db") +
                              "\nauxprop_plugin: sasldb sql\nsql_engine: sqlite\nsql_database: " +
                              db + "\npassword_hash_memory: 64\npassword_hash_passes: 1\n");
    // The SCRAM record and the hashed password, as a table filled by other
    // means holds them.
    Outcome hashed =
        auth({"hash", "-a", "app", "-s", "scram-sha-256", "-s", "argon2id"}, "Table-pass-3\n");
    ASSERT_EQ(hashed.status, 0) << hashed.err;
    std::smatch m;
    // regex_match must cover the whole output: exactly two lines, in the order of the -s options.
    // Groups 1 and 2 are the name and value of the SCRAM record, groups 3 and 4 those of the
    // hashed password.
    ASSERT_TRUE(std::regex_match(hashed.out, m,
                                 std::regex(R"((kelsaslsecretSCRAM-SHA-256)\t(\d+:[^\n]+)\n)"
                                            R"((userPasswordHash)\t(\{ARGON2ID\}\$argon2id\$)"
                                            R"(v=19\$m=64,t=1,p=1\$[^\n]+)\n)")))
        << hashed.out;
    std::string sql;
    // Each step takes a name and the value after it: i = 1 inserts m[1] with m[2], i = 3 inserts
    // m[3] with m[4].
    for (int i : {1, 3})
        sql += "INSERT INTO sasl_props VALUES ('alice', '" + hostname + "', '" + m[i].str() +
               "', '" + m[i + 1].str() + "');\n";
    ASSERT_EQ(run_with({"/usr/bin/sqlite3", db}, {}, sql).status, 0);

    // The table holds no plaintext, so these logins have to succeed from the two derived records
    // alone.
    Outcome r = auth({"check", "-a", "app", "-m", "SCRAM-SHA-256", "-m", "PLAIN", "alice"},
                     "Table-pass-3\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "SCRAM-SHA-256: accepted\n")) << r.out;
    EXPECT_TRUE(has(r.out, "PLAIN: accepted\n")) << r.out;
    EXPECT_TRUE(has(r.out, "sasl_checkpass: accepted\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  answered by: store sql\n")) << r.out;
    EXPECT_FALSE(has(r.out, "answered by: store sasldb")) << r.out;

    // Only the last digit differs from the stored password, so the acceptance above did depend on
    // it.
    r = auth({"check", "-a", "app", "-m", "SCRAM-SHA-256", "alice"}, "Table-pass-4\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "SCRAM-SHA-256: refused\n")) << r.out;
    EXPECT_TRUE(has(r.out, "sasl_checkpass: refused\n")) << r.out;
}

TEST_F(VelkorAuth, HashFollowsTheSchemesAndTheCount) {
    dir.write("badhash.conf", "password_hash: md5\n");
    Outcome r = auth({"hash", "-i", "5000"}, "pw\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Without -s all three SCRAM records are printed. The pattern anchors each name at a line
    // start, and 5000 from -i must be the first field of the value.
    for (const char *s : {"SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"})
        EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("(^|\n)kelsaslsecret") + s +
                                                        "\t5000:[A-Za-z0-9+/=]+\\$")))
            << s << r.out;
    // And the hashed password, by default with Argon2id.
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex(R"(\nuserPasswordHash\t\{ARGON2ID\}\$argon2id\$)")))
        << r.out;
    // Two runs salt afresh.
    Outcome again = auth({"hash", "-i", "5000"}, "pw\n");
    EXPECT_NE(r.out, again.out);

    // Each entry pairs a command line with a part of the error it must cause; 100 is below the
    // smallest count allowed, 4096.
    const std::pair<std::vector<std::string>, const char *> refused[] = {
        {{"hash", "-s", "md4"}, "unknown scheme 'md4'"},
        {{"hash", "-i", "100"}, "at least 4096"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
    };
    for (const auto &[args, text] : refused) {
        Outcome bad = auth(args, "pw\n");
        EXPECT_EQ(bad.status, 2) << text;
        EXPECT_TRUE(has(bad.err, text)) << bad.err;
    }
    // An application whose hash setting is unusable: said, and nothing printed.
    Outcome bad = auth({"hash", "-a", "badhash"}, "pw\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(has(bad.err, "password_hash names no known scheme")) << bad.err;
    EXPECT_EQ(bad.out, "");
    Outcome json = auth({"hash", "-s", "scram-sha-1", "--json"}, "pw\n");
    // No -i is given, so 4096 is the default count. The expected text stops right after it because
    // the salt that follows differs on each run.
    EXPECT_TRUE(has(json.out,
                    "{\"secrets\": [\n  {\"scheme\": \"scram-sha-1\", \"property\": "
                    "\"kelsaslsecretSCRAM-SHA-1\", \"value\": \"4096:"))
        << json.out;
}

TEST_F(VelkorAuth, HelpAndVersion) {
    Outcome r = auth({"--help"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "usage: velkor-auth check")) << r.out;
    // --version is honoured after a command too, even though check has no user here. The pattern
    // asks for three numbers without fixing them, so a new release does not break the test.
    r = auth({"check", "--version"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^velkor-auth \\(.*\\) \\d+\\.\\d+\\.\\d+\n")))
        << r.out;
}

}  // namespace
