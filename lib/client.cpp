// SPDX-License-Identifier: MIT
// client.cpp -- the client side: initialisation and teardown, the client
// mechanism registry, client connections, mechanism choice, the negotiation
// steps and the client half of the mechanism listing.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "internal/report.h"
#include "internal/callbacks.h"
#include "internal/saslutil.h"
#include "internal/plugin_loader.h"
#include "internal/stores.h"
#include "internal/sides.h"
#include "internal/external.h"
#include "internal/client.h"
#include "internal/hostname.h"
#include "internal/listing.h"
#include "internal/utils_table.h"

using velkor::alloc_zeroed;
using velkor::mem_free;

// Null until the first sasl_client_init allocates it and again after the last client_done frees
// it, so the functions here test it before reading the mechanisms. It owns the mechanism entries,
// the mutex and the utilities table handed to plug-ins.
client_mech_list *g_client_mechlist = nullptr;
// Passed by address to the utilities table, the common initialisation and each new connection, so
// it has static storage. The first sasl_client_init fills it and the last client_done clears it.
sasl_global_callbacks_t g_client_global_callbacks = {nullptr, nullptr};

namespace {

// Number of successful sasl_client_init calls not yet undone by client_done.
int g_client_count = 0;

constexpr const char *kModule = "client";

// Required prompts of a mechanism that names none.
const unsigned long kDefaultPrompts[] = {SASL_CB_AUTHNAME, SASL_CB_PASS, SASL_CB_LIST_END};

// Longest mechanism name read from a server's list.
constexpr unsigned kMechNameMax = 20;

// Registration calls of the loader's entry-point table.
int add_client_entry(const char *plugname, void *entry) noexcept {
    // The loader's table gives each entry point the same void pointer signature; the cast restores
    // the function type that belongs to the symbol name listed beside this function in
    // sasl_client_init.
    return sasl_client_add_plugin(plugname, reinterpret_cast<sasl_client_plug_init_t *>(entry));
}

// The availability check belongs to the mechanisms just registered from
// the same library: the newest entries with its name.
int add_client_avail(const char *plugname, void *entry) noexcept {
    if (!plugname || !g_client_mechlist) return SASL_BADPARAM;
    for (client_mechanism *m = g_client_mechlist->mechs.head(); m; m = m->next) {
        if (!m->plugname || std::strcmp(m->plugname, plugname) != 0) break;  // cmp-ok: names
        m->avail = reinterpret_cast<sasl_client_mech_avail_t *>(entry);
    }
    return SASL_OK;
}

int add_canonuser_entry(const char *plugname, void *entry) noexcept {
    return sasl_canonuser_add_plugin(plugname, reinterpret_cast<sasl_canonuser_init_t *>(entry));
}

bool is_name_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Strength the mechanism itself must bring: min_ssf less what the outer layer gives.
sasl_ssf_t needed_ssf(const sasl_conn_t *conn) noexcept {
    return conn->props.min_ssf > conn->external_ssf ? conn->props.min_ssf - conn->external_ssf : 0;
}

bool has_server_name(const sasl_conn_t *conn) noexcept {
    return conn->serverFQDN && conn->serverFQDN[0];
}

// Checks shared by the choice and the listing; required_flags differs between them.
bool mech_usable(sasl_conn_t *conn, const sasl_client_plug_t *plug, sasl_ssf_t minssf,
                 unsigned required_flags) noexcept {
    // Both the choice in sasl_client_start and the listing come through here, so a new condition
    // changes the two together. Each test can only rule the mechanism out.
    if (!have_prompts(conn, plug)) return false;
    if (minssf > plug->max_ssf) return false;
    // Each required bit must be present: required 0x5 against flags 0x7 passes, against 0x4 it
    // does not.
    if ((plug->security_flags & required_flags) != required_flags) return false;
    if ((plug->features & SASL_FEAT_NEEDSERVERFQDN) && !has_server_name(conn)) return false;
    if ((conn->flags & SASL_NEED_AUTHZID) && !(plug->features & SASL_FEAT_AUTHZID)) return false;
    // A binding mechanism needs binding data; required binding admits nothing else.
    if (plug->features & SASL_FEAT_CHANNEL_BINDING) return conn->channel_binding != nullptr;
    // Reached only by mechanisms without channel binding: they stay usable when there is no
    // binding data or when the data is not marked critical.
    return !(conn->channel_binding && conn->channel_binding->critical);
}

// Room for the reason a mechanism's availability check gives.
constexpr size_t kUnavailableSize = 512;

// Asks the mechanism's own availability check; on a refusal its reason (the
// detail it set) is kept in why.
bool mech_available(sasl_conn_t *conn, client_mechanism *m,
                    char (&why)[kUnavailableSize]) noexcept {
    sasl_client_conn_t *c = client_conn(conn);
    velkor::own_detail(conn);
    if (conn->error_buf) conn->error_buf[0] = '\0';
    const int r = m->avail(m->plug->mech_name, c->cparams);
    if (r == SASL_OK) return true;
    if (conn->error_buf && conn->error_buf[0])
        std::snprintf(why, sizeof why, "%s", conn->error_buf);
    else
        std::snprintf(why, sizeof why, "%s is not available: %s", m->plug->mech_name,
                      sasl_errstring(r, nullptr, nullptr));
    return false;
}

// A failure of the exchange itself: kept, and the exchange is over for good
// (its identities dropped, later starts and steps refused).
int fail_exchange(sasl_conn_t *conn, int result) noexcept {
    if (result < 0) velkor::fail_exchange(conn, result);
    return velkor::keep_result(conn, result);
}

// Drops what an earlier exchange left on the connection (the mechanism's
// context, identities and failure) before a new start.
void begin_new_exchange(sasl_client_conn_t *c) noexcept {
    if (c->mech && c->context && c->mech->plug->mech_dispose)
        c->mech->plug->mech_dispose(c->context, c->cparams->utils);
    c->context = nullptr;
    c->mech = nullptr;
    velkor::clear_exchange(c);
}

// A client connection is one block: the record, its mechanism parameters
// and its utilities table.
constexpr size_t kParamsAt = velkor::part_offset<sasl_client_params_t>(sizeof(sasl_client_conn_t));
// Each offset builds on the end of the part before it, so a new part has to be chained in here and
// counted in kClientBlockSize. The parts are never freed on their own: freeing the connection
// frees them all.
constexpr size_t kUtilsAt =
    velkor::part_offset<sasl_utils_t>(kParamsAt + sizeof(sasl_client_params_t));
constexpr size_t kClientBlockSize = kUtilsAt + sizeof(sasl_utils_t);

// Releases a connection that sasl_client_new could not finish.
void discard_new_conn(sasl_client_conn_t *conn, sasl_conn_t **pconn) noexcept {
    // Disposal comes first because the mechanism parameters and utilities it cleans up lie inside
    // the block that is freed next. Clearing the caller's pointer keeps it from holding a freed
    // connection.
    client_dispose(conn);
    mem_free(conn);
    *pconn = nullptr;
}

}  // namespace

