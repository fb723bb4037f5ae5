// SPDX-License-Identifier: MIT
// db_gdbm.cpp -- the user database over GDBM: record keys, one-record reads,
// writes and deletions, the password as a secret, and the key walk.
#include "sasldb.h"
#include "paths/default_paths.h"
#include "secrets/file_trust.h"
#include "secrets/lazy_library.h"
#include "secrets/secrets.h"

#include <fcntl.h>
#include <gdbm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

std::atomic<bool> sasldb_checked{false};

struct sasldb_handle_s {
    GDBM_FILE db;
    datum last;  // key returned last; GDBM's memory, released with free()
    bool first;  // no key read yet
};

namespace {

// libgdbm, opened by the first open of a database file that exists: a
// process that never reads or writes one does not map it.
const char *const kGdbmSymbols[] = {
    "gdbm_fd_open", "gdbm_setopt", "gdbm_strerror", "gdbm_fetch",   "gdbm_store",
    "gdbm_delete",  "gdbm_close",  "gdbm_firstkey", "gdbm_nextkey", "gdbm_errno_location"};
void *g_gdbm_slots[10];
velkor::LazyLibrary g_gdbm = {VELKOR_GDBM_SONAME, kGdbmSymbols, g_gdbm_slots, 10, 0};

template <typename F>
F *gdbm_slot(int i) noexcept {
    return reinterpret_cast<F *>(g_gdbm_slots[i]);
}
// The routines, valid once library_ready(g_gdbm) said so (a database is open).
GDBM_FILE db_fd_open(int fd, const char *name, int block, int flags,
                     void (*fatal)(const char *)) noexcept {
    return gdbm_slot<decltype(gdbm_fd_open)>(0)(fd, name, block, flags, fatal);
}
int db_setopt(GDBM_FILE db, int option, void *value, int size) noexcept {
    return gdbm_slot<decltype(gdbm_setopt)>(1)(db, option, value, size);
}
const char *db_strerror(gdbm_error err) noexcept {
    return gdbm_slot<decltype(gdbm_strerror)>(2)(err);
}
datum db_fetch(GDBM_FILE db, datum key) noexcept {
    return gdbm_slot<decltype(gdbm_fetch)>(3)(db, key);
}
int db_store(GDBM_FILE db, datum key, datum value, int flag) noexcept {
    return gdbm_slot<decltype(gdbm_store)>(4)(db, key, value, flag);
}
int db_delete(GDBM_FILE db, datum key) noexcept {
    return gdbm_slot<decltype(gdbm_delete)>(5)(db, key);
}
int db_close(GDBM_FILE db) noexcept { return gdbm_slot<decltype(gdbm_close)>(6)(db); }
datum db_firstkey(GDBM_FILE db) noexcept { return gdbm_slot<decltype(gdbm_firstkey)>(7)(db); }
datum db_nextkey(GDBM_FILE db, datum key) noexcept {
    return gdbm_slot<decltype(gdbm_nextkey)>(8)(db, key);
}
gdbm_error db_errno() noexcept { return *gdbm_slot<decltype(gdbm_errno_location)>(9)(); }

constexpr size_t kPathBufSize = 256;
constexpr size_t kSecretBufSize = 8192;
// Keys up to this size are built on the stack by the lookup's reads.
constexpr size_t kLocalKeySize = 512;
static_assert(sizeof(sasldb_reader{}.path_buf) == kPathBufSize);

// Zero memory that held a value read from or written to the database.
void wipe(void *p, size_t n) noexcept { velkor::secure_wipe(p, n); }

// Release a value GDBM handed back, wiping it first (it may be a secret).
void release_datum(datum &d) noexcept {
    if (d.dptr) {
        wipe(d.dptr, d.dsize > 0 ? static_cast<size_t>(d.dsize) : 0);
        std::free(d.dptr);
    }
    d.dptr = nullptr;
    d.dsize = 0;
}

// Where the database lives: the "sasldb_path" option of the context when it
// has a non-empty value, else $ETC (or the build's sysconfdir when it is
// unset) + "/Quillbox/sasl.db" composed in buf (the suffix alone when the
// two exceed 254 characters).
const char *db_path(const sasl_utils_t *utils, sasl_conn_t *context,
                    char (&buf)[kPathBufSize]) noexcept {
    sasl_getopt_t *getopt = nullptr;
    void *getopt_context = nullptr;
    if (context) {
        sasl_callback_ft proc = nullptr;
        if (utils->getcallback &&
            utils->getcallback(context, SASL_CB_GETOPT, &proc, &getopt_context) == SASL_OK)
            getopt = reinterpret_cast<sasl_getopt_t *>(proc);
    } else {
        // No connection: the table's own lookup (the global one includes the
        // side's global option callbacks).
        getopt = utils->getopt;
        getopt_context = utils->getopt_context;
    }
    if (getopt) {
        const char *value = nullptr;
        unsigned len = 0;
        if (getopt(getopt_context, nullptr, "sasldb_path", &value, &len) == SASL_OK && value &&
            *value) {
            return value;
        }
    }
    // $ETC (not read by a set-user-id program), else the build's sysconfdir.
    return velkor::etc_path(buf, SASLDB_DEFAULT_SUFFIX);
}

// Longest time an open waits for another process's lock (a writer holds
// it while it stores; readers hold it while they read one lookup's records).
constexpr long kLockWaitUs = 3000000;
// Pauses between attempts, doubling up to 2 ms.  The lock is free only in
// short gaps while a tool writes record after record: an open that looked
// only every 50 ms could miss every gap for the whole wait.  A failed
// attempt costs a few microseconds, so even the shortest pause keeps the
// wait cheap.
constexpr long kFirstPauseUs = 50;
constexpr long kLongestPauseUs = 2000;

long monotonic_us() noexcept {
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000000L + ts.tv_nsec / 1000;
}

// Sleeps *pause_us, then doubles it up to the longest pause.
void lock_backoff(long *pause_us) noexcept {
    struct timespec ts = {0, *pause_us * 1000L};
    nanosleep(&ts, nullptr);
    if (*pause_us < kLongestPauseUs) *pause_us = std::min(*pause_us * 2, kLongestPauseUs);
}

// One database left readable by others is worth a warning, once per process.
std::atomic<bool> g_warned_readable{false};

// Why the last open failed, for the detail text.
struct OpenFailure {
    const char *reason = nullptr;  // static text, or none (then gdbm_errno/errno tell)
    int gdbm_err = 0;
    int sys_err = 0;
    char open_directory[PATH_MAX];  // a directory others may write to ("" for none)
};

// GDBM keeps a copy of the last record it read from each bucket in its
// cache, and frees it unwiped at close.  A reader's cache is cut to the
// fewest buckets GDBM allows, so that it holds the fewest records (a
// password, perhaps) until the close that follows the lookup.
void keep_fewest_copies(GDBM_FILE db) noexcept {
    int automatic = 0;
    size_t buckets = 1;
    (void)db_setopt(db, GDBM_SETCACHEAUTO, &automatic, sizeof automatic);
    (void)db_setopt(db, GDBM_SETCACHESIZE, &buckets, sizeof buckets);
}

// Opens the database for GDBM (GDBM_READER or GDBM_WRCREAT).  Only a
// regular file is a database: a FIFO or a device would block the open or
// the first read, so the file is opened without waiting and checked before
// GDBM reads from it.  A file anyone may write to, or one in a directory
// anyone may write to (the link's target's too), is refused; one anyone may
// read is used with a warning (once).  Writers never follow a symbolic
// link.  While another process holds the lock the open is retried for a
// bounded time.  Failures give none and fill *failure.
GDBM_FILE open_db(const sasl_utils_t *utils, sasl_conn_t *conn, const char *path, int mode,
                  OpenFailure *failure) noexcept {
    failure->reason = nullptr;
    failure->gdbm_err = failure->sys_err = 0;
    failure->open_directory[0] = '\0';
    // Whoever may write to the directory may put another database in the
    // file's place (or create it first).  The file itself is judged below,
    // on the descriptor that is read.
    if (!velkor::trusted_file(path, failure->open_directory)) {
        struct stat st;
        if (::stat(failure->open_directory, &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
        failure->open_directory[0] = '\0';
    }
    int flags = (mode == GDBM_READER ? O_RDONLY : O_RDWR | O_CREAT | O_NOFOLLOW) | O_NONBLOCK |
                O_NOCTTY | O_CLOEXEC;
    long deadline_us = 0;  // set at the first attempt that finds the lock taken
    long pause_us = kFirstPauseUs;
    for (;;) {
        int fd = ::open(path, flags, 0600);
        if (fd < 0) {
            failure->sys_err = errno;
            failure->reason = errno == ELOOP ? "it is a symbolic link" : nullptr;
            return nullptr;
        }
        struct stat st;
        const char *refused = nullptr;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            refused = "it is not a regular file";
        } else if (st.st_mode & S_IWOTH) {
            refused = "it is writable by others";
        } else if (mode != GDBM_READER) {
            // Reads of a regular file never wait, with or without the flag;
            // a writer drops it all the same.
            int fl = fcntl(fd, F_GETFL);
            if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) refused = "it cannot be read";
        }
        // libgdbm is opened only for a file there is to read.
        if (!refused && !library_ready(g_gdbm)) refused = "libgdbm could not be loaded";
        if (refused) {
            ::close(fd);
            failure->reason = refused;
            return nullptr;
        }
        if ((st.st_mode & S_IROTH) && !g_warned_readable.exchange(true) && utils->log)
            utils->log(conn, SASL_LOG_WARN, "user database %s is readable by others", path);
        // GDBM closes the descriptor itself when it cannot use it.  A reader
        // reads the few blocks one lookup needs instead of mapping the file:
        // setting up and tearing down the map cost more than the reads.  The
        // shared lock keeps a writer out either way.
        const int extra = mode == GDBM_READER ? GDBM_NOMMAP : 0;
        GDBM_FILE db = db_fd_open(fd, path, 0, mode | extra | GDBM_CLOERROR, nullptr);
        if (db && mode == GDBM_READER) keep_fewest_copies(db);
        if (db) return db;
        const int err = db_errno();
        const bool locked = err == GDBM_CANT_BE_READER || err == GDBM_CANT_BE_WRITER;
        if (locked && deadline_us == 0) deadline_us = monotonic_us() + kLockWaitUs;
        if (!locked || monotonic_us() >= deadline_us) {
            failure->gdbm_err = err;
            failure->reason = locked ? "another process holds its lock" : nullptr;
            return nullptr;
        }
        lock_backoff(&pause_us);
    }
}

// Detail text of a failed open: "Could not open <path>[ for write]:
// gdbm_errno=<n>", followed by the reason in words.
void report_open_failure(const sasl_utils_t *utils, sasl_conn_t *conn, const char *path, bool write,
                         const OpenFailure &f) noexcept {
    if (!utils->seterror) return;
    const char *what = write ? " for write" : "";
    const int err = f.gdbm_err ? f.gdbm_err : static_cast<int>(GDBM_FILE_OPEN_ERROR);
    if (f.open_directory[0]) {
        utils->seterror(conn, 0,
                        "Could not open %s%s: gdbm_errno=%d (cannot open the user database: its "
                        "directory %s is writable by others)",
                        path, what, err, f.open_directory);
        return;
    }
    const char *reason = f.reason     ? f.reason
                         : f.gdbm_err ? db_strerror(f.gdbm_err)
                                      : strerrordesc_np(f.sys_err);
    utils->seterror(conn, 0,
                    "Could not open %s%s: gdbm_errno=%d (cannot open the user database: %s)", path,
                    what, err, reason);
}

}  // namespace

