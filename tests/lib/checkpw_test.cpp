// SPDX-License-Identifier: MIT
// checkpw_test.cpp -- password checks, user-existence queries, secret
// setting and APOP on a real server side with the test property store and
// the test mechanisms loaded from a plug-in directory of their own.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/conn.h"
#include "internal/md5.h"
#include "internal/stores.h"
#include "internal/verifiers.h"
#include "secrets/plain_secret.h"
#include "internal/server.h"
#include "support/support.h"
#include "fake_tallowd.h"

namespace {

using tallowd_test::answer;
using tallowd_test::FakeDaemon;
using velkor_test::FailingAllocator;
using velkor_test::LogCapture;
using velkor_test::TempDir;
using velkor_test::to_hex;

// The salt is exactly 16 bytes, built with an explicit length. _sasl_make_plain_secret gets it as
// a bare pointer, so a shorter string would make the routine read past its end.
const std::string kSalt("0123456789abcdef", 16);

std::string md5(const std::string &data) {
    MD5_CTX ctx;
    unsigned char digest[16];
    velkor::MD5Init(&ctx);
    velkor::MD5Update(&ctx, reinterpret_cast<const unsigned char *>(data.data()),
                      static_cast<unsigned>(data.size()));
    velkor::MD5Final(digest, &ctx);
    return std::string(reinterpret_cast<char *>(digest), 16);
}

// The salted secret computed independently of the routine under test.
std::string plain_secret(const std::string &salt, const std::string &password) {
    // sizeof takes the whole magic array, any zero byte in it included, so every byte enters the
    // digest.
    std::string magic(velkor::kPlainSecretMagic, sizeof(velkor::kPlainSecretMagic));
    // The stored form is 33 bytes: 16 of salt at offsets 0 to 15, a zero at 16 and the digest at
    // 17 to 32. The magic goes only into the digest, between salt and password, and is not stored.
    return salt + std::string(1, '\0') + md5(salt + magic + password);
}

// A file that cannot be opened gives an empty string and no error. The log checks depend on this:
// after clear_logs() a log nobody wrote to reads as "".
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(PlainSecret, LayoutIsSaltZeroDigest) {
    sasl_secret_t *secret = nullptr;
    // The password has a zero byte in the middle and a length of 5. A routine that stopped at the
    // zero would hash "pa" alone and give another digest.
    ASSERT_EQ(SASL_OK, _sasl_make_plain_secret(kSalt.data(), "pa\0ss", 5, &secret));
    ASSERT_NE(nullptr, secret);
    EXPECT_EQ(33u, secret->len);
    EXPECT_EQ(plain_secret(kSalt, std::string("pa\0ss", 5)),
              std::string(reinterpret_cast<char *>(secret->data), 33));
    // One zero byte follows the 33 counted ones. It is not part of len, but it lets the data be
    // handled as a terminated string.
    EXPECT_EQ(0, secret->data[33]);
    velkor::mem_free(secret);

    // install(1) makes the very first allocation fail, so the routine has to report the shortage
    // itself. The allocator is process-wide and has to be uninstalled before anything else runs.
    FailingAllocator::install(1);
    EXPECT_EQ(SASL_NOMEM, _sasl_make_plain_secret(kSalt.data(), "pw", 2, &secret));
    FailingAllocator::uninstall();
}

// The name is compared without regard to case against the start of the text only, and must be
// followed by the end, a blank or a tab. A newline does not end a word, and a name further along,
// as in "tallowd auxprop", does not count here.
TEST(VerifierMatches, NameMustEndTheWord) {
    struct Case {
        const char *word;
        int expected;
    } cases[] = {{"auxprop", 1}, {"AuxProp tallowd", 1}, {"auxprop\tx", 1},      {"auxpropx", 0},
                 {"auxpro", 0},  {"auxprop\n", 0},       {"tallowd auxprop", 0}, {"", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, _sasl_verifier_matches(c.word, "auxprop")) << c.word;
}

// A plain TEST without the fixture, so no server side is up. The connections are null too, which
// gives SASL_BADPARAM once the library is initialised; SASL_NOTINIT therefore shows that the
// initialisation check comes first.
TEST(NotInitialised, EveryCallSaysSo) {
    EXPECT_EQ(SASL_NOTINIT, sasl_checkpass(nullptr, "bob", 3, "pw", 2));
    EXPECT_EQ(SASL_NOTINIT, sasl_user_exists(nullptr, nullptr, nullptr, "bob"));
    EXPECT_EQ(SASL_NOTINIT, sasl_setpass(nullptr, "bob", "pw", 2, nullptr, 0, 0));
    EXPECT_EQ(SASL_NOTINIT, sasl_checkapop(nullptr, "<c>", 3, "bob 0", 5));
}

// The server side with the two test plug-ins, options from a map, and one
// connection.  The store serves the records of store_file().
class CheckpwTest : public ::testing::Test {
  protected:
    // The plug-in directory, the environment and the store file all have to be ready before
    // sasl_server_init, which loads the plug-ins. An ASSERT that fails in here ends the set-up,
    // and the test body is then not run.
    void SetUp() override {
        // Only these two libraries are linked into the temporary directory, so other plug-ins in
        // the build directory cannot change which mechanisms or stores answer.
        for (const char *name : {"libcheckpw_store.so", "libcheckpw_mech.so"}) {
            std::string from = std::string(VELKOR_TEST_PLUGIN_DIR) + "/" + name;
            ASSERT_EQ(0, symlink(from.c_str(), plugins_.file(name).c_str())) << from;
        }
        setenv("SASL_PATH", plugins_.path().c_str(), 1);
        store_ = data_.file("store");
        store_log_ = data_.file("store.log");
        mech_log_ = data_.file("mech.log");
        setenv("VELKOR_CPW_STORE", store_.c_str(), 1);
        setenv("VELKOR_CPW_STORE_LOG", store_log_.c_str(), 1);
        setenv("VELKOR_CPW_LOG", mech_log_.c_str(), 1);
        // The environment belongs to the process and TearDown leaves these two set, so values from
        // an earlier test such as SetpassWalksEveryMechanism are removed here.
        unsetenv("VELKOR_CPW_A");
        unsetenv("VELKOR_CPW_B");

        std::string carol = plain_secret(kSalt, "pw-carol");
        // Each record is user, property and hex value, separated by tabs and ended by a newline.
        // Bob and erin have plain passwords, carol has a full 33-byte salted secret, and dave has
        // carol's secret cut to 32 bytes, so its last digest byte is gone.
        data_.write("store", "bob\tuserPassword\t" + to_hex("Secret1") + "\n" +
                                 "carol\tkelsaslsecretPLAIN\t" + to_hex(carol) + "\n" +
                                 "dave\tkelsaslsecretPLAIN\t" + to_hex(carol.substr(0, 32)) + "\n" +
                                 "erin\tuserPassword\t" + to_hex("apop-pw") + "\n");

        // The fixture itself is the context, so getopt reads options_ whenever the library asks. A
        // test can therefore change an option between two calls without a new connection.
        global_[0] = {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&CheckpwTest::getopt),
                      this};
        global_[1] = log_.record();
        global_[2] = {SASL_CB_LIST_END, nullptr, nullptr};
        ASSERT_EQ(SASL_OK, sasl_server_init(global_, "checkpwtest"));
        conn_callbacks_[0] = {SASL_CB_LIST_END, nullptr, nullptr};
        ASSERT_EQ(SASL_OK, sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr,
                                           conn_callbacks_, 0, &conn_));
    }
    // The connection goes first, because disposing of it still needs the mechanisms and tables
    // that sasl_done takes down.
    void TearDown() override {
        sasl_dispose(&conn_);
        sasl_done();
        unsetenv("SASL_PATH");
    }

