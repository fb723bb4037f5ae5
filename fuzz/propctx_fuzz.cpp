// SPDX-License-Identifier: MIT
// propctx_fuzz.cpp -- sequences of property-context operations, checked
// after every step against a plain model: the requested names in order,
// and for each either no value list or the list of values set so far.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <velkor/prop.h>

#include "fuzz_util.h"

namespace {

// Names are kept by pointer, so they live for the whole run.
const char *const kNames[] = {"a", "b", "userPassword", "*x", "x", "kelsaslsecretPLAIN", "c", "d"};
constexpr unsigned kNameCount = sizeof kNames / sizeof kNames[0];

// What the context should hold. Records stay in the order of their first request, and are appended
// or all dropped together, so an index such as last stays good until clear_values resets it.
struct Model {
    struct Rec {
        const char *name;
        // No value and an empty vector differ: the first stands for a null value list, the second
        // for a list that exists but has no entries.
        std::optional<std::vector<std::string>> values;
    };
    std::vector<Rec> recs;
    // Index of the record that a set without a name goes to, or -1 when such a set must be
    // refused.
    int last = -1;

    int find(const char *name) const {
        for (size_t i = 0; i < recs.size(); ++i)
            if (std::strcmp(recs[i].name, name) == 0) return static_cast<int>(i);
        return -1;
    }
    // Names stay; the values go, and so does the target of a set without a name.
    void clear_values() {
        for (auto &r : recs) r.values.reset();
        last = -1;
    }
};

// Steps through the context's array and the model side by side up to the entry with a null name.
void compare(propctx *ctx, const Model &m) {
    const propval *v = prop_get(ctx);
    FUZZ_CHECK(v != nullptr);
    size_t i = 0;
    for (; v[i].name; ++i) {
        // Checked before the index below is used, so a surplus record in the context fails here
        // and a missing one at the final check.
        FUZZ_CHECK(i < m.recs.size());
        const Model::Rec &r = m.recs[i];
        // Compares addresses, not text: the context must give back the very pointer it was handed.
        FUZZ_CHECK(v[i].name == r.name);
        if (!r.values) {
            FUZZ_CHECK(v[i].values == nullptr && v[i].nvalues == 0 && v[i].valsize == 0);
            continue;
        }
        FUZZ_CHECK(v[i].values != nullptr && v[i].nvalues == r.values->size());
        // valsize counts the text without terminators: "ab" and "c" give 3.
        unsigned total = 0;
        for (size_t k = 0; k < r.values->size(); ++k) {
            FUZZ_CHECK(v[i].values[k] != nullptr && (*r.values)[k] == v[i].values[k]);
            total += static_cast<unsigned>((*r.values)[k].size());
        }
        // The list must end in a null pointer, which nvalues does not count.
        FUZZ_CHECK(v[i].values[r.values->size()] == nullptr);
        FUZZ_CHECK(v[i].valsize == total);
    }
    FUZZ_CHECK(i == m.recs.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz::Parts in(data, size);
    propctx *ctx = prop_new(in.byte());
    FUZZ_CHECK(ctx != nullptr);
    Model m;
    while (in.more()) {
        uint8_t op = in.byte();
        // One byte drives everything: 0x35 is 53, so its high half 3 picks "*x" and 53 % 9 = 8
        // picks the operation. Single bits of it serve as flags as well. With 16 halves for 8
        // names, each name is reached twice.
        const char *name = kNames[(op >> 4) % kNameCount];
        switch (op % 9) {
            case 0: {  // request one or two names
                const char *names[3] = {name, kNames[in.byte() % kNameCount], nullptr};
                // 0x09 has this bit and requests one name, 0x12 lacks it and requests two; the
                // extra byte is consumed either way.
                if (op & 8) names[1] = nullptr;
                FUZZ_CHECK(prop_request(ctx, names) == SASL_OK);
                for (const char **n = names; *n; ++n)
                    if (m.find(*n) < 0) m.recs.push_back({*n, std::nullopt});
                // A request drops the values of all records, including those requested earlier.
                m.clear_values();
                break;
            }
            case 1:
            case 2: {  // set a value (or none) on a name, or on the last name set
                std::string value = in.next();
                // The value is passed as a C string, so the model must stop at the first NUL too.
                value = value.substr(0, value.find('\0'));
                int vallen = 0;
                // A length of 0 stands for the whole string. Otherwise it lies between 1 and the
                // size: with 5 characters and a byte of 12 it is 1 + 12 % 5 = 3. The test for
                // empty also avoids a division by zero.
                if ((op & 0x20) && !value.empty())
                    vallen = 1 + in.byte() % static_cast<int>(value.size());
                bool no_value = (op & 0x40) != 0;
                const char *vp = no_value ? nullptr : value.c_str();
                std::string stored = vallen ? value.substr(0, static_cast<size_t>(vallen)) : value;
                int rc;
                if (op % 9 == 1) {
                    rc = prop_set(ctx, name, vp, vallen);
                    int at = m.find(name);
                    // Set even when the name is unknown: last becomes -1, and a following set
                    // without a name must then fail.
                    m.last = at;
                    if (at < 0) {
                        FUZZ_CHECK(rc == SASL_BADPARAM);
                        break;
                    }
                    FUZZ_CHECK(rc == SASL_OK);
                    auto &vals = m.recs[static_cast<size_t>(at)].values;
                    // Naming a record gives it a list even when no value comes with it.
                    if (!vals) vals.emplace();
                    if (!no_value) vals->push_back(stored);
                } else {
                    rc = prop_set(ctx, nullptr, vp, vallen);
                    if (m.last < 0) {
                        FUZZ_CHECK(rc == SASL_BADPARAM);
                        break;
                    }
                    FUZZ_CHECK(rc == SASL_OK);
                    auto &vals = m.recs[static_cast<size_t>(m.last)].values;
                    // Unlike the named form, a null value here leaves a missing list missing. The
                    // list can be missing because an erase removes it without resetting last.
                    if (!no_value) {
                        if (!vals) vals.emplace();
                        vals->push_back(stored);
                    }
                }
                break;
            }
            case 3: {  // erase one name's values
                prop_erase(ctx, name);
                int at = m.find(name);
                if (at >= 0) m.recs[static_cast<size_t>(at)].values.reset();
                break;
            }
            case 4:  // clear values, or values and names
                prop_clear(ctx, op & 0x10);
                if (op & 0x10) m.recs.clear();
                // Needed after recs.clear() as well, or last would index a record that is gone.
                m.clear_values();
                break;
            case 5: {  // a copy holds the same records
                propctx *copy = nullptr;
                FUZZ_CHECK(prop_dup(ctx, &copy) == SASL_OK && copy);
                // The original is compared again after the switch, so disposing of the copy must
                // not disturb it.
                compare(copy, m);
                prop_dispose(&copy);
                FUZZ_CHECK(copy == nullptr);
                break;
            }
            case 6: {  // the names joined, with a buffer that may be too short
                std::string sep = (op & 0x10) ? ", " : "";
                std::string want;
                for (size_t i = 0; i < m.recs.size(); ++i) {
                    if (i) want += sep;
                    want += m.recs[i].name;
                }
                unsigned outmax = in.byte();
                // One byte more than the limit passed on, so that data() is usable even when
                // outmax is 0.
                std::vector<char> buf(outmax + 1);
                unsigned outlen = 0;
                int rc = prop_format(ctx, sep.c_str(), -1, buf.data(), outmax, &outlen);
                // A short buffer is reported as the number of bytes lacking: "a, b" needs 5 with
                // its NUL, so an outmax of 3 must return 2.
                if (outmax < want.size() + 1) {
                    FUZZ_CHECK(rc == static_cast<int>(want.size() + 1 - outmax));
                } else {
                    FUZZ_CHECK(rc == SASL_OK && outlen == want.size() && want == buf.data());
                }
                break;
            }
            case 7: {  // look names up
                const char *names[3] = {name, kNames[in.byte() % kNameCount], nullptr};
                propval vals[2];
                int found = prop_getnames(ctx, names, vals);
                int want = 0;
                for (int k = 0; k < 2; ++k) {
                    int at = m.find(names[k]);
                    if (at < 0) {
                        // An unknown name keeps its slot, marked by a null name, so the results
                        // line up with the names asked for.
                        FUZZ_CHECK(vals[k].name == nullptr);
                        continue;
                    }
                    // Counted per slot, so the same name asked for twice counts twice.
                    ++want;
                    FUZZ_CHECK(vals[k].name == m.recs[static_cast<size_t>(at)].name);
                    const auto &mv = m.recs[static_cast<size_t>(at)].values;
                    FUZZ_CHECK(vals[k].nvalues == (mv ? mv->size() : 0));
                }
                FUZZ_CHECK(found == want);
                break;
            }
            case 8: {  // several values at once on a name
                std::string a = in.next(), b = in.next();
                a = a.substr(0, a.find('\0'));
                b = b.substr(0, b.find('\0'));
                const char *values[3] = {a.c_str(), b.c_str(), nullptr};
                int rc = prop_setvals(ctx, name, values);
                int at = m.find(name);
                // Same rule as for a single set: an unknown name leaves no target behind.
                m.last = at;
                if (at < 0) {
                    FUZZ_CHECK(rc == SASL_BADPARAM);
                    break;
                }
                FUZZ_CHECK(rc == SASL_OK);
                auto &vals = m.recs[static_cast<size_t>(at)].values;
                if (!vals) vals.emplace();
                // An empty string is still a value: it adds one to nvalues and nothing to valsize.
                vals->push_back(a);
                vals->push_back(b);
                break;
            }
        }
        // Reached after refused calls too, which must leave the context unchanged. The strings
        // passed in are destroyed by now, so the values are read back without them.
        compare(ctx, m);
    }
    prop_dispose(&ctx);
    return 0;
}
