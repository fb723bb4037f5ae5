// SPDX-License-Identifier: MIT
// velkor beside GNU SASL 2.2 in one run: the same whole exchanges (client
// start to the server's verdict and, where the server sends last, the
// client's check of it) through both libraries, with the same user and
// password and in-memory stores on both sides; a PLAIN login and a
// password check through velkor's GDBM store on tmpfs; a server+client
// connection pair made and freed on each side; and the floors beside them:
// one bare GDBM open+fetch+close of the same record (default mode and
// GDBM_NOMMAP), memcpy beside pass-through sasl_encode at 8 KiB, and one
// PBKDF2 derivation beside SCRAM at 4096 iterations.  Besides: the heap an
// open server connection holds at four stages, EXTERNAL on 1 and 8 threads,
// and the CPU time of a short process per library (startup_velkor with
// every shipped plug-in installed, startup_gsasl) doing one PLAIN exchange.
//
// velkor's in-memory store is the test store "TestStore", which answers
// from the option callback (a std::map here); GNU SASL's server callback
// answers the same values.  Both SCRAM servers hold stored keys (salt,
// count, StoredKey, ServerKey) for the same salt, so each side derives the
// salted password once per exchange, in its client.  Every exchange is
// checked (result codes and the authenticated user); a failure stops the
// benchmark with an error instead of timing it, and before timing each
// password mechanism must refuse a wrong password.
//
// scripts/peer-compare runs this program and prints the ratios; the figures
// measured are in docs/benchmarks.md.
#include <gdbm.h>
#include <gsasl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <velkor/sasl.h>

#include "bench_util.h"
#include "internal/server.h"
#include "sasldb/sasldb.h"

namespace {

using velkor_bench::g_options;

constexpr char kService[] = "imap";
constexpr char kHost[] = "host.example";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "tanstaaftanstaaf";
constexpr char kWrongPassword[] = "tanstaaftanstaag";
// The SCRAM salt both servers hold (16 bytes).
constexpr unsigned char kSalt[16] = {0x41, 0x25, 0xc2, 0x47, 0xe4, 0x3a, 0xb1, 0xe9,
                                     0x3c, 0x6d, 0xff, 0x76, 0x01, 0x5c, 0x83, 0x10};

// The password both clients send; switched to the wrong one for the refusal check.
const char *g_client_password = kPassword;

// ---- helpers ----

std::string b64(const unsigned char *p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// SCRAM keys for the password, the salt above and a count (RFC 5802).
struct ScramKeys {
    unsigned iterations = 0;
    std::string stored, server;  // raw bytes
};

ScramKeys scram_keys(const EVP_MD *md, unsigned iterations) {
    const int len = EVP_MD_size(md);
    unsigned char salted[EVP_MAX_MD_SIZE], client[EVP_MAX_MD_SIZE], stored[EVP_MAX_MD_SIZE],
        server[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    ScramKeys k;
    if (PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt,
                          static_cast<int>(iterations), md, len, salted) != 1 ||
        !HMAC(md, salted, len, reinterpret_cast<const unsigned char *>("Client Key"), 10, client,
              &n) ||
        EVP_Digest(client, n, stored, &n, md, nullptr) != 1 ||
        !HMAC(md, salted, len, reinterpret_cast<const unsigned char *>("Server Key"), 10, server,
              &n))
        return k;
    k.iterations = iterations;
    k.stored.assign(reinterpret_cast<char *>(stored), static_cast<size_t>(len));
    k.server.assign(reinterpret_cast<char *>(server), static_cast<size_t>(len));
    return k;
}

// The mechanisms compared, with the SCRAM count where there is one.
struct Case {
    const char *mech;
    unsigned iterations;  // SCRAM only
    bool uses_password;   // a wrong password must be refused
};

// ---- velkor ----

// The authentication name, and as authorisation name the context (empty: none).
int name_cb(void *context, int id, const char **result, unsigned *len) noexcept {
    *result = id == static_cast<int>(SASL_CB_USER) ? static_cast<const char *>(context) : kUser;
    if (len) *len = static_cast<unsigned>(std::strlen(*result));
    return SASL_OK;
}

int pass_cb(sasl_conn_t *, void *, int, sasl_secret_t **psecret) noexcept {
    alignas(sasl_secret_t) static unsigned char block[sizeof(sasl_secret_t) + 64];
    auto *s = reinterpret_cast<sasl_secret_t *>(block);
    s->len = std::strlen(g_client_password);
    std::memcpy(s->data, g_client_password, s->len + 1);
    *psecret = s;
    return SASL_OK;
}

char g_no_authzid[] = "";
char g_external_authzid[] = "alice";
const sasl_callback_t kClientCallbacks[] = {
    {SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&name_cb), nullptr},
    {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&name_cb), g_no_authzid},
    {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&pass_cb), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};
