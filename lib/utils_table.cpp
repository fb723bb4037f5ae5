// SPDX-License-Identifier: MIT
// utils_table.cpp -- the utilities table handed to plug-ins and programs:
// filled for a connection or for the process, and released.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/conn.h"
#include "internal/report.h"
#include "internal/callbacks.h"
#include "internal/saslutil.h"
#include "internal/md5.h"
#include "internal/hostname.h"
#include "internal/plugin_loader.h"
#include "internal/stores.h"
#include "internal/sides.h"
#include "internal/utils_table.h"

using velkor::g_alloc;
using velkor::g_mutex;
using velkor::mem_free;

// Returns null when memory runs out. Otherwise the caller owns the table and gives it back through
// _sasl_free_utils, which releases the random pool as well as the table's memory.
sasl_utils_t *_sasl_alloc_utils(sasl_conn_t *conn,
                                sasl_global_callbacks_t *global_callbacks) noexcept {
    sasl_utils_t *utils = velkor::alloc_zeroed<sasl_utils_t>();
    if (!utils) return nullptr;
    velkor::init_utils(utils, conn, global_callbacks);
    return utils;
}

// Fills storage the caller supplies, so clear_utils is the matching release for a table that was
// not allocated on its own; _sasl_free_utils would free the storage too.
void velkor::init_utils(sasl_utils_t *utils, sasl_conn_t *conn,
                        sasl_global_callbacks_t *global_callbacks, bool own_pool) noexcept {
    utils->conn = conn;
    utils->rpool = nullptr;
    // The embedded pool needs a connection to live in: own_pool with a null conn still takes the
    // sasl_randcreate branch. A table using the embedded pool must not outlive its connection, and
    // filling another one this way for the same connection resets the pool they then share.
    if (own_pool && conn) {
        std::memset(&conn->rand_pool, 0, sizeof conn->rand_pool);
        utils->rpool = &conn->rand_pool;
    } else {
        sasl_randcreate(&utils->rpool);
    }

    // The option function and its context are chosen as a pair, since each function gets its own
    // kind of context. With a connection, global_callbacks is not used.
    if (conn) {
        utils->getopt = &_sasl_conn_getopt;
        utils->getopt_context = conn;
    } else {
        utils->getopt = &_sasl_global_getopt;
        utils->getopt_context = global_callbacks;
    }

    // The allocator and mutex pointers are copied as they are now, so a later change to g_alloc or
    // g_mutex does not reach a table already filled.
    utils->malloc = g_alloc.malloc;
    utils->calloc = g_alloc.calloc;
    utils->realloc = g_alloc.realloc;
    utils->free = g_alloc.free;

    utils->mutex_alloc = g_mutex.alloc;
    utils->mutex_lock = g_mutex.lock;
    utils->mutex_unlock = g_mutex.unlock;
    utils->mutex_free = g_mutex.free;

    utils->MD5Init = &velkor::MD5Init;
    utils->MD5Update = &velkor::MD5Update;
    utils->MD5Final = &velkor::MD5Final;
    utils->hmac_md5 = &velkor::hmac_md5;
    utils->hmac_md5_init = &velkor::hmac_md5_init;
    utils->hmac_md5_final = &velkor::hmac_md5_final;
    utils->hmac_md5_precalc = &velkor::hmac_md5_precalc;
    utils->hmac_md5_import = &velkor::hmac_md5_import;

    utils->mkchal = &sasl_mkchal;
    utils->utf8verify = &sasl_utf8verify;
    utils->rand = &sasl_rand;
    utils->churn = &sasl_churn;
    // Null after this call, so code using it must test it or set it first.
    utils->checkpass = nullptr;

    utils->decode64 = &sasl_decode64;
    utils->encode64 = &sasl_encode64;
    utils->erasebuffer = &sasl_erasebuffer;

    utils->getprop = &sasl_getprop;
    utils->setprop = &sasl_setprop;
    utils->getcallback = &_sasl_getcallback;
    utils->log = &_sasl_log;
    utils->seterror = &sasl_seterror;
    utils->spare_fptr = nullptr;

    utils->prop_new = &prop_new;
    utils->prop_dup = &prop_dup;
    utils->prop_request = &prop_request;
    utils->prop_get = &prop_get;
    utils->prop_getnames = &prop_getnames;
    utils->prop_clear = &prop_clear;
    utils->prop_dispose = &prop_dispose;
    utils->prop_format = &prop_format;
    utils->prop_set = &prop_set;
    utils->prop_setvals = &prop_setvals;
    utils->prop_erase = &prop_erase;

    utils->spare_fptr1 = nullptr;
    utils->spare_fptr2 = nullptr;
    utils->spare_fptr3 = nullptr;
}

// Releases the random pool alone; the table's storage and other pointers stay as they were.
void velkor::clear_utils(sasl_utils_t *utils) noexcept {
    if (!utils) return;
    // A connection's own pool goes with its record.
    if (utils->conn && utils->rpool == &utils->conn->rand_pool) return;
    // Only a pool that is not the connection's embedded one gets here. Comparing addresses tells
    // them apart, so rpool must not be repointed in between.
    sasl_randfree(&utils->rpool);
}

// Takes the address of the caller's pointer to null it, so a repeated call finds nothing to free
// and still returns SASL_OK.
int _sasl_free_utils(sasl_utils_t **utils) noexcept {
    if (!utils) return SASL_BADPARAM;
    if (*utils) {
        // Must come before the free, because it reads conn and rpool from the table.
        velkor::clear_utils(*utils);
        mem_free(*utils);
        *utils = nullptr;
    }
    return SASL_OK;
}
