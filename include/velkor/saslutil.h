/* SPDX-License-Identifier: MIT */
/* saslutil.h -- base64, challenges, random pools, UTF-8 check, erasure. */
#ifndef VELKOR_SASLUTIL_H
#define VELKOR_SASLUTIL_H

#include <velkor/sasl.h>

VELKOR_BEGIN_DECLS

/* Random pool: three 16-bit pool words, then the seeded flag. */
typedef struct sasl_rand_s {
    unsigned short pool[3];
    int initialized;
} sasl_rand_t;

/* sasl_encode64 -- base64 of in into out; *outlen gets the needed length
 * even when out is too small (SASL_BUFOVER). A NUL follows when room allows. */
VELKOR_EXPORT int sasl_encode64(const char *in, unsigned inlen, char *out, unsigned outmax,
                                unsigned *outlen) VELKOR_NOEXCEPT;

/* sasl_decode64 -- decode base64 into out, NUL-terminated; out needs one
 * byte more than the decoded data. */
VELKOR_EXPORT int sasl_decode64(const char *in, unsigned inlen, char *out, unsigned outmax,
                                unsigned *outlen) VELKOR_NOEXCEPT;

/* sasl_mkchal -- write a challenge "<random.time[@host]>"; returns its length, 0 on failure. */
VELKOR_EXPORT int sasl_mkchal(sasl_conn_t *conn, char *buf, unsigned maxlen,
                              unsigned hostflag) VELKOR_NOEXCEPT;

/* sasl_utf8verify -- SASL_OK when str[0..len) is well-formed UTF-8, else SASL_BADPROT. */
VELKOR_EXPORT int sasl_utf8verify(const char *str, unsigned len) VELKOR_NOEXCEPT;

/* sasl_randcreate -- allocate a random pool into *rpool. */
VELKOR_EXPORT int sasl_randcreate(sasl_rand_t **rpool) VELKOR_NOEXCEPT;

/* sasl_randfree -- free a random pool (the caller's pointer is left as it was). */
VELKOR_EXPORT void sasl_randfree(sasl_rand_t **rpool) VELKOR_NOEXCEPT;

/* sasl_randseed -- seed the pool words from up to 6 bytes. */
VELKOR_EXPORT void sasl_randseed(sasl_rand_t *rpool, const char *seed,
                                 unsigned len) VELKOR_NOEXCEPT;

/* sasl_rand -- fill buf with len unpredictable bytes. */
VELKOR_EXPORT void sasl_rand(sasl_rand_t *rpool, char *buf, unsigned len) VELKOR_NOEXCEPT;

/* sasl_churn -- mix data into the pool words. */
VELKOR_EXPORT void sasl_churn(sasl_rand_t *rpool, const char *data, unsigned len) VELKOR_NOEXCEPT;

/* sasl_erasebuffer -- set len bytes of buf to zero (not optimised away). */
VELKOR_EXPORT void sasl_erasebuffer(char *buf, unsigned len) VELKOR_NOEXCEPT;

VELKOR_END_DECLS

#endif
