/* SPDX-License-Identifier: MIT */
// secret_names.h -- the property names under which passwords and
// mechanism secrets are kept, named once for the library, the plug-ins,
// the user-database layer and the tools.  Macros, so that the names join
// other literals (a "*" request prefix, a mechanism's name).
#pragma once

// A user's plaintext password.
#define VELKOR_PASSWORD_PROPERTY "userPassword"
// A user's password as one "{SCHEME}data" hash (password_hash.h).
#define VELKOR_PASSWORD_HASH_PROPERTY "userPasswordHash"
// The secret mechanism mech (a string literal) keeps for a user.
#define VELKOR_SECRET_PREFIX "kelsaslsecret"
#define VELKOR_MECH_SECRET_PROPERTY(mech) VELKOR_SECRET_PREFIX mech
// The same names as an authoritative store request.
#define VELKOR_AUTHORITATIVE(name) "*" name
