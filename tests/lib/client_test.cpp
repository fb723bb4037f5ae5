// SPDX-License-Identifier: MIT
// Client side: initialisation and registry, connections, mechanism choice,
// steps, the interaction protocol and the client listing.  Mechanisms come
// from the client_mechs test plug-in, loaded by the real loader from a
// temporary plug-in directory, or from entry points registered in-process.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/client.h"
#include "internal/callbacks.h"
#include "internal/sides.h"
#include "internal/stores.h"
#include "support/support.h"

namespace {

using velkor_test::FailingAllocator;
using velkor_test::LogCapture;
using velkor_test::TempDir;

// Layout of the counters the client_mechs plug-in exports.
struct ClientMechsCounts {
    // The counts are read by casting a dlsym address to this type, so the order, number and type
    // of these fields must match the block the plug-in exports. A mismatch would not be caught by
    // the compiler or the loader; the tests would simply read the wrong counter.
    int plug_init;
    int mech_new;
    int mech_step;
    int mech_dispose;
    int mech_free;
    int idle;
};

// Only ever a source to copy from. The tests load the copy in their own temporary directory and
// may delete that copy.
const std::string kFixture = std::string(VELKOR_TEST_PLUGIN_DIR) + "/libclient_mechs.so";

// System-log writes, captured through the logger's seam.
std::vector<std::string> g_syslog;
// Drops the priority and keeps the text. It is noexcept to fit the logger's function pointer, so
// an exception from the vector would end the process.
void capture_syslog(int, const char *message) noexcept { g_syslog.emplace_back(message); }
bool syslogged(const std::string &text) {
    for (const auto &m : g_syslog)
        if (m.find(text) != std::string::npos) return true;
    return false;
}

// Casts a typed callback to the generic pointer type that callback records hold. The cast switches
// off signature checking, so the function passed in must have the exact signature that the library
// uses for the record's id.
template <typename F>
sasl_callback_ft cb(F *f) {
    return reinterpret_cast<sasl_callback_ft>(f);
}

// The record's context is itself the answer, which lets one function serve both SASL_CB_AUTHNAME
// and SASL_CB_USER. The result points at the caller's string, which therefore has to outlive the
// connection's use of it.
int answer_authname(void *context, int, const char **result, unsigned *len) {
    *result = static_cast<const char *>(context);
    if (len) *len = static_cast<unsigned>(std::strlen(*result));
    return SASL_OK;
}

// What answer_password hands out. The test using it points it at a block on its own stack and
// clears it again before the block goes away.
sasl_secret_t *g_password = nullptr;
int answer_password(sasl_conn_t *, void *, int, sasl_secret_t **out) {
    *out = g_password;
    return SASL_OK;
}

// Gives each test a private plug-in directory, captured logs and at most one connection, conn_.
// Nothing is initialised in SetUp: a test first calls init(), then connect(), and may delete the
// copied plug-in before init() to run with the built-in mechanism alone.
class Client : public ::testing::Test {
  protected:
    void SetUp() override {
        plugin_path_ = dir_.file("libclient_mechs.so");
        std::filesystem::copy_file(kFixture, plugin_path_);
        setenv("SASL_PATH", dir_.path().c_str(), 1);
        // The old writer is saved before it is replaced, because TearDown puts it back for the
        // tests that follow in the same process.
        saved_syslog_ = velkor::syslog_write;
        velkor::syslog_write = capture_syslog;
        g_syslog.clear();
    }
    void TearDown() override {
        // The connection goes first: its mechanism context belongs to the plug-in, which sasl_done
        // may unload.
        if (conn_) sasl_dispose(&conn_);
        // Each sasl_done undoes one successful init, so a test that initialised twice needs two
        // calls. A side is down once its cleanup hook is null.
        while (g_lib.client_cleanup_hook || g_lib.server_cleanup_hook) {
            sasl_done();
            // Keeps a hook that never clears from hanging the run: the loop gives up after its
            // eleventh sasl_done.
            if (++done_rounds_ > 10) break;
        }
        sasl_done();
        velkor::syslog_write = saved_syslog_;
        unsetenv("SASL_PATH");
        unsetenv("VELKOR_TEST_CLIENT_MECHS");
    }

    // Bring the client side up with the given fixture mechanisms.
    int init(const std::string &mechs, const sasl_callback_t *global = nullptr) {
        // Must be set before sasl_client_init, which loads the plug-in. Records are separated by
        // semicolons; the tests use their fields as name, strength, security flags, features,
        // prompts and behaviour. "AAA,40,0,0,none,done" is thus a mechanism AAA of strength 40
        // that needs no prompts and finishes in its first step.
        setenv("VELKOR_TEST_CLIENT_MECHS", mechs.c_str(), 1);
        return sasl_client_init(global ? global : global_cbs());
    }

