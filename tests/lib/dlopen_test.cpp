// SPDX-License-Identifier: MIT
// Plug-in loader: description parsing, opening, entry points, directory
// scans and closing, against real plug-ins built by the project.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/conn.h"
#include "internal/plugin_loader.h"
#include "support/support.h"

using velkor_test::FailingAllocator;
using velkor_test::TempDir;

namespace {

// Log messages, opens, closes and registrations are recorded in globals, because the free
// functions that stand in for the loader's hooks have no test object to write to. SetUp empties
// the records and installs the hooks, a test drives the loader and reads the records, and TearDown
// closes what is still open before the default hooks return. A test that cares only about its next
// step clears the records itself first.
struct Logged {
    int level;
    std::string message;
};
std::vector<Logged> g_logs;
void capture_log(int level, const char *message) noexcept { g_logs.push_back({level, message}); }

// Real dynamic loading, counted per handle.
std::map<void *, int> g_opened, g_closed;
std::vector<int> g_modes;
void *counting_dlopen(const char *file, int mode) noexcept {
    // The mode is noted before the attempt, so an empty g_modes proves that no open was even
    // tried, while g_opened counts successes only.
    g_modes.push_back(mode);
    void *h = dlopen(file, mode);
    // dlopen returns the same handle for a library that is already open, so a repeated open raises
    // the count of an existing key instead of adding one.
    if (h) ++g_opened[h];
    return h;
}
int counting_dlclose(void *h) noexcept {
    // Counting per handle lets a test compare g_opened with g_closed as a whole: they are equal
    // only when each handle was closed as often as it was opened.
    ++g_closed[h];
    return dlclose(h);
}
// Adds up opens or closes, whereas the size of the map gives the number of distinct handles.
int total(const std::map<void *, int> &m) {
    int n = 0;
    for (const auto &kv : m) n += kv.second;
    return n;
}

// What the registration calls of the test's entry-point table were given.
struct Registration {
    // Names the function that recorded the entry, which tells the table rows apart.
    std::string row;
    std::string plugin;
    // Points into the loaded library, so it may be called only until the library is closed.
    void *entry;
};
std::vector<Registration> g_regs;
int register_server(const char *name, void *entry) noexcept {
    g_regs.push_back({"server", name, entry});
    return SASL_OK;
}
int register_canon(const char *name, void *entry) noexcept {
    g_regs.push_back({"canon", name, entry});
    return SASL_OK;
}
// Records the call before refusing it, so a test can tell a refused registration from one that
// never took place.
int register_refuses(const char *name, void *entry) noexcept {
    g_regs.push_back({"refused", name, entry});
    return SASL_BADVERS;
}
// The rows are tried in this order for each library, and the null row ends the table. A library
// that exports both entry points is registered twice, server first.
const add_plugin_entry_t kTable[] = {
    {"sasl_server_plug_init", register_server},
    {"sasl_canonuser_init", register_canon},
    {nullptr, nullptr},
};

// The mechanism name a server entry point reports, which tells the fixtures apart.
std::string server_mech(void *entry) {
    // Calls into the plug-in, so the library must still be open. The entry point gets null for its
    // utilities, which the fixtures have to accept.
    auto *init = reinterpret_cast<sasl_server_plug_init_t *>(entry);
    int version = 0, count = 0;
    sasl_server_plug_t *plugs = nullptr;
    // A refusal or an empty list gives an empty name, so the caller's comparison fails instead of
    // reading plugs[0].
    if (init(nullptr, SASL_SERVER_PLUG_VERSION, &version, &plugs, &count) != SASL_OK || count < 1)
        return "";
    return plugs[0].mech_name;
}

struct PathCtx {
    // Borrowed: the string behind it has to outlive the call that asks for the path.
    const char *path;
    int result;
};
// Hands out the path even when result is a failure, so a test can check that the result alone
// stops the scan.
int get_path(void *context, const char **path) noexcept {
    auto *ctx = static_cast<PathCtx *>(context);
    *path = ctx->path;
    return ctx->result;
}

struct VerifyCtx {
    std::vector<std::pair<std::string, int>> seen;
    std::string veto;  // file name suffix to refuse
};
int verify_file(void *context, const char *file, int type) noexcept {
    auto *ctx = static_cast<VerifyCtx *>(context);
    // Recorded before the veto is judged, so refused files appear in seen too.
    ctx->seen.emplace_back(file, type);
    std::string f(file);
    // The length is compared first because the subtraction below would wrap for a name shorter
    // than the suffix. An empty veto would match every name, so it is taken to mean that nothing
    // is refused.
    if (!ctx->veto.empty() && f.size() >= ctx->veto.size() &&
        f.compare(f.size() - ctx->veto.size(), ctx->veto.size(), ctx->veto) == 0)
        return SASL_NOAUTHZ;
    return SASL_OK;
}

std::string fixture(const std::string &name) {
    return std::string(VELKOR_TEST_PLUGIN_DIR) + "/lib" + name + ".so";
}

class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_logs.clear();
        g_opened.clear();
        g_closed.clear();
        g_modes.clear();
        g_regs.clear();
        // Starting from the defaults keeps the remaining members of the platform real; only
        // logging, opening and closing are replaced.
        velkor::g_loader_platform = velkor::kDefaultLoaderPlatform;
        velkor::g_loader_platform.log = capture_log;
        velkor::g_loader_platform.dlopen = counting_dlopen;
        velkor::g_loader_platform.dlclose = counting_dlclose;
    }
    void TearDown() override {
        // Closing comes first, while the counting hooks are still in place and while any failing
        // allocator that supplied the list nodes is still there to take them back.
        _sasl_done_with_plugins();
        FailingAllocator::uninstall();
        velkor::g_loader_platform = velkor::kDefaultLoaderPlatform;
    }

    // dir/name: a copy of the built fixture library (a link out of the
    // directory would be logged).
    static void link(const TempDir &dir, const std::string &name, const std::string &fixture_name) {
        std::error_code ec;
        ASSERT_TRUE(std::filesystem::copy_file(fixture(fixture_name), dir.file(name), ec))
            << name << ": " << ec.message();
    }

    // Runs one scan with both callbacks bound to this fixture. path_ctx_.path borrows from the
    // argument and is good only during the call; path_ctx_.result is left as the test set it, so a
    // failing path callback can be tried through here as well.
    int scan(const std::string &path, const add_plugin_entry_t *table = kTable) {
        path_ctx_.path = path.c_str();
        sasl_callback_t getpath{SASL_CB_GETPATH, reinterpret_cast<sasl_callback_ft>(get_path),
                                &path_ctx_};
        sasl_callback_t verify{SASL_CB_VERIFYFILE, reinterpret_cast<sasl_callback_ft>(verify_file),
                               &verify_};
        return _sasl_load_plugins(table, &getpath, &verify);
    }

    // Directory order is not fixed, so the names are sorted before they are compared. Duplicates
    // are kept, which would reveal a library registered twice.
    std::vector<std::string> plugins_for(const std::string &row) const {
        std::vector<std::string> out;
        for (const auto &r : g_regs)
            if (r.row == row) out.push_back(r.plugin);
        std::sort(out.begin(), out.end());
        return out;
    }

    bool logged(int level, const std::string &text) const {
        for (const auto &e : g_logs)
            if (e.level == level && e.message == text) return true;
        return false;
    }

    // For messages that end in text from the dynamic linker, which differs between systems; rfind
    // with position 0 matches at the start only.
    bool logged_prefix(int level, const std::string &prefix) const {
        for (const auto &e : g_logs)
            if (e.level == level && e.message.rfind(prefix, 0) == 0) return true;
        return false;
    }

    PathCtx path_ctx_{nullptr, SASL_OK};
    VerifyCtx verify_;
};

