/* SPDX-License-Identifier: MIT */
// sides.h -- what is process-wide about the server and the client side and
// the rest of the library asks for: whether a side is set up, its mechanism
// names (for the global listing) and setting a secret through every server
// mechanism.  What concerns one connection goes through the connection's
// side operations (sasl_side_ops in conn.h).
#pragma once

#include "conn.h"
#include "plugin_list.h"  // mechanism_name_node

namespace velkor {
// ---- server side (server.cpp) ----
int server_active() noexcept;
mechanism_name_node *server_mech_names() noexcept;
// Hands the secret to every server mechanism that can set one, logging
// each answer; a mechanism that waited for a first secret becomes usable.
// SASL_OK, or the last failure a mechanism answered.
int server_mech_setpass(sasl_conn_t *conn, const char *user, const char *pass, unsigned passlen,
                        const char *oldpass, unsigned oldpasslen, unsigned flags) noexcept;

// ---- client side (client.cpp) ----
int client_active() noexcept;
}  // namespace velkor

mechanism_name_node *_sasl_client_mechs() noexcept;
