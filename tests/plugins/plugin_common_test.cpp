// SPDX-License-Identifier: MIT
// Mechanism helper routines, driven through a real utilities table bound to
// a hand-built connection whose callback list each test chooses.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/conn.h"
#include "internal/utils_table.h"
#include <velkor/plugin_common.h>
#include "support/support.h"

namespace {

using velkor_test::LogCapture;

// Helpers are judged by two things, their return code and the report they leave in the
// connection's log, and these constants are the report texts the tests look for. They stop before
// the line number, so moving code inside the helpers does not break a test. Each test calls a
// helper with the fixture's table, or with a copy whose allocation or free routine is replaced,
// and then checks the outputs, the ownership of what was returned and the log.
const char kParamReport[] = "Parameter Error in ../Plugins/Plugin_Common near line";
const char kMemReport[] = "Out of Memory in ../Plugins/Plugin_Common near line";
// Reported when an interaction record exists but holds no answer. It differs from the parameter
// report, so a test can tell which path refused.
const char kMissing[] = "Unexpectedly missing a prompt result";

// Allocation stand-ins for a copy of the table.
void *null_malloc(size_t) { return nullptr; }
// Leaves the old block alone, as a failed realloc does, so the helper under test still has to free
// it.
void *null_realloc(void *, size_t) { return nullptr; }

// free() that remembers whether bytes [g_check_from, g_check_from + g_check_len)
// of the block were all zero.
size_t g_check_from = 0;
// The range must lie inside the freed block, because checking_free reads all of it.
size_t g_check_len = 0;
// Tests set this to false first, so true means that a free really ran and found zeros.
bool g_freed_zeroed = false;
int g_free_calls = 0;
// The bytes are read before the release, since reading them afterwards would be undefined. The
// flag starts true and one nonzero byte clears it, so an empty range counts as zeroed. A null
// block must not arrive here while g_check_len is above 0.
void checking_free(void *p) {
    ++g_free_calls;
    const unsigned char *b = static_cast<const unsigned char *>(p) + g_check_from;
    g_freed_zeroed = true;
    for (size_t i = 0; i < g_check_len; ++i)
        if (b[i] != 0) g_freed_zeroed = false;
    // The tests allocate through utils_->malloc and release here, so that routine has to hand out
    // blocks that std::free accepts.
    std::free(p);
}

// Gives each test a fresh connection, a utilities table bound to it and a log. The table reaches
// callbacks through conn_, so changing the connection's list changes what the helpers find without
// making a new table.
class PluginCommon : public ::testing::Test {
  protected:
    // The order matters: the connection is initialised before the table is bound to it, and the
    // callback list is installed last, with the log record alone.
    void SetUp() override {
        conn_ = velkor::alloc_zeroed<sasl_conn>();
        ASSERT_NE(conn_, nullptr);
        ASSERT_EQ(_sasl_conn_init(conn_, "imap", 0, SASL_CONN_UNKNOWN, nullptr, "mail.example",
                                  nullptr, nullptr, nullptr, &global_),
                  SASL_OK);
        utils_ = _sasl_alloc_utils(conn_, &global_);
        ASSERT_NE(utils_, nullptr);
        set_callbacks({});
    }
    // The table goes first because it is bound to the connection. Disposal then clears the
    // connection's contents, and the record itself is freed separately because SetUp allocated it.
    void TearDown() override {
        _sasl_free_utils(&utils_);
        _sasl_conn_dispose(conn_);
        velkor::mem_free(conn_);
    }

    // The connection's callback list: the log capture, then the given records.
    void set_callbacks(std::vector<sasl_callback_t> extra) {
        // Starts a new list instead of adding to the old one, so callbacks from an earlier call
        // are gone. The log record is put back each time, as the reports would otherwise be lost.
        callbacks_ = {log_.record()};
        callbacks_.insert(callbacks_.end(), extra.begin(), extra.end());
        callbacks_.push_back({SASL_CB_LIST_END, nullptr, nullptr});
        // Set again on every call, because growing the vector may have moved its storage.
        conn_->callbacks = callbacks_.data();
    }

    // Searches the entries gathered since the test began, as no test here clears the log.
    bool logged(const std::string &text) const { return log_.contains(text); }
    size_t log_count() const { return log_.entries.size(); }

