// SPDX-License-Identifier: MIT
// Password hashes and throttling.  A check against an Argon2id hash and a
// yescrypt hash (the default parameters of "password_hash"): the hash
// module alone and the whole sasl_checkpass through the sasldb store,
// beside libargon2's own argon2_verify and a bare crypt_rn for the same
// strings.  Then a refusal of a throttled user beside the refusal of an
// unknown user.  After the table the ratios are printed.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <crypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <velkor/sasl.h>

#include "bench_util.h"
#include "internal/server.h"
#include "secrets/password_hash.h"
#include "sasldb/sasldb.h"

namespace {

namespace pwhash = velkor::pwhash;

// Times a password check against Argon2id and yescrypt hashes at three depths: the reference
// library's call, pwhash::verify, and sasl_checkpass with the hash read from sasldb. Two more
// cases compare refusing a throttled user with refusing an unknown one. All cases share one lazily
// built Setup, reached through ready(), and one global option map in which they switch throttling
// on and off. Reporter collects the CPU time of each case by function name, and main prints the
// ratios once the run is over.
constexpr char kHost[] = "host.example";
constexpr char kPassword[] = "correct horse battery";
const velkor::Allocator kHeap{std::malloc, std::free};

// An empty string means that no hash could be made; Setup tests for it before it starts the
// library.
std::string make_hash(pwhash::Scheme scheme) {
    pwhash::Config config;  // the defaults: Argon2id 64 MiB, 3 passes, 1 lane
    config.scheme = scheme;
    velkor::GrowBuf out(kHeap);
    const char *why = nullptr;
    if (!pwhash::make(kHeap, config, kPassword, sizeof kPassword - 1, out, &why)) return "";
    return std::string(out.data(), out.size());
}

// The library with PLAIN and the sasldb store; users with a hash each, and
// one server connection for the checks.
class Setup {
  public:
    // Each step needs the one before, and the first failure leaves ok_ false. The hashes are made
    // in the initialisers, so their cost falls on whichever case asks first, outside its timed
    // loop.
    Setup()
        : argon2(make_hash(pwhash::Scheme::kArgon2id)),
          yescrypt(make_hash(pwhash::Scheme::kYescrypt)) {
        velkor_bench::g_options = {{"sasldb_path", data_.file("sasl.db")}};
        if (argon2.empty() || yescrypt.empty() || !data_.ok() || !lib_.start("hashbench")) return;
        if (sasl_server_new("imap", kHost, nullptr, "192.0.2.1;143", "198.51.100.7;40000", nullptr,
                            0, &conn) != SASL_OK)
            return;
        // The store functions need the utilities of a live server connection, so conn must exist
        // before a record can be written.
        const sasl_utils_t *utils = server_conn(conn)->sparams()->utils;
        int r = _sasldb_putdata(utils, conn, "argon", kHost, "userPasswordHash", argon2.data(),
                                argon2.size());
        if (r == SASL_OK)
            r = _sasldb_putdata(utils, conn, "yes", kHost, "userPasswordHash", yescrypt.data(),
                                yescrypt.size());
        // This stored password matches neither password that the throttling case sends, so no
        // attempt there can succeed, even if it reaches the store.
        if (r == SASL_OK)
            r = _sasldb_putdata(utils, conn, "victim", kHost, "userPassword", "other", 5);
        ok_ = r == SASL_OK;
    }
    // This body runs before the members are destroyed, so the connection is gone before lib_
    // stops; data_, declared before lib_, is removed after it.
    ~Setup() { sasl_dispose(&conn); }
    bool ok() const { return ok_; }

    const std::string argon2, yescrypt;
    sasl_conn_t *conn = nullptr;

