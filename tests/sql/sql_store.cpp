// SPDX-License-Identifier: MIT
// sql_store.cpp -- the "sql" property store on a real SQLite file and a real MariaDB server:
// every shipped password mechanism against plaintext and stored-key
// records written through the library, wrong passwords and unknown users,
// names that would be SQL if pasted, a second process changing a password,
// the database going away under a running server, refused query options
// and an allocation-failure sweep over a lookup.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "mariadb_server.h"
#include "plugins/ship_harness.h"
#include "support/hash_tools.h"
#include "support/process.h"
#include "internal/callbacks.h"
#include "internal/stores.h"

namespace {

using velkor_test::FailingAllocator;

sqltest::MariaDb *g_mariadb = nullptr;

class MariaDbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_mariadb = new sqltest::MariaDb;
        g_mariadb->start_fresh();
    }
    void TearDown() override {
        g_mariadb->stop();
        delete g_mariadb;
        g_mariadb = nullptr;
    }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new MariaDbEnvironment);

enum class Engine { Sqlite, MariaDb };

std::string engine_name(Engine e) { return e == Engine::Sqlite ? "Sqlite" : "MariaDb"; }

const char *const kMechs[] = {"PLAIN",       "LOGIN",         "CRAM-MD5",
                              "SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"};

class SqlStore : public ship::ShipTest, public ::testing::WithParamInterface<Engine> {
  protected:
    std::vector<std::string> plugins() const override {
        return {"sql", "plain", "login", "crammd5", "scram"};
    }

    void SetUp() override {
        ship::ShipTest::SetUp();
        options["auxprop_plugin"] = "sql";
        if (GetParam() == Engine::Sqlite) {
            db_file_ = dir_.file("store.db");
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(db_file_.c_str(), &db), SQLITE_OK);
            std::string schema = sqltest::read_file(std::string(VELKOR_SOURCE_DIR) +
                                                    "/Plugins/sql/schema-sqlite.sql");
            ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
            options["sql_engine"] = "sqlite";
            options["sql_database"] = db_file_;
        } else {
            ASSERT_NE(g_mariadb, nullptr);
            MYSQL *m = g_mariadb->root();
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(mysql_query(m, "DELETE FROM velkor.sasl_props"), 0) << mysql_error(m);
            ASSERT_EQ(mysql_query(m, "DELETE FROM velkor.sasl_throttle"), 0) << mysql_error(m);
            mysql_close(m);
            options["sql_engine"] = "mariadb";
            options["sql_database"] = "velkor";
            options["sql_hostnames"] = "127.0.0.1:" + std::to_string(g_mariadb->port());
            options["sql_user"] = sqltest::MariaDb::kUser;
            options["sql_passwd_file"] = g_mariadb->password_file();
            options["sql_connect_timeout"] = "2";
            options["sql_read_timeout"] = "3";
            options["sql_write_timeout"] = "3";
        }
    }

    // Write one record through the library, as an administrator would.
    int store(const std::string &user, const std::string &prop, const char *value,
              const std::string &realm = "host.example") {
        sasl_auxprop_record_t rec = {user.c_str(), realm.c_str(), prop.c_str(), value,
                                     value ? static_cast<unsigned>(std::strlen(value)) : 0};
        return sasl_setprop(server, SASL_AUXPROP_STORE, &rec);
    }

    // Rows of the table, as "user|realm|property" (values left out).
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        if (GetParam() == Engine::Sqlite) {
            sqlite3 *db = nullptr;
            EXPECT_EQ(sqlite3_open(db_file_.c_str(), &db), SQLITE_OK);
            sqlite3_stmt *s = nullptr;
            sqlite3_prepare_v2(db,
                               "SELECT username, realm, property FROM sasl_props ORDER BY 1, 2, 3",
                               -1, &s, nullptr);
            while (sqlite3_step(s) == SQLITE_ROW) {
                std::string r;
                for (int i = 0; i < 3; ++i)
                    r += std::string(static_cast<const char *>(sqlite3_column_blob(s, i)),
                                     static_cast<size_t>(sqlite3_column_bytes(s, i))) +
                         (i < 2 ? "|" : "");
                out.push_back(r);
            }
            sqlite3_finalize(s);
            sqlite3_close(db);
        } else {
            MYSQL *m = g_mariadb->root();
            EXPECT_EQ(
                mysql_query(
                    m, "SELECT username, realm, property FROM velkor.sasl_props ORDER BY 1, 2, 3"),
                0);
            MYSQL_RES *res = mysql_store_result(m);
            while (MYSQL_ROW row = mysql_fetch_row(res)) {
                unsigned long *len = mysql_fetch_lengths(res);
                out.push_back(std::string(row[0], len[0]) + "|" + std::string(row[1], len[1]) +
                              "|" + std::string(row[2], len[2]));
            }
            mysql_free_result(res);
            mysql_close(m);
        }
        return out;
    }

    // A row written behind the store's back (bytes exactly as given).
    void raw_insert(const std::string &user, const std::string &prop, const std::string &value) {
        if (GetParam() == Engine::Sqlite) {
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(db_file_.c_str(), &db), SQLITE_OK);
            sqlite3_stmt *s = nullptr;
            sqlite3_prepare_v2(db, "INSERT INTO sasl_props VALUES (?, 'host.example', ?, ?)", -1,
                               &s, nullptr);
            sqlite3_bind_text(s, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 2, prop.data(), static_cast<int>(prop.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(s, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
            sqlite3_finalize(s);
            sqlite3_close(db);
        } else {
            MYSQL *m = g_mariadb->root();
            std::string q = "INSERT INTO velkor.sasl_props VALUES (X'" + velkor_test::to_hex(user) +
                            "', 'host.example', X'" + velkor_test::to_hex(prop) + "', X'" +
                            velkor_test::to_hex(value) + "')";
            ASSERT_EQ(mysql_query(m, q.c_str()), 0) << mysql_error(m);
            mysql_close(m);
        }
    }

    // The first value the stores give for `name` of `user` ("<none>" without one).
    std::string lookup(const std::string &user, const char *name = "*userPassword") {
        const char *names[] = {name, nullptr};
        EXPECT_EQ(sasl_auxprop_request(server, names), SASL_OK);
        _sasl_auxprop_lookup(server_conn(server)->sparams(), 0, user.c_str(),
                             static_cast<unsigned>(user.size()));
        struct propval v {};
        prop_getnames(sasl_auxprop_getctx(server), names, &v);
        if (!v.values || !v.values[0]) return "<none>";
        return std::string(v.values[0], v.valsize);
    }

    int login(const char *mech, const std::string &user, const std::string &password) {
        answers = {user, user, password, true};
        new_server();
        new_client(callbacks_for(answers));
        return exchange(mech);
    }

    // What every password service says while the store cannot answer: try
    // later (SASL_UNAVAIL) with the store's reason, never "no such user".
    void expect_unavailable(const std::string &reason) {
        EXPECT_EQ(sasl_checkpass(server, "alice", 5, "pw", 2), SASL_UNAVAIL) << detail(server);
        EXPECT_EQ(detail(server).rfind("checkpass failed: sql: " + reason, 0), 0u)
            << detail(server);
        EXPECT_EQ(sasl_user_exists(server, nullptr, nullptr, "alice"), SASL_UNAVAIL);
        EXPECT_EQ(detail(server).rfind("sql: " + reason, 0), 0u) << detail(server);
        EXPECT_EQ(
            sasl_checkapop(server, "<1.2@host>", 0, "alice 0123456789abcdef0123456789abcdef", 0),
            SASL_UNAVAIL);
        EXPECT_EQ(detail(server).rfind("sql: " + reason, 0), 0u) << detail(server);
        for (const char *mech : kMechs) {
            SCOPED_TRACE(mech);
            EXPECT_EQ(login(mech, "alice", "pw"), SASL_UNAVAIL) << detail(server);
            EXPECT_NE(detail(server).find("sql: " + reason), std::string::npos) << detail(server);
        }
    }

    // credsql on this test's configuration: "<status> <output><errors>".
    std::string credsql(std::vector<std::string> args, const std::string &password) {
        std::string conf;
        for (const auto &[k, v] : options)
            if (k != "sasldb_path") conf += k + ": " + v + "\n";
        dir_.write("plugins/credsql.conf", conf);
        args.insert(args.begin(), VELKOR_CREDSQL);
        velkor_test::Child c(args);
        c.write(password + "\n");
        c.close_stdin();
        c.drain();
        int status = c.wait();
        return std::to_string(status) + " " + c.out() + c.err();
    }

    std::string db_file_;
};

// Each mechanism against a plaintext record only, then against the
// mechanisms' own secrets only (sasl_setpass), and nothing in the GDBM file.
TEST_P(SqlStore, EveryMechanismWithPlaintextAndWithStoredSecrets) {
    open();
    ASSERT_EQ(store("alice", "userPassword", "plain words"), SASL_OK);
    for (const char *mech : kMechs) {
        SCOPED_TRACE(mech);
        EXPECT_EQ(login(mech, "alice", "plain words"), SASL_OK) << detail(server);
        EXPECT_EQ(username(server), "alice");
        EXPECT_NE(login(mech, "alice", "plain wordz"), SASL_OK);
        EXPECT_NE(login(mech, "nobody", "plain words"), SASL_OK);
    }

    ASSERT_EQ(sasl_setpass(server, "bob", "s3cret", 6, nullptr, 0, SASL_SET_CREATE), SASL_OK)
        << detail(server);
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "alice|host.example|userPassword",
                          "bob|host.example|kelsaslsecretCRAM-MD5",
                          "bob|host.example|kelsaslsecretPLAIN",
                          "bob|host.example|kelsaslsecretSCRAM-SHA-1",
                          "bob|host.example|kelsaslsecretSCRAM-SHA-256",
                          "bob|host.example|kelsaslsecretSCRAM-SHA-512",
                      }));
    for (const char *mech : kMechs) {
        SCOPED_TRACE(mech);
        EXPECT_EQ(login(mech, "bob", "s3cret"), SASL_OK) << detail(server);
        EXPECT_NE(login(mech, "bob", "s3cre"), SASL_OK);
    }
    struct stat st;
    EXPECT_NE(stat(options["sasldb_path"].c_str(), &st), 0) << "secrets reached the GDBM file";

    // Disabling removes every secret; a second time there is nothing left.
    ASSERT_EQ(sasl_setpass(server, "bob", "", 0, nullptr, 0, SASL_SET_DISABLE), SASL_OK);
    EXPECT_EQ(rows(), (std::vector<std::string>{"alice|host.example|userPassword"}));
    EXPECT_EQ(login("SCRAM-SHA-256", "bob", "s3cret") == SASL_OK, false);
    EXPECT_EQ(store("bob", "userPassword", nullptr), SASL_NOUSER);
}

