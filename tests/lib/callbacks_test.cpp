// SPDX-License-Identifier: MIT
// Callback lookup, option lookup, logging and the built-in default callbacks.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_paths.h"
#include "internal/conn.h"
#include "internal/callbacks.h"
#include "internal/config.h"
#include "internal/server.h"
#include "support/support.h"

using velkor_test::FailingAllocator;
using velkor_test::LogCapture;
using velkor_test::ScopedEnv;
using velkor_test::TempDir;

namespace {

// A server connection built by hand over the given callback lists.
class TestConn {
  public:
    // Starts from zeroed memory with the type already set, then runs the library's own
    // initialisation. A constructor cannot hold a fatal assertion, so the result is kept for
    // init_result. The tests declare their callback lists before the connection, so the lists
    // outlive it.
    TestConn(const sasl_callback_t *callbacks, const sasl_global_callbacks_t *global) {
        conn_ = velkor::alloc_zeroed<sasl_server_conn_t>();
        conn_->type = SASL_CONN_SERVER;
        rc_ = _sasl_conn_init(conn_, "test", 0, SASL_CONN_SERVER, &g_server_side, "host.example",
                              nullptr, nullptr, callbacks, global);
    }
    // The first call releases what the connection holds, the second the record itself; the reverse
    // order would read freed memory.
    ~TestConn() {
        _sasl_conn_dispose(conn_);
        velkor::mem_free(conn_);
    }
    // A copy would dispose of the same connection twice.
    TestConn(const TestConn &) = delete;
    TestConn &operator=(const TestConn &) = delete;
    sasl_conn_t *get() const { return conn_; }
    int init_result() const { return rc_; }

  private:
    sasl_server_conn_t *conn_;
    int rc_;
};

// Gives procedures of different signatures the one type that callback records hold. The tests use
// it both to fill in a record and to compare what a lookup returns. A lambda needs a leading plus
// to become the function pointer this template expects.
template <typename F>
sasl_callback_ft proc(F *f) {
    return reinterpret_cast<sasl_callback_ft>(f);
}

// Two distinguishable procedures for the precedence checks.
int user_cb_a(void *, int, const char **, unsigned *) { return SASL_OK; }
// The two bodies are alike, so the tests tell them apart by address alone.
int user_cb_b(void *, int, const char **, unsigned *) { return SASL_OK; }

// What the default logger would have written to the system log.
struct SyslogRecord {
    // Severity and facility combined, as syslog takes them, for example LOG_ERR | LOG_AUTH.
    int priority;
    std::string message;
};
// Filled by capture_syslog, which has no context argument and so needs a global; SetUp empties it
// for each test.
std::vector<SyslogRecord> g_syslog;
void capture_syslog(int priority, const char *message) noexcept {
    g_syslog.push_back({priority, message});
}

// Base of the fixtures here: it diverts the default logger into g_syslog, so that tests can check
// both what is written and that nothing is.
class CallbacksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_syslog.clear();
        // The real writer is kept for TearDown and for the one test that puts it back early.
        saved_write_ = velkor::syslog_write;
        velkor::syslog_write = &capture_syslog;
    }
    void TearDown() override {
        velkor::syslog_write = saved_write_;
        // Names a file that does not exist, so that options one test loaded do not answer lookups
        // in the next.
        sasl_config_init("/nonexistent/velkor/empty.conf");
    }
    sasl_syslog_write_t *saved_write_ = nullptr;
};

// ---- _sasl_getcallback ----

TEST_F(CallbacksTest, MissingOutputPointersAreParameterErrors) {
    TestConn conn(nullptr, nullptr);
    ASSERT_EQ(conn.init_result(), SASL_OK);
    sasl_callback_ft p = nullptr;
    void *ctx = nullptr;
    EXPECT_EQ(_sasl_getcallback(conn.get(), SASL_CB_LOG, nullptr, &ctx), SASL_BADPARAM);
    EXPECT_EQ(conn.get()->error_code, SASL_BADPARAM);
    // The text goes on with a source line number, so only the part before it is compared.
    EXPECT_NE(std::string(conn.get()->error_buf).find("Parameter error in common near line"),
              std::string::npos);
    EXPECT_EQ(_sasl_getcallback(conn.get(), SASL_CB_LOG, &p, nullptr), SASL_BADPARAM);
    // Without a connection there is nowhere to record the error, so the return value is all that
    // can be checked.
    EXPECT_EQ(_sasl_getcallback(nullptr, SASL_CB_LOG, &p, nullptr), SASL_BADPARAM);
    EXPECT_TRUE(g_syslog.empty());  // parameter errors are silent
}

TEST_F(CallbacksTest, ListEndIsAnInternalErrorThatIsLogged) {
    LogCapture log;
    // The logger sits on the connection, so the internal error is caught here and not in the
    // system log.
    sasl_callback_t cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    TestConn conn(cbs, nullptr);
    ASSERT_EQ(conn.init_result(), SASL_OK);
    sasl_callback_ft p = nullptr;
    void *ctx = nullptr;
    EXPECT_EQ(_sasl_getcallback(conn.get(), SASL_CB_LIST_END, &p, &ctx), SASL_FAIL);
    EXPECT_EQ(conn.get()->error_code, SASL_FAIL);
    EXPECT_NE(std::string(conn.get()->error_buf).find("Internal Error -1 in common near line"),
              std::string::npos);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].level, SASL_LOG_FAIL);
    EXPECT_EQ(_sasl_getcallback(nullptr, SASL_CB_LIST_END, &p, &ctx), SASL_FAIL);
}

