// SPDX-License-Identifier: MIT
// Writable property stores: registration through the store entry point
// (versions, incomplete records), writes and listings reaching only the
// stores "auxprop_plugin" names, how several stores' answers combine, and
// the answer that tells a caller no store is configured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal/server.h"
#include "internal/stores.h"
#include "support/support.h"

namespace {

// A store in memory; answer, when set, replaces every write's result.
struct MemStore {
    sasl_auxprop_store_plug_t plug{};
    std::map<std::string, std::string> rows;  // "user|realm|property" -> value
    int answer = SASL_OK;
    // Counts the teardown calls; a registered or refused record is expected to get exactly one.
    int freed = 0;
    std::vector<int> batch_ops;  // what store_batch was told
};
MemStore g_a, g_b;
// The version init reports for the store being added; tests change it before an add to pose as a
// later or an older store.
int g_version = SASL_AUXPROP_STORE_VERSION;

int mem_store(void *glob, const sasl_utils_t *, const sasl_auxprop_record_t *rec) noexcept {
    auto *m = static_cast<MemStore *>(glob);
    std::string key = std::string(rec->user) + "|" + rec->realm + "|" + rec->property;
    // Decided before the rows are touched, so a forced failure leaves the store as it was.
    if (m->answer != SASL_OK) return m->answer;
    // A null value asks for deletion. erase returns how many rows went, 1 or 0, which becomes
    // SASL_OK or SASL_NOUSER.
    if (!rec->value) return m->rows.erase(key) ? SASL_OK : SASL_NOUSER;
    // A length of 0 means zero-terminated text, so put("u", "pw") stores the two characters found
    // by strlen.
    m->rows[key] =
        std::string(rec->value, rec->value_len ? rec->value_len : std::strlen(rec->value));
    return SASL_OK;
}
int mem_list(void *glob, const sasl_utils_t *, sasl_auxprop_list_t *proc, void *ctx) noexcept {
    for (const auto &[k, v] : static_cast<MemStore *>(glob)->rows) {
        // For "u|r|p1" the bars are at 1 and 3, which gives "u", "r" and "p1". This holds only
        // while users and realms contain no bar themselves.
        size_t a = k.find('|'), b = k.find('|', a + 1);
        int r = proc(ctx, k.substr(0, a).c_str(), k.substr(a + 1, b - a - 1).c_str(),
                     k.substr(b + 1).c_str());
        // Whatever the receiver returns other than SASL_OK ends the walk and travels back
        // unchanged, which is how a test sees its own stop code.
        if (r != SASL_OK) return r;
    }
    return SASL_OK;
}
void mem_free(void *glob, const sasl_utils_t *) noexcept { ++static_cast<MemStore *>(glob)->freed; }
int mem_batch(void *glob, const sasl_utils_t *, int op) noexcept {
    auto *m = static_cast<MemStore *>(glob);
    // Recorded before the answer is given, so an operation that fails still shows up in the list.
    m->batch_ops.push_back(op);
    return m->answer;
}

// The entry point has no context argument, so the store is a template argument: each instance is a
// separate plain function bound to one global store.
template <MemStore *M>
int init(const sasl_utils_t *, int max_version, int *out_version, sasl_auxprop_store_plug_t **plug,
         const char *) noexcept {
    if (max_version < 1) return SASL_BADVERS;
    *out_version = g_version;
    *plug = &M->plug;
    return SASL_OK;
}

// Global so that a test can edit it between two calls on one connection; the next write or listing
// is expected to follow the change.
velkor_test::Options g_options;
class AuxStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the server side starts, so that the plug-in search looks in the test's own
        // directory and not at what the machine has installed.
        setenv("SASL_PATH", dir_.path().c_str(), 1);
        // Both stores outlive the tests, so rows, forced answers and counters have to be reset
        // here.
        for (MemStore *m : {&g_a, &g_b}) {
            *m = MemStore{};
            // The third field is the pointer each operation gets back as glob. The names mix
            // cases, "Alpha" against the option's "alpha", so a match has to ignore case.
            m->plug = {0,
                       0,
                       m,
                       mem_free,
                       mem_store,
                       mem_list,
                       m == &g_a ? "Alpha" : "beta",
                       nullptr,
                       nullptr,
                       nullptr};
        }
        g_version = SASL_AUXPROP_STORE_VERSION;
        g_options = {{"auxprop_plugin", "alpha"}};
        ASSERT_EQ(sasl_server_init(cbs_, "auxstore"), SASL_OK);
        ASSERT_EQ(
            sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &conn_),
            SASL_OK);
    }
    void TearDown() override {
        sasl_dispose(&conn_);
        sasl_done();
        unsetenv("SASL_PATH");
    }
    // Passing a null value deletes the record; the length is 0 throughout, leaving it to the store
    // to measure the text.
    int put(const char *user, const char *value) {
        sasl_auxprop_record_t rec = {user, "realm", "userPassword", value, 0};
        return sasl_setprop(conn_, SASL_AUXPROP_STORE, &rec);
    }
    // The default of -1 never equals a number of entries seen, so the listing then runs to its
    // end. The library's result is left in last_.
    std::vector<std::string> listing(int stop_after = -1) {
        seen_.clear();
        stop_after_ = stop_after;
        last_ = sasl_auxprop_list(conn_, &AuxStore::collect, this);
        return seen_;
    }
    static int collect(void *ctx, const char *user, const char *realm, const char *property) {
        auto *self = static_cast<AuxStore *>(ctx);
        self->seen_.push_back(std::string(user) + "@" + realm + ":" + property);
        // The entry that reaches the limit is still recorded: with a limit of 2, two entries are
        // kept and the walk stops.
        return static_cast<int>(self->seen_.size()) == self->stop_after_ ? SASL_CONTINUE : SASL_OK;
    }

    velkor_test::TempDir dir_;
    sasl_callback_t cbs_[2] = {velkor_test::getopt_from(&g_options),
                               {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_conn_t *conn_ = nullptr;
    std::vector<std::string> seen_;
    int stop_after_ = -1;
    int last_ = 0;
};

TEST_F(AuxStore, RegistrationRefusesLaterVersionsAndIncompleteRecords) {
    g_version = SASL_AUXPROP_STORE_VERSION + 1;
    EXPECT_EQ(velkor::auxprop_store_add("a", &init<&g_a>), SASL_BADPROT);
    EXPECT_EQ(g_a.freed, 1);  // a refused record still gets its teardown
    g_version = SASL_AUXPROP_STORE_VERSION;
    g_a.plug.store = nullptr;
    EXPECT_EQ(velkor::auxprop_store_add("a", &init<&g_a>), SASL_BADPROT);
    g_a.plug.store = mem_store;
    g_a.plug.name = nullptr;
    EXPECT_EQ(velkor::auxprop_store_add("a", &init<&g_a>), SASL_BADPROT);
    // The option names "alpha", yet none of the three refused records was kept, so there is no
    // store to write to.
    EXPECT_EQ(put("u", "pw"), SASL_NOMECH);
    EXPECT_EQ(velkor::auxprop_store_add("a", nullptr), SASL_BADPARAM);
}

TEST_F(AuxStore, WritesReachOnlyTheNamedStores) {
    ASSERT_EQ(velkor::auxprop_store_add("a", &init<&g_a>), SASL_OK);
    ASSERT_EQ(velkor::auxprop_store_add("b", &init<&g_b>), SASL_OK);
    // Cleared first, so that the check after the write can tell whether that write recorded an
    // error.
    conn_->error_code = SASL_OK;
    g_options.erase("auxprop_plugin");
    EXPECT_EQ(put("u", "pw"), SASL_NOMECH);  // no option: no configured store
    EXPECT_EQ(conn_->error_code, SASL_OK);   // and no error recorded
    g_options["auxprop_plugin"] = "sasldb";
    EXPECT_EQ(put("u", "pw"), SASL_NOMECH);
    EXPECT_TRUE(g_a.rows.empty() && g_b.rows.empty());

    // Surrounding blanks and case do not count in the option: this still names the store called
    // "Alpha".
    g_options["auxprop_plugin"] = " ALPHA ";
    EXPECT_EQ(put("u", "pw"), SASL_OK);
    EXPECT_EQ(g_a.rows["u|realm|userPassword"], "pw");
    EXPECT_TRUE(g_b.rows.empty());

    // Both named: both written; a missing record in one is outweighed by a
    // deletion in the other, a failure outweighs everything.
    g_options["auxprop_plugin"] = "beta alpha";
    EXPECT_EQ(put("v", "pw2"), SASL_OK);
    EXPECT_EQ(g_b.rows["v|realm|userPassword"], "pw2");
    // Only Alpha holds "u", so its SASL_OK wins over beta's SASL_NOUSER; the repeat finds the
    // record in neither store and reports SASL_NOUSER.
    EXPECT_EQ(put("u", nullptr), SASL_OK);
    EXPECT_EQ(put("u", nullptr), SASL_NOUSER);
    g_b.answer = SASL_FAIL;
    EXPECT_EQ(put("w", "pw3"), SASL_FAIL);
    // The failure in beta neither keeps Alpha from writing nor undoes what it wrote.
    EXPECT_EQ(g_a.rows.count("w|realm|userPassword"), 1u);

    sasl_auxprop_record_t incomplete = {"u", nullptr, "p", "v", 0};
    EXPECT_EQ(sasl_setprop(conn_, SASL_AUXPROP_STORE, &incomplete), SASL_BADPARAM);
    EXPECT_EQ(sasl_setprop(conn_, SASL_AUXPROP_STORE, nullptr), SASL_BADPARAM);
}

TEST_F(AuxStore, ListingWalksTheNamedStoresAndStopsWhenAsked) {
    ASSERT_EQ(velkor::auxprop_store_add("a", &init<&g_a>), SASL_OK);
    ASSERT_EQ(velkor::auxprop_store_add("b", &init<&g_b>), SASL_OK);
    g_a.rows = {{"u|r|p1", "x"}, {"u|r|p2", "y"}};
    g_b.rows = {{"v|r|p", "z"}};
    g_options["auxprop_plugin"] = "beta alpha";
    // The order follows the option, not the registration: beta was added second but is named
    // first.
    EXPECT_EQ(listing(), (std::vector<std::string>{"v@r:p", "u@r:p1", "u@r:p2"}));
    EXPECT_EQ(last_, SASL_OK);
    // The limit counts across stores: one entry from beta and one from Alpha, after which "p2" is
    // never offered.
    EXPECT_EQ(listing(2), (std::vector<std::string>{"v@r:p", "u@r:p1"}));
    EXPECT_EQ(last_, SASL_CONTINUE);
    g_a.plug.store_list = nullptr;  // a store that cannot list is passed over
    g_options["auxprop_plugin"] = "alpha";
    EXPECT_EQ(listing(), std::vector<std::string>{});
    EXPECT_EQ(last_, SASL_NOMECH);
    EXPECT_EQ(sasl_auxprop_list(conn_, nullptr, nullptr), SASL_BADPARAM);
    EXPECT_EQ(sasl_auxprop_list(nullptr, &AuxStore::collect, this), SASL_BADPARAM);
}

// Batches reach the named stores that can batch: those made for version 2
// with the operation set; a version-1 record's later fields are never read.
TEST_F(AuxStore, BatchesReachOnlyNamedStoresThatCanBatch) {
    g_a.plug.store_batch = mem_batch;
    g_b.plug.store_batch = mem_batch;
    ASSERT_EQ(velkor::auxprop_store_add("a", &init<&g_a>), SASL_OK);
    // From here init reports version 1, so beta's batch operation has to be ignored although it is
    // set.
    g_version = 1;
    ASSERT_EQ(velkor::auxprop_store_add("b", &init<&g_b>), SASL_OK);
    g_options["auxprop_plugin"] = "alpha beta";
    auto batch = [&](int op) { return sasl_setprop(conn_, SASL_AUXPROP_BATCH, &op); };
    EXPECT_EQ(batch(SASL_BATCH_BEGIN), SASL_OK);
    EXPECT_EQ(batch(SASL_BATCH_COMMIT), SASL_OK);
    g_a.answer = SASL_FAIL;
    EXPECT_EQ(batch(SASL_BATCH_ABORT), SASL_FAIL);
    EXPECT_EQ(g_a.batch_ops,
              (std::vector<int>{SASL_BATCH_BEGIN, SASL_BATCH_COMMIT, SASL_BATCH_ABORT}));
    EXPECT_TRUE(g_b.batch_ops.empty());
    g_options["auxprop_plugin"] = "beta";
    EXPECT_EQ(batch(SASL_BATCH_BEGIN), SASL_NOMECH);
    // beta alone would give SASL_NOMECH, as the line above shows, so SASL_BADPARAM means the
    // operation is checked before the stores are.
    EXPECT_EQ(batch(0), SASL_BADPARAM);
    EXPECT_EQ(sasl_setprop(conn_, SASL_AUXPROP_BATCH, nullptr), SASL_BADPARAM);
}

TEST_F(AuxStore, EveryRegisteredStoreIsFreedOnceAtTeardown) {
    ASSERT_EQ(velkor::auxprop_store_add("a", &init<&g_a>), SASL_OK);
    ASSERT_EQ(velkor::auxprop_store_add("b", &init<&g_b>), SASL_OK);
    sasl_dispose(&conn_);
    sasl_done();
    EXPECT_EQ(g_a.freed, 1);
    EXPECT_EQ(g_b.freed, 1);
    // Started again because TearDown ends the library once more, and to show that a new start does
    // not bring back the old stores.
    ASSERT_EQ(sasl_server_init(cbs_, "auxstore"), SASL_OK);
    ASSERT_EQ(
        sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &conn_),
        SASL_OK);
    EXPECT_EQ(put("u", "pw"), SASL_NOMECH);  // the registry was emptied
}

}  // namespace
