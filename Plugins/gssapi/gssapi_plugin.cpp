// SPDX-License-Identifier: MIT
// gssapi_plugin.cpp -- the GSSAPI plug-in file: the records of GSSAPI and
// GS2-KRB5 and calls that open the "gssapi" module (the Kerberos GSS-API
// library) on first use (common/lazy_mech.h).
#include <velkor/saslplug.h>

#include "common/lazy_mech.h"
#include "common/mech_util.h"
#include "gssapi/gssapi_mechs.h"

namespace {

mech::LazyMech g_lazy{gssapi::kModule, "GSSAPI", gssapi::kMechs};

}  // namespace

// Whether the client has Kerberos credentials: the module answers.
extern "C" VELKOR_PLUGIN_EXPORT int velkor_client_mech_avail(
    const char *mech_name, sasl_client_params_t *cparams) noexcept {
    if (!cparams || !cparams->utils) return SASL_BADPARAM;
    const mech::MechModuleEntry *e = g_lazy.entry(cparams->utils, mech_name);
    if (!e) return mech::LazyMech::kUnavailable;
    return e->client_avail ? e->client_avail(mech_name, cparams) : SASL_OK;
}

VELKOR_PLUGIN_OPTIONS("gssapi_keytab", "gssapi_keep_realm")

VELKOR_LAZY_MECH_PLUGIN(g_lazy, gssapi::kMechs, "GSSAPI")
