// SPDX-License-Identifier: MIT
// pam_test.cpp -- the daemon's PAM back end through a real PAM stack
// (pam_unix, and pam_exec for a module that takes too long) and its shadow
// back end on the system's own shadow database, against accounts this test
// creates with useradd and deletes again.  Needs root; the machine is left
// as it was: the PAM service files and accounts are removed (also those a
// killed earlier run left), and the backup copies useradd and userdel write
// (/etc/passwd- and the like) are put back.
#include "daemon_fixture.h"

#include <dirent.h>
#include <sys/file.h>

#include <optional>

namespace {

using namespace tallowd_test;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

const char kServicePrefix[] = "velkor-tallowd-test-";
const char kUserPrefix[] = "tlwdt";

int run(std::vector<std::string> argv) { return wait_status(spawn(std::move(argv))); }

std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool alive(long pid) {
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// Service files and accounts of runs whose process is gone.
void remove_leftovers() {
    if (DIR *d = opendir("/etc/pam.d")) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(kServicePrefix, 0) != 0) continue;
            long pid = std::atol(name.c_str() + std::strlen(kServicePrefix));
            if (!alive(pid)) unlink(("/etc/pam.d/" + name).c_str());
        }
        closedir(d);
    }
    std::ifstream passwd("/etc/passwd");
    std::string line;
    std::vector<std::string> stale;
    while (std::getline(passwd, line)) {
        std::string user = line.substr(0, line.find(':'));
        if (user.rfind(kUserPrefix, 0) != 0) continue;
        if (!alive(std::atol(user.c_str() + std::strlen(kUserPrefix)))) stale.push_back(user);
    }
    for (const auto &user : stale) run({"userdel", user});
}

// The accounts and PAM service files of this run; the destructor undoes it all.
class SystemSetup {
  public:
    SystemSetup() {
        // One run at a time changes accounts and backups (other test processes wait here).
        lock_ = open("/etc/pam.d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock /etc/pam.d";
        remove_leftovers();
        for (const char *f : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) {
            before_[f] = read_file(f);
            before_[std::string(f) + "-"] = read_file(std::string(f) + "-");
        }
    }
    ~SystemSetup() {
        for (const auto &user : users_) run({"userdel", user});
        for (const auto &file : services_) unlink(file.c_str());
        // userdel left the accounts in the backup copies: put back what was there.
        for (const auto &[path, content] : before_) {
            if (path.back() != '-') continue;
            if (!content) {
                unlink(path.c_str());
                continue;
            }
            if (read_file(path) != content) {
                struct stat st;
                stat(path.c_str(), &st);
                std::string tmp = path + ".velkor-test";
                {
                    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
                    out << *content;
                }
                chmod(tmp.c_str(), st.st_mode & 07777);
                if (chown(tmp.c_str(), st.st_uid, st.st_gid) != 0) ADD_FAILURE() << "chown " << tmp;
                rename(tmp.c_str(), path.c_str());
            }
        }
        for (const auto &[path, content] : before_) {
            if (path.back() != '-') {
                EXPECT_EQ(read_file(path), content) << path << " differs from before the test";
            }
        }
        if (lock_ >= 0) close(lock_);
    }
    SystemSetup(const SystemSetup &) = delete;
    SystemSetup &operator=(const SystemSetup &) = delete;

    // A user name unique to this run.
    std::string user(const std::string &suffix) const {
        return kUserPrefix + std::to_string(getpid()) + suffix;
    }
    std::string add_user(const std::string &suffix, const std::string &stored,
                         std::vector<std::string> more = {}) {
        std::string name = user(suffix);
        std::vector<std::string> argv = {"useradd",           "-r", "-M",  "-N", "-l", "-s",
                                         "/usr/sbin/nologin", "-p", stored};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(name);
        users_.push_back(name);
        EXPECT_EQ(run(argv), 0) << "useradd " << name;
        return name;
    }
    std::string add_service(const std::string &suffix, const std::string &content) {
        std::string name = kServicePrefix + std::to_string(getpid()) + suffix;
        std::string file = "/etc/pam.d/" + name;
        services_.push_back(file);
        std::ofstream(file) << content;
        return name;
    }

  private:
    std::map<std::string, std::optional<std::string>> before_;
    std::vector<std::string> users_, services_;
    int lock_ = -1;
};

class TallowdSystemBackends : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (getuid() != 0) return;
        setup_ = new SystemSetup;
        std::string h = hash("Sys pw 1");
        ok_ = setup_->add_user("a", h);
        expired_ = setup_->add_user("e", h);
        run({"chage", "-E", "1", expired_});  // useradd -r takes no expiry date
        locked_ = setup_->add_user("l", "!" + h);
        must_change_ = setup_->add_user("c", h);
        run({"chage", "-d", "0", must_change_});
        service_ = setup_->add_service(
            "", "auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
    }
    static void TearDownTestSuite() {
        delete setup_;
        setup_ = nullptr;
    }
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "needs root: creates accounts and a PAM service";
    }
    static SystemSetup *setup_;
    static std::string ok_, expired_, locked_, must_change_, service_;
};
SystemSetup *TallowdSystemBackends::setup_ = nullptr;
std::string TallowdSystemBackends::ok_, TallowdSystemBackends::expired_,
    TallowdSystemBackends::locked_, TallowdSystemBackends::must_change_,
    TallowdSystemBackends::service_;

