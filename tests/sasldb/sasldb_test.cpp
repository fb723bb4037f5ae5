// SPDX-License-Identifier: MIT
// The user database layer against real GDBM files in temporary directories,
// driven through a hand-made utilities table that answers the database
// path, approves (or refuses) the file and records every message.
#include "build_paths.h"
#include "sasldb/sasldb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using velkor_test::TempDir;

// One recorded seterror call. The text is already formatted, so tests compare it with the whole
// message and not with the format string.
struct Message {
    unsigned flags;
    std::string text;
};

// State behind the test utilities table.
struct Env {
    std::string path;  // answer for "sasldb_path" ("" = no answer)
    // What t_verify hands back. Changing it mid-test plays an approving, undecided or refusing
    // verifier.
    int verify_result = SASL_OK;
    std::string verified_path;
    // Overwritten with the kind the verifier was asked about; -1 means it was not asked at all.
    int verified_kind = -1;
    bool verify_asked_with_conn = false;
    std::vector<Message> errors;
    std::vector<std::pair<int, std::string>> logs;
    // Counts requests, including the one that is made to fail. Tests aim a failure relative to it:
    // malloc_calls + 1 is the next allocation, malloc_calls + 2 the one after.
    long malloc_calls = 0;
    long fail_malloc_at = 0;  // 1-based; 0 = never
    // Blocks handed out by t_malloc and not yet given back through t_free. TearDown expects it to
    // be back at 0.
    long live = 0;
};
// The table's functions find their state here because most of them get no context of their own. It
// is set only between SetUp and TearDown, so calling one of them outside a running test would
// dereference null.
Env *g_env = nullptr;