// An application's option procedure is never handed out directly. The lookup returns the library's
// own procedure with the connection as its context, and that procedure consults the application's
// records, as the option tests below show. Without a connection it is the global procedure with a
// null context.
TEST_F(CallbacksTest, OptionLookupIsAlwaysTheLibraryProcedure) {
    int app_getopt_ctx = 0;
    auto app_getopt = [](void *, const char *, const char *, const char **, unsigned *) {
        return SASL_OK;
    };
    sasl_callback_t cbs[] = {{SASL_CB_GETOPT, proc(+app_getopt), &app_getopt_ctx},
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    TestConn conn(cbs, nullptr);
    sasl_callback_ft p = nullptr;
    void *ctx = nullptr;
    ASSERT_EQ(_sasl_getcallback(conn.get(), SASL_CB_GETOPT, &p, &ctx), SASL_OK);
    EXPECT_EQ(p, proc(&_sasl_conn_getopt));
    EXPECT_EQ(ctx, conn.get());
    ASSERT_EQ(_sasl_getcallback(nullptr, SASL_CB_GETOPT, &p, &ctx), SASL_OK);
    EXPECT_EQ(p, proc(&_sasl_global_getopt));
    EXPECT_EQ(ctx, nullptr);
}

// Precedence: connection list, then the side's global list, then the defaults.
struct PrecedenceCase {
    // Becomes the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    bool in_conn;
    bool in_global;
    // When false the lookup gets a null connection, although one with both lists has been built.
    bool with_conn;
    int expected;  // 0: default, 1: connection's, 2: global's
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const PrecedenceCase &c, std::ostream *os) { *os << c.name; }

class PrecedenceTest : public CallbacksTest,
                       public ::testing::WithParamInterface<PrecedenceCase> {};

TEST_P(PrecedenceTest, FindsTheRightRecord) {
    const PrecedenceCase &c = GetParam();
    // Only the addresses matter: the context returned shows which list answered, independently of
    // the procedure.
    int conn_ctx = 1, global_ctx = 2;
    // The first record has another id, so a search has to move past it. If the case leaves the
    // connection out, the second record takes that other id too and the list holds no
    // SASL_CB_AUTHNAME at all.
    sasl_callback_t conn_list[] = {
        {SASL_CB_USER, proc(&user_cb_b), nullptr},
        {c.in_conn ? SASL_CB_AUTHNAME : SASL_CB_USER, proc(&user_cb_a), &conn_ctx},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_callback_t global_list[] = {
        {c.in_global ? SASL_CB_AUTHNAME : SASL_CB_USER, proc(&user_cb_b), &global_ctx},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_global_callbacks_t global = {global_list, "app"};
    TestConn conn(conn_list, &global);
    sasl_callback_ft p = nullptr;
    void *ctx = nullptr;
    sasl_conn_t *target = c.with_conn ? conn.get() : nullptr;
    ASSERT_EQ(_sasl_getcallback(target, SASL_CB_AUTHNAME, &p, &ctx), SASL_OK);
    switch (c.expected) {
        case 1:
            EXPECT_EQ(p, proc(&user_cb_a));
            EXPECT_EQ(ctx, &conn_ctx);
            break;
        case 2:
            EXPECT_EQ(p, proc(&user_cb_b));
            EXPECT_EQ(ctx, &global_ctx);
            break;
        // The default procedure for names gets the connection asked about as its context, which is
        // null in the case without one.
        default: EXPECT_EQ(p, proc(&_sasl_getsimple)); EXPECT_EQ(ctx, target);
    }
}

// In "GlobalSecond" the connection's list has no matching id, so user_cb_b and global_ctx come
// back. In "NoConnectionSearchesNoList" both lists match, yet the default is returned because the
// lists are reached through the connection.
INSTANTIATE_TEST_SUITE_P(Lists, PrecedenceTest,
                         ::testing::Values(PrecedenceCase{"ConnectionFirst", true, true, true, 1},
                                           PrecedenceCase{"GlobalSecond", false, true, true, 2},
                                           PrecedenceCase{"DefaultLast", false, false, true, 0},
                                           PrecedenceCase{"NoConnectionSearchesNoList", true, true,
                                                          false, 0}),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(CallbacksTest, BuiltInDefaults) {
    TestConn conn(nullptr, nullptr);
    struct Row {
        unsigned long id;
        sasl_callback_ft expected;
        void *context;
    } rows[] = {
        {SASL_CB_LOG, proc(&_sasl_syslog), nullptr},
        {SASL_CB_GETPATH, proc(&_sasl_getpath), nullptr},
        {SASL_CB_VERIFYFILE, proc(&_sasl_verifyfile), nullptr},
        {SASL_CB_AUTHNAME, proc(&_sasl_getsimple), conn.get()},
        {SASL_CB_PROXY_POLICY, proc(&_sasl_proxy_policy), nullptr},
    };
    for (const Row &r : rows) {
        sasl_callback_ft p = nullptr;
        // Starts as a non-null pointer, so a null context in the result must have been written by
        // the lookup.
        void *ctx = &conn;
        EXPECT_EQ(_sasl_getcallback(conn.get(), r.id, &p, &ctx), SASL_OK) << r.id;
        EXPECT_EQ(p, r.expected) << r.id;
        EXPECT_EQ(ctx, r.context) << r.id;
    }
}

TEST_F(CallbacksTest, LogWithoutConnectionIsTheSystemLoggerEvenWithAGlobalLogger) {
    LogCapture log;
    sasl_callback_t global_list[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_global_callbacks_t global = {global_list, "app"};
    // The logger is only in the global list, which the lookup with this connection finds; the same
    // lookup without a connection does not.
    TestConn conn(nullptr, &global);
    sasl_callback_ft p = nullptr;
    void *ctx = nullptr;
    ASSERT_EQ(_sasl_getcallback(conn.get(), SASL_CB_LOG, &p, &ctx), SASL_OK);
    EXPECT_EQ(p, proc(&LogCapture::callback));
    EXPECT_EQ(ctx, &log);
    ASSERT_EQ(_sasl_getcallback(nullptr, SASL_CB_LOG, &p, &ctx), SASL_OK);
    EXPECT_EQ(p, proc(&_sasl_syslog));
    EXPECT_EQ(ctx, nullptr);
    _sasl_log(nullptr, SASL_LOG_ERR, "no connection %d", 7);
    EXPECT_TRUE(log.entries.empty());
    ASSERT_EQ(g_syslog.size(), 1u);
    EXPECT_EQ(g_syslog[0].message, "no connection 7");
    EXPECT_EQ(g_syslog[0].priority, LOG_ERR | LOG_AUTH);
}

TEST_F(CallbacksTest, ListedIdWithoutProcedureAsksForInteraction) {
    // A mere address to recognise: the context is returned even though the record has no
    // procedure.
    int ctx_marker = 0;
    sasl_callback_t cbs[] = {{SASL_CB_LOG, nullptr, &ctx_marker},
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    TestConn conn(cbs, nullptr);
    // Set beforehand, so that the check below proves the lookup cleared it.
    sasl_callback_ft p = proc(&user_cb_a);
    void *ctx = nullptr;
    EXPECT_EQ(_sasl_getcallback(conn.get(), SASL_CB_LOG, &p, &ctx), SASL_INTERACT);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ctx, &ctx_marker);
    // Neither the application logger nor the system log is written.
    _sasl_log(conn.get(), SASL_LOG_ERR, "dropped");
    EXPECT_TRUE(g_syslog.empty());
}

TEST_F(CallbacksTest, MissingCallbackWithoutDefaultFailsSilently) {
    LogCapture log;
    sasl_callback_t cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    TestConn conn(cbs, nullptr);
    // Both outputs start out set, so that a failed lookup which left them alone would be noticed.
    sasl_callback_ft p = proc(&user_cb_a);
    void *ctx = &log;
    EXPECT_EQ(_sasl_getcallback(conn.get(), SASL_CB_PASS, &p, &ctx), SASL_FAIL);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(conn.get()->error_code, SASL_FAIL);
    // The id appears in decimal: SASL_CB_PASS is 0x4004, which is 16384 + 4 = 16388.
    EXPECT_STREQ(conn.get()->error_buf, "Unable to find a callback: 16388");
    // The detail text puts the code and its general meaning in front of the connection's own text.
    EXPECT_STREQ(sasl_errdetail(conn.get()),
                 "SASL(-1): generic failure: Unable to find a callback: 16388");
    EXPECT_TRUE(log.entries.empty());
    // The text replaces a longer one entirely; ids beyond int show as int.
    sasl_seterror(conn.get(), SASL_NOLOG, "%s", std::string(400, 'x').c_str());
    // Seen as a 32-bit int, 0xfffffff0 is 2^32 - 16 wrapped round, hence -16. The exact comparison
    // also shows that nothing is left of the 400 characters before it.
    EXPECT_EQ(_sasl_getcallback(conn.get(), 0xfffffff0ul, &p, &ctx), SASL_FAIL);
    EXPECT_STREQ(conn.get()->error_buf, "Unable to find a callback: -16");
    EXPECT_TRUE(log.entries.empty());
    // Without a buffer to hold it the text is built in a fresh one.
    velkor::mem_free(conn.get()->error_buf);
    // Pointer and length are cleared together, so that the connection does not claim room it no
    // longer has.
    conn.get()->error_buf = nullptr;
    conn.get()->error_buf_len = 0;
    // The lowest value an int can hold, so the text needs the sign and all ten digits.
    EXPECT_EQ(_sasl_getcallback(conn.get(), 0x80000000ul, &p, &ctx), SASL_FAIL);
    EXPECT_STREQ(conn.get()->error_buf, "Unable to find a callback: -2147483648");
    p = proc(&user_cb_a);
    EXPECT_EQ(_sasl_getcallback(nullptr, SASL_CB_PASS, &p, &ctx), SASL_FAIL);
    EXPECT_EQ(p, nullptr);
}

// Every id without a default gives its number, whether or not its text is
// made ahead, and a buffer too short for the text is grown for it.
TEST_F(CallbacksTest, MissingCallbackTextNamesEachId) {
    sasl_callback_t cbs[] = {{SASL_CB_LIST_END, nullptr, nullptr}};
    TestConn conn(cbs, nullptr);
    // Two entries are plain numbers, so that ids without a name in this list are covered as well.
    const unsigned long ids[] = {SASL_CB_USER,
                                 SASL_CB_LANGUAGE,
                                 SASL_CB_PASS,
                                 SASL_CB_NOECHOPROMPT,
                                 SASL_CB_ECHOPROMPT,
                                 SASL_CB_GETREALM,
                                 SASL_CB_SERVER_USERDB_CHECKPASS,
                                 SASL_CB_SERVER_USERDB_SETPASS,
                                 SASL_CB_CANON_USER,
                                 SASL_CB_OAUTH_VALIDATE,
                                 0x4007ul,
                                 99ul};
    for (unsigned long id : ids) {
        sasl_callback_ft p = nullptr;
        void *ctx = nullptr;
        EXPECT_EQ(_sasl_getcallback(conn.get(), id, &p, &ctx), SASL_FAIL) << id;
        // These ids all fit in an int, so the unsigned decimal text matches and none appears
        // negative.
        EXPECT_EQ(std::string(conn.get()->error_buf),
                  "Unable to find a callback: " + std::to_string(id));
    }
    velkor::mem_free(conn.get()->error_buf);
    // The expected text has 32 characters and needs 33 bytes with its zero, far more than these 8.
    // The buffer comes from the library's allocator because the library replaces and frees it.
    conn.get()->error_buf = static_cast<char *>(velkor::mem_alloc(8));
    conn.get()->error_buf_len = 8;
    sasl_callback_ft p = nullptr;
    void *ctx = nullptr;
    EXPECT_EQ(_sasl_getcallback(conn.get(), SASL_CB_CANON_USER, &p, &ctx), SASL_FAIL);
    EXPECT_STREQ(conn.get()->error_buf, "Unable to find a callback: 32775");
}

// ---- option lookup ----

struct OptCallback {
    // The code to answer with; value is used, and must then be non-null, only while this is
    // SASL_OK. Tests change it between lookups to make the same record succeed or fail.
    int result;
    const char *value;
    int calls = 0;
    static int call(void *context, const char *, const char *, const char **result, unsigned *len) {
        auto *self = static_cast<OptCallback *>(context);
        // Counted before the result is looked at, so refusals count as calls too.
        ++self->calls;
        if (self->result != SASL_OK) return self->result;
        *result = self->value;
        if (len) *len = static_cast<unsigned>(std::strlen(self->value));
        return SASL_OK;
    }
    // The record points back at this object, which must therefore stay in place as long as a
    // connection can use it.
    sasl_callback_t record() { return {SASL_CB_GETOPT, proc(&OptCallback::call), this}; }
};

// Adds a configuration file whose answer, "FROM_FILE", cannot be mistaken for one from a callback.
class OptionTest : public CallbacksTest {
  protected:
    void SetUp() override {
        // The base runs first so that the system log is already diverted when the file is read.
        CallbacksTest::SetUp();
        ASSERT_EQ(sasl_config_init(dir_.write("app.conf", "mech_list: FROM_FILE\n").c_str()),
                  SASL_OK);
    }
    TempDir dir_;
};

TEST_F(OptionTest, FirstSuccessfulConnectionCallbackWins) {
    OptCallback first{SASL_OK, "first"}, second{SASL_OK, "second"}, global_cb{SASL_OK, "global"};
    sasl_callback_t cbs[] = {first.record(), second.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_callback_t gl[] = {global_cb.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_global_callbacks_t global = {gl, "app"};
    TestConn conn(cbs, &global);
    const char *value = nullptr;
    unsigned len = 0;
    ASSERT_EQ(_sasl_conn_getopt(conn.get(), "PLUG", "mech_list", &value, &len), SASL_OK);
    EXPECT_STREQ(value, "first");
    EXPECT_EQ(len, 5u);
    // The first success ends the search: neither the second record nor the global list is asked.
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(global_cb.calls, 0);

    // Changed in place on the same connection; the lookup by name asks again every time and so
    // moves on to the second record.
    first.result = SASL_FAIL;
    ASSERT_EQ(_sasl_conn_getopt(conn.get(), "PLUG", "mech_list", &value, &len), SASL_OK);
    EXPECT_STREQ(value, "second");
}

TEST_F(OptionTest, FailingConnectionCallbacksFallBackToGlobalThenFile) {
    OptCallback first{SASL_FAIL, nullptr}, second{SASL_NOUSER, nullptr},
        global_cb{SASL_OK, "global"};
    sasl_callback_t cbs[] = {first.record(),
                             {SASL_CB_GETOPT, nullptr, nullptr},
                             second.record(),
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_callback_t gl[] = {global_cb.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_global_callbacks_t global = {gl, "app"};
    TestConn conn(cbs, &global);
    const char *value = nullptr;
    // The record without a procedure on the connection is passed over.
    ASSERT_EQ(_sasl_conn_getopt(conn.get(), nullptr, "mech_list", &value, nullptr), SASL_OK);
    EXPECT_STREQ(value, "global");
    // Both of the connection's procedures were tried, once each, before the global list answered.
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);

    // With the global record failing too, the file is the last source left; "FROM_FILE" has 9
    // characters.
    global_cb.result = SASL_FAIL;
    unsigned len = 0;
    ASSERT_EQ(_sasl_conn_getopt(conn.get(), nullptr, "mech_list", &value, &len), SASL_OK);
    EXPECT_STREQ(value, "FROM_FILE");
    EXPECT_EQ(len, 9u);
    // No callback supplies this option and the file does not mention it, so the search ends in
    // failure.
    EXPECT_EQ(_sasl_conn_getopt(conn.get(), nullptr, "pwcheck_method", &value, &len), SASL_FAIL);
}

// The rule differs between the lists. A record without a procedure is skipped on a connection, but
// in the global list it stops the search: the record after it is not asked, and the file is not
// read for an answer even though it has one for "mech_list".
TEST_F(OptionTest, GlobalRecordWithoutProcedureEndsEveryLookup) {
    OptCallback later{SASL_OK, "later"};
    sasl_callback_t gl[] = {
        {SASL_CB_GETOPT, nullptr, nullptr}, later.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_global_callbacks_t global = {gl, "app"};
    const char *value = nullptr;
    EXPECT_EQ(_sasl_global_getopt(&global, nullptr, "mech_list", &value, nullptr), SASL_FAIL);
    EXPECT_EQ(later.calls, 0);
    TestConn conn(nullptr, &global);
    // A connection with no records of its own reaches the same global list and fails in the same
    // way.
    EXPECT_EQ(_sasl_conn_getopt(conn.get(), nullptr, "mech_list", &value, nullptr), SASL_FAIL);
}

TEST_F(OptionTest, WithoutContextOnlyTheFileAnswers) {
    const char *value = nullptr;
    unsigned len = 0;
    ASSERT_EQ(_sasl_global_getopt(nullptr, "PLUG", "mech_list", &value, &len), SASL_OK);
    EXPECT_STREQ(value, "FROM_FILE");
    EXPECT_EQ(len, 9u);
    sasl_global_callbacks_t no_list = {nullptr, "app"};
    // Global callbacks without a list count as having no records, so the file still answers.
    EXPECT_EQ(_sasl_global_getopt(&no_list, nullptr, "mech_list", &value, nullptr), SASL_OK);
    // Option names from the file are matched with their case: "mech_list" is there, "MECH_LIST" is
    // not.
    EXPECT_EQ(_sasl_global_getopt(nullptr, nullptr, "MECH_LIST", &value, nullptr), SASL_FAIL);
}

TEST_F(OptionTest, BadArguments) {
    const char *value = nullptr;
    EXPECT_EQ(_sasl_conn_getopt(nullptr, nullptr, "mech_list", &value, nullptr), SASL_BADPARAM);
    EXPECT_EQ(_sasl_global_getopt(nullptr, nullptr, nullptr, &value, nullptr), SASL_BADPARAM);
    EXPECT_EQ(_sasl_global_getopt(nullptr, nullptr, "mech_list", nullptr, nullptr), SASL_BADPARAM);
}

// ---- options a connection keeps ----

// Answers each option from a table, each answer in a text of its own that
// stays as it was given, and counts the questions per option.
struct TableCallback {
    std::map<std::string, std::string> answers;
    std::map<std::string, int> asked;
    // A deque leaves its elements in place when it grows at the end, so pointers handed out
    // earlier stay valid. A vector could move the strings and leave those pointers dangling.
    std::deque<std::string> given;
    static int call(void *context, const char *, const char *option, const char **result,
                    unsigned *len) {
        auto *self = static_cast<TableCallback *>(context);
        // Counted even if the table has no answer, so that tests can also see questions that
        // failed.
        ++self->asked[option];
        auto it = self->answers.find(option);
        if (it == self->answers.end()) return SASL_FAIL;
        // A copy is handed out, so editing the table later cannot change a text the library may
        // have kept.
        const std::string &answer = self->given.emplace_back(it->second);
        *result = answer.c_str();
        if (len) *len = static_cast<unsigned>(answer.size());
        return SASL_OK;
    }
    sasl_callback_t record() { return {SASL_CB_GETOPT, proc(&TableCallback::call), this}; }
};

// Pairs each key with the name it stands for, so that both forms of conn_option can be compared.
const std::pair<velkor::Option, const char *> kKeptOptions[] = {
    {velkor::Option::kCanonUserPlugin, "canon_user_plugin"},
    {velkor::Option::kAuxpropPlugin, "auxprop_plugin"},
    {velkor::Option::kThrottleFailures, "throttle_failures"},
};

TEST_F(OptionTest, KeptOptionsAnswerAsTheLookupByNameAndAreAskedOncePerConnection) {
    TableCallback app;
    // Gives every option its own text, such as "v1-auxprop_plugin", so an answer kept under the
    // wrong key would be noticed.
    for (const auto &[key, name] : kKeptOptions) app.answers[name] = std::string("v1-") + name;
    sasl_callback_t cbs[] = {app.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    TestConn conn(cbs, nullptr);
    for (const auto &[key, name] : kKeptOptions) {
        SCOPED_TRACE(name);
        EXPECT_STREQ(velkor::conn_option(conn.get(), key), app.answers[name].c_str());
        EXPECT_STREQ(velkor::conn_option(conn.get(), key), app.answers[name].c_str());
        // Two lookups by key led to a single question; the second was answered from what the
        // connection kept.
        EXPECT_EQ(app.asked[name], 1);
        // Unchanged: the lookup by name still asks every time.
        EXPECT_STREQ(velkor::conn_option(conn.get(), name), app.answers[name].c_str());
        EXPECT_EQ(app.asked[name], 2);
    }

    // The connection keeps what its callback said; a new connection asks anew.
    app.answers["auxprop_plugin"] = "v2";
    // The table already says "v2", but this connection asked before the change and stays with its
    // first answer.
    EXPECT_STREQ(velkor::conn_option(conn.get(), velkor::Option::kAuxpropPlugin),
                 "v1-auxprop_plugin");
    TestConn fresh(cbs, nullptr);
    EXPECT_STREQ(velkor::conn_option(fresh.get(), velkor::Option::kAuxpropPlugin), "v2");

    // No answer is kept too, and the fallback applies to it.
    app.answers.erase("throttle_failures");
    TestConn unset(cbs, nullptr);
    // The fallback belongs to the call and is not kept: the next lookup gives none and gets a null
    // pointer.
    EXPECT_STREQ(velkor::conn_option(unset.get(), velkor::Option::kThrottleFailures, "0"), "0");
    EXPECT_EQ(velkor::conn_option(unset.get(), velkor::Option::kThrottleFailures), nullptr);
    // Two questions came from the first connection, one by key and one by name, and one from this
    // connection. Its second lookup added none, which shows that the missing answer was kept.
    EXPECT_EQ(app.asked["throttle_failures"], 3);
}

TEST_F(OptionTest, ConnectionSeesAChangedConfiguration) {
    TableCallback app;
    sasl_callback_t cbs[] = {app.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    TestConn conn(cbs, nullptr);
    const auto key = velkor::Option::kAuxpropPlugin;
    // The file answers what the callback does not; a reread replaces it.
    ASSERT_EQ(sasl_config_init(dir_.write("app.conf", "auxprop_plugin: first\n").c_str()), SASL_OK);
    EXPECT_STREQ(velkor::conn_option(conn.get(), key), "first");
    ASSERT_EQ(sasl_config_init(dir_.write("app.conf", "auxprop_plugin: second\n").c_str()),
              SASL_OK);
    EXPECT_STREQ(velkor::conn_option(conn.get(), key), "second");
    // The callback was asked before each of the two answers from the file, so rereading the file
    // made the connection drop what it had kept.
    EXPECT_EQ(app.asked["auxprop_plugin"], 2);

    // Each change of the configuration makes the connection ask again.
    app.answers["auxprop_plugin"] = "callback";
    // Lambdas without captures convert to plain function pointers, so each kind of change can be a
    // row in a table.
    const std::pair<const char *, void (*)()> changes[] = {
        {"sasl_set_path",
         [] {
             // sasl_set_path takes a pointer to writable characters, so these are arrays and not
             // literals.
             char dir[] = "/nonexistent/velkor/config", none[] = "";
             ASSERT_EQ(sasl_set_path(SASL_PATH_TYPE_CONFIG, dir), SASL_OK);
             ASSERT_EQ(sasl_set_path(SASL_PATH_TYPE_CONFIG, none), SASL_OK);  // as it was
         }},
        {"sasl_done", [] { sasl_done(); }},
    };
    // Still 2 here: the callback's new answer has been put in the table, but nobody has asked for
    // it.
    int asked = app.asked["auxprop_plugin"];
    for (const auto &[what, change] : changes) {
        SCOPED_TRACE(what);
        app.answers["auxprop_plugin"] = std::string("after ") + what;
        // Before the change the kept answer is returned and no question is asked: "second" in the
        // first round, "after sasl_set_path" in the next.
        EXPECT_STRNE(velkor::conn_option(conn.get(), key), app.answers["auxprop_plugin"].c_str());
        change();
        EXPECT_STREQ(velkor::conn_option(conn.get(), key), app.answers["auxprop_plugin"].c_str());
        // The count is raised inside the comparison, so each round expects exactly one more
        // question: 3, then 4. Setting the path twice in one change still costs a single question,
        // since asking waits for the next lookup.
        EXPECT_EQ(app.asked["auxprop_plugin"], asked += 1);
    }
}

// ---- finding the path and verify-file records ----

TEST_F(CallbacksTest, FindPathAndVerifyRecords) {
    auto path_cb = [](void *, const char **) { return SASL_OK; };
    auto verify_cb = [](void *, const char *, int) { return SASL_OK; };
    // Holds two path records, the later one without a procedure, so the result shows that the
    // first match is taken.
    sasl_callback_t list[] = {{SASL_CB_LOG, nullptr, nullptr},
                              {SASL_CB_GETPATH, proc(+path_cb), nullptr},
                              {SASL_CB_VERIFYFILE, proc(+verify_cb), nullptr},
                              {SASL_CB_GETPATH, nullptr, nullptr},
                              {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_callback_t empty[] = {{SASL_CB_LIST_END, nullptr, nullptr}};
    EXPECT_EQ(_sasl_find_getpath_callback(list), &list[1]);
    EXPECT_EQ(_sasl_find_verifyfile_callback(list), &list[2]);
    // A null list and one with only its end marker must behave alike: each yields a built-in
    // record, never a null pointer.
    for (const sasl_callback_t *l : {static_cast<const sasl_callback_t *>(nullptr),
                                     static_cast<const sasl_callback_t *>(empty)}) {
        const sasl_callback_t *gp = _sasl_find_getpath_callback(l);
        ASSERT_NE(gp, nullptr);
        EXPECT_EQ(gp->id, SASL_CB_GETPATH);
        EXPECT_EQ(gp->proc, proc(&_sasl_getpath));
        EXPECT_EQ(gp->context, nullptr);
        const sasl_callback_t *vf = _sasl_find_verifyfile_callback(l);
        ASSERT_NE(vf, nullptr);
        EXPECT_EQ(vf->id, SASL_CB_VERIFYFILE);
        EXPECT_EQ(vf->proc, proc(&_sasl_verifyfile));
    }
    // The built-in check accepts even this made-up path.
    EXPECT_EQ(_sasl_verifyfile(nullptr, "/any/file", SASL_VRFY_PLUGIN), SASL_OK);
}

// ---- logging ----

TEST_F(CallbacksTest, LogFormatsThroughTheApplicationLogger) {
    LogCapture log;
    sasl_callback_t cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    TestConn conn(cbs, nullptr);
    // %z names the code as given (no substitution of "user not found").
    // %z is the library's own directive, unknown to the compiler's format check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    _sasl_log(conn.get(), SASL_LOG_WARN, "%s: %5d %c %z 100%%", "plug", 42, 65, SASL_NOUSER);
#pragma GCC diagnostic pop
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].level, SASL_LOG_WARN);
    // "%5d" pads 42 to five places, which together with the blank before it makes four blanks. The
    // number 65 printed as a character is "A".
    EXPECT_EQ(log.entries[0].message, "plug:    42 A user not found 100%");
    // Long messages grow the buffer.
    std::string longtext(1000, 'x');
    // A level of 7 reaches the application's logger unchanged; only the library's own logger turns
    // levels into priorities.
    _sasl_log(conn.get(), 7, "[%s]", longtext.c_str());
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[1].message, "[" + longtext + "]");
    EXPECT_EQ(log.entries[1].level, 7);
    // A null format produces no entry, as the unchanged count below shows.
    _sasl_log(conn.get(), SASL_LOG_ERR, nullptr);
    EXPECT_EQ(log.entries.size(), 2u);
    EXPECT_TRUE(g_syslog.empty());
}

TEST_F(CallbacksTest, LogDropsTheMessageWhenMemoryRunsOut) {
    LogCapture log;
    sasl_callback_t cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    TestConn conn(cbs, nullptr);
    std::string longtext(1000, 'y');
    // Fails the first allocation in one round and the second in the next. The 1000 characters make
    // the buffer grow, so both the first buffer and its enlargement are covered.
    for (long fail_at = 1; fail_at <= 2; ++fail_at) {
        FailingAllocator::install(fail_at);
        _sasl_log(conn.get(), SASL_LOG_ERR, "%s", longtext.c_str());
        // Read while the failing allocator is still installed, so it covers exactly the blocks
        // taken by this one call; anything but 0 would be a leak.
        long outstanding = FailingAllocator::outstanding();
        FailingAllocator::uninstall();
        EXPECT_EQ(outstanding, 0) << fail_at;
        EXPECT_TRUE(log.entries.empty()) << fail_at;
    }
    // With 0 no allocation fails, which confirms that the same message does arrive when memory
    // suffices.
    FailingAllocator::install(0);
    _sasl_log(conn.get(), SASL_LOG_ERR, "%s", longtext.c_str());
    FailingAllocator::uninstall();
    EXPECT_EQ(log.entries.size(), 1u);
}

// The library's own logger writes nothing at the none level, nor while no
// system logger can be reached: such a message is not even formatted.
TEST_F(CallbacksTest, DefaultLoggerFormatsNothingItWouldDrop) {
    TestConn conn(nullptr, nullptr);
    FailingAllocator::install(0);
    _sasl_log(conn.get(), SASL_LOG_NONE, "none %s", "level");
    // Formatting needs a buffer, so no allocation at all means that the message was dropped before
    // any formatting.
    EXPECT_EQ(FailingAllocator::calls(), 0);
    _sasl_log(conn.get(), SASL_LOG_ERR, "err %s", "level");
    EXPECT_EQ(FailingAllocator::calls(), 1);  // the captured writer takes every message
    FailingAllocator::uninstall();
    ASSERT_EQ(g_syslog.size(), 1u);
    EXPECT_EQ(g_syslog[0].message, "err level");

    // The rest only holds where the real writer has nowhere to send to, so it is skipped on a
    // machine with a working system logger.
    if (velkor::system_logger_reachable()) GTEST_SKIP() << "a system logger listens here";
    // Puts the real writer back, because the replacement accepts everything and would hide the
    // check for a reachable logger.
    velkor::syslog_write = saved_write_;
    FailingAllocator::install(0);
    _sasl_log(conn.get(), SASL_LOG_ERR, "err %s", "level");
    EXPECT_EQ(FailingAllocator::calls(), 0);
    FailingAllocator::uninstall();
}

TEST_F(CallbacksTest, DefaultLoggerPriorities) {
    struct Row {
        // The rows go beyond the usual levels: 9 and -3 fall outside them and are expected to be
        // treated as debug output.
        int level;
        int priority;  // -1: nothing written
    } rows[] = {{0, -1},        {1, LOG_ERR},   {2, LOG_NOTICE}, {3, LOG_WARNING}, {4, LOG_NOTICE},
                {5, LOG_DEBUG}, {6, LOG_DEBUG}, {7, LOG_DEBUG},  {9, LOG_DEBUG},   {-3, LOG_DEBUG}};
    TestConn conn(nullptr, nullptr);
    for (const Row &r : rows) {
        g_syslog.clear();
        // Each level is sent twice, once directly to the default logger and once through
        // _sasl_log, and both ways must give the same priority.
        EXPECT_EQ(_sasl_syslog(nullptr, r.level, "direct"), SASL_OK);
        _sasl_log(conn.get(), r.level, "via %s", "log");
        if (r.priority < 0) {
            EXPECT_TRUE(g_syslog.empty()) << r.level;
            continue;
        }
        ASSERT_EQ(g_syslog.size(), 2u) << r.level;
        // LOG_AUTH is 4 shifted left by 3, which is 32. Severities use only the low three bits, so
        // adding equals combining: LOG_ERR is 3 and gives 35 either way.
        EXPECT_EQ(g_syslog[0].priority, r.priority + 32) << r.level;
        EXPECT_EQ(g_syslog[0].message, "direct");
        EXPECT_EQ(g_syslog[1].priority, r.priority | LOG_AUTH) << r.level;
        EXPECT_EQ(g_syslog[1].message, "via log");
    }
}

TEST_F(CallbacksTest, DetailTextsOfAConnectionWithoutLoggerGoToTheSystemLog) {
    TestConn conn(nullptr, nullptr);
    // The flags are 0, without SASL_NOLOG, so setting the error text also logs it; with no logger
    // in any list it goes to the default one.
    sasl_seterror(conn.get(), 0, "detail %d", 5);
    ASSERT_EQ(g_syslog.size(), 1u);
    EXPECT_EQ(g_syslog[0].priority, LOG_NOTICE | LOG_AUTH);
    EXPECT_EQ(g_syslog[0].message, "detail 5");
}

// ---- default plug-in path ----

TEST_F(CallbacksTest, DefaultPluginPath) {
    // The suffix "/Quillbox/SASL2" adds 15 characters, making 255, which is expected not to fit.
    // ETC is then dropped altogether instead of being cut short.
    const std::string long_etc = "/" + std::string(239, 'e');  // 240 characters
    // Fits with the suffix, but not with the installed directory as well.
    const std::string wide_etc = "/" + std::string(229, 'w');
    // Starts with the colon that separates the directories of a path, so it can be appended to
    // each expectation directly.
    const std::string installed = std::string(":") + VELKOR_INSTALLED_PLUGIN_DIR;
    struct Row {
        const char *name;
        const char *sasl_path;
        const char *etc;
        std::string expected;
    } rows[] = {
        {"SaslPathWins", "/p/one:/p/two", "/opt/etc", "/p/one:/p/two"},
        {"EtcJoined", nullptr, "/opt/etc", "/opt/etc/Quillbox/SASL2" + installed},
        {"EtcUnsetTakesTheBuildsConfigurationDirectory", nullptr, nullptr,
         VELKOR_SYSCONFDIR "/Quillbox/SASL2" + installed},
        {"EtcTooLong", nullptr, long_etc.c_str(), "/Quillbox/SASL2" + installed},
        {"InstalledDirDoesNotFit", nullptr, wide_etc.c_str(), wide_etc + "/Quillbox/SASL2"},
    };
    for (const Row &r : rows) {
        // A null value stands for an unset variable. The objects last for one round, so a row does
        // not inherit the settings of the row before it.
        ScopedEnv sp("SASL_PATH", r.sasl_path);
        ScopedEnv etc("ETC", r.etc);
        const char *path = nullptr;
        ASSERT_EQ(_sasl_getpath(nullptr, &path), SASL_OK) << r.name;
        ASSERT_NE(path, nullptr) << r.name;
        EXPECT_EQ(std::string(path), r.expected) << r.name;
    }
    EXPECT_EQ(_sasl_getpath(nullptr, nullptr), SASL_BADPARAM);
}

// ---- default authentication name ----

TEST_F(CallbacksTest, DefaultAuthenticationNameIsTheHostName) {
    TestConn conn(nullptr, nullptr);
    // The array is zeroed and gethostname is told of one byte less than it has, so the name is
    // terminated even if it had to be cut.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, 255), 0);
    const char *result = nullptr;
    unsigned len = 0;
    // The ids are wider than the int this procedure takes, hence the cast.
    ASSERT_EQ(_sasl_getsimple(conn.get(), static_cast<int>(SASL_CB_AUTHNAME), &result, &len),
              SASL_OK);
    EXPECT_STREQ(result, host);
    EXPECT_EQ(len, std::strlen(host));
    // The length is optional and may be left out by a caller who only wants the text.
    EXPECT_EQ(_sasl_getsimple(conn.get(), static_cast<int>(SASL_CB_AUTHNAME), &result, nullptr),
              SASL_OK);

    EXPECT_EQ(_sasl_getsimple(nullptr, static_cast<int>(SASL_CB_AUTHNAME), &result, &len),
              SASL_BADPARAM);
    EXPECT_EQ(_sasl_getsimple(conn.get(), static_cast<int>(SASL_CB_AUTHNAME), nullptr, &len),
              SASL_BADPARAM);
    // This procedure supplies only the authentication name; another id is a parameter error, not
    // an empty answer.
    EXPECT_EQ(_sasl_getsimple(conn.get(), static_cast<int>(SASL_CB_USER), &result, &len),
              SASL_BADPARAM);
}

// ---- default authorisation policy ----

struct PolicyCase {
    const char *name;
    const char *requested;
    // The length decides how much of the text counts, so a case may give one that is shorter than
    // its text.
    unsigned rlen;
    const char *auth;
    unsigned alen;
    int expected;
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const PolicyCase &c, std::ostream *os) { *os << c.name; }

class PolicyTest : public CallbacksTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyTest, Decides) {
    const PolicyCase &c = GetParam();
    LogCapture log;
    sasl_callback_t cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    TestConn conn(cbs, nullptr);
    // The context, realm and property arguments are null throughout: the built-in policy decides
    // from the two names and their lengths.
    EXPECT_EQ(_sasl_proxy_policy(conn.get(), nullptr, c.requested, c.rlen, c.auth, c.alen, nullptr,
                                 0, nullptr),
              c.expected);
    // Approval leaves no trace on the connection or in the log, while a refusal must set the code
    // and the text and log that text.
    if (c.expected == SASL_OK) {
        EXPECT_EQ(conn.get()->error_code, SASL_OK);
        EXPECT_TRUE(log.entries.empty());
    } else {
        EXPECT_EQ(conn.get()->error_code, SASL_BADAUTH);
        EXPECT_STREQ(conn.get()->error_buf, "Requested identity not authenticated identity");
        EXPECT_TRUE(log.contains("Requested identity not authenticated identity"));
    }
}

// "Longer" is refused because the lengths 3 and 5 differ although "bobby" begins with "bob".
// "PrefixOnly" passes because only the first 3 characters of "bobby" count. No requested name, or
// an empty one, means acting as oneself and passes; a request without an authenticated name is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Identities, PolicyTest,
    ::testing::Values(PolicyCase{"Same", "bob", 3, "bob", 3, SASL_OK},
                      PolicyCase{"Longer", "bob", 3, "bobby", 5, SASL_BADAUTH},
                      PolicyCase{"PrefixOnly", "bobby", 3, "bob", 3, SASL_OK},
                      PolicyCase{"CaseDiffers", "bob", 3, "bOb", 3, SASL_BADAUTH},
                      PolicyCase{"NoRequest", nullptr, 0, "bob", 3, SASL_OK},
                      PolicyCase{"EmptyRequest", "", 0, "bob", 3, SASL_OK},
                      PolicyCase{"NoAuthIdentity", "bob", 3, nullptr, 0, SASL_BADAUTH}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(CallbacksTest, PolicyWithoutConnection) {
    // The names match, so the result comes from the missing connection alone.
    EXPECT_EQ(_sasl_proxy_policy(nullptr, nullptr, "bob", 3, "bob", 3, nullptr, 0, nullptr),
              SASL_BADPARAM);
}

}  // namespace
