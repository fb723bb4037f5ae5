// SPDX-License-Identifier: MIT
// sql.cpp -- the "sql" property store: users' properties in one table of an
// SQLite file or a MariaDB/MySQL database, read with one query per lookup
// and written (mechanisms' secrets, administration) through the writable
// store entry point.  A small pool of connections per process: a thread
// takes one for its call, so no lock is held across a round trip.  Hosts
// that are lost or cannot serve are passed over for a back-off time and
// tried again after it; writes run in one transaction, retried when they
// lose a conflict.  The back ends are modules (sql_store.h), opened on the
// first call that needs a connection, not when the plug-in starts.
#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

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
#include "common/plugin_module.h"
#include "secrets/file_trust.h"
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
// The shared throttling counters: one row per failure (same SQL on both engines).
constexpr char kDefaultThrottleCount[] =
    "SELECT COUNT(*), MAX(at) FROM sasl_throttle WHERE k = %k AND at > %t";
constexpr char kDefaultThrottleAdd[] = "INSERT INTO sasl_throttle (k, at) VALUES (%k, %t)";
constexpr char kDefaultThrottleReset[] = "DELETE FROM sasl_throttle WHERE k = %k";
constexpr char kDefaultThrottleExpire[] = "DELETE FROM sasl_throttle WHERE at < %t";
constexpr size_t kPasswordMax = 1024;
constexpr unsigned kMaxTimeout = 3600;
constexpr unsigned kMaxPool = 64;
constexpr unsigned kDefaultPoolMax = 16;
// A transaction that lost a conflict runs again at most this often, after
// a random pause below a bound that doubles each time.
constexpr int kConflictRetries = 6;
constexpr long kConflictPauseMs = 10;

// One connection of the pool, and the host it is on (-1: none).
struct Link {
    Backend *backend;
    int host;
    Link *next;
};

// The writes of one connection between the start and the end of a batch,
// copied (values are secrets: wiped on release).
struct Batch {
    const void *owner;  // the connection's utilities table
    Change *changes;
    size_t n, cap;
    Batch *next;
};

struct Store {
    const sasl_utils_t *utils;  // the global table: the store's own allocations
    Config cfg;
    bool active;           // a database is configured
    pthread_mutex_t lock;  // the pool and the batches; never held across a round trip
    pthread_cond_t returned;
    Link *idle;
    unsigned made;
    Batch *batches;
    // Per host: 0 while it serves, else the monotonic time in ms until
    // which it is passed over.
    std::atomic<long long> down_until[kMaxHosts];
    int refs;
    char detail[kDetailSize];  // start-up failures
    // The back end of sql_engine, opened by the first connection made.
    mech::LazyModule sqlite{kSqliteModule, kBackendEntry};
    mech::LazyModule mariadb{kMariaDbModule, kBackendEntry};
};

Store *g_store = nullptr;
// The table whose options were refused, so the store entry point, which
// the loader calls right after the lookup entry point of the same library,
// refuses without a second report.
const sasl_utils_t *g_refused_for = nullptr;

// An empty setting counts as unset, so callers see either null or a text of at least one
// character. The text stays the library's; what must last is copied with copy_option.
const char *option(const sasl_utils_t *utils, const char *key) noexcept {
    const char *v = nullptr;
    unsigned len = 0;
    if (!utils->getopt || utils->getopt(utils->getopt_context, kName, key, &v, &len) != SASL_OK ||
        !v || !*v)
        return nullptr;
    return v;
}

// An unset option is no error: *out keeps the value it had.
int copy_option(const sasl_utils_t *utils, const char *key, char **out) noexcept {
    const char *v = option(utils, key);
    if (!v) return SASL_OK;
    *out = dup(utils, v, std::strlen(v));
    return *out ? SASL_OK : SASL_NOMEM;
}

