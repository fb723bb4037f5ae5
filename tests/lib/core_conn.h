/* SPDX-License-Identifier: MIT */
// core_conn.h -- hand-built connections for tests of the common connection
// code, independent of the server and client creation calls.
#pragma once

#include <gtest/gtest.h>

#include "internal/client.h"
#include "internal/conn.h"
#include "internal/server.h"
#include "internal/stores.h"

namespace core_test {

inline void destroy_server(sasl_conn_t *conn) noexcept {
    auto *s = server_conn(conn);
    velkor::mem_free(s->user_realm);
    velkor::keep_store_reason(conn, nullptr);
    _sasl_conn_dispose(conn);
}

inline void destroy_client(sasl_conn_t *conn) noexcept {
    auto *c = client_conn(conn);
    velkor::mem_free(c->cparams);
    _sasl_conn_dispose(conn);
}

// A side's operations with its dispose replaced by one that frees only
// what a hand-built record holds.
inline sasl_side_ops with_dispose(const sasl_side_ops &side,
                                  void (*dispose)(sasl_conn_t *) noexcept) {
    sasl_side_ops ops = side;
    ops.dispose = dispose;
    return ops;
}
inline const sasl_side_ops kServerSide = with_dispose(g_server_side, &destroy_server);
inline const sasl_side_ops kClientSide = with_dispose(g_client_side, &destroy_client);

// The side operations for hand-built records of type (from alloc_conn).
inline const sasl_side_ops *side_ops(int type) {
    return type == SASL_CONN_SERVER ? &kServerSide : &kClientSide;
}

// A zero-filled side record with its parameter record, not yet initialised;
// _sasl_conn_init it with side_ops(type).
inline sasl_conn_t *alloc_conn(int type) {
    if (type == SASL_CONN_SERVER) {
        auto *s = velkor::alloc_zeroed<sasl_server_conn_t>();
        if (!s) return nullptr;
        s->type = SASL_CONN_SERVER;
        return s;
    }
    auto *c = velkor::alloc_zeroed<sasl_client_conn_t>();
    if (!c) return nullptr;
    c->type = SASL_CONN_CLIENT;
    c->cparams = velkor::alloc_zeroed<sasl_client_params_t>();
    return c;
}

// An initialised connection; owns it and disposes it through sasl_dispose.
class Conn {
  public:
    explicit Conn(int type, const char *fqdn = "mail.example.org", const char *local = nullptr,
                  const char *remote = nullptr, const sasl_callback_t *cbs = nullptr) {
        conn_ = alloc_conn(type);
        if (!conn_) {
            init_result_ = SASL_NOMEM;
            return;
        }
        init_result_ = _sasl_conn_init(conn_, "imap", 0, type, side_ops(type), fqdn, local, remote,
                                       cbs, nullptr);
    }
    ~Conn() { sasl_dispose(&conn_); }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    sasl_conn_t *get() const { return conn_; }
    int init_result() const { return init_result_; }
    sasl_server_conn_t *server() const { return server_conn(conn_); }
    sasl_client_conn_t *client() const { return client_conn(conn_); }

  private:
    sasl_conn_t *conn_ = nullptr;
    int init_result_ = SASL_FAIL;
};

}  // namespace core_test