namespace {
// After the scan: a path that gave no mechanism beyond the built-in one.
void report_empty_path(const sasl_callback_t *callbacks) noexcept {
    for (client_mechanism *m = g_client_mechlist->mechs.head(); m; m = m->next)
        if (m->plugname && std::strcmp(m->plugname, "EXTERNAL") != 0) return;  // cmp-ok: names
    velkor::report_empty_path(callbacks);
}
}  // namespace

// ---- registry ----

int velkor::client_active() noexcept { return g_client_count; }

// Calls the plug-in's entry point with the registry's utilities, then adds one registry entry for
// each record it returns. It needs the registry and its utilities in place, so sasl_client_init
// creates both before it registers anything.
int sasl_client_add_plugin(const char *plugname, sasl_client_plug_init_t *cplugfunc) noexcept {
    if (!plugname || !cplugfunc) return SASL_BADPARAM;
    if (!g_client_mechlist) return SASL_NOTINIT;

    int version = 0;
    sasl_client_plug_t *records = nullptr;
    int count = 0;
    int ret =
        cplugfunc(g_client_mechlist->utils, SASL_CLIENT_PLUG_VERSION, &version, &records, &count);
    if (ret != SASL_OK) {
        _sasl_log(nullptr, SASL_LOG_WARN, "entry_point failed in sasl_client_add_plugin for %s",
                  plugname);
        return ret;
    }
    if (version != SASL_CLIENT_PLUG_VERSION) {
        _sasl_log(nullptr, SASL_LOG_WARN, "version conflict in sasl_client_add_plugin for %s",
                  plugname);
        return SASL_BADVERS;
    }
    // A plug-in may report no mechanisms and no records, which counts as success; a positive count
    // without records does not.
    if (count > 0 && !records) return SASL_BADPARAM;

    // Entries pushed before a failed one stay registered; the last client_done releases them with
    // the rest.
    for (int i = 0; i < count; ++i) {
        client_mechanism *entry = g_client_mechlist->mechs.push(&records[i], plugname);
        if (!entry) return SASL_NOMEM;
        entry->version = version;
    }
    return SASL_OK;
}