// ---- descriptions ----

struct LaCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *label;
    std::string content;
    int result;
    const char *library;  // expected file name after the prefix, when OK
    int level;            // expected log entry (text below), when not OK
    const char *log;      // printf form with the entry name
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const LaCase &c, std::ostream *os) { *os << c.label; }

class ParseLaTest : public LoaderTest, public ::testing::WithParamInterface<LaCase> {};

// Each case is written to the same file name and parsed once. Success must produce the full path
// and no log entry, failure exactly one entry with the expected level and text.
TEST_P(ParseLaTest, Description) {
    const LaCase &c = GetParam();
    TempDir dir;
    dir.write("libx.la", c.content);
    // The parser joins prefix and name without adding a separator, so the prefix has to end in a
    // slash.
    std::string prefix = dir.path() + "/";
    char out[260];
    // With no zero byte left in the buffer, a result that was written without its terminator would
    // not compare equal.
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(c.result, _sasl_parse_la(prefix.c_str(), "libx.la", out));
    if (c.result == SASL_OK) {
        EXPECT_EQ(prefix + c.library, out);
        EXPECT_TRUE(g_logs.empty());
    } else {
        // The entry's "%s" stands for the file name.
        std::string expected = c.log;
        // Each failing case needs a "%s" in its text; one without it stops at the assertion below.
        const size_t at = expected.find("%s");
        ASSERT_NE(std::string::npos, at);
        expected.replace(at, 2, "libx.la");
        ASSERT_EQ(1u, g_logs.size());
        EXPECT_EQ(c.level, g_logs[0].level);
        EXPECT_EQ(expected, g_logs[0].message);
    }
}

