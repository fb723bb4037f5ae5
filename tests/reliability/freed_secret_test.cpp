// SPDX-License-Identifier: MIT
// No password left in released memory: every mechanism that carries a
// password runs a whole exchange (both sides in this process) while each
// released block is searched for the password, in UTF-8, UTF-16 and UCS-4.
// Blocks of the library and the plug-ins are seen through the allocation
// hooks; outside a sanitizer build the C library's free is also wrapped, so
// that memory of the libraries the plug-ins use (libidn, ICU, OpenSSL,
// GDBM) is searched too.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/ship_harness.h"
#include "support/hash_tools.h"

namespace {

// The password: not ASCII, so SCRAM's preparation does its whole work.
const char kPassword[] = "p\xC3\xA4ssw\xC3\xB6rd-Zq9";

std::atomic<bool> g_scanning{false};
std::atomic<int> g_hits{0};
std::atomic<int> g_gdbm_hits{0};
std::atomic<long> g_scanned{0};
// The encodings searched for, filled before scanning starts.
char g_patterns[3][128];
size_t g_pattern_len[3];

// Whether the block being released is released by GDBM (its record cache):
// a frame of the call lies in libgdbm.
bool freed_by_gdbm() noexcept {
    void *frames[48];
    const int n = backtrace(frames, 48);
    for (int i = 0; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) && info.dli_fname && std::strstr(info.dli_fname, "libgdbm"))
            return true;
    }
    return false;
}

bool contains(const void *block, size_t n) noexcept {
    const char *p = static_cast<const char *>(block);
    for (int k = 0; k < 3; ++k) {
        const size_t m = g_pattern_len[k];
        if (n >= m && memmem(p, n, g_patterns[k], m)) return true;
    }
    return false;
}

void scan(const void *block, size_t n) noexcept {
    if (!block || !g_scanning.load()) return;
    g_scanned.fetch_add(1);
    if (contains(block, n)) {
        g_hits.fetch_add(1);
        if (freed_by_gdbm()) g_gdbm_hits.fetch_add(1);
    }
}

// Hooks with a size header, so that the free hook knows what to search.
constexpr size_t kHeader = 16;
void *h_malloc(size_t n) {
    auto *p = static_cast<char *>(std::malloc(n + kHeader));
    if (!p) return nullptr;
    std::memcpy(p, &n, sizeof n);
    return p + kHeader;
}
void *h_calloc(size_t a, size_t b) {
    void *p = h_malloc(a * b);
    if (p) std::memset(p, 0, a * b);
    return p;
}
void h_free(void *p) {
    if (!p) return;
    char *base = static_cast<char *>(p) - kHeader;
    size_t n;
    std::memcpy(&n, base, sizeof n);
    scan(p, n);
    std::free(base);
}
void *h_realloc(void *p, size_t n) {
    if (!p) return h_malloc(n);
    char *base = static_cast<char *>(p) - kHeader;
    size_t old;
    std::memcpy(&old, base, sizeof old);
    void *q = h_malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, old < n ? old : n);
    h_free(p);
    return q;
}

void set_patterns() {
    const std::string utf8 = kPassword;
    std::u16string utf16 = u"p\u00e4ssw\u00f6rd-Zq9";
    std::u32string utf32 = U"p\u00e4ssw\u00f6rd-Zq9";
    g_pattern_len[0] = utf8.size();
    std::memcpy(g_patterns[0], utf8.data(), utf8.size());
    g_pattern_len[1] = utf16.size() * 2;
    std::memcpy(g_patterns[1], utf16.data(), g_pattern_len[1]);
    g_pattern_len[2] = utf32.size() * 4;
    std::memcpy(g_patterns[2], utf32.data(), g_pattern_len[2]);
}

class FreedSecret : public ship::ShipTest, public ::testing::WithParamInterface<const char *> {
  protected:
    std::vector<std::string> plugins() const override {
        return {"sasldb", "plain", "login", "crammd5", "scram"};
    }
    void SetUp() override {
        set_patterns();
        // The first backtrace loads what it needs; not while scanning.
        void *frame[1];
        backtrace(frame, 1);
        sasl_set_alloc(h_malloc, h_calloc, h_realloc, h_free);
        ShipTest::SetUp();
    }
    void TearDown() override {
        g_scanning = false;
        ShipTest::TearDown();
        sasl_set_alloc(std::malloc, std::calloc, std::realloc, std::free);
    }

