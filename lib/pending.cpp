// pending.cpp -- weak placeholders for routines whose modules are not built yet.
// A real definition in any module replaces its placeholder at link time;
// this file shrinks to nothing as the modules land.
#include "internal/common.h"
#include <cstdlib>

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Supplies do-nothing definitions for the internal and public SASL calls so that a program using
// them can link. Each one ignores its arguments and returns at once: calls with an int result give
// SASL_FAIL, calls with a pointer result give null, and void calls leave memory as it was. No
// state is shared and no order of calls matters. Because the symbols are weak, a strong definition
// with the same symbol name wins at link time, as happens for the routines in lib/saslutil.cpp.
// Two strong definitions of one name would instead be a link error.
__attribute__((weak)) int _sasl_seterror_map(int code) noexcept { return SASL_FAIL; }
// The va_list is not read, so no argument is consumed, and *buf and *buflen keep what the caller
// put there. A caller must test the result before it uses the buffer as formatted text.
__attribute__((weak)) int _sasl_vformat(char **buf, unsigned *buflen, const char *fmt, va_list ap, bool map_z) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_param_error(sasl_conn_t *conn, const char *module, int line) noexcept { return SASL_FAIL; }
// The parameter types are part of the symbol name for functions with C++ linkage. If a strong
// definition differs in just one of them, for example long instead of int for line, it makes a
// second function and this one stays in use for callers of the old signature.
__attribute__((weak)) int _sasl_mem_error(sasl_conn_t *conn, const char *module, int line) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_internal_error(sasl_conn_t *conn, const char *module, int code, int line) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_common_init(const sasl_global_callbacks_t *global_callbacks) noexcept { return SASL_FAIL; }
// Null is the failure result here, so callers have to test the pointer before they reach through
// it for any member.
__attribute__((weak)) sasl_utils_t *_sasl_alloc_utils(sasl_conn_t *conn, sasl_global_callbacks_t *global_callbacks) noexcept { return nullptr; }
// Neither *utils nor what it points to is touched, so after this result the caller still holds the
// same pointer as before.
__attribute__((weak)) int _sasl_free_utils(sasl_utils_t **utils) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_build_mechlist() noexcept { return SASL_FAIL; }
// Nothing is written to conn. After SASL_FAIL its fields hold just what they held before the call,
// so cleanup on that path can rely only on what the caller set itself.
__attribute__((weak)) int _sasl_conn_init(sasl_conn_t *conn, const char *service, unsigned flags, int type, int (*idle_hook)(sasl_conn_t *), const char *serverFQDN, const char *iplocalport, const char *ipremoteport, const sasl_callback_t *callbacks, const sasl_global_callbacks_t *global_callbacks) noexcept { return SASL_FAIL; }
// An empty body with a void result gives the caller no sign that nothing was released; this
// differs from the int calls, where SASL_FAIL tells it.
__attribute__((weak)) void _sasl_conn_dispose(sasl_conn_t *conn) noexcept {  }
// The out structure is not filled, whatever outlen says, so its address family and port must not
// be read after this result.
__attribute__((weak)) int _sasl_ipfromstring(const char *addr, struct sockaddr *out, unsigned outlen) noexcept { return SASL_FAIL; }
// Since *pproc and *pcontext are not set, a caller must check for SASL_OK before it calls through
// the procedure pointer.
__attribute__((weak)) int _sasl_getcallback(sasl_conn_t *conn, unsigned long callbackid, sasl_callback_ft *pproc, void **pcontext) noexcept { return SASL_FAIL; }
// The variable arguments need no va_start or va_end because none is read. A message logged through
// here is dropped without a trace.
__attribute__((weak)) void _sasl_log(sasl_conn_t *conn, int level, const char *fmt, ...) noexcept { (void)fmt; }
// This and the global variant below share one signature, taking an untyped context first, and both
// leave *result and *len alone. Code that wants a fallback value has to assign it when the call
// fails, or before making the call.
__attribute__((weak)) int _sasl_conn_getopt(void *context, const char *plugin_name, const char *option, const char **result, unsigned *len) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_global_getopt(void *context, const char *plugin_name, const char *option, const char **result, unsigned *len) noexcept { return SASL_FAIL; }
// Null stands for "no entry found" in both find routines, so the caller needs its own path for
// that case before it reads a callback entry.
__attribute__((weak)) const sasl_callback_t *_sasl_find_getpath_callback(const sasl_callback_t *callbacks) noexcept { return nullptr; }
__attribute__((weak)) const sasl_callback_t *_sasl_find_verifyfile_callback(const sasl_callback_t *callbacks) noexcept { return nullptr; }
__attribute__((weak)) int _sasl_syslog(void *context, int priority, const char *message) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_getpath(void *context, const char **path) noexcept { return SASL_FAIL; }
// Any result other than SASL_OK means the file was not approved, so a loader that honours the
// result does not go on to open it.
__attribute__((weak)) int _sasl_verifyfile(void *context, const char *file, int type) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_getsimple(void *context, int id, const char **result, unsigned *len) noexcept { return SASL_FAIL; }
// With SASL_FAIL no request to act as another user is granted, whatever the two identities are,
// even when they are equal.
__attribute__((weak)) int _sasl_proxy_policy(sasl_conn_t *conn, void *context, const char *requested_user, unsigned rlen, const char *auth_identity, unsigned alen, const char *def_realm, unsigned urlen, struct propctx *propctx) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_load_config(const sasl_callback_t *global_callbacks, const char *appname) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_config_init(const char *filename) noexcept { return SASL_FAIL; }
// The key is not looked up and default_value is not handed back; the result is null in every case,
// so the caller must be ready for a null string.
__attribute__((weak)) const char *sasl_config_getstring(const char *key, const char *default_value) noexcept { return nullptr; }
__attribute__((weak)) int sasl_config_getint(const char *key, int default_value) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_config_getswitch(const char *key, int default_value) noexcept { return SASL_FAIL; }
// The strong version in lib/saslutil.cpp allocates the copy and sets *out only on success. Here
// *out is not set, so the rule for callers is the same with both: use it only after SASL_OK.
__attribute__((weak)) int _sasl_strdup(const char *in, char **out, unsigned *outlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_add_string(char **out, unsigned *alloclen, unsigned *outlen, const char *add) noexcept { return SASL_FAIL; }
// The strong version in lib/saslutil.cpp both makes and grows buffers. _sasl_add_string and
// _iovec_to_buf there depend on it, so a change to its contract reaches all three.
__attribute__((weak)) int _buf_alloc(char **buf, unsigned *curlen, unsigned newlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _iovec_to_buf(const sasl_iovec_t *vec, unsigned numiov, buffer_info **output) noexcept { return SASL_FAIL; }
// The strong version in lib/saslutil.cpp returns null only when relative is null. With this body
// null comes back for any input.
__attribute__((weak)) const char *_sasl_env_path(const char *variable, const char *relative) noexcept { return nullptr; }
// The MD5 and HMAC-MD5 group does no hashing. Contexts, states and digest buffers keep their
// earlier bytes, and as the calls return void a caller gets no sign of it.
__attribute__((weak)) void _sasl_MD5Init(MD5_CTX *ctx) noexcept {  }
__attribute__((weak)) void _sasl_MD5Update(MD5_CTX *ctx, const unsigned char *input, unsigned len) noexcept {  }
__attribute__((weak)) void _sasl_MD5Final(unsigned char digest[16], MD5_CTX *ctx) noexcept {  }
// The digest parameter is written as an array of 16 but is a plain pointer in C++, so the compiler
// does not check the size of the buffer passed.
__attribute__((weak)) void _sasl_hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len, unsigned char digest[16]) noexcept {  }
__attribute__((weak)) void _sasl_hmac_md5_init(HMAC_MD5_CTX *hmac, const unsigned char *key, int key_len) noexcept {  }
__attribute__((weak)) void _sasl_hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX *hmac) noexcept {  }
__attribute__((weak)) void _sasl_hmac_md5_precalc(HMAC_MD5_STATE *state, const unsigned char *key, int key_len) noexcept {  }
__attribute__((weak)) void _sasl_hmac_md5_import(HMAC_MD5_CTX *hmac, HMAC_MD5_STATE *state) noexcept {  }
__attribute__((weak)) int _sasl_load_plugins(const add_plugin_entry_t *entries, const sasl_callback_t *getpath_cb, const sasl_callback_t *verifyfile_cb) noexcept { return SASL_FAIL; }
// *libraryptr is not set on this path, so it must not be passed on to _sasl_locate_entry unless
// the result was SASL_OK.
__attribute__((weak)) int _sasl_get_plugin(const char *file, const sasl_callback_t *verifyfile_cb, void **libraryptr) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_locate_entry(void *library, const char *entryname, void **entry_point) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_plugin_load(const char *plugin, void *library, const char *entryname, add_plugin_t *add_plugin) noexcept { return SASL_FAIL; }
// The out buffer comes without a size, so the caller and any real definition have to agree on how
// large it must be. Here it is not written.
__attribute__((weak)) int _sasl_parse_la(const char *prefix, const char *in, char *out) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_done_with_plugins() noexcept { return SASL_FAIL; }
__attribute__((weak)) void _sasl_auxprop_free() noexcept {  }
__attribute__((weak)) void _sasl_auxprop_lookup(sasl_server_params_t *sparams, unsigned flags, const char *user, unsigned ulen) noexcept {  }
__attribute__((weak)) void _sasl_canonuser_free() noexcept {  }
// The fields of oparams stay as they were, so no canonical user name can be taken from them after
// this result.
__attribute__((weak)) int _sasl_canon_user(sasl_conn_t *conn, const char *user, unsigned ulen, unsigned flags, sasl_out_params_t *oparams) noexcept { return SASL_FAIL; }
// The signature follows the plug-in entry point pattern, with the version and plug reported
// through out pointers. Both stay unset here, so they are valid only after SASL_OK.
__attribute__((weak)) int internal_canonuser_init(const sasl_utils_t *utils, int max_version, int *out_version, sasl_canonuser_plug_t **plug, const char *plugname) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_server_active() noexcept { return SASL_FAIL; }
// A null list head reads as an empty list, so a loop that walks nodes until null runs zero times.
__attribute__((weak)) mechanism_name_node *_sasl_server_mech_names() noexcept { return nullptr; }
__attribute__((weak)) int _sasl_server_listmech(sasl_conn_t *conn, const char *user, const char *prefix, const char *sep, const char *suffix, const char **result, unsigned *plen, int *pcount) noexcept { return SASL_FAIL; }
// No password is accepted through this call, since the result is not SASL_OK for any user,
// including an empty one.
__attribute__((weak)) int _sasl_server_checkpass(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass, unsigned passlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_auto_transition(sasl_conn_t *conn, const char *pass, unsigned passlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_make_plain_secret(const char *salt, const char *passwd, unsigned passlen, sasl_secret_t **secret) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_tallowd_verify_password(sasl_conn_t *conn, const char *userid, const char *passwd, const char *service, const char *user_realm) noexcept { return SASL_FAIL; }
// The result is an error code where a byte count is also possible, so callers must test it before
// adding it to a running total. errno is not set either, so a value read from it afterwards
// belongs to some earlier call.
__attribute__((weak)) int _sasl_retry_writev(int fd, struct iovec *iov, int iovcnt) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_retry_read(int fd, void *buf, unsigned nbyte) noexcept { return SASL_FAIL; }
__attribute__((weak)) int _sasl_client_active() noexcept { return SASL_FAIL; }
__attribute__((weak)) mechanism_name_node *_sasl_client_mechs() noexcept { return nullptr; }
__attribute__((weak)) int _sasl_client_listmech(sasl_conn_t *conn, const char *prefix, const char *sep, const char *suffix, const char **result, unsigned *plen, int *pcount) noexcept { return SASL_FAIL; }
// Neither *pluglist nor *plugcount is set, so a loader that checks the result has no mechanisms to
// register from here.
__attribute__((weak)) int external_server_plug_init(const sasl_utils_t *utils, int max_version, int *out_version, sasl_server_plug_t **pluglist, int *plugcount) noexcept { return SASL_FAIL; }
__attribute__((weak)) int external_client_plug_init(const sasl_utils_t *utils, int max_version, int *out_version, sasl_client_plug_t **pluglist, int *plugcount) noexcept { return SASL_FAIL; }
// Public calls.
__attribute__((weak)) const char * sasl_errstring(int saslerr, const char *langlist, const char **outlang) noexcept { return nullptr; }
// The result can be null, so it must be tested before it goes to a %s format or a string function.
__attribute__((weak)) const char * sasl_errdetail(sasl_conn_t *conn) noexcept { return nullptr; }
__attribute__((weak)) void sasl_seterror(sasl_conn_t *conn, unsigned flags, const char *fmt, ...) noexcept {  }
// The allocator functions passed in are dropped, not stored, so memory obtained elsewhere does not
// go through them because of this call.
__attribute__((weak)) void sasl_set_alloc(sasl_malloc_t *m, sasl_calloc_t *c, sasl_realloc_t *r, sasl_free_t *f) noexcept {  }
__attribute__((weak)) void sasl_set_mutex(sasl_mutex_alloc_t *a, sasl_mutex_lock_t *l, sasl_mutex_unlock_t *u, sasl_mutex_free_t *f) noexcept {  }
// Neither output is written, so callers that print them should set both variables before the call.
__attribute__((weak)) void sasl_version(const char **implementation, int *version) noexcept {  }
__attribute__((weak)) void sasl_done(void) noexcept {  }
// The strong pattern for a pointer-to-pointer argument would let the callee change *pconn, but
// this body leaves the caller's pointer as it is.
__attribute__((weak)) void sasl_dispose(sasl_conn_t **pconn) noexcept {  }
__attribute__((weak)) int sasl_idle(sasl_conn_t *conn) noexcept { return SASL_FAIL; }
__attribute__((weak)) const char ** sasl_global_listmech(void) noexcept { return nullptr; }
__attribute__((weak)) int sasl_getprop(sasl_conn_t *conn, int propnum, const void **pvalue) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_setprop(sasl_conn_t *conn, int propnum, const void *value) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_listmech(sasl_conn_t *conn, const char *user, const char *prefix, const char *sep, const char *suffix, const char **result, unsigned *plen, int *pcount) noexcept { return SASL_FAIL; }
// In the encode and decode calls *output and *outputlen are valid only after SASL_OK; here neither
// is set, and no input is passed through unprotected in their place.
__attribute__((weak)) int sasl_encode(sasl_conn_t *conn, const char *input, unsigned inputlen, const char **output, unsigned *outputlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_encodev(sasl_conn_t *conn, const sasl_iovec_t *invec, unsigned numiov, const char **output, unsigned *outputlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_decode(sasl_conn_t *conn, const char *input, unsigned inputlen, const char **output, unsigned *outputlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_server_init(const sasl_callback_t *callbacks, const char *appname) noexcept { return SASL_FAIL; }
// *pconn is not written, so a caller that cleans up through it after a failure needs to have set
// it to null first.
__attribute__((weak)) int sasl_server_new(const char *service, const char *serverFQDN, const char *user_realm, const char *iplocalport, const char *ipremoteport, const sasl_callback_t *callbacks, unsigned flags, sasl_conn_t **pconn) noexcept { return SASL_FAIL; }
// SASL_FAIL is neither SASL_OK nor SASL_CONTINUE, so a loop that steps while the result is
// SASL_CONTINUE ends at once, with serverout unset.
__attribute__((weak)) int sasl_server_start(sasl_conn_t *conn, const char *mech, const char *clientin, unsigned clientinlen, const char **serverout, unsigned *serveroutlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_server_step(sasl_conn_t *conn, const char *clientin, unsigned clientinlen, const char **serverout, unsigned *serveroutlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_checkpass(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass, unsigned passlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_user_exists(sasl_conn_t *conn, const char *service, const char *user_realm, const char *user) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_setpass(sasl_conn_t *conn, const char *user, const char *pass, unsigned passlen, const char *oldpass, unsigned oldpasslen, unsigned flags) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_checkapop(sasl_conn_t *conn, const char *challenge, unsigned challen, const char *response, unsigned resplen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_client_init(const sasl_callback_t *callbacks) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_client_new(const char *service, const char *serverFQDN, const char *iplocalport, const char *ipremoteport, const sasl_callback_t *prompt_supp, unsigned flags, sasl_conn_t **pconn) noexcept { return SASL_FAIL; }
// Beyond the two results a server loop knows, a client loop also tests for SASL_INTERACT. This
// result is none of the three, so no prompt list should be read from prompt_need.
__attribute__((weak)) int sasl_client_start(sasl_conn_t *conn, const char *mechlist, sasl_interact_t **prompt_need, const char **clientout, unsigned *clientoutlen, const char **mech) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_client_step(sasl_conn_t *conn, const char *serverin, unsigned serverinlen, sasl_interact_t **prompt_need, const char **clientout, unsigned *clientoutlen) noexcept { return SASL_FAIL; }
// Null is the only failure sign, and the other prop calls take this pointer as their context, so
// it has to be tested before the first of them.
__attribute__((weak)) struct propctx * prop_new(unsigned estimate) noexcept { return nullptr; }
__attribute__((weak)) int prop_dup(struct propctx *src_ctx, struct propctx **dst_ctx) noexcept { return SASL_FAIL; }
__attribute__((weak)) int prop_request(struct propctx *ctx, const char **names) noexcept { return SASL_FAIL; }
__attribute__((weak)) const struct propval * prop_get(struct propctx *ctx) noexcept { return nullptr; }
__attribute__((weak)) int prop_getnames(struct propctx *ctx, const char **names, struct propval *vals) noexcept { return SASL_FAIL; }
__attribute__((weak)) void prop_clear(struct propctx *ctx, int requests) noexcept {  }
__attribute__((weak)) void prop_erase(struct propctx *ctx, const char *name) noexcept {  }
__attribute__((weak)) void prop_dispose(struct propctx **ctx) noexcept {  }
// outbuf is not even terminated, so it must not be read as a string unless the call gave SASL_OK.
__attribute__((weak)) int prop_format(struct propctx *ctx, const char *sep, int seplen, char *outbuf, unsigned outmax, unsigned *outlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int prop_set(struct propctx *ctx, const char *name, const char *value, int vallen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int prop_setvals(struct propctx *ctx, const char *name, const char **values) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_auxprop_request(sasl_conn_t *conn, const char **propnames) noexcept { return SASL_FAIL; }
__attribute__((weak)) struct propctx * sasl_auxprop_getctx(sasl_conn_t *conn) noexcept { return nullptr; }
// The strong version in lib/saslutil.cpp reports the needed size through outlen even when the
// buffer is too small. Here outlen is not set.
__attribute__((weak)) int sasl_encode64(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_decode64(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen) noexcept { return SASL_FAIL; }
// The strong version in lib/saslutil.cpp returns the length of the challenge, or 0 when it makes
// none, so its result is a count and not a SASL code.
__attribute__((weak)) int sasl_mkchal(sasl_conn_t *conn, char *buf, unsigned maxlen, unsigned hostflag) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_utf8verify(const char *str, unsigned len) noexcept { return SASL_FAIL; }
// *rpool is not set. In lib/saslutil.cpp it is set only on success too, which is why callers start
// with a null pointer.
__attribute__((weak)) int sasl_randcreate(sasl_rand_t **rpool) noexcept { return SASL_FAIL; }
__attribute__((weak)) void sasl_randfree(sasl_rand_t **rpool) noexcept {  }
__attribute__((weak)) void sasl_randseed(sasl_rand_t *rpool, const char *seed, unsigned len) noexcept {  }
// The void result hides whether buf was filled. The strong version in lib/saslutil.cpp ends the
// process when it cannot get random bytes, so its callers need no check.
__attribute__((weak)) void sasl_rand(sasl_rand_t *rpool, char *buf, unsigned len) noexcept {  }
__attribute__((weak)) void sasl_churn(sasl_rand_t *rpool, const char *data, unsigned len) noexcept {  }
__attribute__((weak)) void sasl_erasebuffer(char *buf, unsigned len) noexcept {  }
// The init function passed in is neither called nor kept, and the same holds for the three add
// calls that follow.
__attribute__((weak)) int sasl_client_add_plugin(const char *plugname, sasl_client_plug_init_t *cplugfunc) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_server_add_plugin(const char *plugname, sasl_server_plug_init_t *splugfunc) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_auxprop_add_plugin(const char *plugname, sasl_auxprop_init_t *auxpropfunc) noexcept { return SASL_FAIL; }
__attribute__((weak)) int sasl_canonuser_add_plugin(const char *plugname, sasl_canonuser_init_t *canonuserfunc) noexcept { return SASL_FAIL; }
