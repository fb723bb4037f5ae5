/* SPDX-License-Identifier: MIT */
// conn.h -- the connection record every side derives its own from, the
// process-wide state, and the routines that set up and dispose of both.
#pragma once

#include <velkor/md5.h>
#include <velkor/plugin_common.h>  // buffer_info
#include <velkor/prop.h>
#include <velkor/sasl.h>
#include <velkor/saslplug.h>
#include <velkor/saslutil.h>

#include "alloc.h"

// A side's global callbacks and application name.
struct sasl_global_callbacks_t {
    const sasl_callback_t *callbacks;
    const char *appname;
};

enum { SASL_CONN_UNKNOWN = 0, SASL_CONN_SERVER = 1, SASL_CONN_CLIENT = 2 };

// What the common code asks of a connection's side.  Each side fills in one
// static instance (g_server_side, g_client_side) and every connection of it
// points there, so the common code never needs the side's own records.  An
// operation a side does not have is nullptr.
struct sasl_side_ops {
    // Releases what the side keeps beside the common part, then the common
    // part (_sasl_conn_dispose); the caller frees the record itself.
    void (*dispose)(sasl_conn_t *conn) noexcept;
    // sasl_idle on a connection of the side.
    int (*idle)(sasl_conn_t *conn) noexcept;
    // sasl_listmech on a connection of the side.
    int (*listmech)(sasl_conn_t *conn, const char *user, const char *prefix, const char *sep,
                    const char *suffix, const char **result, unsigned *plen, int *pcount) noexcept;
    // Mirrors a property sasl_setprop has just changed in the common part
    // (SASL_SSF_EXTERNAL, SASL_SEC_PROPS, SASL_IPLOCALPORT, SASL_IPREMOTEPORT)
    // into the side's mechanism parameters.
    void (*property_changed)(sasl_conn_t *conn, int propnum) noexcept;
    // The default user realm (may be nullptr); a side without realms has no
    // such operation.
    const char *(*realm)(const sasl_conn_t *conn) noexcept;
    // Replaces the default user realm by realm (hook-allocated, len
    // characters), which the side then owns.
    void (*set_realm)(sasl_conn_t *conn, char *realm, unsigned len) noexcept;
    // The side's mechanism parameters, nullptr while there are none.
    sasl_server_params_t *(*server_params)(const sasl_conn_t *conn) noexcept;
    sasl_client_params_t *(*client_params)(const sasl_conn_t *conn) noexcept;
    // The chosen mechanism's plug-in (registration) name and mechanism name;
    // SASL_NOTDONE before one is chosen.
    int (*mechanism)(const sasl_conn_t *conn, const char **plugname,
                     const char **mech_name) noexcept;
};

// Longest address text "host;port" a connection keeps (plus the NUL).
constexpr unsigned kIpPortSize = 1057;
// Canonical names: at most 256 characters as the application or a
// canonicaliser gives them, plus room for "@realm" (a realm of up to 256
// characters) that the built-in canonicaliser appends, and a NUL.
constexpr unsigned kCanonNameMax = 256;
constexpr unsigned kCanonRealmMax = 256;
constexpr unsigned kCanonBufSize = kCanonNameMax + 1 + kCanonRealmMax + 1;

// Room for the reason the property stores gave for not answering.
constexpr unsigned kStoreReasonSize = 256;

// Common part of every connection; the sides derive their records from it.
namespace velkor {
// How many options a connection keeps the answers of (velkor::Option).
constexpr unsigned kKeptOptions = 3;
// Width of a configuration generation as a connection keeps it.
constexpr unsigned kOptionGenerationBits = 32 - kKeptOptions;
// Longest block a connection's name room can lie in (its offsets are 16 bits).
constexpr size_t kNameRoomBlockMax = 0xffff;

// The buffers of the security layer when no mechanism layer is in place,
// one allocation made when the first is needed.
struct LayerBuffers {
    buffer_info encode;  // what sasl_encode gathered
    buffer_info decode;  // the copy sasl_decode hands back; reallen is its capacity
};
}  // namespace velkor

