// SPDX-License-Identifier: MIT
// gs2_fuzz.cpp -- the GS2 module (Plugins/common/gs2.h) on arbitrary bytes;
// the first byte picks the routine:
//   0  the header parser: accept or refuse with a reason; what it accepts
//      is a prefix ending in ",", and building a header from its parts (the
//      authorization id decoded) gives exactly those bytes again;
//   1  the header builder: a header built from a flag, a binding type and
//      any authorization id parses back to them;
//   2  names: check_name accepts exactly what unescape and escape carry back
//      to itself, and any name without a NUL comes back from escape and
//      unescape unchanged.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/gs2.h"
#include "fuzz_util.h"

namespace {

mech::Span span(const std::string &s) { return {s.data(), static_cast<unsigned>(s.size())}; }

std::string built(char flag, const std::string &binding, const std::string &id) {
    std::string h(gs2::header_size(flag, span(binding), span(id)), '\0');
    FUZZ_CHECK(gs2::write_header(flag, span(binding), span(id), h.data()) == h.size());
    return h;
}

std::string decoded(mech::Span name) {
    std::string out(name.n, '\0');
    out.resize(gs2::unescape(name, out.data()));
    return out;
}

void parse(const char *msg, unsigned len) {
    gs2::Header h;
    const char *why = nullptr;
    int rc = gs2::parse_header(msg, len, &h, &why);
    FUZZ_CHECK(rc == SASL_OK || rc == SASL_BADPROT);
    if (rc != SASL_OK) {
        FUZZ_CHECK(why && *why);
        return;
    }
    FUZZ_CHECK(h.len >= 3 && h.len <= len && msg[h.len - 1] == ',');
    FUZZ_CHECK(h.flag == 'n' || h.flag == 'y' || h.flag == 'p');
    FUZZ_CHECK((h.flag == 'p') == (h.binding.n > 0));
    FUZZ_CHECK(h.has_authzid == (h.authzid.n > 0));
    if (h.has_authzid) FUZZ_CHECK(gs2::check_name(h.authzid, &why) == SASL_OK);
    std::string id = h.has_authzid ? decoded(h.authzid) : "";
    std::string binding(h.binding.p ? h.binding.p : "", h.binding.n);
    FUZZ_CHECK(built(h.flag, binding, id) == std::string(msg, h.len));
}

void build(fuzz::Parts &parts) {
    const char flags[] = {'n', 'y', 'p'};
    char flag = flags[parts.byte() % 3];
    std::string binding;
    if (flag == 'p') {
        // A binding type of the allowed characters only.
        for (char c : parts.next())
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') binding += c;
        if (binding.empty()) binding = "tls-unique";
    }
    std::string id = parts.rest();
    id = id.substr(0, id.find('\0'));
    std::string msg = built(flag, binding, id) + "rest";
    gs2::Header h;
    const char *why = nullptr;
    FUZZ_CHECK(gs2::parse_header(msg.data(), static_cast<unsigned>(msg.size()), &h, &why) ==
               SASL_OK);
    FUZZ_CHECK(h.flag == flag && h.len == msg.size() - 4);
    FUZZ_CHECK(std::string(h.binding.p ? h.binding.p : "", h.binding.n) == binding);
    FUZZ_CHECK(h.has_authzid == !id.empty());
    if (h.has_authzid) FUZZ_CHECK(decoded(h.authzid) == id);
}

void names(const std::string &name) {
    const char *why = nullptr;
    if (gs2::check_name(span(name), &why) == SASL_OK) {
        std::string plain = decoded(span(name));
        std::string again(gs2::escaped_size(span(plain)), '\0');
        FUZZ_CHECK(gs2::escape(span(plain), again.data()) == again.size());
        FUZZ_CHECK(again == name);
    } else {
        FUZZ_CHECK(why && *why);
    }
    if (!name.empty() && name.find('\0') == std::string::npos) {
        std::string escaped(gs2::escaped_size(span(name)), '\0');
        FUZZ_CHECK(gs2::escape(span(name), escaped.data()) == escaped.size());
        FUZZ_CHECK(escaped.find(',') == std::string::npos);
        FUZZ_CHECK(gs2::check_name(span(escaped), &why) == SASL_OK);
        FUZZ_CHECK(decoded(span(escaped)) == name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const char *msg = reinterpret_cast<const char *>(data + 1);
    const unsigned len = static_cast<unsigned>(size - 1);
    switch (data[0] % 3) {
        case 0: parse(msg, len); break;
        case 1: {
            fuzz::Parts parts(data + 1, len);
            build(parts);
            break;
        }
        default: names(std::string(msg, len));
    }
    return 0;
}
