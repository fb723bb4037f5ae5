// SPDX-License-Identifier: MIT
// server.cpp -- each worker accepts one connection at a time (so the pool
// bounds the work and further clients wait in the listen queue), reads the
// four counted fields within the request's time limit, asks the cache and
// the back ends, and answers "OK" or "NO <reason>".  A request that breaks
// the layout is dropped without an answer.  One peer user id holds at most
// its share of the workers; its further connections wait, without a
// worker, for one of its own to finish, so a peer that floods the daemon
// cannot keep the others waiting.
#include "server.h"

#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "backends.h"
#include "log.h"
#include "request.h"

namespace tallowd {

namespace {

using Clock = std::chrono::steady_clock;

bool send_all(int fd, const std::string &bytes, Clock::time_point deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t r = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ms = remaining_ms(deadline);
            if (ms == 0) return false;
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, ms);
            continue;
        }
        return false;
    }
    return true;
}

// The user name the back ends see, after the realm mode.
std::string system_name(std::string_view user, std::string_view realm, const Options &options) {
    std::string name(user);
    if (realm.empty() || options.realm == RealmMode::ignore) return name;
    std::string ending = options.realm_separator + std::string(realm);
    bool ends = name.size() > ending.size() &&
                name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
    if (options.realm == RealmMode::join && !ends) name += ending;
    if (options.realm == RealmMode::strip && ends) name.resize(name.size() - ending.size());
    return name;
}

const char *backend_name(Backend b) { return b == Backend::pam ? "pam" : "shadow"; }

// Connections of one peer that may wait for a worker; further ones are dropped.
constexpr size_t kMaxWaitingPerPeer = 256;

std::string peer_text(const struct ucred &cred) {
    char peer[96];
    std::snprintf(peer, sizeof peer, "peer uid=%ld gid=%ld pid=%ld",
                  static_cast<long>(static_cast<int>(cred.uid)),
                  static_cast<long>(static_cast<int>(cred.gid)), static_cast<long>(cred.pid));
    return peer;
}

}  // namespace

Server::Server(const Options &options, int listen_fd, Cache *cache)
    : options_(options),
      listen_fd_(listen_fd),
      cache_(cache),
      per_peer_(options.per_peer ? options.per_peer : std::max(1u, options.threads / 2)) {
    rule_.failures = options.throttle_failures;
    rule_.window = options.throttle_window;
    rule_.delay = options.throttle_delay;
    rule_.max_delay = std::max(options.throttle_max_delay, options.throttle_delay);
    if (rule_.failures &&
        !throttle_.init(velkor::Allocator{std::malloc, std::free}, options.throttle_size)) {
        log(LOG_ERR, "no memory or randomness for the throttling table; nothing is throttled");
        rule_.failures = 0;
    }
}

