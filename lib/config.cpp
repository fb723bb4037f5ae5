// SPDX-License-Identifier: MIT
// config.cpp -- the application's configuration file: "key: value" lines
// read once into a process-wide option table.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/conn.h"
#include "internal/callbacks.h"
#include "internal/config.h"

namespace {

struct config_entry {
    char *key;
    char *value;
    int line;  // of the file, for reports
};

// Process-wide option table; entries keep the order of the file's lines.
config_entry *g_table = nullptr;
int g_count = 0;
int g_alloced = 0;

constexpr int kTableStep = 100;

// The file the table was read from (for reports), and where the reader's
// messages go besides the system log: the global callbacks of the start
// that reads it.
char *g_file = nullptr;
const sasl_callback_t *g_report_to = nullptr;

// Option names the library reads itself, and the user-database layer's,
// which the tools read through it whatever plug-ins are loaded.
const char *const kLibraryOptions[] = {
    "plugin_list", "mech_list", "log_level", "pwcheck_method", "auto_transition", "tallowd_path",
    "tallowd_timeout", "auxprop_plugin", "canon_user_plugin", "sasldb_path", "encode_split",
    // hashed passwords
    "password_hash", "password_hash_memory", "password_hash_passes", "password_hash_lanes",
    "password_hash_cost", "password_rehash",
    // login throttling
    "throttle_failures", "throttle_window", "throttle_delay", "throttle_max_delay",
    "throttle_table_size", "throttle_shared", nullptr};

// Option lists the loaded plug-ins declared (arrays they own).
const char *const **g_plugin_options = nullptr;
int g_plugin_option_lists = 0;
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
    velkor::mem_free(g_file);
    g_file = nullptr;
    velkor::options_changed();
}

char *copy_text(const char *text, size_t n) noexcept {
    char *out = static_cast<char *>(velkor::mem_alloc(n + 1));
    if (!out) return nullptr;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return out;
}

int add_entry(const char *key, size_t keylen, const char *value, int line) noexcept {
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
    g_table[g_count].line = line;
    ++g_count;
    return SASL_OK;
}

// One line (or part of a line) of the file; *why names a syntax error.
int parse_line(char *line, int lineno, const char **why) noexcept {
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

    return add_entry(key, keylen, p, lineno);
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
        rc = parse_line(line, lineno, &why);
    }
    velkor::secure_wipe(line, sizeof line);
    // The read still ends here; the log says where and why.
    if (rc == SASL_FAIL && why)
        velkor::log_global(g_report_to, SASL_LOG_ERR,
                           "%s:%d: %s; options after this line are ignored", filename, lineno, why);
    std::fclose(f);
    g_file = copy_text(filename, std::strlen(filename));
    return rc;
}

const char *sasl_config_getstring(const char *key, const char *default_value) noexcept {
    if (!key) return default_value;
    for (int i = 0; i < g_count; ++i) {
        // The first match wins, so a repeated option keeps its earliest value.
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
        // "-42" goes 0, -4, -42. Trailing text is ignored, so "12abc" gives 12.
        v = v * 10 - (*s - '0');
        if (v < static_cast<long long>(INT_MIN)) {
            v = INT_MIN;
            break;
        }
    }
    // INT_MIN has no positive counterpart in int, so "2147483648" and anything larger become
    // INT_MAX.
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

    g_report_to = global_callbacks;
    rc = sasl_config_init(name.get());
    g_report_to = nullptr;
    return rc;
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

namespace {

// Edit distance of two short names (insertions, deletions, substitutions
// and swaps of neighbours); a large number for names too long to compare.
constexpr size_t kMaxCompared = 63;
size_t distance(const char *a, const char *b) noexcept {
    const size_t n = std::strlen(a), m = std::strlen(b);
    if (n > kMaxCompared || m > kMaxCompared) return SIZE_MAX;
    size_t rows[3][kMaxCompared + 1];
    size_t *before = rows[0], *prev = rows[1], *cur = rows[2];
    for (size_t j = 0; j <= m; ++j) prev[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            size_t best = prev[j - 1] + cost;
            if (prev[j] + 1 < best) best = prev[j] + 1;
            if (cur[j - 1] + 1 < best) best = cur[j - 1] + 1;
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] &&
                before[j - 2] + 1 < best)
                best = before[j - 2] + 1;
            cur[j] = best;
        }
        size_t *t = before;
        before = prev;
        prev = cur;
        cur = t;
    }
    return prev[m];
}

// Every known option name, the library's first.
template <typename Visit>
void each_known_option(Visit visit) noexcept {
    for (const char *const *n = kLibraryOptions; *n; ++n) visit(*n);
    for (int i = 0; i < g_plugin_option_lists; ++i)
        for (const char *const *n = g_plugin_options[i]; n && *n; ++n) visit(*n);
}

}  // namespace

int velkor::config_add_plugin_options(const char *const *names) noexcept {
    if (!names) return SASL_BADPARAM;
    void *grown =
        velkor::mem_realloc(g_plugin_options, static_cast<size_t>(g_plugin_option_lists + 1) *
                                                  sizeof *g_plugin_options);
    if (!grown) return SASL_NOMEM;
    g_plugin_options = static_cast<const char *const **>(grown);
    g_plugin_options[g_plugin_option_lists++] = names;
    return SASL_OK;
}

void velkor::config_forget_plugin_options() noexcept {
    velkor::mem_free(g_plugin_options);
    g_plugin_options = nullptr;
    g_plugin_option_lists = 0;
}

void velkor::config_report_unknown(const sasl_callback_t *global_callbacks) noexcept {
    for (int i = 0; i < g_count; ++i) {
        const char *key = g_table[i].key;
        bool known = false;
        const char *nearest = nullptr;
        size_t nearest_distance = SIZE_MAX;
        each_known_option([&](const char *name) noexcept {
            if (std::strcmp(name, key) == 0) known = true;  // cmp-ok: option names
            const size_t d = distance(key, name);
            if (d < nearest_distance) {
                nearest_distance = d;
                nearest = name;
            }
        });
        // The same key on an earlier line was reported there.
        for (int j = 0; j < i && !known; ++j)
            if (std::strcmp(g_table[j].key, key) == 0) known = true;  // cmp-ok: option names
        if (known) continue;
        // Close enough to be a slip: a third of the name, at least two edits.
        const size_t len = std::strlen(key);
        const size_t slack = len / 3 > 2 ? len / 3 : 2;
        const char *file = g_file ? g_file : "the configuration file";
        if (nearest && nearest_distance <= slack)
            velkor::log_global(global_callbacks, SASL_LOG_WARN,
                               "unknown option '%s' in %s:%d; did you mean '%s'?", key, file,
                               g_table[i].line, nearest);
        else
            velkor::log_global(global_callbacks, SASL_LOG_WARN, "unknown option '%s' in %s:%d", key,
                               file, g_table[i].line);
    }
}
