/* SPDX-License-Identifier: MIT */
/* sasl.h -- the application interface: result codes, callbacks, connections,
 * properties, security layer, server and client calls. */
#ifndef VELKOR_SASL_H
#define VELKOR_SASL_H

#include <stddef.h>
#include <sys/uio.h>

#include <velkor/export.h>

VELKOR_BEGIN_DECLS

/* Result codes.  Zero and the positive codes are not failures. */
#define SASL_INTERACT 2
#define SASL_CONTINUE 1
#define SASL_OK 0
#define SASL_FAIL (-1)
#define SASL_NOMEM (-2)
#define SASL_BUFOVER (-3)
#define SASL_NOMECH (-4)
#define SASL_BADPROT (-5)
#define SASL_NOTDONE (-6)
#define SASL_BADPARAM (-7)
#define SASL_TRYAGAIN (-8)
#define SASL_BADMAC (-9)
#define SASL_BADSERV (-10)
#define SASL_WRONGMECH (-11)
#define SASL_NOTINIT (-12)
#define SASL_BADAUTH (-13)
#define SASL_NOAUTHZ (-14)
#define SASL_TOOWEAK (-15)
#define SASL_ENCRYPT (-16)
#define SASL_TRANS (-17)
#define SASL_EXPIRED (-18)
#define SASL_DISABLED (-19)
#define SASL_NOUSER (-20)
#define SASL_PWLOCK (-21)
#define SASL_NOCHANGE (-22)
#define SASL_BADVERS (-23)
#define SASL_UNAVAIL (-24)
#define SASL_NOVERIFY (-26)
#define SASL_WEAKPASS (-27)
#define SASL_NOUSERPASS (-28)

/* Library identity reported by sasl_version. */
#define SASL_VERSION_MAJOR 2
#define SASL_VERSION_MINOR 1
#define SASL_VERSION_STEP 15
/* The same as one number, (major << 16) | (minor << 8) | step, for
 * comparisons in the preprocessor. */
#define SASL_VERSION_FULL \
    ((SASL_VERSION_MAJOR << 16) | (SASL_VERSION_MINOR << 8) | SASL_VERSION_STEP)

/* velkor's own release, which may move apart from the interface revision
 * above; VELKOR_VERSION is (major << 16) | (minor << 8) | patch. */
#define VELKOR_VERSION_MAJOR 2
#define VELKOR_VERSION_MINOR 1
#define VELKOR_VERSION_PATCH 15
#define VELKOR_VERSION_STRING "2.1.15"
#define VELKOR_VERSION \
    ((VELKOR_VERSION_MAJOR << 16) | (VELKOR_VERSION_MINOR << 8) | VELKOR_VERSION_PATCH)

/* Flags of sasl_seterror. */
#define SASL_NOLOG 0x01

/* Opaque connection handle. */
typedef struct sasl_conn sasl_conn_t;

/* A secret: length, that many bytes, then one NUL not counted in len.
 * Allocated as one block through the allocation hooks; the receiver frees it. */
typedef struct sasl_secret {
    unsigned len;
    unsigned char data[1];
} sasl_secret_t;

/* One element of a data vector. */
typedef struct iovec sasl_iovec_t;

/* Security strength factor: 0 none, 1 integrity, larger = bits of encryption. */
typedef unsigned sasl_ssf_t;

/* Security flag bits. */
#define SASL_SEC_NOPLAINTEXT 0x0001
#define SASL_SEC_NOACTIVE 0x0002
#define SASL_SEC_NODICTIONARY 0x0004
#define SASL_SEC_FORWARD_SECRECY 0x0008
#define SASL_SEC_NOANONYMOUS 0x0010
#define SASL_SEC_PASS_CREDENTIALS 0x0020
#define SASL_SEC_MUTUAL_AUTH 0x0040
#define SASL_SEC_MAXIMUM 0x00FF

typedef struct sasl_security_properties {
    sasl_ssf_t min_ssf;
    sasl_ssf_t max_ssf;
    unsigned maxbufsize; /* 0: the application does not support security layers */
    unsigned security_flags;
    const char **property_names;
    const char **property_values;
} sasl_security_properties_t;

/* Callbacks. */
/* Generic procedure pointer; cast to the signature of the id. */
typedef int (*sasl_callback_ft)(void);

typedef struct sasl_callback {
    unsigned long id;
    sasl_callback_ft proc;
    void *context;
} sasl_callback_t;

