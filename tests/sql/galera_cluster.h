// SPDX-License-Identifier: MIT
// galera_cluster.h -- a real three-node MariaDB Galera cluster for one test
// program, on loopback: each node its own data directory, socket and logs
// in a temporary directory and its own free ports (clients, group
// communication, incremental and full state transfer).  The first node
// bootstraps the cluster; the others join it with a full state transfer
// by rsync (and rejoin by incremental transfer).  The cluster requires a primary key in every
// table, holds a database "velkor" with the store's table and a user that logs in with a password.
// Nodes can be stopped, started again (they rejoin), hung with SIGSTOP and cut off from the others.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mariadb_server.h"
#include "support/process.h"
#include "support/support.h"

namespace sqltest {

class GaleraCluster {
  public:
    static constexpr int kNodes = 3;
    static constexpr const char *kUser = MariaDb::kUser;
    static constexpr const char *kPassword = MariaDb::kPassword;

    GaleraCluster() {
        std::set<int> taken;
        for (auto &n : nodes_)
            for (int *p : {&n.port, &n.gcomm, &n.ist, &n.sst}) {
                do *p = velkor_test::free_tcp_port();
                while (!taken.insert(*p).second);
            }
    }
    ~GaleraCluster() { stop_all(); }

    void start() {
        // Run as root, the nodes work as the "mysql" user, as their state
        // transfer scripts expect (an rsync daemon started by root would
        // work as "nobody" and not reach the data directory).
        const std::string user = getuid() == 0 ? " --user=mysql" : "";
        chmod(dir_.path().c_str(), 0711);
        for (int i = 0; i < kNodes; ++i) {
            std::string d = dir_.file("n" + std::to_string(i));
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
            if (i > 0) {
                ASSERT_EQ(mkdir((d + "/data").c_str(), 0700), 0);
            }
            // Each node's temporary files stay in its own directory: servers
            // sharing /tmp have removed each other's while bootstrapping.
            ASSERT_EQ(mkdir((d + "/tmp").c_str(), 0700), 0);
            if (getuid() == 0) {
                ASSERT_EQ(std::system(("chown -R mysql " + d).c_str()), 0);
            }
        }
        // The first node's data is made here; the others get theirs by
        // state transfer when they join.
        std::string cmd = "mariadb-install-db --no-defaults --datadir=" + dir_.file("n0/data") +
                          " --auth-root-authentication-method=normal --skip-test-db"
                          " --skip-name-resolve --tmpdir=" +
                          dir_.file("n0/tmp") + user + " > " + dir_.file("install.log") + " 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(dir_.file("install.log"));
        start_node(0, true);
        MYSQL *m = root(0);
        ASSERT_NE(m, nullptr);
        for (const char *q :
             {"CREATE DATABASE velkor",
              "CREATE USER 'velkor'@'127.0.0.1' IDENTIFIED VIA mysql_native_password "
              "USING PASSWORD('db pass \\'with\\' quotes')",
              "GRANT ALL ON velkor.* TO 'velkor'@'127.0.0.1'"})
            ASSERT_EQ(mysql_query(m, q), 0) << q << ": " << mysql_error(m);
        ASSERT_EQ(mysql_select_db(m, "velkor"), 0);
        for (const auto &s : statements(
                 read_file(std::string(VELKOR_SOURCE_DIR) + "/Plugins/sql/schema-mariadb.sql")))
            ASSERT_EQ(mysql_query(m, s.c_str()), 0) << mysql_error(m);
        mysql_close(m);
        for (int i = 1; i < kNodes; ++i) start_node(i, false);
        wait_for_size(kNodes);
        password_file_ = dir_.write("dbpass", std::string(kPassword) + "\n");
    }

