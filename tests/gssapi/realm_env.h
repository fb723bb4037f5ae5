/* SPDX-License-Identifier: MIT */
// realm_env.h -- the realm of a test program: the one the test run prepared
// (VELKOR_KDC_DIR), else one started for this process alone.  Each process
// keeps its replay cache in a temporary directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gssapi/kdc.h"
#include "support/support.h"

namespace kdc {

class RealmEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        rcache_ = std::make_unique<velkor_test::TempDir>();
        setenv("KRB5RCACHEDIR", rcache_->path().c_str(), 1);
        const char *shared = getenv("VELKOR_KDC_DIR");
        if (shared && realm.adopt(shared)) return;
        own_ = std::make_unique<velkor_test::TempDir>();
        std::string why;
        ASSERT_TRUE(realm.start(own_->path(), &why)) << why;
    }
    void TearDown() override {
        realm.stop();
        own_.reset();
        rcache_.reset();
    }
    Realm realm;

  private:
    std::unique_ptr<velkor_test::TempDir> own_, rcache_;
};

// Registered once per program that includes this header.
inline RealmEnv *const g_env =
    static_cast<RealmEnv *>(::testing::AddGlobalTestEnvironment(new RealmEnv));

}  // namespace kdc
