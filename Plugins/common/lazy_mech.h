/* SPDX-License-Identifier: MIT */
// lazy_mech.h -- a mechanism plug-in whose work lives in a module.
//
// The plug-in file holds only the mechanism records (names, strength,
// flags, features) and hands them to the registry; its calls forward to
// the module's records, and the module -- with the large libraries it
// links -- is opened (plugin_module.h) on the first call that needs it: a
// start, an availability check that needs the module, a secret to set.  A
// process that registers the mechanism and never uses it maps none of it.
//
// Both sides build their records from one list of MechDef, so they cannot
// disagree on what the registry sees; the plug-in checks on loading that
// the module's records carry the same names and optional calls.
//
// A plug-in:
//   constexpr mech::MechDef kDefs[] = {...};   (in a header the module shares)
//   mech::LazyMech g_lazy{"name.so", "FAMILY", kDefs};
//   VELKOR_LAZY_MECH_PLUGIN(g_lazy, kDefs, "FAMILY")
// A module: defines kVelkorMechModuleEntry (a MechModuleEntry) with its
// own init calls, which hand out records built with mech::server_record /
// mech::client_record from the same kDefs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

#include <velkor/saslplug.h>

#include "common/mech_util.h"
#include "common/plugin_module.h"

namespace mech {

// The entry symbol every mechanism module exports.
#define VELKOR_MECH_MODULE_ENTRY "velkor_mech_module"

// What a plug-in lends its module: other modules of its own, opened beside
// it.  The entry symbol of the module name, or nullptr with *error (text
// owned by the plug-in) and *attempted (whether this call tried) set.
using MechHostLoader = void *(*)(const char *name, bool *attempted, const char **error) noexcept;

// The entry symbol's record.
struct MechModuleEntry {
    sasl_server_plug_init_t *server_init;
    sasl_client_plug_init_t *client_init;
    sasl_client_mech_avail_t *client_avail;  // may be null
    void (*attach)(MechHostLoader loader);   // may be null
};

enum class MechAvail { None, Local, Module };

// One mechanism as the registry sees it.
struct MechDef {
    const char *name;
    sasl_ssf_t max_ssf;
    unsigned security_flags;
    unsigned server_features;
    unsigned client_features;
    const unsigned long *required_prompts;  // client side
    bool setpass;                           // the server record sets secrets
    // The server's availability check: none, answered in the plug-in itself
    // (light checks that need no module; glob_context is this MechDef) by
    // local_avail, or by the module.
    MechAvail avail;
    int (*local_avail)(void *glob_context, sasl_server_params_t *sparams, void **conn_context);
};

// The records of a module, from the shared definition and its own calls.
constexpr sasl_server_plug_t server_record(
    const MechDef &d, void *glob, decltype(sasl_server_plug_t::mech_new) mech_new,
    decltype(sasl_server_plug_t::mech_step) step,
    decltype(sasl_server_plug_t::mech_dispose) dispose,
    decltype(sasl_server_plug_t::mech_free) mech_free = nullptr,
    decltype(sasl_server_plug_t::setpass) setpass = nullptr,
    decltype(sasl_server_plug_t::mech_avail) avail = nullptr) noexcept {
    return {d.name,
            d.max_ssf,
            d.security_flags,
            d.server_features,
            glob,
            mech_new,
            step,
            dispose,
            mech_free,
            d.setpass ? setpass : nullptr,
            nullptr,
            nullptr,
            d.avail == MechAvail::Module ? avail : nullptr,
            nullptr};
}
constexpr sasl_client_plug_t client_record(
    const MechDef &d, void *glob, decltype(sasl_client_plug_t::mech_new) mech_new,
    decltype(sasl_client_plug_t::mech_step) step,
    decltype(sasl_client_plug_t::mech_dispose) dispose,
    decltype(sasl_client_plug_t::mech_free) mech_free = nullptr) noexcept {
    return {d.name,
            d.max_ssf,
            d.security_flags,
            d.client_features,
            d.required_prompts,
            glob,
            mech_new,
            step,
            dispose,
            mech_free,
            nullptr,
            nullptr,
            nullptr};
}

// The module behind one plug-in, opened and initialised once per side.
class LazyMech {
  public:
    template <size_t N>
    constexpr LazyMech(const char *module, const char *family, const MechDef (&defs)[N],
                       MechHostLoader host = nullptr) noexcept
        : module_(module, VELKOR_MECH_MODULE_ENTRY),
          family_(family),
          defs_(defs),
          count_(static_cast<int>(N)),
          host_(host) {}
    LazyMech(const LazyMech &) = delete;
    LazyMech &operator=(const LazyMech &) = delete;