    // Replace the connection by one with its own callbacks (ended by LIST_END).
    void reconnect(const std::vector<sasl_callback_t> &cbs) {
        // The old connection still refers to conn_callbacks_, so it has to be disposed of before
        // the array is overwritten.
        sasl_dispose(&conn_);
        size_t i = 0;
        // The array has four slots and the terminator needs one, so at most three records are
        // taken over and further ones are dropped silently.
        for (; i < cbs.size() && i < 3; ++i) conn_callbacks_[i] = cbs[i];
        conn_callbacks_[i] = {SASL_CB_LIST_END, nullptr, nullptr};
        ASSERT_EQ(SASL_OK, sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr,
                                           conn_callbacks_, 0, &conn_));
    }

    // Answers for the library's options from the map and ignores which plug-in asks. The result
    // points into the map's string, so it holds only until that entry is changed or erased. An
    // option that is not in the map gives SASL_FAIL, which leaves the library with its default.
    static int getopt(void *context, const char *, const char *option, const char **result,
                      unsigned *len) {
        auto *self = static_cast<CheckpwTest *>(context);
        auto it = self->options_.find(option);
        if (it == self->options_.end()) return SASL_FAIL;
        *result = it->second.c_str();
        if (len) *len = static_cast<unsigned>(it->second.size());
        return SASL_OK;
    }

    std::string detail() const { return conn_->error_buf ? conn_->error_buf : ""; }
    std::string store_log() const { return read_file(store_log_); }
    std::string mech_log() const { return read_file(mech_log_); }
    // Removes the files rather than emptying them, and drops the captured log messages as well.
    // What a test reads afterwards comes only from the calls it made since.
    void clear_logs() {
        unlink(store_log_.c_str());
        unlink(mech_log_.c_str());
        log_.entries.clear();
    }
    // Walks the server's registry and skips entries that have no plug-in record. The entry
    // returned still belongs to the registry and must not be used after sasl_done; an unknown name
    // gives null.
    mech_entry_t *entry(const char *name) {
        for (mech_entry_t *m = g_server_mechlist->mechs.head(); m; m = m->next)
            if (m->plug && std::strcmp(m->plug->mech_name, name) == 0) return m;
        return nullptr;
    }

    TempDir plugins_;
    TempDir data_;
    std::string store_, store_log_, mech_log_;
    std::map<std::string, std::string> options_;
    LogCapture log_;
    // The callback arrays are members because the library keeps using them after the call that
    // received them, so they have to live as long as the connection and the server side.
    sasl_callback_t global_[3];
    sasl_callback_t conn_callbacks_[4];
    sasl_conn_t *conn_ = nullptr;
};