#define SASL_CB_LIST_END 0UL
#define SASL_CB_GETOPT 1UL
#define SASL_CB_LOG 2UL
#define SASL_CB_GETPATH 3UL
#define SASL_CB_VERIFYFILE 4UL
#define SASL_CB_GETCONFPATH 5UL
#define SASL_CB_USER 0x4001UL
#define SASL_CB_AUTHNAME 0x4002UL
#define SASL_CB_LANGUAGE 0x4003UL
#define SASL_CB_PASS 0x4004UL
#define SASL_CB_NOECHOPROMPT 0x4005UL
#define SASL_CB_ECHOPROMPT 0x4006UL
#define SASL_CB_GETREALM 0x4008UL
#define SASL_CB_PROXY_POLICY 0x8001UL
#define SASL_CB_SERVER_USERDB_CHECKPASS 0x8005UL
#define SASL_CB_SERVER_USERDB_SETPASS 0x8006UL
#define SASL_CB_CANON_USER 0x8007UL
/* Bearer-token check for OAUTHBEARER and XOAUTH2 (sasl_oauth_validate_t). */
#define SASL_CB_OAUTH_VALIDATE 0x8010UL

/* Log levels. */
#define SASL_LOG_NONE 0
#define SASL_LOG_ERR 1
#define SASL_LOG_FAIL 2
#define SASL_LOG_WARN 3
#define SASL_LOG_NOTE 4
#define SASL_LOG_DEBUG 5
#define SASL_LOG_TRACE 6
#define SASL_LOG_PASS 7

/* File kinds handed to the SASL_CB_VERIFYFILE procedure. */
typedef enum sasl_verify_type {
    SASL_VRFY_PLUGIN = 0,
    SASL_VRFY_CONF = 1,
    SASL_VRFY_PASSWD = 2
} sasl_verify_type_t;

struct propctx;

/* Procedure signatures, one per callback id. */
typedef int sasl_getopt_t(void *context, const char *plugin_name, const char *option,
                          const char **result, unsigned *len);
typedef int sasl_log_t(void *context, int level, const char *message);
typedef int sasl_getpath_t(void *context, const char **path);
typedef int sasl_verifyfile_t(void *context, const char *file, int type);
/* Directories (":"-separated) holding the application's configuration file. */
typedef int sasl_getconfpath_t(void *context, const char **path);
typedef int sasl_getsimple_t(void *context, int id, const char **result, unsigned *len);
typedef int sasl_getsecret_t(sasl_conn_t *conn, void *context, int id, sasl_secret_t **psecret);
typedef int sasl_chalprompt_t(void *context, int id, const char *challenge, const char *prompt,
                              const char *defresult, const char **result, unsigned *len);
typedef int sasl_getrealm_t(void *context, int id, const char **availrealms, const char **result);
typedef int sasl_authorize_t(sasl_conn_t *conn, void *context, const char *requested_user,
                             unsigned rlen, const char *auth_identity, unsigned alen,
                             const char *def_realm, unsigned urlen, struct propctx *propctx);
typedef int sasl_server_userdb_checkpass_t(sasl_conn_t *conn, void *context, const char *user,
                                           const char *pass, unsigned passlen,
                                           struct propctx *propctx);
typedef int sasl_server_userdb_setpass_t(sasl_conn_t *conn, void *context, const char *user,
                                         const char *pass, unsigned passlen,
                                         struct propctx *propctx, unsigned flags);
/* sasl_oauth_validate_t: check the bearer token of mechanism mech (tokenlen
 * bytes, not NUL-terminated).  On SASL_OK the procedure has written the
 * authenticated user name into user (at most usermax - 1 bytes, its length in
 * *userlen); any other result refuses the token. */
typedef int sasl_oauth_validate_t(sasl_conn_t *conn, void *context, const char *mech,
                                  const char *token, unsigned tokenlen, char *user,
                                  unsigned usermax, unsigned *userlen);
typedef int sasl_canon_user_t(sasl_conn_t *conn, void *context, const char *in, unsigned inlen,
                              unsigned flags, const char *user_realm, char *out, unsigned out_max,
                              unsigned *out_len);

/* Interaction record: a mechanism asks the application for an answer. */
typedef struct sasl_interact {
    unsigned long id;
    const char *challenge;
    const char *prompt;
    const char *defresult;
    const void *result;
    unsigned len;
} sasl_interact_t;