// EXTERNAL asks for the identity the channel established.
const sasl_callback_t kExternalClientCallbacks[] = {
    {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&name_cb), g_external_authzid},
    {SASL_CB_LIST_END, nullptr, nullptr}};

enum class Store { Memory, Gdbm };

// The library started for one benchmark run: the shipped mechanisms and
// either the in-memory test store or the GDBM store (database on tmpfs)
// in a temporary plug-in directory.
class Velkor {
  public:
    explicit Velkor(Store store) : data_("/dev/shm"), lib_(plugins(store)) {
        if (!data_.ok()) return;
        db_path_ = data_.file("sasl.db");
        g_options = {{"sasldb_path", db_path_}, {"teststore:alice:userPassword", kPassword}};
        if (!lib_.start("peerbench")) return;
        if (store == Store::Memory) {
            ok_ = true;
            return;
        }
        // The plaintext password only, the record a PLAIN login reads.
        sasl_conn_t *admin = nullptr;
        if (sasl_server_new(kService, kHost, nullptr, nullptr, nullptr, nullptr, 0, &admin) !=
            SASL_OK)
            return;
        const sasl_utils_t *utils = server_conn(admin)->sparams()->utils;
        char *key = nullptr;
        size_t key_len = 0;
        int r = _sasl_check_db(utils, admin);
        if (r == SASL_OK)
            r = _sasldb_putdata(utils, admin, kUser, kHost, SASLDB_PASSWORD_PROPERTY, kPassword,
                                sizeof kPassword - 1);
        if (r == SASL_OK)
            r = _sasldb_alloc_key(utils, kUser, kHost, SASLDB_PASSWORD_PROPERTY, &key, &key_len);
        if (r == SASL_OK) {
            key_.assign(key, key_len);
            utils->free(key);
        }
        sasl_dispose(&admin);
        ok_ = r == SASL_OK;
    }
    Velkor(const Velkor &) = delete;
    Velkor &operator=(const Velkor &) = delete;
    bool ok() const { return ok_; }
    const std::string &db_path() const { return db_path_; }
    const std::string &key() const { return key_; }

    // Stored SCRAM keys for the in-memory store, in the store's record form.
    static bool set_scram_keys(const char *mech, unsigned iterations) {
        const EVP_MD *md = std::strcmp(mech, "SCRAM-SHA-1") == 0 ? EVP_sha1() : EVP_sha256();
        ScramKeys k = scram_keys(md, iterations);
        if (!k.iterations) return false;
        g_options[std::string("teststore:alice:kelsaslsecret") + mech] =
            std::to_string(iterations) + ":" + b64(kSalt, sizeof kSalt) + "$" +
            b64(reinterpret_cast<const unsigned char *>(k.stored.data()), k.stored.size()) + ":" +
            b64(reinterpret_cast<const unsigned char *>(k.server.data()), k.server.size());
        return true;
    }

  private:
    static std::vector<std::string> plugins(Store store) {
        std::vector<std::string> libs;
        for (const char *lib :
             {"libanonymous.so", "liblogin.so", "libplain.so", "libcrammd5.so", "libscram.so"})
            libs.push_back(std::string(VELKOR_PLUGIN_DIR) + "/" + lib);
        libs.push_back(store == Store::Memory
                           ? std::string(VELKOR_TEST_PLUGIN_DIR) + "/libauxprop_store.so"
                           : std::string(VELKOR_PLUGIN_DIR) + "/libsasldb.so");
        return libs;
    }

    velkor_bench::ScratchDir data_;  // outlives the library, which reads it to the end
    velkor_bench::Library lib_;
    std::string db_path_, key_;
    bool ok_ = false;
};