// ---- sasl_checkpass through the property store ----

struct PassCase {
    const char *user;
    const char *pass;
    int expected;
};

TEST_F(CheckpwTest, CheckpassAgainstStoredPasswordsAndSecrets) {
    const PassCase cases[] = {
        {"bob", "Secret1", SASL_OK},
        {"bob", "secret1", SASL_BADAUTH},  // case matters
        {"bob", "Secret", SASL_BADAUTH},   // a prefix is not enough
        {"bob", "Secret12", SASL_BADAUTH},
        {"carol", "pw-carol", SASL_OK},  // salted secret
        {"carol", "pw-Carol", SASL_BADAUTH},
        {"dave", "pw-carol", SASL_BADAUTH},  // stored value one byte short
        {"nobody", "x", SASL_NOUSER},
    };
    for (const PassCase &c : cases) {
        int r = sasl_checkpass(conn_, c.user, 0, c.pass, 0);
        EXPECT_EQ(c.expected, r) << c.user << "/" << c.pass;
        if (r == SASL_OK) {
            EXPECT_STREQ(c.user, velkor::results(conn_).authid);
            EXPECT_STREQ(c.user, velkor::results(conn_).user);
        } else {
            if (r == SASL_NOUSER)  // names the user and the realm looked up
                EXPECT_EQ("checkpass failed: no store holds user nobody (realm " +
                              std::string(conn_->serverFQDN) + ")",
                          detail());
            else
                EXPECT_EQ("checkpass failed", detail()) << c.user;
            EXPECT_EQ(r, conn_->error_code);
        }
    }
}

// An application's canonicaliser that adds a "b" every time it is asked.
int append_b(sasl_conn_t *, void *, const char *in, unsigned inlen, unsigned, const char *,
             char *out, unsigned out_max, unsigned *out_len) {
    if (inlen + 1 > out_max) return SASL_BUFOVER;
    std::memmove(out, in, inlen);
    out[inlen] = 'b';
    *out_len = inlen + 1;
    return SASL_OK;
}

// The store verifier canonicalises the checked name again; when that makes
// it longer the connection's copy is replaced, and the verifier still reads
// the name it was given (the detail text names it).
TEST_F(CheckpwTest, NameGrownByCanonicalisingAgainIsStillReadWhole) {
    reconnect({{SASL_CB_CANON_USER, reinterpret_cast<sasl_callback_ft>(&append_b), nullptr}});
    EXPECT_EQ(sasl_checkpass(conn_, "bo", 0, "Secret1", 0), SASL_NOUSER);
    EXPECT_NE(detail().find("no store holds user bob"), std::string::npos) << detail();
}

TEST_F(CheckpwTest, FetchedSecretsAreErasedAfterTheCheck) {
    ASSERT_EQ(SASL_OK, sasl_checkpass(conn_, "bob", 0, "Secret1", 0));
    const char *names[] = {"*userPassword", "*kelsaslsecretPLAIN", nullptr};
    propval vals[2];
    // The count of 2 shows that both names are still requested in the context, so the null values
    // below mean that the values were erased, not that the names were never asked for.
    ASSERT_EQ(2, prop_getnames(sasl_auxprop_getctx(conn_), names, vals));
    EXPECT_EQ(nullptr, vals[0].values);
    EXPECT_EQ(nullptr, vals[1].values);
}

TEST_F(CheckpwTest, CheckpassArguments) {
    // Without a user name nothing is verified.
    EXPECT_EQ(SASL_OK, sasl_checkpass(conn_, nullptr, 0, "x", 1));
    // The empty store log shows that the call returned before any lookup: the SASL_OK above says
    // nothing about the password "x".
    EXPECT_EQ("", store_log());
    EXPECT_EQ(SASL_BADPARAM, sasl_checkpass(nullptr, "bob", 3, "x", 1));
    EXPECT_EQ(SASL_BADPARAM, sasl_checkpass(conn_, "bob", 3, nullptr, 0));
    // Only the text up to "near line" is compared, so the test does not depend on where in the
    // source the error was raised.
    EXPECT_NE(std::string::npos, detail().find("Parameter error in checkpw near line"));
    EXPECT_EQ(SASL_BADPARAM, conn_->error_code);
}

