// SPDX-License-Identifier: MIT
// throttle.cpp -- the library's login throttling (throttle.h): options,
// keys and texts around the table of secrets/throttle.h, or around the
// counters a writable store keeps for every server that uses it
// ("throttle_shared").
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/alloc.h"
#include "internal/callbacks.h"
#include "internal/conn.h"
#include "internal/report.h"
#include "internal/stores.h"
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

// The options of the rule, each with the fingerprint of the unusable value
// last logged for it (0: none), so that a mistake is said once, not at
// every check.
enum Option : unsigned { kFailures, kWindow, kDelay, kMaxDelay, kTableSize, kOptionCount };
constexpr const char *kOptionNames[kOptionCount] = {"throttle_failures", "throttle_window",
                                                    "throttle_delay", "throttle_max_delay",
                                                    "throttle_table_size"};
std::atomic<uint64_t> g_bad_value_logged[kOptionCount];

// The causes (result codes) of falling back from the store's counters to
// this process's table that were logged, one bit each.
std::atomic<uint64_t> g_fallback_logged{0};

uint64_t fingerprint(const char *text) noexcept {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const char *c = text; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    return h ? h : 1;
}

// A whole number option's value v within [min, max]; fallback when unset or
// out of range.
unsigned number_value(sasl_conn_t *conn, Option option, const char *v, unsigned fallback,
                      unsigned min, unsigned max) noexcept {
    const char *name = kOptionNames[option];
    if (!v || !*v) return fallback;
    char *end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (*end || v[0] == '-' || n < min || n > max) {
        const uint64_t seen = fingerprint(v);
        if (g_bad_value_logged[option].exchange(seen, std::memory_order_relaxed) != seen)
            _sasl_log(conn, SASL_LOG_WARN, "%s: %s is not a number from %d to %d; using %d", name,
                      v, static_cast<int>(min), static_cast<int>(max), static_cast<int>(fallback));
        return fallback;
    }
    return static_cast<unsigned>(n);
}

unsigned number_option(sasl_conn_t *conn, Option option, unsigned fallback, unsigned min,
                       unsigned max) noexcept {
    return number_value(conn, option, velkor::conn_option(conn, kOptionNames[option], nullptr),
                        fallback, min, max);
}

// The rule the connection's options give; false when throttling is off.
bool rule_of(sasl_conn_t *conn, throttle::Rule *rule) noexcept {
    // Asked at every check and record: kept by the connection.
    rule->failures = number_value(
        conn, kFailures, velkor::conn_option(conn, velkor::Option::kThrottleFailures, nullptr), 0,
        0, 1000000);
    if (rule->failures == 0) return false;
    rule->window = number_option(conn, kWindow, 300, 1, 86400 * 30);
    rule->delay = number_option(conn, kDelay, 1, 1, 86400);
    rule->max_delay = number_option(conn, kMaxDelay, 3600, 1, 86400 * 30);
    if (rule->max_delay < rule->delay) rule->max_delay = rule->delay;
    if (!g_table.ready() &&
        !g_table.init(velkor::hook_allocator(),
                      number_option(conn, kTableSize, kDefaultSlots, 16, 1u << 24))) {
        _sasl_log(conn, SASL_LOG_ERR, "no memory for the throttling table; nothing is throttled");
        return false;
    }
    return true;
}

// The host part of the remote "host;port" (empty when not set).
struct Address {
    explicit Address(const sasl_conn_t *conn) noexcept {
        const char *remote = conn->ipremoteport ? conn->ipremoteport : "";
        const char *semi = std::strchr(remote, ';');
        len = semi ? static_cast<size_t>(semi - remote) : std::strlen(remote);
        if (len >= sizeof text) len = sizeof text - 1;
        std::memcpy(text, remote, len);
        text[len] = '\0';
    }
    char text[kIpPortSize];
    size_t len;
};

bool shared_counters(sasl_conn_t *conn) noexcept {
    const char *v = velkor::conn_option(conn, "throttle_shared", "no");
    return v[0] == '1' || v[0] == 'y' || v[0] == 'Y' || v[0] == 't' || v[0] == 'T' ||
           ((v[0] == 'o' || v[0] == 'O') && (v[1] == 'n' || v[1] == 'N'));
}

// The refusal the rule gives count failures, the latest at latest.
int64_t refused_until(const throttle::Rule &rule, long long count, long long latest) noexcept {
    if (count < static_cast<long long>(rule.failures)) return 0;
    const long long doublings = count - rule.failures;
    long long delay =
        doublings >= 31 ? rule.max_delay : static_cast<long long>(rule.delay) << doublings;
    if (delay > rule.max_delay) delay = rule.max_delay;
    return latest + delay;
}

// A key of the store's counters: "user:<name>" or "client:<address>".
class SharedKey {
  public:
    SharedKey(throttle::Kind kind, const char *text, size_t len) noexcept
        : buf_(velkor::hook_allocator()) {
        ok_ = buf_.append(kind == throttle::Kind::kUser ? "user:" : "client:") &&
              buf_.append(text, static_cast<unsigned>(len));
    }
    const char *text() const noexcept { return ok_ ? buf_.data() : nullptr; }

  private:
    velkor::GrowBuf buf_;
    bool ok_;
};

// The store could not serve the counters, and the table counts alone:
// said once for each cause while the server side runs.
void shared_failed(sasl_conn_t *conn, int r) noexcept {
    const unsigned cause = r < 0 && r > -64 ? static_cast<unsigned>(-r) : 0u;
    const uint64_t bit = uint64_t{1} << cause;
    if (g_fallback_logged.fetch_or(bit, std::memory_order_relaxed) & bit) return;
    _sasl_log(conn, SASL_LOG_ERR,
              "throttle_shared: no store keeps the counters or it failed (%z: %s); counting in "
              "this process",
              r, sasl_errdetail(conn));
}