    sasl_global_callbacks_t global_{nullptr, nullptr};
    sasl_conn *conn_ = nullptr;
    sasl_utils_t *utils_ = nullptr;
    // Owns the array that conn_->callbacks points into, so it must not be changed except through
    // set_callbacks.
    std::vector<sasl_callback_t> callbacks_;
    LogCapture log_;
};

// Callback records hold one generic function pointer type, while the real signature depends on the
// id. The cast drops that signature, so the id in the record must match the function given:
// calling it through another type is undefined.
template <typename F>
sasl_callback_ft cb(F *f) {
    return reinterpret_cast<sasl_callback_ft>(f);
}

// ---- buffers ----

struct BufAllocCase {
    unsigned start;  // 0: no buffer yet
    unsigned want;
    unsigned expect;
};
// Test names show the sizes, not the bytes of the record.
void PrintTo(const BufAllocCase &c, std::ostream *os) { *os << c.start << " to " << c.want; }

// Pairs the fixture with a parameter, so SetUp and TearDown run anew for each case. The other
// parameterised suites below are built the same way.
class BufAlloc : public PluginCommon, public ::testing::WithParamInterface<BufAllocCase> {};

// With a start size, the test first builds a filled buffer of that size, so it can check that
// growing keeps the old bytes. Without one, buf is null and len is 0, which is how a caller asks
// for a first buffer.
TEST_P(BufAlloc, GrowsByDoubling) {
    const BufAllocCase &c = GetParam();
    char *buf = nullptr;
    unsigned len = 0;
    if (c.start) {
        buf = static_cast<char *>(utils_->malloc(c.start));
        std::memset(buf, 'x', c.start);
        len = c.start;
    }
    ASSERT_EQ(_plug_buf_alloc(utils_, &buf, &len, c.want), SASL_OK);
    EXPECT_EQ(len, c.expect);
    ASSERT_NE(buf, nullptr);
    if (c.start) {
        EXPECT_EQ(std::string(buf, c.start), std::string(c.start, 'x'));
    }
    std::memset(buf, 0, len);  // the whole recorded size is usable
    utils_->free(buf);
}

// An existing size is doubled until it is large enough: 10 becomes 20 and then 40 for a request of
// 35, and 3 becomes 6 and then 12 for 7. Requests of 8 or 10 already fit in 10, so the size stays.
// A first buffer gets exactly the 35 asked for.
INSTANTIATE_TEST_SUITE_P(Sizes, BufAlloc,
                         ::testing::Values(BufAllocCase{10, 35, 40}, BufAllocCase{10, 8, 10},
                                           BufAllocCase{10, 10, 10}, BufAllocCase{0, 35, 35},
                                           BufAllocCase{3, 7, 12}));

TEST_F(PluginCommon, BufAllocFailuresAndParameters) {
    // With no table there is nothing to log through, so only the return code is checked.
    EXPECT_EQ(_plug_buf_alloc(nullptr, nullptr, nullptr, 1), SASL_BADPARAM);

    unsigned len = 0;
    EXPECT_EQ(_plug_buf_alloc(utils_, nullptr, &len, 4), SASL_BADPARAM);
    EXPECT_TRUE(logged(kParamReport));

    // A copy, so the fixture's own table keeps its working allocator. The copy still belongs to
    // the same connection, which is why its reports reach the same log.
    sasl_utils_t failing = *utils_;
    failing.malloc = null_malloc;
    failing.realloc = null_realloc;

    char *buf = nullptr;
    // A leftover value beside a null buffer. The failure must bring it down to 0, so that the
    // length never promises bytes that do not exist.
    len = 77;
    EXPECT_EQ(_plug_buf_alloc(&failing, &buf, &len, 16), SASL_NOMEM);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(logged(kMemReport));

    // A failed growth leaves no buffer behind (and frees the old one: ASan checks).
    buf = static_cast<char *>(utils_->malloc(4));
    len = 4;
    // Growing from 4 to 100 takes the path for an existing buffer, where the call above took the
    // one for a first buffer.
    EXPECT_EQ(_plug_buf_alloc(&failing, &buf, &len, 100), SASL_NOMEM);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(PluginCommon, IovecToBufJoinsAndReuses) {
    char a[] = "ab", b[] = "", c[] = "cde";
    // The empty middle element adds nothing, so the joined length is 2 + 0 + 3 = 5. The NULs
    // ending the arrays are not counted.
    sasl_iovec_t vec[] = {{a, 2}, {b, 0}, {c, 3}};
    // Null asks the helper to allocate the record as well as its data. Later calls pass the same
    // pointer to reuse both.
    buffer_info *out = nullptr;
    ASSERT_EQ(_plug_iovec_to_buf(utils_, vec, 3, &out), SASL_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->curlen, 5u);
    EXPECT_GE(out->reallen, 5u);
    EXPECT_EQ(std::string(out->data, out->curlen), "abcde");

    // A second, shorter vector reuses the record; bytes past the data are zero.
    char *before = out->data;
    // The count of 1 takes only "ab" from the same vector.
    ASSERT_EQ(_plug_iovec_to_buf(utils_, vec, 1, &out), SASL_OK);
    EXPECT_EQ(out->data, before);
    EXPECT_EQ(out->curlen, 2u);
    // Compares the whole allocation and not just curlen bytes, so "cde" left over from the first
    // call would show up.
    EXPECT_EQ(std::string(out->data, out->reallen),
              std::string("ab") + std::string(out->reallen - 2, '\0'));
    // The data goes first, because its pointer is stored in the record freed next.
    utils_->free(out->data);
    utils_->free(out);

    EXPECT_EQ(_plug_iovec_to_buf(nullptr, vec, 1, &out), SASL_BADPARAM);
    EXPECT_EQ(_plug_iovec_to_buf(utils_, nullptr, 1, &out), SASL_BADPARAM);
    EXPECT_TRUE(logged(kParamReport));

    sasl_utils_t failing = *utils_;
    failing.malloc = null_malloc;
    // Cleared so that the call has to allocate a record, and so that null afterwards shows nothing
    // was handed out.
    out = nullptr;
    EXPECT_EQ(_plug_iovec_to_buf(&failing, vec, 3, &out), SASL_NOMEM);
    EXPECT_EQ(out, nullptr);
}

// ---- strings and secrets ----

TEST_F(PluginCommon, StrdupCopiesAndReportsLength) {
    char *out = nullptr;
    // Starts at -1, which no length can be. The result counts the characters without the NUL. The
    // length pointer is optional, and the later calls pass null for it.
    int outlen = -1;
    ASSERT_EQ(_plug_strdup(utils_, "hello", &out, &outlen), SASL_OK);
    EXPECT_STREQ(out, "hello");
    EXPECT_EQ(outlen, 5);
    utils_->free(out);

    EXPECT_EQ(_plug_strdup(nullptr, "x", &out, nullptr), SASL_BADPARAM);
    EXPECT_EQ(_plug_strdup(utils_, nullptr, &out, nullptr), SASL_BADPARAM);
    EXPECT_TRUE(logged(kParamReport));

    sasl_utils_t failing = *utils_;
    failing.malloc = null_malloc;
    EXPECT_EQ(_plug_strdup(&failing, "x", &out, nullptr), SASL_NOMEM);
    EXPECT_TRUE(logged(kMemReport));
}

// Blocks are allocated through the normal table and released through the checking one, which
// inspects them at the moment of the free. Each helper takes the address of the pointer, so it can
// also set the caller's pointer to null.
TEST_F(PluginCommon, FreeRoutinesWipeBeforeRelease) {
    sasl_utils_t checking = *utils_;
    checking.free = checking_free;

    char *s = nullptr;
    ASSERT_EQ(_plug_strdup(utils_, "secret-text", &s, nullptr), SASL_OK);
    g_check_from = 0;
    // Measured now, because the string is gone once the helper has run.
    g_check_len = std::strlen(s);
    g_freed_zeroed = false;
    g_free_calls = 0;
    _plug_free_string(&checking, &s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(g_free_calls, 1);
    EXPECT_TRUE(g_freed_zeroed);

    // sasl_secret_t already contains the first data byte, so 6 more leave room for the six
    // characters and a NUL. This is why 7 bytes are copied below while len stays 6.
    auto *secret = static_cast<sasl_secret_t *>(utils_->malloc(sizeof(sasl_secret_t) + 6));
    secret->len = 6;
    std::memcpy(secret->data, "pa55wd", 7);
    // Checks from the data onwards, so the length field in front of it is not part of the wiping
    // rule.
    g_check_from = offsetof(sasl_secret_t, data);
    g_check_len = 6;
    g_freed_zeroed = false;
    g_free_calls = 0;
    _plug_free_secret(&checking, &secret);
    EXPECT_EQ(secret, nullptr);
    EXPECT_EQ(g_free_calls, 1);
    EXPECT_TRUE(g_freed_zeroed);

    // Nothing to do: no table, no place, no string.
    char *none = nullptr;
    // Reset so that the final 0 shows none of the three calls reached free, not even with a null
    // block.
    g_free_calls = 0;
    _plug_free_string(&checking, &none);
    _plug_free_string(&checking, nullptr);
    _plug_free_secret(&checking, nullptr);
    EXPECT_EQ(g_free_calls, 0);
}

// ---- prompts and answers ----

TEST_F(PluginCommon, FindPrompt) {
    // The fifth field of a record is the answer and the sixth its length. The record after
    // SASL_CB_LIST_END is there to prove that the search stops at the end mark: asking for
    // SASL_CB_USER must give null although such a record follows.
    sasl_interact_t list[] = {{SASL_CB_AUTHNAME, nullptr, nullptr, nullptr, "a", 1},
                              {SASL_CB_PASS, nullptr, nullptr, nullptr, "p", 1},
                              {SASL_CB_LIST_END, nullptr, nullptr, nullptr, nullptr, 0},
                              {SASL_CB_USER, nullptr, nullptr, nullptr, "past the end", 1}};
    sasl_interact_t *p = list;
    EXPECT_EQ(_plug_find_prompt(&p, SASL_CB_PASS), &list[1]);
    EXPECT_EQ(_plug_find_prompt(&p, SASL_CB_AUTHNAME), &list[0]);
    EXPECT_EQ(_plug_find_prompt(&p, SASL_CB_USER), nullptr);
    // A null list behind a valid pointer and a null pointer to the list are separate cases, and
    // both mean that nothing is pending.
    sasl_interact_t *empty = nullptr;
    EXPECT_EQ(_plug_find_prompt(&empty, SASL_CB_PASS), nullptr);
    EXPECT_EQ(_plug_find_prompt(nullptr, SASL_CB_PASS), nullptr);
}

// Application callbacks used by the get routines.
int simple_answer(void *context, int, const char **result, unsigned *len) {
    *result = static_cast<const char *>(context);
    // The length pointer may be null. The context is the answer itself, and a null context gives
    // SASL_OK with no answer, a combination the helper has to detect on its own.
    if (len) *len = *result ? static_cast<unsigned>(std::strlen(*result)) : 0;
    return SASL_OK;
}
// Returns a code that the helper does not produce in the other cases, so seeing it shows that the
// callback's own result was passed on.
int simple_fails(void *, int, const char **, unsigned *) { return SASL_NOUSER; }

// One combination of the three inputs that decide the outcome: a pending record, a registered
// callback and whether an answer is required.
struct SimpleCase {
    const char *name;
    bool pending;  // an interaction record for the id exists
    const char *pending_answer;
    int callback;  // 0 none, 1 answer, 2 null procedure, 3 fails
    const char *cb_answer;
    int required;
    int expect;
    const char *expect_answer;  // nullptr: no answer
    const char *expect_text;    // logged report, or nullptr for none
};

void PrintTo(const SimpleCase &c, std::ostream *os) { *os << c.name; }

class GetSimple : public PluginCommon, public ::testing::WithParamInterface<SimpleCase> {};

TEST_P(GetSimple, Cases) {
    const SimpleCase &c = GetParam();
    std::vector<sasl_callback_t> cbs;
    // Turns the case's number into a callback record. For 0 nothing is added, so the lookup finds
    // no callback for the id.
    if (c.callback == 1)
        cbs.push_back({SASL_CB_USER, cb(simple_answer), const_cast<char *>(c.cb_answer)});
    if (c.callback == 2) cbs.push_back({SASL_CB_USER, nullptr, nullptr});
    if (c.callback == 3) cbs.push_back({SASL_CB_USER, cb(simple_fails), nullptr});
    set_callbacks(cbs);

    sasl_interact_t list[] = {{SASL_CB_USER, nullptr, nullptr, nullptr, c.pending_answer, 0},
                              {SASL_CB_LIST_END, nullptr, nullptr, nullptr, nullptr, 0}};
    // The list is always built but handed over only when the case wants one. Otherwise the helper
    // gets a valid pointer to a null list and must go on to the callback.
    sasl_interact_t *need = c.pending ? list : nullptr;

    // A recognisable start value, so the null check below proves that the helper clears the result
    // even when it fails.
    const char *result = "untouched";
    EXPECT_EQ(_plug_get_simple(utils_, SASL_CB_USER, c.required, &result, &need), c.expect);
    if (c.expect_answer) {
        EXPECT_STREQ(result, c.expect_answer);
    } else {
        EXPECT_EQ(result, nullptr);
    }
    if (c.expect_text) {
        EXPECT_TRUE(logged(c.expect_text)) << c.expect_text;
    } else {
        // Cases without an expected text must leave no helper report, including those that return
        // an error such as SASL_INTERACT or SASL_NOUSER.
        EXPECT_FALSE(logged("Plugin_Common") || logged(kMissing));
    }
    // The helper never sets the code (a failed callback lookup does, itself).
    if (c.pending || c.callback) {
        EXPECT_EQ(conn_->error_code, SASL_OK);
    }
}

// PendingAnswer also has a callback, so getting "zoe" shows that the record wins. A missing
// callback is SASL_OK with no answer when optional, but SASL_FAIL when required. A null procedure
// or a failing callback is passed on even when the answer is optional. With no answer but one
// required, both sources give SASL_BADPARAM, and the log text tells them apart.
INSTANTIATE_TEST_SUITE_P(
    All, GetSimple,
    ::testing::Values(
        SimpleCase{"PendingAnswer", true, "zoe", 1, "callback", 1, SASL_OK, "zoe", nullptr},
        SimpleCase{"PendingNoneOptional", true, nullptr, 0, nullptr, 0, SASL_OK, nullptr, nullptr},
        SimpleCase{"PendingNoneRequired", true, nullptr, 0, nullptr, 1, SASL_BADPARAM, nullptr,
                   kMissing},
        SimpleCase{"CallbackAnswer", false, nullptr, 1, "amy", 1, SASL_OK, "amy", nullptr},
        SimpleCase{"NoCallbackOptional", false, nullptr, 0, nullptr, 0, SASL_OK, nullptr, nullptr},
        SimpleCase{"NoCallbackRequired", false, nullptr, 0, nullptr, 1, SASL_FAIL, nullptr,
                   nullptr},
        SimpleCase{"NullProcedure", false, nullptr, 2, nullptr, 0, SASL_INTERACT, nullptr, nullptr},
        SimpleCase{"CallbackFails", false, nullptr, 3, nullptr, 0, SASL_NOUSER, nullptr, nullptr},
        SimpleCase{"CallbackNoAnswerRequired", false, nullptr, 1, nullptr, 1, SASL_BADPARAM,
                   nullptr, kParamReport},
        SimpleCase{"CallbackNoAnswerOptional", false, nullptr, 1, nullptr, 0, SASL_OK, nullptr,
                   nullptr}),
    [](const auto &tp) { return std::string(tp.param.name); });

// Stays the property of the test that sets it, and the callback hands out this very pointer. Null
// makes the callback succeed without giving a secret.
sasl_secret_t *g_app_secret = nullptr;
sasl_conn_t *g_secret_conn_seen = nullptr;
// Records the connection it was called with, so the test can check that the helper passed on the
// one its table is bound to.
int app_password(sasl_conn_t *conn, void *, int id, sasl_secret_t **out) {
    g_secret_conn_seen = conn;
    if (id != SASL_CB_PASS) return SASL_FAIL;
    *out = g_app_secret;
    return SASL_OK;
}

TEST_F(PluginCommon, GetPasswordFromPendingRecordIsACopy) {
    const char answer[] = "abcdeXYZ";  // only the first 5 bytes are the answer
    sasl_interact_t list[] = {{SASL_CB_PASS, nullptr, nullptr, nullptr, answer, 5},
                              {SASL_CB_LIST_END, nullptr, nullptr, nullptr, nullptr, 0}};
    sasl_interact_t *need = list;
    sasl_secret_t *pw = nullptr;
    // Starts at a value that is neither 0 nor 1, so both results checked below must have been
    // written by the helper.
    unsigned iscopy = 7;
    ASSERT_EQ(_plug_get_password(utils_, &pw, &iscopy, &need), SASL_OK);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->len, 5u);
    EXPECT_EQ(std::memcmp(pw->data, "abcde", 5), 0);
    // The source has 'X' at this place, so the NUL shows that the copy was ended at the record's
    // length.
    EXPECT_EQ(pw->data[5], '\0');
    EXPECT_EQ(iscopy, 1u);
    // iscopy is 1, so the secret belongs to the caller, who has to free it.
    _plug_free_secret(utils_, &pw);

    // The same record without an answer. The outputs must be null and 0, which tells the caller
    // there is nothing to free.
    list[0].result = nullptr;
    EXPECT_EQ(_plug_get_password(utils_, &pw, &iscopy, &need), SASL_BADPARAM);
    EXPECT_EQ(pw, nullptr);
    EXPECT_EQ(iscopy, 0u);
    EXPECT_TRUE(logged(kMissing));
}

TEST_F(PluginCommon, GetPasswordThroughCallback) {
    // Not a real address, and it must never be read or freed. It only shows that the helper clears
    // the pointer before it returns a failure.
    sasl_secret_t *pw = reinterpret_cast<sasl_secret_t *>(1);
    unsigned iscopy = 9;

    // No password callback anywhere: the lookup's failure comes back.
    EXPECT_EQ(_plug_get_password(utils_, &pw, &iscopy, nullptr), SASL_FAIL);
    EXPECT_EQ(pw, nullptr);
    EXPECT_EQ(iscopy, 0u);

    // A record for the id with no procedure means that the application wants to be asked through
    // interaction records, so the result is SASL_INTERACT and not the lookup failure above.
    set_callbacks({{SASL_CB_PASS, nullptr, nullptr}});
    EXPECT_EQ(_plug_get_password(utils_, &pw, &iscopy, nullptr), SASL_INTERACT);

    // Raw bytes used as a secret, so the array needs that type's alignment. The extra 4 bytes
    // leave ample room for "xyz" and its NUL.
    alignas(sasl_secret_t) unsigned char block[sizeof(sasl_secret_t) + 4] = {};
    g_app_secret = reinterpret_cast<sasl_secret_t *>(block);
    g_app_secret->len = 3;
    std::memcpy(g_app_secret->data, "xyz", 4);
    set_callbacks({{SASL_CB_PASS, cb(app_password), nullptr}});
    ASSERT_EQ(_plug_get_password(utils_, &pw, &iscopy, nullptr), SASL_OK);
    // With iscopy 0 the caller gets the application's pointer and must not free it. Here it points
    // into a local array, which cannot be passed to free.
    EXPECT_EQ(pw, g_app_secret);  // the application's own secret
    EXPECT_EQ(iscopy, 0u);
    EXPECT_EQ(g_secret_conn_seen, conn_);

    // The callback still returns SASL_OK, so the helper must notice the missing secret itself.
    g_app_secret = nullptr;
    EXPECT_EQ(_plug_get_password(utils_, &pw, &iscopy, nullptr), SASL_BADPARAM);
    EXPECT_TRUE(logged(kParamReport));
}

// Carries data both ways: the callback stores what it was given and reads answer as its reply. The
// texts are copied into strings, so they can be compared after the helper returns.
struct PromptSeen {
    int id = 0;
    std::string challenge, prompt;
    bool defresult_none = false;
    const char *answer = nullptr;
};
PromptSeen g_prompt;
// Null texts are stored as "(none)", because a std::string must not be assigned from a null
// pointer. The length is reported as 0 even with an answer, so the test also shows that the helper
// does not judge the answer by its length.
int app_chalprompt(void *, int id, const char *challenge, const char *prompt, const char *defresult,
                   const char **result, unsigned *len) {
    g_prompt.id = id;
    g_prompt.challenge = challenge ? challenge : "(none)";
    g_prompt.prompt = prompt ? prompt : "(none)";
    g_prompt.defresult_none = defresult == nullptr;
    *result = g_prompt.answer;
    if (len) *len = 0;
    return SASL_OK;
}

TEST_F(PluginCommon, ChallengePrompt) {
    const char *result = nullptr;
    // No callback: the lookup's failure is returned unchanged.
    EXPECT_EQ(_plug_challenge_prompt(utils_, SASL_CB_NOECHOPROMPT, "c", "p", &result, nullptr),
              SASL_FAIL);

    set_callbacks({{SASL_CB_NOECHOPROMPT, cb(app_chalprompt), nullptr}});
    // Clears what an earlier call recorded before setting the reply for this one.
    g_prompt = {};
    g_prompt.answer = "42";
    ASSERT_EQ(
        _plug_challenge_prompt(utils_, SASL_CB_NOECHOPROMPT, "chal", "Answer:", &result, nullptr),
        SASL_OK);
    EXPECT_STREQ(result, "42");
    EXPECT_EQ(g_prompt.id, static_cast<int>(SASL_CB_NOECHOPROMPT));
    EXPECT_EQ(g_prompt.challenge, "chal");
    EXPECT_EQ(g_prompt.prompt, "Answer:");
    EXPECT_TRUE(g_prompt.defresult_none);

    // The callback now returns SASL_OK without an answer, which the helper treats as an error
    // because it has no optional mode.
    g_prompt.answer = nullptr;
    EXPECT_EQ(_plug_challenge_prompt(utils_, SASL_CB_NOECHOPROMPT, "c", "p", &result, nullptr),
              SASL_BADPARAM);
    EXPECT_TRUE(logged(kParamReport));

    // A pending record wins over the callback; without an answer it is an error.
    sasl_interact_t list[] = {{SASL_CB_NOECHOPROMPT, nullptr, nullptr, nullptr, "typed", 5},
                              {SASL_CB_LIST_END, nullptr, nullptr, nullptr, nullptr, 0}};
    sasl_interact_t *need = list;
    // g_prompt.answer is still null here, so using the callback would end in SASL_BADPARAM.
    // Success with "typed" can come only from the record.
    ASSERT_EQ(_plug_challenge_prompt(utils_, SASL_CB_NOECHOPROMPT, "c", "p", &result, &need),
              SASL_OK);
    EXPECT_STREQ(result, "typed");
    list[0].result = nullptr;
    EXPECT_EQ(_plug_challenge_prompt(utils_, SASL_CB_NOECHOPROMPT, "c", "p", &result, &need),
              SASL_BADPARAM);
    EXPECT_TRUE(logged(kMissing));
}

const char **g_realms_seen = nullptr;
// The context is the realm to choose, and a null context makes the callback succeed without
// choosing one. The list pointer is kept so that the test can compare it.
int app_realm(void *context, int id, const char **availrealms, const char **result) {
    if (id != SASL_CB_GETREALM) return SASL_FAIL;
    g_realms_seen = availrealms;
    *result = static_cast<const char *>(context);
    return SASL_OK;
}

TEST_F(PluginCommon, GetRealm) {
    const char *realms[] = {"east", "west", nullptr};
    const char *realm = nullptr;
    EXPECT_EQ(_plug_get_realm(utils_, realms, &realm, nullptr), SASL_FAIL);

    set_callbacks({{SASL_CB_GETREALM, cb(app_realm), const_cast<char *>("west")}});
    ASSERT_EQ(_plug_get_realm(utils_, realms, &realm, nullptr), SASL_OK);
    EXPECT_STREQ(realm, "west");
    // Compares addresses, so the application must receive the caller's own list and not a copy.
    EXPECT_EQ(g_realms_seen, realms);

    set_callbacks({{SASL_CB_GETREALM, cb(app_realm), nullptr}});
    EXPECT_EQ(_plug_get_realm(utils_, realms, &realm, nullptr), SASL_BADPARAM);
    EXPECT_TRUE(logged(kParamReport));

    // "north" is not among the offered realms and is still returned: a pending answer is not
    // checked against the list.
    sasl_interact_t list[] = {{SASL_CB_GETREALM, nullptr, nullptr, nullptr, "north", 5},
                              {SASL_CB_LIST_END, nullptr, nullptr, nullptr, nullptr, 0}};
    sasl_interact_t *need = list;
    ASSERT_EQ(_plug_get_realm(utils_, realms, &realm, &need), SASL_OK);
    EXPECT_STREQ(realm, "north");
}

// ---- make_prompts ----

struct Texts {
    // The members stand in the order of make_prompts' parameters after the table and the output.
    // They share one type, so a swap would compile without complaint, and tests that fill them by
    // position rely on this order.
    const char *user_prompt, *user_def, *auth_prompt, *auth_def, *pass_prompt, *pass_def,
        *echo_chal, *echo_prompt, *echo_def, *realm_chal, *realm_prompt, *realm_def;
};
int call_make_prompts(const sasl_utils_t *u, sasl_interact_t **out, const Texts &t) {
    return make_prompts(u, out, t.user_prompt, t.user_def, t.auth_prompt, t.auth_def, t.pass_prompt,
                        t.pass_def, t.echo_chal, t.echo_prompt, t.echo_def, t.realm_chal,
                        t.realm_prompt, t.realm_def);
}

TEST_F(PluginCommon, MakePromptsAuthAndPassword) {
    // The empty braces set every text to null, so only the fields assigned below are present.
    Texts t{};
    t.auth_prompt = "Who:";
    t.auth_def = "guest";
    t.pass_prompt = "Password:";
    // A challenge alone creates no record; the prompt text decides that. This leaves two records
    // and the end mark at index 2.
    t.echo_chal = "unused without its prompt";
    sasl_interact_t *p = nullptr;
    ASSERT_EQ(call_make_prompts(utils_, &p, t), SASL_OK);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0].id, SASL_CB_AUTHNAME);
    // The caller supplies no challenge for this record or for the password one, so the helper puts
    // in fixed texts.
    EXPECT_STREQ(p[0].challenge, "Authentication Name");
    EXPECT_STREQ(p[0].prompt, "Who:");
    EXPECT_STREQ(p[0].defresult, "guest");
    EXPECT_EQ(p[1].id, SASL_CB_PASS);
    EXPECT_STREQ(p[1].challenge, "Password");
    EXPECT_STREQ(p[1].prompt, "Password:");
    EXPECT_EQ(p[1].defresult, nullptr);
    EXPECT_EQ(p[2].id, SASL_CB_LIST_END);
    EXPECT_EQ(p[2].prompt, nullptr);
    // The answers start empty in every record, the end mark included, since the application fills
    // them in later.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p[i].result, nullptr);
        EXPECT_EQ(p[i].len, 0u);
    }
    // One free releases the whole list, as the records form a single block.
    utils_->free(p);
}

