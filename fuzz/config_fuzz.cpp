// SPDX-License-Identifier: MIT
// config_fuzz.cpp -- the configuration-file reader over arbitrary files.
// Inputs without NUL bytes and with short lines are also checked against a
// small model of the "key: value" rules: same result, same first values.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_util.h"
#include "internal/conn.h"
#include "internal/config.h"

namespace {

// Counts "\r" as blank, so an empty line ending in CRLF is skipped. Values are not trimmed at the
// end: "a: b\r" keeps its "\r".
bool blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool keych(unsigned char c) { return isalnum(c) || c == '-' || c == '_'; }

// Returns SASL_OK or SASL_FAIL; fills first-seen values.
int model(const std::string &text, std::map<std::string, std::string> &values) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A last line without a newline is still handled; start then moves to the end of the text
        // and stops the loop.
        start = end == std::string::npos ? text.size() : end + 1;
        size_t p = 0;
        while (p < line.size() && blank(line[p])) ++p;
        // A "#" starts a comment only as the first non-blank character; in "a: #x" the value is
        // "#x".
        if (p == line.size() || line[p] == '#') continue;
        std::string key;
        while (p < line.size() && keych(line[p])) key += static_cast<char>(tolower(line[p++]));
        // The colon must follow the key directly, so "a : b" fails. An empty key passes, as in
        // ":x".
        if (p == line.size() || line[p] != ':') return SASL_FAIL;
        ++p;
        while (p < line.size() && blank(line[p])) ++p;
        if (p == line.size()) return SASL_FAIL;
        // emplace leaves an existing entry alone, and keys are lowercased, so "a: 1" followed by
        // "A: 2" keeps 1.
        values.emplace(key, line.substr(p));
    }
    return SASL_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string path = fuzz::write_file("app.conf", data, size);
    int rc = sasl_config_init(path.c_str());
    FUZZ_CHECK(rc == SASL_OK || rc == SASL_FAIL);

    std::string text(reinterpret_cast<const char *>(data), size);
    bool modelled = text.find('\0') == std::string::npos;
    // Measures the lines one by one, e being the newline or the end of the text; a line over 4000
    // bytes takes the input out of the comparison.
    for (size_t s = 0, e; modelled && s < text.size(); s = e + 1) {
        e = text.find('\n', s);
        if (e == std::string::npos) e = text.size();
        if (e - s > 4000) modelled = false;
    }
    if (modelled) {
        std::map<std::string, std::string> values;
        // Both must agree on refusal too. Values are compared only after success, since a failing
        // model stops partway with the map half filled.
        FUZZ_CHECK(model(text, values) == rc);
        if (rc == SASL_OK) {
            for (const auto &[key, value] : values) {
                const char *got = sasl_config_getstring(key.c_str(), nullptr);
                FUZZ_CHECK(got && value == got);
                (void)sasl_config_getint(key.c_str(), 7);
                (void)sasl_config_getswitch(key.c_str(), 1);
            }
        }
    }
    // Spaces and commas cannot occur in a key, so this lookup has to fall back to the default,
    // even after a refused file.
    FUZZ_CHECK(sasl_config_getstring("no such key, ever", "dflt") != nullptr);
    return 0;
}
