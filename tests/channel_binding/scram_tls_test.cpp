// SPDX-License-Identifier: MIT
// SCRAM -PLUS over real TLS sessions on loopback: each end computes its
// binding data from its own OpenSSL session (tls-exporter, tls-server-end-point
// from a certificate made at test time, tls-unique under TLS 1.2) and hands
// it to its connection.  The same channel authenticates; a relay that
// terminates TLS and opens a second session to the server is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <velkor/sasl.h>

#include "support/support.h"
#include "tls_peer.h"

using namespace tls_test;

namespace {

// Runs SCRAM logons between a client and a server in one process and checks the chosen mechanism,
// the opening bytes, both results and both bindings. run starts serve on a thread, and relay on
// another where the case asks for it, while client works on the calling thread. Messages travel as
// frames: the server opens with 'L' and its mechanism list, the client answers with a name, a NUL
// and its first message, then 'C' frames carry challenges until 'O' or 'N' ends the exchange. Each
// side fills its own members of a shared Outcome, read after the threads are joined.
constexpr char kRealm[] = "EXAMPLE";
constexpr char kHost[] = "host.example";
constexpr char kPassword[] = "pencil";

int simple_cb(void *, int, const char **result, unsigned *len) {
    *result = "alice";
    // The length of "alice"; callers that do not want it pass null.
    if (len) *len = 5;
    return SASL_OK;
}
int pass_cb(sasl_conn_t *, void *, int, sasl_secret_t **psecret) {
    // Static, because the library reads the secret through the returned pointer after this
    // function has ended. The clients run one after another on the test's thread, so they can
    // share the block.
    static std::vector<unsigned char> block(sizeof(sasl_secret_t) + sizeof kPassword, 0);
    auto *s = reinterpret_cast<sasl_secret_t *>(block.data());
    // Counts the characters without the NUL: 7 - 1 = 6 for "pencil".
    s->len = sizeof kPassword - 1;
    std::memcpy(s->data, kPassword, sizeof kPassword - 1);
    *psecret = s;
    return SASL_OK;
}
sasl_callback_t g_client_cbs[] = {
    {SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&simple_cb), nullptr},
    {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&pass_cb), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};

int set_binding(sasl_conn_t *conn, const std::string &type, const std::string &bytes) {
    // No bytes means that this end has no binding: the property stays unset and the call still
    // counts as a success, as the cases with a one-sided binding need.
    if (bytes.empty()) return SASL_OK;
    sasl_channel_binding_t cb{type.c_str(), 0, static_cast<unsigned>(bytes.size()),
                              reinterpret_cast<const unsigned char *>(bytes.data())};
    return sasl_setprop(conn, SASL_CHANNEL_BINDING, &cb);
}

std::string detail(sasl_conn_t *c) { return sasl_errdetail(c); }

