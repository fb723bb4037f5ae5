// SPDX-License-Identifier: MIT
// User-name canonicalisation and the property-store registry, on server and
// client connections built by hand: the canonicaliser registry, the built-in
// "INTERNAL" canonicaliser, the application callback, the "canon_user_plugin"
// and "auxprop_plugin" options, sasl_auxprop_request and a dlopen'ed store.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal/client.h"
#include "internal/conn.h"
#include "internal/stores.h"
#include "internal/server.h"
#include "internal/utils_table.h"
#include "support/support.h"

using velkor_test::FailingAllocator;
using velkor_test::LogCapture;

namespace {

// Handed to each connection and utilities table built here. It has no callback list of its own, so
// the callbacks a TestConn installs are the ones in play.
sasl_global_callbacks_t g_global = {nullptr, "canontest"};

// Options answered by the connection's option callback.
using Options = std::map<std::string, std::string>;

// The context is the address of a TestConn's options map. A key that is absent answers SASL_FAIL,
// which the library takes as an unset option, while a key holding an empty string is still found;
// the "empty_value" case depends on that difference. The result points into the map's own string,
// so an entry must not be erased while the library may hold the pointer.
int options_cb(void *context, const char *, const char *option, const char **result,
               unsigned *len) noexcept {
    auto *opts = static_cast<Options *>(context);
    auto it = opts->find(option);
    if (it == opts->end()) return SASL_FAIL;
    *result = it->second.c_str();
    if (len) *len = static_cast<unsigned>(it->second.size());
    return SASL_OK;
}

// Callback records store one generic function type, so the compiler no longer checks the
// signature. The function passed in must have exactly the type the library casts back to for that
// callback id, or the call is undefined.
template <typename F>
sasl_callback_ft as_proc(F *f) {
    return reinterpret_cast<sasl_callback_ft>(f);
}

// A server or client connection as the sides build them: common part
// initialised, its own utilities table, parameters and (server) property context.
class TestConn {
  public:
    // Builds the callback list first, then the connection, then its utilities table, then the
    // parameters that point at that table. Failures are reported with EXPECT because gtest's
    // ASSERT macros return from the function and cannot be used in a constructor. The realm
    // matters for servers only: a client given one ignores it.
    TestConn(int type, const char *realm, std::vector<sasl_callback_t> extra = {}) {
        // The option callback gets the map's address, not its contents, so tests can add options
        // after construction and they are seen at the next query.
        callbacks_ = {{SASL_CB_GETOPT, as_proc(&options_cb), &options}, log.record()};
        for (auto &cb : extra) callbacks_.push_back(cb);
        // The end marker has to be in place before data() is passed on below; a later push_back
        // could also move the array and leave the connection with a stale pointer.
        callbacks_.push_back({SASL_CB_LIST_END, nullptr, nullptr});
        if (type == SASL_CONN_SERVER) {
            // Zeroed memory makes each field not set here start as null, which the tests rely on
            // when they expect names to be null after a failure. The block comes from the
            // library's allocator and must go back through mem_free.
            auto *s = velkor::alloc_zeroed<sasl_server_conn_t>();
            s->type = SASL_CONN_SERVER;
            conn_ = s;
        } else {
            auto *c = velkor::alloc_zeroed<sasl_client_conn_t>();
            c->type = SASL_CONN_CLIENT;
            // Client parameters are a separate block that this class owns and frees, whereas a
            // server's are reached through sparams().
            c->cparams = velkor::alloc_zeroed<sasl_client_params_t>();
            conn_ = c;
        }
        const sasl_side_ops *side = type == SASL_CONN_SERVER ? &g_server_side : &g_client_side;
        EXPECT_EQ(_sasl_conn_init(conn_, "imap", 0, type, side, "host.example.org", nullptr,
                                  nullptr, callbacks_.data(), &g_global),
                  SASL_OK);
        utils_ = _sasl_alloc_utils(conn_, &g_global);
        EXPECT_NE(utils_, nullptr);
        if (auto *s = server_conn(conn_)) {
            s->sparams()->utils = utils_;
            // Lookups write into this property context, and sasl_auxprop_request records the
            // wanted names in it. A client gets none.
            s->sparams()->propctx = prop_new(0);
            s->sparams()->canon_user = &_sasl_canon_user;
            if (realm) {
                // The copy includes the terminator while urlen does not: "example.org" takes 12
                // bytes and gives urlen 11. The parameters share the connection's pointer, so the
                // string is freed once, through user_realm.
                size_t n = std::strlen(realm);
                s->user_realm = static_cast<char *>(velkor::mem_alloc(n + 1));
                std::memcpy(s->user_realm, realm, n + 1);
                s->sparams()->user_realm = s->user_realm;
                s->sparams()->urlen = static_cast<unsigned>(n);
            }
        } else {
            client_conn(conn_)->cparams->utils = utils_;
            client_conn(conn_)->cparams->canon_user = &_sasl_canon_user;
        }
    }
    // Releases what the constructor attached by hand before the library disposes of the
    // connection's own contents. The connection block goes last, since the earlier steps still
    // reach their data through it.
    ~TestConn() {
        if (auto *s = server_conn(conn_)) {
            prop_dispose(&s->sparams()->propctx);
            velkor::mem_free(s->user_realm);
        } else if (auto *c = client_conn(conn_)) {
            velkor::mem_free(c->cparams);
        }
        _sasl_free_utils(&utils_);
        _sasl_conn_dispose(conn_);
        velkor::mem_free(conn_);
    }
    // The callback list holds the addresses of this object's own options and log members, so a
    // copy would answer from the original and both would free the same connection.
    TestConn(const TestConn &) = delete;
    TestConn &operator=(const TestConn &) = delete;

    sasl_conn_t *get() const { return conn_; }
    operator sasl_conn_t *() const { return conn_; }
    // For server connections only; server_conn gives null for a client, and this dereferences it
    // without a check.
    sasl_server_params_t *sparams() const { return server_conn(conn_)->sparams(); }
    // The connection's results record, made when first asked for.
    sasl_out_params_t *results() const { return velkor::results_for_write(conn_); }
    propctx *props() const { return sparams()->propctx; }
    // A connection without an error buffer reads as an empty string, because std::string must not
    // be built from null.
    std::string detail() const { return conn_->error_buf ? conn_->error_buf : ""; }

    Options options;
    LogCapture log;

