// SPDX-License-Identifier: MIT
// The built-in EXTERNAL mechanism: both records, the server half through a
// server connection, the client half through a client connection, and
// complete exchanges between the two in one process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/client.h"
#include "internal/server.h"
#include "internal/external.h"
#include "internal/sides.h"
#include "support/support.h"

using namespace velkor_test;

namespace {

// A proxy policy that lets any login act as any user, so tests can have "alice" become "bob"
// without the default policy deciding the result.
int allow_any(sasl_conn_t *, void *, const char *, unsigned, const char *, unsigned, const char *,
              unsigned, struct propctx *) {
    return SASL_OK;
}

// Answers SASL_CB_USER with the NUL-terminated string registered as its context. The string is
// handed back without a copy, so it must outlive the exchange.
int user_cb(void *ctx, int id, const char **result, unsigned *len) {
    if (id != static_cast<int>(SASL_CB_USER)) return SASL_FAIL;
    *result = static_cast<const char *>(ctx);
    // The length pointer is treated as optional.
    if (len) *len = static_cast<unsigned>(std::strlen(*result));
    return SASL_OK;
}

// Holds one server and one client connection with EXTERNAL as the mechanism under test. Tests call
// server() or client() first; TearDown disposes of whatever is still open, so a failed assertion
// does not leak library state into the next test.
class External : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old value is copied because setenv may invalidate the pointer from getenv. had_path_
        // keeps an unset variable apart from an empty one, so TearDown can restore either.
        const char *old = getenv("SASL_PATH");
        had_path_ = old != nullptr;
        if (old) old_path_ = old;
        // Points the plug-in search at the fixture's own directory, where these tests put nothing.
        // The checks that the list is exactly "EXTERNAL" rely on no other mechanism being found.
        setenv("SASL_PATH", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        // Connections go before sasl_done, which shuts down the library they use.
        sasl_dispose(&server_);
        sasl_dispose(&client_);
        // Each side may have been initialised more than once, so sasl_done repeats until both
        // counts reach zero. The limit of five keeps a count that never drops from hanging the
        // run.
        for (int i = 0; i < 5 && (velkor::server_active() > 0 || velkor::client_active() > 0); ++i)
            sasl_done();
        sasl_done();
        if (had_path_)
            setenv("SASL_PATH", old_path_.c_str(), 1);
        else
            unsetenv("SASL_PATH");
    }
    // Initialises the library and opens server_. A null external_id leaves the connection without
    // an outside identity. A failed ASSERT returns only from this helper, not from the calling
    // test.
    void server(const char *external_id, unsigned secflags = 0,
                const sasl_callback_t *cbs = server_cbs_) {
        ASSERT_EQ(sasl_server_init(nullptr, "app"), SASL_OK);
        ASSERT_EQ(sasl_server_new("imap", "host", nullptr, nullptr, nullptr, cbs,
                                  SASL_SERVER_SEND_LAST, &server_),
                  SASL_OK);
        // Value-initialisation leaves the minimum strength at 0, which suits a mechanism whose own
        // max_ssf is 0.
        sasl_security_properties_t p{};
        p.max_ssf = 256;
        p.maxbufsize = 4096;
        p.security_flags = secflags;
        ASSERT_EQ(sasl_setprop(server_, SASL_SEC_PROPS, &p), SASL_OK);
        if (external_id) {
            ASSERT_EQ(sasl_setprop(server_, SASL_AUTH_EXTERNAL, external_id), SASL_OK);
        }
    }
    void client(const char *external_id, const sasl_callback_t *cbs = nullptr) {
        ASSERT_EQ(sasl_client_init(nullptr), SASL_OK);
        ASSERT_EQ(sasl_client_new("imap", "host", nullptr, nullptr, cbs, 0, &client_), SASL_OK);
        if (external_id) {
            ASSERT_EQ(sasl_setprop(client_, SASL_AUTH_EXTERNAL, external_id), SASL_OK);
        }
    }
    // The library's error text for conn. v stays null if nothing is returned, and the result is
    // then an empty string.
    std::string detail(sasl_conn_t *conn) {
        const void *v = nullptr;
        sasl_getprop(conn, SASL_PLUGERR, &v);
        return v ? static_cast<const char *>(v) : "";
    }

