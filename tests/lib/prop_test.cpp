// SPDX-License-Identifier: MIT
// Property contexts: requests, values, growth across storage blocks,
// formatting, copying, erasing, memory shortage and wiping of released storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/conn.h"
#include "internal/propctx.h"
#include "support/support.h"

using velkor_test::FailingAllocator;

namespace {

using Values = std::optional<std::vector<std::string>>;
// Wraps an expected list so that some({}) means "has a list with no values". A bare {} for Values
// would give nullopt, which stands for "has no list at all", and several cases below depend on
// that difference.
Values some(std::vector<std::string> v) { return Values(std::move(v)); }

// Owns a context for the length of a test.
struct Ctx {
    propctx *ctx;
    explicit Ctx(unsigned estimate = 0) : ctx(prop_new(estimate)) {}
    ~Ctx() { prop_dispose(&ctx); }
    // Lets a Ctx be passed straight to the prop_ calls. The conversion does not apply to ->, so
    // tests that look at the context's fields write c.ctx.
    operator propctx *() const { return ctx; }
};

// Looks up a single name through prop_getnames. The result is a shallow copy: its values pointer
// leads into the context's own storage, so fetch it again after a set, which may move the list. A
// name that was not requested gives a zeroed record.
propval record(propctx *ctx, const char *name) {
    const char *names[] = {name, nullptr};
    propval v{};
    prop_getnames(ctx, names, &v);
    return v;
}

// The values of one property, or nullopt when it has no value list; also
// checks that the list is terminated and that valsize adds up.
Values values_of(propctx *ctx, const char *name) {
    // A requested name without values and a name that was not requested both have null values
    // here, so both come back as nullopt.
    propval v = record(ctx, name);
    if (!v.values) return std::nullopt;
    std::vector<std::string> out;
    size_t total = 0;
    for (unsigned i = 0; i < v.nvalues; ++i) {
        // EXPECT_NE records a failure but carries on, so the break is needed to avoid building a
        // string from a null pointer.
        EXPECT_NE(v.values[i], nullptr) << name << " value " << i;
        if (!v.values[i]) break;
        // The string is built up to the first NUL. A binary value such as "x\0y" would count as 1
        // byte against a valsize of 3 and fail the sum below, so tests with such values use
        // record() instead.
        out.emplace_back(v.values[i]);
        total += out.back().size();
    }
    EXPECT_EQ(v.values[v.nvalues], nullptr) << name << ": list not terminated";
    EXPECT_EQ(v.valsize, total) << name;
    return out;
}

// Walks the record array up to the record with a null name that ends it. A null array, as left by
// a failed growth, gives an empty list just as an array without names does.
std::vector<std::string> requested(propctx *ctx) {
    std::vector<std::string> names;
    for (const propval *v = prop_get(ctx); v && v->name; ++v) names.emplace_back(v->name);
    return names;
}

size_t pool_count(propctx *ctx) {
    size_t n = 0;
    for (proppool *p = ctx->first_pool; p; p = p->next) ++n;
    return n;
}

// Named pointers rather than repeated literals, because the prop_getnames test compares addresses
// to show that a record keeps the caller's pointer and not a copy of the text.
const char *kA = "a";
const char *kB = "b";
const char *kAB[] = {kA, kB, nullptr};

TEST(PropNew, DefaultEstimateGivesFourRecordsAnd1020Bytes) {
    Ctx c;
    ASSERT_NE(c.ctx, nullptr);
    // The block's size includes the record array at its start, while free_bytes covers only what
    // is left for lists and values.
    EXPECT_EQ(c.ctx->first_pool->size, 1020 + 4 * sizeof(propval));
    EXPECT_EQ(c.ctx->first_pool->free_bytes, 1020u);
    EXPECT_EQ(c.ctx->current_pool, c.ctx->first_pool);
    EXPECT_EQ(c.ctx->allocated_count, 4u);
    EXPECT_EQ(c.ctx->used_count, 0u);
    ASSERT_NE(prop_get(c), nullptr);
    EXPECT_EQ(prop_get(c)[0].name, nullptr);

    // An explicit estimate replaces the 1020 bytes of value space and leaves the four records as
    // they are. An estimate of 0 selects the default, as the context above shows.
    Ctx small(100);
    EXPECT_EQ(small.ctx->first_pool->size, 100 + 4 * sizeof(propval));
}

TEST(PropNew, FreeSpaceIsUsedExactlyBeforeASecondBlock) {
    Ctx c;
    const char *names[] = {"p", nullptr};
    ASSERT_EQ(prop_request(c, names), SASL_OK);
    // Measured after the request, so the sum below starts from the space that is really left. With
    // 8-byte pointers and a room of 1020, fill is 1020 - 16 - 1 = 1003 characters, and 16 + 1003 +
    // 1 uses up the block to the last byte.
    size_t room = c.ctx->first_pool->free_bytes;
    // One value takes a two-slot list and its bytes plus a NUL.
    std::string fill(room - 2 * sizeof(char *) - 1, 'f');
    ASSERT_EQ(prop_set(c, "p", fill.c_str(), 0), SASL_OK);
    EXPECT_EQ(c.ctx->first_pool->free_bytes, 0u);
    EXPECT_EQ(pool_count(c), 1u);

    // A null name appends to p, the property set last. With no byte free for another list slot,
    // this must open a second block, and the value in the first block must remain readable.
    ASSERT_EQ(prop_set(c, nullptr, "next", 0), SASL_OK);
    EXPECT_EQ(pool_count(c), 2u);
    EXPECT_EQ(values_of(c, "p"), some({fill, "next"}));
}

// ---- prop_set, table-driven: each case runs steps on {a, b} and checks the result ----

struct Step {
    // A null name continues with the property set last, and a null value only selects the
    // property. A vallen of zero or less takes the whole string, a positive one takes that many
    // bytes. expect is the code prop_set must return.
    const char *name;
    const char *value;
    int vallen;
    int expect;
};
struct SetCase {
    const char *label;
    std::vector<Step> steps;
    Values a;
    Values b;
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const SetCase &c, std::ostream *os) { *os << c.label; }

class PropSet : public ::testing::TestWithParam<SetCase> {};

// Runs the steps in order on one context, so each step sees what the earlier ones left, including
// the property set last. A step that should fail is part of the case: the final lists show that it
// changed nothing.
TEST_P(PropSet, Steps) {
    const SetCase &tc = GetParam();
    Ctx c;
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    for (size_t i = 0; i < tc.steps.size(); ++i) {
        const Step &s = tc.steps[i];
        EXPECT_EQ(prop_set(c, s.name, s.value, s.vallen), s.expect) << "step " << i;
    }
    EXPECT_EQ(values_of(c, "a"), tc.a);
    EXPECT_EQ(values_of(c, "b"), tc.b);
}

// In "interleaved", 1 goes to a and 2 to b; the unnamed 3 follows b, the named 4 returns to a and
// the unnamed 5 stays there, giving a = 1, 4, 5 and b = 2, 3. In
// "unrequested_name_forgets_last_set", the failed lookup of zz also clears the property set last,
// so the unnamed step after it fails although a was set before.
const SetCase kSetCases[] = {
    {"named_value", {{"a", "x", 0, SASL_OK}}, some({"x"}), std::nullopt},
    {"vallen_prefix", {{"a", "abcdefgh", 5, SASL_OK}}, some({"abcde"}), std::nullopt},
    {"vallen_negative_whole", {{"a", "abcdefgh", -3, SASL_OK}}, some({"abcdefgh"}), std::nullopt},
    {"append_in_order",
     {{"a", "1", 0, SASL_OK}, {nullptr, "2", 0, SASL_OK}, {nullptr, "3", 0, SASL_OK}},
     some({"1", "2", "3"}),
     std::nullopt},
    {"named_twice_appends",
     {{"a", "x", 0, SASL_OK}, {"a", "y", 0, SASL_OK}},
     some({"x", "y"}),
     std::nullopt},
    {"unrequested_name_then_no_name",
     {{"zz", "v", 0, SASL_BADPARAM}, {nullptr, "v", 0, SASL_BADPARAM}},
     std::nullopt,
     std::nullopt},
    {"unrequested_name_forgets_last_set",
     {{"a", "1", 0, SASL_OK}, {"zz", "v", 0, SASL_BADPARAM}, {nullptr, "v", 0, SASL_BADPARAM}},
     some({"1"}),
     std::nullopt},
    {"no_name_without_last_set", {{nullptr, "v", 0, SASL_BADPARAM}}, std::nullopt, std::nullopt},
    {"name_without_value_gives_empty_list", {{"a", nullptr, 0, SASL_OK}}, some({}), std::nullopt},
    {"name_without_value_keeps_values",
     {{"a", "x", 0, SASL_OK}, {"a", nullptr, 0, SASL_OK}},
     some({"x"}),
     std::nullopt},
    {"no_name_no_value_changes_nothing",
     {{"a", "x", 0, SASL_OK}, {nullptr, nullptr, 0, SASL_OK}},
     some({"x"}),
     std::nullopt},
    {"empty_list_then_append",
     {{"a", nullptr, 0, SASL_OK}, {nullptr, "1", 0, SASL_OK}},
     some({"1"}),
     std::nullopt},
    {"interleaved",
     {{"a", "1", 0, SASL_OK},
      {"b", "2", 0, SASL_OK},
      {nullptr, "3", 0, SASL_OK},
      {"a", "4", 0, SASL_OK},
      {nullptr, "5", 0, SASL_OK}},
     some({"1", "4", "5"}),
     some({"2", "3"})},
    {"empty_string_value", {{"a", "", 0, SASL_OK}}, some({""}), std::nullopt},
};

// The label becomes part of the test name, so labels must be unique within the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PropSet, ::testing::ValuesIn(kSetCases),
                         [](const auto &tp) { return std::string(tp.param.label); });