// Report helpers: the table's slots may be empty in a hand-made table.
#define DB_SETERROR(utils, conn, flags, ...)                                    \
    do {                                                                        \
        if ((utils)->seterror) (utils)->seterror((conn), (flags), __VA_ARGS__); \
    } while (0)
#define DB_LOG(utils, conn, level, ...)                               \
    do {                                                              \
        if ((utils)->log) (utils)->log((conn), (level), __VA_ARGS__); \
    } while (0)

namespace {

// Approves the database at path through the verify-file callback (see
// _sasl_check_db).
int check_path(const sasl_utils_t *utils, sasl_conn_t *context, const char *path) noexcept {
    sasl_callback_ft proc = nullptr;
    void *proc_context = nullptr;
    // Asked through the connection, so the application's own file check (its
    // connection's or its global one) can refuse the database; without a
    // connection only the built-in check answers.
    int ret = utils->getcallback
                  ? utils->getcallback(context, SASL_CB_VERIFYFILE, &proc, &proc_context)
                  : SASL_FAIL;
    if (ret == SASL_OK && !proc) ret = SASL_FAIL;
    if (ret != SASL_OK) {
        DB_SETERROR(utils, context, 0, "No verifyfile callback");
        return ret;
    }
    ret = reinterpret_cast<sasl_verifyfile_t *>(proc)(proc_context, path, SASL_VRFY_PASSWD);
    if (ret == SASL_OK) sasldb_checked = true;
    if (ret == SASL_OK || ret == SASL_CONTINUE) return SASL_OK;
    DB_SETERROR(utils, context, 0, "Verifyfile failed");
    return ret;
}

// Opens the reader's database at reader->path.
int open_reader_at(const sasl_utils_t *utils, sasl_conn_t *context,
                   sasldb_reader *reader) noexcept {
    OpenFailure failure;
    GDBM_FILE db = open_db(utils, context, reader->path, GDBM_READER, &failure);
    if (!db) {
        reader->absent = failure.sys_err == ENOENT;
        report_open_failure(utils, context, reader->path, false, failure);
        return SASL_FAIL;
    }
    reader->db = db;
    return SASL_OK;
}

}  // namespace

