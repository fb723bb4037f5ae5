// SPDX-License-Identifier: MIT
// The SQL property store: one lookup of two properties ("*userPassword"
// and "*kelsaslsecretPLAIN") of one user among 1,000, through the store on
// SQLite and on MariaDB, beside the same prepared query made directly with
// each client library (the floor) and beside the GDBM store; and lookups
// from 1, 2, 4 and 8 threads at once through one store on MariaDB (its
// pool of connections), for the scaling with threads.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <velkor/sasl.h>

#include "internal/server.h"
#include "internal/stores.h"
#include "sasldb/sasldb.h"
#include "sql/mariadb_server.h"
#include "support/support.h"

namespace {

using velkor_test::TempDir;

// Measures fetching two properties of one user from SQLite, MariaDB and GDBM stores holding the
// same thousand users, and the bare client-library queries for comparison. A store benchmark first
// fills g_options, then run_store builds a Server, which starts the library with those options,
// and times Server::lookup. The SQL databases are built on first use by mariadb() and
// sqlite_file() and shared by later benchmarks; the GDBM file is written through a Server of its
// own. The threaded benchmark keeps one Server and gives each thread its own connection.
constexpr int kUsers = 1000;
constexpr int kProbe = 417;
constexpr char kSelect[] =
    "SELECT property, value FROM sasl_props WHERE username = ? AND realm = ?";

std::string user_name(int i) { return "user" + std::to_string(i); }

// The option callback is given the address of this map, so a benchmark sets its options before it
// constructs a Server.
velkor_test::Options g_options;

TempDir &dir() {
    static TempDir d;
    return d;
}

// Started and filled by the first caller; later calls return the same server. Each INSERT adds two
// rows for one user, for example user417 with 'pw417' and a secret of 33 letters s.
sqltest::MariaDb &mariadb() {
    static std::unique_ptr<sqltest::MariaDb> m;
    if (!m) {
        m = std::make_unique<sqltest::MariaDb>();
        m->start_fresh();
        MYSQL *r = m->root();
        for (int i = 0; i < kUsers; ++i) {
            std::string q = "INSERT INTO velkor.sasl_props VALUES ('" + user_name(i) +
                            "', 'host.example', 'userPassword', 'pw" + std::to_string(i) +
                            "'), ('" + user_name(i) + "', 'host.example', 'kelsaslsecretPLAIN', " +
                            "REPEAT('s', 33))";
            mysql_query(r, q.c_str());
        }
        mysql_close(r);
    }
    return *m;
}

std::string sqlite_file() {
    static std::string path;
    if (path.empty()) {
        path = dir().file("store.db");
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        std::string schema =
            sqltest::read_file(std::string(VELKOR_SOURCE_DIR) + "/Plugins/sql/schema-sqlite.sql");
        sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr);
        // One transaction for all the inserts: without it SQLite would commit, and sync the file,
        // for each of the thousand statements.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kUsers; ++i) {
            std::string q = "INSERT INTO sasl_props VALUES ('" + user_name(i) +
                            "', 'host.example', 'userPassword', 'pw" + std::to_string(i) +
                            "'), ('" + user_name(i) +
                            "', 'host.example', 'kelsaslsecretPLAIN', zeroblob(33))";
            sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    return path;
}

// A server with the given store selected, and the two names requested.
struct Server {
    sasl_conn_t *conn = nullptr;
    bool ok = false;
    explicit Server(const char *store) {
        // The directory is shared by all Servers. The first creates it and its links; for later
        // ones mkdir and symlink fail because the names exist, and the results are ignored.
        std::string plugdir = dir().file("plugins");
        mkdir(plugdir.c_str(), 0700);
        for (const char *p : {"sql", "sasldb"}) {
            std::string link = plugdir + "/lib" + p + ".so";
            symlink((std::string(VELKOR_PLUGIN_DIR) + "/lib" + p + ".so").c_str(), link.c_str());
        }
        setenv("SASL_PATH", plugdir.c_str(), 1);
        g_options["auxprop_plugin"] = store;
        static const sasl_callback_t callbacks[] = {velkor_test::getopt_from(&g_options),
                                                    {SASL_CB_LIST_END, nullptr, nullptr}};
        ok = sasl_server_init(callbacks, "sqlbench") == SASL_OK &&
             sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0,
                             &conn) == SASL_OK;
        static const char *names[] = {"*userPassword", "*kelsaslsecretPLAIN", nullptr};
        ok = ok && sasl_auxprop_request(conn, names) == SASL_OK;
    }
    ~Server() {
        sasl_dispose(&conn);
        sasl_done();
    }
    // One lookup; true when both properties came back.
    bool lookup(const std::string &user) {
        propctx *ctx = sasl_auxprop_getctx(conn);
        // Drops the values of the previous lookup but keeps the requested names (the 0). Otherwise
        // old values could make a lookup that found nothing look successful.
        prop_clear(ctx, 0);
        _sasl_auxprop_lookup(server_conn(conn)->sparams(), 0, user.c_str(),
                             static_cast<unsigned>(user.size()));
        // prop_get lists the properties in the order they were requested: [0] is the password, [1]
        // the secret, and values is null for one not found.
        const propval *v = prop_get(ctx);
        return v[0].values && v[1].values;
    }
};