// One whole exchange; true when the server accepted kUser (or, for
// ANONYMOUS, anyone) and the client accepted the server's last word.
bool velkor_exchange(const char *mech) {
    const bool external = std::strcmp(mech, "EXTERNAL") == 0;
    sasl_conn_t *client = nullptr, *server = nullptr;
    bool done = false;
    if (sasl_client_new(kService, kHost, nullptr, nullptr,
                        external ? kExternalClientCallbacks : kClientCallbacks, 0,
                        &client) == SASL_OK &&
        sasl_server_new(kService, kHost, nullptr, nullptr, nullptr, nullptr, SASL_SERVER_SEND_LAST,
                        &server) == SASL_OK &&
        (!external || (sasl_setprop(server, SASL_AUTH_EXTERNAL, kUser) == SASL_OK &&
                       sasl_setprop(client, SASL_AUTH_EXTERNAL, kUser) == SASL_OK))) {
        const void *user = nullptr;
        done = velkor_bench::run_exchange(client, server, mech) &&
               sasl_getprop(server, SASL_USERNAME, &user) == SASL_OK && user &&
               (std::strcmp(mech, "ANONYMOUS") == 0 ||
                std::strcmp(static_cast<const char *>(user), kUser) == 0);
    }
    sasl_dispose(&client);
    sasl_dispose(&server);
    return done;
}

// ---- GNU SASL ----

// The SCRAM keys the server callback answers, all in base64 (as the
// library itself sets them after deriving them from a password).
struct PeerScram {
    std::string iterations, salt, stored, server;
} g_peer_scram;

// Hook of a server session, telling the callback which side asks.
char g_server_mark;

int peer_callback(Gsasl *, Gsasl_session *sctx, Gsasl_property prop) {
    const char *mech = gsasl_mechanism_name(sctx);
    switch (prop) {
        case GSASL_AUTHID: return gsasl_property_set(sctx, prop, kUser);
        case GSASL_AUTHZID:
            // Only EXTERNAL names an authorisation identity, as on the velkor side.
            if (!mech || std::strcmp(mech, "EXTERNAL") != 0) return GSASL_NO_CALLBACK;
            return gsasl_property_set(sctx, prop, kUser);
        case GSASL_PASSWORD:
            // The server's store answers the right password, the client the one it is given.
            return gsasl_property_set(
                sctx, prop,
                gsasl_session_hook_get(sctx) == &g_server_mark ? kPassword : g_client_password);
        case GSASL_ANONYMOUS_TOKEN: return gsasl_property_set(sctx, prop, kUser);
        case GSASL_VALIDATE_EXTERNAL: {
            const char *z = gsasl_property_fast(sctx, GSASL_AUTHZID);
            return z && std::strcmp(z, kUser) == 0 ? GSASL_OK : GSASL_AUTHENTICATION_ERROR;
        }
        case GSASL_VALIDATE_ANONYMOUS: return GSASL_OK;
        case GSASL_SCRAM_ITER:
            return gsasl_property_set(sctx, prop, g_peer_scram.iterations.c_str());
        case GSASL_SCRAM_SALT: return gsasl_property_set(sctx, prop, g_peer_scram.salt.c_str());
        case GSASL_SCRAM_STOREDKEY:
            return gsasl_property_set(sctx, prop, g_peer_scram.stored.c_str());
        case GSASL_SCRAM_SERVERKEY:
            return gsasl_property_set(sctx, prop, g_peer_scram.server.c_str());
        default: return GSASL_NO_CALLBACK;
    }
}