  private:
    std::vector<sasl_callback_t> callbacks_;
    sasl_conn_t *conn_ = nullptr;
    sasl_utils_t *utils_ = nullptr;
};

// ---- recording property stores, chosen by registration name ----

std::vector<std::string> g_calls;  // "tag:user:flags" per lookup
std::vector<std::string> g_frees;  // tag per free

// The name is taken by length, not up to a terminator, so a caller may pass part of a longer
// string: "carol" with length 3 is recorded as "alpha:car:0" for the store tagged alpha.
void rec_lookup(void *glob, sasl_server_params_t *sparams, unsigned flags, const char *user,
                unsigned ulen) noexcept {
    EXPECT_NE(sparams, nullptr);
    g_calls.push_back(std::string(static_cast<const char *>(glob)) + ":" + std::string(user, ulen) +
                      ":" + std::to_string(flags));
}
// Appending the tag lets tests check both which stores were released and in what order.
void rec_free(void *glob, const sasl_utils_t *) noexcept {
    g_frees.push_back(static_cast<const char *>(glob));
}

// These records have static storage because a store's init function hands out their address and
// the registry goes on using it. The context string is the tag that shows up in g_calls and
// g_frees; the last field is the name the "auxprop_plugin" option is matched against.
sasl_auxprop_plug_t g_alpha = {0, 0, const_cast<char *>("alpha"), rec_free, rec_lookup, "alpha"};
// The capital letter makes the record name differ from both the tag and the registration name, so
// the "bEtA" case shows that matching ignores case.
sasl_auxprop_plug_t g_beta = {0, 0, const_cast<char *>("beta"), rec_free, rec_lookup, "Beta"};
// Without a name it is reached only when no option is set, even if the option says "anon". Without
// a free function it must be passed over when the registry is emptied.
sasl_auxprop_plug_t g_anon = {0, 0, const_cast<char *>("anon"), nullptr, rec_lookup, nullptr};
// Having no lookup function makes registration refuse it with SASL_BADPROT, yet its free function
// is present so a test can see that a refused store is still released.
sasl_auxprop_plug_t g_nolookup = {0, 0, const_cast<char *>("nolookup"), rec_free, nullptr, "x"};

int g_offered_version = 0;
std::string g_init_name;

// Chooses the record from the registration name, so one function can stand for several stores. Any
// other name returns SASL_BADVERS, which lets RegistrationResults check that an init function's
// own error reaches the caller unchanged.
int store_init(const sasl_utils_t *, int max_version, int *out_version, sasl_auxprop_plug_t **plug,
               const char *plugname) noexcept {
    g_offered_version = max_version;
    // A null name is replaced before it is stored, since assigning null to a std::string is
    // undefined.
    g_init_name = plugname ? plugname : "(null)";
    *out_version = 99;  // not checked by the library
    std::string name = g_init_name;
    if (name == "alpha")
        *plug = &g_alpha;
    else if (name == "beta")
        *plug = &g_beta;
    else if (name == "anon")
        *plug = &g_anon;
    else if (name == "nolookup")
        *plug = &g_nolookup;
    else
        return SASL_BADVERS;
    return SASL_OK;
}

// Every test starts with empty registries plus "INTERNAL", and leaves them empty.
class Registries : public ::testing::Test {
  protected:
    // The registries and the recording vectors are process-wide, so anything left by an earlier
    // test would appear in this one's expected calls. "INTERNAL" goes in first, which makes each
    // canonicaliser a test adds newer than it.
    void SetUp() override {
        g_calls.clear();
        g_frees.clear();
        ASSERT_EQ(sasl_canonuser_add_plugin("INTERNAL", internal_canonuser_init), SASL_OK);
    }
    // Runs even when the test has already emptied a registry itself; a second free finds nothing
    // to release, as FreeReleasesEveryStoreOnce checks.
    void TearDown() override {
        _sasl_auxprop_free();
        _sasl_canonuser_free();
    }
    // The order of the names matters, because lookups without an option go from the newest
    // registration to the oldest. A failed ASSERT leaves only this helper, and the calling test
    // carries on.
    void add_stores(std::initializer_list<const char *> names) {
        for (const char *n : names) ASSERT_EQ(sasl_auxprop_add_plugin(n, store_init), SASL_OK) << n;
    }
};

// ---- property-store registry ----

using AuxpropRegistry = Registries;

// Covers the result codes of registration and, at the end, that failed attempts leave nothing
// behind.
TEST_F(AuxpropRegistry, RegistrationResults) {
    EXPECT_EQ(sasl_auxprop_add_plugin("alpha", store_init), SASL_OK);
    EXPECT_EQ(g_offered_version, SASL_AUXPROP_PLUG_VERSION);
    EXPECT_EQ(g_init_name, "alpha");
    EXPECT_EQ(sasl_auxprop_add_plugin("unknown", store_init), SASL_BADVERS);
    EXPECT_EQ(sasl_auxprop_add_plugin("nolookup", store_init), SASL_BADPROT);
    EXPECT_EQ(g_frees, (std::vector<std::string>{"nolookup"}));  // refused store released
    EXPECT_EQ(sasl_auxprop_add_plugin("x", nullptr), SASL_BADPARAM);

    TestConn conn(SASL_CONN_SERVER, nullptr);
    // No option is set, so each registered store would be asked. A single call to alpha shows that
    // neither "unknown" nor "nolookup" entered the registry.
    _sasl_auxprop_lookup(conn.sparams(), 0, "u", 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"alpha:u:0"}));
}

TEST_F(AuxpropRegistry, NoOptionAsksEveryStoreNewestFirst) {
    add_stores({"alpha", "beta", "anon"});
    TestConn conn(SASL_CONN_SERVER, nullptr);
    // Length 3 cuts "carol" to "car", and the AUTHZID flag is recorded as 2, so the expected
    // strings also prove that length and flags reach the stores unaltered.
    _sasl_auxprop_lookup(conn.sparams(), SASL_AUXPROP_AUTHZID, "carol", 3);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"anon:car:2", "beta:car:2", "alpha:car:2"}));
    EXPECT_FALSE(conn.log.contains("could not find auxprop plugin"));
}

struct OptionCase {
    const char *label;
    const char *option;
    // Expected g_calls entries in order. An empty list also means the "could not find" message
    // must be logged.
    std::vector<std::string> calls;
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.label; }

