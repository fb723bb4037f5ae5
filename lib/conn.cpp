// SPDX-License-Identifier: MIT
// conn.cpp -- process-wide state and hooks, and the common part of every
// connection: its set-up and teardown, failed exchanges and listing.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/conn.h"
#include "internal/report.h"
#include "internal/callbacks.h"
#include "internal/saslutil.h"
#include "internal/md5.h"
#include "internal/hostname.h"
#include "internal/plugin_loader.h"
#include "internal/stores.h"
#include "internal/sides.h"
#include "internal/utils_table.h"

namespace velkor {

namespace {
// Holds the library's replaceable allocator and mutex hooks, its process-wide state, and the work
// on a connection record that does not depend on the client or server side. Side-specific work
// goes through a table of optional hooks in the record, while the global cleanup hooks tell which
// side is initialised. _sasl_conn_init fills a record, a step borrows a results record between
// begin_step_results and end_step_results, and _sasl_conn_dispose releases what the record owns. A
// failed exchange leaves its code in the record, and refuse_after_failure then returns that code
// until clear_exchange resets it. Shared state goes only when neither side has a cleanup hook
// left.
void *nop_mutex_alloc() noexcept { return reinterpret_cast<void *>(1); }
int nop_mutex_lock(void *) noexcept { return 0; }
int nop_mutex_unlock(void *) noexcept { return 0; }
void nop_mutex_free(void *) noexcept {}
}  // namespace

AllocHooks g_alloc = {&std::malloc, &std::calloc, &std::realloc, &std::free};
// With these defaults locking does nothing, so a program that calls the library from several
// threads has to install real functions through sasl_set_mutex.
MutexHooks g_mutex = {&nop_mutex_alloc, &nop_mutex_lock, &nop_mutex_unlock, &nop_mutex_free};

}  // namespace velkor

using velkor::g_alloc;
using velkor::g_mutex;
using velkor::mem_free;

// Starts all zero; a null cleanup hook is what marks a side as not initialised.
LibraryState g_lib = {};
// Stands in for a missing side so that conn->side can be followed without a test. Its hooks are
// all null, so each hook still has to be tested before it is called.
const sasl_side_ops velkor::no_side = {};

namespace {

constexpr const char kModule[] = "common";

}  // namespace

// ---------------------------------------------------------------------------
// Hooks and process-wide state

extern "C" void sasl_set_alloc(sasl_malloc_t *m, sasl_calloc_t *c, sasl_realloc_t *r,
                               sasl_free_t *f) noexcept {
    // The four are replaced together and stored as given. They belong before the first allocation:
    // a block obtained from one allocator would otherwise be released by another.
    g_alloc.malloc = m;
    g_alloc.calloc = c;
    g_alloc.realloc = r;
    g_alloc.free = f;
}

extern "C" void sasl_set_mutex(sasl_mutex_alloc_t *a, sasl_mutex_lock_t *l, sasl_mutex_unlock_t *u,
                               sasl_mutex_free_t *f) noexcept {
    // Like the allocator hooks, these are to be set before initialisation, since the dispose mutex
    // is made by one set and would then be locked and freed by another.
    g_mutex.alloc = a;
    g_mutex.lock = l;
    g_mutex.unlock = u;
    g_mutex.free = f;
}

extern "C" void sasl_version(const char **implementation, int *version) noexcept {
    if (implementation) *implementation = "Tarvo SASL";
    // Major goes in the top byte, minor in the next and step in the low 16 bits: numbers 1, 2 and
    // 3 would give 0x01020003.
    if (version) {
        *version = (SASL_VERSION_MAJOR << 24) | (SASL_VERSION_MINOR << 16) | SASL_VERSION_STEP;
    }
}

