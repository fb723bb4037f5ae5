// SPDX-License-Identifier: MIT
// Result-code texts, the detail formatter, sasl_errdetail and the stock reports.
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core_conn.h"
#include "support/support.h"
#include "internal/callbacks.h"
#include "internal/report.h"

using core_test::Conn;

namespace {

// Each row pairs a code with its exact text. The last four rows cover codes with no text of their
// own: -25 is a gap between SASL_UNAVAIL and SASL_NOVERIFY, 3 lies above SASL_INTERACT, and -29
// and -1000 lie below SASL_NOUSERPASS. These give a fixed text, not null.
TEST(ErrString, EveryCodeHasItsText) {
    struct Row {
        int code;
        const char *text;
    };
    const Row rows[] = {
        {SASL_INTERACT, "needs user interaction"},
        {SASL_CONTINUE, "another step is needed in authentication"},
        {SASL_OK, "successful result"},
        {SASL_FAIL, "generic failure"},
        {SASL_NOMEM, "no memory available"},
        {SASL_BUFOVER, "overflowed buffer"},
        {SASL_NOMECH, "no mechanism available"},
        {SASL_BADPROT, "bad protocol / cancel"},
        {SASL_NOTDONE, "can't request info until later in exchange"},
        {SASL_BADPARAM, "invalid parameter supplied"},
        {SASL_TRYAGAIN, "transient failure (e.g., weak key)"},
        {SASL_BADMAC, "integrity check failed"},
        {SASL_BADSERV, "server failed mutual authentication step"},
        {SASL_WRONGMECH, "mechanism doesn't support requested feature"},
        {SASL_NOTINIT, "SASL library not initialized"},
        {SASL_BADAUTH, "authentication failure"},
        {SASL_NOAUTHZ, "authorization failure"},
        {SASL_TOOWEAK, "mechanism too weak for this user"},
        {SASL_ENCRYPT, "encryption needed to use mechanism"},
        {SASL_TRANS,
         "One time use of a plaintext password will enable requested mechanism for user"},
        {SASL_EXPIRED, "passphrase expired, has to be reset"},
        {SASL_DISABLED, "account disabled"},
        {SASL_NOUSER, "user not found"},
        {SASL_PWLOCK, "passphrase locked"},
        {SASL_NOCHANGE, "requested change was not needed"},
        {SASL_BADVERS, "version mismatch with plug-in"},
        {SASL_UNAVAIL, "remote authentication server unavailable"},
        {SASL_NOVERIFY, "user exists, but no verifier for user"},
        {SASL_WEAKPASS, "passphrase is too weak for security policy"},
        {SASL_NOUSERPASS, "user supplied passwords are not permitted"},
        {-25, "undefined error!"},
        {3, "undefined error!"},
        {-29, "undefined error!"},
        {-1000, "undefined error!"},
    };
    for (const Row &r : rows) {
        // Reset for each row, so a pointer left by the previous call cannot satisfy the language
        // check. The request is for "de", yet "en-us" is reported.
        const char *lang = nullptr;
        EXPECT_STREQ(sasl_errstring(r.code, "de", &lang), r.text) << r.code;
        EXPECT_STREQ(lang, "en-us") << r.code;
    }
    // Both the language list and the output pointer may be null.
    EXPECT_STREQ(sasl_errstring(SASL_OK, nullptr, nullptr), "successful result");
}

TEST(ErrString, ShownCodeSubstitution) {
    // An unknown user is shown with the same code as a failed authentication, so the two cannot be
    // told apart from the shown code. The codes in the loop, including the undefined -25, pass
    // through unchanged.
    EXPECT_EQ(_sasl_seterror_map(SASL_NOUSER), SASL_BADAUTH);
    for (int code : {SASL_OK, SASL_FAIL, SASL_BADAUTH, SASL_NOMEM, -25})
        EXPECT_EQ(_sasl_seterror_map(code), code);
}

struct FormatCase {
    const char *name;
    // Makes one sasl_seterror call with its own variable arguments. A function is stored because
    // the number and types of the arguments differ from case to case.
    std::function<void(sasl_conn_t *)> call;
    std::string expected;
};

TEST(SetError, Directives) {
    // %z takes a result code and prints the text of its shown code, so SASL_NOUSER reads
    // "authentication failure". A lone percent at the end disappears. In "%u of %s" everything up
    // to the second percent sign comes out as a single "%", and the s after it is plain text, so
    // "arg" is not printed. A width of 30 is cut to 19 characters, which loses the digit 1 and
    // leaves only zeros.
    const FormatCase cases[] = {
        {"string and code",
         [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "%s: %z", "x", SASL_NOUSER); },
         "x: authentication failure"},
        {"percent", [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "100%% sure"); },
         "100% sure"},
        {"width", [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "[%5d]", 42); }, "[   42]"},
        {"left i", [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "[%-3i]", 7); }, "[7  ]"},
        {"long d", [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "[%ld]", -12); }, "[-12]"},
        {"char", [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "%c", 65); }, "A"},
        {"null string",
         [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "%s", static_cast<char *>(nullptr)); },
         "(null)"},
        {"trailing percent", [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "100%"); }, "100"},
        {"abandoned directive",
         [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "%abefghjklXs<%s>", "arg"); },
         "Xs<arg>"},
        {"u is no conversion",
         [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "%u of %s", "arg"); }, "%s"},
        {"errno text", [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "open: %m", ENOENT); },
         std::string("open: ") + std::strerror(ENOENT)},
        {"unmapped code", [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "%z", SASL_NOMEM); },
         "no memory available"},
        {"plain integers",
         [](sasl_conn_t *c) {
             // The smallest int is written as a subtraction because 2147483648 does not fit an
             // int; negating it would pass a wider type than %d reads.
             sasl_seterror(c, SASL_NOLOG, "%d|%i|%d|%d", -2147483647 - 1, 0, 2147483647, -7);
         },
         "-2147483648|0|2147483647|-7"},
        {"integers at each digit count",
         [](sasl_conn_t *c) {
             // The values sit on both sides of changes in digit count, such as 9 and 10 or 99 and
             // 100. Others have zeros inside, such as 1009 and 10010, which a digit-by-digit
             // conversion could drop.
             sasl_seterror(c, SASL_NOLOG, "%d %d %d %d %d %d %d %d %d %d %d|%d %d %d %d %d", 9, 10,
                           99, 100, 1009, 10010, 100999, 1000000, 12345678, 999999999, 1000000000,
                           -1, -10, -99, -100, -1000000000);
         },
         "9 10 99 100 1009 10010 100999 1000000 12345678 999999999 1000000000|-1 -10 -99 -100 "
         "-1000000000"},
        {"int overflow of scratch",
         [](sasl_conn_t *c) { sasl_seterror(c, SASL_NOLOG, "%030d", 1); },
         std::string(18, '0') + "0"},
    };
    for (const FormatCase &fc : cases) {
        // A fresh connection for each case keeps text left by an earlier one from hiding a call
        // that wrote nothing.
        Conn conn(SASL_CONN_SERVER);
        ASSERT_EQ(conn.init_result(), SASL_OK);
        fc.call(conn.get());
        // Reads the buffer directly, since sasl_errdetail would put the code and its text in
        // front.
        EXPECT_EQ(std::string(conn.get()->error_buf), fc.expected) << fc.name;
        // Setting the text does not set the code, not even when %z printed one. Callers have to
        // record error_code themselves.
        EXPECT_EQ(conn.get()->error_code, SASL_OK) << fc.name;
    }
}

