// SPDX-License-Identifier: MIT
// plugin_loader.cpp -- the plug-in loader: scans the plug-in directories, resolves
// libtool descriptions, opens the libraries and hands their entry points to
// the registration calls of an entry-point table.  Every opened library is
// kept on one list until _sasl_done_with_plugins closes it.
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "internal/conn.h"
#include "internal/callbacks.h"
#include "internal/plugin_loader.h"
#include "secrets/file_trust.h"

namespace velkor {
namespace {

void *plat_dlopen(const char *file, int mode) noexcept { return ::dlopen(file, mode); }
void *plat_dlsym(void *handle, const char *name) noexcept { return ::dlsym(handle, name); }
int plat_dlclose(void *handle) noexcept { return ::dlclose(handle); }
const char *plat_dlerror() noexcept { return ::dlerror(); }
DIR *plat_opendir(const char *name) noexcept { return ::opendir(name); }
struct dirent *plat_readdir(DIR *dir) noexcept {
    return ::readdir(dir);
}
int plat_closedir(DIR *dir) noexcept { return ::closedir(dir); }
// Loader messages carry no connection, so _sasl_log sends them to the system log.
void plat_log(int level, const char *message) noexcept { _sasl_log(nullptr, level, "%s", message); }

}  // namespace

const LoaderPlatform kDefaultLoaderPlatform = {plat_dlopen,   plat_dlsym,   plat_dlclose,
                                               plat_dlerror,  plat_opendir, plat_readdir,
                                               plat_closedir, plat_log};
LoaderPlatform g_loader_platform = kDefaultLoaderPlatform;

int loader_dlopen_mode() noexcept { return RTLD_NOW | RTLD_LOCAL; }

}  // namespace velkor

