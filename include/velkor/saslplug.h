/* SPDX-License-Identifier: MIT */
/* saslplug.h -- the plug-in interface: the utilities table handed to
 * plug-ins, the mechanism, property-store and canonicaliser records, and
 * the parameter records mechanisms receive.  Field order is an interface. */
#ifndef VELKOR_SASLPLUG_H
#define VELKOR_SASLPLUG_H

#include <velkor/md5.h>
#include <velkor/prop.h>
#include <velkor/sasl.h>
#include <velkor/saslutil.h>

/* Defines the binary contract between the library and its plug-ins. A plug-in's entry point
   receives the services table and the highest interface version on offer, then hands back its own
   version and one or more records of function pointers. A mechanism record creates a context for
   each connection, steps it through the exchange and disposes of it, while the parameter record
   brings in the connection's settings and sasl_out_params_t carries the outcome back. Property
   stores and canonicalisers register through the same kind of entry point. Both sides compile
   these layouts separately, so moving, resizing or removing a field breaks plug-ins already built. */
VELKOR_BEGIN_DECLS

/* Negotiated results, filled by the mechanism and the sides. */
typedef int sasl_encode_ft(void *context, const sasl_iovec_t *invec, unsigned numiov,
                           const char **output, unsigned *outputlen);
/* Takes one flat buffer where the encode signature takes a vector. The output pointer is const
   because the bytes stay owned by the connection or mechanism, so the receiver must not free them. */
typedef int sasl_decode_ft(void *context, const char *input, unsigned inputlen, const char **output,
                           unsigned *outputlen);

/* Gathers what one exchange produced: the two identities with their lengths, the strength of the
   security layer, and the procedures that run that layer. */
typedef struct sasl_out_params {
    int doneflag;
    const char *user;   /* authorisation id */
    const char *authid; /* authentication id */
    unsigned ulen;
    unsigned alen;
    unsigned maxoutbuf;
    /* Uses the sasl_ssf_t scale: 0 means no layer, 1 integrity only, and a larger number such as
       128 the bits of encryption. */
    sasl_ssf_t mech_ssf;
    /* Handed back as the first argument of encode, as decode_context is to decode. Each pair must
       be set together, or the procedure runs on the wrong state. */
    void *encode_context;
    sasl_encode_ft *encode;
    void *decode_context;
    sasl_decode_ft *decode;
    /* Ten pointers of padding, 80 bytes where a pointer takes 8. They fix the offset of
       param_version, so a new field should use up a spare and not be inserted. */
    void *spare[10];
    unsigned param_version;
} sasl_out_params_t;

typedef struct sasl_utils sasl_utils_t;

/* Services table: 49 pointer-sized slots; only ever appended to. */
struct sasl_utils {
    void *leading;
    sasl_conn_t *conn;
    sasl_rand_t *rpool;
    /* First argument for getopt below; the option procedure cannot find its state without it. */
    void *getopt_context;
    sasl_getopt_t *getopt;

    /* The application can replace these hooks through sasl_set_alloc, so a block obtained here
       must be released through the free slot of this table and not by the C library's free. */
    sasl_malloc_t *malloc;
    sasl_calloc_t *calloc;
    sasl_realloc_t *realloc;
    sasl_free_t *free;

    sasl_mutex_alloc_t *mutex_alloc;
    sasl_mutex_lock_t *mutex_lock;
    sasl_mutex_unlock_t *mutex_unlock;
    sasl_mutex_free_t *mutex_free;

