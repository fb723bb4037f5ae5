/* SPDX-License-Identifier: MIT */
// loader.h -- the plug-in loader's platform seam.  The loader reaches the
// dynamic loader, the directory listing and its log sink only through
// g_loader_platform, so a test can count opens and closes, fake a failure
// or collect the loader's messages.
#pragma once

#include <dirent.h>

namespace velkor {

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