namespace {

using velkor::g_loader_platform;

// Longest plug-in path, and longest directory + "/" + file name the scan accepts.
constexpr size_t kMaxPath = 254;
// Library path produced by _sasl_parse_la, terminator included.
constexpr size_t kLibPathSize = 260;
// Line buffer for reading a description.
constexpr int kLaLineSize = 2048;

constexpr char kDirSep = '/';
constexpr char kPathSep = ':';
constexpr const char kSoSuffix[] = ".so";
constexpr const char kLaSuffix[] = ".la";
constexpr size_t kSuffixLen = 3;  // both suffixes

// One node per successful open, newest first, with the path it was opened
// by (in the same block, after the node).
struct loaded_library_t {
    loaded_library_t *next;
    void *handle;
    char *path;
};
loaded_library_t *g_loaded_libraries = nullptr;

// Whether file was opened already (by this path) since the last tear-down:
// opening it again gives the library already in the process, whatever the
// file holds now, so its trust was settled by the first open.
bool already_open(const char *file) noexcept {
    for (const loaded_library_t *node = g_loaded_libraries; node; node = node->next)
        if (std::strcmp(node->path, file) == 0) return true;  // cmp-ok: file paths
    return false;
}

void loader_log(int level, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
void loader_log(int level, const char *fmt, ...) noexcept {
    char message[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    g_loader_platform.log(level, message);
}

bool ends_with_nocase(const char *name, size_t len, const char *suffix) noexcept {
    size_t slen = std::strlen(suffix);
    return len >= slen && strcasecmp(name + len - slen, suffix) == 0;
}

// out = a + b[0..blen) + c, when it fits in outsize bytes with its terminator.
bool join3(char *out, size_t outsize, const char *a, const char *b, size_t blen,
           const char *c) noexcept {
    size_t alen = std::strlen(a), clen = std::strlen(c);
    if (alen + blen + clen + 1 > outsize) return false;
    std::memmove(out, a, alen);
    std::memmove(out + alen, b, blen);
    std::memmove(out + alen + blen, c, clen);
    out[alen + blen + clen] = '\0';
    return true;
}

// The plug-in file, its directory, and (through symbolic links) the file
// they lead to and its directory must not be writable by others: whoever can
// replace one could run code in every process that loads plug-ins.  Logs the
// reason of a refusal, and a link that leads out of the plug-in's directory.
bool trusted_plugin_file(const char *file) noexcept {
    char where[PATH_MAX], real[PATH_MAX];
    if (!velkor::trusted_file(file, where, &real)) {
        loader_log(SASL_LOG_ERR, "refusing plug-in %s: %s is writable by others", file, where);
        return false;
    }
    // Only a link can lead out: a file that is none lies in its directory
    // however that is reached.
    if (!real[0]) return true;
    char dir[PATH_MAX], real_dir[PATH_MAX], dir_real[PATH_MAX];
    velkor::directory_of(file, dir);
    if (::realpath(dir, dir_real)) {
        velkor::directory_of(real, real_dir);
        if (std::strcmp(real_dir, dir_real) != 0)  // cmp-ok: file paths
            loader_log(SASL_LOG_WARN, "plug-in %s leads outside its directory, to %s", file, real);
    }
    return true;
}

// Closes a stdio file on every return.
struct FileCloser {
    FILE *f;
    ~FileCloser() {
        if (f) std::fclose(f);
    }
};

// Finds the library a description names; name is the description's entry name.
int read_la_file(const char *prefix, const char *name, char *out) noexcept {
    char la_path[kLibPathSize];
    if (!join3(la_path, sizeof la_path, prefix, name, std::strlen(name), "")) {
        loader_log(SASL_LOG_WARN, "LA file path too long: %s", name);
        return SASL_BUFOVER;
    }
    FileCloser file{std::fopen(la_path, "r")};
    if (!file.f) {
        loader_log(SASL_LOG_WARN, "unable to open LA file: %s", la_path);
        return SASL_FAIL;
    }

    char line[kLaLineSize];
    bool found = false;
    bool stopped_at_dlname = false;
    while (std::fgets(line, sizeof line, file.f)) {
        size_t len = std::strlen(line);
        if (len == 0 || line[len - 1] != '\n') {
            loader_log(SASL_LOG_WARN, "LA file has too long of a line: %s", name);
            return SASL_BUFOVER;
        }
        if (line[0] == '\n' || line[0] == '#') continue;
        if (std::strncmp(line, "dlname=", 7) != 0) continue;  // cmp-ok: a libtool file's keys
        if (!std::strchr(line, '\'')) continue;

        const char *value = line + 7;
        stopped_at_dlname = true;
        if (std::strlen(value) <= 3 || value[0] != '\'') break;

        const char *first = value + 1;
        const char *last = std::strrchr(value, '\'');
        size_t libname_len = last > first ? static_cast<size_t>(last - first) : 0;
        if (libname_len == 0) {
            loader_log(SASL_LOG_DEBUG, "dlname is empty in .la file: %s", name);
            return SASL_FAIL;
        }
        // The library lives beside its description: a bare file name only
        // (no directory part, and not the directory itself or its parent).
        bool dots = (libname_len == 1 && first[0] == '.') ||
                    (libname_len == 2 && first[0] == '.' && first[1] == '.');
        if (dots || std::memchr(first, kDirSep, libname_len)) {
            loader_log(SASL_LOG_WARN, "dlname is not a plain file name in .la file: %s", name);
            return SASL_FAIL;
        }
        if (!join3(out, kLibPathSize, prefix, first, libname_len, "")) {
            out[0] = '\0';
            loader_log(SASL_LOG_WARN, "dlname path too long in .la file: %s", name);
            return SASL_BUFOVER;
        }
        found = true;
        break;
    }
    if (!stopped_at_dlname) {
        loader_log(SASL_LOG_WARN, "Error reading .la: %s\n", name);
        return SASL_FAIL;
    }
    if (!found) {
        loader_log(SASL_LOG_WARN, "Could not find a dlname line in .la file: %s", name);
        return SASL_FAIL;
    }
    return SASL_OK;
}

}  // namespace

int _sasl_parse_la(const char *prefix, const char *in, char *out) noexcept {
    if (!prefix || !in || !out || out == in) return SASL_BADPARAM;
    out[0] = '\0';
    size_t len = std::strlen(in);

    if (ends_with_nocase(in, len, kLaSuffix)) return read_la_file(prefix, in, out);

    if (ends_with_nocase(in, len, kSoSuffix)) {
        // A library with a description of the same base name is reached
        // through the description, so it is not registered twice.
        char la_path[kLibPathSize];
        if (join3(la_path, sizeof la_path, prefix, in, len - kSuffixLen, kLaSuffix)) {
            if (FILE *f = std::fopen(la_path, "r")) {
                std::fclose(f);
                return SASL_FAIL;
            }
        }
    }
    if (!join3(out, kLibPathSize, prefix, in, len, "")) {
        out[0] = '\0';
        return SASL_BUFOVER;
    }
    return SASL_OK;
}

int _sasl_get_plugin(const char *file, const sasl_callback_t *verifyfile_cb,
                     void **libraryptr) noexcept {
    if (!file || !verifyfile_cb || !verifyfile_cb->proc || !libraryptr) return SASL_BADPARAM;

    auto *verify = reinterpret_cast<sasl_verifyfile_t *>(verifyfile_cb->proc);
    int r = verify(verifyfile_cb->context, file, SASL_VRFY_PLUGIN);
    if (r != SASL_OK) return r;

    // The other side's scan of the same directory finds its libraries open.
    if (!already_open(file) && !trusted_plugin_file(file)) return SASL_FAIL;

    const size_t path_size = std::strlen(file) + 1;
    velkor::UniquePtr<loaded_library_t> node(
        static_cast<loaded_library_t *>(velkor::mem_alloc(sizeof(loaded_library_t) + path_size)));
    if (!node) return SASL_NOMEM;
    node->next = nullptr;
    node->handle = nullptr;
    node->path = reinterpret_cast<char *>(node.get() + 1);
    std::memcpy(node->path, file, path_size);

    void *handle = g_loader_platform.dlopen(file, velkor::loader_dlopen_mode());
    if (!handle) {
        const char *why = g_loader_platform.dlerror();
        loader_log(SASL_LOG_ERR, "unable to dlopen %s: %s", file, why ? why : "unknown error");
        return SASL_FAIL;
    }
    node->handle = handle;
    node->next = g_loaded_libraries;
    g_loaded_libraries = node.release();
    *libraryptr = handle;
    return SASL_OK;
}

int _sasl_locate_entry(void *library, const char *entryname, void **entry_point) noexcept {
    if (!entryname) {
        loader_log(SASL_LOG_ERR, "no entryname in _sasl_locate_entry");
        return SASL_BADPARAM;
    }
    if (!library) {
        loader_log(SASL_LOG_ERR, "no library in _sasl_locate_entry");
        return SASL_BADPARAM;
    }
    if (!entry_point) {
        loader_log(SASL_LOG_ERR, "no entrypoint output pointer in _sasl_locate_entry");
        return SASL_BADPARAM;
    }
    *entry_point = nullptr;
    *entry_point = g_loader_platform.dlsym(library, entryname);
    // A library need not export every entry point: no message.
    return *entry_point ? SASL_OK : SASL_FAIL;
}

int _sasl_plugin_load(const char *plugin, void *library, const char *entryname,
                      add_plugin_t *add_plugin) noexcept {
    if (!add_plugin) return SASL_BADPARAM;
    void *entry_point = nullptr;
    int r = _sasl_locate_entry(library, entryname, &entry_point);
    if (r != SASL_OK) return r;

    r = add_plugin(plugin, entry_point);
    if (r != SASL_OK)
        loader_log(SASL_LOG_DEBUG, "_sasl_plugin_load failed on %s for plugin: %s\n", entryname,
                   plugin ? plugin : "(null)");
    return r;
}

int _sasl_load_plugins(const add_plugin_entry_t *entries, const sasl_callback_t *getpath_cb,
                       const sasl_callback_t *verifyfile_cb) noexcept {
    if (!entries || !getpath_cb || getpath_cb->id != SASL_CB_GETPATH || !getpath_cb->proc ||
        !verifyfile_cb || verifyfile_cb->id != SASL_CB_VERIFYFILE || !verifyfile_cb->proc)
        return SASL_BADPARAM;

    const char *path = nullptr;
    auto *getpath = reinterpret_cast<sasl_getpath_t *>(getpath_cb->proc);
    int r = getpath(getpath_cb->context, &path);
    if (r != SASL_OK) return r;
    if (!path) return SASL_FAIL;
    size_t path_len = std::strlen(path);
    if (path_len > kMaxPath) return SASL_FAIL;

    char dir[kMaxPath + 1];
    char prefix[kMaxPath + 2];
    char libpath[kLibPathSize];
    char plugname[kMaxPath + 1];

    const char *cursor = path;
    for (;;) {
        const char *sep = std::strchr(cursor, kPathSep);
        size_t dir_len = sep ? static_cast<size_t>(sep - cursor) : std::strlen(cursor);
        std::memcpy(dir, cursor, dir_len);
        dir[dir_len] = '\0';
        std::memcpy(prefix, dir, dir_len);
        prefix[dir_len] = kDirSep;
        prefix[dir_len + 1] = '\0';

        if (dir_len > 0 && velkor::writable_by_others(dir)) {
            loader_log(SASL_LOG_ERR, "refusing plug-in directory %s: it is writable by others",
                       dir);
        } else if (DIR *dp = g_loader_platform.opendir(dir)) {
            while (struct dirent *entry = g_loader_platform.readdir(dp)) {
                const char *name = entry->d_name;
                size_t name_len = std::strlen(name);
                if (name_len <= 3) continue;
                if (dir_len + 1 + name_len > kMaxPath) continue;
                if (!ends_with_nocase(name, name_len, kSoSuffix) &&
                    !ends_with_nocase(name, name_len, kLaSuffix))
                    continue;
                if (_sasl_parse_la(prefix, name, libpath) != SASL_OK) continue;

                size_t base_len = std::strcspn(name, ".");
                std::memcpy(plugname, name, base_len);
                plugname[base_len] = '\0';

                void *library = nullptr;
                if (_sasl_get_plugin(libpath, verifyfile_cb, &library) != SASL_OK) continue;

                // Registration failures never fail the scan.
                for (const add_plugin_entry_t *row = entries; row->entryname; ++row)
                    (void)_sasl_plugin_load(plugname, library, row->entryname, row->add_plugin);
            }
            g_loader_platform.closedir(dp);
        }
        if (!sep) break;
        cursor = sep + 1;
    }
    return SASL_OK;
}

void velkor::report_empty_path(const sasl_callback_t *callbacks) noexcept {
    const sasl_callback_t *getpath = _sasl_find_getpath_callback(callbacks);
    const char *path = nullptr;
    if (!getpath || !getpath->proc ||
        reinterpret_cast<sasl_getpath_t *>(getpath->proc)(getpath->context, &path) != SASL_OK)
        path = nullptr;
    velkor::log_global(callbacks, SASL_LOG_WARN, "no mechanism plug-ins found in %s",
                       path ? path : "(no plug-in path)");
}

int _sasl_done_with_plugins() noexcept {
    while (loaded_library_t *node = g_loaded_libraries) {
        g_loaded_libraries = node->next;
        if (node->handle) g_loader_platform.dlclose(node->handle);
        velkor::mem_free(node);
    }
    return SASL_OK;
}
