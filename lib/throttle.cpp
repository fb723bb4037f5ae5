// SPDX-License-Identifier: MIT
// throttle.cpp -- the library's login throttling (throttle.h): options,
// keys and texts around the shared table of secrets/throttle.h.
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "internal/alloc.h"
#include "internal/callbacks.h"
#include "internal/conn.h"
#include "internal/report.h"
#include "internal/throttle.h"
#include "secrets/throttle.h"

namespace {

namespace throttle = velkor::throttle;

int64_t monotonic_seconds() noexcept {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

throttle::Table g_table;

constexpr unsigned kDefaultSlots = 4096;

// A whole number option within [min, max]; fallback when unset or out of range.
unsigned number_option(sasl_conn_t *conn, const char *name, unsigned fallback, unsigned min,
                       unsigned max) noexcept {
    const char *v = velkor::conn_option(conn, name, nullptr);
    if (!v || !*v) return fallback;
    char *end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (*end || v[0] == '-' || n < min || n > max) {
        _sasl_log(conn, SASL_LOG_WARN, "%s: %s is not a number from %d to %d; using %d", name, v,
                  static_cast<int>(min), static_cast<int>(max), static_cast<int>(fallback));
        return fallback;
    }
    return static_cast<unsigned>(n);
}

// The rule the connection's options give; false when throttling is off.
bool rule_of(sasl_conn_t *conn, throttle::Rule *rule) noexcept {
    rule->failures = number_option(conn, "throttle_failures", 0, 0, 1000000);
    if (rule->failures == 0) return false;
    rule->window = number_option(conn, "throttle_window", 300, 1, 86400 * 30);
    rule->delay = number_option(conn, "throttle_delay", 1, 1, 86400);
    rule->max_delay = number_option(conn, "throttle_max_delay", 3600, 1, 86400 * 30);
    if (rule->max_delay < rule->delay) rule->max_delay = rule->delay;
    if (!g_table.ready() &&
        !g_table.init(velkor::hook_allocator(),
                      number_option(conn, "throttle_table_size", kDefaultSlots, 16, 1u << 24))) {
        _sasl_log(conn, SASL_LOG_ERR, "no memory for the throttling table; nothing is throttled");
        return false;
    }
    return true;
}

// The host part of the remote "host;port" (empty when not set).
struct Address {
    explicit Address(const sasl_conn_t *conn) noexcept {
        const char *semi = std::strchr(conn->ipremoteport, ';');
        len =
            semi ? static_cast<size_t>(semi - conn->ipremoteport) : std::strlen(conn->ipremoteport);
        if (len >= sizeof text) len = sizeof text - 1;
        std::memcpy(text, conn->ipremoteport, len);
        text[len] = '\0';
    }
    char text[sizeof(sasl_conn_t::ipremoteport)];
    size_t len;
};

}  // namespace

sasl_throttle_clock_t *velkor::throttle_clock = &monotonic_seconds;

int velkor::throttle_check(sasl_conn_t *conn, const char *user) noexcept {
    throttle::Rule rule;
    if (!conn || !rule_of(conn, &rule)) return SASL_OK;
    const int64_t now = velkor::throttle_clock();
    if (user && *user) {
        if (unsigned left =
                g_table.refused_for(throttle::Kind::kUser, user, std::strlen(user), now)) {
            sasl_seterror(conn, SASL_NOLOG,
                          "too many failed authentications for %s; try again in %d seconds", user,
                          static_cast<int>(left));
            return SASL_TRYAGAIN;
        }
    }
    const Address addr(conn);
    if (addr.len) {
        if (unsigned left =
                g_table.refused_for(throttle::Kind::kAddress, addr.text, addr.len, now)) {
            sasl_seterror(conn, SASL_NOLOG,
                          "too many failed authentications from %s; try again in %d seconds",
                          addr.text, static_cast<int>(left));
            return SASL_TRYAGAIN;
        }
    }
    return SASL_OK;
}

void velkor::throttle_record(sasl_conn_t *conn, const char *user, int result) noexcept {
    throttle::Rule rule;
    if (!conn || (result != SASL_OK && result != SASL_BADAUTH && result != SASL_NOUSER)) return;
    if (!rule_of(conn, &rule)) return;
    const bool have_user = user && *user;
    if (result == SASL_OK) {
        if (have_user) g_table.succeeded(throttle::Kind::kUser, user, std::strlen(user));
        return;
    }
    const int64_t now = velkor::throttle_clock();
    bool first = false;
    if (have_user) {
        unsigned delay =
            g_table.failed(rule, throttle::Kind::kUser, user, std::strlen(user), now, &first);
        if (first)
            _sasl_log(conn, SASL_LOG_NOTE,
                      "throttling %s for %d seconds after %d failed authentications", user,
                      static_cast<int>(delay), static_cast<int>(rule.failures));
    }
    const Address addr(conn);
    if (addr.len) {
        unsigned delay =
            g_table.failed(rule, throttle::Kind::kAddress, addr.text, addr.len, now, &first);
        if (first)
            _sasl_log(conn, SASL_LOG_NOTE,
                      "throttling client %s for %d seconds after %d failed authentications",
                      addr.text, static_cast<int>(delay), static_cast<int>(rule.failures));
    }
}

void velkor::throttle_free() noexcept { g_table.release(); }
