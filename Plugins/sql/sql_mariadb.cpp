// SPDX-License-Identifier: MIT
// sql_mariadb.cpp -- the MariaDB/MySQL back end (module sql-mariadb.so)
// over the MariaDB client library: one connection to one host with its
// prepared statements.  Each failure is classified (a lost connection, a host that cannot serve, a
// transaction that lost a conflict) so the store knows what to do next.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "common/mech_util.h"
#include "sql_store.h"

namespace sqlstore {
namespace {

// Runs the store's configured SQL over a single MariaDB session and hands the rows to callbacks.
// connect() must succeed before the other operations: it opens the session, checks it and prepares
// the four long-lived statements that select(), write() and list() reuse, while numbers() prepares
// its own for a single call. Parameters go through execute(), and errors of a running statement go
// through fail(), which fills the detail text and leaves the classification in fault_ for the
// caller. The fetch buffers outlive a reconnect; the statements and the handle do not.
constexpr size_t kPropertyMax = 256;
// Sizes of the two buffers select() fetches into. A value of exactly 8192 bytes still fits; one of
// 8193 makes its row truncated, and select() then skips that row.
constexpr size_t kValueMax = 8192;

// Takes client library codes (CR_) and server codes (ER_) alike, since both come back from the
// same errno calls. A code not listed, 0 included, counts as a fault of the statement itself.
Fault classify(unsigned code) noexcept {
    switch (code) {
        // A cluster node outside the primary component, one that refuses
        // queries, or one shutting down: the host cannot serve now.
        case ER_UNKNOWN_COM_ERROR:
        case ER_SERVER_SHUTDOWN: return Fault::kHost;
        // Deadlocks, cluster certification failures and lock waits that
        // ran out: the transaction was rolled back and may run again.
        case ER_LOCK_DEADLOCK:
        case ER_LOCK_WAIT_TIMEOUT: return Fault::kConflict;
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_SERVER_LOST_EXTENDED:
        case ER_CONNECTION_KILLED:
        case 4031:  // the server closed an idle connection
            return Fault::kLost;
        default: return Fault::kStatement;
    }
}

class MariaDb final : public Backend {
  public:
    MariaDb(const sasl_utils_t *utils, const Config *cfg) noexcept
        : utils_(utils), cfg_(cfg), value_(velkor::Allocator{utils->malloc, utils->free}) {}
    // The prepared statements and the handle go first. value_ is a member and is destroyed by
    // itself after this body, so only the raw prop_ buffer is released by hand.
    ~MariaDb() override {
        disconnect();
        if (prop_) utils_->free(prop_);
    }

    int connect(unsigned host, char *detail) noexcept override {
        disconnect();
        // Set before anything can fail, so an unsuccessful connect() reads as a lost connection,
        // even when the server answered but session() or a prepare() turned it down.
        fault_ = Fault::kLost;
        // Both buffers are allocated on the first connect and kept by disconnect(), so a reconnect
        // finds them in place.
        if (!prop_) prop_ = static_cast<char *>(utils_->malloc(kPropertyMax));
        if (!value_.data()) value_.allocate(kValueMax);
        if (!prop_ || !value_.data()) {
            set_detail(detail, "out of memory");
            return SASL_NOMEM;
        }
        // A configured socket wins over the host list, and the host index is then ignored.
        if (cfg_->socket) {
            std::snprintf(where_, sizeof where_, "%s", cfg_->socket);
            return connect_one(nullptr, 0, detail);
        }
        if (host >= cfg_->nhosts) {
            set_detail(detail, "cannot reach MariaDB: no host given");
            return SASL_FAIL;
        }
        const Host &h = cfg_->hosts[host];
        std::snprintf(where_, sizeof where_, "%s:%u", h.name, h.port);
        return connect_one(h.name, h.port, detail);
    }

    // Safe to repeat: pointers are cleared as they are released. connect() calls it to drop an
    // earlier session, and connect_one() to undo a half-built one. Statements are closed while
    // their connection still exists.
    void disconnect() noexcept override {
        for (MYSQL_STMT **s : {&select_, &insert_, &remove_, &list_}) {
            if (*s) mysql_stmt_close(*s);
            *s = nullptr;
        }
        if (db_) mysql_close(db_);
        db_ = nullptr;
    }