/* Connection flags. */
#define SASL_SUCCESS_DATA 0x0004
#define SASL_SERVER_SEND_LAST SASL_SUCCESS_DATA
#define SASL_NEED_AUTHZID 0x0008

/* Property ids of sasl_getprop / sasl_setprop. */
#define SASL_USERNAME 0
#define SASL_SSF 1
#define SASL_MAXOUTBUF 2
#define SASL_DEFUSERREALM 3
#define SASL_GETOPTCTX 4
#define SASL_CALLBACK 7
#define SASL_IPLOCALPORT 8
#define SASL_IPREMOTEPORT 9
#define SASL_PLUGERR 10
#define SASL_SERVICE 12
#define SASL_SERVERFQDN 13
#define SASL_AUTHSOURCE 14
#define SASL_MECHNAME 15
#define SASL_AUTHUSER 16
#define SASL_SSF_EXTERNAL 100
#define SASL_SEC_PROPS 101
#define SASL_AUTH_EXTERNAL 102
#define SASL_CHANNEL_BINDING 110

/* Channel-binding data of the secure channel under the connection (for
 * SASL_CHANNEL_BINDING): the binding type name ("tls-exporter",
 * "tls-server-end-point", "tls-unique"), whether the exchange must bind
 * to the channel, and the binding bytes.  sasl_setprop copies all of it. */
typedef struct sasl_channel_binding {
    const char *name;
    int critical;
    unsigned len;
    const unsigned char *data;
} sasl_channel_binding_t;

/* Server connections, sasl_setprop only: write (or delete) one record in
 * the configured property store; the value is a sasl_auxprop_record_t.
 * SASL_NOMECH when no store named by "auxprop_plugin" accepts writes. */
#define SASL_AUXPROP_STORE 300

/* Server connections, sasl_getprop only: why the property stores could not
 * answer the last lookup for the authentication identity (a text owned by
 * the connection), or NULL when one of them answered or none was asked. */
#define SASL_AUXPROP_UNAVAIL 301

/* Server connections, sasl_setprop only: the value is a const int *, one of
 * the SASL_BATCH_ operations.  Between BEGIN and COMMIT the connection's
 * SASL_AUXPROP_STORE writes are held back by the stores that can batch
 * them; COMMIT makes them in one transaction (all or none), ABORT drops
 * them.  SASL_NOMECH when no named store can batch (writes then take
 * effect one by one). */
#define SASL_AUXPROP_BATCH 302
#define SASL_BATCH_BEGIN 1
#define SASL_BATCH_COMMIT 2
#define SASL_BATCH_ABORT 3

/* One store record for SASL_AUXPROP_STORE: (user, realm, property) and the
 * value's bytes (value_len 0: the value's string length); a NULL value
 * deletes the record (SASL_NOUSER when there is none).  Nothing is kept
 * after the call. */
typedef struct sasl_auxprop_record {
    const char *user;
    const char *realm;
    const char *property;
    const char *value;
    unsigned value_len;
} sasl_auxprop_record_t;

/* Receives one record's names from sasl_auxprop_list; any answer other
 * than SASL_OK ends the walk with that answer. */
typedef int sasl_auxprop_list_t(void *context, const char *user, const char *realm,
                                const char *property);

/* sasl_setpass flags. */
#define SASL_SET_CREATE 0x01
#define SASL_SET_DISABLE 0x02

/* Hook signatures. */
typedef void *sasl_malloc_t(size_t);
typedef void *sasl_calloc_t(size_t, size_t);
typedef void *sasl_realloc_t(void *, size_t);
typedef void sasl_free_t(void *);
typedef void *sasl_mutex_alloc_t(void);
typedef int sasl_mutex_lock_t(void *mutex);
typedef int sasl_mutex_unlock_t(void *mutex);
typedef void sasl_mutex_free_t(void *mutex);

/* ---- results and errors ---- */

/* sasl_errstring -- the English text of a result code; static, never NULL.
 * langlist is ignored; *outlang (when given) is set to "en-us". */
VELKOR_EXPORT const char *sasl_errstring(int saslerr, const char *langlist,
                                         const char **outlang) VELKOR_NOEXCEPT;

/* sasl_errdetail -- "SASL(code): text: detail" for the connection's last
 * error; owned by the connection, valid until the next call on it. */
VELKOR_EXPORT const char *sasl_errdetail(sasl_conn_t *conn) VELKOR_NOEXCEPT;

