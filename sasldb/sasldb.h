/* SPDX-License-Identifier: MIT */
// sasldb.h -- the user database: one GDBM file of records keyed by
// (user, realm, property).  The layer reaches the library only through the
// utilities table it is handed, so it can live outside libvelkor (in the
// database tools and in a property store).
//
// Key layout: user, NUL, realm, NUL, property name; no terminator.  Values
// are stored as given, without a terminator.  Every write opens the file,
// does one thing and closes it; a reader keeps it open for the records of
// one lookup, a key walk for the walk.
#pragma once

#include <atomic>
#include <cstddef>

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "secrets/secret_names.h"

// Property under which the plaintext password is kept.
#define SASLDB_PASSWORD_PROPERTY VELKOR_PASSWORD_PROPERTY
// Default database below $ETC, or below the build's sysconfdir when ETC is unset.
#define SASLDB_DEFAULT_SUFFIX "/Quillbox/sasl.db"

// Set by the first successful _sasl_check_db; never cleared.  Reads and key
// walks are refused while it is false.
extern std::atomic<bool> sasldb_checked;

// Open key walk (opaque).
struct sasldb_handle_s;
using sasldb_handle = sasldb_handle_s *;

// _sasl_check_db -- approve the database file through the verify-file
// callback the connection finds (kind SASL_VRFY_PASSWD).  SASL_OK from it sets
// sasldb_checked; SASL_OK and SASL_CONTINUE both give SASL_OK.
int _sasl_check_db(const sasl_utils_t *utils, sasl_conn_t *context) noexcept;

// _sasldb_alloc_key -- build the record key into *key (allocated through
// utils; the caller frees it there) and its length into *key_len.
int _sasldb_alloc_key(const sasl_utils_t *utils, const char *user, const char *realm,
                      const char *propName, char **key, size_t *key_len) noexcept;

// _sasldb_parse_key -- split a key into NUL-terminated user, realm and
// property.  Each output buffer may be NULL (part not wanted); a part that
// does not fit (length >= size) gives SASL_BUFOVER.
int _sasldb_parse_key(const char *key, size_t key_len, char *user, size_t max_user, char *realm,
                      size_t max_realm, char *propName, size_t max_propname) noexcept;

// _sasldb_getdata -- read one property into out (NUL-terminated); the value
// must be shorter than max_out.  *out_len (when given) gets its length.
int _sasldb_getdata(const sasl_utils_t *utils, sasl_conn_t *context, const char *user,
                    const char *realm, const char *propName, char *out, size_t max_out,
                    size_t *out_len) noexcept;

// A read session: the database opened once (read-only, under a shared
// lock that keeps writers waiting) for several records.  Keep it open only
// for one lookup.
struct sasldb_reader {
    void *db;          // the open GDBM file, or NULL
    const char *path;  // its path (the option's value or path_buf)
    char path_buf[256];
    bool absent;  // the open failed because there is no file at path
};

namespace velkor {
// velkor::sasldb_open_reader -- open the database for reading: SASL_OK, or
// SASL_FAIL with the detail text set (not checked yet, cannot open).
int sasldb_open_reader(const sasl_utils_t *utils, sasl_conn_t *context,
                       sasldb_reader *reader) noexcept;

// velkor::sasldb_check_open_reader -- _sasl_check_db, then velkor::sasldb_open_reader,
// on one reading of the database's path: the file approved is the file
// opened.  The first failure's result and detail text.
int sasldb_check_open_reader(const sasl_utils_t *utils, sasl_conn_t *context,
                             sasldb_reader *reader) noexcept;

// velkor::sasldb_read -- _sasldb_getdata on an open reader (same results and texts).
int sasldb_read(const sasl_utils_t *utils, sasl_conn_t *context, sasldb_reader *reader,
                const char *user, const char *realm, const char *propName, char *out,
                size_t max_out, size_t *out_len) noexcept;
}  // namespace velkor

// velkor::sasldb_read_value -- one record on an open reader without a copy: its
// value (len bytes, no terminator) goes to use(arg, value, len), then is
// wiped and released.  Results and texts are those of velkor::sasldb_read into a
// buffer of max_out bytes; a value that would not fit is not handed over.
using sasldb_value_fn = void (*)(void *arg, const char *value, size_t len) noexcept;

namespace velkor {
int sasldb_read_value(const sasl_utils_t *utils, sasl_conn_t *context, sasldb_reader *reader,
                      const char *user, const char *realm, const char *propName, size_t max_out,
                      sasldb_value_fn use, void *arg) noexcept;

// velkor::sasldb_close_reader -- close it (no-op when not open).
void sasldb_close_reader(sasldb_reader *reader) noexcept;
}  // namespace velkor

// _sasldb_putdata -- store one property (data_len 0: strlen(data)), or delete
// it when data is NULL (a missing record gives SASL_NOUSER).
int _sasldb_putdata(const sasl_utils_t *utils, sasl_conn_t *context, const char *user,
                    const char *realm, const char *propName, const char *data,
                    size_t data_len) noexcept;

// _sasldb_getsecret -- the user's "userPassword" as a new sasl_secret_t
// (allocated through utils; the caller wipes and frees it).
int _sasldb_getsecret(const sasl_utils_t *utils, sasl_conn_t *context, const char *user,
                      const char *realm, sasl_secret_t **secret) noexcept;

// _sasldb_putsecret -- store the secret as "userPassword", or delete that
// record when secret is NULL.
int _sasldb_putsecret(const sasl_utils_t *utils, sasl_conn_t *context, const char *user,
                      const char *realm, const sasl_secret_t *secret) noexcept;

// _sasldb_getkeyhandle -- start a key walk; NULL on any failure.
sasldb_handle _sasldb_getkeyhandle(const sasl_utils_t *utils, sasl_conn_t *context) noexcept;

// _sasldb_getnextkey -- next key's bytes (no terminator) into out:
// SASL_CONTINUE with a key, SASL_OK at the end, SASL_BUFOVER for a key longer
// than max_out (the walk can go on).
int _sasldb_getnextkey(const sasl_utils_t *utils, sasldb_handle handle, char *out, size_t max_out,
                       size_t *out_len) noexcept;

// _sasldb_releasekeyhandle -- close the walk's database and free the handle.
int _sasldb_releasekeyhandle(const sasl_utils_t *utils, sasldb_handle handle) noexcept;
