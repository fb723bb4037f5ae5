// SPDX-License-Identifier: MIT
// velkor-info as a real process over a plug-in directory holding the shipped
// plug-ins, a file the loader refuses, a description without a library and a
// configuration file; with -u it asks the user database through the sasldb
// store and shows which secrets exist, never their values.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/support.h"

using velkor_test::Child;
using velkor_test::TempDir;

namespace {

// Each test arranges two temporary directories, one for configuration and one for plug-ins, runs
// velkor-info over both and compares its report with exact text. run() starts the program with
// both directories in SASL_PATH and returns its exit status and output as an Outcome; has() then
// looks for the expected pieces. The set of plug-ins made in SetUp is shared by all tests, and
// several expected lists name exactly what it provides. Tests about users first store a secret
// with credset and let it finish, since the report is read from the same database.
struct Outcome {
    int status;
    std::string out, err;
};

class VelkorInfo : public ::testing::Test {
  protected:
    // PLAIN and CRAM-MD5 are the only mechanisms and sasldb the only store that tests may expect
    // from this set. Adding a plug-in here changes lists that are matched whole, such as
    // usable_mechanisms and property_stores; a test that needs one more copies it in itself.
    void SetUp() override {
        for (const char *p : {"plain", "crammd5", "sasldb"})
            std::filesystem::copy_file(std::string(VELKOR_PLUGIN_DIR) + "/lib" + p + ".so",
                                       plugins.file(std::string("lib") + p + ".so"));
        // Three files that must be skipped, each for its own reason: a .so that cannot be opened,
        // a .la that names no library, and a name with neither ending.
        plugins.write("libbroken.so", "not a shared library");
        plugins.write("libnodl.la", "# no dlname line\n");
        plugins.write("notes.txt", "text");
    }
    // conf comes before plugins in the search path, and the report is expected to list them in
    // that order. Standard input is closed at once, as the program is given nothing to read.
    Outcome run(std::vector<std::string> args, const std::string &extra_env = "") {
        args.insert(args.begin(), std::string(VELKOR_BIN_DIR) + "/velkor-info");
        std::vector<std::string> env = {"SASL_PATH=" + conf.path() + ":" + plugins.path()};
        if (!extra_env.empty()) env.push_back(extra_env);
        Child child(args, env);
        child.close_stdin();
        int status = child.wait(20000);
        child.drain(2000);
        return {status, child.out(), child.err()};
    }
    bool has(const std::string &text, const std::string &line) {
        return text.find(line) != std::string::npos;
    }
    // Both directories are new for each test, so a sample.conf written by one cannot affect
    // another.
    TempDir conf, plugins;
};

TEST_F(VelkorInfo, ReportsPathFilesAndMechanisms) {
    // CRAM-MD5 is loaded but left out of the list, which lets one run show a mechanism that is
    // usable and still not offered.
    conf.write("sample.conf", "mech_list: PLAIN\n");
    Outcome r = run({});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &o = r.out;
    EXPECT_TRUE(has(o, "plug-in path: " + conf.path() + ":" + plugins.path() + "\n")) << o;
    EXPECT_TRUE(has(o, "  " + conf.path() + " (from SASL_PATH)\n")) << o;
    EXPECT_TRUE(has(o, "configuration file: " + conf.path() + "/sample.conf (read)\n")) << o;
    EXPECT_TRUE(has(
        o, plugins.file("libplain.so") +
               ": loaded (sasl_server_plug_init velkor_plugin_options sasl_client_plug_init)\n"))
        << o;
    EXPECT_TRUE(has(
        o,
        plugins.file("libsasldb.so") +
            ": loaded (sasl_auxprop_plug_init sasl_auxprop_lookup_init velkor_plugin_options)\n"))
        << o;
    // The match ends at the colon, so the wording of the reason after it is left open.
    EXPECT_TRUE(has(o, plugins.file("libbroken.so") + ": skipped -- cannot be opened: ")) << o;
    EXPECT_TRUE(has(o, plugins.file("libnodl.la") + ": skipped -- Error reading .la: libnodl.la\n"))
        << o;
    EXPECT_TRUE(
        has(o, plugins.file("notes.txt") + ": skipped -- not a plug-in file (.so or .la)\n"))
        << o;
    EXPECT_TRUE(has(o,
                    "  CRAM-MD5 (plug-in libcrammd5) max SSF 0; flags: noplaintext noanonymous; "
                    "features: server_first; usable; not offered: mechanism CRAM-MD5 is not in "
                    "mech_list (PLAIN)\n"))
        << o;
    // The newline right after the name makes this fail if a second store is listed.
    EXPECT_TRUE(has(o, "property stores: sasldb\n")) << o;
    EXPECT_TRUE(has(o, "canonicalisers: INTERNAL\n")) << o;
}

// File names in a plug-in directory cannot forge report lines or reach the
// terminal: control characters and the backslash are shown as \xHH.
TEST_F(VelkorInfo, ControlCharactersInNamesAreEscaped) {
    // Printed raw, the newline would start a line that reads like a loaded plug-in. The real
    // ending is .txt, so the file must be reported as skipped.
    plugins.write("lib\nfake.so: loaded (sasl_server_plug_init)\n.txt", "x");
    // This name holds an escape character, a bell and a backslash. It ends in .so, so it is
    // reported through the path of a library that cannot be opened, not the one for foreign files.
    plugins.write("lib\x1b]0;owned\x07\\.so", "not a shared library");
    Outcome r = run({});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &o = r.out;
    // The doubled backslashes stand for visible text: the newline in the name has to appear as the
    // four characters \x0a.
    EXPECT_TRUE(has(o, plugins.path() +
                           "/lib\\x0afake.so: loaded (sasl_server_plug_init)\\x0a.txt: skipped -- "
                           "not a plug-in file (.so or .la)\n"))
        << o;
    EXPECT_TRUE(has(o, plugins.path() + "/lib\\x1b]0;owned\\x07\\x5c.so: skipped -- cannot be "
                                        "opened: "))
        << o;
    EXPECT_EQ(o.find('\x1b'), std::string::npos) << o;
    // Every occurrence is checked, not just the first. With the escape in place the character
    // before fake.so is the final a of \x0a.
    for (size_t at = o.find("fake.so"); at != std::string::npos; at = o.find("fake.so", at + 1))
        EXPECT_NE(o[at - 1], '\n') << "a name started a line of its own";
}

TEST_F(VelkorInfo, BadConfigurationLineIsShownAndTheStartResultKept) {
    // The second line has no colon, so the message must point at other.conf:2.
    conf.write("other.conf", "a: 1\nsasldb_path /x\n");
    Outcome r = run({"-a", "other"});
    // The status is 1, yet the checks below still find a full report on standard output: a failed
    // server start does not suppress it.
    EXPECT_EQ(r.status, 1) << "the server side does not start";
    EXPECT_TRUE(has(r.out, "server side: generic failure\n")) << r.out;
    EXPECT_TRUE(has(r.out, "configuration file: " + conf.path() + "/other.conf (read)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  " + conf.path() +
                               "/other.conf:2: expected ':' right after the option name; options "
                               "after this line are ignored\n"))
        << r.out;
    // A missing file is the one that would be read.
    r = run({"-a", "none"});
    // A missing configuration file is no failure, unlike the malformed one above.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, conf.path() + "/none.conf (not found; would be read)\n")) << r.out;
}

TEST_F(VelkorInfo, VerdictsFollowTheSettingsAndWarningsComeFirst) {
    conf.write("sample.conf", "mech_lst: PLAIN\nsasldb_path: /nonexistent\nzzqqxx: 1\n");
    // The OAuth plug-in is added without a key file setting, so its own check has a reason to hold
    // it back.
    std::filesystem::copy_file(std::string(VELKOR_PLUGIN_DIR) + "/liboauth.so",
                               plugins.file("liboauth.so"));
    Outcome r = run({"-p", "noplaintext"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &o = r.out;
    const std::string file = conf.path() + "/sample.conf";
    // Unknown options, with the nearest known name when it is close; a
    // plug-in's own option (sasldb_path) is known.
    EXPECT_EQ(o.rfind("warnings:\n  unknown option 'mech_lst' in " + file +
                          ":1; did you mean 'mech_list'?\n  unknown option 'zzqqxx' in " + file +
                          ":3\nlibrary: ",
                      0),
              0u)
        << o;
    EXPECT_FALSE(has(o, "messages:")) << o;
    // No mech_list: the security properties decide.
    EXPECT_TRUE(has(o,
                    "features: client_first authzid; usable; not offered: security flags do not "
                    "match required\n"))
        << o;
    // CRAM-MD5 carries the noplaintext flag, so the same -p that rules out PLAIN leaves it
    // offered.
    EXPECT_TRUE(has(o, "features: server_first; usable; offered\n")) << o;
    // The mechanism's own availability check gives its reason.
    EXPECT_TRUE(has(o,
                    "; usable; not offered: OAUTHBEARER: neither "
                    "\"oauth_key_file\" nor a SASL_CB_OAUTH_VALIDATE callback is set\n"))
        << o;
    // One unknown name in the comma-separated list fails the run, though minssf=1 before it is
    // valid.
    r = run({"-p", "minssf=1,bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "unknown security property 'bogus'")) << r.err;
}

TEST_F(VelkorInfo, UserSecretsArePresentOrAbsentNeverShown) {
    const std::string db = conf.file("sasl.db");
    // velkor-info finds the database through this setting, while credset below gets the same path
    // with -f; the two must agree.
    conf.write("sample.conf", "sasldb_path: " + db + "\n");
    {
        // The option -u gives credset the realm, here R, but gives velkor-info the user. The
        // report below therefore asks for the same entry with -u bob -r R.
        Child set({std::string(VELKOR_BIN_DIR) + "/credset", "-p", "-f", db, "-u", "R", "bob"},
                  {"SASL_PATH=" + conf.path() + ":" + plugins.path()});
        set.write("Pa55-unique-word\n");
        set.close_stdin();
        // Waiting for exit 0 makes sure the secret is stored before velkor-info opens the
        // database.
        ASSERT_EQ(set.wait(20000), 0) << set.err();
    }
    Outcome r = run({"-u", "bob", "-r", "R"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "user bob:\n  userPassword: present\n")) << r.out;
    // Setting one password stored a CRAM-MD5 secret next to the plaintext, and each is reported on
    // a line of its own.
    EXPECT_TRUE(has(r.out, "  kelsaslsecretCRAM-MD5: present\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Pa55-unique-word"));

    // An unknown user is an answer and not an error: status 0, an empty error text and false for
    // the secret.
    r = run({"-u", "nobody", "-r", "R", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out,
                    "\"user\": {\"name\": \"nobody\", \"error\": \"\", \"secrets\": "
                    "{\"userPassword\": false"))
        << r.out;
    // -j is the short form of --json.
    r = run({"-u", "bob", "-r", "R", "-j"});
    EXPECT_TRUE(has(r.out, "{\"userPassword\": true")) << r.out;
    EXPECT_FALSE(has(r.out, "Pa55-unique-word"));
}

// A user with only a password hash: the mechanisms given the password in
// the clear can use it, CRAM-MD5 cannot, and the report says why.
TEST_F(VelkorInfo, HashOnlyUserShowsWhichMechanismsCanServeIt) {
    const std::string db = conf.file("sasl.db");
    conf.write("sample.conf", "sasldb_path: " + db + "\n");
    {
        // With -i credset takes a finished hash in place of a password, so no plaintext is ever
        // stored for hana.
        Child set({std::string(VELKOR_BIN_DIR) + "/credset", "-i", "-f", db, "-u", "R", "hana"},
                  {"SASL_PATH=" + conf.path() + ":" + plugins.path()});
        // The two literals join into one input line; a newline between them would cut the hash in
        // half.
        set.write(
            "{SHA512-CRYPT}$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/"
            "jctKu9YterLp8wwnSq.qc.eoxqOmSuNp2xS0ktL3nh/\n");
        set.close_stdin();
        ASSERT_EQ(set.wait(20000), 0) << set.err();
    }
    Outcome r = run({"-u", "hana", "-r", "R"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "  userPassword: absent\n  userPasswordHash: present\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  can log in with: PLAIN\n")) << r.out;
    EXPECT_TRUE(has(r.out,
                    "  cannot log in with: CRAM-MD5 (they need the plaintext password or a "
                    "secret of their own; the user has only a password hash)\n"))
        << r.out;
    // The same verdicts in JSON. Both lists are matched whole, so each mechanism has to be in
    // exactly the list shown.
    r = run({"-u", "hana", "-r", "R", "-j"});
    EXPECT_TRUE(has(r.out,
                    "\"usable_mechanisms\": [\"PLAIN\"], \"unusable_mechanisms\": "
                    "[\"CRAM-MD5\"]"))
        << r.out;
    // A user without secrets can use no mechanism, and the empty list is printed as a dash.
    r = run({"-u", "nobody", "-r", "R"});
    EXPECT_TRUE(has(r.out, "  can log in with: -\n")) << r.out;

    // What the server does not offer is no way in, whatever the secrets
    // allow: left out by mech_list, or by the security properties given.
    struct Case {
        const char *conf;
        std::vector<std::string> args;
    };
    // The first case shuts out PLAIN through the configuration file, the second through the
    // command line with no extra setting. The report must be the same for both.
    const Case cases[] = {
        {"mech_list: CRAM-MD5\n", {}},
        {"", {"-p", "noplaintext"}},
    };
    for (const Case &c : cases) {
        // The first case has no arguments, so the check for empty keeps args[1] from reading past
        // the end. For the second case the trace shows noplaintext.
        SCOPED_TRACE(c.conf + (c.args.empty() ? "" : c.args[1]));
        // The whole file is written for each case, so the database path has to be given again or
        // hana would not be found.
        conf.write("sample.conf", "sasldb_path: " + db + "\n" + c.conf);
        std::vector<std::string> args = {"-u", "hana", "-r", "R"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // PLAIN has left the first line but must not move to the second: CRAM-MD5 lacks a secret
        // it can use, whereas PLAIN is merely not offered and gets its own line.
        EXPECT_TRUE(has(r.out, "  can log in with: -\n  cannot log in with: CRAM-MD5 (")) << r.out;
        EXPECT_TRUE(has(r.out, "  not offered, though the secrets would serve: PLAIN\n")) << r.out;
        // The second run repeats the case with the same arguments plus --json, so both formats are
        // held to one verdict.
        args.push_back("--json");
        r = run(args);
        EXPECT_TRUE(has(r.out,
                        "\"usable_mechanisms\": [], \"unusable_mechanisms\": [\"CRAM-MD5\"], "
                        "\"served_not_offered_mechanisms\": [\"PLAIN\"]}"))
            << r.out;
    }
}

TEST_F(VelkorInfo, JsonCarriesTheSameFacts) {
    Outcome r = run({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &o = r.out;
    // This has to be an ASSERT: on empty output size() - 2 in the next check would wrap round and
    // substr would throw.
    ASSERT_EQ(o.rfind("{\n", 0), 0u) << o;
    EXPECT_EQ(o.substr(o.size() - 2), "}\n");
    EXPECT_TRUE(
        has(o, "{\"dir\": \"" + plugins.path() + "\", \"from\": \"SASL_PATH\", \"problem\": \"\"}"))
        << o;
    EXPECT_TRUE(has(o, "{\"file\": \"" + plugins.file("libplain.so") +
                           "\", \"state\": \"loaded\", \"why\": \"\", \"entry_points\": "
                           "[\"sasl_server_plug_init\", \"velkor_plugin_options\", "
                           "\"sasl_client_plug_init\"]}"))
        << o;
    // No sample.conf is written in this test and no security property is given, so PLAIN is
    // offered and why_not is empty.
    EXPECT_TRUE(has(o,
                    "{\"name\": \"PLAIN\", \"plugin\": \"libplain\", \"max_ssf\": 0, "
                    "\"security_flags\": [\"noanonymous\", \"pass_credentials\"], "
                    "\"features\": [\"client_first\", \"authzid\"], \"state\": \"usable\", "
                    "\"offered\": true, \"why_not\": \"\"}"))
        << o;
    EXPECT_TRUE(has(o, "\"property_stores\": [\"sasldb\"]")) << o;
    // The Python on this machine checks that it is well-formed.
    TempDir t;
    const std::string file = t.write("out.json", o);
    // json.load raises an exception on malformed input, which makes Python exit with a status
    // other than 0. The report is passed as a file name, so nothing in it needs quoting.
    Child check({"/usr/bin/python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", file});
    EXPECT_EQ(check.wait(20000), 0) << check.err();
}

}  // namespace
