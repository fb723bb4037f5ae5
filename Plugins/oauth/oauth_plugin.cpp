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
using Tables = mech::LazyTables<g_lazy, oauth::kMechCount>;
constinit auto g_server =
    Tables::make_server(oauth::kMechs, std::make_index_sequence<oauth::kMechCount>{});
constinit auto g_client =
    Tables::make_client(oauth::kMechs, std::make_index_sequence<oauth::kMechCount>{});

}  // namespace

VELKOR_PLUGIN_OPTIONS("oauth_key_file", "oauth_issuer", "oauth_audience", "oauth_clock_skew",
                      "oauth_user_claim", "oauth_scope", "oauth_openid_configuration")

extern "C" VELKOR_PLUGIN_EXPORT int sasl_server_plug_init(const sasl_utils_t *utils,
                                                          int max_version, int *out_version,
                                                          sasl_server_plug_t **pluglist,
                                                          int *plugcount) noexcept {
    return mech::lazy_server_init(g_lazy, utils, max_version, out_version, pluglist, g_server.plugs,
                                  plugcount, oauth::kMechCount, "OAUTHBEARER");
}

extern "C" VELKOR_PLUGIN_EXPORT int sasl_client_plug_init(const sasl_utils_t *utils,
                                                          int max_version, int *out_version,
                                                          sasl_client_plug_t **pluglist,
                                                          int *plugcount) noexcept {
    return mech::lazy_client_init(g_lazy, utils, max_version, out_version, pluglist, g_client.plugs,
                                  plugcount, oauth::kMechCount, "OAUTHBEARER");
}
