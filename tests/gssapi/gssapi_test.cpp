// SPDX-License-Identifier: MIT
// gssapi_test.cpp -- GSSAPI and GS2-KRB5 against a real KDC: whole
// exchanges with and without a security layer, data through the layer at
// its limits and in odd pieces, tampered, replayed and oversize packets,
// the failures a Kerberos deployment meets (no ticket, missing service key,
// wrong service, expired ticket), realm handling, authorisation ids through
// the proxy policy, malformed peer messages, and every allocation failing
// in turn over a whole exchange.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gssapi/realm_env.h"
#include "plugins/ship_harness.h"
#include "support/support.h"

namespace {

using velkor_test::FailingAllocator;
using velkor_test::ScopedEnv;
using velkor_test::TempDir;

using kdc::g_env;

enum Layer { None = 0, Integrity = 1, Confidentiality = 56 };

struct Props {
    unsigned min_ssf, max_ssf, maxbufsize;
};

class Gssapi : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override { return {"gssapi"}; }

    void SetUp() override {
        ShipTest::SetUp();
        answers.authzid = "";
        g_env->realm.export_env();
    }

    // Both sides initialised; the server connection has our proxy policy.
    void open_pair(const Props &server_props, const Props &client_props) {
        open();
        if (HasFatalFailure()) return;
        sasl_dispose(&server);
        proxy_cbs_[0] = {SASL_CB_PROXY_POLICY, reinterpret_cast<sasl_callback_ft>(&Gssapi::proxy),
                         this};
        proxy_cbs_[1] = {SASL_CB_LIST_END, nullptr, nullptr};
        ASSERT_EQ(sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, proxy_cbs_, 0,
                                  &server),
                  SASL_OK);
        set_props(server, server_props);
        set_props(client, client_props);
    }
    void open_pair(unsigned ssf) { open_pair({ssf, ssf, 8192}, {ssf, ssf, 8192}); }

    static void set_props(sasl_conn_t *conn, const Props &p) {
        sasl_security_properties_t sp{};
        sp.min_ssf = p.min_ssf;
        sp.max_ssf = p.max_ssf;
        sp.maxbufsize = p.maxbufsize;
        ASSERT_EQ(sasl_setprop(conn, SASL_SEC_PROPS, &sp), SASL_OK);
    }

    static unsigned ssf(sasl_conn_t *conn) {
        const void *v = nullptr;
        EXPECT_EQ(sasl_getprop(conn, SASL_SSF, &v), SASL_OK);
        return v ? *static_cast<const unsigned *>(v) : 999;
    }
    static unsigned maxout(sasl_conn_t *conn) {
        const void *v = nullptr;
        EXPECT_EQ(sasl_getprop(conn, SASL_MAXOUTBUF, &v), SASL_OK);
        return v ? *static_cast<const unsigned *>(v) : 0;
    }

    // Encode data in pieces the sender may take, then decode the wire bytes
    // handed over in odd-sized pieces; returns what came out.
    static std::string through(sasl_conn_t *from, sasl_conn_t *to, const std::string &data,
                               size_t piece) {
        std::string wire;
        unsigned limit = maxout(from);
        for (size_t off = 0; off < data.size(); off += limit) {
            size_t n = std::min<size_t>(limit, data.size() - off);
            const char *out = nullptr;
            unsigned outlen = 0;
            EXPECT_EQ(sasl_encode(from, data.data() + off, static_cast<unsigned>(n), &out, &outlen),
                      SASL_OK);
            if (!out) return "<encode failed>";
            wire.append(out, outlen);
        }
        std::string got;
        for (size_t off = 0; off < wire.size(); off += piece) {
            size_t n = std::min(piece, wire.size() - off);
            const char *out = nullptr;
            unsigned outlen = 0;
            EXPECT_EQ(sasl_decode(to, wire.data() + off, static_cast<unsigned>(n), &out, &outlen),
                      SASL_OK)
                << sasl_errdetail(to);
            if (outlen) got.append(out, outlen);
        }
        return got;
    }

    // One wrapped packet of data from `from`.
    static std::string packet(sasl_conn_t *from, const std::string &data) {
        const char *out = nullptr;
        unsigned outlen = 0;
        EXPECT_EQ(sasl_encode(from, data.data(), static_cast<unsigned>(data.size()), &out, &outlen),
                  SASL_OK);
        return out ? std::string(out, outlen) : std::string();
    }

    static int proxy(sasl_conn_t *conn, void *context, const char *requested_user, unsigned rlen,
                     const char *auth_identity, unsigned alen, const char *, unsigned,
                     struct propctx *) {
        auto *self = static_cast<Gssapi *>(context);
        std::string user(requested_user, rlen), auth(auth_identity, alen);
        if (user == auth || (user == self->allowed_authzid && auth == kdc::kUser)) return SASL_OK;
        sasl_seterror(conn, 0, "%s may not act as %s", auth.c_str(), user.c_str());
        return SASL_NOAUTHZ;
    }

    std::string allowed_authzid;
    sasl_callback_t proxy_cbs_[2];
};

