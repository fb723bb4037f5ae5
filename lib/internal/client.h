// client.h -- client-side records: the mechanism registry and the client
// connection derived from the common connection record.
#pragma once

// The side's code and its white-box tests use every core module.
#include "builtin.h"
#include "callbacks.h"
#include "config.h"
#include "conn.h"
#include "hmac_md5.h"
#include "plugin_loader.h"
#include "report.h"
#include "sides.h"
#include "stores.h"
#include "util.h"
#include "verifiers.h"

struct client_mechanism {
    int version;
    char *plugname;
    const sasl_client_plug_t *plug;
    client_mechanism *next;
};

struct client_mech_list {
    const sasl_utils_t *utils;
    void *mutex;
    client_mechanism *mech_list;  // newest first
    int mech_length;
};

struct sasl_client_conn_t : sasl_conn {
    client_mechanism *mech;
    sasl_client_params_t *cparams;
    char *clientFQDN;
};

// The one checked conversion from the common record.
inline sasl_client_conn_t *client_conn(sasl_conn_t *conn) noexcept {
    return (conn && conn->type == SASL_CONN_CLIENT) ? static_cast<sasl_client_conn_t *>(conn)
                                                    : nullptr;
}

extern client_mech_list *g_client_mechlist;
extern sasl_global_callbacks_t g_client_global_callbacks;

// Client-side hooks and helpers (client.cpp).
int client_done() noexcept;
int client_idle(sasl_conn_t *conn) noexcept;
void client_dispose(sasl_conn_t *conn) noexcept;
int have_prompts(sasl_conn_t *conn, const sasl_client_plug_t *plug) noexcept;
unsigned client_mech_names_length() noexcept;