// Pointers first, then the smaller fields, so that the record has no holes.
struct sasl_conn {
    const sasl_side_ops *side;  // set by _sasl_conn_init; never nullptr after it
    char *service;
    char *iplocalport;  // NUL-terminated copies while set, else nullptr
    char *ipremoteport;
    void *context;
    // The results of the exchange (velkor::results): nullptr until a step or a
    // check puts something in them.
    sasl_out_params_t *oparams;
    const sasl_callback_t *callbacks;
    const sasl_global_callbacks_t *global_callbacks;
    char *serverFQDN;
    velkor::LayerBuffers *layer;  // made by the first sasl_encode or sasl_decode needing one
    // The detail text: a buffer the connection owns (error_buf_len its
    // capacity), or with error_buf_len 0 one of the library's fixed texts
    // (velkor::set_fixed_detail).
    char *error_buf;
    char *errdetail_buf;
    char *mechlist_buf;
    // The canonical names oparams.user and oparams.authid point to, each
    // allocated at its own size (velkor::keep_canon_name, which also keeps the
    // names they replaced); nullptr before the first canonicalisation.
    char *user_buf;
    char *authid_buf;
    sasl_channel_binding_t *channel_binding;  // owned copy, one block; NULL when unset
    char *external_auth_id;                   // SASL_AUTH_EXTERNAL; nullptr when unset
    // The answers of the options asked several times in an exchange, kept
    // until the configuration changes (velkor::conn_option); nullptr: no value.
    const char *kept_options[velkor::kKeptOptions];
    sasl_security_properties_t props;
    sasl_ssf_t external_ssf;  // SASL_SSF_EXTERNAL
    unsigned flags;
    int error_code;
    unsigned error_buf_len;
    unsigned errdetail_buf_len;
    unsigned mechlist_buf_len;
    // The result of the start or step that failed (0 while none has): the
    // exchange is over for good and every later start or step gives it again.
    int exchange_failed;
    // The random pool of the connection's utilities table (utils->rpool),
    // part of the record rather than an allocation of its own.
    sasl_rand_t rand_pool;
    // The configuration kept_options came from (0: none, zeroed with the
    // record) and which of them were looked up (bit i: kept_options[i]).
    unsigned options_generation : velkor::kOptionGenerationBits;
    unsigned options_known : velkor::kKeptOptions;
    // The room the side left at the end of the connection's block for the
    // names copied when it is made (velkor::conn_copy): where its free part
    // starts (an offset from the record) and how much of it is free.  The
    // copies lie below the free part; nothing is placed there later.
    unsigned short name_room_at;
    unsigned short name_room_left;
    signed char type;  // SASL_CONN_SERVER, SASL_CONN_CLIENT or SASL_CONN_UNKNOWN
    // A batch of store writes is open (SASL_AUXPROP_BATCH): dropped when
    // the connection is disposed of before it ends.
    bool store_batch_open;
    // The last successful plaintext check was answered by the user's
    // password hash, and the user has no plaintext password: the secrets
    // auto_transition writes then include none that replays.
    bool checked_hash_only;
    // (server) The outcome went out as a last challenge: the next step only
    // confirms it.  Here rather than in the server's record, where it would
    // take a word of its own.
    bool sent_last;
};