// Values other stores put there first are kept, unless the lookup asks to
// override them.
TEST_P(SqlStore, OverrideReplacesValuesAlreadyThere) {
    open();
    ASSERT_EQ(store("alice", "cn", "Alice from SQL"), SASL_OK);
    for (unsigned flags : {0u, static_cast<unsigned>(SASL_AUXPROP_OVERRIDE)}) {
        SCOPED_TRACE(flags);
        new_server();
        const char *names[] = {"cn", "mail", nullptr};
        ASSERT_EQ(sasl_auxprop_request(server, names), SASL_OK);
        propctx *ctx = sasl_auxprop_getctx(server);
        ASSERT_EQ(prop_set(ctx, "cn", "earlier", 0), SASL_OK);
        ASSERT_EQ(prop_set(ctx, "mail", "kept@example", 0), SASL_OK);
        _sasl_auxprop_lookup(server_conn(server)->sparams(), flags, "alice", 5);
        struct propval v[3] = {};
        prop_getnames(ctx, names, v);
        ASSERT_EQ(v[0].nvalues, 1u);
        EXPECT_STREQ(v[0].values[0], flags ? "Alice from SQL" : "earlier");
        ASSERT_EQ(v[1].nvalues, 1u);
        EXPECT_STREQ(v[1].values[0], "kept@example");
    }
}

// Names that would change the query if they were pasted into it are only
// names: each matches its own row and no other.
TEST_P(SqlStore, HostileNamesAreStoredAndMatchedLiterally) {
    open();
    const std::vector<std::string> names = {"x' OR '1'='1",
                                            "x\" OR \"1\"=\"1",
                                            "back\\slash",
                                            "100%",
                                            "_",
                                            "x'; DROP TABLE sasl_props; --"};
    ASSERT_EQ(store("x", "userPassword", "pw of x"), SASL_OK);
    ASSERT_EQ(store("%", "userPassword", "pw of percent"), SASL_OK);
    for (const auto &n : names)
        ASSERT_EQ(store(n, "userPassword", ("pw of " + n).c_str()), SASL_OK) << n;
    for (const auto &n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(lookup(n), "pw of " + n);
        EXPECT_EQ(login("PLAIN", n, "pw of " + n), SASL_OK) << detail(server);
        EXPECT_NE(login("PLAIN", n, "pw of x"), SASL_OK);
    }
    EXPECT_EQ(lookup("%"), "pw of percent");
    EXPECT_EQ(lookup("100"), "<none>");
    EXPECT_EQ(lookup("X"), "<none>");   // no letter-case folding
    EXPECT_EQ(lookup("x "), "<none>");  // no trailing-space padding
    EXPECT_EQ(rows().size(), names.size() + 2);

    // A NUL inside a stored name: the row is not the name before the NUL.
    raw_insert(std::string("nul\0tail", 8), "userPassword", "hidden");
    EXPECT_EQ(lookup("nul"), "<none>");

    // Long names are kept whole (SQLite: any length; MariaDB: up to the
    // 1024 bytes of the key's column): neither a prefix nor the name cut
    // short matches.  A longer one is refused, never stored cut short.
    std::string big(GetParam() == Engine::Sqlite ? 65536 : 1024, 'a');
    big[100] = '\'';
    ASSERT_EQ(store(big, "userPassword", "big one"), SASL_OK) << detail(server);
    EXPECT_EQ(lookup(big), "big one");
    EXPECT_EQ(lookup(big.substr(0, big.size() - 1)), "<none>");
    EXPECT_EQ(lookup(big.substr(0, 191)), "<none>");
    if (GetParam() == Engine::MariaDb) {
        EXPECT_EQ(store(big + "b", "userPassword", "too long"), SASL_FAIL);
        EXPECT_NE(detail(server).find("Data too long for column 'username'"), std::string::npos)
            << detail(server);
        EXPECT_EQ(lookup(big), "big one");
    }
}

// Names written behind the store's back hold a line end, terminal escapes
// and a backslash: credsql -l shows each record on one line of its own,
// control characters and the backslash as \xHH, UTF-8 as it is.
TEST_P(SqlStore, ListingEscapesControlCharacters) {
    std::string conf;
    for (const auto &[k, v] : options)
        if (k != "sasldb_path") conf += k + ": " + v + "\n";
    dir_.write("plugins/credsql.conf", conf);
    raw_insert("eve\nroot@host.example: userPassword", "userPassword", "x");
    raw_insert("\x1b]0;owned\x07\x1b[2J", "userPassword", "x");
    raw_insert("back\\slash\x7f", "userPassword", "x");
    raw_insert("jos\xc3\xa9", "prop\rerty", "x");
    velkor_test::Child c({VELKOR_CREDSQL, "-l"});
    c.close_stdin();
    c.drain();
    EXPECT_EQ(c.wait(), 0) << c.err();
    std::vector<std::string> lines;
    std::istringstream in(c.out());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "\\x1b]0;owned\\x07\\x1b[2J@host.example: userPassword",
                         "back\\x5cslash\\x7f@host.example: userPassword",
                         "eve\\x0aroot@host.example: userPassword@host.example: userPassword",
                         "jos\xc3\xa9@host.example: prop\\x0derty",
                     }));
}

