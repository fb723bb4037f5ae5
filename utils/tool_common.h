/* SPDX-License-Identifier: MIT */
// tool_common.h -- what the administration tools share: the option callback
// that answers "sasldb_path", access to the library's global utilities
// table, through which the user-database layer works, and the password
// prompt.
#pragma once

#include <cstddef>
#include <cstdlib>

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "secrets/buffer.h"

namespace tools {

// The database file the option callback answers for "sasldb_path" (NULL: no answer).
extern const char *sasldb_path;
// The scheme the option callback answers for "password_hash" (NULL: no answer).
extern const char *password_hash;

// Callback list for sasl_server_init: the option callback and the end marker.
extern sasl_callback_t option_callbacks[];

// The library's global utilities table.  The library hands it to every
// canonicaliser it registers, so registering one under a name of our own
// (never chosen unless the configuration names it, and then a plain copy)
// reaches the table through the public interface.  Call after
// sasl_server_init; the result code of the registration, with *utils set
// on success.
int library_utils(const char *plugname, const sasl_utils_t **utils);

// After a failed database access, print "<program>: <path>: <reason>" on
// standard error: the system's reason for the file (for a file that would
// be created, its directory), else GDBM's number from the connection's
// detail.  With only_if_known, nothing is printed when neither names a
// reason (the failure may lie elsewhere); true when a line was printed.
bool explain_db_failure(const char *program, sasl_conn_t *conn, const char *path, bool writing,
                        bool only_if_known = false);

// Longest password accepted; a longer one is refused rather than cut.
constexpr size_t kMaxPassword = 2048;

// The C library's allocator, for the tools' secret blocks.
inline velkor::Allocator heap() { return velkor::Allocator{std::malloc, std::free}; }

// Read one password: the prompt (unless pipe_mode) and echo off on a
// terminal, then bytes up to the end of the line or of the input (a pipe may
// deliver them in several pieces); the newline is not part of it.  The
// result is a NUL-terminated copy in *password (a block of heap()), its
// length in *passlen.  A read error, a password over kMaxPassword bytes or
// no memory is reported as "<program>: ..." and ends the process with
// status 1.
void read_password(const char *program, const char *prompt, bool pipe_mode,
                   velkor::SecretBlock *password, unsigned *passlen);
// The text of a block read_password filled (NULL for an empty block).
inline const char *text(const velkor::SecretBlock &b) {
    return reinterpret_cast<const char *>(b.data());
}

}  // namespace tools
