// SPDX-License-Identifier: MIT
// One short-lived process as an application would run it: both sides
// initialised with every plug-in in SASL_PATH, one PLAIN exchange against
// the in-memory test store, sasl_done.  peer_compare_bench runs it and
// reads its CPU time; the exit status says whether the exchange succeeded.
#include <cstring>

#include <velkor/sasl.h>

namespace {

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "tanstaaftanstaaf";

// Answers a single option, the stored password of alice; any other name gets SASL_FAIL. The length
// leaves out the terminator: sizeof is 17, so 16 is reported.
int getopt_cb(void *, const char *, const char *option, const char **result,
              unsigned *len) noexcept {
    if (std::strcmp(option, "teststore:alice:userPassword") != 0) return SASL_FAIL;
    *result = kPassword;
    if (len) *len = sizeof kPassword - 1;
    return SASL_OK;
}

int name_cb(void *, int, const char **result, unsigned *len) noexcept {
    *result = kUser;
    if (len) *len = sizeof kUser - 1;
    return SASL_OK;
}

int pass_cb(sasl_conn_t *, void *, int, sasl_secret_t **psecret) noexcept {
    // sasl_secret_t ends in its data bytes, so the block adds room for the password behind the
    // struct. It is static because the pointer handed out must outlive this call, and alignas is
    // needed because a plain byte array has no alignment fit for the struct.
    alignas(sasl_secret_t) static unsigned char block[sizeof(sasl_secret_t) + sizeof kPassword];
    auto *s = reinterpret_cast<sasl_secret_t *>(block);
    s->len = sizeof kPassword - 1;
    // Copies 17 bytes, terminator included, while len above says 16.
    std::memcpy(s->data, kPassword, sizeof kPassword);
    *psecret = s;
    return SASL_OK;
}

const sasl_callback_t kGlobal[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&getopt_cb), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};
const sasl_callback_t kClient[] = {
    {SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&name_cb), nullptr},
    {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&pass_cb), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};

}  // namespace

int main() {
    // The client side gets no global callbacks; its name and password come from kClient, passed
    // with the connection. Exit status 2 marks a failed start, 1 a failed exchange.
    if (sasl_server_init(kGlobal, "startup") != SASL_OK || sasl_client_init(nullptr) != SASL_OK)
        return 2;
    sasl_conn_t *client = nullptr, *server = nullptr;
    const char *out = nullptr, *chosen = nullptr, *sout = nullptr;
    unsigned outlen = 0, soutlen = 0;
    const void *user = nullptr;
    // The order carries the data: the client's start yields the mechanism name and first message,
    // which the server's start consumes. With no prompt pointer passed, the callbacks have to
    // supply everything the client needs. The user name is compared while the server connection
    // that holds it still exists.
    bool ok =
        sasl_client_new("imap", "host.example", nullptr, nullptr, kClient, 0, &client) == SASL_OK &&
        sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &server) ==
            SASL_OK &&
        sasl_client_start(client, "PLAIN", nullptr, &out, &outlen, &chosen) == SASL_OK &&
        sasl_server_start(server, chosen, out, outlen, &sout, &soutlen) == SASL_OK &&
        sasl_getprop(server, SASL_USERNAME, &user) == SASL_OK && user &&
        std::strcmp(static_cast<const char *>(user), kUser) == 0;
    // Both connections go before sasl_done, which tears down the library state they rely on.
    sasl_dispose(&client);
    sasl_dispose(&server);
    sasl_done();
    return ok ? 0 : 1;
}
