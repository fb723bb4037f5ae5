/* SPDX-License-Identifier: MIT */
// dovecot.h -- Dovecot, an independent IMAP server, run as a black-box peer:
// its own configuration in a temporary directory, one IMAP listener on a
// free loopback port, stopped with the object.  The caller gives the
// authentication part of the configuration (mechanisms, passdb, TLS).
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/support.h"

namespace velkor_test {

class Dovecot {
  public:
    static constexpr const char *kProgram = "/usr/sbin/dovecot";

    ~Dovecot() { stop(); }

    // Starts Dovecot with auth_conf added to its configuration; "" once it
    // listens, else why it cannot run here (for GTEST_SKIP).
    std::string start(const TempDir &dir, const std::string &auth_conf) {
        if (access(kProgram, X_OK) != 0) return "dovecot is not installed";
        // As root Dovecot drops to its own users; otherwise it runs as us.
        std::string internal, login;
        if (geteuid() == 0) {
            if (!getpwnam("dovecot") || !getpwnam("dovenull")) return "Dovecot's users are missing";
            internal = "dovecot";
            login = "dovenull";
        } else {
            internal = login = getpwuid(geteuid())->pw_name;
        }
        const passwd *pw = getpwnam(internal.c_str());
        chmod(dir.path().c_str(), 0755);  // Dovecot's users reach their sockets below it
        mkdir(dir.file("home").c_str(), 0755);
        port_ = free_tcp_port();
        const std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
        const std::string conf = dir.write(
            "dovecot.conf",
            "protocols = imap\nlisten = 127.0.0.1\nbase_dir = " + dir.file("run") +
                "\nstate_dir = " + dir.file("state") + "\nlog_path = " + dir.file("dovecot.log") +
                "\nauth_failure_delay = 0\nmail_location = maildir:" + dir.file("mail/%u") +
                "\ndefault_internal_user = " + internal + "\ndefault_login_user = " + login +
                "\nfirst_valid_uid = " + uid +
                "\nlast_valid_uid = 0\n"
                "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n"
                "    port = " +
                std::to_string(port_) +
                "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
                "userdb {\n  driver = static\n  args = uid=" +
                uid + " gid=" + gid + " home=" + dir.file("home/%u") + "\n}\n" + auth_conf);
        child_ = std::make_unique<Child>(std::vector<std::string>{kProgram, "-F", "-c", conf});
        for (int i = 0; i < 100 && !listening(); ++i) {
            if (child_->poll_exit() != -2) break;
            usleep(100000);
        }
        if (listening()) return "";
        std::ifstream logfile(dir.file("dovecot.log"));
        std::string text((std::istreambuf_iterator<char>(logfile)),
                         std::istreambuf_iterator<char>());
        stop();
        return "dovecot did not start: " + err_ + text;
    }

    // SIGTERM lets the master stop its own processes before it exits.
    void stop() {
        if (!child_) return;
        if (child_->poll_exit() == -2) {
            ::kill(child_->pid(), SIGTERM);
            child_->wait(10000);
        }
        err_ = child_->err();
        child_.reset();
    }

    int port() const { return port_; }

    // A TCP connection to the IMAP listener; -1 when there is none.
    int connect_imap() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

  private:
    bool listening() const {
        int fd = connect_imap();
        if (fd < 0) return false;
        close(fd);
        return true;
    }

    std::unique_ptr<Child> child_;
    std::string err_;
    int port_ = 0;
};

}  // namespace velkor_test