    // The plug-in's entry points: remember the side's utilities table for
    // the module's own initialisation (again after a new library start).
    void set_server_utils(const sasl_utils_t *utils) noexcept;
    void set_client_utils(const sasl_utils_t *utils) noexcept;

    // The module's record i, opening and initialising it the first time;
    // nullptr when that fails, with the connection's detail text set (and
    // the failure logged once).
    const sasl_server_plug_t *server(const sasl_utils_t *utils, int i) noexcept;
    const sasl_client_plug_t *client(const sasl_utils_t *utils, int i) noexcept;
    // The same without opening anything: nullptr while the module is not in use.
    const sasl_server_plug_t *server_if_loaded(int i) const noexcept {
        const sasl_server_plug_t *t = server_.load(std::memory_order_acquire);
        return t ? &t[i] : nullptr;
    }
    const sasl_client_plug_t *client_if_loaded(int i) const noexcept {
        const sasl_client_plug_t *t = client_.load(std::memory_order_acquire);
        return t ? &t[i] : nullptr;
    }
    // The module's entry, opening it; nullptr with the detail set.
    const MechModuleEntry *entry(const sasl_utils_t *utils, const char *mech_name) noexcept;
    // The result a call returns when the module cannot be had.
    static constexpr int kUnavailable = SASL_NOMECH;

  private:
    template <typename Plug, typename Init>
    const Plug *side(const sasl_utils_t *utils, int i, std::atomic<Plug *> &table,
                     const sasl_utils_t *init_utils, int version, Init init) noexcept;
    void refuse(const sasl_utils_t *utils, const char *mech_name, const char *why) noexcept;

    LazyModule module_;
    const char *family_;
    const MechDef *defs_;
    int count_;
    MechHostLoader host_;
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    bool attached_ = false;
    std::atomic<sasl_server_plug_t *> server_{nullptr};
    std::atomic<sasl_client_plug_t *> client_{nullptr};
    const sasl_utils_t *server_utils_ = nullptr;
    const sasl_utils_t *client_utils_ = nullptr;
};

// The plug-in's records (glob_context: their MechDef): each call forwards to the module's record of
// the same index.  Steps, disposals and frees reach a module that a start (or an availability
// check) has opened; a free before any use does nothing.
template <LazyMech &L, size_t N>
struct LazyTables {
    template <int I>
    struct Fwd {
        static int server_new(void *, sasl_server_params_t *sp, const char *c, unsigned cl,
                              void **ctx) noexcept {
            if (!sp) return SASL_BADPARAM;
            const sasl_server_plug_t *p = L.server(sp->utils, I);
            return p ? p->mech_new(p->glob_context, sp, c, cl, ctx) : LazyMech::kUnavailable;
        }
        static int server_step(void *ctx, sasl_server_params_t *sp, const char *in, unsigned inlen,
                               const char **out, unsigned *outlen, sasl_out_params_t *op) noexcept {
            const sasl_server_plug_t *p = L.server_if_loaded(I);
            return p ? p->mech_step(ctx, sp, in, inlen, out, outlen, op) : SASL_FAIL;
        }
        static void server_dispose(void *ctx, const sasl_utils_t *utils) noexcept {
            const sasl_server_plug_t *p = L.server_if_loaded(I);
            if (p && p->mech_dispose) p->mech_dispose(ctx, utils);
        }
        static void server_free(void *, const sasl_utils_t *utils) noexcept {
            const sasl_server_plug_t *p = L.server_if_loaded(I);
            if (p && p->mech_free) p->mech_free(p->glob_context, utils);
        }
        static int setpass(void *, sasl_server_params_t *sp, const char *user, const char *pass,
                           unsigned passlen, const char *old, unsigned oldlen,
                           unsigned flags) noexcept {
            if (!sp) return SASL_BADPARAM;
            const sasl_server_plug_t *p = L.server(sp->utils, I);
            return p ? p->setpass(p->glob_context, sp, user, pass, passlen, old, oldlen, flags)
                     : LazyMech::kUnavailable;
        }
        static int avail(void *, sasl_server_params_t *sp, void **ctx) noexcept {
            if (!sp) return SASL_BADPARAM;
            const sasl_server_plug_t *p = L.server(sp->utils, I);
            return p ? p->mech_avail(p->glob_context, sp, ctx) : LazyMech::kUnavailable;
        }
        static int client_new(void *, sasl_client_params_t *cp, void **ctx) noexcept {
            if (!cp) return SASL_BADPARAM;
            const sasl_client_plug_t *p = L.client(cp->utils, I);
            return p ? p->mech_new(p->glob_context, cp, ctx) : LazyMech::kUnavailable;
        }
        static int client_step(void *ctx, sasl_client_params_t *cp, const char *in, unsigned inlen,
                               sasl_interact_t **prompts, const char **out, unsigned *outlen,
                               sasl_out_params_t *op) noexcept {
            const sasl_client_plug_t *p = L.client_if_loaded(I);
            return p ? p->mech_step(ctx, cp, in, inlen, prompts, out, outlen, op) : SASL_FAIL;
        }
        static void client_dispose(void *ctx, const sasl_utils_t *utils) noexcept {
            const sasl_client_plug_t *p = L.client_if_loaded(I);
            if (p && p->mech_dispose) p->mech_dispose(ctx, utils);
        }
        static void client_free(void *, const sasl_utils_t *utils) noexcept {
            const sasl_client_plug_t *p = L.client_if_loaded(I);
            if (p && p->mech_free) p->mech_free(p->glob_context, utils);
        }
    };