    const sasl_callback_t *global_cbs() {
        // Kept in a member because the library holds on to the pointer rather than copying the
        // list. A second call rewrites the same vector, so a test that compares pointers fetches
        // the list once and passes it to init().
        global_ = {log_.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
        return global_.data();
    }

    // A connection whose own list holds the log capture and the given records.
    int connect(std::vector<sasl_callback_t> extra = {}, unsigned flags = 0,
                const char *server = "imap.example") {
        // The library keeps a pointer to this list for the life of the connection, so it lives in
        // the fixture. Calling connect() again rebuilds the list and overwrites conn_; dispose of
        // the earlier connection first.
        conn_cbs_ = {log_.record()};
        conn_cbs_.insert(conn_cbs_.end(), extra.begin(), extra.end());
        // The end marker has to come after the extra records, since anything behind it would not
        // be seen.
        conn_cbs_.push_back({SASL_CB_LIST_END, nullptr, nullptr});
        return sasl_client_new("imap", server, "127.0.0.1;5000", "127.0.0.1;143", conn_cbs_.data(),
                               flags, &conn_);
    }

    // Needs a live conn_, and has to run before sasl_client_start, which copies the properties
    // into the mechanism's parameters. A failed ASSERT here leaves only this helper; the calling
    // test carries on.
    void set_security(sasl_ssf_t min_ssf, unsigned flags, unsigned maxbuf = 4096) {
        sasl_security_properties_t props{};
        props.min_ssf = min_ssf;
        props.max_ssf = 256;
        props.maxbufsize = maxbuf;
        props.security_flags = flags;
        ASSERT_EQ(sasl_setprop(conn_, SASL_SEC_PROPS, &props), SASL_OK);
    }

    ClientMechsCounts counts() {
        // RTLD_NOLOAD gives a handle only if the plug-in is already mapped, so asking for the
        // counts never loads it. Before init, or once it has been unloaded, the result is all
        // zeros, which looks the same as a plug-in that has done nothing.
        void *h = dlopen(plugin_path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ClientMechsCounts c{};
        if (h) {
            auto *p = static_cast<ClientMechsCounts *>(dlsym(h, "client_mechs_counts"));
            if (p) c = *p;
            // Drops the reference taken above so that counting does not keep the plug-in mapped.
            // The counters have already been copied out.
            dlclose(h);
        }
        return c;
    }

    std::string detail() { return sasl_errdetail(conn_); }

    TempDir dir_;
    std::string plugin_path_;
    LogCapture log_;
    std::vector<sasl_callback_t> global_, conn_cbs_;
    sasl_conn_t *conn_ = nullptr;
    sasl_syslog_write_t *saved_syslog_ = nullptr;
    int done_rounds_ = 0;
};

// Walks the registry from its head and gives "plugin:mechanism" for each entry. New registrations
// go in at the head, so the newest comes first. An absent registry gives an empty vector.
std::vector<std::string> registry_names() {
    std::vector<std::string> names;
    if (!g_client_mechlist) return names;
    for (client_mechanism *m = g_client_mechlist->mechs.head(); m; m = m->next)
        names.push_back(std::string(m->plugname) + ":" + m->plug->mech_name);
    return names;
}

// ---- initialisation and registry ----

TEST_F(Client, EmptyPluginDirectoryLeavesOnlyExternal) {
    std::filesystem::remove(plugin_path_);
    ASSERT_EQ(init(""), SASL_OK);
    EXPECT_EQ(registry_names(), std::vector<std::string>{"EXTERNAL:EXTERNAL"});
    EXPECT_EQ(g_client_mechlist->mechs.size(), 1);
    const char **names = sasl_global_listmech();
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "EXTERNAL");
    EXPECT_EQ(names[1], nullptr);
}

// EXTERNAL is registered first, then the plug-in's records in the order given, each one at the
// head. AAA followed by BBB therefore reads back as BBB, AAA, EXTERNAL.
TEST_F(Client, LoadedPluginRegistersAheadOfExternal) {
    ASSERT_EQ(init("AAA,0,0,0,none,done;BBB,0,0,0,none,done"), SASL_OK);
    EXPECT_EQ(registry_names(),
              (std::vector<std::string>{"libclient_mechs:BBB", "libclient_mechs:AAA",
                                        "EXTERNAL:EXTERNAL"}));
    // The sum of the bare name lengths, 14 here, with nothing added for separators or terminators.
    EXPECT_EQ(client_mech_names_length(), 3u + 3u + 8u);
    EXPECT_EQ(g_client_mechlist->mechs.head()->version, SASL_CLIENT_PLUG_VERSION);

    // The name list for the global array comes back in reverse registry order.
    std::vector<std::string> order;
    // The caller owns the returned nodes. Each name is copied and the next pointer read before the
    // node is freed, because both are gone afterwards.
    mechanism_name_node *list = _sasl_client_mechs();
    while (list) {
        order.push_back(list->name);
        mechanism_name_node *next = list->next;
        velkor::mem_free(list);
        list = next;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"EXTERNAL", "AAA", "BBB"}));
}

// A repeated init only raises a use count: the new callback list is ignored and the mechanisms
// stay as they are. It then takes as many sasl_done calls as there were inits to bring the side
// down.
TEST_F(Client, SecondInitCountsAndKeepsFirstCallbacks) {
    const sasl_callback_t *first = global_cbs();
    ASSERT_EQ(init("AAA,0,0,0,none,done", first), SASL_OK);
    sasl_callback_t other[] = {{SASL_CB_LIST_END, nullptr, nullptr}};
    EXPECT_EQ(sasl_client_init(other), SASL_OK);
    EXPECT_EQ(velkor::client_active(), 2);
    EXPECT_EQ(g_client_global_callbacks.callbacks, first);
    EXPECT_EQ(g_client_global_callbacks.appname, nullptr);

    sasl_done();  // first cleanup run: the side stays up
    EXPECT_EQ(velkor::client_active(), 1);
    EXPECT_NE(g_client_mechlist, nullptr);
    EXPECT_NE(g_lib.client_cleanup_hook, nullptr);
    // The plug-in is still mapped here, so this zero is a real count and not the default that
    // counts() gives for an unloaded plug-in.
    EXPECT_EQ(counts().mech_free, 0);

    sasl_done();
    EXPECT_EQ(velkor::client_active(), 0);
    EXPECT_EQ(g_client_mechlist, nullptr);
    EXPECT_EQ(g_lib.client_cleanup_hook, nullptr);
    EXPECT_EQ(sasl_global_listmech(), nullptr);
    // The side is already down, so one more cleanup is refused and the count does not go below
    // zero.
    EXPECT_EQ(client_done(), SASL_NOTINIT);
}