    /* The order is MD5Init, any number of MD5Update calls, then MD5Final, which writes 16 bytes. A
       context must be initialised again before it hashes another message. */
    void (*MD5Init)(MD5_CTX *);
    void (*MD5Update)(MD5_CTX *, const unsigned char *text, unsigned len);
    void (*MD5Final)(unsigned char digest[16], MD5_CTX *);
    /* One call for a message that is already complete in memory. Text comes before key, and both
       lengths are signed here, unlike the unsigned length of MD5Update. */
    void (*hmac_md5)(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
                     unsigned char digest[16]);
    /* Starts the incremental form. There is no matching update slot: HMAC feeds the message to the
       inner hash, so text goes through MD5Update on the context's ictx before hmac_md5_final
       closes both hashes. */
    void (*hmac_md5_init)(HMAC_MD5_CTX *, const unsigned char *key, int len);
    void (*hmac_md5_final)(unsigned char digest[16], HMAC_MD5_CTX *);
    /* Reduces a key to two four-word states, 32 bytes in all, whatever the key's length.
       hmac_md5_import later loads them into a context in place of hmac_md5_init, so the key itself
       is no longer needed. */
    void (*hmac_md5_precalc)(HMAC_MD5_STATE *, const unsigned char *key, int len);
    void (*hmac_md5_import)(HMAC_MD5_CTX *, HMAC_MD5_STATE *);

    int (*mkchal)(sasl_conn_t *conn, char *buf, unsigned maxlen, unsigned hostflag);
    int (*utf8verify)(const char *str, unsigned len);
    void (*rand)(sasl_rand_t *rpool, char *buf, unsigned len);
    void (*churn)(sasl_rand_t *rpool, const char *data, unsigned len);

    int (*checkpass)(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass,
                     unsigned passlen);

    /* Base64 turns every 3 bytes, or a shorter last group, into 4 characters: a 16-byte digest
       makes 6 groups and so 24 characters. Size outmax from that and take the real length from
       outlen. */
    int (*decode64)(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen);
    int (*encode64)(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen);
    void (*erasebuffer)(char *buf, unsigned len);

    int (*getprop)(sasl_conn_t *conn, int propnum, const void **pvalue);
    int (*setprop)(sasl_conn_t *conn, int propnum, const void *value);
    /* Yields a generic procedure pointer and its context. Cast the pointer to the signature that
       belongs to callbackid before calling it, since a call through the wrong function type is
       undefined in C. */
    int (*getcallback)(sasl_conn_t *conn, unsigned long callbackid, sasl_callback_ft *pproc,
                       void **pcontext);
    void (*log)(sasl_conn_t *conn, int level, const char *fmt, ...);
    void (*seterror)(sasl_conn_t *conn, unsigned flags, const char *fmt, ...);

    /* Holds a slot so that the prop_ pointers after it keep their offsets. */
    void *spare_fptr;

    struct propctx *(*prop_new)(unsigned estimate);
    int (*prop_dup)(struct propctx *src_ctx, struct propctx **dst_ctx);
    /* Keeps the name pointers without copying the strings, so the names must outlive the context;
       string constants are the simplest choice. */
    int (*prop_request)(struct propctx *ctx, const char **names);
    const struct propval *(*prop_get)(struct propctx *ctx);
    int (*prop_getnames)(struct propctx *ctx, const char **names, struct propval *vals);
    void (*prop_clear)(struct propctx *ctx, int requests);
    void (*prop_dispose)(struct propctx **ctx);
    int (*prop_format)(struct propctx *ctx, const char *sep, int seplen, char *outbuf,
                       unsigned outmax, unsigned *outlen);
    int (*prop_set)(struct propctx *ctx, const char *name, const char *value, int vallen);
    int (*prop_setvals)(struct propctx *ctx, const char *name, const char **values);
    void (*prop_erase)(struct propctx *ctx, const char *name);

    void *spare_fptr1;
    void *spare_fptr2;
    void *spare_fptr3;
};

/* Mechanism feature bits. */
#define SASL_FEAT_NEEDSERVERFQDN 0x0001
#define SASL_FEAT_CLIENT_FIRST 0x0002
#define SASL_FEAT_SERVER_FIRST 0x0010
#define SASL_FEAT_AUTHZID 0x0020
#define SASL_FEAT_SECRET_FACILITY 0x0400
/* The mechanism binds the exchange to the channel: a client chooses it
 * only on a connection carrying SASL_CHANNEL_BINDING data. */