// A second process (credsql, on the same configuration) changes the
// password; this running server accepts only the new one on its next login.
TEST_P(SqlStore, PasswordChangedByAnotherProcessIsTheOneAccepted) {
    open();
    ASSERT_EQ(sasl_setpass(server, "carol", "first", 5, nullptr, 0, 0), SASL_OK);
    ASSERT_EQ(store("carol", "userPassword", "first"), SASL_OK);
    EXPECT_EQ(login("SCRAM-SHA-256", "carol", "first"), SASL_OK) << detail(server);

    EXPECT_EQ(credsql({"-p", "-u", "host.example", "-t", "carol"}, "first"),
              "0 password accepted\n");
    EXPECT_EQ(credsql({"-p", "-u", "host.example", "carol"}, "second"), "0 ");
    EXPECT_EQ(credsql({"-l"}, ""),
              "0 carol@host.example: kelsaslsecretCRAM-MD5\n"
              "carol@host.example: kelsaslsecretPLAIN\n"
              "carol@host.example: kelsaslsecretSCRAM-SHA-1\n"
              "carol@host.example: kelsaslsecretSCRAM-SHA-256\n"
              "carol@host.example: kelsaslsecretSCRAM-SHA-512\n"
              "carol@host.example: userPassword\n");
    for (const char *mech : {"SCRAM-SHA-256", "CRAM-MD5", "PLAIN"}) {
        SCOPED_TRACE(mech);
        EXPECT_EQ(login(mech, "carol", "second"), SASL_OK) << detail(server);
        EXPECT_NE(login(mech, "carol", "first"), SASL_OK);
    }
    EXPECT_EQ(credsql({"-p", "-u", "host.example", "-t", "carol"}, "first").substr(0, 2), "13");
    EXPECT_EQ(credsql({"-u", "host.example", "-d", "carol"}, ""), "0 ");
    EXPECT_EQ(rows(), std::vector<std::string>{});
    EXPECT_EQ(credsql({"-l"}, ""), "0 ");
}

// Hashed passwords in the store: credsql -H writes the hash and the SCRAM
// keys, -i imports hashes and Dovecot SCRAM secrets; a weaker hash is
// replaced after a successful check when "password_rehash" is on.
TEST_P(SqlStore, HashedPasswordsWrittenImportedCheckedAndRehashed) {
    options["password_hash_memory"] = "64";
    options["password_hash_passes"] = "1";
    open();
    EXPECT_EQ(credsql({"-p", "-H", "-u", "host.example", "alice"}, "hash me"), "0 ");
    EXPECT_EQ(rows(), (std::vector<std::string>{"alice|host.example|kelsaslsecretSCRAM-SHA-1",
                                                "alice|host.example|kelsaslsecretSCRAM-SHA-256",
                                                "alice|host.example|kelsaslsecretSCRAM-SHA-512",
                                                "alice|host.example|userPasswordHash"}));
    const std::string first = lookup("alice", "*userPasswordHash");
    EXPECT_EQ(first.rfind("{ARGON2ID}$argon2id$v=19$m=64,t=1,p=1$", 0), 0u) << first;
    for (const char *mech : {"PLAIN", "LOGIN", "SCRAM-SHA-256"}) {
        SCOPED_TRACE(mech);
        EXPECT_EQ(login(mech, "alice", "hash me"), SASL_OK) << detail(server);
        EXPECT_EQ(login(mech, "alice", "hash you"), SASL_BADAUTH);
    }
    EXPECT_EQ(login("CRAM-MD5", "alice", "hash me"), SASL_BADAUTH);
    EXPECT_EQ(credsql({"-p", "-u", "host.example", "-t", "alice"}, "hash me"),
              "0 password accepted\n");

    EXPECT_EQ(credsql({"-u", "host.example", "-i", "bob"},
                      velkor_test::doveadm_tool("scram only", "SCRAM-SHA-256")),
              "0 ");
    EXPECT_EQ(login("SCRAM-SHA-256", "bob", "scram only"), SASL_OK) << detail(server);
    EXPECT_EQ(login("SCRAM-SHA-256", "bob", "scram none"), SASL_BADAUTH);
    EXPECT_EQ(credsql({"-u", "host.example", "-i", "carol"},
                      velkor_test::mkpasswd_tool("from shadow", "yescrypt", "YESCRYPT", "4")),
              "0 ");
    raw_insert("dave", "userPasswordHash",
               velkor_test::argon2_tool("raw row", "daverowdaverow12", false));
    EXPECT_EQ(login("PLAIN", "carol", "from shadow"), SASL_OK) << detail(server);
    EXPECT_EQ(login("LOGIN", "dave", "raw row"), SASL_OK) << detail(server);
    EXPECT_EQ(login("PLAIN", "dave", "raw rob"), SASL_BADAUTH);
    const std::string refused = credsql({"-u", "host.example", "-i", "erin"}, "{ARGON2ID}$nope");
    EXPECT_EQ(refused.substr(0, 2), "1 ") << refused;
    EXPECT_EQ(lookup("erin", "*userPasswordHash"), "<none>");

    // Re-hashing: only after a success, only when weaker, once.
    options["password_hash"] = "argon2id";
    options["password_hash_memory"] = "128";
    options["password_hash_passes"] = "2";
    options["password_rehash"] = "yes";
    EXPECT_EQ(login("PLAIN", "alice", "hash you"), SASL_BADAUTH);
    EXPECT_EQ(lookup("alice", "*userPasswordHash"), first);
    EXPECT_EQ(login("PLAIN", "alice", "hash me"), SASL_OK) << detail(server);
    const std::string second = lookup("alice", "*userPasswordHash");
    EXPECT_EQ(second.rfind("{ARGON2ID}$argon2id$v=19$m=128,t=2,p=1$", 0), 0u) << second;
    EXPECT_TRUE(log.contains("re-hashed the password of alice"));
    EXPECT_EQ(login("LOGIN", "alice", "hash me"), SASL_OK) << detail(server);
    EXPECT_EQ(lookup("alice", "*userPasswordHash"), second);
    EXPECT_EQ(login("PLAIN", "carol", "from shadow"), SASL_OK) << detail(server);
    EXPECT_EQ(lookup("carol", "*userPasswordHash").rfind("{ARGON2ID}", 0), 0u);
    EXPECT_EQ(login("PLAIN", "carol", "from shadow"), SASL_OK) << detail(server);

    EXPECT_EQ(credsql({"-u", "host.example", "-d", "alice"}, ""), "0 ");
    EXPECT_EQ(lookup("alice", "*userPasswordHash"), "<none>");
}

// auto_transition after a login of a user the store knows only by a hash
// adds the SCRAM keys and nothing that replays; with "password_hash" set
// the configured hash replaces the old one.
TEST_P(SqlStore, AutoTransitionGivesAHashOnlyUserNoReplayableSecret) {
    options["auto_transition"] = "on";
    open();
    const std::string hash = velkor_test::argon2_tool("gina pw", "ginasaltginasalt", true);
    raw_insert("gina", "userPasswordHash", hash);
    const std::vector<std::string> scram_and_hash = {"gina|host.example|kelsaslsecretSCRAM-SHA-1",
                                                     "gina|host.example|kelsaslsecretSCRAM-SHA-256",
                                                     "gina|host.example|kelsaslsecretSCRAM-SHA-512",
                                                     "gina|host.example|userPasswordHash"};
    EXPECT_EQ(login("PLAIN", "gina", "gina pw"), SASL_OK) << detail(server);
    EXPECT_EQ(rows(), scram_and_hash);
    EXPECT_EQ(lookup("gina", "*userPasswordHash"), hash);
    EXPECT_EQ(login("SCRAM-SHA-512", "gina", "gina pw"), SASL_OK) << detail(server);

    options["password_hash"] = "argon2id";
    options["password_hash_memory"] = "64";
    options["password_hash_passes"] = "1";
    EXPECT_EQ(sasl_checkpass(server, "gina", 0, "gina pw", 7), SASL_OK) << detail(server);
    EXPECT_EQ(rows(), scram_and_hash);
    const std::string fresh = lookup("gina", "*userPasswordHash");
    EXPECT_EQ(fresh.rfind("{ARGON2ID}$argon2id$v=19$m=64,t=1,p=1$", 0), 0u) << fresh;
}