int _sasl_check_db(const sasl_utils_t *utils, sasl_conn_t *context) noexcept {
    if (!utils) return SASL_BADPARAM;
    char buf[kPathBufSize];
    return check_path(utils, context, db_path(utils, context, buf));
}

namespace {

// The parts of a record key and its length.
struct KeyParts {
    KeyParts(const char *u, const char *r, const char *p) noexcept
        : user(u),
          realm(r),
          prop(p),
          ulen(std::strlen(u)),
          rlen(std::strlen(r)),
          plen(std::strlen(p)) {}
    size_t size() const noexcept { return ulen + rlen + plen + 2; }
    // Lays the key out at k, which holds size() bytes.
    void write(char *k) const noexcept {
        std::memcpy(k, user, ulen);
        k[ulen] = '\0';
        std::memcpy(k + ulen + 1, realm, rlen);
        k[ulen + 1 + rlen] = '\0';
        std::memcpy(k + ulen + rlen + 2, prop, plen);
    }
    const char *user, *realm, *prop;
    size_t ulen, rlen, plen;
};

}  // namespace

int _sasldb_alloc_key(const sasl_utils_t *utils, const char *user, const char *realm,
                      const char *propName, char **key, size_t *key_len) noexcept {
    if (!utils || !utils->malloc || !user || !realm || !propName || !key || !key_len)
        return SASL_BADPARAM;
    const KeyParts parts(user, realm, propName);
    char *k = static_cast<char *>(utils->malloc(parts.size()));
    if (!k) return SASL_NOMEM;
    parts.write(k);
    *key = k;
    *key_len = parts.size();
    return SASL_OK;
}

