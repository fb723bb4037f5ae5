/* SPDX-License-Identifier: MIT */
// client.h -- client-side records: the mechanism registry and the client
// connection derived from the common connection record.
#pragma once

#include <velkor/saslplug.h>

#include "conn.h"
#include "plugin_list.h"

// What a client registry entry keeps beside its record and plug-in name.
struct client_mech_fields {
    int version;
    // The library's "velkor_client_mech_avail" entry point, when it has one.
    sasl_client_mech_avail_t *avail;
};
using client_mech_entries = velkor::PluginList<sasl_client_plug_t, client_mech_fields>;
// One registered client mechanism.
using client_mechanism = client_mech_entries::Entry;

struct client_mech_list {
    const sasl_utils_t *utils;
    void *mutex;
    client_mech_entries mechs;  // newest first
};

struct sasl_client_conn_t : sasl_conn {
    client_mechanism *mech;
    sasl_client_params_t *cparams;
    char *clientFQDN;  // in the name room or allocated (velkor::conn_copy)
};

// The one checked conversion from the common record.
inline sasl_client_conn_t *client_conn(sasl_conn_t *conn) noexcept {
    return (conn && conn->type == SASL_CONN_CLIENT) ? static_cast<sasl_client_conn_t *>(conn)
                                                    : nullptr;
}

extern client_mech_list *g_client_mechlist;
extern sasl_global_callbacks_t g_client_global_callbacks;
// The side operations of every client connection.
extern const sasl_side_ops g_client_side;

// Client-side hooks and helpers (client.cpp).
int client_done() noexcept;
int client_idle(sasl_conn_t *conn) noexcept;
void client_dispose(sasl_conn_t *conn) noexcept;
int have_prompts(sasl_conn_t *conn, const sasl_client_plug_t *plug) noexcept;
unsigned client_mech_names_length() noexcept;
int _sasl_client_listmech(sasl_conn_t *conn, const char *prefix, const char *sep,
                          const char *suffix, const char **result, unsigned *plen,
                          int *pcount) noexcept;
