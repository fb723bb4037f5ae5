// common.h -- the library's shared internals: the connection record, the
// process-wide state, the report helpers and the routines every module uses.
#pragma once

#include <cstdarg>

#include <velkor/md5.h>
#include <velkor/prop.h>
#include <velkor/sasl.h>
#include <velkor/saslplug.h>
#include <velkor/saslutil.h>

#include "alloc.h"
#include <velkor/plugin_common.h>  // buffer_info


// A side's global callbacks and application name.
struct sasl_global_callbacks_t {
    const sasl_callback_t *callbacks;
    const char *appname;
};

enum { SASL_CONN_UNKNOWN = 0, SASL_CONN_SERVER = 1, SASL_CONN_CLIENT = 2 };

// Longest address text "host;port" a connection keeps (plus the NUL).
constexpr unsigned kIpPortSize = 1057;
// Canonical names: at most 256 characters as the application or a
// canonicaliser gives them, plus room for "@realm" (a realm of up to 256
// characters) that the built-in canonicaliser appends, and a NUL.
constexpr unsigned kCanonNameMax = 256;
constexpr unsigned kCanonRealmMax = 256;
constexpr unsigned kCanonBufSize = kCanonNameMax + 1 + kCanonRealmMax + 1;

// Common part of every connection; the sides derive their records from it.
struct sasl_conn {
    int type;
    void (*destroy_conn)(sasl_conn *);
    char *service;
    unsigned flags;
    int got_ip_local;
    int got_ip_remote;
    char iplocalport[kIpPortSize];
    char ipremoteport[kIpPortSize];
    void *context;
    sasl_out_params_t oparams;
    sasl_security_properties_t props;
    struct {
        sasl_ssf_t ssf;
        char *auth_id;
    } external;
    void *reserved;
    int (*idle_hook)(sasl_conn *);
    const sasl_callback_t *callbacks;
    const sasl_global_callbacks_t *global_callbacks;
    char *serverFQDN;
    buffer_info *encode_buf;
    int error_code;
    char *error_buf;
    char *errdetail_buf;
    unsigned error_buf_len;
    unsigned errdetail_buf_len;
    char *mechlist_buf;
    unsigned mechlist_buf_len;
    char *decode_buf;
    char user_buf[kCanonBufSize];
    char authid_buf[kCanonBufSize];
    unsigned decode_buf_len;  // capacity of decode_buf
    sasl_channel_binding_t *channel_binding;  // owned copy, one block; NULL when unset
    // The result of the start or step that failed (0 while none has): the
    // exchange is over for good and every later start or step gives it again.
    int exchange_failed;
};

// Ends an exchange that failed with result (negative): the identities it
// may have set are dropped and the connection refuses further starts and
// steps.  The first failure is the one kept.
void _sasl_fail_exchange(sasl_conn_t *conn, int result) noexcept;
// When the connection's exchange failed earlier: logs the refusal, sets the
// detail text "the exchange already failed" and returns the failure's
// result again.  SASL_OK otherwise.  side is "server" or "client".
int _sasl_refuse_after_failure(sasl_conn_t *conn, const char *side) noexcept;

// Name node of the mechanism-name lists (names are not owned).
struct mechanism_name_node {
    const char *name;
    mechanism_name_node *next;
};

// Registration call of an entry-point table row: (plug-in name, entry point).
using add_plugin_t = int(const char *, void *);
struct add_plugin_entry_t {
    const char *entryname;
    add_plugin_t *add_plugin;
};

// Process-wide state.
struct LibraryState {
    sasl_utils_t *global_utils;
    void *dispose_mutex;
    int (*server_cleanup_hook)();
    int (*server_idle_hook)(sasl_conn_t *);
    int (*client_cleanup_hook)();
    int (*client_idle_hook)(sasl_conn_t *);
    const char **global_mech_list;
};
extern LibraryState g_lib;

// ---- result codes and reports (common.cpp) ----
int _sasl_seterror_map(int code) noexcept;
// Directive formatter shared by sasl_seterror and _sasl_log: rewrites *buf
// from its start; map_z applies the shown-code substitution to %z.
// Returns SASL_OK or SASL_NOMEM (the text built so far is terminated).
int _sasl_vformat(char **buf, unsigned *buflen, const char *fmt, va_list ap, bool map_z) noexcept;

// The three stock reports; module is "common", "server", "client", ...
int _sasl_param_error(sasl_conn_t *conn, const char *module, int line) noexcept;
int _sasl_mem_error(sasl_conn_t *conn, const char *module, int line) noexcept;
int _sasl_internal_error(sasl_conn_t *conn, const char *module, int code, int line) noexcept;
#define PARAMERROR(conn, module) _sasl_param_error((conn), (module), __LINE__)
#define MEMERROR(conn, module) _sasl_mem_error((conn), (module), __LINE__)
#define INTERROR(conn, module, code) _sasl_internal_error((conn), (module), (code), __LINE__)

