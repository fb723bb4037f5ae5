// SPDX-License-Identifier: MIT
// damaged_db_test.cpp -- password checks and record reads over user
// databases that are missing, unreadable, not files, empty, cut short,
// random, or a valid file with damaged bytes.  Each check runs in a child
// process with a time limit, so a crash or a hang is seen as such; the
// library must answer with a defined result every time, and a password is
// only ever accepted when the record it was checked against reads back as
// exactly that password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "internal/server.h"
#include "sasldb/sasldb.h"
#include "support/support.h"

namespace {

using velkor_test::TempDir;

constexpr char kUser[] = "alice";
constexpr char kRealm[] = "host.example";
constexpr char kPassword[] = "secret";
constexpr char kWrong[] = "not-the-password-at-all";

// What one check in a child saw.
struct Outcome {
    // When crashed or hung is set, check() returns before filling in the codes. They then still
    // hold 0, which equals SASL_OK, so look at these two flags first.
    bool crashed = false;
    bool hung = false;
    int right = 0;      // sasl_checkpass with the right password
    int wrong = 0;      // ... with a wrong one
    int read = 0;       // _sasldb_getdata of the record
    std::string value;  // the record's value when read
};

class DamagedDb : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // another uid may look inside
        std::string plugdir = dir_.file("plugins");
        ASSERT_EQ(mkdir(plugdir.c_str(), 0755), 0);
        // The database plug-in is the only one linked in, so no other plug-in is loaded from this
        // directory.
        ASSERT_EQ(symlink((std::string(VELKOR_PLUGIN_DIR) + "/libsasldb.so").c_str(),
                          (plugdir + "/libsasldb.so").c_str()),
                  0);
        const char *old = getenv("SASL_PATH");
        had_path_ = old != nullptr;
        if (old) old_path_ = old;
        setenv("SASL_PATH", plugdir.c_str(), 1);
        callbacks_[0] = {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&DamagedDb::getopt),
                         this};
        callbacks_[1] = {SASL_CB_LIST_END, nullptr, nullptr};
    }
    void TearDown() override {
        if (had_path_)
            setenv("SASL_PATH", old_path_.c_str(), 1);
        else
            unsetenv("SASL_PATH");
    }

    // A good database at db_path_ holding the user and a few neighbours.
    std::string make_good_db() {
        db_path_ = dir_.file("good.db");
        EXPECT_EQ(sasl_server_init(callbacks_, "damaged"), SASL_OK);
        sasl_conn_t *conn = nullptr;
        EXPECT_EQ(sasl_server_new("imap", kRealm, nullptr, nullptr, nullptr, nullptr, 0, &conn),
                  SASL_OK);
        const sasl_utils_t *utils = server_conn(conn)->sparams()->utils;
        EXPECT_EQ(_sasl_check_db(utils, conn), SASL_OK);
        auto put = [&](const char *user, const char *prop, const std::string &value) {
            EXPECT_EQ(_sasldb_putdata(utils, conn, user, kRealm, prop, value.data(), value.size()),
                      SASL_OK);
        };
        put(kUser, "userPassword", kPassword);
        for (int i = 0; i < 20; ++i)
            put(("user" + std::to_string(i)).c_str(), "userPassword", "pw" + std::to_string(i));
        put(kUser, "kelsaslsecretCRAM-MD5", std::string(32, 'k'));
        sasl_dispose(&conn);
        sasl_done();
        std::ifstream in(db_path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Check the database at `path` in a child; as_nobody drops to uid 65534
    // after the library has started.
    Outcome check(const std::string &path, bool as_nobody = false) {
        db_path_ = path;
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            alarm(10);
            int result[3] = {SASL_FAIL, SASL_FAIL, SASL_FAIL};
            char value[512] = {0};
            size_t len = 0;
            sasl_conn_t *conn = nullptr;
            if (sasl_server_init(callbacks_, "damaged") != SASL_OK ||
                sasl_server_new("imap", kRealm, nullptr, nullptr, nullptr, nullptr, 0, &conn) !=
                    SASL_OK)
                _exit(3);
            if (as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(4);
            result[0] = sasl_checkpass(conn, kUser, 0, kPassword, sizeof kPassword - 1);
            result[1] = sasl_checkpass(conn, kUser, 0, kWrong, sizeof kWrong - 1);
            const sasl_utils_t *utils = server_conn(conn)->sparams()->utils;
            result[2] = _sasldb_getdata(utils, conn, kUser, kRealm, "userPassword", value,
                                        sizeof value - 1, &len);
            if (write(fds[1], result, sizeof result) != sizeof result) _exit(5);
            if (write(fds[1], value, result[2] == SASL_OK ? len : 0) < 0) _exit(5);
            sasl_dispose(&conn);
            sasl_done();
            _exit(0);
        }
        close(fds[1]);
        Outcome o;
        int result[3] = {0, 0, 0};
        ssize_t got = read(fds[0], result, sizeof result);
        char value[512];
        ssize_t vlen = got == sizeof result ? read(fds[0], value, sizeof value) : 0;
        close(fds[0]);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) {
            o.hung = WTERMSIG(status) == SIGALRM;
            o.crashed = !o.hung;
            return o;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child could not run the check";
        EXPECT_EQ(got, static_cast<ssize_t>(sizeof result));
        o.right = result[0];
        o.wrong = result[1];
        o.read = result[2];
        if (vlen > 0) o.value.assign(value, static_cast<size_t>(vlen));
        return o;
    }

    // What holds for every database, good or bad.
    void expect_sound(const Outcome &o, const std::string &what) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(o.crashed);
        EXPECT_FALSE(o.hung);
        if (o.crashed || o.hung) return;
        // The three calls must end in SASL_OK or a negative error; a positive code is not a
        // defined answer here.
        for (int rc : {o.right, o.wrong, o.read}) EXPECT_TRUE(rc == SASL_OK || rc < 0) << rc;
        EXPECT_NE(o.wrong, SASL_OK) << "a wrong password was accepted";
        // Refusing the right password is acceptable for a damaged file. Accepting it is acceptable
        // only if the record can also be read and equals "secret".
        if (o.right == SASL_OK) {
            EXPECT_EQ(o.read, SASL_OK);
            EXPECT_EQ(o.value, kPassword) << "accepted against a record that does not hold it";
        }
    }

    static int getopt(void *context, const char *, const char *option, const char **result,
                      unsigned *len) {
        auto *self = static_cast<DamagedDb *>(context);
        // Any option other than the path is reported as not set, so the library's defaults apply
        // to the checks.
        if (std::strcmp(option, "sasldb_path") != 0) return SASL_FAIL;
        *result = self->db_path_.c_str();
        if (len) *len = static_cast<unsigned>(self->db_path_.size());
        return SASL_OK;
    }

    TempDir dir_;
    std::string db_path_;
    sasl_callback_t callbacks_[2];
    bool had_path_ = false;
    std::string old_path_;
};

