// SPDX-License-Identifier: MIT
// oauth_plugin.cpp -- the OAUTH plug-in file: the records of OAUTHBEARER
// and XOAUTH2 and calls that open the "oauth" module (libcrypto) on first
// use (common/lazy_mech.h).
#include <velkor/saslplug.h>

#include "common/lazy_mech.h"
#include "common/mech_util.h"
#include "oauth/oauth_mechs.h"

namespace {

mech::LazyMech g_lazy{oauth::kModule, "OAUTHBEARER", oauth::kMechs};

}  // namespace

VELKOR_PLUGIN_OPTIONS("oauth_key_file", "oauth_issuer", "oauth_audience", "oauth_clock_skew",
                      "oauth_user_claim", "oauth_scope", "oauth_openid_configuration")

VELKOR_LAZY_MECH_PLUGIN(g_lazy, oauth::kMechs, "OAUTHBEARER")
