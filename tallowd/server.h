/* SPDX-License-Identifier: MIT */
// server.h -- the pool of workers that accept, read, check and answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cache.h"
#include "options.h"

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
    // Cuts connections past their time limit; called periodically.
    void watchdog();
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
    void work(Slot &slot);
    void serve(Slot &slot, int fd);

    const Options &options_;
    int listen_fd_;
    std::atomic<bool> stopping_{false};
    std::mutex idle_mutex_;
    bool leader_ = false;       // a worker waits in accept
    std::vector<Slot *> idle_;  // the others, the last come free on top
    bool shut_ = false;
    Cache *cache_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> running_{0};
};

}  // namespace tallowd