// Unset leaves the default in *out. The whole text must be a number: "30" gives 30, while "30s"
// stops at the "s" and is refused, as are "0" and "3601".
int seconds_option(const sasl_utils_t *utils, const char *key, unsigned *out,
                   char *detail) noexcept {
    const char *v = option(utils, key);
    if (!v) return SASL_OK;
    char *end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an old error
    // would otherwise refuse a good value.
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

// Only the first character is looked at, except after "o", where the second tells "on" from "off".
// Null, an unset option, is no.
bool yes(const char *v) noexcept {
    return v && (v[0] == '1' || v[0] == 'y' || v[0] == 't' || (v[0] == 'o' && v[1] == 'n'));
}

// The database password: the first line of the file sql_passwd_file names,
// which no one but its owners may be able to change.
int read_password(const sasl_utils_t *utils, const char *path, velkor::SecretBlock *out,
                  char *detail) noexcept {
    char where[PATH_MAX];
    if (!velkor::trusted_file(path, where)) {
        set_detail(detail, "sql_passwd_file: refusing %s: %s is writable by others", path, where);
        return SASL_BADPARAM;
    }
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

// sql_hostnames: "host[:port]" words separated by commas or blanks; an
// IPv6 address is given in brackets.
int read_hosts(const char *list, Config *c, char *detail) noexcept {
    const char *p = list ? list : "127.0.0.1";
    while (*p) {
        while (*p == ',' || *p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        const char *start = p;
        while (*p && *p != ',' && *p != ' ' && *p != '\t') ++p;
        size_t n = static_cast<size_t>(p - start);
        if (c->nhosts == kMaxHosts) {
            set_detail(detail, "sql_hostnames: more than %u hosts", kMaxHosts);
            return SASL_BADPARAM;
        }
        Host &h = c->hosts[c->nhosts];
        if (n >= sizeof h.name) {
            set_detail(detail, "sql_hostnames: \"%.*s...\" is longer than %zu bytes", 32, start,
                       sizeof h.name - 1);
            return SASL_BADPARAM;
        }
        std::memcpy(h.name, start, n);
        h.name[n] = '\0';
        h.port = c->port;
        // A last ":digits" is the port (after the "]" of a bracketed address).
        char *close = std::strchr(h.name, ']');
        char *colon = std::strrchr(h.name, ':');
        if (colon && (!close || colon > close)) {
            char *end = nullptr;
            unsigned long port = std::strtoul(colon + 1, &end, 10);
            if (end == colon + 1 || *end || port == 0 || port > 65535) {
                set_detail(detail, "sql_hostnames: \"%s\" has no valid port number", h.name);
                return SASL_BADPARAM;
            }
            h.port = static_cast<unsigned>(port);
            *colon = '\0';
        }
        if (h.name[0] == '[') {
            close = std::strchr(h.name, ']');
            size_t len = close ? static_cast<size_t>(close - h.name - 1) : std::strlen(h.name) - 1;
            std::memmove(h.name, h.name + 1, len);
            h.name[len] = '\0';
        }
        ++c->nhosts;
    }
    if (c->nhosts == 0) {
        set_detail(detail, "sql_hostnames: no host given");
        return SASL_BADPARAM;
    }
    return SASL_OK;
}

void free_text(const sasl_utils_t *utils, char *&p) noexcept {
    if (!p) return;
    utils->free(p);
    p = nullptr;
}

void release_config(const sasl_utils_t *utils, Config &c) noexcept {
    for (char **p :
         {&c.database, &c.socket, &c.user, &c.tls_ca, &c.tls_cert, &c.tls_key, &c.select.sql,
          &c.insert.sql, &c.remove.sql, &c.list.sql, &c.throttle_count.sql, &c.throttle_add.sql,
          &c.throttle_reset.sql, &c.throttle_expire.sql})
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
                            {"sql_socket", &c.socket},
                            {"sql_user", &c.user},
                            {"sql_tls_ca", &c.tls_ca},
                            {"sql_tls_cert", &c.tls_cert},
                            {"sql_tls_key", &c.tls_key}}) {
        if ((r = copy_option(utils, key, out)) != SASL_OK) return r;
    }
    c.tls = yes(option(utils, "sql_usessl"));
    c.sync_wait = yes(option(utils, "sql_sync_wait"));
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
        (r = seconds_option(utils, "sql_write_timeout", &c.write_timeout, detail)) != SASL_OK ||
        (r = seconds_option(utils, "sql_host_backoff", &c.host_backoff, detail)) != SASL_OK)
        return r;
    if ((r = read_hosts(option(utils, "sql_hostnames"), &c, detail)) != SASL_OK) return r;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    c.pool_size = cores < 1                 ? 1
                  : cores > kDefaultPoolMax ? kDefaultPoolMax
                                            : static_cast<unsigned>(cores);
    if (const char *v = option(utils, "sql_pool_size")) {
        char *end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(v, &end, 10);
        if (errno || end == v || *end || n == 0 || n > kMaxPool) {
            set_detail(detail, "sql_pool_size: \"%s\" is not a number of connections from 1 to %u",
                       v, kMaxPool);
            return SASL_BADPARAM;
        }
        c.pool_size = static_cast<unsigned>(n);
    }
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
    struct Counter {
        const char *option, *fallback;
        unsigned slots;
        Query *q;
    };
    const Counter counters[] = {
        {"sql_throttle_count", kDefaultThrottleCount, (1u << kKey) | (1u << kTime),
         &c.throttle_count},
        {"sql_throttle_add", kDefaultThrottleAdd, (1u << kKey) | (1u << kTime), &c.throttle_add},
        {"sql_throttle_reset", kDefaultThrottleReset, 1u << kKey, &c.throttle_reset},
        {"sql_throttle_expire", kDefaultThrottleExpire, 1u << kTime, &c.throttle_expire},
    };
    for (const Counter &k : counters) {
        const char *text = option(utils, k.option);
        r = compile_query(utils, k.option, text ? text : k.fallback, k.slots, k.q, detail);
        if (r != SASL_OK) return r;
    }
    st->active = c.database != nullptr;
    return SASL_OK;
}

