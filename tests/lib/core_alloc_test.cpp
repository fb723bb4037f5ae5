// SPDX-License-Identifier: MIT
// Fail each allocation of the core's allocating calls in turn: every run must
// give a clean result code and leave nothing allocated.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/core_conn.h"
#include "support/support.h"
#include "internal/saslutil.h"
#include "internal/utils_table.h"

using velkor_test::FailingAllocator;

namespace {

// Each scenario is one self-contained run that the test at the end repeats with a later allocation
// failing each time, so run must hold no state between calls and must release its results on
// failure too.
struct Scenario {
    const char *name;
    // Runs the calls and releases what they produced; returns the first
    // failing result or SASL_OK.
    std::function<int()> run;
};

// A record that was allocated is disposed on every path, including after a failed init, and the
// first failure skips the later steps.
int conn_scenario(int type) {
    sasl_conn_t *c = core_test::alloc_conn(type);
    if (!c) return SASL_NOMEM;
    int r = _sasl_conn_init(c, "imap", 0, type, core_test::side_ops(type),
                            type == SASL_CONN_SERVER ? nullptr : "h", "127.0.0.1;1", "127.0.0.1;2",
                            nullptr, nullptr);
    if (r == SASL_OK) {
        // The formatted message comes to 606 characters: 600 from the string, 5 from " and " and 1
        // from the number.
        std::string big(600, 'e');
        sasl_seterror(c, SASL_NOLOG, "%s and %d", big.c_str(), 5);
        const char *d = sasl_errdetail(c);
        if (!d) r = SASL_FAIL;
    }
    if (r == SASL_OK) r = sasl_setprop(c, SASL_AUTH_EXTERNAL, "peer");
    if (r == SASL_OK && type == SASL_CONN_SERVER) r = sasl_setprop(c, SASL_DEFUSERREALM, "realm");
    sasl_dispose(&c);
    return r;
}

const Scenario kScenarios[] = {
    {"server connection", [] { return conn_scenario(SASL_CONN_SERVER); }},
    {"client connection", [] { return conn_scenario(SASL_CONN_CLIENT); }},
    {"utilities table",
     [] {
         sasl_utils_t *u = _sasl_alloc_utils(nullptr, nullptr);
         if (!u) return SASL_NOMEM;
         _sasl_free_utils(&u);
         return SASL_OK;
     }},
    {"iovec flattening",
     [] {
         char a[] = "abc", b[] = "defghijkl";
         sasl_iovec_t vec[] = {{a, 3}, {b, 9}};
         buffer_info *out = nullptr;
         int r = _iovec_to_buf(vec, 2, &out);
         // The second call is handed the buffer of the first, so filling an existing buffer_info
         // is covered as well as creating one.
         if (r == SASL_OK) r = _iovec_to_buf(vec, 2, &out);
         if (out) velkor::mem_free(out->data);
         velkor::mem_free(out);
         return r;
     }},
    {"growing text",
     [] {
         char *text = nullptr;
         unsigned cap = 0, used = 0;
         int r = SASL_OK;
         // Eight rounds of 16 characters need 128 plus the terminator; a failed round ends the
         // loop and the text so far is still freed.
         for (int i = 0; i < 8 && r == SASL_OK; ++i)
             r = _sasl_add_string(&text, &cap, &used, "0123456789abcdef");
         velkor::mem_free(text);
         return r;
     }},
    {"challenge",
     [] {
         core_test::Conn conn(SASL_CONN_SERVER, "host");
         if (conn.init_result() != SASL_OK) return conn.init_result();
         char buf[100];
         // A length of 0 is taken as the failed allocation. The result is worked out before conn's
         // destructor disposes the connection.
         return sasl_mkchal(conn.get(), buf, sizeof buf, 1) > 0 ? SASL_OK : SASL_NOMEM;
     }},
};

TEST(AllocFailure, EveryAllocationInTurn) {
    for (const Scenario &s : kScenarios) {
        bool completed = false;
        // With three allocations in a scenario, n = 1, 2 and 3 each refuse one, and n = 4 sees
        // only three calls, which proves an undisturbed run and ends the loop.
        for (long n = 1; n < 200 && !completed; ++n) {
            FailingAllocator::install(n);
            int r = s.run();
            // The counters are read first and the allocator removed next, so the checks below run
            // without it.
            long calls = FailingAllocator::calls();
            long live = FailingAllocator::outstanding();
            FailingAllocator::uninstall();
            EXPECT_EQ(live, 0) << s.name << " failing allocation " << n;
            if (calls < n) {
                EXPECT_EQ(r, SASL_OK) << s.name << ": no failure injected";
                completed = true;
            } else {
                // SASL_OK is accepted as well, for a call that can carry on without the block it
                // was refused.
                EXPECT_TRUE(r == SASL_NOMEM || r == SASL_OK) << s.name << " at " << n << ": " << r;
            }
        }
        // A scenario that still reaches allocation 199 fails here instead of passing with its
        // later allocations untested.
        EXPECT_TRUE(completed) << s.name;
    }
}

}  // namespace
