// SPDX-License-Identifier: MIT
// scram_prep_lazy.cpp -- prepare_unicode in the "scram" module: the work of
// the "scram-prep" module, which the plug-in opens for it on the first
// name or password that is not printable ASCII, so that libidn and ICU stay
// unmapped in a process that never meets one.
#include <atomic>

#include <velkor/saslplug.h>

#include "common/lazy_mech.h"
#include "scram/scram_core.h"
#include "scram/scram_mechs.h"
#include "scram/scram_prep_entry.h"

namespace scram {
namespace {

std::atomic<mech::MechHostLoader> g_loader{nullptr};

}  // namespace

// The module's attach call: how to reach the plug-in's other modules.
void attach_host(mech::MechHostLoader loader) noexcept {
    g_loader.store(loader, std::memory_order_release);
}

int prepare_unicode(const char *in, unsigned len, bool stored, Buf &out, Why *why) noexcept {
    mech::MechHostLoader loader = g_loader.load(std::memory_order_acquire);
    bool attempted = false;
    const char *error = "the plug-in lends no modules";
    const auto *entry =
        loader ? static_cast<const PrepEntry *>(loader(kPrepModule, &attempted, &error)) : nullptr;
    if (!entry) {
        const sasl_utils_t *utils = out.utils();
        if (attempted && utils && utils->log)
            utils->log(utils->conn, SASL_LOG_ERR, "SCRAM: %s", error);
        if (why)
            *why =
                "SASLprep of text beyond printable ASCII is not available (its module "
                "cannot be loaded)";
        return SASL_FAIL;
    }
    return entry->prepare_unicode(in, len, stored, out, why);
}

}  // namespace scram