long long now_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A change's bytes live in one block that starts at its user name.
void free_change(const sasl_utils_t *utils, Change &c) noexcept {
    size_t len = c.a.v[kUser].n + c.a.v[kRealm].n + c.a.v[kProperty].n + c.a.v[kValue].n + 1;
    auto *block = const_cast<char *>(c.a.v[kUser].p);
    utils->erasebuffer(block, static_cast<unsigned>(len));
    utils->free(block);
}

void free_batch(const sasl_utils_t *utils, Batch *b) noexcept {
    for (size_t i = 0; i < b->n; ++i) free_change(utils, b->changes[i]);
    if (b->changes) utils->free(b->changes);
    utils->free(b);
}

// Destroy a back end a module made.
void drop(const sasl_utils_t *utils, Backend *b) noexcept {
    if (!b) return;
    b->~Backend();
    utils->free(b);
}

void destroy(Store *st) noexcept {
    const sasl_utils_t *utils = st->utils;
    while (Link *l = st->idle) {
        st->idle = l->next;
        drop(utils, l->backend);
        utils->free(l);
    }
    while (Batch *b = st->batches) {
        st->batches = b->next;
        free_batch(utils, b);
    }
    release_config(utils, st->cfg);
    pthread_cond_destroy(&st->returned);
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
    pthread_cond_init(&st->returned, nullptr);
    int r = read_config(utils, st);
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

// Called once for each plugin structure with the same store; with two references the first call
// only counts down and the second destroys. The caller's table is ignored, since the store must be
// freed through the one that allocated it.
void release(void *glob, const sasl_utils_t *) noexcept {
    auto *st = static_cast<Store *>(glob);
    if (!st || --st->refs > 0) return;
    if (st == g_store) g_store = nullptr;
    destroy(st);
}

// The back end of sql_engine, its module opened on the first call.  A
// module that cannot be used is logged once (on the connection of the call
// that tried) and makes every call an outage (SASL_UNAVAIL with the reason
// in detail).
int backend_module(Store *st, const sasl_utils_t *utils, const BackendModule **out,
                   char *detail) noexcept {
    mech::LazyModule &m = st->cfg.mariadb ? st->mariadb : st->sqlite;
    bool attempted = false;
    auto *entry = reinterpret_cast<BackendEntry *>(m.get(&attempted));
    const BackendModule *mod = entry ? entry() : nullptr;
    if (mod && mod->interface == kBackendInterface && mod->config_size == sizeof(Config)) {
        *out = mod;
        return SASL_OK;
    }
    if (entry)
        set_detail(detail, "the back-end module %s is of another build of the store",
                   st->cfg.mariadb ? kMariaDbModule : kSqliteModule);
    else
        set_detail(detail, "%s", m.error());
    if (attempted) utils->log(utils->conn, SASL_LOG_ERR, "sql: %s", detail);
    return SASL_UNAVAIL;
}

// A connection for one call: an idle one, a new one while the pool is not
// full, else the next one handed back.  SASL_NOMEM when memory runs out,
// SASL_UNAVAIL when the back end cannot be loaded (detail says why).
int take(Store *st, const sasl_utils_t *caller, Link **out, char *detail) noexcept {
    pthread_mutex_lock(&st->lock);
    while (!st->idle && st->made >= st->cfg.pool_size) pthread_cond_wait(&st->returned, &st->lock);
    Link *l = st->idle;
    if (l)
        st->idle = l->next;
    else
        ++st->made;
    pthread_mutex_unlock(&st->lock);
    *out = l;
    if (l) return SASL_OK;
    const sasl_utils_t *utils = st->utils;
    const BackendModule *mod = nullptr;
    int r = backend_module(st, caller, &mod, detail);
    if (r == SASL_OK) {
        l = static_cast<Link *>(utils->malloc(sizeof(Link)));
        Backend *b = l ? mod->make(utils, &st->cfg) : nullptr;
        if (b) {
            *l = Link{b, -1, nullptr};
            *out = l;
            return SASL_OK;
        }
        if (l) utils->free(l);
        r = SASL_NOMEM;
    }
    pthread_mutex_lock(&st->lock);
    --st->made;
    pthread_cond_signal(&st->returned);
    pthread_mutex_unlock(&st->lock);
    return r;
}

void give(Store *st, Link *l) noexcept {
    pthread_mutex_lock(&st->lock);
    l->next = st->idle;
    st->idle = l;
    pthread_cond_signal(&st->returned);
    pthread_mutex_unlock(&st->lock);
}

unsigned host_count(const Store *st) noexcept {
    return st->cfg.mariadb && !st->cfg.socket ? st->cfg.nhosts : 1;
}

void pass_over(Store *st, int host) noexcept {
    if (host >= 0 && host_count(st) > 1)
        st->down_until[host].store(now_ms() + st->cfg.host_backoff * 1000LL);
}

// Connect l to the first host that accepts, in the configured order.  A
// host in its back-off time is passed over unless it is `probe` (the one
// this call was chosen to try again) or every other host failed too; once
// its time is over, the one call that claims it tries it again.
int connect_link(Store *st, Link *l, int probe, char *detail) noexcept {
    Backend *b = l->backend;
    l->host = -1;
    unsigned n = host_count(st);
    long long backoff = st->cfg.host_backoff * 1000LL;
    bool passed[kMaxHosts] = {};
    int r = SASL_FAIL;
    for (int pass = 0; pass < 2; ++pass) {
        for (unsigned i = 0; i < n; ++i) {
            if (pass == 1 && !passed[i]) continue;
            if (pass == 0 && static_cast<int>(i) != probe && n > 1) {
                long long until = st->down_until[i].load();
                long long now = now_ms();
                if (until != 0 && (until > now || !st->down_until[i].compare_exchange_strong(
                                                      until, now + backoff))) {
                    passed[i] = true;
                    continue;
                }
            }
            r = b->connect(i, detail);
            if (r == SASL_OK) {
                st->down_until[i].store(0);
                l->host = static_cast<int>(i);
                return r;
            }
            if (r == SASL_NOMEM) return r;
            pass_over(st, static_cast<int>(i));
        }
    }
    return r;
}

// A host earlier in the list than l's that serves again, or whose back-off
// time is over (claimed here for one try): l goes back to it.  -1: none.
int failback_host(Store *st, const Link *l) noexcept {
    long long now = now_ms();
    for (int i = 0; i < l->host; ++i) {
        long long until = st->down_until[i].load();
        if (until == 0) return i;
        if (until <= now &&
            st->down_until[i].compare_exchange_strong(until, now + st->cfg.host_backoff * 1000LL))
            return i;
    }
    return -1;
}

// A random pause before a transaction that lost a conflict runs again:
// up to kConflictPauseMs doubled for each earlier try, at least half that.
void pause_after_conflict(int attempt) noexcept {
    long bound = kConflictPauseMs << (attempt - 1);
    unsigned rnd = 0;
    if (getrandom(&rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
        rnd = static_cast<unsigned>(now_ms());
    long ms = bound / 2 + static_cast<long>(rnd % static_cast<unsigned>(bound / 2 + 1));
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Run op on l's connection: connected first (away from a host found lost,
// back to a preferred host when one serves again), connected again after
// a lost connection or a host that cannot serve, each host at most once
// more, and run again after a lost conflict (a bounded number of times).
template <typename Op>
int run(Store *st, Link *l, Op op, char *detail) noexcept {
    int reconnects = static_cast<int>(host_count(st)) + 1;
    int conflicts = 0;
    for (;;) {
        Backend *b = l->backend;
        int probe = -1;
        // A connection on a host that another call found lost moves on too.
        if (b->connected() && l->host >= 0 && st->down_until[l->host].load() != 0) b->disconnect();
        if (b->connected() && l->host > 0 && (probe = failback_host(st, l)) >= 0) b->disconnect();
        // No host to answer is an outage: SASL_UNAVAIL, "try later".
        if (!b->connected()) {
            int r = connect_link(st, l, probe, detail);
            if (r != SASL_OK) return r == SASL_NOMEM ? r : SASL_UNAVAIL;
            detail[0] = '\0';
        }
        int r = op(b);
        if (r == SASL_OK) return r;
        Fault f = b->fault();
        if (f == Fault::kStatement) return r;
        if (f == Fault::kConflict) {
            if (++conflicts > kConflictRetries) return r;
            pause_after_conflict(conflicts);
            continue;
        }
        if (f == Fault::kHost) pass_over(st, l->host);
        b->disconnect();
        if (--reconnects == 0) return SASL_UNAVAIL;
    }
}

// One call of op on a connection of the pool; a failure is reported on
// the caller's connection as "sql: <detail>".
template <typename Op>
int with_link(Store *st, const sasl_utils_t *utils, Op op) noexcept {
    char detail[kDetailSize] = "";
    Link *l = nullptr;
    if (int r = take(st, utils, &l, detail); r != SASL_OK) {
        if (r == SASL_NOMEM)
            utils->seterror(utils->conn, 0, "sql: out of memory");
        else
            utils->seterror(utils->conn, 0, "sql: %s", detail);
        return r;
    }
    int r = run(
        st, l, [&](Backend *b) noexcept { return op(b, detail); }, detail);
    give(st, l);
    // (A listing stopped by its receiver has no detail of the store's.)
    if (r != SASL_OK && r != SASL_NOMEM && detail[0])
        utils->seterror(utils->conn, 0, "sql: %s", detail);
    return r;
}

struct RowContext {
    const sasl_utils_t *utils;
    propctx *ctx;
    unsigned flags;
    bool any_row;  // the user has rows
    // With SASL_AUXPROP_OVERRIDE: one mark per requested name whose earlier
    // values this lookup has replaced (later rows add to the new ones).
    unsigned char *replaced;
};

// A row answers every requested name equal to its property ("*name" for
// the authentication identity only) that has no value yet, or replaces the
// values there with SASL_AUXPROP_OVERRIDE.
void take_row(void *c, Bytes property, Bytes value) noexcept {
    auto *rc = static_cast<RowContext *>(c);
    rc->any_row = true;
    // A NULL value is an absent one.
    if (!value.p || value.n > static_cast<size_t>(INT_MAX)) return;
    const bool overriding = rc->replaced != nullptr;
    const propval *first = rc->utils->prop_get(rc->ctx);
    for (const propval *p = first; p && p->name; ++p) {
        if (p->values && !overriding) continue;
        const char *name = p->name;
        if (name[0] == '*') {
            if (rc->flags & SASL_AUXPROP_AUTHZID) continue;
            ++name;
        }
        if (std::strlen(name) != property.n || std::memcmp(name, property.p, property.n) != 0)
            continue;  // cmp-ok: property names
        if (overriding && !rc->replaced[p - first]) {
            rc->utils->prop_erase(rc->ctx, p->name);
            rc->replaced[p - first] = 1;
        }
        // A length of 0 means a string to prop_set: give it an empty one.
        rc->utils->prop_set(rc->ctx, p->name, value.n ? value.p : "", static_cast<int>(value.n));
    }
}

bool anything_to_answer(const sasl_utils_t *utils, propctx *ctx, unsigned flags) noexcept {
    for (const propval *p = utils->prop_get(ctx); p && p->name; ++p) {
        if (p->values && !(flags & SASL_AUXPROP_OVERRIDE)) continue;
        if (p->name[0] == '*' && (flags & SASL_AUXPROP_AUTHZID)) continue;
        return true;
    }
    return false;
}

// SASL_OK when the user has rows, SASL_NOUSER when none, SASL_UNAVAIL when
// the database could not be asked (the detail text says why).
int sql_answer(void *glob, sasl_server_params_t *sparams, unsigned flags, const char *user,
               unsigned ulen) noexcept {
    auto *st = static_cast<Store *>(glob);
    if (!st || !sparams || !sparams->utils || !user) return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    // Not set up: the store takes no part, so it neither holds the user nor fails.
    if (!st->active) return SASL_NOMECH;
    if (!anything_to_answer(utils, sparams->propctx, flags)) return SASL_OK;

    // The canonical name, split at its first "@" as in every store.
    mech::Text name(utils);
    if (!name.assign(user, ulen)) return SASL_NOMEM;
    mech::UserRealm who(utils);
    int r = who.parse(sparams, name.get());
    if (r != SASL_OK) return r;

    Args a{};
    a.v[kUser] = {who.user, std::strlen(who.user)};
    a.v[kRealm] = {who.realm, std::strlen(who.realm)};
    RowContext rc{utils, sparams->propctx, flags, false, nullptr};
    if (flags & SASL_AUXPROP_OVERRIDE) {
        size_t names = 0;
        for (const propval *p = utils->prop_get(sparams->propctx); p && p->name; ++p) ++names;
        rc.replaced = static_cast<unsigned char *>(utils->calloc(names, 1));
        if (!rc.replaced) return SASL_NOMEM;
    }
    r = with_link(st, utils, [&](Backend *b, char *detail) noexcept {
        return b->select(a, &take_row, &rc, detail);
    });
    if (rc.replaced) utils->free(rc.replaced);
    if (r == SASL_NOMEM) return r;
    if (r != SASL_OK) return SASL_UNAVAIL;
    return rc.any_row ? SASL_OK : SASL_NOUSER;
}

void sql_lookup(void *glob, sasl_server_params_t *sparams, unsigned flags, const char *user,
                unsigned ulen) noexcept {
    (void)sql_answer(glob, sparams, flags, user, ulen);
}

Batch *find_batch(Store *st, const void *owner, bool unlink) noexcept {
    pthread_mutex_lock(&st->lock);
    Batch **p = &st->batches;
    while (*p && (*p)->owner != owner) p = &(*p)->next;
    Batch *b = *p;
    if (b && unlink) *p = b->next;
    pthread_mutex_unlock(&st->lock);
    return b;
}

// Keep a copy of c in the batch (its four byte strings in one block).
int add_change(const sasl_utils_t *utils, Batch *b, const Change &c) noexcept {
    if (b->n == b->cap) {
        size_t cap = b->cap ? b->cap * 2 : 8;
        auto *grown = static_cast<Change *>(utils->malloc(cap * sizeof(Change)));
        if (!grown) return SASL_NOMEM;
        if (b->n) std::memcpy(grown, b->changes, b->n * sizeof(Change));
        if (b->changes) utils->free(b->changes);
        b->changes = grown;
        b->cap = cap;
    }
    size_t len = c.a.v[kUser].n + c.a.v[kRealm].n + c.a.v[kProperty].n + c.a.v[kValue].n + 1;
    auto *block = static_cast<char *>(utils->malloc(len));
    if (!block) return SASL_NOMEM;
    Change &copy = b->changes[b->n];
    copy = Change{{}, c.insert};
    char *at = block;
    for (int slot : {kUser, kRealm, kProperty, kValue}) {
        const Bytes &from = c.a.v[slot];
        if (from.n) std::memcpy(at, from.p, from.n);
        copy.a.v[slot] = {at, from.n};
        at += from.n;
    }
    ++b->n;
    return SASL_OK;
}

int write_changes(Store *st, const sasl_utils_t *utils, const Change *changes, size_t n,
                  bool *found) noexcept {
    return with_link(st, utils, [&](Backend *b, char *detail) noexcept {
        return b->write(changes, n, found, detail);
    });
}

int sql_store(void *glob, const sasl_utils_t *utils, const sasl_auxprop_record_t *rec) noexcept {
    auto *st = static_cast<Store *>(glob);
    if (!st || !utils || !rec || !rec->user || !rec->realm || !rec->property) return SASL_BADPARAM;
    if (!st->active) {
        utils->seterror(utils->conn, 0, "sql: sql_database is not set");
        return SASL_FAIL;
    }
    Change c{};
    c.a.v[kUser] = {rec->user, std::strlen(rec->user)};
    c.a.v[kRealm] = {rec->realm, std::strlen(rec->realm)};
    c.a.v[kProperty] = {rec->property, std::strlen(rec->property)};
    if (rec->value)
        c.a.v[kValue] = {rec->value, rec->value_len ? rec->value_len : std::strlen(rec->value)};
    c.insert = rec->value != nullptr;
    // Inside a batch the change waits for its end.
    if (Batch *b = find_batch(st, utils->conn, false)) {
        int r = add_change(utils, b, c);
        if (r != SASL_OK) utils->seterror(utils->conn, 0, "sql: out of memory");
        return r;
    }
    bool found = false;
    int r = write_changes(st, utils, &c, 1, &found);
    if (r != SASL_OK) return r;
    return !rec->value && !found ? SASL_NOUSER : SASL_OK;
}

// The writes of one connection between SASL_BATCH_BEGIN and
// SASL_BATCH_COMMIT run in one transaction when it commits.
int sql_batch(void *glob, const sasl_utils_t *utils, int op) noexcept {
    auto *st = static_cast<Store *>(glob);
    if (!st || !utils) return SASL_BADPARAM;
    if (!st->active) {
        utils->seterror(utils->conn, 0, "sql: sql_database is not set");
        return SASL_FAIL;
    }
    if (op == SASL_BATCH_BEGIN) {
        if (find_batch(st, utils->conn, false)) {
            utils->seterror(utils->conn, 0, "sql: a batch of writes is already open");
            return SASL_BADPARAM;
        }
        auto *b = static_cast<Batch *>(utils->malloc(sizeof(Batch)));
        if (!b) return SASL_NOMEM;
        *b = Batch{utils->conn, nullptr, 0, 0, nullptr};
        pthread_mutex_lock(&st->lock);
        b->next = st->batches;
        st->batches = b;
        pthread_mutex_unlock(&st->lock);
        return SASL_OK;
    }
    if (op != SASL_BATCH_COMMIT && op != SASL_BATCH_ABORT) return SASL_BADPARAM;
    Batch *b = find_batch(st, utils->conn, true);
    if (!b) {
        utils->seterror(utils->conn, 0, "sql: no batch of writes is open");
        return SASL_BADPARAM;
    }
    int r = SASL_OK;
    bool found = false;
    if (op == SASL_BATCH_COMMIT && b->n) r = write_changes(st, utils, b->changes, b->n, &found);
    free_batch(utils, b);
    return r;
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
    return with_link(st, utils, [&](Backend *b, char *detail) noexcept {
        return b->list(&give_row, &lc, detail);
    });
}

// The shared throttling counters (SASL_THROTTLE_*): the failures of key
// since a time (*count, *latest), one more at a time, forgetting key, and
// dropping the failures before a time.
int sql_throttle(void *glob, const sasl_utils_t *utils, int op, const char *key, long long when,
                 long long *count, long long *latest) noexcept {
    auto *st = static_cast<Store *>(glob);
    if (!st || !utils || (!key && op != SASL_THROTTLE_EXPIRE)) return SASL_BADPARAM;
    if (!st->active) {
        utils->seterror(utils->conn, 0, "sql: sql_database is not set");
        return SASL_FAIL;
    }
    const Query *q = op == SASL_THROTTLE_COUNT    ? &st->cfg.throttle_count
                     : op == SASL_THROTTLE_ADD    ? &st->cfg.throttle_add
                     : op == SASL_THROTTLE_RESET  ? &st->cfg.throttle_reset
                     : op == SASL_THROTTLE_EXPIRE ? &st->cfg.throttle_expire
                                                  : nullptr;
    if (!q || (op == SASL_THROTTLE_COUNT && (!count || !latest))) return SASL_BADPARAM;
    char number[24];
    std::snprintf(number, sizeof number, "%lld", when);
    Args a{};
    if (key) a.v[kKey] = {key, std::strlen(key)};
    a.v[kTime] = {number, std::strlen(number)};
    long long out[2] = {0, 0};
    int r = with_link(st, utils, [&](Backend *b, char *detail) noexcept {
        return b->numbers(*q, a, out, op == SASL_THROTTLE_COUNT ? 2 : 0, detail);
    });
    if (r == SASL_OK && op == SASL_THROTTLE_COUNT) {
        *count = out[0];
        *latest = out[1];
    }
    return r;
}

sasl_auxprop_plug_t sql_plugin = {0, 0, nullptr, release, sql_lookup, kName};
// Answers in place of sql_plugin; the store is released through sql_plugin.
sasl_auxprop_lookup_plug_t sql_answering = {0, 0, nullptr, nullptr, sql_answer, kName, nullptr};
sasl_auxprop_store_plug_t sql_store_plugin = {0,        0,     nullptr, release,   sql_store,
                                              sql_list, kName, nullptr, sql_batch, sql_throttle};

}  // namespace

// sql_passwd is named so that its line is refused as such, not as unknown.
VELKOR_PLUGIN_OPTIONS("sql_engine", "sql_database", "sql_hostnames", "sql_port", "sql_socket",
                      "sql_user", "sql_passwd", "sql_passwd_file", "sql_usessl", "sql_tls_ca",
                      "sql_tls_cert", "sql_tls_key", "sql_connect_timeout", "sql_read_timeout",
                      "sql_write_timeout", "sql_select", "sql_insert", "sql_delete", "sql_list",
                      "sql_host_backoff", "sql_pool_size", "sql_sync_wait", "sql_throttle_count",
                      "sql_throttle_add", "sql_throttle_reset", "sql_throttle_expire")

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
    sql_answering.glob_context = st;
    *out_version = SASL_AUXPROP_PLUG_VERSION;
    *plug = &sql_plugin;
    return SASL_OK;
}

extern "C" VELKOR_PLUGIN_EXPORT int sasl_auxprop_lookup_init(const sasl_utils_t *utils,
                                                             int max_version, int *out_version,
                                                             sasl_auxprop_lookup_plug_t **plug,
                                                             const char *) noexcept {
    if (!utils || !out_version || !plug) return SASL_BADPARAM;
    if (max_version < SASL_AUXPROP_LOOKUP_VERSION) return SASL_BADVERS;
    // The library pairs this record with the store sasl_auxprop_plug_init
    // just registered; without one there is nothing to answer for.
    if (!g_store || sql_answering.glob_context != g_store) return SASL_NOMECH;
    *out_version = SASL_AUXPROP_LOOKUP_VERSION;
    *plug = &sql_answering;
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
