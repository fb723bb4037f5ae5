// SPDX-License-Identifier: MIT
// server.cpp -- the server side: initialisation, the mechanism registry,
// server connections and the negotiation.
#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "internal/report.h"
#include "internal/callbacks.h"
#include "internal/config.h"
#include "internal/saslutil.h"
#include "internal/plugin_loader.h"
#include "internal/stores.h"
#include "internal/throttle.h"
#include "internal/sides.h"
#include "internal/verifiers.h"
#include "internal/external.h"
#include "internal/listing.h"
#include "internal/propctx.h"
#include "internal/server.h"
#include "internal/hostname.h"
#include "internal/utils_table.h"

using velkor::alloc_zeroed;
using velkor::mem_free;

// Mechanism registry of the server side, shared by its connections. sasl_server_init builds and
// fills it, from plug-in libraries or from a list file, and the last _sasl_server_cleanup destroys
// it. sasl_server_new makes a connection as one block; sasl_server_start looks its mechanism up
// here, asks mech_permitted, loads a list-file library if needed and hands over to
// sasl_server_step. That runs the mechanism and, on success, _sasl_authorize. Null outside an
// init/cleanup pair, so code that may run without one tests it first.
mech_registry_t *g_server_mechlist = nullptr;
// Holds the application's own pointers, not copies: the callback array and the name must stay
// valid until the last cleanup sets these fields back to null.
sasl_global_callbacks_t g_server_global_callbacks = {nullptr, nullptr};