TEST_F(PluginCommon, MakePromptsAllInFixedOrder) {
    Texts t{"U:", "ud", "A:", "ad", "P:", "pd", "EC", "E:", "ed", "RC", "R:", "rd"};
    sasl_interact_t *p = nullptr;
    ASSERT_EQ(call_make_prompts(utils_, &p, t), SASL_OK);
    // The order is set by the helper, and an application may be shown the questions in this order.
    // The end mark is a sixth record, which is why the first loop below runs to 6 and the second
    // only to 5.
    const unsigned long ids[] = {SASL_CB_USER,         SASL_CB_AUTHNAME, SASL_CB_PASS,
                                 SASL_CB_NOECHOPROMPT, SASL_CB_GETREALM, SASL_CB_LIST_END};
    // The first three texts are the helper's own, while the last two are the challenges passed in.
    const char *chal[] = {"Authorization Name", "Authentication Name", "Password", "EC", "RC"};
    const char *prompt[] = {"U:", "A:", "P:", "E:", "R:"};
    const char *def[] = {"ud", "ad", "pd", "ed", "rd"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i].id, ids[i]) << i;
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(p[i].challenge, chal[i]);
        EXPECT_STREQ(p[i].prompt, prompt[i]);
        EXPECT_STREQ(p[i].defresult, def[i]);
    }
    utils_->free(p);
}

