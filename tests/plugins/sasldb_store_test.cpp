// SPDX-License-Identifier: MIT
// The "sasldb" property store, loaded from the build through SASL_PATH,
// answering lookups on real server connections from a real user database:
// the record each requested name maps to, the realm a name without "@"
// takes, authorisation-identity lookups, and databases that are missing,
// unreadable or lack the record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "plugins/ship_harness.h"
#include "internal/callbacks.h"
#include "internal/stores.h"

namespace {

class SasldbStore : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override { return {"sasldb"}; }

    void SetUp() override {
        ship::ShipTest::SetUp();
        open();
    }

    // Ask the stores for `names` for `user` with `flags`; returns the values
    // (first value of each name, "<none>" without one).
    std::vector<std::string> lookup(std::vector<const char *> names, const std::string &user,
                                    unsigned flags = 0) {
        names.push_back(nullptr);
        EXPECT_EQ(sasl_auxprop_request(server, names.data()), SASL_OK);
        _sasl_auxprop_lookup(sparams(), flags, user.c_str(), static_cast<unsigned>(user.size()));
        return values(names);
    }
    std::vector<std::string> values(const std::vector<const char *> &names) {
        std::vector<struct propval> vals(names.size());
        prop_getnames(sasl_auxprop_getctx(server), const_cast<const char **>(names.data()),
                      vals.data());
        std::vector<std::string> out;
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            const auto &v = vals[i];
            if (!v.values || !v.values[0])
                out.push_back("<none>");
            else
                out.emplace_back(v.values[0], v.valsize);
        }
        return out;
    }
    sasl_server_params_t *sparams() { return server_conn(server)->sparams(); }
};

TEST_F(SasldbStore, StarIsDroppedAndEachNameMapsToItsRecord) {
    put("tim", "host.example", "userPassword", "tanstaaf");
    put("tim", "host.example", "cn", "Tim");
    put("tim", "host.example", "*cn", "starred record");  // never asked for by that name
    EXPECT_EQ(lookup({"*userPassword", "cn", "*mail"}, "tim"),
              (std::vector<std::string>{"tanstaaf", "Tim", "<none>"}));
    // A binary value (the CRAM-MD5 key state holds NULs) comes through whole.
    std::string state("\0\x01\x02\0abc\0", 8);
    put("tim", "host.example", "kelsaslsecretCRAM-MD5", state);
    EXPECT_EQ(lookup({"*kelsaslsecretCRAM-MD5"}, "tim"), (std::vector<std::string>{state}));
}

TEST_F(SasldbStore, RealmOfTheName) {
    struct Case {
        const char *name;
        const char *user_realm;    // of the connection
        const char *user, *realm;  // record that must answer
    };
    const std::string long_user(600, 'l'), long_name = long_user,
                                           long_at = long_user + "@" + long_user;
    const Case cases[] = {
        {"tim", nullptr, "tim", "host.example"},
        {"tim", "R1", "tim", "R1"},
        {"tim@R2", "R1", "tim", "R2"},
        {"tim@R2", nullptr, "tim", "R2"},
        {"tim@a@b", nullptr, "tim", "a@b"},
        {"tim@", nullptr, "tim", ""},
        // Names and keys longer than the store keeps on its stack.
        {long_name.c_str(), nullptr, long_user.c_str(), "host.example"},
        {long_at.c_str(), nullptr, long_user.c_str(), long_user.c_str()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " realm " + (c.user_realm ? c.user_realm : "-"));
        new_server(c.user_realm);
        put(c.user, c.realm, "userPassword", std::string("pw of ") + c.name);
        EXPECT_EQ(lookup({"*userPassword"}, c.name),
                  (std::vector<std::string>{std::string("pw of ") + c.name}));
        ASSERT_EQ(
            _sasldb_putdata(server_utils(), server, c.user, c.realm, "userPassword", nullptr, 0),
            SASL_OK);
    }
}

TEST_F(SasldbStore, AuthorisationLookupsNeverSupplySecrets) {
    put("tim", "host.example", "userPassword", "tanstaaf");
    put("tim", "host.example", "cn", "Tim");
    EXPECT_EQ(lookup({"*userPassword", "cn"}, "tim", SASL_AUXPROP_AUTHZID),
              (std::vector<std::string>{"<none>", "Tim"}));
}

TEST_F(SasldbStore, ValuesAlreadyThereAreKept) {
    put("tim", "host.example", "cn", "from the database");
    const char *names[] = {"cn", "*userPassword", nullptr};
    ASSERT_EQ(sasl_auxprop_request(server, names), SASL_OK);
    ASSERT_EQ(prop_set(sasl_auxprop_getctx(server), "cn", "from another store", 0), SASL_OK);
    _sasl_auxprop_lookup(sparams(), 0, "tim", 3);
    EXPECT_EQ(values({"cn", "*userPassword", nullptr}),
              (std::vector<std::string>{"from another store", "<none>"}));
}

