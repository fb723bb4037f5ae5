// SPDX-License-Identifier: MIT
// sql.cpp -- the "sql" property store: users' properties in one table of an
// SQLite file or a MariaDB/MySQL database, read with one query per lookup
// and written (mechanisms' secrets, administration) through the writable
// store entry point.  One connection per process, behind the store's own
// lock, reconnected when the server went away.
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include <velkor/saslplug.h>

#include "common/mech_util.h"
#include <velkor/plugin_common.h>
#include "sql_store.h"

namespace {

using namespace sqlstore;

constexpr char kName[] = "sql";
constexpr char kDefaultSelect[] =
    "SELECT property, value FROM sasl_props WHERE username = %u AND realm = %r";
constexpr char kDefaultInsert[] =
    "INSERT INTO sasl_props (username, realm, property, value) VALUES (%u, %r, %p, %v)";
constexpr char kDefaultDelete[] =
    "DELETE FROM sasl_props WHERE username = %u AND realm = %r AND property = %p";
constexpr char kDefaultList[] =
    "SELECT username, realm, property FROM sasl_props ORDER BY username, realm, property";
constexpr size_t kPasswordMax = 1024;
constexpr unsigned kMaxTimeout = 3600;

struct Store {
    const sasl_utils_t *utils;  // the global table: the store's own allocations
    Config cfg;
    bool active;  // a database is configured
    Backend *backend;
    pthread_mutex_t lock;
    int refs;
    char detail[kDetailSize];
};

Store *g_store = nullptr;
// The table whose options were refused, so the store entry point, which
// the loader calls right after the lookup entry point of the same library,
// refuses without a second report.
const sasl_utils_t *g_refused_for = nullptr;

const char *option(const sasl_utils_t *utils, const char *key) noexcept {
    const char *v = nullptr;
    unsigned len = 0;
    if (!utils->getopt || utils->getopt(utils->getopt_context, kName, key, &v, &len) != SASL_OK ||
        !v || !*v)
        return nullptr;
    return v;
}

int copy_option(const sasl_utils_t *utils, const char *key, char **out) noexcept {
    const char *v = option(utils, key);
    if (!v) return SASL_OK;
    *out = dup(utils, v, std::strlen(v));
    return *out ? SASL_OK : SASL_NOMEM;
}

int seconds_option(const sasl_utils_t *utils, const char *key, unsigned *out,
                   char *detail) noexcept {
    const char *v = option(utils, key);
    if (!v) return SASL_OK;
    char *end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(v, &end, 10);
    if (errno || end == v || *end || n == 0 || n > kMaxTimeout) {
        set_detail(detail, "%s: \"%s\" is not a number of seconds from 1 to %u", key, v,
                   kMaxTimeout);
        return SASL_BADPARAM;
    }
    *out = static_cast<unsigned>(n);
    return SASL_OK;
}

bool yes(const char *v) noexcept {
    return v && (v[0] == '1' || v[0] == 'y' || v[0] == 't' || (v[0] == 'o' && v[1] == 'n'));
}

// The database password: the first line of the file sql_passwd_file names.
int read_password(const sasl_utils_t *utils, const char *path, velkor::SecretBlock *out,
                  char *detail) noexcept {
    FILE *f = std::fopen(path, "re");
    if (!f) {
        set_detail(detail, "sql_passwd_file: cannot read %s: %s", path, std::strerror(errno));
        return SASL_BADPARAM;
    }
    char buf[kPasswordMax + 2];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    size_t len = std::strcspn(buf, "\r\n");
    int r = SASL_OK;
    if (len > kPasswordMax) {
        set_detail(detail, "sql_passwd_file: the password in %s is longer than %zu bytes", path,
                   kPasswordMax);
        r = SASL_BADPARAM;
    } else {
        *out = velkor::SecretBlock(mech::allocator(utils));
        if (out->allocate(len + 1)) {
            std::memcpy(out->data(), buf, len);
            out->data()[len] = '\0';
        } else {
            r = SASL_NOMEM;
        }
    }
    utils->erasebuffer(buf, sizeof buf);
    return r;
}

void free_text(const sasl_utils_t *utils, char *&p) noexcept {
    if (!p) return;
    utils->free(p);
    p = nullptr;
}

void release_config(const sasl_utils_t *utils, Config &c) noexcept {
    for (char **p : {&c.database, &c.hostnames, &c.socket, &c.user, &c.tls_ca, &c.tls_cert,
                     &c.tls_key, &c.select.sql, &c.insert.sql, &c.remove.sql, &c.list.sql})
        free_text(utils, *p);
    c.password.reset();
}

int read_config(const sasl_utils_t *utils, Store *st) noexcept {
    Config &c = st->cfg;
    char *detail = st->detail;
    const char *engine = option(utils, "sql_engine");
    if (engine) {
        if (!std::strcmp(engine, "mysql") ||
            !std::strcmp(engine, "mariadb")) {  // cmp-ok: engine names
            c.mariadb = true;
        } else if (std::strcmp(engine, "sqlite") != 0) {  // cmp-ok: engine names
            set_detail(detail, "sql_engine: \"%s\" is none of sqlite, mariadb, mysql", engine);
            return SASL_BADPARAM;
        }
    }
    int r = SASL_OK;
    for (auto [key, out] : {std::pair{"sql_database", &c.database},
                            {"sql_hostnames", &c.hostnames},
                            {"sql_socket", &c.socket},
                            {"sql_user", &c.user},
                            {"sql_tls_ca", &c.tls_ca},
                            {"sql_tls_cert", &c.tls_cert},
                            {"sql_tls_key", &c.tls_key}}) {
        if ((r = copy_option(utils, key, out)) != SASL_OK) return r;
    }
    c.tls = yes(option(utils, "sql_usessl"));
    if (const char *port = option(utils, "sql_port")) {
        char *end = nullptr;
        unsigned long n = std::strtoul(port, &end, 10);
        if (end == port || *end || n == 0 || n > 65535) {
            set_detail(detail, "sql_port: \"%s\" is not a port number", port);
            return SASL_BADPARAM;
        }
        c.port = static_cast<unsigned>(n);
    }
    if ((r = seconds_option(utils, "sql_connect_timeout", &c.connect_timeout, detail)) != SASL_OK ||
        (r = seconds_option(utils, "sql_read_timeout", &c.read_timeout, detail)) != SASL_OK ||
        (r = seconds_option(utils, "sql_write_timeout", &c.write_timeout, detail)) != SASL_OK)
        return r;
    if (option(utils, "sql_passwd")) {
        set_detail(detail, "sql_passwd: the password belongs in the file named by sql_passwd_file");
        return SASL_BADPARAM;
    }
    if (const char *file = option(utils, "sql_passwd_file")) {
        if ((r = read_password(utils, file, &c.password, detail)) != SASL_OK) return r;
    }
    const char *sel = option(utils, "sql_select");
    const char *ins = option(utils, "sql_insert");
    const char *del = option(utils, "sql_delete");
    const char *lst = option(utils, "sql_list");
    constexpr unsigned kNames = (1u << kUser) | (1u << kRealm);
    if ((r = compile_query(utils, "sql_select", sel ? sel : kDefaultSelect, kNames, &c.select,
                           detail)) != SASL_OK ||
        (r = compile_query(utils, "sql_insert", ins ? ins : kDefaultInsert,
                           kNames | (1u << kProperty) | (1u << kValue), &c.insert, detail)) !=
            SASL_OK ||
        (r = compile_query(utils, "sql_delete", del ? del : kDefaultDelete,
                           kNames | (1u << kProperty), &c.remove, detail)) != SASL_OK ||
        (r = compile_query(utils, "sql_list", lst ? lst : kDefaultList, 0, &c.list, detail)) !=
            SASL_OK)
        return r;
    st->active = c.database != nullptr;
    return SASL_OK;
}

void destroy(Store *st) noexcept {
    const sasl_utils_t *utils = st->utils;
    drop(utils, st->backend);
    release_config(utils, st->cfg);
    pthread_mutex_destroy(&st->lock);
    st->~Store();
    utils->erasebuffer(reinterpret_cast<char *>(st), sizeof *st);
    utils->free(st);
}

// The process's store, made on the first entry point and shared by both.
int acquire(const sasl_utils_t *utils, Store **out, bool lookup_entry) noexcept {
    if (lookup_entry) g_refused_for = nullptr;
    if (g_store) {
        ++g_store->refs;
        *out = g_store;
        return SASL_OK;
    }
    if (utils == g_refused_for) return SASL_BADPARAM;
    void *mem = utils->malloc(sizeof(Store));
    if (!mem) return SASL_NOMEM;
    auto *st = new (mem) Store{};
    st->utils = utils;
    st->refs = 1;
    pthread_mutex_init(&st->lock, nullptr);
    int r = read_config(utils, st);
    if (r == SASL_OK && st->active) {
        st->backend = st->cfg.mariadb ? new_mariadb(utils, &st->cfg) : new_sqlite(utils, &st->cfg);
        if (!st->backend) r = SASL_NOMEM;
    }
    if (r != SASL_OK) {
        if (r == SASL_BADPARAM) {
            utils->log(nullptr, SASL_LOG_ERR, "sql: %s", st->detail);
            g_refused_for = utils;
        }
        destroy(st);
        return r;
    }
    g_refused_for = nullptr;
    g_store = st;
    *out = st;
    return SASL_OK;
}

void release(void *glob, const sasl_utils_t *) noexcept {
    auto *st = static_cast<Store *>(glob);
    if (!st || --st->refs > 0) return;
    if (st == g_store) g_store = nullptr;
    destroy(st);
}

// Run op on the connection, connecting first when there is none and once
// more when the server went away meanwhile.  Called with the lock held.
template <typename Op>
int with_backend(Store *st, Op op) noexcept {
    Backend *b = st->backend;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!b->connected()) {
            int r = b->connect(st->detail);
            if (r != SASL_OK) return r;
        }
        int r = op(b);
        if (r == SASL_OK || !b->lost()) return r;
        b->disconnect();
    }
    return SASL_FAIL;
}

