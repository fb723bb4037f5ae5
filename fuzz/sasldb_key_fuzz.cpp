// SPDX-License-Identifier: MIT
// sasldb_key_fuzz.cpp -- the user-database key parser over arbitrary keys,
// and the build/parse round trip through _sasldb_alloc_key.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "internal/conn.h"
#include "sasldb/sasldb.h"

namespace {
// The hooks go into a table that is otherwise all zero, so the key builder has only allocation and
// release to work with.
void *hook_malloc(size_t n) noexcept { return velkor::mem_alloc(n); }
void hook_free(void *p) noexcept { velkor::mem_free(p); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Three bytes are spent on sizes; an input of exactly three leaves an empty key, which has no
    // separator and must be refused.
    if (size < 3 || size > 4096) return 0;
    sasl_utils_t utils;
    std::memset(&utils, 0, sizeof utils);
    utils.malloc = &hook_malloc;
    utils.free = &hook_free;

    // The first three bytes pick the output buffer sizes.
    size_t max[3] = {static_cast<size_t>(data[0]) + 1, static_cast<size_t>(data[1]) + 1,
                     static_cast<size_t>(data[2]) + 1};
    const char *key = reinterpret_cast<const char *>(data + 3);
    size_t key_len = size - 3;
    std::string parts[3];
    {
        std::string k(key, key_len);
        size_t a = k.find('\0');
        // The guard matters because npos + 1 wraps to 0 and would restart the search at the
        // beginning.
        size_t b = a == std::string::npos ? a : k.find('\0', a + 1);
        bool two = b != std::string::npos && k.find('\0', b + 1) == std::string::npos;
        // A size byte of 255 gives a limit of 256, so 257 bytes hold any limit picked above.
        char user[257], realm[257], prop[257];
        int rc = _sasldb_parse_key(key, key_len, user, max[0], realm, max[1], prop, max[2]);
        // A wrong separator count must give SASL_BADPARAM whatever the buffer sizes are, so this
        // comes before the fit test.
        if (!two) {
            FUZZ_CHECK(rc == SASL_BADPARAM);
            return 0;
        }
        // For "al\0r\0p", a is 2 and b is 4, giving "al", "r" and "p".
        parts[0] = k.substr(0, a);
        parts[1] = k.substr(a + 1, b - a - 1);
        parts[2] = k.substr(b + 1);
        // Strictly less, because the terminator needs a byte too: a limit of 5 takes four
        // characters.
        bool fits =
            parts[0].size() < max[0] && parts[1].size() < max[1] && parts[2].size() < max[2];
        if (!fits) {
            FUZZ_CHECK(rc == SASL_BUFOVER);
            return 0;
        }
        FUZZ_CHECK(rc == SASL_OK);
        FUZZ_CHECK(parts[0] == user && parts[1] == realm && parts[2] == prop);
    }

    // Building the key from its parts gives the same bytes back.
    char *built = nullptr;
    size_t built_len = 0;
    FUZZ_CHECK(_sasldb_alloc_key(&utils, parts[0].c_str(), parts[1].c_str(), parts[2].c_str(),
                                 &built, &built_len) == SASL_OK);
    // The key contains NULs, so it is compared by length and memcmp, length first to keep memcmp
    // within the built key.
    FUZZ_CHECK(built_len == key_len && std::memcmp(built, key, key_len) == 0);
    char user[257];
    // Null outputs of size 0 for realm and property must not cause a refusal; the user alone
    // decides the result.
    FUZZ_CHECK(_sasldb_parse_key(built, built_len, user, sizeof user, nullptr, 0, nullptr, 0) ==
               (parts[0].size() < sizeof user ? SASL_OK : SASL_BUFOVER));
    utils.free(built);
    return 0;
}