// An import or -H replaces the user's credentials as a whole, in one
// change: the old password is refused by every mechanism and by checking;
// a refused import leaves the old records as they were.
TEST_P(SqlStore, AnImportOrHashLeavesNoOldPasswordBehind) {
    options["password_hash_memory"] = "64";
    options["password_hash_passes"] = "1";
    open();
    const char *const mechs[] = {"PLAIN",       "LOGIN",         "CRAM-MD5",
                                 "SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"};
    auto set_old = [&](const std::string &user) {
        ASSERT_EQ(credsql({"-p", "-u", "host.example", user}, "old-pw"), "0 ");
        for (const char *mech : mechs) ASSERT_EQ(login(mech, user, "old-pw"), SASL_OK) << mech;
    };
    auto old_refused = [&](const std::string &user) {
        for (const char *mech : mechs) EXPECT_NE(login(mech, user, "old-pw"), SASL_OK) << mech;
        const std::string checked = credsql({"-p", "-u", "host.example", "-t", user}, "old-pw");
        EXPECT_NE(checked.find("password refused"), std::string::npos) << checked;
    };
    const std::string argon = velkor_test::argon2_tool("new-pw", "saltsaltsalt1234", true);
    const std::string sha256 = velkor_test::doveadm_tool("new-pw", "SCRAM-SHA-256");
    set_old("hash-only");
    EXPECT_EQ(credsql({"-u", "host.example", "-i", "hash-only"}, argon), "0 ");
    old_refused("hash-only");
    EXPECT_EQ(login("PLAIN", "hash-only", "new-pw"), SASL_OK) << detail(server);
    EXPECT_EQ(rows(), std::vector<std::string>{"hash-only|host.example|userPasswordHash"});

    set_old("scram");
    EXPECT_EQ(credsql({"-u", "host.example", "-i", "scram"}, sha256), "0 ");
    old_refused("scram");
    EXPECT_EQ(login("SCRAM-SHA-256", "scram", "new-pw"), SASL_OK) << detail(server);

    set_old("both");
    EXPECT_EQ(credsql({"-u", "host.example", "-i", "both"}, sha256 + "\n" + argon), "0 ");
    old_refused("both");
    for (const char *mech : {"PLAIN", "LOGIN", "SCRAM-SHA-256"})
        EXPECT_EQ(login(mech, "both", "new-pw"), SASL_OK) << mech << ": " << detail(server);

    set_old("hashed");
    EXPECT_EQ(credsql({"-p", "-H", "-u", "host.example", "hashed"}, "new-pw"), "0 ");
    old_refused("hashed");
    EXPECT_EQ(login("SCRAM-SHA-512", "hashed", "new-pw"), SASL_OK) << detail(server);

    set_old("kept");
    const std::vector<std::string> before = rows();
    for (const std::string &input :
         {argon + "\n{ARGON2ID}$nope", argon + "\n" + argon,
          argon + "\n" + velkor_test::doveadm_tool("", "SCRAM-SHA-256")}) {
        SCOPED_TRACE(input);
        const std::string out = credsql({"-u", "host.example", "-i", "kept"}, input);
        EXPECT_EQ(out.substr(0, 2), "1 ") << out;
        EXPECT_NE(out.find("nothing was stored"), std::string::npos) << out;
        EXPECT_EQ(rows(), before);
    }
    EXPECT_EQ(login("PLAIN", "kept", "old-pw"), SASL_OK) << detail(server);
}

// Throttling counters kept in the store: failures that other processes
// counted (credsql checking passwords) refuse this server's logins, which
// its own table alone would not.
TEST_P(SqlStore, ThrottlingCountersAreSharedBetweenProcesses) {
    options["throttle_failures"] = "2";
    options["throttle_delay"] = "600";
    options["throttle_max_delay"] = "600";
    options["throttle_shared"] = "yes";
    open();
    ASSERT_EQ(store("sam", "userPassword", "sam-pw"), SASL_OK);
    ASSERT_EQ(store("tia", "userPassword", "tia-pw"), SASL_OK);
    // The full name, so that both processes count under the same one.
    const std::string sam = "sam@host.example";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(credsql({"-p", "-t", sam}, "wrong").substr(0, 3), "13 ");
    EXPECT_EQ(login("PLAIN", sam, "sam-pw"), SASL_TRYAGAIN);
    EXPECT_NE(detail(server).find("too many failed authentications for " + sam + "; try again in"),
              std::string::npos)
        << detail(server);
    EXPECT_EQ(credsql({"-p", "-t", sam}, "sam-pw").substr(0, 2), "8 ");
    EXPECT_EQ(login("PLAIN", "tia@host.example", "tia-pw"), SASL_OK) << detail(server);
    // A success anywhere forgets the user's failures everywhere.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(credsql({"-p", "-t", "tia@host.example"}, "wrong").substr(0, 3), "13 ");
        EXPECT_EQ(login("PLAIN", "tia@host.example", "tia-pw"), SASL_OK) << detail(server);
    }

    // This process's own table knows nothing of those failures.
    options["throttle_shared"] = "no";
    EXPECT_EQ(login("LOGIN", sam, "sam-pw"), SASL_OK) << detail(server);
    options["throttle_shared"] = "yes";
    EXPECT_EQ(login("LOGIN", sam, "sam-pw"), SASL_TRYAGAIN);
    EXPECT_FALSE(log.contains("throttle_shared: no store keeps the counters"));
}

// Writes go to the store only when "auxprop_plugin" names it; otherwise
// secrets stay in the GDBM file, and credsql says so.
TEST_P(SqlStore, WithoutTheOptionSecretsStayInTheUserDatabase) {
    options.erase("auxprop_plugin");
    open();
    EXPECT_EQ(store("dave", "userPassword", "pw"), SASL_NOMECH);
    EXPECT_EQ(sasl_auxprop_list(
                  server, [](void *, const char *, const char *, const char *) { return SASL_OK; },
                  nullptr),
              SASL_NOMECH);
    ASSERT_EQ(sasl_setpass(server, "dave", "pw", 2, nullptr, 0, 0), SASL_OK);
    EXPECT_EQ(rows(), std::vector<std::string>{});
    EXPECT_NE(get("dave", "host.example", "kelsaslsecretPLAIN"), "<none>");
}

// A query option with a placeholder the store does not know is refused when
// the server starts: a clear message, and the store is not registered.
std::vector<std::string> g_syslog;
void capture_syslog(int, const char *message) noexcept { g_syslog.emplace_back(message); }

