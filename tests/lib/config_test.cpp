// SPDX-License-Identifier: MIT
// The configuration file: line rules, the option table, typed readings and
// the file-name rule of the loader.
#include <gtest/gtest.h>
#include <syslog.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/conn.h"
#include "internal/callbacks.h"
#include "internal/config.h"
#include "support/support.h"

using velkor_test::FailingAllocator;
using velkor_test::ScopedEnv;
using velkor_test::TempDir;

namespace {

// Reading this path gives SASL_CONTINUE and leaves an empty option table, so the tests use it both
// as the missing-file case and to reset the table.
const char kNoFile[] = "/nonexistent/velkor/none.conf";

// Callback tables hold one generic function type, so each typed callback is cast on the way in.
// The cast switches off the compiler's signature check: the function must really have the
// signature its callback id calls for.
template <typename F>
sasl_callback_ft proc(F *f) {
    return reinterpret_cast<sasl_callback_ft>(f);
}

// The option table is shared by the whole process, while each test gets a fresh fixture and so a
// fresh directory. Only the table therefore needs resetting between tests.
class ConfigTest : public ::testing::Test {
  protected:
    // Reading a missing file empties the table, so entries from one test cannot satisfy or upset
    // lookups in the next.
    void TearDown() override { sasl_config_init(kNoFile); }
    // Each call writes the same file name again, so a second call in a test stands for an edited
    // configuration. The result code is returned unchecked because many cases expect a failure.
    int read(const std::string &content) {
        return sasl_config_init(dir_.write("t.conf", content).c_str());
    }
    TempDir dir_;
};

// ---- line rules ----

using Entries = std::vector<std::pair<std::string, std::string>>;

// One file content with the result and lookups it must lead to. A failing case can still list
// present keys, because entries read before the bad line stay in the table.
struct LineCase {
    const char *name;
    std::string content;
    int expected;
    Entries present;                  // key -> value that must be found
    std::vector<std::string> absent;  // keys that must not be found
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class LineTest : public ConfigTest, public ::testing::WithParamInterface<LineCase> {};

// The result is checked with EXPECT so that the lookups also run after a failed read, which is
// where the rule about keeping earlier entries is tested.
TEST_P(LineTest, Reads) {
    const LineCase &c = GetParam();
    EXPECT_EQ(read(c.content), c.expected);
    for (const auto &[key, value] : c.present) {
        const char *got = sasl_config_getstring(key.c_str(), nullptr);
        // This has to stop the test on null, since the next line builds a std::string from the
        // pointer.
        ASSERT_NE(got, nullptr) << "key '" << key << "'";
        EXPECT_EQ(std::string(got), value) << "key '" << key << "'";
    }
    for (const auto &key : c.absent)
        EXPECT_EQ(sasl_config_getstring(key.c_str(), nullptr), nullptr) << "key '" << key << "'";
}

const std::string kLongValue(4092, 'x');  // "k: " + this fills one 4095-byte part

// Reading stops at the first bad line: in NoColon, "a" is kept and "b", one line further on, is
// never reached. A line too long for one part goes on as if a new line had begun: after "k: " and
// 4092 x's the first part is full, so "z: v" becomes an entry of its own, while "rest of line" has
// no colon and fails. Lookups are case-sensitive against lower-cased keys, so "Mech_List" itself
// is not found.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineTest,
    ::testing::Values(
        LineCase{"KeyLowerCased",
                 "Mech_List: PLAIN LOGIN\n",
                 SASL_OK,
                 {{"mech_list", "PLAIN LOGIN"}},
                 {"Mech_List"}},
        LineCase{"TrailingBlanksKept", "  log_level:   3  \n", SASL_OK, {{"log_level", "3  "}}, {}},
        LineCase{"HashInValueIsText",
                 "pwcheck_method: auxprop # comment\n",
                 SASL_OK,
                 {{"pwcheck_method", "auxprop # comment"}},
                 {}},
        LineCase{"CarriageReturnKept", "a: b\r\nc:d", SASL_OK, {{"a", "b\r"}, {"c", "d"}}, {}},
        LineCase{"KeyCharacters", "A-b_9: v\n", SASL_OK, {{"a-b_9", "v"}}, {}},
        LineCase{"EmptyKey", ": value\n", SASL_OK, {{"", "value"}}, {}},
        LineCase{"FirstOfTwoWins", "k: one\nk: two\n", SASL_OK, {{"k", "one"}}, {}},
        LineCase{"SkippedLines",
                 "\n     \n   # text\n\t\f\v\r\n#x: y\nk: v\n",
                 SASL_OK,
                 {{"k", "v"}},
                 {"#x", "x"}},
        LineCase{"NoColon",
                 "a: 1\nsasldb_path C:\\db\nb: 2\n",
                 SASL_FAIL,
                 {{"a", "1"}},
                 {"sasldb_path", "b"}},
        LineCase{
            "SpaceBeforeColon", "a: 1\nsasldb_path :x\n", SASL_FAIL, {{"a", "1"}}, {"sasldb_path"}},
        LineCase{"NoValue", "a: 1\nsasldb_path:\n", SASL_FAIL, {{"a", "1"}}, {"sasldb_path"}},
        LineCase{"OnlyBlanksAfterColon", "sasldb_path:  \t\n", SASL_FAIL, {}, {"sasldb_path"}},
        LineCase{"HighByteEndsKey", "k\xe9y: v\n", SASL_FAIL, {}, {"k", "k\xe9y"}},
        LineCase{"LongLineInParts",
                 "k: " + kLongValue + "z: v\n",
                 SASL_OK,
                 {{"k", kLongValue}, {"z", "v"}},
                 {}},
        LineCase{"LongLineBadRest",
                 "k: " + kLongValue + "rest of line\n",
                 SASL_FAIL,
                 {{"k", kLongValue}},
                 {"rest"}}),
    [](const auto &tp) { return std::string(tp.param.name); });

// ---- diagnostics ----

std::vector<std::pair<int, std::string>> g_logged;
// Takes the place of velkor::syslog_write and copies each message, so the text outlives the call.
// Being noexcept, it would end the process if the copy failed to allocate.
void capture_syslog(int priority, const char *message) noexcept {
    g_logged.emplace_back(priority, message);
}

// Each bad file must give exactly one message, with the line number of the file itself. Blank and
// comment lines count: in NoColon the bad line follows "a: 1", an empty line and "# c", so it is
// number 4.
TEST_F(ConfigTest, UnparsableLineIsLoggedWithFileAndLine) {
    struct Case {
        const char *name;
        std::string content;
        std::string message;  // after "<file>:"
    } cases[] = {
        {"NoColon", "a: 1\n\n# c\nsasldb_path C:\\db\nb: 2\n",
         "4: expected ':' right after the option name; options after this line are ignored"},
        {"NoValue", "a: 1\nsasldb_path:\n",
         "2: the option has no value; options after this line are ignored"},
        // A long line is one line of the file, however many parts it is read in.
        {"AfterLongLine", "k: " + kLongValue + "z: v\nbad\n",
         "2: expected ':' right after the option name; options after this line are ignored"},
        {"LongLineBadRest", "k: " + kLongValue + "rest of line\n",
         "1: expected ':' right after the option name; options after this line are ignored"},
    };
    // The writer is a process-wide pointer, so the old value is kept and put back at the end;
    // otherwise later tests would log into g_logged.
    sasl_syslog_write_t *saved = velkor::syslog_write;
    velkor::syslog_write = &capture_syslog;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the count of one below would include messages from the cases before.
        g_logged.clear();
        // The path is kept in a variable because the expected message starts with it, for example
        // "<path>:4: expected ':' ...".
        const std::string file = dir_.write("t.conf", c.content);
        EXPECT_EQ(sasl_config_init(file.c_str()), SASL_FAIL) << "the result stays";
        ASSERT_EQ(g_logged.size(), 1u);
        EXPECT_EQ(g_logged[0].first, LOG_ERR | LOG_AUTH);
        EXPECT_EQ(g_logged[0].second, file + ":" + c.message);
    }
    // A good file and a missing one log nothing.
    g_logged.clear();
    EXPECT_EQ(read("a: 1\n"), SASL_OK);
    EXPECT_EQ(sasl_config_init(kNoFile), SASL_CONTINUE);
    EXPECT_TRUE(g_logged.empty());
    velkor::syslog_write = saved;
}

