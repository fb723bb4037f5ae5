// SPDX-License-Identifier: MIT
// net_read_fuzz.cpp -- the network pair's framing reader over arbitrary
// streams: every framed string it returns is the header's length (cut to the
// buffer), copied from the stream, NUL-terminated; the first byte of the
// input picks the buffer size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "sample/common/net.h"

// The reader traces every frame on the standard output.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    stdout = std::fopen("/dev/null", "w");
    return stdout ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    int bufsize = 1 + data[0] * 4;
    std::vector<uint8_t> stream(data + 1, data + size);
    // fmemopen wants a non-empty buffer.
    if (stream.empty()) stream.push_back('\0');
    FILE *f = fmemopen(stream.data(), stream.size(), "rb");
    FUZZ_CHECK(f != nullptr);
    std::vector<char> buf(static_cast<size_t>(bufsize) + 1, '\x7f');
    size_t pos = 0;
    for (int i = 0; i < 64; ++i) {
        long at = std::ftell(f);
        int n = net::read_string(f, buf.data(), bufsize);
        if (n < 0) break;
        FUZZ_CHECK(n < bufsize && buf[static_cast<size_t>(n)] == '\0');
        // The header starts where the previous frame ended, and the text follows it.
        FUZZ_CHECK(static_cast<size_t>(at) == pos && stream[pos] == '{');
        size_t close = pos + 1;
        while (stream[close] >= '0' && stream[close] <= '9') ++close;
        FUZZ_CHECK(stream[close] == '}');
        FUZZ_CHECK(std::memcmp(buf.data(), stream.data() + close + 3, static_cast<size_t>(n)) == 0);
        pos = static_cast<size_t>(std::ftell(f));
    }
    std::fclose(f);
    return 0;
}
