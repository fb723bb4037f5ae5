// SPDX-License-Identifier: MIT
// escape.h -- text from a store, a file or a directory made safe for one
// line of a tool's listing: control characters (bytes below 0x20 and 0x7f)
// and the backslash are written as \xHH with two lower-case hex digits, so a
// name cannot start a line of its own or send a terminal a command; every
// other byte stays as it is (UTF-8 names remain readable).
#pragma once

#include <string>
#include <string_view>

namespace tools {

inline std::string escaped(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace tools