TEST_F(ConfigTest, ManyEntriesGrowTheTable) {
    std::string content;
    for (int i = 0; i < 250; ++i)
        content += "key" + std::to_string(i) + ": value" + std::to_string(i) + "\n";
    ASSERT_EQ(read(content), SASL_OK);
    // The first and last entries and those around 100 and 200 are looked up, so an entry lost or
    // mixed up while the table is enlarged near those sizes would show.
    for (int i : {0, 99, 100, 101, 199, 200, 249})
        EXPECT_STREQ(sasl_config_getstring(("key" + std::to_string(i)).c_str(), nullptr),
                     ("value" + std::to_string(i)).c_str());
}

// A read never merges with the table before it. That holds for a missing file too, which clears
// the table although it supplies nothing, and TearDown depends on this.
TEST_F(ConfigTest, ANewReadReplacesTheTable) {
    ASSERT_EQ(read("old: 1\n"), SASL_OK);
    ASSERT_EQ(read("new: 2\n"), SASL_OK);
    EXPECT_EQ(sasl_config_getstring("old", nullptr), nullptr);
    EXPECT_STREQ(sasl_config_getstring("new", nullptr), "2");

    EXPECT_EQ(sasl_config_init(kNoFile), SASL_CONTINUE);
    EXPECT_EQ(sasl_config_getstring("new", nullptr), nullptr);
    EXPECT_EQ(sasl_config_init(nullptr), SASL_BADPARAM);
}