extern "C" void sasl_dispose(sasl_conn_t **pconn) noexcept {
    if (!pconn || !*pconn) return;
    // Before any initialisation there is no dispose mutex to take.
    void *mutex = g_lib.dispose_mutex;
    // When the lock cannot be had, nothing is freed and the caller's pointer stays set, so the
    // call can be made again.
    if (mutex && g_mutex.lock(mutex) != 0) return;
    sasl_conn_t *conn = *pconn;
    // A record that never went through _sasl_conn_init has no side yet.
    if (conn->side && conn->side->dispose) conn->side->dispose(conn);
    // The side's dispose hook releases what the record holds and still reads the record, so the
    // block itself goes last.
    mem_free(conn);
    *pconn = nullptr;
    if (mutex) g_mutex.unlock(mutex);
}

extern "C" void sasl_version_info(const char **implementation, const char **version_string,
                                  int *version_major, int *version_minor, int *version_step,
                                  int *version_patch) noexcept {
// Two levels are needed: the outer macro expands its argument to the number before # turns it into
// text. With one level the string would hold the macro's name instead.
#define VELKOR_TEXT_OF(n) #n
#define VELKOR_TEXT(n) VELKOR_TEXT_OF(n)
    if (implementation) *implementation = "Tarvo SASL";
    if (version_string)
        *version_string = VELKOR_TEXT(SASL_VERSION_MAJOR) "." VELKOR_TEXT(
            SASL_VERSION_MINOR) "." VELKOR_TEXT(SASL_VERSION_STEP);
    if (version_major) *version_major = SASL_VERSION_MAJOR;
    if (version_minor) *version_minor = SASL_VERSION_MINOR;
    if (version_step) *version_step = SASL_VERSION_STEP;
    if (version_patch) *version_patch = 0;
#undef VELKOR_TEXT
#undef VELKOR_TEXT_OF
}

namespace {

// Runs a side's cleanup hook; once it reports the side finished, the
// side's hooks go.  SASL_NOTINIT when the side is not initialised.
int side_done(int (*&cleanup)(), int (*&idle)(sasl_conn_t *)) noexcept {
    // The hooks are taken by reference, so clearing them here clears them in g_lib. Results other
    // than SASL_OK leave both in place and the side counts as initialised.
    if (!cleanup) return SASL_NOTINIT;
    int r = cleanup();
    if (r == SASL_OK) {
        cleanup = nullptr;
        idle = nullptr;
    }
    return r;
}

// The state both sides share, released once neither is initialised.
void release_shared_state() noexcept {
    // Checked on each call, so callers may call this after ending either side; it does nothing
    // while the other one is still in use.
    if (g_lib.server_cleanup_hook || g_lib.client_cleanup_hook) return;
    _sasl_canonuser_free();
    _sasl_done_with_plugins();

    g_mutex.free(g_lib.dispose_mutex);
    // Cleared so that a later _sasl_common_init makes a new mutex, and so that a late sasl_dispose
    // runs without one.
    g_lib.dispose_mutex = nullptr;

    _sasl_free_utils(&g_lib.global_utils);

    mem_free(g_lib.global_mech_list);
    g_lib.global_mech_list = nullptr;
}

// One side's own done call: its result, SASL_OK while other
// initialisations of the side remain.
int one_side_done(int (*&cleanup)(), int (*&idle)(sasl_conn_t *)) noexcept {
    int r = side_done(cleanup, idle);
    // The side's hooks are still set here, so its share of the global state must stay as it is.
    if (r == SASL_CONTINUE) return SASL_OK;
    if (r == SASL_OK) {
        release_shared_state();
        // The mechanism-name array no longer lists the side that went.
        if (g_lib.server_cleanup_hook || g_lib.client_cleanup_hook) _sasl_build_mechlist();
    }
    return r;
}

}  // namespace

// Ends both sides whatever each one reports. If either cleanup returns something other than
// SASL_OK, that side keeps its hook and release_shared_state leaves everything in place.
extern "C" void sasl_done(void) noexcept {
    velkor::options_changed();
    side_done(g_lib.server_cleanup_hook, g_lib.server_idle_hook);
    side_done(g_lib.client_cleanup_hook, g_lib.client_idle_hook);
    release_shared_state();
}

extern "C" int sasl_server_done(void) noexcept {
    return one_side_done(g_lib.server_cleanup_hook, g_lib.server_idle_hook);
}