struct MethodCase {
    const char *method;
    int expected;
};

// The option is a list of words tried in turn. Blanks around a word and its case do not matter,
// and an unknown word is logged and passed over, so "bogus auxprop" still reaches the store.
// SASL_NOMECH is left when no word names a verifier.
TEST_F(CheckpwTest, PwcheckMethodWordsChooseVerifiers) {
    const MethodCase cases[] = {
        {"auxprop", SASL_OK},      {"  AUXPROP  ", SASL_OK}, {"bogus auxprop", SASL_OK},
        {"auxpropx", SASL_NOMECH}, {"", SASL_NOMECH},        {"auxprop", SASL_OK},
    };
    for (const MethodCase &c : cases) {
        clear_logs();
        options_["pwcheck_method"] = c.method;
        EXPECT_EQ(c.expected, sasl_checkpass(conn_, "bob", 0, "Secret1", 0)) << c.method;
        // The stores are asked once per check, for the authentication and
        // the authorisation identity: by the store verifier when it comes
        // first, else by the canonicalisation in sasl_checkpass.  The names
        // an earlier check left requested change nothing.
        EXPECT_EQ("bob\nbob\n", store_log()) << c.method;
        if (c.expected == SASL_NOMECH) {
            EXPECT_TRUE(log_.contains(std::string("unknown password verifier ") + c.method))
                << c.method;
        }
    }
}

TEST_F(CheckpwTest, DaemonFirstThenStore) {
    {
        // The daemon refuses: the store is asked next and accepts.
        FakeDaemon d({answer("NO")});
        options_["tallowd_path"] = d.path();
        options_["pwcheck_method"] = "tallowd auxprop";
        clear_logs();
        EXPECT_EQ(SASL_OK, sasl_checkpass(conn_, "bob", 0, "Secret1", 0));
        // Four lookups: the canonicalisation asks for both identities before the daemon is tried,
        // and the store verifier fetches both again after the daemon's refusal.
        EXPECT_EQ("bob\nbob\nbob\nbob\n", store_log());
        std::vector<std::string> parts = d.parts();
        ASSERT_EQ(4u, parts.size());
        // The request carries the user, the password and the service given to sasl_server_new,
        // followed by a fourth string that is empty here.
        EXPECT_EQ((std::vector<std::string>{"bob", "Secret1", "imap", ""}), parts);
    }
    {
        // The daemon accepts: only the canonicalisation in sasl_checkpass
        // itself reaches the store, once.
        FakeDaemon d({answer("OK")});
        // Only the path changes, as each FakeDaemon has its own. The verifier list "tallowd
        // auxprop" set in the first block stays in force for this one and the next.
        options_["tallowd_path"] = d.path();
        clear_logs();
        // The password is not bob's stored one, so SASL_OK can only come from the daemon.
        EXPECT_EQ(SASL_OK, sasl_checkpass(conn_, "bob", 0, "anything", 0));
        EXPECT_EQ("bob\nbob\n", store_log());  // authid and authzid lookups
        EXPECT_EQ(1, d.connections());
    }
    {
        // Both refuse: the last verifier's answer.
        FakeDaemon d({answer("NO")});
        options_["tallowd_path"] = d.path();
        EXPECT_EQ(SASL_BADAUTH, sasl_checkpass(conn_, "bob", 0, "wrong", 0));
        EXPECT_EQ("checkpass failed", detail());
    }
}

int accept_all(sasl_conn_t *, void *context, const char *user, const char *pass, unsigned passlen,
               propctx *) {
    // The text is cut by passlen, not by a terminator. sasl_checkpass is given length 0, so a
    // result of "zed:pw" also shows that the callback receives the measured length 2.
    auto *seen = static_cast<std::string *>(context);
    *seen = std::string(user) + ":" + std::string(pass, passlen);
    return SASL_OK;
}

int refuse_all(sasl_conn_t *, void *context, const char *, const char *, unsigned, propctx *) {
    // Counts its calls through the context, so a test can tell that the callback was asked even
    // when a verifier decided the result.
    ++*static_cast<int *>(context);
    return SASL_BADAUTH;
}

