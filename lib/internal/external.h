/* SPDX-License-Identifier: MIT */
// external.h -- entry points of the mechanism built into the library
// (EXTERNAL); the library registers them itself at start-up.
#pragma once

#include <velkor/saslplug.h>

// ---- built-in EXTERNAL (Plugins/external.cpp) ----
int external_server_plug_init(const sasl_utils_t *utils, int max_version, int *out_version,
                              sasl_server_plug_t **pluglist, int *plugcount) noexcept;
int external_client_plug_init(const sasl_utils_t *utils, int max_version, int *out_version,
                              sasl_client_plug_t **pluglist, int *plugcount) noexcept;