// Several cases sit on either side of a limit. A line of 2046 characters plus newline is accepted
// and one of 2047 plus newline is refused, and a last line without a newline is reported in the
// same way as a long one. A bare "dlname=" is passed over and the search goes on, but "dlname=''"
// ends it even though a good line follows. One space after the two quotes changes the report from
// a missing line to an empty name.
const LaCase kLaCases[] = {
    {"libtool_file",
     "# libx.la - a libtool library file\n\ndlname='libx.so.2'\nlibrary_names='libx.so.2 "
     "libx.so'\n",
     SASL_OK, "libx.so.2", 0, nullptr},
    {"quote_less_dlname_skipped", "dlname=\ndlname='liby.so'\n", SASL_OK, "liby.so", 0, nullptr},
    {"last_quote_ends_name", "dlname='a'b.so'\n", SASL_OK, "a'b.so", 0, nullptr},
    {"commented_dlname_ignored", "#dlname='no.so'\ndlname='yes.so'\n", SASL_OK, "yes.so", 0,
     nullptr},
    {"long_line_fits", std::string(2046, 'x') + "\ndlname='libx.so'\n", SASL_OK, "libx.so", 0,
     nullptr},
    {"empty_name_then_space", "dlname='' \n", SASL_FAIL, nullptr, SASL_LOG_DEBUG,
     "dlname is empty in .la file: %s"},
    {"single_quote_only", "dlname='libx.so\n", SASL_FAIL, nullptr, SASL_LOG_DEBUG,
     "dlname is empty in .la file: %s"},
    {"no_dlname_line", "# nothing here\nlibrary_names='libx.so'\n", SASL_FAIL, nullptr,
     SASL_LOG_WARN, "Error reading .la: %s\n"},
    {"empty_file", "", SASL_FAIL, nullptr, SASL_LOG_WARN, "Error reading .la: %s\n"},
    {"value_too_short", "dlname=''\ndlname='late.so'\n", SASL_FAIL, nullptr, SASL_LOG_WARN,
     "Could not find a dlname line in .la file: %s"},
    {"value_not_quoted_first", "dlname=libx.so''\n", SASL_FAIL, nullptr, SASL_LOG_WARN,
     "Could not find a dlname line in .la file: %s"},
    {"unterminated_last_line", "dlname='libx.so'", SASL_BUFOVER, nullptr, SASL_LOG_WARN,
     "LA file has too long of a line: %s"},
    {"line_of_2047", std::string(2047, 'x') + "\ndlname='libx.so'\n", SASL_BUFOVER, nullptr,
     SASL_LOG_WARN, "LA file has too long of a line: %s"},
    {"name_with_directory", "dlname='../elsewhere/libx.so'\n", SASL_FAIL, nullptr, SASL_LOG_WARN,
     "dlname is not a plain file name in .la file: %s"},
    {"name_too_long_for_path", "dlname='" + std::string(300, 'n') + "'\n", SASL_BUFOVER, nullptr,
     SASL_LOG_WARN, "dlname path too long in .la file: %s"},
};
INSTANTIATE_TEST_SUITE_P(Loader, ParseLaTest, ::testing::ValuesIn(kLaCases),
                         [](const auto &tp) { return std::string(tp.param.label); });

// The suffix decides the treatment and its case does not matter: a library name is passed on
// unless a description lies beside it, a description is read, and other names are passed on as
// they are.
TEST_F(LoaderTest, ParseLaLibraryNames) {
    TempDir dir;
    dir.write("libpair.so", "");
    dir.write("libpair.la", "dlname='libpair.so'\n");
    dir.write("libalone.SO", "");
    dir.write("libcaps.LA", "dlname='libcaps.so.1'\n");
    std::string prefix = dir.path() + "/";
    char out[260];

    // A library with a description beside it is reached only through the description.
    EXPECT_EQ(SASL_FAIL, _sasl_parse_la(prefix.c_str(), "libpair.so", out));
    // The output is emptied on this failure, so a caller cannot pick up a path from an earlier
    // call.
    EXPECT_STREQ("", out);
    EXPECT_EQ(SASL_OK, _sasl_parse_la(prefix.c_str(), "libalone.SO", out));
    EXPECT_EQ(prefix + "libalone.SO", out);
    EXPECT_EQ(SASL_OK, _sasl_parse_la(prefix.c_str(), "libcaps.LA", out));
    EXPECT_EQ(prefix + "libcaps.so.1", out);
    // This file was never created: a name with neither suffix is joined to the prefix without a
    // look at the disk.
    EXPECT_EQ(SASL_OK, _sasl_parse_la(prefix.c_str(), "other.txt", out));
    EXPECT_EQ(prefix + "other.txt", out);
    EXPECT_TRUE(g_logs.empty());

    // A description that cannot be opened is named with its full path.
    EXPECT_EQ(SASL_FAIL, _sasl_parse_la(prefix.c_str(), "libgone.la", out));
    ASSERT_EQ(1u, g_logs.size());
    EXPECT_EQ(SASL_LOG_WARN, g_logs[0].level);
    EXPECT_EQ("unable to open LA file: " + prefix + "libgone.la", g_logs[0].message);

    // Arguments.
    EXPECT_EQ(SASL_BADPARAM, _sasl_parse_la(nullptr, "a.so", out));
    EXPECT_EQ(SASL_BADPARAM, _sasl_parse_la(prefix.c_str(), nullptr, out));
    EXPECT_EQ(SASL_BADPARAM, _sasl_parse_la(prefix.c_str(), "a.so", nullptr));
    char same[32] = "libsame.so";
    // Input and output may not be the same buffer, and the refusal must come before anything is
    // written to it.
    EXPECT_EQ(SASL_BADPARAM, _sasl_parse_la(prefix.c_str(), same, same));
    EXPECT_STREQ("libsame.so", same);
    // A path that cannot be held is refused, not truncated.
    std::string long_prefix(250, 'p');
    // 250 characters of prefix and 13 of name make 263, more than the 260 bytes the parser may
    // fill.
    EXPECT_EQ(SASL_BUFOVER, _sasl_parse_la(long_prefix.c_str(), "libtoolong.so", out));
}

