/* SPDX-License-Identifier: MIT */
// mariadb_server.h -- a real MariaDB server for one test program: its data
// directory, socket and logs in a temporary directory, listening only on
// 127.0.0.1 on a port free at start-up, with a database "velkor", the
// store's table and a user that logs in with a password.  Stop and start
// keep the data, so a test can take the database away under a running
// server.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/support.h"

namespace sqltest {

// Brings up and drives a throwaway MariaDB server for the tests. start_fresh() does the one-time
// work in order: port, data directory, certificates, first start, users and schema, password file.
// start() and stop() can then alternate on the same directory and port, so a client's configured
// address stays valid across a restart. root() serves both as the readiness probe in start() and
// as the administrative session. Steps report failure through gtest assertions, which return only
// from the method they are in.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The statements of a schema file (split at ";" at line ends; no ";" in the text).
inline std::vector<std::string> statements(const std::string &sql) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(sql);
    std::string line;
    while (std::getline(in, line)) {
        // Only lines with "--" in the first column are dropped, before the ";" test, so a comment
        // ending in ";" cannot cut a statement in two.
        if (line.rfind("--", 0) == 0) continue;
        cur += line + "\n";
        // The two lines "CREATE TABLE t (" and "a INT);" become one entry, with its ";" and
        // newlines kept. A ";" followed by a space does not end a statement.
        if (!line.empty() && line.back() == ';') {
            out.push_back(cur);
            cur.clear();
        }
    }
    // Text after the last closing ";" is not returned.
    return out;
}

class MariaDb {
  public:
    static constexpr const char *kUser = "velkor";
    // The CREATE USER statements in start_fresh() spell this password again with SQL escapes, so
    // change them together. The quotes and spaces exercise quoting along the way.
    static constexpr const char *kPassword = "db pass 'with' quotes";

    void start_fresh() {
        // Chosen once and reused by every later start().
        port_ = velkor_test::free_tcp_port();
        // Its own temporary directory: servers sharing /tmp have removed
        // each other's files while bootstrapping.
        ASSERT_EQ(mkdir(dir_.file("tmp").c_str(), 0700), 0);
        // The "normal" method gives root an empty password, which root() relies on to log in.
        std::string cmd = "mariadb-install-db --no-defaults --datadir=" + dir_.file("data") +
                          " --auth-root-authentication-method=normal --skip-test-db"
                          " --skip-name-resolve --tmpdir=" +
                          dir_.file("tmp") + root_flag() + " > " + dir_.file("install.log") +
                          " 2>&1";
        int rc = std::system(cmd.c_str());
        ASSERT_EQ(rc, 0) << read_file(dir_.file("install.log"));
        // Must come before start(), which passes the CA, certificate and key files to the server.
        make_certificates();
        start();
        // If start() failed, its assertion did not end this method; the null session does.
        MYSQL *m = root();
        ASSERT_NE(m, nullptr);
        for (const char *q :
             {"CREATE DATABASE velkor",
              "CREATE USER 'velkor'@'127.0.0.1' IDENTIFIED VIA mysql_native_password "
              "USING PASSWORD('db pass \\'with\\' quotes')",
              "GRANT ALL ON velkor.* TO 'velkor'@'127.0.0.1'",
              "CREATE USER 'velkor_tls'@'127.0.0.1' IDENTIFIED VIA mysql_native_password "
              "USING PASSWORD('db pass \\'with\\' quotes') REQUIRE SSL",
              "GRANT ALL ON velkor.* TO 'velkor_tls'@'127.0.0.1'"}) {
            ASSERT_EQ(mysql_query(m, q), 0) << mysql_error(m);
        }
        // Lets the schema's unqualified table names resolve to velkor.
        ASSERT_EQ(mysql_select_db(m, "velkor"), 0);
        for (const auto &s : statements(
                 read_file(std::string(VELKOR_SOURCE_DIR) + "/Plugins/sql/schema-mariadb.sql")))
            ASSERT_EQ(mysql_query(m, s.c_str()), 0) << mysql_error(m);
        mysql_close(m);
        password_file_ = dir_.write("dbpass", std::string(kPassword) + "\n");
    }