class AuxpropOption : public Registries, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(AuxpropOption, CallsNamedStoresInOrder) {
    const OptionCase &tc = GetParam();
    add_stores({"alpha", "beta", "anon"});
    TestConn conn(SASL_CONN_SERVER, nullptr);
    conn.options["auxprop_plugin"] = tc.option;
    _sasl_auxprop_lookup(conn.sparams(), 0, "bob", 3);
    EXPECT_EQ(g_calls, tc.calls);
    // The message quotes the option value exactly as set, blanks included. It appears only when
    // not one word matched: for "zeta beta omega" beta is found, so the two unknown words go
    // unreported.
    bool logged = false;
    for (auto &e : conn.log.entries) {
        if (e.message ==
            std::string("could not find auxprop plugin, was searching for '") + tc.option + "'") {
            logged = true;
            EXPECT_EQ(e.level, SASL_LOG_DEBUG);
        }
    }
    EXPECT_EQ(logged, tc.calls.empty());
}

// The value is split at blanks and tabs and each word is compared without regard to case. Repeats
// are not merged, so "alpha alpha" asks the store twice. An empty value counts as a set option
// that names no store, unlike an unset option, which asks them all.
const OptionCase kOptionCases[] = {
    {"mixed_case_and_blanks", "  bEtA \t ALPHA  ", {"beta:bob:0", "alpha:bob:0"}},
    {"named_twice", "alpha alpha", {"alpha:bob:0", "alpha:bob:0"}},
    {"unknown_words", "nothing here", {}},
    {"empty_value", "", {}},
    {"nameless_store_never_matches", "anon", {}},
    {"known_among_unknown", "zeta beta omega", {"beta:bob:0"}},
};

// The label becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AuxpropOption, ::testing::ValuesIn(kOptionCases),
                         [](const auto &tp) { return std::string(tp.param.label); });

// With no option set, the message shows "[all]" in the place where the option's value would stand.
TEST_F(AuxpropRegistry, NoStoresLogsAll) {
    TestConn conn(SASL_CONN_SERVER, nullptr);
    _sasl_auxprop_lookup(conn.sparams(), 0, "bob", 3);
    EXPECT_TRUE(conn.log.contains("could not find auxprop plugin, was searching for '[all]'"));
    _sasl_auxprop_lookup(nullptr, 0, "bob", 3);  // tolerated
}

// Stores are released newest first: registered as alpha, anon, beta, they come back as beta,
// alpha. The unchanged count after the second call and the silent lookup show that the registry
// really was emptied.
TEST_F(AuxpropRegistry, FreeReleasesEveryStoreOnce) {
    add_stores({"alpha", "anon", "beta"});
    _sasl_auxprop_free();
    EXPECT_EQ(g_frees, (std::vector<std::string>{"beta", "alpha"}));  // anon has no free
    _sasl_auxprop_free();
    EXPECT_EQ(g_frees.size(), 2u);
    TestConn conn(SASL_CONN_SERVER, nullptr);
    _sasl_auxprop_lookup(conn.sparams(), 0, "bob", 3);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(AuxpropRegistry, LoadedStoreFillsTheContext) {
    std::string path = std::string(VELKOR_TEST_PLUGIN_DIR) + "/libauxprop_store.so";
    // RTLD_NOW resolves symbols at load time, so an unresolved function fails here with a readable
    // dlerror rather than in the middle of a lookup.
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto *init = reinterpret_cast<sasl_auxprop_init_t *>(dlsym(lib, "sasl_auxprop_plug_init"));
    ASSERT_NE(init, nullptr);
    // The store keeps its state through the global utilities table.
    bool own_global = !g_lib.global_utils;
    // Created only if nobody has done so already, and own_global remembers that, so the cleanup
    // below frees the table only when this test made it.
    if (own_global) g_lib.global_utils = _sasl_alloc_utils(nullptr, &g_global);
    ASSERT_EQ(sasl_auxprop_add_plugin("auxprop_store", init), SASL_OK);

    TestConn conn(SASL_CONN_SERVER, "example.org");
    // Selects the store by its record name, "TestStore" in the recorded calls, again ignoring
    // case; the name it was registered under is "auxprop_store".
    conn.options["auxprop_plugin"] = "teststore";
    // The store reads its data through the connection's options, under a key made of its name, the
    // qualified user and the property. The user part must therefore match the canonical name,
    // realm included.
    conn.options["teststore:bob@example.org:userPassword"] = "hunter2";
    const char *names[] = {"*userPassword", "store.calls", "other", nullptr};
    // The names have to be requested before canonicalisation, because that is what triggers the
    // lookup and the store fills in properties already asked for.
    ASSERT_EQ(sasl_auxprop_request(conn, names), SASL_OK);

    sasl_out_params_t *op = conn.results();
    // Setting both flags causes two lookups for the same name, so "store.calls" gets two values:
    // flags 0 for the authentication name as call 1, then flags 2 for the authorisation name as
    // call 2.
    ASSERT_EQ(_sasl_canon_user(conn, "bob", 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, op), SASL_OK);
    const char *want[] = {"*userPassword", "store.calls", "other", nullptr};
    propval vals[3];
    ASSERT_EQ(prop_getnames(conn.props(), want, vals), 3);
    ASSERT_EQ(vals[0].nvalues, 1u);
    EXPECT_STREQ(vals[0].values[0], "hunter2");
    ASSERT_EQ(vals[1].nvalues, 2u);
    EXPECT_STREQ(vals[1].values[0], "TestStore:bob@example.org:0:1");
    EXPECT_STREQ(vals[1].values[1], "TestStore:bob@example.org:2:2");
    // A property that was requested but that the store does not know stays in the context with
    // null values, and still counts towards the 3 returned by prop_getnames.
    EXPECT_EQ(vals[2].values, nullptr);

    // The order is fixed: the store's free code lives in the library and its state depends on the
    // utilities table, so the registry is emptied first, then the table freed, then the library
    // unloaded. TearDown then finds no store that points into unloaded code.
    _sasl_auxprop_free();
    if (own_global) _sasl_free_utils(&g_lib.global_utils);
    dlclose(lib);
}

// ---- sasl_auxprop_request and sasl_auxprop_getctx ----

using AuxpropRequest = Registries;

// A null connection and a client are both refused, but only the client has somewhere to record the
// error.
TEST_F(AuxpropRequest, ServerConnectionsOnly) {
    const char *names[] = {"a", "b", nullptr};
    EXPECT_EQ(sasl_auxprop_request(nullptr, names), SASL_BADPARAM);
    EXPECT_EQ(sasl_auxprop_getctx(nullptr), nullptr);

    TestConn client(SASL_CONN_CLIENT, nullptr);
    EXPECT_EQ(sasl_auxprop_request(client, names), SASL_BADPARAM);
    EXPECT_EQ(client.get()->error_code, SASL_BADPARAM);
    // The text is compared whole, number included, so it is a fixed part of the expected behaviour
    // and not a reference to keep in step with the source.
    EXPECT_EQ(client.detail(), "Parameter error in auxprop near line 764");
    EXPECT_TRUE(client.log.entries.empty());  // recorded silently
    EXPECT_EQ(sasl_auxprop_getctx(client), nullptr);

    TestConn server(SASL_CONN_SERVER, nullptr);
    EXPECT_EQ(sasl_auxprop_getctx(server), server.props());
    ASSERT_EQ(sasl_auxprop_request(server, names), SASL_OK);
    ASSERT_NE(prop_get(server.props()), nullptr);
    EXPECT_STREQ(prop_get(server.props())[1].name, "b");
    ASSERT_EQ(prop_set(server.props(), "a", "v", 0), SASL_OK);
    // A null list clears the earlier request: the first entry's name becomes null, and setting
    // "a", which worked just above, is now refused because the name is no longer known.
    EXPECT_EQ(sasl_auxprop_request(server, nullptr), SASL_OK);
    EXPECT_EQ(prop_get(server.props())[0].name, nullptr);
    EXPECT_EQ(prop_set(server.props(), "a", "v", 0), SASL_BADPARAM);
}

// ---- canonicalisation through INTERNAL, table-driven ----

struct CanonCase {
    const char *label;
    int type;
    // Null means no realm. The pointer is kept as given, so the string behind it must outlive the
    // table.
    const char *realm;
    std::string input;
    unsigned ulen;  // 0: the whole input
    unsigned flags;
    int result;
    // Compared only when the result is SASL_OK; failing cases leave it empty.
    std::string output;
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const CanonCase &c, std::ostream *os) { *os << c.label; }

class CanonInternal : public Registries, public ::testing::WithParamInterface<CanonCase> {};

TEST_P(CanonInternal, Canonicalises) {
    const CanonCase &tc = GetParam();
    TestConn conn(tc.type, tc.realm);
    sasl_out_params_t *op = conn.results();
    int r = _sasl_canon_user(conn, tc.input.c_str(), tc.ulen, tc.flags, op);
    EXPECT_EQ(r, tc.result);
    // Without the AUTHID flag the name lands in user and ulen, otherwise in authid and alen. No
    // case in the table sets both flags; BothFlagsFillBothBuffers covers that.
    bool authz_only = !(tc.flags & SASL_CU_AUTHID);
    const char *got = authz_only ? op->user : op->authid;
    unsigned got_len = authz_only ? op->ulen : op->alen;
    if (tc.result == SASL_OK) {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), tc.output);
        EXPECT_EQ(got_len, tc.output.size());
    } else {
        // The connection is new for each case, so null here means the failed call stored nothing
        // for either role.
        EXPECT_EQ(op->user, nullptr);
        EXPECT_EQ(op->authid, nullptr);
    }
    // In this table SASL_FAIL comes only from names with nothing left after trimming, and an empty
    // name gets the same text as one made of white space.
    if (tc.result == SASL_FAIL) {
        EXPECT_EQ(conn.detail(), "All-whitespace username.");
    }
}