// ---- opening, entry points, registration ----

TEST_F(LoaderTest, GetPluginVerifiesThenOpens) {
    sasl_callback_t verify{SASL_CB_VERIFYFILE, reinterpret_cast<sasl_callback_ft>(verify_file),
                           &verify_};
    std::string path = fixture("loader_server");
    void *lib = nullptr;
    ASSERT_EQ(SASL_OK, _sasl_get_plugin(path.c_str(), &verify, &lib));
    ASSERT_NE(nullptr, lib);
    ASSERT_EQ(1u, verify_.seen.size());
    // The callback is given the same path that is opened, so its verdict applies to that file.
    EXPECT_EQ(path, verify_.seen[0].first);
    EXPECT_EQ(SASL_VRFY_PLUGIN, verify_.seen[0].second);
    ASSERT_EQ(1u, g_modes.size());
    EXPECT_EQ(RTLD_NOW | RTLD_LOCAL, g_modes[0]);

    // A vetoed file is never opened, and the callback's result comes back.
    verify_.veto = "loader_none.so";
    void *vetoed = nullptr;
    EXPECT_EQ(SASL_NOAUTHZ, _sasl_get_plugin(fixture("loader_none").c_str(), &verify, &vetoed));
    EXPECT_EQ(nullptr, vetoed);
    // The count is still that of the first open, so the veto was obeyed before dlopen was tried.
    EXPECT_EQ(1u, g_modes.size());

    EXPECT_EQ(SASL_BADPARAM, _sasl_get_plugin(nullptr, &verify, &lib));
    EXPECT_EQ(SASL_BADPARAM, _sasl_get_plugin(path.c_str(), nullptr, &lib));
    EXPECT_EQ(SASL_BADPARAM, _sasl_get_plugin(path.c_str(), &verify, nullptr));

    EXPECT_EQ(SASL_OK, _sasl_done_with_plugins());
    // Only the first call opened anything: the vetoed file and the three calls with a missing
    // argument added neither an open nor a close.
    EXPECT_EQ(g_opened, g_closed);
    EXPECT_EQ(1, total(g_closed));
}

TEST_F(LoaderTest, GetPluginFailuresLeaveNothingBehind) {
    TempDir dir;
    std::string broken = dir.write("libbroken.so", "not a shared library\n");
    sasl_callback_t verify{SASL_CB_VERIFYFILE, reinterpret_cast<sasl_callback_ft>(verify_file),
                           &verify_};
    void *lib = nullptr;

    // No failure is wanted in this first part; the allocator is there to count what the failed
    // open leaves behind.
    FailingAllocator::install(0);
    EXPECT_EQ(SASL_FAIL, _sasl_get_plugin(broken.c_str(), &verify, &lib));
    EXPECT_EQ(0, FailingAllocator::outstanding());
    ASSERT_EQ(1u, g_logs.size());
    EXPECT_EQ(SASL_LOG_ERR, g_logs[0].level);
    EXPECT_EQ(0u, g_logs[0].message.find("unable to dlopen " + broken + ": ")) << g_logs[0].message;
    // What follows the prefix is the dynamic linker's own explanation, so only its presence is
    // checked.
    EXPECT_GT(g_logs[0].message.size(), ("unable to dlopen " + broken + ": ").size());

    // No memory for the list node: the library is not opened at all.
    FailingAllocator::install(1);
    // The attempt on the broken file left a mode here, which has to go before an empty list can
    // prove that nothing was tried.
    g_modes.clear();
    EXPECT_EQ(SASL_NOMEM, _sasl_get_plugin(fixture("loader_server").c_str(), &verify, &lib));
    EXPECT_TRUE(g_modes.empty());
    EXPECT_EQ(0, FailingAllocator::outstanding());

    _sasl_done_with_plugins();
    // Neither failure may leave a node in the list, or the call above would have had something to
    // close.
    EXPECT_EQ(0, total(g_closed));
}