TEST_P(SqlStore, UnknownPlaceholderRefusedAtStartUp) {
    struct Case {
        const char *option, *value, *message;
    } cases[] = {
        {"sql_select", "SELECT property, value FROM sasl_props WHERE username = %u AND realm = %x",
         "sql: sql_select: unknown placeholder %x"},
        {"sql_insert", "INSERT INTO sasl_props VALUES (%u, %r, %p, 100%)",
         "sql: sql_insert: unknown placeholder %)"},
        {"sql_select",
         "SELECT property, value FROM sasl_props WHERE username = %u AND property = %p",
         "sql: sql_select: placeholder %p has no meaning here"},
        {"sql_read_timeout", "soon", "sql: sql_read_timeout: \"soon\" is not a number of seconds"},
        {"sql_host_backoff", "0", "sql: sql_host_backoff: \"0\" is not a number of seconds"},
        {"sql_pool_size", "65", "sql: sql_pool_size: \"65\" is not a number of connections"},
        {"sql_hostnames", "db1:3306, db2:x", "sql: sql_hostnames: \"db2:x\" has no valid port"},
        {"sql_hostnames", " , ", "sql: sql_hostnames: no host given"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        auto saved = options;
        options[c.option] = c.value;
        g_syslog.clear();
        sasl_syslog_write_t *old = velkor::syslog_write;
        velkor::syslog_write = &capture_syslog;
        open();
        velkor::syslog_write = old;
        int reports = 0;
        for (const auto &m : g_syslog) reports += m.rfind(c.message, 0) == 0;
        EXPECT_EQ(reports, 1) << (g_syslog.empty() ? "" : g_syslog.back());
        EXPECT_EQ(store("erin", "userPassword", "pw"), SASL_NOMECH);
        close_all();
        options = saved;
    }
}

// The database clients are mapped only where used: a process that starts
// the store maps neither, and one that looks a user up maps its engine's
// client and never the other's.  (This program links both, so the probe is
// a process of its own on libvelkor alone.)
TEST_P(SqlStore, OnlyTheConfiguredEnginesClientIsMapped) {
    open();
    ASSERT_EQ(store("alice", "userPassword", "pw"), SASL_OK) << detail(server);
    close_all();
    const bool sqlite = GetParam() == Engine::Sqlite;
    for (const auto &[user, expected] :
         {std::pair{"-", std::string("0 sqlite=0 mariadb=0\n")},
          {"alice", sqlite ? "0 sqlite=1 mariadb=0\n" : "0 sqlite=0 mariadb=1\n"}}) {
        SCOPED_TRACE(user);
        std::vector<std::string> args = {VELKOR_SQL_PROBE, dir_.file("plugins"), user};
        for (const auto &[k, v] : options) args.push_back(k + "=" + v);
        velkor_test::Child probe(args);
        probe.close_stdin();
        probe.drain();
        EXPECT_EQ(probe.wait(), 0) << probe.err();
        EXPECT_EQ(probe.out(), expected) << probe.err();
    }
}

// The back end's module missing, or in a directory others may write to: the
// store is out of service (every service says "try later", with the
// module's path and the reason), not a store without the user.  The same module kept private
// serves.  The plug-in is a copy, not a link into the build, so its modules are looked for beside
// the copy.
TEST_P(SqlStore, BackEndModuleMissingOrUntrustedIsAnOutage) {
    namespace fs = std::filesystem;
    raw_insert("alice", "userPassword", "pw");
    const std::string name = GetParam() == Engine::Sqlite ? "sql-sqlite.so" : "sql-mariadb.so";
    const std::string plugin = dir_.file("plugins/libsql.so");
    const std::string modules = dir_.file("plugins/modules");
    const std::string module = modules + "/" + name;
    ASSERT_EQ(unlink(plugin.c_str()), 0);
    fs::copy_file(ship::built_plugin("sql"), plugin);

    const struct {
        const char *name;
        std::string reason;
    } cases[] = {
        {"missing", "cannot load module " + module + ": " + module +
                        ": cannot open shared object file: No such file or directory"},
        {"writable by others",
         "refusing module " + module + ": " + modules + " is writable by others"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "writable by others") {
            ASSERT_EQ(mkdir(modules.c_str(), 0700), 0);
            ASSERT_EQ(chmod(modules.c_str(), 0777), 0);
            fs::copy_file(std::string(VELKOR_PLUGIN_DIR) + "/modules/" + name, module);
        }
        log.entries.clear();
        open();
        expect_unavailable(c.reason);
        EXPECT_EQ(store("bob", "userPassword", "pw2"), SASL_UNAVAIL);
        EXPECT_EQ(detail(server).rfind("sql: " + c.reason, 0), 0u) << detail(server);
        // Each failed call is logged by the library; the store logs the
        // broken installation once, as an error.
        int errors = 0;
        for (const auto &e : log.entries)
            errors += e.level == SASL_LOG_ERR && e.message == "sql: " + c.reason;
        EXPECT_EQ(errors, 1);
        close_all();
    }
    ASSERT_EQ(chmod(modules.c_str(), 0700), 0);
    open();
    EXPECT_EQ(sasl_checkpass(server, "alice", 5, "pw", 2), SASL_OK) << detail(server);
}

// Every allocation of a lookup fails in turn: no crash, no leak, and the
// lookup either gives the whole value or nothing.
TEST_P(SqlStore, AllocationFailureSweepOverALookup) {
    open();
    ASSERT_EQ(store("frank", "userPassword", "pw of frank"), SASL_OK);
    ASSERT_EQ(lookup("frank"), "pw of frank");
    const char *names[] = {"*userPassword", "*kelsaslsecretPLAIN", nullptr};
    for (long n = 1;; ++n) {
        ASSERT_EQ(sasl_auxprop_request(server, names), SASL_OK);
        FailingAllocator::install(n);
        _sasl_auxprop_lookup(server_conn(server)->sparams(), 0, "frank", 5);
        long calls = FailingAllocator::calls();
        long left = FailingAllocator::outstanding();
        FailingAllocator::uninstall();
        EXPECT_LE(left, 0) << "allocation " << n;
        struct propval v[2]{};
        prop_getnames(sasl_auxprop_getctx(server), names, v);
        if (v[0].values && v[0].values[0]) {
            EXPECT_EQ(std::string(v[0].values[0]), "pw of frank");
        }
        if (calls < n) {
            EXPECT_TRUE(v[0].values && v[0].values[0]);  // nothing failed: the value is there
            break;
        }
    }
}

// Lookups from several threads at once share the one connection safely.
// The row is written behind the store's back, so the threads' first lookups
// are its first calls: they open the back end together.
TEST_P(SqlStore, LookupsFromSeveralThreads) {
    raw_insert("gina", "userPassword", "pw of gina");
    open();
    std::vector<sasl_conn_t *> conns(4, nullptr);
    for (auto &c : conns)
        ASSERT_EQ(
            sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &c),
            SASL_OK);
    std::vector<int> good(conns.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < conns.size(); ++i) {
        threads.emplace_back([&, i] {
            const char *names[] = {"*userPassword", nullptr};
            for (int k = 0; k < 50; ++k) {
                sasl_auxprop_request(conns[i], names);
                _sasl_auxprop_lookup(server_conn(conns[i])->sparams(), 0, "gina", 4);
                struct propval v {};
                prop_getnames(sasl_auxprop_getctx(conns[i]), names, &v);
                good[i] += v.values && v.values[0] && std::string(v.values[0]) == "pw of gina";
            }
        });
    }
    for (auto &t : threads) t.join();
    for (auto &c : conns) sasl_dispose(&c);
    EXPECT_EQ(good, std::vector<int>(conns.size(), 50));
}

// Rows written by hand: an empty value authenticates no one; a value with
// a NUL inside is compared whole; a NULL value is no value at all.
TEST_P(SqlStore, EmptyNulHoldingAndNullValues) {
    using namespace std::string_literals;
    open();
    raw_insert("erin", "userPassword", "");
    raw_insert("nina", "userPassword", "abc\0def"s);
    EXPECT_EQ(sasl_checkpass(server, "erin", 4, "", 0), SASL_BADAUTH) << detail(server);
    EXPECT_EQ(sasl_checkpass(server, "nina", 4, "abc", 3), SASL_BADAUTH);
    for (const char *mech : kMechs) {
        SCOPED_TRACE(mech);
        EXPECT_NE(login(mech, "erin", ""), SASL_OK);
        EXPECT_NE(login(mech, "nina", "abc"), SASL_OK);
    }
    EXPECT_EQ(login("CRAM-MD5", "nina", "abc\0def"s), SASL_OK) << detail(server);
    close_all();

    // A query answering NULL for every value: each user is as if unknown.
    options["sql_select"] =
        "SELECT property, NULL FROM sasl_props WHERE username = %u AND realm = %r";
    open();
    EXPECT_EQ(sasl_checkpass(server, "erin", 4, "", 0), SASL_NOUSER) << detail(server);
    EXPECT_EQ(sasl_checkpass(server, "nina", 4, "", 0), SASL_NOUSER);
    EXPECT_EQ(sasl_user_exists(server, nullptr, nullptr, "nina"), SASL_NOUSER);
    EXPECT_NE(login("CRAM-MD5", "nina", ""), SASL_OK);
}

// The store answering "no such user" stays just that.
TEST_P(SqlStore, UnknownUserIsNotAnUnavailableStore) {
    open();
    ASSERT_EQ(store("alice", "userPassword", "pw"), SASL_OK);
    EXPECT_EQ(sasl_checkpass(server, "nobody", 6, "pw", 2), SASL_NOUSER) << detail(server);
    EXPECT_EQ(sasl_user_exists(server, nullptr, nullptr, "nobody"), SASL_NOUSER);
    EXPECT_EQ(login("CRAM-MD5", "nobody", "pw"), SASL_BADAUTH) << detail(server);
    EXPECT_EQ(login("SCRAM-SHA-1", "nobody", "pw"), SASL_NOUSER) << detail(server);
}

