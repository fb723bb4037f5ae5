/* SPDX-License-Identifier: MIT */
/* plugin_common.h -- helper routines shared by the built-in mechanism and
 * every plug-in the project builds, installed as <velkor/plugin_common.h>
 * with the static library libvelkor_plugin_common.a for outside authors.
 * They reach the library only through the utilities table they are given.
 * Usable from C and C++. */
#ifndef VELKOR_PLUGIN_COMMON_H
#define VELKOR_PLUGIN_COMMON_H

#include <sys/socket.h>

#include <velkor/saslplug.h>

VELKOR_BEGIN_DECLS

/* Conventions of every routine below: a NULL utils gives SASL_BADPARAM and
 * nothing else.  Any other failure is also reported on the table's
 * connection with utils->seterror: a missing argument as "Parameter Error
 * in ../Plugins/Plugin_Common near line N", an allocation that failed as
 * "Out of Memory in ../Plugins/Plugin_Common near line N".  Memory comes
 * from utils->malloc and goes back with utils->free. */

/* Growable byte buffer: data, bytes in use, capacity. */
typedef struct buffer_info {
    char *data;
    unsigned curlen;
    unsigned reallen;
} buffer_info;

/* Packet decoder used by _plug_decode: consumes input, yields one packet or none. */
typedef int (*plug_decode_ft)(void *context, const char **input, unsigned *inputlen, char **packet,
                              unsigned *packetlen);

/* Parse a numeric address "host;port" (IPv4 or IPv6, port optional and
 * decimal; no name lookup) into out, outlen bytes of room.
 * SASL_OK; SASL_BADPARAM for a missing argument, a host part over 1025
 * bytes, a port that is not digits or an address that does not parse;
 * SASL_BUFOVER when the address does not fit in outlen. */
int _plug_ipfromstring(const sasl_utils_t *utils, const char *addr, struct sockaddr *out,
                       socklen_t outlen) VELKOR_NOEXCEPT;

/* Flatten numiov vector elements into *output, a buffer_info allocated
 * here when *output is NULL (the caller frees its data and itself).  The
 * buffer grows as _plug_buf_alloc grows it; curlen is the total length.
 * SASL_OK, SASL_BADPARAM (missing argument, total over 4 GiB), SASL_NOMEM. */
int _plug_iovec_to_buf(const sasl_utils_t *utils, const sasl_iovec_t *vec, unsigned numiov,
                       buffer_info **output) VELKOR_NOEXCEPT;

/* Make *rwbuf (capacity *curlen) hold at least newlen bytes.  A NULL
 * *rwbuf is allocated with exactly newlen bytes (1 at least); a smaller
 * one is grown by doubling with utils->realloc, the contents kept.  On
 * SASL_NOMEM the old block has been freed and *rwbuf is NULL, *curlen 0.
 * SASL_OK, SASL_BADPARAM, SASL_NOMEM. */
int _plug_buf_alloc(const sasl_utils_t *utils, char **rwbuf, unsigned *curlen,
                    unsigned newlen) VELKOR_NOEXCEPT;

/* A copy of the string in into *out (the caller frees it, with
 * _plug_free_string when it may hold a secret); its length into *outlen
 * when outlen is not NULL.  SASL_OK, SASL_BADPARAM, SASL_NOMEM. */
int _plug_strdup(const sasl_utils_t *utils, const char *in, char **out,
                 int *outlen) VELKOR_NOEXCEPT;

/* Wipe (utils->erasebuffer) and free the string *str, then set it to NULL.
 * Nothing happens when an argument or *str is NULL. */
void _plug_free_string(const sasl_utils_t *utils, char **str) VELKOR_NOEXCEPT;

/* Wipe and free the secret *secret, then set it to NULL; nothing happens
 * when an argument or *secret is NULL. */
void _plug_free_secret(const sasl_utils_t *utils, sasl_secret_t **secret) VELKOR_NOEXCEPT;

/* The record of id in the interaction array *promptlist (ended by
 * SASL_CB_LIST_END), or NULL when there is none or no array. */
sasl_interact_t *_plug_find_prompt(sasl_interact_t **promptlist,
                                   unsigned int lookingfor) VELKOR_NOEXCEPT;

