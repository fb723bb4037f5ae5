// SPDX-License-Identifier: MIT
// password_hash_fuzz.cpp -- the "{SCHEME}data" reader on arbitrary bytes:
// the scheme split, the form check of Argon2 and PLAIN strings (no
// memory-hard work is done on fuzz input, so crypt strings are only
// judged, never hashed), the weaker-than judgement, PLAIN's comparison,
// and the import of Dovecot SCRAM strings, whose every accepted record
// the SCRAM mechanism must read back for the same hash.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "secrets/password_hash.h"
#include "scram/scram_core.h"

namespace {

namespace pwhash = velkor::pwhash;

const sasl_utils_t g_utils = fuzz::plain_utils();
const velkor::Allocator kHeap{std::malloc, std::free};

bool is_argon2(pwhash::Scheme s) {
    return s == pwhash::Scheme::kArgon2id || s == pwhash::Scheme::kArgon2i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const char *text = reinterpret_cast<const char *>(data);

    pwhash::Parsed p{};
    const bool parsed = pwhash::parse(text, size, &p);
    if (parsed) FUZZ_CHECK(p.data > text && p.data + p.len == text + size);

    if (parsed && (is_argon2(p.scheme) || p.scheme == pwhash::Scheme::kPlain)) {
        const pwhash::Verdict v = pwhash::check_form(kHeap, text, size);
        FUZZ_CHECK(v == pwhash::Verdict::kMatch || v == pwhash::Verdict::kMalformed);
    }
    // PLAIN: a match is exactly the same bytes.
    if (parsed && p.scheme == pwhash::Scheme::kPlain && !std::memchr(p.data, '\0', p.len)) {
        char guess[64];
        const size_t n = p.len < sizeof guess - 1 ? p.len : sizeof guess - 1;
        std::memcpy(guess, p.data, n);
        guess[n] = '\0';
        const pwhash::Verdict v = pwhash::verify(kHeap, text, size, guess, n);
        FUZZ_CHECK((v == pwhash::Verdict::kMatch) == (n == p.len && p.len > 0));
    }
    (void)pwhash::weaker_than(text, size, pwhash::Config{});

    velkor::GrowBuf out(kHeap);
    const char *mech = nullptr;
    const char *why = nullptr;
    bool recognised = false;
    if (pwhash::scram_record(text, size, out, &mech, &recognised, &why)) {
        FUZZ_CHECK(recognised && mech);
        const scram::Hash &h =
            std::strcmp(mech, "SCRAM-SHA-1") == 0 ? scram::kSha1 : scram::kSha256;
        scram::Secret secret;
        scram::Why reason = nullptr;
        FUZZ_CHECK(scram::parse_secret(&g_utils, h, out.data(), out.size(), &secret, &reason) ==
                   SASL_OK);
        secret.wipe();
    } else if (recognised) {
        FUZZ_CHECK(why && *why);
    }
    return 0;
}