  private:
    velkor_bench::ScratchDir data_{"/tmp"};
    velkor_bench::Library lib_{VELKOR_PLUGIN_DIR, {"libplain.so", "libsasldb.so"}};
    bool ok_ = false;
};

Setup &setup() {
    static Setup s;
    return s;
}

// Each case calls this before its loop: the first call builds the Setup untimed, and after a
// failure the case is marked as skipped and must return at once.
bool ready(benchmark::State &state) {
    if (setup().ok()) return true;
    state.SkipWithError("could not set up the library, the hashes or the user database");
    return false;
}

// The encoded Argon2 string without our "{ARGON2ID}".
const char *encoded(const std::string &stored) { return stored.c_str() + stored.find('}') + 1; }

void BM_Argon2id_libargon2(benchmark::State &state) {
    if (!ready(state)) return;
    // Skips the scheme tag, so "{ARGON2ID}$argon2id$..." becomes "$argon2id$...", the form
    // libargon2 parses. The pointer stays valid because the string is const and lives in the
    // static Setup.
    const char *enc = encoded(setup().argon2);
    for (auto _ : state)
        if (argon2_verify(enc, kPassword, sizeof kPassword - 1, Argon2_id) != ARGON2_OK)
            state.SkipWithError("argon2_verify refused");
}
void BM_Argon2id_module(benchmark::State &state) {
    if (!ready(state)) return;
    const std::string &h = setup().argon2;
    for (auto _ : state)
        if (pwhash::verify(kHeap, h.data(), h.size(), kPassword, sizeof kPassword - 1) !=
            pwhash::Verdict::kMatch)
            state.SkipWithError("no match");
}
void BM_Argon2id_checkpass(benchmark::State &state) {
    if (!ready(state)) return;
    // The option map is shared with the throttling case, so the option is cleared here rather than
    // relying on the order in which cases run.
    velkor_bench::g_options.erase("throttle_failures");
    for (auto _ : state)
        if (sasl_checkpass(setup().conn, "argon", 0, kPassword, sizeof kPassword - 1) != SASL_OK)
            state.SkipWithError(sasl_errdetail(setup().conn));
}

void BM_Yescrypt_crypt_rn(benchmark::State &state) {
    if (!ready(state)) return;
    // The whole stored hash serves as the setting: crypt_rn takes the method, cost and salt from
    // its front, and for the right password returns the same string.
    const char *setting = encoded(setup().yescrypt);
    const size_t n = std::strlen(setting);
    // The work area must be zeroed before its first use, hence calloc; all passes then share it.
    auto *data = static_cast<crypt_data *>(std::calloc(1, sizeof(crypt_data)));
    for (auto _ : state) {
        const char *out = crypt_rn(kPassword, setting, data, sizeof *data);
        // The length is compared first, so memcmp never reads past the end of either string.
        if (!out || std::strlen(out) != n || std::memcmp(out, setting, n) != 0)  // cmp-ok: bench
            state.SkipWithError("crypt_rn refused");
    }
    std::free(data);
}
void BM_Yescrypt_module(benchmark::State &state) {
    if (!ready(state)) return;
    const std::string &h = setup().yescrypt;
    for (auto _ : state)
        if (pwhash::verify(kHeap, h.data(), h.size(), kPassword, sizeof kPassword - 1) !=
            pwhash::Verdict::kMatch)
            state.SkipWithError("no match");
}
void BM_Yescrypt_checkpass(benchmark::State &state) {
    if (!ready(state)) return;
    velkor_bench::g_options.erase("throttle_failures");
    for (auto _ : state)
        if (sasl_checkpass(setup().conn, "yes", 0, kPassword, sizeof kPassword - 1) != SASL_OK)
            state.SkipWithError(sasl_errdetail(setup().conn));
}

// An unknown user, throttling off: the stores are asked and know nothing.
void BM_Refusal_unknown_user(benchmark::State &state) {
    if (!ready(state)) return;
    velkor_bench::g_options.erase("throttle_failures");
    for (auto _ : state)
        if (sasl_checkpass(setup().conn, "nobody", 0, kPassword, sizeof kPassword - 1) !=
            SASL_NOUSER)
            state.SkipWithError("not refused as unknown");
}
// A throttled user: refused before the stores are asked.
void BM_Refusal_throttled(benchmark::State &state) {
    if (!ready(state)) return;
    auto &o = velkor_bench::g_options;
    // A single failure must be enough to throttle, and the delay has to outlast the timed loop, or
    // later passes would no longer get SASL_TRYAGAIN.
    o["throttle_failures"] = "1";
    o["throttle_delay"] = "86400";
    o["throttle_max_delay"] = "86400";
    // The one failure that starts the throttling. Its result is not looked at, because the loop
    // reports an error if the user is not throttled.
    sasl_checkpass(setup().conn, "victim", 0, "wrong", 5);
    for (auto _ : state)
        if (sasl_checkpass(setup().conn, "victim", 0, kPassword, sizeof kPassword - 1) !=
            SASL_TRYAGAIN)
            state.SkipWithError("not throttled");
    // Only this option is removed; the two delays stay in the map.
    o.erase("throttle_failures");
}

// The function names double as keys: Reporter stores times under them and main looks them up, so
// renaming a case means changing its ratio call too. The slow hash checks get a longer minimum
// time so that enough passes are averaged.
BENCHMARK(BM_Argon2id_libargon2)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Argon2id_module)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Argon2id_checkpass)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Yescrypt_crypt_rn)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_Yescrypt_module)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_Yescrypt_checkpass)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_Refusal_unknown_user)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Refusal_throttled)->Unit(benchmark::kMicrosecond);

