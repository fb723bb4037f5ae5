// SPDX-License-Identifier: MIT
// auxstore.cpp -- the registry of writable property stores (the optional
// entry point "sasl_auxprop_store_init") and the write that
// sasl_setprop(SASL_AUXPROP_STORE) hands to the stores "auxprop_plugin" names,
// and the batches of writes (SASL_AUXPROP_BATCH) around them.
#include <strings.h>

#include <cstring>

#include "internal/conn.h"
#include "internal/report.h"
#include "internal/callbacks.h"
#include "internal/stores.h"
#include "internal/plugin_list.h"

namespace {

// The interface version each record was made for: its later fields exist
// only from that version on.
struct StoreFields {
    int version;
};

velkor::PluginList<sasl_auxprop_store_plug_t, StoreFields> g_stores;

constexpr const char kModule[] = "auxprop";

}  // namespace

int velkor::auxprop_store_add(const char *plugname, sasl_auxprop_store_init_t *init) noexcept {
    if (!init) return SASL_BADPARAM;
    int out_version = 0;
    sasl_auxprop_store_plug_t *plug = nullptr;
    int r = init(g_lib.global_utils, SASL_AUXPROP_STORE_VERSION, &out_version, &plug, plugname);
    if (r != SASL_OK) {
        _sasl_log(nullptr, SASL_LOG_ERR, "auxprop store init error %i for %s", r,
                  plugname ? plugname : "?");
        return r;
    }
    // A record of a later interface than the one offered is not understood.
    if (!plug || !plug->store || !plug->name || out_version < 1 ||
        out_version > SASL_AUXPROP_STORE_VERSION) {
        if (plug && plug->store_free) plug->store_free(plug->glob_context, g_lib.global_utils);
        return SASL_BADPROT;
    }
    auto *entry = g_stores.push(plug);
    if (!entry) {
        if (plug->store_free) plug->store_free(plug->glob_context, g_lib.global_utils);
        return SASL_NOMEM;
    }
    entry->version = out_version;
    return SASL_OK;
}

void velkor::auxprop_store_free() noexcept {
    g_stores.clear([](auto &entry) noexcept {
        if (entry.plug->store_free)
            entry.plug->store_free(entry.plug->glob_context, g_lib.global_utils);
    });
}

namespace {

// The stores "auxprop_plugin" names, in the order named, each handed to
// fn(plug, result so far) (with batch, only those that can batch); without
// the option no store is the configured one and the caller keeps its own
// default.  SASL_NOMECH when none was handed over.  need: the interface
// version the stores handed over must have (2: batches, 3: throttling
// counters).
template <typename Fn>
int for_named_stores(sasl_conn_t *conn, const sasl_utils_t *utils, Fn fn, bool batch = false,
                     int need = 1) noexcept {
    const char *option = nullptr;
    unsigned optlen = 0;
    if (!utils->getopt ||
        utils->getopt(utils->getopt_context, nullptr, "auxprop_plugin", &option, &optlen) !=
            SASL_OK ||
        !option)
        return SASL_NOMECH;
    int result = SASL_NOMECH;
    bool copied = velkor::for_each_word(option, [&](const char *word) noexcept {
        for (const auto *entry = g_stores.head(); entry; entry = entry->next) {
            const sasl_auxprop_store_plug_t *plug = entry->plug;
            if (batch && (entry->version < 2 || !plug->store_batch)) continue;
            if (need >= 3 && (entry->version < 3 || !plug->store_throttle)) continue;
            if (strcasecmp(plug->name, word) == 0) result = fn(plug, result);
        }
    });
    return copied ? result : MEMERROR(conn, kModule);
}

const sasl_utils_t *server_utils(sasl_conn_t *conn) noexcept {
    const sasl_server_params_t *sparams = velkor::server_params(conn);
    return sparams ? sparams->utils : nullptr;
}

}  // namespace

int velkor::auxprop_store(sasl_conn_t *conn, const void *value) noexcept {
    const sasl_utils_t *utils = server_utils(conn);
    const auto *rec = static_cast<const sasl_auxprop_record_t *>(value);
    if (!utils || !rec || !rec->user || !rec->realm || !rec->property)
        return PARAMERROR(conn, kModule);
    return for_named_stores(conn, utils,
                            [&](const sasl_auxprop_store_plug_t *plug, int result) noexcept {
                                int r = plug->store(plug->glob_context, utils, rec);
                                // Every named store is written; a failure outweighs success, and
                                // success outweighs a missing record.
                                if (result == SASL_NOMECH || (r != SASL_OK && r != SASL_NOUSER) ||
                                    (r == SASL_OK && result == SASL_NOUSER))
                                    return r;
                                return result;
                            });
}

int velkor::auxprop_batch(sasl_conn_t *conn, const void *value) noexcept {
    const sasl_utils_t *utils = server_utils(conn);
    const int *op = static_cast<const int *>(value);
    if (!utils || !op || *op < SASL_BATCH_BEGIN || *op > SASL_BATCH_ABORT)
        return PARAMERROR(conn, kModule);
    int r = for_named_stores(
        conn, utils,
        [&](const sasl_auxprop_store_plug_t *plug, int result) noexcept {
            int told = plug->store_batch(plug->glob_context, utils, *op);
            // Every store that batches is told; the first failure is the answer.
            return result == SASL_NOMECH || result == SASL_OK ? told : result;
        },
        true);
    if (*op == SASL_BATCH_BEGIN && r == SASL_OK)
        conn->store_batch_open = true;
    else if (*op != SASL_BATCH_BEGIN)
        conn->store_batch_open = false;
    return r;
}

int velkor::auxprop_throttle(sasl_conn_t *conn, int op, const char *key, long long when,
                             long long *count, long long *latest) noexcept {
    const sasl_utils_t *utils = server_utils(conn);
    if (!utils) return SASL_BADPARAM;
    return for_named_stores(
        conn, utils,
        [&](const sasl_auxprop_store_plug_t *plug, int result) noexcept {
            // The first store that keeps counters answers.
            if (result != SASL_NOMECH) return result;
            return plug->store_throttle(plug->glob_context, utils, op, key, when, count, latest);
        },
        false, 3);
}

extern "C" int sasl_auxprop_list(sasl_conn_t *conn, sasl_auxprop_list_t *proc,
                                 void *context) noexcept {
    if (!conn) return SASL_BADPARAM;
    const sasl_utils_t *utils = server_utils(conn);
    if (!utils || !proc) return PARAMERROR(conn, kModule);
    int r = for_named_stores(
        conn, utils, [&](const sasl_auxprop_store_plug_t *plug, int result) noexcept {
            // The first failure or stop ends the walk of the later stores too.
            if (!plug->store_list || (result != SASL_OK && result != SASL_NOMECH)) return result;
            return plug->store_list(plug->glob_context, utils, proc, context);
        });
    if (r < 0 && r != SASL_NOMECH) conn->error_code = r;
    return r;
}
