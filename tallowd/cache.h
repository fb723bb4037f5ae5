/* SPDX-License-Identifier: MIT */
// cache.h -- successful checks remembered for a while, keyed by a keyed
// hash of user, realm, service and password under a random per-process
// key, so that neither passwords nor plain hashes of them are kept.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace tallowd {

class Cache {
  public:
    using Key = std::array<unsigned char, 32>;
    using Clock = std::chrono::steady_clock;

    Cache(std::chrono::seconds ttl, size_t max_entries);
    ~Cache();
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;

    // False when no random key could be had.
    bool ready() const { return ready_; }
    Key key(std::string_view user, std::string_view realm, std::string_view service,
            std::string_view password) const;
    bool contains(const Key &key);
    void insert(const Key &key);
    void clear();

  private:
    struct KeyHash {
        size_t operator()(const Key &k) const noexcept;
    };
    void expire(Clock::time_point now);

    unsigned char secret_[32];
    bool ready_ = false;
    std::chrono::seconds ttl_;
    size_t max_;
    std::mutex mutex_;
    std::unordered_map<Key, Clock::time_point, KeyHash> entries_;  // key -> expiry
    std::deque<std::pair<Key, Clock::time_point>> order_;          // oldest first
};

}  // namespace tallowd
