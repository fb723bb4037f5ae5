// SPDX-License-Identifier: MIT
// shadow_backend_test.cpp -- the real daemon with its shadow back end on a
// shadow-format file of real crypt(3) hashes: the library's sasl_checkpass
// and the daemon's own reply texts for right and wrong passwords, unknown,
// expired, locked and ageing accounts, realm modes, the cache, and logs
// that carry the peer and never a password.
#include "daemon_fixture.h"

#include <sys/types.h>

namespace {

using namespace tallowd_test;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Days since 1 January 1970 in UTC, the unit of the date fields in shadow(5).
long today() { return static_cast<long>(time(nullptr) / 86400); }

struct Account {
    const char *name;
    const char *password;  // the one the test sends
    std::string line;      // its shadow(5) line
    const char *reply;     // the daemon's reply text
};
// GoogleTest would otherwise print the parameter as raw bytes in its messages; the name is enough
// to find the case.
void PrintTo(const Account &a, std::ostream *os) { *os << a.name; }

// Called twice, once to register the parameters and once to write the file. The tests take only
// name, password and reply from their copy; the daemon reads the lines of the other.
std::vector<Account> accounts() {
    const std::string right = "c0rrect horse";
    // After the hash come the day of the last change, the maximum age, the inactivity period and
    // the expiry day. aged was changed 30 days ago with a maximum of 10, so it is 20 days overdue;
    // aged_inactive allows 5 more days and is past those as well, hence another reply. An account
    // is expired on its expiry day itself. A last change of 0 demands a new password, and an empty
    // hash lets nobody in.
    return {
        {"yescrypt", "c0rrect horse", shadow_line("yescrypt", hash(right, "$y$")), "OK"},
        {"sha512", "c0rrect horse", shadow_line("sha512", hash(right, "$6$")), "OK"},
        {"sha256", "c0rrect horse", shadow_line("sha256", hash(right, "$5$")), "OK"},
        {"bcrypt", "c0rrect horse", shadow_line("bcrypt", hash(right, "$2b$")), "OK"},
        {"wrong", "c0rrect hors", shadow_line("wrong", hash(right)), "NO authentication failed"},
        {"case", "C0rrect horse", shadow_line("case", hash(right)), "NO authentication failed"},
        {"unknown", "c0rrect horse", "", "NO unknown user"},
        {"expired", "c0rrect horse", shadow_line("expired", hash(right), 19000, -1, -1, 1),
         "NO account expired"},
        {"expires_today", "c0rrect horse",
         shadow_line("expires_today", hash(right), 19000, -1, -1, today()), "NO account expired"},
        {"expires_tomorrow", "c0rrect horse",
         shadow_line("expires_tomorrow", hash(right), 19000, -1, -1, today() + 1), "OK"},
        {"locked", "c0rrect horse", shadow_line("locked", "!" + hash(right)), "NO account locked"},
        {"no_login", "c0rrect horse", shadow_line("no_login", "*"), "NO account locked"},
        {"no_password", "", shadow_line("no_password", ""), "NO empty password"},
        {"empty_hash", "anything", shadow_line("empty_hash", ""), "NO authentication failed"},
        {"must_change", "c0rrect horse", shadow_line("must_change", hash(right), 0),
         "NO password expired"},
        {"aged", "c0rrect horse", shadow_line("aged", hash(right), today() - 30, 10),
         "NO password expired"},
        {"aged_inactive", "c0rrect horse",
         shadow_line("aged_inactive", hash(right), today() - 30, 10, 5), "NO account expired"},
        {"unknown_method", "c0rrect horse", shadow_line("unknown_method", "$unknown$abc$def"),
         "NO internal error"},
    };
}

class TallowdShadow : public WithShadowFile<TallowdShadow> {
  protected:
    static void SetUpTestSuite() {
        std::string content = "# comment lines and broken lines are passed over\nbroken line\n";
        for (const auto &a : accounts()) content += a.line;
        // carol has two records with different passwords, so the password that is accepted tells
        // which name the daemon looked up. RealmModes rests on this.
        content += shadow_line("carol", hash("realm pw"));
        content += shadow_line("carol@example.org", hash("qualified pw"));
        write_shadow(content);
    }
};

class TallowdShadowAccounts : public TallowdShadow,
                              public ::testing::WithParamInterface<Account> {};

TEST_P(TallowdShadowAccounts, LibraryAndDaemonAgree) {
    const Account &a = GetParam();
    Daemon d({"-b", "shadow", "-F", shadow_});
    EXPECT_EQ(ask(d.path(), request(a.name, a.password)), a.reply);
    Checker lib(d.path());
    // The library folds every NO into SASL_BADAUTH, so the reason for a refusal can be checked
    // only in the daemon's own reply above.
    EXPECT_EQ(lib.check(a.name, a.password), std::string(a.reply) == "OK" ? SASL_OK : SASL_BADAUTH);
    // One log line per check, naming the peer; the password appears nowhere.
    EXPECT_TRUE(d.log_has("peer uid=" + std::to_string(getuid()) +
                          " gid=" + std::to_string(getgid()) + " pid=" + std::to_string(getpid()) +
                          " user=" + a.name));
    // An empty string is found in any text, so the search would fail the no_password case for
    // nothing.
    if (*a.password) {
        EXPECT_EQ(d.log().find(a.password), std::string::npos) << d.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TallowdShadowAccounts, ::testing::ValuesIn(accounts()),
                         [](const ::testing::TestParamInfo<Account> &tp) {
                             // The names become part of the test names and so must be unique and
                             // free of spaces and dashes.
                             return std::string(tp.param.name);
                         });

TEST_F(TallowdShadow, RealmModes) {
    struct Case {
        const char *mode;
        const char *user, *password, *realm, *reply;
    } cases[] = {
        {"ignore", "carol", "realm pw", "example.org", "OK"},
        {"ignore", "carol@example.org", "qualified pw", "example.org", "OK"},
        {"join", "carol", "qualified pw", "example.org", "OK"},
        {"join", "carol", "realm pw", "example.org", "NO authentication failed"},
        {"join", "carol", "realm pw", "", "OK"},  // no realm, nothing joined
        {"join", "carol@example.org", "qualified pw", "example.org", "OK"},  // not joined twice
        {"strip", "carol@example.org", "realm pw", "example.org", "OK"},
        {"strip", "carol@example.org", "qualified pw", "other.org", "OK"},  // another realm: kept
        {"strip", "carol", "realm pw", "example.org", "OK"},
    };
    for (const char *mode : {"ignore", "join", "strip"}) {
        Daemon d({"-b", "shadow", "-F", shadow_, "-r", mode});
        for (const auto &c : cases) {
            if (std::strcmp(c.mode, mode) != 0) continue;
            EXPECT_EQ(ask(d.path(), request(c.user, c.password, "imap", c.realm)), c.reply)
                << mode << " " << c.user << " " << c.realm;
        }
    }
    // A separator of one's own.
    Daemon d({"-b", "shadow", "-F", shadow_, "-r", "join", "--realm-separator", "@example."});
    EXPECT_EQ(ask(d.path(), request("carol", "qualified pw", "imap", "org")), "OK");
}

TEST_F(TallowdShadow, LibraryQualifiedNamesWithTheStripMode) {
    // The library qualifies the name with the connection's realm; strip
    // brings it back to the account's name.
    Daemon d({"-b", "shadow", "-F", shadow_, "-r", "strip"});
    Checker lib(d.path(), "imap", "example.org");
    EXPECT_EQ(lib.check("carol", "realm pw"), SASL_OK);
    EXPECT_EQ(lib.check("carol", "qualified pw"), SASL_BADAUTH);
    // The log keeps the name as it arrived, before the realm was stripped for the lookup.
    EXPECT_TRUE(d.log_has("user=carol@example.org realm=example.org service=imap: OK (shadow)"))
        << d.log();
}

TEST_F(TallowdShadow, UnreadableFileIsAnErrorNotAnAnswer) {
    Daemon d({"-b", "shadow", "-F", files_->file("missing")});
    // The daemon starts without the file and fails only the request. "unknown user" would be a
    // wrong answer here, since nothing could be looked up.
    EXPECT_EQ(ask(d.path(), request("carol", "realm pw")), "NO internal error");
    EXPECT_TRUE(d.log_has("shadow: cannot read " + files_->file("missing"))) << d.log();
}

// Whoever can change the shadow file can give any account a password: one
// others may write to, or one in a directory they may write to (sticky or
// not), answers no check, and the log says why; kept private it works.
TEST(TallowdShadowFile, FileOthersCanChangeIsRefused) {
    TempDir files;
    const std::string line = shadow_line("dora", hash("dora pw"));
    for (const auto &place : velkor_test::kPlacements) {
        SCOPED_TRACE(place.name);
        std::string writable;
        const std::string file = velkor_test::place_file(files, place, "shadow", line, &writable);
        ASSERT_FALSE(file.empty());
        Daemon d({"-b", "shadow", "-F", file});
        if (place.trusted) {
            EXPECT_EQ(ask(d.path(), request("dora", "dora pw")), "OK");
            continue;
        }
        EXPECT_EQ(ask(d.path(), request("dora", "dora pw")), "NO internal error");
        EXPECT_TRUE(
            d.log_has("shadow: refusing " + file + ": " + writable + " is writable by others"))
            << d.log();
    }
}

// A line too long to be an account (over 1 MiB) is passed over and logged
// once; the accounts before and after it keep working, the daemon's
// answers stay exact.
TEST(TallowdShadowFile, OverlongLineIsSkippedOnce) {
    TempDir files;
    const std::string file =
        files.write("shadow", shadow_line("before", hash("before pw")) +
                                  "huge:" + std::string(size_t{1} << 21, 'x') + ":19000:0::7:::\n" +
                                  shadow_line("after", hash("after pw")));
    Daemon d({"-b", "shadow", "-F", file});
    Checker lib(d.path());
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ask(d.path(), request("after", "after pw")), "OK");
        EXPECT_EQ(ask(d.path(), request("after", "wrong")), "NO authentication failed");
        EXPECT_EQ(ask(d.path(), request("before", "before pw")), "OK");
        EXPECT_EQ(ask(d.path(), request("huge", "x")), "NO unknown user");
        EXPECT_EQ(lib.check("after", "after pw"), SASL_OK);
    }
    const std::string skipped = "shadow: " + file + ": a line longer than 1048576 bytes is skipped";
    ASSERT_TRUE(d.log_has(skipped)) << d.log();
    const std::string log = d.log();
    EXPECT_EQ(log.find(skipped), log.rfind(skipped)) << "logged more than once";
    EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
}

