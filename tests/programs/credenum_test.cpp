// SPDX-License-Identifier: MIT
// credenum runs as a real process over GDBM files written by the test (or by
// credset) in a temporary directory.
#include <gdbm.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/support.h"

using velkor_test::Child;
using velkor_test::TempDir;

namespace {

using Records = std::map<std::string, std::string>;

// Checks the listing that credenum prints for GDBM files, from ordinary records to damaged keys
// and unreadable files. Most tests build a database with write_db, whose keys join user, realm and
// property with NUL bytes, then run the program through the fixture and compare status, output and
// error text. Listings with more than one line go through sorted_lines first, because the walk
// order of a GDBM file is not the order of insertion. The last test lets credset write the
// records, which ties the key layout of the two programs together.
std::string key(const std::string &user, const std::string &realm, const std::string &prop) {
    return user + '\0' + realm + '\0' + prop;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper, and
// the calling test goes on.
void write_db(const std::string &path, const Records &records) {
    GDBM_FILE db = gdbm_open(path.c_str(), 0, GDBM_WRCREAT, 0600, nullptr);
    ASSERT_NE(db, nullptr);
    for (const auto &[k, v] : records) {
        // A datum has a non-const pointer, hence the casts; storing does not change the bytes. The
        // explicit size keeps the NUL separators inside the key.
        datum dk{const_cast<char *>(k.data()), static_cast<int>(k.size())};
        datum dv{const_cast<char *>(v.data()), static_cast<int>(v.size())};
        ASSERT_EQ(gdbm_store(db, dk, dv, GDBM_REPLACE), 0);
    }
    gdbm_close(db);
}

std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // Very long lines are shown by their length and ending.
        if (l.size() > 200)
            l = std::string("<")
                    .append(std::to_string(l.size()))
                    .append(" chars>")
                    .append(l, l.size() - 10);
        lines.push_back(l);
    }
    // Sorting comes after the shortening, so a shortened line is placed by its leading "<", ahead
    // of lines that begin with a letter.
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct Outcome {
    int status;
    std::string out, err;
};

// Gives each test a fresh directory for databases and a separate one named in SASL_PATH, so no
// database file lies among the plug-ins.
class Credenum : public ::testing::Test {
  protected:
    Outcome run(const std::string &prog, std::vector<std::string> args,
                const std::string &input = "") {
        args.insert(args.begin(), std::string(VELKOR_BIN_DIR) + "/" + prog);
        Child child(args, {"SASL_PATH=" + plugins.path()});
        child.write(input);
        // Closing after the write gives end of input to a program that reads, and credenum simply
        // gets an empty input.
        child.close_stdin();
        int status = child.wait(20000);
        child.drain(2000);
        return {status, child.out(), child.err()};
    }
    Outcome list(const std::string &path) { return run("credenum", {path}); }
    std::string db() const { return dir.file("sasl.db"); }

    TempDir dir, plugins;
};

TEST_F(Credenum, EmptyDatabasePrintsNothing) {
    write_db(db(), {});
    Outcome r = list(db());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(Credenum, OneLinePerRecordWithoutValues) {
    // The values share the mark "top-secret", so one search at the end shows that none of the five
    // was printed. The record with an empty realm must still show the "@".
    write_db(db(), {{key("bob", "example.org", "userPassword"), "top-secret-1"},
                    {key("bob", "example.org", "kelsaslsecretCRAM-MD5"), "top-secret-2"},
                    {key("bob", "example.org", "kelsaslsecretDIGEST-MD5"), "top-secret-3"},
                    {key("bob", "example.org", "kelsaslsecretPLAIN"), "top-secret-4"},
                    {key("alice", "", "userPassword"), "top-secret-5"}});
    Outcome r = list(db());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{
                                       "alice@: userPassword",
                                       "bob@example.org: kelsaslsecretCRAM-MD5",
                                       "bob@example.org: kelsaslsecretDIGEST-MD5",
                                       "bob@example.org: kelsaslsecretPLAIN",
                                       "bob@example.org: userPassword",
                                   }));
    EXPECT_EQ(r.out.find("top-secret"), std::string::npos);
}