TEST_F(CheckpwTest, ApplicationCheckComesFirst) {
    std::string seen;
    reconnect({{SASL_CB_SERVER_USERDB_CHECKPASS, reinterpret_cast<sasl_callback_ft>(&accept_all),
                &seen}});
    options_["pwcheck_method"] = "bogus";  // no verifier would accept
    // Zed is not in the store and "bogus" names no verifier, so the callback is the only thing
    // that can accept here.
    EXPECT_EQ(SASL_OK, sasl_checkpass(conn_, "zed", 0, "pw", 0));
    EXPECT_EQ("zed:pw", seen);

    int refusals = 0;
    reconnect({{SASL_CB_SERVER_USERDB_CHECKPASS, reinterpret_cast<sasl_callback_ft>(&refuse_all),
                &refusals}});
    // Without the option the library uses its default method, which reaches the store, as the two
    // results below show.
    options_.erase("pwcheck_method");
    EXPECT_EQ(SASL_OK, sasl_checkpass(conn_, "bob", 0, "Secret1", 0));
    EXPECT_EQ(SASL_BADAUTH, sasl_checkpass(conn_, "bob", 0, "nope", 0));
    // Two calls for two checks, one accepted and one refused: a refusal by the callback is not
    // final, it only passes the decision on to the verifiers.
    EXPECT_EQ(2, refusals);
}

// What the application requested is in the property context wherever
// something reads it before the store verifier fetches it anew: in its own
// check callback, and after a check the daemon accepted.
int read_mail(sasl_conn_t *, void *context, const char *, const char *, unsigned, propctx *ctx) {
    const char *names[] = {"mail", nullptr};
    propval val;
    prop_getnames(ctx, names, &val);
    static_cast<std::vector<std::string> *>(context)->push_back(
        val.values && val.values[0] ? val.values[0] : "<none>");
    // Refusing lets the check go on to the store verifier, which then decides.
    return SASL_BADAUTH;
}

TEST_F(CheckpwTest, RequestedPropertiesAreThereForWhatReadsThem) {
    // The server side is already up, so this record is seen only because the store plug-in reads
    // the file at lookup time. The old text is read back first because write replaces the file.
    data_.write("store", read_file(store_) + "bob\tmail\t" + to_hex("bob@example") + "\n");
    const char *mail[] = {"mail", nullptr};
    propval val;

    std::vector<std::string> seen;
    reconnect(
        {{SASL_CB_SERVER_USERDB_CHECKPASS, reinterpret_cast<sasl_callback_ft>(&read_mail), &seen}});
    // Requests belong to one connection, so they have to be made again after each reconnect().
    ASSERT_EQ(SASL_OK, sasl_auxprop_request(conn_, mail));
    EXPECT_EQ(SASL_OK, sasl_checkpass(conn_, "bob", 0, "Secret1", 0));
    EXPECT_EQ(SASL_BADAUTH, sasl_checkpass(conn_, "bob", 0, "nope", 0));
    EXPECT_EQ((std::vector<std::string>{"bob@example", "bob@example"}), seen);

    reconnect({});
    ASSERT_EQ(SASL_OK, sasl_auxprop_request(conn_, mail));
    FakeDaemon d({answer("OK")});
    options_["tallowd_path"] = d.path();
    // In both lists the daemon accepts before the store verifier gets a turn, so a value for
    // "mail" can only come from the lookup made by the canonicalisation.
    for (const char *method : {"tallowd", "bogus tallowd auxprop"}) {
        options_["pwcheck_method"] = method;
        ASSERT_EQ(SASL_OK, sasl_checkpass(conn_, "bob", 0, "anything", 0)) << method;
        ASSERT_EQ(1, prop_getnames(sasl_auxprop_getctx(conn_), mail, &val));
        ASSERT_NE(nullptr, val.values) << method;
        EXPECT_STREQ("bob@example", val.values[0]) << method;
    }
    EXPECT_EQ(2, d.connections());
}

TEST_F(CheckpwTest, MechanismsReachTheCheckThroughTheirTable) {
    const sasl_utils_t *utils = server_conn(conn_)->sparams()->utils;
    ASSERT_NE(nullptr, utils->checkpass);
    EXPECT_EQ(SASL_OK, utils->checkpass(conn_, "bob", 3, "Secret1", 7));
    EXPECT_EQ(SASL_BADAUTH, utils->checkpass(conn_, "bob", 3, "Secret2", 7));
}

// After a successful plaintext check this option makes the library set the password in the
// mechanisms too. The values are case-sensitive: "yes" and "on" turn it on, "Yes" and "On" do not.
TEST_F(CheckpwTest, AutoTransitionValues) {
    struct Case {
        const char *value;  // nullptr: unset
        bool enabled;
    } cases[] = {{"1", true},   {"yes", true}, {"true", true}, {"on", true}, {"Yes", false},
                 {"On", false}, {"n", false},  {"off", false}, {"0", false}, {nullptr, false}};
    for (const Case &c : cases) {
        clear_logs();
        if (c.value)
            options_["auto_transition"] = c.value;
        else
            options_.erase("auto_transition");
        EXPECT_EQ(SASL_OK, sasl_checkpass(conn_, "bob", 0, "Secret1", 7));
        std::string log = mech_log();
        if (c.enabled) {
            // A log line holds the mechanism, the user, the password, the flags and the old
            // password. Here the flags are 0 and the old password is empty, which leaves a blank
            // before the newline.
            EXPECT_NE(std::string::npos, log.find("CPW-A bob Secret1 0 \n")) << c.value << log;
            EXPECT_NE(std::string::npos, log.find("CPW-B bob Secret1 0 \n")) << c.value << log;
        } else {
            EXPECT_EQ("", log) << (c.value ? c.value : "(unset)");
        }
    }
}

