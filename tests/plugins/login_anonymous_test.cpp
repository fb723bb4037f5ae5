// SPDX-License-Identifier: MIT
// The records every shipped mechanism plug-in hands out, and the LOGIN and
// ANONYMOUS plug-ins through the public calls: their prompts and traces,
// malformed client messages, callbacks and interaction records.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "plugins/ship_harness.h"

namespace {

// ---- records ----

struct Record {
    // Name that Library hands to ship::built_plugin, kept apart from the mechanism name because
    // the two differ, as in "crammd5" and "CRAM-MD5".
    const char *lib;
    const char *name;
    // Compared for equality with both the server and the client record, so an extra flag fails the
    // test just as a missing one does.
    unsigned security_flags;
    unsigned features;
    // Whether the server record carries a setpass function; only its presence is compared.
    bool setpass;
};

// LOGIN has 0 for its features: it sets neither the client-first nor the server-first flag,
// although its server accepts a user name as initial response.
const Record kRecords[] = {
    {"plain", "PLAIN", SASL_SEC_NOANONYMOUS | SASL_SEC_PASS_CREDENTIALS,
     SASL_FEAT_CLIENT_FIRST | SASL_FEAT_AUTHZID, true},
    {"login", "LOGIN", SASL_SEC_NOANONYMOUS | SASL_SEC_PASS_CREDENTIALS, 0, false},
    {"anonymous", "ANONYMOUS", SASL_SEC_NOPLAINTEXT, SASL_FEAT_CLIENT_FIRST, false},
    {"crammd5", "CRAM-MD5", SASL_SEC_NOPLAINTEXT | SASL_SEC_NOANONYMOUS, SASL_FEAT_SERVER_FIRST,
     true},
};

// Owns one dlopen handle. Pointers obtained through sym(), and the records the plug-in hands out,
// are usable only while this object lives, since the destructor closes the handle.
class Library {
  public:
    // RTLD_NOW resolves the plug-in's functions at once, so an unresolved one makes the open fail
    // here instead of in a later call. RTLD_LOCAL keeps the entry points, which have the same
    // names in several plug-ins, out of the global symbol scope.
    explicit Library(const std::string &name)
        : h_(dlopen(ship::built_plugin(name).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (h_) dlclose(h_);
    }
    // F is a function type such as sasl_server_plug_init_t, so the result can be called directly.
    // Callers that only ask whether a symbol exists use void.
    template <typename F>
    F *sym(const char *name) {
        // A failed open also gives nullptr here, so a test that expects a symbol to be absent has
        // to assert ok() first.
        return h_ ? reinterpret_cast<F *>(dlsym(h_, name)) : nullptr;
    }
    bool ok() const { return h_ != nullptr; }

  private:
    void *h_;
};

TEST(ShippedRecords, BothHalvesOfEveryMechanism) {
    for (const auto &rec : kRecords) {
        SCOPED_TRACE(rec.name);
        Library lib(rec.lib);
        ASSERT_TRUE(lib.ok()) << dlerror();
        auto *sinit = lib.sym<sasl_server_plug_init_t>("sasl_server_plug_init");
        auto *cinit = lib.sym<sasl_client_plug_init_t>("sasl_client_plug_init");
        ASSERT_TRUE(sinit && cinit);
        // A mechanism plug-in must not export the entry point of a property store as well.
        EXPECT_EQ(lib.sym<void>("sasl_auxprop_plug_init"), nullptr);

        int version = 0, count = 0;
        sasl_server_plug_t *splug = nullptr;
        // The first argument stays null in these calls, so the entry points have to produce their
        // records without it. Version 3 is refused and 4 accepted.
        EXPECT_EQ(sinit(nullptr, 3, &version, &splug, &count), SASL_BADVERS);
        // The version is acceptable here, so the missing output pointer alone has to cause the
        // refusal.
        EXPECT_EQ(sinit(nullptr, 4, nullptr, &splug, &count), SASL_BADPARAM);
        ASSERT_EQ(sinit(nullptr, 4, &version, &splug, &count), SASL_OK);
        EXPECT_EQ(version, 4);
        // Fatal on failure, because the checks below read splug as exactly one record.
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(splug->mech_name, rec.name);
        EXPECT_EQ(splug->max_ssf, 0u);
        EXPECT_EQ(splug->security_flags, rec.security_flags);
        EXPECT_EQ(splug->features, rec.features);
        EXPECT_NE(splug->mech_new, nullptr);
        EXPECT_NE(splug->mech_step, nullptr);
        EXPECT_EQ(splug->setpass != nullptr, rec.setpass);

        sasl_client_plug_t *cplug = nullptr;
        // version and count still hold the server half's values here; the successful call after
        // this one must set count to 1 for the client half by itself or leave it at 1.
        EXPECT_EQ(cinit(nullptr, 3, &version, &cplug, &count), SASL_BADVERS);
        ASSERT_EQ(cinit(nullptr, 4, &version, &cplug, &count), SASL_OK);
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(cplug->mech_name, rec.name);
        EXPECT_EQ(cplug->max_ssf, 0u);
        EXPECT_EQ(cplug->security_flags, rec.security_flags);
        EXPECT_EQ(cplug->features, rec.features);
        EXPECT_NE(cplug->mech_new, nullptr);
        EXPECT_NE(cplug->mech_step, nullptr);
        EXPECT_NE(cplug->mech_dispose, nullptr);
    }
}

// The reverse of the mechanism plug-ins: the store exports the property entry point and no server
// one.
TEST(ShippedRecords, PropertyStore) {
    Library lib("sasldb");
    ASSERT_TRUE(lib.ok()) << dlerror();
    EXPECT_EQ(lib.sym<void>("sasl_server_plug_init"), nullptr);
    auto *init = lib.sym<sasl_auxprop_init_t>("sasl_auxprop_plug_init");
    ASSERT_NE(init, nullptr);
    int version = 0;
    sasl_auxprop_plug_t *plug = nullptr;
    EXPECT_EQ(init(nullptr, 3, &version, &plug, "sasldb"), SASL_BADVERS);
    ASSERT_EQ(init(nullptr, 4, &version, &plug, "sasldb"), SASL_OK);
    EXPECT_EQ(version, 4);
    EXPECT_STREQ(plug->name, "sasldb");
    EXPECT_NE(plug->auxprop_lookup, nullptr);
}

// ---- LOGIN ----

class Login : public ship::ShipTest {
  protected:
    // Sends one client answer with its explicit size, so an embedded NUL reaches the server. A
    // null output becomes an empty string, so callers can't tell "no message" from an empty one;
    // the result code arrives through r.
    std::string step(const std::string &in, int *r) {
        const char *out = nullptr;
        unsigned outlen = 0;
        *r = sasl_server_step(server, in.data(), static_cast<unsigned>(in.size()), &out, &outlen);
        return out ? std::string(out, outlen) : std::string();
    }
    // A null initial means that no initial response was sent, which makes the server ask for the
    // user name; a pointer to a string, even an empty one, passes a response.
    std::string start(const std::string *initial, int *r) {
        const char *out = nullptr;
        unsigned outlen = 0;
        *r = sasl_server_start(server, "LOGIN", initial ? initial->data() : nullptr,
                               initial ? static_cast<unsigned>(initial->size()) : 0, &out, &outlen);
        return out ? std::string(out, outlen) : std::string();
    }
};

TEST_F(Login, ServerAsksForUserNameThenPassword) {
    open();
    put("tim", "host.example", "userPassword", "tanstaaf");
    int r = 0;
    EXPECT_EQ(start(nullptr, &r), "Username:");
    EXPECT_EQ(r, SASL_CONTINUE);
    EXPECT_EQ(step("tim", &r), "Password:");
    EXPECT_EQ(r, SASL_CONTINUE);
    step("tanstaaf", &r);
    EXPECT_EQ(r, SASL_OK) << detail(server);
    EXPECT_EQ(username(server), "tim");

    // A user name sent as the initial response skips the first question.
    new_server();
    std::string initial = "tim";
    EXPECT_EQ(start(&initial, &r), "Password:");
    EXPECT_EQ(r, SASL_CONTINUE);
    // A well-formed but wrong password gives SASL_BADAUTH, distinct from the SASL_BADPROT that
    // malformed answers get.
    step("wrong", &r);
    EXPECT_EQ(r, SASL_BADAUTH);
}

TEST_F(Login, MalformedAnswersAreProtocolErrors) {
    struct Case {
        std::string user, password;  // the answer under test is the first one that is bad
        const char *detail;
    };
    // The explicit lengths keep the embedded NULs: without the 3, "t\0m" would shrink to a
    // valid-looking "t". The 1025-byte password is one byte over the longest accepted one, tried
    // after the loop.
    const Case cases[] = {
        {"", "x", "LOGIN user name is empty, too long or holds a NUL"},
        {std::string("t\0m", 3), "x", "LOGIN user name is empty, too long or holds a NUL"},
        {std::string(1025, 'u'), "x", "LOGIN user name is empty, too long or holds a NUL"},
        {"tim", "", "LOGIN password is empty, too long or holds a NUL"},
        {"tim", std::string("tans\0taaf", 9), "LOGIN password is empty, too long or holds a NUL"},
        {"tim", std::string(1025, 'p'), "LOGIN password is empty, too long or holds a NUL"},
    };
    open();
    put("tim", "host.example", "userPassword", "tanstaaf");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.detail);
        new_server();
        int r = 0;
        start(nullptr, &r);
        step(c.user, &r);
        // The first three cases already end at the user name with r set to SASL_BADPROT, so no
        // password is sent after the exchange has failed. The last three get SASL_CONTINUE for
        // "tim" and fail here.
        if (r == SASL_CONTINUE) step(c.password, &r);
        EXPECT_EQ(r, SASL_BADPROT);
        EXPECT_NE(detail(server).find(c.detail), std::string::npos) << detail(server);
    }
    // A 1024-byte password is still accepted (with the longest name a
    // canonical name can hold).
    put(std::string(256, 'u'), "host.example", "userPassword", std::string(1024, 'p'));
    new_server();
    int r = 0;
    start(nullptr, &r);
    step(std::string(256, 'u'), &r);
    step(std::string(1024, 'p'), &r);
    EXPECT_EQ(r, SASL_OK) << detail(server);
}