/* sasl_seterror -- replace the connection's detail text by the formatted
 * message (directives %s %d %i %c %m %z %%) and log it unless SASL_NOLOG. */
VELKOR_EXPORT void sasl_seterror(sasl_conn_t *conn, unsigned flags, const char *fmt,
                                 ...) VELKOR_NOEXCEPT;

/* ---- library state ---- */

/* sasl_set_alloc -- replace the four allocation hooks at once. */
VELKOR_EXPORT void sasl_set_alloc(sasl_malloc_t *m, sasl_calloc_t *c, sasl_realloc_t *r,
                                  sasl_free_t *f) VELKOR_NOEXCEPT;

/* sasl_set_mutex -- replace the four mutex hooks at once. */
VELKOR_EXPORT void sasl_set_mutex(sasl_mutex_alloc_t *a, sasl_mutex_lock_t *l,
                                  sasl_mutex_unlock_t *u, sasl_mutex_free_t *f) VELKOR_NOEXCEPT;

/* sasl_version -- implementation name and 0xMMmmssss version number. */
VELKOR_EXPORT void sasl_version(const char **implementation, int *version) VELKOR_NOEXCEPT;

/* sasl_version_info -- implementation name, "major.minor.step" and the
 * numbers one by one (patch is 0); any pointer may be NULL. */
VELKOR_EXPORT void sasl_version_info(const char **implementation, const char **version_string,
                                     int *version_major, int *version_minor, int *version_step,
                                     int *version_patch) VELKOR_NOEXCEPT;

/* sasl_done -- release process-wide state once neither side is in use. */
VELKOR_EXPORT void sasl_done(void) VELKOR_NOEXCEPT;

/* sasl_server_done, sasl_client_done -- undo one initialisation of that
 * side only; the shared state goes when neither side is left. */
VELKOR_EXPORT int sasl_server_done(void) VELKOR_NOEXCEPT;
VELKOR_EXPORT int sasl_client_done(void) VELKOR_NOEXCEPT;

/* Path kinds of sasl_set_path. */
#define SASL_PATH_TYPE_PLUGIN 0
#define SASL_PATH_TYPE_CONFIG 1

/* sasl_set_path -- process-wide plug-in or configuration directories
 * (":"-separated), used where no callback names them; copied. */
VELKOR_EXPORT int sasl_set_path(int path_type, char *path) VELKOR_NOEXCEPT;

/* sasl_dispose -- free a connection of either side; *pconn becomes NULL. */
VELKOR_EXPORT void sasl_dispose(sasl_conn_t **pconn) VELKOR_NOEXCEPT;

/* sasl_idle -- give idle time to mechanisms; 1 if any did work. */
VELKOR_EXPORT int sasl_idle(sasl_conn_t *conn) VELKOR_NOEXCEPT;

/* sasl_global_listmech -- NULL-terminated array of every registered
 * mechanism name, or NULL before any initialisation. */
VELKOR_EXPORT const char **sasl_global_listmech(void) VELKOR_NOEXCEPT;

/* ---- connection properties ---- */

/* sasl_getprop -- read a connection attribute by id into *pvalue. */
VELKOR_EXPORT int sasl_getprop(sasl_conn_t *conn, int propnum, const void **pvalue) VELKOR_NOEXCEPT;

/* sasl_setprop -- set a connection attribute by id; values are copied. */
VELKOR_EXPORT int sasl_setprop(sasl_conn_t *conn, int propnum, const void *value) VELKOR_NOEXCEPT;

/* sasl_auxprop_list -- walk the records of the writable stores that
 * "auxprop_plugin" names, handing each record's user, realm and property
 * name to proc (server connections only).  SASL_OK after the last record,
 * proc's answer when it stopped the walk, SASL_NOMECH when no named store
 * can list, or the store's failure (detail on conn). */
VELKOR_EXPORT int sasl_auxprop_list(sasl_conn_t *conn, sasl_auxprop_list_t *proc,
                                    void *context) VELKOR_NOEXCEPT;

/* sasl_listmech -- list the mechanisms usable on the connection as
 * prefix name sep name ... suffix; the text is owned by the connection. */
VELKOR_EXPORT int sasl_listmech(sasl_conn_t *conn, const char *user, const char *prefix,
                                const char *sep, const char *suffix, const char **result,
                                unsigned *plen, int *pcount) VELKOR_NOEXCEPT;

/* ---- security layer ---- */

