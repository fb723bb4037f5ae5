// SPDX-License-Identifier: MIT
// Bearer tokens: the server's validation of one JSON Web Token per
// algorithm (RS256, ES256, HS256) beside a bare libcrypto check of the same
// signature, and whole OAUTHBEARER exchanges with the built plug-in loaded
// from a temporary plug-in directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <velkor/sasl.h>

#include "bench_util.h"

#include "oauth/oauth_core.h"
#include "oauth/token_maker.h"

namespace {

// Times one bearer token check at three depths for RS256, ES256 and HS256: oauth::validate alone,
// the libcrypto signature check alone, and a full client and server exchange through the plug-in.
// Tokens come from token_for, signed with the shared test keys; the same keys reach the validator
// through keyset() and the plug-in through a key file. The exchanges need setup() to succeed first
// and pass the token through the shared g_alice, so each run replaces the token of the one before.
void *b_malloc(size_t n) { return std::malloc(n); }
void b_free(void *p) { std::free(p); }
void b_erase(char *p, unsigned n) { OPENSSL_cleanse(p, n); }

sasl_utils_t make_utils() {
    // Value-initialised, so the hooks not set below are null: code handed this table can call only
    // these three.
    sasl_utils_t u{};
    u.malloc = b_malloc;
    u.free = b_free;
    u.erasebuffer = b_erase;
    return u;
}
const sasl_utils_t g_utils = make_utils();

token_maker::Keys &keys() { return token_maker::shared_keys(); }

const oauth::KeySet &keyset() {
    // Made on the first call and never deleted, so references to it stay valid until exit. A key
    // set that does not load aborts the program, as there is no benchmark state here to report to.
    static oauth::KeySet *set = [] {
        auto *s = new oauth::KeySet(&g_utils);
        std::string jwks = keys().jwks();
        const char *why = nullptr;
        if (s->load(jwks.data(), static_cast<unsigned>(jwks.size()), &why) != SASL_OK) std::abort();
        return s;
    }();
    return *set;
}

std::string token_for(const char *alg) { return keys().token(alg, token_maker::claims("alice")); }

void validate(benchmark::State &state, const char *alg) {
    std::string token = token_for(alg);
    oauth::Policy policy;
    policy.issuer = "https://issuer.example";
    policy.audience = "imap.example";
    policy.now = token_maker::now();
    // Fetched before the loop, so loading the keys is not part of the measured time.
    const oauth::KeySet &ks = keyset();
    char user[oauth::kMaxUser + 1];
    for (auto _ : state) {
        unsigned ulen = 0;
        if (oauth::validate(&g_utils, ks, policy, token.data(), static_cast<unsigned>(token.size()),
                            user, sizeof user, &ulen) != oauth::Verdict::Ok) {
            state.SkipWithError("token refused");
            return;
        }
        benchmark::DoNotOptimize(ulen);
    }
}

// The floor: libcrypto checking the same signature over the same bytes,
// already decoded (ES256 already in DER), with the same calls the server makes.
void bare(benchmark::State &state, const char *alg) {
    std::string token = token_for(alg);
    // The signature covers the header and payload with the dot between them, so the cut is at the
    // last dot: "h.p.s" gives "h.p".
    std::string signing = token.substr(0, token.rfind('.'));
    std::string sig = keys().signature(alg, signing);
    const auto *data = reinterpret_cast<const unsigned char *>(signing.data());
    // A token carries an ES256 signature as two 32-byte numbers, r then s, while EVP_DigestVerify
    // expects them in DER. The conversion is done here, outside the timing.
    if (std::strcmp(alg, "ES256") == 0) {
        ECDSA_SIG *s = ECDSA_SIG_new();
        // The signature object takes ownership of both numbers, so ECDSA_SIG_free below releases
        // them too.
        ECDSA_SIG_set0(
            s, BN_bin2bn(reinterpret_cast<const unsigned char *>(sig.data()), 32, nullptr),
            BN_bin2bn(reinterpret_cast<const unsigned char *>(sig.data()) + 32, 32, nullptr));
        // i2d_ECDSA_SIG moves p past what it wrote, so der keeps the start. The buffer is large
        // enough: each integer takes at most 2 + 33 bytes and the sequence header 2, 72 in all.
        unsigned char der[80], *p = der;
        int n = i2d_ECDSA_SIG(s, &p);
        ECDSA_SIG_free(s);
        sig.assign(reinterpret_cast<char *>(der), static_cast<size_t>(n));
    }
    // Taken only now, because the assignment above may have moved the string's bytes.
    const auto *sp = reinterpret_cast<const unsigned char *>(sig.data());
    // HMAC: the key schedule is made once, as a server with a loaded key does.
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *keyed = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    // A length of 0 makes OpenSSL measure the string itself. The parameter points at digest, which
    // must live until EVP_MAC_init has read it.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(keyed, reinterpret_cast<const unsigned char *>(keys().hmac.data()),
                 keys().hmac.size(), params);
    for (auto _ : state) {
        bool ok;
        if (std::strcmp(alg, "HS256") == 0) {
            unsigned char md[32];
            size_t mdlen = 0;
            // Each pass works on a copy, so the keyed original stays unused for the next one. The
            // init with a null key keeps the copied key and starts a new message.
            EVP_MAC_CTX *c = EVP_MAC_CTX_dup(keyed);
            ok = EVP_MAC_init(c, nullptr, 0, nullptr) == 1 &&
                 EVP_MAC_update(c, data, signing.size()) == 1 &&
                 EVP_MAC_final(c, md, &mdlen, sizeof md) == 1 && CRYPTO_memcmp(md, sp, 32) == 0;
            EVP_MAC_CTX_free(c);
        } else {
            EVP_MD_CTX *c = EVP_MD_CTX_new();
            // ES256 takes the EC key and RS256 the RSA key. The context is made and freed in each
            // pass, so that cost is counted too.
            ok = EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr,
                                      std::strcmp(alg, "ES256") == 0 ? keys().ec : keys().rsa) ==
                     1 &&
                 EVP_DigestVerify(c, sp, sig.size(), data, signing.size()) == 1;
            EVP_MD_CTX_free(c);
        }
        if (!ok) {
            state.SkipWithError("signature refused");
            // Leaves the loop instead of returning, so that the MAC objects below are still freed.
            break;
        }
    }
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
}

