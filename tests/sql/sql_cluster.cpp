// SPDX-License-Identifier: MIT
// sql_cluster.cpp -- the "sql" store on a real three-node MariaDB Galera
// cluster: a node cut off from the others, stopped or hung while logins
// run (no right password refused while a healthy node remains), going
// back to the preferred node when it returns, two password changes of one
// user on two nodes at once (exactly one password left, through every
// mechanism, on every node), causal reads, and a table without a primary
// key refused by the cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "galera_cluster.h"
#include "plugins/ship_harness.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

sqltest::GaleraCluster *g_cluster = nullptr;

class ClusterEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_cluster = new sqltest::GaleraCluster;
        g_cluster->start();
    }
    void TearDown() override {
        delete g_cluster;
        g_cluster = nullptr;
    }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

const char *const kMechs[] = {"PLAIN",       "LOGIN",         "CRAM-MD5",
                              "SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"};

class SqlCluster : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override {
        return {"sql", "plain", "login", "crammd5", "scram"};
    }

    void SetUp() override {
        ship::ShipTest::SetUp();
        ASSERT_NE(g_cluster, nullptr);
        g_cluster->wait_for_size(sqltest::GaleraCluster::kNodes);
        MYSQL *m = g_cluster->root(0);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(mysql_query(m, "DELETE FROM velkor.sasl_props"), 0) << mysql_error(m);
        mysql_close(m);
        options["auxprop_plugin"] = "sql";
        options["sql_engine"] = "mariadb";
        options["sql_database"] = "velkor";
        options["sql_user"] = sqltest::GaleraCluster::kUser;
        options["sql_passwd_file"] = g_cluster->password_file();
        options["sql_connect_timeout"] = "1";
        options["sql_read_timeout"] = "1";
        options["sql_write_timeout"] = "1";
        options["sql_host_backoff"] = "1";
        options["sql_pool_size"] = "2";
        hosts({0, 1, 2});
    }

    void hosts(const std::vector<int> &order) {
        std::string list;
        for (int i : order) list += (list.empty() ? "" : ", ") + g_cluster->host(i);
        options["sql_hostnames"] = list;
    }

    int login(const char *mech, const std::string &user, const std::string &password) {
        answers = {user, user, password, true};
        new_server();
        new_client(callbacks_for(answers));
        return exchange(mech);
    }

    // Logins with the right password until `stop` is set (and at least for
    // `least`), bounded by a count; how many were tried and refused.
    struct Tally {
        int tried = 0, refused = 0;
        std::string detail;
    };
    Tally login_loop(const std::string &user, const std::string &password,
                     const std::atomic<bool> &stop, milliseconds least) {
        Tally t;
        auto start = Clock::now();
        while (t.tried < 20000 && (!stop || Clock::now() - start < least)) {
            ++t.tried;
            if (login("PLAIN", user, password) != SASL_OK) {
                ++t.refused;
                t.detail = detail(server);
            }
        }
        return t;
    }

    void set_password(const std::string &user, const std::string &password) {
        ASSERT_EQ(sasl_setpass(server, user.c_str(), password.c_str(),
                               static_cast<unsigned>(password.size()), nullptr, 0, 0),
                  SASL_OK)
            << detail(server);
    }

    // Logins until the first node serves this process's store again.
    bool back_on(int node, milliseconds within) {
        auto start = Clock::now();
        while (Clock::now() - start < within) {
            login("PLAIN", "ann", "pw of ann");
            if (g_cluster->store_sessions(node) > 0) return true;
            std::this_thread::sleep_for(milliseconds(100));
        }
        return false;
    }
};