TEST(PropSetBytes, LengthAllowsEmbeddedNul) {
    Ctx c;
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    // The explicit length of 3 carries the value past its NUL; with a length of 0 it would end
    // after "x".
    ASSERT_EQ(prop_set(c, "a", "x\0y", 3), SASL_OK);
    propval v = record(c, "a");
    ASSERT_EQ(v.nvalues, 1u);
    EXPECT_EQ(v.valsize, 3u);
    // Compares four bytes, the three of the value and the NUL that prop_set adds after them, so a
    // binary value is still terminated.
    EXPECT_EQ(std::memcmp(v.values[0], "x\0y\0", 4), 0);
}

TEST(PropSetvals, NamedUnnamedAndFailures) {
    Ctx c;
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    const char *three[] = {"1", "2", "3", nullptr};
    const char *none[] = {nullptr};
    const char *more[] = {"4", nullptr};

    EXPECT_EQ(prop_setvals(c, nullptr, more), SASL_BADPARAM);  // nothing set yet
    EXPECT_EQ(prop_setvals(c, "a", three), SASL_OK);
    // Works without a name because the successful call before it made a the property set last,
    // just as prop_set does.
    EXPECT_EQ(prop_setvals(c, nullptr, more), SASL_OK);
    EXPECT_EQ(values_of(c, "a"), some({"1", "2", "3", "4"}));
    // An array with no values still gives b a list, an empty one, which matches prop_set with a
    // name and a null value.
    EXPECT_EQ(prop_setvals(c, "b", none), SASL_OK);
    EXPECT_EQ(values_of(c, "b"), some({}));
    EXPECT_EQ(prop_setvals(c, "zz", three), SASL_BADPARAM);
    // A null array is accepted when the name was requested, unlike a null context or an unknown
    // name.
    EXPECT_EQ(prop_setvals(c, "a", nullptr), SASL_OK);
    EXPECT_EQ(prop_setvals(nullptr, "a", three), SASL_BADPARAM);
}

// ---- prop_request ----

