// SPDX-License-Identifier: MIT
// file_trust.cpp -- the trust rule for files that decide what runs or who
// logs in.
#include "file_trust.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace velkor {

bool writable_by_others(const char *path) noexcept {
    struct stat st;
    return ::stat(path, &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

void directory_of(const char *path, char (&out)[PATH_MAX]) noexcept {
    const char *slash = std::strrchr(path, '/');
    size_t len = slash ? static_cast<size_t>(slash - path) : 0;
    if (slash && len == 0) len = 1;  // the root
    if (!slash || len >= sizeof out) {
        std::memcpy(out, ".", 2);
        return;
    }
    std::memcpy(out, path, len);
    out[len] = '\0';
}

bool trusted_file(const char *path, char (&where)[PATH_MAX]) noexcept {
    char dir[PATH_MAX];
    char real[PATH_MAX];
    char real_dir[PATH_MAX];
    const char *checks[4] = {path, dir, nullptr, nullptr};
    directory_of(path, dir);
    if (::realpath(path, real)) {
        checks[2] = real;
        directory_of(real, real_dir);
        checks[3] = real_dir;
    }
    for (const char *p : checks) {
        if (p && writable_by_others(p)) {
            size_t n = std::strlen(p);
            if (n >= sizeof where) n = sizeof where - 1;
            std::memcpy(where, p, n);
            where[n] = '\0';
            return false;
        }
    }
    return true;
}

}  // namespace velkor