namespace {

constexpr const char kModule[] = "server";
// The limit leaves out the NUL: a name of 254 characters is accepted, one of 255 is refused.
// sasl_server_init looks at no more than 255 bytes to decide.
constexpr size_t kMaxAppNameLen = 254;
// fgets keeps one byte for the NUL, so a list-file entry has to fit in 1023 characters, its
// newline included.
constexpr int kMechListLineSize = 1024;

// Number of successful sasl_server_init calls not yet matched by sasl_done.
int g_server_active = 0;

// Log texts with the %z directive, which the compiler's printf check does not know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
void log_with_code(sasl_conn_t *conn, int level, const char *fmt, const char *text,
                   int code) noexcept {
    // The arguments must match the directives in fmt. Without a text, fmt holds just the code
    // directive, and passing a null text anyway would make the code be read from the wrong
    // argument.
    if (text)
        _sasl_log(conn, level, fmt, text, code);
    else
        _sasl_log(conn, level, fmt, code);
}
#pragma GCC diagnostic pop

// The loader deals in untyped addresses; this adapter and those below cast one back to the type of
// its entry point. The cast is right only while kServerEntryPoints pairs each adapter with the
// symbol of that same type.
int server_add_plugin_entry(const char *name, void *entry) noexcept {
    return sasl_server_add_plugin(name, reinterpret_cast<sasl_server_plug_init_t *>(entry));
}
int auxprop_add_plugin_entry(const char *name, void *entry) noexcept {
    return sasl_auxprop_add_plugin(name, reinterpret_cast<sasl_auxprop_init_t *>(entry));
}
int auxprop_lookup_add_entry(const char *name, void *entry) noexcept {
    return velkor::auxprop_lookup_add(name, reinterpret_cast<sasl_auxprop_lookup_init_t *>(entry));
}
int auxprop_store_add_entry(const char *name, void *entry) noexcept {
    return velkor::auxprop_store_add(name, reinterpret_cast<sasl_auxprop_store_init_t *>(entry));
}
int canonuser_add_plugin_entry(const char *name, void *entry) noexcept {
    return sasl_canonuser_add_plugin(name, reinterpret_cast<sasl_canonuser_init_t *>(entry));
}
// Unlike the other adapters this one calls the entry point itself, at once, and registers what it
// returns; the plug-in name is not used.
int plugin_options_entry(const char *, void *entry) noexcept {
    return velkor::config_add_plugin_options(reinterpret_cast<sasl_plugin_options_t *>(entry)());
}

// The table is passed to the loader without a count, so the pair of nulls at the end is its end
// mark and must stay last.
const add_plugin_entry_t kServerEntryPoints[] = {
    {"sasl_server_plug_init", &server_add_plugin_entry},
    {"sasl_auxprop_plug_init", &auxprop_add_plugin_entry},
    // Right after the lookup entry point: it pairs with the store just registered.
    {"sasl_auxprop_lookup_init", &auxprop_lookup_add_entry},
    {"sasl_auxprop_store_init", &auxprop_store_add_entry},
    {"sasl_canonuser_init", &canonuser_add_plugin_entry},
    {"velkor_plugin_options", &plugin_options_entry},
    {nullptr, nullptr},
};

struct FlagWord {
    const char *word;
    unsigned bit;
};
// Words a mechanism list file may use for security flags. _sasl_load_mech_list compares them
// without regard to case and ORs the bits, so "noactive NOANONYMOUS" gives SASL_SEC_NOACTIVE |
// SASL_SEC_NOANONYMOUS.
const FlagWord kFlagWords[] = {
    {"noplaintext", SASL_SEC_NOPLAINTEXT},   {"noactive", SASL_SEC_NOACTIVE},
    {"nodictionary", SASL_SEC_NODICTIONARY}, {"forward_secrecy", SASL_SEC_FORWARD_SECRECY},
    {"noanonymous", SASL_SEC_NOANONYMOUS},   {"pass_credentials", SASL_SEC_PASS_CREDENTIALS},
    {"mutual_auth", SASL_SEC_MUTUAL_AUTH},
};

// isspace is undefined for negative values other than EOF. Where char is signed, the byte 0xE9
// would arrive as -23 without the cast.
bool is_space(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// After the scan: a path that gave no mechanism beyond the built-in one is
// named, since every exchange but EXTERNAL will then fail.
void report_empty_path(const sasl_callback_t *callbacks) noexcept {
    // One entry with a plug-in name other than the built-in one is enough to stay silent. Entries
    // without a name are passed over.
    for (mech_entry_t *e = g_server_mechlist->mechs.head(); e; e = e->next)
        if (e->plugname && std::strcmp(e->plugname, "EXTERNAL") != 0) return;  // cmp-ok: names
    velkor::report_empty_path(callbacks);
}

// Releases a list-file placeholder record and its name.
void free_placeholder(sasl_server_plug_t *plug) noexcept {
    if (!plug) return;
    // The record type declares the name const, but a placeholder's name is a heap copy made by
    // _sasl_next_word and belongs to the record. Never call this on a record that a plug-in
    // supplied.
    mem_free(const_cast<char *>(plug->mech_name));
    mem_free(plug);
}

// Releases what a registry entry owns beside its own block.
void release_entry(mech_entry_t &entry) noexcept {
    // SASL_CONTINUE means the library was never loaded, so plug is still the placeholder allocated
    // by _sasl_load_mech_list. After loading, plug belongs to the plug-in and the old record sits
    // in entry.placeholder. The condition therefore decides which pointer is ours, and the record
    // is freed once either way.
    if (entry_condition(&entry) == SASL_CONTINUE)
        free_placeholder(const_cast<sasl_server_plug_t *>(entry.plug));
    free_placeholder(entry.placeholder);
    mem_free(entry.libfile);
}

// True when the white-space separated list names the mechanism (any letter case).
bool list_names_mech(const char *list, const char *name) noexcept {
    size_t namelen = std::strlen(name);
    const char *p = list;
    while (*p) {
        while (*p && is_space(*p)) ++p;
        const char *start = p;
        while (*p && !is_space(*p)) ++p;
        size_t len = static_cast<size_t>(p - start);
        // Comparing the lengths first keeps a name from matching a mere prefix: "PLAIN" does not
        // match the word "PLAINER". Trailing white space yields a word of length 0, which is
        // skipped.
        if (len > 0 && len == namelen && strncasecmp(start, name, len) == 0) return true;
    }
    return false;
}

// Copies the connection's current settings into the mechanism parameters.
void refresh_sparams(sasl_server_conn_t *s) noexcept {
    // The strings are shared with the connection, while lengths, security properties and the
    // external strength are copies that go stale when the connection changes. mech_permitted
    // therefore calls this before it asks a mechanism. The address strings are not covered here;
    // server_property_changed keeps those current.
    sasl_server_params_t *sp = s->sparams();
    sp->serverFQDN = s->serverFQDN;
    sp->slen = s->serverFQDN ? static_cast<unsigned>(std::strlen(s->serverFQDN)) : 0;
    sp->service = s->service;
    sp->servicelen = s->service ? static_cast<unsigned>(std::strlen(s->service)) : 0;
    sp->user_realm = s->user_realm;
    sp->urlen = s->user_realm ? static_cast<unsigned>(std::strlen(s->user_realm)) : 0;
    sp->props = s->props;
    sp->external_ssf = s->external_ssf;
}

// Puts an availability answer at the head of the connection's list.
int push_mech_context(sasl_server_conn_t *s, mech_entry_t *mech, void *context) noexcept {
    // A null context records a refusal, a non-null one an available mechanism. The new record is
    // the list head on return, which mech_permitted relies on when it stores the reason. On
    // SASL_NOMEM the caller still owns the context.
    auto *rec = alloc_zeroed<mech_context_t>();
    if (!rec) return SASL_NOMEM;
    rec->mech = mech;
    rec->context = context;
    rec->next = s->mech_contexts;
    s->mech_contexts = rec;
    return SASL_OK;
}

void dispose_context(mech_entry_t *mech, void *context, const sasl_utils_t *utils) noexcept {
    if (context && mech && mech->plug && mech->plug->mech_dispose)
        mech->plug->mech_dispose(context, utils);
}

// A server connection is one block: the record (its mechanism parameters
// included), its utilities table and its property context.
constexpr size_t kUtilsAt = velkor::part_offset<sasl_utils_t>(sizeof(sasl_server_conn_t));
// Each part is placed after the end of the one before it. The service and server names follow at
// kServerBlockSize, so a new part has to be added ahead of that constant.
constexpr size_t kPropAt = velkor::part_offset<propctx>(kUtilsAt + sizeof(sasl_utils_t));
constexpr size_t kServerBlockSize = kPropAt + sizeof(propctx);

// The property context made with the connection, inside its block.
propctx *own_propctx(sasl_server_conn_t *s) noexcept {
    // Also serves as the test for ownership: server_dispose compares addresses with it to tell the
    // embedded context from a separately allocated one.
    return velkor::block_part<propctx>(s, kPropAt);
}

// Kept in place of a reason that could not be copied for lack of memory.
char g_reason_without_memory[] = "property stores could not answer";

void drop_store_reason(sasl_server_conn_t *s) noexcept {
    // The fallback text is a static array, not heap memory, so it is recognised by its address and
    // must not reach mem_free.
    if (s->store_reason != g_reason_without_memory) mem_free(s->store_reason);
    s->store_reason = nullptr;
}

// Frees the server fields of a connection, then its common part.
void server_dispose(sasl_server_conn_t *s) noexcept {
    // The order matters: mechanisms get the utilities table when they dispose their contexts, and
    // an open store batch is aborted while that table still works, so both come before the table
    // is cleared. The common part goes last. The block itself is not freed here; that is left to
    // the caller, as sasl_server_new does on failure.
    const sasl_utils_t *utils = s->params.utils;
    if (s->mech && s->mech->plug && s->mech->plug->mech_dispose) {
        s->mech->plug->mech_dispose(s->context, utils);
    }
    s->context = nullptr;
    mech_context_t *rec = s->mech_contexts;
    while (rec) {
        // The next pointer is read before the record is freed. A refusal record has a null
        // context, for which dispose_context does nothing, but it may own a reason text.
        mech_context_t *next = rec->next;
        dispose_context(rec->mech, rec->context, utils);
        mem_free(rec->why);
        mem_free(rec);
        rec = next;
    }
    s->mech_contexts = nullptr;
    // A batch left open by an unfinished store operation is ended as aborted, not committed.
    if (s->store_batch_open && utils) {
        const int abort = SASL_BATCH_ABORT;
        velkor::auxprop_batch(s, &abort);
    }
    // A null table means sasl_server_new failed before setting it up. The property context is set
    // after the table, so there is then nothing to release here either.
    if (utils) {
        velkor::clear_utils(const_cast<sasl_utils_t *>(utils));
        propctx *props = s->params.propctx;
        // The embedded context is part of the connection's block and only has its contents
        // released. Any other context in this field is disposed as an object of its own.
        if (props == own_propctx(s))
            velkor::prop_release(props);
        else if (props)
            prop_dispose(&props);
        s->params.propctx = nullptr;
        s->params.utils = nullptr;
    }
    mem_free(s->user_realm);
    s->user_realm = nullptr;
    drop_store_reason(s);
    _sasl_conn_dispose(s);
}

// Loads the library behind a list-file placeholder and puts the real record
// in its place.  Connections of other threads may start the same mechanism:
// one loads it, under a lock of the library's own.
pthread_mutex_t g_placeholder_lock = PTHREAD_MUTEX_INITIALIZER;

int load_placeholder_locked(sasl_conn_t *conn, mech_entry_t *entry) noexcept {
    if (entry_condition(entry) != SASL_CONTINUE) return SASL_OK;  // another thread loaded it
    void *library = nullptr;
    const sasl_callback_t *vf = _sasl_find_verifyfile_callback(g_server_global_callbacks.callbacks);
    int result = _sasl_get_plugin(entry->libfile, vf, &library);
    if (result != SASL_OK) return result;
    void *ep = nullptr;
    result = _sasl_locate_entry(library, "sasl_server_plug_init", &ep);
    if (result != SASL_OK) return result;
    int version = 0;
    int count = 0;
    sasl_server_plug_t *plugs = nullptr;
    result = reinterpret_cast<sasl_server_plug_init_t *>(ep)(
        g_server_mechlist->utils, SASL_SERVER_PLUG_VERSION, &version, &plugs, &count);
    if (result != SASL_OK) return result;
    sasl_server_plug_t *found = nullptr;
    for (int i = 0; plugs && i < count; ++i) {
        // A library may supply several mechanisms; the first one whose name equals the list
        // file's, ignoring case, is taken.
        if (plugs[i].mech_name && strcasecmp(plugs[i].mech_name, entry->plug->mech_name) == 0) {
            found = &plugs[i];
            break;
        }
    }
    if (!found) return SASL_NOMECH;
    // mech_permitted has already judged the mechanism by the list file's figures. If the library
    // differs, that judgement does not hold, so the start is refused: a file that says 56 for a
    // mechanism whose record says 128 ends in SASL_NOMECH.
    if (found->max_ssf != entry->plug->max_ssf ||
        found->security_flags != entry->plug->security_flags) {
        _sasl_log(conn, SASL_LOG_ERR, "%s: security parameters don't match mechlist file",
                  entry->plug->mech_name);
        return SASL_NOMECH;
    }
    // The old record is kept, not freed, because other threads may still be reading it through
    // entry->plug; release_entry frees it at cleanup. The real record is stored before the
    // condition changes, so SASL_OK is not set while plug still points at the placeholder.
    entry->placeholder = const_cast<sasl_server_plug_t *>(entry->plug);
    __atomic_store_n(&entry->plug, found, __ATOMIC_RELEASE);
    set_entry_condition(entry, SASL_OK);
    return SASL_OK;
}

int load_placeholder(sasl_conn_t *conn, mech_entry_t *entry) noexcept {
    // The lock is held over the whole load. A thread that waited here finds the condition changed
    // and returns SASL_OK without loading again; after a failed load the condition is unchanged,
    // so the next caller tries anew.
    pthread_mutex_lock(&g_placeholder_lock);
    int result = load_placeholder_locked(conn, entry);
    pthread_mutex_unlock(&g_placeholder_lock);
    return result;
}

// Disposes the mechanism context after a failure and records the failure;
// the exchange is then over for good and its identities are dropped.
int finish_exchange(sasl_server_conn_t *s, int result) noexcept {
    // Only negative codes are failures; SASL_OK and SASL_CONTINUE pass through untouched. A failed
    // first step comes through here twice, once from sasl_server_step and once from
    // sasl_server_start. Clearing the context below keeps it from being disposed a second time.
    if (result < 0) {
        if (s->context && s->mech) {
            dispose_context(s->mech, s->context, s->sparams()->utils);
        }
        s->context = nullptr;
        velkor::keep_result(s, result);
        velkor::fail_exchange(s, result);
    }
    return result;
}

// Drops what an earlier exchange left on the connection: the mechanism's
// context, the identities and property values it found, and its failure.
void begin_new_exchange(sasl_server_conn_t *s) noexcept {
    // The availability records in mech_contexts are left alone, so a mechanism that refused this
    // connection earlier stays refused in the new exchange.
    if (s->context && s->mech) dispose_context(s->mech, s->context, s->sparams()->utils);
    s->context = nullptr;
    s->mech = nullptr;
    s->sent_last = false;
    // The 0 asks for the values alone to be cleared; the requested property names stay for the
    // next exchange.
    if (s->sparams()->propctx) prop_clear(s->sparams()->propctx, 0);
    velkor::clear_exchange(s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation and the registry

int _sasl_verify_callback_list(const sasl_callback_t *callbacks) noexcept {
    if (!callbacks) return SASL_OK;
    // The list has no count, so it must end with SASL_CB_LIST_END. A null list is valid, but one
    // entry without a procedure rejects the whole list.
    for (const sasl_callback_t *cb = callbacks; cb->id != SASL_CB_LIST_END; ++cb) {
        if (!cb->proc) return SASL_FAIL;
    }
    return SASL_OK;
}

int _sasl_mech_registry_init() noexcept {
    // A failure part way leaves the registry half built. The caller must then run
    // _sasl_server_cleanup, which tests each member before releasing it.
    g_server_mechlist = alloc_zeroed<mech_registry_t>();
    if (!g_server_mechlist) return SASL_NOMEM;
    g_server_mechlist->mutex = velkor::g_mutex.alloc();
    if (!g_server_mechlist->mutex) return SASL_FAIL;
    g_server_mechlist->utils = _sasl_alloc_utils(nullptr, &g_server_global_callbacks);
    if (!g_server_mechlist->utils) return SASL_NOMEM;
    // Mechanisms reach password checking through this table while they are loaded; sasl_server_new
    // sets the same function in each connection's own table.
    g_server_mechlist->utils->checkpass = &_sasl_server_checkpass;
    return SASL_OK;
}

int _sasl_server_config() noexcept {
    return velkor::load_config(g_server_global_callbacks.callbacks,
                               g_server_global_callbacks.appname);
}

extern "C" int sasl_server_add_plugin(const char *plugname,
                                      sasl_server_plug_init_t *entry_point) noexcept {
    if (!plugname || !entry_point) return SASL_BADPARAM;
    if (!g_server_mechlist) return SASL_NOTINIT;
    int version = 0;
    int count = 0;
    sasl_server_plug_t *plugs = nullptr;
    int condition =
        entry_point(g_server_mechlist->utils, SASL_SERVER_PLUG_VERSION, &version, &plugs, &count);
    // SASL_NOUSER is no error here: the mechanism works but has no secrets yet. It is registered
    // with that condition, mech_permitted refuses it, and a successful setpass in
    // server_mech_setpass turns the condition into SASL_OK.
    if (condition != SASL_OK && condition != SASL_NOUSER) {
        log_with_code(nullptr, SASL_LOG_DEBUG, "server add_plugin entry_point error %z\n", nullptr,
                      condition);
        return condition;
    }
    if (version != SASL_SERVER_PLUG_VERSION) {
        _sasl_log(nullptr, SASL_LOG_ERR, "version mismatch on plugin");
        return SASL_BADVERS;
    }
    // All mechanisms of one plug-in share its version and condition. If memory runs out midway,
    // the entries already pushed stay in the registry.
    for (int i = 0; plugs && i < count; ++i) {
        mech_entry_t *entry = g_server_mechlist->mechs.push(&plugs[i], plugname);
        if (!entry) return SASL_NOMEM;
        entry->version = version;
        entry->condition = condition;
    }
    return SASL_OK;
}

char *_sasl_next_word(char **pos) noexcept {
    // Returns a heap copy that the caller frees, and moves *pos just past the word. From "  a.so
    // PLAIN" it returns "a.so" and leaves *pos at the space before PLAIN. At the end of the text
    // the result is an empty string; null means out of memory, and *pos is then unchanged.
    char *p = *pos;
    while (*p && is_space(*p)) ++p;
    char *start = p;
    while (*p && !is_space(*p)) ++p;
    size_t len = static_cast<size_t>(p - start);
    auto *word = static_cast<char *>(velkor::mem_alloc(len + 1));
    if (!word) return nullptr;
    std::memcpy(word, start, len);
    word[len] = '\0';
    *pos = p;
    return word;
}

int _sasl_load_mech_list(const char *mechlistfile) noexcept {
    if (!mechlistfile || !g_server_mechlist) return SASL_FAIL;
    std::FILE *f = std::fopen(mechlistfile, "r");
    if (!f) return SASL_FAIL;
    char buf[kMechListLineSize];
    int result = SASL_OK;
    // Each line holds a library, a mechanism name, its maximum strength and any flags. "x.so PLAIN
    // 0 noanonymous" gives libfile "x.so", name "PLAIN", max_ssf 0 and SASL_SEC_NOANONYMOUS. No
    // library is opened here; load_placeholder does that when the mechanism is first started.
    while (result == SASL_OK && std::fgets(buf, sizeof buf, f)) {
        auto *plug = alloc_zeroed<sasl_server_plug_t>();
        char *pos = buf;
        char *libfile = nullptr;
        char *name = nullptr;
        // Each step runs only if the one before it succeeded, so the single test of name below
        // covers all three allocations.
        if (plug) libfile = _sasl_next_word(&pos);
        if (libfile) name = _sasl_next_word(&pos);
        if (!name) {
            mem_free(libfile);
            mem_free(plug);
            result = SASL_NOMEM;
            break;
        }
        char *after = pos;
        // If no number stands here, strtol returns 0 and leaves after at pos. The next word is
        // then read as a flag: "x.so PLAIN noactive" gives strength 0 and the noactive bit.
        long ssf = std::strtol(pos, &after, 10);
        pos = after;
        unsigned flags = 0;
        for (;;) {
            while (*pos && is_space(*pos)) ++pos;
            // The end has to be tested before the next word is taken: _sasl_next_word returns an
            // empty string there, not null, and the loop would not stop.
            if (!*pos) break;
            char *word = _sasl_next_word(&pos);
            if (!word) {
                result = SASL_NOMEM;
                break;
            }
            bool known = false;
            for (const FlagWord &fw : kFlagWords) {
                if (strcasecmp(word, fw.word) == 0) {
                    flags |= fw.bit;
                    known = true;
                    break;
                }
            }
            // An unknown word does not reject the line. The entry is kept without that bit, and
            // the log names the mechanism and the word.
            if (!known)
                _sasl_log(nullptr, SASL_LOG_ERR, "%s: couldn't identify flag '%s'", name, word);
            mem_free(word);
        }
        // A list-file entry has no plug-in name until its library is loaded.
        mech_entry_t *entry =
            result == SASL_OK ? g_server_mechlist->mechs.push(plug, nullptr) : nullptr;
        // Reached when the push failed and also when a flag word could not be allocated, in which
        // case no push was tried. The entry does not yet own anything, so all three allocations
        // are freed here.
        if (!entry) {
            mem_free(name);
            mem_free(libfile);
            mem_free(plug);
            result = SASL_NOMEM;
            break;
        }
        // From here the record owns the name and the entry owns the library path; release_entry
        // frees both.
        plug->mech_name = name;
        plug->max_ssf = static_cast<sasl_ssf_t>(ssf);
        plug->security_flags = flags;
        entry->version = SASL_SERVER_PLUG_VERSION;
        // Marks the entry as a placeholder. sasl_server_start and release_entry both go by this
        // value.
        entry->condition = SASL_CONTINUE;
        entry->libfile = libfile;
    }
    std::fclose(f);
    return result;
}

int _sasl_server_cleanup() noexcept {
    if (g_server_active <= 0) return SASL_NOTINIT;
    // Each successful init needs its own cleanup. After two inits the first cleanup goes from 2 to
    // 1 and returns SASL_CONTINUE with everything still in place; the second reaches 0 and frees
    // it.
    if (--g_server_active > 0) return SASL_CONTINUE;
    if (g_server_mechlist) {
        g_server_mechlist->mechs.clear([](mech_entry_t &entry) noexcept {
            // mech_free runs before release_entry, which may free the record it is read from, and
            // before the utilities table is freed below, since it is passed that table. A
            // placeholder was allocated zeroed and has no mech_free to call.
            if (entry.plug && entry.plug->mech_free)
                entry.plug->mech_free(entry.plug->glob_context, g_server_mechlist->utils);
            release_entry(entry);
        });
        if (g_server_mechlist->utils) _sasl_free_utils(&g_server_mechlist->utils);
        if (g_server_mechlist->mutex) velkor::g_mutex.free(g_server_mechlist->mutex);
        mem_free(g_server_mechlist);
        g_server_mechlist = nullptr;
    }
    _sasl_auxprop_free();
    velkor::auxprop_store_free();
    velkor::throttle_free();
    velkor::config_forget_plugin_options();
    g_server_global_callbacks.callbacks = nullptr;
    g_server_global_callbacks.appname = nullptr;
    return SASL_OK;
}

int _sasl_server_idle(sasl_conn_t *conn) noexcept {
    // May be called without a registry, which counts as nothing done. When there is no server
    // connection, the mechanisms are given null parameters.
    if (!g_server_mechlist) return 0;
    sasl_server_conn_t *s = server_conn(conn);
    return g_server_mechlist->mechs.idle(conn, s ? s->sparams() : nullptr);
}

mechanism_name_node *velkor::server_mech_names() noexcept {
    if (!g_server_active || !g_server_mechlist) return nullptr;
    return g_server_mechlist->mechs.names();
}

int velkor::server_active() noexcept { return g_server_active; }

extern "C" int sasl_server_init(const sasl_callback_t *callbacks, const char *appname) noexcept {
    if (!appname || strnlen(appname, kMaxAppNameLen + 1) > kMaxAppNameLen) return SASL_BADPARAM;
    // These two calls stand before the count test so that they also run on a repeated init.
    velkor::host_name_expire();
    velkor::options_changed();
    // A repeated init only counts. The callbacks and the name of the first call stay in force, and
    // the new arguments are not stored.
    if (g_server_active) {
        ++g_server_active;
        return SASL_OK;
    }
    int result = _sasl_common_init(&g_server_global_callbacks);
    if (result != SASL_OK) return result;
    if (_sasl_verify_callback_list(callbacks) != SASL_OK) return SASL_FAIL;

    g_server_global_callbacks.callbacks = callbacks;
    g_server_global_callbacks.appname = appname;
    // Set before the registry is built because _sasl_server_cleanup returns at once while the
    // count is 0. With 1 here, each failure below can call it and have everything released.
    g_server_active = 1;

    result = _sasl_mech_registry_init();
    if (result != SASL_OK) {
        _sasl_server_cleanup();
        return result;
    }
    result = _sasl_server_config();
    // SASL_CONTINUE from loading the configuration does not stop the start-up; other codes but
    // SASL_OK do.
    if (result != SASL_OK && result != SASL_CONTINUE) {
        _sasl_server_cleanup();
        return result;
    }

    // The plug-in name given here is the one report_empty_path passes over, so the two strings
    // must stay equal.
    sasl_server_add_plugin("EXTERNAL", &external_server_plug_init);

    const char *pluginfile = nullptr;
    {
        sasl_callback_ft proc = nullptr;
        void *context = nullptr;
        // The "plugin_list" option chooses between the two ways of filling the registry. If there
        // is no option callback or it does not answer SASL_OK, pluginfile is null and the plug-in
        // path is scanned instead.
        if (_sasl_getcallback(nullptr, SASL_CB_GETOPT, &proc, &context) == SASL_OK && proc) {
            if (reinterpret_cast<sasl_getopt_t *>(proc)(&g_server_global_callbacks, nullptr,
                                                        "plugin_list", &pluginfile,
                                                        nullptr) != SASL_OK)
                pluginfile = nullptr;
        }
    }

    if (pluginfile) {
        const sasl_callback_t *vf = _sasl_find_verifyfile_callback(callbacks);
        // The list file decides which libraries get loaded, so the verify-file callback has to
        // accept it before it is read. With no such callback the result is SASL_FAIL and the
        // initialisation fails.
        result = (vf && vf->proc) ? reinterpret_cast<sasl_verifyfile_t *>(vf->proc)(
                                        vf->context, pluginfile, SASL_VRFY_CONF)
                                  : SASL_FAIL;
        if (result != SASL_OK) {
            log_with_code(nullptr, SASL_LOG_ERR, "unable to load plugin list %s: %z", pluginfile,
                          result);
        } else {
            result = _sasl_load_mech_list(pluginfile);
        }
    } else {
        result = _sasl_load_plugins(kServerEntryPoints, _sasl_find_getpath_callback(callbacks),
                                    _sasl_find_verifyfile_callback(callbacks));
    }
    if (result != SASL_OK) {
        _sasl_server_cleanup();
        return result;
    }
    // A list file names only mechanisms: their libraries, and the options
    // those read, are not known until first use.
    if (!pluginfile) {
        report_empty_path(callbacks);
        velkor::config_report_unknown(callbacks);
    }

    // Set once loading has succeeded; the failures above call the cleanup directly and never
    // install the hooks.
    g_lib.server_cleanup_hook = &_sasl_server_cleanup;
    g_lib.server_idle_hook = &_sasl_server_idle;

    return _sasl_build_mechlist();
}

// ---------------------------------------------------------------------------
// Connections and negotiation

void _sasl_server_dispose(sasl_conn_t *conn) noexcept {
    if (!conn) return;
    server_dispose(static_cast<sasl_server_conn_t *>(conn));
}

namespace {

// The side operations; the common code calls them only on server connections.
const sasl_server_conn_t *as_server(const sasl_conn_t *conn) noexcept {
    return static_cast<const sasl_server_conn_t *>(conn);
}

void server_property_changed(sasl_conn_t *conn, int propnum) noexcept {
    // The parameters hold their own copies of these fields, so a change on the connection must be
    // repeated here. For an address this matters doubly: without it the mechanisms would keep the
    // pointer to the earlier string. Properties without a case have no copy updated here.
    sasl_server_params_t *sp = static_cast<sasl_server_conn_t *>(conn)->sparams();
    switch (propnum) {
        case SASL_SSF_EXTERNAL: sp->external_ssf = conn->external_ssf; break;
        case SASL_SEC_PROPS: sp->props = conn->props; break;
        case SASL_IPLOCALPORT:
            sp->iplocalport = conn->iplocalport;
            sp->iploclen =
                conn->iplocalport ? static_cast<unsigned>(std::strlen(conn->iplocalport)) : 0;
            break;
        case SASL_IPREMOTEPORT:
            sp->ipremoteport = conn->ipremoteport;
            sp->ipremlen =
                conn->ipremoteport ? static_cast<unsigned>(std::strlen(conn->ipremoteport)) : 0;
            break;
        default: break;
    }
}

}  // namespace

void velkor::keep_store_reason(sasl_conn_t *conn, const char *reason) noexcept {
    sasl_server_conn_t *s = server_conn(conn);
    if (!s) return;
    // The old reason goes first, so calling this with a null or empty reason simply clears it.
    drop_store_reason(s);
    if (!reason || !reason[0]) return;
    char *copy = nullptr;
    // Without memory for the copy the static text is stored, because stores_unavailable signals
    // the condition by a non-null pointer and the failure must not get lost.
    s->store_reason =
        _sasl_strdup(reason, &copy, nullptr) == SASL_OK ? copy : g_reason_without_memory;
}

const char *velkor::stores_unavailable(const sasl_conn_t *conn) noexcept {
    const sasl_server_conn_t *s = conn && conn->type == SASL_CONN_SERVER
                                      ? static_cast<const sasl_server_conn_t *>(conn)
                                      : nullptr;
    // The text still belongs to the connection and lasts until the next keep_store_reason or the
    // disposal.
    return s ? s->store_reason : nullptr;
}

namespace {

const char *server_realm(const sasl_conn_t *conn) noexcept { return as_server(conn)->user_realm; }

void server_set_realm(sasl_conn_t *conn, char *realm, unsigned len) noexcept {
    auto *s = static_cast<sasl_server_conn_t *>(conn);
    // Takes ownership of realm, which must be heap memory: the next call or server_dispose frees
    // it. The parameters share the pointer, so they are updated together with it and do not keep
    // the freed one.
    mem_free(s->user_realm);
    s->user_realm = realm;
    s->params.user_realm = realm;
    s->params.urlen = len;
}

sasl_server_params_t *server_params(const sasl_conn_t *conn) noexcept {
    // Plug-ins are given the parameters to read and fill in.
    return const_cast<sasl_server_params_t *>(&as_server(conn)->params);
}

int server_mechanism(const sasl_conn_t *conn, const char **plugname,
                     const char **mech_name) noexcept {
    return server_mech_list::chosen_names(as_server(conn)->mech, plugname, mech_name);
}

}  // namespace

const sasl_side_ops g_server_side = {
    .dispose = &_sasl_server_dispose,
    .idle = &_sasl_server_idle,
    .listmech = &_sasl_server_listmech,
    .property_changed = &server_property_changed,
    .realm = &server_realm,
    .set_realm = &server_set_realm,
    .server_params = &server_params,
    .client_params = nullptr,
    .mechanism = &server_mechanism,
};

extern "C" int sasl_server_new(const char *service, const char *serverFQDN, const char *user_realm,
                               const char *iplocalport, const char *ipremoteport,
                               const sasl_callback_t *callbacks, unsigned flags,
                               sasl_conn_t **pconn) noexcept {
    if (!g_server_active) return SASL_NOTINIT;
    if (!pconn || !service) return SASL_FAIL;

    // The block ends with room for the service and server names.
    char host[kHostNameSize];
    // The local name lives on this stack frame only, so the connection needs its own copy; the
    // size of the room below is worked out after the name is known.
    if (!serverFQDN) {
        velkor::host_name(host);
        serverFQDN = host;
    }
    // Both names are counted with their NULs: "imap" and "mx1" need 5 + 4 = 9 bytes.
    const size_t room = std::strlen(service) + 1 + std::strlen(serverFQDN) + 1;
    void *block = velkor::mem_alloc(kServerBlockSize + room);
    *pconn = static_cast<sasl_server_conn_t *>(block);
    if (!block) return SASL_NOMEM;
    // Clears the fixed part, not the room for the names. The failure path depends on this:
    // server_dispose takes null fields to mean there is nothing to release.
    std::memset(block, 0, kServerBlockSize);
    auto *s = static_cast<sasl_server_conn_t *>(block);
    velkor::set_name_room(s, kServerBlockSize, room);

    int result = _sasl_conn_init(s, service, flags, SASL_CONN_SERVER, &g_server_side, serverFQDN,
                                 iplocalport, ipremoteport, callbacks, &g_server_global_callbacks);
    sasl_server_params_t *sp = s->sparams();
    if (result == SASL_OK) {
        sasl_utils_t *utils = velkor::block_part<sasl_utils_t>(s, kUtilsAt);
        // The table lies inside the connection's block, so it is cleared at disposal and never
        // freed by itself.
        velkor::init_utils(utils, s, &g_server_global_callbacks, true);
        utils->checkpass = &_sasl_server_checkpass;
        sp->utils = utils;
    }
    if (result == SASL_OK) sp->propctx = velkor::prop_init_deferred(own_propctx(s));
    if (result == SASL_OK && user_realm) {
        if (_sasl_strdup(user_realm, &s->user_realm, nullptr) != SASL_OK) result = SASL_NOMEM;
    }
    if (result == SASL_OK) {
        sp->service = s->service;
        sp->servicelen = static_cast<unsigned>(std::strlen(s->service));
        sp->appname = g_server_global_callbacks.appname;
        sp->applen = sp->appname ? static_cast<unsigned>(std::strlen(sp->appname)) : 0;
        sp->serverFQDN = s->serverFQDN;
        sp->slen = s->serverFQDN ? static_cast<unsigned>(std::strlen(s->serverFQDN)) : 0;
        sp->user_realm = s->user_realm;
        sp->urlen = s->user_realm ? static_cast<unsigned>(std::strlen(s->user_realm)) : 0;
        if (s->iplocalport) {
            sp->iplocalport = s->iplocalport;
            sp->iploclen = static_cast<unsigned>(std::strlen(s->iplocalport));
        }
        if (s->ipremoteport) {
            sp->ipremoteport = s->ipremoteport;
            sp->ipremlen = static_cast<unsigned>(std::strlen(s->ipremoteport));
        }
        sp->callbacks = callbacks;
        const char *level = velkor::conn_option(s, "log_level");
        // Without the option the level is 1. A value that does not start with a number is read by
        // strtol as 0.
        sp->log_level = level ? static_cast<int>(std::strtol(level, nullptr, 10)) : 1;
        sp->transition = &_sasl_auto_transition;
        sp->canon_user = &_sasl_canon_user;
        sp->props = s->props;
        sp->flags = flags;
        return SASL_OK;
    }

    // Handles a failure at any point above: the contents go first, then the block, and the
    // caller's pointer is reset so that it does not refer to freed memory.
    server_dispose(s);
    mem_free(s);
    *pconn = nullptr;
    return result;
}

int mech_permitted(sasl_conn_t *conn, mech_entry_t *mech) noexcept {
    sasl_server_conn_t *s = server_conn(conn);
    // Returns 1 when the mechanism may be used, 0 when it is refused with the reason left on the
    // connection, and a negative code for an error. Callers must keep the last two apart:
    // sasl_server_start reports a refusal as SASL_NOMECH but passes an error on.
    if (!s) return 0;
    if (!mech || !mech->plug) return PARAMERROR(conn, kModule);
    const sasl_server_plug_t *plug = mech->plug;
    const char *name = plug->mech_name ? plug->mech_name : "";

    const char *mlist = velkor::conn_option(conn, "mech_list");
    // No option means no restriction, while an empty one offers nothing. They are told apart here
    // because both would otherwise look like a missing list.
    if (mlist) {
        if (!*mlist) {
            sasl_seterror(conn, SASL_NOLOG, "mech_list is empty: no mechanism is offered");
            return 0;
        }
        if (!list_names_mech(mlist, name)) {
            sasl_seterror(conn, SASL_NOLOG, "mechanism %s is not in mech_list (%s)", name, mlist);
            return 0;
        }
    }

    refresh_sparams(s);

    // An earlier refusal is repeated with its reason, without asking the mechanism again. An
    // earlier acceptance just ends the search: mech_avail is asked again below and may add another
    // record, so one mechanism can have several.
    for (mech_context_t *rec = s->mech_contexts; rec; rec = rec->next) {
        if (rec->mech == mech) {
            if (!rec->context) {
                if (rec->why)
                    sasl_seterror(conn, SASL_NOLOG, "%s", rec->why);
                else
                    sasl_seterror(conn, SASL_NOLOG, "mech %s is not available for this connection",
                                  name);
                return 0;
            }
            break;
        }
    }

    // The strength still missing after the outer layer's share. With min_ssf 56, an external
    // strength of 40 leaves 16 and one of 128 leaves 0. The comparison comes first because the
    // values are unsigned and 56 - 128 would wrap to a huge number.
    sasl_ssf_t needed =
        s->external_ssf >= s->props.min_ssf ? 0 : s->props.min_ssf - s->external_ssf;
    if (plug->max_ssf < needed) {
        sasl_seterror(conn, SASL_NOLOG, "mech %s is too weak", name);
        return 0;
    }

    if (plug->mech_avail) {
        void *context = nullptr;
        // The mechanism's own reason, or one of ours when it gives none.
        velkor::own_detail(conn);
        // Emptied so that any text found after the call is known to come from the mechanism and
        // not from an earlier message.
        if (conn->error_buf) conn->error_buf[0] = '\0';
        const int avail = plug->mech_avail(plug->glob_context, s->sparams(), &context);
        if (avail != SASL_OK) {
            if (!conn->error_buf || !conn->error_buf[0])
                sasl_seterror(conn, SASL_NOLOG, "mech %s is not available: %s", name,
                              sasl_errstring(avail, nullptr, nullptr));
            // The record with a null context makes the refusal stick for the life of the
            // connection. It must be pushed before the reason is copied, as the copy goes into the
            // list head.
            if (push_mech_context(s, mech, nullptr) != SASL_OK) return MEMERROR(conn, kModule);
            // Without room for the reason, the later answers give a general one.
            if (conn->error_buf)
                (void)_sasl_strdup(conn->error_buf, &s->mech_contexts->why, nullptr);
            return 0;
        }
        // A mechanism may accept without handing out a context; nothing is recorded then, and
        // sasl_server_start calls mech_new instead. If the record cannot be made, the context has
        // no owner and is disposed here.
        if (context && push_mech_context(s, mech, context) != SASL_OK) {
            dispose_context(mech, context, s->sparams()->utils);
            return MEMERROR(conn, kModule);
        }
    }

    if (plug->max_ssf < needed) {
        sasl_seterror(conn, SASL_NOLOG, "too weak");
        return 0;
    }
    // The plug-in reported on loading that it has no secrets. server_mech_setpass lifts this once
    // a first one is stored.
    if (entry_condition(mech) == SASL_NOUSER) {
        sasl_seterror(conn, 0, "no users in secrets db");
        return 0;
    }
    if ((s->flags & SASL_NEED_AUTHZID) && !(plug->features & SASL_FEAT_AUTHZID)) {
        sasl_seterror(conn, SASL_NOLOG, "mech %s cannot carry an authorization id", name);
        return 0;
    }

    const unsigned required = velkor::required_secflags(s);
    // Every required bit must be present, not just some: if NOPLAINTEXT and NOANONYMOUS are
    // required and the mechanism has NOANONYMOUS alone, the AND yields one bit, differs from
    // required and refuses it.
    if ((required & plug->security_flags) != required) {
        sasl_seterror(conn, SASL_NOLOG, "security flags do not match required");
        return 0;
    }
    if (plug->features & SASL_FEAT_SECRET_FACILITY) {
        sasl_seterror(conn, 0, "mech %s requires unprovided secret facility", name);
        return 0;
    }
    // Binding data that is not marked critical does not rule out a mechanism that cannot use it.
    if (conn->channel_binding && conn->channel_binding->critical &&
        !(plug->features & SASL_FEAT_CHANNEL_BINDING)) {
        sasl_seterror(conn, SASL_NOLOG, "mech %s does not bind to the channel", name);
        return 0;
    }
    return 1;
}

int _sasl_server_listmech(sasl_conn_t *conn, const char *user, const char *prefix, const char *sep,
                          const char *suffix, const char **result, unsigned *plen,
                          int *pcount) noexcept {
    (void)user;
    if (!g_server_active) return SASL_NOTINIT;
    if (!conn) return SASL_BADPARAM;
    if (!server_conn(conn) || !result) return PARAMERROR(conn, kModule);
    // The counts are set to 0 before anything else can fail, so a caller that ignores the error
    // does not read old values.
    if (plen) *plen = 0;
    if (pcount) *pcount = 0;
    if (!sep) sep = " ";

    if (!g_server_mechlist || !g_server_mechlist->mechs.head()) {
        INTERROR(conn, kModule, SASL_NOMECH);
        return SASL_NOMECH;
    }

    auto each = [](auto visit) {
        // The walk ends as soon as the visitor returns false.
        for (mech_entry_t *e = g_server_mechlist->mechs.head(); e; e = e->next)
            if (!visit(e->plug->mech_name, e)) break;
    };
    // A negative answer means memory ran out while asking.
    auto permit = [conn](mech_entry_t *e) { return mech_permitted(conn, e); };
    return velkor::list_mechs(conn, kModule, prefix, sep, suffix, result, plen, pcount, each,
                              permit);
}

// The log texts below use the library's own %z (result-code text) and %m
// (text of an error number passed as an int), which printf checking rejects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
int velkor::server_mech_setpass(sasl_conn_t *conn, const char *user, const char *pass,
                                unsigned passlen, const char *oldpass, unsigned oldpasslen,
                                unsigned flags) noexcept {
    sasl_server_conn_t *s = server_conn(conn);
    if (!s) return SASL_BADPARAM;
    if (!g_server_mechlist) return SASL_NOTINIT;
    // Mechanisms are all tried even after one fails, so the secret can be set in some and not in
    // others. The result is the last failure: if the first returns SASL_NOMEM and the second
    // succeeds, SASL_NOMEM is returned. SASL_NOCHANGE does not count as a failure, and with no
    // mechanism that stores secrets the result is SASL_OK.
    int result = SASL_OK;
    for (mech_entry_t *m = g_server_mechlist->mechs.head(); m; m = m->next) {
        if (!m->plug || !m->plug->setpass) continue;
        int r = m->plug->setpass(m->plug->glob_context, s->sparams(), user, pass, passlen, oldpass,
                                 oldpasslen, flags);
        if (r == SASL_OK) {
            _sasl_log(conn, SASL_LOG_NOTE, "%s: set secret for %s", m->plug->mech_name, user);
            // A mechanism that waited for a first secret becomes usable.
            if (entry_condition(m) != SASL_OK) set_entry_condition(m, SASL_OK);
        } else if (r == SASL_NOCHANGE) {
            _sasl_log(conn, SASL_LOG_NOTE, "%s: secret not changed for %s", m->plug->mech_name,
                      user);
        } else {
            // Saved before the log call, which may itself change errno.
            int err = errno;
            result = r;
            _sasl_log(conn, SASL_LOG_ERR, "%s: failed to set secret for %s: %z (%m)",
                      m->plug->mech_name, user, r, err);
        }
    }
    return result;
}
#pragma GCC diagnostic pop

int _sasl_authorize(sasl_conn_t *conn) noexcept {
    sasl_server_conn_t *s = server_conn(conn);
    if (!s) return SASL_BADPARAM;
    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    // Authorization is never assumed: if no policy callback can be found, the exchange fails with
    // SASL_NOAUTHZ.
    if (_sasl_getcallback(conn, SASL_CB_PROXY_POLICY, &proc, &context) != SASL_OK || !proc) {
        INTERROR(conn, kModule, SASL_NOAUTHZ);
        return SASL_NOAUTHZ;
    }
    unsigned urlen = s->user_realm ? static_cast<unsigned>(std::strlen(s->user_realm)) : 0;
    // The policy judges the identities recorded in the connection's results, so this must run
    // after the mechanism's step results have been taken over.
    const sasl_out_params_t &op = velkor::results(conn);
    int result = reinterpret_cast<sasl_authorize_t *>(proc)(conn, context, op.user, op.ulen,
                                                            op.authid, op.alen, s->user_realm,
                                                            urlen, s->sparams()->propctx);
    velkor::keep_result(conn, result);
    return result;
}

extern "C" int sasl_server_step(sasl_conn_t *conn, const char *clientin, unsigned clientinlen,
                                const char **serverout, unsigned *serveroutlen) noexcept {
    if (!g_server_active) return SASL_NOTINIT;
    if (!conn) return SASL_BADPARAM;
    sasl_server_conn_t *s = server_conn(conn);
    if (!s || (!clientin && clientinlen) || !serverout || !serveroutlen)
        return PARAMERROR(conn, kModule);
    // Whatever the outcome, nothing of an earlier step is handed out again.
    *serverout = nullptr;
    *serveroutlen = 0;
    if (int refused = velkor::refuse_after_failure(conn, kModule)) return refused;
    // The exchange succeeded in the previous step, whose last data went out as a challenge, and
    // authorization is done; this call just delivers the SASL_OK. It has to come before the
    // doneflag test, because that flag is already set in this case and would turn the success into
    // SASL_FAIL.
    if (s->sent_last) return SASL_OK;
    if (velkor::results(conn).doneflag) {
        _sasl_log(conn, SASL_LOG_ERR, "attempting server step after doneflag");
        return SASL_FAIL;
    }
    if (!s->mech || !s->mech->plug || !s->mech->plug->mech_step) return PARAMERROR(conn, kModule);

    sasl_out_params_t scratch;
    // This call and end_step_results bracket the mechanism's step and share scratch, so they must
    // stay paired. The results are read through the connection again only after the second call.
    sasl_out_params_t *op = velkor::begin_step_results(conn, &scratch);
    int result = s->mech->plug->mech_step(conn->context, s->sparams(), clientin, clientinlen,
                                          serverout, serveroutlen, op);
    result = velkor::end_step_results(conn, &scratch, result);
    // Placed after end_step_results so that a name found in this very step is the one recorded. It
    // receives the mechanism's own result, before authorization can change it.
    velkor::throttle_record(conn, velkor::results(conn).authid, result);
    if (result == SASL_OK) {
        // Success of the mechanism proves who the client is; the policy still decides whether it
        // may act as the requested user. A refusal replaces result and is then handled like any
        // other failure.
        result = _sasl_authorize(conn);
        op = result == SASL_OK ? velkor::results_for_write(conn) : nullptr;
        if (result == SASL_OK && !op) result = SASL_NOMEM;
        if (result == SASL_OK) {
            // sasl_encodev uses this value as its packet size. Left at 0, any data would count as
            // larger than a packet, so the application's own limit fills in for a mechanism that
            // gave none.
            if (!op->maxoutbuf) op->maxoutbuf = conn->props.maxbufsize;
            if (!op->user || !op->authid) {
                sasl_seterror(conn, 0, "mech did not call canon_user for both authzid and authid");
                result = SASL_BADPROT;
            } else {
                op->doneflag = 1;  // authenticated, whatever the mechanism recorded
            }
            // Example: the last step yields data and the application did not set
            // SASL_SERVER_SEND_LAST. The caller gets that data with SASL_CONTINUE, and its next
            // call returns SASL_OK without running the mechanism.
            if (result == SASL_OK && *serverout && !(conn->flags & SASL_SERVER_SEND_LAST)) {
                // The protocol cannot carry data with the outcome: send it as a challenge.
                s->sent_last = true;
                result = SASL_CONTINUE;
            }
        }
    }
    return finish_exchange(s, result);
}

extern "C" int sasl_server_start(sasl_conn_t *conn, const char *mech, const char *clientin,
                                 unsigned clientinlen, const char **serverout,
                                 unsigned *serveroutlen) noexcept {
    if (!g_server_active) return SASL_NOTINIT;
    if (!conn) return SASL_BADPARAM;
    sasl_server_conn_t *s = server_conn(conn);
    if (!s || !mech || (!clientin && clientinlen) || !serverout || !serveroutlen)
        return PARAMERROR(conn, kModule);
    *serverout = nullptr;
    *serveroutlen = 0;
    // A connection that authenticated keeps its identity; after a failed or
    // unfinished exchange the client may try again from the beginning.
    if (int refused = velkor::refuse_when_authenticated(conn)) return refused;
    // A mechanism already chosen or a recorded failure means remains of an earlier exchange. On a
    // fresh connection there is nothing to drop.
    if (s->mech || conn->exchange_failed) begin_new_exchange(s);

    mech_entry_t *entry = nullptr;
    for (mech_entry_t *e = g_server_mechlist ? g_server_mechlist->mechs.head() : nullptr; e;
         e = e->next) {
        if (velkor::same_name_nocase(mech, e->plug->mech_name)) {
            entry = e;
            break;
        }
    }
    if (!entry) {
        sasl_seterror(conn, 0, "Couldn't find mech %s", mech);
        return finish_exchange(s, SASL_NOMECH);
    }
    int permitted = mech_permitted(conn, entry);
    // A plain refusal is 0, which would read as SASL_OK to the caller, so it is turned into
    // SASL_NOMECH.
    if (permitted <= 0) return finish_exchange(s, permitted < 0 ? permitted : SASL_NOMECH);

    // The library is loaded after the permission check, so a list-file mechanism that the settings
    // rule out is never loaded.
    if (entry_condition(entry) == SASL_CONTINUE) {
        int result = load_placeholder(conn, entry);
        if (result != SASL_OK) {
            conn->error_code = result;
            velkor::fail_exchange(conn, result);
            return result;
        }
    }

    // Take over the contexts the availability checks handed out for this mechanism.
    const sasl_utils_t *utils = s->sparams()->utils;
    // link points at the pointer that leads to the current record, so the head and later records
    // are unlinked in the same way. All records of this mechanism are taken out; those of others
    // stay for a later attempt.
    mech_context_t **link = &s->mech_contexts;
    while (*link) {
        mech_context_t *rec = *link;
        if (rec->mech != entry) {
            link = &rec->next;
            continue;
        }
        *link = rec->next;
        void *context = rec->context;
        mem_free(rec->why);
        mem_free(rec);
        // A null context marks a refusal, which mech_permitted should have answered with 0
        // already. The exchange is ended rather than run with a mechanism that declined the
        // connection.
        if (!context) {
            dispose_context(entry, conn->context, utils);
            conn->context = nullptr;
            sasl_seterror(conn, 0, "Got past mech_permitted with a disallowed mech!");
            velkor::fail_exchange(conn, SASL_NOMECH);
            return SASL_NOMECH;
        }
        dispose_context(entry, conn->context, utils);  // an older answer replaces a newer one
        conn->context = context;
    }

    s->mech = entry;
    // Read after load_placeholder, which may have replaced the record. The placeholder has neither
    // mech_new nor mech_step.
    const sasl_server_plug_t *plug = entry->plug;
    int result = SASL_OK;
    // A context handed out by mech_avail already serves as the mechanism's state, so mech_new is
    // called only when there is none.
    if (!conn->context && plug->mech_new)
        result = plug->mech_new(plug->glob_context, s->sparams(), nullptr, 0, &conn->context);

    if (result == SASL_OK) {
        // A null clientin means the client sent no initial data; a non-null one of length 0 is an
        // empty initial response and does go to the mechanism. With null, a client-first mechanism
        // is not run yet: the caller gets an empty challenge and SASL_CONTINUE.
        if (clientin) {
            if (plug->features & SASL_FEAT_SERVER_FIRST) {
                sasl_seterror(conn, 0, "Remote sent first but mech does not allow it.");
                result = SASL_BADPROT;
            } else {
                result = sasl_server_step(conn, clientin, clientinlen, serverout, serveroutlen);
            }
        } else if (plug->features & SASL_FEAT_CLIENT_FIRST) {
            *serverout = "";
            *serveroutlen = 0;
            result = SASL_CONTINUE;
        } else {
            // Without client data, a mechanism that does not insist on the client going first runs
            // its first step now and may produce the opening challenge.
            result = sasl_server_step(conn, nullptr, 0, serverout, serveroutlen);
        }
    }
    return finish_exchange(s, result);
}
