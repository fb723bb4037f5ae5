// SPDX-License-Identifier: MIT
// sasldb_store.cpp -- a property store serving users' properties from the user
// database: the record (user, realm, property) answers each requested
// property that has no value yet (or any, with SASL_AUXPROP_OVERRIDE).
#include <cstring>

#include <velkor/saslplug.h>

#include "common/mech_util.h"
#include <velkor/plugin_common.h>
#include "sasldb/sasldb.h"

namespace {

constexpr size_t kMaxValue = 8192;

// Whether the request still has a property this lookup may answer.
bool anything_left(const struct propval *vals, unsigned flags) noexcept {
    for (const struct propval *p = vals; p->name; ++p) {
        if (p->values && !(flags & SASL_AUXPROP_OVERRIDE)) continue;
        if (p->name[0] == '*' && (flags & SASL_AUXPROP_AUTHZID)) continue;
        return true;
    }
    return false;
}

// Where a record read for the lookup goes.
struct Answer {
    const sasl_utils_t *utils;
    struct propctx *ctx;
    const char *name;
    bool replace;  // the value found takes the place of those there
};

void set_answer(void *arg, const char *value, size_t len) noexcept {
    const auto *a = static_cast<const Answer *>(arg);
    if (a->replace) a->utils->prop_erase(a->ctx, a->name);
    // An empty record is an empty value; the context counts a length of 0
    // from the text itself.
    a->utils->prop_set(a->ctx, a->name, len ? value : "", static_cast<int>(len));
}

// The canonical name split at its first "@" into NUL-terminated user and
// realm; without one the realm is the connection's user realm, else its
// server name.  Both live on the stack when they fit.
class SplitName {
  public:
    explicit SplitName(const sasl_utils_t *utils) noexcept : utils_(utils) {}
    ~SplitName() {
        if (heap_) utils_->free(heap_);
    }
    SplitName(const SplitName &) = delete;
    SplitName &operator=(const SplitName &) = delete;

    bool split(const sasl_server_params_t *sparams, const char *name, unsigned len) noexcept {
        const size_t nlen = strnlen(name, len);  // the name ends at a NUL
        const char *at = static_cast<const char *>(std::memchr(name, '@', nlen));
        const size_t ulen = at ? static_cast<size_t>(at - name) : nlen;
        const char *realm_from = at ? at + 1
                                 : sparams->user_realm && sparams->user_realm[0]
                                     ? sparams->user_realm
                                     : sparams->serverFQDN;
        if (!realm_from) return false;
        const size_t rlen = at ? nlen - ulen - 1 : std::strlen(realm_from);
        char *p = local_;
        if (ulen + rlen + 2 > sizeof local_) {
            p = heap_ = static_cast<char *>(utils_->malloc(ulen + rlen + 2));
            if (!p) {
                utils_->seterror(utils_->conn, 0, "Out of Memory in sasldb");
                return false;
            }
        }
        std::memcpy(p, name, ulen);
        p[ulen] = '\0';
        std::memcpy(p + ulen + 1, realm_from, rlen);
        p[ulen + 1 + rlen] = '\0';
        user = p;
        realm = p + ulen + 1;
        return true;
    }

    const char *user = nullptr;
    const char *realm = nullptr;

  private:
    const sasl_utils_t *utils_;
    char local_[512];
    char *heap_ = nullptr;
};

// Answers the requested properties of user: SASL_OK when a record answered, SASL_NOUSER when the
// database holds none of them for the user (or there is no database file at all), SASL_UNAVAIL when
// the database could not be read (refused, unreadable, corrupt, locked; the detail text says why).
int sasldb_answer(void *, sasl_server_params_t *sparams, unsigned flags, const char *user,
                  unsigned ulen) noexcept {
    if (!sparams || !sparams->utils || !user) return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    sasl_conn_t *conn = utils->conn;

    // Nothing to answer, nothing to open.
    const struct propval *vals = utils->prop_get(sparams->propctx);
    if (!vals || !anything_left(vals, flags)) return SASL_OK;

    SplitName who(utils);
    if (!who.split(sparams, user, ulen)) return SASL_UNAVAIL;

    // One open for all the properties: a database that is refused or cannot
    // be opened (its detail text says why) is not asked again for each of
    // them.  Each value goes from the database's own copy, wiped after,
    // straight into the context.
    sasldb_reader db;
    if (velkor::sasldb_check_open_reader(utils, conn, &db) != SASL_OK)
        return db.absent ? SASL_NOUSER : SASL_UNAVAIL;
    const bool overriding = (flags & SASL_AUXPROP_OVERRIDE) != 0;
    Answer answer{utils, sparams->propctx, nullptr, false};
    int result = SASL_NOUSER;
    for (const struct propval *p = vals; p->name; ++p) {
        if (p->values && !overriding) continue;  // already answered
        answer.replace = p->values != nullptr;
        const char *prop = p->name;
        // "*" names belong to the authentication identity: an authorisation
        // identity never supplies them.
        if (prop[0] == '*') {
            if (flags & SASL_AUXPROP_AUTHZID) continue;
            ++prop;
        }
        answer.name = p->name;
        int r = velkor::sasldb_read_value(utils, conn, &db, who.user, who.realm, prop, kMaxValue,
                                          &set_answer, &answer);
        if (r == SASL_OK) result = SASL_OK;
        if (r == SASL_FAIL) {  // the file itself failed (detail text set)
            result = SASL_UNAVAIL;
            break;
        }
    }
    velkor::sasldb_close_reader(&db);
    return result;
}

void sasldb_lookup(void *glob, sasl_server_params_t *sparams, unsigned flags, const char *user,
                   unsigned ulen) noexcept {
    (void)sasldb_answer(glob, sparams, flags, user, ulen);
}

sasl_auxprop_plug_t sasldb_plugin = {
    0, 0, nullptr, nullptr, sasldb_lookup, "sasldb",
};

sasl_auxprop_lookup_plug_t sasldb_answering = {
    0, 0, nullptr, nullptr, sasldb_answer, "sasldb", nullptr,
};

}  // namespace

VELKOR_PLUGIN_OPTIONS("sasldb_path")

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

extern "C" VELKOR_PLUGIN_EXPORT int sasl_auxprop_lookup_init(const sasl_utils_t *, int max_version,
                                                             int *out_version,
                                                             sasl_auxprop_lookup_plug_t **plug,
                                                             const char *) noexcept {
    if (!out_version || !plug) return SASL_BADPARAM;
    if (max_version < SASL_AUXPROP_LOOKUP_VERSION) return SASL_BADVERS;
    *out_version = SASL_AUXPROP_LOOKUP_VERSION;
    *plug = &sasldb_answering;
    return SASL_OK;
}
