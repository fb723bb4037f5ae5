// SPDX-License-Identifier: MIT
// cache.cpp -- HMAC-SHA-256 keys in a map bounded in size and age.
#include "cache.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>

#include "secrets/buffer.h"

namespace tallowd {

Cache::Cache(std::chrono::seconds ttl, size_t max_entries) : ttl_(ttl), max_(max_entries) {
    ready_ = getrandom(secret_, sizeof secret_, 0) == static_cast<ssize_t>(sizeof secret_);
}

Cache::~Cache() { velkor::secure_wipe(secret_, sizeof secret_); }

size_t Cache::KeyHash::operator()(const Key &k) const noexcept {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);  // the bytes are already a keyed hash
    return h;
}

Cache::Key Cache::key(std::string_view user, std::string_view realm, std::string_view service,
                      std::string_view password) const {
    // Each text with its length in front, so no two requests share an input.
    velkor::SecretBlock message(velkor::Allocator{std::malloc, std::free});
    Key out{};
    if (!message.allocate(user.size() + realm.size() + service.size() + password.size() + 16))
        return out;
    unsigned char *p = message.data();
    for (std::string_view part : {user, realm, service, password}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            *p++ = static_cast<unsigned char>(part.size() >> shift);
        if (!part.empty()) std::memcpy(p, part.data(), part.size());
        p += part.size();
    }
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), secret_, sizeof secret_, message.data(), message.size(), out.data(),
              &n) ||
        n != out.size())
        out.fill(0);  // an all-zero key is never inserted
    return out;
}

void Cache::expire(Clock::time_point now) {
    while (!order_.empty() && (order_.front().second <= now || entries_.size() > max_)) {
        auto it = entries_.find(order_.front().first);
        // Only the newest record of a key removes it.
        if (it != entries_.end() && it->second == order_.front().second) entries_.erase(it);
        order_.pop_front();
    }
}

bool Cache::contains(const Key &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    if (it->second <= now) {
        entries_.erase(it);
        return false;
    }
    return true;
}

void Cache::insert(const Key &key) {
    if (key == Key{}) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    expire(now);
    auto expiry = now + ttl_;
    entries_[key] = expiry;
    order_.emplace_back(key, expiry);
    while (entries_.size() > max_) {
        auto it = entries_.find(order_.front().first);
        if (it != entries_.end() && it->second == order_.front().second) entries_.erase(it);
        order_.pop_front();
    }
    // Records of keys inserted again pile up only until they reach the front.
    while (order_.size() > 2 * max_ + 16) {
        auto it = entries_.find(order_.front().first);
        if (it != entries_.end() && it->second == order_.front().second) entries_.erase(it);
        order_.pop_front();
    }
}

void Cache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    order_.clear();
}

}  // namespace tallowd