// True passes a real argument and false a null one. Leaving several null in one case shows which
// of them is checked first.
struct LocateCase {
    bool library, name, out;
    const char *log;
};
TEST_F(LoaderTest, LocateEntry) {
    sasl_callback_t verify{SASL_CB_VERIFYFILE, reinterpret_cast<sasl_callback_ft>(verify_file),
                           &verify_};
    void *lib = nullptr;
    ASSERT_EQ(SASL_OK, _sasl_get_plugin(fixture("loader_dual").c_str(), &verify, &lib));

    // Missing arguments are checked name first, then library, then output.
    const LocateCase cases[] = {
        {false, false, false, "no entryname in _sasl_locate_entry"},
        {false, true, false, "no library in _sasl_locate_entry"},
        {true, true, false, "no entrypoint output pointer in _sasl_locate_entry"},
    };
    for (const auto &c : cases) {
        g_logs.clear();
        void *entry = nullptr;
        EXPECT_EQ(SASL_BADPARAM, _sasl_locate_entry(c.library ? lib : nullptr,
                                                    c.name ? "sasl_server_plug_init" : nullptr,
                                                    c.out ? &entry : nullptr));
        ASSERT_EQ(1u, g_logs.size()) << c.log;
        EXPECT_EQ(SASL_LOG_ERR, g_logs[0].level);
        EXPECT_EQ(c.log, g_logs[0].message);
    }

    g_logs.clear();
    // Preset to a non-null address, so the null found afterwards must have been written by the
    // failed lookup.
    void *entry = &entry;
    EXPECT_EQ(SASL_FAIL, _sasl_locate_entry(lib, "sasl_client_plug_init", &entry));
    EXPECT_EQ(nullptr, entry);
    // A missing entry point is not worth a message, since a plug-in may offer only some of the
    // kinds a table asks for.
    EXPECT_TRUE(g_logs.empty());
    ASSERT_EQ(SASL_OK, _sasl_locate_entry(lib, "sasl_server_plug_init", &entry));
    EXPECT_EQ("LOADER-DUAL", server_mech(entry));
}

// Covers the three outcomes for one open library: registered, entry point absent, and registration
// refused. Only the last one is logged.
TEST_F(LoaderTest, PluginLoadRegistersOrReports) {
    sasl_callback_t verify{SASL_CB_VERIFYFILE, reinterpret_cast<sasl_callback_ft>(verify_file),
                           &verify_};
    void *lib = nullptr;
    ASSERT_EQ(SASL_OK, _sasl_get_plugin(fixture("loader_dual").c_str(), &verify, &lib));

    EXPECT_EQ(SASL_OK, _sasl_plugin_load("libdual", lib, "sasl_server_plug_init", register_server));
    ASSERT_EQ(1u, g_regs.size());
    EXPECT_EQ("libdual", g_regs[0].plugin);
    EXPECT_EQ("LOADER-DUAL", server_mech(g_regs[0].entry));
    EXPECT_TRUE(g_logs.empty());

    // Not exported: silent failure, the registration is not called.
    EXPECT_EQ(SASL_FAIL,
              _sasl_plugin_load("libdual", lib, "sasl_auxprop_plug_init", register_server));
    // Still the one registration from before. The refusing function below adds a second, but that
    // part is judged by its log entry.
    EXPECT_EQ(1u, g_regs.size());
    EXPECT_TRUE(g_logs.empty());

    // A refusing registration is reported and its result returned.
    EXPECT_EQ(SASL_BADVERS,
              _sasl_plugin_load("libdual", lib, "sasl_canonuser_init", register_refuses));
    ASSERT_EQ(1u, g_logs.size());
    EXPECT_EQ(SASL_LOG_DEBUG, g_logs[0].level);
    EXPECT_EQ("_sasl_plugin_load failed on sasl_canonuser_init for plugin: libdual\n",
              g_logs[0].message);
}

// ---- scans ----