/* sasl_encode -- protect outgoing data; output owned by the connection or mechanism. */
VELKOR_EXPORT int sasl_encode(sasl_conn_t *conn, const char *input, unsigned inputlen,
                              const char **output, unsigned *outputlen) VELKOR_NOEXCEPT;

/* sasl_encodev -- sasl_encode over a vector of buffers. */
VELKOR_EXPORT int sasl_encodev(sasl_conn_t *conn, const sasl_iovec_t *invec, unsigned numiov,
                               const char **output, unsigned *outputlen) VELKOR_NOEXCEPT;

/* sasl_decode -- unprotect incoming data; output owned by the connection or mechanism. */
VELKOR_EXPORT int sasl_decode(sasl_conn_t *conn, const char *input, unsigned inputlen,
                              const char **output, unsigned *outputlen) VELKOR_NOEXCEPT;

/* ---- server side ---- */

/* sasl_server_init -- initialise the server side once per process. */
VELKOR_EXPORT int sasl_server_init(const sasl_callback_t *callbacks,
                                   const char *appname) VELKOR_NOEXCEPT;

/* sasl_server_new -- create a server connection into *pconn. */
VELKOR_EXPORT int sasl_server_new(const char *service, const char *serverFQDN,
                                  const char *user_realm, const char *iplocalport,
                                  const char *ipremoteport, const sasl_callback_t *callbacks,
                                  unsigned flags, sasl_conn_t **pconn) VELKOR_NOEXCEPT;

/* sasl_server_start -- start the chosen mechanism with the client's
 * optional initial response; output owned by the mechanism. */
VELKOR_EXPORT int sasl_server_start(sasl_conn_t *conn, const char *mech, const char *clientin,
                                    unsigned clientinlen, const char **serverout,
                                    unsigned *serveroutlen) VELKOR_NOEXCEPT;

/* sasl_server_step -- feed one client response to the mechanism. */
VELKOR_EXPORT int sasl_server_step(sasl_conn_t *conn, const char *clientin, unsigned clientinlen,
                                   const char **serverout, unsigned *serveroutlen) VELKOR_NOEXCEPT;

/* sasl_checkpass -- check a plaintext password for a user. */
VELKOR_EXPORT int sasl_checkpass(sasl_conn_t *conn, const char *user, unsigned userlen,
                                 const char *pass, unsigned passlen) VELKOR_NOEXCEPT;

/* sasl_user_exists -- SASL_OK when a verifier knows the user. */
VELKOR_EXPORT int sasl_user_exists(sasl_conn_t *conn, const char *service, const char *user_realm,
                                   const char *user) VELKOR_NOEXCEPT;

/* sasl_setpass -- set, replace or remove a user's secrets. */
VELKOR_EXPORT int sasl_setpass(sasl_conn_t *conn, const char *user, const char *pass,
                               unsigned passlen, const char *oldpass, unsigned oldpasslen,
                               unsigned flags) VELKOR_NOEXCEPT;

/* sasl_checkapop -- check an APOP-style digest response. */
VELKOR_EXPORT int sasl_checkapop(sasl_conn_t *conn, const char *challenge, unsigned challen,
                                 const char *response, unsigned resplen) VELKOR_NOEXCEPT;

/* ---- client side ---- */

/* sasl_client_init -- initialise the client side once per process. */
VELKOR_EXPORT int sasl_client_init(const sasl_callback_t *callbacks) VELKOR_NOEXCEPT;

/* sasl_client_new -- create a client connection into *pconn. */
VELKOR_EXPORT int sasl_client_new(const char *service, const char *serverFQDN,
                                  const char *iplocalport, const char *ipremoteport,
                                  const sasl_callback_t *prompt_supp, unsigned flags,
                                  sasl_conn_t **pconn) VELKOR_NOEXCEPT;

/* sasl_client_start -- choose the strongest acceptable mechanism from
 * mechlist and produce its optional initial response. */
VELKOR_EXPORT int sasl_client_start(sasl_conn_t *conn, const char *mechlist,
                                    sasl_interact_t **prompt_need, const char **clientout,
                                    unsigned *clientoutlen, const char **mech) VELKOR_NOEXCEPT;

/* sasl_client_step -- answer one server challenge. */
VELKOR_EXPORT int sasl_client_step(sasl_conn_t *conn, const char *serverin, unsigned serverinlen,
                                   sasl_interact_t **prompt_need, const char **clientout,
                                   unsigned *clientoutlen) VELKOR_NOEXCEPT;

VELKOR_END_DECLS

#endif
