// sasldb.cpp -- a property store serving users' properties from the user
// database: the record (user, realm, property) answers each requested
// property that has no value yet.
#include <cstring>

#include <velkor/saslplug.h>

#include "mech_util.h"
#include <velkor/plugin_common.h>
#include "sasldb.h"

namespace {

constexpr size_t kMaxValue = 8192;

// Whether the request still has a property this lookup may answer.
bool anything_left(const struct propval *vals, unsigned flags) noexcept {
    for (const struct propval *p = vals; p->name; ++p) {
        if (p->values) continue;
        if (p->name[0] == '*' && (flags & SASL_AUXPROP_AUTHZID)) continue;
        return true;
    }
    return false;
}

void sasldb_lookup(void *, sasl_server_params_t *sparams, unsigned flags, const char *user,
                   unsigned ulen) noexcept {
    if (!sparams || !sparams->utils || !user) return;
    const sasl_utils_t *utils = sparams->utils;
    sasl_conn_t *conn = utils->conn;

    // Nothing to answer, nothing to open.
    const struct propval *vals = utils->prop_get(sparams->propctx);
    if (!vals || !anything_left(vals, flags)) return;

    // The canonical name, split at its first "@"; without one the realm is the
    // connection's user realm, else its server name.
    mech::Text name(utils);
    if (!name.assign(user, ulen)) return;
    mech::UserRealm who(utils);
    if (who.parse(sparams, name.get()) != SASL_OK) return;
    if (_sasl_check_db(utils, conn) != SASL_OK) return;

    // One open for all the properties: a database that cannot be opened
    // (its detail text says why) is not asked again for each of them.
    sasldb_reader db;
    if (_sasldb_open_reader(utils, conn, &db) != SASL_OK) return;
    velkor::SecretBlock block(mech::allocator(utils));
    if (!block.allocate(kMaxValue)) {
        _sasldb_close_reader(&db);
        return;
    }
    char *value = reinterpret_cast<char *>(block.data());
    for (const struct propval *p = vals; p->name; ++p) {
        if (p->values) continue;  // already answered
        const char *prop = p->name;
        // "*" names belong to the authentication identity: an authorisation
        // identity never supplies them.
        if (prop[0] == '*') {
            if (flags & SASL_AUXPROP_AUTHZID) continue;
            ++prop;
        }
        size_t len = 0;
        int r = _sasldb_read(utils, conn, &db, who.user, who.realm, prop, value, kMaxValue, &len);
        if (r == SASL_FAIL) break;  // the file itself failed (detail text set)
        if (r != SASL_OK) continue;
        utils->prop_set(sparams->propctx, p->name, value, static_cast<int>(len));
        // Only a successful read writes to value: the record and its NUL.
        utils->erasebuffer(value, static_cast<unsigned>(len + 1));
    }
    _sasldb_close_reader(&db);
}

sasl_auxprop_plug_t sasldb_plugin = {
    0, 0, nullptr, nullptr, sasldb_lookup, "sasldb",
};

}  // namespace

extern "C" VELKOR_PLUGIN_EXPORT int sasl_auxprop_plug_init(const sasl_utils_t *utils,
                                                           int max_version, int *out_version,
                                                           sasl_auxprop_plug_t **plug,
                                                           const char *) noexcept {
    if (!out_version || !plug) return SASL_BADPARAM;
    if (max_version < SASL_AUXPROP_PLUG_VERSION) {
        if (utils) utils->seterror(utils->conn, 0, "sasldb version mismatch");
        return SASL_BADVERS;
    }
    *out_version = SASL_AUXPROP_PLUG_VERSION;
    *plug = &sasldb_plugin;
    return SASL_OK;
}
