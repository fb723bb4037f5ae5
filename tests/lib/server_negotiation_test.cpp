// SPDX-License-Identifier: MIT
// Server connections: creation, the mechanism listing and its permission
// rules, start and step, authorisation and disposal.
#include "lib/server_fixture.h"
#include "internal/stores.h"
#include "internal/verifiers.h"

using namespace velkor_test;

namespace {

// Answers from the list of pairs passed as context. The result points into that list, so the list
// must stay unchanged while the library may still use the value.
int option_cb(void *ctx, const char *, const char *option, const char **result, unsigned *len) {
    auto *opts = static_cast<std::vector<std::pair<std::string, std::string>> *>(ctx);
    for (auto &kv : *opts) {
        if (kv.first == option) {
            *result = kv.second.c_str();
            if (len) *len = static_cast<unsigned>(kv.second.size());
            return SASL_OK;
        }
    }
    // An option that is not in the list counts as not set, and the library's default applies.
    return SASL_FAIL;
}

class Negotiation : public ServerTest {
  protected:
    void init() {
        ASSERT_EQ(sasl_server_init(nullptr, "app"), SASL_OK);
        // The mechanisms have to be described before this call, because the plug-in's entry point
        // reads them here. With none described, it is not registered at all.
        if (ctl_->count) {
            ASSERT_EQ(sasl_server_add_plugin("testmechs", entry_), SASL_OK);
        }
    }
    // The callbacks in force at the time of the call are used, so use_options or a change of
    // conn_cbs_ must come first. The connection is recorded for disposal in TearDown.
    sasl_conn_t *make_conn(unsigned flags = 0, const char *realm = nullptr) {
        sasl_conn_t *conn = nullptr;
        EXPECT_EQ(sasl_server_new("imap", "host.example", realm, nullptr, nullptr, conn_cbs_, flags,
                                  &conn),
                  SASL_OK);
        conns_.push_back(conn);
        return conn;
    }
    void set_props(sasl_conn_t *conn, unsigned min_ssf, unsigned flags, unsigned maxbuf = 4096) {
        sasl_security_properties_t p{};
        p.min_ssf = min_ssf;
        p.max_ssf = 256;
        p.maxbufsize = maxbuf;
        p.security_flags = flags;
        ASSERT_EQ(sasl_setprop(conn, SASL_SEC_PROPS, &p), SASL_OK);
    }
    std::string list(sasl_conn_t *conn, int *count = nullptr, const char *prefix = nullptr,
                     const char *sep = nullptr, const char *suffix = nullptr) {
        const char *out = nullptr;
        // 99 and -1 are values that no listing here produces, so an output the call failed to
        // write shows up in the checks.
        unsigned len = 99;
        int n = -1;
        EXPECT_EQ(sasl_listmech(conn, nullptr, prefix, sep, suffix, &out, &len, &n), SASL_OK);
        if (count) *count = n;
        if (!out) return "<null>";
        EXPECT_EQ(len, std::strlen(out));
        return out;
    }
    std::string detail(sasl_conn_t *conn) {
        // A connection without a recorded detail reads as an empty string, because the pointer is
        // preset to null.
        const void *v = nullptr;
        sasl_getprop(conn, SASL_PLUGERR, &v);
        return v ? static_cast<const char *>(v) : "";
    }
    void TearDown() override {
        // The loop takes the stored pointer by reference, so sasl_dispose sets the slot itself to
        // null and a connection disposed within a test is not freed again. This must precede the
        // base TearDown, which unloads the plug-in that holds the mechanisms' dispose code.
        for (sasl_conn_t *&c : conns_) sasl_dispose(&c);
        ServerTest::TearDown();
    }
    void use_options(std::vector<std::pair<std::string, std::string>> opts) {
        opts_ = std::move(opts);
        // The context is the address of the member, not a copy. A later call therefore also
        // changes what connections made earlier with these callbacks see.
        cbs_[0] = {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&option_cb), &opts_};
        cbs_[1] = {SASL_CB_LIST_END, nullptr, nullptr};
        conn_cbs_ = cbs_;
    }

    std::vector<sasl_conn_t *> conns_;
    std::vector<std::pair<std::string, std::string>> opts_;
    sasl_callback_t cbs_[3] = {};
    const sasl_callback_t *conn_cbs_ = nullptr;
    const char *out_ = nullptr;
    unsigned outlen_ = 0;
};

