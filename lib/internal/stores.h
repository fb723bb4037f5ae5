/* SPDX-License-Identifier: MIT */
// stores.h -- property stores (lookups and writes) and the
// canonicalisers.
#pragma once

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

// ---- property stores and canonicalisation (auxprop.cpp, canonusr.cpp) ----
void _sasl_auxprop_free() noexcept;
void _sasl_auxprop_lookup(sasl_server_params_t *sparams, unsigned flags, const char *user,
                          unsigned ulen) noexcept;
void _sasl_canonuser_free() noexcept;

namespace velkor {

// Writable stores (auxstore.cpp): registration through the loader's
// "sasl_auxprop_store_init" row, teardown with the server side, and the
// write behind sasl_setprop(SASL_AUXPROP_STORE).
int auxprop_store_add(const char *plugname, sasl_auxprop_store_init_t *init) noexcept;
void auxprop_store_free() noexcept;
int auxprop_store(sasl_conn_t *conn, const void *record) noexcept;
// The shared throttling counters of the first writable store that keeps
// them (SASL_THROTTLE_* of saslplug.h); SASL_NOMECH when none does.
int auxprop_throttle(sasl_conn_t *conn, int op, const char *key, long long when, long long *count,
                     long long *latest) noexcept;

// sasl_setprop(SASL_AUXPROP_BATCH): begin, commit or abort the connection's
// batch of writes in the named stores that can batch.
int auxprop_batch(sasl_conn_t *conn, const void *op) noexcept;
}  // namespace velkor

// _sasl_canon_user -- canonicalise a name into the identities flags names
// (velkor::canon_name), then, on a server connection, have the property stores
// answer for them (velkor::canon_lookup).
int _sasl_canon_user(sasl_conn_t *conn, const char *user, unsigned ulen, unsigned flags,
                     sasl_out_params_t *oparams) noexcept;

namespace velkor {
int canon_name(sasl_conn_t *conn, const char *user, unsigned ulen, unsigned flags,
               sasl_out_params_t *oparams) noexcept;

// The lookups' answer (auxprop.cpp, server.cpp): a store of
// "sasl_auxprop_lookup_init" answers a lookup in place of its frozen record;
// when no store asked for an authentication identity could answer, the
// first one's reason (at most kStoreReasonSize bytes) is kept on the server
// connection by velkor::keep_store_reason, which drops it with nullptr or an
// empty text (a store answered); other connections keep nothing.
int auxprop_lookup_add(const char *plugname, sasl_auxprop_lookup_init_t *init) noexcept;
void keep_store_reason(sasl_conn_t *conn, const char *reason) noexcept;

// The kept reason, or nullptr when a store answered the last lookup.
const char *stores_unavailable(const sasl_conn_t *conn) noexcept;
void canon_lookup(sasl_conn_t *conn, unsigned flags, const sasl_out_params_t *oparams) noexcept;
}  // namespace velkor

int internal_canonuser_init(const sasl_utils_t *utils, int max_version, int *out_version,
                            sasl_canonuser_plug_t **plug, const char *plugname) noexcept;