#define SASL_FEAT_CHANNEL_BINDING 0x0800

/* Canonicalisation request flags. */
#define SASL_CU_AUTHID 0x01
#define SASL_CU_AUTHZID 0x02

/* Interface versions offered to plug-ins. */
#define SASL_CLIENT_PLUG_VERSION 4
#define SASL_SERVER_PLUG_VERSION 4
#define SASL_AUXPROP_PLUG_VERSION 4
#define SASL_CANONUSER_PLUG_VERSION 5

/* Property-store lookup flags: replace values already in the context (a
 * store otherwise answers only names that have none yet); look up the
 * authorisation identity. */
#define SASL_AUXPROP_OVERRIDE 0x0001
/* Property-store lookup flag: look up the authorisation identity. */
#define SASL_AUXPROP_AUTHZID 0x0002

/* ---- client mechanisms ---- */

typedef struct sasl_client_params {
    /* The numbers in the reserved names are positions in this record, counting props as its six
       members: props covers 13 to 18, external_ssf is 19 and reserved20 follows. Keep that count
       when a reserved slot is put to use. */
    const char *service;
    const char *serverFQDN;
    const char *clientFQDN;
    const sasl_utils_t *utils;
    const sasl_callback_t *prompt_supp;
    void *reserved6;
    void *reserved7;
    unsigned servicelen;
    unsigned slen;
    unsigned clen;
    void *reserved11;
    void *reserved12;
    sasl_security_properties_t props;
    sasl_ssf_t external_ssf;
    void *reserved20;
    void *reserved21;
    void *reserved22;
    void *reserved23;
    /* Has no output buffer; the canonical name comes back through oparams, and flags tells which
       identity is meant. */
    int (*canon_user)(sasl_conn_t *conn, const char *in, unsigned len, unsigned flags,
                      sasl_out_params_t *oparams);
    void *reserved25;
    void *reserved26;
    void *reserved27;
    void *reserved28;
    unsigned flags;
    void *reserved30;
} sasl_client_params_t;

typedef struct sasl_client_plug {
    const char *mech_name;
    sasl_ssf_t max_ssf;
    unsigned security_flags;
    unsigned features;
    /* No count accompanies this pointer, so the array has to mark its own end. */
    const unsigned long *required_prompts;
    void *glob_context;
    int (*mech_new)(void *glob_context, sasl_client_params_t *cparams, void **conn_context);
    /* SASL_CONTINUE and SASL_INTERACT are positive and are not failures, so a caller must test for
       negative results and not for anything other than SASL_OK. With SASL_INTERACT, prompt_need
       carries the questions for the application. */
    int (*mech_step)(void *conn_context, sasl_client_params_t *cparams, const char *serverin,
                     unsigned serverinlen, sasl_interact_t **prompt_need, const char **clientout,
                     unsigned *clientoutlen, sasl_out_params_t *oparams);
    /* Ends one connection's context, whereas mech_free ends the glob_context shared by the whole
       mechanism. Both receive utils so that memory returns through the hooks it came from. */
    void (*mech_dispose)(void *conn_context, const sasl_utils_t *utils);
    void (*mech_free)(void *glob_context, const sasl_utils_t *utils);
    int (*idle)(void *glob_context, sasl_conn_t *conn, sasl_client_params_t *cparams);
    int (*spare_fptr1)(void);
    int (*spare_fptr2)(void);
} sasl_client_plug_t;

/* One entry point may offer several mechanisms: pluglist receives the array and plugcount its
   length. out_version reports the interface version the plug-in was built for, which must not
   exceed max_version. */
typedef int sasl_client_plug_init_t(const sasl_utils_t *utils, int max_version, int *out_version,
                                    sasl_client_plug_t **pluglist, int *plugcount);

/* sasl_client_add_plugin -- register the mechanisms an entry point returns. */
VELKOR_EXPORT int sasl_client_add_plugin(const char *plugname,
                                         sasl_client_plug_init_t *cplugfunc) VELKOR_NOEXCEPT;