TEST_F(LoaderTest, ScanArguments) {
    sasl_callback_t getpath{SASL_CB_GETPATH, reinterpret_cast<sasl_callback_ft>(get_path),
                            &path_ctx_};
    sasl_callback_t verify{SASL_CB_VERIFYFILE, reinterpret_cast<sasl_callback_ft>(verify_file),
                           &verify_};
    sasl_callback_t getpath_no_proc{SASL_CB_GETPATH, nullptr, nullptr};
    sasl_callback_t verify_no_proc{SASL_CB_VERIFYFILE, nullptr, nullptr};
    // Each row spoils one argument: a null table, or a callback that is null, has the wrong id or
    // lacks a function.
    struct {
        const add_plugin_entry_t *table;
        const sasl_callback_t *getpath, *verify;
    } bad[] = {
        {nullptr, &getpath, &verify},        {kTable, nullptr, &verify},
        {kTable, &verify, &verify},          {kTable, &getpath_no_proc, &verify},
        {kTable, &getpath, nullptr},         {kTable, &getpath, &getpath},
        {kTable, &getpath, &verify_no_proc},
    };
    // A missing directory scans as SASL_OK, as shown below, so an argument check that let a row
    // through would not return SASL_BADPARAM.
    path_ctx_.path = "/nonexistent-velkor-plugin-dir";
    for (const auto &b : bad)
        EXPECT_EQ(SASL_BADPARAM, _sasl_load_plugins(b.table, b.getpath, b.verify));

    TempDir dir;
    // Builds a path of exactly 254 characters: for a directory of 20, one slash and 233 letters.
    // That is the longest accepted, and one more letter makes the next call fail.
    std::string p254 = dir.path() + "/" + std::string(254 - dir.path().size() - 1, 'd');
    EXPECT_EQ(SASL_OK, scan(p254));
    EXPECT_EQ(SASL_FAIL, scan(p254 + "d"));
    path_ctx_.result = SASL_NOMEM;
    EXPECT_EQ(SASL_NOMEM, scan(dir.path()));
    path_ctx_.result = SASL_OK;
    // A callback that reports success but gives no path is a failure of its own. scan() always
    // sets a path, so the loader is called directly here.
    path_ctx_.path = nullptr;
    sasl_callback_t gp{SASL_CB_GETPATH, reinterpret_cast<sasl_callback_ft>(get_path), &path_ctx_};
    EXPECT_EQ(SASL_FAIL, _sasl_load_plugins(kTable, &gp, &verify));
    EXPECT_TRUE(g_logs.empty());
    EXPECT_TRUE(verify_.seen.empty());
}

TEST_F(LoaderTest, ScanChoosesFilesByName) {
    TempDir dir;
    link(dir, "libdual.so", "loader_dual");
    // Names the library next to it. Since that library is reached only through its description, it
    // is offered and registered once and not twice.
    dir.write("libdual.la", "# libdual.la\ndlname='libdual.so'\n");
    link(dir, "libsrv.so", "loader_server");
    link(dir, "LIBCAPS.SO", "loader_server");
    link(dir, "libmulti.x.so", "loader_server");
    link(dir, "libnone.so", "loader_none");
    link(dir, ".so", "loader_server");          // 3 characters: skipped
    link(dir, "libver.so.2", "loader_server");  // does not end in the suffix
    link(dir, "libtxt.txt", "loader_server");
    link(dir, "libveto.so", "loader_server");
    // The slash makes the suffix match the whole file name and not just the end of a longer one.
    verify_.veto = "/libveto.so";

    EXPECT_EQ(SASL_OK, scan(dir.path()));

    // The plug-in's name stops at the first dot, so libmulti.x.so is registered as libmulti.
    // Capitals sort before small letters, which puts LIBCAPS first.
    EXPECT_EQ((std::vector<std::string>{"LIBCAPS", "libdual", "libmulti", "libsrv"}),
              plugins_for("server"));
    EXPECT_EQ((std::vector<std::string>{"libdual"}), plugins_for("canon"));
    for (const auto &r : g_regs) {
        if (r.row != "server") continue;
        // The mechanism proves that each name was registered with the entry point of its own
        // library.
        EXPECT_EQ(r.plugin == "libdual" ? "LOADER-DUAL" : "LOADER-SERVER", server_mech(r.entry))
            << r.plugin;
    }
    // Files offered to the application: the description's library once, the
    // plain libraries directly, the one that exports nothing, the vetoed one.
    std::vector<std::string> verified;
    for (const auto &s : verify_.seen) {
        EXPECT_EQ(SASL_VRFY_PLUGIN, s.second);
        // Cuts off the directory and the slash after it, leaving the bare file name.
        verified.push_back(s.first.substr(dir.path().size() + 1));
    }
    std::sort(verified.begin(), verified.end());
    EXPECT_EQ((std::vector<std::string>{"LIBCAPS.SO", "libdual.so", "libmulti.x.so", "libnone.so",
                                        "libsrv.so", "libveto.so"}),
              verified);
    EXPECT_EQ(5, total(g_opened));  // all but the vetoed one; libnone stays loaded too
    EXPECT_TRUE(g_logs.empty());

    _sasl_done_with_plugins();
    EXPECT_EQ(g_opened, g_closed);
}