/* An answer for a simple callback id (SASL_CB_USER, SASL_CB_AUTHNAME, ...)
 * into *result: from the answered record of id in *prompt_need when there is
 * one, else from the application's callback.  *result points into the
 * record or the callback's storage; it is not copied.
 * SASL_OK (*result NULL when the answer is not required and nothing gave
 * one); SASL_INTERACT when the application lists id without a procedure,
 * so the caller asks with a prompt (make_prompts); SASL_BADPARAM when a
 * required answer is missing from the record ("Unexpectedly missing a
 * prompt result") or the callback; SASL_FAIL when a required callback is
 * not there at all; else the callback's failure. */
int _plug_get_simple(const sasl_utils_t *utils, unsigned int id, int required, const char **result,
                     sasl_interact_t **prompt_need) VELKOR_NOEXCEPT;

/* The password into *password: from an answered SASL_CB_PASS record (then
 * copied into a new sasl_secret_t and *iscopy set to 1: free it with
 * _plug_free_secret), else from the SASL_CB_PASS callback (*iscopy 0: the
 * application owns it).  SASL_OK; SASL_INTERACT when the application lists
 * SASL_CB_PASS without a procedure; SASL_BADPARAM (missing argument, a
 * record or callback without an answer); SASL_NOMEM; SASL_FAIL when there
 * is no such callback; else the callback's failure. */
int _plug_get_password(const sasl_utils_t *utils, sasl_secret_t **password, unsigned int *iscopy,
                       sasl_interact_t **prompt_need) VELKOR_NOEXCEPT;

/* An answer to a challenge prompt (SASL_CB_ECHOPROMPT or
 * SASL_CB_NOECHOPROMPT as id) into *result, from an answered record or the
 * callback, which is shown challenge and promptstr.  Results as for
 * _plug_get_simple with the answer required. */
int _plug_challenge_prompt(const sasl_utils_t *utils, unsigned int id, const char *challenge,
                           const char *promptstr, const char **result,
                           sasl_interact_t **prompt_need) VELKOR_NOEXCEPT;

/* The realm to use into *realm, from an answered SASL_CB_GETREALM record
 * or the callback, which is offered availrealms (NULL-terminated, may be
 * NULL).  Results as for _plug_get_simple with the answer required. */
int _plug_get_realm(const sasl_utils_t *utils, const char **availrealms, const char **realm,
                    sasl_interact_t **prompt_need) VELKOR_NOEXCEPT;

/* A new interaction array into *prompts_res with one record for each
 * prompt text given (not NULL), in the order authorization name,
 * authentication name, password, challenge (echo_chal, echo_prompt), realm,
 * each with its default answer, and a SASL_CB_LIST_END record last.  The
 * texts are not copied.  The caller hands the array to the application and
 * frees it with utils->free.  SASL_OK; SASL_FAIL when no prompt text is
 * given ("make_prompts() called with no actual prompts"); SASL_NOMEM. */
int make_prompts(const sasl_utils_t *utils, sasl_interact_t **prompts_res, const char *user_prompt,
                 const char *user_def, const char *auth_prompt, const char *auth_def,
                 const char *pass_prompt, const char *pass_def, const char *echo_chal,
                 const char *echo_prompt, const char *echo_def, const char *realm_chal,
                 const char *realm_prompt, const char *realm_def) VELKOR_NOEXCEPT;

/* Run decode_pkt over inputlen bytes of input until all are consumed,
 * appending every packet it yields to *output (capacity *outputsize, grown
 * with _plug_buf_alloc; the caller keeps and frees it) and leaving their
 * total length in *outputlen, with a NUL after them.  A decoder that
 * yields no packet yet has kept its partial input in context.
 * SASL_OK, SASL_BADPARAM (missing argument, output over 4 GiB), SASL_NOMEM,
 * or the decoder's failure. */
int _plug_decode(const sasl_utils_t *utils, void *context, const char *input, unsigned inputlen,
                 char **output, unsigned *outputsize, unsigned *outputlen,
                 plug_decode_ft decode_pkt) VELKOR_NOEXCEPT;

/* Split input "user@realm" at its first '@' into new copies *user and
 * *realm (the caller frees both, with _plug_free_string); without an '@'
 * the realm is user_realm when it is set and not empty, else serverFQDN.
 * SASL_OK, SASL_BADPARAM, SASL_NOMEM (what was copied is still in *user
 * or *realm for the caller to free). */
int _plug_parseuser(const sasl_utils_t *utils, char **user, char **realm, const char *user_realm,
                    const char *serverFQDN, const char *input) VELKOR_NOEXCEPT;

VELKOR_END_DECLS

#endif
