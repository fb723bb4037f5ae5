// SPDX-License-Identifier: MIT
// credset runs as a real process against a GDBM file in a temporary
// directory; the file is read back with GDBM itself afterwards.
#include <gdbm.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <velkor/sasl.h>

#include "support/process.h"
#include "support/support.h"

using velkor_test::Child;
using velkor_test::TempDir;

namespace {

using Records = std::map<std::string, std::string>;  // key bytes -> value bytes

// Runs credset against a GDBM file in a temporary directory and checks what it stores, prints and
// returns. A typical test seeds the file with write_db, runs the program through the fixture and
// compares the records from read_db, keyed by user, realm and property with NUL bytes between. The
// base fixture feeds input through a pipe with no plug-ins; one derived fixture adds a logging
// mechanism plug-in and another uses a pseudo-terminal, where typing must wait until the program
// is reading. Tests that demand an absent file check this before any run that creates it.
std::string key(const std::string &user, const std::string &realm, const std::string &prop) {
    return user + '\0' + realm + '\0' + prop;
}

// A file that cannot be opened gives an empty map, the same as an empty database. Tests that must
// tell the two apart check with access instead.
Records read_db(const std::string &path) {
    Records out;
    GDBM_FILE db = gdbm_open(path.c_str(), 0, GDBM_READER, 0600, nullptr);
    if (!db) return out;
    datum k = gdbm_firstkey(db);
    while (k.dptr) {
        // The key and value memory that GDBM returns belongs to the caller and is freed here. A
        // null value pointer is recorded as an empty value, and free accepts null.
        datum v = gdbm_fetch(db, k);
        out[std::string(k.dptr, k.dsize)] = v.dptr ? std::string(v.dptr, v.dsize) : "";
        free(v.dptr);
        // The next key is found from the current one, so k may be freed only after this call.
        datum next = gdbm_nextkey(db, k);
        free(k.dptr);
        k = next;
    }
    gdbm_close(db);
    return out;
}

// Adds to a file that already exists and replaces records with the same key; tests that need a
// fresh start unlink the file first. It returns void because the ASSERT macros need it.
void write_db(const std::string &path, const Records &records) {
    GDBM_FILE db = gdbm_open(path.c_str(), 0, GDBM_WRCREAT, 0600, nullptr);
    ASSERT_NE(db, nullptr);
    for (const auto &[k, v] : records) {
        datum dk{const_cast<char *>(k.data()), static_cast<int>(k.size())};
        datum dv{const_cast<char *>(v.data()), static_cast<int>(v.size())};
        ASSERT_EQ(gdbm_store(db, dk, dv, GDBM_REPLACE), 0);
    }
    gdbm_close(db);
}

std::string hostname() {
    // The last byte is outside the size passed on and stays zero, so the name is terminated in any
    // case.
    char buf[1025] = {0};
    gethostname(buf, 1024);
    return buf;
}

// Takes the text from the linked library, so the expected messages follow its wording instead of
// repeating it.
std::string errtext(int code) { return sasl_errstring(code, nullptr, nullptr); }

// Compared byte for byte with the --help output and with the end of the error text on wrong usage,
// so a change of the program's usage text must be made here too.
const std::string kUsage =
    "credset: usage: credset [-p] [-c] [-d] [-n] [-H] [-i] [-a appname] [-f sasldb] [-u DOM] "
    "userid\n"
    "\t-p\tpipe mode -- no prompt, password read on stdin\n"
    "\t-c\tcreate -- ask mechs to create the account\n"
    "\t-d\tdisable -- ask mechs to disable/delete the account\n"
    "\t-n\tno userPassword -- don't set plaintext userPassword property\n"
    "\t  \t                   (only set mechanism-specific secrets)\n"
    "\t-H\thash -- store userPasswordHash (password_hash, else argon2id)\n"
    "\t  \t        and the SCRAM keys, no plaintext\n"
    "\t-i\timport -- read a {SCHEME}... hash or a {SCRAM-SHA-1}/{SCRAM-SHA-256}\n"
    "\t  \t          secret on stdin and store it as it is\n"
    "\t-f sasldb\tuse given file as sasldb\n"
    "\t-a appname\tuse appname as application name\n"
    "\t-u DOM\tuse DOM for user domain\n"
    "\t--help\tprint this text and exit\n"
    "\t--version\tprint the program and library version and exit\n";

// Records that must disappear when a password is set or an account is disabled.
const char *const kMechSecrets[] = {"kelsaslsecretCRAM-MD5", "kelsaslsecretDIGEST-MD5",
                                    "kelsaslsecretPLAIN"};

struct Outcome {
    int status;
    std::string out, err;
};

// Holds the directories and the run helper shared by all credset tests. The plug-in directory is
// empty unless a test copies a library into it, so by default only the userPassword record is
// written.
class Credset : public ::testing::Test {
  protected:
    // Only a path: the file appears when write_db or the program creates it.
    std::string db() const { return dir.file("sasl.db"); }
    std::vector<std::string> env() const { return {"SASL_PATH=" + plugins.path()}; }

