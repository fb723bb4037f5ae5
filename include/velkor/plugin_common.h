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

/* Growable byte buffer: data, bytes in use, capacity. */
typedef struct buffer_info {
    char *data;
    unsigned curlen;
    unsigned reallen;
} buffer_info;

/* Packet decoder used by _plug_decode: consumes input, yields one packet or none. */
typedef int (*plug_decode_ft)(void *context, const char **input, unsigned *inputlen, char **packet,
                              unsigned *packetlen);

int _plug_ipfromstring(const sasl_utils_t *utils, const char *addr, struct sockaddr *out,
                       socklen_t outlen) VELKOR_NOEXCEPT;
int _plug_iovec_to_buf(const sasl_utils_t *utils, const sasl_iovec_t *vec, unsigned numiov,
                       buffer_info **output) VELKOR_NOEXCEPT;
int _plug_buf_alloc(const sasl_utils_t *utils, char **rwbuf, unsigned *curlen,
                    unsigned newlen) VELKOR_NOEXCEPT;
int _plug_strdup(const sasl_utils_t *utils, const char *in, char **out,
                 int *outlen) VELKOR_NOEXCEPT;
void _plug_free_string(const sasl_utils_t *utils, char **str) VELKOR_NOEXCEPT;
void _plug_free_secret(const sasl_utils_t *utils, sasl_secret_t **secret) VELKOR_NOEXCEPT;
sasl_interact_t *_plug_find_prompt(sasl_interact_t **promptlist,
                                   unsigned int lookingfor) VELKOR_NOEXCEPT;
int _plug_get_simple(const sasl_utils_t *utils, unsigned int id, int required, const char **result,
                     sasl_interact_t **prompt_need) VELKOR_NOEXCEPT;
int _plug_get_password(const sasl_utils_t *utils, sasl_secret_t **password, unsigned int *iscopy,
                       sasl_interact_t **prompt_need) VELKOR_NOEXCEPT;
int _plug_challenge_prompt(const sasl_utils_t *utils, unsigned int id, const char *challenge,
                           const char *promptstr, const char **result,
                           sasl_interact_t **prompt_need) VELKOR_NOEXCEPT;
int _plug_get_realm(const sasl_utils_t *utils, const char **availrealms, const char **realm,
                    sasl_interact_t **prompt_need) VELKOR_NOEXCEPT;
int make_prompts(const sasl_utils_t *utils, sasl_interact_t **prompts_res, const char *user_prompt,
                 const char *user_def, const char *auth_prompt, const char *auth_def,
                 const char *pass_prompt, const char *pass_def, const char *echo_chal,
                 const char *echo_prompt, const char *echo_def, const char *realm_chal,
                 const char *realm_prompt, const char *realm_def) VELKOR_NOEXCEPT;
int _plug_decode(const sasl_utils_t *utils, void *context, const char *input, unsigned inputlen,
                 char **output, unsigned *outputsize, unsigned *outputlen,
                 plug_decode_ft decode_pkt) VELKOR_NOEXCEPT;
int _plug_parseuser(const sasl_utils_t *utils, char **user, char **realm, const char *user_realm,
                    const char *serverFQDN, const char *input) VELKOR_NOEXCEPT;

VELKOR_END_DECLS

#endif
