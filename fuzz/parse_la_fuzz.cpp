// SPDX-License-Identifier: MIT
// parse_la_fuzz.cpp -- the .la description parser over arbitrary files
// (parse only: nothing is opened as a library).  A library path it returns
// names a plain file beside the description, taken from the file's text.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "internal/plugin_loader.h"

namespace {
void drop_log(int, const char *) noexcept {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    velkor::g_loader_platform.log = &drop_log;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    fuzz::write_file("fuzzed.la", data, size);
    std::string prefix = fuzz::work_dir() + "/";
    char out[260];
    std::memset(out, 'x', sizeof out);
    int rc = _sasl_parse_la(prefix.c_str(), "fuzzed.la", out);
    FUZZ_CHECK(rc == SASL_OK || rc == SASL_FAIL || rc == SASL_BUFOVER);
    FUZZ_CHECK(std::memchr(out, '\0', sizeof out) != nullptr);
    if (rc != SASL_OK) {
        FUZZ_CHECK(out[0] == '\0');
        return 0;
    }
    size_t len = std::strlen(out);
    FUZZ_CHECK(len > prefix.size() && std::strncmp(out, prefix.c_str(), prefix.size()) == 0);
    std::string name(out + prefix.size());
    FUZZ_CHECK(name.find('/') == std::string::npos);
    std::string text(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(text.find("dlname='" + name) != std::string::npos);
    return 0;
}