TEST(SetError, LongTextGrowsTheBuffer) {
    Conn conn(SASL_CONN_CLIENT);
    std::string big(1000, 'q');
    // The result has 1 + 1000 + 1 + 3 + 1 = 1006 characters. The opening "<" is written before the
    // long argument, so it has to survive the growth of the buffer.
    sasl_seterror(conn.get(), SASL_NOLOG, "<%s|%s>", big.c_str(), "end");
    EXPECT_EQ(std::string(conn.get()->error_buf), "<" + big + "|end>");
    EXPECT_GE(conn.get()->error_buf_len, 1006u);
    // A second call replaces the text entirely.
    sasl_seterror(conn.get(), SASL_NOLOG, "short");
    EXPECT_STREQ(conn.get()->error_buf, "short");
}

// A literal run is kept as far as the buffer holds it; a string argument
// is kept whole or not at all.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
TEST(SetError, TextThatCannotGrowIsCutToTheBuffer) {
    Conn conn(SASL_CONN_SERVER);
    ASSERT_EQ(conn.init_result(), SASL_OK);
    // Makes the buffer while memory is still available: 149 characters and the terminator need at
    // least 150 bytes.
    sasl_seterror(conn.get(), SASL_NOLOG, "%s", std::string(149, 'x').c_str());
    const unsigned cap = conn.get()->error_buf_len;
    ASSERT_GE(cap, 150u);
    // Sized from the real capacity, so the literal is too long for the buffer whatever size was
    // allocated.
    const std::string literal(cap + 50, 'L');
    velkor_test::FailingAllocator::install_from(1);
    // The literal run alone overfills the buffer, so the number after it is lost too.
    sasl_seterror(conn.get(), SASL_NOLOG, (literal + "%d").c_str(), 5);
    // Copied now because the next call writes over the same buffer.
    const std::string cut(conn.get()->error_buf);
    // "12" and " and " fit and are kept. The string argument is longer than the whole buffer and
    // is left out entirely, not cut.
    sasl_seterror(conn.get(), SASL_NOLOG, "%d and %s", 12, literal.c_str());
    const std::string without_string(conn.get()->error_buf);
    velkor_test::FailingAllocator::uninstall();
    // One byte of the capacity goes to the terminator, so cap - 1 characters remain.
    EXPECT_EQ(cut, literal.substr(0, cap - 1));
    EXPECT_EQ(without_string, "12 and ");
    // The same call as the first one, now with memory, gives the full text: the earlier failures
    // left the connection usable.
    sasl_seterror(conn.get(), SASL_NOLOG, (literal + "%d").c_str(), 5);
    EXPECT_EQ(std::string(conn.get()->error_buf), literal + "5");
}
#pragma GCC diagnostic pop

