// SPDX-License-Identifier: MIT
// The shared library exports exactly the public interface, and the services
// table has the size plug-ins were built against.
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <velkor/saslplug.h>

namespace {

std::set<std::string> read_expected() {
    std::ifstream in(std::string(VELKOR_TEST_DATA_DIR) + "/exported_symbols.txt");
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') names.insert(line);
    }
    return names;
}

// Defined dynamic symbols of the library, without version tags and without
// the version definitions themselves.
std::set<std::string> read_exported() {
    std::string cmd = "nm -D --defined-only '" + std::string(VELKOR_LIB_DIR) + "/libvelkor.so'";
    FILE *p = popen(cmd.c_str(), "r");
    std::set<std::string> names;
    if (!p) return names;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) {
        std::istringstream line(buf);
        std::string addr, type, name;
        if (!(line >> addr >> type >> name)) continue;
        if (type == "A") continue;
        auto at = name.find('@');
        if (at != std::string::npos) name.erase(at);
        names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(Exports, ExactlyThePublicNames) {
    std::set<std::string> expected = read_expected();
    ASSERT_GT(expected.size(), 40u);
    std::set<std::string> exported = read_exported();
    ASSERT_FALSE(exported.empty()) << "nm gave nothing";
    for (const auto &name : expected) EXPECT_TRUE(exported.count(name)) << "missing: " << name;
    for (const auto &name : exported) EXPECT_TRUE(expected.count(name)) << "unexpected: " << name;
}

TEST(Exports, UtilitiesTableSize) {
    EXPECT_EQ(sizeof(sasl_utils_t), 49 * sizeof(void *));
    EXPECT_EQ(offsetof(sasl_utils_t, spare_fptr3), 48 * sizeof(void *));
}

}  // namespace