/* ---- server mechanisms ---- */

typedef struct sasl_server_params {
    /* Reserved names count positions as in the client record: props covers 16 to 21, propctx is 25
       and reserved26 comes next. */
    const char *service;
    const char *appname;
    const char *serverFQDN;
    const char *user_realm;
    const char *iplocalport;
    const char *ipremoteport;
    unsigned servicelen;
    unsigned applen;
    unsigned slen;
    unsigned urlen;
    unsigned iploclen;
    unsigned ipremlen;
    int log_level;
    const sasl_utils_t *utils;
    const sasl_callback_t *callbacks;
    sasl_security_properties_t props;
    sasl_ssf_t external_ssf;
    int (*transition)(sasl_conn_t *conn, const char *pass, unsigned passlen);
    int (*canon_user)(sasl_conn_t *conn, const char *user, unsigned ulen, unsigned flags,
                      sasl_out_params_t *oparams);
    /* Property stores deliver through this context, because auxprop_lookup returns void and has no
       result argument of its own. */
    struct propctx *propctx;
    void *reserved26;
    void *reserved27;
    void *reserved28;
    void *reserved29;
    void *reserved30;
    void *reserved31;
    void *reserved32;
    void *reserved33;
    void *reserved34;
    unsigned flags;
    void *reserved36;
} sasl_server_params_t;

/* A setpass flag of the library's own (sasl_setpass does not take it from
 * the application): the password was just checked against the user's
 * password hash and the user has no plaintext password.  A mechanism whose
 * secret would replay, or is quick to guess from, stores none then and
 * leaves what is stored (SASL_NOCHANGE). */
#define SASL_SET_HASHED_ONLY 0x0100

typedef struct sasl_server_plug {
    const char *mech_name;
    sasl_ssf_t max_ssf;
    unsigned security_flags;
    unsigned features;
    void *glob_context;
    int (*mech_new)(void *glob_context, sasl_server_params_t *sparams, const char *challenge,
                    unsigned challen, void **conn_context);
    /* Has no prompt_need, unlike the client step: the server side answers from its callbacks and
       property stores and does not question the application midway. */
    int (*mech_step)(void *conn_context, sasl_server_params_t *sparams, const char *clientin,
                     unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                     sasl_out_params_t *oparams);
    void (*mech_dispose)(void *conn_context, const sasl_utils_t *utils);
    void (*mech_free)(void *glob_context, const sasl_utils_t *utils);
    /* Takes the sasl_setpass flags, SASL_SET_CREATE and SASL_SET_DISABLE. */
    int (*setpass)(void *glob_context, sasl_server_params_t *sparams, const char *user,
                   const char *pass, unsigned passlen, const char *oldpass, unsigned oldpasslen,
                   unsigned flags);
    int (*user_query)(void *glob_context, sasl_server_params_t *sparams, const char *user,
                      int maxattr, const char **attrs);
    int (*idle)(void *glob_context, sasl_conn_t *conn, sasl_server_params_t *sparams);
    int (*mech_avail)(void *glob_context, sasl_server_params_t *sparams, void **conn_context);
    void *spare;
} sasl_server_plug_t;

typedef int sasl_server_plug_init_t(const sasl_utils_t *utils, int max_version, int *out_version,
                                    sasl_server_plug_t **pluglist, int *plugcount);

/* sasl_server_add_plugin -- register the mechanisms an entry point returns. */
VELKOR_EXPORT int sasl_server_add_plugin(const char *plugname,
                                         sasl_server_plug_init_t *splugfunc) VELKOR_NOEXCEPT;

/* ---- property stores ---- */