struct Case {
    const char *name;
    int tls_version;          // highest version both ends allow
    const char *server_type;  // binding the server hands over ("" for none)
    const char *client_type;
    bool relay;
    // A base name such as SCRAM-SHA-256, to which client adds "-PLUS" when it filters the offer.
    const char *hash;  // the client picks this hash's names from the offer
    bool strip_plus;   // the client is shown no -PLUS name
    const char *chosen;
    const char *first_prefix;
    // When this is SASL_OK the client must succeed too; otherwise the client may end with anything
    // but SASL_OK.
    int server_result;
    const char *detail_part;  // in the server's detail on failure
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Outcome {
    // Both results start as SASL_CONTINUE, so an end that stops early does not pass for a success.
    // The server thread writes only the server members, the calling thread the rest.
    int server = SASL_CONTINUE;
    int client = SASL_CONTINUE;
    std::string server_detail, client_detail, chosen, client_first;
    std::string server_binding, client_binding;
};

class ScramOverTls : public ::testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        side_ = new ScramServerSide("scramtls", kHost, kRealm, "alice", kPassword);
        ASSERT_TRUE(side_->ok());
        ASSERT_EQ(sasl_client_init(nullptr), SASL_OK);
        server_id_ = new Identity(make_identity("server.example", EVP_sha256()));
        // Same host name and hash as the server's, but a certificate of its own: end_point_relay
        // needs the two certificates to differ, as the name alone would not tell the relay apart.
        relay_id_ = new Identity(make_identity("server.example", EVP_sha256()));
        ASSERT_TRUE(server_id_->cert && relay_id_->cert);
    }
    static void TearDownTestSuite() {
        delete side_;  // sasl_done for both sides
        delete server_id_;
        delete relay_id_;
    }

    static void serve(const Listener &l, const Case &c, Outcome *o) {
        auto s = Session::server(l.accept_one(), *server_id_, c.tls_version);
        if (!s->ok()) return;
        o->server_binding = s->binding(c.server_type);
        sasl_conn_t *conn = nullptr;
        // With SASL_SERVER_SEND_LAST the server's last message comes back together with SASL_OK,
        // which is why the 'O' frame below has data to carry.
        if (sasl_server_new("imap", kHost, kRealm, nullptr, nullptr, nullptr, SASL_SERVER_SEND_LAST,
                            &conn) != SASL_OK ||
            set_binding(conn, c.server_type, o->server_binding) != SASL_OK) {
            sasl_dispose(&conn);
            return;
        }
        const char *list = nullptr;
        std::string frame;
        if (sasl_listmech(conn, nullptr, "", " ", "", &list, nullptr, nullptr) == SASL_OK &&
            s->send(std::string("L") + list) && s->recv(&frame)) {
            // Splits at the first NUL. A mechanism name cannot contain one, and the bytes after it
            // go to the mechanism as they are.
            size_t nul = frame.find('\0');
            std::string name = frame.substr(0, nul), data = frame.substr(nul + 1);
            const char *out = nullptr;
            unsigned outlen = 0;
            int r = sasl_server_start(conn, name.c_str(), data.data(), data.size(), &out, &outlen);
            while (r == SASL_CONTINUE) {
                // If the peer is gone, r stays SASL_CONTINUE: neither 'O' nor 'N' is sent and the
                // outcome shows an unfinished exchange.
                if (!s->send("C" + std::string(out, outlen)) || !s->recv(&data)) break;
                r = sasl_server_step(conn, data.data(), data.size(), &out, &outlen);
            }
            o->server = r;
            if (r == SASL_OK) s->send("O" + std::string(out ? out : "", outlen));
            if (r < 0) {
                // The detail belongs to the connection, so it is copied before sasl_dispose.
                o->server_detail = detail(conn);
                s->send("N");
            }
        }
        sasl_dispose(&conn);
    }

    // A relay that terminates the client's TLS with a certificate of its own
    // and opens its own session to the server, passing messages unchanged.
    static void relay(const Listener &l, int server_port, int version) {
        // Two separate TLS sessions of the same version: both ends can compute the same type of
        // binding, but from different sessions and certificates.
        auto down = Session::server(l.accept_one(), *relay_id_, version);
        auto up = Session::client(connect_to(server_port), version);
        std::string f;
        while (down->ok() && up->ok()) {
            // The server speaks first, so each round carries one frame down and then one up. The
            // closing 'O' or 'N' is forwarded before the loop stops, since the client waits for it
            // and sends nothing after it.
            if (!up->recv(&f) || !down->send(f) || f[0] == 'O' || f[0] == 'N') break;
            if (!down->recv(&f) || !up->send(f)) break;
        }
    }

    static void client(int port, const Case &c, Outcome *o) {
        auto s = Session::client(connect_to(port), c.tls_version);
        // A failed ASSERT leaves only this function, which must return void for it; run goes on to
        // join its threads.
        ASSERT_TRUE(s->ok());
        o->client_binding = s->binding(c.client_type);
        sasl_conn_t *conn = nullptr;
        ASSERT_EQ(sasl_client_new("imap", kHost, nullptr, nullptr, g_client_cbs, 0, &conn),
                  SASL_OK);
        ASSERT_EQ(set_binding(conn, c.client_type, o->client_binding), SASL_OK);
        std::string frame;
        if (s->recv(&frame) && frame[0] == 'L') {
            // The names of the case's hash among the offered ones.
            std::istringstream offered(frame.substr(1));
            // Keeps whole words only: for SCRAM-SHA-256 that is the name itself and
            // SCRAM-SHA-256-PLUS, the latter dropped under strip_plus. The client thus sees a
            // shortened offer while the server knows what it really listed.
            std::string list, word;
            while (offered >> word)
                if (word == c.hash || (!c.strip_plus && word == std::string(c.hash) + "-PLUS"))
                    list += word + " ";
            const char *out = nullptr, *chosen = nullptr;
            unsigned outlen = 0;
            int r = sasl_client_start(conn, list.c_str(), nullptr, &out, &outlen, &chosen);
            if (r == SASL_CONTINUE) {
                o->chosen = chosen;
                o->client_first.assign(out, outlen);
                // Adding '\0' as a character puts a real NUL into the string; the literal "\0"
                // would add nothing. A failed send becomes SASL_FAIL, which keeps the loop below
                // from starting.
                r = s->send(o->chosen + '\0' + o->client_first) ? r : SASL_FAIL;
            }
            while (r == SASL_CONTINUE && s->recv(&frame) && !frame.empty()) {
                // A refusal leaves r at SASL_CONTINUE, so the client ends without success but also
                // without an error of its own.
                if (frame[0] == 'N') break;
                // Skips the tag byte. The data of an 'O' frame goes through this step as well, so
                // that the client checks the server's last message before it reports success; the
                // break below then skips a reply.
                r = sasl_client_step(conn, frame.data() + 1, frame.size() - 1, nullptr, &out,
                                     &outlen);
                if (frame[0] == 'O') break;
                if (r != SASL_CONTINUE || !s->send(std::string(out, outlen))) break;
            }
            o->client = r;
            if (r < 0) o->client_detail = detail(conn);
        }
        sasl_dispose(&conn);
    }

    static Outcome run(const Case &c) {
        Outcome o;
        Listener server_listener, relay_listener;
        std::thread server([&] { serve(server_listener, c, &o); });
        std::thread relayed;
        if (c.relay)
            relayed =
                std::thread([&] { relay(relay_listener, server_listener.port(), c.tls_version); });
        client(c.relay ? relay_listener.port() : server_listener.port(), c, &o);
        // Both threads write to or read from objects on this stack, so they must end before o is
        // returned.
        if (relayed.joinable()) relayed.join();
        server.join();
        return o;
    }

    static ScramServerSide *side_;
    static Identity *server_id_;
    static Identity *relay_id_;
};
ScramServerSide *ScramOverTls::side_ = nullptr;
Identity *ScramOverTls::server_id_ = nullptr;
Identity *ScramOverTls::relay_id_ = nullptr;