const std::string k256(256, 'u');
const std::string kRealm11 = "example.org";
// The table below keeps raw c_str() pointers to the realm strings. Objects in one source file are
// initialised in order of definition, so these must stay above it.
const std::string kRealm256(256, 'd');
const std::string kRealm257(257, 'd');

// Trimming comes before measuring and the realm after it: two blanks, 256 characters and two
// blanks make 260 bytes of input and still pass, while 257 characters without blanks give
// SASL_BUFOVER. The realm has its own limit of 256, so the longest result is 256 + 1 + 256 = 513
// characters. A name that already contains "@" gets no realm.
const CanonCase kCanonCases[] = {
    {"realm_qualifies", SASL_CONN_SERVER, "example.org", "bob", 0, SASL_CU_AUTHID, SASL_OK,
     "bob@example.org"},
    {"trims_blanks_and_tabs", SASL_CONN_SERVER, "example.org", " \t bob\t ", 0, SASL_CU_AUTHID,
     SASL_OK, "bob@example.org"},
    {"inner_space_kept", SASL_CONN_SERVER, "example.org", " b o b ", 0, SASL_CU_AUTHID, SASL_OK,
     "b o b@example.org"},
    {"trailing_blank_only", SASL_CONN_SERVER, "example.org", "bob ", 0, SASL_CU_AUTHID, SASL_OK,
     "bob@example.org"},
    {"leading_blank_only", SASL_CONN_CLIENT, nullptr, "\tbob", 0, SASL_CU_AUTHID, SASL_OK, "bob"},
    {"at_sign_not_qualified", SASL_CONN_SERVER, "example.org", " bob@other.org ", 0, SASL_CU_AUTHID,
     SASL_OK, "bob@other.org"},
    {"client_never_qualified", SASL_CONN_CLIENT, nullptr, "  bob ", 0, SASL_CU_AUTHID, SASL_OK,
     "bob"},
    {"server_without_realm", SASL_CONN_SERVER, nullptr, "bob", 0, SASL_CU_AUTHID, SASL_OK, "bob"},
    {"explicit_length", SASL_CONN_SERVER, "example.org", "bobby", 3, SASL_CU_AUTHID, SASL_OK,
     "bob@example.org"},
    {"authzid_only", SASL_CONN_SERVER, "example.org", "ann", 0, SASL_CU_AUTHZID, SASL_OK,
     "ann@example.org"},
    {"empty", SASL_CONN_SERVER, "example.org", "", 0, SASL_CU_AUTHID, SASL_FAIL, ""},
    {"whitespace_only", SASL_CONN_CLIENT, nullptr, " \t\n ", 0, SASL_CU_AUTHID, SASL_FAIL, ""},
    {"256_without_realm", SASL_CONN_CLIENT, nullptr, k256, 0, SASL_CU_AUTHID, SASL_OK, k256},
    {"257_without_realm", SASL_CONN_SERVER, nullptr, k256 + "u", 0, SASL_CU_AUTHID, SASL_BUFOVER,
     ""},
    // The realm does not count against the name's 256 characters.
    {"255_with_realm", SASL_CONN_SERVER, "example.org", std::string(255, 'r'), 0, SASL_CU_AUTHID,
     SASL_OK, std::string(255, 'r') + "@example.org"},
    {"256_with_realm", SASL_CONN_SERVER, "example.org", k256, 0, SASL_CU_AUTHID, SASL_OK,
     k256 + "@example.org"},
    {"257_with_realm", SASL_CONN_SERVER, "example.org", k256 + "u", 0, SASL_CU_AUTHID, SASL_BUFOVER,
     ""},
    {"256_with_longest_realm", SASL_CONN_SERVER, kRealm256.c_str(), k256, 0, SASL_CU_AUTHID,
     SASL_OK, k256 + "@" + kRealm256},
    {"realm_too_long", SASL_CONN_SERVER, kRealm257.c_str(), k256, 0, SASL_CU_AUTHID, SASL_BUFOVER,
     ""},
    {"blanks_do_not_count", SASL_CONN_CLIENT, nullptr, "  " + k256 + "  ", 0, SASL_CU_AUTHID,
     SASL_OK, k256},
};