TEST_F(TallowdSystemBackends, RightWrongUnknownExpiredLocked) {
    struct Case {
        std::string user, password, pam_reply, shadow_reply;
    } cases[] = {
        {ok_, "Sys pw 1", "OK", "OK"},
        {ok_, "sys pw 1", "NO authentication failed", "NO authentication failed"},
        {setup_->user("nobody"), "Sys pw 1", "NO unknown user", "NO unknown user"},
        {expired_, "Sys pw 1", "NO account expired", "NO account expired"},
        {locked_, "Sys pw 1", "NO authentication failed", "NO account locked"},
        {must_change_, "Sys pw 1", "NO password expired", "NO password expired"},
    };
    Daemon pam({"-b", "pam"});
    Daemon shadow({"-b", "shadow"});
    Checker pam_lib(pam.path(), service_);  // the request's service picks the PAM stack
    Checker shadow_lib(shadow.path(), service_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(ask(pam.path(), request(c.user, c.password, service_)), c.pam_reply) << pam.log();
        EXPECT_EQ(ask(shadow.path(), request(c.user, c.password, service_)), c.shadow_reply)
            << shadow.log();
        EXPECT_EQ(pam_lib.check(c.user, c.password), c.pam_reply == "OK" ? SASL_OK : SASL_BADAUTH);
        EXPECT_EQ(shadow_lib.check(c.user, c.password),
                  c.shadow_reply == "OK" ? SASL_OK : SASL_BADAUTH);
    }
    EXPECT_EQ(pam.log().find("Sys pw 1"), std::string::npos) << pam.log();
    EXPECT_EQ(shadow.log().find("Sys pw 1"), std::string::npos) << shadow.log();
}

TEST_F(TallowdSystemBackends, FixedServiceAndBackEndOrder) {
    // -S: the request's service is not used for PAM.
    Daemon fixed({"-b", "pam", "-S", service_});
    EXPECT_EQ(ask(fixed.path(), request(ok_, "Sys pw 1", "no-such-service")), "OK");

    // pam then shadow on a file: the first that accepts wins; a known
    // user's refusal is kept over "unknown user".
    TempDir files;
    std::string file = files.write("shadow", shadow_line("fileonly", hash("file pw")) +
                                                 shadow_line(ok_, hash("file pw for ok")) +
                                                 shadow_line("filelocked", "!" + hash("x")));
    Daemon both({"-b", "pam,shadow", "-S", service_, "-F", file});
    EXPECT_EQ(ask(both.path(), request("fileonly", "file pw")), "OK");
    EXPECT_EQ(ask(both.path(), request(ok_, "Sys pw 1")), "OK");
    EXPECT_EQ(ask(both.path(), request(ok_, "file pw for ok")), "OK");
    EXPECT_EQ(ask(both.path(), request(expired_, "Sys pw 1")), "NO account expired");
    EXPECT_EQ(ask(both.path(), request("filelocked", "x")), "NO account locked");
    EXPECT_TRUE(both.log_has("user=fileonly realm= service=imap: OK (shadow)")) << both.log();
    EXPECT_TRUE(both.log_has("user=" + ok_ + " realm= service=imap: OK (pam)")) << both.log();
}

TEST_F(TallowdSystemBackends, ModuleThatTakesTooLongIsCutOffWithoutAnAnswer) {
    std::string slow = setup_->add_service(
        "slow", "auth required pam_exec.so quiet /bin/sleep 3\naccount required pam_permit.so\n");
    Daemon d({"-b", "pam", "-t", "1"});
    int fd = connect_unix(d.path());
    ASSERT_GE(fd, 0);
    send_bytes(fd, request(ok_, "Sys pw 1", slow));
    auto start = std::chrono::steady_clock::now();
    bool timed_out = false;
    EXPECT_EQ(read_to_end(fd, 5000, &timed_out), "");
    EXPECT_FALSE(timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    close(fd);
    EXPECT_TRUE(d.log_has("time limit passed during the check; no answer sent", 6000)) << d.log();
}

}  // namespace