// Writes between the start and the end of a batch are held back and made
// in one transaction: commit makes all, abort none, and a commit that
// fails half way (a record the database refuses) leaves every row as it
// was, a deletion made before the refused record included.
TEST_P(SqlStore, BatchedWritesAreMadeWholeOrNotAtAll) {
    open();
    auto batch = [&](int op) { return sasl_setprop(server, SASL_AUXPROP_BATCH, &op); };
    ASSERT_EQ(batch(SASL_BATCH_BEGIN), SASL_OK) << detail(server);
    EXPECT_EQ(batch(SASL_BATCH_BEGIN), SASL_BADPARAM);
    EXPECT_EQ(store("ivy", "userPassword", "one"), SASL_OK);
    EXPECT_EQ(store("ivy", "kelsaslsecretPLAIN", "x"), SASL_OK);
    EXPECT_EQ(rows(), std::vector<std::string>{});
    EXPECT_EQ(lookup("ivy"), "<none>");
    ASSERT_EQ(batch(SASL_BATCH_COMMIT), SASL_OK) << detail(server);
    const std::vector<std::string> both = {"ivy|host.example|kelsaslsecretPLAIN",
                                           "ivy|host.example|userPassword"};
    EXPECT_EQ(rows(), both);
    EXPECT_EQ(batch(SASL_BATCH_COMMIT), SASL_BADPARAM);  // none open

    ASSERT_EQ(batch(SASL_BATCH_BEGIN), SASL_OK);
    EXPECT_EQ(store("ivy", "userPassword", nullptr), SASL_OK);
    EXPECT_EQ(store("jon", "userPassword", "pw"), SASL_OK);
    EXPECT_EQ(batch(SASL_BATCH_ABORT), SASL_OK);
    EXPECT_EQ(rows(), both);

    // The database refuses the last record: a name too long for the key on
    // MariaDB, a trigger on SQLite.
    std::string refused = "ivy";
    if (GetParam() == Engine::MariaDb) {
        refused = std::string(1025, 'r');
    } else {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(db_file_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER refuse BEFORE INSERT ON sasl_props "
                               "WHEN NEW.property = 'refused' "
                               "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_EQ(batch(SASL_BATCH_BEGIN), SASL_OK);
    EXPECT_EQ(store("ivy", "userPassword", nullptr), SASL_OK);
    EXPECT_EQ(store("ivy", "kelsaslsecretPLAIN", "y"), SASL_OK);
    EXPECT_EQ(store(refused, "refused", "z"), SASL_OK);
    EXPECT_EQ(batch(SASL_BATCH_COMMIT), SASL_FAIL);
    EXPECT_NE(
        detail(server).find(GetParam() == Engine::MariaDb ? "Data too long" : "refused by trigger"),
        std::string::npos)
        << detail(server);
    EXPECT_EQ(rows(), both);
    EXPECT_EQ(lookup("ivy"), "one");
    EXPECT_EQ(lookup("ivy", "*kelsaslsecretPLAIN"), "x");

    // A batch still open when its connection goes is dropped: nothing of it
    // is written, and the next connection's writes take effect at once.
    ASSERT_EQ(batch(SASL_BATCH_BEGIN), SASL_OK);
    EXPECT_EQ(store("jon", "userPassword", "pw"), SASL_OK);
    new_server();
    EXPECT_EQ(store("kay", "userPassword", "pw"), SASL_OK);
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_EQ(lookup("jon"), "<none>");
    EXPECT_EQ(lookup("kay"), "pw");
}

// The secrets one sasl_setpass sets are one change: when the database
// refuses one of them, none is stored and the old ones stay.
TEST_P(SqlStore, SetpassStoresEverySecretOrNone) {
    open();
    ASSERT_EQ(sasl_setpass(server, "ned", "first", 5, nullptr, 0, 0), SASL_OK) << detail(server);
    const std::vector<std::string> before = rows();
    ASSERT_EQ(before.size(), 5u);
    // The database refuses SCRAM-SHA-512's secret (the last one written).
    const char *trigger_sql[] = {
        "CREATE TRIGGER refuse BEFORE INSERT ON sasl_props WHEN NEW.property = "
        "'kelsaslsecretSCRAM-SHA-512' BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END",
        "CREATE TRIGGER velkor.refuse BEFORE INSERT ON velkor.sasl_props FOR EACH ROW "
        "IF NEW.property = 'kelsaslsecretSCRAM-SHA-512' THEN "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by trigger'; END IF"};
    if (GetParam() == Engine::Sqlite) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(db_file_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, trigger_sql[0], nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    } else {
        MYSQL *m = g_mariadb->root();
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(mysql_query(m, trigger_sql[1]), 0) << mysql_error(m);
        mysql_close(m);
    }
    EXPECT_NE(sasl_setpass(server, "ned", "second", 6, nullptr, 0, 0), SASL_OK);
    EXPECT_NE(detail(server).find("refused by trigger"), std::string::npos) << detail(server);
    if (GetParam() == Engine::MariaDb) {
        MYSQL *m = g_mariadb->root();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(mysql_query(m, "DROP TRIGGER velkor.refuse"), 0) << mysql_error(m);
        mysql_close(m);
    }
    EXPECT_EQ(rows(), before);
    for (const char *mech : {"PLAIN", "CRAM-MD5", "SCRAM-SHA-1"}) {
        SCOPED_TRACE(mech);
        EXPECT_EQ(login(mech, "ned", "first"), SASL_OK) << detail(server);
        EXPECT_NE(login(mech, "ned", "second"), SASL_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlStore, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         [](const auto &tp) { return engine_name(tp.param); });

}  // namespace

namespace {

// Cases for the MariaDB back end alone.  The database server stopped and
// started again under a running server:
// lookups fail within the time-outs with a clear detail while it is down
// and work again afterwards on the same store.
class MariaDbOnly : public SqlStore {};

TEST_P(MariaDbOnly, LookupsFailCleanlyWhileDownAndRecoverAfter) {
    open();
    ASSERT_EQ(sasl_setpass(server, "hank", "pw", 2, nullptr, 0, 0), SASL_OK);
    ASSERT_EQ(login("SCRAM-SHA-1", "hank", "pw"), SASL_OK) << detail(server);

    g_mariadb->stop();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(login("SCRAM-SHA-1", "hank", "pw"), SASL_UNAVAIL);
    EXPECT_EQ(login("PLAIN", "hank", "pw"), SASL_UNAVAIL);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(log.contains("cannot reach MariaDB"))
        << (log.entries.empty() ? "" : log.entries.back().message);
    EXPECT_NE(store("hank", "userPassword", "other"), SASL_OK);
    EXPECT_NE(std::string(sasl_errdetail(server)).find("cannot reach MariaDB at 127.0.0.1:"),
              std::string::npos)
        << sasl_errdetail(server);

    g_mariadb->start();
    EXPECT_EQ(login("SCRAM-SHA-1", "hank", "pw"), SASL_OK) << detail(server);
    EXPECT_EQ(login("PLAIN", "hank", "pw"), SASL_OK) << detail(server);
}

// A MariaDB that no longer listens: every service says the store could not answer.
TEST_P(MariaDbOnly, ServerDownIsReportedUnavailable) {
    options["sql_connect_timeout"] = "1";
    const std::string host = "127.0.0.1:" + std::to_string(velkor_test::free_tcp_port());
    options["sql_hostnames"] = host;
    open();
    expect_unavailable("cannot reach MariaDB at " + host + ": ");
}

// Hosts are tried in order: one that refuses and one that accepts the
// connection but never answers are passed over within the connect time-out.
TEST_P(MariaDbOnly, HostsTriedInOrderWithinTheConnectTimeout) {
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    socklen_t alen = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr *>(&a), &alen);
    std::string silent_host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::string refusing_host = "127.0.0.1:" + std::to_string(velkor_test::free_tcp_port());
    std::string real_host = "127.0.0.1:" + std::to_string(g_mariadb->port());

    options["sql_connect_timeout"] = "1";
    options["sql_hostnames"] = refusing_host + ", " + silent_host + " " + real_host;
    open();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(store("ivan", "userPassword", "pw"), SASL_OK) << detail(server);
    EXPECT_EQ(login("PLAIN", "ivan", "pw"), SASL_OK) << detail(server);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    close_all();

    options["sql_hostnames"] = silent_host;
    open();
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lookup("ivan"), "<none>");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_NE(
        std::string(sasl_errdetail(server)).find("cannot reach MariaDB at " + silent_host + ": "),
        std::string::npos)
        << sasl_errdetail(server);
    close(silent);
}

// TLS: a user the server admits only over TLS logs in when the store
// verifies the server against the right CA, and not without TLS or with a
// CA that did not sign the server's certificate.
TEST_P(MariaDbOnly, TlsVerifiesTheServer) {
    options["sql_user"] = "velkor_tls";
    struct Case {
        const char *usessl, *ca;
        bool works;
    } cases[] = {{"yes", "ca.pem", true}, {"no", "ca.pem", false}, {"yes", "other-ca.pem", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.usessl) + " " + c.ca);
        options["sql_usessl"] = c.usessl;
        options["sql_tls_ca"] = g_mariadb->file(c.ca);
        open();
        EXPECT_EQ(store("judy", "userPassword", "pw") == SASL_OK, c.works) << detail(server);
        if (c.works) {
            EXPECT_EQ(login("PLAIN", "judy", "pw"), SASL_OK) << detail(server);
        } else {
            EXPECT_NE(
                std::string(sasl_errdetail(server)).find("cannot reach MariaDB at 127.0.0.1:"),
                std::string::npos)
                << sasl_errdetail(server);
        }
        close_all();
    }
}

// A password file others may change (or one in a directory they may write
// to, sticky or not) is refused at start-up with the reason logged; the
// same file kept private works.
TEST_P(MariaDbOnly, PasswordFileOthersCanChangeIsRefused) {
    const std::string password = sqltest::read_file(g_mariadb->password_file());
    for (const auto &place : velkor_test::kPlacements) {
        SCOPED_TRACE(place.name);
        std::string writable;
        const std::string file =
            velkor_test::place_file(dir_, place, "dbpass", password, &writable);
        ASSERT_FALSE(file.empty());
        options["sql_passwd_file"] = file;
        g_syslog.clear();
        sasl_syslog_write_t *old = velkor::syslog_write;
        velkor::syslog_write = &capture_syslog;
        open();
        velkor::syslog_write = old;
        if (place.trusted) {
            EXPECT_EQ(store("mona", "userPassword", "pw"), SASL_OK) << detail(server);
            EXPECT_EQ(login("PLAIN", "mona", "pw"), SASL_OK) << detail(server);
        } else {
            const std::string why = "sql: sql_passwd_file: refusing " + file + ": " + writable +
                                    " is writable by others";
            int reports = 0;
            for (const auto &m : g_syslog) reports += m == why;
            EXPECT_EQ(reports, 1) << (g_syslog.empty() ? "" : g_syslog.back());
            EXPECT_EQ(store("mona", "userPassword", "pw"), SASL_NOMECH);
        }
        close_all();
    }
}

// A local socket takes the place of the host list.
// The shipped upgrade gives a table of the earlier schema its primary key,
// keeping the rows; on a table with a record stored twice it fails and
// leaves the table as it was.
TEST_P(MariaDbOnly, UpgradeScriptAddsThePrimaryKey) {
    MYSQL *m = g_mariadb->root();
    ASSERT_NE(m, nullptr);
    auto query = [&](const std::string &q) { return mysql_query(m, q.c_str()) == 0; };
    auto count = [&](const std::string &q) {
        EXPECT_TRUE(query(q)) << mysql_error(m);
        MYSQL_RES *res = mysql_store_result(m);
        MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
        int n = row && row[0] ? std::atoi(row[0]) : -1;
        if (res) mysql_free_result(res);
        return n;
    };
    std::vector<std::string> upgrade = sqltest::statements(
        sqltest::read_file(std::string(VELKOR_SOURCE_DIR) + "/Plugins/sql/upgrade-mariadb.sql"));
    ASSERT_EQ(upgrade.size(), 1u);
    for (bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "a record stored twice" : "distinct records");
        ASSERT_TRUE(query("DROP DATABASE IF EXISTS velkor_old") &&
                    query("CREATE DATABASE velkor_old") && query("USE velkor_old"))
            << mysql_error(m);
        ASSERT_TRUE(
            query("CREATE TABLE sasl_props (username MEDIUMBLOB NOT NULL, "
                  "realm MEDIUMBLOB NOT NULL, property VARBINARY(255) NOT NULL, "
                  "value MEDIUMBLOB NOT NULL, "
                  "KEY sasl_props_user (username(191), realm(191), property)) "
                  "ENGINE=InnoDB"))
            << mysql_error(m);
        ASSERT_TRUE(
            query("INSERT INTO sasl_props VALUES ('kim', 'r', 'userPassword', 'a'), "
                  "(REPEAT('k', 300), 'r', 'userPassword', 'b')"))
            << mysql_error(m);
        if (twice) {
            ASSERT_TRUE(query("INSERT INTO sasl_props VALUES ('kim', 'r', 'userPassword', 'c')"));
        }
        bool upgraded = query(upgrade[0]);
        EXPECT_EQ(upgraded, !twice) << mysql_error(m);
        if (twice) {
            EXPECT_EQ(mysql_errno(m), 1062u) << mysql_error(m);  // a duplicate key
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE "
                        "TABLE_SCHEMA = 'velkor_old' AND INDEX_NAME = 'PRIMARY'"),
                  twice ? 0 : 3);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sasl_props"), twice ? 3 : 2);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sasl_props WHERE LENGTH(username) = 300"), 1);
    }
    query("DROP DATABASE velkor_old");
    mysql_close(m);
}

