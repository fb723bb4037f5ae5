/* SPDX-License-Identifier: MIT */
/* guide_check.c -- runs the examples of docs/plugins.md, built from an
 * installed tree, against the installed library: an X-TOKEN exchange with
 * callbacks and with interaction records, a wrong token, and a password
 * check that the flatfile store answers through the "*userPassword" request.
 * usage: guide_check TOKENS-FILE   (SASL_PATH names the examples' directory) */
#include <stdio.h>
#include <string.h>

#include <velkor/sasl.h>

/* Plays both client and server in one process and turns every mismatch into the exit status. main
   stores the tokens file's name before it starts the library, since getopt_cb hands that name to
   the store that asks for its path. exchange builds a fresh pair of connections for each case and
   passes the client's first message straight to the server. The checks go through expect, which
   counts failures instead of stopping, so one run reports them all. Plain passwords are then
   checked on a separate server connection before sasl_done ends the library. */
static const char *g_tokens;
static int g_failures;

static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "guide_check: FAILED: %s\n", what);
        ++g_failures;
    }
}

static int getopt_cb(void *ctx, const char *plugin, const char *option, const char **result,
                     unsigned *len) {
    (void)ctx;
    (void)plugin;
    if (strcmp(option, "flatfile_path") != 0) return SASL_FAIL;
    *result = g_tokens;
    if (len) *len = (unsigned)strlen(g_tokens);
    return SASL_OK;
}

static int name_cb(void *ctx, int id, const char **result, unsigned *len) {
    (void)id;
    *result = ctx;
    if (len) *len = (unsigned)strlen(ctx);
    return SASL_OK;
}

static sasl_secret_t *g_secret;
/* Holds the header, the token and its ending zero without an allocation; the tokens used here,
   such as the 7-byte "tok-123", must stay within the 64 extra bytes. */
static char g_secret_buf[sizeof(sasl_secret_t) + 64];

static int pass_cb(sasl_conn_t *conn, void *ctx, int id, sasl_secret_t **secret) {
    (void)conn;
    (void)id;
    g_secret = (sasl_secret_t *)g_secret_buf;
    /* The length leaves out the ending zero, while the copy below takes it along: "tok-123" gives
       a length of 7 and copies 8 bytes. */
    g_secret->len = (unsigned)strlen(ctx);
    memcpy(g_secret->data, ctx, g_secret->len + 1);
    *secret = g_secret;
    return SASL_OK;
}

/* One X-TOKEN exchange; NULL token: the token is asked for through an
 * interaction record. */
static int exchange(const char *user, const char *token, const char **who) {
    sasl_callback_t cbs[] = {
        {SASL_CB_AUTHNAME, (sasl_callback_ft)name_cb, (void *)user},
        {SASL_CB_PASS, (sasl_callback_ft)pass_cb, (void *)token},
        {SASL_CB_LIST_END, NULL, NULL},
    };
    sasl_conn_t *c = NULL, *s = NULL;
    sasl_interact_t *prompts = NULL;
    const char *out = NULL, *mech = NULL, *serverout = NULL;
    unsigned outlen = 0, serveroutlen = 0;
    if (!token) cbs[1].proc = NULL; /* listed without a procedure: answered by prompt */
    /* Each later step runs only if the one before it succeeded, so r ends up as the first error or
       as the server's verdict. */
    int r = sasl_client_new("test", "localhost", NULL, NULL, cbs, 0, &c);
    if (r == SASL_OK) r = sasl_server_new("test", "localhost", NULL, NULL, NULL, NULL, 0, &s);
    if (r == SASL_OK) r = sasl_client_start(c, "X-TOKEN", &prompts, &out, &outlen, &mech);
    if (r == SASL_INTERACT) {
        int asked = 0;
        for (sasl_interact_t *p = prompts; p && p->id != SASL_CB_LIST_END; ++p) {
            /* The user name has a procedure, so the token is the one thing left to ask for;
               another id, or more than one prompt, fails the case. */
            if (p->id != SASL_CB_PASS) return SASL_FAIL;
            p->result = "tok-123";
            p->len = 7;
            ++asked;
        }
        if (asked != 1) return SASL_FAIL;
        r = sasl_client_start(c, "X-TOKEN", &prompts, &out, &outlen, &mech);
    }
    if (r == SASL_OK || r == SASL_CONTINUE)
        r = sasl_server_start(s, "X-TOKEN", out, outlen, &serverout, &serveroutlen);
    /* The caller gets a literal rather than the name itself, because the name belongs to the
       server connection disposed below. */
    if (r == SASL_OK && who) {
        const void *name = NULL;
        sasl_getprop(s, SASL_USERNAME, &name);
        *who = name ? strcmp(name, user) == 0 ? "same" : "other" : "none";
    }
    sasl_dispose(&s);
    sasl_dispose(&c);
    return r;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: guide_check TOKENS-FILE\n");
        return 2;
    }
    g_tokens = argv[1];
    sasl_callback_t global[] = {{SASL_CB_GETOPT, (sasl_callback_ft)getopt_cb, NULL},
                                {SASL_CB_LIST_END, NULL, NULL}};
    expect(sasl_server_init(global, "guidecheck") == SASL_OK, "server side starts");
    expect(sasl_client_init(NULL) == SASL_OK, "client side starts");

    const char *who = NULL;
    expect(exchange("bob", "tok-123", &who) == SASL_OK, "X-TOKEN with the right token");
    expect(who && strcmp(who, "same") == 0, "the server names the user");
    expect(exchange("bob", NULL, NULL) == SASL_OK, "X-TOKEN through interaction records");
    expect(exchange("bob", "wrong", NULL) == SASL_BADAUTH, "X-TOKEN refuses a wrong token");
    /* A user without a token must be told apart from a wrong token, hence SASL_NOUSER and not
       SASL_BADAUTH. */
    expect(exchange("nobody", "tok-123", NULL) == SASL_NOUSER, "X-TOKEN without a stored token");

    sasl_conn_t *s = NULL;
    expect(sasl_server_new("test", "localhost", NULL, NULL, NULL, NULL, 0, &s) == SASL_OK,
           "server connection");
    expect(sasl_checkpass(s, "bob", 0, "pw-456", 6) == SASL_OK, "password from the store");
    expect(sasl_checkpass(s, "bob", 0, "pw-457", 6) == SASL_BADAUTH, "wrong password refused");
    sasl_dispose(&s);
    sasl_done();
    if (!g_failures) printf("guide_check: all examples work\n");
    return g_failures ? 1 : 0;
}