TEST_P(ScramOverTls, Exchange) {
    const Case &c = GetParam();
    Outcome o = run(c);
    EXPECT_EQ(o.chosen, c.chosen);
    EXPECT_EQ(o.client_first.substr(0, std::strlen(c.first_prefix)), c.first_prefix)
        << o.client_first;
    EXPECT_EQ(o.server, c.server_result) << o.server_detail;
    // On success the client must also have accepted the server. On failure the text from the
    // server tells the intended refusal from some other error.
    if (c.server_result == SASL_OK) {
        EXPECT_EQ(o.client, SASL_OK) << o.client_detail;
    } else {
        EXPECT_NE(o.client, SASL_OK);
        EXPECT_NE(o.server_detail.find(c.detail_part), std::string::npos) << o.server_detail;
    }
    // What each end computed: equal on one channel, different across the relay.
    if (*c.server_type && std::strcmp(c.server_type, c.client_type) == 0) {
        ASSERT_FALSE(o.server_binding.empty());
        if (c.relay)
            EXPECT_NE(o.server_binding, o.client_binding);
        else
            EXPECT_EQ(o.server_binding, o.client_binding);
    }
}

constexpr int kTls13 = TLS1_3_VERSION, kTls12 = TLS1_2_VERSION;
// The relay rows fail because the client binds to the relay's session or certificate, not the
// server's. "y,," means that the client could bind but saw no -PLUS name: it is refused when the
// server did offer one (downgrade_plus_stripped) and accepted when it did not
// (server_cannot_bind). "n,," means that the client cannot bind, and passes even against a -PLUS
// offer. In type_mismatch both ends are on the same channel but name different types, a protocol
// error and not a failed logon.
const Case kCases[] = {
    {"exporter_sha256", kTls13, "tls-exporter", "tls-exporter", false, "SCRAM-SHA-256", false,
     "SCRAM-SHA-256-PLUS", "p=tls-exporter,,", SASL_OK, ""},
    {"exporter_sha1", kTls13, "tls-exporter", "tls-exporter", false, "SCRAM-SHA-1", false,
     "SCRAM-SHA-1-PLUS", "p=tls-exporter,,", SASL_OK, ""},
    {"exporter_sha512", kTls13, "tls-exporter", "tls-exporter", false, "SCRAM-SHA-512", false,
     "SCRAM-SHA-512-PLUS", "p=tls-exporter,,", SASL_OK, ""},
    {"end_point_sha256", kTls13, "tls-server-end-point", "tls-server-end-point", false,
     "SCRAM-SHA-256", false, "SCRAM-SHA-256-PLUS", "p=tls-server-end-point,,", SASL_OK, ""},
    {"exporter_relay", kTls13, "tls-exporter", "tls-exporter", true, "SCRAM-SHA-256", false,
     "SCRAM-SHA-256-PLUS", "p=tls-exporter,,", SASL_BADAUTH, "does not match this channel"},
    {"end_point_relay", kTls13, "tls-server-end-point", "tls-server-end-point", true,
     "SCRAM-SHA-512", false, "SCRAM-SHA-512-PLUS", "p=tls-server-end-point,,", SASL_BADAUTH,
     "does not match this channel"},
    {"tls12_unique", kTls12, "tls-unique", "tls-unique", false, "SCRAM-SHA-256", false,
     "SCRAM-SHA-256-PLUS", "p=tls-unique,,", SASL_OK, ""},
    {"tls12_unique_relay", kTls12, "tls-unique", "tls-unique", true, "SCRAM-SHA-1", false,
     "SCRAM-SHA-1-PLUS", "p=tls-unique,,", SASL_BADAUTH, "does not match this channel"},
    {"tls12_exporter", kTls12, "tls-exporter", "tls-exporter", false, "SCRAM-SHA-512", false,
     "SCRAM-SHA-512-PLUS", "p=tls-exporter,,", SASL_OK, ""},
    {"type_mismatch", kTls13, "tls-exporter", "tls-server-end-point", false, "SCRAM-SHA-256", false,
     "SCRAM-SHA-256-PLUS", "p=tls-server-end-point,,", SASL_BADPROT, "type is not"},
    {"downgrade_plus_stripped", kTls13, "tls-exporter", "tls-exporter", false, "SCRAM-SHA-256",
     true, "SCRAM-SHA-256", "y,,", SASL_BADAUTH, "saw no -PLUS"},
    {"server_cannot_bind", kTls13, "", "tls-exporter", false, "SCRAM-SHA-256", false,
     "SCRAM-SHA-256", "y,,", SASL_OK, ""},
    {"client_cannot_bind", kTls13, "tls-exporter", "", false, "SCRAM-SHA-512", false,
     "SCRAM-SHA-512", "n,,", SASL_OK, ""},
};

// Gives names like Loopback/ScramOverTls.Exchange/exporter_relay, so a case can be picked with a
// test filter.
INSTANTIATE_TEST_SUITE_P(Loopback, ScramOverTls, ::testing::ValuesIn(kCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// The end-point hash follows the certificate's signature, SHA-256 standing in
// for MD5 and SHA-1.
TEST(EndPointHash, FollowsTheSignatureAlgorithm) {
    Identity sha384 = make_identity("a.example", EVP_sha384());
    Identity sha1 = make_identity("b.example", EVP_sha1());
    ASSERT_TRUE(sha384.cert && sha1.cert);
    // Comparing pointers is enough, as OpenSSL returns the same static object from each call of
    // EVP_sha384() or EVP_sha256().
    EXPECT_EQ(end_point_md(sha384.cert.get()), EVP_sha384());
    EXPECT_EQ(end_point_md(sha1.cert.get()), EVP_sha256());
}

}  // namespace