int _sasldb_parse_key(const char *key, size_t key_len, char *user, size_t max_user, char *realm,
                      size_t max_realm, char *propName, size_t max_propname) noexcept {
    if (!key || key_len == 0) return SASL_BADPARAM;
    if ((user && max_user == 0) || (realm && max_realm == 0) || (propName && max_propname == 0))
        return SASL_BADPARAM;

    size_t seps[2] = {0, 0};
    unsigned nuls = 0;
    for (size_t i = 0; i < key_len; ++i) {
        if (key[i] != '\0') continue;
        if (nuls < 2) seps[nuls] = i;
        ++nuls;
    }
    if (nuls != 2) return SASL_BADPARAM;

    struct Part {
        const char *src;
        size_t len;
        char *dst;
        size_t max;
    } parts[3] = {
        {key, seps[0], user, max_user},
        {key + seps[0] + 1, seps[1] - seps[0] - 1, realm, max_realm},
        {key + seps[1] + 1, key_len - seps[1] - 1, propName, max_propname},
    };
    for (const Part &p : parts) {
        if (!p.dst) continue;
        if (p.len >= p.max) return SASL_BUFOVER;
        std::memcpy(p.dst, p.src, p.len);
        p.dst[p.len] = '\0';
    }
    return SASL_OK;
}