    // Start node i (it joins the cluster, or bootstraps it) and wait until
    // it is ready.
    void start_node(int i, bool bootstrap) {
        Node &n = nodes_[i];
        std::string d = dir_.file("n" + std::to_string(i));
        std::string members;
        for (const auto &o : nodes_)
            members +=
                (members.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(o.gcomm);
        std::string me = "127.0.0.1:" + std::to_string(n.gcomm);
        std::vector<std::string> argv{
            "/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + d + "/data",
            "--socket=" + socket(i), "--port=" + std::to_string(n.port), "--bind-address=127.0.0.1",
            "--pid-file=" + d + "/mariadbd.pid", "--log-error=" + d + "/error.log",
            "--tmpdir=" + d + "/tmp", "--skip-name-resolve", "--innodb-buffer-pool-size=16M",
            "--innodb-log-file-size=16M", "--innodb-flush-log-at-trx-commit=2",
            "--binlog-format=ROW", "--innodb-autoinc-lock-mode=2", "--wsrep-on=ON",
            "--wsrep-mode=REQUIRED_PRIMARY_KEY",
            "--wsrep-provider=/usr/lib/galera/libgalera_smm.so", "--wsrep-cluster-name=velkor-test",
            "--wsrep-cluster-address=gcomm://" + members, "--wsrep-node-address=" + me,
            "--wsrep-node-name=n" + std::to_string(i),
            "--wsrep-node-incoming-address=127.0.0.1:" + std::to_string(n.port),
            // Short failure detection, so a lost node leaves the view in seconds.
            "--wsrep-provider-options=gmcast.listen_addr=tcp://" + me +
                ";ist.recv_addr=127.0.0.1:" + std::to_string(n.ist) +
                ";gcache.size=16M;evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S"
                ";evs.suspect_timeout=PT2S;evs.inactive_timeout=PT3S;evs.install_timeout=PT3S",
            "--wsrep-sst-method=rsync",
            "--wsrep-sst-receive-address=127.0.0.1:" + std::to_string(n.sst)};
        if (bootstrap) argv.push_back("--wsrep-new-cluster");
        if (getuid() == 0) argv.push_back("--user=mysql");
        n.server = std::make_unique<velkor_test::Child>(argv);
        for (int k = 0; k < 1200; ++k) {
            if (ready(i)) return;
            ASSERT_EQ(n.server->poll_exit(), -2) << read_file(d + "/error.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "node " << i << " did not become ready: " << read_file(d + "/error.log");
    }

    void stop_node(int i) {
        Node &n = nodes_[i];
        if (!n.server) return;
        kill(n.server->pid(), SIGCONT);
        kill(n.server->pid(), SIGTERM);
        if (n.server->wait(60000) < 0) n.server->kill_now();
        n.server.reset();
    }
    void stop_all() {
        for (int i = kNodes - 1; i >= 0; --i) stop_node(i);
    }
    void pause_node(int i) { kill(nodes_[i].server->pid(), SIGSTOP); }
    void resume_node(int i) { kill(nodes_[i].server->pid(), SIGCONT); }
    pid_t pid(int i) const { return nodes_[i].server->pid(); }

    // Cut node i off from the others (it leaves the primary component and
    // answers queries with "not ready"), or let it back.
    void isolate(int i, bool cut) {
        MYSQL *m = root(i);
        ASSERT_NE(m, nullptr);
        std::string q = std::string("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=") +
                        (cut ? "1'" : "0'");
        ASSERT_EQ(mysql_query(m, q.c_str()), 0) << mysql_error(m);
        mysql_close(m);
    }

    // The value of one status variable on node i ("" when unreachable).
    std::string status(int i, const std::string &name) const {
        MYSQL *m = root(i);
        if (!m) return "";
        std::string q = "SHOW STATUS LIKE '" + name + "'", v;
        if (mysql_query(m, q.c_str()) == 0) {
            MYSQL_RES *res = mysql_store_result(m);
            MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
            if (row && row[1]) v = row[1];
            if (res) mysql_free_result(res);
        }
        mysql_close(m);
        return v;
    }
    bool ready(int i) const { return status(i, "wsrep_ready") == "ON"; }

    void wait_for_size(int size) {
        for (int k = 0; k < 1200; ++k) {
            bool all = true;
            for (int i = 0; i < kNodes && all; ++i)
                all = nodes_[i].server && status(i, "wsrep_cluster_size") == std::to_string(size) &&
                      ready(i);
            if (all) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the cluster did not reach " << size << " ready nodes";
    }

    // Sessions of the store's database user on node i.
    int store_sessions(int i) const {
        MYSQL *m = root(i);
        if (!m) return -1;
        int n = -1;
        if (mysql_query(
                m, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'velkor'") ==
            0) {
            MYSQL_RES *res = mysql_store_result(m);
            MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
            if (row && row[0]) n = std::atoi(row[0]);
            if (res) mysql_free_result(res);
        }
        mysql_close(m);
        return n;
    }

    // A root session over node i's socket (no password), or NULL.
    MYSQL *root(int i) const {
        MYSQL *m = mysql_init(nullptr);
        unsigned t = 2;
        mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
        mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t);
        if (!mysql_real_connect(m, nullptr, "root", nullptr, nullptr, 0, socket(i).c_str(), 0)) {
            mysql_close(m);
            return nullptr;
        }
        return m;
    }

    std::string host(int i) const { return "127.0.0.1:" + std::to_string(nodes_[i].port); }
    std::string socket(int i) const { return dir_.file("n" + std::to_string(i) + "/mysqld.sock"); }
    const std::string &password_file() const { return password_file_; }
    std::string error_log(int i) const {
        return read_file(dir_.file("n" + std::to_string(i) + "/error.log"));
    }

  private:
    struct Node {
        int port = 0, gcomm = 0, ist = 0, sst = 0;
        std::unique_ptr<velkor_test::Child> server;
    };
    velkor_test::TempDir dir_;
    std::array<Node, kNodes> nodes_;
    std::string password_file_;
};

}  // namespace sqltest