INSTANTIATE_TEST_SUITE_P(Cases, CanonInternal, ::testing::ValuesIn(kCanonCases),
                         [](const auto &tp) { return std::string(tp.param.label); });

using Canon = Registries;

TEST_F(Canon, BothFlagsFillBothBuffers) {
    TestConn conn(SASL_CONN_SERVER, "example.org");
    sasl_out_params_t *op = conn.results();
    // Leaves a longer name in user alone, so the next call has to overwrite an existing name for
    // one role while filling the other for the first time.
    ASSERT_EQ(_sasl_canon_user(conn, "a-much-longer-name", 0, SASL_CU_AUTHZID, op), SASL_OK);
    ASSERT_EQ(_sasl_canon_user(conn, " dave ", 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, op), SASL_OK);
    ASSERT_NE(op->user, nullptr);
    ASSERT_NE(op->authid, nullptr);
    // The two roles must not share memory, since a later call may replace only one of them.
    EXPECT_NE(op->user, op->authid);
    EXPECT_STREQ(op->user, "dave@example.org");
    EXPECT_STREQ(op->authid, "dave@example.org");
    EXPECT_EQ(op->ulen, op->alen);
    // "dave" is 4 characters, plus "@" and the 11 of "example.org".
    EXPECT_EQ(op->alen, 16u);
}

// A name that fits its role's block is written over it; a longer one gets a
// block of its size, and without memory for it both names stay as they were.
TEST_F(Canon, NamesReuseTheirBlockOrGrowWithoutLosingTheOld) {
    TestConn conn(SASL_CONN_CLIENT, "example.org");
    sasl_out_params_t *op = conn.results();
    const unsigned both = SASL_CU_AUTHID | SASL_CU_AUTHZID;
    ASSERT_EQ(_sasl_canon_user(conn, "alice", 0, both, op), SASL_OK);
    // Kept to compare addresses: "bob" is shorter than "alice", so the next call must reuse both
    // blocks.
    const char *authid = op->authid, *user = op->user;
    ASSERT_EQ(_sasl_canon_user(conn, "bob", 0, both, op), SASL_OK);
    EXPECT_EQ(op->authid, authid);
    EXPECT_EQ(op->user, user);
    EXPECT_STREQ(op->authid, "bob");
    EXPECT_STREQ(op->user, "bob");
    // Growth now fails for lack of memory. Both roles are being replaced, so this also catches a
    // half-finished update, with one name new and the other still "bob".
    velkor_test::FailingAllocator::install_from(1);
    EXPECT_EQ(_sasl_canon_user(conn, "a-much-longer-name", 0, both, op), SASL_NOMEM);
    velkor_test::FailingAllocator::uninstall();
    EXPECT_STREQ(op->authid, "bob");
    EXPECT_STREQ(op->user, "bob");
    // The same call succeeds once memory is back, so the failure left the connection usable.
    ASSERT_EQ(_sasl_canon_user(conn, "a-much-longer-name", 0, both, op), SASL_OK);
    EXPECT_STREQ(op->authid, "a-much-longer-name");
    EXPECT_STREQ(op->user, "a-much-longer-name");
    EXPECT_NE(op->user, op->authid);
}

// A mechanism may still hold the names an earlier canonicalisation gave it
// when a longer one replaces them: they stay readable, as they were, until
// the exchange ends.
TEST_F(Canon, ReplacedNamesStayReadableUntilTheExchangeEnds) {
    TestConn conn(SASL_CONN_SERVER, nullptr);
    sasl_out_params_t *op = conn.results();
    ASSERT_EQ(_sasl_canon_user(conn, "bob", 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, op), SASL_OK);
    // The two roles are then outgrown one at a time, so each replacement has to keep its own old
    // block.
    const char *old_user = op->user, *old_authid = op->authid;
    ASSERT_EQ(_sasl_canon_user(conn, "a-much-longer-authid", 0, SASL_CU_AUTHID, op), SASL_OK);
    ASSERT_EQ(_sasl_canon_user(conn, "a-much-longer-user", 0, SASL_CU_AUTHZID, op), SASL_OK);
    EXPECT_STREQ(old_user, "bob");
    EXPECT_STREQ(old_authid, "bob");
    EXPECT_STREQ(op->authid, "a-much-longer-authid");
    EXPECT_STREQ(op->user, "a-much-longer-user");
    // A new exchange lets them go (the leak check of the sanitizer build
    // sees any that stayed).
    velkor::clear_exchange(conn);
    // The current buffers go as well as the replaced ones, so pointers taken during the exchange
    // must not be used after this.
    EXPECT_EQ(conn.get()->user_buf, nullptr);
    EXPECT_EQ(conn.get()->authid_buf, nullptr);
}

TEST_F(Canon, NameMayComeFromItsOwnBuffer) {
    TestConn conn(SASL_CONN_SERVER, "example.org");
    sasl_out_params_t *op = conn.results();
    ASSERT_EQ(_sasl_canon_user(conn, "  erin", 0, SASL_CU_AUTHID, op), SASL_OK);
    std::memcpy(conn.get()->authid_buf, "  frank  ", sizeof "  frank  ");
    ASSERT_EQ(_sasl_canon_user(conn, conn.get()->authid_buf, 0, SASL_CU_AUTHID, op), SASL_OK);
    EXPECT_STREQ(op->authid, "frank@example.org");
}

TEST_F(Canon, ArgumentErrors) {
    TestConn conn(SASL_CONN_SERVER, nullptr);
    sasl_out_params_t *op = conn.results();
    EXPECT_EQ(_sasl_canon_user(nullptr, "a", 0, SASL_CU_AUTHID, op), SASL_BADPARAM);
    EXPECT_EQ(_sasl_canon_user(conn, nullptr, 0, SASL_CU_AUTHID, op), SASL_BADPARAM);
    EXPECT_EQ(_sasl_canon_user(conn, "a", 0, SASL_CU_AUTHID, nullptr), SASL_BADPARAM);
    // Flags of 0 name no role, so there would be nowhere to put the result.
    EXPECT_EQ(_sasl_canon_user(conn, "a", 0, 0, op), SASL_BADPARAM);
    conn.get()->type = SASL_CONN_UNKNOWN;
    EXPECT_EQ(_sasl_canon_user(conn, "a", 0, SASL_CU_AUTHID, op), SASL_FAIL);
    // Put back so that the destructor finds a server connection again and releases what belongs to
    // one.
    conn.get()->type = SASL_CONN_SERVER;
    EXPECT_EQ(op->authid, nullptr);
}