// At least one prompt is needed. A realm challenge and a default answer are both given here, yet
// without prompt text they do not count and no list is made.
TEST_F(PluginCommon, MakePromptsWithoutPromptsFails) {
    Texts t{};
    t.realm_chal = "Realm?";
    t.user_def = "default without prompt";
    sasl_interact_t *p = nullptr;
    EXPECT_EQ(call_make_prompts(utils_, &p, t), SASL_FAIL);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(logged("make_prompts() called with no actual prompts"));

    sasl_utils_t failing = *utils_;
    failing.malloc = null_malloc;
    // One prompt is needed to get as far as the allocation; otherwise the call would fail with
    // SASL_FAIL before asking for memory.
    t.pass_prompt = "P:";
    EXPECT_EQ(call_make_prompts(&failing, &p, t), SASL_NOMEM);
    EXPECT_TRUE(logged(kMemReport));
}

// ---- _plug_decode ----

// Packets are one length byte and that many bytes; each call consumes either
// the length byte (no packet yet) or the body (packet complete).
struct Framer {
    int calls = 0;
    // -1 means that a length byte comes next, and any other value is the size of the body being
    // waited for. 0 cannot mark the first state, because it is a valid body size.
    int pending = -1;
    char packet[256];
    // Calls are counted from 1 before the comparison, so 0 never matches and the decoder does not
    // fail on purpose.
    int fail_on_call = 0;
};
// Moves the input pointer forward and lowers the remaining length by what it used, so that
// _plug_decode can call it again until the input is spent.
int frame_decoder(void *context, const char **input, unsigned *inputlen, char **packet,
                  unsigned *packetlen) {
    Framer *f = static_cast<Framer *>(context);
    ++f->calls;
    if (f->calls == f->fail_on_call) return SASL_BADMAC;
    if (f->pending < 0) {
        // Read as unsigned, so a length above 127 does not turn negative and look like the waiting
        // state. The largest value, 255, fits into the 256-byte packet.
        f->pending = static_cast<unsigned char>(**input);
        ++*input;
        --*inputlen;
        *packet = nullptr;
        *packetlen = 0;
        // SASL_OK with a null packet means that input was consumed but there is nothing to append
        // yet.
        return SASL_OK;
    }
    unsigned n = static_cast<unsigned>(f->pending);
    // The whole body must be in the input of this call, since a partial one is not saved for
    // later.
    if (n > *inputlen) return SASL_FAIL;
    std::memcpy(f->packet, *input, n);
    *input += n;
    *inputlen -= n;
    *packet = f->packet;
    *packetlen = n;
    f->pending = -1;
    return SASL_OK;
}

