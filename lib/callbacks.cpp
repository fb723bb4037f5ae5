// SPDX-License-Identifier: MIT
// callbacks.cpp -- callback lookup, option lookup, the library's logger and
// the built-in default callbacks (system log, plug-in path, file approval,
// authentication name, authorisation policy).
#include <dirent.h>
#include <paths.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "internal/conn.h"
#include "internal/report.h"
#include "internal/callbacks.h"
#include "internal/config.h"
#include "paths/default_paths.h"
#include "internal/syslog_gate.h"

namespace {

// Initial size of the message buffer of _sasl_log; it grows as needed.
constexpr unsigned kLogBufInitial = 100;

// The default plug-in path, rebuilt by each _sasl_getpath call.
char g_default_path[velkor::kMaxDefaultPath + 1];

// Answer buffer of _sasl_getsimple: the host name fits in 255 characters.
constexpr unsigned kSimpleBufSize = 256;
char g_simple_buf[kSimpleBufSize];

// Descriptors looked at for a connection to the logger the process holds.
constexpr unsigned kLogSocketScan = 1024;

}  // namespace

namespace {

bool connected_local_socket(int fd) noexcept {
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
        return false;
    sockaddr_un peer{};
    socklen_t peer_len = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0;
}

}  // namespace

// A datagram (or, as the C library falls back, a stream) socket connects
// to the log socket, or a connected local socket is among the descriptors.
bool velkor::system_logger_reachable() noexcept {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, _PATH_LOG, sizeof _PATH_LOG);
    const int types[] = {SOCK_DGRAM, SOCK_STREAM};
    for (int type : types) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        int err = errno;
        close(fd);
        if (rc == 0) return true;
        if (err != EPROTOTYPE) break;
    }
    // A process that opened the log before leaving the file system the
    // logger listens in (a chroot) still holds the C library's connection:
    // any connected local socket among the first descriptors counts as one.
    // The descriptors open are read from /proc/self/fd where it is there
    // (a few calls instead of one per descriptor), else each is asked.
    rlimit limit{};
    int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kLogSocketScan
                   ? static_cast<int>(limit.rlim_cur)
                   : static_cast<int>(kLogSocketScan);
    if (DIR *fds = opendir("/proc/self/fd")) {
        const int own = dirfd(fds);
        bool found = false;
        while (const dirent *entry = readdir(fds)) {
            char *end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end || fd == own || fd >= last) continue;
            if (connected_local_socket(static_cast<int>(fd))) {
                found = true;
                break;
            }
        }
        closedir(fds);
        return found;
    }
    for (int fd = 0; fd < last; ++fd)
        if (connected_local_socket(fd)) return true;
    return false;
}

namespace {

velkor::SyslogGate g_syslog_gate;

// Whether a message now goes to the system log.  Without a system logger
// the message would be dropped anyway; not asking for one on every message
// spares a socket and a failed connect.
bool system_log_open() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return g_syslog_gate.should_write(now_ns, &velkor::system_logger_reachable);
}

void default_syslog_write(int priority, const char *message) noexcept {
    if (!system_log_open()) return;
    syslog(priority, "%s", message);
}

// True when the library's own logger would drop a message at level:
// _sasl_log then does not format it.
bool default_logger_drops(int level) noexcept {
    if (level == SASL_LOG_NONE) return true;
    return velkor::syslog_write == &default_syslog_write && !system_log_open();
}

template <typename F>
sasl_callback_ft as_proc(F *f) noexcept {
    return reinterpret_cast<sasl_callback_ft>(f);
}

const sasl_callback_t kDefaultGetpath = {SASL_CB_GETPATH, as_proc(&_sasl_getpath), nullptr};
const sasl_callback_t kDefaultVerifyfile = {SASL_CB_VERIFYFILE, as_proc(&_sasl_verifyfile),
                                            nullptr};

// "Unable to find a callback: <id>", made at compile time for the ids an
// application need not register (asked for on every exchange).
struct MissingText {
    unsigned long id;
    char text[48];
    unsigned len;
};

constexpr char kMissingPrefix[] = "Unable to find a callback: ";

