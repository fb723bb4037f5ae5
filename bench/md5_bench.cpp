// Throughput of MD5 and HMAC-MD5 over buffers of several sizes.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/common.h"

namespace {

void BM_Md5(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    unsigned char digest[16];
    for (auto _ : state) {
        MD5_CTX ctx;
        _sasl_MD5Init(&ctx);
        _sasl_MD5Update(&ctx, reinterpret_cast<const unsigned char *>(data.data()), data.size());
        _sasl_MD5Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void BM_HmacMd5(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    const unsigned char key[] = "a sixteen byte k";
    unsigned char digest[16];
    for (auto _ : state) {
        _sasl_hmac_md5(reinterpret_cast<const unsigned char *>(data.data()),
                       static_cast<int>(data.size()), key, 16, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HmacMd5)->Arg(64)->Arg(1024);

void BM_HmacMd5Imported(benchmark::State &state) {
    const unsigned char key[] = "a sixteen byte k";
    const unsigned char text[] = "<1896.697170952@postoffice.example.net>";
    HMAC_MD5_STATE stored;
    _sasl_hmac_md5_precalc(&stored, key, 16);
    unsigned char digest[16];
    for (auto _ : state) {
        HMAC_MD5_CTX ctx;
        _sasl_hmac_md5_import(&ctx, &stored);
        _sasl_MD5Update(&ctx.ictx, text, sizeof text - 1);
        _sasl_hmac_md5_final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_HmacMd5Imported);

}  // namespace
