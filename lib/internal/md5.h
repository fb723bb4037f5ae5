/* SPDX-License-Identifier: MIT */
// md5.h -- the library's MD5 and HMAC-MD5 routines.
#pragma once

#include <velkor/md5.h>

namespace velkor {
// ---- MD5 and HMAC-MD5 (md5.cpp) ----
void MD5Init(MD5_CTX *ctx) noexcept;
void MD5Update(MD5_CTX *ctx, const unsigned char *input, unsigned len) noexcept;
void MD5Final(unsigned char digest[16], MD5_CTX *ctx) noexcept;
void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char digest[16]) noexcept;
void hmac_md5_init(HMAC_MD5_CTX *hmac, const unsigned char *key, int key_len) noexcept;
void hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX *hmac) noexcept;
void hmac_md5_precalc(HMAC_MD5_STATE *state, const unsigned char *key, int key_len) noexcept;
void hmac_md5_import(HMAC_MD5_CTX *hmac, HMAC_MD5_STATE *state) noexcept;
}  // namespace velkor
