/* SPDX-License-Identifier: MIT */
// options.h -- the daemon's settings, from its command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tallowd {

enum class Backend { pam, shadow };

// How the request's realm joins the user name the back ends see: not at
// all; appended after the separator unless the name already ends so; or
// such an ending taken off (for system accounts without realms).
enum class RealmMode { ignore, join, strip };

struct Options {
    std::string socket_path = "/var/state/tallowd/mux";
    std::string group;                            // socket group; empty: the daemon's own
    std::vector<Backend> backends{Backend::pam};  // tried in this order
    std::string pam_service;                      // fixed PAM service; empty: the request's
    std::string shadow_file;                      // shadow-format file; empty: the system's
    RealmMode realm = RealmMode::ignore;
    std::string realm_separator = "@";
    unsigned threads = 16;
    unsigned per_peer = 0;  // workers one peer user id may hold; 0: half the workers
    unsigned timeout = 10;  // seconds per request, from accepting it to the answer
    bool cache = false;
    unsigned cache_ttl = 60;   // seconds
    size_t cache_size = 1024;  // entries
    std::string pid_file;      // written once detached; empty: none
    // Refusing users after failed checks, as the library does.
    unsigned throttle_failures = 0;  // 0: off
    unsigned throttle_window = 300;
    unsigned throttle_delay = 1;
    unsigned throttle_max_delay = 3600;
    size_t throttle_size = 4096;
    bool debug = false;       // foreground, log on standard error
    bool foreground = false;  // foreground, log to syslog
};

}  // namespace tallowd
