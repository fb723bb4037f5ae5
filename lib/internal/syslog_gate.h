/* SPDX-License-Identifier: MIT */
// syslog_gate.h -- whether the default logger hands a message to the system
// log: while no system logger listens, each syslog call would open a socket,
// fail to connect and close it again, so a missing logger is remembered and
// asked for again at most once per retry interval.
#pragma once

#include <cstdint>

namespace velkor {

class SyslogGate {
  public:
    // How long a logger found missing is not asked for again.
    static constexpr int64_t kRetryNs = 1000000000;

    // True when a message at monotonic time now_ns should go to the system
    // log.  probe answers whether a system logger can be reached; it is
    // called until one answers once, and then only after the retry interval
    // following each miss.  Safe from several threads (at worst two probe).
    bool should_write(int64_t now_ns, bool (*probe)()) noexcept {
        if (__atomic_load_n(&found_, __ATOMIC_ACQUIRE)) return true;
        if (now_ns < __atomic_load_n(&retry_at_, __ATOMIC_ACQUIRE)) return false;
        if (probe()) {
            __atomic_store_n(&found_, true, __ATOMIC_RELEASE);
            return true;
        }
        __atomic_store_n(&retry_at_, now_ns + kRetryNs, __ATOMIC_RELEASE);
        return false;
    }

  private:
    bool found_ = false;
    int64_t retry_at_ = 0;
};

}  // namespace velkor
