/* SPDX-License-Identifier: MIT */
// server.h -- server-side records: the mechanism registry and the server
// connection derived from the common connection record.
#pragma once

#include <velkor/saslplug.h>

#include "conn.h"
#include "plugin_list.h"

// What a server registry entry keeps beside its record and plug-in name.
struct server_mech_fields {
    int version;
    int condition;  // SASL_OK, SASL_NOUSER (no secrets yet) or SASL_CONTINUE (list-file
                    // placeholder)
    char *libfile;
    // The list-file placeholder a loaded library replaced; kept until the
    // registry is torn down, as other threads may still be reading it.
    sasl_server_plug_t *placeholder;
};
using server_mech_list = velkor::PluginList<sasl_server_plug_t, server_mech_fields>;
// One registered server mechanism; a list-file entry has no plug-in name.
using mech_entry_t = server_mech_list::Entry;

// The entry's condition, read and written from any thread (sasl_setpass
// makes a waiting mechanism usable while other connections list mechanisms).
inline int entry_condition(const mech_entry_t *entry) noexcept {
    return __atomic_load_n(&entry->condition, __ATOMIC_ACQUIRE);
}
inline void set_entry_condition(mech_entry_t *entry, int condition) noexcept {
    __atomic_store_n(&entry->condition, condition, __ATOMIC_RELEASE);
}

struct mech_registry_t {
    sasl_utils_t *utils;
    void *mutex;
    server_mech_list mechs;  // newest first
};

// Answer of a mechanism's availability check on one connection.
struct mech_context_t {
    mech_entry_t *mech;
    void *context;
    mech_context_t *next;
    char *why;  // a refusal's detail text, given again on later asks
};

struct sasl_server_conn_t : sasl_conn {
    char *user_realm;
    mech_entry_t *mech;
    mech_context_t *mech_contexts;
    // Why the property stores could not answer the last lookup for the
    // authentication identity, allocated at its size when kept
    // (velkor::keep_store_reason); nullptr when one answered.
    char *store_reason;
    // The mechanism parameters, part of the record (their utils is nullptr
    // until the connection is set up).
    sasl_server_params_t params;

    sasl_server_params_t *sparams() noexcept { return &params; }
};

// The one checked conversion from the common record.
inline sasl_server_conn_t *server_conn(sasl_conn_t *conn) noexcept {
    return (conn && conn->type == SASL_CONN_SERVER) ? static_cast<sasl_server_conn_t *>(conn)
                                                    : nullptr;
}

extern mech_registry_t *g_server_mechlist;
extern sasl_global_callbacks_t g_server_global_callbacks;
// The side operations of every server connection.
extern const sasl_side_ops g_server_side;

// Server-side routines reached by the library state, the connection record
// and the tests (server.cpp).
int _sasl_server_cleanup() noexcept;
int _sasl_server_idle(sasl_conn_t *conn) noexcept;
void _sasl_server_dispose(sasl_conn_t *conn) noexcept;
int _sasl_server_listmech(sasl_conn_t *conn, const char *user, const char *prefix, const char *sep,
                          const char *suffix, const char **result, unsigned *plen,
                          int *pcount) noexcept;
int _sasl_verify_callback_list(const sasl_callback_t *callbacks) noexcept;
int _sasl_mech_registry_init() noexcept;
int _sasl_server_config() noexcept;
int _sasl_load_mech_list(const char *mechlistfile) noexcept;
// Skips white space at *pos, returns a hook-allocated copy of the next word
// (possibly empty) and leaves *pos behind it; nullptr when out of memory.
char *_sasl_next_word(char **pos) noexcept;
int mech_permitted(sasl_conn_t *conn, mech_entry_t *mech) noexcept;
int _sasl_authorize(sasl_conn_t *conn) noexcept;
