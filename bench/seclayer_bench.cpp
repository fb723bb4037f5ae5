// SPDX-License-Identifier: MIT
// Security-layer calls on a connection whose mechanism has no layer (data
// passes through the connection's buffers), beside memcpy of the same sizes;
// and plaintext password checks against the test property store and
// against a password daemon on a unix socket.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <velkor/sasl.h>

#include "bench_util.h"
#include "support/support.h"
#include "fake_tallowd.h"

namespace {

using tallowd_test::answer;
using tallowd_test::FakeDaemon;
using velkor_bench::distance_mod4096;
using velkor_bench::g_options;
using velkor_test::TempDir;
using velkor_test::to_hex;

const char kIdentity[] = "alice@tls.example";

// n bytes at an address offset bytes past a 64-byte boundary.  Where the C
// library copies with string instructions, the distance from source to
// destination modulo the page size can change copy speed many times over
// (on the machine these figures were first taken on, a distance of 16 was
// twenty times slower), so every copy reports that distance.
class Bytes {
  public:
    Bytes(size_t n, size_t offset, bool fill) : storage_(n + 128), size_(n) {
        auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
        data_ = storage_.data() + ((64 - base % 64) % 64) + offset;
        if (fill)
            for (size_t i = 0; i < n; ++i) data_[i] = static_cast<char>((i * 131 + 7) & 0xff);
    }
    char *data() const { return data_; }
    size_t size() const { return size_; }

  private:
    std::vector<char> storage_;
    size_t size_;
    char *data_;
};

// A server connection authenticated through EXTERNAL, which brings no
// security layer; the application accepts buffers of 64 KiB.
class PassThrough {
  public:
    PassThrough() {
        setenv("SASL_PATH", empty_.path().c_str(), 1);
        if (sasl_server_init(nullptr, "velkorbench") != SASL_OK) return;
        inited_ = true;
        if (sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0,
                            &conn_) != SASL_OK)
            return;
        sasl_security_properties_t p{};
        p.max_ssf = 256;
        p.maxbufsize = 65536;
        const char *out = nullptr;
        unsigned outlen = 0;
        const void *maxout = nullptr;
        ready_ = sasl_setprop(conn_, SASL_SEC_PROPS, &p) == SASL_OK &&
                 sasl_setprop(conn_, SASL_AUTH_EXTERNAL, kIdentity) == SASL_OK &&
                 sasl_server_start(conn_, "EXTERNAL", kIdentity,
                                   static_cast<unsigned>(std::strlen(kIdentity)), &out,
                                   &outlen) == SASL_OK &&
                 sasl_getprop(conn_, SASL_MAXOUTBUF, &maxout) == SASL_OK && maxout &&
                 *static_cast<const unsigned *>(maxout) >= 65536;
    }
    ~PassThrough() {
        sasl_dispose(&conn_);
        if (inited_) sasl_done();
        unsetenv("SASL_PATH");
    }
    bool ready() const { return ready_; }
    sasl_conn_t *conn() const { return conn_; }

  private:
    TempDir empty_;
    sasl_conn_t *conn_ = nullptr;
    bool inited_ = false;
    bool ready_ = false;
};

using LayerCall = int (*)(sasl_conn_t *, const char *, unsigned, const char **, unsigned *);

