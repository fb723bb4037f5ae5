/* SPDX-License-Identifier: MIT */
// plugin_loader.h -- loading plug-ins from the plug-in path.
#pragma once

#include "conn.h"  // add_plugin_entry_t

// ---- plug-in loader (dlopen.cpp) ----
int _sasl_load_plugins(const add_plugin_entry_t *entries, const sasl_callback_t *getpath_cb,
                       const sasl_callback_t *verifyfile_cb) noexcept;
int _sasl_get_plugin(const char *file, const sasl_callback_t *verifyfile_cb,
                     void **libraryptr) noexcept;
int _sasl_locate_entry(void *library, const char *entryname, void **entry_point) noexcept;
int _sasl_plugin_load(const char *plugin, void *library, const char *entryname,
                      add_plugin_t *add_plugin) noexcept;
int _sasl_parse_la(const char *prefix, const char *in, char *out) noexcept;
int _sasl_done_with_plugins() noexcept;
// After a scan that registered no mechanism of a plug-in: "no mechanism
// plug-ins found in <path>" to the application's logger and the system log.
void _sasl_report_empty_path(const sasl_callback_t *callbacks) noexcept;
