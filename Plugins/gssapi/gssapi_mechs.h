/* SPDX-License-Identifier: MIT */
// gssapi_mechs.h -- GSSAPI and GS2-KRB5 as the registry sees them, shared
// by the plug-in file (which registers them) and the "gssapi" module (which
// runs them on the Kerberos GSS-API library), so the two cannot disagree.
#pragma once

#include <velkor/saslplug.h>

#include "common/lazy_mech.h"

namespace gssapi {

constexpr sasl_ssf_t kIntegSsf = 1, kConfSsf = 56;
constexpr unsigned kSecFlags =
    SASL_SEC_NOPLAINTEXT | SASL_SEC_NOACTIVE | SASL_SEC_NOANONYMOUS | SASL_SEC_MUTUAL_AUTH;
constexpr unsigned kServerFeatures = SASL_FEAT_CLIENT_FIRST | SASL_FEAT_AUTHZID;
constexpr unsigned kClientFeatures =
    SASL_FEAT_NEEDSERVERFQDN | SASL_FEAT_CLIENT_FIRST | SASL_FEAT_AUTHZID;
// The ticket cache is the credential: no name or password callback is needed.
inline constexpr unsigned long kNoPrompts[] = {SASL_CB_LIST_END};

// Whether the server can offer them depends on the service's key, which
// only the GSS-API library can tell: the module answers.
constexpr mech::MechDef kMechs[] = {
    {"GSSAPI", kConfSsf, kSecFlags, kServerFeatures, kClientFeatures, kNoPrompts, false,
     mech::MechAvail::Module, nullptr},
    {"GS2-KRB5", 0, kSecFlags, kServerFeatures, kClientFeatures, kNoPrompts, false,
     mech::MechAvail::Module, nullptr},
};
constexpr int kMechCount = sizeof kMechs / sizeof kMechs[0];

// The module (in the plug-in directory's "modules").
constexpr char kModule[] = "gssapi.so";

}  // namespace gssapi