// Asked to override, the store replaces what it has a record for and
// leaves the rest alone.
TEST_F(SasldbStore, OverrideReplacesValuesAlreadyThere) {
    put("tim", "host.example", "cn", "from the database");
    const char *names[] = {"cn", "mail", "*userPassword", nullptr};
    ASSERT_EQ(sasl_auxprop_request(server, names), SASL_OK);
    ASSERT_EQ(prop_set(sasl_auxprop_getctx(server), "cn", "from another store", 0), SASL_OK);
    ASSERT_EQ(prop_set(sasl_auxprop_getctx(server), "mail", "kept@example", 0), SASL_OK);
    _sasl_auxprop_lookup(sparams(), SASL_AUXPROP_OVERRIDE, "tim", 3);
    EXPECT_EQ(values({"cn", "mail", "*userPassword", nullptr}),
              (std::vector<std::string>{"from the database", "kept@example", "<none>"}));
    struct propval v[2] = {};
    const char *cn[] = {"cn", nullptr};
    prop_getnames(sasl_auxprop_getctx(server), cn, v);
    EXPECT_EQ(v[0].nvalues, 1u);  // replaced, not added to
}

// A lookup with every name already answered (or, for an authorisation
// identity, only secrets left) does not touch the database: a missing file
// leaves no open failure behind.
TEST_F(SasldbStore, NothingLeftToAnswerOpensNothing) {
    options["sasldb_path"] = dir_.file("absent.db");
    new_server();
    const char *names[] = {"cn", "*userPassword", nullptr};
    struct propctx *ctx = sasl_auxprop_getctx(server);
    ASSERT_EQ(sasl_auxprop_request(server, names), SASL_OK);
    ASSERT_EQ(prop_set(ctx, "cn", "from another store", 0), SASL_OK);
    sasl_seterror(server, 0, "untouched");
    _sasl_auxprop_lookup(sparams(), SASL_AUXPROP_AUTHZID, "tim", 3);
    EXPECT_EQ(detail(server), "untouched");
    ASSERT_EQ(prop_set(ctx, "*userPassword", "x", 0), SASL_OK);
    _sasl_auxprop_lookup(sparams(), 0, "tim", 3);
    EXPECT_EQ(detail(server), "untouched");
    // With a name left the file is opened, and found missing.
    prop_clear(ctx, 1);
    ASSERT_EQ(sasl_auxprop_request(server, names), SASL_OK);
    _sasl_auxprop_lookup(sparams(), 0, "tim", 3);
    EXPECT_NE(detail(server).find("Could not open"), std::string::npos) << detail(server);
}

// No database file holds no users; a file that cannot be read leaves the
// store unable to answer, which the checks report as such (with the
// store's reason), never as an unknown user nor a broken exchange.
// A lookup the store answers without a reason of its own leaves the detail
// text recorded before it, here the missing canonicalisation callback's.
TEST_F(SasldbStore, AnsweredLookupKeepsTheEarlierDetail) {
    put("tim", "host.example", "userPassword", "tanstaaf");
    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    ASSERT_EQ(_sasl_getcallback(server, SASL_CB_CANON_USER, &proc, &context), SASL_FAIL);
    EXPECT_EQ(lookup({"*userPassword"}, "tim"), (std::vector<std::string>{"tanstaaf"}));
    EXPECT_STREQ(sasl_errdetail(server),
                 "SASL(-1): generic failure: Unable to find a callback: 32775");
    // A later text replaces it.
    sasl_seterror(server, SASL_NOLOG, "%s", std::string(300, 'x').c_str());
    EXPECT_EQ(detail(server), std::string(300, 'x'));
}