typedef struct sasl_auxprop_plug {
    int features;
    int spare_int1;
    void *glob_context;
    void (*auxprop_free)(void *glob_context, const sasl_utils_t *utils);
    /* Cannot report failure by a result code, so a caller learns the outcome from the values
       present in the property context afterwards. */
    void (*auxprop_lookup)(void *glob_context, sasl_server_params_t *sparams, unsigned flags,
                           const char *user, unsigned ulen);
    const char *name;
} sasl_auxprop_plug_t;

typedef int sasl_auxprop_init_t(const sasl_utils_t *utils, int max_version, int *out_version,
                                sasl_auxprop_plug_t **plug, const char *plugname);

/* sasl_auxprop_add_plugin -- register a property store. */
VELKOR_EXPORT int sasl_auxprop_add_plugin(const char *plugname,
                                          sasl_auxprop_init_t *auxpropfunc) VELKOR_NOEXCEPT;

/* Writable property stores: a second, optional entry point beside
 * sasl_auxprop_plug_init.  The loader looks up "sasl_auxprop_store_init" in
 * every server-side plug-in library; the record it hands out takes the
 * writes made through sasl_setprop(SASL_AUXPROP_STORE) (mechanisms' secrets,
 * administration tools) and the walks of sasl_auxprop_list, when
 * "auxprop_plugin" names the store.  The record only grows at its end:
 * version 2 added store_batch, version 3 store_throttle. */
#define SASL_AUXPROP_STORE_VERSION 3

/* store_throttle operations: failed-authentication counters kept in the
 * store, so that every server using it throttles as one ("throttle_shared").
 * Keys are texts; times are seconds since the epoch. */
#define SASL_THROTTLE_COUNT 1  /* failures of key after `when`: *count, *latest */
#define SASL_THROTTLE_ADD 2    /* one failure of key at `when` (one statement) */
#define SASL_THROTTLE_RESET 3  /* forget every failure of key */
#define SASL_THROTTLE_EXPIRE 4 /* drop every failure before `when` (key unused) */

typedef struct sasl_auxprop_store_plug {
    int features;
    int spare_int1;
    void *glob_context;
    void (*store_free)(void *glob_context, const sasl_utils_t *utils);
    /* Write or delete one record; utils is the connection's table (report
     * failures with utils->seterror on utils->conn). */
    int (*store)(void *glob_context, const sasl_utils_t *utils,
                 const sasl_auxprop_record_t *record);
    /* Hand every record's names to proc until it answers other than
     * SASL_OK; NULL when the store cannot list. */
    int (*store_list)(void *glob_context, const sasl_utils_t *utils, sasl_auxprop_list_t *proc,
                      void *context);
    const char *name;
    void *spare_ptr1;
    /* Version 2, may be NULL: SASL_BATCH_BEGIN holds back the connection's
     * writes (utils->conn) until SASL_BATCH_COMMIT, which makes them
     * together or not at all, or SASL_BATCH_ABORT, which drops them. */
    int (*store_batch)(void *glob_context, const sasl_utils_t *utils, int op);
    /* Version 3, may be NULL: the shared throttling counters, one of the
     * SASL_THROTTLE_ operations above; report failures with
     * utils->seterror on utils->conn. */
    int (*store_throttle)(void *glob_context, const sasl_utils_t *utils, int op, const char *key,
                          long long when, long long *count, long long *latest);
} sasl_auxprop_store_plug_t;

typedef int sasl_auxprop_store_init_t(const sasl_utils_t *utils, int max_version, int *out_version,
                                      sasl_auxprop_store_plug_t **plug, const char *plugname);

