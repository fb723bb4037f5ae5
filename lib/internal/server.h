// server.h -- server-side records: the mechanism registry and the server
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

// One registered server mechanism.
struct mech_entry_t {
    int version;
    int condition;  // SASL_OK, SASL_NOUSER (no secrets yet) or SASL_CONTINUE (list-file
                    // placeholder)
    char *plugname;
    sasl_server_plug_t *plug;
    mech_entry_t *next;
    char *libfile;
    // The list-file placeholder a loaded library replaced; kept until the
    // registry is torn down, as other threads may still be reading it.
    sasl_server_plug_t *placeholder;
};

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
    mech_entry_t *mech_list;  // newest first
    int mech_length;
};

// Answer of a mechanism's availability check on one connection.
struct mech_context_t {
    mech_entry_t *mech;
    void *context;
    mech_context_t *next;
};

struct sasl_server_conn_t : sasl_conn {
    char *user_realm;
    int sent_last;
    mech_entry_t *mech;
    sasl_server_params_t *sparams;
    mech_context_t *mech_contexts;
};

// The one checked conversion from the common record.
inline sasl_server_conn_t *server_conn(sasl_conn_t *conn) noexcept {
    return (conn && conn->type == SASL_CONN_SERVER) ? static_cast<sasl_server_conn_t *>(conn)
                                                    : nullptr;
}

extern mech_registry_t *g_server_mechlist;
extern sasl_global_callbacks_t g_server_global_callbacks;

// Server-side routines reached by the library state, the connection record
// and the tests (server.cpp).
int _sasl_server_cleanup() noexcept;
int _sasl_server_idle(sasl_conn_t *conn) noexcept;
void _sasl_server_dispose(sasl_conn_t *conn) noexcept;
int _sasl_verify_callback_list(const sasl_callback_t *callbacks) noexcept;
int _sasl_mech_registry_init() noexcept;
int _sasl_server_config() noexcept;
int _sasl_load_mech_list(const char *mechlistfile) noexcept;
// Skips white space at *pos, returns a hook-allocated copy of the next word
// (possibly empty) and leaves *pos behind it; nullptr when out of memory.
char *_sasl_next_word(char **pos) noexcept;
int mech_permitted(sasl_conn_t *conn, mech_entry_t *mech) noexcept;
int _sasl_authorize(sasl_conn_t *conn) noexcept;
