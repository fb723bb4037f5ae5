// SPDX-License-Identifier: MIT
// Login throttling: refusal by user and by client address after too many
// failures, before any password check; the doubling refusal, its expiry,
// the reset on success, one log line per key and window, and nothing at
// all while the option is unset.  The table itself: bounded, the entry
// seen longest ago dropped, safe under threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/throttle.h"
#include "plugins/ship_harness.h"
#include "secrets/throttle.h"

namespace {

int64_t g_now = 1000;
int64_t test_clock() noexcept { return g_now; }

int g_checks = 0;  // password checks the application's callback saw
int count_check(sasl_conn_t *, void *, const char *, const char *, unsigned,
                struct propctx *) noexcept {
    ++g_checks;
    return SASL_FAIL;  // let the store verifier decide
}

class Throttle : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override { return {"sasldb", "plain", "scram"}; }
    void SetUp() override {
        ShipTest::SetUp();
        saved_clock_ = velkor::throttle_clock;
        velkor::throttle_clock = &test_clock;
        g_now = 1000;
        g_checks = 0;
        options["throttle_failures"] = "3";
        options["throttle_window"] = "60";
        options["throttle_delay"] = "10";
        options["throttle_max_delay"] = "100";
        conn_cbs_[0] = {SASL_CB_SERVER_USERDB_CHECKPASS,
                        reinterpret_cast<sasl_callback_ft>(&count_check), nullptr};
        conn_cbs_[1] = {SASL_CB_LIST_END, nullptr, nullptr};
    }
    void TearDown() override {
        ShipTest::TearDown();
        velkor::throttle_clock = saved_clock_;
    }
    void open_with_users() {
        open();
        put("bob", "host.example", "userPassword", "bob-pw");
        put("amy", "host.example", "userPassword", "amy-pw");
        ASSERT_EQ(sasl_setpass(server, "bob", "bob-pw", 6, nullptr, 0, 0), SASL_OK);
    }
    // A server connection from the given client address.
    void from(const char *remote) {
        sasl_dispose(&server);
        ASSERT_EQ(sasl_server_new("imap", "host.example", nullptr, "192.0.2.1;143", remote,
                                  conn_cbs_, 0, &server),
                  SASL_OK);
    }
    int plain(const char *user, const char *pw, const char *remote = "198.51.100.9;40000") {
        from(remote);
        answers = {"", user, pw};
        new_client(callbacks_for(answers));
        return exchange("PLAIN");
    }
    size_t logged(const std::string &text) const {
        return static_cast<size_t>(std::count_if(
            log.entries.begin(), log.entries.end(),
            [&](const auto &e) { return e.message.find(text) != std::string::npos; }));
    }
    sasl_callback_t conn_cbs_[2];
    sasl_throttle_clock_t *saved_clock_ = nullptr;
};

TEST_F(Throttle, UserIsRefusedWithoutAPasswordCheckForADoublingTime) {
    open_with_users();
    // Failures from different addresses: the user key alone counts them.
    EXPECT_EQ(plain("bob", "x", "203.0.113.1;1"), SASL_BADAUTH);
    EXPECT_EQ(plain("bob", "x", "203.0.113.2;1"), SASL_BADAUTH);
    EXPECT_EQ(plain("bob", "x", "203.0.113.3;1"), SASL_BADAUTH);
    EXPECT_EQ(g_checks, 3);
    EXPECT_EQ(logged("throttling bob for 10 seconds after 3 failed authentications"), 1u);

    // Refused, the right password too, and no check runs.
    EXPECT_EQ(plain("bob", "bob-pw", "203.0.113.4;1"), SASL_TRYAGAIN);
    EXPECT_NE(detail(server).find("too many failed authentications for bob; try again in 10 "
                                  "seconds"),
              std::string::npos)
        << detail(server);
    EXPECT_EQ(sasl_checkpass(server, "bob", 0, "bob-pw", 6), SASL_TRYAGAIN);
    answers = {"", "bob", "bob-pw"};
    new_client(callbacks_for(answers));
    from("203.0.113.5;1");
    EXPECT_EQ(exchange("SCRAM-SHA-256"), SASL_TRYAGAIN) << "SCRAM derives no key either";
    EXPECT_EQ(g_checks, 3);
    // Others are not touched.
    EXPECT_EQ(plain("amy", "amy-pw", "203.0.113.4;1"), SASL_OK);

    // After the refusal one more failure doubles it; one log line per window.
    g_now += 10;
    EXPECT_EQ(plain("bob", "y", "203.0.113.6;1"), SASL_BADAUTH);
    g_now += 19;
    EXPECT_EQ(plain("bob", "bob-pw", "203.0.113.7;1"), SASL_TRYAGAIN);
    EXPECT_EQ(logged("throttling bob"), 1u);
    g_now += 1;
    // A success ends it all: the next failure starts from nothing.
    EXPECT_EQ(plain("bob", "bob-pw", "203.0.113.7;1"), SASL_OK) << detail(server);
    EXPECT_EQ(plain("bob", "z", "203.0.113.8;1"), SASL_BADAUTH);
    EXPECT_EQ(plain("bob", "bob-pw", "203.0.113.8;1"), SASL_OK);
}