// Undoes one sasl_client_init. After two inits the first call returns SASL_CONTINUE and leaves
// everything in place, the second tears down and returns SASL_OK, and a third returns
// SASL_NOTINIT. It also serves as the unwinding path of a failed init, so it copes with a registry
// whose mutex or utilities are still null.
int client_done() noexcept {
    if (g_client_count == 0) return SASL_NOTINIT;
    if (--g_client_count > 0) return SASL_CONTINUE;

    client_mech_list *reg = g_client_mechlist;
    if (reg) {
        // The mechanisms go first: their mech_free receives the registry's utilities, which must
        // still be alive at that point.
        reg->mechs.clear([reg](client_mechanism &m) noexcept {
            if (m.plug->mech_free) m.plug->mech_free(m.plug->glob_context, reg->utils);
        });
        if (reg->mutex) velkor::g_mutex.free(reg->mutex);
        sasl_utils_t *utils = const_cast<sasl_utils_t *>(reg->utils);
        if (utils) _sasl_free_utils(&utils);
        mem_free(reg);
        g_client_mechlist = nullptr;
    }
    g_client_global_callbacks.callbacks = nullptr;
    g_client_global_callbacks.appname = nullptr;
    return SASL_OK;
}

// Works without a connection's parameters too: the mechanisms are then given null for them.
int client_idle(sasl_conn_t *conn) noexcept {
    if (!g_client_mechlist) return 0;
    sasl_client_conn_t *c = client_conn(conn);
    return g_client_mechlist->mechs.idle(conn, c ? c->cparams : nullptr);
}

mechanism_name_node *_sasl_client_mechs() noexcept {
    if (!g_client_count || !g_client_mechlist) return nullptr;
    return g_client_mechlist->mechs.names();
}

// Sums the bare names, without separators or a terminating NUL. PLAIN and EXTERNAL give 5 + 8 =
// 13, so a caller building a joined string must add room for the rest.
unsigned client_mech_names_length() noexcept {
    unsigned total = 0;
    if (!g_client_mechlist) return 0;
    g_client_mechlist->mechs.each([&total](const sasl_client_plug_t *plug) noexcept {
        if (plug->mech_name) total += static_cast<unsigned>(std::strlen(plug->mech_name));
    });
    return total;
}

