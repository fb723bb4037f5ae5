// SPDX-License-Identifier: MIT
// config.cpp -- the application's configuration file: "key: value" lines
// read once into a process-wide option table.
#include <climits>
#include <cstdio>
#include <cstring>

#include "internal/conn.h"
#include "internal/callbacks.h"
#include "internal/config.h"

namespace {

struct config_entry {
    char *key;
    char *value;
};

// Process-wide option table; entries keep the order of the file's lines.
config_entry *g_table = nullptr;
int g_count = 0;
int g_alloced = 0;

constexpr int kTableStep = 100;
// Line buffer: longer lines are handled in parts of at most 4095 bytes.
constexpr int kLineBufSize = 4096;
// Longest configuration file name, terminator included.
constexpr size_t kMaxConfigName = 255;

bool is_blank(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_key_char(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

void clear_table() noexcept {
    for (int i = 0; i < g_count; ++i) {
        velkor::mem_free(g_table[i].key);
        // Values may carry credentials for a store.
        velkor::mem_free_secret(g_table[i].value, std::strlen(g_table[i].value));
    }
    g_count = 0;
}

char *copy_text(const char *text, size_t n) noexcept {
    char *out = static_cast<char *>(velkor::mem_alloc(n + 1));
    if (!out) return nullptr;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return out;
}

int add_entry(const char *key, size_t keylen, const char *value) noexcept {
    if (g_count == g_alloced) {
        size_t want = static_cast<size_t>(g_alloced + kTableStep) * sizeof(config_entry);
        void *grown = velkor::mem_realloc(g_table, want);
        if (!grown) return SASL_NOMEM;
        g_table = static_cast<config_entry *>(grown);
        g_alloced += kTableStep;
    }
    char *k = copy_text(key, keylen);
    if (!k) return SASL_NOMEM;
    char *v = copy_text(value, std::strlen(value));
    if (!v) {
        velkor::mem_free(k);
        return SASL_NOMEM;
    }
    g_table[g_count].key = k;
    g_table[g_count].value = v;
    ++g_count;
    return SASL_OK;
}

// One line (or part of a line) of the file; *why names a syntax error.
int parse_line(char *line, const char **why) noexcept {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n == 0) return SASL_OK;

    char *p = line;
    while (*p && is_blank(static_cast<unsigned char>(*p))) ++p;
    if (!*p || *p == '#') return SASL_OK;

    char *key = p;
    while (*p && is_key_char(static_cast<unsigned char>(*p))) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
        ++p;
    }
    size_t keylen = static_cast<size_t>(p - key);
    if (*p != ':') {
        *why = "expected ':' right after the option name";
        return SASL_FAIL;
    }
    ++p;
    while (*p && is_blank(static_cast<unsigned char>(*p))) ++p;
    if (!*p) {
        *why = "the option has no value";
        return SASL_FAIL;
    }

    return add_entry(key, keylen, p);
}

}  // namespace

int sasl_config_init(const char *filename) noexcept {
    clear_table();
    if (!filename) return SASL_BADPARAM;

    FILE *f = std::fopen(filename, "r");
    if (!f) return SASL_CONTINUE;

    char line[kLineBufSize];
    int rc = SASL_OK;
    // Line of the file the part read last belongs to (long lines come in parts).
    int lineno = 1;
    bool line_ended = false;
    const char *why = nullptr;
    while (rc == SASL_OK && std::fgets(line, sizeof line, f)) {
        if (line_ended) ++lineno;
        line_ended = std::strchr(line, '\n') != nullptr;
        rc = parse_line(line, &why);
    }
    velkor::secure_wipe(line, sizeof line);
    // The read still ends here; the log says where and why.
    if (rc == SASL_FAIL && why)
        _sasl_log(nullptr, SASL_LOG_ERR, "%s:%d: %s; options after this line are ignored", filename,
                  lineno, why);
    std::fclose(f);
    return rc;
}

const char *sasl_config_getstring(const char *key, const char *default_value) noexcept {
    if (!key) return default_value;
    for (int i = 0; i < g_count; ++i) {
        if (std::strcmp(g_table[i].key, key) == 0) return g_table[i].value;  // cmp-ok: option names
    }
    return default_value;
}