    // One exchange of the parameter's mechanism on a fresh server
    // connection, with every released block searched.
    void scanned_exchange() {
        new_server();
        // The harness keeps the messages; no reallocation may release copies.
        client_messages.reserve(16);
        server_messages.reserve(16);
        g_hits = 0;
        g_gdbm_hits = 0;
        g_scanned = 0;
        g_scanning = true;
        EXPECT_EQ(exchange(GetParam()), SASL_OK) << detail(server) << " / " << detail(client);
        EXPECT_EQ(username(server), "alice");
        sasl_dispose(&server);
        sasl_dispose(&client);
        g_scanning = false;
        EXPECT_GT(g_scanned.load(), 0);
    }
};

TEST_P(FreedSecret, NoReleasedBlockHoldsThePassword) {
    answers = {"", "alice", kPassword};
    open();
    ASSERT_EQ(sasl_setpass(server, "alice", kPassword, std::strlen(kPassword), nullptr, 0,
                           SASL_SET_CREATE),
              SASL_OK)
        << detail(server);
    scanned_exchange();
    EXPECT_EQ(g_hits.load(), 0) << "released blocks held the password";
}

// The same after checks against hashes (made by independent tools before
// the scan starts): the hashing code and the libraries under it leave no
// copy of the password in released memory.
TEST_F(FreedSecret, NoReleasedBlockHoldsThePasswordAfterAHashedCheck) {
    const std::string hashes[] = {
        velkor_test::argon2_tool(kPassword, "freedsaltfreed12", true),
        velkor_test::mkpasswd_tool(kPassword, "yescrypt", "YESCRYPT", "4"),
        velkor_test::mkpasswd_tool(kPassword, "sha512crypt", "SHA512-CRYPT"),
    };
    open();
    client_messages.reserve(16);
    server_messages.reserve(16);
    for (const std::string &hash : hashes) {
        SCOPED_TRACE(hash);
        for (const char *mech : {"PLAIN", "LOGIN", "checkpass"}) {
            SCOPED_TRACE(mech);
            answers = {"", "alice", kPassword};
            new_server();
            new_client(callbacks_for(answers));
            put("alice", "host.example", "userPasswordHash", hash);
            g_hits = 0;
            g_scanned = 0;
            g_scanning = true;
            if (std::string(mech) == "checkpass")
                EXPECT_EQ(sasl_checkpass(server, "alice", 0, kPassword, std::strlen(kPassword)),
                          SASL_OK);
            else
                EXPECT_EQ(exchange(mech), SASL_OK) << detail(server);
            sasl_dispose(&server);
            sasl_dispose(&client);
            g_scanning = false;
            EXPECT_GT(g_scanned.load(), 0);
            EXPECT_EQ(g_hits.load(), 0) << "released blocks held the password";
        }
    }
}

// The user has only a plaintext record, read from the GDBM file for the
// login (and, with auto_transition, turned into secrets after a plaintext
// one).  Only GDBM's record cache may release a copy (freed unwiped when
// the reader closes, outside the library's reach): one at most, for the
// one record read; nothing the library or the plug-ins hold.
TEST_P(FreedSecret, OnlyGdbmsRecordCacheReleasesThePlaintextRecord) {
    answers = {"", "alice", kPassword};
    options["auto_transition"] = "on";
    open();
    put("alice", "host.example", "userPassword", kPassword);
    scanned_exchange();
    EXPECT_EQ(g_hits.load() - g_gdbm_hits.load(), 0)
        << "blocks released by the library or a plug-in held the password";
    EXPECT_LE(g_gdbm_hits.load(), 1) << "GDBM released more than one copy of the record";
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, FreedSecret,
                         ::testing::Values("PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-1",
                                           "SCRAM-SHA-256", "SCRAM-SHA-512"),
                         [](const auto &tp) {
                             std::string n = tp.param;
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The C library's free, wrapped for the whole process while scanning, and
// its realloc, which while scanning always moves the block, so that the
// block it gives up is searched as a released one.
extern "C" void __libc_free(void *);
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void free(void *p) {
    if (p && g_scanning.load(std::memory_order_relaxed)) scan(p, malloc_usable_size(p));
    __libc_free(p);
}
extern "C" void *realloc(void *p, size_t n) {
    if (!p || n == 0 || !g_scanning.load(std::memory_order_relaxed)) return __libc_realloc(p, n);
    void *q = __libc_malloc(n);
    if (!q) return nullptr;
    const size_t old = malloc_usable_size(p);
    std::memcpy(q, p, old < n ? old : n);
    free(p);
    return q;
}
#endif