TEST_F(LoaderTest, ScanEnforcesTheNameLengthLimit) {
    TempDir dir;
    // For a directory of 20 characters this is 233. The first name is then 1 + 229 + 3 = 233 long
    // and its path 254; the second has one letter more and its path reaches 255.
    size_t room = 254 - dir.path().size() - 1;  // longest name that still fits
    std::string fits = "a" + std::string(room - 4, 'x') + ".so";
    std::string over = "b" + std::string(room - 3, 'x') + ".so";
    link(dir, fits, "loader_server");
    link(dir, over, "loader_server");
    EXPECT_EQ(SASL_OK, scan(dir.path()));
    // The file that is too long is left out without failing the scan.
    EXPECT_EQ((std::vector<std::string>{fits.substr(0, fits.size() - 3)}), plugins_for("server"));
}

TEST_F(LoaderTest, ScanWalksEveryDirectoryInOrder) {
    TempDir first, second;
    link(first, "libone.so", "loader_server");
    link(first, "libtwo.so", "loader_server");
    link(second, "libdual.so", "loader_dual");
    // The empty elements, one at the front and one in the middle, and the missing directory are
    // passed over without a message, and the scan goes on to the last element.
    std::string path = ":" + first.path() + ":" + first.file("missing") + "::" + second.path();
    EXPECT_EQ(SASL_OK, scan(path));
    // One registration each from libone and libtwo, and two from libdual, which exports both entry
    // points.
    ASSERT_EQ(4u, g_regs.size());
    // The order within a directory is open, so these two are sorted, but both must come before
    // anything from the second directory.
    std::vector<std::string> from_first{g_regs[0].plugin, g_regs[1].plugin};
    std::sort(from_first.begin(), from_first.end());
    EXPECT_EQ((std::vector<std::string>{"libone", "libtwo"}), from_first);
    EXPECT_EQ("libdual", g_regs[2].plugin);
    EXPECT_EQ("server", g_regs[2].row);  // table order within one library
    EXPECT_EQ("canon", g_regs[3].row);
    EXPECT_TRUE(g_logs.empty());
}

// A plug-in that is a symbolic link to a library elsewhere is still loaded,
// and the loader says where it leads; a link within the directory is quiet.
TEST_F(LoaderTest, LinkLeadingOutOfTheDirectoryIsLogged) {
    TempDir dir;
    ASSERT_EQ(0, symlink(fixture("loader_server").c_str(), dir.file("libout.so").c_str()));
    link(dir, "libin.so", "loader_dual");
    // A relative target that stays in the directory, so this link must not be reported.
    ASSERT_EQ(0, symlink("libin.so", dir.file("libalias.so").c_str()));
    EXPECT_EQ(SASL_OK, scan(dir.path()));
    // libalias and libin lead to the same file but are registered under both names, because the
    // scan goes by directory entry.
    EXPECT_EQ((std::vector<std::string>{"libalias", "libin", "libout"}), plugins_for("server"));
    char real[PATH_MAX];
    // The message gives the fully resolved target, so the fixture's path is resolved in the same
    // way before the comparison.
    ASSERT_NE(nullptr, realpath(fixture("loader_server").c_str(), real));
    ASSERT_EQ(1u, g_logs.size());
    EXPECT_EQ(SASL_LOG_WARN, g_logs[0].level);
    EXPECT_EQ("plug-in " + dir.file("libout.so") + " leads outside its directory, to " + real,
              g_logs[0].message);
    // A second scan (the other side's) finds the libraries open: it
    // registers them again without judging the files again.
    g_logs.clear();
    g_regs.clear();
    EXPECT_EQ(SASL_OK, scan(dir.path()));
    EXPECT_EQ((std::vector<std::string>{"libalias", "libin", "libout"}), plugins_for("server"));
    EXPECT_TRUE(g_logs.empty());
}