TEST_F(PluginCommon, DecodeJoinsPacketsBackToBack) {
    // The literals are split because a hex escape takes every hex digit after it: in one piece,
    // "\x03abc" would swallow the letters too.
    const char input[] =
        "\x03"
        "abc"
        "\x02"
        "de";
    Framer f;
    char *out = nullptr;
    unsigned size = 0, len = 99;
    // sizeof counts the closing NUL, so 1 is taken off, leaving 1 + 3 + 1 + 2 = 7 bytes. The
    // decoder runs four times: length 3, "abc", length 2, "de". len starts at 99 to show that it
    // is reset.
    ASSERT_EQ(_plug_decode(utils_, &f, input, sizeof input - 1, &out, &size, &len, frame_decoder),
              SASL_OK);
    EXPECT_EQ(f.calls, 4);
    EXPECT_EQ(len, 5u);
    ASSERT_NE(out, nullptr);
    // Five data bytes and a NUL, which len leaves out. The next check compares six bytes to
    // include that NUL.
    EXPECT_GE(size, 6u);
    EXPECT_EQ(std::string(out, len + 1), std::string("abcde", 6));

    // The buffer is reused by the next call; the length restarts at 0.
    const char second[] =
        "\x01"
        "z";
    ASSERT_EQ(_plug_decode(utils_, &f, second, 2, &out, &size, &len, frame_decoder), SASL_OK);
    EXPECT_EQ(len, 1u);
    EXPECT_STREQ(out, "z");

    Framer failing;
    // Calls 1 and 2 read the length and "abc", and call 3 fails on the next length byte. The
    // decoder's own code comes back unchanged.
    failing.fail_on_call = 3;
    EXPECT_EQ(
        _plug_decode(utils_, &failing, input, sizeof input - 1, &out, &size, &len, frame_decoder),
        SASL_BADMAC);
    EXPECT_EQ(len, 3u);  // the first packet was appended before the failure
    utils_->free(out);
}

