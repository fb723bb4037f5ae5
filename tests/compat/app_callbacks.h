/* SPDX-License-Identifier: MIT */
/* app_callbacks.h -- an application's callback list as such applications
 * write it: each procedure cast to int (*)(void).  Included by the C
 * program and by a C++ file, so both languages check the cast. */
#ifndef APP_CALLBACKS_H
#define APP_CALLBACKS_H

#include <sasl/sasl.h>

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

static const char *app_confdir = "";

static int app_getconfpath(void *context, const char **path) {
    (void)context;
    *path = app_confdir;
    return SASL_OK;
}

static int app_simple(void *context, int id, const char **result, unsigned *len) {
    (void)context;
    if (id != SASL_CB_AUTHNAME && id != SASL_CB_USER) return SASL_FAIL;
    *result = "alice";
    if (len) *len = 5;
    return SASL_OK;
}

static int app_secret(sasl_conn_t *conn, void *context, int id, sasl_secret_t **psecret) {
    static union {
        sasl_secret_t secret;
        char room[sizeof(sasl_secret_t) + 16];
    } pw;
    (void)conn;
    (void)context;
    if (id != SASL_CB_PASS) return SASL_FAIL;
    pw.secret.len = 7;
    memcpy(pw.secret.data, "alicepw", 8);
    *psecret = &pw.secret;
    return SASL_OK;
}

static int app_log(void *context, int level, const char *message) {
    (void)context;
    (void)level;
    (void)message;
    return SASL_OK;
}

static sasl_callback_t app_callbacks[] = {
    {SASL_CB_GETCONFPATH, (int (*)(void)) & app_getconfpath, NULL},
    {SASL_CB_AUTHNAME, (int (*)(void)) & app_simple, NULL},
    {SASL_CB_USER, (int (*)(void)) & app_simple, NULL},
    {SASL_CB_PASS, (int (*)(void)) & app_secret, NULL},
    {SASL_CB_LOG, (sasl_callback_ft)&app_log, NULL},
    {SASL_CB_LIST_END, NULL, NULL}};

#ifdef __cplusplus
}
#endif

#endif
