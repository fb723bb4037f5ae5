// SPDX-License-Identifier: MIT
// tls_peer.cpp -- loopback TLS sessions and their binding values.
#include "tls_peer.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <velkor/sasl.h>

namespace tls_test {

namespace {
// Makes throwaway certificates, connected loopback sockets and the TLS sessions on top of them,
// plus a SASL server side whose user database lives in a temporary directory. A socket from
// accept_one or connect_to goes to Session::server or Session::client, which runs the whole
// handshake before returning, so callers check ok() before they exchange data. Both ends must
// handshake at the same time, in separate threads or processes, because each call blocks. The
// database path is one global that the option callback reads, so a single ScramServerSide can
// exist at a time.
std::string g_db_path;
// Answers one option and reports SASL_FAIL for the rest. The result points into g_db_path, so that
// string must not change while the library may still use it.
int db_option(void *, const char *, const char *option, const char **result, unsigned *len) {
    if (std::strcmp(option, "sasldb_path") != 0) return SASL_FAIL;
    *result = g_db_path.c_str();
    if (len) *len = static_cast<unsigned>(g_db_path.size());
    return SASL_OK;
}
sasl_callback_t g_server_cbs[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&db_option), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};
}  // namespace

// The order matters: the plug-in links and SASL_PATH must be in place before sasl_server_init
// looks for mechanisms. Any early return leaves ok_ false.
ScramServerSide::ScramServerSide(const char *appname, const char *host, const char *realm,
                                 const char *user, const char *password) {
    for (const char *lib : {"libscram.so", "libsasldb.so"}) {
        std::string src = std::string(VELKOR_PLUGIN_DIR) + "/" + lib;
        // A link is created even when its target does not exist, so a plug-in that was not built
        // goes unnoticed here and shows up in a later step.
        if (symlink(src.c_str(), dir_.file(lib).c_str()) != 0) return;
    }
    g_db_path = dir_.file("sasl.db");
    setenv("SASL_PATH", dir_.path().c_str(), 1);
    if (sasl_server_init(g_server_cbs, appname) != SASL_OK) return;
    sasl_conn_t *admin = nullptr;
    if (sasl_server_new("imap", host, realm, nullptr, nullptr, nullptr, 0, &admin) != SASL_OK)
        return;
    // The connection exists just to store the password under realm; it is disposed of whether or
    // not that worked.
    ok_ = sasl_setpass(admin, user, password, static_cast<unsigned>(std::strlen(password)), nullptr,
                       0, 0) == SASL_OK;
    sasl_dispose(&admin);
}

// The body runs before dir_ is destroyed, so the library is shut down while its plug-ins and
// database are still on disk.
ScramServerSide::~ScramServerSide() {
    sasl_done();
    unsetenv("SASL_PATH");
}

// If signing fails, the result has a null cert but still holds its key.
Identity make_identity(const char *common_name, const EVP_MD *md) {
    Identity id;
    id.key.reset(EVP_EC_gen("P-256"));
    id.cert.reset(X509_new());
    X509 *c = id.cert.get();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    // Valid from one minute ago until one hour ahead, 61 minutes in all.
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
    // The issuer is a copy of the subject, so the CN must be added first for the two names to
    // match.
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, id.key.get());
    // The signature covers the fields above, so it has to come last.
    if (X509_sign(c, id.key.get(), md) <= 0) id.cert.reset();
    return id;
}

namespace {
// Takes ownership of b. The text is copied out first because p points into memory that BIO_free
// releases.
std::string bio_text(BIO *b) {
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}
// Ten seconds for one blocking read or write, not for a whole handshake or message; a silent peer
// then becomes an error instead of a hang.
void set_timeouts(int fd) {
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
}  // namespace

std::string cert_pem(const Identity &id) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, id.cert.get());
    return bio_text(b);
}

std::string key_pem(const Identity &id) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(b);
}

// Port 0 in the zeroed address asks the kernel for a port, and getsockname writes the chosen one
// back into a. The socket already listens when the constructor returns, so a client may connect
// before accept_one is called. On failure port_ stays 0.
Listener::Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0) close(fd_);
}

int Listener::accept_one(int timeout_ms) const {
    struct pollfd p = {fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both count as failure.
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    int fd = accept(fd_, nullptr, nullptr);
    if (fd >= 0) set_timeouts(fd);
    return fd;
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    set_timeouts(fd);
    return fd;
}

Session::Session(int fd, SSL_CTX *ctx, bool is_server)
    : fd_(fd), is_server_(is_server), ctx_(ctx) {}

// The Session owns fd and ctx from the start, so early returns release both. The result is
// non-null even on failure; ssl_ is set only after a completed handshake, and that is what ok()
// tests.
std::unique_ptr<Session> Session::server(int fd, const Identity &id, int max_version) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    std::unique_ptr<Session> s(new Session(fd, ctx, true));
    if (!ctx || SSL_CTX_use_certificate(ctx, id.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, max_version) != 1)
        return s;
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1)
        s->ssl_ = ssl;
    else
        SSL_free(ssl);
    return s;
}