TEST(SetError, LogsUnlessNoLog) {
    velkor_test::LogCapture log;
    // The log and this list are declared before the connection, so they are destroyed after it and
    // the callback stays valid for the connection's whole life.
    sasl_callback_t cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    Conn conn(SASL_CONN_SERVER, "h", nullptr, nullptr, cbs);
    ASSERT_EQ(conn.init_result(), SASL_OK);

    // SASL_NOLOG suppresses only the log entry; the text is still stored.
    sasl_seterror(conn.get(), SASL_NOLOG, "quiet %d", 1);
    EXPECT_TRUE(log.entries.empty());
    EXPECT_STREQ(conn.get()->error_buf, "quiet 1");

    sasl_seterror(conn.get(), 0, "loud %d", 2);
    // Stops the test here if nothing was logged, because the next lines index the first entry.
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].level, SASL_LOG_FAIL);
    EXPECT_EQ(log.entries[0].message, "loud 2");

    // A NULL format changes nothing and logs nothing.
    sasl_seterror(conn.get(), 0, nullptr);
    EXPECT_STREQ(conn.get()->error_buf, "loud 2");
    EXPECT_EQ(log.entries.size(), 1u);
}

// Global because the system log hook is a plain function pointer without a context argument that
// could carry the list.
std::vector<std::pair<int, std::string>> g_system_log;
// Being noexcept, this ends the program if storing the entry throws.
void capture_system_log(int priority, const char *message) noexcept {
    g_system_log.emplace_back(priority, message);
}

