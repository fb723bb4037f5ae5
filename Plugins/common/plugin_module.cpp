// SPDX-License-Identifier: MIT
// plugin_module.cpp -- opening a plug-in's modules from <plug-in dir>/modules.
#include "common/plugin_module.h"

#include <dlfcn.h>
#include <limits.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "secrets/file_trust.h"

namespace mech {
namespace {

constexpr char kModulesDir[] = "modules";

// An address inside the plug-in this file is linked into.
void anchor() noexcept {}

bool fail(char (&error)[kModuleErrorSize], const char *fmt, ...) noexcept
    __attribute__((format(printf, 2, 3)));
bool fail(char (&error)[kModuleErrorSize], const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(error, sizeof error, fmt, ap);
    va_end(ap);
    return false;
}

}  // namespace

bool open_module_in(const char *dir, const char *name, const char *entry, Module *out,
                    char (&error)[kModuleErrorSize]) noexcept {
    *out = Module{};
    error[0] = '\0';
    if (!name || !*name || std::strchr(name, '/') || !std::strcmp(name, ".") ||  // cmp-ok: path
        !std::strcmp(name, ".."))                                                // cmp-ok: path
        return fail(error, "module name \"%s\" is not a plain file name", name ? name : "");
    char path[PATH_MAX];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return fail(error, "module path %s/%s is too long", dir, name);

    // The rule for plug-ins, one directory further: whoever could replace
    // the modules directory itself could replace the module.
    char where[PATH_MAX];
    char parent[PATH_MAX];
    velkor::directory_of(dir, parent);
    if (!velkor::trusted_file(path, where))
        return fail(error, "refusing module %s: %s is writable by others", path, where);
    if (velkor::writable_by_others(parent))
        return fail(error, "refusing module %s: %s is writable by others", path, parent);

    void *handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = ::dlerror();
        return fail(error, "cannot load module %s: %s", path, why ? why : "unknown error");
    }
    ::dlerror();
    void *sym = ::dlsym(handle, entry);
    if (!sym) {
        // The text lives in the dynamic loader's buffer: copied before dlclose.
        const char *why = ::dlerror();
        fail(error, "module %s has no entry point %s: %s", path, entry,
             why ? why : "unknown error");
        ::dlclose(handle);
        return false;
    }
    *out = Module{handle, sym};
    return true;
}

bool open_module(const char *name, const char *entry, Module *out,
                 char (&error)[kModuleErrorSize]) noexcept {
    *out = Module{};
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void *>(&anchor), &info) || !info.dli_fname || !*info.dli_fname)
        return fail(error, "cannot load module %s: the plug-in file holding it is unknown",
                    name ? name : "");
    // The modules of a plug-in reached through a link (a plug-in directory
    // of links into an installation) are those beside the file it leads to.
    char real[PATH_MAX];
    const char *file = ::realpath(info.dli_fname, real) ? real : info.dli_fname;
    char plugin_dir[PATH_MAX];
    char dir[PATH_MAX];
    velkor::directory_of(file, plugin_dir);
    int n = std::snprintf(dir, sizeof dir, "%s/%s", plugin_dir, kModulesDir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir)
        return fail(error, "module directory %s/%s is too long", plugin_dir, kModulesDir);
    return open_module_in(dir, name, entry, out, error);
}

void close_module(Module *m) noexcept {
    if (m->handle) ::dlclose(m->handle);
    *m = Module{};
}

void *LazyModule::get(bool *attempted) noexcept {
    if (attempted) *attempted = false;
    int s = state_.load(std::memory_order_acquire);
    if (s == kLoaded) return module_.entry;
    if (s == kFailed) return nullptr;
    pthread_mutex_lock(&lock_);
    s = state_.load(std::memory_order_relaxed);
    if (s == kIdle) {
        s = open_module(name_, entry_, &module_, error_) ? kLoaded : kFailed;
        state_.store(s, std::memory_order_release);
        if (attempted) *attempted = true;
    }
    pthread_mutex_unlock(&lock_);
    return s == kLoaded ? module_.entry : nullptr;
}

void LazyModule::close() noexcept {
    pthread_mutex_lock(&lock_);
    close_module(&module_);
    error_[0] = '\0';
    state_.store(kIdle, std::memory_order_release);
    pthread_mutex_unlock(&lock_);
}

}  // namespace mech