// ---- choosing the canonicaliser ----

int upper_canon(const char *user, unsigned len, char *out, unsigned out_max, unsigned *out_len) {
    // out_max leaves out the terminator: a name of exactly 256 characters is accepted and its
    // closing zero goes to out[256]. InternalInit follows the same rule by passing 7 for an 8-byte
    // buffer.
    if (len > out_max) return SASL_BUFOVER;
    std::string s(user, len);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (auto &ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::memcpy(out, s.data(), len);
    out[len] = '\0';
    *out_len = len;
    return SASL_OK;
}
int upper_server(void *glob, sasl_server_params_t *sparams, const char *user, unsigned len,
                 unsigned, char *out, unsigned out_max, unsigned *out_len) noexcept {
    EXPECT_NE(sparams, nullptr);
    EXPECT_EQ(out_max, 256u);
    g_calls.push_back(std::string("canon:") + static_cast<const char *>(glob));
    return upper_canon(user, len, out, out_max, out_len);
}
int upper_client(void *glob, sasl_client_params_t *, const char *user, unsigned len, unsigned,
                 char *out, unsigned out_max, unsigned *out_len) noexcept {
    g_calls.push_back(std::string("canon:") + static_cast<const char *>(glob));
    return upper_canon(user, len, out, out_max, out_len);
}
// Fails without touching the output, with a code the built-in canonicaliser gives nowhere in these
// tests, so the caller's result can be traced to it.
int refuse_server(void *, sasl_server_params_t *, const char *, unsigned, unsigned, char *,
                  unsigned, unsigned *) noexcept {
    return SASL_BADAUTH;
}
void canon_free(void *glob, const sasl_utils_t *) noexcept {
    g_frees.push_back(static_cast<const char *>(glob));
}

// The tag "upper" equals the registration name, while the record name "UpperRec" differs, which
// lets tests choose it by either name.
sasl_canonuser_plug_t g_upper = {0,
                                 0,
                                 const_cast<char *>("upper"),
                                 "UpperRec",
                                 canon_free,
                                 upper_server,
                                 upper_client,
                                 nullptr,
                                 nullptr,
                                 nullptr};
// Has the same record name as g_upper but another tag, so the recorded call reveals which of two
// matching registrations was chosen.
sasl_canonuser_plug_t g_upper2 = {0,
                                  0,
                                  const_cast<char *>("upper2"),
                                  "UpperRec",
                                  canon_free,
                                  upper_server,
                                  upper_client,
                                  nullptr,
                                  nullptr,
                                  nullptr};
// No server function, so server connections must pass it over; no free function either, so it
// leaves no trace in g_frees.
sasl_canonuser_plug_t g_clientonly = {0,
                                      0,
                                      const_cast<char *>("clientonly"),
                                      "ClientOnly",
                                      nullptr,
                                      nullptr,
                                      upper_client,
                                      nullptr,
                                      nullptr,
                                      nullptr};
sasl_canonuser_plug_t g_refuse = {0,       0,       nullptr, "Refuse", nullptr, refuse_server,
                                  nullptr, nullptr, nullptr, nullptr};
// With neither a server nor a client function it is refused with SASL_BADPROT, but its free
// function must still run.
sasl_canonuser_plug_t g_nosides = {0,         0,          const_cast<char *>("nosides"),
                                   "NoSides", canon_free, nullptr,
                                   nullptr,   nullptr,    nullptr,
                                   nullptr};

int g_canon_offered = 0;

// Maps registration names to records as store_init does. Names of 1000 characters or more get
// g_upper, which is how the length test in Registration obtains a working canonicaliser under a
// very long name.
int canon_init(const sasl_utils_t *, int max_version, int *out_version,
               sasl_canonuser_plug_t **plug, const char *plugname) noexcept {
    g_canon_offered = max_version;
    *out_version = 3;  // any answer is accepted
    std::string name = plugname;
    if (name == "upper")
        *plug = &g_upper;
    else if (name == "upper2")
        *plug = &g_upper2;
    else if (name == "clientonly")
        *plug = &g_clientonly;
    else if (name == "refuse")
        *plug = &g_refuse;
    else if (name == "nosides")
        *plug = &g_nosides;
    else if (name.size() >= 1000)
        *plug = &g_upper;
    else
        return SASL_NOMECH;
    return SASL_OK;
}

TEST_F(Canon, OptionChoosesByRecordOrRegistrationName) {
    ASSERT_EQ(sasl_canonuser_add_plugin("upper", canon_init), SASL_OK);
    EXPECT_EQ(g_canon_offered, SASL_CANONUSER_PLUG_VERSION);
    TestConn conn(SASL_CONN_SERVER, "example.org");
    sasl_out_params_t *op = conn.results();

    // The calls are cleared on each pass, so each way of naming the canonicaliser has to produce
    // its own "canon:upper" entry.
    for (const char *choice : {"UpperRec", "upper"}) {
        g_calls.clear();
        conn.options["canon_user_plugin"] = choice;
        ASSERT_EQ(_sasl_canon_user(conn, "bob", 0, SASL_CU_AUTHID, op), SASL_OK) << choice;
        EXPECT_STREQ(op->authid, "BOB") << choice;
        EXPECT_EQ(g_calls, (std::vector<std::string>{"canon:upper"}));
    }
    conn.options["canon_user_plugin"] = "INTERNAL";
    ASSERT_EQ(_sasl_canon_user(conn, "bob", 0, SASL_CU_AUTHID, op), SASL_OK);
    EXPECT_STREQ(op->authid, "bob@example.org");

    // Both records now answer to "UpperRec", and the later registration wins.
    ASSERT_EQ(sasl_canonuser_add_plugin("upper2", canon_init), SASL_OK);
    g_calls.clear();
    conn.options["canon_user_plugin"] = "UpperRec";
    ASSERT_EQ(_sasl_canon_user(conn, "x", 0, SASL_CU_AUTHID, op), SASL_OK);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"canon:upper2"}));  // newest first
}