TEST_F(Negotiation, NewConnectionParameters) {
    sasl_conn_t *conn = nullptr;
    EXPECT_EQ(sasl_server_new("imap", nullptr, nullptr, nullptr, nullptr, nullptr, 0, &conn),
              SASL_NOTINIT);
    add_mech("ONE");
    init();
    EXPECT_EQ(sasl_server_new(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, &conn),
              SASL_FAIL);
    EXPECT_EQ(sasl_server_new("imap", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              SASL_FAIL);

    use_options({{"log_level", "7"}});
    sasl_conn_t *c = nullptr;
    ASSERT_EQ(sasl_server_new("imap", "host.example", "REALM", "127.0.0.1;143", "10.0.0.1;4000",
                              conn_cbs_, SASL_NEED_AUTHZID | 0x100, &c),
              SASL_OK);
    conns_.push_back(c);
    sasl_server_params_t *sp = server_conn(c)->sparams();
    EXPECT_STREQ(sp->service, "imap");
    EXPECT_EQ(sp->servicelen, 4u);
    EXPECT_STREQ(sp->appname, "app");
    EXPECT_EQ(sp->applen, 3u);
    EXPECT_STREQ(sp->serverFQDN, "host.example");
    EXPECT_EQ(sp->slen, 12u);
    EXPECT_STREQ(sp->user_realm, "REALM");
    EXPECT_EQ(sp->urlen, 5u);
    EXPECT_STREQ(sp->iplocalport, "127.0.0.1;143");
    EXPECT_STREQ(sp->ipremoteport, "10.0.0.1;4000");
    EXPECT_EQ(sp->log_level, 7);
    EXPECT_EQ(sp->flags, unsigned{SASL_NEED_AUTHZID | 0x100});
    EXPECT_EQ(sp->callbacks, conn_cbs_);
    ASSERT_NE(sp->utils, nullptr);
    EXPECT_EQ(sp->utils->conn, c);
    EXPECT_EQ(sp->utils->checkpass, &_sasl_server_checkpass);
    EXPECT_EQ(sp->transition, &_sasl_auto_transition);
    EXPECT_EQ(sp->canon_user, &_sasl_canon_user);
    EXPECT_NE(sp->propctx, nullptr);
    EXPECT_NE(server_conn(c)->user_realm, nullptr);
    EXPECT_NE(server_conn(c)->user_realm, std::string("REALM").c_str());

    use_options({});
    sasl_conn_t *d = make_conn();
    EXPECT_EQ(server_conn(d)->sparams()->log_level, 1);
    EXPECT_EQ(server_conn(d)->sparams()->user_realm, nullptr);
}

// The service and server names are kept in the connection's block while it
// stays short enough for the block's 16-bit offsets, in allocations beyond.
TEST_F(Negotiation, NamesOfAnyLengthAreKept) {
    add_mech("ONE");
    init();
    // (service length, server name length): in the block; the second name
    // ending just past what the offsets reach; both longer than they reach.
    const std::pair<size_t, size_t> lengths[] = {{4, 12}, {4, 65000}, {70000, 70000}};
    for (auto [service_len, host_len] : lengths) {
        const std::string service(service_len, 's'), host(host_len, 'h');
        sasl_conn_t *c = nullptr;
        ASSERT_EQ(sasl_server_new(service.c_str(), host.c_str(), nullptr, nullptr, nullptr, nullptr,
                                  0, &c),
                  SASL_OK)
            << host_len;
        EXPECT_EQ(server_conn(c)->sparams()->service, service) << host_len;
        const void *fqdn = nullptr;
        ASSERT_EQ(sasl_getprop(c, SASL_SERVERFQDN, &fqdn), SASL_OK);
        EXPECT_EQ(static_cast<const char *>(fqdn), host) << host_len;
        sasl_dispose(&c);  // frees only the names that were allocated
    }
}

TEST_F(Negotiation, ListingSeparatorsPrefixAndSuffix) {
    add_mech("ONE");
    add_mech("TWO");
    init();
    sasl_conn_t *conn = make_conn();
    int n = 0;
    // EXTERNAL is not offered without an external identity.
    EXPECT_EQ(list(conn, &n), "TWO ONE");
    EXPECT_EQ(n, 2);
    // Prefix and suffix appear once around the whole list, the separator only between names. Left
    // null, as in the call before, they give a plain list with spaces.
    EXPECT_EQ(list(conn, &n, "(", ",", ")"), "(TWO,ONE)");

    use_options({{"mech_list", ""}});
    sasl_conn_t *none = make_conn();
    // Prefix and suffix are written even when no mechanism is offered, and the start then refuses
    // one that is registered.
    EXPECT_EQ(list(none, &n, "[", "|", "]"), "[]");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sasl_server_start(none, "ONE", nullptr, 0, &out_, &outlen_), SASL_NOMECH);

    // The option is split at white space and compared without regard to case, but word by word:
    // "one" admits ONE, while "TW" does not admit TWO. The start obeys the same limit.
    use_options({{"mech_list", "  one\tTW"}});
    sasl_conn_t *some = make_conn();
    EXPECT_EQ(list(some, &n), "ONE");
    EXPECT_EQ(n, 1);
    EXPECT_EQ(sasl_server_start(some, "TWO", nullptr, 0, &out_, &outlen_), SASL_NOMECH);

    const char *out = nullptr;
    EXPECT_EQ(sasl_listmech(nullptr, nullptr, nullptr, nullptr, nullptr, &out, nullptr, nullptr),
              SASL_BADPARAM);
    EXPECT_EQ(sasl_listmech(conn, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              SASL_BADPARAM);
}

TEST_F(Negotiation, StrengthAndSecurityFlags) {
    // PLAINISH has strength 0 and no flags, so each requirement not waived by the external layer
    // removes it. STRONG withstands a minimum up to 128.
    int plain = add_mech("PLAINISH", 0, 0);
    int strong = add_mech("STRONG", 128, SASL_SEC_NOPLAINTEXT | SASL_SEC_NOANONYMOUS);
    (void)plain;
    (void)strong;
    init();
    struct Case {
        unsigned min_ssf;
        unsigned ext_ssf;
        unsigned flags;
        const char *listed;
    };
    // The names are in registry order, newest first. In the last row 128 is below 200, so even
    // STRONG drops out; in the row before it neither mechanism has the flag.
    const Case cases[] = {
        {0, 0, 0, "STRONG PLAINISH"},
        {56, 0, 0, "STRONG"},
        {56, 56, 0, "STRONG PLAINISH"},                     // external layer covers the minimum
        {56, 56, SASL_SEC_NOPLAINTEXT, "STRONG PLAINISH"},  // and waives NOPLAINTEXT
        {1, 1, SASL_SEC_NOPLAINTEXT, "STRONG"},             // strength 1 waives nothing
        {0, 0, SASL_SEC_NOANONYMOUS, "STRONG"},
        {0, 0, SASL_SEC_MUTUAL_AUTH, ""},
        {200, 0, 0, ""},
    };
    for (const Case &c : cases) {
        // Every case gets a new connection, so that no property of an earlier case carries over.
        sasl_conn_t *conn = make_conn();
        set_props(conn, c.min_ssf, c.flags);
        ASSERT_EQ(sasl_setprop(conn, SASL_SSF_EXTERNAL, &c.ext_ssf), SASL_OK);
        EXPECT_EQ(list(conn), c.listed) << c.min_ssf << "/" << c.ext_ssf << "/" << c.flags;
    }

    sasl_conn_t *weak = make_conn();
    set_props(weak, 56, 0);
    // The start applies the rules of the listing again, so a client can't pick a mechanism that
    // was not offered. Unlike the listing, it records the reason.
    EXPECT_EQ(sasl_server_start(weak, "PLAINISH", nullptr, 0, &out_, &outlen_), SASL_NOMECH);
    EXPECT_EQ(detail(weak), "mech PLAINISH is too weak");
    // The full text joins the numeric code, its general description and the recorded detail.
    EXPECT_EQ(sasl_errdetail(weak),
              std::string("SASL(-4): no mechanism available: mech PLAINISH is too weak"));

    sasl_conn_t *flags = make_conn();
    set_props(flags, 0, SASL_SEC_MUTUAL_AUTH);
    EXPECT_EQ(sasl_server_start(flags, "STRONG", nullptr, 0, &out_, &outlen_), SASL_NOMECH);
    EXPECT_EQ(detail(flags), "security flags do not match required");
}

TEST_F(Negotiation, RecordConditionsAndFeaturesThatRefuse) {
    int nouser = add_mech("NOUSER");
    add_mech("SECRET", 0, 0, SASL_FEAT_SECRET_FACILITY);
    add_mech("AUTHZ", 0, 0, SASL_FEAT_AUTHZID);
    add_mech("OTHER");
    init();
    // The plug-in's init_result would mark all of its mechanisms, so the condition of this one
    // entry is set directly in the registry.
    registry_find("NOUSER")->condition = SASL_NOUSER;
    (void)nouser;
    sasl_conn_t *conn = make_conn();
    // NOUSER is left out for its condition and SECRET for a facility the server does not provide.
    EXPECT_EQ(list(conn), "OTHER AUTHZ");
    EXPECT_EQ(sasl_server_start(conn, "nouser", nullptr, 0, &out_, &outlen_), SASL_NOMECH);
    EXPECT_EQ(detail(conn), "no users in secrets db");
    // A failed start ends the connection's exchange: each start needs a fresh one.
    conn = make_conn();
    EXPECT_EQ(sasl_server_start(conn, "SECRET", nullptr, 0, &out_, &outlen_), SASL_NOMECH);
    EXPECT_EQ(detail(conn), "mech SECRET requires unprovided secret facility");

    // A connection that needs an authorisation identity is offered only mechanisms with
    // SASL_FEAT_AUTHZID, and the start of any other is refused.
    sasl_conn_t *authz = make_conn(SASL_NEED_AUTHZID);
    EXPECT_EQ(list(authz), "AUTHZ");
    EXPECT_EQ(sasl_server_start(authz, "OTHER", nullptr, 0, &out_, &outlen_), SASL_NOMECH);

    conn = make_conn();
    EXPECT_EQ(sasl_server_start(conn, "NOSUCH", nullptr, 0, &out_, &outlen_), SASL_NOMECH);
    EXPECT_EQ(detail(conn), "Couldn't find mech NOSUCH");
    EXPECT_EQ(conn->error_code, SASL_NOMECH);
}

TEST_F(Negotiation, RefusingAvailabilityIsAskedOncePerConnection) {
    int m = add_mech("PICKY");
    mech(m).has_avail = 1;
    mech(m).avail_answer = SASL_NOMECH;
    init();
    sasl_conn_t *conn = make_conn();
    EXPECT_EQ(list(conn), "");
    EXPECT_EQ(list(conn), "");
    EXPECT_EQ(sasl_server_start(conn, "PICKY", nullptr, 0, &out_, &outlen_), SASL_NOMECH);
    // Two listings and one start lead to a single question: the refusal is remembered on the
    // connection. No context was made, so there is nothing to dispose.
    EXPECT_EQ(seen(m).avail_calls, 1);
    EXPECT_EQ(seen(m).new_calls, 0);

    // A fresh connection asks again, and an accepting answer lists it.
    mech(m).avail_answer = SASL_OK;
    sasl_conn_t *other = make_conn();
    EXPECT_EQ(list(other), "PICKY");
    EXPECT_EQ(seen(m).avail_calls, 2);
}

TEST_F(Negotiation, ContextFromAvailabilityIsUsedByTheStart) {
    int m = add_mech("CTX");
    mech(m).has_avail = 1;
    mech(m).avail_context = 1;
    init();
    sasl_conn_t *conn = make_conn();
    EXPECT_EQ(list(conn), "CTX");
    EXPECT_EQ(sasl_server_start(conn, "CTX", "hi", 2, &out_, &outlen_), SASL_OK);
    EXPECT_EQ(seen(m).new_calls, 0);
    // The step ran on a context supplied by the availability hook, which is why the function that
    // creates a new one was not called.
    EXPECT_EQ(seen(m).from_avail, 1);
    // After the start no record may still refer to this mechanism, or its context would be
    // disposed a second time with the connection.
    for (mech_context_t *rec = server_conn(conn)->mech_contexts; rec; rec = rec->next)
        EXPECT_NE(rec->mech, registry_find("CTX"));
    // The listing's context and the start's both existed: the unused one was disposed.
    EXPECT_EQ(seen(m).dispose_calls, 1);
    sasl_dispose(&conns_.back());
    // One unused context and the one in use make 2. The two listings on the next connection hand
    // out two more, which brings the total to 4.
    EXPECT_EQ(seen(m).dispose_calls, 2);

    // Contexts handed out by listings on a connection that never starts are disposed with it.
    sasl_conn_t *idle = make_conn();
    EXPECT_EQ(list(idle), "CTX");
    EXPECT_EQ(list(idle), "CTX");
    sasl_dispose(&conns_.back());
    EXPECT_EQ(seen(m).dispose_calls, 4);
}

TEST_F(Negotiation, ClientFirstWithoutInitialResponse) {
    int m = add_mech("CFIRST", 0, 0, SASL_FEAT_CLIENT_FIRST);
    init();
    sasl_conn_t *conn = make_conn(SASL_SERVER_SEND_LAST);
    // The mechanism wants the client to speak first, but there is no initial response. The library
    // answers with an empty challenge itself and does not call the mechanism yet.
    ASSERT_EQ(sasl_server_start(conn, "cfirst", nullptr, 0, &out_, &outlen_), SASL_CONTINUE);
    ASSERT_NE(out_, nullptr);
    EXPECT_STREQ(out_, "");
    EXPECT_EQ(outlen_, 0u);
    EXPECT_EQ(seen(m).step_calls, 0);
    EXPECT_EQ(sasl_server_step(conn, "resp", 4, &out_, &outlen_), SASL_OK);
    // The client's answer to the empty challenge is the first input the mechanism sees, exactly as
    // if it had come with the start.
    EXPECT_EQ(seen(m).step_calls, 1);
    EXPECT_STREQ(seen(m).last_in, "resp");
    const void *v = nullptr;
    ASSERT_EQ(sasl_getprop(conn, SASL_USERNAME, &v), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(v), "alice");
    ASSERT_EQ(sasl_getprop(conn, SASL_MECHNAME, &v), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(v), "CFIRST");
    ASSERT_EQ(sasl_getprop(conn, SASL_AUTHSOURCE, &v), SASL_OK);
    // The source of the authentication is the plug-in name given at registration in init(), not
    // the mechanism name.
    EXPECT_STREQ(static_cast<const char *>(v), "testmechs");

    // Once done, another step fails and leaves the error code alone.
    int before = conn->error_code;
    // With SASL_SERVER_SEND_LAST the exchange was complete at the first SASL_OK, so there is no
    // closing step to accept.
    EXPECT_EQ(sasl_server_step(conn, "x", 1, &out_, &outlen_), SASL_FAIL);
    EXPECT_EQ(conn->error_code, before);
}

TEST_F(Negotiation, ServerFirstRefusesInitialResponse) {
    int m = add_mech("SFIRST", 0, 0, SASL_FEAT_SERVER_FIRST);
    mech(m).continue_steps = 1;
    init();
    sasl_conn_t *conn = make_conn();
    // A non-null pointer with length 0 is an initial response that happens to be empty, and it is
    // refused. Only a null pointer means that the client sent none.
    EXPECT_EQ(sasl_server_start(conn, "SFIRST", "", 0, &out_, &outlen_), SASL_BADPROT);
    EXPECT_EQ(detail(conn), "Remote sent first but mech does not allow it.");
    EXPECT_EQ(conn->error_code, SASL_BADPROT);
    EXPECT_EQ(seen(m).dispose_calls, 1);
    // The context is disposed at once and the pointer cleared, so that disposing the connection
    // later does not release it again.
    EXPECT_EQ(conn->context, nullptr);

    // Without initial response the mechanism speaks first.
    sasl_conn_t *ok = make_conn();
    // continue_steps is 1, so the mechanism sends "more" once and completes at the next call.
    ASSERT_EQ(sasl_server_start(ok, "SFIRST", nullptr, 0, &out_, &outlen_), SASL_CONTINUE);
    EXPECT_EQ(std::string(out_, outlen_), "more");
    EXPECT_EQ(seen(m).last_inlen, 0u);
    EXPECT_EQ(sasl_server_step(ok, "r", 1, &out_, &outlen_), SASL_OK);
}

TEST_F(Negotiation, FinalDataWithAndWithoutSendLast) {
    int m = add_mech("FINAL");
    mech(m).final_out = "last-words";
    init();

    sasl_conn_t *conn = make_conn();
    set_props(conn, 0, 0, 1234);
    ASSERT_EQ(sasl_server_start(conn, "FINAL", "a", 1, &out_, &outlen_), SASL_CONTINUE);
    EXPECT_EQ(std::string(out_, outlen_), "last-words");
    EXPECT_TRUE(server_conn(conn)->sent_last);
    // The completing call hands out nothing, not the data sent before.
    out_ = "untouched";
    outlen_ = 9;
    EXPECT_EQ(sasl_server_step(conn, "whatever", 8, &out_, &outlen_), SASL_OK);
    EXPECT_EQ(out_, nullptr);
    EXPECT_EQ(outlen_, 0u);
    EXPECT_EQ(sasl_server_step(conn, nullptr, 0, &out_, &outlen_), SASL_OK);
    EXPECT_EQ(seen(m).step_calls, 1);
    // The mechanism left maxoutbuf unset: the connection's buffer size stands in.
    EXPECT_EQ(velkor::results(conn).maxoutbuf, 1234u);

    sasl_conn_t *last = make_conn(SASL_SERVER_SEND_LAST);
    ASSERT_EQ(sasl_server_start(last, "FINAL", "a", 1, &out_, &outlen_), SASL_OK);
    EXPECT_EQ(std::string(out_, outlen_), "last-words");
    EXPECT_FALSE(server_conn(last)->sent_last);
}

// The connection has no results record until a step writes into one: a
// challenge alone leaves it without, and properties read as before a step.
TEST_F(Negotiation, ResultsAreMadeByTheStepThatWritesThem) {
    int m = add_mech("TWO");
    mech(m).continue_steps = 1;
    mech(m).authid = "bob";
    init();
    sasl_conn_t *conn = make_conn(SASL_SERVER_SEND_LAST);
    ASSERT_EQ(sasl_server_start(conn, "TWO", "a", 1, &out_, &outlen_), SASL_CONTINUE);
    EXPECT_EQ(conn->oparams, nullptr);
    const void *value = nullptr;
    EXPECT_EQ(sasl_getprop(conn, SASL_USERNAME, &value), SASL_NOTDONE);
    ASSERT_EQ(sasl_getprop(conn, SASL_SSF, &value), SASL_OK);
    EXPECT_EQ(*static_cast<const sasl_ssf_t *>(value), 0u);

    ASSERT_EQ(sasl_server_step(conn, "b", 1, &out_, &outlen_), SASL_OK);
    ASSERT_NE(conn->oparams, nullptr);
    ASSERT_EQ(sasl_getprop(conn, SASL_USERNAME, &value), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(value), "bob");
    EXPECT_EQ(velkor::results(conn).doneflag, 1);
}

TEST_F(Negotiation, MechanismMustEstablishBothIdentities) {
    int m = add_mech("HALF");
    // This setting lets the mechanism report success without having set both of the two
    // identities.
    mech(m).canon = 2;
    mech(m).final_out = "data";
    init();
    sasl_conn_t *conn = make_conn();
    // The check comes before the final data is handed out, so a faulty mechanism ends in an error
    // and not in SASL_CONTINUE.
    EXPECT_EQ(sasl_server_start(conn, "HALF", "x", 1, &out_, &outlen_), SASL_BADPROT);
    EXPECT_EQ(detail(conn), "mech did not call canon_user for both authzid and authid");
    EXPECT_EQ(conn->error_code, SASL_BADPROT);
    EXPECT_EQ(seen(m).dispose_calls, 1);
    // A failed exchange is not turned into a success by a later step.
    EXPECT_NE(sasl_server_step(conn, "x", 1, &out_, &outlen_), SASL_OK);
}

int allow_all(sasl_conn_t *, void *ctx, const char *, unsigned, const char *, unsigned,
              const char *realm, unsigned urlen, struct propctx *props) {
    auto *seen_realm = static_cast<std::string *>(ctx);
    *seen_realm = std::string(realm ? realm : "<none>", realm ? urlen : 6);
    // Consent depends on the property context, so a missing one would show up as a failed start.
    return props ? SASL_OK : SASL_FAIL;
}

TEST_F(Negotiation, AuthorisationPolicy) {
    int m = add_mech("PROXY");
    mech(m).authid = "bob";
    mech(m).authzid = "alice";
    init();
    sasl_conn_t *conn = make_conn(SASL_SERVER_SEND_LAST);
    EXPECT_EQ(sasl_server_start(conn, "PROXY", "x", 1, &out_, &outlen_), SASL_BADAUTH);
    EXPECT_EQ(conn->error_code, SASL_BADAUTH);
    EXPECT_EQ(seen(m).dispose_calls, 1);

    std::string realm_seen;
    sasl_callback_t cbs[] = {
        {SASL_CB_PROXY_POLICY, reinterpret_cast<sasl_callback_ft>(&allow_all), &realm_seen},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    conn_cbs_ = cbs;
    sasl_conn_t *allowed = make_conn(SASL_SERVER_SEND_LAST, "EXAMPLE");
    EXPECT_EQ(sasl_server_start(allowed, "PROXY", "x", 1, &out_, &outlen_), SASL_OK);
    EXPECT_EQ(realm_seen, "EXAMPLE");
    EXPECT_STREQ(velkor::results(allowed).user, "alice@EXAMPLE");
    EXPECT_STREQ(velkor::results(allowed).authid, "bob@EXAMPLE");

    sasl_callback_t no_proc[] = {{SASL_CB_PROXY_POLICY, nullptr, nullptr},
                                 {SASL_CB_LIST_END, nullptr, nullptr}};
    conn_cbs_ = no_proc;
    sasl_conn_t *missing = make_conn(SASL_SERVER_SEND_LAST);
    EXPECT_EQ(sasl_server_start(missing, "PROXY", "x", 1, &out_, &outlen_), SASL_NOAUTHZ);
    conn_cbs_ = nullptr;
}

TEST_F(Negotiation, NewestOfTwoEqualNamesIsStarted) {
    int older = add_mech("TWIN");
    ASSERT_EQ(sasl_server_init(nullptr, "app"), SASL_OK);
    ASSERT_EQ(sasl_server_add_plugin("first", entry_), SASL_OK);
    // The second registration covers both descriptions. The registry then reads twin and TWIN from
    // "second", TWIN from "first" and finally EXTERNAL.
    int newer = add_mech("twin");
    ASSERT_EQ(sasl_server_add_plugin("second", entry_), SASL_OK);
    sasl_conn_t *conn = make_conn(SASL_SERVER_SEND_LAST);
    // The name matches all three entries without regard to case, and the first from the head is
    // taken.
    EXPECT_EQ(sasl_server_start(conn, "Twin", "x", 1, &out_, &outlen_), SASL_OK);
    EXPECT_EQ(seen(newer).step_calls, 1);
    EXPECT_EQ(seen(older).step_calls, 0);
    EXPECT_STREQ(server_conn(conn)->mech->plugname, "second");
}

TEST_F(Negotiation, ArgumentChecks) {
    // The same null connection gives SASL_NOTINIT here and SASL_BADPARAM after init(), so the
    // state of the library is checked before the arguments.
    EXPECT_EQ(sasl_server_start(nullptr, "X", nullptr, 0, &out_, &outlen_), SASL_NOTINIT);
    EXPECT_EQ(sasl_server_step(nullptr, nullptr, 0, &out_, &outlen_), SASL_NOTINIT);
    add_mech("ONE");
    init();
    EXPECT_EQ(sasl_server_start(nullptr, "X", nullptr, 0, &out_, &outlen_), SASL_BADPARAM);
    EXPECT_EQ(sasl_server_step(nullptr, nullptr, 0, &out_, &outlen_), SASL_BADPARAM);
    sasl_conn_t *conn = make_conn();
    EXPECT_EQ(sasl_server_start(conn, nullptr, nullptr, 0, &out_, &outlen_), SASL_BADPARAM);
    // A length without data contradicts itself and is refused, in the start as well as in the step
    // below.
    EXPECT_EQ(sasl_server_start(conn, "ONE", nullptr, 3, &out_, &outlen_), SASL_BADPARAM);
    EXPECT_EQ(sasl_server_start(conn, "ONE", nullptr, 0, nullptr, &outlen_), SASL_BADPARAM);
    EXPECT_EQ(sasl_server_step(conn, nullptr, 2, &out_, &outlen_), SASL_BADPARAM);
    // Calling rfind with position 0 tests for a prefix only, so the changing line number at the
    // end of the message does not matter.
    EXPECT_EQ(detail(conn).rfind("Parameter error in server near line ", 0), 0u);
    // The two null arguments differ in their result: 0 for a missing connection, SASL_BADPARAM for
    // a missing entry.
    EXPECT_EQ(mech_permitted(nullptr, g_server_mechlist->mechs.head()), 0);
    EXPECT_EQ(mech_permitted(conn, nullptr), SASL_BADPARAM);
}

TEST_F(Negotiation, ContinueStepsThenFailureDisposesContext) {
    int m = add_mech("MULTI");
    // The start and the first step use up the two continuations. The third call reaches the
    // canonicaliser and fails there.
    mech(m).continue_steps = 2;
    mech(m).canon = 1;
    mech(m).authid = "   ";  // the canonicaliser refuses an all-blank name
    init();
    sasl_conn_t *conn = make_conn();
    ASSERT_EQ(sasl_server_start(conn, "MULTI", "1", 1, &out_, &outlen_), SASL_CONTINUE);
    ASSERT_EQ(sasl_server_step(conn, "2", 1, &out_, &outlen_), SASL_CONTINUE);
    // The context must stay alive between the steps and is disposed only when the exchange fails.
    EXPECT_EQ(seen(m).dispose_calls, 0);
    EXPECT_EQ(sasl_server_step(conn, "3", 1, &out_, &outlen_), SASL_FAIL);
    EXPECT_EQ(conn->error_code, SASL_FAIL);
    EXPECT_EQ(seen(m).dispose_calls, 1);
    EXPECT_EQ(conn->context, nullptr);
    EXPECT_EQ(detail(conn), "All-whitespace username.");
}

class ListFileNegotiation : public Negotiation {
  protected:
    // Takes the place of init(), which would register the plug-in directly and leave no
    // placeholder to load.
    void init_with(const std::string &line) {
        std::string file = dir_.write("mechs.list", line);
        dir_.write("app.conf", "plugin_list: " + file + "\n");
        ASSERT_EQ(sasl_server_init(nullptr, "app"), SASL_OK);
    }
};

TEST_F(ListFileNegotiation, PlaceholderIsLoadedOnFirstStartOnly) {
    int m = add_mech("LAZY", 0, SASL_SEC_NOANONYMOUS, 0);
    init_with(server_mechs_path() + " lazy 0 noanonymous\n");
    EXPECT_EQ(ctl_->init_calls, 0);
    sasl_conn_t *first = make_conn(SASL_SERVER_SEND_LAST);
    // The listing shows the spelling of the list file, so it works from the placeholder and needs
    // no library.
    EXPECT_EQ(list(first), "lazy");
    ASSERT_EQ(sasl_server_start(first, "LAZY", "x", 1, &out_, &outlen_), SASL_OK);
    EXPECT_EQ(ctl_->init_calls, 1);
    // The exact search finds "LAZY" although the list file says "lazy": loading has put the
    // plug-in's own description in place of the placeholder's.
    mech_entry_t *e = registry_find("LAZY");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->condition, SASL_OK);
    EXPECT_EQ(e->plug->mech_step != nullptr, true);

    sasl_conn_t *second = make_conn(SASL_SERVER_SEND_LAST);
    ASSERT_EQ(sasl_server_start(second, "lazy", "x", 1, &out_, &outlen_), SASL_OK);
    // The entry is now an ordinary one, so the second connection uses it directly and the
    // plug-in's entry point is not called again.
    EXPECT_EQ(ctl_->init_calls, 1);
    EXPECT_EQ(seen(m).step_calls, 2);
}

TEST_F(ListFileNegotiation, MismatchedLibraryIsRefused) {
    add_mech("LAZY", 56, 0, 0);
    init_with(server_mechs_path() + " LAZY 0\n");
    sasl_conn_t *conn = make_conn();
    // The list file promises strength 0 and the library reports 56. A mechanism that differs from
    // its placeholder is not put into service.
    EXPECT_EQ(sasl_server_start(conn, "LAZY", nullptr, 0, &out_, &outlen_), SASL_NOMECH);
    EXPECT_EQ(conn->error_code, SASL_NOMECH);
    // The entry remains a placeholder after the refusal, so a later start goes through the loading
    // again.
    EXPECT_EQ(registry_find("LAZY")->condition, SASL_CONTINUE);

    // A library without the mechanism, or one that cannot be opened.
    sasl_conn_t *other = make_conn();
    // The plug-in now describes "XAZY", so the library opens but holds no mechanism of the wanted
    // name.
    ctl_->mechs[0].name[0] = 'X';
    EXPECT_EQ(sasl_server_start(other, "LAZY", nullptr, 0, &out_, &outlen_), SASL_NOMECH);
}

TEST_F(ListFileNegotiation, UnloadableLibraryFailsTheStart) {
    init_with(dir_.file("nothing-here.so") + " GONE 0\n");
    sasl_conn_t *conn = make_conn();
    // A library that can't be opened gives SASL_FAIL, unlike one that opens without a fitting
    // mechanism, which gives SASL_NOMECH.
    EXPECT_EQ(sasl_server_start(conn, "GONE", nullptr, 0, &out_, &outlen_), SASL_FAIL);
    EXPECT_EQ(conn->error_code, SASL_FAIL);
}

TEST_F(Negotiation, ConnectionIdleHook) {
    int m = add_mech("IDLER");
    mech(m).has_idle = 1;
    mech(m).idle_answer = 1;
    init();
    sasl_conn_t *conn = make_conn();
    EXPECT_EQ(sasl_idle(conn), 1);
    EXPECT_EQ(seen(m).idle_calls, 1);
}

// Every allocation on the way from a new connection to a completed exchange
// may fail; each failure is reported and nothing leaks.
TEST_F(Negotiation, AllocationFailuresDuringAnExchange) {
    int m = add_mech("ALLOC", 0, 0, SASL_FEAT_CLIENT_FIRST);
    mech(m).has_avail = 1;
    mech(m).avail_context = 1;
    mech(m).final_out = "end";
    init();
    int completed = 0;
    for (long n = 1; n < 300; ++n) {
        // The server is initialised before the allocator is installed, so only the allocations of
        // the connection and its exchange are counted and made to fail.
        FailingAllocator::install(n);
        sasl_conn_t *conn = nullptr;
        int r = sasl_server_new("imap", "host", "R", nullptr, nullptr, nullptr, 0, &conn);
        if (r == SASL_OK) {
            const char *out = nullptr;
            unsigned len = 0;
            int count = 0;
            // From here each call runs only if the one before it gave the expected result, and r
            // keeps the first failure. In a full run the start sends the empty challenge, the
            // first step returns "end" with SASL_CONTINUE and the second closes the exchange.
            r = sasl_listmech(conn, nullptr, "<", ",", ">", &out, &len, &count);
            if (r == SASL_OK) r = sasl_server_start(conn, "ALLOC", nullptr, 0, &out_, &outlen_);
            if (r == SASL_CONTINUE) r = sasl_server_step(conn, "in", 2, &out_, &outlen_);
            if (r == SASL_CONTINUE) r = sasl_server_step(conn, "", 0, &out_, &outlen_);
            // Disposal also follows a failed call, because a half-finished exchange must release
            // everything it holds.
            sasl_dispose(&conn);
        } else {
            // A failed creation must not hand out a connection, since nobody would dispose it.
            EXPECT_EQ(conn, nullptr);
        }
        long calls = FailingAllocator::calls();
        long live = FailingAllocator::outstanding();
        FailingAllocator::uninstall();
        EXPECT_EQ(live, 0) << "allocation " << n;
        if (r == SASL_OK) ++completed;
        // The loop ends once a whole run makes fewer than n allocations, because then none of them
        // was made to fail.
        if (calls < n) break;
    }
    EXPECT_GE(completed, 1);
    (void)m;
}

}  // namespace
