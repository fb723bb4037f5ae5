/* SPDX-License-Identifier: MIT */
// scram_mechs.h -- the SCRAM mechanisms as the registry sees them, shared
// by the plug-in file (which registers them) and the "scram" module (which
// runs them), so the two cannot disagree.
#pragma once

#include <velkor/saslplug.h>

#include "common/lazy_mech.h"

namespace scram {

constexpr unsigned kSecurity = SASL_SEC_NOPLAINTEXT | SASL_SEC_NOANONYMOUS | SASL_SEC_MUTUAL_AUTH;
constexpr unsigned kFeatures = SASL_FEAT_CLIENT_FIRST | SASL_FEAT_AUTHZID;
constexpr unsigned kPlusFeatures = kFeatures | SASL_FEAT_CHANNEL_BINDING;

// The connection's channel binding, or nullptr.
inline const sasl_channel_binding_t *channel_binding(const sasl_utils_t *utils) noexcept {
    const void *v = nullptr;
    if (!utils || !utils->getprop ||
        utils->getprop(utils->conn, SASL_CHANNEL_BINDING, &v) != SASL_OK)
        return nullptr;
    return static_cast<const sasl_channel_binding_t *>(v);
}

// The -PLUS forms are offered only on connections that carry binding data
// (answered without the module).
inline int plus_avail(void *, sasl_server_params_t *sparams, void **) noexcept {
    if (!sparams) return SASL_BADPARAM;
    return channel_binding(sparams->utils) ? SASL_OK : SASL_NOMECH;
}

// The registry lists the last first, so the strongest hash and its -PLUS
// form come first.  Only the plain forms set secrets: a -PLUS form uses
// the same keys.
constexpr mech::MechDef kMechs[] = {
    {"SCRAM-SHA-1", 0, kSecurity, kFeatures, kFeatures, nullptr, true, mech::MechAvail::None,
     nullptr},
    {"SCRAM-SHA-1-PLUS", 0, kSecurity, kPlusFeatures, kPlusFeatures, nullptr, false,
     mech::MechAvail::Local, plus_avail},
    {"SCRAM-SHA-256", 0, kSecurity, kFeatures, kFeatures, nullptr, true, mech::MechAvail::None,
     nullptr},
    {"SCRAM-SHA-256-PLUS", 0, kSecurity, kPlusFeatures, kPlusFeatures, nullptr, false,
     mech::MechAvail::Local, plus_avail},
    {"SCRAM-SHA-512", 0, kSecurity, kFeatures, kFeatures, nullptr, true, mech::MechAvail::None,
     nullptr},
    {"SCRAM-SHA-512-PLUS", 0, kSecurity, kPlusFeatures, kPlusFeatures, nullptr, false,
     mech::MechAvail::Local, plus_avail},
};
constexpr int kMechCount = sizeof kMechs / sizeof kMechs[0];

// The modules (in the plug-in directory's "modules"): the mechanisms with
// libcrypto, and SASLprep's Unicode part with libidn and ICU.
constexpr char kModule[] = "scram.so";
constexpr char kPrepModule[] = "scram-prep.so";
#define VELKOR_SCRAM_PREP_ENTRY "velkor_scram_prep"

}  // namespace scram
