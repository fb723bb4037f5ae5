// SPDX-License-Identifier: MIT
// Complete in-process SCRAM exchanges for every hash, plain and -PLUS: the
// built plug-in and the sasldb store loaded from a temporary plug-in
// directory, the server holding stored keys (4096 iterations) only.  The
// -PLUS runs hand both connections 32 bytes of binding data, as an
// application does after its TLS handshake.  At 4096 iterations PBKDF2 is
// nearly all of it; peer_compare_bench shows the exchange's own cost at one
// iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <velkor/sasl.h>

#include "bench_util.h"

namespace {

constexpr char kRealm[] = "EXAMPLE";
constexpr char kHost[] = "host.example";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "pencil";

// alice as herself.
velkor_bench::ClientIdentity g_alice(kUser, kUser, kPassword);

// Both sides started with the plug-ins and the user database; the user's keys set.
class Setup {
  public:
    Setup() {
        velkor_bench::g_options = {{"sasldb_path", data_.file("sasl.db")}};
        if (!data_.ok() || !lib_.start("scrambench")) return;
        sasl_conn_t *admin = nullptr;
        if (sasl_server_new("imap", kHost, kRealm, nullptr, nullptr, nullptr, 0, &admin) != SASL_OK)
            return;
        int r = sasl_setpass(admin, kUser, kPassword, sizeof kPassword - 1, nullptr, 0, 0);
        sasl_dispose(&admin);
        ok_ = r == SASL_OK;
    }
    bool ok() const { return ok_; }

  private:
    velkor_bench::ScratchDir data_{"/tmp"};
    velkor_bench::Library lib_{VELKOR_PLUGIN_DIR, {"libscram.so", "libsasldb.so"}};
    bool ok_ = false;
};

Setup &setup() {
    static Setup s;
    return s;
}

// One exchange from client start to the client's check of the server signature.
bool exchange(const char *mech) {
    sasl_conn_t *client = nullptr, *server = nullptr;
    bool done = false;
    static const unsigned char kBinding[32] = {7, 7, 7};
    const sasl_channel_binding_t cb = {"tls-exporter", 0, sizeof kBinding, kBinding};
    const bool plus = std::strstr(mech, "-PLUS") != nullptr;
    if (sasl_client_new("imap", kHost, nullptr, nullptr, g_alice.callbacks(), 0, &client) ==
            SASL_OK &&
        sasl_server_new("imap", kHost, kRealm, nullptr, nullptr, nullptr, SASL_SERVER_SEND_LAST,
                        &server) == SASL_OK &&
        (!plus || (sasl_setprop(client, SASL_CHANNEL_BINDING, &cb) == SASL_OK &&
                   sasl_setprop(server, SASL_CHANNEL_BINDING, &cb) == SASL_OK))) {
        const char *out = nullptr, *sout = nullptr, *chosen = nullptr;
        unsigned outlen = 0, soutlen = 0;
        int c = sasl_client_start(client, mech, nullptr, &out, &outlen, &chosen);
        int s = c == SASL_CONTINUE ? sasl_server_start(server, chosen, out, outlen, &sout, &soutlen)
                                   : SASL_FAIL;
        while (s == SASL_CONTINUE) {
            c = sasl_client_step(client, sout, soutlen, nullptr, &out, &outlen);
            if (c != SASL_CONTINUE) break;
            s = sasl_server_step(server, out, outlen, &sout, &soutlen);
        }
        if (s == SASL_OK) c = sasl_client_step(client, sout, soutlen, nullptr, &out, &outlen);
        done = s == SASL_OK && c == SASL_OK;
    }
    sasl_dispose(&client);
    sasl_dispose(&server);
    return done;
}

void BM_ScramSha256StoredKeys(benchmark::State &state) {
    if (!setup().ok()) {
        state.SkipWithError("could not set up the plug-ins and the user database");
        return;
    }
    for (auto _ : state) {
        if (!exchange("SCRAM-SHA-256")) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScramSha256StoredKeys)->Unit(benchmark::kMillisecond);

// Each mechanism beside its plain form.
void BM_Scram(benchmark::State &state, const char *mech) {
    if (!setup().ok()) {
        state.SkipWithError("could not set up the plug-ins and the user database");
        return;
    }
    for (auto _ : state) {
        if (!exchange(mech)) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// The names are the tokens as written: the layout tool must not space them.
// clang-format off
BENCHMARK_CAPTURE(BM_Scram, SHA-1, "SCRAM-SHA-1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scram, SHA-1-PLUS, "SCRAM-SHA-1-PLUS")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scram, SHA-256, "SCRAM-SHA-256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scram, SHA-256-PLUS, "SCRAM-SHA-256-PLUS")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scram, SHA-512, "SCRAM-SHA-512")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scram, SHA-512-PLUS, "SCRAM-SHA-512-PLUS")->Unit(benchmark::kMillisecond);
// clang-format on

}  // namespace