/* Property stores that can say whether they answered: a second, optional
 * entry point beside sasl_auxprop_plug_init.  The loader looks up
 * "sasl_auxprop_lookup_init" in every server-side plug-in library whose
 * sasl_auxprop_plug_init registered a store; the record it hands out then
 * answers that store's lookups in place of auxprop_lookup, with a result:
 *
 *   SASL_OK      the store answered: it set the requested values it holds
 *                (possibly none);
 *   SASL_NOUSER  the store answered: it holds nothing for the user;
 *   SASL_NOMECH  the store takes no part (it is not set up): the lookup goes
 *                on as if it had not been asked;
 *   other        the store could not answer (SASL_UNAVAIL: its database is
 *                down, missing, locked or unreadable); report why with
 *                utils->seterror(utils->conn, 0, ...).
 *
 * When every store asked for an authentication identity could not answer,
 * the password checks and the mechanisms fail with SASL_UNAVAIL and the
 * first store's reason as the detail, instead of reporting an unknown user
 * (getprop SASL_AUXPROP_UNAVAIL gives a mechanism that reason).  The entry
 * point is offered SASL_AUXPROP_LOOKUP_VERSION and writes back the version
 * it implements (1 up to the offered one).  The record is fixed for
 * interface version 1 and only grows at its end. */
#define SASL_AUXPROP_LOOKUP_VERSION 1

typedef struct sasl_auxprop_lookup_plug {
    int features;
    int spare_int1;
    void *glob_context;
    /* Teardown (may be NULL); called once, beside the store record's
     * auxprop_free. */
    void (*lookup_free)(void *glob_context, const sasl_utils_t *utils);
    /* Fill sparams->propctx as auxprop_lookup does; the result above. */
    int (*lookup)(void *glob_context, sasl_server_params_t *sparams, unsigned flags,
                  const char *user, unsigned ulen);
    const char *name;
    void *spare_ptr1;
} sasl_auxprop_lookup_plug_t;

typedef int sasl_auxprop_lookup_init_t(const sasl_utils_t *utils, int max_version, int *out_version,
                                       sasl_auxprop_lookup_plug_t **plug, const char *plugname);

/* ---- user-name canonicalisers ---- */

typedef struct sasl_canonuser {
    int features;
    int spare_int1;
    void *glob_context;
    const char *name;
    void (*canon_user_free)(void *glob_context, const sasl_utils_t *utils);
    /* Writes into the caller's buffer of out_umax bytes and reports the length through out_ulen,
       so nothing is allocated for the caller to free. The input's length is passed in len. */
    int (*canon_user_server)(void *glob_context, sasl_server_params_t *sparams, const char *user,
                             unsigned len, unsigned flags, char *out, unsigned out_umax,
                             unsigned *out_ulen);
    int (*canon_user_client)(void *glob_context, sasl_client_params_t *cparams, const char *user,
                             unsigned len, unsigned flags, char *out, unsigned out_max,
                             unsigned *out_len);
    int (*spare_fptr1)(void);
    int (*spare_fptr2)(void);
    int (*spare_fptr3)(void);
} sasl_canonuser_plug_t;

typedef int sasl_canonuser_init_t(const sasl_utils_t *utils, int max_version, int *out_version,
                                  sasl_canonuser_plug_t **plug, const char *plugname);

/* sasl_canonuser_add_plugin -- register a user-name canonicaliser. */
VELKOR_EXPORT int sasl_canonuser_add_plugin(const char *plugname,
                                            sasl_canonuser_init_t *canonuserfunc) VELKOR_NOEXCEPT;

/* ---- optional entry points of a plug-in library ----
 * Found by name when the loader opens a library; a library that lacks
 * them works as before.
 *
 * "velkor_plugin_options": the configuration options the library's
 * mechanisms, stores or canonicalisers read, as a NULL-terminated array of
 * lower-case names that lives as long as the library.  An option in the
 * configuration file that neither the library nor a loaded plug-in declares
 * is logged as unknown, with the nearest known name. */
typedef const char *const *sasl_plugin_options_t(void);

/* "velkor_client_mech_avail": whether the library's client mechanism
 * mech_name can work for this connection (credentials it needs can be
 * found, say).  SASL_OK when it can; otherwise a failure, with the reason
 * set through cparams->utils->seterror, and sasl_client_start passes the
 * mechanism over.  Asked before the mechanism's mech_new. */
typedef int sasl_client_mech_avail_t(const char *mech_name, sasl_client_params_t *cparams);

VELKOR_END_DECLS

#endif