TEST_F(LoaderTest, ScanSurvivesBadFiles) {
    TempDir dir;
    dir.write("libbroken.so", "garbage");
    dir.write("libempty.la", "dlname='' \n");
    // The only line has no newline, so the description is refused although the library it names is
    // present. libsrv.so is still loaded, as it has no description under its own name.
    dir.write("libnoline.la", "dlname='libsrv.so'");
    link(dir, "libsrv.so", "loader_server");
    // The server row refuses, to show that a registration failure does not fail the scan either.
    const add_plugin_entry_t table[] = {
        {"sasl_server_plug_init", register_refuses},
        {"sasl_canonuser_init", register_canon},
        {nullptr, nullptr},
    };
    EXPECT_EQ(SASL_OK, scan(dir.path(), table));
    EXPECT_TRUE(logged_prefix(SASL_LOG_ERR, "unable to dlopen " + dir.file("libbroken.so") + ": "));
    EXPECT_TRUE(logged(SASL_LOG_DEBUG, "dlname is empty in .la file: libempty.la"));
    EXPECT_TRUE(logged(SASL_LOG_WARN, "LA file has too long of a line: libnoline.la"));
    EXPECT_TRUE(logged(SASL_LOG_DEBUG,
                       "_sasl_plugin_load failed on sasl_server_plug_init for plugin: libsrv\n"));
    // One message for each of the three bad files and one for the refusal. That libsrv lacks the
    // second row's entry point adds none.
    EXPECT_EQ(4u, g_logs.size());
    ASSERT_EQ(1u, g_regs.size());
    EXPECT_EQ("refused", g_regs[0].row);
    EXPECT_EQ(1, total(g_opened));  // the refused library stays loaded until the end
    EXPECT_EQ(0, total(g_closed));
}

TEST_F(LoaderTest, DoneClosesEveryOpenOnce) {
    TempDir dir;
    link(dir, "libsrv.so", "loader_server");
    link(dir, "libdual.so", "loader_dual");
    ASSERT_EQ(SASL_OK, scan(dir.path()));
    ASSERT_EQ(SASL_OK, scan(dir.path()));  // a second open of each gets its own node
    // Two libraries in two scans make four opens on two handles. Each handle therefore needs two
    // closes, which is why each open has its own node.
    EXPECT_EQ(4, total(g_opened));
    EXPECT_EQ(2u, g_opened.size());
    EXPECT_EQ(0, total(g_closed));

    EXPECT_EQ(SASL_OK, _sasl_done_with_plugins());
    EXPECT_EQ(g_opened, g_closed);
    EXPECT_EQ(SASL_OK, _sasl_done_with_plugins());  // the list is empty now
    EXPECT_EQ(4, total(g_closed));
}

// Every allocation of a scan failing in turn: the scan still succeeds, and
// whatever it opened is closed and released by the tear-down.
TEST_F(LoaderTest, ScanUnderFailingAllocations) {
    TempDir dir;
    link(dir, "libsrv.so", "loader_server");
    link(dir, "libdual.so", "loader_dual");
    // Has no upper bound: it ends at the first n beyond the number of allocations a scan makes,
    // after that undisturbed run has been checked too.
    for (long n = 1;; ++n) {
        g_regs.clear();
        g_opened.clear();
        g_closed.clear();
        FailingAllocator::install(n);
        ASSERT_EQ(SASL_OK, scan(dir.path()));
        long calls = FailingAllocator::calls();
        // A failed allocation costs exactly one library. If a scan makes two allocations, n = 1
        // and n = 2 each open one library and add 1, while n = 3 opens both and adds nothing; the
        // sum is 2 each time.
        EXPECT_EQ(static_cast<size_t>(total(g_opened)) + (n <= calls ? 1 : 0), 2u) << n;
        // The nodes of the open libraries are still held until this call, so it must come before
        // the outstanding count is read and before the allocator is removed.
        _sasl_done_with_plugins();
        EXPECT_EQ(g_opened, g_closed) << n;
        EXPECT_EQ(0, FailingAllocator::outstanding()) << n;
        FailingAllocator::uninstall();
        if (n > calls) break;
    }
}

}  // namespace

namespace {

// Both sides scan the same directory through their own tables; tearing the
// library down closes every library once per open.
TEST_F(LoaderTest, SaslDoneClosesWhatBothSidesOpened) {
    TempDir dir;
    link(dir, "libdual.so", "loader_dual");
    link(dir, "libsrv.so", "loader_server");
    // The calls below do not go through scan(), so the path is set by hand; the callback's result
    // keeps its initial SASL_OK.
    path_ctx_.path = dir.path().c_str();
    const sasl_callback_t callbacks[] = {
        {SASL_CB_GETPATH, reinterpret_cast<sasl_callback_ft>(get_path), &path_ctx_},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    ASSERT_EQ(SASL_OK, sasl_server_init(callbacks, "loadertest"));
    ASSERT_EQ(SASL_OK, sasl_client_init(callbacks));
    EXPECT_EQ(4, total(g_opened));  // two libraries, once per side
    EXPECT_EQ(2u, g_opened.size());
    EXPECT_EQ(0, total(g_closed));

    // One call ends both sides. TearDown runs the closing step again, which does no harm on an
    // empty list.
    sasl_done();
    EXPECT_EQ(g_opened, g_closed);
}

}  // namespace