// ---- library state, connections (common.cpp) ----
int _sasl_common_init(const sasl_global_callbacks_t *global_callbacks) noexcept;
sasl_utils_t *_sasl_alloc_utils(sasl_conn_t *conn, sasl_global_callbacks_t *global_callbacks) noexcept;
int _sasl_free_utils(sasl_utils_t **utils) noexcept;
int _sasl_build_mechlist() noexcept;
int _sasl_conn_init(sasl_conn_t *conn, const char *service, unsigned flags, int type,
                    int (*idle_hook)(sasl_conn_t *), const char *serverFQDN,
                    const char *iplocalport, const char *ipremoteport,
                    const sasl_callback_t *callbacks,
                    const sasl_global_callbacks_t *global_callbacks) noexcept;
void _sasl_conn_dispose(sasl_conn_t *conn) noexcept;
int _sasl_ipfromstring(const char *addr, struct sockaddr *out, unsigned outlen) noexcept;
// Longest channel-binding data and type name a connection accepts.
constexpr unsigned kMaxChannelBinding = 1024;
constexpr unsigned kMaxChannelBindingName = 64;

// ---- callbacks, options, logging (callbacks.cpp) ----
int _sasl_getcallback(sasl_conn_t *conn, unsigned long callbackid, sasl_callback_ft *pproc,
                      void **pcontext) noexcept;
// Directives are those of sasl_seterror (%z is not a printf conversion).
void _sasl_log(sasl_conn_t *conn, int level, const char *fmt, ...) noexcept;
int _sasl_conn_getopt(void *context, const char *plugin_name, const char *option,
                      const char **result, unsigned *len) noexcept;
int _sasl_global_getopt(void *context, const char *plugin_name, const char *option,
                        const char **result, unsigned *len) noexcept;
// The value the connection's option lookup (its own callbacks, then the
// global ones, then the configuration file) gives for key; fallback when
// none gives one.
const char *_sasl_conn_option(sasl_conn_t *conn, const char *key,
                              const char *fallback = nullptr) noexcept;
const sasl_callback_t *_sasl_find_getpath_callback(const sasl_callback_t *callbacks) noexcept;
const sasl_callback_t *_sasl_find_verifyfile_callback(const sasl_callback_t *callbacks) noexcept;
int _sasl_syslog(void *context, int priority, const char *message) noexcept;
int _sasl_getpath(void *context, const char **path) noexcept;
int _sasl_verifyfile(void *context, const char *file, int type) noexcept;
int _sasl_getsimple(void *context, int id, const char **result, unsigned *len) noexcept;
int _sasl_proxy_policy(sasl_conn_t *conn, void *context, const char *requested_user,
                       unsigned rlen, const char *auth_identity, unsigned alen,
                       const char *def_realm, unsigned urlen, struct propctx *propctx) noexcept;

// ---- configuration file (config.cpp) ----
// Reads "<first plug-in dir>/<appname>.conf"; SASL_OK, SASL_CONTINUE (no file) or a failure.
int _sasl_load_config(const sasl_callback_t *global_callbacks, const char *appname) noexcept;
int sasl_config_init(const char *filename) noexcept;
const char *sasl_config_getstring(const char *key, const char *default_value) noexcept;
int sasl_config_getint(const char *key, int default_value) noexcept;
int sasl_config_getswitch(const char *key, int default_value) noexcept;

// ---- utility routines (saslutil.cpp) ----
int _sasl_strdup(const char *in, char **out, unsigned *outlen) noexcept;
int _sasl_add_string(char **out, unsigned *alloclen, unsigned *outlen, const char *add) noexcept;
int _buf_alloc(char **buf, unsigned *curlen, unsigned newlen) noexcept;
int _iovec_to_buf(const sasl_iovec_t *vec, unsigned numiov, buffer_info **output) noexcept;
const char *_sasl_env_path(const char *variable, const char *relative) noexcept;

// ---- MD5 and HMAC-MD5 (md5.cpp) ----
void _sasl_MD5Init(MD5_CTX *ctx) noexcept;
void _sasl_MD5Update(MD5_CTX *ctx, const unsigned char *input, unsigned len) noexcept;
void _sasl_MD5Final(unsigned char digest[16], MD5_CTX *ctx) noexcept;
void _sasl_hmac_md5(const unsigned char *text, int text_len, const unsigned char *key,
                    int key_len, unsigned char digest[16]) noexcept;
void _sasl_hmac_md5_init(HMAC_MD5_CTX *hmac, const unsigned char *key, int key_len) noexcept;
void _sasl_hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX *hmac) noexcept;
void _sasl_hmac_md5_precalc(HMAC_MD5_STATE *state, const unsigned char *key, int key_len) noexcept;
void _sasl_hmac_md5_import(HMAC_MD5_CTX *hmac, HMAC_MD5_STATE *state) noexcept;