// Output longer than 4095 characters is cut off, which vsnprintf does without overrunning the
// buffer.
std::string vformat(const char *fmt, va_list ap) {
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

// The counter goes up before the comparison, so it is at least 1 here and a fail_malloc_at of 0
// cannot match. A match hits exactly one request: with 7 calls made and fail_malloc_at = 8, the
// next request fails and the ninth succeeds again.
void *t_malloc(size_t n) noexcept {
    if (++g_env->malloc_calls == g_env->fail_malloc_at) return nullptr;
    ++g_env->live;
    return std::malloc(n);
}
// Null is accepted as with free(), but must not lower the count, or it would hide a block that is
// still held.
void t_free(void *p) noexcept {
    if (p) --g_env->live;
    std::free(p);
}
void t_seterror(sasl_conn_t *, unsigned flags, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    g_env->errors.push_back({flags, vformat(fmt, ap)});
    va_end(ap);
}
void t_log(sasl_conn_t *, int level, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    g_env->logs.emplace_back(level, vformat(fmt, ap));
    va_end(ap);
}
// An empty path is still answered with SASL_OK, an empty string and length 0, so "no answer" here
// means an empty value and not an error code. The pointer refers to g_env->path itself and is good
// only until a test assigns a new path.
int t_getopt(void *, const char *, const char *option, const char **result,
             unsigned *len) noexcept {
    if (std::strcmp(option, "sasldb_path") != 0) return SASL_FAIL;
    *result = g_env->path.c_str();
    if (len) *len = static_cast<unsigned>(g_env->path.size());
    return SASL_OK;
}
int t_verify(void *, const char *file, int kind) noexcept {
    g_env->verified_path = file;
    g_env->verified_kind = kind;
    return g_env->verify_result;
}
// Knows just the two callbacks served here and answers SASL_FAIL for other ids. The function
// pointers are handed out with their type erased, so the caller has to cast them back to the
// signatures of t_getopt and t_verify. The context can be null because both work on g_env.
int t_getcallback(sasl_conn_t *conn, unsigned long id, sasl_callback_ft *proc,
                  void **context) noexcept {
    *context = nullptr;
    if (id == SASL_CB_GETOPT) {
        *proc = reinterpret_cast<sasl_callback_ft>(&t_getopt);
        return SASL_OK;
    }
    if (id == SASL_CB_VERIFYFILE) {
        g_env->verify_asked_with_conn = conn != nullptr;
        *proc = reinterpret_cast<sasl_callback_ft>(&t_verify);
        return SASL_OK;
    }
    *proc = nullptr;
    return SASL_FAIL;
}

// The context is never dereferenced by the layer; any non-null handle works.
sasl_conn_t *const kContext = reinterpret_cast<sasl_conn_t *>(0x1);

// Gives each test a new Env, utilities table and temporary directory, so no records carry over
// from one test to the next. The flag sasldb_checked is the exception: it is global to the process
// and outlives the fixture.
class Sasldb : public ::testing::Test {
  protected:
    void SetUp() override {
        g_env = &env;
        utils.malloc = t_malloc;
        utils.free = t_free;
        utils.seterror = t_seterror;
        utils.log = t_log;
        utils.getcallback = t_getcallback;
        env.path = dir.file("sasl.db");
        // Reads are refused until a check has been approved. The flag stays set once that has
        // happened, so when several tests run in one process only the first needs the call. The
        // ASSERT stops a test whose database was not approved from running its body.
        if (!sasldb_checked) {
            ASSERT_EQ(_sasl_check_db(&utils, kContext), SASL_OK);
        }
        env.errors.clear();
    }
    // Anything the layer allocates for a test, such as keys and secrets, must be released with
    // utils.free before this point. Releasing it with std::free would leave the count above 0 and
    // fail the test.
    void TearDown() override {
        EXPECT_EQ(env.live, 0) << "layer allocations not released";
        g_env = nullptr;
    }
    // A null value deletes the record, and a length of 0 lets the layer take the string length of
    // the value.
    int put(const char *user, const char *realm, const char *prop, const char *value,
            size_t len = 0) {
        return _sasldb_putdata(&utils, kContext, user, realm, prop, value, len);
    }
    // Reads through a buffer one byte larger than the size the layer is told, filled with 'x'. If
    // a value of exactly max bytes were accepted without a terminator, buf[max] would still be 'x'
    // and the check would fail inside the buffer. On any result but SASL_OK the caller's string is
    // left as it was.
    int get(const char *user, const char *realm, const char *prop, std::string *value,
            size_t max = 1024) {
        std::vector<char> buf(max + 1, 'x');
        size_t len = 12345;
        int r = _sasldb_getdata(&utils, kContext, user, realm, prop, buf.data(), max, &len);
        if (r == SASL_OK) {
            EXPECT_EQ(buf[len], '\0');
            *value = std::string(buf.data(), len);
        }
        return r;
    }
    std::string last_error() const { return env.errors.empty() ? "" : env.errors.back().text; }
    // Collects the keys of a complete walk. The loop stops at the first result other than
    // SASL_CONTINUE, which includes an error such as a key too long for the buffer, so a caller
    // that cares passes end_result and compares it with SASL_OK. Duplicates vanish in the set;
    // tests that look for them walk by hand with a multiset.
    std::set<std::string> walk_keys(int *end_result = nullptr) {
        std::set<std::string> keys;
        sasldb_handle h = _sasldb_getkeyhandle(&utils, kContext);
        EXPECT_NE(h, nullptr);
        if (!h) return keys;
        char buf[256];
        size_t len = 0;
        int r;
        while ((r = _sasldb_getnextkey(&utils, h, buf, sizeof buf, &len)) == SASL_CONTINUE)
            keys.insert(std::string(buf, len));
        if (end_result) *end_result = r;
        EXPECT_EQ(_sasldb_releasekeyhandle(&utils, h), SASL_OK);
        return keys;
    }

    Env env;
    sasl_utils_t utils{};
    TempDir dir;
};

// Builds the expected key independently of the layer. The separators are added as single
// characters, since a "\0" literal would append nothing.
std::string key_of(const char *user, const char *realm, const char *prop) {
    return std::string(user) + '\0' + realm + '\0' + prop;
}

// ---- keys ----

TEST_F(Sasldb, KeyLayoutHasTwoSeparatorsAndNoTerminator) {
    char *key = nullptr;
    size_t len = 0;
    ASSERT_EQ(_sasldb_alloc_key(&utils, "bob", "example", "userPassword", &key, &len), SASL_OK);
    // The length is 3 + 1 + 7 + 1 + 12 = 24: "bob" fills 0 to 2, the separator is at 3, "example"
    // fills 4 to 10, the next separator is at 11, and the last letter of the property sits at 23
    // with nothing after it.
    ASSERT_EQ(len, 24u);
    EXPECT_EQ(std::string(key, len), key_of("bob", "example", "userPassword"));
    EXPECT_EQ(key[3], '\0');
    EXPECT_EQ(key[11], '\0');
    EXPECT_EQ(key[23], 'd');
    utils.free(key);

    // Empty parts are kept as they are.
    ASSERT_EQ(_sasldb_alloc_key(&utils, "", "", "", &key, &len), SASL_OK);
    // Three empty parts leave only the two separators. The explicit size is needed because a
    // string built from the bare literal would stop at the first NUL and be empty.
    EXPECT_EQ(std::string(key, len), std::string("\0\0", 2));
    utils.free(key);
}

TEST_F(Sasldb, KeyBuilderRefusesMissingArgumentsAndReportsNoMemory) {
    char *key = nullptr;
    size_t len = 0;
    // Each call leaves out exactly one argument, so a missing test for any of them shows up on its
    // own line. None of these calls may leave a block behind, which TearDown verifies.
    EXPECT_EQ(_sasldb_alloc_key(nullptr, "u", "r", "p", &key, &len), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_alloc_key(&utils, nullptr, "r", "p", &key, &len), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_alloc_key(&utils, "u", nullptr, "p", &key, &len), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_alloc_key(&utils, "u", "r", nullptr, &key, &len), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_alloc_key(&utils, "u", "r", "p", nullptr, &len), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_alloc_key(&utils, "u", "r", "p", &key, nullptr), SASL_BADPARAM);
    env.fail_malloc_at = env.malloc_calls + 1;
    EXPECT_EQ(_sasldb_alloc_key(&utils, "u", "r", "p", &key, &len), SASL_NOMEM);
}

// One call of the key parser and its expected outcome. The sizes are passed on as buffer
// capacities while the real buffers in the test hold 64 bytes, so no case may use a size above 64.
struct ParseCase {
    const char *name;
    std::string key;
    size_t user_size, realm_size, prop_size;  // 0 = buffer not given
    int result;
    // Expected content (nullptr = not checked).
    const char *user = nullptr;
    const char *realm = nullptr;
    const char *prop = nullptr;
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

// Needs no database, table or global state, because the parser works only on the bytes and buffers
// it is given.
class SasldbParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SasldbParse, SplitsOrRefuses) {
    const ParseCase &c = GetParam();
    char user[64], realm[64], prop[64];
    std::memset(user, 'x', sizeof user);
    std::memset(realm, 'x', sizeof realm);
    std::memset(prop, 'x', sizeof prop);
    // A size of 0 in the case becomes a null buffer, which asks the parser to skip that part. A
    // real buffer with size 0 means something else and is refused; SasldbParseArgs covers it.
    int r = _sasldb_parse_key(c.key.data(), c.key.size(), c.user_size ? user : nullptr, c.user_size,
                              c.realm_size ? realm : nullptr, c.realm_size,
                              c.prop_size ? prop : nullptr, c.prop_size);
    EXPECT_EQ(r, c.result);
    if (c.user) {
        EXPECT_STREQ(user, c.user);
    }
    if (c.realm) {
        EXPECT_STREQ(realm, c.realm);
    }
    if (c.prop) {
        EXPECT_STREQ(prop, c.prop);
    }
}

// Its parts are 3, 7 and 12 bytes long. The buffer sizes in the cases below are chosen around
// these numbers, so changing this key means changing them too.
const std::string kKey = key_of("bob", "example", "userPassword");

// Each part needs its length plus one byte for the terminator: "bob" does not fit in 3 bytes but
// fits in 4, and "userPassword" fails with 12 and fits in 13. A key must hold exactly two NULs, so
// none, one and three are refused. Keys with inner NULs are given with explicit sizes (9 and 7
// bytes) because the literals would otherwise be cut at the first one.
INSTANTIATE_TEST_SUITE_P(
    Keys, SasldbParse,
    ::testing::Values(
        ParseCase{"Whole", kKey, 64, 64, 64, SASL_OK, "bob", "example", "userPassword"},
        ParseCase{"EmptyRealm", key_of("bob", "", "p"), 64, 64, 64, SASL_OK, "bob", "", "p"},
        ParseCase{"OnlyProperty", kKey, 0, 0, 64, SASL_OK, nullptr, nullptr, "userPassword"},
        ParseCase{"OneNul", std::string("bob\0realm", 9), 64, 64, 64, SASL_BADPARAM},
        ParseCase{"ThreeNuls", std::string("a\0b\0c\0d", 7), 64, 64, 64, SASL_BADPARAM},
        ParseCase{"NoNul", "plain", 64, 64, 64, SASL_BADPARAM},
        ParseCase{"EmptyKey", "", 64, 64, 64, SASL_BADPARAM},
        ParseCase{"UserExactlyBufferSize", kKey, 3, 64, 64, SASL_BUFOVER},
        ParseCase{"UserOneShorter", kKey, 4, 64, 64, SASL_OK, "bob", "example", "userPassword"},
        // Parts before the one that does not fit stay copied.
        ParseCase{"RealmExactlyBufferSize", kKey, 64, 7, 64, SASL_BUFOVER, "bob"},
        ParseCase{"PropExactlyBufferSize", kKey, 64, 64, 12, SASL_BUFOVER, "bob", "example"},
        ParseCase{"PropOneShorter", kKey, 64, 64, 13, SASL_OK, "bob", "example", "userPassword"}),
    [](const ::testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

// Null for a buffer means the part is not wanted, but a buffer without capacity could not even
// take the terminator, so it is an argument error and not an overflow. The three last calls try
// this for one part at a time.
TEST(SasldbParseArgs, RefusesNullKeyAndZeroSizedBuffers) {
    char buf[8];
    EXPECT_EQ(_sasldb_parse_key(nullptr, 5, buf, 8, buf, 8, buf, 8), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_parse_key(kKey.data(), 0, buf, 8, buf, 8, buf, 8), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_parse_key(kKey.data(), kKey.size(), buf, 0, nullptr, 0, nullptr, 0),
              SASL_BADPARAM);
    EXPECT_EQ(_sasldb_parse_key(kKey.data(), kKey.size(), nullptr, 0, buf, 0, nullptr, 0),
              SASL_BADPARAM);
    EXPECT_EQ(_sasldb_parse_key(kKey.data(), kKey.size(), nullptr, 0, nullptr, 0, buf, 0),
              SASL_BADPARAM);
}

// Building and parsing must be inverse to each other, also for an empty user, an empty realm and a
// user name with a space.
TEST_F(Sasldb, BuiltKeysParseBackToTheirParts) {
    const char *cases[][3] = {{"alice", "EXAMPLE.org", "kelsaslsecretCRAM-MD5"},
                              {"a b", "", "x"},
                              {"", "r", "userPassword"}};
    for (auto &c : cases) {
        char *key = nullptr;
        size_t len = 0;
        ASSERT_EQ(_sasldb_alloc_key(&utils, c[0], c[1], c[2], &key, &len), SASL_OK);
        char u[64], r[64], p[64];
        EXPECT_EQ(_sasldb_parse_key(key, len, u, sizeof u, r, sizeof r, p, sizeof p), SASL_OK);
        EXPECT_STREQ(u, c[0]);
        EXPECT_STREQ(r, c[1]);
        EXPECT_STREQ(p, c[2]);
        utils.free(key);
    }
}

// ---- the check and the refusal of unchecked reads ----

// sasldb_checked never goes back to false, so these run in a child process
// that starts from an unchecked state.
TEST_F(Sasldb, UncheckedDatabaseRefusesReadsButAcceptsWrites) {
    // The steps build on each other. The write succeeds unchecked, reads and walks are refused,
    // then the verifier answers SASL_CONTINUE, SASL_NOUSER and SASL_OK in turn. Only the last sets
    // the flag, after which the value written at the start can be read. Clearing the flag in the
    // child leaves the parent's copy alone, so later tests are not affected.
    EXPECT_EXIT(
        {
            sasldb_checked = false;
            std::string failures;
            auto expect = [&](bool ok, const char *what) {
                // Failures are gathered as text because a gtest failure recorded in the child does
                // not reach the parent. The parent sees only the exit status and what is written
                // to stderr.
                if (!ok) failures += std::string(what) + "; ";
            };
            expect(put("bob", "realm", "p", "v") == SASL_OK, "write");
            std::string v;
            expect(get("bob", "realm", "p", &v) == SASL_FAIL, "read refused");
            expect(last_error() == "Database not checked", "read message");
            expect(_sasldb_getkeyhandle(&utils, kContext) == nullptr, "walk refused");
            expect(last_error() == "Database not OK in _sasldb_getkeyhandle", "walk message");

            // A callback answering SASL_CONTINUE: success without approval.
            env.verify_result = SASL_CONTINUE;
            size_t before = env.errors.size();
            expect(_sasl_check_db(&utils, kContext) == SASL_OK, "continue gives OK");
            expect(env.errors.size() == before, "continue records nothing");
            expect(!sasldb_checked, "continue leaves the flag unset");
            expect(get("bob", "realm", "p", &v) == SASL_FAIL, "still refused");
            sasldb_reader db;
            expect(velkor::sasldb_check_open_reader(&utils, kContext, &db) == SASL_FAIL && !db.db,
                   "checked open refused");
            expect(last_error() == "Database not checked", "checked open message");

            env.verify_result = SASL_NOUSER;
            expect(_sasl_check_db(&utils, kContext) == SASL_NOUSER, "refusal returned");
            expect(last_error() == "Verifyfile failed", "refusal message");
            expect(!sasldb_checked, "refusal leaves the flag unset");
            expect(velkor::sasldb_check_open_reader(&utils, kContext, &db) == SASL_NOUSER && !db.db,
                   "checked open takes the refusal");
            expect(last_error() == "Verifyfile failed", "checked open refusal message");

            env.verify_result = SASL_OK;
            expect(_sasl_check_db(&utils, kContext) == SASL_OK, "approval");
            expect(sasldb_checked, "approval sets the flag");
            expect(get("bob", "realm", "p", &v) == SASL_OK && v == "v", "read after approval");
            expect(velkor::sasldb_check_open_reader(&utils, kContext, &db) == SASL_OK && db.db,
                   "checked open after approval");
            velkor::sasldb_close_reader(&db);
            if (!failures.empty()) {
                std::fprintf(stderr, "%s\n", failures.c_str());
                std::_Exit(1);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The verifier must be asked about the same path the option lookup returned, with the
// password-file kind, and must itself be looked up with the connection and not with null.
TEST_F(Sasldb, CheckAsksTheConnectionsVerifierForThePasswordFile) {
    EXPECT_EQ(_sasl_check_db(&utils, kContext), SASL_OK);
    EXPECT_EQ(env.verified_path, env.path);
    EXPECT_EQ(env.verified_kind, SASL_VRFY_PASSWD);
    EXPECT_TRUE(env.verify_asked_with_conn);
    EXPECT_EQ(_sasl_check_db(nullptr, kContext), SASL_BADPARAM);

    // The lookup gives different codes for the two callbacks, so the expected SASL_NOMECH can only
    // be the answer for the verifier and not the one for the option lookup.
    utils.getcallback = [](sasl_conn_t *, unsigned long id, sasl_callback_ft *proc,
                           void **ctx) noexcept -> int {
        *proc = nullptr;
        *ctx = nullptr;
        return id == SASL_CB_VERIFYFILE ? SASL_NOMECH : SASL_FAIL;
    };
    EXPECT_EQ(_sasl_check_db(&utils, kContext), SASL_NOMECH);
    EXPECT_EQ(last_error(), "No verifyfile callback");
}

// ---- one-record reads and writes ----

TEST_F(Sasldb, WriteCreatesOwnerOnlyFileAndReadsBack) {
    // With this mask a file created as 0666 would end up as 0644, so a mode of 0600 proves that
    // the layer asks for it. Under a strict mask such as 077 the test would pass whatever the
    // layer asked for.
    umask(022);
    ASSERT_EQ(put("bob", "example", "userPassword", "s3cret"), SASL_OK);
    struct stat st {};
    ASSERT_EQ(stat(env.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string v;
    ASSERT_EQ(get("bob", "example", "userPassword", &v), SASL_OK);
    EXPECT_EQ(v, "s3cret");
    // Names are exact: no case folding, the realm is part of the key.
    EXPECT_EQ(get("Bob", "example", "userPassword", &v), SASL_NOUSER);
    EXPECT_EQ(get("bob", "", "userPassword", &v), SASL_NOUSER);
}

// The value is 5 bytes with a NUL in the middle, so it survives only if the length is carried
// through storage and reading without any string function.
TEST_F(Sasldb, ValueLengthGivenExplicitlyKeepsInnerNul) {
    ASSERT_EQ(put("u", "r", "bin", "ab\0cd", 5), SASL_OK);
    std::string v;
    ASSERT_EQ(get("u", "r", "bin", &v), SASL_OK);
    EXPECT_EQ(v, std::string("ab\0cd", 5));
    // Length 0 means the string length.
    ASSERT_EQ(put("u", "r", "str", "ab\0cd", 0), SASL_OK);
    ASSERT_EQ(get("u", "r", "str", &v), SASL_OK);
    EXPECT_EQ(v, "ab");
}

TEST_F(Sasldb, ValueMustLeaveRoomForTerminator) {
    // The value is 8 bytes long, so a size of 8 leaves no place for the terminator and 9 is the
    // smallest that works.
    ASSERT_EQ(put("u", "r", "p", "12345678"), SASL_OK);
    std::string v;
    EXPECT_EQ(get("u", "r", "p", &v, 8), SASL_BUFOVER);
    EXPECT_EQ(last_error(), "buffer overflow");
    EXPECT_EQ(get("u", "r", "p", &v, 9), SASL_OK);
    EXPECT_EQ(v, "12345678");
}

// A second write replaces the record and does not add one, hence the single key in the walk.
// Deleting a record that is already gone is reported as SASL_NOUSER, not ignored.
TEST_F(Sasldb, RewriteKeepsLastValueAndDeleteTwiceFails) {
    ASSERT_EQ(put("u", "r", "p", "first"), SASL_OK);
    ASSERT_EQ(put("u", "r", "p", "second"), SASL_OK);
    std::string v;
    ASSERT_EQ(get("u", "r", "p", &v), SASL_OK);
    EXPECT_EQ(v, "second");
    EXPECT_EQ(walk_keys().size(), 1u);

    EXPECT_EQ(put("u", "r", "p", nullptr), SASL_OK);
    EXPECT_EQ(get("u", "r", "p", &v), SASL_NOUSER);
    EXPECT_EQ(put("u", "r", "p", nullptr), SASL_NOUSER);
    // A result of 0 from rfind with position 0 means "starts with". Only the prefix is compared
    // because the error number after it comes from GDBM.
    EXPECT_EQ(last_error().rfind("Couldn't delete entry in " + env.path + ": gdbm_errno=", 0), 0u)
        << last_error();
}

TEST_F(Sasldb, MissingPropertyIsNoUserRecordedSilently) {
    // Another record is written first so that the file exists. Without it the read would fail on
    // opening with SASL_FAIL and not reach the lookup that gives SASL_NOUSER.
    ASSERT_EQ(put("u", "r", "other", "x"), SASL_OK);
    std::string v;
    EXPECT_EQ(get("bob", "example", "userPassword", &v), SASL_NOUSER);
    ASSERT_FALSE(env.errors.empty());
    EXPECT_EQ(env.errors.back().text,
              "user: bob@example property: userPassword not found in " + env.path);
    // The message is still recorded for the caller, but the flag asks seterror not to log it: an
    // absent user is an ordinary answer.
    EXPECT_EQ(env.errors.back().flags, unsigned(SASL_NOLOG));
}

TEST_F(Sasldb, UnusableFilesFailWithTheOpenMessage) {
    std::string v;
    const std::string missing = env.path;  // never written
    EXPECT_EQ(get("u", "r", "p", &v), SASL_FAIL);
    EXPECT_EQ(last_error().rfind("Could not open " + missing + ": gdbm_errno=", 0), 0u)
        << last_error();
    EXPECT_NE(last_error().find("gdbm_errno="), std::string::npos);
    EXPECT_EQ(_sasldb_getkeyhandle(&utils, kContext), nullptr);
    EXPECT_EQ(last_error().rfind("Could not open " + missing + ": gdbm_errno=", 0), 0u);

    // A file that is not a database is refused for reading and for writing.
    env.path = dir.write("garbage.db", std::string(4096, 'z'));
    EXPECT_EQ(get("u", "r", "p", &v), SASL_FAIL);
    EXPECT_EQ(last_error().rfind("Could not open " + env.path + ": gdbm_errno=", 0), 0u);
    // Emptied here so that the count of one below covers the failed write alone.
    env.logs.clear();
    EXPECT_EQ(put("u", "r", "p", "v"), SASL_FAIL);
    EXPECT_EQ(last_error().rfind("Could not open " + env.path + " for write: gdbm_errno=", 0), 0u)
        << last_error();
    ASSERT_EQ(env.logs.size(), 1u);
    EXPECT_EQ(env.logs[0].first, SASL_LOG_ERR);
    EXPECT_EQ(env.logs[0].second,
              "SASL error opening password file. Do you have write permissions?\n");

    // A directory that does not exist cannot receive a new file.
    env.path = dir.file("no/such/dir/sasl.db");
    // The layer creates the database file but not the directories above it.
    EXPECT_EQ(put("u", "r", "p", "v"), SASL_FAIL);
    EXPECT_EQ(access(env.path.c_str(), F_OK), -1);
}

// One open serves several records with the results and texts of single reads.
TEST_F(Sasldb, ReaderServesSeveralRecordsFromOneOpen) {
    ASSERT_EQ(put("tim", "r", "userPassword", "tanstaaf"), SASL_OK);
    ASSERT_EQ(put("tim", "r", "cn", "Tim"), SASL_OK);
    ASSERT_EQ(put("tim", "r", "big", std::string(64, 'b').c_str()), SASL_OK);
    sasldb_reader db;
    ASSERT_EQ(velkor::sasldb_open_reader(&utils, kContext, &db), SASL_OK) << last_error();
    struct Case {
        const char *prop;
        size_t max;
        int result;
        std::string value;
    };
    // The order matters. Successful reads follow both the missing property and the overflow, which
    // shows that a failed read leaves the reader usable. The 64-byte value is refused at 64 and
    // accepted at 65.
    const Case cases[] = {
        {"userPassword", 64, SASL_OK, "tanstaaf"},
        {"mail", 64, SASL_NOUSER, ""},
        {"big", 64, SASL_BUFOVER, ""},  // no room for the terminator
        {"cn", 64, SASL_OK, "Tim"},
        {"big", 65, SASL_OK, std::string(64, 'b')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prop);
        std::vector<char> buf(c.max, 'x');
        size_t len = 0;
        EXPECT_EQ(
            velkor::sasldb_read(&utils, kContext, &db, "tim", "r", c.prop, buf.data(), c.max, &len),
            c.result);
        if (c.result == SASL_OK) {
            EXPECT_EQ(std::string(buf.data(), len), c.value);
        }
        // Handed over without a copy: the same answers, and a value only
        // where the read succeeds.
        std::vector<std::string> got;
        // Captures nothing, so it converts to a plain function pointer, and the target vector
        // travels through arg. An unwanted call on failure would add an element and break the
        // comparison below.
        auto keep = [](void *arg, const char *value, size_t n) noexcept {
            static_cast<std::vector<std::string> *>(arg)->emplace_back(value, n);
        };
        // The same size limit applies although no buffer is filled, so the 64-byte value is
        // refused at 64 here too.
        EXPECT_EQ(
            velkor::sasldb_read_value(&utils, kContext, &db, "tim", "r", c.prop, c.max, keep, &got),
            c.result);
        EXPECT_EQ(got, c.result == SASL_OK ? std::vector<std::string>{c.value}
                                           : std::vector<std::string>{});
    }
    // Two successful reads came after the overflow, so this also shows that success does not
    // replace the last message.
    EXPECT_EQ(last_error(), "buffer overflow");
    velkor::sasldb_close_reader(&db);
    EXPECT_EQ(db.db, nullptr);
    velkor::sasldb_close_reader(&db);  // closing twice is harmless

    env.path = dir.file("absent.db");
    EXPECT_EQ(velkor::sasldb_open_reader(&utils, kContext, &db), SASL_FAIL);
    EXPECT_EQ(last_error().rfind("Could not open " + env.path + ": gdbm_errno=", 0), 0u);
    char out[8];
    // The reader is closed and the last open failed, so it holds no database. Reading through it
    // must be an argument error and not a use of a null handle.
    EXPECT_EQ(
        velkor::sasldb_read(&utils, kContext, &db, "tim", "r", "cn", out, sizeof out, nullptr),
        SASL_BADPARAM);
    auto never = [](void *, const char *, size_t) noexcept { ADD_FAILURE() << "no value"; };
    EXPECT_EQ(velkor::sasldb_read_value(&utils, kContext, &db, "tim", "r", "cn", 8, never, nullptr),
              SASL_BADPARAM);
}

// A writer in another process (as a database tool beside running servers)
// takes turns with a reader: every read sees one whole value, every write
// lands.
TEST_F(Sasldb, ConcurrentWriterAndReaderTakeTurns) {
    // The two values differ in length and in every byte, so a read that mixed old and new data
    // would equal neither.
    const std::string a(40, 'a'), b(3000, 'b');  // values of different sizes
    ASSERT_EQ(put("tim", "r", "userPassword", a.c_str()), SASL_OK);
    constexpr int kRounds = 300;
    // The child leaves through _exit in every branch, so it does not go on with the test or run
    // the exit handlers inherited from the parent. The codes 1 and 2 tell which of the two writes
    // failed.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kRounds; ++i) {
            // Even rounds write b and odd rounds write a. The last round is 299, which is odd, so
            // the final check expects a under the property "299".
            const std::string &v = i % 2 ? a : b;
            if (put("tim", "r", "userPassword", v.c_str()) != SASL_OK) _exit(1);
            // Adds a new key each round, so the file also grows while the parent reads. Neither
            // loop retries, so a layer that reported a lock held by the other side, and did not
            // wait for it, would fail the test.
            if (put("other", "r", std::to_string(i).c_str(), v.c_str()) != SASL_OK) _exit(2);
        }
        _exit(0);
    }
    int bad = 0, failed = 0;
    for (int i = 0; i < kRounds; ++i) {
        std::string v;
        // The size has to exceed 3000 by at least one, or reads of the long value would count as
        // failures.
        int r = get("tim", "r", "userPassword", &v, 4096);
        if (r != SASL_OK)
            ++failed;
        else if (v != a && v != b)
            ++bad;
    }
    int status = 0;
    // The child must be finished before its last record is looked up below; otherwise that record
    // might not be there yet.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    EXPECT_EQ(failed, 0) << last_error();
    EXPECT_EQ(bad, 0);
    std::string v;
    EXPECT_EQ(get("other", "r", std::to_string(kRounds - 1).c_str(), &v, 4096), SASL_OK);
    EXPECT_EQ(v, a);
}

TEST_F(Sasldb, MissingArgumentsAreBadParam) {
    char out[16];
    size_t len;
    struct Case {
        const char *user, *realm, *prop;
        char *out;
        size_t size;
    } reads[] = {{nullptr, "r", "p", out, 16},
                 {"u", nullptr, "p", out, 16},
                 {"u", "r", nullptr, out, 16},
                 {"u", "r", "p", nullptr, 16},
                 {"u", "r", "p", out, 0}};
    for (const Case &c : reads) {
        env.errors.clear();
        EXPECT_EQ(_sasldb_getdata(&utils, kContext, c.user, c.realm, c.prop, c.out, c.size, &len),
                  SASL_BADPARAM);
        EXPECT_EQ(last_error(), "Bad parameter in db_gdbm: _sasldb_getdata");
    }
    // A null value is not among these, because it is a valid request to delete.
    const char *writes[][3] = {{nullptr, "r", "p"}, {"u", nullptr, "p"}, {"u", "r", nullptr}};
    for (auto &w : writes) {
        env.errors.clear();
        EXPECT_EQ(put(w[0], w[1], w[2], "v"), SASL_BADPARAM);
        EXPECT_EQ(last_error(), "Bad parameter in db_gdbm: _sasldb_putdata");
    }
    // Without a table there is nothing to report through, so these calls return the code alone and
    // the error list has to stay empty.
    env.errors.clear();
    EXPECT_EQ(_sasldb_getdata(nullptr, kContext, "u", "r", "p", out, 16, &len), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_putdata(nullptr, kContext, "u", "r", "p", "v", 0), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_getsecret(nullptr, kContext, "u", "r", nullptr), SASL_BADPARAM);
    EXPECT_TRUE(env.errors.empty());
    EXPECT_EQ(access(env.path.c_str(), F_OK), -1) << "no file for refused calls";
}

TEST_F(Sasldb, KeyAllocationFailureIsReported) {
    std::string v;
    env.fail_malloc_at = env.malloc_calls + 1;
    EXPECT_EQ(put("u", "r", "p", "v"), SASL_NOMEM);
    EXPECT_EQ(last_error(), "Could not allocate key in _sasldb_putdata");
    env.fail_malloc_at = env.malloc_calls + 1;
    EXPECT_EQ(get("u", "r", "p", &v), SASL_NOMEM);
    EXPECT_EQ(last_error(), "Could not allocate key in _sasldb_getdata");
}

// Each allocation of each operation fails in turn: the result is SASL_NOMEM
// (or success once nothing fails any more) and nothing is left allocated.
TEST_F(Sasldb, EveryAllocationFailureIsCleanedUp) {
    ASSERT_EQ(put("u", "r", "userPassword", "pw"), SASL_OK);
    // The get, getsecret and walk operations rely on the record written above. Each entry releases
    // what it obtained, so a block still held afterwards was lost by the layer.
    const std::vector<std::pair<const char *, std::function<int()>>> ops = {
        {"put", [&] { return put("u", "r", "other", "v"); }},
        {"get",
         [&] {
             std::string v;
             return get("u", "r", "userPassword", &v);
         }},
        {"getsecret",
         [&] {
             sasl_secret_t *s = nullptr;
             int r = _sasldb_getsecret(&utils, kContext, "u", "r", &s);
             if (s) utils.free(s);
             return r;
         }},
        {"walk",
         [&] {
             sasldb_handle h = _sasldb_getkeyhandle(&utils, kContext);
             // A null handle carries no result code. The file exists and has been approved, so the
             // failed allocation is the expected cause here.
             if (!h) return SASL_NOMEM;
             char buf[64];
             while (_sasldb_getnextkey(&utils, h, buf, sizeof buf, nullptr) == SASL_CONTINUE) {
             }
             return _sasldb_releasekeyhandle(&utils, h);
         }},
    };
    for (const auto &[name, op] : ops) {
        SCOPED_TRACE(name);
        int r = SASL_NOMEM;
        // Moves the failure one allocation further each time. An operation that makes k
        // allocations gives SASL_NOMEM for n = 1 to k and succeeds at n = k + 1, where the failure
        // point lies beyond its last request. The bound of 20 keeps an operation that keeps
        // failing from looping forever, and the check after the loop then catches it.
        for (long n = 1; n < 20 && r == SASL_NOMEM; ++n) {
            env.fail_malloc_at = env.malloc_calls + n;
            r = op();
            EXPECT_TRUE(r == SASL_OK || r == SASL_NOMEM) << r;
            EXPECT_EQ(env.live, 0);
        }
        EXPECT_EQ(r, SASL_OK);
        env.fail_malloc_at = 0;
    }
}

// ---- the password secret ----

TEST_F(Sasldb, SecretRoundTripAndDeletion) {
    const char pw[] = "pa\0ss";
    // The structure already includes the first data byte, so 5 more make room for the 5 bytes and
    // the terminator copied below. Plain malloc and free keep this block out of the count of layer
    // allocations.
    auto *in = static_cast<sasl_secret_t *>(std::malloc(sizeof(sasl_secret_t) + 5));
    in->len = 5;
    std::memcpy(in->data, pw, 6);
    ASSERT_EQ(_sasldb_putsecret(&utils, kContext, "bob", "example", in), SASL_OK);
    std::free(in);

    sasl_secret_t *out = nullptr;
    ASSERT_EQ(_sasldb_getsecret(&utils, kContext, "bob", "example", &out), SASL_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->len, 5u);
    EXPECT_EQ(std::memcmp(out->data, pw, 5), 0);
    // The terminator is added behind the value and is not counted in len.
    EXPECT_EQ(out->data[5], '\0');
    utils.free(out);
    // The secret is an ordinary record under the property userPassword, which is why the plain
    // read and write calls can reach it too.
    EXPECT_EQ(walk_keys(), std::set<std::string>{key_of("bob", "example", "userPassword")});

    ASSERT_EQ(_sasldb_putsecret(&utils, kContext, "bob", "example", nullptr), SASL_OK);
    out = nullptr;
    EXPECT_EQ(_sasldb_getsecret(&utils, kContext, "bob", "example", &out), SASL_NOUSER);
    // A failed read must leave the caller's pointer null, so that nobody releases a secret that
    // was not handed over.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(_sasldb_getsecret(&utils, kContext, "bob", "example", nullptr), SASL_BADPARAM);
    EXPECT_EQ(last_error(), "No secret pointer in _sasldb_getsecret");
}

TEST_F(Sasldb, SecretOfLengthZeroIsStoredWithItsStringLength) {
    auto *in = static_cast<sasl_secret_t *>(std::malloc(sizeof(sasl_secret_t) + 4));
    // A length of 0 passes through to the write, where it means the string length, so 4 bytes are
    // stored and not an empty value.
    in->len = 0;
    std::memcpy(in->data, "abcd", 5);
    ASSERT_EQ(_sasldb_putsecret(&utils, kContext, "u", "r", in), SASL_OK);
    std::free(in);
    std::string v;
    ASSERT_EQ(get("u", "r", "userPassword", &v), SASL_OK);
    EXPECT_EQ(v, "abcd");
}

// The limit follows the terminator rule of single reads: 8191 bytes plus the terminator make 8192
// and fit, one byte more does not. Writing has no such limit, so the longer secret is stored but
// cannot be read back this way.
TEST_F(Sasldb, SecretsUpToTheWorkingBufferCanBeRead) {
    sasl_secret_t *out = nullptr;
    ASSERT_EQ(put("u", "r", "userPassword", std::string(8191, 'a').c_str()), SASL_OK);
    ASSERT_EQ(_sasldb_getsecret(&utils, kContext, "u", "r", &out), SASL_OK);
    EXPECT_EQ(out->len, 8191u);
    utils.free(out);
    ASSERT_EQ(put("u", "r", "userPassword", std::string(8192, 'a').c_str()), SASL_OK);
    out = nullptr;
    EXPECT_EQ(_sasldb_getsecret(&utils, kContext, "u", "r", &out), SASL_BUFOVER);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Sasldb, SecretAllocationFailureIsReported) {
    ASSERT_EQ(put("u", "r", "userPassword", "pw"), SASL_OK);
    sasl_secret_t *out = nullptr;
    env.fail_malloc_at = env.malloc_calls + 2;  // the key succeeds, the record fails
    EXPECT_EQ(_sasldb_getsecret(&utils, kContext, "u", "r", &out), SASL_NOMEM);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(last_error(), "Out of Memory in _sasldb_getsecret");
}

// ---- key walk ----

TEST_F(Sasldb, WalkOverEmptyDatabaseEndsAtOnce) {
    // Writing and deleting one record leaves a database without keys. A file that was never
    // created would make the walk fail on opening instead.
    ASSERT_EQ(put("u", "r", "p", "v"), SASL_OK);
    ASSERT_EQ(put("u", "r", "p", nullptr), SASL_OK);
    int end = 99;
    EXPECT_TRUE(walk_keys(&end).empty());
    EXPECT_EQ(end, SASL_OK);
}

// GDBM returns keys in the order of its hash table and not as written, so the comparison uses
// sets. The multiset adds what a set would hide: equal contents and equal size together mean that
// no key came twice.
TEST_F(Sasldb, WalkYieldsEveryKeyOnceThenEnds) {
    std::set<std::string> written;
    for (int i = 0; i < 25; ++i) {
        std::string user = "user" + std::to_string(i);
        const char *realm = i % 2 ? "" : "example";
        ASSERT_EQ(put(user.c_str(), realm, "userPassword", "pw"), SASL_OK);
        written.insert(key_of(user.c_str(), realm, "userPassword"));
    }
    sasldb_handle h = _sasldb_getkeyhandle(&utils, kContext);
    ASSERT_NE(h, nullptr);
    char buf[64];
    size_t len = 0;
    std::multiset<std::string> seen;
    int r;
    while ((r = _sasldb_getnextkey(&utils, h, buf, sizeof buf, &len)) == SASL_CONTINUE)
        seen.insert(std::string(buf, len));
    EXPECT_EQ(r, SASL_OK);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), written);
    EXPECT_EQ(seen.size(), written.size());
    // Further calls after the end keep answering the end.
    EXPECT_EQ(_sasldb_getnextkey(&utils, h, buf, sizeof buf, &len), SASL_OK);
    EXPECT_EQ(_sasldb_releasekeyhandle(&utils, h), SASL_OK);
}

// The long key has to be skipped, not end the walk or be offered again. Two keys therefore take
// two calls and the third reports the end. Which key comes first is up to GDBM, so the first two
// results are compared without regard to order.
TEST_F(Sasldb, WalkReportsOversizedKeyAndGoesOn) {
    ASSERT_EQ(put("a-rather-long-user-name", "realm", "p", "v"), SASL_OK);
    ASSERT_EQ(put("b", "r", "p", "v"), SASL_OK);
    const std::string long_key = key_of("a-rather-long-user-name", "realm", "p");
    const std::string short_key = key_of("b", "r", "p");
    sasldb_handle h = _sasldb_getkeyhandle(&utils, kContext);
    ASSERT_NE(h, nullptr);
    // The 5-byte key fits in 5 bytes: unlike values, keys are returned without a terminator, and
    // the length is the only mark of where they end.
    std::vector<char> buf(short_key.size());  // the short key fits exactly
    size_t len = 0;
    int results[3];
    std::string got;
    for (int &r : results) {
        r = _sasldb_getnextkey(&utils, h, buf.data(), buf.size(), &len);
        if (r == SASL_CONTINUE) got.assign(buf.data(), len);
    }
    std::multiset<int> rs(results, results + 2);
    EXPECT_EQ(rs, (std::multiset<int>{SASL_BUFOVER, SASL_CONTINUE}));
    EXPECT_EQ(results[2], SASL_OK);
    EXPECT_EQ(got, short_key);
    EXPECT_EQ(_sasldb_releasekeyhandle(&utils, h), SASL_OK);
}

TEST_F(Sasldb, WalkArgumentsAndHandleAllocation) {
    char buf[8];
    EXPECT_EQ(_sasldb_getkeyhandle(nullptr, kContext), nullptr);
    // A walk insists on a connection, whereas a write accepts null and falls back to the table's
    // own option lookup.
    EXPECT_EQ(_sasldb_getkeyhandle(&utils, nullptr), nullptr);
    EXPECT_EQ(_sasldb_getnextkey(&utils, nullptr, buf, 8, nullptr), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_releasekeyhandle(&utils, nullptr), SASL_BADPARAM);

    ASSERT_EQ(put("u", "r", "p", "v"), SASL_OK);
    sasldb_handle h = _sasldb_getkeyhandle(&utils, kContext);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(_sasldb_getnextkey(nullptr, h, buf, 8, nullptr), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_getnextkey(&utils, h, nullptr, 8, nullptr), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_getnextkey(&utils, h, buf, 0, nullptr), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_getnextkey(&utils, h, buf, 8, nullptr), SASL_CONTINUE);  // no length place
    // A refused release leaves the handle valid, so it still has to be released properly on the
    // next line.
    EXPECT_EQ(_sasldb_releasekeyhandle(nullptr, h), SASL_BADPARAM);
    EXPECT_EQ(_sasldb_releasekeyhandle(&utils, h), SASL_OK);

    // The database opened for the walk is closed again when the handle cannot be had
    // (the leak checker of the sanitizer build sees it otherwise).
    env.fail_malloc_at = env.malloc_calls + 1;
    EXPECT_EQ(_sasldb_getkeyhandle(&utils, kContext), nullptr);
    EXPECT_EQ(last_error(), "no memory in _sasldb_getkeyhandle");
}

// ---- database location ----

TEST_F(Sasldb, WithoutConnectionTheTablesOwnOptionLookupNamesTheFile) {
    // Reads the path from its context, so the file can only be found if the layer passes
    // getopt_context along. The length is not set, so the layer has to manage with the string
    // alone.
    utils.getopt = [](void *ctx, const char *, const char *option, const char **result,
                      unsigned *) noexcept -> int {
        if (std::strcmp(option, "sasldb_path") != 0) return SASL_FAIL;
        *result = static_cast<const std::string *>(ctx)->c_str();
        return SASL_OK;
    };
    const std::string table_path = dir.file("table.db");
    utils.getopt_context = const_cast<std::string *>(&table_path);
    // Called directly because put() passes kContext, and the table's lookup is used only when the
    // connection is null.
    ASSERT_EQ(_sasldb_putdata(&utils, nullptr, "u", "r", "p", "v", 0), SASL_OK);
    EXPECT_EQ(access(table_path.c_str(), F_OK), 0);
    EXPECT_EQ(access(env.path.c_str(), F_OK), -1);
    // With a connection, the connection's lookup decides.
    ASSERT_EQ(put("u", "r", "p", "v"), SASL_OK);
    EXPECT_EQ(access(env.path.c_str(), F_OK), 0);
}

// Tests of the default location, which depends on the ETC environment variable. That variable
// belongs to the whole process, so the fixture saves it and puts it back.
class SasldbLocation : public Sasldb {
  protected:
    void SetUp() override {
        // Must come first, because the base sets the path that is cleared below. Its check may
        // still run against that path.
        Sasldb::SetUp();
        const char *etc = std::getenv("ETC");
        had_etc = etc != nullptr;
        // Copied, since the pointer from getenv may stop being valid once a test calls setenv or
        // unsetenv.
        if (etc) saved_etc = etc;
        env.path.clear();  // the option gives no answer: the default applies
    }
    void TearDown() override {
        if (had_etc)
            setenv("ETC", saved_etc.c_str(), 1);
        else
            unsetenv("ETC");
        Sasldb::TearDown();
    }
    // Learns the location from what the verifier is asked about, so the file itself need not
    // exist. Clearing the old value first keeps a path from an earlier call from passing as the
    // new one. It relies on the check asking the verifier again even when sasldb_checked is
    // already set.
    std::string checked_path() {
        env.verified_path.clear();
        EXPECT_EQ(_sasl_check_db(&utils, kContext), SASL_OK);
        return env.verified_path;
    }
    bool had_etc = false;
    std::string saved_etc;
};

TEST_F(SasldbLocation, DefaultFollowsEtcWithinTheLengthLimit) {
    unsetenv("ETC");
    EXPECT_EQ(checked_path(), VELKOR_SYSCONFDIR "/Quillbox/sasl.db");
    setenv("ETC", "/etc", 1);
    EXPECT_EQ(checked_path(), "/etc/Quillbox/sasl.db");
    // The fixed tail "/Quillbox/sasl.db" has 17 characters, so this directory of 237 gives a path
    // of 254, the longest that is accepted. One character more gives 255, and then the directory
    // is dropped and only the tail remains.
    const std::string d237 = "/" + std::string(236, 'e');
    setenv("ETC", d237.c_str(), 1);
    EXPECT_EQ(checked_path(), d237 + "/Quillbox/sasl.db");
    setenv("ETC", ("/" + std::string(237, 'e')).c_str(), 1);
    EXPECT_EQ(checked_path(), "/Quillbox/sasl.db");
}

TEST_F(SasldbLocation, RecordsGoBelowEtcWhenNoPathIsSet) {
    // The subdirectory has to be made here because the layer does not create directories.
    ASSERT_EQ(mkdir(dir.file("Quillbox").c_str(), 0700), 0);
    setenv("ETC", dir.path().c_str(), 1);
    ASSERT_EQ(put("u", "r", "p", "v"), SASL_OK);
    EXPECT_EQ(access(dir.file("Quillbox/sasl.db").c_str(), F_OK), 0);
    env.path = dir.file("other.db");  // an explicit path wins over the default
    std::string v;
    // The record went to the default file and other.db does not exist, so this read fails on
    // opening. Clearing the path afterwards finds the record again.
    EXPECT_EQ(get("u", "r", "p", &v), SASL_FAIL);
    env.path.clear();
    EXPECT_EQ(get("u", "r", "p", &v), SASL_OK);
    EXPECT_EQ(v, "v");
}

}  // namespace