struct LayerCase {
    const char *name;
    const char *mech;
    unsigned ssf;
};
std::ostream &operator<<(std::ostream &os, const LayerCase &c) { return os << c.name; }

class GssapiExchange : public Gssapi, public ::testing::WithParamInterface<LayerCase> {};

// Whole exchange; with a layer, data both ways at 1 byte, maxoutbuf-1,
// maxoutbuf and ten times maxoutbuf, handed to decode in odd pieces.
TEST_P(GssapiExchange, CompletesAndCarriesData) {
    const LayerCase &c = GetParam();
    open_pair(c.ssf);
    ASSERT_EQ(exchange(c.mech), SASL_OK) << detail(server) << " / " << detail(client);
    EXPECT_EQ(username(server), "alice");
    EXPECT_EQ(authname(server), "alice");
    EXPECT_EQ(authname(client), "alice@VELKOR.TEST");
    EXPECT_EQ(ssf(server), c.ssf);
    EXPECT_EQ(ssf(client), c.ssf);
    if (c.ssf == None) return;

    unsigned limit = maxout(client);
    ASSERT_GT(limit, 100u);
    ASSERT_LT(limit, 8192u);  // the wrapping overhead is taken off the peer's 8192
    EXPECT_EQ(maxout(server), limit);
    std::string big;
    for (unsigned i = 0; i < 10 * limit; ++i) big.push_back(static_cast<char>(i * 7 + i / 251));
    for (size_t n : {size_t{1}, size_t{limit - 1}, size_t{limit}, size_t{10} * limit}) {
        std::string data = big.substr(0, n);
        EXPECT_EQ(through(client, server, data, 1 + n % 97), data) << n;
        EXPECT_EQ(through(server, client, data, 3 + n % 89), data) << n;
    }
    // One byte more than the peer takes is refused before it is wrapped.
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_encode(client, big.data(), limit + 1, &out, &outlen), SASL_BADPARAM);
    // A vector of pieces is one packet.
    sasl_iovec_t vec[3] = {{const_cast<char *>("ab"), 2},
                           {const_cast<char *>("c"), 1},
                           {const_cast<char *>("defg"), 4}};
    ASSERT_EQ(sasl_encodev(server, vec, 3, &out, &outlen), SASL_OK);
    const char *plain = nullptr;
    unsigned plainlen = 0;
    ASSERT_EQ(sasl_decode(client, out, outlen, &plain, &plainlen), SASL_OK);
    EXPECT_EQ(std::string(plain, plainlen), "abcdefg");
    // Encrypted packets do not show the data; integrity packets do.
    std::string secret = "the quick brown fox jumps over the lazy dog";
    bool visible = packet(client, secret).find(secret) != std::string::npos;
    EXPECT_EQ(visible, c.ssf == Integrity);
}

INSTANTIATE_TEST_SUITE_P(Layers, GssapiExchange,
                         ::testing::Values(LayerCase{"GssapiNone", "GSSAPI", None},
                                           LayerCase{"GssapiIntegrity", "GSSAPI", Integrity},
                                           LayerCase{"GssapiConfidentiality", "GSSAPI",
                                                     Confidentiality},
                                           LayerCase{"Gs2Krb5", "GS2-KRB5", None}),
                         [](const auto &tp) { return std::string(tp.param.name); });