int velkor::sasldb_open_reader(const sasl_utils_t *utils, sasl_conn_t *context,
                               sasldb_reader *reader) noexcept {
    if (!utils || !reader) return SASL_BADPARAM;
    reader->db = nullptr;
    reader->absent = false;
    if (!sasldb_checked) {
        DB_SETERROR(utils, context, 0, "Database not checked");
        return SASL_FAIL;
    }
    reader->path = db_path(utils, context, reader->path_buf);
    return open_reader_at(utils, context, reader);
}

int velkor::sasldb_check_open_reader(const sasl_utils_t *utils, sasl_conn_t *context,
                                     sasldb_reader *reader) noexcept {
    if (!utils || !reader) return SASL_BADPARAM;
    reader->db = nullptr;
    reader->absent = false;
    reader->path = db_path(utils, context, reader->path_buf);
    int ret = check_path(utils, context, reader->path);
    if (ret != SASL_OK) return ret;
    // An undecided file check (SASL_CONTINUE) approves nothing by itself.
    if (!sasldb_checked) {
        DB_SETERROR(utils, context, 0, "Database not checked");
        return SASL_FAIL;
    }
    return open_reader_at(utils, context, reader);
}

namespace {

// The arguments of a read: SASL_OK, or SASL_BADPARAM (with the detail text
// when there is a table to record it).
int read_args(const sasl_utils_t *utils, sasl_conn_t *context, bool have_db, const char *user,
              const char *realm, const char *propName, const char *out, size_t max_out) noexcept {
    if (!utils) return SASL_BADPARAM;
    if (have_db && user && realm && propName && out && max_out != 0) return SASL_OK;
    DB_SETERROR(utils, context, 0, "Bad parameter in db_gdbm: _sasldb_getdata");
    return SASL_BADPARAM;
}

// The record key of a read, or a result code with the detail text set.
int read_key(const sasl_utils_t *utils, sasl_conn_t *context, const char *user, const char *realm,
             const char *propName, char **key, size_t *key_len) noexcept {
    int ret = _sasldb_alloc_key(utils, user, realm, propName, key, key_len);
    if (ret != SASL_OK) {
        DB_SETERROR(utils, context, 0, "Could not allocate key in _sasldb_getdata");
        return ret;
    }
    if (*key_len > INT_MAX) {
        utils->free(*key);
        *key = nullptr;
        DB_SETERROR(utils, context, 0, "Bad parameter in db_gdbm: _sasldb_getdata");
        return SASL_BADPARAM;
    }
    return SASL_OK;
}

// Fetches one record from the open reader into *value (GDBM's memory: the
// caller releases it with release_datum) when it is shorter than max_out
// bytes.  Results and texts are those of a read into a buffer of max_out
// bytes.
int fetch_datum(const sasl_utils_t *utils, sasl_conn_t *context, const sasldb_reader &reader,
                char *key, size_t key_len, const char *user, const char *realm,
                const char *propName, size_t max_out, datum *value) noexcept {
    datum dkey{key, static_cast<int>(key_len)};
    *value = db_fetch(static_cast<GDBM_FILE>(reader.db), dkey);
    const int err = db_errno();
    if (!value->dptr) {
        if (err == GDBM_ITEM_NOT_FOUND) {
            DB_SETERROR(utils, context, SASL_NOLOG, "user: %s@%s property: %s not found in %s",
                        user, realm, propName, reader.path);
            return SASL_NOUSER;
        }
        DB_SETERROR(utils, context, 0, "Couldn't fetch entry from %s: gdbm_errno=%d", reader.path,
                    err);
        return SASL_FAIL;
    }
    if (value->dsize < 0 || static_cast<size_t>(value->dsize) >= max_out) {
        release_datum(*value);
        DB_SETERROR(utils, context, 0, "buffer overflow");
        return SASL_BUFOVER;
    }
    return SASL_OK;
}

// Fetches one record from the open reader into out (NUL-terminated); frees
// the key.
int fetch(const sasl_utils_t *utils, sasl_conn_t *context, const sasldb_reader &reader, char *key,
          size_t key_len, const char *user, const char *realm, const char *propName, char *out,
          size_t max_out, size_t *out_len) noexcept {
    datum value;
    int ret =
        fetch_datum(utils, context, reader, key, key_len, user, realm, propName, max_out, &value);
    utils->free(key);
    if (ret != SASL_OK) return ret;
    const size_t len = static_cast<size_t>(value.dsize);
    if (out_len) *out_len = len;
    std::memcpy(out, value.dptr, len);
    out[len] = '\0';
    release_datum(value);
    return SASL_OK;
}

}  // namespace