// ---- plug-in loader (dlopen.cpp) ----
int _sasl_load_plugins(const add_plugin_entry_t *entries, const sasl_callback_t *getpath_cb,
                       const sasl_callback_t *verifyfile_cb) noexcept;
int _sasl_get_plugin(const char *file, const sasl_callback_t *verifyfile_cb, void **libraryptr) noexcept;
int _sasl_locate_entry(void *library, const char *entryname, void **entry_point) noexcept;
int _sasl_plugin_load(const char *plugin, void *library, const char *entryname,
                      add_plugin_t *add_plugin) noexcept;
int _sasl_parse_la(const char *prefix, const char *in, char *out) noexcept;
int _sasl_done_with_plugins() noexcept;

// ---- property stores and canonicalisation (auxprop.cpp, canonusr.cpp) ----
void _sasl_auxprop_free() noexcept;
void _sasl_auxprop_lookup(sasl_server_params_t *sparams, unsigned flags, const char *user,
                          unsigned ulen) noexcept;
void _sasl_canonuser_free() noexcept;
// Writable stores (auxstore.cpp): registration through the loader's
// "sasl_auxprop_store_init" row, teardown with the server side, and the
// write behind sasl_setprop(SASL_AUXPROP_STORE).
int _sasl_auxprop_store_add(const char *plugname, sasl_auxprop_store_init_t *init) noexcept;
void _sasl_auxprop_store_free() noexcept;
int _sasl_auxprop_store(sasl_conn_t *conn, const void *record) noexcept;
int _sasl_canon_user(sasl_conn_t *conn, const char *user, unsigned ulen, unsigned flags,
                     sasl_out_params_t *oparams) noexcept;
int internal_canonuser_init(const sasl_utils_t *utils, int max_version, int *out_version,
                            sasl_canonuser_plug_t **plug, const char *plugname) noexcept;

// ---- server side (server.cpp) ----
int _sasl_server_active() noexcept;
mechanism_name_node *_sasl_server_mech_names() noexcept;
int _sasl_server_listmech(sasl_conn_t *conn, const char *user, const char *prefix,
                          const char *sep, const char *suffix, const char **result,
                          unsigned *plen, int *pcount) noexcept;

// ---- password checks (checkpw.cpp) ----
int _sasl_server_checkpass(sasl_conn_t *conn, const char *user, unsigned userlen,
                           const char *pass, unsigned passlen) noexcept;
int _sasl_auto_transition(sasl_conn_t *conn, const char *pass, unsigned passlen) noexcept;
int _sasl_make_plain_secret(const char *salt, const char *passwd, unsigned passlen,
                            sasl_secret_t **secret) noexcept;
int _sasl_tallowd_verify_password(sasl_conn_t *conn, const char *userid, const char *passwd,
                                  const char *service, const char *user_realm) noexcept;
int _sasl_retry_writev(int fd, struct iovec *iov, int iovcnt) noexcept;
int _sasl_retry_read(int fd, void *buf, unsigned nbyte) noexcept;
// Verifier rows of "pwcheck_method" and the property-store checks behind "auxprop".
int _sasl_verifier_matches(const char *word, const char *name) noexcept;
// Whether a stored plaintext password equals the given one, in time that
// depends neither on the stored length nor on where they differ.
bool _sasl_same_password(const char *stored, const char *given) noexcept;
int _sasl_auxprop_verify_password(sasl_conn_t *conn, const char *userstr, const char *passwd,
                                  const char *service, const char *user_realm) noexcept;
int _sasl_auxprop_verify_apop(sasl_conn_t *conn, const char *userstr, const char *challenge,
                              const char *response, const char *user_realm) noexcept;

// ---- client side (client.cpp) ----
int _sasl_client_active() noexcept;
mechanism_name_node *_sasl_client_mechs() noexcept;
int _sasl_client_listmech(sasl_conn_t *conn, const char *prefix, const char *sep,
                          const char *suffix, const char **result, unsigned *plen,
                          int *pcount) noexcept;

// ---- built-in EXTERNAL (Plugins/external.cpp) ----
int external_server_plug_init(const sasl_utils_t *utils, int max_version, int *out_version,
                              sasl_server_plug_t **pluglist, int *plugcount) noexcept;
int external_client_plug_init(const sasl_utils_t *utils, int max_version, int *out_version,
                              sasl_client_plug_t **pluglist, int *plugcount) noexcept;

// ---- system-log seam (callbacks.cpp) ----
// The default logger's write to the system log (priority includes the
// facility); tests may point it elsewhere to observe what would be written.
using sasl_syslog_write_t = void(int priority, const char *message) noexcept;
extern sasl_syslog_write_t *_sasl_syslog_write;
