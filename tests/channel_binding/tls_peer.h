/* SPDX-License-Identifier: MIT */
// tls_peer.h -- TLS sessions on loopback for the channel-binding tests:
// certificates made at run time, a framed message channel over a session,
// and the three binding values each end computes from its own session.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "support/support.h"

namespace tls_test {

// The server side over a plug-in directory holding the SCRAM plug-in and
// the user-database store (SASL_PATH points at it, the database lives in
// it), with one user's SCRAM keys set under realm.  Until sasl_done.
class ScramServerSide {
  public:
    ScramServerSide(const char *appname, const char *host, const char *realm, const char *user,
                    const char *password);
    ~ScramServerSide();
    bool ok() const { return ok_; }

  private:
    velkor_test::TempDir dir_;
    bool ok_ = false;
};

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

// A self-signed certificate and its key, signed with md (P-256 key).
struct Identity {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    std::unique_ptr<X509, CertFree> cert;
};
Identity make_identity(const char *common_name, const EVP_MD *md);

// PEM files of an identity, for programs that read them.
std::string cert_pem(const Identity &id);
std::string key_pem(const Identity &id);

// A TCP listener on 127.0.0.1 with a free port chosen by the kernel.
class Listener {
  public:
    Listener();
    ~Listener();
    int port() const { return port_; }
    int accept_one(int timeout_ms = 10000) const;  // -1 on failure

  private:
    int fd_ = -1;
    int port_ = 0;
};
int connect_to(int port);  // -1 on failure

// One end of a TLS session over a socket it owns.
class Session {
  public:
    // Server end with id's certificate, or client end (no verification:
    // the relay tests model a client that trusts the wrong certificate).
    static std::unique_ptr<Session> server(int fd, const Identity &id, int max_version);
    static std::unique_ptr<Session> client(int fd, int max_version);
    ~Session();

    bool ok() const { return ssl_ != nullptr; }
    SSL *ssl() const { return ssl_; }
    bool send(const std::string &frame);
    bool recv(std::string *frame);
    // Text lines for line protocols (CRLF or LF ends a line, not kept).
    bool write_raw(const std::string &text);
    bool read_line(std::string *line);

    // Binding data of this end for "tls-exporter", "tls-server-end-point"
    // or "tls-unique"; empty when the session cannot give it.
    std::string binding(const std::string &type) const;

  private:
    Session(int fd, SSL_CTX *ctx, bool is_server);
    bool read_exact(void *buf, size_t n);
    int fd_;
    bool is_server_;
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    SSL *ssl_ = nullptr;
};

// The hash RFC 5929 names for a certificate's end-point binding.
const EVP_MD *end_point_md(X509 *cert);
std::string digest(const EVP_MD *md, const std::string &bytes);
std::string der(X509 *cert);

}  // namespace tls_test
