// SPDX-License-Identifier: MIT
// scram_prep_module.cpp -- the "scram-prep" module: SASLprep's Unicode part
// (scram_prep.cpp, libidn and ICU) behind one entry symbol.
#include "scram/scram_core.h"
#include "scram/scram_prep_entry.h"

#include "common/mech_util.h"

extern "C" VELKOR_PLUGIN_EXPORT const scram::PrepEntry velkor_scram_prep = {
    &scram::prepare_unicode};
