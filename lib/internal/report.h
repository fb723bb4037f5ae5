/* SPDX-License-Identifier: MIT */
// report.h -- result codes as shown, the text formatter behind
// sasl_seterror and the log, and the three stock reports.
#pragma once

#include <cstdarg>

#include <velkor/sasl.h>

// ---- result codes and reports (report.cpp) ----
int _sasl_seterror_map(int code) noexcept;
// Directive formatter shared by sasl_seterror and _sasl_log: rewrites *buf
// from its start; map_z applies the shown-code substitution to %z.
// Returns SASL_OK or SASL_NOMEM (the text built so far is terminated).
int _sasl_vformat(char **buf, unsigned *buflen, const char *fmt, va_list ap, bool map_z) noexcept;
// Records prefix followed by value in decimal as the connection's detail
// text without logging it: the text sasl_seterror(conn, SASL_NOLOG,
// "<prefix>%d", value) records, built without the directive formatter.
// prefix_len is strlen(prefix).
void _sasl_seterror_int(sasl_conn_t *conn, const char *prefix, unsigned prefix_len,
                        int value) noexcept;
template <unsigned N>
inline void _sasl_seterror_int(sasl_conn_t *conn, const char (&prefix)[N], int value) noexcept {
    _sasl_seterror_int(conn, prefix, N - 1, value);
}
// Records text (len characters) as the connection's detail text without
// logging it, as sasl_seterror(conn, SASL_NOLOG, "%s", text) does.
void _sasl_seterror_text(sasl_conn_t *conn, const char *text, unsigned len) noexcept;

// The three stock reports; module is "common", "server", "client", ...
int _sasl_param_error(sasl_conn_t *conn, const char *module, int line) noexcept;
int _sasl_mem_error(sasl_conn_t *conn, const char *module, int line) noexcept;
int _sasl_internal_error(sasl_conn_t *conn, const char *module, int code, int line) noexcept;
#define PARAMERROR(conn, module) _sasl_param_error((conn), (module), __LINE__)
#define MEMERROR(conn, module) _sasl_mem_error((conn), (module), __LINE__)
#define INTERROR(conn, module, code) _sasl_internal_error((conn), (module), (code), __LINE__)