int sasl_config_getint(const char *key, int default_value) noexcept {
    const char *s = sasl_config_getstring(key, nullptr);
    if (!s) return default_value;
    bool negative = false;
    if (*s == '-') {
        negative = true;
        ++s;
    }
    if (*s < '0' || *s > '9') return default_value;

    // Accumulate as a negative number so INT_MIN is reachable; saturate.
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 - (*s - '0');
        if (v < static_cast<long long>(INT_MIN)) {
            v = INT_MIN;
            break;
        }
    }
    if (!negative) v = (v == INT_MIN) ? INT_MAX : -v;
    return static_cast<int>(v);
}

int sasl_config_getswitch(const char *key, int default_value) noexcept {
    return velkor::switch_value(sasl_config_getstring(key, nullptr), default_value);
}

int velkor::switch_value(const char *s, int default_value) noexcept {
    if (!s) return default_value;
    if (*s == '0' || *s == 'n' || *s == 'f' || (s[0] == 'o' && s[1] == 'f')) return 0;
    if (*s == '1' || *s == 'y' || *s == 't' || (s[0] == 'o' && s[1] == 'n')) return 1;
    return default_value;
}

namespace {

// Reads "<dir>/<appname>.conf" once the verify-file callback approves it;
// SASL_CONTINUE when there is no readable file.
int load_from(const sasl_callback_t *global_callbacks, const char *dir, size_t dirlen,
              const char *appname) noexcept {
    size_t len = dirlen + std::strlen(appname) + 8;
    if (len > kMaxConfigName) return SASL_FAIL;

    velkor::UniquePtr<char> name(static_cast<char *>(velkor::mem_alloc(len)));
    if (!name) return SASL_NOMEM;
    std::snprintf(name.get(), len, "%.*s/%s.conf", static_cast<int>(dirlen), dir, appname);

    const sasl_callback_t *verify_cb = _sasl_find_verifyfile_callback(global_callbacks);
    if (!verify_cb || !verify_cb->proc) return SASL_BADPARAM;
    int rc = reinterpret_cast<sasl_verifyfile_t *>(verify_cb->proc)(verify_cb->context, name.get(),
                                                                    SASL_VRFY_CONF);
    if (rc != SASL_OK) return rc;

    return sasl_config_init(name.get());
}

// The configuration directories the application named: its
// SASL_CB_GETCONFPATH callback, else sasl_set_path; nullptr when neither
// names any (*rc holds the callback's failure, if it failed).
const char *named_config_path(const sasl_callback_t *global_callbacks, int *rc) noexcept {
    *rc = SASL_OK;
    for (const sasl_callback_t *cb = global_callbacks; cb && cb->id != SASL_CB_LIST_END; ++cb) {
        if (cb->id != SASL_CB_GETCONFPATH || !cb->proc) continue;
        const char *path = nullptr;
        *rc = reinterpret_cast<sasl_getconfpath_t *>(cb->proc)(cb->context, &path);
        if (*rc != SASL_OK) return nullptr;
        return path ? path : "";
    }
    return velkor::set_path_value(SASL_PATH_TYPE_CONFIG);
}

}  // namespace

int velkor::load_config(const sasl_callback_t *global_callbacks, const char *appname) noexcept {
    if (!appname) return SASL_BADPARAM;

    // Directories named for the configuration: the first that holds a
    // readable file is the one read.
    int rc = SASL_OK;
    if (const char *confpath = named_config_path(global_callbacks, &rc)) {
        const char *dir = confpath;
        for (;;) {
            const char *sep = std::strchr(dir, ':');
            size_t dirlen = sep ? static_cast<size_t>(sep - dir) : std::strlen(dir);
            rc = load_from(global_callbacks, dir, dirlen, appname);
            if (rc != SASL_CONTINUE || !sep) return rc;
            dir = sep + 1;
        }
    }
    if (rc != SASL_OK) return rc;

    const sasl_callback_t *getpath_cb = _sasl_find_getpath_callback(global_callbacks);
    if (!getpath_cb || !getpath_cb->proc) return SASL_BADPARAM;
    const char *path = nullptr;
    rc = reinterpret_cast<sasl_getpath_t *>(getpath_cb->proc)(getpath_cb->context, &path);
    if (rc != SASL_OK) return rc;
    if (!path) path = "";

    // Otherwise the configuration file lives in the first plug-in directory.
    const char *sep = std::strchr(path, ':');
    size_t dirlen = sep ? static_cast<size_t>(sep - path) : std::strlen(path);
    return load_from(global_callbacks, path, dirlen, appname);
}
