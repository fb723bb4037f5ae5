/* SPDX-License-Identifier: MIT */
// mech_env.h -- what the mechanism targets share: a plug-in directory that
// holds the shipped mechanism plug-ins (and nothing else), an in-process
// property store that knows one user, and callback lists for both sides.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <velkor/prop.h>
#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "fuzz_util.h"

namespace fuzz {

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "secret";

// Mechanisms the targets drive; those not built here are simply absent.
const char *const kMechs[] = {"EXTERNAL",
                              "PLAIN",
                              "LOGIN",
                              "ANONYMOUS",
                              "CRAM-MD5",
                              "SCRAM-SHA-1",
                              "SCRAM-SHA-256",
                              "SCRAM-SHA-512",
                              "SCRAM-SHA-1-PLUS",
                              "SCRAM-SHA-256-PLUS",
                              "SCRAM-SHA-512-PLUS",
                              "OAUTHBEARER",
                              "XOAUTH2"};
constexpr unsigned kMechCount = sizeof kMechs / sizeof kMechs[0];

// The -PLUS mechanisms run on a connection carrying binding data.
constexpr unsigned char kBinding[32] = {0x42, 0x17, 0x99, 0x01};
inline void bind_channel(sasl_conn_t *conn, const char *mech) {
    if (!std::strstr(mech, "-PLUS")) return;
    const sasl_channel_binding_t cb = {"tls-exporter", 0, sizeof kBinding, kBinding};
    FUZZ_CHECK(sasl_setprop(conn, SASL_CHANNEL_BINDING, &cb) == SASL_OK);
}

// Symbolic links to every mechanism plug-in of the build (the user-database
// store stays out: it would look for a database file).
inline const std::string &plugin_dir() {
    static std::string dir = [] {
        std::string d = work_dir() + "/plugins";
        mkdir(d.c_str(), 0700);
        if (DIR *in = opendir(VELKOR_PLUGIN_DIR)) {
            while (dirent *e = readdir(in)) {
                std::string name = e->d_name;
                if (name.size() < 4 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
                if (name == "libsasldb.so") continue;
                std::string target = std::string(VELKOR_PLUGIN_DIR) + "/" + name;
                (void)symlink(target.c_str(), (d + "/" + name).c_str());
            }
            closedir(in);
        }
        return d;
    }();
    return dir;
}

// The store: every requested property of kUser is answered with kPassword
// (the CRAM-MD5 secret name falls back to the plaintext password).
inline void store_lookup(void *, sasl_server_params_t *sparams, unsigned, const char *user,
                         unsigned ulen) noexcept {
    if (!sparams || !user || ulen != sizeof kUser - 1 || std::memcmp(user, kUser, ulen) != 0)
        return;
    const propval *vals = sparams->utils->prop_get(sparams->propctx);
    for (const propval *v = vals; v && v->name; ++v) {
        const char *name = v->name[0] == '*' ? v->name + 1 : v->name;
        if (std::strcmp(name, "userPassword") == 0 && !v->values)
            sparams->utils->prop_set(sparams->propctx, v->name, kPassword, 0);
    }
}

inline sasl_auxprop_plug_t g_store = {0, 0, nullptr, nullptr, store_lookup, "FuzzStore"};

inline int store_init(const sasl_utils_t *, int, int *out_version, sasl_auxprop_plug_t **plug,
                      const char *) noexcept {
    *out_version = SASL_AUXPROP_PLUG_VERSION;
    *plug = &g_store;
    return SASL_OK;
}

inline int getpath(void *, const char **path) {
    *path = plugin_dir().c_str();
    return SASL_OK;
}

inline int server_getopt(void *, const char *, const char *option, const char **result,
                         unsigned *len) {
    if (std::strcmp(option, "pwcheck_method") == 0) {
        *result = "auxprop";
        if (len) *len = 7;
        return SASL_OK;
    }
    if (std::strcmp(option, "oauth_key_file") == 0) {
        // Bearer tokens are checked against one HMAC key nobody else knows.
        static std::string file = [] {
            std::string f = work_dir() + "/keys.jwks";
            if (FILE *out = std::fopen(f.c_str(), "w")) {
                std::fputs(
                    "{\"keys\":[{\"kty\":\"oct\",\"k\":\"ZnV6ei1vbmx5LWhtYWMta2V5LTAxMjM0NTY3\"}]}",
                    out);
                std::fclose(out);
            }
            return f;
        }();
        *result = file.c_str();
        if (len) *len = static_cast<unsigned>(file.size());
        return SASL_OK;
    }
    return SASL_FAIL;
}

// Mechanisms of plug-ins that may be missing from a build.
inline bool optional_mech(const char *mech) {
    return std::strncmp(mech, "SCRAM", 5) == 0 || std::strcmp(mech, "OAUTHBEARER") == 0 ||
           std::strcmp(mech, "XOAUTH2") == 0;
}
// Mechanisms whose success needs a token signed with a key the fuzzer lacks.
inline bool token_mech(const char *mech) {
    return std::strcmp(mech, "OAUTHBEARER") == 0 || std::strcmp(mech, "XOAUTH2") == 0;
}

inline sasl_callback_t g_server_callbacks[] = {
    {SASL_CB_GETPATH, reinterpret_cast<sasl_callback_ft>(&getpath), nullptr},
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&server_getopt), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};

inline int client_simple(void *, int id, const char **result, unsigned *len) {
    if (!result) return SASL_BADPARAM;
    *result = id == SASL_CB_USER ? "" : kUser;
    if (len) *len = static_cast<unsigned>(std::strlen(*result));
    return SASL_OK;
}

inline int client_secret(sasl_conn_t *, void *, int, sasl_secret_t **psecret) {
    static struct {
        sasl_secret_t head;
        char more[sizeof kPassword];
    } secret;
    secret.head.len = sizeof kPassword - 1;
    std::memcpy(secret.head.data, kPassword, sizeof kPassword);
    *psecret = &secret.head;
    return SASL_OK;
}

inline sasl_callback_t g_client_callbacks[] = {
    {SASL_CB_GETPATH, reinterpret_cast<sasl_callback_ft>(&getpath), nullptr},
    {SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&client_simple), nullptr},
    {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&client_simple), nullptr},
    {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&client_secret), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};

// Result codes a step may give back to the application.
inline bool plausible(int rc) { return rc <= SASL_INTERACT && rc >= -28 && rc != -25; }

}  // namespace fuzz