TEST_F(Login, EndToEndWithCallbacksAndInteraction) {
    struct Case {
        bool interact;
        const char *password;
        int expect;
    };
    const Case cases[] = {
        {false, "tanstaaf", SASL_OK},
        {true, "tanstaaf", SASL_OK},
        {false, "tanstaa", SASL_BADAUTH},
        {true, "TANSTAAF", SASL_BADAUTH},
    };
    open();
    put("tim", "host.example", "userPassword", "tanstaaf");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.interact ? "interaction " : "callbacks ") + c.password);
        new_server();
        new_client(callbacks_for({"", "tim", c.password}, c.interact));
        // The fixture's records are cleared for each case, so the checks below see this exchange
        // alone.
        interactions = 0;
        asked.clear();
        server_messages.clear();
        client_messages.clear();
        EXPECT_EQ(exchange("LOGIN"), c.expect) << detail(server);
        // Holds for the refused cases too, since the password is judged only after both questions
        // have been answered.
        EXPECT_EQ(server_messages, (std::vector<std::string>{"Username:", "Password:"}));
        ASSERT_EQ(client_messages.size(), 2u);
        EXPECT_EQ(client_messages[0], "tim");
        EXPECT_EQ(client_messages[1], c.password);
        // Both answers are gathered in one round of questions.
        EXPECT_EQ(interactions, c.interact ? 1 : 0);
        EXPECT_EQ(asked, (std::vector<unsigned long>{SASL_CB_AUTHNAME, SASL_CB_PASS}));
        // The client reports its user name even where the server refused the password.
        EXPECT_EQ(username(client), "tim");
    }
}

