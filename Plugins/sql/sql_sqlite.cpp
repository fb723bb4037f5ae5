// SPDX-License-Identifier: MIT
// sql_sqlite.cpp -- the SQLite back end (module sql-sqlite.so): one
// database file, opened once, its statements prepared once and reset after
// each use.
#include <sqlite3.h>

#include <climits>
#include <initializer_list>
#include <new>

#include "common/mech_util.h"
#include "secrets/file_trust.h"
#include "sql_store.h"

namespace sqlstore {
namespace {

// Serves the store from a single SQLite file, stepping prepared statements and passing their rows
// to callbacks. connect() opens the file and prepares the data statements along with BEGIN, COMMIT
// and ROLLBACK; the other operations need it to have succeeded. bind() lends the caller's memory
// to a statement without copying, so that memory must stay valid until the statement has run. The
// connection is opened without SQLite's own mutex, so two threads must not use one object at the
// same time.
class Sqlite final : public Backend {
  public:
    explicit Sqlite(const Config *cfg) noexcept : cfg_(cfg) {}
    ~Sqlite() override { disconnect(); }

    int connect(unsigned, char *detail) noexcept override {
        disconnect();
        // Its rows decide who logs in: no one but its owners may be able to
        // change the file or put another in its place.
        char where[PATH_MAX];
        if (!velkor::trusted_file(cfg_->database, where)) {
            set_detail(detail, "refusing SQLite database %s: %s is writable by others",
                       cfg_->database, where);
            return SASL_FAIL;
        }
        // The file must exist: a missing file is a configuration fault, not
        // an empty store to create.
        int rc = sqlite3_open_v2(cfg_->database, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc == SQLITE_OK) {
            // Another process writing holds the lock for at most this long.
            sqlite3_busy_timeout(db_, static_cast<int>(cfg_->write_timeout * 1000));
            // Each step runs only if the one before it succeeded, so rc and SQLite's message
            // describe the first failure.
            rc = prepare(cfg_->select, &select_);
            if (rc == SQLITE_OK) rc = prepare(cfg_->insert, &insert_);
            if (rc == SQLITE_OK) rc = prepare(cfg_->remove, &remove_);
            if (rc == SQLITE_OK) rc = prepare(cfg_->list, &list_);
            // IMMEDIATE takes the write lock at the start, so waiting for another writer happens
            // here and not halfway through the changes.
            if (rc == SQLITE_OK) rc = prepare_text("BEGIN IMMEDIATE", &begin_);
            if (rc == SQLITE_OK) rc = prepare_text("COMMIT", &commit_);
            if (rc == SQLITE_OK) rc = prepare_text("ROLLBACK", &rollback_);
        }
        if (rc != SQLITE_OK) {
            // A failed open usually still leaves a handle with a message; without one, only the
            // code can be put into words. Both are read before disconnect() closes the handle.
            set_detail(detail, "cannot reach SQLite database %s: %s", cfg_->database,
                       db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
            disconnect();
            return SASL_FAIL;
        }
        return SASL_OK;
    }

    void disconnect() noexcept override {
        for (sqlite3_stmt **s :
             {&select_, &insert_, &remove_, &list_, &begin_, &commit_, &rollback_}) {
            // Finalizing a null statement does nothing, so this also cleans up after a connect()
            // that prepared only some of them.
            sqlite3_finalize(*s);
            *s = nullptr;
        }
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    bool connected() const noexcept override { return db_ != nullptr; }
    // A file does not go away like a server; every failure is reported as it is.
    Fault fault() const noexcept override { return Fault::kStatement; }

    int select(const Args &a, RowFn *row, void *ctx, char *detail) noexcept override {
        int rc = bind(select_, cfg_->select, a);
        // A failed bind skips the loop with its error code in rc and is reported below as a failed
        // lookup.
        while (rc == SQLITE_OK || rc == SQLITE_ROW) {
            rc = sqlite3_step(select_);
            if (rc != SQLITE_ROW) break;
            // Braces evaluate from left to right, so the blob is fetched before its length, and
            // the length belongs to that form. The pointers hold only until the next step, so the
            // callback must copy what it keeps.
            Bytes prop{static_cast<const char *>(sqlite3_column_blob(select_, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(select_, 0))};
            Bytes val{static_cast<const char *>(sqlite3_column_blob(select_, 1)),
                      static_cast<size_t>(sqlite3_column_bytes(select_, 1))};
            // An empty blob has no pointer either: only the type tells NULL.
            if (sqlite3_column_type(select_, 1) == SQLITE_NULL)
                val = Bytes{nullptr, 0};
            else if (!val.p)
                val = Bytes{"", 0};
            // A NULL or empty name has no pointer, and its row is left out.
            if (prop.p) row(ctx, prop, val);
        }
        int result = rc == SQLITE_DONE ? SASL_OK : SASL_FAIL;
        if (result != SASL_OK)
            set_detail(detail, "lookup in %s failed: %s", cfg_->database, sqlite3_errmsg(db_));
        // Resetting ends the read and its lock on the file; clearing then drops the pointers to
        // the caller's memory.
        sqlite3_reset(select_);
        sqlite3_clear_bindings(select_);
        return result;
    }

    int write(const Change *changes, size_t n, bool *found, char *detail) noexcept override {
        *found = false;
        // If BEGIN fails there is no transaction, so there is nothing to roll back.
        if (!run(begin_)) return fail(detail);
        bool ok = true;
        for (size_t i = 0; i < n && ok; ++i) {
            const Change &c = changes[i];
            ok = bind(remove_, cfg_->remove, c.a) == SQLITE_OK && run(remove_);
            // Has to be read before the insert, which would set the count to its own row and make
            // found true even when nothing was removed.
            if (ok && sqlite3_changes(db_) > 0) *found = true;
            if (ok && c.insert) ok = bind(insert_, cfg_->insert, c.a) == SQLITE_OK && run(insert_);
        }
        if (ok && run(commit_)) return SASL_OK;
        // The message is taken first because the rollback would replace it. The rollback also
        // covers a failed COMMIT, which can leave the transaction open.
        int r = fail(detail);
        run(rollback_);
        return r;
    }

    int list(ListFn *fn, void *ctx, char *detail) noexcept override {
        int rc, stop = SASL_OK;
        while (stop == SASL_OK && (rc = sqlite3_step(list_)) == SQLITE_ROW) {
            Bytes col[3];
            for (int i = 0; i < 3; ++i)
                col[i] = {static_cast<const char *>(sqlite3_column_blob(list_, i)),
                          static_cast<size_t>(sqlite3_column_bytes(list_, i))};
            // The columns point into SQLite's memory and are valid only until the next step.
            stop = fn(ctx, col[0], col[1], col[2]);
        }
        // The callback's own code comes first: after an early stop rc is still SQLITE_ROW, which
        // says nothing about success.
        int result = stop != SASL_OK ? stop : rc == SQLITE_DONE ? SASL_OK : SASL_FAIL;
        if (result == SASL_FAIL)
            set_detail(detail, "listing %s failed: %s", cfg_->database, sqlite3_errmsg(db_));
        // Needed after an early stop too, so that the lock is released and the next listing starts
        // at the first row.
        sqlite3_reset(list_);
        return result;
    }

    // Prepares, runs and discards a statement for one call. Numbers come from the first row;
    // without a row they are 0, and a NULL column also reads as 0. Further rows are stepped
    // through, because only SQLITE_DONE shows that the statement completed.
    int numbers(const Query &q, const Args &a, long long *out, unsigned n,
                char *detail) noexcept override {
        sqlite3_stmt *s = nullptr;
        int rc = sqlite3_prepare_v2(db_, q.sql, -1, &s, nullptr);
        if (rc == SQLITE_OK) rc = bind(s, q, a);
        if (rc == SQLITE_OK) rc = sqlite3_step(s);
        for (unsigned i = 0; i < n; ++i)
            out[i] = rc == SQLITE_ROW ? sqlite3_column_int64(s, static_cast<int>(i)) : 0;
        while (rc == SQLITE_ROW) rc = sqlite3_step(s);
        const int result = rc == SQLITE_DONE ? SASL_OK : SASL_FAIL;
        if (result != SASL_OK)
            set_detail(detail, "throttling counters in %s: %s", cfg_->database,
                       sqlite3_errmsg(db_));
        // The error text is read before this call; s is null if the prepare failed, which finalize
        // accepts.
        sqlite3_finalize(s);
        return result;
    }

  private:
    int prepare(const Query &q, sqlite3_stmt **out) noexcept { return prepare_text(q.sql, out); }
    // The persistent flag tells SQLite that the statement will be kept for long; numbers() goes
    // without it, as its statement lives for one call.
    int prepare_text(const char *sql, sqlite3_stmt **out) noexcept {
        return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr);
    }

    // Names are bound as text (they compare with text written by hand),
    // values as blobs (secrets hold any bytes).
    static int bind(sqlite3_stmt *s, const Query &q, const Args &a) noexcept {
        // SQLite counts parameters from 1, so slot 0 is bound to parameter 1. A null pointer is
        // bound as an empty text or blob, not as NULL.
        for (unsigned i = 0; i < q.nslots; ++i) {
            const Bytes &b = a.v[q.slots[i]];
            int rc = q.slots[i] == kValue
                         ? sqlite3_bind_blob64(s, static_cast<int>(i + 1), b.p ? b.p : "", b.n,
                                               SQLITE_STATIC)
                         : sqlite3_bind_text64(s, static_cast<int>(i + 1), b.p ? b.p : "", b.n,
                                               SQLITE_STATIC, SQLITE_UTF8);
            if (rc != SQLITE_OK) return rc;
        }
        return SQLITE_OK;
    }

    // Steps to the end, ignoring rows, and leaves the statement ready for reuse even after an
    // error. Only SQLITE_DONE counts as success, so a busy or failed step gives false.
    static bool run(sqlite3_stmt *s) noexcept {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return rc == SQLITE_DONE;
    }

    int fail(char *detail) noexcept {
        set_detail(detail, "write to %s failed: %s", cfg_->database, sqlite3_errmsg(db_));
        return SASL_FAIL;
    }

    const Config *cfg_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *select_ = nullptr, *insert_ = nullptr, *remove_ = nullptr, *list_ = nullptr;
    sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr, *rollback_ = nullptr;
};

// The memory comes from utils->malloc, so the object must be ended through its destructor and
// utils->free, not delete.
Backend *make(const sasl_utils_t *utils, const Config *cfg) noexcept {
    void *mem = utils->malloc(sizeof(Sqlite));
    return mem ? new (mem) Sqlite(cfg) : nullptr;
}

constexpr BackendModule kModule = {kBackendInterface, sizeof(Config), make};

}  // namespace
}  // namespace sqlstore

extern "C" VELKOR_PLUGIN_EXPORT const sqlstore::BackendModule *velkor_sql_backend() noexcept {
    return &sqlstore::kModule;
}