TEST_F(DamagedDb, GoodDatabaseAcceptsOnlyTheRightPassword) {
    std::string good = make_good_db();
    ASSERT_FALSE(good.empty());
    Outcome o = check(db_path_);
    expect_sound(o, "good");
    EXPECT_EQ(o.right, SASL_OK);
    // expect_sound() accepts any negative code for a wrong password; on an intact file it must be
    // exactly SASL_BADAUTH, not some database error.
    EXPECT_EQ(o.wrong, SASL_BADAUTH);
}

TEST_F(DamagedDb, FilesThatAreNotADatabase) {
    std::string good = make_good_db();
    struct Case {
        std::string name;
        std::string path;
        bool as_nobody;
        bool may_hold = false;  // a cut file may still hold the whole record
    };
    std::vector<Case> cases;
    cases.push_back({"missing", dir_.file("no-such.db"), false});
    cases.push_back({"directory", dir_.path(), false});
    std::string fifo = dir_.file("fifo.db");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"fifo", fifo, false});
    cases.push_back({"empty", dir_.write("empty.db", ""), false});
    cases.push_back({"one byte", dir_.write("one.db", good.substr(0, 1)), false});
    for (size_t cut : {size_t{16}, size_t{512}, good.size() / 2, good.size() - 1})
        cases.push_back({"cut at " + std::to_string(cut),
                         dir_.write("cut" + std::to_string(cut) + ".db", good.substr(0, cut)),
                         false, true});
    std::mt19937 rng(7);
    for (int i = 0; i < 5; ++i) {
        std::string junk(static_cast<size_t>(100 + i * 3000), '\0');
        for (char &c : junk) c = static_cast<char>(rng());
        cases.push_back({"random " + std::to_string(i),
                         dir_.write("junk" + std::to_string(i) + ".db", junk), false});
    }
    std::string locked = dir_.write("locked.db", good);
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    if (geteuid() == 0) cases.push_back({"unreadable", locked, true});

    for (const Case &c : cases) {
        Outcome o = check(c.path, c.as_nobody);
        expect_sound(o, c.name);
        if (!c.may_hold) {
            EXPECT_NE(o.right, SASL_OK) << c.name;
            EXPECT_NE(o.read, SASL_OK) << c.name;
            // No file holds no users; any other file the store cannot use
            // leaves it unable to answer, never "no such user".
            EXPECT_EQ(o.right, c.name == "missing" ? SASL_NOUSER : SASL_UNAVAIL) << c.name;
        }
    }
    std::printf("[ damaged  ] %zu files that are not a database\n", cases.size());
}