TEST_F(Canon, UnknownCanonicaliserIsNoMech) {
    TestConn conn(SASL_CONN_SERVER, "example.org");
    sasl_out_params_t *op = conn.results();
    // Unlike "auxprop_plugin", this option is compared exactly, so "internal" does not find
    // "INTERNAL", and there is no fall back to the built-in one.
    conn.options["canon_user_plugin"] = "internal";  // case matters
    EXPECT_EQ(_sasl_canon_user(conn, "bob", 0, SASL_CU_AUTHID, op), SASL_NOMECH);
    EXPECT_EQ(conn.detail(), "desired canon_user plugin internal not found");
    EXPECT_EQ(op->authid, nullptr);
}

// A canonicaliser lacking the function for the connection's side is treated as not found, with the
// same code and message as an unknown name, while a client can use the very same registration.
TEST_F(Canon, CanonicaliserWithoutThisSideIsNotChosen) {
    ASSERT_EQ(sasl_canonuser_add_plugin("clientonly", canon_init), SASL_OK);
    TestConn server(SASL_CONN_SERVER, nullptr);
    server.options["canon_user_plugin"] = "ClientOnly";
    EXPECT_EQ(_sasl_canon_user(server, "bob", 0, SASL_CU_AUTHID, server.results()), SASL_NOMECH);
    EXPECT_EQ(server.detail(), "desired canon_user plugin ClientOnly not found");

    TestConn client(SASL_CONN_CLIENT, nullptr);
    client.options["canon_user_plugin"] = "ClientOnly";
    ASSERT_EQ(_sasl_canon_user(client, "bob", 0, SASL_CU_AUTHID, client.results()), SASL_OK);
    EXPECT_STREQ(client.results()->authid, "BOB");
}

// ---- the application's callback ----

struct CanonCbState {
    std::string replace_with;
    // Any value but SASL_OK makes app_canon fail with that code.
    int result = SASL_OK;
    std::vector<std::string> seen;  // "in|realm|flags|max"
};

// Notes what it was given, then replaces the name whatever the input was. A missing realm is
// written as "(none)", since appending null to a string is undefined.
int app_canon(sasl_conn_t *, void *context, const char *in, unsigned inlen, unsigned flags,
              const char *realm, char *out, unsigned out_max, unsigned *out_len) noexcept {
    auto *st = static_cast<CanonCbState *>(context);
    st->seen.push_back(std::string(in, inlen) + "|" + (realm ? realm : "(none)") + "|" +
                       std::to_string(flags) + "|" + std::to_string(out_max));
    if (st->result != SASL_OK) {
        // Writes output and a length even though it fails, so a library that used them despite the
        // error would be caught by the null checks in CallbackFailureStopsEverything.
        std::memcpy(out, "garbage", 8);
        *out_len = 7;
        return st->result;
    }
    // No terminator is written, so the library has to go by the returned length.
    std::memcpy(out, st->replace_with.data(), st->replace_with.size());
    *out_len = static_cast<unsigned>(st->replace_with.size());
    return SASL_OK;
}

TEST_F(Canon, CallbackRewritesBeforeTheCanonicaliser) {
    add_stores({"alpha"});
    CanonCbState st;
    st.replace_with = "  carol ";
    TestConn server(SASL_CONN_SERVER, "example.org",
                    {{SASL_CB_CANON_USER, as_proc(&app_canon), &st}});
    sasl_out_params_t *op = server.results();
    ASSERT_EQ(_sasl_canon_user(server, "DOMAIN\\carol", 0, SASL_CU_AUTHID, op), SASL_OK);
    EXPECT_STREQ(op->authid, "carol@example.org");
    // The callback sees the name as the caller gave it, with the realm passed separately; 1 is the
    // AUTHID flag and 256 the room for its answer.
    EXPECT_EQ(st.seen, (std::vector<std::string>{"DOMAIN\\carol|example.org|1|256"}));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"alpha:carol@example.org:0"}));

    TestConn client(SASL_CONN_CLIENT, nullptr, {{SASL_CB_CANON_USER, as_proc(&app_canon), &st}});
    ASSERT_EQ(_sasl_canon_user(client, "x", 1, SASL_CU_AUTHZID, client.results()), SASL_OK);
    EXPECT_EQ(st.seen.back(), "x|(none)|2|256");
    EXPECT_STREQ(client.results()->user, "carol");
}

// An error from the callback is returned as it is and ends the call before the canonicaliser and
// the lookup, so neither role gets a name and alpha is not asked.
TEST_F(Canon, CallbackFailureStopsEverything) {
    add_stores({"alpha"});
    CanonCbState st;
    st.result = SASL_NOAUTHZ;
    TestConn server(SASL_CONN_SERVER, "example.org",
                    {{SASL_CB_CANON_USER, as_proc(&app_canon), &st}});
    sasl_out_params_t *op = server.results();
    EXPECT_EQ(_sasl_canon_user(server, "bob", 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, op),
              SASL_NOAUTHZ);
    EXPECT_EQ(op->authid, nullptr);
    EXPECT_EQ(op->user, nullptr);
    EXPECT_TRUE(g_calls.empty());
}

// ---- property lookups after canonicalisation ----

TEST_F(Canon, ServerCanonicalisationAsksTheStores) {
    add_stores({"alpha"});
    TestConn server(SASL_CONN_SERVER, "example.org");
    sasl_out_params_t *op = server.results();
    ASSERT_EQ(_sasl_canon_user(server, "bob", 0, SASL_CU_AUTHID, op), SASL_OK);
    ASSERT_EQ(_sasl_canon_user(server, "ann", 0, SASL_CU_AUTHZID, op), SASL_OK);
    ASSERT_EQ(_sasl_canon_user(server, "eve", 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, op), SASL_OK);
    // Flags 0 mark a lookup for the authentication name and 2 one for the authorisation name. When
    // one call sets both, the authentication lookup comes first.
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"alpha:bob@example.org:0", "alpha:ann@example.org:2",
                                        "alpha:eve@example.org:0", "alpha:eve@example.org:2"}));

    g_calls.clear();
    // The store is still registered, so the empty list shows that clients do no lookups at all.
    TestConn client(SASL_CONN_CLIENT, nullptr);
    ASSERT_EQ(
        _sasl_canon_user(client, "bob", 0, SASL_CU_AUTHID | SASL_CU_AUTHZID, client.results()),
        SASL_OK);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Canon, CanonicaliserFailureSkipsTheLookup) {
    add_stores({"alpha"});
    ASSERT_EQ(sasl_canonuser_add_plugin("refuse", canon_init), SASL_OK);
    TestConn server(SASL_CONN_SERVER, "example.org");
    sasl_out_params_t *op = server.results();
    server.options["canon_user_plugin"] = "Refuse";
    EXPECT_EQ(_sasl_canon_user(server, "bob", 0, SASL_CU_AUTHID, op), SASL_BADAUTH);
    EXPECT_EQ(op->authid, nullptr);
    // The built-in canonicaliser's refusal, on a connection of its own (a
    // connection keeps the canon_user_plugin its callback answered).
    TestConn other(SASL_CONN_SERVER, "example.org");
    sasl_out_params_t *other_op = other.results();
    EXPECT_EQ(_sasl_canon_user(other, "   ", 0, SASL_CU_AUTHID, other_op), SASL_FAIL);
    EXPECT_EQ(other_op->authid, nullptr);
    // Covers both connections: neither a plugged-in refusal nor the built-in one lets a lookup
    // through.
    EXPECT_TRUE(g_calls.empty());
}

