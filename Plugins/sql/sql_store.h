/* SPDX-License-Identifier: MIT */
// sql_store.h -- the SQL property store's parts: the options, the queries
// compiled from them (placeholders turned into bound parameters) and the
// two back ends behind one small interface, one object per connection of
// the store's pool.  Everything allocates through the utilities table; the
// client libraries allocate for themselves.
#pragma once

#include <cstddef>

#include <velkor/saslplug.h>

#include "secrets/buffer.h"

namespace sqlstore {

// Bytes of one bound parameter or one column (not NUL-terminated).
struct Bytes {
    const char *p;
    size_t n;
};

// What a placeholder stands for.
// kKey and kTime serve the shared throttling counters: a counter's key
// and a time in seconds since the epoch.
enum Slot : unsigned char { kUser, kRealm, kProperty, kValue, kKey, kTime };
constexpr unsigned kSlots = 6;

constexpr unsigned kMaxParams = 16;
constexpr size_t kDetailSize = 512;
constexpr unsigned kMaxHosts = 16;
constexpr size_t kHostMax = 256;

// One query option after compilation: the SQL text with "?" in place of
// each placeholder, and the slot each "?" takes, in order.
struct Query {
    char *sql = nullptr;
    Slot slots[kMaxParams] = {};
    unsigned nslots = 0;
};

// Compile option `name`'s text into q; slots outside `allowed` (bit per
// Slot) are refused.  On failure detail says why; the result is SASL_OK,
// SASL_BADPARAM or SASL_NOMEM.
int compile_query(const sasl_utils_t *utils, const char *name, const char *text, unsigned allowed,
                  Query *q, char *detail) noexcept;

// The values of the four slots for one call.
struct Args {
    Bytes v[kSlots];
};

// Receives one (property, value) row of a lookup; value.p is nullptr for a
// NULL value (no value at all, unlike an empty one).
using RowFn = void(void *ctx, Bytes property, Bytes value) noexcept;
// Receives one (user, realm, property) row of a listing; other than SASL_OK stops it.
using ListFn = int(void *ctx, Bytes user, Bytes realm, Bytes property) noexcept;

// One change of a write: delete the record, then insert its value when
// insert is set.
struct Change {
    Args a;
    bool insert;
};

// One entry of sql_hostnames.
struct Host {
    char name[kHostMax];
    unsigned port;
};

struct Config {
    bool mariadb = false;
    char *database = nullptr;    // SQLite file, or MariaDB database name
    Host hosts[kMaxHosts] = {};  // MariaDB: tried in this order
    unsigned nhosts = 0;
    unsigned port = 3306;
    char *socket = nullptr;
    char *user = nullptr;
    velkor::SecretBlock password;  // read from sql_passwd_file, NUL-terminated; none when unset
    bool tls = false;
    char *tls_ca = nullptr;
    char *tls_cert = nullptr;
    char *tls_key = nullptr;
    unsigned connect_timeout = 5;  // seconds
    unsigned read_timeout = 10;
    unsigned write_timeout = 10;
    unsigned pool_size = 0;      // connections per process
    unsigned host_backoff = 10;  // seconds a lost host is passed over
    bool sync_wait = false;      // cluster nodes: reads wait for the cluster's writes
    Query select, insert, remove, list;
    // The shared throttling counters: failures of a key since a time (their
    // count and the latest), one more failure, forgetting a key, and
    // dropping failures older than a time.
    Query throttle_count, throttle_add, throttle_reset, throttle_expire;
};

// What the last failure of a back end was, which decides what the store
// does next.
enum class Fault : unsigned char {
    kStatement,  // the database refused the statement: the answer stands
    kLost,       // the connection went away: connect again
    kHost,       // the host answered that it cannot serve: pass it over for a while
    kConflict,   // the transaction lost to another one: run it again
};

// A connection to one database, used by one thread at a time; a failure
// leaves its reason in detail and its kind in fault().
class Backend {
  public:
    virtual ~Backend() = default;
    // Connect to host (an index into Config::hosts; SQLite and a local
    // socket have the one).
    virtual int connect(unsigned host, char *detail) noexcept = 0;
    virtual void disconnect() noexcept = 0;
    virtual bool connected() const noexcept = 0;
    virtual int select(const Args &a, RowFn *row, void *ctx, char *detail) noexcept = 0;
    // Every change in one transaction, whole or not at all; *found tells
    // whether a deletion found a row.
    virtual int write(const Change *changes, size_t n, bool *found, char *detail) noexcept = 0;
    // Every row of the listing query; SASL_OK, fn's stop answer or SASL_FAIL.
    virtual int list(ListFn *fn, void *ctx, char *detail) noexcept = 0;
    // Run q once (prepared for this call: its table need exist only when
    // it is used); with out, the first row's first n columns as numbers (a
    // NULL or no row gives 0).
    virtual int numbers(const Query &q, const Args &a, long long *out, unsigned n,
                        char *detail) noexcept = 0;
    virtual Fault fault() const noexcept = 0;
};

// Each back end is a module of its own (modules/sql-sqlite.so,
// modules/sql-mariadb.so), so that only the process that uses a database
// maps its client library, and only once it first asks.  A module's entry
// symbol kBackendEntry is a BackendEntry; the plug-in refuses a module of
// another build of this interface.
constexpr unsigned kBackendInterface = 1;
struct BackendModule {
    unsigned interface;  // kBackendInterface
    size_t config_size;  // sizeof(Config)
    Backend *(*make)(const sasl_utils_t *utils, const Config *cfg) noexcept;
};
using BackendEntry = const BackendModule *() noexcept;
constexpr char kBackendEntry[] = "velkor_sql_backend";
constexpr char kSqliteModule[] = "sql-sqlite.so";
constexpr char kMariaDbModule[] = "sql-mariadb.so";

// Text helpers over the table's allocator.
char *dup(const sasl_utils_t *utils, const char *s, size_t n) noexcept;
void set_detail(char *detail, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

}  // namespace sqlstore