int sasl_client_init(const sasl_callback_t *callbacks) noexcept {
    static const add_plugin_entry_t entries[] = {
        {"sasl_client_plug_init", &add_client_entry},
        {"velkor_client_mech_avail", &add_client_avail},
        {"sasl_canonuser_init", &add_canonuser_entry},
        {nullptr, nullptr},
    };

    velkor::host_name_expire();
    velkor::options_changed();
    if (g_client_count != 0) {
        ++g_client_count;
        return SASL_OK;
    }

    g_client_global_callbacks.callbacks = callbacks;
    g_client_global_callbacks.appname = nullptr;

    g_client_mechlist = alloc_zeroed<client_mech_list>();
    if (!g_client_mechlist) return SASL_NOMEM;
    g_client_count = 1;

    g_client_mechlist->mutex = velkor::g_mutex.alloc();
    if (!g_client_mechlist->mutex) {
        client_done();
        return SASL_FAIL;
    }
    g_client_mechlist->utils = _sasl_alloc_utils(nullptr, &g_client_global_callbacks);
    if (!g_client_mechlist->utils) {
        client_done();
        return SASL_NOMEM;
    }

    sasl_client_add_plugin("EXTERNAL", &external_client_plug_init);

    int ret = _sasl_common_init(&g_client_global_callbacks);
    if (ret == SASL_OK)
        ret = _sasl_load_plugins(entries, _sasl_find_getpath_callback(callbacks),
                                 _sasl_find_verifyfile_callback(callbacks));
    if (ret != SASL_OK) {
        client_done();
        return ret;
    }

    // A path without mechanisms is named, unless the server side's start
    // (which scans the same path) already did.
    if (!velkor::server_active()) report_empty_path(callbacks);

    g_lib.client_cleanup_hook = &client_done;
    g_lib.client_idle_hook = &client_idle;
    return _sasl_build_mechlist();
}

// ---- connections ----

void client_dispose(sasl_conn_t *conn) noexcept {
    sasl_client_conn_t *c = client_conn(conn);
    if (!c) return;
    if (c->mech && c->mech->plug->mech_dispose)
        c->mech->plug->mech_dispose(conn->context, c->cparams ? c->cparams->utils : nullptr);
    conn->context = nullptr;

    velkor::conn_release(conn, c->clientFQDN);
    c->clientFQDN = nullptr;

    if (c->cparams) {
        velkor::clear_utils(const_cast<sasl_utils_t *>(c->cparams->utils));
        c->cparams = nullptr;  // part of the connection's block
    }
    _sasl_conn_dispose(conn);
}

// Looks up each required prompt and fails on the first one the connection cannot supply.
// SASL_INTERACT counts as available, since the application can then be asked through prompt_need
// during the exchange.
int have_prompts(sasl_conn_t *conn, const sasl_client_plug_t *plug) noexcept {
    const unsigned long *ids = plug->required_prompts ? plug->required_prompts : kDefaultPrompts;
    for (; *ids != SASL_CB_LIST_END; ++ids) {
        sasl_callback_ft proc = nullptr;
        void *context = nullptr;
        int ret = _sasl_getcallback(conn, *ids, &proc, &context);
        if (ret != SASL_OK && ret != SASL_INTERACT) return 0;
    }
    return 1;
}