TEST_F(Client, TeardownFreesEveryMechanism) {
    ASSERT_EQ(init("AAA,0,0,0,none,done;BBB,0,0,0,none,done"), SASL_OK);
    // Keep the plug-in mapped across sasl_done so its counters survive.
    void *h = dlopen(plugin_path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // Also shows that init really loaded the copy; with RTLD_NOLOAD the handle would otherwise be
    // null.
    ASSERT_NE(h, nullptr);
    auto *c = static_cast<ClientMechsCounts *>(dlsym(h, "client_mechs_counts"));
    ASSERT_NE(c, nullptr);
    int before = c->mech_free;
    sasl_done();
    // One call each for AAA and BBB. EXTERNAL is built in and does not touch the plug-in's
    // counters. Reading c is valid only until the dlclose below.
    EXPECT_EQ(c->mech_free - before, 2);
    dlclose(h);
}

// A mechanism is asked both with and without a connection, hence two calls for the single AAA. In
// the second half one mechanism with idle work to do is enough to make the overall answer 1.
TEST_F(Client, IdleAsksEveryMechanism) {
    ASSERT_EQ(init("AAA,0,0,0,none,done"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    EXPECT_EQ(sasl_idle(nullptr), 0);
    EXPECT_EQ(sasl_idle(conn_), 0);
    EXPECT_EQ(counts().idle, 2);
    sasl_dispose(&conn_);
    sasl_done();

    ASSERT_EQ(init("AAA,0,0,0,none,done;IDL,0,0,0,none,idle"), SASL_OK);
    EXPECT_EQ(sasl_idle(nullptr), 1);
}

// In-process entry points for the registration rules.
sasl_client_plug_t g_three[3];
// Lets a test choose the version that three_records claims. It is shared by the whole process, so
// a test that changes it has to set it back.
int g_version_to_report = SASL_CLIENT_PLUG_VERSION;
int three_records(const sasl_utils_t *utils, int max_version, int *out_version,
                  sasl_client_plug_t **list, int *count) noexcept {
    // Checks the library's side of the call as well: utilities must be supplied, and the version
    // offered must be the current one.
    if (!utils || max_version != SASL_CLIENT_PLUG_VERSION) return SASL_BADVERS;
    // Static because the records keep these pointers after the call returns.
    static const char *names[] = {"ONE", "TWO", "THREE"};
    for (int i = 0; i < 3; ++i) {
        // Clears leftovers from an earlier test. Apart from the name every member is zero, so
        // these mechanisms suit registry checks but cannot run an exchange.
        g_three[i] = {};
        g_three[i].mech_name = names[i];
    }
    *out_version = g_version_to_report;
    *list = g_three;
    *count = 3;
    return SASL_OK;
}
// Fails without touching its output parameters; the test expects the same code back from
// sasl_client_add_plugin.
int failing_entry(const sasl_utils_t *, int, int *, sasl_client_plug_t **, int *) noexcept {
    return SASL_NOUSER;
}

TEST_F(Client, AddPluginRegistersEveryRecordUnderOneName) {
    std::filesystem::remove(plugin_path_);
    ASSERT_EQ(init(""), SASL_OK);
    g_version_to_report = SASL_CLIENT_PLUG_VERSION;
    ASSERT_EQ(sasl_client_add_plugin("X", three_records), SASL_OK);
    EXPECT_EQ(registry_names(),
              (std::vector<std::string>{"X:THREE", "X:TWO", "X:ONE", "EXTERNAL:EXTERNAL"}));
    EXPECT_EQ(g_client_mechlist->mechs.size(), 4);
    // The registry refers to the plug-in's own record instead of a copy, which is why the records
    // live in a global array.
    EXPECT_EQ(g_client_mechlist->mechs.head()->plug, &g_three[2]);
}

TEST_F(Client, AddPluginRefusals) {
    std::filesystem::remove(plugin_path_);
    ASSERT_EQ(init(""), SASL_OK);
    // Throws away whatever init logged, so the emptiness check below covers only the two calls
    // with null arguments.
    g_syslog.clear();

    EXPECT_EQ(sasl_client_add_plugin(nullptr, three_records), SASL_BADPARAM);
    EXPECT_EQ(sasl_client_add_plugin("X", nullptr), SASL_BADPARAM);
    EXPECT_TRUE(g_syslog.empty());

    // Neither number equals the current version. Both are refused, so the reported version has to
    // match exactly and is not treated as a minimum or a maximum.
    for (int version : {3, 5}) {
        g_syslog.clear();
        g_version_to_report = version;
        EXPECT_EQ(sasl_client_add_plugin("X", three_records), SASL_BADVERS) << version;
        EXPECT_TRUE(syslogged("version conflict in sasl_client_add_plugin for X"));
    }
    g_version_to_report = SASL_CLIENT_PLUG_VERSION;

    g_syslog.clear();
    EXPECT_EQ(sasl_client_add_plugin("Y", failing_entry), SASL_NOUSER);
    EXPECT_TRUE(syslogged("entry_point failed in sasl_client_add_plugin for Y"));
    // Only EXTERNAL is left: none of the refused plug-ins left a partial registration behind.
    EXPECT_EQ(g_client_mechlist->mechs.size(), 1);
}

// The missing init is noticed before the arguments are looked at. A null connection gives
// SASL_NOTINIT here, while StartParameterErrors gets SASL_BADPARAM for the same call after init.
TEST_F(Client, CallsBeforeInitAreRefused) {
    sasl_conn_t *c = nullptr;
    EXPECT_EQ(sasl_client_new("imap", "h", nullptr, nullptr, nullptr, 0, &c), SASL_NOTINIT);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(sasl_client_start(nullptr, "X", nullptr, nullptr, nullptr, nullptr), SASL_NOTINIT);
    EXPECT_EQ(sasl_client_step(nullptr, nullptr, 0, nullptr, nullptr, nullptr), SASL_NOTINIT);
    EXPECT_EQ(sasl_client_add_plugin("X", three_records), SASL_NOTINIT);
    EXPECT_EQ(client_done(), SASL_NOTINIT);
}

// ---- connections ----

TEST_F(Client, NewFillsParametersAndStartCopiesConnectionState) {
    // The flag 0x10 is SASL_SEC_NOANONYMOUS, which the second half of the test demands. Without it
    // the start there would find no suitable mechanism.
    ASSERT_EQ(init("AAA,0,0x10,0,none,done"), SASL_OK);
    sasl_conn_t *c = nullptr;
    EXPECT_EQ(sasl_client_new(nullptr, "h", nullptr, nullptr, nullptr, 0, &c), SASL_BADPARAM);
    EXPECT_EQ(sasl_client_new("imap", nullptr, nullptr, nullptr, nullptr, 0, &c), SASL_BADPARAM);
    EXPECT_EQ(sasl_client_new("imap", "h", nullptr, nullptr, nullptr, 0, nullptr), SASL_BADPARAM);

    ASSERT_EQ(connect({}, SASL_NEED_AUTHZID | 0x100), SASL_OK);
    sasl_client_conn_t *cc = client_conn(conn_);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(conn_->side, &g_client_side);
    sasl_client_params_t *cp = cc->cparams;
    ASSERT_NE(cp, nullptr);
    ASSERT_NE(cp->utils, nullptr);
    EXPECT_EQ(cp->utils->conn, conn_);
    EXPECT_EQ(cp->canon_user, &_sasl_canon_user);
    EXPECT_EQ(cp->flags, SASL_NEED_AUTHZID | 0x100u);
    // The parameters point at the caller's own callback array, so that array must stay in place
    // for as long as the connection does.
    EXPECT_EQ(cp->prompt_supp, conn_cbs_.data());
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string if
    // the host name is cut short.
    gethostname(host, 255);
    EXPECT_STREQ(cc->clientFQDN, host);
    sasl_dispose(&conn_);

    ASSERT_EQ(connect(), SASL_OK);
    cc = client_conn(conn_);
    // The properties are set after the connection is made and before the start. The checks below
    // find them in cparams because sasl_client_start copies them there.
    set_security(3, SASL_SEC_NOANONYMOUS, 1234);
    sasl_ssf_t ext = 7;
    ASSERT_EQ(sasl_setprop(conn_, SASL_SSF_EXTERNAL, &ext), SASL_OK);
    ASSERT_EQ(sasl_client_start(conn_, "AAA", nullptr, nullptr, nullptr, nullptr), SASL_CONTINUE);
    cp = cc->cparams;
    EXPECT_STREQ(cp->service, "imap");
    EXPECT_EQ(cp->servicelen, 4u);
    EXPECT_STREQ(cp->serverFQDN, "imap.example");
    EXPECT_EQ(cp->slen, 12u);
    // A pointer comparison on purpose: the parameters share the connection's host name string.
    EXPECT_EQ(cp->clientFQDN, cc->clientFQDN);
    EXPECT_EQ(cp->clen, std::strlen(host));
    EXPECT_EQ(cp->external_ssf, 7u);
    EXPECT_EQ(cp->props.min_ssf, 3u);
    EXPECT_EQ(cp->props.maxbufsize, 1234u);
    EXPECT_EQ(cp->props.security_flags, static_cast<unsigned>(SASL_SEC_NOANONYMOUS));
}

// Disposes in the middle of an exchange: the start made a mechanism context but ran no step. The
// library stays initialised, so the plug-in is still mapped and its counters can be read
// afterwards.
TEST_F(Client, DisposeReleasesTheMechanismContext) {
    ASSERT_EQ(init("AAA,0,0,0,none,reply"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    ClientMechsCounts before = counts();
    ASSERT_EQ(sasl_client_start(conn_, "AAA", nullptr, nullptr, nullptr, nullptr), SASL_CONTINUE);
    sasl_dispose(&conn_);
    EXPECT_EQ(conn_, nullptr);
    ClientMechsCounts after = counts();
    EXPECT_EQ(after.mech_new - before.mech_new, 1);
    EXPECT_EQ(after.mech_dispose - before.mech_dispose, 1);
}

// ---- mechanism choice ----

enum Prompts { kNoPass, kPassWithoutProc };

// One row of the choice tables. The rows are filled by position and leave out trailing fields that
// keep their defaults, so a new field belongs at the end; anywhere else it would shift the values
// in existing rows.
struct ChoiceCase {
    const char *name;
    const char *mechs;
    const char *list;
    const char *expect;  // nullptr: no mechanism
    sasl_ssf_t min_ssf = 0;
    sasl_ssf_t ext_ssf = 0;
    unsigned sec_flags = 0;
    unsigned conn_flags = 0;
    const char *server = "imap.example";
    Prompts prompts = kNoPass;
};

// Found by GoogleTest through its name and argument type; it makes a failure show the case name
// instead of the bytes of the struct.
void PrintTo(const ChoiceCase &c, std::ostream *os) { *os << c.name; }

class Choice : public Client, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(Choice, PicksTheStrongestSuitable) {
    const ChoiceCase &c = GetParam();
    ASSERT_EQ(init(c.mechs), SASL_OK);
    std::vector<sasl_callback_t> extra;
    // A record without a function says that the application can supply the password through an
    // interaction. That is enough for the mechanism to count as usable.
    if (c.prompts == kPassWithoutProc) extra.push_back({SASL_CB_PASS, nullptr, nullptr});
    ASSERT_EQ(connect(extra, c.conn_flags, c.server), SASL_OK);
    set_security(c.min_ssf, c.sec_flags);
    if (c.ext_ssf) {
        ASSERT_EQ(sasl_setprop(conn_, SASL_SSF_EXTERNAL, &c.ext_ssf), SASL_OK);
    }

    const char *mech = nullptr;
    // No place for output is given, so no step runs and a successful choice gives SASL_CONTINUE,
    // even for mechanisms that would finish in their first step.
    int r = sasl_client_start(conn_, c.list, nullptr, nullptr, nullptr, &mech);
    if (c.expect) {
        EXPECT_EQ(r, SASL_CONTINUE);
        ASSERT_NE(mech, nullptr);
        EXPECT_STREQ(mech, c.expect);
        EXPECT_STREQ(client_conn(conn_)->mech->plug->mech_name, c.expect);
    } else {
        EXPECT_EQ(r, SASL_NOMECH);
        // The caller's pointer keeps its initial null when nothing was chosen.
        EXPECT_EQ(mech, nullptr);
        EXPECT_EQ(client_conn(conn_)->mech, nullptr);
        EXPECT_EQ(conn_->error_code, SASL_NOMECH);
        EXPECT_NE(detail().find("No worthy mechs found"), std::string::npos) << detail();
        EXPECT_TRUE(log_.contains("No worthy mechs found"));
    }
}

// Strengths 1, 2 and 3, so a winner chosen by strength can be told from one chosen by its place in
// the list.
const char kThree[] = "AAA,1,0,0,none,done;BBB,2,0,0,none,done;CCC,3,0,0,none,done";
// Names of 20 and 21 letters. A listed name is cut to 20 letters before it is compared, so the
// 25-letter entry in LongNameCut finds the 20-letter mechanism. For the same reason a 21-letter
// mechanism cannot be found even by its exact name.
const char kTwenty[] = "ABCDEFGHIJKLMNOPQRST,0,0,0,none,done;ABCDEFGHIJKLMNOPQRSTU,0,0,0,none,done";

// Anything that is not part of a name separates entries, including a dot or a line break, and
// empty entries are skipped. "AAA.CCC\r\nBBB" gives three names, and CCC wins with strength 3.
// Case names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Lists, Choice,
    ::testing::Values(ChoiceCase{"CommaThenBlank", kThree, "AAA, BBB CCC", "CCC"},
                      ChoiceCase{"LeadingCommas", kThree, ",,BBB", "BBB"},
                      ChoiceCase{"AnySeparator", kThree, "AAA.CCC\r\nBBB", "CCC"},
                      ChoiceCase{"CaseIgnored", kThree, "bbB", "BBB"},
                      ChoiceCase{"UnknownNames", kThree, "FOO BAR", nullptr},
                      ChoiceCase{"EmptyList", kThree, "", nullptr},
                      ChoiceCase{"LongNameCut", kTwenty, "ABCDEFGHIJKLMNOPQRSTUVWXY",
                                 "ABCDEFGHIJKLMNOPQRST"},
                      ChoiceCase{"TwentyOneNeverMatches", "ABCDEFGHIJKLMNOPQRSTU,0,0,0,none,done",
                                 "ABCDEFGHIJKLMNOPQRSTU", nullptr},
                      // Two records of one name: only the newer registration is considered.
                      ChoiceCase{"FirstRegistryEntryOnly",
                                 "DUP,0,0,0,none,done;DUP,0,0,0,default,done", "DUP", nullptr}),
    [](const auto &tp) { return std::string(tp.param.name); });

// A later candidate replaces the current one only if it is stronger and has at least the same
// security flags. With XXX 1/0, YYY 2/0x10 and ZZZ 3/0, YYY replaces XXX, but ZZZ lacks 0x10 and
// loses despite its strength. BBB at 50 with 0x11 does replace AAA, since 0x11 includes 0x10. At
// equal strength the one listed first stays.
INSTANTIATE_TEST_SUITE_P(
    TieBreaks, Choice,
    ::testing::Values(ChoiceCase{"EqualStrengthFirstListed",
                                 "AAA,5,0,0,none,done;BBB,5,0,0,none,done", "BBB AAA", "BBB"},
                      ChoiceCase{"StrongerWithoutFlag",
                                 "AAA,1,0x10,0,none,done;BBB,50,0,0,none,done", "AAA BBB", "AAA"},
                      ChoiceCase{"StrongerWithFlags",
                                 "AAA,1,0x10,0,none,done;BBB,50,0x11,0,none,done", "AAA BBB",
                                 "BBB"},
                      ChoiceCase{"WeakerListedLater", "AAA,1,0,0,none,done;BBB,50,0,0,none,done",
                                 "BBB AAA", "BBB"},
                      ChoiceCase{"ChosenFlagsBlockLaterStronger",
                                 "XXX,1,0,0,none,done;YYY,2,0x10,0,none,done;ZZZ,3,0,0,none,done",
                                 "XXX YYY ZZZ", "YYY"}),
    [](const auto &tp) { return std::string(tp.param.name); });

// Changes fields by name where a positional row would be hard to read. The case is taken by value,
// so the shared template stays as it is.
ChoiceCase with(ChoiceCase c, void (*edit)(ChoiceCase &)) {
    edit(c);
    return c;
}
// Strong, but without any security flag, so it meets a strength limit and fails a demand for
// SASL_SEC_NOPLAINTEXT. The name is empty; each case built from it has to set its own.
const ChoiceCase kPlain{"", "AAA,256,0,0,none,done", "AAA", "AAA"};

// Each refusal has a neighbour that differs in one respect and passes. An external layer lowers
// the strength needed: 56 less 20 leaves 36, which a mechanism of 40 meets, while without the
// layer 40 is too weak. All required flags must be present: 0x10 does not satisfy 0x11, 0x13 does.
INSTANTIATE_TEST_SUITE_P(
    Rejections, Choice,
    ::testing::Values(
        ChoiceCase{"PasswordMissing", "AAA,0,0,0,default,done", "AAA", nullptr},
        ChoiceCase{"PasswordByInteraction", "AAA,0,0,0,default,done", "AAA", "AAA", 0, 0, 0, 0,
                   "imap.example", kPassWithoutProc},
        ChoiceCase{"CustomPromptMissing", "AAA,0,0,0,realm,done", "AAA", nullptr},
        ChoiceCase{"DefaultAuthnameSuffices", "AAA,0,0,0,auth,done", "AAA", "AAA"},
        ChoiceCase{"TooWeak", "AAA,40,0,0,none,done", "AAA", nullptr, 56},
        ChoiceCase{"ExternalMakesUpStrength", "AAA,40,0,0,none,done", "AAA", "AAA", 56, 20},
        ChoiceCase{"MissingFlag", "AAA,0,0x10,0,none,done", "AAA", nullptr, 0, 0, 0x11},
        ChoiceCase{"AllFlags", "AAA,0,0x13,0,none,done", "AAA", "AAA", 0, 0, 0x11},
        with(kPlain,
             [](ChoiceCase &c) {
                 c.name = "NoPlaintextReliefByExternal";
                 c.sec_flags = SASL_SEC_NOPLAINTEXT;
                 // An external layer of 56 is above 1 and not below the minimum of 0, so the
                 // demand for no plaintext is dropped and the flagless mechanism is accepted.
                 c.ext_ssf = 56;
             }),
        with(kPlain,
             [](ChoiceCase &c) {
                 c.name = "NoReliefBelowMinSsf";
                 c.sec_flags = SASL_SEC_NOPLAINTEXT;
                 c.ext_ssf = 56;
                 // Strength is not the reason for this refusal, as the mechanism's 256 covers 100.
                 // The layer's 56 is below the minimum, so the plaintext ban stays in force.
                 c.min_ssf = 100;
                 c.expect = nullptr;
             }),
        with(kPlain,
             [](ChoiceCase &c) {
                 c.name = "NoReliefForStrengthOne";
                 c.sec_flags = SASL_SEC_NOPLAINTEXT;
                 // A layer of strength 1 does not lift the ban, even though the minimum here is 0.
                 c.ext_ssf = 1;
                 c.expect = nullptr;
             }),
        ChoiceCase{"NeedsServerName", "AAA,0,0,1,none,done", "AAA", nullptr, 0, 0, 0, 0, ""},
        ChoiceCase{"HasServerName", "AAA,0,0,1,none,done", "AAA", "AAA"},
        ChoiceCase{"NeedAuthzid", "AAA,0,0,0,none,done", "AAA", nullptr, 0, 0, 0,
                   SASL_NEED_AUTHZID},
        ChoiceCase{"CarriesAuthzid", "AAA,0,0,0x20,none,done", "AAA", "AAA", 0, 0, 0,
                   SASL_NEED_AUTHZID},
        // A rejected candidate does not stop a later, weaker one.
        ChoiceCase{"RejectedThenWeaker", "AAA,0,0,0,default,done;BBB,60,0,0,none,done", "BBB AAA",
                   "BBB"}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(Client, MissingPasswordLeavesLookupDetail) {
    ASSERT_EQ(init("AAA,0,0,0,default,done"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    // Calls the prompt check directly, because a full start would go on to report that no
    // mechanism was found. The head of the registry is AAA, and 16388 in the message is the
    // decimal value of SASL_CB_PASS.
    EXPECT_EQ(have_prompts(conn_, g_client_mechlist->mechs.head()->plug), 0);
    EXPECT_NE(detail().find("Unable to find a callback: 16388"), std::string::npos) << detail();
}

TEST_F(Client, StartParameterErrors) {
    ASSERT_EQ(init("AAA,0,0,0,none,done"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    EXPECT_EQ(sasl_client_start(nullptr, "AAA", nullptr, nullptr, nullptr, nullptr), SASL_BADPARAM);
    EXPECT_EQ(sasl_client_start(conn_, nullptr, nullptr, nullptr, nullptr, nullptr), SASL_BADPARAM);
    // Only the fixed part of the message is compared, so moving code in the library does not break
    // the test.
    EXPECT_NE(detail().find("Parameter error in client near line"), std::string::npos) << detail();
    EXPECT_FALSE(log_.contains("Parameter error"));  // recorded silently
}

// ---- start outputs and steps ----

TEST_F(Client, StartWithoutOutputPlaceRunsNoStep) {
    ASSERT_EQ(init("AAA,0,0,0,none,reply"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    ClientMechsCounts before = counts();
    EXPECT_EQ(sasl_client_start(conn_, "AAA", nullptr, nullptr, nullptr, nullptr), SASL_CONTINUE);
    ClientMechsCounts after = counts();
    EXPECT_EQ(after.mech_new - before.mech_new, 1);
    EXPECT_EQ(after.mech_step - before.mech_step, 0);
    EXPECT_NE(conn_->context, nullptr);
}

TEST_F(Client, ServerFirstMechanismHasNoInitialResponse) {
    // The feature 0x10 marks a mechanism that waits for the server to speak first.
    ASSERT_EQ(init("AAA,0,0,0x10,none,reply"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    // Starts with junk so that the checks below can tell a cleared output from one that was never
    // written.
    const char *out = "junk";
    unsigned outlen = 99;
    EXPECT_EQ(sasl_client_start(conn_, "AAA", nullptr, &out, &outlen, nullptr), SASL_CONTINUE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outlen, 0u);
    EXPECT_EQ(counts().mech_step, 0);

    // The first step then answers the server's challenge.
    ASSERT_EQ(sasl_client_step(conn_, "x", 1, nullptr, &out, &outlen), SASL_CONTINUE);
    EXPECT_EQ(std::string(out, outlen), "hello");
}

TEST_F(Client, ExchangeRunsToCompletion) {
    ASSERT_EQ(init("AAA,0,0,0,none,reply"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    // An unusual size, so that finding 777 in the results later shows that it came from this
    // property.
    set_security(0, 0, 777);
    const char *out = nullptr;
    unsigned outlen = 0;
    ASSERT_EQ(sasl_client_start(conn_, "AAA", nullptr, &out, &outlen, nullptr), SASL_CONTINUE);
    EXPECT_EQ(std::string(out, outlen), "hello");
    ASSERT_EQ(sasl_client_step(conn_, "abc", 3, nullptr, &out, &outlen), SASL_CONTINUE);
    EXPECT_EQ(std::string(out, outlen), "got:abc");
    // The fixture mechanism answers other input with "got:" and the input, and takes "ok" as the
    // end of the exchange.
    ASSERT_EQ(sasl_client_step(conn_, "ok", 2, nullptr, &out, &outlen), SASL_OK);

    // No output from the mechanism: one final empty message.
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(outlen, 0u);
    EXPECT_EQ(velkor::results(conn_).maxoutbuf, 777u);
    const void *user = nullptr;
    ASSERT_EQ(sasl_getprop(conn_, SASL_USERNAME, &user), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(user), "alice");

    // Completed: further steps are refused without touching the last error.
    conn_->error_code = SASL_OK;
    EXPECT_EQ(sasl_client_step(conn_, "ok", 2, nullptr, &out, &outlen), SASL_FAIL);
    EXPECT_EQ(conn_->error_code, SASL_OK);
    EXPECT_TRUE(log_.contains("attempting client step after doneflag"));
}

// With SASL_SERVER_SEND_LAST a null output is passed on as it is and means there is nothing to
// send. Without the flag, as in ExchangeRunsToCompletion, the same ending is turned into an empty
// message.
TEST_F(Client, ServerSendLastKeepsOutputNone) {
    ASSERT_EQ(init("AAA,0,0,0,none,done"), SASL_OK);
    ASSERT_EQ(connect({}, SASL_SERVER_SEND_LAST), SASL_OK);
    const char *out = "junk";
    unsigned outlen = 5;
    ASSERT_EQ(sasl_client_start(conn_, "AAA", nullptr, &out, &outlen, nullptr), SASL_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outlen, 0u);
}

TEST_F(Client, CompletionWithoutIdentitiesIsAProtocolError) {
    ASSERT_EQ(init("AAA,0,0,0,none,nocanon"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    const char *out = nullptr;
    unsigned outlen = 0;
    // The mechanism itself reports success here; the library turns that into an error because no
    // user identities were set.
    EXPECT_EQ(sasl_client_start(conn_, "AAA", nullptr, &out, &outlen, nullptr), SASL_BADPROT);
    EXPECT_EQ(conn_->error_code, SASL_BADPROT);
    EXPECT_NE(detail().find("mech did not call canon_user for both authzid and authid"),
              std::string::npos)
        << detail();
}

TEST_F(Client, MechanismNewFailureIsReturned) {
    ASSERT_EQ(init("AAA,0,0,0,none,newfail"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    const char *out = nullptr;
    unsigned outlen = 0;
    // The mechanism's own error code comes back unchanged and is also recorded on the connection.
    EXPECT_EQ(sasl_client_start(conn_, "AAA", nullptr, &out, &outlen, nullptr), SASL_NOMEM);
    EXPECT_EQ(conn_->error_code, SASL_NOMEM);
}

TEST_F(Client, StepGuards) {
    ASSERT_EQ(init("AAA,0,0,0,none,reply"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    const char *out = nullptr;
    unsigned outlen = 0;
    // No mechanism chosen yet.
    EXPECT_EQ(sasl_client_step(conn_, nullptr, 0, nullptr, &out, &outlen), SASL_BADPARAM);
    ASSERT_EQ(sasl_client_start(conn_, "AAA", nullptr, &out, &outlen, nullptr), SASL_CONTINUE);
    // A null input with a length of 3 contradicts itself and is refused. A null input with length
    // 0, as in the call above, is not wrong in itself; that one failed for lack of a mechanism.
    EXPECT_EQ(sasl_client_step(conn_, nullptr, 3, nullptr, &out, &outlen), SASL_BADPARAM);
    EXPECT_NE(detail().find("Parameter error in client near line"), std::string::npos);
    // A second start on the unfinished exchange begins a fresh one.
    EXPECT_EQ(sasl_client_start(conn_, "AAA", nullptr, &out, &outlen, nullptr), SASL_CONTINUE);
    // The earlier exchange had already sent its greeting. This answer shows that the second start
    // went through the greeting again and left the new exchange ready for server data.
    ASSERT_EQ(sasl_client_step(conn_, "zz", 2, nullptr, &out, &outlen), SASL_CONTINUE);
    EXPECT_EQ(std::string(out, outlen), "got:zz");
}

// ---- interaction ----

TEST_F(Client, InteractionRoundTrip) {
    ASSERT_EQ(init("ASK,0,0,0,default,ask"), SASL_OK);
    // Neither record has a function, so both values have to be asked for through the interaction
    // array.
    ASSERT_EQ(connect({{SASL_CB_AUTHNAME, nullptr, nullptr}, {SASL_CB_PASS, nullptr, nullptr}}),
              SASL_OK);
    sasl_interact_t *need = nullptr;
    const char *out = nullptr;
    unsigned outlen = 0;
    const char *mech = nullptr;
    ASSERT_EQ(sasl_client_start(conn_, "ASK", &need, &out, &outlen, &mech), SASL_INTERACT);
    EXPECT_EQ(conn_->error_code, SASL_OK);  // nothing recorded
    ASSERT_NE(need, nullptr);
    EXPECT_EQ(need[0].id, SASL_CB_AUTHNAME);
    EXPECT_STREQ(need[0].prompt, "Authentication name: ");
    EXPECT_EQ(need[1].id, SASL_CB_PASS);
    EXPECT_EQ(need[2].id, SASL_CB_LIST_END);

    const char name[] = "bob";
    const char pass[] = "s3cret";
    // The array refers to the caller's buffers, which must stay valid until the next start has
    // read them. The lengths leave out the terminating zero.
    need[0].result = name;
    need[0].len = 3;
    need[1].result = pass;
    need[1].len = 6;
    ClientMechsCounts before = counts();
    // Continuing after SASL_INTERACT means calling start again, not step. The mechanism was
    // settled the first time, so the list passed now is not looked at.
    ASSERT_EQ(sasl_client_start(conn_, "ignored now", &need, &out, &outlen, &mech), SASL_OK);
    EXPECT_EQ(counts().mech_new, before.mech_new);  // the first choice stays
    EXPECT_EQ(need, nullptr);                       // the mechanism released the array
    // The length is spelled out because the text holds a zero byte: 3 for the name, 1 for the
    // separator and 6 for the password make 10.
    EXPECT_EQ(std::string(out, outlen), std::string("bob\0s3cret", 10));
    const void *user = nullptr;
    ASSERT_EQ(sasl_getprop(conn_, SASL_USERNAME, &user), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(user), "bob");
}

TEST_F(Client, CallbacksAnswerWithoutInteraction) {
    ASSERT_EQ(init("ASK,0,0,0,default,ask"), SASL_OK);
    // The secret's text follows its length inside the same block, so the block needs room beyond
    // the struct itself and the struct's alignment.
    alignas(sasl_secret_t) unsigned char block[sizeof(sasl_secret_t) + 8] = {};
    g_password = reinterpret_cast<sasl_secret_t *>(block);
    g_password->len = 2;
    // Copies three bytes, the text and its terminator, although the length above counts only two.
    std::memcpy(g_password->data, "pw", 3);
    ASSERT_EQ(connect({{SASL_CB_AUTHNAME, cb(answer_authname), const_cast<char *>("carol")},
                       {SASL_CB_PASS, cb(answer_password), nullptr}}),
              SASL_OK);
    sasl_interact_t *need = nullptr;
    const char *out = nullptr;
    unsigned outlen = 0;
    ASSERT_EQ(sasl_client_start(conn_, "ASK", &need, &out, &outlen, nullptr), SASL_OK);
    EXPECT_EQ(need, nullptr);
    EXPECT_EQ(std::string(out, outlen), std::string("carol\0pw", 8));
    // The block it points to ends with this test.
    g_password = nullptr;
}

TEST_F(Client, BuiltInExternalCompletesInOneStep) {
    std::filesystem::remove(plugin_path_);
    ASSERT_EQ(init(""), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_client_start(conn_, "EXTERNAL", nullptr, &out, &outlen, nullptr),
              SASL_NOMECH);  // no external identity on this connection
    sasl_dispose(&conn_);

    ASSERT_EQ(connect(), SASL_OK);
    ASSERT_EQ(sasl_setprop(conn_, SASL_AUTH_EXTERNAL, "ext-user"), SASL_OK);
    const char *mech = nullptr;
    // PLAIN is not registered and is simply passed over. No authorization id was supplied, so the
    // message is empty but not null, and the user name falls back to the external identity.
    ASSERT_EQ(sasl_client_start(conn_, "PLAIN EXTERNAL", nullptr, &out, &outlen, &mech), SASL_OK);
    EXPECT_STREQ(mech, "EXTERNAL");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(outlen, 0u);
    const void *user = nullptr;
    ASSERT_EQ(sasl_getprop(conn_, SASL_USERNAME, &user), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(user), "ext-user");
}

// Short ids go out from the mechanism's context, longer ones from a buffer
// of their own: the boundary and a long one.
TEST_F(Client, BuiltInExternalSendsTheAuthorizationIdOfAnyLength) {
    std::filesystem::remove(plugin_path_);
    ASSERT_EQ(init(""), SASL_OK);
    for (size_t n : {1, 63, 64, 200}) {
        // The string's own buffer is the callback's context, so it must outlive the connection,
        // which is disposed of at the end of each round.
        std::string id(n, 'z');
        ASSERT_EQ(connect({{SASL_CB_USER, cb(answer_authname), id.data()}}), SASL_OK);
        ASSERT_EQ(sasl_setprop(conn_, SASL_AUTH_EXTERNAL, "ext-user"), SASL_OK);
        const char *out = nullptr;
        unsigned outlen = 0;
        ASSERT_EQ(sasl_client_start(conn_, "EXTERNAL", nullptr, &out, &outlen, nullptr), SASL_OK)
            << n;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, outlen), id);
        // The byte after the reported length must be zero as well, for callers that treat the
        // output as a C string.
        EXPECT_EQ(out[outlen], '\0');
        const void *user = nullptr;
        ASSERT_EQ(sasl_getprop(conn_, SASL_USERNAME, &user), SASL_OK);
        // The requested id becomes the user name, not the external identity that was used to log
        // in.
        EXPECT_EQ(static_cast<const char *>(user), id);
        sasl_dispose(&conn_);
    }
}

// ---- listing ----

TEST_F(Client, ListingInRegistryOrder) {
    // AAA and BBB carry 0x08, which is SASL_SEC_FORWARD_SECRECY. CCC lacks both that flag and a
    // password callback, so neither of the two listings shows it.
    ASSERT_EQ(init("AAA,0,0x08,0,none,done;BBB,0,0x08,0,none,done;CCC,0,0,0,default,done"),
              SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    set_security(0, SASL_SEC_FORWARD_SECRECY);  // EXTERNAL lacks it
    const char *result = nullptr;
    unsigned len = 0;
    int count = 0;
    ASSERT_EQ(sasl_listmech(conn_, "ignored user", "(", "|", ")", &result, &len, &count), SASL_OK);
    EXPECT_STREQ(result, "(BBB|AAA)");
    EXPECT_EQ(len, 9u);
    EXPECT_EQ(count, 2);

    set_security(0, 0);
    // Null for prefix, separator and suffix gives no prefix, a single blank and no suffix. Length
    // and count may be null when the caller does not need them.
    ASSERT_EQ(_sasl_client_listmech(conn_, nullptr, nullptr, nullptr, &result, nullptr, nullptr),
              SASL_OK);
    EXPECT_STREQ(result, "BBB AAA EXTERNAL");  // CCC lacks its password callback
}

TEST_F(Client, ListingHasNoExternalRelief) {
    ASSERT_EQ(init("AAA,256,0,0,none,done"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    set_security(0, SASL_SEC_NOPLAINTEXT);
    sasl_ssf_t ext = 56;
    ASSERT_EQ(sasl_setprop(conn_, SASL_SSF_EXTERNAL, &ext), SASL_OK);
    const char *result = nullptr;
    int count = -1;
    ASSERT_EQ(_sasl_client_listmech(conn_, "[", ",", "]", &result, nullptr, &count), SASL_OK);
    // AAA is left out although the external layer would let it be chosen. EXTERNAL is listed even
    // though this connection has no external identity, so a listed mechanism can still be refused
    // at start.
    EXPECT_STREQ(result, "[EXTERNAL]");
    EXPECT_EQ(count, 1);
    // ... while the choice may still take it.
    EXPECT_EQ(sasl_client_start(conn_, "AAA", nullptr, nullptr, nullptr, nullptr), SASL_CONTINUE);
}

TEST_F(Client, ListingErrors) {
    ASSERT_EQ(init("AAA,0,0,0,none,done"), SASL_OK);
    ASSERT_EQ(connect(), SASL_OK);
    EXPECT_EQ(_sasl_client_listmech(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              SASL_BADPARAM);
    // The place for the result is the one output that must be given.
    EXPECT_EQ(_sasl_client_listmech(conn_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              SASL_BADPARAM);
    EXPECT_NE(detail().find("Parameter error in client"), std::string::npos);

    // Nothing registered: an internal report.
    client_mech_entries saved{};
    // Swaps the entries out to leave an existing but empty registry. They are swapped back below
    // so that cleanup finds and releases them.
    g_client_mechlist->mechs.swap(saved);
    const char *result = nullptr;
    EXPECT_EQ(_sasl_client_listmech(conn_, nullptr, nullptr, nullptr, &result, nullptr, nullptr),
              SASL_NOMECH);
    EXPECT_NE(detail().find("Internal Error"), std::string::npos) << detail();
    g_client_mechlist->mechs.swap(saved);
}

// ---- allocation failures ----

TEST_F(Client, EveryAllocationFailureIsReported) {
    bool completed = false;
    // Each round runs the whole life of a client with the n-th allocation failing, starting at the
    // first. The sweep stops at the first round that needs fewer than n allocations, as by then
    // every one of them has been failed once.
    for (long n = 1; n < 400 && !completed; ++n) {
        // Installed before init, so that the library's first allocation is already counted.
        FailingAllocator::install(n);
        setenv("VELKOR_TEST_CLIENT_MECHS", "AAA,0,0,0,none,reply", 1);
        int r = sasl_client_init(nullptr);
        sasl_conn_t *c = nullptr;
        if (r == SASL_OK) r = sasl_client_new("imap", "h", nullptr, nullptr, nullptr, 0, &c);
        if (r == SASL_OK) {
            EXPECT_NE(c, nullptr);
        }
        const char *out = nullptr;
        unsigned outlen = 0;
        if (r == SASL_OK) r = sasl_client_start(c, "AAA", nullptr, &out, &outlen, nullptr);
        // The start sends the greeting and leaves the exchange open; "ok" then completes it, so
        // the step is part of the sweep too.
        if (r == SASL_CONTINUE) r = sasl_client_step(c, "ok", 2, nullptr, &out, &outlen);
        const char *list = nullptr;
        if (r == SASL_OK) r = _sasl_client_listmech(c, "<", ",", ">", &list, nullptr, nullptr);
        if (r == SASL_OK) {
            // A round can succeed although an allocation failed, if the library coped with the
            // loss. Only a count below n shows that nothing was failed.
            completed = FailingAllocator::calls() < n;  // no allocation was failed
            // Only a failed registration of the built-in half may drop EXTERNAL.
            if (completed) {
                EXPECT_STREQ(list, "<AAA,EXTERNAL>");
            } else {
                EXPECT_TRUE(std::string(list) == "<AAA,EXTERNAL>" || std::string(list) == "<AAA>")
                    << list;
            }
        } else {
            // SASL errors are negative, while SASL_CONTINUE and SASL_INTERACT are positive. A
            // failed allocation must therefore end in a real error and not in a half-finished
            // exchange.
            EXPECT_LT(r, 0) << "allocation " << n;
        }
        if (c) sasl_dispose(&c);
        while (g_lib.client_cleanup_hook) sasl_done();
        sasl_done();
        // Checked only after the connection and the library are gone, when nothing should still be
        // held. The allocator stays installed until then so that the releases are counted too.
        EXPECT_EQ(FailingAllocator::outstanding(), 0) << "allocation " << n;
        FailingAllocator::uninstall();
    }
    // Fails if the limit of the loop was reached before a clean round, which would mean that some
    // allocations were never tried.
    EXPECT_TRUE(completed);
}

}  // namespace