// A null key is treated like an unknown one and gives the caller's default.
TEST_F(ConfigTest, LookupDefaults) {
    ASSERT_EQ(read("k: v\n"), SASL_OK);
    EXPECT_STREQ(sasl_config_getstring("missing", "fallback"), "fallback");
    EXPECT_STREQ(sasl_config_getstring(nullptr, "fallback"), "fallback");
}

// Moves the failing allocation one step further each round until the read gets through, so every
// allocation the read makes has failed once. The limit of 100 only keeps the loop finite; reaching
// it without success fails the check after the loop.
TEST_F(ConfigTest, OutOfMemoryAtEveryAllocation) {
    const std::string content = "a: 1\nb: 2\nc: 3\n";
    const std::string path = dir_.write("mem.conf", content);
    bool succeeded = false;
    for (long fail_at = 1; fail_at < 100 && !succeeded; ++fail_at) {
        // The file and its path are made before this point, so that only the read itself meets the
        // failure.
        FailingAllocator::install(fail_at);
        int rc = sasl_config_init(path.c_str());
        // Removed before any check, so that the lookups and the test framework run without forced
        // failures.
        FailingAllocator::uninstall();
        if (rc == SASL_OK) {
            succeeded = true;
            break;
        }
        ASSERT_EQ(rc, SASL_NOMEM) << fail_at;
        // Entries before the failing line stay usable; none is half-made.
        const char *keys[] = {"a", "b", "c"};
        // The keys are tried in file order, and what survives must be an unbroken beginning of the
        // file. If "a" is found and "b" is not, gap is set, and finding "c" after that is an
        // error.
        bool gap = false;
        for (const char *k : keys) {
            const char *v = sasl_config_getstring(k, nullptr);
            if (!v) {
                gap = true;
                continue;
            }
            EXPECT_FALSE(gap) << fail_at;
            // Every value in the file is one character long, so any other length means an entry
            // was stored before its value was complete.
            EXPECT_EQ(std::strlen(v), 1u);
        }
    }
    EXPECT_TRUE(succeeded);
    EXPECT_STREQ(sasl_config_getstring("c", nullptr), "3");
}

// ---- typed readings ----

TEST_F(ConfigTest, Integers) {
    ASSERT_EQ(read("plain: 42\nneg: -17\nlead: 12abc\nword: abc\nminus: -x\nplus: +5\n"
                   "big: 99999999999\nsmall: -99999999999\nmin: -2147483648\n"),
              SASL_OK);
    // The default 7 equals no number in the file, so a 7 shows that the text was rejected. Leading
    // digits are enough ("12abc" gives 12), a plus sign is not accepted, and numbers out of range
    // stop at the ends of int. The lowest int is written as -2147483647 - 1 because 2147483648
    // does not fit an int literal.
    struct Row {
        const char *key;
        int expected;
    } rows[] = {{"plain", 42},
                {"neg", -17},
                {"lead", 12},
                {"word", 7},
                {"minus", 7},
                {"plus", 7},
                {"missing", 7},
                {"big", 2147483647},
                {"small", -2147483647 - 1},
                {"min", -2147483647 - 1}};
    for (const Row &r : rows) EXPECT_EQ(sasl_config_getint(r.key, 7), r.expected) << r.key;
}