extern "C" int sasl_client_done(void) noexcept {
    return one_side_done(g_lib.client_cleanup_hook, g_lib.client_idle_hook);
}

extern "C" int sasl_idle(sasl_conn_t *conn) noexcept {
    velkor::host_name_expire();
    // A connection asks its own side only. Without one the server hook is asked first, and the
    // client hook only if the server had nothing to do.
    if (conn) return conn->side->idle ? conn->side->idle(conn) : 0;
    if (g_lib.server_idle_hook && g_lib.server_idle_hook(nullptr)) return 1;
    if (g_lib.client_idle_hook && g_lib.client_idle_hook(nullptr)) return 1;
    return 0;
}

// Hands out the library's own array, null until a list is built. The next rebuild or the final
// release frees it, so callers should not hold on to it.
extern "C" const char **sasl_global_listmech(void) noexcept { return g_lib.global_mech_list; }

int _sasl_common_init(const sasl_global_callbacks_t *global_callbacks) noexcept {
    // Runs for each side's initialisation, but the utilities are made once: callbacks given by a
    // later call are not used while the first set exists.
    if (!g_lib.global_utils) {
        g_lib.global_utils =
            _sasl_alloc_utils(nullptr, const_cast<sasl_global_callbacks_t *>(global_callbacks));
        if (!g_lib.global_utils) return SASL_NOMEM;
    }
    int result = sasl_canonuser_add_plugin("INTERNAL", internal_canonuser_init);
    if (result != SASL_OK) return result;
    if (!g_lib.dispose_mutex) {
        g_lib.dispose_mutex = g_mutex.alloc();
        // Null counts as failure, which is why the default allocation hook returns a non-null
        // dummy. The utilities made above stay in g_lib and serve the next attempt.
        if (!g_lib.dispose_mutex) return SASL_FAIL;
    }
    return SASL_OK;
}

namespace {
void free_name_list(mechanism_name_node *n) noexcept {
    while (n) {
        mechanism_name_node *next = n->next;
        mem_free(n);
        n = next;
    }
}
}  // namespace

// Joins the client and server names into one null-terminated array, client names first. Client
// names A, B and server names B, C give A, B, C: a count of 3 and four pointers. The nodes of both
// lists are used up on the way.
int _sasl_build_mechlist() noexcept {
    mechanism_name_node *clist = _sasl_client_mechs();
    mechanism_name_node *slist = velkor::server_mech_names();
    mechanism_name_node *olist = nullptr;

    if (!clist) {
        olist = slist;
    } else {
        olist = clist;
        mechanism_name_node *tail = clist;
        while (tail->next) tail = tail->next;
        mechanism_name_node *n = slist;
        while (n) {
            mechanism_name_node *next = n->next;
            bool seen = false;
            // The search covers server names already appended as well, so a name repeated within
            // the server list is also dropped.
            for (mechanism_name_node *o = olist; o; o = o->next) {
                if (o->name && n->name &&
                    std::strcmp(o->name, n->name) == 0) {  // cmp-ok: mechanism names
                    seen = true;
                    break;
                }
            }
            if (seen) {
                mem_free(n);
            } else {
                // Cut off from the server list before it is appended, or the walk over olist would
                // run on into nodes not yet checked; next was saved for this.
                n->next = nullptr;
                tail->next = n;
                tail = n;
            }
            n = next;
        }
    }

    // With no mechanism on either side the previous array is left as it was.
    if (!olist) {
        std::fputs("no olist", stdout);
        std::fflush(stdout);
        return SASL_FAIL;
    }

    size_t count = 0;
    for (mechanism_name_node *o = olist; o; o = o->next) ++count;

    mem_free(g_lib.global_mech_list);
    // Cleared before the allocation, so that a failure leaves sasl_global_listmech returning null
    // and not a freed array.
    g_lib.global_mech_list = nullptr;
    auto **array = static_cast<const char **>(velkor::mem_alloc((count + 1) * sizeof(char *)));
    if (!array) {
        free_name_list(olist);
        return SASL_NOMEM;
    }
    std::memset(array, 0, (count + 1) * sizeof(char *));
    size_t i = 0;
    while (olist) {
        mechanism_name_node *next = olist->next;
        // Only the pointer is taken over and the node is freed, so the name text itself has to
        // outlive the array.
        array[i++] = olist->name;
        mem_free(olist);
        olist = next;
    }
    g_lib.global_mech_list = array;
    return SASL_OK;
}

