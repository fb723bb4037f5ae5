/* SPDX-License-Identifier: MIT */
// callbacks.h -- callback lookup, the option lookup, logging and the
// library's default callbacks.
#pragma once

#include <velkor/prop.h>
#include <velkor/sasl.h>

// ---- callbacks, options, logging (callbacks.cpp) ----
int _sasl_getcallback(sasl_conn_t *conn, unsigned long callbackid, sasl_callback_ft *pproc,
                      void **pcontext) noexcept;
// Directives are those of sasl_seterror (%z is not a printf conversion).
void _sasl_log(sasl_conn_t *conn, int level, const char *fmt, ...) noexcept;

namespace velkor {
// A message about the process-wide set-up (the configuration file, the
// plug-in path): to the application's own SASL_CB_LOG in the global list
// given, when it has one, and to the system log.
void log_global(const sasl_callback_t *callbacks, int level, const char *fmt, ...) noexcept;
}  // namespace velkor

int _sasl_conn_getopt(void *context, const char *plugin_name, const char *option,
                      const char **result, unsigned *len) noexcept;
int _sasl_global_getopt(void *context, const char *plugin_name, const char *option,
                        const char **result, unsigned *len) noexcept;

namespace velkor {
// The value the connection's option lookup (its own callbacks, then the
// global ones, then the configuration file) gives for key; fallback when
// none gives one.
const char *conn_option(sasl_conn_t *conn, const char *key,
                        const char *fallback = nullptr) noexcept;

// Options asked several times in one exchange.  A connection looks each up
// once and keeps the answer (the value pointer its option callback, or the
// configuration file, gave) until the configuration changes: a side's
// initialisation, sasl_done, sasl_set_path or a reread of the file.
enum class Option : unsigned char {
    kCanonUserPlugin,   // "canon_user_plugin": each canonicalisation
    kAuxpropPlugin,     // "auxprop_plugin": each store lookup
    kThrottleFailures,  // "throttle_failures": each throttle check and record
};
// conn_option for a kept option: the same answer as the lookup by name,
// asked on this connection at most once per configuration.
const char *conn_option(sasl_conn_t *conn, Option key, const char *fallback = nullptr) noexcept;
// The configuration changed: every connection asks its kept options again.
void options_changed() noexcept;
}  // namespace velkor

const sasl_callback_t *_sasl_find_getpath_callback(const sasl_callback_t *callbacks) noexcept;
const sasl_callback_t *_sasl_find_verifyfile_callback(const sasl_callback_t *callbacks) noexcept;
int _sasl_syslog(void *context, int priority, const char *message) noexcept;
int _sasl_getpath(void *context, const char **path) noexcept;

namespace velkor {
// The directories sasl_set_path named for path_type (SASL_PATH_TYPE_*), or
// nullptr while it named none.
const char *set_path_value(int path_type) noexcept;
}  // namespace velkor

int _sasl_verifyfile(void *context, const char *file, int type) noexcept;
int _sasl_getsimple(void *context, int id, const char **result, unsigned *len) noexcept;
int _sasl_proxy_policy(sasl_conn_t *conn, void *context, const char *requested_user, unsigned rlen,
                       const char *auth_identity, unsigned alen, const char *def_realm,
                       unsigned urlen, struct propctx *propctx) noexcept;

// ---- system-log seam (callbacks.cpp) ----
// The default logger's write to the system log (priority includes the
// facility); tests may point it elsewhere to observe what would be written.
using sasl_syslog_write_t = void(int priority, const char *message) noexcept;

namespace velkor {
extern sasl_syslog_write_t *syslog_write;
// Whether the default logger can reach a system logger: one listens on
// the log socket, or the process holds a connected local socket (the C
// library's, opened before a chroot, perhaps).  Asked at most once a
// second while the answer is no.
bool system_logger_reachable() noexcept;
}  // namespace velkor