    // Run with standard input a pipe carrying input (closed afterwards unless keep_open).
    Outcome run(std::vector<std::string> args, const std::string &input, bool keep_open = false,
                std::vector<std::string> extra_env = {}) {
        args.insert(args.begin(), std::string(VELKOR_BIN_DIR) + "/credset");
        std::vector<std::string> e = env();
        e.insert(e.end(), extra_env.begin(), extra_env.end());
        Child child(args, e);
        child.write(input);
        // Left open, the pipe never reaches end of input, so a program that tried to read a
        // password would hang until the wait below runs out.
        if (!keep_open) child.close_stdin();
        int status = child.wait(20000);
        // Collects what is left in the output pipes after the exit, before out() and err() are
        // read.
        child.drain(2000);
        return {status, child.out(), child.err()};
    }
    // Each value is "old-" and the property name, so a stale secret can be told from a new one in
    // a failed comparison.
    Records mech_secrets_of(const std::string &user, const std::string &realm) {
        Records r;
        for (const char *p : kMechSecrets) r[key(user, realm, p)] = std::string("old-") + p;
        return r;
    }

    TempDir dir, plugins;
    // The realm credset uses when no domain is given; the keys expected by most tests are built
    // from it.
    const std::string host = hostname();
};

TEST_F(Credset, PipeSetsPasswordAndRemovesMechanismSecrets) {
    Records before = mech_secrets_of("bob", host);
    before[key("alice", host, "userPassword")] = "alice-pw";
    write_db(db(), before);

    Outcome r = run({"-f", db(), "bob"}, "s3cret\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "no prompt in pipe mode";
    EXPECT_EQ(r.err, "");
    Records after = read_db(db());
    // Comparing the whole map shows three things at once: the password is stored, bob's old
    // secrets are gone, and alice's record is untouched.
    EXPECT_EQ(after, (Records{{key("bob", host, "userPassword"), "s3cret"},
                              {key("alice", host, "userPassword"), "alice-pw"}}));
    struct stat st {};
    ASSERT_EQ(stat(db().c_str(), &st), 0);
    // The seeded file was made with mode 0600, and setting a password must not widen it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Credset, PipeInputBecomesOnePassword) {
    struct Case {
        std::string input, stored;
    } cases[] = {
        {"two\nlines\n", "two"},  // the password is the first line
        {"no-newline", "no-newline"},
        {"crlf\r\n", "crlf\r"},  // only the newline goes
        {"a\n\n", "a"},          // the first line, without its newline
    };
    // All cases write the same record in the same file, so each one also replaces the password of
    // the case before.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        Outcome r = run({"-f", db(), "bob"}, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_db(db())[key("bob", host, "userPassword")], c.stored);
    }
}

TEST_F(Credset, PipeReadsTheWholeLineWhateverPiecesItArrivesIn) {
    Child child({std::string(VELKOR_BIN_DIR) + "/credset", "-f", db(), "bob"}, env());
    child.write("first-");
    // The pause makes the two pieces arrive in separate reads. A program that took the first read
    // as the whole password would store "first-".
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child.write("second\n");
    child.close_stdin();
    ASSERT_EQ(child.wait(20000), 0);
    child.drain(2000);
    EXPECT_EQ(read_db(db())[key("bob", host, "userPassword")], "first-second");
}

TEST_F(Credset, OverlongPasswordIsRefusedNotCut) {
    // The limit is inclusive and does not count the newline: 2048 bytes are stored, 2049 are
    // refused.
    const std::string longest(2048, 'p');
    Outcome r = run({"-f", db(), "bob"}, longest + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_db(db())[key("bob", host, "userPassword")], longest);

    // The extra byte is tried with and without a newline, since the end of input ends a password
    // too. A new user shows that not even a cut password was stored.
    for (const std::string &input : {longest + "q\n", longest + "q"}) {
        r = run({"-f", db(), "carol"}, input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "credset: password longer than 2048 bytes; nothing was stored\n");
        EXPECT_EQ(read_db(db()).count(key("carol", host, "userPassword")), 0u);
    }
}

TEST_F(Credset, UserNamesNoClientCanSendAreRefused) {
    // The two byte cases break UTF-8 in different ways: 0xC3 begins a two-byte letter that never
    // ends, and 0xA9 can only continue a letter, not begin one.
    struct Case {
        std::string user, problem;
    } cases[] = {
        {"", "the user name is empty"},
        {" \t ", "the user name is only white space"},
        {"bad\xC3", "the user name is not valid UTF-8"},
        {"\xA9x", "the user name is not valid UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.problem);
        Outcome r = run({"-f", db(), c.user}, "pw\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "credset: " + c.problem + "; nothing was stored\n");
    }
    // Has to come before the valid name below, whose run creates the file.
    EXPECT_EQ(access(db().c_str(), F_OK), -1);
    // A name with inner blanks and non-ASCII letters is fine.
    Outcome r = run({"-f", db(), "j\xC3\xBCrgen m"}, "pw\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_db(db())[key("j\xC3\xBCrgen m", host, "userPassword")], "pw");
}

TEST_F(Credset, NoPlaintextWithoutMechanismPluginsFails) {
    write_db(db(), mech_secrets_of("bob", host));
    Outcome r = run({"-n", "-f", db(), "bob"}, "pw\n");
    // Library codes for failure are negative, and the program exits with the code's absolute
    // value, hence the minus sign.
    EXPECT_EQ(r.status, -SASL_NOMECH);
    EXPECT_EQ(r.err, "credset: no mechanism plug-ins found; with -n nothing would be stored\n");
    EXPECT_EQ(read_db(db()), mech_secrets_of("bob", host)) << "nothing touched";
}

TEST_F(Credset, HelpAndVersion) {
    Outcome r = run({"--help"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    // The -p in front shows that --version is also honoured after another option.
    r = run({"-p", "--version"}, "");
    EXPECT_EQ(r.status, 0);
    const char *impl = nullptr;
    int v = 0;
    sasl_version(&impl, &v);
    EXPECT_EQ(r.out, "credset (" + std::string(impl) + ") " + std::to_string(v >> 24) + "." +
                         std::to_string((v >> 16) & 0xff) + "." + std::to_string(v & 0xffff) +
                         "\n");
    EXPECT_EQ(access(db().c_str(), F_OK), -1);
}

TEST_F(Credset, CreateRefusesExistingPassword) {
    write_db(db(), {{key("bob", host, "userPassword"), "old"}});
    Outcome r = run({"-c", "-f", db(), "bob"}, "new\n");
    // The status goes with the SASL_NOCHANGE text expected on the error stream: creating an
    // account that already has a password changes nothing.
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, "Could not set secret for bob\n");
    EXPECT_EQ(r.err, "credset: " + errtext(SASL_NOCHANGE) + "\n");
    EXPECT_EQ(read_db(db())[key("bob", host, "userPassword")], "old");

    // The same option succeeds for a user without a record, so the refusal above comes from the
    // existing password.
    r = run({"-c", "-f", db(), "carol"}, "fresh\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_db(db())[key("carol", host, "userPassword")], "fresh");
}

TEST_F(Credset, DisableReadsNothingAndDeletesTheRecords) {
    Records before = mech_secrets_of("bob", host);
    before[key("bob", host, "userPassword")] = "old";
    // The same user in another realm is a different account and must survive.
    before[key("bob", "elsewhere", "userPassword")] = "kept";
    write_db(db(), before);

    // Standard input stays open: a password read would block the program.
    Outcome r = run({"-d", "-f", db(), "bob"}, "", /*keep_open=*/true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_db(db()), (Records{{key("bob", "elsewhere", "userPassword"), "kept"}}));

    // Nothing left to delete: the failures of the clean-up are ignored.
    r = run({"-d", "-f", db(), "bob"}, "", true);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Credset, UserDomainChoosesTheRealm) {
    // An explicit domain is the realm of every record.
    Records before = mech_secrets_of("bob", "EXAMPLE.COM");
    // The old secrets lie in the given domain, so their absence afterwards shows that the clean-up
    // uses that realm as well and not the host name.
    write_db(db(), before);
    Outcome r = run({"-u", "EXAMPLE.COM", "-f", db(), "bob"}, "pw\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_db(db()), (Records{{key("bob", "EXAMPLE.COM", "userPassword"), "pw"}}));

    // An empty domain takes the realm after the first "@" for the password
    // record, while the secrets of the whole id in the empty realm go.
    unlink(db().c_str());
    // For the id bob@realm@x the password goes to user bob in realm@x, but the clean-up looks for
    // user bob@realm@x in the empty realm. The secret seeded under the split name therefore stays.
    before = mech_secrets_of("bob@realm@x", "");
    before[key("bob", "realm@x", "kelsaslsecretPLAIN")] = "kept";
    write_db(db(), before);
    r = run({"-u", "", "-f", db(), "bob@realm@x"}, "pw2\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_db(db()), (Records{{key("bob", "realm@x", "userPassword"), "pw2"},
                                      {key("bob", "realm@x", "kelsaslsecretPLAIN"), "kept"}}));

    // Without "@" an empty domain falls back to the host name for the password.
    unlink(db().c_str());
    r = run({"-u", "", "-f", db(), "dave"}, "pw3\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_db(db()), (Records{{key("dave", host, "userPassword"), "pw3"}}));
}

TEST_F(Credset, DefaultDatabaseIsBelowEtc) {
    // The subdirectory is made beforehand and only its parent is passed in ETC; the program adds
    // the rest of the path by itself.
    ASSERT_EQ(mkdir(dir.file("Quillbox").c_str(), 0700), 0);
    Outcome r = run({"bob"}, "pw\n", false, {"ETC=" + dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_db(dir.file("Quillbox/sasl.db")),
              (Records{{key("bob", host, "userPassword"), "pw"}}));
}

TEST_F(Credset, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"-c", "-d", "bob"}, {"-d", "-c", "bob"}, {},     {"bob", "alice"},    {"-h", "bob"},
        {"-?", "bob"},       {"-x", "bob"},       {"-f"}, {"-i", "-H", "bob"}, {"-i", "-d", "bob"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> full = args;
        // Placed before the arguments under test, so that a wrong write would go to the file
        // checked at the end. The row with a lone "-f" becomes "-f path -f", where the second
        // option lacks its value.
        full.insert(full.begin(), {"-f", db()});
        SCOPED_TRACE(::testing::PrintToString(full));
        Outcome r = run(full, "pw\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // getopt adds its own complaint before the usage text for unknown options.
        ASSERT_GE(r.err.size(), kUsage.size());
        // Only the tail is compared, to allow for a line from getopt in front. The size check
        // before it keeps the unsigned subtraction from wrapping around.
        EXPECT_EQ(r.err.substr(r.err.size() - kUsage.size()), kUsage);
    }
    EXPECT_EQ(access(db().c_str(), F_OK), -1) << "nothing written on a usage error";
}

TEST_F(Credset, AppnameWithSlashIsRefusedBeforeAnythingElse) {
    Outcome r = run({"-a", "../evil", "-f", db(), "bob"}, "pw\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "filename must not contain /\n");
    // The name is refused before the database is opened, so no file may exist yet; the run below
    // creates it.
    EXPECT_EQ(access(db().c_str(), F_OK), -1);

    r = run({"-a", "otherapp", "-f", db(), "bob"}, "pw\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Credset, LibraryFailuresExitWithTheCodesAbsoluteValue) {
    // The database cannot be created: the password record is not written.
    const std::string unwritable = dir.file("missing-dir/sasl.db");
    Outcome r = run({"-f", unwritable, "bob"}, "pw\n");
    EXPECT_EQ(r.status, -SASL_FAIL);
    EXPECT_EQ(r.out, "Could not set secret for bob\n");
    // The file and the reason follow the code's text.
    EXPECT_EQ(r.err, "credset: " + errtext(SASL_FAIL) + "\ncredset: " + unwritable +
                         ": No such file or directory\n");

    // A file that is no database: GDBM's reason.
    const std::string junk = dir.write("junk.db", std::string(4096, 'j'));
    // The file is readable but has no GDBM structure. Its reason is worded by GDBM, so only the
    // text up to the path is fixed, and the general phrase is ruled out separately.
    r = run({"-f", junk, "bob"}, "pw\n");
    EXPECT_EQ(r.status, -SASL_FAIL);
    EXPECT_EQ(r.err.rfind("credset: " + errtext(SASL_FAIL) + "\ncredset: " + junk + ": ", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find("cannot be written"), std::string::npos) << r.err;

    // An empty password is refused by sasl_setpass.
    r = run({"-f", db(), "bob"}, "\n");
    EXPECT_EQ(r.status, -SASL_BADPARAM);
    EXPECT_EQ(r.err, "credset: " + errtext(SASL_BADPARAM) + "\n");
}

// ---- the mechanisms' secrets ----

// A mechanism plug-in that records every setpass call in a log file.
class CredsetMechanisms : public Credset {
  protected:
    // Puts the logging plug-in into the directory named by SASL_PATH, which is otherwise empty. It
    // runs before each test, as each has its own directory.
    void SetUp() override {
        std::filesystem::copy_file(std::string(VELKOR_TEST_PLUGIN_DIR) + "/libcheckpw_mech.so",
                                   plugins.file("libcheckpw_mech.so"));
    }
    Outcome run_logged(std::vector<std::string> args, const std::string &input,
                       std::vector<std::string> extra_env = {}) {
        // The plug-in runs inside the credset process, so the path of its log is handed over
        // through the environment.
        extra_env.push_back("VELKOR_CPW_LOG=" + log());
        return run(std::move(args), input, false, extra_env);
    }
    std::string log() const { return dir.file("setpass.log"); }
    // A log that does not exist reads as an empty string, so a non-empty result proves that a
    // mechanism was called.
    std::string calls() const {
        std::ifstream in(log());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(CredsetMechanisms, SetpassGetsTheIdAsTypedAndTheFlags) {
    // The logged text is the user id, the password and the flags, with a space after each: 0 for a
    // plain set, 1 with -c and 2 with -d. Disabling passes no password, which leaves two spaces in
    // a row. The id with "@" arrives whole, although an empty domain splits it for the password
    // record.
    struct Case {
        std::vector<std::string> args;
        std::string input, logged;
    } cases[] = {
        {{"bob"}, "pw1\n", "bob pw1 0 "},
        {{"-c", "carol"}, "pw2\n", "carol pw2 1 "},
        {{"-d", "bob"}, "", "bob  2 "},
        {{"-n", "dave"}, "pw3\n", "dave pw3 0 "},
        {{"-u", "", "erin@realm"}, "pw4\n", "erin@realm pw4 0 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Removed for each case, so that calls() shows this run alone.
        unlink(log().c_str());
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-f", db()});
        Outcome r = run_logged(args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        // Both mechanisms are asked once (in registry order).
        EXPECT_EQ(calls(), "CPW-B " + c.logged + "\nCPW-A " + c.logged + "\n");
    }
}

TEST_F(CredsetMechanisms, NoPlaintextLeavesPasswordButRemovesSecrets) {
    Records before = mech_secrets_of("bob", host);
    before[key("bob", host, "userPassword")] = "old";
    write_db(db(), before);
    Outcome r = run_logged({"-n", "-f", db(), "bob"}, "new\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // With -n the stored password is neither replaced by the new one nor deleted, but the old
    // mechanism secrets go.
    EXPECT_EQ(read_db(db()), (Records{{key("bob", host, "userPassword"), "old"}}));
    EXPECT_NE(calls(), "") << "the mechanism was given the password";
}

TEST_F(CredsetMechanisms, MechanismFailureEndsWithItsCode) {
    // One of the plug-in's two mechanisms is told to fail, and that is enough to decide the exit
    // status.
    Outcome r = run_logged({"-f", db(), "bob"}, "pw\n", {"VELKOR_CPW_B=fail"});
    EXPECT_EQ(r.status, -SASL_FAIL);
    EXPECT_EQ(r.err, "credset: " + errtext(SASL_FAIL) + "\n");
    // The password record was written before the mechanisms were asked.
    EXPECT_EQ(read_db(db())[key("bob", host, "userPassword")], "pw");

    // A mechanism that reports no change is not a failure, unlike the refused creation of an
    // existing password.
    r = run_logged({"-f", db(), "bob"}, "pw\n", {"VELKOR_CPW_A=nochange"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The shipped CRAM-MD5 mechanism keeps its secret in the user database: the
// -f path reaches its accesses too, and a later run replaces the secret.
TEST_F(Credset, MechanismSecretsGoToTheSameDatabase) {
    const std::string plugin = std::string(VELKOR_PLUGIN_DIR) + "/libcrammd5.so";
    // Stops with a hint about the build target, where the copy below would only throw an
    // exception.
    ASSERT_EQ(access(plugin.c_str(), R_OK), 0) << "build the plugin_crammd5 target";
    std::filesystem::copy_file(plugin, plugins.file("libcrammd5.so"));
    const std::string cram = key("bob", host, "kelsaslsecretCRAM-MD5");

    Outcome r = run({"-f", db(), "bob"}, "first\n");
    EXPECT_EQ(r.status, 0) << r.err;
    Records after = read_db(db());
    ASSERT_EQ(after.count(cram), 1u);
    // Kept as a copy, because the map is read again after the second run and the two secrets are
    // compared.
    const std::string first_secret = after[cram];
    EXPECT_EQ(after[key("bob", host, "userPassword")], "first");

    r = run({"-f", db(), "bob"}, "second\n");
    EXPECT_EQ(r.status, 0) << r.err;
    after = read_db(db());
    ASSERT_EQ(after.count(cram), 1u);
    EXPECT_NE(after[cram], first_secret);
}

// With -n only the mechanisms write: when they cannot, the file and the
// reason follow the code's text as for the password record.
TEST_F(Credset, MechanismWriteFailureNamesTheFile) {
    std::filesystem::copy_file(std::string(VELKOR_PLUGIN_DIR) + "/libcrammd5.so",
                               plugins.file("libcrammd5.so"));
    const std::string unwritable = dir.file("missing-dir/sasl.db");
    // No password record is attempted with -n, so the error can come only from the mechanism's own
    // write.
    Outcome r = run({"-n", "-f", unwritable, "bob"}, "pw\n");
    EXPECT_EQ(r.status, -SASL_FAIL);
    EXPECT_EQ(r.err, "credset: " + errtext(SASL_FAIL) + "\ncredset: " + unwritable +
                         ": No such file or directory\n");
}

// ---- on a terminal ----

// True once the process sits in read(0, ...): by then it has switched echo
// off, which discards input typed earlier.
bool blocked_reading_stdin(pid_t pid) {
    // Up to 2000 tries at 10 milliseconds each, about 20 seconds, before the caller's assertion
    // fails.
    for (int i = 0; i < 2000; ++i) {
        // Linux shows here the number and the arguments of the system call a process is blocked
        // in. On x86-64 number 0 is read, and the first argument 0x0 is standard input; other
        // architectures use other numbers.
        std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
        std::string nr, fd;
        if (in >> nr >> fd && nr == "0" && fd == "0x0") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Starts the program on a pseudo-terminal and leaves it running, so that a test can answer its
// prompts one at a time.
class CredsetTerminal : public Credset {
  protected:
    // Waits for the prompt and then for the blocking read. The prompt alone is not enough, because
    // text typed before echo is switched off would be discarded and the program would wait for
    // ever. An empty prompt skips the first wait.
    void type_after(Child &child, const std::string &prompt, const std::string &text) {
        if (!prompt.empty()) {
            ASSERT_TRUE(child.wait_for(prompt)) << child.out();
        }
        ASSERT_TRUE(blocked_reading_stdin(child.pid()));
        child.write(text);
    }
    // The caller owns the child and must wait for it; the run helper does not fit here, as it
    // sends its whole input at once.
    std::unique_ptr<Child> start(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(VELKOR_BIN_DIR) + "/credset");
        return std::make_unique<Child>(args, env(), /*use_pty=*/true);
    }
};

TEST_F(CredsetTerminal, PromptsTwiceWithoutEcho) {
    auto child = start({"-f", db(), "bob"});
    type_after(*child, "Password: ", "hunter2-typed\n");
    type_after(*child, "Again (for verification): ", "hunter2-typed\n");
    EXPECT_EQ(child->wait(20000), 0) << child->err();
    child->drain(2000);
    // The terminal output holds whatever was echoed, so a visible password would turn up in out().
    EXPECT_EQ(child->out().find("hunter2"), std::string::npos) << "typed password was echoed";
    EXPECT_EQ(read_db(db())[key("bob", host, "userPassword")], "hunter2-typed");
}

TEST_F(CredsetTerminal, DifferentEntriesAbort) {
    auto child = start({"-f", db(), "bob"});
    type_after(*child, "Password: ", "first\n");
    type_after(*child, "Again (for verification): ", "second\n");
    EXPECT_EQ(child->wait(20000), 7);
    child->drain(2000);
    EXPECT_EQ(child->err(), "credset: passwords don't match; aborting\n");
    // Nothing may be stored after a mismatch; a missing file passes as well, since read_db returns
    // an empty map for it.
    EXPECT_TRUE(read_db(db()).empty());

    // Same start, one byte longer.
    auto again = start({"-f", db(), "bob"});
    // The second entry contains the whole first one, so a comparison over the length of the first
    // alone would accept it.
    type_after(*again, "Password: ", "same\n");
    type_after(*again, "Again (for verification): ", "same!\n");
    EXPECT_EQ(again->wait(20000), 7);
}

TEST_F(CredsetTerminal, EntryEndedWithoutNewlineGetsOneWritten) {
    auto child = start({"-f", db(), "bob"});
    type_after(*child, "Password: ", "abc\x04");  // end of input, no newline
    // Byte 4 is the terminal's end-of-file character. After typed text it hands that text to the
    // reader without a newline.
    type_after(*child, "Again (for verification): ", "abc\x04");
    EXPECT_EQ(child->wait(20000), 0) << child->err();
    child->drain(2000);
    // The line end after each prompt comes from the program, as none was typed. The terminal turns
    // each newline into carriage return and newline, hence "\r\n".
    EXPECT_NE(child->out().find("Password: \r\nAgain (for verification): \r\n"), std::string::npos)
        << child->out();
    EXPECT_EQ(read_db(db())[key("bob", host, "userPassword")], "abc");
}

TEST_F(CredsetTerminal, PipeModeOnTerminalHasNoPromptAndNoEcho) {
    auto child = start({"-p", "-f", db(), "bob"});
    // There is no prompt to wait for, so only the blocked read shows that typing may begin.
    type_after(*child, "", "quiet-pw\n");
    EXPECT_EQ(child->wait(20000), 0) << child->err();
    child->drain(2000);
    // The name of the prompt and the typed text are looked for separately: pipe mode drops the
    // prompt, but echo must still be off on a terminal.
    EXPECT_EQ(child->out().find("Password"), std::string::npos);
    EXPECT_EQ(child->out().find("quiet-pw"), std::string::npos);
    EXPECT_EQ(read_db(db())[key("bob", host, "userPassword")], "quiet-pw");
}

}  // namespace