int velkor::sasldb_read(const sasl_utils_t *utils, sasl_conn_t *context, sasldb_reader *reader,
                        const char *user, const char *realm, const char *propName, char *out,
                        size_t max_out, size_t *out_len) noexcept {
    char *key = nullptr;
    size_t key_len = 0;
    int ret = read_args(utils, context, reader && reader->db, user, realm, propName, out, max_out);
    if (ret == SASL_OK) ret = read_key(utils, context, user, realm, propName, &key, &key_len);
    if (ret != SASL_OK) return ret;
    return fetch(utils, context, *reader, key, key_len, user, realm, propName, out, max_out,
                 out_len);
}

int velkor::sasldb_read_value(const sasl_utils_t *utils, sasl_conn_t *context,
                              sasldb_reader *reader, const char *user, const char *realm,
                              const char *propName, size_t max_out, sasldb_value_fn use,
                              void *arg) noexcept {
    int ret =
        read_args(utils, context, reader && reader->db && use, user, realm, propName, "", max_out);
    if (ret != SASL_OK) return ret;
    // A lookup reads several records: the key lives on the stack when it fits.
    char local[kLocalKeySize];
    char *key = local;
    size_t key_len = 0;
    const KeyParts parts(user, realm, propName);
    if (parts.size() <= sizeof local) {
        parts.write(local);
        key_len = parts.size();
    } else {
        ret = read_key(utils, context, user, realm, propName, &key, &key_len);
        if (ret != SASL_OK) return ret;
    }
    datum value;
    ret =
        fetch_datum(utils, context, *reader, key, key_len, user, realm, propName, max_out, &value);
    if (key != local) utils->free(key);
    if (ret != SASL_OK) return ret;
    use(arg, value.dptr, static_cast<size_t>(value.dsize));
    release_datum(value);
    return SASL_OK;
}

