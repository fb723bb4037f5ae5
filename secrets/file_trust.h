// SPDX-License-Identifier: MIT
// file_trust.h -- whether a file that decides what runs or who logs in (a
// plug-in, a key file, a password file, a shadow file) may be trusted: no one
// but its owners may be able to change it.  Part of velkor_secrets, so the
// library, the plug-ins and the daemon apply the one rule.
#pragma once

#include <limits.h>

namespace velkor {

// True when anyone may write to the file or directory (a sticky directory
// such as /tmp included: anyone may put a file there under a name it
// chooses).
bool writable_by_others(const char *path) noexcept;

// The directory part of path ("." when it has none, "/" for the root).
void directory_of(const char *path, char (&out)[PATH_MAX]) noexcept;

// The file, its directory, and (through symbolic links) the file they lead
// to and its directory must not be writable by others.  On a refusal the
// first such path is copied into where and false returned.  A file that
// does not exist is judged by its directory alone.  With resolved given, it
// gets the file a link leads to, or "" when path is no link (or a broken one).
bool trusted_file(const char *path, char (&where)[PATH_MAX],
                  char (*resolved)[PATH_MAX] = nullptr) noexcept;

}  // namespace velkor