namespace velkor {
// Copies in into the connection's name room when it fits, into an
// allocation otherwise; velkor::conn_release frees such a copy.
int conn_copy(sasl_conn_t *conn, const char *in, char **out) noexcept;
void conn_release(sasl_conn_t *conn, char *copy) noexcept;
// Gives the connection the room bytes that follow its record_size bytes of
// block as its name room; none when the block is too long for its offsets.
void set_name_room(sasl_conn_t *conn, size_t record_size, size_t room) noexcept;
// Keeps a copy of the canonical name (len characters) as the connection's
// user name, authentication name or both (SASL_CU_AUTHZID, SASL_CU_AUTHID in
// flags).  A name it replaces is written over when the new one fits, else kept
// behind the new block until the names are dropped (a new exchange, a failed
// one, the connection's end).  SASL_NOMEM leaves them as they were.
int keep_canon_name(sasl_conn_t *conn, const char *name, unsigned len, unsigned flags) noexcept;
// Frees the connection's canonical names (not touching oparams).
void drop_canon_names(sasl_conn_t *conn) noexcept;
// Frees one role's canonical name (user_buf or authid_buf) with the names
// kept behind it.
void free_canon_name(char *name) noexcept;

// The connection's results as read: all zero while it has none.
extern const sasl_out_params_t kNoResults;
inline const sasl_out_params_t &results(const sasl_conn_t *conn) noexcept {
    return conn->oparams ? *conn->oparams : kNoResults;
}
// The connection's results for writing, made zero-filled when it has none;
// nullptr (with the detail text set) when memory ran out.
sasl_out_params_t *results_for_write(sasl_conn_t *conn) noexcept;
// What a mechanism's step writes its results into: the connection's, or,
// while it has none, scratch (zero-filled), which the connection then
// points at until velkor::end_step_results.  A step that leaves them empty
// (a first challenge) so costs the connection nothing.
sasl_out_params_t *begin_step_results(sasl_conn_t *conn, sasl_out_params_t *scratch) noexcept;
// After the step: keeps what it put in scratch as the connection's results.
// Returns result, or SASL_NOMEM (with the detail text) when a step that did
// not fail left results that could not be kept.
int end_step_results(sasl_conn_t *conn, sasl_out_params_t *scratch, int result) noexcept;

// Keeps a failure (a negative result) as the connection's last result, the
// one sasl_errdetail and later reports refer to; returns result.
inline int keep_result(sasl_conn_t *conn, int result) noexcept {
    if (result < 0) conn->error_code = result;
    return result;
}

// The security flags a mechanism must offer on the connection: an external
// layer of at least the minimum strength (and more than integrity) lifts
// the plaintext ban.
inline unsigned required_secflags(const sasl_conn_t *conn) noexcept {
    unsigned required = conn->props.security_flags;
    if (conn->external_ssf > 1 && conn->external_ssf >= conn->props.min_ssf)
        required &= ~static_cast<unsigned>(SASL_SEC_NOPLAINTEXT);
    return required;
}

// Ends an exchange that failed with result (negative): the identities it
// may have set are dropped and the connection refuses further starts and
// steps.  The first failure is the one kept.
void fail_exchange(sasl_conn_t *conn, int result) noexcept;
// When the connection's exchange failed earlier: logs the refusal, sets the
// detail text "the exchange already failed" and returns the failure's
// result again.  SASL_OK otherwise.  side is "server" or "client".
int refuse_after_failure(sasl_conn_t *conn, const char *side) noexcept;
// A start on a connection whose exchange succeeded: sets the detail text
// "the connection is already authenticated" and returns SASL_BADPARAM (the
// connection stays authenticated as it was).  SASL_OK otherwise.
int refuse_when_authenticated(sasl_conn_t *conn) noexcept;
// Clears what an earlier, failed or unfinished exchange left in the common
// part (its results, identities and failure) so that a new start begins
// afresh.  The side disposes of the mechanism context first.
void clear_exchange(sasl_conn_t *conn) noexcept;
}  // namespace velkor

// Registration call of an entry-point table row: (plug-in name, entry point).
using add_plugin_t = int(const char *, void *);
struct add_plugin_entry_t {
    const char *entryname;
    add_plugin_t *add_plugin;
};

namespace velkor {
// The side of a connection that belongs to neither: it has no operations.
extern const sasl_side_ops no_side;

// The mechanism parameters of a server (client) connection; nullptr
// without a connection, on the other side or while there are none.
inline sasl_server_params_t *server_params(const sasl_conn_t *conn) noexcept {
    return conn && conn->side->server_params ? conn->side->server_params(conn) : nullptr;
}
inline sasl_client_params_t *client_params(const sasl_conn_t *conn) noexcept {
    return conn && conn->side->client_params ? conn->side->client_params(conn) : nullptr;
}
// The connection's default user realm; nullptr without a connection, without
// a realm or on a side without realms.
inline const char *user_realm(const sasl_conn_t *conn) noexcept {
    return conn && conn->side->realm ? conn->side->realm(conn) : nullptr;
}
}  // namespace velkor

// Process-wide state.
struct LibraryState {
    sasl_utils_t *global_utils;
    void *dispose_mutex;
    int (*server_cleanup_hook)();
    int (*server_idle_hook)(sasl_conn_t *);
    int (*client_cleanup_hook)();
    int (*client_idle_hook)(sasl_conn_t *);
    const char **global_mech_list;
};
extern LibraryState g_lib;

// ---- library state, connections (conn.cpp) ----
int _sasl_common_init(const sasl_global_callbacks_t *global_callbacks) noexcept;
int _sasl_build_mechlist() noexcept;
// conn is a zero-filled record (its results and security properties stay
// zero); side nullptr: a connection of neither side (velkor::no_side).
int _sasl_conn_init(sasl_conn_t *conn, const char *service, unsigned flags, int type,
                    const sasl_side_ops *side, const char *serverFQDN, const char *iplocalport,
                    const char *ipremoteport, const sasl_callback_t *callbacks,
                    const sasl_global_callbacks_t *global_callbacks) noexcept;
void _sasl_conn_dispose(sasl_conn_t *conn) noexcept;
int _sasl_ipfromstring(const char *addr, struct sockaddr *out, unsigned outlen) noexcept;
// Longest channel-binding data and type name a connection accepts.
constexpr unsigned kMaxChannelBinding = 1024;
constexpr unsigned kMaxChannelBindingName = 64;