    void start() {
        // The arguments go to the process as a list, and --no-defaults has to be the first option
        // to keep the machine's own configuration out.
        std::vector<std::string> argv{"/usr/sbin/mariadbd",
                                      "--no-defaults",
                                      "--datadir=" + dir_.file("data"),
                                      "--socket=" + socket(),
                                      "--port=" + std::to_string(port_),
                                      "--bind-address=127.0.0.1",
                                      "--pid-file=" + dir_.file("mariadbd.pid"),
                                      "--log-error=" + dir_.file("error.log"),
                                      "--tmpdir=" + dir_.file("tmp"),
                                      "--skip-name-resolve",
                                      "--innodb-buffer-pool-size=16M",
                                      "--skip-log-bin",
                                      "--innodb-flush-log-at-trx-commit=2",
                                      "--ssl-ca=" + dir_.file("ca.pem"),
                                      "--ssl-cert=" + dir_.file("server.pem"),
                                      "--ssl-key=" + dir_.file("server.key")};
        // mariadbd refuses to run as root unless told to explicitly.
        if (getuid() == 0) argv.push_back("--user=root");
        server_ = std::make_unique<velkor_test::Child>(argv);
        // Up to 300 tries with 50 ms pauses, so about 15 seconds of sleeping plus the time spent
        // in the connection attempts.
        for (int i = 0; i < 300; ++i) {
            if (MYSQL *m = root()) {
                mysql_close(m);
                return;
            }
            // Any result but -2 ends the wait at once with the error log, instead of polling on
            // for a server that has gone.
            ASSERT_EQ(server_->poll_exit(), -2) << read_file(dir_.file("error.log"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "MariaDB did not come up: " << read_file(dir_.file("error.log"));
    }

    void stop() {
        // Makes a second stop(), or one before any start, harmless.
        if (!server_) return;
        // SIGTERM asks for an orderly shutdown; the data directory stays for the next start().
        kill(server_->pid(), SIGTERM);
        server_->wait(60000);
        server_.reset();
    }

    // A root session over the socket (no password), or NULL.
    MYSQL *root() const {
        MYSQL *m = mysql_init(nullptr);
        unsigned t = 2;
        mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
        // A null host with a socket path selects the Unix socket, so neither the port nor TLS
        // matters here. On success the caller owns the session and must close it.
        if (!mysql_real_connect(m, nullptr, "root", nullptr, nullptr, 0, socket().c_str(), 0)) {
            mysql_close(m);
            return nullptr;
        }
        return m;
    }

    // A CA, a server certificate for 127.0.0.1 signed by it, and a second CA
    // that signed nothing.
    void make_certificates() {
        std::string d = dir_.path();
        std::string cmd =
            "cd " + d +
            " && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=velkor-test-ca "
            "-keyout ca.key -out ca.pem && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca "
            "-keyout other.key -out other-ca.pem && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out "
            "server.csr && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile san.ext -out server.pem";
        ASSERT_EQ(std::system((cmd + " > openssl.log 2>&1").c_str()), 0)
            << read_file(dir_.file("openssl.log"));
    }
    std::string file(const std::string &name) const { return dir_.file(name); }

    int port() const { return port_; }
    // The server's --socket option and root() both take the path from here, so they cannot
    // disagree.
    std::string socket() const { return dir_.file("mysqld.sock"); }
    const std::string &password_file() const { return password_file_; }

  private:
    // Starts with a space because it is appended directly to the install command.
    static std::string root_flag() { return getuid() == 0 ? " --user=root" : ""; }
    // Declared before server_, so it is destroyed after it and the directory outlives the process
    // handle.
    velkor_test::TempDir dir_;
    // Null while no server is running, which stop() tests.
    std::unique_ptr<velkor_test::Child> server_;
    int port_ = 0;
    std::string password_file_;
};

}  // namespace sqltest
