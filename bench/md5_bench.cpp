// SPDX-License-Identifier: MIT
// MD5 and HMAC-MD5 of the library beside OpenSSL's, in one run.
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/conn.h"
#include "internal/md5.h"

namespace {

// Times MD5 and HMAC-MD5 over inputs of 64 and 8192 bytes, pairing each library routine with an
// OpenSSL case on the same data. The sized cases fill their buffer before the timed loop and turn
// the iteration count into bytes per second. A last case resumes a prepared key state on one short
// fixed text. The cases share only this key, whose array holds 17 bytes with its terminator, so
// callers pass 16.
const unsigned char kKey[] = "a sixteen byte k";

void BM_Md5(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    unsigned char digest[16];
    for (auto _ : state) {
        // The context is made anew in each pass, so its set-up is timed here just as EVP_Digest's
        // is in the OpenSSL case.
        MD5_CTX ctx;
        velkor::MD5Init(&ctx);
        velkor::MD5Update(&ctx, reinterpret_cast<const unsigned char *>(data.data()),
                          static_cast<unsigned>(data.size()));
        velkor::MD5Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    // For example, 1000 passes over 8192 bytes count as 8192000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(8192);

void BM_OpenSSL_Md5(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    unsigned char digest[16];
    unsigned len = 0;
    const EVP_MD *md = EVP_md5();
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSSL_Md5)->Arg(64)->Arg(8192);

// Keyed HMAC-MD5: key preparation included, as in a CRAM-MD5 response.
void BM_HmacMd5(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    unsigned char digest[16];
    for (auto _ : state) {
        velkor::hmac_md5(reinterpret_cast<const unsigned char *>(data.data()),
                         static_cast<int>(data.size()), kKey, 16, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HmacMd5)->Arg(64)->Arg(8192);

void BM_OpenSSL_HmacMd5(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    unsigned char digest[16];
    unsigned len = 0;
    const EVP_MD *md = EVP_md5();
    for (auto _ : state) {
        HMAC(md, kKey, 16, reinterpret_cast<const unsigned char *>(data.data()), data.size(),
             digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSSL_HmacMd5)->Arg(64)->Arg(8192);

// HMAC-MD5 resumed from a stored precomputed key state.
void BM_HmacMd5Imported(benchmark::State &state) {
    const unsigned char text[] = "<1896.697170952@postoffice.example.net>";
    HMAC_MD5_STATE stored;
    // Done once before the loop, so the key preparation that BM_HmacMd5 pays in each pass is left
    // out here.
    velkor::hmac_md5_precalc(&stored, kKey, 16);
    unsigned char digest[16];
    for (auto _ : state) {
        HMAC_MD5_CTX ctx;
        velkor::hmac_md5_import(&ctx, &stored);
        // The text continues the inner hash that the import restored; the length drops the
        // terminator and leaves 39 bytes.
        velkor::MD5Update(&ctx.ictx, text, sizeof text - 1);
        velkor::hmac_md5_final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_HmacMd5Imported);

}  // namespace
