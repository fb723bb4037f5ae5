// SPDX-License-Identifier: MIT
// The database file credset writes, read back by an independent GDBM
// program (gdbmtool's ASCII export carries each key and value as its
// length and base64 text), so the bytes on disk are checked without this
// project's code or its GDBM calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/support.h"

using velkor_test::Child;
using velkor_test::TempDir;

namespace {

std::string find_program(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path && *path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string base64_decode(const std::string &text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=' || c == '\n' || c == '\r') continue;
        size_t v = alphabet.find(c);
        if (v == std::string::npos) ADD_FAILURE() << "not base64: " << c;
        bits = (bits << 6) | static_cast<unsigned>(v & 63);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// Records of an ASCII export: after the header, each record is a key and a
// value, each given as "#:len=N" and base64 lines up to the next "#" line.
std::vector<std::pair<std::string, std::string>> parse_export(const std::string &dump) {
    std::vector<std::string> items;
    std::stringstream in(dump);
    std::string line, body;
    bool in_data = false, in_item = false;
    size_t want = 0;
    auto finish = [&] {
        if (!in_item) return;
        std::string bytes = base64_decode(body);
        EXPECT_EQ(bytes.size(), want) << "length line and data differ";
        items.push_back(bytes);
        in_item = false;
        body.clear();
    };
    while (std::getline(in, line)) {
        if (!in_data) {
            in_data = line == "# End of header";
            continue;
        }
        if (!line.empty() && line[0] == '#') {
            finish();
            if (line.rfind("#:len=", 0) == 0) {
                want = std::stoul(line.substr(6));
                in_item = true;
            }
            continue;
        }
        body += line;
    }
    finish();
    EXPECT_EQ(items.size() % 2, 0u);
    std::vector<std::pair<std::string, std::string>> records;
    for (size_t i = 0; i + 1 < items.size(); i += 2) records.emplace_back(items[i], items[i + 1]);
    return records;
}

TEST(GdbmOnDisk, CredsetRecordReadByAnIndependentReader) {
    const std::string gdbmtool = find_program("gdbmtool");
    if (gdbmtool.empty()) GTEST_SKIP() << "gdbmtool is not installed";

    TempDir dir, plugins;
    const std::string db = dir.file("sasl.db");
    {
        // An empty user domain takes the realm from the user id.
        Child credset(
            {std::string(VELKOR_BIN_DIR) + "/credset", "-p", "-f", db, "-u", "", "bob@example.org"},
            {"SASL_PATH=" + plugins.path()});
        credset.write(std::string("pa\tss w\xc3\xb6rd\n"));
        credset.close_stdin();
        int status = credset.wait(20000);
        credset.drain(2000);
        ASSERT_EQ(status, 0) << credset.err();
    }

    const std::string dump = dir.file("dump.txt");
    {
        Child reader({gdbmtool, "-N", "-q", "-r", db, "export", dump, "ascii"});
        reader.close_stdin();
        int status = reader.wait(20000);
        reader.drain(2000);
        ASSERT_EQ(status, 0) << reader.out() << reader.err();
    }
    std::ifstream in(dump, std::ios::binary);
    ASSERT_TRUE(in) << "no export written";
    std::stringstream text;
    text << in.rdbuf();

    auto records = parse_export(text.str());
    ASSERT_EQ(records.size(), 1u) << text.str();
    EXPECT_EQ(records[0].first, std::string("bob\0example.org\0userPassword", 28));
    EXPECT_EQ(records[0].second, "pa\tss w\xc3\xb6rd");  // no terminator, newline dropped
}

}  // namespace