// ---- sasl_user_exists ----

TEST_F(CheckpwTest, UserExists) {
    EXPECT_EQ(SASL_OK, sasl_user_exists(conn_, nullptr, nullptr, "bob"));
    // Carol has only a salted secret and no plain password, and the service differs from the
    // connection's; neither keeps her from being found.
    EXPECT_EQ(SASL_OK, sasl_user_exists(conn_, "pop", nullptr, "carol"));
    EXPECT_EQ(SASL_NOUSER, sasl_user_exists(conn_, nullptr, nullptr, "nobody"));
    EXPECT_EQ(SASL_NOUSER, conn_->error_code);
    EXPECT_EQ(SASL_BADPARAM, sasl_user_exists(conn_, nullptr, nullptr, nullptr));
    EXPECT_EQ(SASL_BADPARAM, sasl_user_exists(nullptr, nullptr, nullptr, "bob"));
}

TEST_F(CheckpwTest, UserExistsWithTheDaemonVerifier) {
    FakeDaemon d({answer("OK")});
    options_["tallowd_path"] = d.path();
    // The daemon cannot answer without a password and is not asked.
    options_["pwcheck_method"] = "tallowd";
    EXPECT_EQ(SASL_NOMECH, sasl_user_exists(conn_, nullptr, nullptr, "bob"));
    EXPECT_EQ("no plaintext password verifier?", detail());
    EXPECT_TRUE(log_.contains("no plaintext password verifier?"));
    EXPECT_EQ(0, d.connections());
    // Its non-answer does not hide what the store said.
    options_["pwcheck_method"] = "auxprop tallowd";
    // The daemon verifier comes last and cannot answer, yet the store's SASL_NOUSER remains the
    // result and is not replaced by SASL_NOMECH.
    EXPECT_EQ(SASL_NOUSER, sasl_user_exists(conn_, nullptr, nullptr, "nobody"));
    options_["pwcheck_method"] = "tallowd auxprop";
    EXPECT_EQ(SASL_OK, sasl_user_exists(conn_, nullptr, nullptr, "bob"));
    EXPECT_EQ(0, d.connections());
}

// ---- sasl_setpass ----

TEST_F(CheckpwTest, SetpassArguments) {
    // An empty password is refused unless the account is being disabled, and creating and
    // disabling at once is refused as well. The empty mechanism log further down shows that these
    // refusals come before any mechanism is called.
    EXPECT_EQ(SASL_BADPARAM, sasl_setpass(conn_, "bob", "", 0, nullptr, 0, 0));
    EXPECT_EQ(SASL_BADPARAM,
              sasl_setpass(conn_, "bob", "pw", 2, nullptr, 0, SASL_SET_CREATE | SASL_SET_DISABLE));
    EXPECT_EQ(SASL_BADPARAM, sasl_setpass(nullptr, "bob", "pw", 2, nullptr, 0, 0));
    EXPECT_EQ("", mech_log());
    EXPECT_EQ(SASL_OK, sasl_setpass(conn_, "bob", nullptr, 0, nullptr, 0, SASL_SET_DISABLE));
    std::string log = mech_log();
    // The two blanks enclose an empty password, and 2 is the value of SASL_SET_DISABLE passed
    // through as the flags.
    EXPECT_NE(std::string::npos, log.find("CPW-A bob  2 \n")) << log;
}

TEST_F(CheckpwTest, SetpassWalksEveryMechanism) {
    ASSERT_NE(nullptr, entry("CPW-A"));
    ASSERT_NE(nullptr, entry("CPW-B"));
    // SASL_NOUSER is the state before any secret has been set. It changes to SASL_OK only when a
    // mechanism really stores one, so CPW-B, which reports no change, keeps it below.
    EXPECT_EQ(SASL_NOUSER, entry("CPW-A")->condition);

    setenv("VELKOR_CPW_B", "nochange", 1);
    EXPECT_EQ(SASL_OK, sasl_setpass(conn_, "bob", "new", 3, "old", 3, SASL_SET_CREATE));
    EXPECT_EQ(SASL_OK, entry("CPW-A")->condition);
    EXPECT_EQ(SASL_NOUSER, entry("CPW-B")->condition);
    EXPECT_TRUE(log_.contains("CPW-A: set secret for bob"));
    EXPECT_TRUE(log_.contains("CPW-B: secret not changed for bob"));
    std::string log = mech_log();
    // The 1 is SASL_SET_CREATE, and the old password is passed on to the mechanism as given.
    EXPECT_NE(std::string::npos, log.find("CPW-A bob new 1 old\n")) << log;

    // One failure is the result; the other mechanism is still tried.
    clear_logs();
    setenv("VELKOR_CPW_A", "fail", 1);
    setenv("VELKOR_CPW_B", "ok", 1);
    EXPECT_EQ(SASL_FAIL, sasl_setpass(conn_, "bob", "new", 3, nullptr, 0, 0));
    EXPECT_EQ(SASL_FAIL, conn_->error_code);
    EXPECT_TRUE(log_.contains("CPW-A: failed to set secret for bob: generic failure (" +
                              std::string(std::strerror(EACCES)) + ")"));
    // CPW-B was still at SASL_NOUSER after the first call, so SASL_OK here proves that it ran
    // during the second call, although CPW-A failed.
    EXPECT_EQ(SASL_OK, entry("CPW-B")->condition);
}

