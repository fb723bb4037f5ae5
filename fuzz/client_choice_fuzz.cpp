// SPDX-License-Identifier: MIT
// client_choice_fuzz.cpp -- the client's mechanism choice over arbitrary
// server lists.  A chosen mechanism is one of the list's words, and one the
// client side has.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "mech_env.h"

namespace {

// Splits the list at anything but letters, digits, "-" and "_", and compares whole words without
// regard to case. In "PLAIN,SCRAM-SHA-1" the name "SCRAM" is not found, because the word there has
// 11 characters and not 5.
bool list_has(const std::string &list, const char *name) {
    size_t n = std::strlen(name);
    for (size_t p = 0; p < list.size();) {
        while (p < list.size() &&
               !(isalnum(static_cast<unsigned char>(list[p])) || list[p] == '-' || list[p] == '_'))
            ++p;
        size_t start = p;
        while (p < list.size() &&
               (isalnum(static_cast<unsigned char>(list[p])) || list[p] == '-' || list[p] == '_'))
            ++p;
        if (p - start == n && strncasecmp(list.c_str() + start, name, n) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_system_log();
    // Must come before sasl_client_init, which looks for plug-ins along this path.
    setenv("SASL_PATH", fuzz::plugin_dir().c_str(), 1);
    return sasl_client_init(fuzz::g_client_callbacks) == SASL_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    // Bit 0 adds an outer layer, bit 1 the security properties, and the top four bits give the
    // layer's strength, 0 to 15. 0x23 sets both, with strength 2.
    uint8_t flags = data[0];
    std::string list(reinterpret_cast<const char *>(data + 1), size - 1);
    // The library gets the list as a C string, so it is cut at the first NUL to let list_has judge
    // the same text.
    list = list.substr(0, list.find('\0'));

    sasl_conn_t *conn = nullptr;
    FUZZ_CHECK(sasl_client_new("imap", "host.example", nullptr, nullptr, fuzz::g_client_callbacks,
                               0, &conn) == SASL_OK);
    if (flags & 1) {
        sasl_ssf_t ssf = flags >> 4;
        sasl_setprop(conn, SASL_SSF_EXTERNAL, &ssf);
        sasl_setprop(conn, SASL_AUTH_EXTERNAL, fuzz::kUser);
    }
    if (flags & 2) {
        sasl_security_properties_t props = {
            0, 256, 4096, SASL_SEC_NOPLAINTEXT | SASL_SEC_NOANONYMOUS, nullptr, nullptr};
        sasl_setprop(conn, SASL_SEC_PROPS, &props);
    }
    sasl_interact_t *prompts = nullptr;
    const char *out = nullptr, *chosen = nullptr;
    unsigned outlen = 0;
    int rc = sasl_client_start(conn, list.c_str(), &prompts, &out, &outlen, &chosen);
    FUZZ_CHECK(fuzz::plausible(rc));
    if (rc == SASL_OK || rc == SASL_CONTINUE) {
        FUZZ_CHECK(chosen != nullptr);
        FUZZ_CHECK(list_has(list, chosen));
        bool known = false;
        // An exact comparison, unlike list_has: the server may write "plain", but the name
        // reported must be spelled as in kMechs.
        for (const char *m : fuzz::kMechs) known = known || std::strcmp(m, chosen) == 0;
        FUZZ_CHECK(known);
        // Anonymous login is never allowed when refused; plaintext only
        // when an outer layer of strength above 1 protects it.
        if (flags & 2) {
            FUZZ_CHECK(std::strcmp(chosen, "ANONYMOUS") != 0);
            // 0x23 gives strength 2 and permits PLAIN; 0x13 gives strength 1, which is not enough.
            // Without bit 0 the strength bits are ignored.
            bool outer = (flags & 1) && (flags >> 4) > 1;
            if (!outer)
                FUZZ_CHECK(std::strcmp(chosen, "PLAIN") != 0 && std::strcmp(chosen, "LOGIN") != 0);
        }
    }
    sasl_dispose(&conn);
    return 0;
}
