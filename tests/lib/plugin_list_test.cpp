// SPDX-License-Identifier: MIT
// The registry type every registry of the library is built on: order,
// registration names, teardown, the mechanism-name list and the idle walk,
// also when memory runs out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/plugin_list.h"
#include "support/support.h"

using velkor_test::FailingAllocator;

namespace {

// A record with the fields the mechanism walks use.
struct Plug {
    // May be null; the name list then holds a node with a null name.
    const char *mech_name;
    // Handed to idle as its first argument.
    void *glob_context;
    // May be null, in which case the idle walk passes over the record.
    int (*idle)(void *glob, int *conn, int *params) noexcept;
};
// The registry's own data for each entry; its members are reached directly on the entry, as in
// first->condition.
struct Fields {
    int condition;
};
using List = velkor::PluginList<Plug, Fields>;

// Lists names in walking order, newest first. A null name is replaced because a std::string cannot
// be built from null.
std::vector<std::string> registered_names(const List &list) {
    std::vector<std::string> out;
    list.each_named([&](const Plug *, const char *name) { out.push_back(name ? name : "(none)"); });
    return out;
}

// The release callback does nothing because the records are locals of the tests; only the entries
// need to go.
void release_all(List &list) {
    list.clear([](List::Entry &) noexcept {});
}

TEST(PluginList, NewestFirstWithCopiedNamesAndDuplicatesKept) {
    Plug a{"A", nullptr, nullptr}, b{"B", nullptr, nullptr};
    List list{};
    EXPECT_EQ(list.head(), nullptr);
    char name[] = "liba";
    List::Entry *first = list.push(&a, name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->condition, 0);  // the registry's own fields start zero
    // Marks the oldest entry so it can be recognized behind two newer ones.
    first->condition = 7;
    name[3] = 'X';  // the entry keeps its own copy
    ASSERT_NE(list.push(&b, nullptr), nullptr);
    ASSERT_NE(list.push(&a, "again"), nullptr);

    EXPECT_EQ(list.size(), 3);
    EXPECT_EQ(registered_names(list), (std::vector<std::string>{"again", "(none)", "liba"}));
    EXPECT_EQ(list.head()->next->plugname, nullptr);
    EXPECT_EQ(list.head()->next->next->condition, 7);
    // The newest match wins.
    EXPECT_EQ(list.find([](const Plug *p, const char *) { return p->mech_name[0] == 'A'; }), &a);
    // The callback tests n first because one entry was registered without a name.
    EXPECT_EQ(list.find([](const Plug *, const char *n) { return n && n[0] == 'l'; }), &a);
    EXPECT_EQ(list.find([](const Plug *, const char *) { return false; }), nullptr);

    List other{};
    list.swap(other);
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(other.size(), 3);

    std::vector<const Plug *> released;
    // Entries are released newest first, and a record registered twice is seen twice. A callback
    // that frees records would have to allow for that.
    other.clear([&](List::Entry &e) noexcept { released.push_back(e.plug); });
    EXPECT_EQ(released, (std::vector<const Plug *>{&a, &b, &a}));
    EXPECT_EQ(other.size(), 0);
    EXPECT_EQ(other.head(), nullptr);
}

TEST(PluginList, MechanismNamesOldestFirst) {
    Plug a{"A", nullptr, nullptr}, b{"B", nullptr, nullptr}, c{nullptr, nullptr, nullptr};
    List list{};
    EXPECT_EQ(list.names(), nullptr);
    list.push(&a);
    list.push(&b);
    list.push(&c);
    // The caller owns this list and frees it node by node.
    mechanism_name_node *names = list.names();
    std::vector<std::string> got;
    while (names) {
        got.push_back(names->name ? names->name : "(unnamed)");
        // Read before the node is freed, since the link lies inside it.
        mechanism_name_node *next = names->next;
        velkor::mem_free(names);
        names = next;
    }
    // Registration order, the reverse of each_named.
    EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "(unnamed)"}));
    release_all(list);
}

TEST(PluginList, EveryAllocationFailureLeavesNothingBehind) {
    Plug a{"A", nullptr, nullptr}, b{"B", nullptr, nullptr};
    List list{};
    list.push(&a);
    list.push(&b);
    // Two entries need two nodes. With n = 2 the first node already exists when the second fails,
    // so a count of zero shows it was given back.
    for (long n = 1; n <= 2; ++n) {
        FailingAllocator::install(n);
        mechanism_name_node *names = list.names();
        long left = FailingAllocator::outstanding();
        FailingAllocator::uninstall();
        EXPECT_EQ(names, nullptr) << n;
        EXPECT_EQ(left, 0) << n;
    }
    FailingAllocator::install(1);
    EXPECT_EQ(list.push(&a, "x"), nullptr);
    FailingAllocator::uninstall();
    // A failed push leaves the size and the head as they were.
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(list.head()->plug, &b);
    release_all(list);
}

int g_idle_calls;
int idle_no(void *, int *, int *) noexcept {
    ++g_idle_calls;
    return 0;
}
// Answers 1 only if glob is the same pointer as conn and params is not null, which shows that the
// walk passes its arguments through.
int idle_if_params(void *glob, int *conn, int *params) noexcept {
    ++g_idle_calls;
    return glob == conn && params != nullptr;
}

TEST(PluginList, IdleAsksUntilOneMechanismIsBusy) {
    int conn = 0, params = 0;
    Plug quiet{"Q", nullptr, &idle_no}, none{"N", nullptr, nullptr};
    Plug busy{"B", &conn, &idle_if_params};
    List list{};
    list.push(&quiet);
    list.push(&busy);  // asked before quiet
    list.push(&none);
    list.push(nullptr);  // a missing record is passed over

    g_idle_calls = 0;
    // The walk passes the null record and the one without idle, then stops at busy, so quiet is
    // not asked and the count is 1.
    EXPECT_EQ(list.idle(&conn, &params), 1);
    EXPECT_EQ(g_idle_calls, 1);
    g_idle_calls = 0;
    // With null params busy answers 0, so the walk goes on to quiet and makes two calls.
    EXPECT_EQ(list.idle(&conn, static_cast<int *>(nullptr)), 0);
    EXPECT_EQ(g_idle_calls, 2);
    release_all(list);
}

}  // namespace