TEST(PropRequest, DuplicatesLeaveOneRecord) {
    Ctx c;
    // Covers a repeat inside one request and, with b in the second array, a repeat across two
    // requests. Records keep the order in which the names first appeared.
    const char *first[] = {"a", "a", "b", nullptr};
    const char *second[] = {"b", "c", nullptr};
    ASSERT_EQ(prop_request(c, first), SASL_OK);
    ASSERT_EQ(prop_request(c, second), SASL_OK);
    EXPECT_EQ(requested(c), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PropRequest, NonEmptyRequestDropsAllValuesEmptyOneChangesNothing) {
    Ctx c;
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    ASSERT_EQ(prop_set(c, "a", "x", 0), SASL_OK);

    const char *empty[] = {nullptr};
    // The block's address shows that the empty request did not rebuild the storage, beyond the
    // values merely looking the same.
    proppool *before = c.ctx->first_pool;
    EXPECT_EQ(prop_request(c, empty), SASL_OK);
    EXPECT_EQ(c.ctx->first_pool, before);
    EXPECT_EQ(values_of(c, "a"), some({"x"}));
    EXPECT_EQ(prop_set(c, nullptr, "y", 0), SASL_OK);  // last_set survives

    const char *again[] = {"a", nullptr};  // even an already requested name
    EXPECT_EQ(prop_request(c, again), SASL_OK);
    EXPECT_EQ(values_of(c, "a"), std::nullopt);
    // The request dropped the property set last together with the values, so a caller must name a
    // property again before it can append.
    EXPECT_EQ(prop_set(c, nullptr, "z", 0), SASL_BADPARAM);
}

TEST(PropRequest, RecordArrayGrowsAndKeepsOrder) {
    Ctx c;
    std::vector<std::string> storage;
    // All names are stored before the first c_str() is taken. The context keeps pointers to the
    // names, and a growing vector would move its strings and leave those pointers dangling.
    for (int i = 0; i < 150; ++i) storage.push_back("name" + std::to_string(i));
    std::vector<std::string> expect;
    size_t done = 0;
    // The totals after each batch are 3, 63 and 150. Three names and the ending record fit the
    // first four records; the later batches force the array to grow, and earlier names must
    // survive that in order.
    for (size_t batch : {3u, 60u, 87u}) {
        std::vector<const char *> names;
        for (size_t i = done; i < done + batch; ++i) names.push_back(storage[i].c_str());
        names.push_back(nullptr);
        ASSERT_EQ(prop_request(c, names.data()), SASL_OK);
        for (size_t i = done; i < done + batch; ++i) expect.push_back(storage[i]);
        done += batch;
        EXPECT_EQ(requested(c), expect);
        // One record beyond the used ones must exist to hold the null name that ends the array.
        // Walks such as requested() depend on it.
        EXPECT_GE(c.ctx->allocated_count, c.ctx->used_count + 1);
    }
    // Sets the last and the first record after the growth, to show that both ends of the moved
    // array can be found and written.
    ASSERT_EQ(prop_set(c, "name149", "last", 0), SASL_OK);
    ASSERT_EQ(prop_set(c, "name0", "first", 0), SASL_OK);
    EXPECT_EQ(values_of(c, "name149"), some({"last"}));
    EXPECT_EQ(values_of(c, "name0"), some({"first"}));
}

// ---- growth across storage blocks ----

TEST(PropGrowth, ManyAppendsKeepOrderAcrossBlocks) {
    // A tiny estimate makes the values spill into new blocks early, so the 400 values cross
    // several block borders.
    Ctx c(16);
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    std::vector<std::string> expect_a, expect_b;
    ASSERT_EQ(prop_set(c, "a", "a0", 0), SASL_OK);
    expect_a.push_back("a0");
    for (int i = 1; i < 400; ++i) {
        // The tail of 0 to 6 characters varies the value length, so values and lists end at
        // different offsets and meet the block ends in different ways.
        std::string v = "value-" + std::to_string(i) + std::string(i % 7, '#');
        ASSERT_EQ(prop_set(c, nullptr, v.c_str(), 0), SASL_OK) << i;
        expect_a.push_back(v);
        if (i % 50 == 0) {  // a set on b in between moves a's list on the next append
            ASSERT_EQ(prop_set(c, "b", v.c_str(), 0), SASL_OK);
            expect_b.push_back(v);
            // The null value makes a the property set last again, so the next unnamed set does not
            // land on b.
            ASSERT_EQ(prop_set(c, "a", nullptr, 0), SASL_OK);  // back to a, unchanged
        }
    }
    EXPECT_GT(pool_count(c), 3u);
    EXPECT_EQ(values_of(c, "a"), Values(expect_a));
    EXPECT_EQ(values_of(c, "b"), Values(expect_b));
}

// The list's address is the evidence: it stays the same while the list is the newest one in its
// block and changes once another list has been placed after it. Code that holds a values pointer
// must therefore read it again after a set.
TEST(PropGrowth, AppendExtendsTheLastListInPlace) {
    Ctx c;
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    ASSERT_EQ(prop_set(c, "a", "1", 0), SASL_OK);
    const char **list = record(c, "a").values;
    ASSERT_EQ(prop_set(c, nullptr, "2", 0), SASL_OK);
    EXPECT_EQ(record(c, "a").values, list);
    ASSERT_EQ(prop_set(c, "b", "x", 0), SASL_OK);
    ASSERT_EQ(prop_set(c, "a", "3", 0), SASL_OK);  // no longer the last list: copied
    EXPECT_NE(record(c, "a").values, list);
    EXPECT_EQ(values_of(c, "a"), some({"1", "2", "3"}));
}

TEST(PropGrowth, ValueLargerThanDoubleBlockGetsABlockThatFits) {
    Ctx c(16);
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    // Chosen so large that doubling a small block once cannot hold it; the new block's size has to
    // follow from the value, at least 100001 bytes with its NUL.
    std::string big(100000, 'z');
    ASSERT_EQ(prop_set(c, "a", big.c_str(), 0), SASL_OK);
    EXPECT_GE(c.ctx->current_pool->size, big.size() + 1);
    EXPECT_EQ(values_of(c, "a"), some({big}));
}

// ---- reading, formatting, erasing, clearing, copying ----

TEST(PropGetnames, FoundRecordsAreCopiedMissingOnesZeroed) {
    Ctx c;
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    ASSERT_EQ(prop_set(c, "b", "v", 0), SASL_OK);
    const char *names[] = {"b", "zz", "a", nullptr};
    propval out[3];
    // Fills the records with a non-zero pattern so that the null and zero fields checked below can
    // only come from prop_getnames writing them.
    std::memset(out, 0xab, sizeof out);
    // The result counts the names found: b and a are, zz is not. Output positions follow the names
    // passed in, so zz keeps its own zeroed record between the two.
    EXPECT_EQ(prop_getnames(c, names, out), 2);
    // Compares pointers, not text: the record hands back the very pointer that was requested. The
    // next check shows that the value list is shared with the context too.
    EXPECT_EQ(out[0].name, kB);
    EXPECT_EQ(out[0].values, prop_get(c)[1].values);
    EXPECT_EQ(out[0].nvalues, 1u);
    EXPECT_EQ(out[1].name, nullptr);
    EXPECT_EQ(out[1].values, nullptr);
    EXPECT_EQ(out[1].nvalues, 0u);
    EXPECT_EQ(out[1].valsize, 0u);
    EXPECT_EQ(out[2].name, kA);
    EXPECT_EQ(out[2].values, nullptr);
    EXPECT_EQ(prop_getnames(c, nullptr, out), SASL_BADPARAM);
    EXPECT_EQ(prop_getnames(c, names, nullptr), SASL_BADPARAM);
}

// outmax is the buffer size including the ending NUL. A negative seplen measures sep as a string.
// A positive expect is the number of bytes that were missing.
struct FormatCase {
    const char *label;
    std::vector<const char *> names;
    const char *sep;
    int seplen;
    unsigned outmax;
    int expect;
    const char *out;  // written text when SASL_OK
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.label; }

class PropFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PropFormat, Writes) {
    const FormatCase &tc = GetParam();
    Ctx c;
    std::vector<const char *> names = tc.names;
    names.push_back(nullptr);
    ASSERT_EQ(prop_request(c, names.data()), SASL_OK);
    // One byte more than outmax, so that data() is a real pointer even when outmax is 0; a null
    // buffer would be rejected as a bad parameter before the size is looked at.
    std::vector<char> buf(tc.outmax + 1, '#');
    // A value that no case produces, so the failure branch can tell that the length was left
    // alone. The '#' fill serves the same purpose for the text.
    unsigned len = 12345;
    EXPECT_EQ(prop_format(c, tc.sep, tc.seplen, buf.data(), tc.outmax, &len), tc.expect);
    if (tc.expect == SASL_OK) {
        EXPECT_STREQ(buf.data(), tc.out);
        EXPECT_EQ(len, std::strlen(tc.out));
    } else {
        EXPECT_EQ(len, 12345u);
        EXPECT_EQ(buf[0], '#');
    }
}