// No lock is held across a round trip: while one write waits for a row
// lock another session holds, lookups on other connections go on at once.
TEST_P(MariaDbOnly, LookupsGoOnWhileAWriteWaits) {
    options["sql_pool_size"] = "4";
    options["sql_read_timeout"] = "20";
    open();
    ASSERT_EQ(store("lena", "userPassword", "old"), SASL_OK) << detail(server);
    ASSERT_EQ(store("mia", "userPassword", "pw of mia"), SASL_OK);
    MYSQL *m = g_mariadb->root();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mysql_query(m, "BEGIN"), 0);
    ASSERT_EQ(mysql_query(m, "SELECT * FROM velkor.sasl_props WHERE username = 'lena' FOR UPDATE"),
              0)
        << mysql_error(m);
    mysql_free_result(mysql_store_result(m));

    sasl_conn_t *writer = nullptr;
    ASSERT_EQ(
        sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &writer),
        SASL_OK);
    std::atomic<int> written{1};
    std::thread t([&] {
        sasl_auxprop_record_t rec = {"lena", "host.example", "userPassword", "new", 3};
        written = sasl_setprop(writer, SASL_AUXPROP_STORE, &rec);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 20; ++k) EXPECT_EQ(lookup("mia"), "pw of mia");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(written, 1);  // still waiting for the lock
    ASSERT_EQ(mysql_query(m, "COMMIT"), 0);
    t.join();
    mysql_close(m);
    EXPECT_EQ(written, SASL_OK) << sasl_errdetail(writer);
    sasl_dispose(&writer);
    EXPECT_EQ(lookup("lena"), "new");
}

TEST_P(MariaDbOnly, LocalSocketInsteadOfHosts) {
    options["sql_hostnames"] = "127.0.0.1:1";  // never tried
    options["sql_socket"] = g_mariadb->socket();
    options["sql_user"] = "root";
    options.erase("sql_passwd_file");
    open();
    ASSERT_EQ(store("liam", "userPassword", "pw"), SASL_OK) << detail(server);
    EXPECT_EQ(login("LOGIN", "liam", "pw"), SASL_OK) << detail(server);
    EXPECT_EQ(rows(), std::vector<std::string>{"liam|host.example|userPassword"});
}

// Nothing the client libraries load at connect time (authentication
// plug-ins included) brings another SASL library into the process.
TEST_P(MariaDbOnly, NoOtherSaslLibraryIsMappedAfterLogins) {
    open();
    ASSERT_EQ(sasl_setpass(server, "kate", "pw", 2, nullptr, 0, 0), SASL_OK) << detail(server);
    ASSERT_EQ(login("SCRAM-SHA-256", "kate", "pw"), SASL_OK) << detail(server);
    std::string maps = sqltest::read_file("/proc/self/maps");
    ASSERT_NE(maps.find("libmariadb"), std::string::npos);
    // Every mapped file whose name speaks of SASL must be one of ours (the
    // build's plug-ins); LDAP and PostgreSQL clients would bring one along.
    size_t pos = 0;
    while (pos < maps.size()) {
        size_t end = maps.find('\n', pos);
        if (end == std::string::npos) end = maps.size();
        std::string line = maps.substr(pos, end - pos);
        pos = end + 1;
        size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        std::string name = path.substr(path.rfind('/') + 1);
        bool ours = path.rfind(VELKOR_PLUGIN_DIR, 0) == 0 || path.rfind(VELKOR_LIB_DIR, 0) == 0;
        EXPECT_FALSE(name.find("sasl") != std::string::npos && !ours) << path;
        EXPECT_EQ(name.find("libldap"), std::string::npos) << path;
        EXPECT_EQ(name.find("libpq."), std::string::npos) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, MariaDbOnly, ::testing::Values(Engine::MariaDb),
                         [](const auto &tp) { return engine_name(tp.param); });

}  // namespace

