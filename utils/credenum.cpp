// credenum -- list every record of the user database as user@realm: property
// (property names only, never values).
#include <cstdio>
#include <cstring>

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "sasldb.h"

namespace {

const char *sasldb_path = "/etc/Quillbox/sasl.db";

// The library's global utilities table, which the database layer works through.
const sasl_utils_t *g_utils = nullptr;

// The server connection; failure exits leave it to the end of the process.
sasl_conn_t *g_conn = nullptr;

int good_getopt(void *, const char *, const char *option, const char **result,
                unsigned *len) noexcept {
    if (sasldb_path && std::strcmp(option, "sasldb_path") == 0) {
        *result = sasldb_path;
        if (len) *len = static_cast<unsigned>(std::strlen(sasldb_path));
        return SASL_OK;
    }
    return SASL_FAIL;
}

sasl_callback_t goodsasl_cb[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&good_getopt), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

// The library hands its global utilities table to every canonicaliser it
// registers; a canonicaliser under a name of our own (never chosen unless
// the configuration asks for it, and then a plain copy) is how the program
// reaches that table through the public interface.
constexpr const char kUtilsPlugName[] = "credenum-utilities";

int canon_server(void *, sasl_server_params_t *, const char *in, unsigned len, unsigned,
                 char *out, unsigned out_max, unsigned *out_len) noexcept {
    if (!in || !out) return SASL_BADPARAM;
    if (len == 0) len = static_cast<unsigned>(std::strlen(in));
    if (len > out_max) return SASL_BUFOVER;
    std::memmove(out, in, len);
    out[len] = '\0';
    if (out_len) *out_len = len;
    return SASL_OK;
}

sasl_canonuser_plug_t utils_plug = {0,       0,       nullptr, kUtilsPlugName, nullptr,
                                    canon_server, nullptr, nullptr, nullptr, nullptr};

int utils_plug_init(const sasl_utils_t *utils, int max_version, int *out_version,
                    sasl_canonuser_plug_t **plug, const char *) noexcept {
    if (!utils || !out_version || !plug) return SASL_BADPARAM;
    if (max_version < SASL_CANONUSER_PLUG_VERSION) return SASL_BADVERS;
    g_utils = utils;
    *out_version = SASL_CANONUSER_PLUG_VERSION;
    *plug = &utils_plug;
    return SASL_OK;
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
    if (argc > 1) sasldb_path = argv[1];

    int result = sasl_server_init(goodsasl_cb, "credenum");
    if (result == SASL_OK) result = sasl_canonuser_add_plugin(kUtilsPlugName, utils_plug_init);
    if (result != SASL_OK || !g_utils) {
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