TEST_F(ConfigTest, Switches) {
    ASSERT_EQ(read("z: 0\nn: no\nf: false\nof: off\nu: 1\ny: yes\nt: true\non: on\n"
                   "upper: Yes\nother: maybe\no: o\n"),
              SASL_OK);
    // The default 5 is neither 0 nor 1, which tells a fallback apart from a recognised word.
    // Matching is case-sensitive, so "Yes" falls back, and so does a lone "o", which could begin
    // either "on" or "off".
    struct Row {
        const char *key;
        int expected;
    } rows[] = {{"z", 0}, {"n", 0},  {"f", 0},     {"of", 0},    {"u", 1}, {"y", 1},
                {"t", 1}, {"on", 1}, {"upper", 5}, {"other", 5}, {"o", 5}, {"missing", 5}};
    for (const Row &r : rows) EXPECT_EQ(sasl_config_getswitch(r.key, 5), r.expected) << r.key;
}

// ---- loading the application's file ----

struct VerifyRecorder {
    // What the callback returns to the loader; anything but SASL_OK refuses the file.
    int result = SASL_OK;
    std::vector<std::pair<std::string, int>> seen;
    // Static, so that it can be passed as a plain function pointer; the object comes back through
    // the context field of the callback entry. That object must therefore outlive every call that
    // uses the entry.
    static int call(void *context, const char *file, int kind) {
        auto *self = static_cast<VerifyRecorder *>(context);
        // A null name is recorded as an empty string, because a std::string cannot be built from
        // null.
        self->seen.emplace_back(file ? file : "", kind);
        return self->result;
    }
};

// A scripted reply to the request for the search path. The path is only borrowed, so the string
// behind it must stay alive and unchanged while the loader runs.
struct PathAnswer {
    int result;
    const char *path;
    static int call(void *context, const char **path) {
        auto *self = static_cast<PathAnswer *>(context);
        *path = self->path;
        // The path is set even when the result is an error, which lets a test show that the result
        // code decides.
        return self->result;
    }
};