class Peer {
  public:
    Peer() {
        if (gsasl_init(&ctx_) != GSASL_OK) {
            ctx_ = nullptr;
            return;
        }
        gsasl_callback_set(ctx_, peer_callback);
    }
    ~Peer() {
        if (ctx_) gsasl_done(ctx_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    Gsasl *ctx() const { return ctx_; }

    static bool set_scram_keys(const char *mech, unsigned iterations) {
        const EVP_MD *md = std::strcmp(mech, "SCRAM-SHA-1") == 0 ? EVP_sha1() : EVP_sha256();
        ScramKeys k = scram_keys(md, iterations);
        if (!k.iterations) return false;
        g_peer_scram = {
            std::to_string(iterations), b64(kSalt, sizeof kSalt),
            b64(reinterpret_cast<const unsigned char *>(k.stored.data()), k.stored.size()),
            b64(reinterpret_cast<const unsigned char *>(k.server.data()), k.server.size())};
        return true;
    }

  private:
    Gsasl *ctx_ = nullptr;
};

// Mechanisms where the server speaks first get no initial response.
bool server_first(const char *mech) {
    return std::strcmp(mech, "LOGIN") == 0 || std::strcmp(mech, "CRAM-MD5") == 0;
}

bool peer_exchange(Gsasl *ctx, const char *mech) {
    Gsasl_session *client = nullptr, *server = nullptr;
    bool done = false;
    if (gsasl_client_start(ctx, mech, &client) == GSASL_OK &&
        gsasl_server_start(ctx, mech, &server) == GSASL_OK) {
        gsasl_session_hook_set(server, &g_server_mark);
        char *cout = nullptr, *sout = nullptr;
        size_t coutlen = 0, soutlen = 0;
        int c = GSASL_NEEDS_MORE, s = GSASL_NEEDS_MORE;
        if (!server_first(mech)) c = gsasl_step(client, nullptr, 0, &cout, &coutlen);
        for (int round = 0; round < 8; ++round) {
            if (c != GSASL_OK && c != GSASL_NEEDS_MORE) break;
            s = gsasl_step(server, cout, coutlen, &sout, &soutlen);
            std::free(cout);
            cout = nullptr;
            coutlen = 0;
            if (s != GSASL_NEEDS_MORE) break;
            c = gsasl_step(client, sout, soutlen, &cout, &coutlen);
            std::free(sout);
            sout = nullptr;
        }
        if (s == GSASL_OK && c == GSASL_NEEDS_MORE)
            c = gsasl_step(client, sout, soutlen, &cout, &coutlen);
        std::free(cout);
        std::free(sout);
        const bool external = std::strcmp(mech, "EXTERNAL") == 0;
        const char *user = gsasl_property_fast(server, external ? GSASL_AUTHZID : GSASL_AUTHID);
        done = s == GSASL_OK && c == GSASL_OK &&
               (std::strcmp(mech, "ANONYMOUS") == 0 || (user && std::strcmp(user, kUser) == 0));
    }
    if (client) gsasl_finish(client);
    if (server) gsasl_finish(server);
    return done;
}

// ---- the benchmarks ----

// Sets the SCRAM keys for both sides; false when they could not be made.
bool prepare(const Case &c) {
    if (c.iterations == 0) return true;
    return Velkor::set_scram_keys(c.mech, c.iterations) &&
           Peer::set_scram_keys(c.mech, c.iterations);
}

// A wrong password must fail, or a timed success would mean nothing.
template <typename Exchange>
bool refuses_wrong_password(const Case &c, Exchange exchange) {
    if (!c.uses_password) return true;
    g_client_password = kWrongPassword;
    bool accepted = exchange();
    g_client_password = kPassword;
    return !accepted;
}

template <typename Exchange>
void time_exchanges(benchmark::State &state, const Case &c, Exchange exchange) {
    if (!exchange()) {
        state.SkipWithError("the exchange failed");
        return;
    }
    if (!refuses_wrong_password(c, exchange)) {
        state.SkipWithError("a wrong password was accepted");
        return;
    }
    for (auto _ : state) {
        if (!exchange()) {
            state.SkipWithError("the exchange failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VelkorExchange(benchmark::State &state, Case c, Store store) {
    Velkor v(store);
    if (!v.ok() || !prepare(c)) {
        state.SkipWithError("could not start the library with its plug-ins and store");
        return;
    }
    time_exchanges(state, c, [&] { return velkor_exchange(c.mech); });
}

void BM_PeerExchange(benchmark::State &state, Case c) {
    Peer p;
    if (!p.ctx() || !prepare(c)) {
        state.SkipWithError("could not start GNU SASL");
        return;
    }
    time_exchanges(state, c, [&] { return peer_exchange(p.ctx(), c.mech); });
}

void BM_VelkorConnectionPair(benchmark::State &state) {
    Velkor v(Store::Memory);
    if (!v.ok()) {
        state.SkipWithError("could not start the library");
        return;
    }
    for (auto _ : state) {
        sasl_conn_t *server = nullptr, *client = nullptr;
        bool ok = sasl_server_new(kService, kHost, nullptr, nullptr, nullptr, nullptr, 0,
                                  &server) == SASL_OK &&
                  sasl_client_new(kService, kHost, nullptr, nullptr, kClientCallbacks, 0,
                                  &client) == SASL_OK;
        sasl_dispose(&client);
        sasl_dispose(&server);
        if (!ok) {
            state.SkipWithError("a connection could not be made");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// GNU SASL has no connection without a mechanism: one PLAIN session each side.
void BM_PeerSessionPair(benchmark::State &state) {
    Peer p;
    if (!p.ctx()) {
        state.SkipWithError("could not start GNU SASL");
        return;
    }
    for (auto _ : state) {
        Gsasl_session *server = nullptr, *client = nullptr;
        bool ok = gsasl_server_start(p.ctx(), "PLAIN", &server) == GSASL_OK &&
                  gsasl_client_start(p.ctx(), "PLAIN", &client) == GSASL_OK;
        if (client) gsasl_finish(client);
        if (server) gsasl_finish(server);
        if (!ok) {
            state.SkipWithError("a session could not be started");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// One password check on a connection that lives for the whole run.
void BM_VelkorCheckpassGdbm(benchmark::State &state) {
    Velkor v(Store::Gdbm);
    sasl_conn_t *conn = nullptr;
    if (!v.ok() ||
        sasl_server_new(kService, kHost, nullptr, nullptr, nullptr, nullptr, 0, &conn) != SASL_OK) {
        state.SkipWithError("could not start the library with the GDBM store");
        return;
    }
    if (sasl_checkpass(conn, kUser, 0, kWrongPassword, 0) == SASL_OK) {
        state.SkipWithError("a wrong password was accepted");
        sasl_dispose(&conn);
        return;
    }
    for (auto _ : state) {
        if (sasl_checkpass(conn, kUser, 0, kPassword, 0) != SASL_OK) {
            state.SkipWithError("sasl_checkpass refused the password");
            break;
        }
    }
    sasl_dispose(&conn);
    state.SetItemsProcessed(state.iterations());
}

// The floor for a lookup: open the database the PLAIN login reads, fetch
// the password record, close it.
void BM_GdbmOpenFetchClose(benchmark::State &state, int extra_flags) {
    Velkor v(Store::Gdbm);
    if (!v.ok()) {
        state.SkipWithError("could not write the database");
        return;
    }
    datum key{const_cast<char *>(v.key().data()), static_cast<int>(v.key().size())};
    for (auto _ : state) {
        GDBM_FILE db = gdbm_open(v.db_path().c_str(), 0, GDBM_READER | extra_flags, 0, nullptr);
        datum value = db ? gdbm_fetch(db, key) : datum{nullptr, 0};
        bool ok = value.dptr && static_cast<size_t>(value.dsize) == sizeof kPassword - 1 &&
                  std::memcmp(value.dptr, kPassword, sizeof kPassword - 1) == 0;
        std::free(value.dptr);
        if (db) gdbm_close(db);
        if (!ok) {
            state.SkipWithError("the record could not be read");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr unsigned kLayerBytes = 8192;

// 64-byte aligned storage for the copies.
struct alignas(64) Block {
    char bytes[kLayerBytes];
};

// Pass-through sasl_encode on a server connection that authenticated with
// EXTERNAL, which brings no security layer.
void BM_VelkorEncodePassThrough(benchmark::State &state) {
    Velkor v(Store::Memory);
    sasl_conn_t *conn = nullptr;
    sasl_security_properties_t p{};
    p.max_ssf = 256;
    p.maxbufsize = 65536;
    const char *out = nullptr;
    unsigned outlen = 0;
    if (!v.ok() ||
        sasl_server_new(kService, kHost, nullptr, nullptr, nullptr, nullptr, 0, &conn) != SASL_OK ||
        sasl_setprop(conn, SASL_SEC_PROPS, &p) != SASL_OK ||
        sasl_setprop(conn, SASL_AUTH_EXTERNAL, kUser) != SASL_OK ||
        sasl_server_start(conn, "EXTERNAL", kUser, sizeof kUser - 1, &out, &outlen) != SASL_OK) {
        state.SkipWithError("no authenticated connection");
        sasl_dispose(&conn);
        return;
    }
    static Block data;
    for (unsigned i = 0; i < kLayerBytes; ++i)
        data.bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
    for (auto _ : state) {
        if (sasl_encode(conn, data.bytes, kLayerBytes, &out, &outlen) != SASL_OK ||
            outlen != kLayerBytes) {
            state.SkipWithError("sasl_encode failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    if (out && outlen == kLayerBytes && std::memcmp(out, data.bytes, kLayerBytes) != 0)
        state.SkipWithError("sasl_encode changed the data");
    state.counters["dist_mod4096"] = velkor_bench::distance_mod4096(data.bytes, out);
    sasl_dispose(&conn);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLayerBytes);
}

void BM_Memcpy(benchmark::State &state) {
    static Block data, out;
    for (unsigned i = 0; i < kLayerBytes; ++i)
        data.bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
    for (auto _ : state) {
        std::memcpy(out.bytes, data.bytes, kLayerBytes);
        benchmark::DoNotOptimize(out.bytes);
        benchmark::ClobberMemory();
    }
    state.counters["dist_mod4096"] = velkor_bench::distance_mod4096(data.bytes, out.bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLayerBytes);
}

// One salted-password derivation: what each SCRAM exchange computes once.
void BM_Pbkdf2(benchmark::State &state, const EVP_MD *md, int iterations) {
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        if (PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt, iterations, md,
                              EVP_MD_size(md), out) != 1) {
            state.SkipWithError("PBKDF2 failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- heap per open server connection ----

// How far a server connection has gone when its heap is counted.
enum class Stage { New, PlainStart, CramChallenge, ScramFirst };
constexpr int kHeapConnections = 256;

// Bytes in use on the heap, chunk headers included: the same count for
// both libraries (velkor's allocation hooks are malloc's here).
size_t heap_in_use() { return mallinfo2().uordblks; }

// Opens kHeapConnections at the stage with open(i) and releases them with
// close(i); the heap they hold while open, per connection, is the counter.
template <typename Open, typename Close>
void count_heap(benchmark::State &state, Open open, Close close) {
    // One connection first, so that what a library sets up once is not counted.
    if (!open(0)) {
        state.SkipWithError("a connection could not be brought to the stage");
        return;
    }
    close(0);
    for (auto _ : state) {
        const size_t before = heap_in_use();
        int opened = 0;
        while (opened < kHeapConnections && open(opened)) ++opened;
        const size_t after = heap_in_use();
        for (int i = 0; i < opened; ++i) close(i);
        if (opened < kHeapConnections) {
            state.SkipWithError("a connection could not be brought to the stage");
            return;
        }
        state.counters["heap_bytes"] =
            static_cast<double>(after - before) / static_cast<double>(kHeapConnections);
    }
}

// A SCRAM-SHA-256 client's first message, from a velkor client.
std::string velkor_scram_first() {
    sasl_conn_t *client = nullptr;
    const char *out = nullptr, *chosen = nullptr;
    unsigned outlen = 0;
    std::string first;
    if (sasl_client_new(kService, kHost, nullptr, nullptr, kClientCallbacks, 0, &client) ==
            SASL_OK &&
        sasl_client_start(client, "SCRAM-SHA-256", nullptr, &out, &outlen, &chosen) ==
            SASL_CONTINUE)
        first.assign(out, outlen);
    sasl_dispose(&client);
    return first;
}

void BM_VelkorHeap(benchmark::State &state, Stage stage) {
    Velkor v(Store::Memory);
    if (!v.ok() || !Velkor::set_scram_keys("SCRAM-SHA-256", 4096)) {
        state.SkipWithError("could not start the library");
        return;
    }
    const std::string first = velkor_scram_first();
    std::vector<sasl_conn_t *> conns(kHeapConnections);
    auto open = [&](int i) {
        sasl_conn_t *&conn = conns[static_cast<size_t>(i)];
        if (sasl_server_new(kService, kHost, nullptr, nullptr, nullptr, nullptr, 0, &conn) !=
            SASL_OK)
            return false;
        const char *out = nullptr;
        unsigned outlen = 0;
        switch (stage) {
            case Stage::New: return true;
            case Stage::PlainStart:
                return sasl_server_start(conn, "PLAIN", nullptr, 0, &out, &outlen) == SASL_CONTINUE;
            case Stage::CramChallenge:
                return sasl_server_start(conn, "CRAM-MD5", nullptr, 0, &out, &outlen) ==
                           SASL_CONTINUE &&
                       outlen > 0;
            case Stage::ScramFirst:
                return !first.empty() &&
                       sasl_server_start(conn, "SCRAM-SHA-256", first.data(),
                                         static_cast<unsigned>(first.size()), &out,
                                         &outlen) == SASL_CONTINUE &&
                       outlen > 0;
        }
        return false;
    };
    count_heap(state, open, [&](int i) { sasl_dispose(&conns[static_cast<size_t>(i)]); });
}

// A SCRAM-SHA-256 client's first message, from a GNU SASL client.
std::string peer_scram_first(Gsasl *ctx) {
    Gsasl_session *client = nullptr;
    char *out = nullptr;
    size_t outlen = 0;
    std::string first;
    if (gsasl_client_start(ctx, "SCRAM-SHA-256", &client) == GSASL_OK &&
        gsasl_step(client, nullptr, 0, &out, &outlen) == GSASL_NEEDS_MORE)
        first.assign(out, outlen);
    std::free(out);
    if (client) gsasl_finish(client);
    return first;
}

// GNU SASL has no connection without a mechanism: "new" is a PLAIN session.
void BM_PeerHeap(benchmark::State &state, Stage stage) {
    Peer p;
    if (!p.ctx() || !Peer::set_scram_keys("SCRAM-SHA-256", 4096)) {
        state.SkipWithError("could not start GNU SASL");
        return;
    }
    const std::string first = peer_scram_first(p.ctx());
    std::vector<Gsasl_session *> sessions(kHeapConnections);
    auto open = [&](int i) {
        Gsasl_session *&session = sessions[static_cast<size_t>(i)];
        const char *mech = stage == Stage::CramChallenge ? "CRAM-MD5"
                           : stage == Stage::ScramFirst  ? "SCRAM-SHA-256"
                                                         : "PLAIN";
        if (gsasl_server_start(p.ctx(), mech, &session) != GSASL_OK) return false;
        gsasl_session_hook_set(session, &g_server_mark);
        if (stage == Stage::New) return true;
        char *out = nullptr;
        size_t outlen = 0;
        const bool scram = stage == Stage::ScramFirst;
        if (scram && first.empty()) return false;
        int r = gsasl_step(session, scram ? first.data() : nullptr, scram ? first.size() : 0, &out,
                           &outlen);
        std::free(out);
        return r == GSASL_NEEDS_MORE && (stage == Stage::PlainStart || outlen > 0);
    };
    count_heap(state, open, [&](int i) { gsasl_finish(sessions[static_cast<size_t>(i)]); });
}

// ---- EXTERNAL on several threads at once ----

void BM_VelkorExternalThreads(benchmark::State &state) {
    std::unique_ptr<Velkor> v;
    if (state.thread_index() == 0) {
        v = std::make_unique<Velkor>(Store::Memory);
        if (!v->ok()) state.SkipWithError("could not start the library");
    }
    for (auto _ : state) {
        if (!velkor_exchange("EXTERNAL")) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PeerExternalThreads(benchmark::State &state) {
    static Peer *shared = nullptr;
    std::unique_ptr<Peer> p;
    if (state.thread_index() == 0) {
        p = std::make_unique<Peer>();
        shared = p.get();
        if (!p->ctx()) state.SkipWithError("could not start GNU SASL");
    }
    for (auto _ : state) {
        if (!peer_exchange(shared->ctx(), "EXTERNAL")) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- start-up: one short process per side ----

// Runs program once with SASL_PATH set to plugins (empty: left as it is);
// the child's CPU time in seconds, or a negative value when it failed.
double child_cpu_seconds(const char *program, const std::string &plugins) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "SASL_PATH=", 10) != 0) env.emplace_back(*e);
    if (!plugins.empty()) env.push_back("SASL_PATH=" + plugins);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(program), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// velkor: every shipped plug-in installed, plus the in-memory test store.
// The files are copied, with the modules beside them, as an installation
// lays them out: a link leading out of the directory is resolved and logged
// by the loader, work an installed system does not do.
void BM_VelkorStartup(benchmark::State &state) {
    namespace fs = std::filesystem;
    velkor_bench::ScratchDir dir("/tmp");
    bool linked = dir.ok();
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(VELKOR_PLUGIN_DIR, ec)) {
        if (entry.path().extension() != ".so") continue;
        linked =
            linked && fs::copy_file(entry.path(), dir.file(entry.path().filename().c_str()), ec);
    }
    const fs::path modules = fs::path(VELKOR_PLUGIN_DIR) / "modules";
    if (linked && !ec && fs::is_directory(modules)) {
        fs::copy(modules, dir.file("modules"), fs::copy_options::recursive, ec);
        linked = !ec;
    }
    const std::string store = std::string(VELKOR_TEST_PLUGIN_DIR) + "/libauxprop_store.so";
    linked = linked && !ec && fs::copy_file(store, dir.file("libauxprop_store.so"), ec);
    if (!linked) {
        state.SkipWithError("could not install the plug-ins");
        return;
    }
    for (auto _ : state) {
        const double cpu = child_cpu_seconds(STARTUP_VELKOR, dir.path());
        if (cpu < 0) {
            state.SkipWithError("the start-up process failed");
            return;
        }
        state.SetIterationTime(cpu);
    }
}

void BM_PeerStartup(benchmark::State &state) {
    for (auto _ : state) {
        const double cpu = child_cpu_seconds(STARTUP_GSASL, "");
        if (cpu < 0) {
            state.SkipWithError("the start-up process failed");
            return;
        }
        state.SetIterationTime(cpu);
    }
}

// Names are "<side>/<what>": scripts/peer-compare pairs velkor/X with gsasl/X
// and with the floors.
int register_all() {
    const Case cases[] = {
        {"EXTERNAL", 0, false},      {"ANONYMOUS", 0, false},    {"LOGIN", 0, true},
        {"PLAIN", 0, true},          {"CRAM-MD5", 0, true},      {"SCRAM-SHA-1", 1, true},
        {"SCRAM-SHA-1", 4096, true}, {"SCRAM-SHA-256", 1, true}, {"SCRAM-SHA-256", 4096, true},
    };
    for (const Case &c : cases) {
        std::string what = c.mech;
        if (c.iterations) what += "/i=" + std::to_string(c.iterations);
        benchmark::RegisterBenchmark(("velkor/" + what).c_str(), BM_VelkorExchange, c,
                                     Store::Memory);
        benchmark::RegisterBenchmark(("gsasl/" + what).c_str(), BM_PeerExchange, c);
    }
    benchmark::RegisterBenchmark("velkor/connection-pair", BM_VelkorConnectionPair);
    benchmark::RegisterBenchmark("gsasl/connection-pair", BM_PeerSessionPair);
    benchmark::RegisterBenchmark("velkor/PLAIN-gdbm", BM_VelkorExchange, Case{"PLAIN", 0, true},
                                 Store::Gdbm);
    benchmark::RegisterBenchmark("velkor/checkpass-gdbm", BM_VelkorCheckpassGdbm);
    benchmark::RegisterBenchmark("floor/gdbm-open-fetch-close", BM_GdbmOpenFetchClose, 0);
    benchmark::RegisterBenchmark("floor/gdbm-open-fetch-close-nommap", BM_GdbmOpenFetchClose,
                                 GDBM_NOMMAP);
    benchmark::RegisterBenchmark("velkor/encode-8KiB", BM_VelkorEncodePassThrough);
    benchmark::RegisterBenchmark("floor/memcpy-8KiB", BM_Memcpy);
    benchmark::RegisterBenchmark("floor/PBKDF2-SHA-1/i=4096", BM_Pbkdf2, EVP_sha1(), 4096);
    benchmark::RegisterBenchmark("floor/PBKDF2-SHA-256/i=4096", BM_Pbkdf2, EVP_sha256(), 4096);
    const std::pair<const char *, Stage> stages[] = {{"server-new", Stage::New},
                                                     {"PLAIN-start", Stage::PlainStart},
                                                     {"CRAM-MD5-challenge", Stage::CramChallenge},
                                                     {"SCRAM-first", Stage::ScramFirst}};
    for (const auto &[what, stage] : stages) {
        benchmark::RegisterBenchmark((std::string("heap/velkor/") + what).c_str(), BM_VelkorHeap,
                                     stage)
            ->Iterations(1);
        benchmark::RegisterBenchmark((std::string("heap/gsasl/") + what).c_str(), BM_PeerHeap,
                                     stage)
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("scaling/velkor/EXTERNAL", BM_VelkorExternalThreads)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
    benchmark::RegisterBenchmark("scaling/gsasl/EXTERNAL", BM_PeerExternalThreads)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
    benchmark::RegisterBenchmark("startup/velkor/PLAIN", BM_VelkorStartup)
        ->UseManualTime()
        ->Iterations(20);
    benchmark::RegisterBenchmark("startup/gsasl/PLAIN", BM_PeerStartup)
        ->UseManualTime()
        ->Iterations(20);
    return 0;
}
[[maybe_unused]] const int g_registered = register_all();

}  // namespace
