/* SPDX-License-Identifier: MIT */
/* md5.h -- MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) records. */
#ifndef VELKOR_MD5_H
#define VELKOR_MD5_H

#include <stdint.h>

#include <velkor/export.h>

VELKOR_BEGIN_DECLS

typedef struct MD5_CTX {
    uint32_t state[4]; /* A, B, C, D */
    uint32_t count[2]; /* bits absorbed, low word first */
    unsigned char buffer[64];
} MD5_CTX;

typedef struct HMAC_MD5_CTX {
    MD5_CTX ictx;
    MD5_CTX octx;
} HMAC_MD5_CTX;

/* Precomputed HMAC-MD5 key state; each word in network byte order. */
typedef struct HMAC_MD5_STATE {
    uint32_t istate[4];
    uint32_t ostate[4];
} HMAC_MD5_STATE;

#define HMAC_MD5_SIZE 16

VELKOR_END_DECLS

#endif
