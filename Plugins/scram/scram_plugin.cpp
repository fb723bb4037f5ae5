// SPDX-License-Identifier: MIT
// scram_plugin.cpp -- the SCRAM plug-in file: the mechanism records and
// calls that open the "scram" module on first use (common/lazy_mech.h).
// It links none of libcrypto, libidn or ICU.
#include <cstring>

#include <velkor/saslplug.h>

#include "common/lazy_mech.h"
#include "common/mech_util.h"
#include "common/plugin_module.h"
#include "scram/scram_mechs.h"

namespace {

// The Unicode module, lent to the SCRAM module: opened beside this file.
mech::LazyModule g_prep{scram::kPrepModule, VELKOR_SCRAM_PREP_ENTRY};

void *prep_loader(const char *name, bool *attempted, const char **error) noexcept {
    *attempted = false;
    // cmp-ok: module names
    if (!name || std::strcmp(name, scram::kPrepModule) != 0) {
        *error = "no such module";
        return nullptr;
    }
    void *entry = g_prep.get(attempted);
    if (!entry) *error = g_prep.error();
    return entry;
}

mech::LazyMech g_lazy{scram::kModule, "SCRAM", scram::kMechs, prep_loader};
using Tables = mech::LazyTables<g_lazy, scram::kMechCount>;
constinit auto g_server =
    Tables::make_server(scram::kMechs, std::make_index_sequence<scram::kMechCount>{});
constinit auto g_client =
    Tables::make_client(scram::kMechs, std::make_index_sequence<scram::kMechCount>{});

}  // namespace

VELKOR_PLUGIN_OPTIONS("scram_iteration_counter", "sasldb_path")

extern "C" {

VELKOR_PLUGIN_EXPORT int sasl_server_plug_init(const sasl_utils_t *utils, int max_version,
                                               int *out_version, sasl_server_plug_t **pluglist,
                                               int *plugcount) noexcept {
    return mech::lazy_server_init(g_lazy, utils, max_version, out_version, pluglist, g_server.plugs,
                                  plugcount, scram::kMechCount, "SCRAM");
}

VELKOR_PLUGIN_EXPORT int sasl_client_plug_init(const sasl_utils_t *utils, int max_version,
                                               int *out_version, sasl_client_plug_t **pluglist,
                                               int *plugcount) noexcept {
    return mech::lazy_client_init(g_lazy, utils, max_version, out_version, pluglist, g_client.plugs,
                                  plugcount, scram::kMechCount, "SCRAM");
}
}