int sasl_client_new(const char *service, const char *serverFQDN, const char *iplocalport,
                    const char *ipremoteport, const sasl_callback_t *prompt_supp, unsigned flags,
                    sasl_conn_t **pconn) noexcept {
    if (!g_client_count) return SASL_NOTINIT;
    if (!pconn || !service || !serverFQDN) return SASL_BADPARAM;

    // The block ends with room for the service, server and host names.
    char host[kHostNameSize];
    const size_t host_size = velkor::host_name(host) + 1;
    const size_t room = std::strlen(service) + 1 + std::strlen(serverFQDN) + 1 + host_size;
    void *block = velkor::mem_alloc(kClientBlockSize + room);
    if (!block) {
        _sasl_log(nullptr, SASL_LOG_ERR, "Out of memory allocating connection context");
        return SASL_NOMEM;
    }
    std::memset(block, 0, kClientBlockSize);
    auto *conn = static_cast<sasl_client_conn_t *>(block);
    *pconn = conn;
    velkor::set_name_room(conn, kClientBlockSize, room);
    conn->type = SASL_CONN_CLIENT;
    conn->mech = nullptr;
    conn->cparams = velkor::block_part<sasl_client_params_t>(conn, kParamsAt);

    int ret = _sasl_conn_init(conn, service, flags, SASL_CONN_CLIENT, &g_client_side, serverFQDN,
                              iplocalport, ipremoteport, prompt_supp, &g_client_global_callbacks);
    if (ret != SASL_OK) {
        conn->error_code = ret;
        discard_new_conn(conn, pconn);
        return ret;
    }

    sasl_utils_t *utils = velkor::block_part<sasl_utils_t>(conn, kUtilsAt);
    velkor::init_utils(utils, conn, &g_client_global_callbacks, true);
    conn->cparams->utils = utils;
    conn->cparams->canon_user = &_sasl_canon_user;
    conn->cparams->flags = flags;
    conn->cparams->prompt_supp = conn->callbacks;

    ret = velkor::conn_copy(conn, host, &conn->clientFQDN);
    if (ret != SASL_OK) {
        discard_new_conn(conn, pconn);
        _sasl_log(nullptr, SASL_LOG_ERR, "Out of memory in sasl_client_new");
        return ret;
    }
    return SASL_OK;
}

// ---- negotiation ----

int sasl_client_start(sasl_conn_t *conn, const char *mechlist, sasl_interact_t **prompt_need,
                      const char **clientout, unsigned *clientoutlen, const char **mech) noexcept {
    if (!g_client_count) return SASL_NOTINIT;
    if (!conn) return SASL_BADPARAM;
    sasl_client_conn_t *c = client_conn(conn);
    if (!c || !mechlist) {
        PARAMERROR(conn, kModule);
        return SASL_BADPARAM;
    }

    // After a failed or unfinished exchange the application may start
    // again, with the same list or with what is left of it.  So it may after
    // its mechanism completed: whether the server accepted that exchange
    // reaches the application outside the library (a wrong password looks
    // the same here).  Only a security layer in place stays as it is.
    const bool resuming =
        prompt_need && *prompt_need && !conn->exchange_failed && !velkor::results(conn).doneflag;
    if (velkor::results(conn).encode || velkor::results(conn).decode) {
        if (int refused = velkor::refuse_when_authenticated(conn)) {
            if (mech && !resuming) *mech = nullptr;
            return refused;
        }
    }
    if (!resuming && (c->mech || conn->exchange_failed || velkor::results(conn).doneflag))
        begin_new_exchange(c);
    if (resuming) {
        // The repeated call after an interaction needs the mechanism of the first one.
        if (!c->mech) {
            PARAMERROR(conn, kModule);
            return velkor::keep_result(conn, SASL_BADPARAM);
        }
    } else {
        if (mech) *mech = nullptr;  // until one is chosen
        const sasl_ssf_t minssf = needed_ssf(conn);
        const unsigned required = velkor::required_secflags(conn);

        // The mechanisms' availability checks see the connection's settings.
        sasl_client_params_t *cp = c->cparams;
        cp->service = conn->service;
        cp->servicelen = conn->service ? static_cast<unsigned>(std::strlen(conn->service)) : 0;
        cp->serverFQDN = conn->serverFQDN;
        cp->slen = conn->serverFQDN ? static_cast<unsigned>(std::strlen(conn->serverFQDN)) : 0;
        cp->clientFQDN = c->clientFQDN;
        cp->clen = c->clientFQDN ? static_cast<unsigned>(std::strlen(c->clientFQDN)) : 0;
        cp->external_ssf = conn->external_ssf;
        cp->props = conn->props;

        // Why the last mechanism its own check refused cannot work.
        char unavailable[kUnavailableSize];
        unavailable[0] = '\0';
        client_mechanism *chosen = nullptr;
        const char *pos = mechlist;
        while (*pos) {
            char name[kMechNameMax + 1];
            unsigned n = 0;
            while (*pos && is_name_char(*pos)) {
                if (n < kMechNameMax) name[n++] = *pos;
                ++pos;
            }
            name[n] = '\0';
            if (*pos) ++pos;  // the separator, whatever it is
            if (n == 0) continue;

            client_mechanism *m = g_client_mechlist ? g_client_mechlist->mechs.head() : nullptr;
            while (m && !(m->plug->mech_name && velkor::same_name_nocase(m->plug->mech_name, name)))
                m = m->next;
            if (!m) continue;

            const sasl_client_plug_t *plug = m->plug;
            if (!mech_usable(conn, plug, minssf, required)) continue;
            if (chosen) {
                const sasl_client_plug_t *best = chosen->plug;
                bool stronger = plug->max_ssf > best->max_ssf;
                bool covers = (plug->security_flags & best->security_flags) == best->security_flags;
                // With binding data a binding form beats an unbound one of
                // equal strength, wherever the server listed it.
                bool binds =
                    conn->channel_binding && (plug->features & SASL_FEAT_CHANNEL_BINDING) &&
                    !(best->features & SASL_FEAT_CHANNEL_BINDING) && plug->max_ssf == best->max_ssf;
                if (!(stronger || binds) || !covers) continue;
            }
            if (m->avail && !mech_available(conn, m, unavailable)) continue;
            chosen = m;
            if (mech) *mech = plug->mech_name;
        }

        if (!chosen) {
            if (unavailable[0])
                sasl_seterror(conn, 0, "No worthy mechs found; %s", unavailable);
            else
                sasl_seterror(conn, 0, "No worthy mechs found");
            return fail_exchange(conn, SASL_NOMECH);
        }

        c->mech = chosen;
        int ret = chosen->plug->mech_new(chosen->plug->glob_context, cp, &conn->context);
        if (ret != SASL_OK) return fail_exchange(conn, ret);
    }

    if (!clientout) return SASL_CONTINUE;
    if (c->mech->plug->features & SASL_FEAT_SERVER_FIRST) {
        *clientout = nullptr;
        if (clientoutlen) *clientoutlen = 0;
        return SASL_CONTINUE;
    }
    return fail_exchange(conn,
                         sasl_client_step(conn, nullptr, 0, prompt_need, clientout, clientoutlen));
}

