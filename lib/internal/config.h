/* SPDX-License-Identifier: MIT */
// config.h -- the configuration file.
#pragma once

#include <velkor/sasl.h>

namespace velkor {
// ---- configuration file (config.cpp) ----
// Reads "<dir>/<appname>.conf" from the first of the directories the
// SASL_CB_GETCONFPATH callback (else sasl_set_path) names that has one,
// else from the first plug-in directory; SASL_OK, SASL_CONTINUE (no file)
// or a failure.
int load_config(const sasl_callback_t *global_callbacks, const char *appname) noexcept;
}  // namespace velkor

int sasl_config_init(const char *filename) noexcept;
const char *sasl_config_getstring(const char *key, const char *default_value) noexcept;
int sasl_config_getint(const char *key, int default_value) noexcept;
int sasl_config_getswitch(const char *key, int default_value) noexcept;

namespace velkor {

// A yes/no value as sasl_config_getswitch reads it: "0", "n", "f", "of..."
// give 0; "1", "y", "t", "on..." give 1; anything else (or NULL) default_value.
int switch_value(const char *value, int default_value) noexcept;
// Option names a loaded plug-in declared (its "velkor_plugin_options"
// entry point); the array stays the plug-in's.  Forgotten with the server side.
int config_add_plugin_options(const char *const *names) noexcept;
void config_forget_plugin_options() noexcept;
// Logs, once per line of the file read last, each option that neither the
// library nor a loaded plug-in knows, with the nearest known name.
void config_report_unknown(const sasl_callback_t *global_callbacks) noexcept;
}  // namespace velkor