constexpr MissingText missing_text(unsigned long id) {
    MissingText m{};
    m.id = id;
    for (; m.len < sizeof kMissingPrefix - 1; ++m.len) m.text[m.len] = kMissingPrefix[m.len];
    char digits[20] = {};
    unsigned n = 0;
    do {
        digits[n++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id);
    while (n) m.text[m.len++] = digits[--n];
    return m;
}

constexpr MissingText kMissing[] = {
    missing_text(SASL_CB_USER),
    missing_text(SASL_CB_LANGUAGE),
    missing_text(SASL_CB_PASS),
    missing_text(SASL_CB_NOECHOPROMPT),
    missing_text(SASL_CB_ECHOPROMPT),
    missing_text(SASL_CB_GETREALM),
    missing_text(SASL_CB_SERVER_USERDB_CHECKPASS),
    missing_text(SASL_CB_SERVER_USERDB_SETPASS),
    missing_text(SASL_CB_CANON_USER),
};
static_assert(kMissing[8].len == sizeof kMissingPrefix - 1 + 5);

// The text made ahead for id, or nullptr.
const MissingText *known_missing_text(unsigned long id) noexcept {
    for (const MissingText &m : kMissing)
        if (m.id == id) return &m;
    return nullptr;
}

// First record with this id in a list ended by SASL_CB_LIST_END, or NULL.
const sasl_callback_t *find_in_list(const sasl_callback_t *list, unsigned long id) noexcept {
    if (!list) return nullptr;
    for (; list->id != SASL_CB_LIST_END; ++list) {
        if (list->id == id) return list;
    }
    return nullptr;
}

}  // namespace

sasl_syslog_write_t *velkor::syslog_write = &default_syslog_write;

int _sasl_getcallback(sasl_conn_t *conn, unsigned long callbackid, sasl_callback_ft *pproc,
                      void **pcontext) noexcept {
    if (!pproc || !pcontext) {
        if (conn) PARAMERROR(conn, "common");
        return SASL_BADPARAM;
    }

    if (callbackid == SASL_CB_LIST_END) {
        if (conn) INTERROR(conn, "common", SASL_FAIL);
        return SASL_FAIL;
    }

    // Option callbacks are consulted inside the lookup procedures, never
    // handed out directly.
    if (callbackid == SASL_CB_GETOPT) {
        if (conn) {
            *pproc = as_proc(&_sasl_conn_getopt);
            *pcontext = conn;
        } else {
            *pproc = as_proc(&_sasl_global_getopt);
            *pcontext = nullptr;
        }
        return SASL_OK;
    }

    if (conn) {
        const sasl_callback_t *found = find_in_list(conn->callbacks, callbackid);
        if (!found && conn->global_callbacks)
            found = find_in_list(conn->global_callbacks->callbacks, callbackid);
        if (found) {
            *pproc = found->proc;
            *pcontext = found->context;
            return found->proc ? SASL_OK : SASL_INTERACT;
        }
    }

    switch (callbackid) {
        case SASL_CB_LOG:
            *pproc = as_proc(&_sasl_syslog);
            *pcontext = nullptr;
            return SASL_OK;
        case SASL_CB_GETPATH:
            *pproc = as_proc(&_sasl_getpath);
            *pcontext = nullptr;
            return SASL_OK;
        case SASL_CB_VERIFYFILE:
            *pproc = as_proc(&_sasl_verifyfile);
            *pcontext = nullptr;
            return SASL_OK;
        case SASL_CB_AUTHNAME:
            *pproc = as_proc(&_sasl_getsimple);
            *pcontext = conn;
            return SASL_OK;
        case SASL_CB_PROXY_POLICY:
            *pproc = as_proc(&_sasl_proxy_policy);
            *pcontext = nullptr;
            return SASL_OK;
        default: break;
    }

    *pproc = nullptr;
    *pcontext = nullptr;
    if (conn) {
        // Asked for on every exchange for callbacks an application need not
        // register: recorded without the directive formatter.
        if (const MissingText *known = known_missing_text(callbackid))
            velkor::set_fixed_detail(conn, known->text, known->len);
        else
            velkor::seterror_int(conn, kMissingPrefix, static_cast<int>(callbackid));
        velkor::keep_result(conn, SASL_FAIL);
    }
    return SASL_FAIL;
}

int _sasl_conn_getopt(void *context, const char *plugin_name, const char *option,
                      const char **result, unsigned *len) noexcept {
    sasl_conn_t *conn = static_cast<sasl_conn_t *>(context);
    if (!conn || !option || !result) return SASL_BADPARAM;

    // A connection record without a procedure is passed over.
    if (conn->callbacks) {
        for (const sasl_callback_t *cb = conn->callbacks; cb->id != SASL_CB_LIST_END; ++cb) {
            if (cb->id != SASL_CB_GETOPT || !cb->proc) continue;
            auto *proc = reinterpret_cast<sasl_getopt_t *>(cb->proc);
            if (proc(cb->context, plugin_name, option, result, len) == SASL_OK) return SASL_OK;
        }
    }

    return _sasl_global_getopt(const_cast<sasl_global_callbacks_t *>(conn->global_callbacks),
                               plugin_name, option, result, len);
}