TEST(SetError, NullConnectionIsHarmless) {
    g_system_log.clear();
    // The hook is shared by the whole process. It is put back before the first ASSERT, so a failed
    // assertion cannot leave the capture function installed for later tests.
    sasl_syslog_write_t *saved = velkor::syslog_write;
    velkor::syslog_write = &capture_system_log;
    // SASL_NOLOG also silences the report about the missing connection.
    sasl_seterror(nullptr, SASL_NOLOG, "%s", "x");
    EXPECT_TRUE(g_system_log.empty());
    // Without a connection the fixed text goes to the system log, unexpanded.
    sasl_seterror(nullptr, 0, "%s", "x");
    velkor::syslog_write = saved;
    ASSERT_EQ(g_system_log.size(), 1u);
    EXPECT_EQ(g_system_log[0].first, LOG_NOTICE | LOG_AUTH);
    EXPECT_EQ(g_system_log[0].second, "No sasl_conn_t passed to sasl_seterror");
}

TEST(ErrDetail, LeaderUsesShownCodeAndRecordedText) {
    EXPECT_EQ(sasl_errdetail(nullptr), nullptr);

    Conn conn(SASL_CONN_SERVER);
    // The code is still SASL_OK, so the detail starts with "SASL(0): successful result" although
    // the text describes a failure.
    sasl_seterror(conn.get(), SASL_NOLOG, "%s: %z", "x", SASL_NOUSER);
    EXPECT_STREQ(sasl_errdetail(conn.get()),
                 "SASL(0): successful result: x: authentication failure");

    // Set by hand, as sasl_seterror leaves the code alone. In the detail the number is the shown
    // code, -13 for SASL_BADAUTH, while the words are those of the recorded code, "user not
    // found".
    conn.get()->error_code = SASL_NOUSER;
    sasl_seterror(conn.get(), SASL_NOLOG, "x");
    EXPECT_STREQ(sasl_errdetail(conn.get()), "SASL(-13): user not found: x");

    // The detail is assembled in a buffer of its own, which has to grow with a 500-character text
    // and its leader.
    std::string big(500, 'd');
    sasl_seterror(conn.get(), SASL_NOLOG, "%s", big.c_str());
    EXPECT_EQ(std::string(sasl_errdetail(conn.get())), "SASL(-13): user not found: " + big);
}

TEST(Reports, TextsCodesAndLogging) {
    velkor_test::LogCapture log;
    sasl_callback_t cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    Conn conn(SASL_CONN_CLIENT, nullptr, nullptr, nullptr, cbs);
    sasl_conn_t *c = conn.get();

    // Each report function returns the code it reports, so a caller can report and return in one
    // statement.
    EXPECT_EQ(velkor::param_error(c, "server", 17), SASL_BADPARAM);
    EXPECT_STREQ(c->error_buf, "Parameter error in server near line 17");
    EXPECT_EQ(c->error_code, SASL_BADPARAM);
    EXPECT_TRUE(log.entries.empty());  // parameter errors are silent

    // Unlike a parameter error this one is logged. The earlier check for an empty log therefore
    // has to come before it.
    EXPECT_EQ(velkor::mem_error(c, "client", 99), SASL_NOMEM);
    EXPECT_STREQ(c->error_buf, "Out of Memory in client near line 99");
    EXPECT_EQ(c->error_code, SASL_NOMEM);
    EXPECT_TRUE(log.contains("Out of Memory in client near line 99"));

    // The -5 in the text is the value of SASL_BADPROT; the 5 at the end is the line passed in.
    EXPECT_EQ(velkor::internal_error(c, "common", SASL_BADPROT, 5), SASL_BADPROT);
    EXPECT_STREQ(c->error_buf, "Internal Error -5 in common near line 5");
    EXPECT_EQ(c->error_code, SASL_BADPROT);
    EXPECT_TRUE(log.contains("Internal Error -5 in common near line 5"));

    // A non-negative code is reported but not recorded.
    EXPECT_EQ(velkor::internal_error(c, "common", SASL_CONTINUE, 6), SASL_CONTINUE);
    EXPECT_EQ(c->error_code, SASL_BADPROT);

    // Without a connection only the code comes back.
    EXPECT_EQ(velkor::param_error(nullptr, "common", 1), SASL_BADPARAM);
    EXPECT_EQ(velkor::mem_error(nullptr, "common", 1), SASL_NOMEM);
    EXPECT_EQ(velkor::internal_error(nullptr, "common", SASL_FAIL, 1), SASL_FAIL);
}