namespace {

int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Server::~Server() {
    stop_when_queue_empty();
    if (!shut_) shutdown(listen_fd_, SHUT_RDWR);
    join();
    for (auto &entry : peers_)
        for (const Client &c : entry.second.waiting) close(c.fd);
}

bool Server::start() {
    for (unsigned i = 0; i < options_.threads; ++i) slots_.push_back(std::make_unique<Slot>());
    running_ = static_cast<unsigned>(slots_.size());
    for (auto &slot : slots_) {
        Slot *s = slot.get();
        threads_.emplace_back([this, s] { work(*s); });
    }
    return true;
}

bool Server::stop_when_queue_empty() {
    if (!stopping_.exchange(true)) {
        std::lock_guard<std::mutex> lock(idle_mutex_);
        idle_.clear();
        for (auto &slot : slots_) slot->wake.notify_one();
    }
    struct pollfd p = {listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) return false;  // clients still queued
    if (!shut_) {
        shutdown(listen_fd_, SHUT_RDWR);
        shut_ = true;
    }
    return true;
}

void Server::join() {
    for (auto &t : threads_)
        if (t.joinable()) t.join();
}

void Server::watchdog() {
    auto now = Clock::now();
    for (auto &slot : slots_) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (slot->fd >= 0 && !slot->cut && now > slot->deadline) {
            shutdown(slot->fd, SHUT_RDWR);
            slot->cut = true;
        }
    }
    std::vector<Client> expired;
    {
        std::lock_guard<std::mutex> lock(peers_mutex_);
        for (auto &entry : peers_) {
            auto &waiting = entry.second.waiting;
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (now > it->deadline) {
                    expired.push_back(*it);
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    for (const Client &c : expired) {
        log(LOG_WARNING, "%s: request dropped: time limit passed while waiting for a worker",
            peer_text(c.cred).c_str());
        close(c.fd);
    }
}

void Server::work(Slot &slot) {
    // One worker at a time waits in accept (the leader); the others wait on
    // a stack, and a leader that got a client hands the waiting over to the
    // worker that came free last, whose memory and processor are still warm.
    // Stopping lets every worker accept until the queue is empty and the
    // listening socket is shut down.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(idle_mutex_);
            while (leader_ && !stopping_.load()) {
                idle_.push_back(&slot);
                slot.wake.wait(lock, [&slot, this] { return slot.woken || stopping_.load(); });
                slot.woken = false;
            }
            leader_ = true;
        }
        int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        int error = errno;
        {
            std::lock_guard<std::mutex> lock(idle_mutex_);
            leader_ = false;
            if (!idle_.empty()) {
                Slot *next = idle_.back();
                idle_.pop_back();
                next->woken = true;
                next->wake.notify_one();
            }
        }
        if (c >= 0) {
            Client client;
            client.fd = c;
            client.deadline = Clock::now() + std::chrono::seconds(options_.timeout);
            socklen_t credlen = sizeof client.cred;
            if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &client.cred, &credlen) != 0)
                client.cred = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
            take(slot, client);
            continue;
        }
        if (stopping_.load()) break;
        if (error != EINTR && error != ECONNABORTED && error != EAGAIN) {
            log(LOG_ERR, "accept: %s", std::strerror(error));
            usleep(100000);
        }
    }
    --running_;
}

// A wrong password or an unknown user counts against the name; a success
// forgets it.
void Server::count(std::string_view user, std::string_view realm, Verdict verdict) {
    const std::string name = system_name(user, realm, options_);
    if (verdict == Verdict::ok) {
        throttle_.succeeded(velkor::throttle::Kind::kUser, name.data(), name.size());
        return;
    }
    if (verdict != Verdict::refused && verdict != Verdict::unknown_user) return;
    bool first = false;
    unsigned delay = throttle_.failed(rule_, velkor::throttle::Kind::kUser, name.data(),
                                      name.size(), seconds_now(), &first);
    if (first)
        log(LOG_NOTICE, "throttling user=%s for %u seconds after %u failed checks",
            printable(name).c_str(), delay, rule_.failures);
}

// Seconds the user (as the back ends would see the name) is still refused.
unsigned Server::refused_for(std::string_view user, std::string_view realm) {
    if (!rule_.failures) return 0;
    const std::string name = system_name(user, realm, options_);
    return throttle_.refused_for(velkor::throttle::Kind::kUser, name.data(), name.size(),
                                 seconds_now());
}

void Server::take(Slot &slot, Client client) {
    const uid_t uid = client.cred.uid;
    bool drop = false;
    {
        std::lock_guard<std::mutex> lock(peers_mutex_);
        Peer &peer = peers_[uid];
        if (peer.serving < per_peer_) {
            ++peer.serving;
        } else if (peer.waiting.size() < kMaxWaitingPerPeer) {
            peer.waiting.push_back(client);
            return;
        } else {
            drop = true;  // below, outside the lock
        }
    }
    if (drop) {
        log(LOG_WARNING, "%s: connection dropped: %zu connections of this user id wait already",
            peer_text(client.cred).c_str(), kMaxWaitingPerPeer);
        close(client.fd);
        return;
    }
    for (;;) {
        serve(slot, client);
        std::lock_guard<std::mutex> lock(peers_mutex_);
        auto it = peers_.find(uid);
        if (it->second.waiting.empty()) {
            if (--it->second.serving == 0) peers_.erase(it);
            return;
        }
        client = it->second.waiting.front();
        it->second.waiting.pop_front();
    }
}

