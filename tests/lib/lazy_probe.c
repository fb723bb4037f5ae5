/* SPDX-License-Identifier: MIT */
/* A process as a PLAIN server with a plaintext store runs it, for
 * lazy_libraries_test: which libraries it has mapped after one PLAIN
 * exchange, and after one check against an Argon2 hash.
 * usage: lazy_probe PLUGIN_DIR ARGON2_HASH
 * Prints "plain RC", "mapped-before NAME=0|1...", "hash RC RC" (the right
 * and a wrong password) and "mapped-after NAME=0|1...". */
#include <stdio.h>
#include <string.h>

#include <velkor/sasl.h>

static const char *g_dir;
static const char *g_hash;

static int getpath_cb(void *context, const char **path) {
    (void)context;
    *path = g_dir;
    return SASL_OK;
}

static int getopt_cb(void *context, const char *plugin, const char *option, const char **result,
                     unsigned *len) {
    (void)context;
    (void)plugin;
    const char *value = NULL;
    if (strcmp(option, "teststore:alice:userPassword") == 0) value = "alice-secret";
    if (strcmp(option, "teststore:bob:userPasswordHash") == 0) value = g_hash;
    if (!value) return SASL_FAIL;
    *result = value;
    if (len) *len = (unsigned)strlen(value);
    return SASL_OK;
}

static void print_mapped(const char *label) {
    static const char *const names[] = {"libargon2", "libgdbm", "libcrypt.so", "libstdc++"};
    int seen[4] = {0, 0, 0, 0};
    char line[4096];
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps) {
        printf("%s unreadable\n", label);
        return;
    }
    while (fgets(line, sizeof line, maps))
        for (int i = 0; i < 4; ++i)
            if (strstr(line, names[i])) seen[i] = 1;
    fclose(maps);
    printf("%s", label);
    for (int i = 0; i < 4; ++i) printf(" %s=%d", names[i], seen[i]);
    printf("\n");
}

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    g_dir = argv[1];
    g_hash = argv[2];
    static sasl_callback_t callbacks[] = {{SASL_CB_GETPATH, (sasl_callback_ft)&getpath_cb, NULL},
                                          {SASL_CB_GETOPT, (sasl_callback_ft)&getopt_cb, NULL},
                                          {SASL_CB_LIST_END, NULL, NULL}};
    sasl_conn_t *conn = NULL;
    if (sasl_server_init(callbacks, "lazyprobe") != SASL_OK ||
        sasl_server_new("imap", "host.example", NULL, NULL, NULL, NULL, 0, &conn) != SASL_OK)
        return 3;
    static const char response[] = "\0alice\0alice-secret";
    const char *out = NULL;
    unsigned outlen = 0;
    printf("plain %d\n",
           sasl_server_start(conn, "PLAIN", response, sizeof response - 1, &out, &outlen));
    print_mapped("mapped-before");
    int right = sasl_checkpass(conn, "bob", 3, "bob-secret", 10);
    int wrong = sasl_checkpass(conn, "bob", 3, "bob-wrong", 9);
    printf("hash %d %d\n", right, wrong);
    print_mapped("mapped-after");
    sasl_dispose(&conn);
    sasl_done();
    return 0;
}