const char *velkor::conn_option(sasl_conn_t *conn, const char *key, const char *fallback) noexcept {
    const char *value = nullptr;
    unsigned len = 0;
    int rc = conn ? _sasl_conn_getopt(conn, nullptr, key, &value, &len)
                  : _sasl_global_getopt(nullptr, nullptr, key, &value, &len);
    return rc == SASL_OK && value ? value : fallback;
}

namespace {

constexpr const char *kOptionNames[] = {"canon_user_plugin", "auxprop_plugin", "throttle_failures"};
static_assert(std::size(kOptionNames) == velkor::kKeptOptions);

// Bumped by every change of the configuration; never 0, the generation of a
// connection that has kept nothing, and never wider than a connection keeps.
std::atomic<unsigned> g_option_generation{1};

}  // namespace

void velkor::options_changed() noexcept {
    constexpr unsigned kMask = (1u << velkor::kOptionGenerationBits) - 1;
    const unsigned next = (g_option_generation.load(std::memory_order_relaxed) + 1) & kMask;
    g_option_generation.store(next ? next : 1, std::memory_order_relaxed);
}

const char *velkor::conn_option(sasl_conn_t *conn, Option key, const char *fallback) noexcept {
    const auto i = static_cast<unsigned>(key);
    if (!conn) return conn_option(nullptr, kOptionNames[i], fallback);
    const unsigned generation = g_option_generation.load(std::memory_order_relaxed);
    if (conn->options_generation != generation) {
        conn->options_generation = generation;
        conn->options_known = 0;
    }
    const unsigned bit = 1u << i;
    if (!(conn->options_known & bit)) {
        conn->kept_options[i] = conn_option(conn, kOptionNames[i], nullptr);
        conn->options_known = (conn->options_known | bit) & ((1u << velkor::kKeptOptions) - 1);
    }
    return conn->kept_options[i] ? conn->kept_options[i] : fallback;
}

int _sasl_global_getopt(void *context, const char *plugin_name, const char *option,
                        const char **result, unsigned *len) noexcept {
    if (!option || !result) return SASL_BADPARAM;
    const auto *global = static_cast<const sasl_global_callbacks_t *>(context);

    if (global && global->callbacks) {
        for (const sasl_callback_t *cb = global->callbacks; cb->id != SASL_CB_LIST_END; ++cb) {
            if (cb->id != SASL_CB_GETOPT) continue;
            if (!cb->proc) return SASL_FAIL;
            auto *proc = reinterpret_cast<sasl_getopt_t *>(cb->proc);
            if (proc(cb->context, plugin_name, option, result, len) == SASL_OK) return SASL_OK;
        }
    }

    // The configuration file knows no plug-in names.
    const char *value = sasl_config_getstring(option, nullptr);
    if (!value) return SASL_FAIL;
    *result = value;
    if (len) *len = static_cast<unsigned>(std::strlen(value));
    return SASL_OK;
}

const sasl_callback_t *_sasl_find_getpath_callback(const sasl_callback_t *callbacks) noexcept {
    const sasl_callback_t *found = find_in_list(callbacks, SASL_CB_GETPATH);
    return found ? found : &kDefaultGetpath;
}

const sasl_callback_t *_sasl_find_verifyfile_callback(const sasl_callback_t *callbacks) noexcept {
    const sasl_callback_t *found = find_in_list(callbacks, SASL_CB_VERIFYFILE);
    return found ? found : &kDefaultVerifyfile;
}

void _sasl_log(sasl_conn_t *conn, int level, const char *fmt, ...) noexcept {
    if (!fmt) return;
    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    int rc = _sasl_getcallback(conn, SASL_CB_LOG, &proc, &context);
    if (rc != SASL_OK || !proc) return;
    if (proc == as_proc(&_sasl_syslog) && default_logger_drops(level)) return;

    unsigned buflen = kLogBufInitial;
    char *buf = static_cast<char *>(velkor::mem_alloc(buflen));
    if (!buf) return;
    va_list ap;
    va_start(ap, fmt);
    rc = velkor::vformat(&buf, &buflen, fmt, ap, false);
    va_end(ap);
    if (rc == SASL_OK && buf) reinterpret_cast<sasl_log_t *>(proc)(context, level, buf);
    if (buf) velkor::mem_free(buf);
}

