// SPDX-License-Identifier: MIT
// lazy_mech.cpp -- opening a mechanism plug-in's module on first use.
#include "common/lazy_mech.h"

namespace mech {

// Opens a mechanism module on demand and caches one table of its records for each side. server and
// client go through side, which returns the cached table or calls entry to open the module, runs
// its init and checks the records before publishing them. Setting new utilities clears that side's
// table, so the next call runs init again. lock_ guards the changes, while readers load the atomic
// table pointers without it.
void LazyMech::set_server_utils(const sasl_utils_t *utils) noexcept {
    pthread_mutex_lock(&lock_);
    server_utils_ = utils;
    server_.store(nullptr, std::memory_order_release);  // initialised again with these
    pthread_mutex_unlock(&lock_);
}

void LazyMech::set_client_utils(const sasl_utils_t *utils) noexcept {
    pthread_mutex_lock(&lock_);
    client_utils_ = utils;
    client_.store(nullptr, std::memory_order_release);
    pthread_mutex_unlock(&lock_);
}

void LazyMech::refuse(const sasl_utils_t *utils, const char *mech_name, const char *why) noexcept {
    if (utils && utils->seterror)
        utils->seterror(utils->conn, SASL_NOLOG, "%s: %s", mech_name ? mech_name : family_, why);
}

const MechModuleEntry *LazyMech::entry(const sasl_utils_t *utils, const char *mech_name) noexcept {
    bool attempted = false;
    auto *e = static_cast<const MechModuleEntry *>(module_.get(&attempted));
    if (!e) {
        // Only the call that tried to open the module logs the failure; later calls still set the
        // detail text below.
        if (attempted && utils && utils->log)
            utils->log(utils->conn, SASL_LOG_ERR, "%s: %s", family_, module_.error());
        refuse(utils, mech_name, module_.error());
        return nullptr;
    }
    if (e->attach && host_) {
        pthread_mutex_lock(&lock_);
        // The host loader is lent once, whichever side comes first; attached_ is not reset when
        // new utilities are set.
        if (!attached_) e->attach(host_);
        attached_ = true;
        pthread_mutex_unlock(&lock_);
    }
    return e;
}

namespace {

// Whether the module's records are those the plug-in registered.
template <typename Plug>
bool same_records(const Plug *plugs, int n, const MechDef *defs, int count, bool server) noexcept {
    // Order matters as well as content, because calls are forwarded by index: record i must be the
    // mechanism defs[i] names.
    if (!plugs || n != count) return false;
    for (int i = 0; i < n; ++i) {
        const Plug &p = plugs[i];
        // cmp-ok: mechanism names
        if (!p.mech_name || std::strcmp(p.mech_name, defs[i].name) != 0 || !p.mech_new ||
            !p.mech_step)
            return false;
        // Only server records have these members, hence the compile-time test. The forwarding
        // calls use setpass and mech_avail without a null check, so a mismatch has to be caught
        // here.
        if constexpr (std::is_same_v<Plug, sasl_server_plug_t>) {
            if (server && ((p.setpass != nullptr) != defs[i].setpass ||
                           (defs[i].avail == MechAvail::Module && !p.mech_avail)))
                return false;
        }
    }
    return true;
}

}  // namespace

template <typename Plug, typename Init>
const Plug *LazyMech::side(const sasl_utils_t *utils, int i, std::atomic<Plug *> &table,
                           const sasl_utils_t *init_utils, int version, Init init) noexcept {
    if (Plug *t = table.load(std::memory_order_acquire)) return &t[i];
    // Must come before lock_ is taken: entry may lock the same mutex, which is not recursive, and
    // would deadlock.
    const MechModuleEntry *e = entry(utils, defs_[i].name);
    if (!e) return nullptr;
    pthread_mutex_lock(&lock_);
    // Another thread may have filled the table while this one waited. Relaxed is enough here,
    // since every store is made under lock_.
    Plug *t = table.load(std::memory_order_relaxed);
    if (!t) {
        int out_version = 0, n = 0;
        Plug *plugs = nullptr;
        int r = init(e)(init_utils, version, &out_version, &plugs, &n);
        if (r == SASL_OK &&
            same_records(plugs, n, defs_, count_, std::is_same_v<Plug, sasl_server_plug_t>))
            t = plugs;
        else if (utils && utils->log)
            utils->log(utils->conn, SASL_LOG_ERR,
                       "%s: the module's records (%d, result %d) are not the %d this plug-in "
                       "registers",
                       family_, n, r, count_);
        // Release pairs with the acquire loads, so a thread that sees the pointer also sees the
        // records init filled in.
        table.store(t, std::memory_order_release);
    }
    pthread_mutex_unlock(&lock_);
    if (!t) {
        refuse(utils, defs_[i].name,
               "its module does not hold the mechanisms this plug-in registers");
        return nullptr;
    }
    return &t[i];
}

// The caller's own table serves for init when no utilities have been set for this side.
const sasl_server_plug_t *LazyMech::server(const sasl_utils_t *utils, int i) noexcept {
    return side(utils, i, server_, server_utils_ ? server_utils_ : utils, SASL_SERVER_PLUG_VERSION,
                [](const MechModuleEntry *e) { return e->server_init; });
}

const sasl_client_plug_t *LazyMech::client(const sasl_utils_t *utils, int i) noexcept {
    return side(utils, i, client_, client_utils_ ? client_utils_ : utils, SASL_CLIENT_PLUG_VERSION,
                [](const MechModuleEntry *e) { return e->client_init; });
}

}  // namespace mech
