// SPDX-License-Identifier: MIT
// sql_maps_probe -- a process on libvelkor alone that starts the server side
// with the "sql" store, optionally asks it about one user, and tells which
// database client libraries it has mapped.  sql_store_test runs it: the test
// program itself links both client libraries.
//   sql_maps_probe PLUGIN_DIR USER|- [option=value...]
// prints "<result of sasl_user_exists, or 0 for -> sqlite=<0|1> mariadb=<0|1>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <velkor/sasl.h>

#include "support/support.h"

namespace {

velkor_test::Options g_options;

bool mapped(const std::string &maps, const char *library) {
    return maps.find(std::string("/") + library) != std::string::npos;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sql_maps_probe PLUGIN_DIR USER|- [option=value...]\n");
        return 2;
    }
    setenv("SASL_PATH", argv[1], 1);
    for (int i = 3; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (!eq) return 2;
        g_options[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    const sasl_callback_t callbacks[] = {velkor_test::getopt_from(&g_options),
                                         {SASL_CB_LIST_END, nullptr, nullptr}};
    if (sasl_server_init(callbacks, "probe") != SASL_OK) return 3;
    sasl_conn_t *conn = nullptr;
    if (sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &conn) !=
        SASL_OK)
        return 3;
    int result = 0;
    if (std::strcmp(argv[2], "-") != 0) result = sasl_user_exists(conn, nullptr, nullptr, argv[2]);
    std::ifstream in("/proc/self/maps");
    std::stringstream maps;
    maps << in.rdbuf();
    std::printf("%d sqlite=%d mariadb=%d\n", result, mapped(maps.str(), "libsqlite3.so"),
                mapped(maps.str(), "libmariadb.so"));
    sasl_dispose(&conn);
    sasl_done();
    return 0;
}
