/* SPDX-License-Identifier: MIT */
// oauth_mechs.h -- OAUTHBEARER and XOAUTH2 as the registry sees them,
// shared by the plug-in file (which registers them) and the "oauth" module
// (which runs them, with libcrypto), so the two cannot disagree.
#pragma once

#include <velkor/saslplug.h>

#include "common/lazy_mech.h"

namespace oauth {

// Offered only where tokens can be checked: with the application's
// callback or a key file (answered without the module).
inline int server_avail(void *glob_context, sasl_server_params_t *sparams,
                        void **conn_context) noexcept {
    if (!sparams || !glob_context) return SASL_BADPARAM;
    if (conn_context) *conn_context = nullptr;
    const sasl_utils_t *utils = sparams->utils;
    const auto *mech = static_cast<const mech::MechDef *>(glob_context);
    sasl_callback_ft proc = nullptr;
    void *cbctx = nullptr;
    if (utils->getcallback(utils->conn, SASL_CB_OAUTH_VALIDATE, &proc, &cbctx) == SASL_OK && proc)
        return SASL_OK;
    const char *v = nullptr;
    unsigned len = 0;
    if (utils->getopt &&
        utils->getopt(utils->getopt_context, mech->name, "oauth_key_file", &v, &len) == SASL_OK &&
        v && *v)
        return SASL_OK;
    utils->seterror(utils->conn, SASL_NOLOG,
                    "%s: neither \"oauth_key_file\" nor a SASL_CB_OAUTH_VALIDATE "
                    "callback is set",
                    mech->name);
    return SASL_NOMECH;
}

constexpr unsigned kSecurity = SASL_SEC_NOANONYMOUS | SASL_SEC_PASS_CREDENTIALS;
constexpr mech::MechDef kMechs[] = {
    {"OAUTHBEARER", 0, kSecurity, SASL_FEAT_CLIENT_FIRST | SASL_FEAT_AUTHZID,
     SASL_FEAT_CLIENT_FIRST | SASL_FEAT_AUTHZID, nullptr, false, mech::MechAvail::Local,
     server_avail},
    {"XOAUTH2", 0, kSecurity, SASL_FEAT_CLIENT_FIRST | SASL_FEAT_AUTHZID, SASL_FEAT_CLIENT_FIRST,
     nullptr, false, mech::MechAvail::Local, server_avail},
};
constexpr int kMechCount = sizeof kMechs / sizeof kMechs[0];

// The module (in the plug-in directory's "modules").
constexpr char kModule[] = "oauth.so";

}  // namespace oauth
