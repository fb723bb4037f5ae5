// SPDX-License-Identifier: MIT
// The configuration directory named apart from the plug-in directories: an
// application's SASL_CB_GETCONFPATH callback, or sasl_set_path, is where
// its configuration file is read, and the mech_list restriction there holds.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "plugins/ship_harness.h"

namespace {

class ConfigPath : public ship::ShipTest {
  protected:
    std::vector<std::string> plugins() const override { return {"plain", "anonymous", "login"}; }
    void SetUp() override {
        ShipTest::SetUp();
        confdir_ = dir_.file("conf");
        ASSERT_EQ(mkdir(confdir_.c_str(), 0700), 0);
        std::ofstream(confdir_ + "/restricted.conf") << "mech_list: PLAIN\n";
    }
    void TearDown() override {
        char empty[] = "";
        sasl_set_path(SASL_PATH_TYPE_CONFIG, empty);
        sasl_set_path(SASL_PATH_TYPE_PLUGIN, empty);
        ShipTest::TearDown();
    }
    // Initialise the server as "restricted" with cbs; what it offers.
    std::string offered(const sasl_callback_t *cbs) {
        EXPECT_EQ(sasl_server_init(cbs, "restricted"), SASL_OK);
        new_server();
        const char *list = nullptr;
        unsigned len = 0;
        int count = 0;
        EXPECT_EQ(sasl_listmech(server, nullptr, "", " ", "", &list, &len, &count), SASL_OK);
        return list ? std::string(list, len) : "<none>";
    }
    void expect_restricted() {
        const char *out = nullptr;
        unsigned outlen = 0;
        EXPECT_EQ(sasl_server_start(server, "ANONYMOUS", "x", 1, &out, &outlen), SASL_NOMECH);
        new_server();
        EXPECT_EQ(sasl_server_start(server, "LOGIN", nullptr, 0, &out, &outlen), SASL_NOMECH);
    }
    static int confpath(void *context, const char **path) {
        *path = static_cast<const std::string *>(context)->c_str();
        return SASL_OK;
    }
    std::string confdir_;
};

// An application that registers only SASL_CB_GETCONFPATH.
TEST_F(ConfigPath, CallbackNamesTheDirectory) {
    const std::string dirs = dir_.file("missing") + ":" + confdir_;  // the first has no file
    const sasl_callback_t cbs[] = {
        {SASL_CB_GETCONFPATH, reinterpret_cast<sasl_callback_ft>(&confpath),
         const_cast<std::string *>(&dirs)},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    EXPECT_EQ(offered(cbs), "PLAIN");
    expect_restricted();
}

// sasl_set_path for the configuration, no callbacks at all.
TEST_F(ConfigPath, SetPathNamesTheDirectory) {
    std::string dir = confdir_;
    ASSERT_EQ(sasl_set_path(SASL_PATH_TYPE_CONFIG, dir.data()), SASL_OK);
    EXPECT_EQ(offered(nullptr), "PLAIN");
    expect_restricted();
}

// sasl_set_path for the plug-ins, before the environment: the plug-ins and
// (the first plug-in directory being the configuration's) the file come
// from there.
TEST_F(ConfigPath, PluginPathBeforeTheEnvironment) {
    const std::string plugdir = dir_.file("plugins");
    std::ofstream(plugdir + "/restricted.conf") << "mech_list: LOGIN\n";
    setenv("SASL_PATH", dir_.file("nothing-here").c_str(), 1);
    std::string dirs = plugdir;
    ASSERT_EQ(sasl_set_path(SASL_PATH_TYPE_PLUGIN, dirs.data()), SASL_OK);
    EXPECT_EQ(offered(nullptr), "LOGIN");
}

// The callback answers before sasl_set_path; a failing one fails the start-up.
TEST_F(ConfigPath, CallbackBeforeSetPathAndItsFailure) {
    std::string elsewhere = dir_.file("plugins");
    std::ofstream(elsewhere + "/restricted.conf") << "mech_list: LOGIN\n";
    ASSERT_EQ(sasl_set_path(SASL_PATH_TYPE_CONFIG, elsewhere.data()), SASL_OK);
    const sasl_callback_t cbs[] = {
        {SASL_CB_GETCONFPATH, reinterpret_cast<sasl_callback_ft>(&confpath), &confdir_},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    EXPECT_EQ(offered(cbs), "PLAIN");
    sasl_dispose(&server);
    sasl_done();

    const sasl_callback_t failing[] = {
        {SASL_CB_GETCONFPATH, reinterpret_cast<sasl_callback_ft>(+[](void *, const char **) -> int {
             return SASL_FAIL;
         }),
         nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    EXPECT_EQ(sasl_server_init(failing, "restricted"), SASL_FAIL);
}

TEST(SetPath, RefusesUnknownKindsAndNull) {
    char dir[] = "/nonexistent";
    EXPECT_EQ(sasl_set_path(2, dir), SASL_BADPARAM);
    EXPECT_EQ(sasl_set_path(-1, dir), SASL_BADPARAM);
    EXPECT_EQ(sasl_set_path(SASL_PATH_TYPE_CONFIG, nullptr), SASL_BADPARAM);
    std::string huge(5000, 'd');
    EXPECT_EQ(sasl_set_path(SASL_PATH_TYPE_PLUGIN, huge.data()), SASL_BADPARAM);
}

}  // namespace
