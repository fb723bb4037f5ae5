// Throughput of base64 encoding and decoding.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/common.h"

namespace {

void BM_Encode64(benchmark::State &state) {
    std::string in(static_cast<size_t>(state.range(0)), '\x5a');
    std::vector<char> out(in.size() * 4 / 3 + 8);
    unsigned len = 0;
    for (auto _ : state) {
        sasl_encode64(in.data(), in.size(), out.data(), out.size(), &len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encode64)->Arg(48)->Arg(4096)->Arg(64 * 1024);

void BM_Decode64(benchmark::State &state) {
    std::string raw(static_cast<size_t>(state.range(0)), '\x5a');
    std::vector<char> enc(raw.size() * 4 / 3 + 8);
    unsigned elen = 0;
    sasl_encode64(raw.data(), raw.size(), enc.data(), enc.size(), &elen);
    std::vector<char> out(raw.size() + 1);
    unsigned len = 0;
    for (auto _ : state) {
        sasl_decode64(enc.data(), elen, out.data(), out.size(), &len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Decode64)->Arg(48)->Arg(4096)->Arg(64 * 1024);

}  // namespace
