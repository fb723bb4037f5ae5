// SPDX-License-Identifier: MIT
#include "tool_hash.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "scram/scram_core.h"
#include "secrets/secret_names.h"
#include "secrets/secrets.h"
#include "tool_common.h"

namespace tools {

namespace {

// The table that lookup() asks for options. use_hashes() sets it before it passes lookup to
// read_config(), and lookup dereferences it without a test, so it must not be null by then.
const sasl_utils_t *g_lookup_utils = nullptr;

// Adapts the library's getopt to the callback that read_config() takes. A table without getopt and
// a lookup that fails both give NULL, so the caller sees one "not set" answer for either; the
// length is dropped.
const char *lookup(void *, const char *name) {
    const char *value = nullptr;
    unsigned len = 0;
    if (!g_lookup_utils->getopt || g_lookup_utils->getopt(g_lookup_utils->getopt_context, nullptr,
                                                          name, &value, &len) != SASL_OK)
        return nullptr;
    return value;
}

// Whether a SCRAM record "<iter>:<salt>$<StoredKey>:<ServerKey>" holds the
// keys of the empty password: derived again from its salt and count and
// compared in constant time.  false, with *why, when it cannot be checked.
bool empty_password_keys(const sasl_utils_t *utils, const scram::Hash &h, const Import &rec,
                         bool *empty, const char **why) {
    scram::Secret secret;
    scram::Keys keys;
    scram::Why detail = nullptr;
    bool ok = scram::parse_secret(utils, h, rec.value.data(), rec.value.size(), &secret, &detail) ==
                  SASL_OK &&
              scram::derive_keys(h, "", 0, secret.salt, secret.saltlen, secret.iterations, &keys);
    if (ok) {
        // Both comparisons are finished before the non-short-circuiting | joins them, so the time
        // taken does not depend on which key matched. One matching key is enough to call the
        // record empty.
        const bool stored = scram::same_bytes(keys.stored, secret.keys.stored, h.len);
        const bool server = scram::same_bytes(keys.server, secret.keys.server, h.len);
        *empty = stored | server;
    } else {
        *why = detail ? detail : "the SCRAM record cannot be checked";
    }
    // Reached on failure too, since a parse or derivation that stopped half way may already have
    // put key material in either block.
    keys.wipe();
    secret.wipe();
    return ok;
}

// Standard input up to its end (at most kMaxInput bytes) into *out.
constexpr size_t kMaxInput = 65536;
bool read_all(velkor::SecretBlock *out, size_t *len, const char **why) {
    velkor::SecretBlock buf(heap());
    // One byte more than the limit: input of exactly 65536 bytes is accepted, and a 65537th byte
    // is noticed and refused instead of being cut off.
    if (!buf.allocate(kMaxInput + 1)) {
        *why = "out of memory";
        return false;
    }
    size_t n = 0;
    for (;;) {
        ssize_t r = read(STDIN_FILENO, buf.data() + n, kMaxInput + 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            *why = "cannot read standard input";
            return false;
        }
        if (r == 0) break;
        n += static_cast<size_t>(r);
        if (n > kMaxInput) {
            *why = "standard input is longer than 65536 bytes";
            return false;
        }
    }
    *out = std::move(buf);
    *len = n;
    return true;
}

}  // namespace

const char *const kImportScram[2] = {"SCRAM-SHA-1", "SCRAM-SHA-256"};
const char *const kScramMechs[3] = {"SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"};
const char *const kReplacedSecrets[4] = {
    VELKOR_PASSWORD_PROPERTY, VELKOR_MECH_SECRET_PROPERTY("CRAM-MD5"),
    VELKOR_MECH_SECRET_PROPERTY("DIGEST-MD5"), VELKOR_MECH_SECRET_PROPERTY("PLAIN")};

bool read_imports(const sasl_utils_t *utils, ImportSet *out, const char **why) {
    velkor::SecretBlock input;
    size_t len = 0;
    if (!read_all(&input, &len, why)) return false;
    const char *p = reinterpret_cast<const char *>(input.data());
    const char *const end = p + len;
    bool any = false;
    while (p < end) {
        const char *nl =
            static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *line_end = nl ? nl : end;
        const char *next = nl ? nl + 1 : end;
        // A line ending in "\r\n" loses the '\r' as well, so "{X}abc\r\n" gives n = 6 and a line
        // holding only "\r\n" counts as blank.
        if (line_end > p && line_end[-1] == '\r') --line_end;
        const auto n = static_cast<unsigned>(line_end - p);
        if (n == 0) {
            p = next;
            continue;
        }
        Import one;
        if (!read_import(p, n, &one, why)) return false;
        // Assume a password hash until one.scram says otherwise. *why is filled in ahead of the
        // duplicate test below and has a meaning only when false is returned.
        Import *slot = &out->hash;
        bool *given = &out->has_hash;
        *why = "more than one password hash";
        if (one.scram) {
            // The index follows kImportScram, and whatever is not SCRAM-SHA-1 is taken as
            // SCRAM-SHA-256. A third importable mechanism would need a change here as well as in
            // the arrays.
            const int i = std::strcmp(one.mech, kImportScram[0]) == 0 ? 0 : 1;
            slot = &out->scram[i];
            given = &out->has_scram[i];
            bool empty = false;
            if (!empty_password_keys(utils, i == 0 ? scram::kSha1 : scram::kSha256, one, &empty,
                                     why))
                return false;
            if (empty) {
                *why = "the SCRAM secret is made from the empty password, which never logs in";
                return false;
            }
            *why = "more than one record for the same SCRAM mechanism";
        }
        // A second line for the same slot is refused even if it is identical. By then *out may
        // hold earlier lines, so on false the caller must not store any of it.
        if (*given) return false;
        *given = true;
        slot->scram = one.scram;
        slot->mech = one.mech;
        if (!slot->value.assign(one.value.data(), one.value.size())) {
            *why = "out of memory";
            return false;
        }
        any = true;
        p = next;
    }
    if (!any) {
        *why = "no hash on standard input";
        return false;
    }
    return true;
}

bool use_hashes(const sasl_utils_t *utils, velkor::pwhash::Config *config, const char **why) {
    g_lookup_utils = utils;
    bool enabled = false;
    // password_hash is changed only after the configuration was read without error and named no
    // scheme; a configured scheme is left to answer for itself.
    if (!velkor::pwhash::read_config(&lookup, nullptr, config, &enabled, why)) return false;
    if (!enabled) password_hash = "argon2id";
    return true;
}

// SCRAM records are tried first, and scram_record() fills out->value itself; other hashes are
// stored as the whole text, scheme prefix included.
bool read_import(const char *text, unsigned len, Import *out, const char **why) {
    bool recognised = false;
    if (velkor::pwhash::scram_record(text, len, out->value, &out->mech, &recognised, why)) {
        out->scram = true;
        return true;
    }
    // recognised separates a faulty SCRAM record, for which the reason from scram_record() stands,
    // from text of another kind, which goes on to check_form().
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
