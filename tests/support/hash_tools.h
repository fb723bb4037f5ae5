/* SPDX-License-Identifier: MIT */
// hash_tools.h -- password hashes made at test time by independent programs
// (mkpasswd, the argon2 command, Dovecot's doveadm pw), each run as a black
// box, in the "{SCHEME}data" form the library reads.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace velkor_test {

// Run a program with text on its standard input; its standard output
// without the final newline ("" after a failure, which the test reports).
inline std::string run_tool(const std::vector<std::string> &argv, const std::string &input = "") {
    Child child(argv);
    if (!input.empty()) child.write(input);
    child.close_stdin();
    child.drain();
    const int status = child.wait();
    EXPECT_EQ(status, 0) << argv[0] << ": " << child.err();
    std::string out = child.out();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return status == 0 ? out : "";
}

struct ToolHash {
    std::string label;   // which tool and scheme, for test traces
    std::string stored;  // "{SCHEME}data"
};

// The argon2 command: raw encoded form behind our scheme name, with a salt
// of its own choosing (the command takes the salt as an argument).
inline std::string argon2_tool(const std::string &password, const std::string &salt, bool id,
                               const std::string &log2_memory = "10",
                               const std::string &passes = "2") {
    std::string encoded = run_tool({"/usr/bin/argon2", salt, id ? "-id" : "-i", "-t", passes, "-m",
                                    log2_memory, "-p", "1", "-e"},
                                   password);
    return (id ? "{ARGON2ID}" : "{ARGON2I}") + encoded;
}

inline std::string mkpasswd_tool(const std::string &password, const std::string &method,
                                 const std::string &scheme, const std::string &rounds = "") {
    std::vector<std::string> argv = {"/usr/bin/mkpasswd", "-s", "-m", method};
    if (!rounds.empty()) {
        argv.push_back("-R");
        argv.push_back(rounds);
    }
    return "{" + scheme + "}" + run_tool(argv, password + "\n");
}

// doveadm pw prints the scheme itself.
inline std::string doveadm_tool(const std::string &password, const std::string &scheme) {
    return run_tool({"/usr/bin/doveadm", "pw", "-s", scheme, "-p", password});
}

// Whether doveadm pw accepts password for the stored string.
inline bool doveadm_verifies(const std::string &stored, const std::string &password) {
    Child child({"/usr/bin/doveadm", "pw", "-t", stored, "-p", password});
    child.close_stdin();
    child.drain();
    return child.wait() == 0;
}

// One hash of password per scheme and tool the library reads.
inline std::vector<ToolHash> tool_hashes(const std::string &password) {
    return {
        {"mkpasswd yescrypt", mkpasswd_tool(password, "yescrypt", "YESCRYPT", "4")},
        {"mkpasswd bcrypt", mkpasswd_tool(password, "bcrypt", "BLF-CRYPT", "4")},
        {"mkpasswd sha512crypt", mkpasswd_tool(password, "sha512crypt", "SHA512-CRYPT")},
        {"mkpasswd sha256crypt", mkpasswd_tool(password, "sha256crypt", "SHA256-CRYPT")},
        {"mkpasswd yescrypt as CRYPT", mkpasswd_tool(password, "yescrypt", "CRYPT", "4")},
        {"argon2 -id", argon2_tool(password, "saltsaltsalt1234", true)},
        {"argon2 -i", argon2_tool(password, "pepperpepper5678", false)},
        {"doveadm ARGON2ID", doveadm_tool(password, "ARGON2ID")},
        {"doveadm BLF-CRYPT", doveadm_tool(password, "BLF-CRYPT")},
        {"doveadm SHA512-CRYPT", doveadm_tool(password, "SHA512-CRYPT")},
        {"PLAIN", "{PLAIN}" + password},
    };
}

}  // namespace velkor_test