// ---- ANONYMOUS ----

class Anonymous : public ship::ShipTest {
  protected:
    // An empty trace still passes a non-null pointer with length 0, so it counts as an initial
    // response that is present but empty. The server's output is dropped.
    int start(const std::string &trace) {
        const char *out = nullptr;
        unsigned outlen = 0;
        return sasl_server_start(server, "ANONYMOUS", trace.data(),
                                 static_cast<unsigned>(trace.size()), &out, &outlen);
    }
    // Repeats a whole string, which the std::string fill constructor can't do for a character of
    // two bytes.
    static std::string repeat(const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    }
};

TEST_F(Anonymous, TraceIsLoggedAndTheIdentityIsAnonymous) {
    open();
    for (bool interact : {false, true}) {
        SCOPED_TRACE(interact ? "interaction" : "callbacks");
        new_server();
        new_client(callbacks_for({"", "tim@example.org", ""}, interact));
        // Without this, the line logged in the callbacks round would satisfy the log check of the
        // interaction round.
        log.entries.clear();
        client_messages.clear();
        EXPECT_EQ(exchange("ANONYMOUS"), SASL_OK) << detail(server);
        EXPECT_EQ(client_messages, (std::vector<std::string>{"tim@example.org"}));
        EXPECT_EQ(username(server), "anonymous");
        EXPECT_EQ(authname(server), "anonymous");
        EXPECT_EQ(username(client), "anonymous");
        EXPECT_TRUE(log.contains("ANONYMOUS login: \"tim@example.org\""));
    }
}

