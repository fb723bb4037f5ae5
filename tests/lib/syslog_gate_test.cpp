// SPDX-License-Identifier: MIT
// The default logger's gate: a missing system logger is asked for again
// only after the retry interval, a found one is written to from then on.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/callbacks.h"
#include "internal/syslog_gate.h"

namespace {

int g_probes = 0;
bool g_listening = false;
bool probe() {
    ++g_probes;
    return g_listening;
}

TEST(SyslogGate, MissingLoggerIsAskedForOncePerInterval) {
    velkor::SyslogGate gate;
    constexpr int64_t kRetry = velkor::SyslogGate::kRetryNs;
    g_probes = 0;
    g_listening = false;
    const int64_t t0 = 5 * kRetry;
    EXPECT_FALSE(gate.should_write(t0, &probe));
    EXPECT_FALSE(gate.should_write(t0 + 1, &probe));
    EXPECT_FALSE(gate.should_write(t0 + kRetry - 1, &probe));
    EXPECT_EQ(g_probes, 1);
    // After the interval it asks again; still missing, the next wait starts.
    EXPECT_FALSE(gate.should_write(t0 + kRetry, &probe));
    EXPECT_EQ(g_probes, 2);
    EXPECT_FALSE(gate.should_write(t0 + 2 * kRetry - 1, &probe));
    EXPECT_EQ(g_probes, 2);
    // A logger that appeared is found at the next ask and kept.
    g_listening = true;
    EXPECT_TRUE(gate.should_write(t0 + 2 * kRetry, &probe));
    EXPECT_EQ(g_probes, 3);
    g_listening = false;
    EXPECT_TRUE(gate.should_write(t0 + 2 * kRetry + 1, &probe));
    EXPECT_TRUE(gate.should_write(t0 + 100 * kRetry, &probe));
    EXPECT_EQ(g_probes, 3);
}

TEST(SyslogGate, ListeningLoggerIsWrittenFromTheFirstMessage) {
    velkor::SyslogGate gate;
    g_probes = 0;
    g_listening = true;
    EXPECT_TRUE(gate.should_write(0, &probe));
    EXPECT_TRUE(gate.should_write(1, &probe));
    EXPECT_EQ(g_probes, 1);
}

// A process that holds a connected local socket may hold the C library's
// connection to the logger (opened before a chroot): that counts as one.
TEST(SystemLogger, HeldLocalConnectionCountsAsReachable) {
    if (velkor::system_logger_reachable())
        GTEST_SKIP() << "a system logger listens here, or a local socket is already held";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    EXPECT_TRUE(velkor::system_logger_reachable());
    close(pair[0]);
    close(pair[1]);
    EXPECT_FALSE(velkor::system_logger_reachable());
}

}  // namespace
