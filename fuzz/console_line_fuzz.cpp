// SPDX-License-Identifier: MIT
// console_line_fuzz.cpp -- the console pair's line reader over arbitrary
// standard input.  The reader ends the program on a bad line; the target is
// linked with --wrap=exit so that such an exit, while a line is being read,
// returns here instead (other exits, libFuzzer's own, go through).
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sample/common/console.h"
#include "fuzz_util.h"

namespace {
std::jmp_buf g_back;
volatile bool g_reading = false;
FILE *g_null = nullptr;
}  // namespace

extern "C" void __real_exit(int status);
extern "C" void __wrap_exit(int status) {
    if (g_reading) std::longjmp(g_back, 1);
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_null = std::fopen("/dev/null", "w");
    return g_null ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    std::vector<uint8_t> copy(data, data + size);
    FILE *in = fmemopen(copy.data(), copy.size(), "r");
    FUZZ_CHECK(in != nullptr);
    FILE *saved_in = stdin, *saved_err = stderr;
    stdin = in;
    stderr = g_null;  // failure texts; sanitizer reports use the descriptor

    static int lines;
    static long offset;
    lines = 0;
    offset = 0;
    if (setjmp(g_back) == 0) {
        g_reading = true;
        for (; lines < 32; ++lines) {
            offset = std::ftell(in);
            unsigned len = console::recv_line('C', "bad prefix");
            // Only a "C: " line gets here, and its text decodes to at most
            // three bytes per four characters, NUL-terminated in the buffer.
            FUZZ_CHECK(std::memcmp(copy.data() + offset, "C: ", 3) == 0);
            long end = std::ftell(in);
            FUZZ_CHECK(len < console::kLineSize && console::line[len] == '\0');
            FUZZ_CHECK(len <= static_cast<unsigned long>(end - offset - 3) / 4 * 3);
        }
    }
    g_reading = false;
    stdin = saved_in;
    stderr = saved_err;
    std::fclose(in);
    return 0;
}
