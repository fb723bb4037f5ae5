// util.h -- string, buffer and path helpers of the core.
#pragma once

#include <velkor/plugin_common.h>  // buffer_info
#include <velkor/sasl.h>

// ---- utility routines (saslutil.cpp) ----
int _sasl_strdup(const char *in, char **out, unsigned *outlen) noexcept;
int _sasl_add_string(char **out, unsigned *alloclen, unsigned *outlen, const char *add) noexcept;
int _buf_alloc(char **buf, unsigned *curlen, unsigned newlen) noexcept;
int _iovec_to_buf(const sasl_iovec_t *vec, unsigned numiov, buffer_info **output) noexcept;
const char *_sasl_env_path(const char *variable, const char *relative) noexcept;
