/* SPDX-License-Identifier: MIT */
// kdc.h -- a throwaway Kerberos realm for the tests and the benchmark: a
// real KDC daemon on a free loopback port with its own configuration and
// database in one directory, a service principal imap/host.example with a
// keytab, a user alice with a ticket cache, and the means to get further
// tickets.  Either started here (and stopped with the object) or taken over
// from a directory a test run prepared (VELKOR_KDC_DIR).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace kdc {

constexpr char kRealm[] = "VELKOR.TEST";
constexpr char kUser[] = "alice";
constexpr char kUserPassword[] = "alice-pw";
constexpr char kShortUser[] = "shorty";  // tickets for a second at most
constexpr char kShortPassword[] = "shorty-pw";

class Realm {
  public:
    Realm() = default;
    ~Realm() { stop(); }
    Realm(const Realm &) = delete;
    Realm &operator=(const Realm &) = delete;

    std::string dir;
    std::string file(const std::string &name) const { return dir + "/" + name; }
    std::string service_keytab() const { return file("service.keytab"); }
    std::string other_keytab() const { return file("other.keytab"); }  // no imap/host.example key
    std::string user_ccache() const { return "FILE:" + file("alice.cc"); }

    // Create the realm in an existing empty directory and start its KDC.
    bool start(const std::string &where, std::string *why) {
        dir = where;
        int port = velkor_test::free_tcp_port();
        std::string addr = "127.0.0.1:" + std::to_string(port);
        write(file("krb5.conf"),
              "[libdefaults]\n default_realm = " + std::string(kRealm) +
                  "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
                  " dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
                  " clockskew = 1\n"
                  "[realms]\n " +
                  kRealm + " = {\n  kdc = " + addr +
                  "\n }\n"
                  "[domain_realm]\n host.example = " +
                  kRealm + "\n .example = " + kRealm + "\n");
        write(file("kdc.conf"),
              "[kdcdefaults]\n kdc_listen = " + addr + "\n kdc_tcp_listen = " + addr +
                  "\n[realms]\n " + kRealm + " = {\n  database_name = " + file("principal") +
                  "\n  key_stash_file = " + file("stash") + "\n  acl_file = " + file("kadm5.acl") +
                  "\n  max_life = 10h\n }\n[logging]\n kdc = FILE:" + file("kdc.log") + "\n");
        export_env();
        if (!run({"/usr/sbin/kdb5_util", "create", "-s", "-r", kRealm, "-P", "master-pw"}, "", why))
            return false;
        std::string cmds =
            "addprinc -pw " + std::string(kUserPassword) + " " + kUser + "\n" + "addprinc -pw " +
            kShortPassword + " -maxlife \"1 second\" " + kShortUser +
            "\naddprinc -randkey imap/host.example\naddprinc -randkey host/other.example\n"
            "ktadd -k " +
            service_keytab() +
            " imap/host.example\n"
            "ktadd -k " +
            other_keytab() + " host/other.example\n";
        if (!run({"/usr/sbin/kadmin.local", "-r", kRealm}, cmds, why)) return false;
        if (!start_daemon(why)) return false;
        owner_ = true;
        if (!wait_ready(port)) {
            *why = "KDC did not come up: " + slurp(file("kdc.log"));
            return false;
        }
        write(file("ready"), std::to_string(port) + "\n");
        return kinit(kUser, kUserPassword, user_ccache(), "", why);
    }

    // Use a realm another process started in dir (it stays running).
    bool adopt(const std::string &where) {
        dir = where;
        if (access(file("ready").c_str(), R_OK) != 0) return false;
        export_env();
        return true;
    }

    // Leave the KDC running when this object goes, or make it ours to stop.
    void release() { owner_ = false; }
    void take_over() { owner_ = true; }

    void stop() {
        if (!owner_) return;
        owner_ = false;
        std::string pid = slurp(file("kdc.pid"));
        pid_t p = static_cast<pid_t>(std::atol(pid.c_str()));
        if (p > 0) {
            kill(p, SIGTERM);
            for (int i = 0; i < 200 && running(p); ++i) usleep(5000);
        }
    }

    // The realm's files for the Kerberos library of this process (and its children).
    void export_env() const {
        setenv("KRB5_CONFIG", file("krb5.conf").c_str(), 1);
        setenv("KRB5_KDC_PROFILE", file("kdc.conf").c_str(), 1);
        setenv("KRB5_KTNAME", ("FILE:" + service_keytab()).c_str(), 1);
        setenv("KRB5CCNAME", user_ccache().c_str(), 1);
        unsetenv("KRB5_CLIENT_KTNAME");
    }

    // Tickets for principal into ccache; lifetime as kinit -l takes it ("" = default).
    bool kinit(const std::string &principal, const std::string &password, const std::string &ccache,
               const std::string &lifetime, std::string *why) const {
        std::vector<std::string> argv = {"/usr/bin/kinit", "-c", ccache};
        if (!lifetime.empty()) {
            argv.push_back("-l");
            argv.push_back(lifetime);
        }
        argv.push_back(principal);
        return run(argv, password + "\n", why);
    }

    static void write(const std::string &path, const std::string &content) {
        std::ofstream(path) << content;
    }
    static std::string slurp(const std::string &path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    static bool run(const std::vector<std::string> &argv, const std::string &input,
                    std::string *why) {
        velkor_test::Child child(argv);
        if (!input.empty()) child.write(input);
        child.close_stdin();
        child.drain(20000);
        int status = child.wait(20000);
        if (status == 0) return true;
        *why =
            argv[0] + " exited with " + std::to_string(status) + ": " + child.err() + child.out();
        return false;
    }

    // krb5kdc detaches itself; it gets no descriptor of ours.
    bool start_daemon(std::string *why) const {
        std::string pidfile = file("kdc.pid"), out = file("kdc.out");
        pid_t child = fork();
        if (child < 0) {
            *why = "fork failed";
            return false;
        }
        if (child == 0) {
            int in = open("/dev/null", O_RDONLY);
            int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || log < 0) _exit(126);
            dup2(in, 0);
            dup2(log, 1);
            dup2(log, 2);
            closefrom(3);
            execl("/usr/sbin/krb5kdc", "krb5kdc", "-P", pidfile.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        *why = "krb5kdc failed: " + slurp(out);
        return false;
    }

    // The process exists and has not ended (a reaped-late zombie counts as ended).
    static bool running(pid_t p) {
        if (kill(p, 0) != 0) return false;
        std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
        size_t paren = stat.rfind(')');
        return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
    }

    static bool wait_ready(int port) {
        for (int i = 0; i < 500; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
            close(fd);
            if (ok) return true;
            usleep(5000);
        }
        return false;
    }

    bool owner_ = false;
};

}  // namespace kdc