void velkor::log_global(const sasl_callback_t *callbacks, int level, const char *fmt,
                        ...) noexcept {
    if (!fmt) return;
    unsigned buflen = kLogBufInitial;
    char *buf = static_cast<char *>(velkor::mem_alloc(buflen));
    if (!buf) return;
    va_list ap;
    va_start(ap, fmt);
    int rc = velkor::vformat(&buf, &buflen, fmt, ap, false);
    va_end(ap);
    if (rc == SASL_OK && buf) {
        for (const sasl_callback_t *cb = callbacks; cb && cb->id != SASL_CB_LIST_END; ++cb) {
            if (cb->id != SASL_CB_LOG || !cb->proc) continue;
            reinterpret_cast<sasl_log_t *>(cb->proc)(cb->context, level, buf);
            break;
        }
        if (!default_logger_drops(level)) _sasl_syslog(nullptr, level, buf);
    }
    if (buf) velkor::mem_free(buf);
}

int _sasl_syslog(void *context, int priority, const char *message) noexcept {
    (void)context;
    if (priority == SASL_LOG_NONE) return SASL_OK;
    int syslog_priority;
    switch (priority) {
        case SASL_LOG_ERR: syslog_priority = LOG_ERR; break;
        case SASL_LOG_FAIL:
        case SASL_LOG_NOTE: syslog_priority = LOG_NOTICE; break;
        case SASL_LOG_WARN: syslog_priority = LOG_WARNING; break;
        default: syslog_priority = LOG_DEBUG; break;
    }
    velkor::syslog_write(syslog_priority | LOG_AUTH, message ? message : "");
    return SASL_OK;
}

namespace {

// Directories given to sasl_set_path, one text per path kind; empty while
// none was given.
constexpr size_t kMaxSetPath = 4096;
char g_set_paths[2][kMaxSetPath];

}  // namespace

extern "C" int sasl_set_path(int path_type, char *path) noexcept {
    if (path_type != SASL_PATH_TYPE_PLUGIN && path_type != SASL_PATH_TYPE_CONFIG) {
        return SASL_BADPARAM;
    }
    if (!path) return SASL_BADPARAM;
    size_t len = strnlen(path, kMaxSetPath);
    if (len >= kMaxSetPath) return SASL_BADPARAM;
    std::memcpy(g_set_paths[path_type], path, len + 1);
    velkor::options_changed();
    return SASL_OK;
}

const char *velkor::set_path_value(int path_type) noexcept {
    if (path_type != SASL_PATH_TYPE_PLUGIN && path_type != SASL_PATH_TYPE_CONFIG) return nullptr;
    return g_set_paths[path_type][0] ? g_set_paths[path_type] : nullptr;
}

int _sasl_getpath(void *context, const char **path) noexcept {
    (void)context;
    if (!path) return SASL_BADPARAM;
    if (const char *set = velkor::set_path_value(SASL_PATH_TYPE_PLUGIN)) {
        *path = set;
        return SASL_OK;
    }
    // A set-user-id or set-group-id program must not take its plug-in
    // directories from whoever started it: there the variable reads as unset.
    const char *env = secure_getenv("SASL_PATH");
    *path = env ? env : velkor::default_plugin_path(g_default_path);
    return SASL_OK;
}

int _sasl_verifyfile(void *context, const char *file, int type) noexcept {
    (void)context;
    (void)file;
    (void)type;
    return SASL_OK;
}

int _sasl_getsimple(void *context, int id, const char **result, unsigned *len) noexcept {
    if (!context || !result || id != static_cast<int>(SASL_CB_AUTHNAME)) return SASL_BADPARAM;

    // One process-wide answer buffer, overwritten by the next call.
    const char *answer = nullptr;
    std::memset(g_simple_buf, 0, sizeof g_simple_buf);
    if (gethostname(g_simple_buf, kSimpleBufSize - 1) == 0) {
        g_simple_buf[kSimpleBufSize - 1] = '\0';
        answer = g_simple_buf;
    } else {
        answer = std::getenv("USER");
        if (!answer) answer = std::getenv("USERNAME");
        if (!answer) return SASL_FAIL;
    }
    *result = answer;
    if (len) *len = static_cast<unsigned>(std::strlen(answer));
    return SASL_OK;
}

int _sasl_proxy_policy(sasl_conn_t *conn, void *context, const char *requested_user, unsigned rlen,
                       const char *auth_identity, unsigned alen, const char *def_realm,
                       unsigned urlen, struct propctx *propctx) noexcept {
    (void)context;
    (void)def_realm;
    (void)urlen;
    (void)propctx;
    if (!conn) return SASL_BADPARAM;
    if (!requested_user || !*requested_user) return SASL_OK;
    if (auth_identity && rlen == alen &&
        std::memcmp(requested_user, auth_identity, rlen) == 0)  // cmp-ok: identity names
        return SASL_OK;

    sasl_seterror(conn, 0, "Requested identity not authenticated identity");
    velkor::keep_result(conn, SASL_BADAUTH);
    return SASL_BADAUTH;
}