int setpass_cb(sasl_conn_t *, void *context, const char *user, const char *pass, unsigned passlen,
               propctx *, unsigned flags) {
    // Records user, password and flags as "bob:pw:1". A null password is written as empty text,
    // and user names starting with 'x' are refused so that one callback can show both outcomes.
    auto *seen = static_cast<std::string *>(context);
    *seen = std::string(user) + ":" + std::string(pass ? pass : "", passlen) + ":" +
            std::to_string(flags);
    return user[0] == 'x' ? SASL_FAIL : SASL_OK;
}

TEST_F(CheckpwTest, SetpassCallbackIsToldButDoesNotDecide) {
    std::string seen;
    reconnect(
        {{SASL_CB_SERVER_USERDB_SETPASS, reinterpret_cast<sasl_callback_ft>(&setpass_cb), &seen}});
    EXPECT_EQ(SASL_OK, sasl_setpass(conn_, "bob", "pw", 2, nullptr, 0, SASL_SET_CREATE));
    EXPECT_EQ("bob:pw:1", seen);
    EXPECT_TRUE(log_.contains("setpass callback succeeded for bob"));
    // The callback fails for xena and the failure is logged, yet the result is still SASL_OK,
    // because it comes from the mechanisms.
    EXPECT_EQ(SASL_OK, sasl_setpass(conn_, "xena", "pw", 2, nullptr, 0, 0));
    EXPECT_TRUE(log_.contains("setpass callback failed for xena: generic failure"));
}

// ---- APOP ----

std::string apop_digest(const std::string &challenge, const std::string &password) {
    // The APOP digest is the MD5 of the challenge directly followed by the password, written as 32
    // lower-case hex digits.
    return to_hex(md5(challenge + password));
}

TEST_F(CheckpwTest, ApopResponses) {
    const std::string chal = "<1896.697170952@host.example>";
    const std::string good = apop_digest(chal, "apop-pw");
    ASSERT_EQ(32u, good.size());
    std::string upper = good;
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    struct Case {
        std::string response;
        int expected;
        const char *detail;
    } cases[] = {
        {"erin " + good, SASL_OK, nullptr},
        {"erin " + good + "\r\n", SASL_OK, nullptr},                 // text after the digits
        {"erin " + good + " trailing", SASL_BADPROT, "Bad Digest"},  // split at the last space
        {"erin x " + good, SASL_NOUSER, "could not find password"},  // user "erin x"
        {"erin " + good.substr(0, 31), SASL_BADPROT, "Bad Digest"},
        {"erin " + good + "a", SASL_BADPROT, "Bad Digest"},
        {"erin " + upper, SASL_BADPROT, "Bad Digest"},
        {"erin" + good, SASL_BADPROT, "Bad Digest"},
        {"erin " + apop_digest(chal, "wrong"), SASL_BADAUTH, "login incorrect"},
        {"nobody " + good, SASL_NOUSER, "could not find password"},
    };
    for (const Case &c : cases) {
        // A failed check leaves the identities as they were before it.
        const char *authid_before = velkor::results(conn_).authid;
        const char *user_before = velkor::results(conn_).user;
        std::string authid_text = authid_before ? authid_before : "";
        int r = sasl_checkapop(conn_, chal.c_str(), 0, c.response.c_str(), 0);
        EXPECT_EQ(c.expected, r) << c.response;
        if (r == SASL_OK) {
            EXPECT_STREQ("erin", velkor::results(conn_).authid);
        } else {
            EXPECT_EQ(c.detail, detail()) << c.response;
            EXPECT_EQ(r, conn_->error_code);
            EXPECT_EQ(authid_before, velkor::results(conn_).authid) << c.response;
            EXPECT_EQ(user_before, velkor::results(conn_).user) << c.response;
            if (authid_before) {
                EXPECT_EQ(authid_text, velkor::results(conn_).authid) << c.response;
            }
        }
    }
    EXPECT_EQ(SASL_OK, sasl_checkapop(conn_, nullptr, 0, nullptr, 0));
    EXPECT_EQ(SASL_BADPARAM, sasl_checkapop(conn_, chal.c_str(), 0, nullptr, 0));
}

