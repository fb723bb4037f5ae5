// sides.h -- what the server and the client side offer the rest of the
// library: whether the side is set up, its mechanism names and its listing.
#pragma once

#include "conn.h"  // mechanism_name_node

// ---- server side (server.cpp) ----
int _sasl_server_active() noexcept;
mechanism_name_node *_sasl_server_mech_names() noexcept;
int _sasl_server_listmech(sasl_conn_t *conn, const char *user, const char *prefix, const char *sep,
                          const char *suffix, const char **result, unsigned *plen,
                          int *pcount) noexcept;

// ---- client side (client.cpp) ----
int _sasl_client_active() noexcept;
mechanism_name_node *_sasl_client_mechs() noexcept;
int _sasl_client_listmech(sasl_conn_t *conn, const char *prefix, const char *sep,
                          const char *suffix, const char **result, unsigned *plen,
                          int *pcount) noexcept;
