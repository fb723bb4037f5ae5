/* SPDX-License-Identifier: MIT */
/* app_compat.c -- every call of the newer interface revision, used the way
 * applications written for it use them, through header names of their own
 * (app_headers/ forwards them).  Built as C99 and as C11.
 *
 *   app_compat <plug-in directory>
 *
 * Exits 0 when every check holds, else the number of the first that failed
 * (and says which on standard error). */
#include <sasl/prop.h>
#include <sasl/sasl.h>
#include <sasl/saslplug.h>
#include <sasl/saslutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app_callbacks.h"

#if SASL_VERSION_FULL < 0x020100
#error "an interface revision before 2.1"
#endif

#define CHECK(n, cond)                                            \
    do {                                                          \
        if (!(cond)) {                                            \
            fprintf(stderr, "check %d failed: %s\n", (n), #cond); \
            return (n);                                           \
        }                                                         \
    } while (0)

static int version_checks(void) {
    const char *impl = NULL, *text = NULL;
    int major = -1, minor = -1, step = -1, patch = -1;
    char numbers[32];
    sasl_version_info(&impl, &text, &major, &minor, &step, &patch);
    CHECK(1, impl && strcmp(impl, "Tarvo SASL") == 0);
    CHECK(2, text && strcmp(text, "2.1.15") == 0);
    CHECK(3, major == SASL_VERSION_MAJOR && minor == SASL_VERSION_MINOR &&
                 step == SASL_VERSION_STEP && patch == 0);
    CHECK(4, SASL_VERSION_FULL == 0x02010f);
    sasl_version_info(NULL, NULL, NULL, NULL, NULL, NULL);
    CHECK(5, strcmp(VELKOR_VERSION_STRING, APP_PROJECT_VERSION) == 0);
    snprintf(numbers, sizeof numbers, "%d.%d.%d", VELKOR_VERSION_MAJOR, VELKOR_VERSION_MINOR,
             VELKOR_VERSION_PATCH);
    CHECK(7, strcmp(numbers, VELKOR_VERSION_STRING) == 0);
    CHECK(6, VELKOR_VERSION == ((VELKOR_VERSION_MAJOR << 16) | (VELKOR_VERSION_MINOR << 8) |
                                VELKOR_VERSION_PATCH));
    return 0;
}

/* A client-only program: a start that finds nothing, a new start over the
 * rest of the list, then sasl_client_done at exit. */
static int client_checks(void) {
    sasl_conn_t *conn = NULL;
    const char *out = NULL, *mech = "unset";
    unsigned outlen = 0;
    char empty[1] = {'x'};
    unsigned len = 99;

    CHECK(10, sasl_client_init(app_callbacks) == SASL_OK);
    CHECK(11, sasl_client_new("imap", "mail.example", NULL, NULL, NULL, 0, &conn) == SASL_OK);
    CHECK(12, sasl_client_start(conn, "NOSUCH", NULL, &out, &outlen, &mech) == SASL_NOMECH);
    CHECK(13, mech == NULL);
    CHECK(14, sasl_client_start(conn, "PLAIN", NULL, &out, &outlen, &mech) == SASL_OK);
    CHECK(15, mech && strcmp(mech, "PLAIN") == 0 && outlen > 7 &&
                  memcmp(out + outlen - 7, "alicepw", 7) == 0);
    CHECK(16, sasl_decode64("", 0, empty, 0, &len) == SASL_OK && len == 0 && empty[0] == 'x');
    sasl_dispose(&conn);
    CHECK(17, sasl_client_done() == SASL_OK);
    CHECK(18, sasl_global_listmech() == NULL); /* nothing left */
    CHECK(19, sasl_client_done() == SASL_NOTINIT);
    return 0;
}

/* A server that names its configuration directory through its callback:
 * the mech_list there holds, and sasl_server_done ends only the server. */
static int server_checks(const char *confdir) {
    sasl_conn_t *conn = NULL;
    const char *list = NULL;
    unsigned len = 0;
    int count = 0;
    const char *out = NULL;
    unsigned outlen = 0;

    app_confdir = confdir;
    CHECK(20, sasl_server_init(app_callbacks, "appcompat") == SASL_OK);
    CHECK(21, sasl_client_init(app_callbacks) == SASL_OK);
    CHECK(22, sasl_server_new("imap", "mail.example", NULL, NULL, NULL, NULL, 0, &conn) == SASL_OK);
    CHECK(23, sasl_listmech(conn, NULL, "", " ", "", &list, &len, &count) == SASL_OK);
    CHECK(24, count == 1 && strcmp(list, "PLAIN") == 0);
    CHECK(25, sasl_server_start(conn, "ANONYMOUS", "t", 1, &out, &outlen) == SASL_NOMECH);
    sasl_dispose(&conn);
    CHECK(26, sasl_client_done() == SASL_OK);
    CHECK(27, sasl_server_new("imap", "mail.example", NULL, NULL, NULL, NULL, 0, &conn) == SASL_OK);
    sasl_dispose(&conn);
    CHECK(28, sasl_server_done() == SASL_OK);
    CHECK(29, sasl_server_new("imap", "mail.example", NULL, NULL, NULL, NULL, 0, &conn) ==
                  SASL_NOTINIT);
    CHECK(30, sasl_server_done() == SASL_NOTINIT);
    return 0;
}

int main(int argc, char **argv) {
    char confdir[] = "/tmp/app_compat_XXXXXX";
    char conf[64];
    FILE *f;
    int r;
    unsigned flags = SASL_AUXPROP_OVERRIDE | SASL_AUXPROP_AUTHZID;

    if (argc != 2) return 100;
    if (flags != 3) return 101;
    CHECK(90, sasl_set_path(SASL_PATH_TYPE_PLUGIN, argv[1]) == SASL_OK);
    CHECK(91, mkdtemp(confdir) != NULL);
    snprintf(conf, sizeof conf, "%s/appcompat.conf", confdir);
    f = fopen(conf, "w");
    CHECK(92, f != NULL);
    fputs("mech_list: PLAIN\n", f);
    fclose(f);

    r = version_checks();
    if (r == 0) r = client_checks();
    if (r == 0) r = server_checks(confdir);
    unlink(conf);
    rmdir(confdir);
    return r;
}