TEST_F(Anonymous, TraceLimits) {
    struct Case {
        const char *what;
        std::string trace;
        int expect;
    };
    const std::string e_acute = "\xc3\xa9";
    // The limit counts characters, not bytes: 255 two-byte characters are 510 bytes and pass,
    // while 256 letters are only 256 bytes and fail. For bad encoding, 0xff occurs nowhere in
    // UTF-8, and 0xc3 opens a two-byte sequence that the end of the trace cuts off.
    const Case cases[] = {
        {"empty", "", SASL_OK},
        {"255 letters", std::string(255, 'a'), SASL_OK},
        {"256 letters", std::string(256, 'a'), SASL_BADPROT},
        {"255 two-byte characters", repeat(e_acute, 255), SASL_OK},
        {"256 two-byte characters", repeat(e_acute, 256), SASL_BADPROT},
        {"not UTF-8", "tim\xff", SASL_BADPROT},
        {"cut sequence", "tim\xc3", SASL_BADPROT},
        {"NUL", std::string("ti\0m", 4), SASL_BADPROT},
    };
    open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        new_server();
        EXPECT_EQ(start(c.trace), c.expect) << detail(server);
    }
}

TEST_F(Anonymous, ClientCutsALongTraceAtACharacter) {
    open();
    const std::string e_acute = "\xc3\xa9";
    new_client(callbacks_for({"", repeat(e_acute, 300), ""}));
    EXPECT_EQ(exchange("ANONYMOUS"), SASL_OK) << detail(server);
    ASSERT_EQ(client_messages.size(), 1u);
    // Of 300 characters (600 bytes) 255 remain, 255 * 2 = 510 bytes. A cut at 255 bytes would
    // instead keep 127 characters and half of the next, which the server refuses as invalid UTF-8.
    EXPECT_EQ(client_messages[0].size(), 510u);
    EXPECT_TRUE(client_messages[0] == repeat(e_acute, 255));
}

