/* SPDX-License-Identifier: MIT */
// scram_prep_entry.h -- the entry record of the "scram-prep" module.
#pragma once

#include "common/lazy_mech.h"
#include "scram/scram_core.h"

namespace scram {

struct PrepEntry {
    int (*prepare_unicode)(const char *in, unsigned len, bool stored, Buf &out, Why *why) noexcept;
};

// The "scram" module's attach call (scram_prep_lazy.cpp): how to reach the
// plug-in's "scram-prep" module.
void attach_host(mech::MechHostLoader loader) noexcept;

}  // namespace scram