void Server::serve(Slot &slot, const Client &client) {
    const int fd = client.fd;
    const auto deadline = client.deadline;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.fd = fd;
        slot.deadline = deadline;
        slot.cut = false;
    }
    auto finish = [&slot, fd] {
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.fd = -1;
        close(fd);
    };
    auto was_cut = [&slot] {
        std::lock_guard<std::mutex> lock(slot.mutex);
        return slot.cut;
    };

    const std::string peer_line = peer_text(client.cred);
    const char *peer = peer_line.c_str();
    if (Clock::now() >= deadline) {  // it waited for one of its peer's workers all the while
        log(LOG_WARNING, "%s: request dropped: time limit passed while waiting for a worker", peer);
        finish();
        return;
    }

    Request req;
    if (const char *why = read_request(fd, deadline, req)) {
        if (was_cut()) why = "time limit passed before the request was complete";
        log(LOG_WARNING, "%s: request dropped: %s", peer, why);
        finish();
        return;
    }
    std::string_view user = req.field[0], password = req.field[1], service = req.field[2],
                     realm = req.field[3];
    std::string who =
        "user=" + printable(user) + " realm=" + printable(realm) + " service=" + printable(service);

    Verdict verdict = Verdict::error;
    const char *reason = nullptr;  // a refusal's text when not the verdict's own
    std::string throttle_text;
    std::string via;
    bool has_nul = false;
    for (auto f : req.field) has_nul = has_nul || f.find('\0') != std::string_view::npos;
    if (has_nul) {
        verdict = Verdict::bad_request;
        reason = "NUL byte in the request";
    } else if (user.empty()) {
        verdict = Verdict::bad_request;
        reason = "empty user name";
    } else if (password.empty()) {
        verdict = Verdict::refused;
        reason = "empty password";
    } else if (unsigned left = refused_for(user, realm)) {
        // Refused without a check: no back end spends time on the guess.
        verdict = Verdict::refused;
        throttle_text = "too many failed checks; try again in " + std::to_string(left) + " seconds";
        reason = throttle_text.c_str();
    } else {
        Cache::Key key{};
        if (cache_) {
            key = cache_->key(user, realm, service, password);
            if (cache_->contains(key)) {
                verdict = Verdict::ok;
                via = " (cache)";
            }
        }
        if (verdict != Verdict::ok) {
            std::string name = system_name(user, realm, options_);
            // The first back end that knows the user gives the refusal.
            Verdict refusal = Verdict::unknown_user;
            for (Backend b : options_.backends) {
                Verdict v = b == Backend::pam
                                ? pam_check(options_, name.c_str(), password.data(), service.data())
                                : shadow_check(options_, name.c_str(), password.data());
                if (v == Verdict::ok) {
                    verdict = v;
                    via = std::string(" (") + backend_name(b) + ")";
                    break;
                }
                if (refusal == Verdict::unknown_user) refusal = v;
            }
            if (verdict != Verdict::ok) verdict = refusal;
            if (verdict == Verdict::ok && cache_) cache_->insert(key);
        }
        if (rule_.failures) count(user, realm, verdict);
    }
    if (!reason) reason = verdict_text(verdict);

    // No answer at all once the time limit has passed: the client has been cut off.
    if (was_cut() || Clock::now() > deadline) {
        log(LOG_WARNING, "%s %s: time limit passed during the check; no answer sent", peer,
            who.c_str());
        finish();
        return;
    }
    std::string text = verdict == Verdict::ok ? std::string("OK") : std::string("NO ") + reason;
    std::string reply;
    reply += static_cast<char>((text.size() >> 8) & 0xff);
    reply += static_cast<char>(text.size() & 0xff);
    reply += text;
    bool sent = send_all(fd, reply, deadline);
    if (verdict == Verdict::ok)
        log(LOG_INFO, "%s %s: OK%s%s", peer, who.c_str(), via.c_str(),
            sent ? "" : "; the answer could not be sent");
    else
        log(LOG_NOTICE, "%s %s: refused: %s%s", peer, who.c_str(), reason,
            sent ? "" : "; the answer could not be sent");
    finish();
}

}  // namespace tallowd