namespace {

// Cases for the SQLite back end alone: a database file that is missing,
// is not a database, or is locked by another process's transaction.
class SqliteOnly : public SqlStore {};

TEST_P(SqliteOnly, FileMissingCorruptOrLockedIsReportedUnavailable) {
    options["sql_write_timeout"] = "1";  // how long a lookup waits for a lock
    {
        SCOPED_TRACE("missing");
        options["sql_database"] = dir_.file("absent.db");
        open();
        expect_unavailable("cannot reach SQLite database " + options["sql_database"]);
        close_all();
        // The tool tells the same: status 24, the store's reason.
        const std::string out = credsql({"-p", "-u", "host.example", "-t", "alice"}, "pw");
        EXPECT_EQ(out.rfind("24 credsql: password refused: SASL(-24): remote authentication "
                            "server unavailable: checkpass failed: sql: cannot reach SQLite "
                            "database " +
                                options["sql_database"],
                            0),
                  0u)
            << out;
    }
    {
        SCOPED_TRACE("corrupt");
        options["sql_database"] = dir_.write("corrupt.db", std::string(4096, 'x'));
        open();
        expect_unavailable("cannot reach SQLite database " + options["sql_database"]);
        close_all();
    }
    {
        SCOPED_TRACE("locked");
        options["sql_database"] = db_file_;
        open();
        ASSERT_EQ(store("alice", "userPassword", "pw"), SASL_OK) << detail(server);
        EXPECT_EQ(sasl_checkpass(server, "alice", 5, "pw", 2), SASL_OK) << detail(server);
        sqlite3 *holder = nullptr;
        ASSERT_EQ(sqlite3_open(db_file_.c_str(), &holder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        expect_unavailable("lookup in " + db_file_ + " failed: database is locked");
        sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        EXPECT_EQ(sasl_checkpass(server, "alice", 5, "pw", 2), SASL_OK) << detail(server);
    }
}

// A database file others may change, or one in a directory they may write
// to (sticky or not), is refused: a row someone else put there logs no one
// in, every service says the store could not answer, the reason is logged,
// and credsql says the same.  The same file kept private works.
TEST_P(SqliteOnly, DatabaseOthersCanChangeIsRefused) {
    raw_insert("alice", "userPassword", "pw");
    const std::string content = sqltest::read_file(db_file_);
    for (const auto &place : velkor_test::kPlacements) {
        SCOPED_TRACE(place.name);
        std::string writable;
        const std::string file =
            velkor_test::place_file(dir_, place, "users.db", content, &writable);
        ASSERT_FALSE(file.empty());
        options["sql_database"] = file;
        log.entries.clear();
        open();
        if (place.trusted) {
            EXPECT_EQ(sasl_checkpass(server, "alice", 5, "pw", 2), SASL_OK) << detail(server);
            close_all();
            EXPECT_EQ(credsql({"-p", "-u", "host.example", "bob"}, "pw2"), "0 ");
            EXPECT_EQ(credsql({"-p", "-u", "host.example", "-t", "bob"}, "pw2"),
                      "0 password accepted\n");
            continue;
        }
        const std::string why =
            "refusing SQLite database " + file + ": " + writable + " is writable by others";
        expect_unavailable(why);
        EXPECT_TRUE(log.contains("sql: " + why))
            << (log.entries.empty() ? "" : log.entries.back().message);
        EXPECT_EQ(store("bob", "userPassword", "pw2"), SASL_UNAVAIL);
        EXPECT_EQ(detail(server).rfind("sql: " + why, 0), 0u) << detail(server);
        close_all();
        EXPECT_EQ(credsql({"-p", "-u", "host.example", "-t", "alice"}, "pw"),
                  "24 credsql: password refused: SASL(-24): remote authentication server "
                  "unavailable: checkpass failed: sql: " +
                      why + "\n");
        EXPECT_EQ(credsql({"-p", "-u", "host.example", "bob"}, "pw2"),
                  "24 credsql: the change was not made: SASL(-24): remote authentication server "
                  "unavailable: sql: " +
                      why + "\n");
        // A file not there yet is judged by its directory, and never made.
        if (writable == file) continue;
        options["sql_database"] = writable + "/new.db";
        EXPECT_EQ(credsql({"-p", "-u", "host.example", "bob"}, "pw2"),
                  "24 credsql: the change was not made: SASL(-24): remote authentication server "
                  "unavailable: sql: refusing "
                  "SQLite database " +
                      writable + "/new.db: " + writable + " is writable by others\n");
        EXPECT_EQ(access((writable + "/new.db").c_str(), F_OK), -1);
    }
}

// The shipped upgrade gives a throttle table of the earlier schema (no
// declared primary key) the key of the schema and keeps its rows, two
// alike among them; run again, or followed by the schema, it changes
// nothing, and the shared counters go on from the rows it kept.
TEST_P(SqliteOnly, UpgradeScriptGivesTheThrottleTableItsPrimaryKey) {
    const std::string file = dir_.file("old.db");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    auto exec = [&](const std::string &sql) {
        char *error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
    };
    auto answer = [&](const char *sql) {
        sqlite3_stmt *s = nullptr;
        std::string out;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (sqlite3_step(s) == SQLITE_ROW)
            out += (out.empty() ? "" : ",") +
                   std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        return out;
    };
    const std::string now = std::to_string(time(nullptr));
    exec(
        "CREATE TABLE sasl_props (username TEXT NOT NULL, realm TEXT NOT NULL, property TEXT NOT "
        "NULL, value BLOB NOT NULL, PRIMARY KEY (username, realm, property));"
        "CREATE TABLE sasl_throttle (k TEXT NOT NULL, at INTEGER NOT NULL);"
        "CREATE INDEX sasl_throttle_k ON sasl_throttle (k, at);"
        "CREATE INDEX sasl_throttle_at ON sasl_throttle (at);"
        "INSERT INTO sasl_throttle VALUES ('user:sam@host.example', " +
        now + "), ('user:sam@host.example', " + now + ");");
    const std::string sources = std::string(VELKOR_SOURCE_DIR) + "/Plugins/sql/";
    for (const char *script : {"upgrade-sqlite.sql", "upgrade-sqlite.sql", "schema-sqlite.sql"}) {
        SCOPED_TRACE(script);
        exec(sqltest::read_file(sources + script));
        EXPECT_EQ(answer("SELECT name FROM pragma_table_info('sasl_throttle') WHERE pk > 0"), "id");
        EXPECT_EQ(answer("SELECT k || ' ' || at FROM sasl_throttle ORDER BY id"),
                  "user:sam@host.example " + now + ",user:sam@host.example " + now);
        EXPECT_EQ(answer("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                         "tbl_name = 'sasl_throttle' ORDER BY name"),
                  "sasl_throttle_at,sasl_throttle_k");
    }
    sqlite3_close(db);

    options["sql_database"] = file;
    options["throttle_failures"] = "3";
    options["throttle_delay"] = "600";
    options["throttle_shared"] = "yes";
    open();
    ASSERT_EQ(store("sam", "userPassword", "sam-pw"), SASL_OK);
    EXPECT_EQ(sasl_checkpass(server, "sam@host.example", 0, "wrong", 5), SASL_BADAUTH);
    EXPECT_EQ(sasl_checkpass(server, "sam@host.example", 0, "sam-pw", 6), SASL_TRYAGAIN);
    EXPECT_FALSE(log.contains("throttle_shared: no store keeps the counters"));
}

INSTANTIATE_TEST_SUITE_P(Engines, SqliteOnly, ::testing::Values(Engine::Sqlite),
                         [](const auto &tp) { return engine_name(tp.param); });

}  // namespace
