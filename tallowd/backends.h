/* SPDX-License-Identifier: MIT */
// backends.h -- the password checks: PAM and the shadow password database.
#pragma once

#include "options.h"

namespace tallowd {

enum class Verdict {
    ok,
    refused,
    unknown_user,
    expired,
    locked,
    password_expired,
    bad_request,
    error
};

// The reason text sent after "NO" and logged.
const char *verdict_text(Verdict v);

// user, password and service are NUL-terminated and never empty.
Verdict pam_check(const Options &options, const char *user, const char *password,
                  const char *service);
Verdict shadow_check(const Options &options, const char *user, const char *password);

// A PAM service name that is safe as a file name below the PAM
// configuration directory: letters, digits, '.', '_', '-', not starting
// with '.', at most 64 bytes.
bool valid_service_name(const char *service);

}  // namespace tallowd
