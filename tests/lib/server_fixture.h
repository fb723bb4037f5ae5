/* SPDX-License-Identifier: MIT */
// server_fixture.h -- shared set-up of the server-side tests: a private
// plug-in directory, the server_mechs test plug-in and its control block.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/server_mechs.h"
#include "internal/server.h"
#include "internal/sides.h"
#include "support/support.h"

namespace velkor_test {

// Gives server-side tests a plug-in that they steer from within the process. The fixture points
// SASL_PATH to a private directory, loads the plug-in and looks up its control block and its entry
// point. Through the control block a test describes mechanisms and reads back counters. The free
// functions walk the server's mechanism list and treat a missing list as empty.
inline std::string server_mechs_path() {
    return std::string(VELKOR_TEST_PLUGIN_DIR) + "/libserver_mechs.so";
}

// Names of the registry entries, newest first.
inline std::vector<std::string> registry_names() {
    std::vector<std::string> out;
    if (!g_server_mechlist) return out;
    for (mech_entry_t *e = g_server_mechlist->mechs.head(); e; e = e->next)
        out.emplace_back(e->plug->mech_name);
    return out;
}

inline mech_entry_t *registry_find(const std::string &name) {
    if (!g_server_mechlist) return nullptr;
    for (mech_entry_t *e = g_server_mechlist->mechs.head(); e; e = e->next)
        if (name == e->plug->mech_name) return e;
    return nullptr;
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *old = getenv("SASL_PATH");
        had_path_ = old != nullptr;
        // Copied, because the setenv below may invalidate the pointer that getenv returned.
        if (old) old_path_ = old;
        setenv("SASL_PATH", dir_.path().c_str(), 1);
        handle_ = dlopen(server_mechs_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        ctl_ = static_cast<ServerMechsControl *>(dlsym(handle_, "server_mechs_control"));
        ASSERT_NE(ctl_, nullptr);
        // The block belongs to the loaded library, so descriptions and counters could survive from
        // an earlier test if it was still loaded.
        std::memset(ctl_, 0, sizeof *ctl_);
        ctl_->init_result = SASL_OK;
        ctl_->version = SASL_SERVER_PLUG_VERSION;
        entry_ =
            reinterpret_cast<sasl_server_plug_init_t *>(dlsym(handle_, "sasl_server_plug_init"));
        ASSERT_NE(entry_, nullptr);
    }
    void TearDown() override {
        // The bound of ten keeps a count that does not fall from hanging the run.
        for (int i = 0; i < 10 && velkor::server_active() > 0; ++i) sasl_done();
        sasl_done();
        // Unloaded only after sasl_done, since the library may call into the plug-in until then.
        if (handle_) dlclose(handle_);
        if (had_path_)
            setenv("SASL_PATH", old_path_.c_str(), 1);
        else
            unsetenv("SASL_PATH");
    }

    // Adds a mechanism description to the plug-in; returns its index.
    int add_mech(const char *name, unsigned max_ssf = 0, unsigned sec = 0, unsigned features = 0) {
        int i = ctl_->count++;
        ServerMechSpec &m = ctl_->mechs[i];
        // A name too long for the field is cut and still terminated.
        std::snprintf(m.name, sizeof m.name, "%s", name);
        m.max_ssf = max_ssf;
        m.security_flags = sec;
        m.features = features;
        m.avail_answer = SASL_OK;
        m.canon = 1;
        m.authid = "alice";
        return i;
    }
    ServerMechSpec &mech(int i) { return ctl_->mechs[i]; }
    ServerMechsCounters &seen(int i) { return ctl_->seen[i]; }

    // Makes the plug-in visible to the directory scan of the private plug-in directory.
    void link_plugin_into_dir() {
        ASSERT_EQ(symlink(server_mechs_path().c_str(), dir_.file("libserver_mechs.so").c_str()), 0);
    }

    TempDir dir_;
    void *handle_ = nullptr;
    ServerMechsControl *ctl_ = nullptr;
    sasl_server_plug_init_t *entry_ = nullptr;

  private:
    // Kept apart from the text so that a variable that was set but empty is restored as empty, not
    // removed.
    bool had_path_ = false;
    std::string old_path_;
};

}  // namespace velkor_test