// The cache: successful checks only, keyed by all four fields, bounded in
// age and size, emptied by SIGHUP.
TEST(TallowdCache, RemembersOnlySuccessesWithinItsBounds) {
    TempDir files;
    std::string live =
        files.write("shadow", shadow_line("u1", hash("pw1")) + shadow_line("u2", hash("pw2")) +
                                  shadow_line("u3", hash("pw3")));
    std::string empty = files.write("empty", "");
    std::string file = files.file("current");
    // The daemon is given a link, so the test can switch the file behind it between full and
    // empty.
    ASSERT_EQ(symlink(live.c_str(), file.c_str()), 0);
    auto use = [&](const std::string &target) {
        std::string tmp = files.file("next");
        ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
        // rename replaces the link in one step, so the daemon never meets a moment without a file.
        // It also frees the name "next" for the following switch.
        ASSERT_EQ(rename(tmp.c_str(), file.c_str()), 0);
    };

    Daemon d({"-b", "shadow", "-F", file, "-c", "--cache-ttl", "2", "--cache-size", "2"});
    EXPECT_EQ(ask(d.path(), request("u1", "wrong")), "NO authentication failed");
    EXPECT_EQ(ask(d.path(), request("u1", "pw1")), "OK");
    use(empty);  // every account gone: only the cache can answer "OK"
    EXPECT_EQ(ask(d.path(), request("u1", "pw1")), "OK");
    EXPECT_TRUE(d.log_has("user=u1 realm= service=imap: OK (cache)"));
    // "unknown user" instead of "authentication failed" proves that the earlier refusal of this
    // password was not remembered: the file was read again.
    EXPECT_EQ(ask(d.path(), request("u1", "wrong")), "NO unknown user");
    EXPECT_EQ(ask(d.path(), request("u1", "pw1", "smtp")), "NO unknown user");
    EXPECT_EQ(ask(d.path(), request("u1", "pw1", "imap", "realm")), "NO unknown user");
    // Length framing in the key: moving a byte between fields is another key.
    EXPECT_EQ(ask(d.path(), request("u", "1pw1")), "NO unknown user");

    // Size bound: u2 and u3 push u1 out.
    use(live);
    // The cache holds two entries. After u2 and u3 it contains just those, so with the empty file
    // u1 is unknown again while u3 is still answered.
    EXPECT_EQ(ask(d.path(), request("u2", "pw2")), "OK");
    EXPECT_EQ(ask(d.path(), request("u3", "pw3")), "OK");
    use(empty);
    EXPECT_EQ(ask(d.path(), request("u1", "pw1")), "NO unknown user");
    EXPECT_EQ(ask(d.path(), request("u3", "pw3")), "OK");

    // SIGHUP empties it.
    d.signal(SIGHUP);
    EXPECT_TRUE(d.log_has("cache emptied"));
    EXPECT_EQ(ask(d.path(), request("u3", "pw3")), "NO unknown user");

    // Age bound.
    use(live);
    EXPECT_EQ(ask(d.path(), request("u2", "pw2")), "OK");
    use(empty);
    EXPECT_EQ(ask(d.path(), request("u2", "pw2")), "OK");
    // Longer than the two seconds of --cache-ttl, so the entry is too old by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    EXPECT_EQ(ask(d.path(), request("u2", "pw2")), "NO unknown user");

    for (const char *pw : {"pw1", "pw2", "pw3"})
        EXPECT_EQ(d.log().find(pw), std::string::npos) << d.log();
}

TEST(TallowdCache, OffByDefault) {
    TempDir files;
    std::string file = files.write("shadow", shadow_line("u1", hash("pw1")));
    Daemon d({"-b", "shadow", "-F", file});
    EXPECT_TRUE(d.log_has("cache off"));
    EXPECT_EQ(ask(d.path(), request("u1", "pw1")), "OK");
    // The OK just given must not be remembered; with a cache the second check would still succeed.
    files.write("shadow", "");
    EXPECT_EQ(ask(d.path(), request("u1", "pw1")), "NO unknown user");
}

}  // namespace
