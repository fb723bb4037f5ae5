// credenum -- list every record of the user database as user@realm: property
// (property names only, never values).
#include <cstdio>
#include <cstring>

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "build_paths.h"
#include "sasldb.h"
#include "tool_common.h"

namespace {

// The library's global utilities table, which the database layer works through.
const sasl_utils_t *g_utils = nullptr;

// The server connection; failure exits leave it to the end of the process.
sasl_conn_t *g_conn = nullptr;

// Print one line per record; the walk's release result is the answer.
int listusers(sasl_conn_t *conn) {
    static char key_buf[32768];
    static char authid_buf[16384];
    static char realm_buf[16384];
    static char property_buf[16384];

    sasldb_handle dbh = _sasldb_getkeyhandle(g_utils, conn);
    if (!dbh) {
        std::printf("can't getkeyhandle\n");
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
            std::printf("%s@%s: %s\n", authid_buf, realm_buf, property_buf);
        result = _sasldb_getnextkey(g_utils, dbh, key_buf, sizeof key_buf, &len);
    }
    if (result == SASL_BUFOVER)
        std::fprintf(stderr, "Key too large!\n");
    else if (result != SASL_OK)
        std::fprintf(stderr, "db failure\n");
    return _sasldb_releasekeyhandle(g_utils, dbh);
}

}  // namespace

int main(int argc, char **argv) {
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
    if (listusers(conn) != SASL_OK) std::fprintf(stderr, "listusers failed\n");

    sasl_dispose(&g_conn);
    sasl_done();
    return 0;
}