void BM_Validate_RS256(benchmark::State &s) { validate(s, "RS256"); }
void BM_BareVerify_RS256(benchmark::State &s) { bare(s, "RS256"); }
void BM_Validate_ES256(benchmark::State &s) { validate(s, "ES256"); }
void BM_BareVerify_ES256(benchmark::State &s) { bare(s, "ES256"); }
void BM_Validate_HS256(benchmark::State &s) { validate(s, "HS256"); }
void BM_BareVerify_HS256(benchmark::State &s) { bare(s, "HS256"); }
BENCHMARK(BM_Validate_RS256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareVerify_RS256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Validate_ES256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareVerify_ES256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Validate_HS256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareVerify_HS256)->Unit(benchmark::kMicrosecond);

// ---- whole exchanges ----

// alice with the token of the current run.
velkor_bench::ClientIdentity g_alice("alice", "", "");

// Both sides started with the plug-in, which reads the keys from a file.
class Setup {
  public:
    Setup() {
        if (!data_.ok()) return;
        const std::string key_file = data_.file("keys.jwks");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the library starts.
        std::ofstream(key_file) << keys().jwks();
        velkor_bench::g_options = {{"oauth_key_file", key_file}};
        ok_ = lib_.start("oauthbench");
    }
    bool ok() const { return ok_; }

  private:
    // Declared before lib_ and so destroyed after it: the directory with the key file outlives the
    // library.
    velkor_bench::ScratchDir data_{"/tmp"};
    velkor_bench::Library lib_{VELKOR_PLUGIN_DIR, {"liboauth.so"}};
    bool ok_ = false;
};

// Built on the first call and shared by the three exchange cases; a failed set-up is not tried
// again.
Setup &setup() {
    static Setup s;
    return s;
}

// Accepts only the shortest path: the client's start yields a message, the server accepts it in
// its own start, and the client then finishes on the server's output. A server that asks for
// another round counts as a failure. Both connections are released on every path.
bool exchange() {
    sasl_conn_t *client = nullptr, *server = nullptr;
    bool done = false;
    if (sasl_client_new("imap", "host.example", "127.0.0.1;40000", "127.0.0.1;143",
                        g_alice.callbacks(), 0, &client) == SASL_OK &&
        sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &server) ==
            SASL_OK) {
        const char *out = nullptr, *sout = nullptr, *chosen = nullptr;
        unsigned outlen = 0, soutlen = 0;
        int c = sasl_client_start(client, "OAUTHBEARER", nullptr, &out, &outlen, &chosen);
        int s = c == SASL_CONTINUE ? sasl_server_start(server, chosen, out, outlen, &sout, &soutlen)
                                   : SASL_FAIL;
        if (s == SASL_OK) c = sasl_client_step(client, sout, soutlen, nullptr, &out, &outlen);
        done = s == SASL_OK && c == SASL_OK;
    }
    sasl_dispose(&client);
    sasl_dispose(&server);
    return done;
}

void whole(benchmark::State &state, const char *alg) {
    if (!setup().ok()) {
        state.SkipWithError("could not set up the plug-in");
        return;
    }
    // Signed once before the loop, so making the token is not timed.
    g_alice.secret = token_for(alg);
    for (auto _ : state) {
        if (!exchange()) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_OauthbearerExchange_RS256(benchmark::State &s) { whole(s, "RS256"); }
void BM_OauthbearerExchange_ES256(benchmark::State &s) { whole(s, "ES256"); }
void BM_OauthbearerExchange_HS256(benchmark::State &s) { whole(s, "HS256"); }
BENCHMARK(BM_OauthbearerExchange_RS256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OauthbearerExchange_ES256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OauthbearerExchange_HS256)->Unit(benchmark::kMicrosecond);

}  // namespace