TEST(Reports, MacrosCarryTheLine) {
    Conn conn(SASL_CONN_SERVER);
    // The macro takes its line from where it is used, so it must stay directly below this
    // statement. A line inserted between them breaks the test.
    int line = __LINE__ + 1;
    EXPECT_EQ(PARAMERROR(conn.get(), "auxprop"), SASL_BADPARAM);
    EXPECT_EQ(std::string(conn.get()->error_buf),
              "Parameter error in auxprop near line " + std::to_string(line));
}

TEST(SetError, GrowthFailureKeepsTextBuiltSoFar) {
    Conn conn(SASL_CONN_SERVER);
    sasl_conn_t *c = conn.get();
    sasl_seterror(c, SASL_NOLOG, "before");
    // The capacity after the first text, kept to show later that a failed growth changes nothing.
    const unsigned cap = c->error_buf_len;
    ASSERT_GE(cap, 6u);
    std::string big(400, 'z');
    velkor_test::FailingAllocator::install(1);  // the first growth fails
    // "head " fits the existing buffer, then the 400-character argument asks for growth and fails.
    // The literal " tail" is not added after the gap either.
    sasl_seterror(c, SASL_NOLOG, "head %s tail", big.c_str());
    velkor_test::FailingAllocator::uninstall();
    ASSERT_NE(c->error_buf, nullptr);
    EXPECT_STREQ(c->error_buf, "head ");  // the piece that did not fit is left out
    // The old buffer stays in use with its recorded length unchanged, so later writes still work
    // from its true size.
    EXPECT_EQ(c->error_buf_len, cap);
}

// The detail buffers are made with their first text; when that allocation
// fails, the text is lost and sasl_errdetail gives the code's fixed text.
TEST(ErrDetail, FirstTextWithoutMemory) {
    Conn conn(SASL_CONN_SERVER);
    sasl_conn_t *c = conn.get();
    EXPECT_EQ(c->error_buf, nullptr);
    EXPECT_EQ(c->errdetail_buf, nullptr);
    const void *plugerr = nullptr;
    // Before any text exists the property is an empty string, not null, so a caller can print it
    // directly.
    ASSERT_EQ(sasl_getprop(c, SASL_PLUGERR, &plugerr), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(plugerr), "");

    // A code other than SASL_OK makes the fallback text below recognizable as belonging to this
    // code.
    c->error_code = SASL_NOMEM;
    velkor_test::FailingAllocator::install_from(1);
    sasl_seterror(c, SASL_NOLOG, "lost");
    // Copied into a string so that the check does not depend on what later calls do to the
    // returned text.
    const std::string detail = sasl_errdetail(c);
    velkor_test::FailingAllocator::uninstall();
    EXPECT_EQ(c->error_buf, nullptr);
    // The fallback is the bare text, without the "SASL(-2): " leader.
    EXPECT_EQ(detail, sasl_errstring(SASL_NOMEM, nullptr, nullptr));

    // With memory again, both are made at the size of their text.
    sasl_seterror(c, SASL_NOLOG, "kept");
    EXPECT_STREQ(sasl_errdetail(c), "SASL(-2): no memory available: kept");
    // The detail has 35 characters, so the length must be exactly 47. A change to the sizing rule
    // has to be matched here.
    EXPECT_EQ(c->errdetail_buf_len, std::strlen("SASL(-2): no memory available: kept") + 12);
}

}  // namespace