void run_store(benchmark::State &state, const char *store) {
    Server s(store);
    std::string user = user_name(kProbe);
    // An untimed lookup proves that the store returns both properties; the timed loop does not
    // check its results.
    if (!s.ok || !s.lookup(user)) {
        state.SkipWithError("lookup failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(s.lookup(user));
}

void BM_SqlStore_Sqlite(benchmark::State &state) {
    g_options = {{"sql_engine", "sqlite"}, {"sql_database", sqlite_file()}};
    run_store(state, "sql");
}

void BM_Floor_Sqlite(benchmark::State &state) {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(sqlite_file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v3(db, kSelect, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    std::string user = user_name(kProbe);
    char out[2][8192];
    for (auto _ : state) {
        sqlite3_bind_text(s, 1, user.data(), static_cast<int>(user.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, "host.example", 12, SQLITE_STATIC);
        int n = 0;
        // The step comes before the n test, so after two rows a third step runs and returns
        // SQLITE_DONE, completing the query. Each blob is copied out because the next step
        // invalidates its pointer.
        while (sqlite3_step(s) == SQLITE_ROW && n < 2) {
            std::memcpy(out[n++], sqlite3_column_blob(s, 1),
                        static_cast<size_t>(sqlite3_column_bytes(s, 1)));
        }
        // A statement must be reset before values can be bound again on the next pass.
        sqlite3_reset(s);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// Replaces the whole map, so options of an earlier benchmark are gone and extra ones, such as
// sql_pool_size, must be added afterwards.
void mariadb_options() {
    sqltest::MariaDb &m = mariadb();
    g_options = {{"sql_engine", "mariadb"},
                 {"sql_database", "velkor"},
                 {"sql_hostnames", "127.0.0.1:" + std::to_string(m.port())},
                 {"sql_user", sqltest::MariaDb::kUser},
                 {"sql_passwd_file", m.password_file()}};
}

void BM_SqlStore_MariaDb(benchmark::State &state) {
    mariadb_options();
    run_store(state, "sql");
}

void BM_Floor_MariaDb(benchmark::State &state) {
    sqltest::MariaDb &m = mariadb();
    MYSQL *db = mysql_init(nullptr);
    if (!mysql_real_connect(db, "127.0.0.1", sqltest::MariaDb::kUser, sqltest::MariaDb::kPassword,
                            "velkor", static_cast<unsigned>(m.port()), nullptr, 0)) {
        state.SkipWithError(mysql_error(db));
        mysql_close(db);
        return;
    }
    MYSQL_STMT *s = mysql_stmt_init(db);
    mysql_stmt_prepare(s, kSelect, std::strlen(kSelect));
    std::string user = user_name(kProbe);
    static char realm[] = "host.example";
    // Lengths in bytes, as the values are bound as blobs: 7 for user417 and 12 for the realm.
    unsigned long lens[2] = {user.size(), 12};
    MYSQL_BIND in[2]{};
    for (int i = 0; i < 2; ++i) {
        in[i].buffer_type = MYSQL_TYPE_BLOB;
        in[i].length = &lens[i];
    }
    in[0].buffer = user.data();
    in[1].buffer = realm;
    char prop[256], val[8192];
    unsigned long plen = 0, vlen = 0;
    MYSQL_BIND out[2]{};
    out[0].buffer_type = out[1].buffer_type = MYSQL_TYPE_BLOB;
    out[0].buffer = prop;
    out[0].buffer_length = sizeof prop;
    out[0].length = &plen;
    out[1].buffer = val;
    out[1].buffer_length = sizeof val;
    out[1].length = &vlen;
    for (auto _ : state) {
        mysql_stmt_bind_param(s, in);
        mysql_stmt_execute(s);
        mysql_stmt_bind_result(s, out);
        int n = 0;
        while (mysql_stmt_fetch(s) == 0) ++n;
        // Releases the result so that the statement can be executed again on the next pass.
        mysql_stmt_free_result(s);
        benchmark::DoNotOptimize(n);
    }
    mysql_stmt_close(s);
    mysql_close(db);
}

void BM_GdbmStore(benchmark::State &state) {
    g_options = {{"sasldb_path", dir().file("sasl.db")}};
    {
        // The inner block ends this Server, and with it the library, before run_store starts
        // another one on the filled file.
        Server s("sasldb");
        const sasl_utils_t *utils = server_conn(s.conn)->sparams()->utils;
        for (int i = 0; i < kUsers; ++i) {
            std::string pw = "pw" + std::to_string(i);
            _sasldb_putdata(utils, s.conn, user_name(i).c_str(), "host.example", "userPassword",
                            pw.data(), pw.size());
            _sasldb_putdata(utils, s.conn, user_name(i).c_str(), "host.example",
                            "kelsaslsecretPLAIN", std::string(33, 's').data(), 33);
        }
    }
    run_store(state, "sasldb");
}

// Lookups from state.threads() threads, each on its own connection of one
// server (made once, kept for every run) whose store has a pool of 8.
void BM_SqlStore_MariaDb_Threads(benchmark::State &state) {
    static std::unique_ptr<Server> shared;
    static sasl_conn_t *conns[8] = {};
    static std::mutex make;
    // Thread 0 does this before its timing loop. The framework holds the threads at the loop's
    // start until all have arrived, so the others see shared filled in once they are inside, and
    // must not use it earlier.
    if (state.thread_index() == 0 && !shared) {
        mariadb_options();
        g_options["sql_pool_size"] = "8";
        shared = std::make_unique<Server>("sql");
    }
    std::string user = user_name(kProbe);
    // One slot per thread index, so no two threads use a connection at once; the 8 slots match the
    // largest thread count registered. Connections are kept and reused by later runs.
    sasl_conn_t *&conn = conns[state.thread_index()];
    bool ok = true;
    for (auto _ : state) {
        // Made inside the loop because shared is certain to exist only past the starting barrier.
        // A thread's first pass can thus include this setup, and the lock lets one thread at a
        // time create its connection.
        if (!conn) {
            std::lock_guard<std::mutex> hold(make);
            static const char *names[] = {"*userPassword", "*kelsaslsecretPLAIN", nullptr};
            if (!shared->ok ||
                sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0,
                                &conn) != SASL_OK ||
                sasl_auxprop_request(conn, names) != SASL_OK) {
                ok = false;
                break;
            }
        }
        propctx *ctx = sasl_auxprop_getctx(conn);
        prop_clear(ctx, 0);
        _sasl_auxprop_lookup(server_conn(conn)->sparams(), 0, user.c_str(),
                             static_cast<unsigned>(user.size()));
        const propval *v = prop_get(ctx);
        ok = ok && v[0].values && v[1].values;
    }
    if (!ok) state.SkipWithError("lookup failed");
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Floor_Sqlite);
BENCHMARK(BM_SqlStore_Sqlite);
BENCHMARK(BM_Floor_MariaDb);
BENCHMARK(BM_SqlStore_MariaDb);
BENCHMARK(BM_GdbmStore);
// Last: its server stays up to the end of the program.
BENCHMARK(BM_SqlStore_MariaDb_Threads)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
