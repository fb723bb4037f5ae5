/* SPDX-License-Identifier: MIT */
/* prop.h -- auxiliary property contexts: named, multi-valued attributes
 * of a user, fetched from property stores during authentication. */
#ifndef VELKOR_PROP_H
#define VELKOR_PROP_H

#include <velkor/sasl.h>

VELKOR_BEGIN_DECLS

/* One requested property and its values. */
struct propval {
    const char *name;    /* caller's pointer; not copied */
    const char **values; /* NULL-terminated, or NULL while unset */
    unsigned nvalues;
    unsigned valsize; /* sum of value lengths, terminators not counted */
};

/* Opaque property context. */
struct propctx;

/* prop_new -- new context with room for estimate bytes (0: 1020); NULL when memory is short. */
VELKOR_EXPORT struct propctx *prop_new(unsigned estimate) VELKOR_NOEXCEPT;

/* prop_dup -- copy src_ctx into a new context stored in *dst_ctx. */
VELKOR_EXPORT int prop_dup(struct propctx *src_ctx, struct propctx **dst_ctx) VELKOR_NOEXCEPT;

/* prop_request -- add the NULL-terminated names (pointers kept, not copied). */
VELKOR_EXPORT int prop_request(struct propctx *ctx, const char **names) VELKOR_NOEXCEPT;

/* prop_get -- the record array, ended by a nameless record; NULL for a NULL ctx. */
VELKOR_EXPORT const struct propval *prop_get(struct propctx *ctx) VELKOR_NOEXCEPT;

/* prop_getnames -- fill vals with one record per name; returns how many were found. */
VELKOR_EXPORT int prop_getnames(struct propctx *ctx, const char **names,
                                struct propval *vals) VELKOR_NOEXCEPT;

/* prop_clear -- drop all values; with requests non-zero drop the names too. */
VELKOR_EXPORT void prop_clear(struct propctx *ctx, int requests) VELKOR_NOEXCEPT;

/* prop_erase -- wipe and drop the values of one property. */
VELKOR_EXPORT void prop_erase(struct propctx *ctx, const char *name) VELKOR_NOEXCEPT;

/* prop_dispose -- free the context in *ctx and set it to NULL. */
VELKOR_EXPORT void prop_dispose(struct propctx **ctx) VELKOR_NOEXCEPT;

/* prop_format -- the requested names joined by sep into outbuf.  Returns
 * SASL_OK, SASL_BADPARAM or the positive number of bytes missing. */
VELKOR_EXPORT int prop_format(struct propctx *ctx, const char *sep, int seplen, char *outbuf,
                              unsigned outmax, unsigned *outlen) VELKOR_NOEXCEPT;

/* prop_set -- add a value to name (NULL: the last set name). */
VELKOR_EXPORT int prop_set(struct propctx *ctx, const char *name, const char *value,
                           int vallen) VELKOR_NOEXCEPT;

/* prop_setvals -- prop_set every value of a NULL-terminated array. */
VELKOR_EXPORT int prop_setvals(struct propctx *ctx, const char *name,
                               const char **values) VELKOR_NOEXCEPT;

/* sasl_auxprop_request -- request properties on a server connection. */
VELKOR_EXPORT int sasl_auxprop_request(sasl_conn_t *conn, const char **propnames) VELKOR_NOEXCEPT;

/* sasl_auxprop_getctx -- the server connection's property context, or NULL. */
VELKOR_EXPORT struct propctx *sasl_auxprop_getctx(sasl_conn_t *conn) VELKOR_NOEXCEPT;

VELKOR_END_DECLS

#endif