TEST_F(CheckpwTest, ApopDigestComparisonIgnoresCase) {
    const std::string chal = "<c@h>";
    std::string upper = apop_digest(chal, "apop-pw");
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const char *names[] = {"*userPassword", nullptr};
    ASSERT_EQ(SASL_OK, sasl_auxprop_request(conn_, names));
    ASSERT_EQ(SASL_OK, _sasl_canon_user(conn_, "erin", 0, SASL_CU_AUTHID | SASL_CU_AUTHZID,
                                        velkor::results_for_write(conn_)));
    EXPECT_EQ(SASL_OK,
              _sasl_auxprop_verify_apop(conn_, "erin", chal.c_str(), upper.c_str(), nullptr));
    EXPECT_EQ(SASL_BADPARAM, _sasl_auxprop_verify_apop(conn_, nullptr, chal.c_str(), "x", nullptr));
}

// ---- memory shortage ----

TEST_F(CheckpwTest, EveryAllocationFailureIsReportedNotCrashed) {
    const std::string chal = "<c@h>";
    const std::string apop = "erin " + apop_digest(chal, "apop-pw");
    bool completed = false;
    // Round n lets the n-th allocation fail and repeats both checks, so every allocation on the
    // way gets its turn. The loop ends when fewer than n allocations were made; the limit of 400
    // only stops a run that never gets there.
    for (long n = 1; n < 400 && !completed; ++n) {
        FailingAllocator::install(n);
        int r1 = sasl_checkpass(conn_, "carol", 0, "pw-carol", 0);
        int r2 = sasl_checkapop(conn_, chal.c_str(), 0, apop.c_str(), 0);
        long calls = FailingAllocator::calls();
        FailingAllocator::uninstall();
        // Errors are negative, so a positive code such as SASL_CONTINUE would also fail the test
        // here.
        EXPECT_TRUE(r1 == SASL_OK || r1 < 0) << n;
        EXPECT_TRUE(r2 == SASL_OK || r2 < 0) << n;
        if (calls < n) {
            // Nothing failed this time: both checks went through.
            EXPECT_EQ(SASL_OK, r1);
            EXPECT_EQ(SASL_OK, r2);
            completed = true;
        }
    }
    EXPECT_TRUE(completed);
    // The same connection served all the failing rounds, so this last check shows that none of
    // them left it unusable.
    EXPECT_EQ(SASL_OK, sasl_checkpass(conn_, "carol", 0, "pw-carol", 0));
}

}  // namespace

namespace {

// The plaintext comparison answers by content alone, each value taken
// whole; an empty stored value equals nothing.
TEST(SamePassword, EqualOnlyWhenTheWholeTextsAre) {
    using namespace std::string_literals;
    struct Case {
        std::string stored, given;
        bool same;
    } cases[] = {
        {"secret", "secret", true},
        {"", "", false},
        {"abc\0def"s, "abc", false},
        {"abc\0def"s, "abc\0def"s, true},
        {"abc\0"s, "abc", false},
        {"secret", "secreT", false},
        {"secret", "secret!", false},
        {"secret", "secre", false},
        {"", "x", false},
        {"x", "", false},
        {"s", "ss", false},  // the given text's tail matches the stored first byte
        {"ss", "s", false},
        {"pass\xffword", "pass\xffword", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(
            velkor::same_password(c.stored.data(), c.stored.size(), c.given.data(), c.given.size()),
            c.same)
            << c.stored << " / " << c.given;
}

// The work on the stored text follows the given text's length, not its own:
// a stored text is read no further than the given length, so here the rest
// of it lies on a page that cannot be read.
TEST(SamePassword, ReadsTheStoredTextNoFurtherThanTheGivenLength) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *pages = static_cast<char *>(map);
    struct Case {
        const char *stored, *given;
    } cases[] = {{"secretXYZ", "secret"}, {"secret and more", "secreT"}, {"abc", ""}};
    for (const Case &c : cases) {
        ASSERT_EQ(mprotect(pages + page, page, PROT_READ | PROT_WRITE), 0);
        const size_t given_len = std::strlen(c.given), stored_len = std::strlen(c.stored);
        const size_t readable = given_len > 0 ? given_len : 1;
        char *stored = pages + page - readable;
        std::memcpy(stored, c.stored, stored_len + 1);
        ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
        EXPECT_FALSE(velkor::same_password(stored, stored_len, c.given, given_len))
            << c.stored << " / " << c.given;
    }
    munmap(map, 2 * page);
}

}  // namespace