int sasl_client_step(sasl_conn_t *conn, const char *serverin, unsigned serverinlen,
                     sasl_interact_t **prompt_need, const char **clientout,
                     unsigned *clientoutlen) noexcept {
    if (!g_client_count) return SASL_NOTINIT;
    if (!conn) return SASL_BADPARAM;
    sasl_client_conn_t *c = client_conn(conn);
    if (!c || (!serverin && serverinlen != 0)) {
        PARAMERROR(conn, kModule);
        return velkor::keep_result(conn, SASL_BADPARAM);
    }
    // A step needs the mechanism that sasl_client_start chose.
    if (!c->mech) {
        PARAMERROR(conn, kModule);
        return velkor::keep_result(conn, SASL_BADPARAM);
    }

    // Whatever the outcome, nothing of an earlier step is handed out again.
    if (clientout) *clientout = nullptr;
    if (clientoutlen) *clientoutlen = 0;
    if (int refused = velkor::refuse_after_failure(conn, kModule)) return refused;
    if (velkor::results(conn).doneflag) {
        _sasl_log(conn, SASL_LOG_ERR, "attempting client step after doneflag");
        return SASL_FAIL;
    }

    sasl_out_params_t scratch;
    sasl_out_params_t *op = velkor::begin_step_results(conn, &scratch);
    int ret = c->mech->plug->mech_step(conn->context, c->cparams, serverin, serverinlen,
                                       prompt_need, clientout, clientoutlen, op);
    ret = velkor::end_step_results(conn, &scratch, ret);
    op = ret == SASL_OK ? velkor::results_for_write(conn) : nullptr;
    if (ret == SASL_OK && !op) ret = SASL_NOMEM;
    if (ret == SASL_OK) {
        // Without room for data beside the server's outcome the client
        // answers the last challenge with an empty message.
        if (clientout && !*clientout && !(conn->flags & SASL_SERVER_SEND_LAST)) {
            *clientout = "";
            if (clientoutlen) *clientoutlen = 0;
        }
        if (op->maxoutbuf == 0) op->maxoutbuf = conn->props.maxbufsize;
        if (!op->user || !op->authid) {
            sasl_seterror(conn, 0, "mech did not call canon_user for both authzid and authid");
            ret = SASL_BADPROT;
        } else {
            op->doneflag = 1;  // authenticated, whatever the mechanism recorded
        }
    }
    return fail_exchange(conn, ret);
}