// A node cut off from the others answers "not ready" and is passed over
// (also by a server started while it is cut off); once it is back in the
// cluster, the store returns to it after the back-off time.
TEST_F(SqlCluster, NodeOutsideThePrimaryComponentIsPassedOverAndReturnedTo) {
    open();
    set_password("ann", "pw of ann");
    ASSERT_EQ(login("PLAIN", "ann", "pw of ann"), SASL_OK) << detail(server);
    EXPECT_GT(g_cluster->store_sessions(0), 0);

    g_cluster->isolate(0, true);
    for (int k = 0; k < 200 && g_cluster->ready(0); ++k)
        std::this_thread::sleep_for(milliseconds(50));
    ASSERT_FALSE(g_cluster->ready(0));
    std::atomic<bool> stop{true};
    Tally t = login_loop("ann", "pw of ann", stop, milliseconds(2500));
    EXPECT_EQ(t.refused, 0) << t.tried << " tried; last: " << t.detail;
    EXPECT_EQ(g_cluster->store_sessions(0), 0);

    close_all();  // a server started now
    open();
    for (const char *mech : kMechs) {
        SCOPED_TRACE(mech);
        EXPECT_EQ(login(mech, "ann", "pw of ann"), SASL_OK) << detail(server);
        EXPECT_NE(login(mech, "ann", "pw of bob"), SASL_OK);
    }

    // With that node as the only host, nothing can answer: a temporary
    // failure with the store's reason, never an unknown user.
    close_all();
    hosts({0});
    open();
    EXPECT_EQ(sasl_checkpass(server, "ann", 3, "pw of ann", 9), SASL_UNAVAIL);
    EXPECT_NE(detail(server).find("sql: cannot use MariaDB at " + g_cluster->host(0)),
              std::string::npos)
        << detail(server);
    EXPECT_EQ(sasl_user_exists(server, nullptr, nullptr, "ann"), SASL_UNAVAIL);
    std::string conf;
    for (const auto &[k, v] : options)
        if (k != "sasldb_path") conf += k + ": " + v + "\n";
    dir_.write("plugins/outage.conf", conf);
    velkor_test::Child check(
        {VELKOR_CREDSQL, "-a", "outage", "-p", "-u", "host.example", "-t", "ann"});
    check.write("pw of ann\n");
    check.close_stdin();
    check.drain();
    EXPECT_EQ(check.wait(), 24) << check.err();
    EXPECT_NE(check.err().find("not ready"), std::string::npos) << check.err();
    velkor_test::Child set({VELKOR_CREDSQL, "-a", "outage", "-p", "-u", "host.example", "ann"});
    set.write("other\n");
    set.close_stdin();
    set.drain();
    EXPECT_EQ(set.wait(), 24) << set.err();
    EXPECT_NE(set.err().find("the change was not made"), std::string::npos) << set.err();
    close_all();
    hosts({0, 1, 2});
    open();

    g_cluster->isolate(0, false);
    g_cluster->wait_for_size(sqltest::GaleraCluster::kNodes);
    EXPECT_TRUE(back_on(0, milliseconds(8000)));
}

// A node stopped cleanly, then a node hung, while logins run: none of the
// right passwords is refused, and the hung node costs only the time-outs.
TEST_F(SqlCluster, NodeStoppedOrHungDuringLoginsRefusesNoRightPassword) {
    open();
    set_password("ann", "pw of ann");
    ASSERT_EQ(login("PLAIN", "ann", "pw of ann"), SASL_OK) << detail(server);

    std::atomic<bool> stop{false};
    std::thread killer([&] {
        std::this_thread::sleep_for(milliseconds(300));
        g_cluster->stop_node(0);
        stop = true;
    });
    Tally t = login_loop("ann", "pw of ann", stop, milliseconds(1500));
    killer.join();
    EXPECT_EQ(t.refused, 0) << t.tried << " tried; last: " << t.detail;
    EXPECT_GT(t.tried, 10);

    g_cluster->start_node(0, false);
    g_cluster->wait_for_size(sqltest::GaleraCluster::kNodes);
    ASSERT_TRUE(back_on(0, milliseconds(8000)));

    stop = false;
    std::thread hang([&] {
        std::this_thread::sleep_for(milliseconds(300));
        g_cluster->pause_node(0);
        std::this_thread::sleep_for(milliseconds(5000));
        stop = true;
    });
    auto start = Clock::now();
    t = login_loop("ann", "pw of ann", stop, milliseconds(0));
    hang.join();
    g_cluster->resume_node(0);
    EXPECT_EQ(t.refused, 0) << t.tried << " tried; last: " << t.detail;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
    EXPECT_GT(t.tried, 10);

    // The hung node comes back into the cluster (or is started again).
    close_all();
    for (int k = 0; k < 200 && g_cluster->status(1, "wsrep_cluster_size") != "3"; ++k)
        std::this_thread::sleep_for(milliseconds(50));
    if (g_cluster->status(1, "wsrep_cluster_size") != "3") {
        g_cluster->stop_node(0);
        g_cluster->start_node(0, false);
    }
    g_cluster->wait_for_size(sqltest::GaleraCluster::kNodes);
}