    bool connected() const noexcept override { return db_ != nullptr; }
    Fault fault() const noexcept override { return fault_; }

    // Binds the arguments, then passes the rows to the callback one at a time. The bytes given to
    // the callback lie in prop_ and value_, which the next fetch overwrites, so it must copy what
    // it wants to keep.
    int select(const Args &a, RowFn *row, void *ctx, char *detail) noexcept override {
        if (!execute(select_, cfg_->select, a)) return fail(select_, "lookup", detail);
        unsigned long plen = 0, vlen = 0;
        my_bool pnull = 0, vnull = 0, perr = 0, verr = 0;
        MYSQL_BIND out[2];
        std::memset(out, 0, sizeof out);
        out[0].buffer_type = MYSQL_TYPE_BLOB;
        out[0].buffer = prop_;
        out[0].buffer_length = kPropertyMax;
        out[0].length = &plen;
        out[0].is_null = &pnull;
        out[0].error = &perr;
        // Takes over the type, then replaces every pointer and the size; a pointer left as copied
        // would make the value column overwrite the name column's data.
        out[1] = out[0];
        out[1].buffer = value_.data();
        out[1].buffer_length = kValueMax;
        out[1].length = &vlen;
        out[1].is_null = &vnull;
        out[1].error = &verr;
        if (mysql_stmt_bind_result(select_, out)) return fail(select_, "lookup", detail);
        int rc;
        while ((rc = mysql_stmt_fetch(select_)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
            // A row whose name or value does not fit is not a usable answer.
            if (rc == MYSQL_DATA_TRUNCATED || pnull) continue;
            // A NULL value arrives as a null pointer, an empty one as a valid pointer with length
            // 0, so the callback can tell them apart.
            row(ctx, Bytes{prop_, plen}, vnull ? Bytes{nullptr, 0} : Bytes{value(), vlen});
        }
        // Placed before the result is judged, so it runs whether the fetch loop ended normally or
        // with an error.
        value_.wipe();
        int result = rc == MYSQL_NO_DATA ? SASL_OK : SASL_FAIL;
        // The error has to be read from the statement before its result is freed.
        if (result != SASL_OK) fail(select_, "lookup", detail);
        mysql_stmt_free_result(select_);
        return result;
    }

    // Applies all changes in one transaction. Each change deletes first and then inserts if its
    // insert flag is set, so replacing a row and removing it share one path. With two changes of
    // which only the first inserts, the order is delete, insert, delete, commit. found becomes
    // true once a delete has hit at least one row.
    int write(const Change *changes, size_t n, bool *found, char *detail) noexcept override {
        *found = false;
        if (mysql_autocommit(db_, 0)) return fail(nullptr, "write", detail);
        // Stays null when the commit is what failed, which makes fail() read the connection's
        // error instead of a statement's.
        MYSQL_STMT *failed = nullptr;
        bool ok = true;
        for (size_t i = 0; i < n && ok; ++i) {
            const Change &c = changes[i];
            if (!execute(remove_, cfg_->remove, c.a)) {
                failed = remove_;
                ok = false;
            } else if (mysql_stmt_affected_rows(remove_) > 0) {
                *found = true;
            }
            if (ok && c.insert && !execute(insert_, cfg_->insert, c.a)) {
                failed = insert_;
                ok = false;
            }
        }
        if (ok) ok = mysql_commit(db_) == 0;
        int r = SASL_OK;
        if (!ok) {
            // Must come before the rollback, which is a command of its own and would replace the
            // error that fail() reads.
            r = fail(failed, "write", detail);
            mysql_rollback(db_);
        }
        // Back to autocommit on success and failure alike; otherwise later lookups would run
        // inside a transaction left open.
        mysql_autocommit(db_, 1);
        return r;
    }

    // Columns that do not fit the first buffers are fetched again whole.
    int list(ListFn *fn, void *ctx, char *detail) noexcept override {
        // Nothing is bound here, so the list query must not contain placeholders.
        if (mysql_stmt_execute(list_) != 0) return fail(list_, "listing", detail);
        char small[3][kPropertyMax];
        unsigned long len[3] = {};
        my_bool null[3] = {}, err[3] = {};
        MYSQL_BIND out[3];
        std::memset(out, 0, sizeof out);
        for (int i = 0; i < 3; ++i) {
            out[i].buffer_type = MYSQL_TYPE_BLOB;
            out[i].buffer = small[i];
            out[i].buffer_length = kPropertyMax;
            out[i].length = &len[i];
            out[i].is_null = &null[i];
            out[i].error = &err[i];
        }
        if (mysql_stmt_bind_result(list_, out)) return fail(list_, "listing", detail);
        int rc, stop = SASL_OK;
        // stop starts as SASL_OK, so at least one fetch runs and rc is set before it is read
        // below.
        while (stop == SASL_OK &&
               ((rc = mysql_stmt_fetch(list_)) == 0 || rc == MYSQL_DATA_TRUNCATED)) {
            char *big[3] = {};
            Bytes col[3];
            bool ok = true;
            for (unsigned i = 0; i < 3 && ok; ++i) {
                col[i] = {small[i], null[i] ? 0 : len[i]};
                // len holds the column's full length even when the data was cut. A column of 256
                // bytes is used from small; one of 300 gets a 300-byte buffer and is read again
                // from offset 0.
                if (null[i] || len[i] <= kPropertyMax) continue;
                big[i] = static_cast<char *>(utils_->malloc(len[i]));
                MYSQL_BIND one;
                std::memset(&one, 0, sizeof one);
                one.buffer_type = MYSQL_TYPE_BLOB;
                one.buffer = big[i];
                one.buffer_length = len[i];
                ok = big[i] && mysql_stmt_fetch_column(list_, &one, i, 0) == 0;
                col[i] = {big[i], len[i]};
            }
            stop = ok ? fn(ctx, col[0], col[1], col[2]) : SASL_NOMEM;
            // The large buffers last for one row only, so the callback must not keep pointers to
            // them.
            for (char *b : big)
                if (b) utils_->free(b);
        }
        mysql_stmt_free_result(list_);
        // Checked before rc: when the callback stops the listing, rc still belongs to a successful
        // fetch and would be mistaken for a fetch error below.
        if (stop != SASL_OK) return stop;
        if (rc != MYSQL_NO_DATA) return fail(list_, "listing", detail);
        return SASL_OK;
    }

  private:
    // Brings db_ from nothing to a usable session: handle, options, connection, session settings,
    // statements. A failure after the handle exists ends in disconnect(), so connected() is true
    // only if all steps worked.
    int connect_one(const char *host, unsigned port, char *detail) noexcept {
        db_ = mysql_init(nullptr);
        if (!db_) {
            set_detail(detail, "out of memory");
            return SASL_NOMEM;
        }
        unsigned ct = cfg_->connect_timeout, rt = cfg_->read_timeout, wt = cfg_->write_timeout;
        // Options count only if they are set before mysql_real_connect().
        mysql_options(db_, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
        mysql_options(db_, MYSQL_OPT_READ_TIMEOUT, &rt);
        mysql_options(db_, MYSQL_OPT_WRITE_TIMEOUT, &wt);
        // Options come from the store's settings only, never from option files.
        if (cfg_->tls) {
            my_bool yes = 1;
            mysql_ssl_set(db_, cfg_->tls_key, cfg_->tls_cert, cfg_->tls_ca, nullptr, nullptr);
            // Makes the connection fail when the server offers no TLS, instead of carrying on in
            // plain text.
            mysql_options(db_, MYSQL_OPT_SSL_ENFORCE, &yes);
            mysql_options(db_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
        }
        // The password is passed as a C string, so the stored bytes must end with a zero byte.
        if (!mysql_real_connect(db_, host, cfg_->user,
                                reinterpret_cast<const char *>(cfg_->password.data()),
                                cfg_->database, port, cfg_->socket, 0)) {
            // The message lives in the handle, so it is copied out before disconnect() closes it.
            set_detail(detail, "cannot reach MariaDB at %s: %s", where_, mysql_error(db_));
            disconnect();
            return SASL_FAIL;
        }
        // The chain stops at the first failure, which keeps that step's detail text.
        if (!session(detail) || !prepare(cfg_->select, &select_, detail) ||
            !prepare(cfg_->insert, &insert_, detail) || !prepare(cfg_->remove, &remove_, detail) ||
            !prepare(cfg_->list, &list_, detail)) {
            disconnect();
            return SASL_FAIL;
        }
        return SASL_OK;
    }

    // The session's settings.  Values too long for a column are refused,
    // never cut short (a cut name would match another user's).  A cluster
    // node must be ready (part of the primary component), and with
    // sql_sync_wait its reads wait until it has applied the cluster's writes.
    bool session(char *detail) noexcept {
        // CONCAT_WS skips NULL, so NULLIF avoids a leading comma: an empty mode becomes
        // 'STRICT_TRANS_TABLES', and 'ANSI' becomes 'ANSI,STRICT_TRANS_TABLES'.
        if (!query("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@sql_mode, ''), "
                   "'STRICT_TRANS_TABLES')",
                   detail))
            return false;
        char on[8] = "";
        // The backslash makes the underscore literal, as LIKE would otherwise match any character
        // there. A server without this variable returns no row, on stays empty, and the cluster
        // checks are skipped.
        if (!show("SHOW VARIABLES LIKE 'wsrep\\_on'", on, sizeof on, detail)) return false;
        if (std::strcmp(on, "ON") != 0) return true;  // cmp-ok: server status words
        char ready[8] = "";
        if (!show("SHOW STATUS LIKE 'wsrep\\_ready'", ready, sizeof ready, detail)) return false;
        if (std::strcmp(ready, "ON") != 0) {  // cmp-ok: server status words
            set_detail(detail, "cannot use MariaDB at %s: the cluster node is not ready", where_);
            return false;
        }
        return !cfg_->sync_wait || query("SET SESSION wsrep_sync_wait = 1", detail);
    }

    // Runs a query outside the prepared set and reads up to two integer columns of its first row.
    // No row, or a NULL column, gives 0 and is not an error; n of 0 is for statements that return
    // nothing.
    int numbers(const Query &q, const Args &a, long long *out, unsigned n,
                char *detail) noexcept override {
        for (unsigned i = 0; i < n; ++i) out[i] = 0;
        MYSQL_STMT *s = nullptr;
        if (!prepare(q, &s, detail)) {
            // prepare() leaves the statement in place when the server rejects the SQL, so its
            // error can be classified here before it is closed.
            if (s) {
                fail(s, "throttling counters", detail);
                mysql_stmt_close(s);
            }
            return SASL_FAIL;
        }
        int result = SASL_OK;
        if (!execute(s, q, a)) {
            result = fail(s, "throttling counters", detail);
        } else if (n) {
            MYSQL_BIND cols[2];
            my_bool nulls[2] = {0, 0};
            std::memset(cols, 0, sizeof cols);
            for (unsigned i = 0; i < n && i < 2; ++i) {
                cols[i].buffer_type = MYSQL_TYPE_LONGLONG;
                cols[i].buffer = &out[i];
                cols[i].is_null = &nulls[i];
            }
            // cols has room for two columns, so a larger n is refused before anything is bound.
            if (n > 2 || mysql_stmt_bind_result(s, cols)) {
                result = fail(s, "throttling counters", detail);
            } else {
                int rc = mysql_stmt_fetch(s);
                if (rc != 0 && rc != MYSQL_NO_DATA) result = fail(s, "throttling counters", detail);
                for (unsigned i = 0; i < n; ++i)
                    if (rc != 0 || nulls[i]) out[i] = 0;
                mysql_stmt_free_result(s);
            }
        }
        mysql_stmt_close(s);
        return result;
    }

    bool query(const char *sql, char *detail) noexcept {
        if (mysql_query(db_, sql) == 0) return true;
        set_detail(detail, "cannot use MariaDB at %s: %s", where_, mysql_error(db_));
        return false;
    }

    // The value column of a SHOW ... LIKE that names one variable ("" without a row).
    bool show(const char *sql, char *out, size_t size, char *detail) noexcept {
        if (!query(sql, detail)) return false;
        // The whole result is fetched and freed here, because the connection takes no further
        // command while a result is pending.
        MYSQL_RES *res = mysql_store_result(db_);
        if (!res) {
            set_detail(detail, "cannot use MariaDB at %s: %s", where_, mysql_error(db_));
            return false;
        }
        MYSQL_ROW row = mysql_fetch_row(res);
        if (row && mysql_num_fields(res) >= 2 && row[1]) std::snprintf(out, size, "%s", row[1]);
        mysql_free_result(res);
        return true;
    }

    // On a failed prepare *out may still hold a statement, which the caller has to close:
    // disconnect() does so for the four members, numbers() for its own.
    bool prepare(const Query &q, MYSQL_STMT **out, char *detail) noexcept {
        *out = mysql_stmt_init(db_);
        if (!*out) {
            set_detail(detail, "cannot prepare \"%s\": %s", q.sql, mysql_error(db_));
            return false;
        }
        if (mysql_stmt_prepare(*out, q.sql, std::strlen(q.sql)) != 0) {
            set_detail(detail, "cannot prepare \"%s\": %s", q.sql, mysql_stmt_error(*out));
            return false;
        }
        return true;
    }

    // Fills the question marks in the order compile_query() recorded them. For "%u ... %p ... %u"
    // the slots are user, property, user, so the user's bytes are bound twice. compile_query()
    // stops at kMaxParams, which keeps i inside both arrays.
    bool execute(MYSQL_STMT *s, const Query &q, const Args &a) noexcept {
        MYSQL_BIND in[kMaxParams];
        unsigned long lens[kMaxParams];
        std::memset(in, 0, sizeof in);
        for (unsigned i = 0; i < q.nslots; ++i) {
            const Bytes &b = a.v[q.slots[i]];
            lens[i] = b.n;
            in[i].buffer_type = MYSQL_TYPE_BLOB;
            // A null pointer is sent as an empty string, not as SQL NULL.
            in[i].buffer = const_cast<char *>(b.p ? b.p : "");
            in[i].buffer_length = b.n;
            in[i].length = &lens[i];
        }
        // The bindings point at lens and at the caller's bytes, which are read during execution,
        // so binding and executing belong in the same call.
        return mysql_stmt_bind_param(s, in) == 0 && mysql_stmt_execute(s) == 0;
    }

    // Reads the error from the statement, or from the connection if s is null, so it must run
    // before another call on that handle replaces the error. It returns SASL_FAIL in all cases;
    // the kind of failure is in fault_.
    int fail(MYSQL_STMT *s, const char *what, char *detail) noexcept {
        unsigned code = s ? mysql_stmt_errno(s) : mysql_errno(db_);
        const char *text = s ? mysql_stmt_error(s) : mysql_error(db_);
        fault_ = classify(code);
        if (fault_ == Fault::kLost)
            set_detail(detail, "cannot reach MariaDB at %s: %s", where_, text);
        else if (fault_ == Fault::kHost)
            set_detail(detail, "cannot use MariaDB at %s: %s", where_, text);
        else
            set_detail(detail, "%s failed: %s", what, text);
        return SASL_FAIL;
    }

    char *value() const noexcept { return reinterpret_cast<char *>(value_.data()); }

    const sasl_utils_t *utils_;
    const Config *cfg_;
    MYSQL *db_ = nullptr;
    MYSQL_STMT *select_ = nullptr, *insert_ = nullptr, *remove_ = nullptr, *list_ = nullptr;
    char *prop_ = nullptr;
    velkor::SecretBlock value_;      // a fetched value: a password or a secret
    char where_[kHostMax + 8] = "";  // "host:port" or the socket, for details
    // Not reset by a later success, so it has meaning only right after a failed call.
    Fault fault_ = Fault::kStatement;
};

// The object is built in memory from utils->malloc, so it must be ended by calling its destructor
// and utils->free, not by delete.
Backend *make(const sasl_utils_t *utils, const Config *cfg) noexcept {
    void *mem = utils->malloc(sizeof(MariaDb));
    return mem ? new (mem) MariaDb(utils, cfg) : nullptr;
}

constexpr BackendModule kModule = {kBackendInterface, sizeof(Config), make};

}  // namespace
}  // namespace sqlstore

// C linkage keeps the symbol name unmangled, so it can be looked up by name after the module is
// loaded.
extern "C" VELKOR_PLUGIN_EXPORT const sqlstore::BackendModule *velkor_sql_backend() noexcept {
    return &sqlstore::kModule;
}
