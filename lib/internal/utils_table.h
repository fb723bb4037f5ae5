/* SPDX-License-Identifier: MIT */
// utils_table.h -- the utilities table the library hands to plug-ins and
// programs, for a connection or for the process.
#pragma once

#include <velkor/saslplug.h>

// ---- the utilities table (utils_table.cpp) ----
sasl_utils_t *_sasl_alloc_utils(sasl_conn_t *conn,
                                sasl_global_callbacks_t *global_callbacks) noexcept;
int _sasl_free_utils(sasl_utils_t **utils) noexcept;

namespace velkor {
// Fills a table the caller owns (a connection's, inside its block) as
// _sasl_alloc_utils does; velkor::clear_utils releases what it holds, not
// the table.  With own_pool the table's random pool is the connection
// record's rand_pool instead of an allocated one.
void init_utils(sasl_utils_t *utils, sasl_conn_t *conn, sasl_global_callbacks_t *global_callbacks,
                bool own_pool = false) noexcept;
void clear_utils(sasl_utils_t *utils) noexcept;
}  // namespace velkor