// "a,bb" has 4 characters and needs 5 bytes with its NUL: outmax 5 fits, 4 is short by 1 and 1 is
// short by 4. With no names the NUL alone still needs a byte, so outmax 1 succeeds with an empty
// text and 0 is short by 1.
const FormatCase kFormatCases[] = {
    {"one_byte_short", {"a", "bb"}, ",", 1, 4, 1, nullptr},
    {"exact_fit", {"a", "bb"}, ",", 1, 5, SASL_OK, "a,bb"},
    {"three_short", {"a", "bb"}, ",", 1, 1, 4, nullptr},
    {"no_names", {}, ",", 1, 1, SASL_OK, ""},
    {"no_names_no_room", {}, ",", 1, 0, 1, nullptr},
    {"negative_seplen_is_strlen", {"a", "bb", "c"}, ", ", -1, 64, SASL_OK, "a, bb, c"},
    {"seplen_takes_prefix", {"a", "bb"}, ":::", 1, 64, SASL_OK, "a:bb"},
    {"null_separator", {"a", "bb"}, nullptr, 5, 64, SASL_OK, "abb"},
    {"zero_seplen", {"a", "bb"}, ",", 0, 64, SASL_OK, "abb"},
    {"single_name_no_separator", {"name"}, ",", 1, 5, SASL_OK, "name"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PropFormat, ::testing::ValuesIn(kFormatCases),
                         [](const auto &tp) { return std::string(tp.param.label); });

TEST(PropFormatArgs, NullContextOrBufferAndNullLengthPlace) {
    Ctx c;
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    char buf[8];
    EXPECT_EQ(prop_format(nullptr, ",", 1, buf, sizeof buf, nullptr), SASL_BADPARAM);
    EXPECT_EQ(prop_format(c, ",", 1, nullptr, sizeof buf, nullptr), SASL_BADPARAM);
    // The place for the length is optional: the text is written even when the caller does not ask
    // how long it is.
    EXPECT_EQ(prop_format(c, "+", 1, buf, sizeof buf, nullptr), SASL_OK);
    EXPECT_STREQ(buf, "a+b");
}

TEST(PropErase, WipesValueBytesAndDropsTheList) {
    Ctx c;
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    const char *vals[] = {"secret-one", "secret-two", nullptr};
    ASSERT_EQ(prop_setvals(c, "a", vals), SASL_OK);
    ASSERT_EQ(prop_set(c, "b", "keep", 0), SASL_OK);
    // Takes the pointers before erasing, since the record loses them afterwards. They stay
    // readable because prop_erase overwrites the bytes in place and the block stays with the
    // context.
    propval before = record(c, "a");
    const char *p0 = before.values[0];
    const char *p1 = before.values[1];
    const char **list = before.values;

    prop_erase(c, "a");
    // Both values are 10 characters long, so one array of zeros covers each in full.
    const char zeros[10] = {};
    EXPECT_EQ(std::memcmp(p0, zeros, 10), 0);
    EXPECT_EQ(std::memcmp(p1, zeros, 10), 0);
    // The list's slots are cleared as well, so a list pointer taken earlier no longer leads to the
    // wiped values.
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(list[1], nullptr);
    const propval &after = prop_get(c)[0];
    EXPECT_STREQ(after.name, "a");
    EXPECT_EQ(after.values, nullptr);
    EXPECT_EQ(after.nvalues, 0u);
    EXPECT_EQ(after.valsize, 0u);
    EXPECT_EQ(values_of(c, "b"), some({"keep"}));

    prop_erase(c, "a");  // no list any more
    prop_erase(c, "zz");
    prop_erase(c, nullptr);
    prop_erase(nullptr, "a");
    EXPECT_EQ(values_of(c, "b"), some({"keep"}));
}

// A binary value (a salted digest, a key state) is wiped past its NUL bytes.
TEST(PropErase, WipesABinaryValueWhole) {
    Ctx c;
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    const char secret[] = "salt\0digest-bytes\0more";
    // Leaves out the literal's own ending NUL: 4 + 1 + 12 + 1 + 4 = 22 bytes. A wipe that measured
    // the value as a string would stop after "salt" and leave 18 bytes behind.
    const int len = static_cast<int>(sizeof secret - 1);
    ASSERT_EQ(prop_set(c, "a", secret, len), SASL_OK);
    const char *p = record(c, "a").values[0];
    ASSERT_EQ(std::memcmp(p, secret, len), 0);
    prop_erase(c, "a");
    const std::string zeros(len, '\0');
    // Builds the string with an explicit length so that the comparison covers all 22 bytes instead
    // of ending at the first zero.
    EXPECT_EQ(std::string(p, len), zeros);
}

TEST(PropClear, RepeatedClearsDoNotGrowTheContext) {
    // A long-lived connection clears its context on every check: its storage
    // must settle instead of growing with each clear.
    Ctx c(0);
    // Four names and the ending record need five records, one more than a fresh context has, so
    // the clears below work on an array that has already grown.
    const char *names[] = {"a", "b", "c", "d", nullptr};
    ASSERT_EQ(prop_request(c.ctx, names), SASL_OK);
    prop_clear(c.ctx, 0);
    // Measured after one clear, since that clear may resize the block to suit the requests. From
    // then on, each round of set and clear must come back to this size.
    size_t settled = c.ctx->first_pool->size;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(prop_set(c.ctx, "a", "value", 0), SASL_OK);
        prop_clear(c.ctx, 0);
    }
    EXPECT_EQ(c.ctx->first_pool->size, settled);
    EXPECT_EQ(c.ctx->used_count, 4u);
}

