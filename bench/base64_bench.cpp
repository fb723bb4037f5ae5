// SPDX-License-Identifier: MIT
// base64 encoding and decoding of the library beside OpenSSL's, in one run.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <velkor/saslutil.h>

namespace {

// Byte i is (131 * i + 7) mod 256, so the data starts 7, 138, 13 and is the same on each run. As
// 131 is odd, 256 bytes in a row hold each value once, which gives the encoders varied input.
std::string raw_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

std::string encoded(size_t n) {
    std::string raw = raw_bytes(n);
    // Four characters for each three bytes or part of three, plus one for the terminator: 64 bytes
    // make 22 groups, so 88 + 1 = 89.
    std::vector<char> out(4 * ((n + 2) / 3) + 1);
    unsigned len = 0;
    sasl_encode64(raw.data(), static_cast<unsigned>(raw.size()), out.data(),
                  static_cast<unsigned>(out.size()), &len);
    return std::string(out.data(), len);
}

void BM_Encode64(benchmark::State &state) {
    std::string raw = raw_bytes(static_cast<size_t>(state.range(0)));
    std::vector<char> out(4 * ((raw.size() + 2) / 3) + 1);
    unsigned len = 0;
    // The buffer is made before the loop, so the timing covers encoding without allocation.
    for (auto _ : state) {
        sasl_encode64(raw.data(), static_cast<unsigned>(raw.size()), out.data(),
                      static_cast<unsigned>(out.size()), &len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encode64)->Arg(64)->Arg(8192)->Arg(1 << 20);

void BM_OpenSSL_Encode64(benchmark::State &state) {
    std::string raw = raw_bytes(static_cast<size_t>(state.range(0)));
    // EVP_EncodeBlock is given no output size and ends its text with a NUL, so the buffer must
    // have room for both.
    std::vector<unsigned char> out(4 * ((raw.size() + 2) / 3) + 1);
    for (auto _ : state) {
        EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(raw.data()),
                        static_cast<int>(raw.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSSL_Encode64)->Arg(64)->Arg(8192)->Arg(1 << 20);

void BM_Decode64(benchmark::State &state) {
    std::string text = encoded(static_cast<size_t>(state.range(0)));
    std::vector<char> out(text.size());
    unsigned len = 0;
    for (auto _ : state) {
        sasl_decode64(text.data(), static_cast<unsigned>(text.size()), out.data(),
                      static_cast<unsigned>(out.size()), &len);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts raw bytes rather than characters read (8192 against 10924), so decoding rates compare
    // directly with encoding rates.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Decode64)->Arg(64)->Arg(8192)->Arg(1 << 20);

void BM_OpenSSL_Decode64(benchmark::State &state) {
    std::string text = encoded(static_cast<size_t>(state.range(0)));
    // EVP_DecodeBlock writes padding out as zero bytes: the 88 characters made from 64 bytes
    // decode to 66, which still fits in a buffer as long as the text.
    std::vector<unsigned char> out(text.size());
    for (auto _ : state) {
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                        static_cast<int>(text.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSSL_Decode64)->Arg(64)->Arg(8192)->Arg(1 << 20);

}  // namespace
