/* SPDX-License-Identifier: MIT */
// tallowd_client.h -- the library's client of the password daemon (the
// "tallowd" verifier) and the retrying socket calls it is made of.
#pragma once

#include <sys/uio.h>

#include <velkor/sasl.h>

// ---- the password daemon's client (tallowd_client.cpp) ----
int _sasl_tallowd_verify_password(sasl_conn_t *conn, const char *userid, const char *passwd,
                                  const char *service, const char *user_realm) noexcept;
int _sasl_retry_writev(int fd, struct iovec *iov, int iovcnt) noexcept;
int _sasl_retry_read(int fd, void *buf, unsigned nbyte) noexcept;