TEST_F(ConfigTest, LoadsFromTheFirstDirectoryOfThePluginPath) {
    TempDir second;
    dir_.write("myapp.conf", "mech_list: FIRST\n");
    second.write("myapp.conf", "mech_list: SECOND\n");
    // Both directories hold myapp.conf with different values, so the value read tells which one
    // was used.
    const std::string path = dir_.path() + ":" + second.path();
    ScopedEnv sp("SASL_PATH", path.c_str());

    VerifyRecorder verify;
    sasl_callback_t cbs[] = {{SASL_CB_VERIFYFILE, proc(&VerifyRecorder::call), &verify},
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    ASSERT_EQ(velkor::load_config(cbs, "myapp"), SASL_OK);
    EXPECT_STREQ(sasl_config_getstring("mech_list", nullptr), "FIRST");
    // One call shows that the second directory was not even offered for verification.
    ASSERT_EQ(verify.seen.size(), 1u);
    EXPECT_EQ(verify.seen[0].first, dir_.path() + "/myapp.conf");
    EXPECT_EQ(verify.seen[0].second, SASL_VRFY_CONF);

    // Default callbacks: the same file through $SASL_PATH.
    ASSERT_EQ(velkor::load_config(nullptr, "myapp"), SASL_OK);
    EXPECT_STREQ(sasl_config_getstring("mech_list", nullptr), "FIRST");

    // A file only in the second directory is not read.
    EXPECT_EQ(velkor::load_config(nullptr, "other"), SASL_CONTINUE);
    // The failed search also emptied the table, so the earlier FIRST value is gone.
    EXPECT_EQ(sasl_config_getstring("mech_list", nullptr), nullptr);
}

// With no SASL_PATH, the loader looks in Quillbox/SASL2 below the directory named by ETC and adds
// ".conf" to the application name.
TEST_F(ConfigTest, DefaultDirectoryBelowEtc) {
    TempDir etc;
    const std::string dir = etc.path() + "/Quillbox/SASL2";
    // The single quotes keep the path one shell word even if the temporary directory's name
    // contains blanks.
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    etc.write("Quillbox/SASL2/svc.conf", "log_level: 4\n");
    ScopedEnv sp("SASL_PATH", nullptr);
    ScopedEnv e("ETC", etc.path().c_str());
    ASSERT_EQ(velkor::load_config(nullptr, "svc"), SASL_OK);
    // The default 1 differs from the 4 in the file, so a file that was not read cannot pass.
    EXPECT_EQ(sasl_config_getint("log_level", 1), 4);
}

// The file exists and would parse, so only the verify callback can stop it. Its own code comes
// back from the loader unchanged, and nothing of the file reaches the table.
TEST_F(ConfigTest, VerifyFileVeto) {
    dir_.write("app.conf", "k: v\n");
    PathAnswer answer{SASL_OK, dir_.path().c_str()};
    VerifyRecorder verify;
    verify.result = SASL_NOAUTHZ;
    sasl_callback_t cbs[] = {{SASL_CB_GETPATH, proc(&PathAnswer::call), &answer},
                             {SASL_CB_VERIFYFILE, proc(&VerifyRecorder::call), &verify},
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    ASSERT_EQ(read("old: 1\n"), SASL_OK);
    EXPECT_EQ(velkor::load_config(cbs, "app"), SASL_NOAUTHZ);
    EXPECT_EQ(sasl_config_getstring("k", nullptr), nullptr);
    EXPECT_EQ(verify.seen.size(), 1u);
}

TEST_F(ConfigTest, PathFailuresAndLimits) {
    // A usable-looking path together with an error code: the loader must return that code and
    // ignore the path.
    PathAnswer answer{SASL_NOMECH, "/x"};
    sasl_callback_t cbs[] = {{SASL_CB_GETPATH, proc(&PathAnswer::call), &answer},
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    EXPECT_EQ(velkor::load_config(cbs, "app"), SASL_NOMECH);

    // dir + app + 8 may be at most 255.
    answer.result = SASL_OK;
    const std::string app = "app";
    // For "app" this gives 255 - 8 - 3 = 244 characters, and 244 + 3 + 8 is exactly 255. One more
    // character makes 256, which is refused with SASL_FAIL. The longest permitted name yields
    // SASL_CONTINUE instead, because it passes the length check and the file then simply does not
    // exist.
    std::string fits(255 - 8 - app.size(), 'd');
    fits[0] = '/';
    std::string too_long = fits + "d";
    answer.path = fits.c_str();
    EXPECT_EQ(velkor::load_config(cbs, app.c_str()), SASL_CONTINUE);
    answer.path = too_long.c_str();
    EXPECT_EQ(velkor::load_config(cbs, app.c_str()), SASL_FAIL);
    // Only the first directory counts towards the limit.
    std::string two = fits + ":" + std::string(300, 'x');
    answer.path = two.c_str();
    EXPECT_EQ(velkor::load_config(cbs, app.c_str()), SASL_CONTINUE);

    // No path at all names "/app.conf", which does not exist.
    answer.path = nullptr;
    EXPECT_EQ(velkor::load_config(cbs, "velkor-no-such-app"), SASL_CONTINUE);
    EXPECT_EQ(velkor::load_config(cbs, nullptr), SASL_BADPARAM);
}

TEST_F(ConfigTest, LoaderOutOfMemory) {
    dir_.write("app.conf", "k: v\n");
    PathAnswer answer{SASL_OK, dir_.path().c_str()};
    sasl_callback_t cbs[] = {{SASL_CB_GETPATH, proc(&PathAnswer::call), &answer},
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    // The very first allocation of the loader fails, before it can have a complete file name to
    // open.
    FailingAllocator::install(1);
    int rc = velkor::load_config(cbs, "app");
    // Read while the failing allocator is still in place. Zero means that the error path gave back
    // whatever it had obtained.
    long outstanding = FailingAllocator::outstanding();
    FailingAllocator::uninstall();
    EXPECT_EQ(rc, SASL_NOMEM);
    EXPECT_EQ(outstanding, 0);
}

}  // namespace

namespace {

// A server start over a plug-in directory of our own, with the
// application's log callback: what it is told about the configuration.
class ConfigReport : public ::testing::Test {
  protected:
    // The library is shut down while the capture is still installed, so anything it logs on the
    // way out stays out of the real system log. Only then are the writer and the empty table
    // restored.
    void TearDown() override {
        sasl_done();
        velkor::syslog_write = saved_;
        sasl_config_init(kNoFile);
    }
    // One temporary directory holds both app.conf and the plug-ins, since SASL_PATH is used to
    // find both. Only the PLAIN plug-in is linked in, so options declared by other plug-ins count
    // as unknown; with_plain = false leaves no plug-in at all.
    int start(const std::string &conf, bool with_plain = true) {
        if (with_plain) {
            // EXPECT is used because the ASSERT macros return without a value and cannot be used
            // in a function that returns int.
            EXPECT_EQ(symlink((std::string(VELKOR_PLUGIN_DIR) + "/libplain.so").c_str(),
                              dir_.file("libplain.so").c_str()),
                      0);
        }
        file_ = dir_.write("app.conf", conf);
        velkor::syslog_write = &capture_syslog;
        g_logged.clear();
        cbs_[0] = log_.record();
        cbs_[1] = {SASL_CB_LIST_END, nullptr, nullptr};
        // Ends with this function, so a test that starts the library again must set SASL_PATH
        // itself.
        ScopedEnv sp("SASL_PATH", dir_.path().c_str());
        return sasl_server_init(cbs_, "app");
    }
    // Every message the application was told, and whether the system log got it too.
    std::vector<std::string> told() const {
        // A message missing from the system log gets a suffix, so comparing the returned list with
        // plain texts checks both destinations at once.
        std::vector<std::string> out;
        for (const auto &e : log_.entries) {
            bool in_syslog = false;
            for (const auto &s : g_logged) in_syslog = in_syslog || s.second == e.message;
            out.push_back(e.message + (in_syslog ? "" : " [not in the system log]"));
        }
        return out;
    }
    TempDir dir_;
    std::string file_;
    velkor_test::LogCapture log_;
    // A member and not a local of start(), because the client test passes the same array again
    // after start() has returned.
    sasl_callback_t cbs_[2];
    // Set when the fixture is built, before start() replaces the writer.
    sasl_syslog_write_t *saved_ = velkor::syslog_write;
};

TEST_F(ConfigReport, UnknownOptionsAreNamedWithTheNearestKnownOne) {
    ASSERT_EQ(start("mech_lst: PLAIN\nsasldb_path: /x\nsql_engine: sqlite\nMech_List: PLAIN\n"
                    "mech_lst: again\n"),
              SASL_OK);
    // sasldb_path is the PLAIN plug-in's; the SQL store is not loaded here.
    const std::vector<std::string> expected = {
        "unknown option 'mech_lst' in " + file_ + ":1; did you mean 'mech_list'?",
        "unknown option 'sql_engine' in " + file_ + ":3",
    };
    EXPECT_EQ(told(), expected);
}

// The parse error makes the server start fail, and the application hears of it exactly once; no
// message about "a_b" comes with it.
TEST_F(ConfigReport, UnparsableLineReachesTheApplication) {
    EXPECT_EQ(start("a_b: 1\nsasldb_path /x\n"), SASL_FAIL);
    const std::vector<std::string> expected = {
        file_ + ":2: expected ':' right after the option name; options after this line are ignored",
    };
    EXPECT_EQ(told(), expected);
}

TEST_F(ConfigReport, APathWithoutMechanismsIsNamed) {
    ASSERT_EQ(start("log_level: 1\n", false), SASL_OK);
    EXPECT_TRUE(log_.contains("no mechanism plug-ins found in " + dir_.path())) << told().size();
    // Ends the server's run, and the entries are then cleared, so that the second match can only
    // come from the client start.
    sasl_done();
    // A client-only program is told too.
    log_.entries.clear();
    ScopedEnv sp("SASL_PATH", dir_.path().c_str());
    ASSERT_EQ(sasl_client_init(cbs_), SASL_OK);
    EXPECT_TRUE(log_.contains("no mechanism plug-ins found in " + dir_.path())) << told().size();
}

// PLAIN is the only mechanism allowed, so asking for EXTERNAL fails, and the error detail must
// name both the refused mechanism and the list that left it out.
TEST_F(ConfigReport, MechanismLeftOutOfMechListSaysSo) {
    ASSERT_EQ(start("mech_list: PLAIN\n"), SASL_OK);
    sasl_conn_t *conn = nullptr;
    ASSERT_EQ(sasl_server_new("imap", "host", nullptr, nullptr, nullptr, nullptr, 0, &conn),
              SASL_OK);
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_server_start(conn, "EXTERNAL", nullptr, 0, &out, &outlen), SASL_NOMECH);
    EXPECT_STREQ(
        sasl_errdetail(conn),
        "SASL(-4): no mechanism available: mechanism EXTERNAL is not in mech_list (PLAIN)");
    // The connection is released here, after its error text has been compared and before TearDown
    // shuts the library down.
    sasl_dispose(&conn);
}

}  // namespace

namespace {

// Every option docs/configuration.md lists is known once the shipped
// plug-ins are loaded: the library's own, or declared by the plug-in that
// reads it.  (plugin_list is left out: it changes what is loaded.)
// The option names in the first column of docs/configuration.md's tables.
std::vector<std::string> documented_options() {
    std::ifstream doc(std::string(VELKOR_SOURCE_DIR) + "/docs/configuration.md");
    // A file that cannot be opened is reported here and gives an empty list; both callers have a
    // minimum count that such a list would not meet.
    EXPECT_TRUE(doc) << "docs/configuration.md";
    std::vector<std::string> names;
    std::string line;
    const std::regex name("`([a-z0-9_]+)`");
    while (std::getline(doc, line)) {
        // Only table rows whose first cell starts with a backquoted name are wanted; prose,
        // headings and separator rows are skipped.
        if (line.rfind("| `", 0) != 0) continue;
        // Cuts out the text between the first two bars. For "| `a_b` | see `c` |" the second bar
        // is at index 8, so the 7 characters from index 1 are taken and `c` is ignored. The cell
        // needs its own variable because the regex iterator points into it.
        const std::string first = line.substr(1, line.find('|', 1) - 1);
        // One cell may name several options, and each of them is collected.
        for (std::sregex_iterator m(first.begin(), first.end(), name), end; m != end; ++m)
            names.push_back((*m)[1].str());
    }
    return names;
}

TEST(ConfigKnownOptions, EveryDocumentedOptionIsKnown) {
    std::string conf;
    int options = 0;
    for (const std::string &n : documented_options()) {
        if (n == "plugin_list") continue;
        conf += n + ": 1\n";
        ++options;
    }
    // Without this, an empty list would make an empty file, and the test would pass without having
    // checked an option.
    ASSERT_GT(options, 20) << "the options table was not found";
    TempDir dir;
    // The plug-ins are linked into a private directory so that app.conf can be placed beside them
    // without touching the build's own plug-in directory.
    for (const auto &e : std::filesystem::directory_iterator(VELKOR_PLUGIN_DIR))
        if (e.path().extension() == ".so")
            std::filesystem::create_symlink(e.path(), dir.file(e.path().filename().string()));
    const std::string file = dir.write("app.conf", conf);
    velkor_test::LogCapture log;
    sasl_callback_t cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    ScopedEnv sp("SASL_PATH", dir.path().c_str());
    // The result is not checked; the test judges only the messages, looking for any that calls an
    // option unknown.
    sasl_server_init(cbs, "app");
    for (const auto &e : log.entries)
        EXPECT_EQ(e.message.find("unknown option"), std::string::npos) << e.message;
    // Called while the log and the callback array, both locals of this test, still exist.
    sasl_done();
    sasl_config_init(kNoFile);
}

// What the plug-ins declare they read is in the options table, so the
// manual page made from it names every option a file may hold.
TEST(ConfigKnownOptions, EveryOptionAPlugInDeclaresIsDocumented) {
    const std::vector<std::string> documented = documented_options();
    int declared = 0;
    for (const auto &e : std::filesystem::directory_iterator(VELKOR_PLUGIN_DIR)) {
        if (e.path().extension() != ".so") continue;
        // RTLD_NOW makes an unresolved symbol fail here, where dlerror() can explain it.
        // RTLD_LOCAL keeps the plug-ins' symbols of the same name apart.
        void *lib = dlopen(e.path().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto *names =
            reinterpret_cast<sasl_plugin_options_t *>(dlsym(lib, "velkor_plugin_options"));
        // A plug-in without the symbol declares nothing and is passed over. The list ends with a
        // null pointer, and a null list is handled like an empty one.
        for (const char *const *n = names ? names() : nullptr; n && *n; ++n) {
            ++declared;
            // sql_passwd is declared only to be refused by name.
            if (std::strcmp(*n, "sql_passwd") == 0) continue;
            EXPECT_NE(std::find(documented.begin(), documented.end(), *n), documented.end())
                << e.path().filename() << " reads " << *n
                << ", which docs/configuration.md does not list";
        }
        // Closed only after the loop, because the names are read from memory that belongs to the
        // plug-in.
        dlclose(lib);
    }
    // Guards against an empty pass: with no plug-in found, or none exporting the symbol, the loops
    // above would check nothing.
    EXPECT_GT(declared, 10) << "no plug-in declared its options";
}

}  // namespace
