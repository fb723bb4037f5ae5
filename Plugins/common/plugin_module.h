/* SPDX-License-Identifier: MIT */
// plugin_module.h -- a plug-in's heavy parts, loaded when first needed.
//
// A plug-in that needs a large library only for some of its work (a
// database client, a text normalisation table, a GSS-API library) puts that
// work in a module: a shared object with one entry symbol, installed in the
// "modules" directory beside the plug-in file (<plug-in dir>/modules/<name>;
// for a plug-in reached through a symbolic link, beside the file the link
// leads to).
// The plug-in loader never scans that directory, so a module is opened only
// by the plug-in that asks for it.
//
// A module is judged by the loader's rule for plug-ins before it is opened:
// neither the file, its directory, the plug-in directory above it, nor
// (through symbolic links) the file they lead to and its directory may be
// writable by others.  It is opened with RTLD_NOW | RTLD_LOCAL, so a
// missing symbol shows at once and its libraries stay out of the global
// namespace.
//
// The code here is linked into each plug-in (velkor_plugin_module); it
// finds "the plug-in file" with dladdr on an address of its own, which is
// inside the plug-in it is linked into.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace mech {

constexpr size_t kModuleErrorSize = 512;

// An opened module and its entry symbol.
struct Module {
    void *handle = nullptr;
    void *entry = nullptr;
};

// Open modules/<name> beside the plug-in file and look up entry.  On
// failure error holds a full sentence naming the module's path and the
// reason (the trust refusal or the dynamic loader's own text) and false is
// returned.  name must be a plain file name ("sql-sqlite.so").
bool open_module(const char *name, const char *entry, Module *out,
                 char (&error)[kModuleErrorSize]) noexcept;

// The same from the directory dir in place of <plug-in dir>/modules.
bool open_module_in(const char *dir, const char *name, const char *entry, Module *out,
                    char (&error)[kModuleErrorSize]) noexcept;

// dlclose the module (it may stay mapped if it was linked -z nodelete).
void close_module(Module *m) noexcept;

// One module, opened on the first call of get() that needs it and kept
// until close().  Any number of threads may call get() at once: one opens
// the module, the others wait for it and share its answer.  A failure is
// kept too (the same text on every later call, no second attempt) until
// close(): a missing module is a broken installation, and asking the
// dynamic loader again on every lookup would only repeat the same message.
class LazyModule {
  public:
    constexpr LazyModule(const char *name, const char *entry) noexcept
        : name_(name), entry_(entry) {}
    LazyModule(const LazyModule &) = delete;
    LazyModule &operator=(const LazyModule &) = delete;
    ~LazyModule() { close(); }

    // The entry symbol, or nullptr when the module cannot be used (error()
    // says why).  *attempted (when given) is set to whether this call was
    // the one that tried to open it, so the caller can log a failure once.
    void *get(bool *attempted = nullptr) noexcept;
    // Why get() failed; "" before any failure.
    const char *error() const noexcept { return error_; }
    // Whether the module is open now (no waiting, no opening).
    bool loaded() const noexcept { return state_.load(std::memory_order_acquire) == kLoaded; }
    // Forget the module and any failure.  No thread may be inside get() or
    // use the entry point any more (the plug-in's free call).
    void close() noexcept;

  private:
    enum : int { kIdle, kLoaded, kFailed };
    const char *name_;
    const char *entry_;
    std::atomic<int> state_{kIdle};
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    Module module_{};
    char error_[kModuleErrorSize] = "";
};

}  // namespace mech
