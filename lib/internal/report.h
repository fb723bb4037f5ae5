/* SPDX-License-Identifier: MIT */
// report.h -- result codes as shown, the text formatter behind
// sasl_seterror and the log, and the three stock reports.
#pragma once

#include <cstdarg>

#include <velkor/sasl.h>

// ---- result codes and reports (report.cpp) ----
int _sasl_seterror_map(int code) noexcept;

namespace velkor {
// Directive formatter shared by sasl_seterror and _sasl_log: rewrites *buf
// from its start; map_z applies the shown-code substitution to %z.
// Returns SASL_OK or SASL_NOMEM (the text built so far is terminated).
int vformat(char **buf, unsigned *buflen, const char *fmt, va_list ap, bool map_z) noexcept;
// Records prefix followed by value in decimal as the connection's detail
// text without logging it: the text sasl_seterror(conn, SASL_NOLOG,
// "<prefix>%d", value) records, built without the directive formatter.
// prefix_len is strlen(prefix).
void seterror_int(sasl_conn_t *conn, const char *prefix, unsigned prefix_len, int value) noexcept;
template <unsigned N>
inline void seterror_int(sasl_conn_t *conn, const char (&prefix)[N], int value) noexcept {
    seterror_int(conn, prefix, N - 1, value);
}
// Records text (len characters) as the connection's detail text without
// logging it, as sasl_seterror(conn, SASL_NOLOG, "%s", text) does.
void seterror_text(sasl_conn_t *conn, const char *text, unsigned len) noexcept;
// Records a text of static storage (len characters) as the detail text, as
// seterror_text does: copied into the buffer the connection owns when it has
// one, else pointed at without a copy (error_buf_len stays 0 beside it: the
// text is the library's, never written in place nor freed).
void set_fixed_detail(sasl_conn_t *conn, const char *text, unsigned len) noexcept;
// Before the detail text is written in place: a fixed text is let go of,
// so that error_buf is nullptr or the buffer the connection owns.
void own_detail(sasl_conn_t *conn) noexcept;

// The three stock reports; module is "common", "server", "client", ...
int param_error(sasl_conn_t *conn, const char *module, int line) noexcept;
int mem_error(sasl_conn_t *conn, const char *module, int line) noexcept;
int internal_error(sasl_conn_t *conn, const char *module, int code, int line) noexcept;
}  // namespace velkor

#define PARAMERROR(conn, module) velkor::param_error((conn), (module), __LINE__)
#define MEMERROR(conn, module) velkor::mem_error((conn), (module), __LINE__)
#define INTERROR(conn, module, code) velkor::internal_error((conn), (module), (code), __LINE__)