// Two credsql runs change one user's password at the same time through two
// nodes: each either changes it whole or reports that nothing changed, and
// afterwards exactly one of the two passwords works, through every
// mechanism, on every node.
TEST_F(SqlCluster, ConcurrentChangesOnTwoNodesLeaveExactlyOnePassword) {
    for (int w = 0; w < 2; ++w) {
        std::string conf;
        for (const auto &[k, v] : options)
            if (k != "sasldb_path" && k != "sql_hostnames") conf += k + ": " + v + "\n";
        conf += "sql_hostnames: " + g_cluster->host(w) + "\n";
        dir_.write("plugins/writer" + std::to_string(w) + ".conf", conf);
    }
    options["sql_sync_wait"] = "yes";
    int changed = 0, refused = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string pw[2] = {"a" + std::to_string(round), "b" + std::to_string(round)};
        std::vector<std::unique_ptr<velkor_test::Child>> runs;
        for (int w = 0; w < 2; ++w)
            runs.push_back(std::make_unique<velkor_test::Child>(
                std::vector<std::string>{VELKOR_CREDSQL, "-a", "writer" + std::to_string(w), "-p",
                                         "-u", "host.example", "carl"}));
        for (auto &r : runs) {
            r->write(pw[&r - &runs[0]] + "\n");
            r->close_stdin();
        }
        int status[2];
        for (int w = 0; w < 2; ++w) {
            runs[w]->drain();
            status[w] = runs[w]->wait();
            if (status[w] == 0)
                ++changed;
            else
                ++refused;
            EXPECT_TRUE(status[w] == 0 ||
                        runs[w]->err().find("nothing was changed") != std::string::npos ||
                        runs[w]->err().find("the change was not made") != std::string::npos)
                << status[w] << " " << runs[w]->err();
        }
        ASSERT_TRUE(status[0] == 0 || status[1] == 0) << runs[0]->err() << runs[1]->err();
        for (int node = 0; node < sqltest::GaleraCluster::kNodes; ++node) {
            SCOPED_TRACE("node " + std::to_string(node));
            hosts({node});
            open();
            int works[2] = {0, 0};
            for (int w = 0; w < 2; ++w)
                for (const char *mech : kMechs) works[w] += login(mech, "carl", pw[w]) == SASL_OK;
            close_all();
            // One password through all six mechanisms, the other through none.
            EXPECT_TRUE((works[0] == 6 && works[1] == 0) || (works[0] == 0 && works[1] == 6))
                << works[0] << " " << works[1];
            for (int w = 0; w < 2; ++w) {
                if (status[w] != 0) {
                    EXPECT_EQ(works[w], 0);
                }
            }
        }
    }
    EXPECT_GT(changed, 0);
    std::printf("concurrent changes: %d made, %d reported as not made\n", changed, refused);
}

// With sql_sync_wait every lookup is a causal read on the node, so a
// password written through another node a moment ago is the one seen;
// without it, no read waits.
TEST_F(SqlCluster, SyncWaitMakesLookupsCausalReads) {
    hosts({2});
    for (bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "sql_sync_wait on" : "off");
        options["sql_sync_wait"] = sync ? "yes" : "no";
        open();
        long before = std::atol(g_cluster->status(2, "wsrep_causal_reads").c_str());
        for (int k = 0; k < 5; ++k) {
            std::string pw = "pw" + std::to_string(k) + (sync ? "s" : "n");
            MYSQL *m = g_cluster->root(0);
            ASSERT_NE(m, nullptr);
            std::string q =
                "REPLACE INTO velkor.sasl_props VALUES ('dora', 'host.example', "
                "'userPassword', '" +
                pw + "')";
            ASSERT_EQ(mysql_query(m, q.c_str()), 0) << mysql_error(m);
            mysql_close(m);
            int r = login("PLAIN", "dora", pw);
            if (sync) {
                EXPECT_EQ(r, SASL_OK) << detail(server);
            }
        }
        long reads = std::atol(g_cluster->status(2, "wsrep_causal_reads").c_str()) - before;
        if (sync)
            EXPECT_GE(reads, 5);
        else
            EXPECT_EQ(reads, 0);
        close_all();
    }
}

// The cluster refuses a table without a primary key; the shipped schema has one.
TEST_F(SqlCluster, ClusterRequiresThePrimaryKeyTheSchemaHas) {
    MYSQL *m = g_cluster->root(1);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(mysql_query(m,
                          "CREATE TABLE velkor.keyless (username VARBINARY(16), "
                          "value BLOB) ENGINE=InnoDB"),
              0);
    EXPECT_EQ(mysql_errno(m), 4165u) << mysql_error(m);
    mysql_close(m);
    open();
    EXPECT_EQ(sasl_setpass(server, "eve", "pw", 2, nullptr, 0, 0), SASL_OK) << detail(server);
    EXPECT_EQ(login("SCRAM-SHA-256", "eve", "pw"), SASL_OK) << detail(server);
}

}  // namespace
