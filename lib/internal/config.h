/* SPDX-License-Identifier: MIT */
// config.h -- the configuration file.
#pragma once

#include <velkor/sasl.h>

namespace velkor {
// ---- configuration file (config.cpp) ----
// Reads "<first plug-in dir>/<appname>.conf"; SASL_OK, SASL_CONTINUE (no file) or a failure.
int load_config(const sasl_callback_t *global_callbacks, const char *appname) noexcept;
}  // namespace velkor

int sasl_config_init(const char *filename) noexcept;
const char *sasl_config_getstring(const char *key, const char *default_value) noexcept;
int sasl_config_getint(const char *key, int default_value) noexcept;
int sasl_config_getswitch(const char *key, int default_value) noexcept;