// The trace is optional: a client whose name callback fails sends an empty one.
TEST_F(Anonymous, ClientWithoutANameSendsAnEmptyTrace) {
    open();
    // Static storage keeps the table alive beyond the test body, as long as a client made from it
    // may exist.
    static const sasl_callback_t refusing[] = {
        {SASL_CB_AUTHNAME,
         reinterpret_cast<sasl_callback_ft>(
             +[](void *, int, const char **, unsigned *) -> int { return SASL_FAIL; }),
         nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    new_client(refusing);
    EXPECT_EQ(exchange("ANONYMOUS"), SASL_OK) << detail(client);
    // One message that is empty, not an absence of messages: the vector holds a single empty
    // string.
    EXPECT_EQ(client_messages, (std::vector<std::string>{""}));
    EXPECT_EQ(username(server), "anonymous");
    EXPECT_EQ(username(client), "anonymous");
}

TEST_F(Anonymous, RefusedWhenAnonymityIsForbidden) {
    open();
    security(SASL_SEC_NOANONYMOUS);
    const char *list = nullptr;
    unsigned len = 0;
    int count = 0;
    ASSERT_EQ(sasl_listmech(server, nullptr, "", " ", "", &list, &len, &count), SASL_OK);
    std::string offered(list, len);
    EXPECT_EQ(offered.find("ANONYMOUS"), std::string::npos) << offered;
    // Shows that the list is not merely empty, which would also satisfy the check above.
    EXPECT_NE(offered.find("PLAIN"), std::string::npos) << offered;
    // Leaving the mechanism out of the list is not enough; a client that names it anyway must be
    // refused as well.
    EXPECT_NE(start(""), SASL_OK);
    EXPECT_EQ(username(server), "<none>");

    const char *out = nullptr;
    unsigned outlen = 0;
    // The restriction holds on the client side too, where the mechanism counts as not available.
    EXPECT_EQ(sasl_client_start(client, "ANONYMOUS", nullptr, &out, &outlen, nullptr), SASL_NOMECH);
}

// ---- every mechanism with each allocation failing in turn ----

class ShippedUnderAllocationFailure
    : public ship::ShipTest,
      public ::testing::WithParamInterface<std::tuple<const char *, bool>> {};

TEST_P(ShippedUnderAllocationFailure, CleanResultAndNothingLeft) {
    const char *mech = std::get<0>(GetParam());
    const bool interact = std::get<1>(GetParam());
    open();
    put("tim", "host.example", "userPassword", "tanstaaf");
    ASSERT_EQ(sasl_setpass(server, "tim", "tanstaaf", 8, nullptr, 0, 0), SASL_OK);
    // The setup runs before the failing allocator is installed, so its allocations don't count
    // towards n. The stored password has to outlast this close, because the exchanges in the loop
    // log in with it.
    close_all();

    bool completed = false;
    // Each round makes a later allocation fail, until a successful round needs fewer than n. If a
    // full run made 200 allocations, rounds 1 to 200 would each hit one, and round 201 would see
    // 200 < 201 and stop. The bound of 3000 ends the loop if that point is not reached, and the
    // final check then fails.
    for (long n = 1; n < 3000 && !completed; ++n) {
        velkor_test::FailingAllocator::install(n);
        int r = try_open(callbacks_for({"", "tim", "tanstaaf"}, interact));
        if (r == SASL_OK) r = exchange(mech);
        // A round may succeed although its allocation failed, where the code can do without it;
        // the identity must still be right, and the loop goes on because calls() has reached n.
        if (r == SASL_OK) {
            completed = velkor_test::FailingAllocator::calls() < n;
            EXPECT_EQ(username(server), std::string(mech) == "ANONYMOUS" ? "anonymous" : "tim");
        } else {
            // Errors are negative, so this also rejects an exchange left at SASL_CONTINUE, which
            // is positive.
            EXPECT_LT(r, 0) << "allocation " << n;
        }
        // The order matters: connections still open would count as outstanding blocks, and the
        // allocator may be removed only once the blocks it handed out have been released.
        close_all();
        EXPECT_EQ(velkor_test::FailingAllocator::outstanding(), 0) << "allocation " << n;
        velkor_test::FailingAllocator::uninstall();
    }
    EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, ShippedUnderAllocationFailure,
                         ::testing::Combine(::testing::Values("PLAIN", "LOGIN", "CRAM-MD5",
                                                              "ANONYMOUS"),
                                            ::testing::Bool()),
                         [](const auto &tp) {
                             std::string name = std::get<0>(tp.param);
                             // Test names in googletest may not contain a hyphen, so "CRAM-MD5"
                             // with true becomes "CRAMMD5Interaction".
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name + (std::get<1>(tp.param) ? "Interaction" : "Callbacks");
                         });

}  // namespace
