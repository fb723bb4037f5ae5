// Pieces several benchmark programs share: library options answered from a
// map, and one whole exchange between a client and a server connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <velkor/sasl.h>

namespace velkor_bench {

// How far a copy's destination lies past its source modulo 4 KiB: a small
// distance makes the loads wait on the stores (4K aliasing), so copies are
// compared only at like distances.
inline double distance_mod4096(const void *src, const void *dst) {
    return static_cast<double>(
        (reinterpret_cast<std::uintptr_t>(dst) - reinterpret_cast<std::uintptr_t>(src)) % 4096);
}

// The options the option callback answers; each program sets its own.
// Looked up by the library's own text (std::less<>), without building a
// std::string per question, as an application's configuration lookup would.
inline std::map<std::string, std::string, std::less<>> g_options;

inline int getopt_cb(void *, const char *, const char *option, const char **result,
                     unsigned *len) noexcept {
    auto it = g_options.find(option);
    if (it == g_options.end()) return SASL_FAIL;
    *result = it->second.c_str();
    if (len) *len = static_cast<unsigned>(it->second.size());
    return SASL_OK;
}

// Global callbacks for sasl_server_init: the option callback alone.
inline const sasl_callback_t kOptionCallbacks[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&getopt_cb), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};

// Runs mech from the client's start to the server's verdict and, when the
// server sends its last word with the verdict, the client's check of it.
// True when both sides succeeded.
inline bool run_exchange(sasl_conn_t *client, sasl_conn_t *server, const char *mech) {
    const char *out = nullptr, *sout = nullptr, *chosen = nullptr;
    unsigned outlen = 0, soutlen = 0;
    int c = sasl_client_start(client, mech, nullptr, &out, &outlen, &chosen);
    int s = (c == SASL_OK || c == SASL_CONTINUE)
                ? sasl_server_start(server, chosen, out, outlen, &sout, &soutlen)
                : SASL_FAIL;
    for (int round = 0; s == SASL_CONTINUE && round < 8; ++round) {
        c = sasl_client_step(client, sout, soutlen, nullptr, &out, &outlen);
        if (c != SASL_OK && c != SASL_CONTINUE) return false;
        s = sasl_server_step(server, out, outlen, &sout, &soutlen);
    }
    if (s == SASL_OK && c == SASL_CONTINUE)
        c = sasl_client_step(client, sout, soutlen, nullptr, &out, &outlen);
    return s == SASL_OK && c == SASL_OK;
}

}  // namespace velkor_bench