TEST_F(SasldbStore, MissingOrUnreadableDatabases) {
    struct Case {
        const char *what;
        std::string path;
        int result;
    };
    std::string garbage = dir_.write("garbage.db", std::string(4096, 'x'));
    std::string directory = dir_.file("plugins");
    const Case cases[] = {
        {"missing file", dir_.file("absent.db"), SASL_NOUSER},
        {"not a database", garbage, SASL_UNAVAIL},
        {"a directory", directory, SASL_UNAVAIL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        options["sasldb_path"] = c.path;
        new_server();
        EXPECT_EQ(lookup({"*userPassword", "cn"}, "tim"),
                  (std::vector<std::string>{"<none>", "<none>"}));
        const std::string reason = c.result == SASL_UNAVAIL ? "Could not open " + c.path : "";
        EXPECT_EQ(sasl_checkpass(server, "tim", 3, "tanstaaf", 8), c.result) << detail(server);
        EXPECT_EQ(detail(server).find(reason), reason.empty() ? 0u : 18u) << detail(server);
        EXPECT_EQ(sasl_user_exists(server, nullptr, nullptr, "tim"), c.result);
        EXPECT_EQ(detail(server).find(reason), 0u) << detail(server);
    }
}

TEST_F(SasldbStore, ServesTheLibrarysPasswordChecks) {
    put("tim", "host.example", "userPassword", "tanstaaf");
    EXPECT_EQ(sasl_checkpass(server, "tim", 3, "tanstaaf", 8), SASL_OK) << detail(server);
    EXPECT_EQ(sasl_checkpass(server, "tim", 3, "tanstaa", 7), SASL_BADAUTH);
    EXPECT_EQ(sasl_checkpass(server, "nobody", 6, "tanstaaf", 8), SASL_NOUSER);
    EXPECT_EQ(sasl_user_exists(server, nullptr, nullptr, "tim"), SASL_OK);
}

// Each password service reads the database once: every check on a
// long-lived connection costs what the first one on a fresh connection did,
// though the names of the earlier check stay requested.  The store reads
// the database's path before each open, so its reads count the opens.
TEST_F(SasldbStore, EachPasswordCheckOpensTheDatabaseOnce) {
    put("tim", "host.example", "userPassword", "tanstaaf");
    int &path_reads = option_reads["sasldb_path"];
    auto reads_of = [&](int expected, auto call) {
        const int before = path_reads;
        EXPECT_EQ(call(), expected) << detail(server);
        return path_reads - before;
    };
    const int first =
        reads_of(SASL_OK, [&] { return sasl_checkpass(server, "tim", 3, "tanstaaf", 8); });
    ASSERT_GT(first, 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(
            reads_of(SASL_OK, [&] { return sasl_checkpass(server, "tim", 3, "tanstaaf", 8); }),
            first);
        EXPECT_EQ(reads_of(SASL_BADAUTH, [&] { return sasl_checkpass(server, "tim", 3, "x", 1); }),
                  first);
        EXPECT_EQ(
            reads_of(SASL_OK, [&] { return sasl_user_exists(server, nullptr, nullptr, "tim"); }),
            first);
    }
}

// The application's file check has the last word on the user database: a
// global verify-file callback that refuses it leaves the checks without the
// record, and one that accepts it is asked for the database's path.
TEST_F(SasldbStore, ApplicationsFileCheckDecidesOnTheDatabase) {
    put("tim", "host.example", "userPassword", "tanstaaf");
    struct Verdict {
        int result = SASL_OK;
        std::vector<std::string> asked;  // database paths asked about
    } verdict;
    auto verify = [](void *ctx, const char *file, int type) noexcept -> int {
        auto *v = static_cast<Verdict *>(ctx);
        if (type != SASL_VRFY_PASSWD) return SASL_OK;
        v->asked.emplace_back(file);
        return v->result;
    };
    close_all();
    const sasl_callback_t cbs[] = {
        option_callback(),
        log_callback(),
        {SASL_CB_VERIFYFILE, reinterpret_cast<sasl_callback_ft>(+verify), &verdict},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    ASSERT_EQ(sasl_server_init(cbs, "shiptest"), SASL_OK);
    new_server();
    EXPECT_EQ(sasl_checkpass(server, "tim", 3, "tanstaaf", 8), SASL_OK) << detail(server);
    ASSERT_FALSE(verdict.asked.empty());
    EXPECT_EQ(verdict.asked.back(), options["sasldb_path"]);

    // A refused database leaves the store unable to answer.
    verdict.result = SASL_NOUSER;
    verdict.asked.clear();
    EXPECT_EQ(sasl_checkpass(server, "tim", 3, "tanstaaf", 8), SASL_UNAVAIL);
    EXPECT_EQ(detail(server), "checkpass failed: Verifyfile failed");
    EXPECT_FALSE(verdict.asked.empty());
    EXPECT_EQ(lookup({"*userPassword"}, "tim"), (std::vector<std::string>{"<none>"}));
    close_all();
}

TEST_F(SasldbStore, SelectedByItsName) {
    put("tim", "host.example", "userPassword", "tanstaaf");
    options["auxprop_plugin"] = "SASLDB";
    EXPECT_EQ(lookup({"*userPassword"}, "tim"), (std::vector<std::string>{"tanstaaf"}));
    options["auxprop_plugin"] = "other";
    EXPECT_EQ(lookup({"*userPassword"}, "tim"), (std::vector<std::string>{"<none>"}));
}

}  // namespace
