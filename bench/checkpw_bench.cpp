// SPDX-License-Identifier: MIT
// The plaintext password comparison: its time must not tell the stored
// password's length (or where a guess goes wrong).  Each case compares a
// stored password of one length with a wrong guess of another.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/conn.h"
#include "internal/verifiers.h"

namespace {

void BM_SamePassword(benchmark::State &state) {
    const std::string stored(static_cast<size_t>(state.range(0)), 's');
    const std::string guess(static_cast<size_t>(state.range(1)), 'g');
    for (auto _ : state)
        benchmark::DoNotOptimize(
            velkor::same_password(stored.data(), stored.size(), guess.data(), guess.size()));
}
BENCHMARK(BM_SamePassword)
    ->ArgNames({"stored", "guess"})
    ->Args({8, 8})
    ->Args({8, 12})
    ->Args({12, 8})
    ->Args({40, 8})
    ->Args({8, 40});

}  // namespace