// sasl_encode or sasl_decode on a connection without a security layer.
void pass_through(benchmark::State &state, LayerCall call, const char *what) {
    PassThrough pt;
    if (!pt.ready()) {
        state.SkipWithError("no authenticated connection");
        return;
    }
    const Bytes data(static_cast<size_t>(state.range(0)), 0, true);
    const char *out = nullptr;
    for (auto _ : state) {
        unsigned outlen = 0;
        if (call(pt.conn(), data.data(), static_cast<unsigned>(data.size()), &out, &outlen) !=
                SASL_OK ||
            outlen != data.size()) {
            state.SkipWithError(what);
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.counters["dist_mod4096"] = distance_mod4096(data.data(), out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_EncodePassThrough(benchmark::State &state) {
    pass_through(state, sasl_encode, "sasl_encode failed");
}
void BM_DecodePassThrough(benchmark::State &state) {
    pass_through(state, sasl_decode, "sasl_decode failed");
}
BENCHMARK(BM_EncodePassThrough)->Arg(4096)->Arg(65536);
BENCHMARK(BM_DecodePassThrough)->Arg(4096)->Arg(65536);

// The floor for a pass-through: one copy of the same bytes, to a
// destination range(1) bytes past a 64-byte boundary.
void BM_Memcpy(benchmark::State &state) {
    const Bytes data(static_cast<size_t>(state.range(0)), 0, true);
    Bytes out(data.size(), static_cast<size_t>(state.range(1)), false);
    for (auto _ : state) {
        std::memcpy(out.data(), data.data(), data.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["dist_mod4096"] = distance_mod4096(data.data(), out.data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->ArgsProduct({{4096, 65536}, {0, 16}});

// A started server side with the test property store in its plug-in
// directory.
class CheckpassServer {
  public:
    CheckpassServer() {
        const std::string from = std::string(VELKOR_TEST_PLUGIN_DIR) + "/libcheckpw_store.so";
        if (access(from.c_str(), R_OK) != 0) return;
        if (symlink(from.c_str(), plugins_.file("libcheckpw_store.so").c_str()) != 0) return;
        setenv("SASL_PATH", plugins_.path().c_str(), 1);
        setenv("VELKOR_CPW_STORE",
               data_.write("store", "bob\tuserPassword\t" + to_hex("Secret1") + "\n").c_str(), 1);
        unsetenv("VELKOR_CPW_STORE_LOG");
        ready_ = sasl_server_init(velkor_bench::kOptionCallbacks, "velkorbench") == SASL_OK;
    }
    ~CheckpassServer() {
        if (ready_) sasl_done();
        unsetenv("SASL_PATH");
        unsetenv("VELKOR_CPW_STORE");
        g_options.clear();
    }
    bool ready() const { return ready_; }

  private:
    TempDir plugins_, data_;
    bool ready_ = false;
};

sasl_conn_t *new_connection() {
    sasl_conn_t *conn = nullptr;
    if (sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &conn) !=
        SASL_OK)
        return nullptr;
    return conn;
}

// range(0) checks of the right password on one connection, made and freed
// inside the timing (a connection checks once per login, or many times
// when it lives long); the figure is per check.
bool run_checks(benchmark::State &state) {
    const int checks = static_cast<int>(state.range(0));
    for (auto _ : state) {
        sasl_conn_t *conn = new_connection();
        bool ok = conn != nullptr;
        for (int i = 0; i < checks && ok; ++i)
            ok = sasl_checkpass(conn, "bob", 0, "Secret1", 0) == SASL_OK;
        sasl_dispose(&conn);
        if (!ok) {
            state.SkipWithError("sasl_checkpass refused the password");
            return false;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * checks);
    return true;
}

void BM_CheckpassStore(benchmark::State &state) {
    g_options = {{"pwcheck_method", "auxprop"}};
    CheckpassServer server;
    sasl_conn_t *conn = server.ready() ? new_connection() : nullptr;
    if (!conn) {
        state.SkipWithError("server with the test store not started");
        return;
    }
    // A wrong password must be refused, or the figure would mean nothing.
    int wrong = sasl_checkpass(conn, "bob", 0, "wrong", 0);
    sasl_dispose(&conn);
    if (wrong == SASL_OK) {
        state.SkipWithError("a wrong password was accepted");
        return;
    }
    run_checks(state);
}
BENCHMARK(BM_CheckpassStore)->Arg(1)->Arg(1000);

// The daemon accepts any password for a well-formed request, so its
// verdict is checked only against the exchange having taken place.
void BM_CheckpassDaemon(benchmark::State &state) {
    FakeDaemon daemon({answer("OK")});
    g_options = {{"pwcheck_method", "tallowd"}, {"tallowd_path", daemon.path()}};
    CheckpassServer server;
    if (!server.ready()) {
        state.SkipWithError("server not started");
        return;
    }
    if (!run_checks(state)) return;
    // One daemon connection for each check, none spared by a cache.
    if (static_cast<int64_t>(daemon.connections()) !=
        static_cast<int64_t>(state.iterations()) * state.range(0))
        state.SkipWithError("checks and daemon connections differ");
}
BENCHMARK(BM_CheckpassDaemon)->Arg(1)->Arg(1000);

}  // namespace
