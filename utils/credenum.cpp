// SPDX-License-Identifier: MIT
// credenum -- list every record of the user database as user@realm: property
// (property names only, never values).
#include <cstdio>
#include <cstring>

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "build_paths.h"
#include "cli.h"
#include "escape.h"
#include "sasldb/sasldb.h"
#include "tool_common.h"

namespace {

// The library's global utilities table, which the database layer works through.
const sasl_utils_t *g_utils = nullptr;

// The server connection; failure exits leave it to the end of the process.
sasl_conn_t *g_conn = nullptr;

void print_usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: credenum [sasldb]\n"
                 "\tsasldb\tthe user database to list (default " VELKOR_SYSCONFDIR
                 "/Quillbox/sasl.db)\n"
                 "\t--help\tprint this text and exit\n"
                 "\t--version\tprint the program and library version and exit\n");
}

// Print one line per record; the walk's release result is the answer.
int listusers(sasl_conn_t *conn) {
    static char key_buf[32768];
    static char authid_buf[16384];
    static char realm_buf[16384];
    static char property_buf[16384];

    sasldb_handle dbh = _sasldb_getkeyhandle(g_utils, conn);
    if (!dbh) {
        std::printf("can't getkeyhandle\n");
        std::fflush(stdout);
        tools::explain_db_failure("credenum", conn, tools::sasldb_path, false);
        return SASL_FAIL;
    }
    size_t len = 0;
    int result = _sasldb_getnextkey(g_utils, dbh, key_buf, sizeof key_buf, &len);
    while (result == SASL_CONTINUE) {
        int ret = _sasldb_parse_key(key_buf, len, authid_buf, sizeof authid_buf, realm_buf,
                                    sizeof realm_buf, property_buf, sizeof property_buf);
        if (ret == SASL_BUFOVER)
            std::printf("Key too large\n");
        else if (ret != SASL_OK)
            std::printf("Bad Key!\n");
        else
            std::printf("%s@%s: %s\n", tools::escaped(authid_buf).c_str(),
                        tools::escaped(realm_buf).c_str(), tools::escaped(property_buf).c_str());
        result = _sasldb_getnextkey(g_utils, dbh, key_buf, sizeof key_buf, &len);
    }
    if (result == SASL_BUFOVER)
        std::fprintf(stderr, "Key too large!\n");
    else if (result != SASL_OK)
        std::fprintf(stderr, "db failure\n");
    const int released = _sasldb_releasekeyhandle(g_utils, dbh);
    // A walk cut short has not listed the database.
    return result == SASL_OK ? released : SASL_FAIL;
}

}  // namespace

int main(int argc, char **argv) {
    cli::standard_options(argc, argv, "credenum", print_usage);
    tools::sasldb_path = argc > 1 ? argv[1] : VELKOR_SYSCONFDIR "/Quillbox/sasl.db";

    int result = sasl_server_init(tools::option_callbacks, "credenum");
    if (result == SASL_OK) result = tools::library_utils("credenum-utilities", &g_utils);
    if (result != SASL_OK) {
        std::fprintf(stderr, "Couldn't init server\n");
        return 1;
    }

    sasl_server_new("sasldb", "localhost", nullptr, nullptr, nullptr, nullptr, 0, &g_conn);
    sasl_conn_t *const conn = g_conn;

    if (_sasl_check_db(g_utils, conn) != SASL_OK) {
        std::fprintf(stderr, "check_db unsuccessful\n");
        return 1;
    }
    const bool listed = listusers(conn) == SASL_OK;
    if (!listed) std::fprintf(stderr, "listusers failed\n");

    sasl_dispose(&g_conn);
    sasl_done();
    return listed ? 0 : 1;
}
