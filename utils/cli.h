/* SPDX-License-Identifier: MIT */
// cli.h -- the command-line conventions every velkor program follows:
// "--help" prints the usage on standard output and exits 0, "--version"
// prints the program and library version and exits 0.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <velkor/sasl.h>

namespace cli {

// Print "<program> (<implementation>) <major>.<minor>.<step>".
inline void print_version(const char *program) {
    const char *impl = nullptr;
    int v = 0;
    sasl_version(&impl, &v);
    const unsigned u = static_cast<unsigned>(v);
    std::printf("%s (%s) %u.%u.%u\n", program, impl ? impl : "velkor", u >> 24, (u >> 16) & 0xffu,
                u & 0xffffu);
}

// Look through the arguments before any "--" for the two conventions and
// answer them; usage prints the program's usage text on the stream given.
inline void standard_options(int argc, char **argv, const char *program,
                             void (*usage)(std::FILE *)) {
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return;
        if (std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            std::fflush(stdout);
            std::exit(0);
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            print_version(program);
            std::fflush(stdout);
            std::exit(0);
        }
    }
}

}  // namespace cli
