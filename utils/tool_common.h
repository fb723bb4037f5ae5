// tool_common.h -- what credset and credenum share: the option callback that
// answers "sasldb_path", and access to the library's global utilities table,
// through which the user-database layer works.
#pragma once

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

namespace tools {

// The database file the option callback answers for "sasldb_path" (NULL: no answer).
extern const char *sasldb_path;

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

}  // namespace tools
