// SPDX-License-Identifier: MIT
// The SCRAM, OAUTH and GSSAPI plug-in files keep their large libraries in
// modules opened on first use: each case runs mapped_probe (a fresh process)
// over a plug-in directory and reads which of those libraries it mapped.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <velkor/sasl.h>

#include "support/process.h"
#include "support/support.h"

namespace {

using velkor_test::Child;
using velkor_test::TempDir;

constexpr char kAscii[] = "tanstaaftanstaaf";
constexpr char kUnicode[] = "p\xC3\xA4ssw\xC3\xB6rd";  // "pässwörd"

struct Probe {
    std::string client, server, list, threads;
    std::vector<std::string> details, logs;
    std::set<std::string> mapped;  // library names without their version ("libcrypto")
    bool has(const char *lib) const { return mapped.count(lib) != 0; }
    bool any_detail(const std::string &text) const {
        for (const std::string &d : details)
            if (d.find(text) != std::string::npos) return true;
        return false;
    }
    bool any_log(const std::string &text) const {
        for (const std::string &l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

Probe run_probe(const std::string &plugins, const char *mech, const char *password,
                const std::string &mech_list = "", std::vector<std::string> env = {}) {
    env.push_back("SASL_PATH=" + plugins);
    if (!mech_list.empty()) env.push_back("PROBE_MECH_LIST=" + mech_list);
    Child child({std::string(VELKOR_BIN_DIR) + "/mapped_probe", mech, password}, env);
    child.drain();
    EXPECT_EQ(child.wait(), 0) << child.err();
    Probe p;
    std::istringstream in(child.out());
    std::string line;
    while (std::getline(in, line)) {
        auto rest = [&](const char *tag) {
            size_t n = std::strlen(tag);
            return line.compare(0, n, tag) == 0 ? line.substr(n) : std::string("\x01");
        };
        if (std::string v = rest("client "); v != "\x01") p.client = v;
        if (std::string v = rest("server "); v != "\x01") p.server = v;
        if (std::string v = rest("list "); v != "\x01") p.list = v;
        if (std::string v = rest("threads "); v != "\x01") p.threads = v;
        if (std::string v = rest("detail "); v != "\x01") p.details.push_back(v);
        if (std::string v = rest("log "); v != "\x01") p.logs.push_back(v);
        if (std::string v = rest("mapped "); v != "\x01") p.mapped.insert(v.substr(0, v.find('.')));
    }
    return p;
}

void link_into(const TempDir &dir, const std::string &src) {
    std::string name = std::filesystem::path(src).filename();
    ASSERT_EQ(symlink(src.c_str(), dir.file(name).c_str()), 0) << src;
}

// Every shipped plug-in but the SQL store (whose back ends have tests of
// their own), and the in-memory test store.
void install_shipped(const TempDir &dir) {
    for (const auto &e : std::filesystem::directory_iterator(VELKOR_PLUGIN_DIR)) {
        if (e.path().extension() != ".so" || e.path().filename() == "libsql.so") continue;
        link_into(dir, e.path());
    }
    link_into(dir, std::string(VELKOR_TEST_PLUGIN_DIR) + "/libauxprop_store.so");
}

const char *const kUnicodeLibs[] = {"libicuuc", "libicudata", "libidn"};
const char *const kKerberosLibs[] = {"libgssapi_krb5", "libkrb5", "libk5crypto"};

TEST(LazyModules, PlainExchangeMapsNoneOfTheMechanismsLibraries) {
    TempDir plugins;
    install_shipped(plugins);
    Probe p = run_probe(plugins.path(), "PLAIN", kAscii);
    EXPECT_EQ(p.client, "0");
    EXPECT_EQ(p.server, "0");
    EXPECT_FALSE(p.has("libcrypto"));
    for (const char *lib : kUnicodeLibs) EXPECT_FALSE(p.has(lib)) << lib;
    for (const char *lib : kKerberosLibs) EXPECT_FALSE(p.has(lib)) << lib;
}

// With "mech_list" naming none of them, not even the list of what the
// server offers asks the modules (GSSAPI's check of the service key would).
TEST(LazyModules, MechListKeepsUnlistedPluginsToTheirRecords) {
    TempDir plugins;
    install_shipped(plugins);
    Probe p = run_probe(plugins.path(), "LIST", kAscii, "PLAIN SCRAM-SHA-256");
    EXPECT_NE(p.list.find("PLAIN"), std::string::npos) << p.list;
    EXPECT_NE(p.list.find("SCRAM-SHA-256"), std::string::npos) << p.list;
    EXPECT_EQ(p.list.find("GSSAPI"), std::string::npos) << p.list;
    EXPECT_FALSE(p.has("libcrypto"));
    for (const char *lib : kKerberosLibs) EXPECT_FALSE(p.has(lib)) << lib;
}

TEST(LazyModules, ScramMapsUnicodeLibrariesOnlyForTextBeyondAscii) {
    TempDir plugins;
    install_shipped(plugins);
    Probe ascii = run_probe(plugins.path(), "SCRAM-SHA-256", kAscii);
    EXPECT_EQ(ascii.client, "0");
    EXPECT_EQ(ascii.server, "0");
    EXPECT_TRUE(ascii.has("libcrypto"));
    for (const char *lib : kUnicodeLibs) EXPECT_FALSE(ascii.has(lib)) << lib;
    for (const char *lib : kKerberosLibs) EXPECT_FALSE(ascii.has(lib)) << lib;

    Probe unicode = run_probe(plugins.path(), "SCRAM-SHA-256", kUnicode);
    EXPECT_EQ(unicode.client, "0");
    EXPECT_EQ(unicode.server, "0");
    EXPECT_TRUE(unicode.has("libicuuc"));
    EXPECT_TRUE(unicode.has("libidn"));
}

// Eight first starts at once: one opening of each module serves them all.
TEST(LazyModules, FirstStartsFromManyThreads) {
    TempDir plugins;
    install_shipped(plugins);
    EXPECT_EQ(run_probe(plugins.path(), "THREADS:SCRAM-SHA-256", kUnicode).threads, "8");
    EXPECT_EQ(run_probe(plugins.path(), "THREADS:SCRAM-SHA-1", kAscii).threads, "8");
}

TEST(LazyModules, OauthAndGssapiOpenTheirModulesOnFirstStart) {
    TempDir plugins;
    install_shipped(plugins);
    // Each start needs its module, whatever the exchange then answers (no
    // token check is configured, no Kerberos credentials are at hand).
    Probe oauth = run_probe(plugins.path(), "OAUTHBEARER", kAscii);
    EXPECT_TRUE(oauth.has("libcrypto"));
    for (const char *lib : kKerberosLibs) EXPECT_FALSE(oauth.has(lib)) << lib;
    // What the Kerberos libraries keep for the life of the process.
    const std::string krb5_caches =
        "LSAN_OPTIONS=suppressions=" + std::string(VELKOR_SOURCE_DIR) + "/tests/gssapi/lsan.supp";
    Probe gss = run_probe(plugins.path(), "GSSAPI", kAscii, "", {krb5_caches});
    EXPECT_TRUE(gss.has("libgssapi_krb5"));
}

// A plug-in file whose modules are missing: the start fails with a result,
// a detail text and a log line naming the module's path, and the other
// mechanisms go on working.
TEST(LazyModules, MissingModuleIsAClearFailure) {
    TempDir plugins;
    link_into(plugins, std::string(VELKOR_TEST_PLUGIN_DIR) + "/libauxprop_store.so");
    link_into(plugins, std::string(VELKOR_PLUGIN_DIR) + "/libplain.so");
    std::filesystem::copy_file(std::string(VELKOR_PLUGIN_DIR) + "/libscram.so",
                               plugins.file("libscram.so"));
    const std::string module = plugins.file("modules/scram.so");

    Probe p = run_probe(plugins.path(), "SCRAM-SHA-256", kAscii);
    EXPECT_EQ(p.client, std::to_string(SASL_NOMECH));
    EXPECT_EQ(p.server, std::to_string(SASL_NOMECH));
    EXPECT_TRUE(p.any_detail("SCRAM-SHA-256: cannot load module " + module)) << p.details.size();
    EXPECT_TRUE(p.any_log(module)) << p.logs.size();
    EXPECT_FALSE(p.has("libcrypto"));

    Probe plain = run_probe(plugins.path(), "PLAIN", kAscii);
    EXPECT_EQ(plain.server, "0");

    // The mechanisms' module but not the Unicode one: ASCII still works, and
    // a password beyond it fails with its own reason.
    ASSERT_EQ(mkdir(plugins.file("modules").c_str(), 0755), 0);
    link_into(plugins, std::string(VELKOR_PLUGIN_DIR) + "/modules/scram.so");
    ASSERT_EQ(rename(plugins.file("scram.so").c_str(), module.c_str()), 0);
    Probe ascii = run_probe(plugins.path(), "SCRAM-SHA-256", kAscii);
    EXPECT_EQ(ascii.server, "0");
    Probe unicode = run_probe(plugins.path(), "SCRAM-SHA-256", kUnicode);
    EXPECT_NE(unicode.client, "0");
    EXPECT_TRUE(unicode.any_detail("SASLprep of text beyond printable ASCII is not available"));
    EXPECT_TRUE(unicode.any_log(plugins.file("modules/scram-prep.so"))) << unicode.logs.size();
}

// Another plug-in's module in its place: refused, not run.
TEST(LazyModules, ModuleOfOtherMechanismsIsRefused) {
    TempDir plugins;
    link_into(plugins, std::string(VELKOR_TEST_PLUGIN_DIR) + "/libauxprop_store.so");
    std::filesystem::copy_file(std::string(VELKOR_PLUGIN_DIR) + "/libscram.so",
                               plugins.file("libscram.so"));
    ASSERT_EQ(mkdir(plugins.file("modules").c_str(), 0755), 0);
    ASSERT_EQ(symlink((std::string(VELKOR_PLUGIN_DIR) + "/modules/oauth.so").c_str(),
                      plugins.file("modules/scram.so").c_str()),
              0);
    Probe p = run_probe(plugins.path(), "SCRAM-SHA-256", kAscii);
    EXPECT_EQ(p.server, std::to_string(SASL_NOMECH));
    EXPECT_TRUE(p.any_detail(
        "SCRAM-SHA-256: its module does not hold the mechanisms this plug-in registers"));
    EXPECT_TRUE(p.any_log("are not the 6 this plug-in registers")) << p.logs.size();
}

}  // namespace
