/* SPDX-License-Identifier: MIT */
// default_paths.h -- the default plug-in path and user database, shared by
// the library and the programs that show or rebuild them.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "build_paths.h"

namespace velkor {

// Suffixes below the configuration directory.
inline constexpr const char kPluginDirSuffix[] = "/Quillbox/SASL2";
inline constexpr const char kUserDbSuffix[] = "/Quillbox/sasl.db";
// Longest directory path the loader and the configuration reader accept.
inline constexpr size_t kMaxDefaultPath = 254;

// Where the configuration directory of the defaults came from.
enum class EtcSource { kEnvironment, kBuiltIn, kTooLong };

// Join the configuration directory and suffix into buf (at least
// kMaxDefaultPath + 1 bytes): $ETC when set (not read by a set-user-id
// program), else the build's sysconfdir; a value that does not fit with the
// suffix leaves the suffix on its own.
inline const char *etc_path(char *buf, const char *suffix, EtcSource *source = nullptr) noexcept {
    const char *etc = secure_getenv("ETC");
    EtcSource from = etc ? EtcSource::kEnvironment : EtcSource::kBuiltIn;
    if (!etc) etc = VELKOR_SYSCONFDIR;
    const size_t elen = strlen(etc);
    const size_t slen = strlen(suffix);
    if (source) *source = from;
    if (elen + slen > kMaxDefaultPath) {
        if (source) *source = EtcSource::kTooLong;
        return suffix;
    }
    memcpy(buf, etc, elen);
    memcpy(buf + elen, suffix, slen + 1);
    return buf;
}

// The default plug-in path into buf (kMaxDefaultPath + 1 bytes): the
// configuration directory's plug-in folder, then the installed plug-in
// directory when both fit in one path.
inline const char *default_plugin_path(char *buf, EtcSource *source = nullptr) noexcept {
    const char *first = etc_path(buf, kPluginDirSuffix, source);
    const size_t flen = strlen(first);
    const size_t ilen = sizeof(VELKOR_INSTALLED_PLUGIN_DIR) - 1;
    if (first != buf) {
        memcpy(buf, first, flen + 1);
    }
    if (flen + 1 + ilen <= kMaxDefaultPath) {
        buf[flen] = ':';
        memcpy(buf + flen + 1, VELKOR_INSTALLED_PLUGIN_DIR, ilen + 1);
    }
    return buf;
}

}  // namespace velkor