TEST(PropClear, KeepsOrDropsRequests) {
    Ctx c;
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    ASSERT_EQ(prop_set(c, "a", "x", 0), SASL_OK);
    ASSERT_EQ(prop_set(c, "b", "y", 0), SASL_OK);
    ASSERT_EQ(prop_set(c, nullptr, "more", 0), SASL_OK);
    // With 0 the names stay requested and their lists go away entirely, so they read as nullopt
    // and not as empty lists. The property set last is forgotten too, and the extra blocks are
    // given up.
    prop_clear(c, 0);
    EXPECT_EQ(requested(c), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(values_of(c, "a"), std::nullopt);
    EXPECT_EQ(values_of(c, "b"), std::nullopt);
    EXPECT_EQ(prop_set(c, nullptr, "z", 0), SASL_BADPARAM);
    EXPECT_EQ(pool_count(c), 1u);

    // With 1 the names go as well, so setting a is refused until it is requested again.
    prop_clear(c, 1);
    EXPECT_TRUE(requested(c).empty());
    EXPECT_EQ(prop_set(c, "a", "x", 0), SASL_BADPARAM);
    prop_clear(nullptr, 1);
}

TEST(PropDup, CopiesValuesEmptyListsAndLastSet) {
    Ctx src;
    const char *names[] = {"a", "b", "c", nullptr};
    ASSERT_EQ(prop_request(src, names), SASL_OK);
    const char *avals[] = {"1", "2", nullptr};
    ASSERT_EQ(prop_setvals(src, "a", avals), SASL_OK);
    ASSERT_EQ(prop_set(src, "b", nullptr, 0), SASL_OK);  // empty list, last set

    propctx *copy = nullptr;
    ASSERT_EQ(prop_dup(src, &copy), SASL_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(requested(copy), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(prop_get(copy)[0].name, names[0]);  // names are shared, not copied
    EXPECT_EQ(values_of(copy, "a"), some({"1", "2"}));
    // Values are copied into the new context's own storage, unlike the names, so the copy can be
    // changed or disposed of without touching the source.
    EXPECT_NE(record(copy, "a").values[0], record(src, "a").values[0]);
    EXPECT_EQ(values_of(copy, "b"), some({}));
    EXPECT_EQ(values_of(copy, "c"), std::nullopt);

    ASSERT_EQ(prop_set(copy, nullptr, "x", 0), SASL_OK);  // lands on b of the copy
    EXPECT_EQ(values_of(copy, "b"), some({"x"}));
    // The source's b is still an empty list, which shows that the copy's property set last refers
    // to its own record and not to the source's.
    EXPECT_EQ(values_of(src, "b"), some({}));
    prop_dispose(&copy);
    EXPECT_EQ(copy, nullptr);

    EXPECT_EQ(prop_dup(nullptr, &copy), SASL_BADPARAM);
    EXPECT_EQ(prop_dup(src, nullptr), SASL_BADPARAM);
}

TEST(PropNullContext, EveryCallToleratesIt) {
    const char *names[] = {"a", nullptr};
    propval v;
    propctx *none = nullptr;
    EXPECT_EQ(prop_request(nullptr, names), SASL_BADPARAM);
    EXPECT_EQ(prop_get(nullptr), nullptr);
    EXPECT_EQ(prop_getnames(nullptr, names, &v), SASL_BADPARAM);
    EXPECT_EQ(prop_set(nullptr, "a", "x", 0), SASL_BADPARAM);
    EXPECT_EQ(prop_setvals(nullptr, nullptr, names), SASL_BADPARAM);
    prop_clear(nullptr, 0);
    prop_erase(nullptr, "a");
    // Both forms are accepted: no place for the pointer at all, and a place that holds null.
    prop_dispose(nullptr);
    prop_dispose(&none);
    EXPECT_EQ(none, nullptr);
    // A null list of names needs a working context, otherwise the null context alone would explain
    // the refusal.
    Ctx c;
    EXPECT_EQ(prop_request(c, nullptr), SASL_BADPARAM);
}

// ---- memory shortage ----

// Fails the next allocation only while alive.
struct FailNext {
    FailNext() { FailingAllocator::install(1); }
    ~FailNext() { FailingAllocator::uninstall(); }
};

TEST(PropNomem, ListThatCannotBePlacedLeavesRecordUnchanged) {
    Ctx c(16);
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    ASSERT_EQ(prop_set(c, "a", "1", 0), SASL_OK);
    ASSERT_EQ(prop_set(c, "b", "x", 0), SASL_OK);
    // Fill the current block so that a's next list needs a new block.
    size_t room = c.ctx->current_pool->free_bytes;
    // The subtraction below is unsigned; without enough room it would wrap around and ask for a
    // huge string.
    ASSERT_GT(room, 5 * sizeof(char *));
    // b's new list takes three slots; leave one slot free.
    std::string fill(room - 4 * sizeof(char *) - 1, 'f');
    // With 8-byte pointers and a room of 200, fill is 167 characters: 24 bytes of list, 167 of
    // text and one NUL take 192 and leave 8. The check below confirms this, because the test only
    // works if a's next list cannot fit in what remains.
    ASSERT_EQ(prop_set(c, "b", fill.c_str(), 0), SASL_OK);
    ASSERT_EQ(c.ctx->current_pool->free_bytes, sizeof(char *));
    const char **list = record(c, "a").values;
    {
        // Kept in its own block so that memory is available again before the checks and the second
        // attempt that follow.
        FailNext fail;
        EXPECT_EQ(prop_set(c, "a", "2", 0), SASL_NOMEM);
    }
    // The same list address shows that the failed set did not swap in a new list before it had
    // one.
    EXPECT_EQ(record(c, "a").values, list);
    EXPECT_EQ(values_of(c, "a"), some({"1"}));
    EXPECT_EQ(prop_set(c, "a", "2", 0), SASL_OK);
    EXPECT_EQ(values_of(c, "a"), some({"1", "2"}));
}

TEST(PropNomem, ValueThatCannotBePlacedLeavesNewListWithoutIt) {
    Ctx c(16);
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    ASSERT_EQ(prop_set(c, "a", "1", 0), SASL_OK);
    // Far larger than the space left, so the list can take its extra slot but the value needs a
    // new block, which is refused. values_of then checks that the list still ends right after "1"
    // and that valsize did not grow.
    std::string big(4096, 'b');
    {
        FailNext fail;
        EXPECT_EQ(prop_set(c, nullptr, big.c_str(), 0), SASL_NOMEM);
    }
    EXPECT_EQ(values_of(c, "a"), some({"1"}));
    // The next value must take the place right after "1", with no gap left by the failed attempt.
    EXPECT_EQ(prop_set(c, nullptr, "2", 0), SASL_OK);
    EXPECT_EQ(values_of(c, "a"), some({"1", "2"}));
}

TEST(PropNomem, FailedRecordGrowthLeavesNoRecordsAndRecovers) {
    Ctx c;
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    ASSERT_EQ(prop_set(c, "a", "x", 0), SASL_OK);
    std::vector<std::string> storage;
    std::vector<const char *> names;
    for (int i = 0; i < 100; ++i) storage.push_back(std::string("n").append(std::to_string(i)));
    // Pointers are taken in a second loop, once storage has stopped growing, because the context
    // will keep them.
    for (auto &s : storage) names.push_back(s.c_str());
    names.push_back(nullptr);
    {
        FailNext fail;
        EXPECT_EQ(prop_request(c, names.data()), SASL_NOMEM);
    }
    // A failed growth leaves no record array, so prop_get returns null instead of an array with
    // only an ending record. The earlier a and b are lost too, and callers must request their
    // names again.
    EXPECT_EQ(prop_get(c), nullptr);
    EXPECT_EQ(prop_set(c, "a", "y", 0), SASL_BADPARAM);
    EXPECT_EQ(prop_set(c, nullptr, "y", 0), SASL_BADPARAM);
    char buf[4];
    EXPECT_EQ(prop_format(c, ",", 1, buf, sizeof buf, nullptr), SASL_OK);
    EXPECT_STREQ(buf, "");

    ASSERT_EQ(prop_request(c, names.data()), SASL_OK);
    // Exactly 100, not 102: the names a and b from before the failure do not come back.
    EXPECT_EQ(requested(c).size(), 100u);
    EXPECT_EQ(prop_set(c, "n99", "v", 0), SASL_OK);
    EXPECT_EQ(values_of(c, "n99"), some({"v"}));
}

TEST(PropNomem, ClearWithoutMemoryStillDropsValues) {
    Ctx c(16);
    ASSERT_EQ(prop_request(c, kAB), SASL_OK);
    // Appends by name until the values no longer fit one block, so that the clear below has
    // several blocks to bring down to one.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(prop_set(c, "a", "some value", 0), SASL_OK);
    ASSERT_GT(pool_count(c), 1u);
    {
        FailNext fail;
        // prop_clear has no result to report a shortage with, so it must still drop the values and
        // keep the names when it gets no new memory. Afterwards the context has one block and
        // takes values as usual.
        prop_clear(c, 0);
    }
    EXPECT_EQ(requested(c), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(values_of(c, "a"), std::nullopt);
    EXPECT_EQ(pool_count(c), 1u);
    ASSERT_EQ(prop_set(c, "b", "after", 0), SASL_OK);
    EXPECT_EQ(values_of(c, "b"), some({"after"}));
    {
        FailNext fail;
        prop_clear(c, 1);
    }
    EXPECT_TRUE(requested(c).empty());
}

// Every record still reads back consistently.
void expect_consistent(propctx *ctx) {
    // The returned lists are dropped on purpose; what counts is the checks inside values_of. A
    // null record array after a failed growth ends the loop at once.
    for (const propval *v = prop_get(ctx); v && v->name; ++v) values_of(ctx, v->name);
}

// A workload touching every allocating path; returns the first non-OK result.
int workload(std::string *trace) {
    int first_failure = SASL_OK;
    // Passes each result through and remembers the first failure. The test for an earlier failure
    // is made before the new result is stored, so SASL_BADPARAM is accepted only after a shortage
    // and not as the first failure.
    auto note = [&](int r) {
        // After a shortage the records may be gone, so later sets may find no name.
        bool after_failure = first_failure != SASL_OK && r == SASL_BADPARAM;
        EXPECT_TRUE(r == SASL_OK || r == SASL_NOMEM || after_failure) << r;
        if (r != SASL_OK && first_failure == SASL_OK) first_failure = r;
        return r;
    };
    propctx *ctx = prop_new(32);
    if (!ctx) return SASL_NOMEM;
    static const char *names[] = {"p0", "p1", "p2", "p3", "p4",   "p5",
                                  "p6", "p7", "p8", "p9", nullptr};
    static const char *few[] = {"p0", "p1", nullptr};
    note(prop_request(ctx, few));
    // Every third step names p1 and the two after it append without a name, so both ways of adding
    // to a list are used while the small blocks fill up.
    for (int i = 0; i < 40; ++i)
        note(prop_set(ctx, i % 3 ? nullptr : "p1", "a value of some size", 0));
    expect_consistent(ctx);
    // Growing from two names to ten adds a larger record array to the allocations and drops the
    // values set so far.
    note(prop_request(ctx, names));
    const char *vals[] = {"x", "yy", "zzz", nullptr};
    note(prop_setvals(ctx, "p9", vals));
    note(prop_setvals(ctx, "p0", vals));
    expect_consistent(ctx);
    propctx *copy = nullptr;
    if (note(prop_dup(ctx, &copy)) == SASL_OK) {
        expect_consistent(copy);
        note(prop_set(copy, "p5", "copy", 0));
        char buf[128];
        unsigned len = 0;
        // The ten names and nine commas take 29 characters, well within the buffer. The trace is
        // written only when the copy succeeded, so just the run without failures compares it.
        note(prop_format(copy, ",", 1, buf, sizeof buf, &len));
        *trace = buf;
        prop_dispose(&copy);
    } else {
        // A failed copy must leave the caller's pointer null, so there is nothing to dispose of.
        EXPECT_EQ(copy, nullptr);
    }
    prop_clear(ctx, 0);
    expect_consistent(ctx);
    prop_dispose(&ctx);
    return first_failure;
}

TEST(PropNomem, FailingEachAllocationInTurn) {
    std::string trace;
    // A first run with the normal allocator shows that the workload itself succeeds, so later
    // failures come from the refused allocations.
    ASSERT_EQ(workload(&trace), SASL_OK);
    EXPECT_EQ(trace, "p0,p1,p2,p3,p4,p5,p6,p7,p8,p9");
    long fail_at = 1;
    // Refuses allocation 1, then 2, and so on, until a run ends before reaching the chosen one. If
    // the workload makes 8 calls, rounds 1 to 8 each refuse one, and round 9 sees 8 < 9, must
    // succeed and ends the loop.
    for (;; ++fail_at) {
        FailingAllocator::install(fail_at);
        int r = workload(&trace);
        long calls = FailingAllocator::calls();
        // Read before uninstall, while the counts still belong to this run. The workload has
        // released its contexts by then, so a block left over is a leak on that failure path.
        long live = FailingAllocator::outstanding();
        FailingAllocator::uninstall();
        EXPECT_EQ(live, 0) << "leak when allocation " << fail_at << " fails";
        if (calls < fail_at) {
            EXPECT_EQ(r, SASL_OK);
            break;
        }
    }
    // Makes sure the loop tried a fair number of failures; a workload that hardly allocated would
    // pass without testing much.
    EXPECT_GT(fail_at, 5);
}

// ---- released storage is wiped ----

struct WipeCheck {
    // Allocator functions that record each block's size, so that a block can be searched for the
    // secret just before it is freed. The state is static because the library takes plain function
    // pointers, and it therefore carries over from one test to the next.
    static inline std::map<void *, size_t> live;
    static inline long dirty = 0;
    static inline long frees = 0;
    static constexpr const char *kSecret = "s3cr3t-passw0rd";

    static bool holds_secret(const void *p, size_t n) {
        // Searches raw bytes, since blocks contain NULs that would stop a string search. Only the
        // complete text counts as a hit.
        return memmem(p, n, kSecret, std::strlen(kSecret)) != nullptr;
    }
    static void *m(size_t n) {
        void *p = std::malloc(n);
        if (p) live[p] = n;
        return p;
    }
    static void *c(size_t k, size_t n) {
        void *p = std::calloc(k, n);
        if (p) live[p] = k * n;
        return p;
    }
    // Moves the data by hand instead of calling realloc, so the old block passes through f and is
    // inspected. If the new block cannot be had, the old one stays valid, as with realloc. The old
    // block must come from these functions, because its size is read from live.
    static void *r(void *old, size_t n) {
        void *p = m(n);
        if (p && old) {
            std::memcpy(p, old, std::min(n, live[old]));
            f(old);
        }
        return p;
    }
    static void f(void *p) {
        if (!p) return;
        auto it = live.find(p);
        if (it != live.end()) {
            ++frees;
            // Has to come before std::free, while the bytes may still be read.
            if (holds_secret(p, it->second)) ++dirty;
            live.erase(it);
        }
        std::free(p);
    }
    // Counts blocks, not occurrences: a block that holds the secret thirty times adds one.
    static long live_with_secret() {
        long n = 0;
        for (auto &[p, size] : live) n += holds_secret(p, size);
        return n;
    }
};

// Forty names "attr0".."attr39", enough to outgrow a context's first record array.
struct ManyNames {
    std::vector<std::string> storage;
    std::vector<const char *> list;
    // The pointers are collected after storage is complete, because adding strings could move the
    // earlier ones. They point into this object, so it must outlive the use of the names by a
    // context.
    ManyNames() {
        for (int i = 0; i < 40; ++i) storage.push_back("attr" + std::to_string(i));
        for (auto &name : storage) list.push_back(name.c_str());
        list.push_back(nullptr);
    }
};

TEST(PropWipe, ReleasedBlocksHoldNoSecret) {
    // Installed before the context exists, so that its blocks are tracked from the first one on.
    sasl_set_alloc(WipeCheck::m, WipeCheck::c, WipeCheck::r, WipeCheck::f);
    propctx *ctx = prop_new(64);
    ASSERT_NE(ctx, nullptr);
    const char *pw[] = {"*userPassword", nullptr};
    ASSERT_EQ(prop_request(ctx, pw), SASL_OK);
    ASSERT_EQ(prop_set(ctx, "*userPassword", WipeCheck::kSecret, 0), SASL_OK);
    EXPECT_EQ(WipeCheck::live_with_secret(), 1);  // the check can see it

    ManyNames many;
    ASSERT_EQ(prop_request(ctx, many.list.data()), SASL_OK);  // grows the record array
    ASSERT_EQ(prop_set(ctx, "*userPassword", WipeCheck::kSecret, 0), SASL_OK);
    // Thirty appends by name build ever longer lists and fill further blocks, leaving many copies
    // of the secret to be wiped.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(prop_set(ctx, "attr1", WipeCheck::kSecret, 0), SASL_OK);
    propctx *copy = nullptr;
    ASSERT_EQ(prop_dup(ctx, &copy), SASL_OK);
    prop_clear(ctx, 0);
    ASSERT_EQ(prop_set(ctx, "attr2", WipeCheck::kSecret, 0), SASL_OK);
    prop_erase(ctx, "attr2");
    EXPECT_EQ(WipeCheck::live_with_secret(), 1);  // only the copy still holds it
    prop_dispose(&copy);
    prop_dispose(&ctx);
    FailingAllocator::uninstall();  // back to the C library's allocator
    // Guards against an empty success: with no frees seen, a dirty count of zero would prove
    // nothing.
    EXPECT_GT(WipeCheck::frees, 3);
    EXPECT_EQ(WipeCheck::dirty, 0);
    EXPECT_TRUE(WipeCheck::live.empty());
}

// A context set up inside its owner's block (a server connection's) gets
// its first block with the first request, as prop_new would have made it;
// until then it reads as empty.  Whatever it held is wiped before the
// blocks go back, the owner's header included.
TEST(PropWipe, ContextInsideAnOwnersBlockLeavesNoSecret) {
    sasl_set_alloc(WipeCheck::m, WipeCheck::c, WipeCheck::r, WipeCheck::f);
    // The counters are shared with the test before and must start from zero here.
    WipeCheck::dirty = 0;
    WipeCheck::frees = 0;
    // Stands in for an owner whose block begins with the context. It comes from the tracking
    // allocator, so the header can be searched for the secret as well.
    void *owner = WipeCheck::c(1, velkor::kPropOwnPoolAt + 1);
    ASSERT_NE(owner, nullptr);
    propctx *ctx = velkor::prop_init_deferred(owner);
    ASSERT_EQ(ctx, owner);
    EXPECT_EQ(WipeCheck::live.size(), 1u);  // no block yet
    ASSERT_NE(prop_get(ctx), nullptr);
    EXPECT_EQ(prop_get(ctx)->name, nullptr);
    EXPECT_EQ(prop_set(ctx, "x", "v", 0), SASL_BADPARAM);
    prop_clear(ctx, 1);
    propctx *early_copy = nullptr;
    ASSERT_EQ(prop_dup(ctx, &early_copy), SASL_OK);
    EXPECT_EQ(early_copy->first_pool->size, 1020 + 8 * sizeof(propval));  // as of a fresh one
    prop_dispose(&early_copy);

    const char *pw[] = {"*userPassword", nullptr};
    ASSERT_EQ(prop_request(ctx, pw), SASL_OK);
    EXPECT_EQ(ctx->first_pool->size, 1020 + 4 * sizeof(propval));
    // A fresh context sets aside four records in a block of this size. Here only two are set
    // aside, and the space of the other two is free for values.
    EXPECT_EQ(ctx->first_pool->free_bytes, 1020 + 2 * sizeof(propval));  // two records kept
    ASSERT_EQ(prop_set(ctx, "*userPassword", WipeCheck::kSecret, 0), SASL_OK);
    EXPECT_EQ(WipeCheck::live_with_secret(), 1);

    ManyNames many;
    ASSERT_EQ(prop_request(ctx, many.list.data()), SASL_OK);  // grows the record array
    ASSERT_EQ(prop_set(ctx, "*userPassword", WipeCheck::kSecret, 0), SASL_OK);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(prop_set(ctx, "attr1", WipeCheck::kSecret, 0), SASL_OK);
    // All thirty values must still be there after the lists and blocks have grown, as in a context
    // from prop_new.
    EXPECT_EQ(values_of(ctx, "attr1")->size(), 30u);
    prop_clear(ctx, 0);
    ASSERT_EQ(prop_set(ctx, "attr2", WipeCheck::kSecret, 0), SASL_OK);
    // prop_release gives back the context's blocks but not the context itself, which lies in the
    // owner's memory. The owner's block is freed separately below.
    velkor::prop_release(ctx);
    EXPECT_EQ(WipeCheck::live.size(), 1u);  // only the owner's block is left
    EXPECT_FALSE(WipeCheck::holds_secret(owner, velkor::kPropOwnPoolAt + 1));
    WipeCheck::f(owner);
    FailingAllocator::uninstall();  // back to the C library's allocator
    EXPECT_GT(WipeCheck::frees, 2);
    EXPECT_EQ(WipeCheck::dirty, 0);
    EXPECT_TRUE(WipeCheck::live.empty());
}

// Without memory for the first block, the first request fails and leaves
// the context empty; the next one with memory works.
TEST(PropNomem, DeferredFirstBlock) {
    // The owner may also live on the stack; it needs the alignment of a propctx and, as in the
    // test above, starts out zeroed.
    alignas(propctx) unsigned char owner[velkor::kPropOwnPoolAt + 1] = {};
    propctx *ctx = velkor::prop_init_deferred(owner);
    const char *names[] = {"a", nullptr};
    FailingAllocator::install(1);
    EXPECT_EQ(prop_request(ctx, names), SASL_NOMEM);
    FailingAllocator::uninstall();
    // prop_get still returns an array with just its ending record, so the name can be read without
    // a null check, unlike after a failed growth of existing records.
    EXPECT_EQ(prop_get(ctx)->name, nullptr);
    ASSERT_EQ(prop_request(ctx, names), SASL_OK);
    ASSERT_EQ(prop_set(ctx, "a", "1", 0), SASL_OK);
    EXPECT_STREQ(prop_get(ctx)->values[0], "1");
    // The owner is a local array, so only the context's blocks are released; prop_dispose is for
    // contexts that were allocated on their own.
    velkor::prop_release(ctx);
}

}  // namespace
