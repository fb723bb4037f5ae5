/* SPDX-License-Identifier: MIT */
// Pieces several benchmark programs share: a scratch directory, the library
// started with chosen plug-ins, library options answered from a map, a
// password answered as a secret, and one whole exchange between a client and
// a server connection.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// Answers a password callback with a copy of text, kept until the next answer.
inline int answer_secret(const std::string &text, sasl_secret_t **psecret) noexcept {
    static std::vector<unsigned char> block;
    block.assign(sizeof(sasl_secret_t) + text.size() + 1, 0);
    auto *s = reinterpret_cast<sasl_secret_t *>(block.data());
    s->len = static_cast<unsigned>(text.size());
    std::memcpy(s->data, text.data(), text.size());
    *psecret = s;
    return SASL_OK;
}

// Client callbacks for one user: the authentication name, the authorisation
// name ("" for none) and the password (or token), answered from this record.
class ClientIdentity {
  public:
    ClientIdentity(std::string authname, std::string authzid, std::string password)
        : secret(std::move(password)),
          authname_(std::move(authname)),
          authzid_(std::move(authzid)),
          cbs_{{SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&name_cb), this},
               {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&name_cb), this},
               {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&pass_cb), this},
               {SASL_CB_LIST_END, nullptr, nullptr}} {}
    ClientIdentity(const ClientIdentity &) = delete;
    ClientIdentity &operator=(const ClientIdentity &) = delete;
    const sasl_callback_t *callbacks() const { return cbs_; }

    std::string secret;

  private:
    static int name_cb(void *context, int id, const char **result, unsigned *len) noexcept {
        const auto *who = static_cast<const ClientIdentity *>(context);
        const std::string &name = id == SASL_CB_USER ? who->authzid_ : who->authname_;
        *result = name.c_str();
        if (len) *len = static_cast<unsigned>(name.size());
        return SASL_OK;
    }
    static int pass_cb(sasl_conn_t *, void *context, int, sasl_secret_t **psecret) noexcept {
        return answer_secret(static_cast<const ClientIdentity *>(context)->secret, psecret);
    }

    std::string authname_, authzid_;
    sasl_callback_t cbs_[4];
};

// A directory below base that removes itself with all it holds.
class ScratchDir {
  public:
    explicit ScratchDir(const char *base) {
        std::string tmpl = std::string(base) + "/velkor-bench-XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~ScratchDir() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const char *name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// The library for one benchmark program: the given plug-in files linked
// into a scratch plug-in directory; start() points SASL_PATH at it and
// initialises both sides with the option callback above (set the options
// first).  sasl_done on the way out.
class Library {
  public:
    // The plug-ins named, from one directory.
    Library(const char *from, std::initializer_list<const char *> names)
        : Library(paths(from, names)) {}
    explicit Library(const std::vector<std::string> &plugins) {
        if (!dir_.ok()) return;
        for (const std::string &lib : plugins) {
            std::string name = lib.substr(lib.rfind('/') + 1);
            if (symlink(lib.c_str(), dir_.file(name.c_str()).c_str()) != 0) return;
        }
        linked_ = true;
    }
    ~Library() {
        if (inited_) sasl_done();
        if (linked_) unsetenv("SASL_PATH");
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool start(const char *app) {
        if (!linked_ || setenv("SASL_PATH", dir_.path().c_str(), 1) != 0) return false;
        inited_ = sasl_server_init(kOptionCallbacks, app) == SASL_OK;
        return inited_ && sasl_client_init(nullptr) == SASL_OK;
    }

  private:
    static std::vector<std::string> paths(const char *from,
                                          std::initializer_list<const char *> names) {
        std::vector<std::string> out;
        for (const char *name : names) out.push_back(std::string(from) + "/" + name);
        return out;
    }

    ScratchDir dir_{"/tmp"};
    bool linked_ = false, inited_ = false;
};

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