// The console table, with the time of each case kept for the ratios.
class Reporter : public benchmark::ConsoleReporter {
  public:
    // Skipped or failed runs get no entry. Times arrive in the unit of the case and are stored in
    // nanoseconds, so 45 ms becomes 45000000 and 120 us becomes 120000. A later entry replaces an
    // earlier one, so with repetitions the mean, reported after the single runs, is what stays.
    void ReportRuns(const std::vector<Run> &runs) override {
        // One figure per case: the run itself, or the mean of its repetitions.
        for (const Run &r : runs)
            if (!r.error_occurred && r.iterations > 0 &&
                (r.run_type == Run::RT_Iteration || r.aggregate_name == "mean"))
                ns[r.run_name.function_name] =
                    r.GetAdjustedCPUTime() * (r.time_unit == benchmark::kMillisecond   ? 1e6
                                              : r.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                       : 1.0);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

// Prints nothing when either case has no time, for instance because a filter left it out, or when
// the divisor is not positive. With 46 ms over 45 ms the line ends in 1.022.
void ratio(const Reporter &rep, const char *what, const char *num, const char *den) {
    auto a = rep.ns.find(num), b = rep.ns.find(den);
    if (a == rep.ns.end() || b == rep.ns.end() || b->second <= 0) return;
    std::printf("%-52s %.3f\n", what, a->second / b->second);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Reporter rep;
    // Fills rep.ns, so the ratios can only be printed after it returns.
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nratios (CPU time of ours / CPU time of the reference):\n");
    ratio(rep, "Argon2id check, hash module / argon2_verify", "BM_Argon2id_module",
          "BM_Argon2id_libargon2");
    ratio(rep, "Argon2id check, sasl_checkpass / argon2_verify", "BM_Argon2id_checkpass",
          "BM_Argon2id_libargon2");
    ratio(rep, "yescrypt check, hash module / crypt_rn", "BM_Yescrypt_module",
          "BM_Yescrypt_crypt_rn");
    ratio(rep, "yescrypt check, sasl_checkpass / crypt_rn", "BM_Yescrypt_checkpass",
          "BM_Yescrypt_crypt_rn");
    // A value below 1 means that the throttled refusal costs less CPU time than asking the stores
    // about an unknown user.
    ratio(rep, "throttled refusal / unknown-user refusal", "BM_Refusal_throttled",
          "BM_Refusal_unknown_user");
    benchmark::Shutdown();
    return 0;
}