// ---- _plug_parseuser ----

struct ParseCase {
    const char *name;
    const char *input;
    const char *user_realm;
    const char *user;
    const char *realm;
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class ParseUser : public PluginCommon, public ::testing::WithParamInterface<ParseCase> {};

// "host.example" is the last choice for the realm. The text after '@' comes first, then a user
// realm that is not empty.
TEST_P(ParseUser, Splits) {
    const ParseCase &c = GetParam();
    std::string input = c.input;
    char *user = nullptr, *realm = nullptr;
    ASSERT_EQ(_plug_parseuser(utils_, &user, &realm, c.user_realm, "host.example", input.c_str()),
              SASL_OK);
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(realm, c.realm);
    EXPECT_EQ(input, c.input);  // the input is left as it was
    // Both parts are separate allocations that belong to the caller.
    _plug_free_string(utils_, &user);
    _plug_free_string(utils_, &realm);
}

INSTANTIATE_TEST_SUITE_P(
    All, ParseUser,
    ::testing::Values(ParseCase{"TwoAtSigns", "bob@a.example@b", "R", "bob", "a.example@b"},
                      ParseCase{"AtSignBeatsUserRealm", "bob@x", "R", "bob", "x"},
                      ParseCase{"UserRealmWins", "bob", "R", "bob", "R"},
                      ParseCase{"EmptyUserRealmLoses", "bob", "", "bob", "host.example"},
                      ParseCase{"NoUserRealm", "bob", nullptr, "bob", "host.example"},
                      ParseCase{"EmptyUserPart", "@x", nullptr, "", "x"}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(PluginCommon, ParseUserErrors) {
    char *user = nullptr, *realm = nullptr;
    // Without a server name there is no last choice for the realm, so the call is refused.
    EXPECT_EQ(_plug_parseuser(utils_, &user, &realm, nullptr, nullptr, "bob"), SASL_BADPARAM);
    EXPECT_EQ(_plug_parseuser(utils_, nullptr, &realm, nullptr, "h", "bob"), SASL_BADPARAM);
    EXPECT_TRUE(logged(kParamReport));

    sasl_utils_t failing = *utils_;
    failing.malloc = null_malloc;
    // The two inputs take different paths, one splitting at '@' and one using the fallback realm,
    // and each must report the failed allocation.
    EXPECT_EQ(_plug_parseuser(&failing, &user, &realm, nullptr, "h", "bob@x"), SASL_NOMEM);
    EXPECT_EQ(_plug_parseuser(&failing, &user, &realm, nullptr, "h", "bob"), SASL_NOMEM);
    EXPECT_EQ(user, nullptr);
}

// ---- _plug_ipfromstring ----

struct IpCase {
    const char *name;
    const char *addr;
    int expect;
    int family;  // expected family when SASL_OK
    int port;
};

void PrintTo(const IpCase &c, std::ostream *os) { *os << c.name; }

class IpFromString : public PluginCommon, public ::testing::WithParamInterface<IpCase> {};

// The buffer is a sockaddr_storage, which is large enough for either family, so the size limit
// plays no part here. The port is stored in network byte order and is converted before the
// comparison. Each refusal must also leave the parameter report.
TEST_P(IpFromString, Parses) {
    const IpCase &c = GetParam();
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    EXPECT_EQ(_plug_ipfromstring(utils_, c.addr, reinterpret_cast<sockaddr *>(&ss), sizeof ss),
              c.expect);
    if (c.expect == SASL_OK) {
        ASSERT_EQ(ss.ss_family, c.family);
        if (c.family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&ss);
            EXPECT_EQ(ntohs(in->sin_port), c.port);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            EXPECT_EQ(ntohs(in6->sin6_port), c.port);
        }
    } else {
        EXPECT_TRUE(logged(kParamReport));
    }
}

// The form is a numeric address, a semicolon and a port. An empty port becomes 0, but a letter or
// a sign in it is refused. "mailhost" is refused as well, because names are not looked up.
INSTANTIATE_TEST_SUITE_P(
    All, IpFromString,
    ::testing::Values(IpCase{"V4", "127.0.0.1;25", SASL_OK, AF_INET, 25},
                      IpCase{"V6", "::1;143", SASL_OK, AF_INET6, 143},
                      IpCase{"EmptyPort", "10.1.2.3;", SASL_OK, AF_INET, 0},
                      IpCase{"LetterInPort", "127.0.0.1;2x", SASL_BADPARAM, 0, 0},
                      IpCase{"SignedPort", "127.0.0.1;-1", SASL_BADPARAM, 0, 0},
                      IpCase{"HostName", "mailhost;25", SASL_BADPARAM, 0, 0}),
    [](const auto &tp) { return std::string(tp.param.name); });

// An IPv6 address does not fit into a sockaddr_in, which gives SASL_BUFOVER, while an IPv4 address
// fits the same buffer exactly.
TEST_F(PluginCommon, IpFromStringLimits) {
    sockaddr_in small;
    EXPECT_EQ(
        _plug_ipfromstring(utils_, "::1;25", reinterpret_cast<sockaddr *>(&small), sizeof small),
        SASL_BUFOVER);
    EXPECT_TRUE(logged(kParamReport));
    EXPECT_EQ(_plug_ipfromstring(utils_, "127.0.0.1;25", reinterpret_cast<sockaddr *>(&small),
                                 sizeof small),
              SASL_OK);

    // An overlong host part is an error in the input, so it gives SASL_BADPARAM and not the code
    // for a small output buffer.
    std::string longhost(1026, '1');
    EXPECT_EQ(_plug_ipfromstring(utils_, (longhost + ";25").c_str(),
                                 reinterpret_cast<sockaddr *>(&small), sizeof small),
              SASL_BADPARAM);

    EXPECT_EQ(_plug_ipfromstring(nullptr, "127.0.0.1;25", reinterpret_cast<sockaddr *>(&small),
                                 sizeof small),
              SASL_BADPARAM);
    EXPECT_EQ(
        _plug_ipfromstring(utils_, nullptr, reinterpret_cast<sockaddr *>(&small), sizeof small),
        SASL_BADPARAM);
}

}  // namespace