struct RowContext {
    const sasl_utils_t *utils;
    propctx *ctx;
    unsigned flags;
};

// A row answers every requested name equal to its property ("*name" for
// the authentication identity only) that has no value yet.
void take_row(void *c, Bytes property, Bytes value) noexcept {
    auto *rc = static_cast<RowContext *>(c);
    if (value.n > static_cast<size_t>(INT_MAX)) return;
    for (const propval *p = rc->utils->prop_get(rc->ctx); p && p->name; ++p) {
        if (p->values) continue;
        const char *name = p->name;
        if (name[0] == '*') {
            if (rc->flags & SASL_AUXPROP_AUTHZID) continue;
            ++name;
        }
        if (std::strlen(name) != property.n || std::memcmp(name, property.p, property.n) != 0)
            continue;  // cmp-ok: property names
        // A length of 0 means a string to prop_set: give it an empty one.
        rc->utils->prop_set(rc->ctx, p->name, value.n ? value.p : "", static_cast<int>(value.n));
    }
}

bool anything_to_answer(const sasl_utils_t *utils, propctx *ctx, unsigned flags) noexcept {
    for (const propval *p = utils->prop_get(ctx); p && p->name; ++p) {
        if (p->values) continue;
        if (p->name[0] == '*' && (flags & SASL_AUXPROP_AUTHZID)) continue;
        return true;
    }
    return false;
}