std::unique_ptr<Session> Session::client(int fd, int max_version) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    std::unique_ptr<Session> s(new Session(fd, ctx, false));
    if (!ctx || SSL_CTX_set_max_proto_version(ctx, max_version) != 1) return s;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1)
        s->ssl_ = ssl;
    else
        SSL_free(ssl);
    return s;
}

// SSL_shutdown sends close_notify without waiting for the peer's, so it must run while the socket
// is open. SSL_set_fd does not hand the descriptor to the SSL object, hence the explicit close.
Session::~Session() {
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    if (fd_ >= 0) close(fd_);
}

// A frame is a four-byte big-endian length and then the body: 300 bytes are announced as 00 00 01
// 2c.
bool Session::send(const std::string &frame) {
    if (!ssl_) return false;
    unsigned char head[4] = {static_cast<unsigned char>(frame.size() >> 24),
                             static_cast<unsigned char>(frame.size() >> 16),
                             static_cast<unsigned char>(frame.size() >> 8),
                             static_cast<unsigned char>(frame.size())};
    std::string all(reinterpret_cast<char *>(head), 4);
    all += frame;
    return SSL_write(ssl_, all.data(), static_cast<int>(all.size())) ==
           static_cast<int>(all.size());
}

// SSL_read may return less than asked, for instance at the end of a record, so it is repeated
// until n bytes are in. Close, error and timeout all give false.
bool Session::read_exact(void *buf, size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        int r = SSL_read(ssl_, p, static_cast<int>(n));
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool Session::recv(std::string *frame) {
    if (!ssl_) return false;
    unsigned char head[4];
    if (!read_exact(head, 4)) return false;
    // The bytes are widened to size_t before shifting; as int, a first byte of 0x80 or more would
    // not fit after a shift by 24.
    size_t n = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
    // The shift binds tighter than the comparison, so the limit is 1048576 bytes, checked before
    // the buffer is allocated.
    if (n > 1 << 20) return false;
    frame->assign(n, '\0');
    return n == 0 || read_exact(frame->data(), n);
}

bool Session::write_raw(const std::string &text) {
    return ssl_ && SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
                       static_cast<int>(text.size());
}

bool Session::read_line(std::string *line) {
    line->clear();
    char c;
    // A line that reaches 65536 bytes without a newline fails, as does a session without a
    // handshake.
    while (ssl_ && line->size() < 65536) {
        if (!read_exact(&c, 1)) return false;
        if (c == '\n') {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        *line += c;
    }
    return false;
}

// A certificate signed with SHA-384 is hashed with SHA-384, while one signed with MD5 or SHA-1 is
// hashed with SHA-256.
const EVP_MD *end_point_md(X509 *cert) {
    int md_nid = NID_undef;
    if (X509_get_signature_info(cert, &md_nid, nullptr, nullptr, nullptr) != 1) return nullptr;
    if (md_nid == NID_md5 || md_nid == NID_sha1) return EVP_sha256();
    return EVP_get_digestbynid(md_nid);
}

// A null md is accepted and gives an empty string, so the result of end_point_md can be passed in
// unchecked.
std::string digest(const EVP_MD *md, const std::string &bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!md || EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr) != 1) return "";
    return std::string(reinterpret_cast<char *>(out), n);
}

std::string der(X509 *cert) {
    unsigned char *p = nullptr;
    // With p null, i2d_X509 allocates the buffer itself, and it must be freed with OPENSSL_free.
    int n = i2d_X509(cert, &p);
    if (n <= 0) return "";
    std::string s(reinterpret_cast<char *>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return s;
}

std::string Session::binding(const std::string &type) const {
    if (!ssl_) return "";
    if (type == "tls-exporter") {
        unsigned char out[32];
        static const char kLabel[] = "EXPORTER-Channel-Binding";
        // The label length leaves out the terminating NUL. Both ends must use the same label,
        // length and absent context to get equal bytes.
        if (SSL_export_keying_material(ssl_, out, sizeof out, kLabel, sizeof kLabel - 1, nullptr, 0,
                                       0) != 1)
            return "";
        return std::string(reinterpret_cast<char *>(out), sizeof out);
    }
    if (type == "tls-server-end-point") {
        // The server's certificate as each end sees it.
        X509 *cert = is_server_ ? SSL_get_certificate(ssl_) : SSL_get0_peer_certificate(ssl_);
        return cert ? digest(end_point_md(cert), der(cert)) : "";
    }
    if (type == "tls-unique") {
        // The first Finished message of the (full) handshake: the client's.
        if (SSL_version(ssl_) >= TLS1_3_VERSION) return "";
        unsigned char buf[64];
        // The server received the client's Finished and the client sent it, so the two ends ask
        // different functions for the same bytes. The return value is the message's real length,
        // 12 bytes in TLS 1.2 with the usual cipher suites.
        size_t n = is_server_ ? SSL_get_peer_finished(ssl_, buf, sizeof buf)
                              : SSL_get_finished(ssl_, buf, sizeof buf);
        return std::string(reinterpret_cast<char *>(buf), n);
    }
    return "";
}

}  // namespace tls_test