int _sasl_client_listmech(sasl_conn_t *conn, const char *prefix, const char *sep,
                          const char *suffix, const char **result, unsigned *plen,
                          int *pcount) noexcept {
    if (!g_client_count) return SASL_NOTINIT;
    if (!conn) return SASL_BADPARAM;
    if (!client_conn(conn) || !result) {
        PARAMERROR(conn, kModule);
        return SASL_BADPARAM;
    }

    if (plen) *plen = 0;
    if (pcount) *pcount = 0;
    if (!sep) sep = " ";

    const sasl_ssf_t minssf = needed_ssf(conn);

    if (!g_client_mechlist || g_client_mechlist->mechs.size() <= 0) {
        INTERROR(conn, kModule, SASL_NOMECH);
        return SASL_NOMECH;
    }

    auto each = [](auto visit) {
        for (client_mechanism *m = g_client_mechlist->mechs.head(); m; m = m->next)
            if (!visit(m->plug->mech_name, m->plug)) break;
    };
    auto permit = [conn, minssf](const sasl_client_plug_t *plug) {
        return mech_usable(conn, plug, minssf, conn->props.security_flags) ? 1 : 0;
    };
    return velkor::list_mechs(conn, kModule, prefix, sep, suffix, result, plen, pcount, each,
                              permit);
}

// ---- side operations ----

namespace {

const sasl_client_conn_t *as_client(const sasl_conn_t *conn) noexcept {
    // An unchecked downcast: it holds only for connections created by sasl_client_new, which is
    // where g_client_side gets attached.
    return static_cast<const sasl_client_conn_t *>(conn);
}

int client_listmech(sasl_conn_t *conn, const char *, const char *prefix, const char *sep,
                    const char *suffix, const char **result, unsigned *plen, int *pcount) noexcept {
    return _sasl_client_listmech(conn, prefix, sep, suffix, result, plen, pcount);
}

void client_property_changed(sasl_conn_t *conn, int propnum) noexcept {
    sasl_client_params_t *cp = as_client(conn)->cparams;
    if (!cp) return;
    if (propnum == SASL_SSF_EXTERNAL) cp->external_ssf = conn->external_ssf;
    if (propnum == SASL_SEC_PROPS) cp->props = conn->props;
}

sasl_client_params_t *client_params(const sasl_conn_t *conn) noexcept {
    return as_client(conn)->cparams;
}

int client_mechanism_names(const sasl_conn_t *conn, const char **plugname,
                           const char **mech_name) noexcept {
    return client_mech_entries::chosen_names(as_client(conn)->mech, plugname, mech_name);
}

}  // namespace

// The initialisers must keep the order in which sasl_side_ops declares its members. A null entry
// marks an operation the client side does not provide.
const sasl_side_ops g_client_side = {
    .dispose = &client_dispose,
    .idle = &client_idle,
    .listmech = &client_listmech,
    .property_changed = &client_property_changed,
    .realm = nullptr,  // a client keeps no default realm
    .set_realm = nullptr,
    .server_params = nullptr,
    .client_params = &client_params,
    .mechanism = &client_mechanism_names,
};