void velkor::sasldb_close_reader(sasldb_reader *reader) noexcept {
    if (!reader || !reader->db) return;
    db_close(static_cast<GDBM_FILE>(reader->db));
    reader->db = nullptr;
}

int _sasldb_getdata(const sasl_utils_t *utils, sasl_conn_t *context, const char *user,
                    const char *realm, const char *propName, char *out, size_t max_out,
                    size_t *out_len) noexcept {
    int ret = read_args(utils, context, true, user, realm, propName, out, max_out);
    if (ret != SASL_OK) return ret;
    if (!sasldb_checked) {
        DB_SETERROR(utils, context, 0, "Database not checked");
        return SASL_FAIL;
    }
    char *key = nullptr;
    size_t key_len = 0;
    ret = read_key(utils, context, user, realm, propName, &key, &key_len);
    if (ret != SASL_OK) return ret;
    sasldb_reader reader;
    ret = velkor::sasldb_open_reader(utils, context, &reader);
    if (ret != SASL_OK) {
        utils->free(key);
        return ret;
    }
    ret = fetch(utils, context, reader, key, key_len, user, realm, propName, out, max_out, out_len);
    velkor::sasldb_close_reader(&reader);
    return ret;
}

int _sasldb_putdata(const sasl_utils_t *utils, sasl_conn_t *context, const char *user,
                    const char *realm, const char *propName, const char *data,
                    size_t data_len) noexcept {
    if (!utils) return SASL_BADPARAM;
    if (!user || !realm || !propName) {
        DB_SETERROR(utils, context, 0, "Bad parameter in db_gdbm: _sasldb_putdata");
        return SASL_BADPARAM;
    }
    if (data && data_len == 0) data_len = std::strlen(data);

    char *key = nullptr;
    size_t key_len = 0;
    int ret = _sasldb_alloc_key(utils, user, realm, propName, &key, &key_len);
    if (ret != SASL_OK) {
        DB_SETERROR(utils, context, 0, "Could not allocate key in _sasldb_putdata");
        return ret;
    }
    if (key_len > INT_MAX || data_len > INT_MAX) {
        utils->free(key);
        DB_SETERROR(utils, context, 0, "Bad parameter in db_gdbm: _sasldb_putdata");
        return SASL_BADPARAM;
    }

    char buf[kPathBufSize];
    const char *path = db_path(utils, context, buf);
    OpenFailure failure;
    GDBM_FILE db = open_db(utils, context, path, GDBM_WRCREAT, &failure);
    if (!db) {
        DB_LOG(utils, context, SASL_LOG_ERR,
               "SASL error opening password file. Do you have write permissions?\n");
        report_open_failure(utils, context, path, true, failure);
        utils->free(key);
        return SASL_FAIL;
    }

    datum dkey{key, static_cast<int>(key_len)};
    if (data) {
        datum value{const_cast<char *>(data), static_cast<int>(data_len)};
        if (db_store(db, dkey, value, GDBM_REPLACE) != 0) {
            DB_SETERROR(utils, context, 0, "Couldn't replace entry in %s: gdbm_errno=%d", path,
                        static_cast<int>(db_errno()));
            ret = SASL_FAIL;
        }
    } else if (db_delete(db, dkey) != 0) {
        DB_SETERROR(utils, context, 0, "Couldn't delete entry in %s: gdbm_errno=%d", path,
                    static_cast<int>(db_errno()));
        ret = SASL_NOUSER;
    }
    db_close(db);
    utils->free(key);
    return ret;
}

