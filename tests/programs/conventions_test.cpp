// SPDX-License-Identifier: MIT
// Every program answers --help with its usage on standard output and
// --version with its name and the library version, both with status 0, and
// its usage text names every option the program takes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <velkor/sasl.h>

#include "support/process.h"
#include "support/support.h"

using velkor_test::Child;

namespace {

// Runs each program of a table with --help and --version and checks output and exit status. The
// table is the parameter source of one test fixture, so a new row is covered by both tests without
// more code. run starts the program with an empty plug-in directory and closed standard input, and
// version_line builds the expected version text from the linked library.
struct Program {
    const char *name;
    const char *options;  // every option letter the program takes
};

// Each letter is searched for as "-x" in the help text. An empty string makes that loop check
// nothing, while the two long options are still required.
const Program kPrograms[] = {
    {"credset", "pcdnfua"},
    {"credenum", ""},
    {"console-client", "vldbemfiprsnua"},
    {"console-server", "vlbemfipsdu"},
    {"server", "psm"},
    {"client", "psm"},
    {"velkor-info", "aurj"},
    {"credsql", "aupndtl"},
};

struct Outcome {
    int status;
    std::string out, err;
};

Outcome run(const char *prog, const std::vector<std::string> &args) {
    std::vector<std::string> full = {std::string(VELKOR_BIN_DIR) + "/" + prog};
    full.insert(full.end(), args.begin(), args.end());
    velkor_test::TempDir empty;
    Child child(full, {"SASL_PATH=" + empty.path()});
    child.close_stdin();
    int status = child.wait(20000);
    child.drain(2000);
    return {status, child.out(), child.err()};
}

std::string version_line(const char *prog) {
    const char *impl = nullptr;
    int v = 0;
    sasl_version(&impl, &v);
    // The version is packed as 8 bits major, 8 bits minor and 16 bits step: 0x02010005 would print
    // as 2.1.5.
    return std::string(prog) + " (" + impl + ") " + std::to_string(v >> 24) + "." +
           std::to_string((v >> 16) & 0xff) + "." + std::to_string(v & 0xffff) + "\n";
}

class Conventions : public ::testing::TestWithParam<Program> {};

TEST_P(Conventions, HelpPrintsTheWholeUsageOnStandardOutput) {
    const Program &p = GetParam();
    Outcome r = run(p.name, {"--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char *o = p.options; *o; ++o)
        EXPECT_NE(r.out.find(std::string("-") + *o), std::string::npos) << "-" << *o << " in\n"
                                                                        << r.out;
    EXPECT_NE(r.out.find("--help"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
}

TEST_P(Conventions, VersionNamesTheProgramAndTheLibrary) {
    const Program &p = GetParam();
    Outcome r = run(p.name, {"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, version_line(p.name));
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, Conventions, ::testing::ValuesIn(kPrograms),
                         [](const auto &tp) {
                             std::string n = tp.param.name;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "console-client" becomes "console_client".
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