// Seconds key is still refused by the store's counters; -1 when the store
// cannot tell.  The shared rule counts the failures of the last window.
long long shared_refused_for(sasl_conn_t *conn, const throttle::Rule &rule, throttle::Kind kind,
                             const char *text, size_t len) noexcept {
    SharedKey key(kind, text, len);
    if (!key.text()) return -1;
    const long long now = static_cast<long long>(time(nullptr));
    long long count = 0, latest = 0;
    int r = velkor::auxprop_throttle(conn, SASL_THROTTLE_COUNT, key.text(), now - rule.window,
                                     &count, &latest);
    if (r != SASL_OK) {
        shared_failed(conn, r);
        return -1;
    }
    const int64_t until = refused_until(rule, count, latest);
    return until > now ? until - now : 0;
}

// One failure in the store's counters; the refusal it starts when it is
// the failure that reaches the limit (to log), 0 when none, -1 when the
// store cannot count.
long long shared_failed_once(sasl_conn_t *conn, const throttle::Rule &rule, throttle::Kind kind,
                             const char *text, size_t len) noexcept {
    SharedKey key(kind, text, len);
    if (!key.text()) return -1;
    const long long now = static_cast<long long>(time(nullptr));
    int r = velkor::auxprop_throttle(conn, SASL_THROTTLE_ADD, key.text(), now, nullptr, nullptr);
    long long count = 0, latest = 0;
    if (r == SASL_OK)
        r = velkor::auxprop_throttle(conn, SASL_THROTTLE_COUNT, key.text(), now - rule.window,
                                     &count, &latest);
    if (r != SASL_OK) {
        shared_failed(conn, r);
        return -1;
    }
    return count == rule.failures ? refused_until(rule, count, latest) - now : 0;
}

}  // namespace

sasl_throttle_clock_t *velkor::throttle_clock = &monotonic_seconds;

int velkor::throttle_check(sasl_conn_t *conn, const char *user) noexcept {
    throttle::Rule rule;
    if (!conn || !rule_of(conn, &rule)) return SASL_OK;
    const int64_t now = velkor::throttle_clock();
    const bool shared = shared_counters(conn);
    // The store's counters when they answer, else this process's table.
    auto left_for = [&](throttle::Kind kind, const char *text, size_t len) noexcept {
        long long left = shared ? shared_refused_for(conn, rule, kind, text, len) : -1;
        return left >= 0 ? static_cast<unsigned>(left) : g_table.refused_for(kind, text, len, now);
    };
    if (user && *user) {
        if (unsigned left = left_for(throttle::Kind::kUser, user, std::strlen(user))) {
            sasl_seterror(conn, SASL_NOLOG,
                          "too many failed authentications for %s; try again in %d seconds", user,
                          static_cast<int>(left));
            return SASL_TRYAGAIN;
        }
    }
    const Address addr(conn);
    if (addr.len) {
        if (unsigned left = left_for(throttle::Kind::kAddress, addr.text, addr.len)) {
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
    const bool shared = shared_counters(conn);
    if (result == SASL_OK) {
        if (!have_user) return;
        g_table.succeeded(throttle::Kind::kUser, user, std::strlen(user));
        if (shared) {
            // Forget the user, and let go what no rule can count any more.
            SharedKey key(throttle::Kind::kUser, user, std::strlen(user));
            const long long now = static_cast<long long>(time(nullptr));
            int r = key.text() ? velkor::auxprop_throttle(conn, SASL_THROTTLE_RESET, key.text(), 0,
                                                          nullptr, nullptr)
                               : SASL_NOMEM;
            if (r == SASL_OK)
                r = velkor::auxprop_throttle(conn, SASL_THROTTLE_EXPIRE, nullptr,
                                             now - rule.window - rule.max_delay, nullptr, nullptr);
            if (r != SASL_OK) shared_failed(conn, r);
        }
        return;
    }
    const int64_t now = velkor::throttle_clock();
    bool first = false;
    // One failure in the store's counters when they take it, else in the table.
    auto count = [&](throttle::Kind kind, const char *text, size_t len) noexcept -> unsigned {
        first = false;
        long long started = shared ? shared_failed_once(conn, rule, kind, text, len) : -1;
        if (started >= 0) {
            first = started > 0;
            return static_cast<unsigned>(started);
        }
        return g_table.failed(rule, kind, text, len, now, &first);
    };
    if (have_user) {
        unsigned delay = count(throttle::Kind::kUser, user, std::strlen(user));
        if (first)
            _sasl_log(conn, SASL_LOG_NOTE,
                      "throttling %s for %d seconds after %d failed authentications", user,
                      static_cast<int>(delay), static_cast<int>(rule.failures));
    }
    const Address addr(conn);
    if (addr.len) {
        unsigned delay = count(throttle::Kind::kAddress, addr.text, addr.len);
        if (first)
            _sasl_log(conn, SASL_LOG_NOTE,
                      "throttling client %s for %d seconds after %d failed authentications",
                      addr.text, static_cast<int>(delay), static_cast<int>(rule.failures));
    }
}

void velkor::throttle_free() noexcept {
    g_table.release();
    // A later start may read another configuration: its mistakes are new.
    for (auto &logged : g_bad_value_logged) logged.store(0, std::memory_order_relaxed);
    g_fallback_logged.store(0, std::memory_order_relaxed);
}