void sql_lookup(void *glob, sasl_server_params_t *sparams, unsigned flags, const char *user,
                unsigned ulen) noexcept {
    auto *st = static_cast<Store *>(glob);
    if (!st || !st->active || !sparams || !sparams->utils || !user) return;
    const sasl_utils_t *utils = sparams->utils;
    if (!anything_to_answer(utils, sparams->propctx, flags)) return;

    // The canonical name, split at its first "@" as in every store.
    mech::Text name(utils);
    if (!name.assign(user, ulen)) return;
    mech::UserRealm who(utils);
    if (who.parse(sparams, name.get()) != SASL_OK) return;

    Args a{};
    a.v[kUser] = {who.user, std::strlen(who.user)};
    a.v[kRealm] = {who.realm, std::strlen(who.realm)};
    RowContext rc{utils, sparams->propctx, flags};
    pthread_mutex_lock(&st->lock);
    int r = with_backend(
        st, [&](Backend *b) noexcept { return b->select(a, &take_row, &rc, st->detail); });
    if (r != SASL_OK) utils->seterror(utils->conn, 0, "sql: %s", st->detail);
    pthread_mutex_unlock(&st->lock);
}

int sql_store(void *glob, const sasl_utils_t *utils, const sasl_auxprop_record_t *rec) noexcept {
    auto *st = static_cast<Store *>(glob);
    if (!st || !utils || !rec || !rec->user || !rec->realm || !rec->property) return SASL_BADPARAM;
    if (!st->active) {
        utils->seterror(utils->conn, 0, "sql: sql_database is not set");
        return SASL_FAIL;
    }
    Args a{};
    a.v[kUser] = {rec->user, std::strlen(rec->user)};
    a.v[kRealm] = {rec->realm, std::strlen(rec->realm)};
    a.v[kProperty] = {rec->property, std::strlen(rec->property)};
    if (rec->value)
        a.v[kValue] = {rec->value, rec->value_len ? rec->value_len : std::strlen(rec->value)};
    bool found = false;
    pthread_mutex_lock(&st->lock);
    int r = with_backend(st, [&](Backend *b) noexcept {
        return b->write(a, rec->value != nullptr, &found, st->detail);
    });
    if (r != SASL_OK) utils->seterror(utils->conn, 0, "sql: %s", st->detail);
    pthread_mutex_unlock(&st->lock);
    if (r != SASL_OK) return r;
    return !rec->value && !found ? SASL_NOUSER : SASL_OK;
}