// ---------------------------------------------------------------------------
// Connections

int velkor::conn_copy(sasl_conn_t *conn, const char *in, char **out) noexcept {
    // Short names go into spare room behind the record, which saves an allocation. With
    // name_room_at 1000 and 64 bytes left, "imap" takes 5 bytes and leaves 1005 and 59. A name
    // that does not fit gets a block of its own, so copies must be released through conn_release.
    const size_t size = std::strlen(in) + 1;
    if (size <= conn->name_room_left) {
        char *room = reinterpret_cast<char *>(conn) + conn->name_room_at;
        std::memcpy(room, in, size);
        *out = room;
        conn->name_room_at = static_cast<unsigned short>(conn->name_room_at + size);
        conn->name_room_left = static_cast<unsigned short>(conn->name_room_left - size);
        return SASL_OK;
    }
    return _sasl_strdup(in, out, nullptr);
}

void velkor::conn_release(sasl_conn_t *conn, char *copy) noexcept {
    const auto *at = reinterpret_cast<const char *>(conn);
    // The offset moves past each name placed in the room, so a pointer below it lies inside the
    // record's block and goes with that block. Anything else was allocated separately. An offset
    // of 0 makes the range empty, and then each copy is freed.
    if (copy && !(copy > at && copy < at + conn->name_room_at)) mem_free(copy);
}

// The caller must have allocated at least record_size + room bytes for the record, and must call
// this before the first conn_copy for the room to be used.
void velkor::set_name_room(sasl_conn_t *conn, size_t record_size, size_t room) noexcept {
    if (record_size + room > kNameRoomBlockMax) return;  // names are then allocated
    conn->name_room_at = static_cast<unsigned short>(record_size);
    conn->name_room_left = static_cast<unsigned short>(room);
}

namespace {
// A canonical name's block: a link to the block of the name it replaced,
// then the text the connection's name pointer points at.  A replaced name
// stays readable until the exchange ends, as a plug-in may still hold it.
struct CanonLink {
    char *older;
};
constexpr size_t kCanonLinkSize = sizeof(CanonLink);

CanonLink *canon_link(char *text) noexcept {
    // Valid only for text made by new_canon_name; any other pointer would lead to memory in front
    // of an unrelated block.
    return reinterpret_cast<CanonLink *>(text - kCanonLinkSize);
}

char *new_canon_name(const char *name, unsigned len) noexcept {
    auto *block = static_cast<char *>(velkor::mem_alloc(kCanonLinkSize + len + 1));
    if (!block) return nullptr;
    reinterpret_cast<CanonLink *>(block)->older = nullptr;
    char *text = block + kCanonLinkSize;
    // The name need not be terminated: len bytes are taken and the terminator is added here.
    std::memcpy(text, name, len);
    text[len] = '\0';
    return text;
}
}  // namespace

void velkor::free_canon_name(char *name) noexcept {
    while (name) {
        CanonLink *link = canon_link(name);
        // Read before the block is freed, as the link lies inside it. The walk goes from the
        // newest name back to the first.
        name = link->older;
        mem_free(link);
    }
}