// A store that is installed but not set up (the SQL store without
// sql_database) takes no part in lookups: the user database it sits beside
// still reads as unavailable when it cannot be used, not as "no such user".
TEST_F(DamagedDb, IdleStoreBesideItLeavesAnOutageAnOutage) {
    const std::string sql = std::string(VELKOR_PLUGIN_DIR) + "/libsql.so";
    if (access(sql.c_str(), R_OK) != 0) GTEST_SKIP() << "no SQL store built";
    ASSERT_EQ(symlink(sql.c_str(), dir_.file("plugins/libsql.so").c_str()), 0);
    const std::string junk = dir_.write("junk.db", std::string(4096, '\x5a'));
    Outcome o = check(junk);
    expect_sound(o, "junk beside an idle store");
    EXPECT_EQ(o.right, SASL_UNAVAIL);
    EXPECT_EQ(o.wrong, SASL_UNAVAIL);
    // A good database is still the one that answers.
    make_good_db();
    o = check(db_path_);
    EXPECT_EQ(o.right, SASL_OK);
    EXPECT_EQ(o.wrong, SASL_BADAUTH);
}

// Writes (what credset does) refuse a path that is not a regular file, and
// do so at once.
TEST_F(DamagedDb, WritesRefuseWhatIsNotAFile) {
    std::string fifo = dir_.file("fifo.db");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, dir_.path()}) {
        db_path_ = path;
        pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            sasl_conn_t *conn = nullptr;
            if (sasl_server_init(callbacks_, "damaged") != SASL_OK ||
                sasl_server_new("imap", kRealm, nullptr, nullptr, nullptr, nullptr, 0, &conn) !=
                    SASL_OK)
                _exit(3);
            const sasl_utils_t *utils = server_conn(conn)->sparams()->utils;
            if (_sasl_check_db(utils, conn) != SASL_OK) _exit(4);
            int rc = _sasldb_putdata(utils, conn, kUser, kRealm, "userPassword", "x", 1);
            _exit(rc == SASL_FAIL ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << path << ": killed by signal " << WTERMSIG(status);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << path;
        }
    }
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(DamagedDb, MutatedDatabases) {
    std::string good = make_good_db();
    ASSERT_GT(good.size(), 64u);
    // Most of a fresh file is empty blocks: aim most changes at the bytes in use.
    std::vector<size_t> used;
    // Collects the offsets of the non-zero bytes, which the loop below uses as its preferred
    // targets.
    for (size_t i = 0; i < good.size(); ++i)
        if (good[i] != '\0') used.push_back(i);
    ASSERT_FALSE(used.empty());
    std::map<std::string, int> seen;
    const int kFiles = 300;
    for (int i = 0; i < kFiles; ++i) {
        // A new generator seeded with i makes each file depend on its number alone, so a failing
        // mutation can be rebuilt without running the ones before it.
        std::mt19937 rng(static_cast<unsigned>(i));
        std::string bad = good;
        // Gives 1 to 16 changes.
        int changes = 1 + static_cast<int>(rng() % 16);
        for (int k = 0; k < changes; ++k) {
            // Three times in four the offset comes from the bytes in use, otherwise from anywhere
            // in the file. The offsets stay in range because bad keeps the size of good until the
            // changes are done.
            size_t at = rng() % 4 ? used[rng() % used.size()] : rng() % bad.size();
            switch (rng() % 4) {
                case 0: bad[at] = static_cast<char>(rng()); break;
                // Flips one bit: for 'a', 0x61, and bit 1 the byte becomes 0x63, which is 'c'.
                case 1: bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8))); break;
                case 2: bad[at] = '\xff'; break;
                // A change can leave a byte as it was, for instance a zero written over a zero, so
                // a file may come out undamaged and the right password may rightly be accepted.
                default: bad[at] = '\0'; break;
            }
        }
        // Applies to i = 9, 19 and so on up to 299, which is 30 of the 300 files. The new size may
        // be 0.
        if (i % 10 == 9) bad.resize(rng() % bad.size());  // some are cut short as well
        // The same name is reused, which works because check() waits for its child before the next
        // file is written.
        std::string path = dir_.write("mutated.db", bad);
        Outcome o = check(path);
        expect_sound(o, "mutation " + std::to_string(i));
        // Stops at the first crash or hang. A hang costs ten seconds, so going on could take very
        // long.
        if (o.crashed || o.hung) {
            ADD_FAILURE() << "mutation " << i << " (its generator seed) broke the check";
            break;
        }
        // Tallies the outcomes by text for the report. The spread is printed but not checked, as
        // it depends on where the damage falls.
        ++seen[o.right == SASL_OK ? "right accepted (record intact)"
                                  : sasl_errstring(o.right, nullptr, nullptr)];
    }
    for (const auto &[what, count] : seen)
        std::printf("[ damaged  ] %4d x %s\n", count, what.c_str());
}

}  // namespace