TEST_F(Throttle, ClientAddressIsRefusedWhateverTheUser) {
    open_with_users();
    const char *bad = "198.51.100.66;5000";
    EXPECT_EQ(plain("bob", "1", bad), SASL_BADAUTH);
    EXPECT_EQ(plain("amy", "2", "198.51.100.66;5001"), SASL_BADAUTH);  // the port does not count
    EXPECT_EQ(plain("nobody", "3", bad), SASL_NOUSER);
    EXPECT_EQ(logged("throttling client 198.51.100.66 for 10 seconds"), 1u);
    EXPECT_EQ(plain("amy", "amy-pw", bad), SASL_TRYAGAIN);
    EXPECT_NE(detail(server).find("too many failed authentications from 198.51.100.66"),
              std::string::npos);
    EXPECT_EQ(plain("amy", "amy-pw", "198.51.100.67;5000"), SASL_OK);
    g_now += 10;
    EXPECT_EQ(plain("amy", "amy-pw", bad), SASL_OK);
}

TEST_F(Throttle, FailuresFurtherApartThanTheWindowDoNotAddUp) {
    open_with_users();
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plain("bob", "wrong", ("203.0.113." + std::to_string(10 + i) + ";1").c_str()),
                  SASL_BADAUTH);
        g_now += 31;  // two failures fit in one 60-second window, three never do
    }
    EXPECT_EQ(plain("bob", "bob-pw"), SASL_OK);
    EXPECT_EQ(logged("throttling"), 0u);
}

TEST_F(Throttle, OffUnlessConfigured) {
    options.erase("throttle_failures");
    open_with_users();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(plain("bob", "wrong"), SASL_BADAUTH);
    EXPECT_EQ(plain("bob", "bob-pw"), SASL_OK);
    EXPECT_EQ(g_checks, 21);
}

// A burst of failures while the shared counters cannot be reached (no
// store here keeps them) says so once, and a malformed option is said once
// per value, not at every check.
TEST_F(Throttle, FallbackAndMalformedOptionsAreLoggedOnce) {
    options["throttle_failures"] = "1000";
    options["throttle_shared"] = "yes";
    options["throttle_delay"] = "soon";
    open_with_users();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(sasl_checkpass(server, "bob", 0, "wrong", 5), SASL_BADAUTH);
    EXPECT_EQ(plain("amy", "amy-pw"), SASL_OK) << detail(server);
    EXPECT_EQ(logged("throttle_shared: no store keeps the counters"), 1u);
    EXPECT_EQ(logged("throttle_delay: soon is not a number"), 1u);
    options["throttle_delay"] = "later";
    EXPECT_EQ(sasl_checkpass(server, "bob", 0, "wrong", 5), SASL_BADAUTH);
    EXPECT_EQ(sasl_checkpass(server, "bob", 0, "wrong", 5), SASL_BADAUTH);
    EXPECT_EQ(logged("throttle_delay: later is not a number"), 1u);
    EXPECT_EQ(logged("throttle_shared: no store keeps the counters"), 1u);
}

// ---- the table ----

const velkor::Allocator kHeap{std::malloc, std::free};

TEST(ThrottleTable, StaysWithinItsSlotsAndDropsTheOldest) {
    velkor::throttle::Table table;
    ASSERT_TRUE(table.init(kHeap, 16));
    EXPECT_EQ(table.slots(), 16u);
    velkor::throttle::Rule rule;
    rule.failures = 1;
    rule.delay = 1000;
    rule.max_delay = 1000;
    bool first = false;
    const char victim[] = "victim";
    EXPECT_EQ(table.failed(rule, velkor::throttle::Kind::kUser, victim, 6, 0, &first), 1000u);
    EXPECT_TRUE(first);
    EXPECT_GT(table.refused_for(velkor::throttle::Kind::kUser, victim, 6, 1), 0u);
    // The same text as an address is another key.
    EXPECT_EQ(table.refused_for(velkor::throttle::Kind::kAddress, victim, 6, 1), 0u);
    // Later keys fill the table; the victim, seen longest ago, gives way.
    for (int i = 0; i < 500; ++i) {
        const std::string k = "user" + std::to_string(i);
        table.failed(rule, velkor::throttle::Kind::kUser, k.data(), k.size(), 10 + i, &first);
        EXPECT_LE(table.in_use(), 16u);
    }
    EXPECT_EQ(table.refused_for(velkor::throttle::Kind::kUser, victim, 6, 600), 0u);
    const std::string newest = "user499";
    EXPECT_GT(table.refused_for(velkor::throttle::Kind::kUser, newest.data(), newest.size(), 600),
              0u);
}

TEST(ThrottleTable, ManyThreadsCountEveryFailure) {
    velkor::throttle::Table table;
    ASSERT_TRUE(table.init(kHeap, 1024));
    velkor::throttle::Rule rule;
    rule.failures = 1000000;  // count only
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = "own" + std::to_string(t);
            bool first = false;
            for (int i = 0; i < 2000; ++i) {
                table.failed(rule, velkor::throttle::Kind::kAddress, "shared", 6, 5, &first);
                table.failed(rule, velkor::throttle::Kind::kUser, own.data(), own.size(), 5,
                             &first);
                if (table.refused_for(velkor::throttle::Kind::kAddress, "shared", 6, 5)) ++refused;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
    // 16000 failures of the shared key: the next one reaches the limit of 16001.
    rule.failures = 16001;
    bool first = false;
    EXPECT_EQ(table.failed(rule, velkor::throttle::Kind::kAddress, "shared", 6, 5, &first), 1u);
    EXPECT_TRUE(first);
    EXPECT_EQ(table.in_use(), 9u);
}

}  // namespace
