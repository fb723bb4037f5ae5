/* SPDX-License-Identifier: MIT */
// server.h -- the pool of workers that accept, read, check and answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "backends.h"
#include "cache.h"
#include "options.h"
#include "secrets/throttle.h"

namespace tallowd {

class Server {
  public:
    // listen_fd: a bound, listening, blocking socket.
    Server(const Options &options, int listen_fd, Cache *cache);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool start();
    // Stopping: the workers finish what they hold and serve the connections
    // already queued.  Called until it returns true (the queue is empty and
    // the workers have been told to end); join() then waits for them.
    bool stop_when_queue_empty();
    void join();
    // Cuts connections past their time limit, the waiting ones too; called
    // periodically.
    void watchdog();
    // Workers one peer user id may hold at once.
    unsigned per_peer() const { return per_peer_; }
    // True once every worker has ended.
    bool done() const { return running_.load() == 0; }

  private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        std::mutex mutex;
        int fd = -1;
        Clock::time_point deadline;
        bool cut = false;
        std::condition_variable wake;  // with idle_mutex_: its turn to accept
        bool woken = false;
    };
    // An accepted connection, its peer and the time by which it is answered.
    struct Client {
        int fd = -1;
        struct ucred cred = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
        Clock::time_point deadline;
    };
    // The connections of one peer user id: those workers serve, and those
    // waiting for one of them to come free.
    struct Peer {
        unsigned serving = 0;
        std::deque<Client> waiting;
    };
    void work(Slot &slot);
    // Serves client, then the connections of the same peer that wait for it;
    // or leaves it waiting when its peer holds its share of the workers.
    void take(Slot &slot, Client client);
    void serve(Slot &slot, const Client &client);
    void count(std::string_view user, std::string_view realm, Verdict verdict);
    unsigned refused_for(std::string_view user, std::string_view realm);

    const Options &options_;
    int listen_fd_;
    std::atomic<bool> stopping_{false};
    std::mutex idle_mutex_;
    bool leader_ = false;       // a worker waits in accept
    std::vector<Slot *> idle_;  // the others, the last come free on top
    bool shut_ = false;
    Cache *cache_;
    velkor::throttle::Table throttle_;
    velkor::throttle::Rule rule_;
    std::vector<std::unique_ptr<Slot>> slots_;
    unsigned per_peer_;
    std::mutex peers_mutex_;
    std::map<uid_t, Peer> peers_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> running_{0};
};

}  // namespace tallowd