// ---- registry ----

TEST_F(Canon, Registration) {
    EXPECT_EQ(sasl_canonuser_add_plugin(nullptr, canon_init), SASL_BADPARAM);
    EXPECT_EQ(sasl_canonuser_add_plugin("upper", nullptr), SASL_BADPARAM);
    EXPECT_EQ(sasl_canonuser_add_plugin("unknown", canon_init), SASL_NOMECH);
    EXPECT_EQ(sasl_canonuser_add_plugin("nosides", canon_init), SASL_BADPROT);
    // Only the refused record is released; "unknown" never supplied one.
    EXPECT_EQ(g_frees, (std::vector<std::string>{"nosides"}));

    // 1023 characters is the longest name accepted; one more is refused outright rather than cut.
    std::string longest(1023, 'n');
    std::string too_long(1024, 'n');
    EXPECT_EQ(sasl_canonuser_add_plugin(too_long.c_str(), canon_init), SASL_BADPARAM);
    EXPECT_EQ(sasl_canonuser_add_plugin(longest.c_str(), canon_init), SASL_OK);
    // The whole registration name was kept; the record's own name differs.
    TestConn client(SASL_CONN_CLIENT, nullptr);
    client.options["canon_user_plugin"] = longest;
    // Had the stored name been shortened, this choice would not match and the call would give
    // SASL_NOMECH.
    ASSERT_EQ(_sasl_canon_user(client, "z", 0, SASL_CU_AUTHID, client.results()), SASL_OK);
    EXPECT_STREQ(client.results()->authid, "Z");
}

// Registered as upper, clientonly, upper2 and released in reverse, with clientonly missing because
// it has no free function. The last call shows "INTERNAL" is gone too: it is an ordinary
// registration and not a fixed fallback.
TEST_F(Canon, FreeCallsEveryCanonicaliserNewestFirst) {
    ASSERT_EQ(sasl_canonuser_add_plugin("upper", canon_init), SASL_OK);
    ASSERT_EQ(sasl_canonuser_add_plugin("clientonly", canon_init), SASL_OK);
    ASSERT_EQ(sasl_canonuser_add_plugin("upper2", canon_init), SASL_OK);
    _sasl_canonuser_free();
    EXPECT_EQ(g_frees, (std::vector<std::string>{"upper2", "upper"}));
    TestConn client(SASL_CONN_CLIENT, nullptr);
    EXPECT_EQ(_sasl_canon_user(client, "z", 0, SASL_CU_AUTHID, client.results()), SASL_NOMECH);
}

// Calls the init function directly, so it needs no registries. An offered version of 4 is too low,
// 5 is enough, and an offer of 6 is answered with the canonicaliser's own version, 5.
TEST(InternalInit, VersionsAndRecord) {
    int version = 0;
    sasl_canonuser_plug_t *plug = nullptr;
    EXPECT_EQ(internal_canonuser_init(nullptr, 4, &version, &plug, "INTERNAL"), SASL_BADVERS);
    EXPECT_EQ(internal_canonuser_init(nullptr, 5, nullptr, &plug, "INTERNAL"), SASL_BADPARAM);
    EXPECT_EQ(internal_canonuser_init(nullptr, 5, &version, nullptr, "INTERNAL"), SASL_BADPARAM);
    ASSERT_EQ(internal_canonuser_init(nullptr, 6, &version, &plug, "INTERNAL"), SASL_OK);
    EXPECT_EQ(version, 5);
    ASSERT_NE(plug, nullptr);
    EXPECT_STREQ(plug->name, "INTERNAL");
    EXPECT_EQ(plug->glob_context, nullptr);
    EXPECT_EQ(plug->canon_user_free, nullptr);
    EXPECT_NE(plug->canon_user_server, nullptr);
    EXPECT_NE(plug->canon_user_client, nullptr);
    char out[8];
    unsigned len = 0;
    // The server function needs its parameters even for a name this simple; a null pointer gives
    // an error code, not a crash.
    EXPECT_EQ(plug->canon_user_server(nullptr, nullptr, "a", 1, 0, out, 7, &len), SASL_BADPARAM);
}

TEST_F(Canon, MemoryShortageIsReported) {
    // Keeping the canonical name is what allocates; a name longer than a name
    // buffer (here mostly white space) is worked on in place like a short one.
    const std::string long_name = std::string(600, ' ') + "bob";
    for (const char *name : {"  bob ", long_name.c_str()}) {
        bool saw_nomem = false;
        // Makes the first allocation fail, then the second, and so on, with a new connection each
        // time. If a call needs n allocations, the round with fail_at n + 1 sees no failure and
        // ends the loop.
        for (long fail_at = 1;; ++fail_at) {
            TestConn conn(SASL_CONN_SERVER, "example.org");
            // The results record is made before the failing allocator goes in, so only allocations
            // of the canonicalisation itself are counted.
            sasl_out_params_t *op = conn.results();
            FailingAllocator::install(fail_at);
            int r = _sasl_canon_user(conn, name, 0, SASL_CU_AUTHID, op);
            long calls = FailingAllocator::calls();
            FailingAllocator::uninstall();
            // Fewer allocations than fail_at means the failure was never reached, so this run must
            // have succeeded in full.
            if (calls < fail_at) {
                EXPECT_EQ(r, SASL_OK);
                EXPECT_STREQ(op->authid, "bob@example.org");
                break;
            }
            // A failed allocation may be one the call can do without, so success is allowed too;
            // saw_nomem makes sure at least one failure was reported.
            EXPECT_TRUE(r == SASL_OK || r == SASL_NOMEM) << r;
            saw_nomem |= r == SASL_NOMEM;
            // Keeps the loop from running forever if the number of allocations grew with each
            // round.
            ASSERT_LT(fail_at, 50);
        }
        EXPECT_TRUE(saw_nomem);
    }
}

}  // namespace