int velkor::keep_canon_name(sasl_conn_t *conn, const char *name, unsigned len,
                            unsigned flags) noexcept {
    // Each role has a copy of its own; a role's block is written over when
    // the new name fits in it (the same user canonicalised again), else a
    // block of the new name's size takes its place and keeps the old one
    // behind it.  New blocks are had first, so that a failure changes nothing.
    auto fits = [len](const char *held) { return held && std::strlen(held) >= len; };
    const bool authid_role = flags & SASL_CU_AUTHID, user_role = flags & SASL_CU_AUTHZID;
    // Room is judged by the text now held, not by the block's size. Over "alice" a 3-letter "bob"
    // is written in place; "alice" after that no longer fits, as the held length is now 3, and
    // gets a new block.
    char *authid = authid_role && !fits(conn->authid_buf) ? new_canon_name(name, len) : nullptr;
    char *user = user_role && !fits(conn->user_buf) ? new_canon_name(name, len) : nullptr;
    // A null pointer is also what a role gets when its old block is good enough, so the fit is
    // tested again to tell that case from a failed allocation.
    if ((authid_role && !authid && !fits(conn->authid_buf)) ||
        (user_role && !user && !fits(conn->user_buf))) {
        free_canon_name(authid);
        free_canon_name(user);
        return SASL_NOMEM;
    }
    auto place = [&](bool role, char *fresh, char *&slot) {
        if (!role) return;
        if (fresh) {
            // The old block is linked before the slot moves on; in the other order it would be
            // lost and never freed.
            canon_link(fresh)->older = slot;
            slot = fresh;
        } else {
            std::memcpy(slot, name, len);
            slot[len] = '\0';
        }
    };
    place(authid_role, authid, conn->authid_buf);
    place(user_role, user, conn->user_buf);
    return SASL_OK;
}

// Releases the replaced names too, so it may run only when nothing will read any name of this
// exchange again.
void velkor::drop_canon_names(sasl_conn_t *conn) noexcept {
    free_canon_name(conn->user_buf);
    free_canon_name(conn->authid_buf);
    conn->user_buf = conn->authid_buf = nullptr;
}

int _sasl_conn_init(sasl_conn_t *conn, const char *service, unsigned flags, int type,
                    const sasl_side_ops *side, const char *serverFQDN, const char *iplocalport,
                    const char *ipremoteport, const sasl_callback_t *callbacks,
                    const sasl_global_callbacks_t *global_callbacks) noexcept {
    if (!conn) return SASL_BADPARAM;
    conn->type = static_cast<signed char>(type);
    // Set before the addresses below, because sasl_setprop follows conn->side to announce each
    // change.
    conn->side = side ? side : &velkor::no_side;
    if (velkor::conn_copy(conn, service ? service : "", &conn->service) != SASL_OK)
        return MEMERROR(conn, kModule);

    conn->external_ssf = 0;
    conn->external_auth_id = nullptr;
    conn->flags = flags;

    // A new record holds no address: only one given (or one left over) is set.
    int result = SASL_OK;
    // A null address with an old one still in the record also goes through sasl_setprop, which
    // then clears the old one.
    if (iplocalport || conn->iplocalport)
        result = sasl_setprop(conn, SASL_IPLOCALPORT, iplocalport);
    if (result != SASL_OK) {
        velkor::keep_result(conn, result);
        return result;
    }
    if (ipremoteport || conn->ipremoteport)
        result = sasl_setprop(conn, SASL_IPREMOTEPORT, ipremoteport);
    if (result != SASL_OK) {
        velkor::keep_result(conn, result);
        return result;
    }

    // Overwritten without a free, so a record that already owns a layer has to pass through
    // _sasl_conn_dispose first.
    conn->layer = nullptr;
    conn->context = nullptr;
    // Only the pointers are kept, so both callback tables must live as long as the connection.
    conn->callbacks = callbacks;
    conn->global_callbacks = global_callbacks;

    // The detail buffers are made with the first text put in them.
    conn->error_code = SASL_OK;

    if (serverFQDN) {
        if (velkor::conn_copy(conn, serverFQDN, &conn->serverFQDN) != SASL_OK)
            return MEMERROR(conn, kModule);
    } else if (type == SASL_CONN_SERVER) {
        // Only a server falls back to the name of this host; a client given no name has serverFQDN
        // left as it was.
        char name[kHostNameSize];
        velkor::host_name(name);
        if (velkor::conn_copy(conn, name, &conn->serverFQDN) != SASL_OK)
            return MEMERROR(conn, kModule);
    }
    return SASL_OK;
}

