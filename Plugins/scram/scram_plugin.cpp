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

}  // namespace

VELKOR_PLUGIN_OPTIONS("scram_iteration_counter", "sasldb_path")

VELKOR_LAZY_MECH_PLUGIN(g_lazy, scram::kMechs, "SCRAM")
