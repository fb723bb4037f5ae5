/* SPDX-License-Identifier: MIT */
// json_out.h -- the little JSON the tools print: quoted texts and lists of them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace json_out {

// A JSON string: quotes, backslashes and control characters escaped.
inline std::string text(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

inline std::string list(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + text(items[i]);
    return out + "]";
}

}  // namespace json_out