// Frees what the record owns but not the record, which sasl_dispose does afterwards. Each pointer
// is cleared once released, so a second call finds nothing to free twice.
void _sasl_conn_dispose(sasl_conn_t *conn) noexcept {
    if (!conn) return;
    velkor::conn_release(conn, conn->serverFQDN);
    conn->serverFQDN = nullptr;
    mem_free(conn->external_auth_id);
    conn->external_auth_id = nullptr;
    mem_free(conn->iplocalport);
    conn->iplocalport = nullptr;
    mem_free(conn->ipremoteport);
    conn->ipremoteport = nullptr;
    velkor::drop_canon_names(conn);
    mem_free(conn->oparams);
    conn->oparams = nullptr;
    if (conn->layer) {
        mem_free(conn->layer->encode.data);
        mem_free(conn->layer->decode.data);
        mem_free(conn->layer);
        conn->layer = nullptr;
    }
    if (conn->error_buf_len) mem_free(conn->error_buf);  // not a fixed text
    conn->error_buf = nullptr;
    conn->error_buf_len = 0;
    mem_free(conn->errdetail_buf);
    conn->errdetail_buf = nullptr;
    mem_free(conn->mechlist_buf);
    conn->mechlist_buf = nullptr;
    velkor::conn_release(conn, conn->service);
    conn->service = nullptr;
    mem_free(conn->channel_binding);
    conn->channel_binding = nullptr;
}

namespace {
// True while every field of a record begin_step_results zero-filled is
// still zero (read field by field: the record has padding).
bool untouched(const sasl_out_params_t &op) noexcept {
    // The size is pinned because a field missed below would let end_step_results throw away a
    // result that had been written.
    static_assert(sizeof(sasl_out_params_t) == 160, "a results field this check does not read");
    bool spare = false;
    for (const void *word : op.spare) spare = spare || word;
    return !op.doneflag && !op.user && !op.authid && !op.ulen && !op.alen && !op.maxoutbuf &&
           !op.mech_ssf && !op.encode_context && !op.encode && !op.decode_context && !op.decode &&
           !spare && !op.param_version;
}
}  // namespace

// Creates the record on the first write. During a step oparams may already be the caller's scratch
// record, and the write then goes there. Returns null when memory runs out.
sasl_out_params_t *velkor::results_for_write(sasl_conn_t *conn) noexcept {
    if (!conn->oparams) {
        conn->oparams = alloc_zeroed<sasl_out_params_t>();
        if (!conn->oparams) MEMERROR(conn, kModule);
    }
    return conn->oparams;
}

// Lends the step a record owned by the caller, so a step that writes no results needs no
// allocation. A connection that already has its own record uses that one, and scratch is then not
// touched.
sasl_out_params_t *velkor::begin_step_results(sasl_conn_t *conn,
                                              sasl_out_params_t *scratch) noexcept {
    if (conn->oparams) return conn->oparams;
    // A copy from the all-zero record (defined elsewhere, so that it stays a
    // copy, which compilers make in vector moves, not a slow string store).
    *scratch = kNoResults;
    conn->oparams = scratch;
    return scratch;
}

// Has to be called before scratch goes out of scope: the connection would otherwise keep pointing
// at it, and later try to free it.
int velkor::end_step_results(sasl_conn_t *conn, sasl_out_params_t *scratch, int result) noexcept {
    if (conn->oparams != scratch) return result;
    conn->oparams = nullptr;
    if (untouched(*scratch)) return result;
    conn->oparams = static_cast<sasl_out_params_t *>(mem_alloc(sizeof *scratch));
    // A step that already failed keeps its own code; a result of zero or above, such as
    // SASL_CONTINUE, becomes the memory error because the results are lost.
    if (!conn->oparams) return result < 0 ? result : MEMERROR(conn, kModule);
    *conn->oparams = *scratch;
    return result;
}