struct ListContext {
    const sasl_utils_t *utils;
    sasl_auxprop_list_t *proc;
    void *context;
};

// Names as C strings for the caller (a name holding a NUL ends there).
int give_row(void *c, Bytes user, Bytes realm, Bytes property) noexcept {
    auto *lc = static_cast<ListContext *>(c);
    char *u = dup(lc->utils, user.p ? user.p : "", user.n);
    char *r = dup(lc->utils, realm.p ? realm.p : "", realm.n);
    char *p = dup(lc->utils, property.p ? property.p : "", property.n);
    int result = u && r && p ? lc->proc(lc->context, u, r, p) : SASL_NOMEM;
    for (char *s : {u, r, p})
        if (s) lc->utils->free(s);
    return result;
}

int sql_list(void *glob, const sasl_utils_t *utils, sasl_auxprop_list_t *proc,
             void *context) noexcept {
    auto *st = static_cast<Store *>(glob);
    if (!st || !utils || !proc) return SASL_BADPARAM;
    if (!st->active) {
        utils->seterror(utils->conn, 0, "sql: sql_database is not set");
        return SASL_FAIL;
    }
    ListContext lc{utils, proc, context};
    pthread_mutex_lock(&st->lock);
    int r =
        with_backend(st, [&](Backend *b) noexcept { return b->list(&give_row, &lc, st->detail); });
    if (r == SASL_FAIL) utils->seterror(utils->conn, 0, "sql: %s", st->detail);
    pthread_mutex_unlock(&st->lock);
    return r;
}

sasl_auxprop_plug_t sql_plugin = {0, 0, nullptr, release, sql_lookup, kName};
sasl_auxprop_store_plug_t sql_store_plugin = {0,         0,        nullptr, release,
                                              sql_store, sql_list, kName,   nullptr};

}  // namespace

extern "C" VELKOR_PLUGIN_EXPORT int sasl_auxprop_plug_init(const sasl_utils_t *utils,
                                                           int max_version, int *out_version,
                                                           sasl_auxprop_plug_t **plug,
                                                           const char *) noexcept {
    if (!utils || !out_version || !plug) return SASL_BADPARAM;
    if (max_version < SASL_AUXPROP_PLUG_VERSION) return SASL_BADVERS;
    Store *st = nullptr;
    int r = acquire(utils, &st, true);
    if (r != SASL_OK) return r;
    sql_plugin.glob_context = st;
    *out_version = SASL_AUXPROP_PLUG_VERSION;
    *plug = &sql_plugin;
    return SASL_OK;
}

extern "C" VELKOR_PLUGIN_EXPORT int sasl_auxprop_store_init(const sasl_utils_t *utils,
                                                            int max_version, int *out_version,
                                                            sasl_auxprop_store_plug_t **plug,
                                                            const char *) noexcept {
    if (!utils || !out_version || !plug) return SASL_BADPARAM;
    if (max_version < SASL_AUXPROP_STORE_VERSION) return SASL_BADVERS;
    Store *st = nullptr;
    int r = acquire(utils, &st, false);
    if (r != SASL_OK) return r;
    sql_store_plugin.glob_context = st;
    *out_version = SASL_AUXPROP_STORE_VERSION;
    *plug = &sql_store_plugin;
    return SASL_OK;
}
