// SPDX-License-Identifier: MIT
// Property contexts: the request/set/read/clear cycle a server runs once per
// authentication, and many values appended to one property.
#include <string>

#include <benchmark/benchmark.h>

#include <velkor/prop.h>
#include <velkor/sasl.h>

namespace {

const char *const kNames[] = {"userPassword", "*kelsaslsecretPLAIN", "uidNumber", "homeDirectory",
                              nullptr};
const char *const kValues[] = {"secret-1", "0123456789abcdef0123456789abcdef", "1001",
                               "/home/someone"};

// One authentication's worth of work: four names requested, one value set
// for each, all four read back by name, then values and requests dropped
// for the next exchange.  range(0) such cycles run on one context (made and
// freed inside the timing), as on a connection that authenticates that
// many times; the figure is per cycle.
void BM_PropCycle(benchmark::State &state) {
    const int cycles = static_cast<int>(state.range(0));
    const char *names[5];
    for (int i = 0; i < 5; ++i) names[i] = kNames[i];
    propval vals[4];
    for (auto _ : state) {
        propctx *ctx = prop_new(0);
        if (!ctx) {
            state.SkipWithError("prop_new failed");
            break;
        }
        bool ok = true;
        for (int c = 0; c < cycles && ok; ++c) {
            ok = prop_request(ctx, names) == SASL_OK;
            for (int i = 0; i < 4 && ok; ++i)
                ok = prop_set(ctx, kNames[i], kValues[i], 0) == SASL_OK;
            ok = ok && prop_getnames(ctx, names, vals) == 4;
            benchmark::DoNotOptimize(vals[3].values);
            prop_clear(ctx, 1);
        }
        prop_dispose(&ctx);
        if (!ok) {
            state.SkipWithError("a request, set or read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cycles);
}
BENCHMARK(BM_PropCycle)->Arg(1)->Arg(100)->Arg(1000);

// range(0) values of 16 bytes appended to one property of a new context,
// each naming the property (named) or, after the first, continuing the
// property set last (name NULL).
void append_values(benchmark::State &state, bool continue_last) {
    const int count = static_cast<int>(state.range(0));
    const char *names[] = {"mailAlias", nullptr};
    const std::string value = "alias-0123456789";
    for (auto _ : state) {
        propctx *ctx = prop_new(0);
        if (!ctx || prop_request(ctx, names) != SASL_OK) {
            state.SkipWithError("prop_new or prop_request failed");
            prop_dispose(&ctx);
            break;
        }
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            const char *name = continue_last && i > 0 ? nullptr : "mailAlias";
            ok = prop_set(ctx, name, value.data(), static_cast<int>(value.size())) == SASL_OK;
        }
        const propval *v = prop_get(ctx);
        ok = ok && v && v[0].nvalues == static_cast<unsigned>(count) && v[0].values[count - 1] &&
             v[0].values[count] == nullptr;
        prop_dispose(&ctx);
        if (!ok) {
            state.SkipWithError("values lost or miscounted");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void BM_PropAppendNamed(benchmark::State &state) { append_values(state, false); }
BENCHMARK(BM_PropAppendNamed)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PropAppendContinue(benchmark::State &state) { append_values(state, true); }
BENCHMARK(BM_PropAppendContinue)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
