// SPDX-License-Identifier: MIT
// mechlist_fuzz.cpp -- the mechanism list file reader over arbitrary files,
// on a server side initialised once.  Every line (or 1023-byte part of a
// long line) becomes one placeholder whose library, name and strength are
// the line's first two words and the number after them; the placeholders
// are taken off the registry again after each input.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "internal/server.h"

namespace {

struct Line {
    std::string lib, name;
    unsigned long ssf;
};

std::string word(const std::string &s, size_t &p) {
    while (p < s.size() && isspace(static_cast<unsigned char>(s[p]))) ++p;
    size_t start = p;
    while (p < s.size() && !isspace(static_cast<unsigned char>(s[p]))) ++p;
    return s.substr(start, p - start);
}

std::vector<Line> model(const std::string &text) {
    std::vector<Line> out;
    size_t at = 0;
    while (at < text.size()) {
        // What one fgets into a 1024-byte buffer takes, seen up to its first NUL.
        size_t nl = text.find('\n', at);
        size_t take = nl == std::string::npos ? text.size() - at : nl - at + 1;
        if (take > 1023) take = 1023;
        std::string chunk = text.substr(at, take);
        at += take;
        chunk = chunk.substr(0, chunk.find('\0'));
        size_t p = 0;
        Line l;
        l.lib = word(chunk, p);
        l.name = word(chunk, p);
        l.ssf = static_cast<unsigned long>(std::strtol(chunk.c_str() + p, nullptr, 10));
        out.push_back(l);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_system_log();
    setenv("SASL_PATH", fuzz::work_dir().c_str(), 1);
    return sasl_server_init(nullptr, "mechlistfuzz") == SASL_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string path = fuzz::write_file("mechs.list", data, size);
    // The file's entries go into a registry of their own, put back after.
    server_mech_list registered{};
    g_server_mechlist->mechs.swap(registered);
    FUZZ_CHECK(_sasl_load_mech_list(path.c_str()) == SASL_OK);

    std::vector<Line> want = model(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<mech_entry_t *> added;
    for (mech_entry_t *e = g_server_mechlist->mechs.head(); e; e = e->next) added.push_back(e);
    FUZZ_CHECK(added.size() == want.size());
    FUZZ_CHECK(g_server_mechlist->mechs.size() == static_cast<int>(want.size()));
    for (size_t i = 0; i < added.size(); ++i) {
        const mech_entry_t *e = added[added.size() - 1 - i];  // newest first
        FUZZ_CHECK(e->condition == SASL_CONTINUE && e->libfile && e->plug && e->plug->mech_name);
        FUZZ_CHECK(want[i].lib == e->libfile && want[i].name == e->plug->mech_name);
        FUZZ_CHECK(e->plug->max_ssf == static_cast<sasl_ssf_t>(want[i].ssf));
    }
    g_server_mechlist->mechs.clear([](mech_entry_t &e) noexcept {
        velkor::mem_free(const_cast<char *>(e.plug->mech_name));
        velkor::mem_free(const_cast<sasl_server_plug_t *>(e.plug));
        velkor::mem_free(e.libfile);
    });
    g_server_mechlist->mechs.swap(registered);
    return 0;
}