int _sasldb_getsecret(const sasl_utils_t *utils, sasl_conn_t *context, const char *user,
                      const char *realm, sasl_secret_t **secret) noexcept {
    if (!utils) return SASL_BADPARAM;
    if (!secret) {
        DB_SETERROR(utils, context, 0, "No secret pointer in _sasldb_getsecret");
        return SASL_BADPARAM;
    }
    // Only a successful read writes to buf (the value and a NUL), so only
    // that much is wiped.
    char buf[kSecretBufSize];
    size_t len = 0;
    int ret = _sasldb_getdata(utils, context, user, realm, SASLDB_PASSWORD_PROPERTY, buf,
                              sizeof buf, &len);
    if (ret != SASL_OK) return ret;
    auto *out = static_cast<sasl_secret_t *>(utils->malloc(sizeof(sasl_secret_t) + len));
    if (!out) {
        wipe(buf, len + 1);
        DB_SETERROR(utils, context, 0, "Out of Memory in _sasldb_getsecret");
        return SASL_NOMEM;
    }
    out->len = static_cast<unsigned>(len);
    std::memcpy(out->data, buf, len + 1);  // with the trailing NUL
    wipe(buf, len + 1);
    *secret = out;
    return SASL_OK;
}

int _sasldb_putsecret(const sasl_utils_t *utils, sasl_conn_t *context, const char *user,
                      const char *realm, const sasl_secret_t *secret) noexcept {
    if (!secret)
        return _sasldb_putdata(utils, context, user, realm, SASLDB_PASSWORD_PROPERTY, nullptr, 0);
    return _sasldb_putdata(utils, context, user, realm, SASLDB_PASSWORD_PROPERTY,
                           reinterpret_cast<const char *>(secret->data), secret->len);
}

sasldb_handle _sasldb_getkeyhandle(const sasl_utils_t *utils, sasl_conn_t *context) noexcept {
    if (!utils || !context) return nullptr;
    if (!sasldb_checked) {
        DB_SETERROR(utils, context, 0, "Database not OK in _sasldb_getkeyhandle");
        return nullptr;
    }
    char buf[kPathBufSize];
    const char *path = db_path(utils, context, buf);
    OpenFailure failure;
    GDBM_FILE db = open_db(utils, context, path, GDBM_READER, &failure);
    if (!db) {
        report_open_failure(utils, context, path, false, failure);
        return nullptr;
    }
    auto *handle = static_cast<sasldb_handle>(utils->malloc(sizeof(sasldb_handle_s)));
    if (!handle) {
        DB_SETERROR(utils, context, 0, "no memory in _sasldb_getkeyhandle");
        db_close(db);
        return nullptr;
    }
    handle->db = db;
    handle->last.dptr = nullptr;
    handle->last.dsize = 0;
    handle->first = true;
    return handle;
}

int _sasldb_getnextkey(const sasl_utils_t *utils, sasldb_handle handle, char *out, size_t max_out,
                       size_t *out_len) noexcept {
    if (!utils || !handle || !out || max_out == 0) return SASL_BADPARAM;
    datum next;
    if (handle->first) {
        next = db_firstkey(handle->db);
        handle->first = false;
    } else if (!handle->last.dptr) {
        return SASL_OK;  // the walk has already ended
    } else {
        next = db_nextkey(handle->db, handle->last);
    }
    std::free(handle->last.dptr);
    handle->last = next;
    if (!next.dptr || next.dsize < 0) return SASL_OK;
    const size_t len = static_cast<size_t>(next.dsize);
    if (len > max_out) return SASL_BUFOVER;
    std::memcpy(out, next.dptr, len);
    if (out_len) *out_len = len;
    return SASL_CONTINUE;
}

int _sasldb_releasekeyhandle(const sasl_utils_t *utils, sasldb_handle handle) noexcept {
    if (!utils || !handle) return SASL_BADPARAM;
    if (handle->db) db_close(handle->db);
    std::free(handle->last.dptr);
    utils->free(handle);
    return SASL_OK;
}