// Names with a line end, terminal escapes or a backslash cannot forge lines
// or reach the terminal: control characters and the backslash are shown as
// \xHH, UTF-8 as it is.
TEST_F(Credenum, ControlCharactersInNamesAreEscaped) {
    // The first record imitates a complete listing line inside its names. The others cover escape,
    // bell, delete, tab and backslash, and a two-byte UTF-8 letter that must pass unchanged.
    write_db(db(), {{key("eve\nroot", "example.org: userPassword\nx", "userPassword"), "v"},
                    {key("\x1b[2J\x1b]0;owned\x07", "r\x7f", "p\\q"), "v"},
                    {key("jos\xc3\xa9", "\t", "userPassword"), "v"}});
    Outcome r = list(db());
    EXPECT_EQ(r.status, 0);
    // The doubled backslashes are C++ escapes for one printed backslash: the property p\q is
    // expected as p\x5cq.
    EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{
                                       "\\x1b[2J\\x1b]0;owned\\x07@r\\x7f: p\\x5cq",
                                       "eve\\x0aroot@example.org: userPassword\\x0ax: userPassword",
                                       "jos\xc3\xa9@\\x09: userPassword",
                                   }));
}

TEST_F(Credenum, MalformedAndOversizedKeysAreReportedAndTheWalkGoesOn) {
    // The first two keys have no separator and one separator, where two are needed. The next two
    // stand on either side of the size limit, and the last shows that valid records are still
    // listed.
    write_db(db(), {{std::string("no-separators"), "v"},
                    {std::string("one\0sep", 7), "v"},
                    {key(std::string(16384, 'u'), "r", "p"), "v"},
                    {key(std::string(16383, 'u'), "r", "p"), "v"},
                    {key("ok", "r", "p"), "v"}});
    Outcome r = list(db());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The user name of 16383 characters is accepted, and with the 5 characters of "@r: p" its line
    // has 16388. sorted_lines keeps the last ten, five of them from the name. One more character
    // gives "Key too large".
    EXPECT_EQ(sorted_lines(r.out),
              (std::vector<std::string>{"<16388 chars>uuuuu@r: p", "Bad Key!", "Bad Key!",
                                        "Key too large", "ok@r: p"}));
}

TEST_F(Credenum, KeyLongerThanTheBufferEndsTheWalk) {
    // The key has 32768 + 4 = 32772 bytes. Unlike the oversized name above, which costs one line
    // of the listing, this one stops the program with an error.
    write_db(db(), {{key(std::string(32768, 'u'), "r", "p"), "v"}});
    Outcome r = list(db());
    EXPECT_EQ(r.status, 1) << "a listing cut short is a failure";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Key too large!\nlistusers failed\n");
}

TEST_F(Credenum, MissingOrBrokenFileCannotBeWalked) {
    // An empty reason means that the wording belongs to GDBM and is not compared.
    struct Case {
        std::string path, reason;
    } cases[] = {
        {dir.file("missing.db"), "No such file or directory"},
        {dir.write("junk.db", "not gdbm"), ""},  // GDBM's own words
        {dir.file("subdir"), "not a regular file"},
    };
    // The table above holds only the path of this directory, so it must be created before the loop
    // runs.
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0700), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Outcome r = list(c.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "can't getkeyhandle\n");
        const std::string head = "credenum: " + c.path + ": ";
        ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        // Takes the text between the "credenum: path: " head and the first line end. The ASSERT
        // before it makes sure that the head is there to be skipped.
        const std::string reason = r.err.substr(head.size(), r.err.find('\n') - head.size());
        if (!c.reason.empty()) {
            EXPECT_EQ(reason, c.reason);
        }
        // A general phrase must not replace the actual cause, also where the exact wording is left
        // open.
        EXPECT_NE(reason, "cannot be read");
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "listusers failed\n");
    }
    EXPECT_EQ(access(dir.file("missing.db").c_str(), F_OK), -1) << "listing creates no file";
}

TEST_F(Credenum, ListsWhatCredsetWrote) {
    // One byte more than the size passed on, and zeroed, so the name is terminated even if it
    // fills the 1024 bytes.
    char host[1025] = {0};
    gethostname(host, 1024);
    Outcome set = run("credset", {"-f", db(), "bob"}, "pw\n");
    ASSERT_EQ(set.status, 0) << set.err;
    // With an empty domain the realm is the part after "@", whereas bob above gets the host name.
    set = run("credset", {"-f", db(), "-u", "", "carol@realm"}, "pw\n");
    ASSERT_EQ(set.status, 0) << set.err;
    Outcome r = list(db());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sorted_lines(r.out),
              (std::vector<std::string>{"bob@" + std::string(host) + ": userPassword",
                                        "carol@realm: userPassword"}));
}

}  // namespace
