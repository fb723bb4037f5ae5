// SPDX-License-Identifier: MIT
// scram_prep.cpp -- the Unicode part of SASLprep: libidn's profile tables
// and ICU's NFKC.  Linked directly into the tools and tests, and into the
// SCRAM plug-in's "scram-prep" module, which the SCRAM module opens on the
// first name or password that is not printable ASCII.
#include "scram_core.h"
#include "secrets/secrets.h"

#include <cstdint>
#include <cstring>

#include <stringprep.h>
#include <unicode/unorm2.h>

namespace scram {

namespace {

void wipe(void *p, unsigned n) noexcept { velkor::secure_wipe(p, n); }

int fail(Why *why, const char *text) noexcept {
    if (why) *why = text;
    return SASL_BADPROT;
}

}  // namespace

namespace {

// The preparation works on code points in buffers of its own, obtained
// through the utilities table and wiped before release (Buf does both), so
// no copy of a password outlives it in freed memory.  libidn supplies the
// profile's tables and applies them in place; the normalisation, which
// libidn would do in memory of its own, is done by ICU into a buffer of ours.

// libidn's profile, split at its normalisation step.
constexpr size_t kMaxProfileSteps = 64;
struct SplitProfile {
    Stringprep_profile before[kMaxProfileSteps];  // mapping
    Stringprep_profile after[kMaxProfileSteps];   // prohibition, bidi, unassigned
    bool ok = false;
};

SplitProfile split_profile() noexcept {
    SplitProfile sp;
    std::memset(static_cast<void *>(&sp), 0, sizeof sp);
    size_t nb = 0, na = 0;
    bool seen_nfkc = false;
    for (const Stringprep_profile *step = stringprep_saslprep; step->operation; ++step) {
        if (step->operation == STRINGPREP_NFKC) {
            if (seen_nfkc) return sp;
            seen_nfkc = true;
            continue;
        }
        if (seen_nfkc ? na + 1 >= kMaxProfileSteps : nb + 1 >= kMaxProfileSteps) return sp;
        if (seen_nfkc)
            sp.after[na++] = *step;
        else
            sp.before[nb++] = *step;
    }
    sp.ok = seen_nfkc;
    return sp;
}

const SplitProfile &saslprep_profile() noexcept {
    static const SplitProfile profile = split_profile();
    return profile;
}

// libidn's table of code points unassigned in the profile's Unicode
// version, as ranges in ascending order (counted and checked once).
struct UnassignedTable {
    const Stringprep_table_element *e = nullptr;
    size_t n = 0;
    bool sorted = false;
};

UnassignedTable unassigned_table() noexcept {
    UnassignedTable t;
    t.e = stringprep_rfc3454_A_1;
    uint32_t prev_end = 0;
    t.sorted = true;
    for (const Stringprep_table_element *e = t.e; e->start || e->end; ++e, ++t.n) {
        uint32_t end = e->end ? e->end : e->start;
        if (end < e->start || (t.n > 0 && e->start <= prev_end)) t.sorted = false;
        prev_end = end;
    }
    return t;
}

}  // namespace

bool unassigned(uint32_t cp) noexcept {
    static const UnassignedTable t = unassigned_table();
    if (!t.sorted) {  // not expected of libidn; walk it all then
        for (size_t i = 0; i < t.n; ++i) {
            uint32_t end = t.e[i].end ? t.e[i].end : t.e[i].start;
            if (cp >= t.e[i].start && cp <= end) return true;
        }
        return false;
    }
    // The last range that starts at or below cp, if any, is the only one
    // that can hold it.
    size_t lo = 0, hi = t.n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (t.e[mid].start <= cp)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return false;
    const Stringprep_table_element &e = t.e[lo - 1];
    return cp <= (e.end ? e.end : e.start);
}

namespace {

// Decodes UTF-8 that valid_utf8 accepted.
size_t utf8_to_ucs4(const unsigned char *s, unsigned n, uint32_t *out) noexcept {
    size_t k = 0;
    for (unsigned i = 0; i < n;) {
        unsigned c = s[i];
        unsigned need = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
        uint32_t cp = need == 0 ? c : need == 1 ? (c & 0x1f) : need == 2 ? (c & 0x0f) : (c & 0x07);
        for (unsigned j = 1; j <= need; ++j) cp = (cp << 6) | (s[i + j] & 0x3f);
        out[k++] = cp;
        i += need + 1;
    }
    return k;
}

bool put_utf8(uint32_t cp, Buf &out) noexcept {
    char b[4];
    unsigned n;
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp), n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<char>(0xc0 | (cp >> 6)), n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<char>(0xe0 | (cp >> 12)), n = 3;
    } else {
        b[0] = static_cast<char>(0xf0 | (cp >> 18)), n = 4;
    }
    for (unsigned j = 1; j < n; ++j)
        b[j] = static_cast<char>(0x80 | ((cp >> (6 * (n - 1 - j))) & 0x3f));
    bool ok = out.append(b, n);
    wipe(b, sizeof b);
    return ok;
}

