// SPDX-License-Identifier: MIT
// An authentication id of 255 octets, the longest a PLAIN message may carry,
// logs in on a server with a user realm: the qualified name has room.
#include <gtest/gtest.h>

#include <string>

#include "plugins/ship_harness.h"

namespace {

class LongIdentity : public ship::ShipTest {};

TEST_F(LongIdentity, LongestPlainAuthenticationIdWithARealm) {
    const std::string name(255, 'n');
    answers = {"", name, "pw"};
    open("example.com");
    ASSERT_EQ(sasl_setpass(server, name.c_str(), "pw", 2, nullptr, 0, SASL_SET_CREATE), SASL_OK)
        << detail(server);
    EXPECT_EQ(exchange("PLAIN"), SASL_OK) << detail(server);
    EXPECT_EQ(authname(server), name + "@example.com");
    EXPECT_EQ(sasl_checkpass(server, name.c_str(), 0, "pw", 0), SASL_OK) << detail(server);
}

}  // namespace
