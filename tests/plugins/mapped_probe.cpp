// SPDX-License-Identifier: MIT
// mapped_probe -- one short process for lazy_modules_test: both sides
// initialised with the plug-ins in SASL_PATH, one exchange of the mechanism
// named on the command line (or, for "LIST", the server's mechanism list),
// then what /proc/self/maps holds of the large libraries.  "THREADS:MECH"
// runs eight exchanges of MECH at once, each the first of its thread.  Prints
//   client <result> | server <result> | list <names> | threads <successes>
//   detail <text>    (the failing side's detail text)
//   log <text>       (each log message)
//   mapped <file>    (each large library mapped, once)
// The password comes from argv[2]; "mech_list" from PROBE_MECH_LIST.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <velkor/sasl.h>

namespace {

constexpr char kUser[] = "alice";
const char *g_password = "";

int getopt_cb(void *, const char *, const char *option, const char **result,
              unsigned *len) noexcept {
    if (std::strcmp(option, "teststore:alice:userPassword") == 0) {
        *result = g_password;
    } else if (std::strcmp(option, "mech_list") == 0 && std::getenv("PROBE_MECH_LIST")) {
        *result = std::getenv("PROBE_MECH_LIST");
    } else {
        return SASL_FAIL;
    }
    if (len) *len = static_cast<unsigned>(std::strlen(*result));
    return SASL_OK;
}

int log_cb(void *, int, const char *message) noexcept {
    std::printf("log %s\n", message);
    return SASL_OK;
}

int name_cb(void *, int, const char **result, unsigned *len) noexcept {
    *result = kUser;
    if (len) *len = sizeof kUser - 1;
    return SASL_OK;
}

int pass_cb(sasl_conn_t *, void *, int, sasl_secret_t **psecret) noexcept {
    thread_local unsigned char block[sizeof(sasl_secret_t) + 256];  // one per exchange thread
    auto *s = reinterpret_cast<sasl_secret_t *>(block);
    s->len = static_cast<unsigned>(std::strlen(g_password));
    std::memcpy(s->data, g_password, s->len + 1);
    *psecret = s;
    return SASL_OK;
}

int allow_all(sasl_conn_t *, void *, const char *, unsigned, const char *, unsigned, const char *,
              unsigned, struct propctx *) noexcept {
    return SASL_OK;
}

const sasl_callback_t kGlobal[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&getopt_cb), nullptr},
    {SASL_CB_LOG, reinterpret_cast<sasl_callback_ft>(&log_cb), nullptr},
    {SASL_CB_PROXY_POLICY, reinterpret_cast<sasl_callback_ft>(&allow_all), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};
const sasl_callback_t kClient[] = {
    {SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&name_cb), nullptr},
    {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&name_cb), nullptr},
    {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&pass_cb), nullptr},
    {SASL_CB_LOG, reinterpret_cast<sasl_callback_ft>(&log_cb), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};

void print_detail(sasl_conn_t *conn) {
    const char *d = sasl_errdetail(conn);
    std::printf("detail %s\n", d ? d : "");
}

// One exchange; prints the last result of each side unless quiet.
bool exchange(sasl_conn_t *client, sasl_conn_t *server, const char *mech, bool quiet = false) {
    const char *out = nullptr, *chosen = nullptr, *sout = nullptr;
    unsigned outlen = 0, soutlen = 0;
    int c = sasl_client_start(client, mech, nullptr, &out, &outlen, &chosen);
    if (c != SASL_OK && c != SASL_CONTINUE) {
        if (quiet) return false;
        std::printf("client %d\n", c);
        print_detail(client);
        // The server's own answer to a start of the same mechanism.
        int s = sasl_server_start(server, mech, nullptr, 0, &sout, &soutlen);
        std::printf("server %d\n", s);
        if (s < 0) print_detail(server);
        return false;
    }
    int s = sasl_server_start(server, chosen, out, outlen, &sout, &soutlen);
    while (s == SASL_CONTINUE) {
        c = sasl_client_step(client, sout, soutlen, nullptr, &out, &outlen);
        if (c != SASL_OK && c != SASL_CONTINUE) break;
        s = sasl_server_step(server, out, outlen, &sout, &soutlen);
    }
    if (s == SASL_OK && soutlen > 0)  // the server's last message for the client to check
        c = sasl_client_step(client, sout, soutlen, nullptr, &out, &outlen);
    if (quiet) return c == SASL_OK && s == SASL_OK;
    std::printf("client %d\nserver %d\n", c, s);
    if (s < 0) print_detail(server);
    if (c < 0) print_detail(client);
    return c == SASL_OK && s == SASL_OK;
}

// Eight threads, each with its own pair, start mech at the same moment.
int exchanges_at_once(const char *mech) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0}, ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            sasl_conn_t *client = nullptr, *server = nullptr;
            bool made = sasl_client_new("imap", "host.example", nullptr, nullptr, kClient, 0,
                                        &client) == SASL_OK &&
                        sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr,
                                        0, &server) == SASL_OK;
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            if (made && exchange(client, server, mech, true)) ok.fetch_add(1);
            sasl_dispose(&client);
            sasl_dispose(&server);
        });
    }
    for (std::thread &th : threads) th.join();
    return ok.load();
}

void print_mapped() {
    static const char *const kHeavy[] = {"libcrypto.so",  "libssl.so",     "libicuuc.so",
                                         "libicudata.so", "libidn.so",     "libgssapi_krb5.so",
                                         "libkrb5.so",    "libk5crypto.so"};
    std::FILE *f = std::fopen("/proc/self/maps", "r");
    if (!f) return;
    std::set<std::string> seen;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        const char *slash = std::strrchr(line, '/');
        if (!slash) continue;
        std::string file(slash + 1);
        if (!file.empty() && file.back() == '\n') file.pop_back();
        for (const char *h : kHeavy)
            if (file.compare(0, std::strlen(h), h) == 0 && seen.insert(file).second)
                std::printf("mapped %s\n", file.c_str());
    }
    std::fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mapped_probe MECH|LIST PASSWORD\n");
        return 2;
    }
    g_password = argv[2];
    if (sasl_server_init(kGlobal, "probe") != SASL_OK || sasl_client_init(nullptr) != SASL_OK)
        return 3;
    sasl_conn_t *client = nullptr, *server = nullptr;
    if (sasl_client_new("imap", "host.example", nullptr, nullptr, kClient, 0, &client) != SASL_OK ||
        sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &server) !=
            SASL_OK)
        return 4;
    if (std::strcmp(argv[1], "LIST") == 0) {
        const char *list = nullptr;
        int r = sasl_listmech(server, nullptr, "", " ", "", &list, nullptr, nullptr);
        std::printf("list %s\n", r == SASL_OK && list ? list : "?");
    } else if (std::strncmp(argv[1], "THREADS:", 8) == 0) {
        std::printf("threads %d\n", exchanges_at_once(argv[1] + 8));
    } else {
        exchange(client, server, argv[1]);
    }
    print_mapped();
    std::fflush(stdout);
    sasl_dispose(&client);
    sasl_dispose(&server);
    sasl_done();
    return 0;
}