// Most UTF-16 units NFKC makes of one unit.
constexpr size_t kNfkcGrowth = 18;

// NFKC of cps[0..n) into out (room for n * kNfkcGrowth code points), runs
// of unassigned code points kept as they are.  Returns the output length,
// or SIZE_MAX on failure.
size_t nfkc(const uint32_t *cps, size_t n, uint32_t *out, UChar *src16, UChar *dst16,
            size_t dst16_cap) noexcept {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2 *norm = unorm2_getNFKCInstance(&err);
    if (U_FAILURE(err) || !norm) return SIZE_MAX;
    size_t k = 0;
    size_t i = 0;
    while (i < n) {
        if (unassigned(cps[i])) {
            out[k++] = cps[i++];
            continue;
        }
        int32_t len16 = 0;
        while (i < n && !unassigned(cps[i])) {
            uint32_t cp = cps[i++];
            if (cp >= 0x10000) {
                src16[len16++] = static_cast<UChar>(0xd800 + ((cp - 0x10000) >> 10));
                src16[len16++] = static_cast<UChar>(0xdc00 + ((cp - 0x10000) & 0x3ff));
            } else {
                src16[len16++] = static_cast<UChar>(cp);
            }
        }
        err = U_ZERO_ERROR;
        int32_t got =
            unorm2_normalize(norm, src16, len16, dst16, static_cast<int32_t>(dst16_cap), &err);
        if (U_FAILURE(err) || err == U_STRING_NOT_TERMINATED_WARNING || got < 0) return SIZE_MAX;
        for (int32_t j = 0; j < got; ++j) {
            uint32_t u = dst16[j];
            if (u >= 0xd800 && u <= 0xdbff && j + 1 < got) {
                u = 0x10000 + ((u - 0xd800) << 10) + (dst16[j + 1] - 0xdc00);
                ++j;
            }
            out[k++] = u;
        }
    }
    return k;
}

}  // namespace

int prepare_unicode(const char *in, unsigned len, bool stored, Buf &out, Why *why) noexcept {
    const SplitProfile &profile = saslprep_profile();
    if (!profile.ok) return fail(why, "name or password is refused by SASLprep");

    const sasl_utils_t *utils = out.utils();
    // Code points before and after normalisation, and the UTF-16 form ICU works on.
    const size_t n_in = len + 1;
    const size_t n_norm = (static_cast<size_t>(len) + 1) * kNfkcGrowth;
    Buf cps(utils), normed(utils), src16(utils), dst16(utils);
    auto *c =
        reinterpret_cast<uint32_t *>(cps.room(static_cast<unsigned>(n_in * sizeof(uint32_t))));
    auto *nc =
        reinterpret_cast<uint32_t *>(normed.room(static_cast<unsigned>(n_norm * sizeof(uint32_t))));
    auto *s16 =
        reinterpret_cast<UChar *>(src16.room(static_cast<unsigned>(2 * n_in * sizeof(UChar))));
    auto *d16 =
        reinterpret_cast<UChar *>(dst16.room(static_cast<unsigned>(n_norm * sizeof(UChar))));
    if (!c || !nc || !s16 || !d16) {
        if (why) *why = "out of memory";
        return SASL_NOMEM;
    }
    const Stringprep_profile_flags flags =
        stored ? STRINGPREP_NO_UNASSIGNED : Stringprep_profile_flags(0);

    size_t n = utf8_to_ucs4(reinterpret_cast<const unsigned char *>(in), len, c);
    int rc = stringprep_4i(c, &n, n_in, flags, profile.before);
    if (rc != STRINGPREP_OK) return fail(why, "name or password is refused by SASLprep");
    n = nfkc(c, n, nc, s16, d16, n_norm);
    if (n == SIZE_MAX || n >= n_norm)
        return fail(why, "name or password grows too much under SASLprep");
    rc = stringprep_4i(nc, &n, n_norm, flags, profile.after);
    if (rc != STRINGPREP_OK) return fail(why, "name or password is refused by SASLprep");

    for (size_t i = 0; i < n; ++i) {
        if (!put_utf8(nc[i], out)) {
            out.clear();
            if (why) *why = "out of memory";
            return SASL_NOMEM;
        }
    }
    if (out.size() == 0) return fail(why, "name or password is empty after SASLprep");
    return SASL_OK;
}

}  // namespace scram
