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

bool trusted_file(const char *path, char (&where)[PATH_MAX], char (*resolved)[PATH_MAX]) noexcept {
    char dir[PATH_MAX];
    char real[PATH_MAX];
    char real_dir[PATH_MAX];
    directory_of(path, dir);
    // Only a link leads elsewhere: without one the file and its directory
    // (reached through any links on the way) are all there is to judge, and
    // the user database's readers, which ask on every lookup, are spared
    // resolving the path.
    struct stat st;
    const bool present = ::lstat(path, &st) == 0;
    const bool link = present && S_ISLNK(st.st_mode);
    const char *refused = present && !link && (st.st_mode & S_IWOTH) ? path : nullptr;
    const char *checks[4] = {link ? path : nullptr, dir, nullptr, nullptr};
    if (link && ::realpath(path, real)) {
        checks[2] = real;
        directory_of(real, real_dir);
        checks[3] = real_dir;
    }
    if (resolved) {
        if (checks[2])
            std::memcpy(*resolved, real, std::strlen(real) + 1);
        else
            (*resolved)[0] = '\0';
    }
    for (const char *p : checks)
        if (!refused && p && writable_by_others(p)) refused = p;
    if (!refused) return true;
    size_t n = std::strlen(refused);
    if (n >= sizeof where) n = sizeof where - 1;
    std::memcpy(where, refused, n);
    where[n] = '\0';
    return false;
}

}  // namespace velkor
