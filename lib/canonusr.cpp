// SPDX-License-Identifier: MIT
// canonusr.cpp -- user-name canonicalisation: the registry of canonicalisers,
// the step every accepted user name passes through, and the built-in
// "INTERNAL" canonicaliser (trim white space, qualify with the realm).
#include <cctype>
#include <cstring>

#include "internal/conn.h"
#include "internal/callbacks.h"
#include "internal/plugin_list.h"
#include "internal/stores.h"
#include "internal/throttle.h"
#include "internal/registries.h"

using velkor::mem_alloc;
using velkor::mem_free;

namespace {

constexpr size_t kPlugNameSize = 1024;
// Room the application's callback and a canonicaliser are offered for a name.
constexpr unsigned kCanonMax = kCanonNameMax;
// Room the built-in canonicaliser may fill: the name and its "@realm".
constexpr unsigned kQualifiedMax = kCanonBufSize - 1;

velkor::PluginList<sasl_canonuser_plug_t> g_canonusers;

// The buffer velkor::canon_name is filling on this thread: the built-in
// canonicaliser may put a realm beyond out_max there.
thread_local const char *t_canon_work = nullptr;

// Trims white space and, on a server connection with a default realm,
// appends "@realm" to a name that has none.  The trimmed name may take
// out_max characters; the realm goes beyond them, into the room the
// connection's name buffers keep for it, so that a name of the longest
// length a protocol allows is still accepted with a realm.
int internal_canon(const sasl_utils_t *utils, const char *user, unsigned ulen, char *out,
                   unsigned out_max, unsigned *out_len) noexcept {
    if (!utils || !user) return SASL_BADPARAM;
    // The name may lie in the output buffer (an application's callback
    // wrote it there): it is read whole before the one move that writes it.
    size_t begin = 0, end = ulen;
    while (begin < end && std::isspace(static_cast<unsigned char>(user[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(user[end - 1]))) --end;
    if (begin == end) {
        utils->seterror(utils->conn, 0, "All-whitespace username.");
        return SASL_FAIL;
    }
    const size_t name_len = end - begin;
    const char *name = user + begin;

    // The local part (before any "@") may take out_max characters; only the
    // connection's own name buffers have the room for a realm beyond them.
    const void *at = std::memchr(name, '@', name_len);
    const char *realm = at ? nullptr : velkor::user_realm(utils->conn);
    size_t realm_len = realm ? std::strlen(realm) : 0;
    size_t total = name_len + (realm ? 1 + realm_len : 0);
    const size_t local_len =
        at ? static_cast<size_t>(static_cast<const char *>(at) - name) : name_len;
    const bool conn_buffer = out && out == t_canon_work;
    const size_t total_max = conn_buffer && out_max == kCanonMax ? kQualifiedMax : out_max;
    if (!out || local_len > out_max || total > total_max) return out ? SASL_BUFOVER : SASL_BADPARAM;
    std::memmove(out, name, name_len);
    if (realm) {
        out[name_len] = '@';
        std::memcpy(out + name_len + 1, realm, realm_len);
    }
    out[total] = '\0';
    if (out_len) *out_len = static_cast<unsigned>(total);
    return SASL_OK;
}

int internal_canon_server(void *, sasl_server_params_t *sparams, const char *user, unsigned len,
                          unsigned, char *out, unsigned out_max, unsigned *out_len) noexcept {
    return internal_canon(sparams ? sparams->utils : nullptr, user, len, out, out_max, out_len);
}

int internal_canon_client(void *, sasl_client_params_t *cparams, const char *user, unsigned len,
                          unsigned, char *out, unsigned out_max, unsigned *out_len) noexcept {
    return internal_canon(cparams ? cparams->utils : nullptr, user, len, out, out_max, out_len);
}

sasl_canonuser_plug_t g_internal_plug = {
    0,       0,       nullptr, "INTERNAL", nullptr, internal_canon_server, internal_canon_client,
    nullptr, nullptr, nullptr,
};

}  // namespace

int internal_canonuser_init(const sasl_utils_t *, int max_version, int *out_version,
                            sasl_canonuser_plug_t **plug, const char *) noexcept {
    if (!out_version || !plug) return SASL_BADPARAM;
    if (max_version < SASL_CANONUSER_PLUG_VERSION) return SASL_BADVERS;
    *out_version = SASL_CANONUSER_PLUG_VERSION;
    *plug = &g_internal_plug;
    return SASL_OK;
}

int sasl_canonuser_add_plugin(const char *plugname, sasl_canonuser_init_t *canonuserfunc) noexcept {
    if (!plugname || std::strlen(plugname) >= kPlugNameSize) {
        sasl_seterror(nullptr, 0, "bad plugname passed to sasl_canonuser_add_plugin\n");
        return SASL_BADPARAM;
    }
    if (!canonuserfunc) return SASL_BADPARAM;
    int out_version = 0;
    sasl_canonuser_plug_t *plug = nullptr;
    int r = canonuserfunc(g_lib.global_utils, SASL_CANONUSER_PLUG_VERSION, &out_version, &plug,
                          plugname);
    if (r != SASL_OK) {
        _sasl_log(nullptr, SASL_LOG_ERR, "canonuserfunc error %i\n", r);
        return r;
    }
    if (!plug || (!plug->canon_user_server && !plug->canon_user_client)) {
        _sasl_log(nullptr, SASL_LOG_ERR, "canonuser plugin without either client or server side");
        if (plug && plug->canon_user_free)
            plug->canon_user_free(plug->glob_context, g_lib.global_utils);
        return SASL_BADPROT;
    }
    if (!g_canonusers.push(plug, plugname)) {
        if (plug->canon_user_free) plug->canon_user_free(plug->glob_context, g_lib.global_utils);
        return SASL_NOMEM;
    }
    return SASL_OK;
}

void _sasl_canonuser_free() noexcept {
    g_canonusers.clear([](auto &entry) noexcept {
        if (entry.plug->canon_user_free)
            entry.plug->canon_user_free(entry.plug->glob_context, g_lib.global_utils);
    });
}

int velkor::canon_name(sasl_conn_t *conn, const char *user, unsigned ulen, unsigned flags,
                       sasl_out_params_t *oparams) noexcept {
    if (!conn || !user || !oparams) return SASL_BADPARAM;
    // The name is built here, then kept at its own size.
    char dest[kCanonBufSize];
    unsigned *dest_len;
    if (flags & SASL_CU_AUTHID) {
        dest_len = &oparams->alen;
    } else if (flags & SASL_CU_AUTHZID) {
        dest_len = &oparams->ulen;
    } else {
        return SASL_BADPARAM;
    }
    const bool server = conn->type == SASL_CONN_SERVER;
    if (!server && conn->type != SASL_CONN_CLIENT) return SASL_FAIL;
    if (ulen == 0) ulen = static_cast<unsigned>(std::strlen(user));

    // The application may rewrite the name first; its answer is what the
    // canonicaliser then works on.
    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    if (_sasl_getcallback(conn, SASL_CB_CANON_USER, &proc, &context) == SASL_OK && proc) {
        int r = reinterpret_cast<sasl_canon_user_t *>(proc)(
            conn, context, user, ulen, flags, velkor::user_realm(conn), dest, kCanonMax, dest_len);
        if (r != SASL_OK) return r;
        if (*dest_len > kCanonMax) return SASL_BUFOVER;
        user = dest;
        ulen = *dest_len;
    }

    const char *wanted = velkor::conn_option(conn, velkor::Option::kCanonUserPlugin);
    if (!wanted) wanted = "INTERNAL";

    // First match by the record's own name or, failing that, the registration
    // name; a canonicaliser without this side's operation does not match.
    const sasl_canonuser_plug_t *plug =
        g_canonusers.find([&](const sasl_canonuser_plug_t *p, const char *registered) {
            // cmp-ok: plug-in names
            bool named = (p->name && std::strcmp(p->name, wanted) == 0) ||
                         std::strcmp(registered, wanted) == 0;  // cmp-ok: plug-in names
            return named &&
                   (server ? p->canon_user_server != nullptr : p->canon_user_client != nullptr);
        });
    if (!plug) {
        sasl_seterror(conn, 0, "desired canon_user plugin %s not found", wanted);
        return SASL_NOMECH;
    }

    int r;
    sasl_server_params_t *sparams = nullptr;
    if (server) {
        sparams = velkor::server_params(conn);
        if (!sparams) return SASL_BADPARAM;
        t_canon_work = dest;
        r = plug->canon_user_server(plug->glob_context, sparams, user, ulen, flags, dest, kCanonMax,
                                    dest_len);
    } else {
        sasl_client_params_t *cparams = velkor::client_params(conn);
        if (!cparams) return SASL_BADPARAM;
        t_canon_work = dest;
        r = plug->canon_user_client(plug->glob_context, cparams, user, ulen, flags, dest, kCanonMax,
                                    dest_len);
    }
    t_canon_work = nullptr;
    if (r != SASL_OK) return r;
    if (*dest_len > (plug == &g_internal_plug ? kQualifiedMax : kCanonMax)) return SASL_BUFOVER;
    if (velkor::keep_canon_name(conn, dest, *dest_len,
                                flags & (SASL_CU_AUTHID | SASL_CU_AUTHZID)) != SASL_OK)
        return SASL_NOMEM;

    if ((flags & SASL_CU_AUTHID) && (flags & SASL_CU_AUTHZID)) oparams->ulen = oparams->alen;
    if (flags & SASL_CU_AUTHID) oparams->authid = conn->authid_buf;
    if (flags & SASL_CU_AUTHZID) oparams->user = conn->user_buf;
    return SASL_OK;
}

void velkor::canon_lookup(sasl_conn_t *conn, unsigned flags,
                          const sasl_out_params_t *oparams) noexcept {
    if (!conn || conn->type != SASL_CONN_SERVER || !oparams) return;
    sasl_server_params_t *sparams = velkor::server_params(conn);
    if (!sparams) return;
    if ((flags & SASL_CU_AUTHID) && oparams->authid)
        _sasl_auxprop_lookup(sparams, 0, oparams->authid, oparams->alen);
    if ((flags & SASL_CU_AUTHZID) && oparams->user)
        _sasl_auxprop_lookup(sparams, SASL_AUXPROP_AUTHZID, oparams->user, oparams->ulen);
}

int _sasl_canon_user(sasl_conn_t *conn, const char *user, unsigned ulen, unsigned flags,
                     sasl_out_params_t *oparams) noexcept {
    int r = velkor::canon_name(conn, user, ulen, flags, oparams);
    // A refused user or client is answered before the stores are asked
    // and before any mechanism works on a password.
    if (r == SASL_OK && (flags & SASL_CU_AUTHID) && conn->type == SASL_CONN_SERVER)
        r = velkor::throttle_check(conn, oparams->authid);
    if (r == SASL_OK) velkor::canon_lookup(conn, flags, oparams);
    return r;
}

void velkor::canonuser_each(void (*visit)(const char *name, void *ctx), void *ctx) noexcept {
    if (!visit) return;
    g_canonusers.each_named(
        [&](const sasl_canonuser_plug_t *, const char *name) { visit(name, ctx); });
}