// Once a security layer is in place neither side starts again on the
// connection, and the layer keeps working.
TEST_F(Gssapi, NoNewStartOverALayer) {
    open_pair(Confidentiality);
    ASSERT_EQ(exchange("GSSAPI"), SASL_OK) << detail(server) << " / " << detail(client);
    const char *out = nullptr, *mech = "unset";
    unsigned outlen = 0;
    EXPECT_EQ(sasl_client_start(client, "GSSAPI", nullptr, &out, &outlen, &mech), SASL_BADPARAM);
    EXPECT_EQ(mech, nullptr);
    EXPECT_EQ(detail(client), "the connection is already authenticated");
    EXPECT_EQ(sasl_server_start(server, "GSSAPI", nullptr, 0, &out, &outlen), SASL_BADPARAM);
    EXPECT_EQ(detail(server), "the connection is already authenticated");
    EXPECT_EQ(ssf(client), static_cast<unsigned>(Confidentiality));
    EXPECT_EQ(through(client, server, "still protected", 5), "still protected");
}

// With "encode_split: yes" on both sides one sasl_encode takes a whole
// message larger than the packet size and gives as many packets as it
// needs, each no larger than the peer takes; without it such input is
// refused as before.
TEST_F(Gssapi, EncodeSplitCutsLargeInputIntoPackets) {
    static const sasl_callback_t split_yes[] = {
        {SASL_CB_GETOPT,
         reinterpret_cast<sasl_callback_ft>(+[](void *, const char *, const char *option,
                                                const char **result, unsigned *len) -> int {
             if (std::string(option) != "encode_split") return SASL_FAIL;
             *result = "yes";
             if (len) *len = 3;
             return SASL_OK;
         }),
         nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    for (unsigned layer : {Integrity, Confidentiality}) {
        SCOPED_TRACE(layer);
        options["encode_split"] = "yes";
        open_pair(layer);
        sasl_dispose(&client);
        ASSERT_EQ(sasl_client_new("imap", "host.example", nullptr, nullptr, split_yes, 0, &client),
                  SASL_OK);
        set_props(client, {layer, layer, 8192});
        ASSERT_EQ(exchange("GSSAPI"), SASL_OK) << detail(server) << " / " << detail(client);
        const unsigned limit = maxout(client);
        ASSERT_EQ(maxout(server), limit);
        for (size_t n : {size_t{1}, size_t{limit}, size_t{limit} + 1, size_t{10} * limit,
                         size_t{200} * 1024}) {
            SCOPED_TRACE(n);
            std::string data;
            for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 13 + i / 509));
            for (auto [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
                const char *out = nullptr;
                unsigned outlen = 0;
                ASSERT_EQ(sasl_encode(from, data.data(), static_cast<unsigned>(n), &out, &outlen),
                          SASL_OK)
                    << sasl_errdetail(from);
                const std::string wire(out, outlen);
                // Each packet: a 4-byte length, then the wrapped bytes.
                size_t packets = 0;
                for (size_t off = 0; off + 4 <= wire.size(); ++packets) {
                    auto b = [&](size_t i) { return static_cast<unsigned char>(wire[off + i]); };
                    off += 4 + ((size_t{b(0)} << 24) | (b(1) << 16) | (b(2) << 8) | b(3));
                }
                EXPECT_EQ(packets, (n + limit - 1) / limit);
                std::string got;
                for (size_t off = 0; off < wire.size(); off += 1000) {
                    const char *plain = nullptr;
                    unsigned plainlen = 0;
                    ASSERT_EQ(sasl_decode(
                                  to, wire.data() + off,
                                  static_cast<unsigned>(std::min<size_t>(1000, wire.size() - off)),
                                  &plain, &plainlen),
                              SASL_OK)
                        << sasl_errdetail(to);
                    if (plainlen) got.append(plain, plainlen);
                }
                EXPECT_TRUE(got == data);
            }
        }
        // Asked through the option, "no" keeps the limit.
        options["encode_split"] = "no";
        std::string over(limit + 1, 'x');
        const char *out = nullptr;
        unsigned outlen = 0;
        EXPECT_EQ(sasl_encode(server, over.data(), limit + 1, &out, &outlen), SASL_BADPARAM);
        close_all();
    }
}

// The strongest layer both sides allow is chosen; a server that wants more
// than the client may take ends the exchange with SASL_TOOWEAK.
TEST_F(Gssapi, LayerChoiceFollowsBothSidesProperties) {
    open_pair({0, 256, 4096}, {0, 1, 4096});
    ASSERT_EQ(exchange("GSSAPI"), SASL_OK) << detail(client);
    EXPECT_EQ(ssf(client), 1u);
    EXPECT_EQ(ssf(server), 1u);
    close_all();

    open_pair({56, 256, 4096}, {0, 1, 4096});
    EXPECT_EQ(exchange("GSSAPI"), SASL_TOOWEAK);
    EXPECT_NE(detail(client).find("security properties"), std::string::npos) << detail(client);
    close_all();

    // No buffer on the client: only the plain layer can be chosen.
    open_pair({0, 256, 4096}, {0, 256, 0});
    ASSERT_EQ(exchange("GSSAPI"), SASL_OK) << detail(client);
    EXPECT_EQ(ssf(client), 0u);
}

// A min_ssf above what a mechanism gives keeps it out of the offer.
TEST_F(Gssapi, MechanismNotOfferedBeyondItsStrength) {
    open_pair({57, 256, 4096}, {57, 256, 4096});
    const char *list = nullptr;
    ASSERT_EQ(sasl_listmech(server, nullptr, "", " ", "", &list, nullptr, nullptr), SASL_OK);
    EXPECT_EQ(std::string(list).find("GSSAPI"), std::string::npos) << list;
    close_all();
    open_pair({1, 256, 4096}, {0, 256, 4096});
    ASSERT_EQ(sasl_listmech(server, nullptr, "", " ", "", &list, nullptr, nullptr), SASL_OK);
    EXPECT_NE(std::string(list).find("GSSAPI"), std::string::npos) << list;
    EXPECT_EQ(std::string(list).find("GS2-KRB5"), std::string::npos) << list;
}

// A flipped bit, a replayed packet and an announced length beyond the
// limit are refused, and nothing of them comes out; the layer stays closed.
TEST_F(Gssapi, BadPacketsAreRefused) {
    struct Case {
        const char *name;
        unsigned ssf;
        int flip_at;  // -1: replay; -2: oversize header; -3: length two more
        int code;
    };
    for (const Case &k : {Case{"flip integrity", Integrity, 30, SASL_BADMAC},
                          Case{"flip confidentiality", Confidentiality, 40, SASL_BADMAC},
                          Case{"longer length", Confidentiality, -3, SASL_OK},
                          Case{"replay", Confidentiality, -1, SASL_BADMAC},
                          Case{"oversize", Integrity, -2, SASL_BUFOVER}}) {
        SCOPED_TRACE(k.name);
        open_pair(k.ssf);
        ASSERT_EQ(exchange("GSSAPI"), SASL_OK) << detail(client);
        std::string good = packet(client, "hello, server");
        std::string bad = good;
        const char *out = reinterpret_cast<const char *>(1);
        unsigned outlen = 99;
        if (k.flip_at >= 0) {
            bad[static_cast<size_t>(k.flip_at)] ^= 0x01;
        } else if (k.flip_at == -1) {
            ASSERT_EQ(
                sasl_decode(server, good.data(), static_cast<unsigned>(good.size()), &out, &outlen),
                SASL_OK);
        } else if (k.flip_at == -3) {
            bad[3] = static_cast<char>(bad[3] + 2);  // short packets: the low byte does not carry
        } else {
            bad = std::string("\x00\x00\x20\x01", 4) + std::string(50, 'x');  // 8193 > 8192
        }
        int r = sasl_decode(server, bad.data(), static_cast<unsigned>(bad.size()), &out, &outlen);
        if (k.code == SASL_OK) {
            // A longer announced length only waits for more bytes, then fails the check.
            EXPECT_EQ(r, SASL_OK);
            EXPECT_EQ(outlen, 0u);
            std::string more(2, 'x');
            r = sasl_decode(server, more.data(), 2, &out, &outlen);
            EXPECT_EQ(r, SASL_BADMAC);
        } else {
            EXPECT_EQ(r, k.code) << sasl_errdetail(server);
        }
        EXPECT_EQ(outlen, 0u);
        EXPECT_EQ(out, nullptr);
        // Afterwards the stream is lost: even a good packet is refused.
        std::string next = packet(client, "after");
        EXPECT_EQ(
            sasl_decode(server, next.data(), static_cast<unsigned>(next.size()), &out, &outlen),
            SASL_FAIL);
        EXPECT_EQ(out, nullptr);
        close_all();
    }
}

// A client application without any callbacks: the ticket cache is all it needs.
TEST_F(Gssapi, ClientNeedsNoCallbacks) {
    for (const char *mech : {"GSSAPI", "GS2-KRB5"}) {
        SCOPED_TRACE(mech);
        open_pair(None);
        new_client(nullptr);
        ASSERT_EQ(exchange(mech), SASL_OK) << detail(client);
        EXPECT_EQ(username(server), "alice");
        close_all();
    }
}

// The server's completing step hands out only data of its own: none
// without SASL_SERVER_SEND_LAST, never what an earlier step returned, so a
// client fed what the server gave completes.
TEST_F(Gssapi, CompletedStepHandsOutNothingStale) {
    open();
    for (const char *mech : {"GSSAPI", "GS2-KRB5"}) expect_clean_completion(mech, "alice", {});
}

// Realm handling: the realm of the service is dropped unless the option keeps it.
TEST_F(Gssapi, RealmKeptOnRequest) {
    options["gssapi_keep_realm"] = "yes";
    open_pair(None);
    ASSERT_EQ(exchange("GS2-KRB5"), SASL_OK) << detail(server);
    EXPECT_EQ(username(server), "alice@VELKOR.TEST");
    EXPECT_EQ(authname(server), "alice@VELKOR.TEST");
}

// An authorisation id goes through the proxy policy, for both mechanisms;
// GS2 escapes ',' and '=' in it.
TEST_F(Gssapi, AuthorisationIdThroughPolicy) {
    for (const char *mech : {"GSSAPI", "GS2-KRB5"}) {
        for (bool allowed : {true, false}) {
            SCOPED_TRACE(std::string(mech) + (allowed ? " allowed" : " refused"));
            answers.authzid = "b,o=b";
            allowed_authzid = allowed ? "b,o=b" : "carol";
            open_pair(None);
            int r = exchange(mech);
            if (allowed) {
                ASSERT_EQ(r, SASL_OK) << detail(server);
                EXPECT_EQ(username(server), "b,o=b");
                EXPECT_EQ(authname(server), "alice");
            } else {
                EXPECT_EQ(r, SASL_NOAUTHZ);
                EXPECT_NE(detail(server).find("alice may not act as b,o=b"), std::string::npos)
                    << detail(server);
            }
            close_all();
        }
    }
}

struct FailureCase {
    const char *name;
    const char *mech;
    const char *service;  // client's service name
    const char *keytab;   // server option: "other" or nullptr
    const char *ccache;   // "empty", "expired" or nullptr (alice's)
    bool server_side;     // where the detail text is expected
    const char *text;     // part of the detail text
};
std::ostream &operator<<(std::ostream &os, const FailureCase &c) { return os << c.name; }

class GssapiFailure : public Gssapi, public ::testing::WithParamInterface<FailureCase> {};

// Each failure ends the exchange with a detail text that says what happened.
TEST_P(GssapiFailure, TellsWhatWentWrong) {
    const FailureCase &c = GetParam();
    std::string ccache = g_env->realm.user_ccache();
    if (c.ccache && std::string(c.ccache) == "empty") ccache = "FILE:" + dir_.file("none.cc");
    if (c.ccache && std::string(c.ccache) == "expired") {
        ccache = "FILE:" + dir_.file("short.cc");
        std::string why;
        ASSERT_TRUE(g_env->realm.kinit(kdc::kShortUser, kdc::kShortPassword, ccache, "1s", &why))
            << why;
        sleep(3);  // past the end of the ticket and the 1 s clock skew
    }
    ScopedEnv cc("KRB5CCNAME", ccache.c_str());
    if (c.keytab) options["gssapi_keytab"] = g_env->realm.other_keytab();
    open();
    sasl_dispose(&client);
    ASSERT_EQ(sasl_client_new(c.service, "host.example", nullptr, nullptr, callbacks_for(answers),
                              0, &client),
              SASL_OK);
    int r = exchange(c.mech);
    EXPECT_LT(r, 0);
    std::string text = detail(c.server_side ? server : client);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(username(server), "<none>");
}

INSTANTIATE_TEST_SUITE_P(
    Kerberos, GssapiFailure,
    ::testing::Values(FailureCase{"NoTicket", "GSSAPI", "imap", nullptr, "empty", false,
                                  "No Kerberos credentials"},
                      FailureCase{"NoTicketGs2", "GS2-KRB5", "imap", nullptr, "empty", false,
                                  "No Kerberos credentials"},
                      FailureCase{"KeytabWithoutServiceKey", "GSSAPI", "imap", "other", nullptr,
                                  true, "no key for the service imap@host.example"},
                      FailureCase{"WrongServiceName", "GSSAPI", "ldap", nullptr, nullptr, false,
                                  "not found in Kerberos database"},
                      FailureCase{"ExpiredTicket", "GSSAPI", "imap", nullptr, "expired", false,
                                  "expired"}),
    [](const auto &tp) { return std::string(tp.param.name); });

// A changed byte in any message of a GSSAPI exchange, either way, ends it
// on the receiving side with a clear result.
TEST_F(Gssapi, TamperedExchangeMessagesAreRefused) {
    struct Case {
        int message;  // 0 client token, 1 service token, 2 empty answer, 3 layer offer, 4 choice
        bool server_fails;
        int code;
        const char *text;
    };
    for (const Case &k :
         {Case{0, true, SASL_FAIL, "cannot accept the client's token"},
          Case{1, false, SASL_FAIL, "cannot start a context"},
          Case{3, false, SASL_BADAUTH, "cannot unwrap the server's security layer offer"},
          Case{4, true, SASL_BADAUTH, "cannot unwrap the client's security layer choice"}}) {
        SCOPED_TRACE(k.message);
        open_pair(Confidentiality);
        std::string msg;
        const char *out = nullptr, *chosen = nullptr;
        unsigned outlen = 0;
        int n = 0, r = sasl_client_start(client, "GSSAPI", nullptr, &out, &outlen, &chosen);
        bool at_server = true;
        while (r == SASL_CONTINUE || (r == SASL_OK && at_server)) {
            msg.assign(out ? out : "", outlen);
            if (n++ == k.message) msg[msg.size() / 2] ^= 0x20;
            if (at_server)
                r = n == 1 ? sasl_server_start(server, chosen, msg.data(),
                                               static_cast<unsigned>(msg.size()), &out, &outlen)
                           : sasl_server_step(server, msg.data(), static_cast<unsigned>(msg.size()),
                                              &out, &outlen);
            else
                r = sasl_client_step(client, msg.data(), static_cast<unsigned>(msg.size()), nullptr,
                                     &out, &outlen);
            if (r == SASL_OK && at_server) break;
            at_server = !at_server;
        }
        EXPECT_EQ(r, k.code);
        EXPECT_NE(detail(k.server_fails ? server : client).find(k.text), std::string::npos)
            << detail(server) << " / " << detail(client);
        EXPECT_EQ(username(server), "<none>");
        close_all();
    }
}

// Messages no client should send get a clear result, never a crash.
TEST_F(Gssapi, MalformedClientMessages) {
    struct Case {
        const char *mech;
        std::string message;
        int code;
        const char *text;
    };
    std::vector<Case> cases = {
        {"GS2-KRB5", "p=tls-unique,,\x60\x01", SASL_BADPROT, "channel binding"},
        {"GS2-KRB5", "x,,token", SASL_BADPROT, "malformed GS2 header"},
        {"GS2-KRB5", "n,", SASL_BADPROT, "malformed GS2 header"},
        {"GS2-KRB5", "n,b=x,token", SASL_BADPROT, "malformed GS2 header"},
        {"GS2-KRB5", "n,a=bad=2X,token", SASL_BADPROT, "malformed escape"},
        {"GS2-KRB5", "n,,", SASL_BADPROT, "no token"},
        {"GS2-KRB5", "F,n,,\x60\x03\x06\x01\x00", SASL_BADAUTH, "cannot accept"},
        {"GSSAPI", std::string("\x60\x80\x06\x09", 4), SASL_BADAUTH, "cannot accept"},
        {"GSSAPI", "plain text", SASL_BADAUTH, "cannot accept"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        open_pair(None);
        const char *out = nullptr;
        unsigned outlen = 0;
        int r = sasl_server_start(server, k.mech, k.message.data(),
                                  static_cast<unsigned>(k.message.size()), &out, &outlen);
        EXPECT_EQ(r, k.code);
        EXPECT_NE(detail(server).find(k.text), std::string::npos) << detail(server);
        close_all();
    }
}

// Every allocation of a whole exchange (with a confidentiality layer and a
// round trip through it) fails in turn: each run ends with a result, gives
// back all memory, and a run without failures still succeeds afterwards.
TEST_F(Gssapi, AllocationFailureSweep) {
    auto run = [&]() {
        int r = try_open(callbacks_for(answers));
        sasl_security_properties_t sp{};
        sp.max_ssf = 256;
        sp.maxbufsize = 4096;
        if (r == SASL_OK) r = sasl_setprop(server, SASL_SEC_PROPS, &sp);
        if (r == SASL_OK) r = sasl_setprop(client, SASL_SEC_PROPS, &sp);
        if (r == SASL_OK) r = exchange("GSSAPI");
        if (r == SASL_OK) {
            const char *out = nullptr;
            unsigned outlen = 0;
            r = sasl_encode(client, "ping", 4, &out, &outlen);
            if (r == SASL_OK) r = sasl_decode(server, out, outlen, &out, &outlen);
            if (r == SASL_OK && std::string(out, outlen) != "ping") r = SASL_FAIL - 1000;
        }
        close_all();
        return r;
    };
    FailingAllocator::install(0);
    ASSERT_EQ(run(), SASL_OK);
    long total = FailingAllocator::calls();
    FailingAllocator::uninstall();
    ASSERT_GT(total, 10);
    for (bool sticky : {false, true}) {
        for (long n = 1; n <= total; ++n) {
            if (sticky)
                FailingAllocator::install_from(n);
            else
                FailingAllocator::install(n);
            int r = run();
            long left = FailingAllocator::outstanding();
            FailingAllocator::uninstall();
            EXPECT_NE(r, SASL_FAIL - 1000) << n;
            EXPECT_EQ(left, 0) << "allocation " << n << (sticky ? " onwards" : "");
            client_messages.clear();
            server_messages.clear();
        }
    }
    FailingAllocator::install(0);
    EXPECT_EQ(run(), SASL_OK);
    FailingAllocator::uninstall();
}

}  // namespace

// GSSAPI and GS2-KRB5 are offered only where they can work: a server
// without its service key leaves them out of its list (and says why when
// asked for one), and a client without a ticket passes over them for
// another listed mechanism, or fails with the Kerberos reason.
class GssapiOffer : public Gssapi {
  protected:
    std::vector<std::string> plugins() const override { return {"gssapi", "plain"}; }
    std::string offer() {
        const char *list = nullptr;
        EXPECT_EQ(sasl_listmech(server, nullptr, "", " ", "", &list, nullptr, nullptr), SASL_OK);
        return list ? list : "";
    }
};

TEST_F(GssapiOffer, ServerListsKerberosOnlyWithItsKey) {
    open();
    EXPECT_NE(offer().find("GSSAPI"), std::string::npos) << offer();
    close_all();

    options["gssapi_keytab"] = g_env->realm.other_keytab();
    open();
    const std::string list = offer();
    EXPECT_EQ(list.find("GSSAPI"), std::string::npos) << list;
    EXPECT_EQ(list.find("GS2-KRB5"), std::string::npos) << list;
    EXPECT_NE(list.find("PLAIN"), std::string::npos) << list;
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_server_start(server, "GSSAPI", nullptr, 0, &out, &outlen), SASL_NOMECH);
    EXPECT_NE(detail(server).find("no key for the service imap@host.example"), std::string::npos)
        << detail(server);
    // Told once for the process, not for every connection.
    int told = 0;
    for (const auto &e : log.entries) told += e.message.find("GSSAPI is not offered") == 0;
    EXPECT_LE(told, 1);
}

TEST_F(GssapiOffer, ClientWithoutTicketChoosesAnotherOrSaysWhy) {
    ScopedEnv cc("KRB5CCNAME", ("FILE:" + dir_.file("none.cc")).c_str());
    open();
    const char *out = nullptr, *chosen = nullptr;
    unsigned outlen = 0;
    answers = {"", "alice", "pw"};
    new_client(callbacks_for(answers));
    EXPECT_EQ(sasl_client_start(client, "GSSAPI GS2-KRB5 PLAIN", nullptr, &out, &outlen, &chosen),
              SASL_OK);
    EXPECT_STREQ(chosen, "PLAIN");

    new_client(callbacks_for(answers));
    EXPECT_EQ(sasl_client_start(client, "GS2-KRB5 GSSAPI", nullptr, &out, &outlen, &chosen),
              SASL_NOMECH);
    const std::string why = detail(client);
    EXPECT_NE(why.find("No worthy mechs found; "), std::string::npos) << why;
    EXPECT_NE(why.find("no Kerberos credentials can be found"), std::string::npos) << why;
}
