/* SPDX-License-Identifier: MIT */
// plugin_loader.h -- loading plug-ins from the plug-in path, and the
// loader's platform seam: the loader reaches the dynamic loader, the
// directory listing and its log sink only through g_loader_platform, so a
// test can count opens and closes, fake a failure or collect the loader's
// messages.
#pragma once

#include <dirent.h>

#include "conn.h"  // add_plugin_entry_t

// ---- plug-in loader (plugin_loader.cpp) ----
int _sasl_load_plugins(const add_plugin_entry_t *entries, const sasl_callback_t *getpath_cb,
                       const sasl_callback_t *verifyfile_cb) noexcept;
// The library handle comes back through libraryptr, in the untyped form that _sasl_locate_entry
// and _sasl_plugin_load take as library.
int _sasl_get_plugin(const char *file, const sasl_callback_t *verifyfile_cb,
                     void **libraryptr) noexcept;
int _sasl_locate_entry(void *library, const char *entryname, void **entry_point) noexcept;
int _sasl_plugin_load(const char *plugin, void *library, const char *entryname,
                      add_plugin_t *add_plugin) noexcept;
// No size is passed for out, so the caller must supply a buffer large enough for the result.
int _sasl_parse_la(const char *prefix, const char *in, char *out) noexcept;
int _sasl_done_with_plugins() noexcept;

namespace velkor {
// After a scan that registered no mechanism of a plug-in: "no mechanism
// plug-ins found in <path>" to the application's logger and the system log.
void report_empty_path(const sasl_callback_t *callbacks) noexcept;

struct LoaderPlatform {
    void *(*dlopen)(const char *file, int mode) noexcept;
    void *(*dlsym)(void *handle, const char *name) noexcept;
    int (*dlclose)(void *handle) noexcept;
    const char *(*dlerror)() noexcept;
    DIR *(*opendir)(const char *name) noexcept;
    struct dirent *(*readdir)(DIR *dir) noexcept;
    int (*closedir)(DIR *dir) noexcept;
    // Receives every finished loader message (no connection: by default the
    // system-log path of _sasl_log).
    void (*log)(int level, const char *message) noexcept;
};

extern LoaderPlatform g_loader_platform;

// The platform's own calls; tests restore g_loader_platform from this.
extern const LoaderPlatform kDefaultLoaderPlatform;

// Mode handed to dlopen for every plug-in.
int loader_dlopen_mode() noexcept;

}  // namespace velkor