    static constexpr sasl_server_plug_t with_avail(sasl_server_plug_t p,
                                                   const MechDef &d) noexcept {
        if (d.avail == MechAvail::Local) p.mech_avail = d.local_avail;
        return p;
    }
    template <size_t... I>
    static constexpr auto make_server(const MechDef *d, std::index_sequence<I...>) noexcept {
        struct Table {
            sasl_server_plug_t plugs[N];
        };
        return Table{
            {with_avail(server_record(d[I], const_cast<MechDef *>(&d[I]), &Fwd<I>::server_new,
                                      &Fwd<I>::server_step, &Fwd<I>::server_dispose,
                                      &Fwd<I>::server_free, &Fwd<I>::setpass, &Fwd<I>::avail),
                        d[I])...}};
    }
    template <size_t... I>
    static constexpr auto make_client(const MechDef *d, std::index_sequence<I...>) noexcept {
        struct Table {
            sasl_client_plug_t plugs[N];
        };
        return Table{{client_record(d[I], const_cast<MechDef *>(&d[I]), &Fwd<I>::client_new,
                                    &Fwd<I>::client_step, &Fwd<I>::client_dispose,
                                    &Fwd<I>::client_free)...}};
    }
};

}  // namespace mech

// The records and both entry points of a plug-in whose mechanisms are the
// module behind LAZY (a mech::LazyMech over DEFS); FAMILY names the plug-in
// in a version mismatch.
#define VELKOR_LAZY_MECH_PLUGIN(LAZY, DEFS, FAMILY)                                               \
    namespace {                                                                                   \
    constexpr size_t kLazyCount_ = sizeof(DEFS) / sizeof((DEFS)[0]);                              \
    using LazyTables_ = mech::LazyTables<LAZY, kLazyCount_>;                                      \
    constinit auto g_lazy_server_ =                                                               \
        LazyTables_::make_server(DEFS, std::make_index_sequence<kLazyCount_>{});                  \
    constinit auto g_lazy_client_ =                                                               \
        LazyTables_::make_client(DEFS, std::make_index_sequence<kLazyCount_>{});                  \
    }                                                                                             \
    extern "C" VELKOR_PLUGIN_EXPORT int sasl_server_plug_init(                                    \
        const sasl_utils_t *utils, int max_version, int *out_version,                             \
        sasl_server_plug_t **pluglist, int *plugcount) noexcept {                                 \
        int r = mech::hand_out(utils, max_version, SASL_SERVER_PLUG_VERSION, FAMILY, out_version, \
                               pluglist, g_lazy_server_.plugs, plugcount,                         \
                               static_cast<int>(kLazyCount_));                                    \
        if (r == SASL_OK) (LAZY).set_server_utils(utils);                                         \
        return r;                                                                                 \
    }                                                                                             \
    extern "C" VELKOR_PLUGIN_EXPORT int sasl_client_plug_init(                                    \
        const sasl_utils_t *utils, int max_version, int *out_version,                             \
        sasl_client_plug_t **pluglist, int *plugcount) noexcept {                                 \
        int r = mech::hand_out(utils, max_version, SASL_CLIENT_PLUG_VERSION, FAMILY, out_version, \
                               pluglist, g_lazy_client_.plugs, plugcount,                         \
                               static_cast<int>(kLazyCount_));                                    \
        if (r == SASL_OK) (LAZY).set_client_utils(utils);                                         \
        return r;                                                                                 \
    }