    static const sasl_callback_t server_cbs_[];
    TempDir dir_;
    sasl_conn_t *server_ = nullptr;
    sasl_conn_t *client_ = nullptr;
    // Output slots shared by the server calls; each call overwrites what the last one left.
    const char *out_ = nullptr;
    unsigned outlen_ = 0;

  private:
    bool had_path_ = false;
    std::string old_path_;
};

// The library picks the real signature from the callback id, so the function is stored through a
// cast to the generic type. The list ends at SASL_CB_LIST_END.
const sasl_callback_t External::server_cbs_[] = {
    {SASL_CB_PROXY_POLICY, reinterpret_cast<sasl_callback_ft>(&allow_any), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};

TEST(ExternalRecords, EntryPoints) {
    int version = 0;
    int count = 0;
    sasl_server_plug_t *splug = nullptr;
    sasl_client_plug_t *cplug = nullptr;
    // Each output pointer is left null in turn while the others are valid, so each check is
    // reached by itself.
    EXPECT_EQ(external_server_plug_init(nullptr, 4, nullptr, &splug, &count), SASL_BADPARAM);
    EXPECT_EQ(external_server_plug_init(nullptr, 4, &version, nullptr, &count), SASL_BADPARAM);
    EXPECT_EQ(external_server_plug_init(nullptr, 4, &version, &splug, nullptr), SASL_BADPARAM);
    // The client entry point needs the utils table, while the server one below succeeds without
    // it.
    EXPECT_EQ(external_client_plug_init(nullptr, 4, &version, &cplug, &count), SASL_BADPARAM);

    ASSERT_EQ(external_server_plug_init(nullptr, 4, &version, &splug, &count), SASL_OK);
    EXPECT_EQ(version, 4);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(splug->mech_name, "EXTERNAL");
    EXPECT_EQ(splug->max_ssf, 0u);
    // Both masks are compared with plain numbers, so a changed bit shows even if a named constant
    // changed with it.
    EXPECT_EQ(splug->security_flags, 0x15u);
    EXPECT_EQ(splug->features, 0x22u);
    EXPECT_NE(splug->mech_new, nullptr);
    EXPECT_NE(splug->mech_step, nullptr);
    EXPECT_NE(splug->mech_avail, nullptr);
    // The server half keeps no state for a connection, so it has nothing to dispose of or free.
    EXPECT_EQ(splug->mech_dispose, nullptr);
    EXPECT_EQ(splug->mech_free, nullptr);
    EXPECT_EQ(splug->setpass, nullptr);
    EXPECT_EQ(splug->idle, nullptr);
    EXPECT_EQ(splug->spare, nullptr);
}

TEST_F(External, VersionMismatchIsReported) {
    server("alice");
    // A live connection's utils let the entry point record an error that detail() can read back.
    auto *utils = const_cast<sasl_utils_t *>(server_conn(server_)->sparams()->utils);
    int version = 0;
    int count = 0;
    sasl_server_plug_t *splug = nullptr;
    // Version 4 is the one accepted: 3 is tried here and 5 on the client side, so neither an older
    // nor a newer caller gets through.
    EXPECT_EQ(external_server_plug_init(utils, 3, &version, &splug, &count), SASL_BADVERS);
    EXPECT_EQ(detail(server_), "EXTERNAL version mismatch");
    sasl_client_plug_t *cplug = nullptr;
    EXPECT_EQ(external_client_plug_init(utils, 5, &version, &cplug, &count), SASL_BADVERS);

    ASSERT_EQ(external_client_plug_init(utils, 4, &version, &cplug, &count), SASL_OK);
    EXPECT_STREQ(cplug->mech_name, "EXTERNAL");
    EXPECT_EQ(cplug->security_flags, 0x15u);
    EXPECT_EQ(cplug->features, 0x22u);
    ASSERT_NE(cplug->required_prompts, nullptr);
    // The prompt list exists but is empty, so no prompt is required before the mechanism can be
    // chosen.
    EXPECT_EQ(cplug->required_prompts[0], SASL_CB_LIST_END);
    EXPECT_NE(cplug->mech_dispose, nullptr);
}

TEST_F(External, OfferedOnlyWithAnExternalIdentity) {
    // Without an outside identity the mechanism is missing from the list and also refused when
    // named directly.
    server(nullptr);
    const char *list = nullptr;
    ASSERT_EQ(sasl_listmech(server_, nullptr, nullptr, nullptr, nullptr, &list, nullptr, nullptr),
              SASL_OK);
    EXPECT_STREQ(list, "");
    EXPECT_EQ(sasl_server_start(server_, "EXTERNAL", "", 0, &out_, &outlen_), SASL_NOMECH);

    // A second connection under the same initialisation gets the offer, which shows that the
    // choice is made per connection.
    sasl_conn_t *with_id = nullptr;
    ASSERT_EQ(sasl_server_new("imap", "host", nullptr, nullptr, nullptr, nullptr, 0, &with_id),
              SASL_OK);
    ASSERT_EQ(sasl_setprop(with_id, SASL_AUTH_EXTERNAL, "alice"), SASL_OK);
    ASSERT_EQ(sasl_listmech(with_id, nullptr, nullptr, nullptr, nullptr, &list, nullptr, nullptr),
              SASL_OK);
    EXPECT_STREQ(list, "EXTERNAL");
    sasl_dispose(&with_id);
}

// One row of the server table. data is a std::string so that it can hold a NUL byte, and user and
// authid are null where no login is expected.
struct ServerCase {
    const char *name;
    const char *external_id;
    std::string data;
    unsigned secflags;
    int result;
    const char *user;
    const char *authid;
};

TEST_F(External, ServerStepTurnsTheExternalIdentityIntoBothIdentities) {
    // The identity sent by the client becomes the user, and the external one stays the authid. An
    // empty message uses the external identity for both. The eight bytes of "bob\0junk" stop at
    // the NUL and give "bob". "anonymous" is refused only when the flag is set, and only in lower
    // case; three blanks fail as a name.
    const ServerCase cases[] = {
        {"authzid", "alice", "bob", 0, SASL_OK, "bob", "alice"},
        {"empty", "alice", "", 0, SASL_OK, "alice", "alice"},
        {"nul ends id", "alice", std::string("bob\0junk", 8), 0, SASL_OK, "bob", "alice"},
        {"anonymous refused", "anonymous", "", SASL_SEC_NOANONYMOUS, SASL_NOAUTHZ, nullptr,
         nullptr},
        {"capital allowed", "Anonymous", "", SASL_SEC_NOANONYMOUS, SASL_OK, "Anonymous",
         "Anonymous"},
        {"flag not required", "anonymous", "", 0, SASL_OK, "anonymous", "anonymous"},
        {"canon refuses", "alice", "   ", 0, SASL_FAIL, nullptr, nullptr},
    };
    ASSERT_EQ(sasl_server_init(nullptr, "app"), SASL_OK);
    for (const ServerCase &c : cases) {
        SCOPED_TRACE(c.name);
        sasl_conn_t *conn = nullptr;
        ASSERT_EQ(sasl_server_new("imap", "host", nullptr, nullptr, nullptr, server_cbs_, 0, &conn),
                  SASL_OK);
        sasl_security_properties_t p{};
        p.max_ssf = 256;
        p.security_flags = c.secflags;
        ASSERT_EQ(sasl_setprop(conn, SASL_SEC_PROPS, &p), SASL_OK);
        ASSERT_EQ(sasl_setprop(conn, SASL_AUTH_EXTERNAL, c.external_id), SASL_OK);
        // Even an empty string passes a non-null pointer here, so it counts as an empty response.
        // A null pointer would make the server wait instead.
        int r = sasl_server_start(conn, "EXTERNAL", c.data.data(),
                                  static_cast<unsigned>(c.data.size()), &out_, &outlen_);
        EXPECT_EQ(r, c.result);
        if (c.result == SASL_OK) {
            EXPECT_STREQ(velkor::results(conn).user, c.user);
            EXPECT_STREQ(velkor::results(conn).authid, c.authid);
            // Success finishes the exchange without a security layer: strength 0, no encode
            // function and no last message for the client.
            EXPECT_EQ(velkor::results(conn).doneflag, 1);
            EXPECT_EQ(velkor::results(conn).mech_ssf, 0u);
            EXPECT_EQ(velkor::results(conn).encode, nullptr);
            EXPECT_EQ(out_, nullptr);
        }
        if (c.result == SASL_NOAUTHZ) {
            EXPECT_EQ(detail(conn), "anonymous login not allowed");
        }
        sasl_dispose(&conn);
    }
}

TEST_F(External, DefaultPolicyDecidesOnActingAsAnotherUser) {
    // No callbacks are given, so the default policy applies: "alice" may not act as "bob", but may
    // name herself.
    server("alice", 0, nullptr);
    EXPECT_EQ(sasl_server_start(server_, "EXTERNAL", "bob", 3, &out_, &outlen_), SASL_BADAUTH);
    sasl_dispose(&server_);
    ASSERT_EQ(sasl_server_new("imap", "host", nullptr, nullptr, nullptr, nullptr, 0, &server_),
              SASL_OK);
    ASSERT_EQ(sasl_setprop(server_, SASL_AUTH_EXTERNAL, "alice"), SASL_OK);
    EXPECT_EQ(sasl_server_start(server_, "EXTERNAL", "alice", 5, &out_, &outlen_), SASL_OK);
}

TEST_F(External, ServerWaitsForTheClientWithoutInitialResponse) {
    server("alice");
    // A null initial response is no response at all, so the server sends an empty challenge and
    // waits. "carol" in the next step then completes the login.
    ASSERT_EQ(sasl_server_start(server_, "EXTERNAL", nullptr, 0, &out_, &outlen_), SASL_CONTINUE);
    EXPECT_STREQ(out_, "");
    EXPECT_EQ(sasl_server_step(server_, "carol", 5, &out_, &outlen_), SASL_OK);
    EXPECT_STREQ(velkor::results(server_).user, "carol");

    // The mechanism's own answer to a step without data is to wait.
    const sasl_server_plug_t *plug = server_conn(server_)->mech->plug;
    sasl_server_params_t *sp = server_conn(server_)->sparams();
    sasl_out_params_t op{};
    // These calls go straight to the plug-in record, past the connection layer, to reach its own
    // argument checks.
    EXPECT_EQ(plug->mech_step(nullptr, sp, nullptr, 0, &out_, &outlen_, &op), SASL_CONTINUE);
    EXPECT_EQ(plug->mech_step(nullptr, nullptr, "a", 1, &out_, &outlen_, &op), SASL_BADPARAM);
    EXPECT_EQ(plug->mech_step(nullptr, sp, "a", 1, nullptr, &outlen_, &op), SASL_BADPARAM);
    EXPECT_EQ(plug->mech_step(nullptr, sp, "a", 1, &out_, &outlen_, nullptr), SASL_BADPARAM);
    // ctx starts out non-null so that the null found after a successful mech_new must have been
    // written by it.
    void *ctx = &op;
    EXPECT_EQ(plug->mech_new(nullptr, nullptr, nullptr, 0, &ctx), SASL_BADPARAM);
    EXPECT_EQ(plug->mech_new(nullptr, sp, nullptr, 0, nullptr), SASL_BADPARAM);
    EXPECT_EQ(plug->mech_new(nullptr, sp, nullptr, 0, &ctx), SASL_OK);
    EXPECT_EQ(ctx, nullptr);

    // The identity vanishes: mech_new refuses and a step is a protocol error.
    ASSERT_EQ(sasl_setprop(server_, SASL_AUTH_EXTERNAL, nullptr), SASL_OK);
    // sp is the same object as before, so the mechanism sees the cleared identity at once.
    // Creation and availability report no mechanism, while a step already under way is a protocol
    // error.
    EXPECT_EQ(plug->mech_new(nullptr, sp, nullptr, 0, &ctx), SASL_NOMECH);
    EXPECT_EQ(plug->mech_step(nullptr, sp, "a", 1, &out_, &outlen_, &op), SASL_BADPROT);
    EXPECT_EQ(plug->mech_avail(nullptr, sp, &ctx), SASL_NOMECH);
}

TEST_F(External, ClientWithoutUserCallbackSendsEmptyMessage) {
    client("alice");
    const char *mech = nullptr;
    sasl_interact_t *prompts = nullptr;
    // The outputs start with wrong values, so the checks below prove that the call set them.
    const char *out = "x";
    unsigned len = 9;
    ASSERT_EQ(sasl_client_start(client_, "EXTERNAL", &prompts, &out, &len, &mech), SASL_OK);
    EXPECT_STREQ(mech, "EXTERNAL");
    // A non-null pointer with length 0 means an empty message is sent, which differs from sending
    // nothing. Both identities then come from the external one.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(velkor::results(client_).user, "alice");
    EXPECT_STREQ(velkor::results(client_).authid, "alice");
}

TEST_F(External, ClientSendsTheAuthorisationIdFromItsCallback) {
    // An array rather than a literal, because the callback context is a non-const void pointer.
    char bob[] = "bob";
    sasl_callback_t cbs[] = {{SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&user_cb), bob},
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    client("alice", cbs);
    const char *mech = nullptr;
    sasl_interact_t *prompts = nullptr;
    const char *out = nullptr;
    unsigned len = 0;
    ASSERT_EQ(sasl_client_start(client_, "EXTERNAL", &prompts, &out, &len, &mech), SASL_OK);
    EXPECT_EQ(std::string(out, len), "bob");
    // The message is also NUL-terminated just past its stated length.
    EXPECT_EQ(out[len], '\0');
    EXPECT_STREQ(velkor::results(client_).user, "bob");
    EXPECT_STREQ(velkor::results(client_).authid, "alice");
}

TEST_F(External, ClientAsksThroughAnInteraction) {
    // An entry with a null function says the application can supply this value, but only through
    // an interaction.
    sasl_callback_t cbs[] = {{SASL_CB_USER, nullptr, nullptr},
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    client("alice", cbs);
    const char *mech = nullptr;
    sasl_interact_t *prompts = nullptr;
    const char *out = nullptr;
    unsigned len = 0;
    ASSERT_EQ(sasl_client_start(client_, "EXTERNAL", &prompts, &out, &len, &mech), SASL_INTERACT);
    ASSERT_NE(prompts, nullptr);
    EXPECT_EQ(prompts[0].id, SASL_CB_USER);
    EXPECT_STREQ(prompts[0].challenge, "Authorization Name");
    EXPECT_STREQ(prompts[0].prompt, "Please enter your authorization name");
    EXPECT_STREQ(prompts[0].defresult, "");
    EXPECT_EQ(prompts[0].result, nullptr);
    EXPECT_EQ(prompts[1].id, SASL_CB_LIST_END);

    // The answer is written into the record the library returned, and the same call is repeated
    // with it. The length 5 leaves out the terminating NUL.
    prompts[0].result = "carol";
    prompts[0].len = 5;
    ASSERT_EQ(sasl_client_start(client_, "EXTERNAL", &prompts, &out, &len, &mech), SASL_OK);
    // The pointer comes back null once the answers are used, so a caller cannot take them for a
    // new question.
    EXPECT_EQ(prompts, nullptr);
    EXPECT_EQ(std::string(out, len), "carol");
}

TEST_F(External, ClientRefusesServerDataAndMissingIdentity) {
    client("alice");
    sasl_client_conn_t *c = client_conn(client_);
    int version = 0;
    int count = 0;
    sasl_client_plug_t *plug = nullptr;
    // The plug-in is fetched directly so that its steps can be given arguments the public client
    // calls would not pass.
    ASSERT_EQ(external_client_plug_init(c->cparams->utils, 4, &version, &plug, &count), SASL_OK);
    void *ctx = nullptr;
    ASSERT_EQ(plug->mech_new(nullptr, c->cparams, &ctx), SASL_OK);
    ASSERT_NE(ctx, nullptr);
    sasl_out_params_t op{};
    const char *out = nullptr;
    unsigned len = 0;
    // The client speaks first in EXTERNAL, so even one byte from the server is a protocol error.
    EXPECT_EQ(plug->mech_step(ctx, c->cparams, "x", 1, nullptr, &out, &len, &op), SASL_BADPROT);
    EXPECT_EQ(plug->mech_step(ctx, c->cparams, nullptr, 0, nullptr, nullptr, &len, &op),
              SASL_BADPARAM);
    EXPECT_EQ(plug->mech_step(ctx, nullptr, nullptr, 0, nullptr, &out, &len, &op), SASL_BADPARAM);
    plug->mech_dispose(ctx, c->cparams->utils);
    // Disposing of a null context must do nothing, as this call checks.
    plug->mech_dispose(nullptr, c->cparams->utils);
    EXPECT_EQ(plug->mech_new(nullptr, nullptr, &ctx), SASL_BADPARAM);

    // With no identity set, both the public start and the plug-in's own mech_new answer
    // SASL_NOMECH.
    sasl_conn_t *plain = nullptr;
    ASSERT_EQ(sasl_client_new("imap", "host", nullptr, nullptr, nullptr, 0, &plain), SASL_OK);
    const char *mech = nullptr;
    sasl_interact_t *prompts = nullptr;
    EXPECT_EQ(sasl_client_start(plain, "EXTERNAL", &prompts, &out, &len, &mech), SASL_NOMECH);
    ctx = &op;
    EXPECT_EQ(plug->mech_new(nullptr, client_conn(plain)->cparams, &ctx), SASL_NOMECH);
    sasl_dispose(&plain);
}

// Client and server negotiate EXTERNAL through the public calls, once with
// the initial response and once answering the server's empty challenge.
TEST_F(External, EndToEnd) {
    char bob[] = "bob";
    sasl_callback_t cbs[] = {{SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&user_cb), bob},
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    for (bool initial_response : {true, false}) {
        SCOPED_TRACE(initial_response ? "initial response" : "empty challenge first");
        server("alice@outer");
        client("alice@outer", cbs);
        const char *offer = nullptr;
        ASSERT_EQ(sasl_listmech(server_, nullptr, nullptr, " ", nullptr, &offer, nullptr, nullptr),
                  SASL_OK);
        ASSERT_STREQ(offer, "EXTERNAL");

        const char *mech = nullptr;
        sasl_interact_t *prompts = nullptr;
        const char *cout = nullptr;
        unsigned coutlen = 0;
        // A null output pointer means the protocol cannot carry an initial response. The client
        // then returns SASL_CONTINUE, and cout stays null with length 0, which makes the server
        // ask first.
        int cr = sasl_client_start(client_, offer, &prompts, initial_response ? &cout : nullptr,
                                   &coutlen, &mech);
        ASSERT_EQ(cr, initial_response ? SASL_OK : SASL_CONTINUE);
        ASSERT_STREQ(mech, "EXTERNAL");
        const char *sout = nullptr;
        unsigned soutlen = 0;
        int sr = sasl_server_start(server_, mech, cout, coutlen, &sout, &soutlen);
        int rounds = 0;
        // With an initial response sr is already SASL_OK and rounds stays 0. Otherwise one pass
        // sends "bob" in answer to the empty challenge and rounds ends at 1. The limit of four
        // stops an exchange that never finishes.
        while (sr == SASL_CONTINUE && rounds++ < 4) {
            cr = sasl_client_step(client_, sout, soutlen, &prompts, &cout, &coutlen);
            ASSERT_EQ(cr, SASL_OK);
            sr = sasl_server_step(server_, cout, coutlen, &sout, &soutlen);
        }
        ASSERT_EQ(sr, SASL_OK);
        EXPECT_EQ(rounds, initial_response ? 0 : 1);
        const void *v = nullptr;
        // The user is the name the client asked for, while the authenticated name is still the
        // outer identity.
        ASSERT_EQ(sasl_getprop(server_, SASL_USERNAME, &v), SASL_OK);
        EXPECT_STREQ(static_cast<const char *>(v), "bob");
        ASSERT_EQ(sasl_getprop(server_, SASL_AUTHUSER, &v), SASL_OK);
        EXPECT_STREQ(static_cast<const char *>(v), "alice@outer");
        ASSERT_EQ(sasl_getprop(server_, SASL_SSF, &v), SASL_OK);
        EXPECT_EQ(*static_cast<const unsigned *>(v), 0u);
        sasl_dispose(&server_);
        sasl_dispose(&client_);
        // One call for the server's initialisation and one for the client's, so the second pass
        // starts afresh.
        sasl_done();
        sasl_done();
    }
}

}  // namespace