void velkor::fail_exchange(sasl_conn_t *conn, int result) noexcept {
    if (!conn) return;
    // The first failure is the one kept. Zero means that no exchange has failed, so a result that
    // is not negative is stored as SASL_FAIL to make the mark hold.
    if (!conn->exchange_failed) conn->exchange_failed = result < 0 ? result : SASL_FAIL;
    if (sasl_out_params_t *op = conn->oparams) {
        // The name pointers in the results go before the names themselves are freed, so that none
        // is left referring to freed text.
        op->user = nullptr;
        op->authid = nullptr;
        op->ulen = 0;
        op->alen = 0;
    }
    velkor::drop_canon_names(conn);
}

int velkor::refuse_after_failure(sasl_conn_t *conn, const char *side) noexcept {
    if (!conn || !conn->exchange_failed) return SASL_OK;
    _sasl_log(conn, SASL_LOG_ERR, "attempting %s step after a failed exchange", side);
    sasl_seterror(conn, SASL_NOLOG, "the exchange already failed");
    // Each later step gets the code of the first failure, whatever it tried to do.
    return conn->exchange_failed;
}

int velkor::refuse_when_authenticated(sasl_conn_t *conn) noexcept {
    // A failed exchange passes here even if it was marked done; refuse_after_failure is the one
    // that answers for it.
    if (!conn || !velkor::results(conn).doneflag || conn->exchange_failed) return SASL_OK;
    sasl_seterror(conn, SASL_NOLOG, "the connection is already authenticated");
    return velkor::keep_result(conn, SASL_BADPARAM);
}

void velkor::clear_exchange(sasl_conn_t *conn) noexcept {
    if (!conn) return;
    conn->exchange_failed = 0;
    // This frees the results record, so it must not run between begin_step_results and
    // end_step_results, when oparams may be the caller's scratch.
    mem_free(conn->oparams);
    conn->oparams = nullptr;
    velkor::drop_canon_names(conn);
}

// Takes text of the form host;port and writes the socket address to out. With a null out it only
// checks the text, as set_address does.
int _sasl_ipfromstring(const char *addr, struct sockaddr *out, unsigned outlen) noexcept {
    if (!addr) return SASL_BADPARAM;

    char host[1026];
    size_t i = 0;
    while (addr[i] && addr[i] != ';') {
        // Up to 1025 characters are stored, at 0 to 1024, which leaves host[1025] for the
        // terminator.
        if (i >= 1025) return SASL_BADPARAM;
        host[i] = addr[i];
        ++i;
    }
    host[i] = '\0';
    const char *port = addr + i;
    if (*port == ';') ++port;
    // Catches a missing separator as well: port then points at the end of the text, just as with
    // an empty port.
    if (!*port) return SASL_BADPARAM;
    for (const char *q = port; *q; ++q) {
        if (*q < '0' || *q > '9') return SASL_BADPARAM;
    }

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // The numeric flags keep getaddrinfo from looking up names, so a host name is refused and the
    // call does not wait on a resolver.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = PF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(host, port, &hints, &ai) != 0 || !ai) {
        if (ai) freeaddrinfo(ai);
        return SASL_BADPARAM;
    }
    int result = SASL_OK;
    if (out) {
        // Nothing is written when the buffer is too small, and ai is still freed below.
        if (outlen < ai->ai_addrlen) {
            result = SASL_BUFOVER;
        } else {
            std::memcpy(out, ai->ai_addr, ai->ai_addrlen);
        }
    }
    freeaddrinfo(ai);
    return result;
}

extern "C" int sasl_listmech(sasl_conn_t *conn, const char *user, const char *prefix,
                             const char *sep, const char *suffix, const char **result,
                             unsigned *plen, int *pcount) noexcept {
    if (!conn) return SASL_BADPARAM;
    // The hook is null for a record set up without a side, which has no mechanisms to list.
    if (!conn->side->listmech) return PARAMERROR(conn, kModule);
    int r = conn->side->listmech(conn, user, prefix, sep, suffix, result, plen, pcount);
    velkor::keep_result(conn, r);
    return r;
}
