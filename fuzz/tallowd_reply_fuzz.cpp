// SPDX-License-Identifier: MIT
// tallowd_reply_fuzz.cpp -- the password-daemon client against a daemon
// that answers every request with the fuzzer's bytes.  The result must be
// what the reply layout allows: a two-byte length of at least 2, that many
// bytes (at most 1024 are read), and "OK" at their start for success; with
// or without a time limit set (odd-sized inputs run with one).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_util.h"
#include "internal/conn.h"
#include "internal/tallowd_client.h"
#include "internal/verifiers.h"

namespace {

std::string g_path;
// Guards g_reply, which the fuzzing thread writes and the daemon thread reads.
std::mutex g_lock;
std::string g_reply;
// Created once at start-up and reused for every input.
sasl_conn_t *g_conn = nullptr;
bool g_timed = false;  // odd-sized inputs go through the time-limited reads

// Loops because a stream read may return fewer bytes than asked. End of stream or an error gives
// false; n of 0 succeeds without reading, so an empty field counts as whole.
bool read_all(int fd, char *buf, size_t n) {
    while (n) {
        ssize_t r = ::read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Runs for the life of the process, one connection at a time. It takes in the four counted fields
// of a request before answering, then closes, so a client waiting for more of a short reply sees
// the end of the stream.
void serve(int listener) {
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        bool whole = true;
        for (int part = 0; part < 4 && whole; ++part) {
            unsigned char len[2];
            // A two-byte length, high byte first, is at most 65535, so any field fits.
            char body[65536];
            whole = read_all(fd, reinterpret_cast<char *>(len), 2) &&
                    read_all(fd, body, static_cast<size_t>(len[0] << 8 | len[1]));
        }
        std::string reply;
        {
            // Copied under the lock so that the send happens without holding it.
            std::lock_guard<std::mutex> hold(g_lock);
            reply = g_reply;
        }
        // An empty reply sends nothing and just closes. MSG_NOSIGNAL keeps a client that has
        // already closed from killing the process with SIGPIPE.
        if (whole && !reply.empty()) (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(fd);
    }
}

// With g_timed false, a query for the time limit falls through to SASL_FAIL like any unknown
// option. The path result points into g_path, which is not changed after initialization.
int getopt_cb(void *, const char *, const char *option, const char **result, unsigned *len) {
    if (g_timed && std::strcmp(option, "tallowd_timeout") == 0) {
        *result = "5";
        if (len) *len = 1;
        return SASL_OK;
    }
    if (std::strcmp(option, "tallowd_path") != 0) return SASL_FAIL;
    *result = g_path.c_str();
    if (len) *len = static_cast<unsigned>(g_path.size());
    return SASL_OK;
}

sasl_callback_t g_callbacks[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&getopt_cb), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_system_log();
    setenv("SASL_PATH", fuzz::work_dir().c_str(), 1);
    g_path = fuzz::work_dir() + "/mux";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the zeroed array holds keeps the path terminated.
    std::strncpy(addr.sun_path, g_path.c_str(), sizeof addr.sun_path - 1);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 8) != 0)
        return 1;
    // Started only once the socket listens, and detached because serve never returns.
    std::thread(serve, listener).detach();
    if (sasl_server_init(g_callbacks, "tallowdfuzz") != SASL_OK) return 1;
    return sasl_server_new("imap", "host", nullptr, nullptr, nullptr, g_callbacks, 0, &g_conn) ==
                   SASL_OK
               ? 0
               : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Leaves room for replies beyond the 1026 bytes (length and capped body) that count.
    if (size > 1100) return 0;
    std::string reply(reinterpret_cast<const char *>(data), size);
    {
        // The reply must be in place before the verify call below makes the daemon send it.
        std::lock_guard<std::mutex> hold(g_lock);
        g_reply = reply;
    }
    g_timed = size % 2 == 1;
    int want = SASL_FAIL;
    if (size >= 2) {
        unsigned count = static_cast<unsigned>(data[0]) << 8 | data[1];
        // A count of 1280 is capped to 1024, so 1026 input bytes are enough; a count of 5 needs 7.
        unsigned take = count > 1024 ? 1024 : count;
        // Passing this test means at least four input bytes, so data[2] and data[3] exist. A count
        // below 2 or a truncated body leaves SASL_FAIL expected.
        if (count >= 2 && size - 2 >= take)
            want = (data[2] == 'O' && data[3] == 'K') ? SASL_OK : SASL_BADAUTH;
    }
    int rc = _sasl_tallowd_verify_password(g_conn, "alice", "secret", "imap", "realm");
    FUZZ_CHECK(rc == want);
    return 0;
}
