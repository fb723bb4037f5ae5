// SPDX-License-Identifier: MIT
#include "tool_hash.h"

#include <cstring>

#include "tool_common.h"

namespace tools {

namespace {

const sasl_utils_t *g_lookup_utils = nullptr;

const char *lookup(void *, const char *name) {
    const char *value = nullptr;
    unsigned len = 0;
    if (!g_lookup_utils->getopt || g_lookup_utils->getopt(g_lookup_utils->getopt_context, nullptr,
                                                          name, &value, &len) != SASL_OK)
        return nullptr;
    return value;
}

}  // namespace

bool use_hashes(const sasl_utils_t *utils, velkor::pwhash::Config *config, const char **why) {
    g_lookup_utils = utils;
    bool enabled = false;
    if (!velkor::pwhash::read_config(&lookup, nullptr, config, &enabled, why)) return false;
    if (!enabled) password_hash = "argon2id";
    return true;
}

bool read_import(const char *text, unsigned len, Import *out, const char **why) {
    bool recognised = false;
    if (velkor::pwhash::scram_record(text, len, out->value, &out->mech, &recognised, why)) {
        out->scram = true;
        return true;
    }
    if (recognised) return false;
    const velkor::pwhash::Verdict v = velkor::pwhash::check_form(heap(), text, len);
    if (v != velkor::pwhash::Verdict::kMatch) {
        *why = v == velkor::pwhash::Verdict::kUnknownScheme
                   ? "not a {SCHEME} string of a known scheme (ARGON2ID, ARGON2I, CRYPT, "
                     "BLF-CRYPT, SHA512-CRYPT, SHA256-CRYPT, YESCRYPT, PLAIN, SCRAM-SHA-1, "
                     "SCRAM-SHA-256)"
                   : "the hash is malformed or truncated";
        return false;
    }
    if (!out->value.assign(text, len)) {
        *why = "out of memory";
        return false;
    }
    return true;
}

}  // namespace tools
