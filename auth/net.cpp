// SPDX-License-Identifier: MIT
// velkor-auth smtp|imap -- log in to a real server through the protocol's
// AUTH (SMTP) or AUTHENTICATE (IMAP) command with a velkor client, over
// plain TCP, STARTTLS or TLS from the first byte.  TLS is OpenSSL's with the
// certificate checked against the system store (or --ca) and the host name;
// the session's channel binding (tls-exporter on TLS 1.3, tls-unique on
// TLS 1.2) is handed to the client so that -PLUS mechanisms can be chosen.
#include <getopt.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <velkor/sasl.h>
#include <velkor/saslutil.h>

#include "utils/escape.h"
#include "utils/json_out.h"
#include "velkor_auth.h"

namespace vauth {
namespace {

// Decides when start_tls runs: not at all, after the server has agreed to STARTTLS, or before the
// greeting is read.
enum class Tls { kNone, kStartTls, kImplicit };

struct Options {
    bool imap = false;
    std::string host;
    // Zero means that no port was given. parse_target refuses an explicit 0, so net_main can
    // safely read it as a request for the protocol's default.
    int port = 0;
    Tls tls = Tls::kNone;
    const char *ca = nullptr;
    bool insecure = false, binding = true, verbose = false, json = false;
    // mech holds one or more mechanism names separated by spaces, the same form as the offers
    // built from the server's reply, so that it can replace them directly.
    std::string mech, authid, authzid;
    const char *password_file = nullptr;
};

// The connection to the server: a socket, with a TLS session once one is up.
class Wire {
  public:
    explicit Wire(bool verbose) : verbose_(verbose) {}
    // The TLS shutdown still needs the socket, so the descriptor is closed last. SSL_set_fd does
    // not hand over ownership of the descriptor, which is why it is closed here.
    ~Wire() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns the socket and the TLS handles; a copy would release them twice.
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;

    // Tries each address the name resolves to, in the resolver's order, until one accepts. An
    // earlier failed attempt can leave text in why even when a later one succeeds, so why has
    // meaning only when the result is false.
    bool connect_to(const std::string &host, int port, std::string *why) {
        // The zeroed hints leave the address family open, so both IPv4 and IPv6 addresses are
        // tried.
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const std::string service = std::to_string(port);
        int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        if (r != 0) {
            *why = host + ": " + gai_strerror(r);
            return false;
        }
        for (addrinfo *a = found; a; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                fd_ = fd;
                break;
            }
            *why = host + ":" + service + ": " + std::strerror(errno);
            ::close(fd);
        }
        freeaddrinfo(found);
        return fd_ >= 0;
    }

    // The TLS handshake over the socket; the peer's certificate is checked
    // unless insecure.
    bool start_tls(const Options &o, std::string *why) {
        // Expects a connected socket and an empty read buffer, and may run only once for a Wire,
        // since a second call would overwrite the handles it owns. After a failure the destructor
        // releases whatever was made.
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return tls_failure("cannot make a TLS context", why);
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        // A new client context does not verify the peer by default, so insecure works by skipping
        // this block. With --ca only that file is loaded, not the system store as well.
        if (!o.insecure) {
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
            const bool loaded = o.ca ? SSL_CTX_load_verify_locations(ctx_, o.ca, nullptr) == 1
                                     : SSL_CTX_set_default_verify_paths(ctx_) == 1;
            if (!loaded)
                return tls_failure(o.ca ? std::string("cannot read ") + o.ca
                                        : "cannot read the system's certificates",
                                   why);
        }
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return tls_failure("cannot start TLS", why);
        // Names the wanted host in the handshake, so that a server with several certificates can
        // pick the right one.
        SSL_set_tlsext_host_name(ssl_, o.host.c_str());
        // Chain verification alone would accept a valid certificate issued for another host. The
        // expected name has to be set before SSL_connect, because the check takes place during the
        // handshake.
        if (!o.insecure && SSL_set1_host(ssl_, o.host.c_str()) != 1)
            return tls_failure("cannot set the host name to check", why);
        if (SSL_connect(ssl_) != 1) {
            // A recorded verification error explains more than the general handshake failure, so
            // it is reported in preference to it.
            long verdict = SSL_get_verify_result(ssl_);
            if (verdict != X509_V_OK)
                return tls_failure(std::string("the server's certificate was refused: ") +
                                       X509_verify_cert_error_string(verdict),
                                   why);
            return tls_failure("the TLS handshake failed", why);
        }
        return true;
    }

    // Binding data of the session: its type name and bytes (empty when none).
    std::string binding(std::string *type) const {
        // An empty result means there is no binding, and type is then left untouched. Without TLS
        // there is nothing to bind to.
        if (!ssl_) return "";
        unsigned char buf[EVP_MAX_MD_SIZE];
        if (SSL_version(ssl_) >= TLS1_3_VERSION) {
            static const char kLabel[] = "EXPORTER-Channel-Binding";
            // Both ends derive these 32 bytes for themselves, so label, length and the absent
            // context must match the server's. The label's length leaves out the terminating NUL:
            // 24 bytes.
            if (SSL_export_keying_material(ssl_, buf, 32, kLabel, sizeof kLabel - 1, nullptr, 0,
                                           0) != 1)
                return "";
            *type = "tls-exporter";
            return std::string(reinterpret_cast<char *>(buf), 32);
        }
        // The first Finished message of the handshake: ours, unless the
        // session was resumed, when the server's came first.
        size_t n = SSL_session_reused(ssl_) ? SSL_get_peer_finished(ssl_, buf, sizeof buf)
                                            : SSL_get_finished(ssl_, buf, sizeof buf);
        // OpenSSL returns the full length of the message even if it copied less, so a length above
        // the buffer means truncated data, which could not match the server's.
        if (n == 0 || n > sizeof buf) return "";
        *type = "tls-unique";
        return std::string(reinterpret_cast<char *>(buf), n);
    }

    std::string tls_version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

    // One protocol line out (CRLF added); shown is what -v prints instead
    // when the line carries a secret.
    bool send(const std::string &line, const std::string &shown = "") {
        // Callers must pass shown for any line that carries exchange data; without it the line
        // itself is printed in verbose mode.
        if (verbose_) std::fprintf(stderr, "C: %s\n", shown.empty() ? line.c_str() : shown.c_str());
        // Line and CRLF go out from one buffer instead of as two separate writes.
        std::string data = line + "\r\n";
        return write_all(data.data(), data.size());
    }

    // One line in, without its CRLF; false at the end of the stream.
    bool read_line(std::string *line) {
        line->clear();
        for (;;) {
            // The buffer is refilled only when it is used up, so bytes that arrived behind one
            // line stay there for the next call.
            if (pos_ == have_) {
                if (!fill()) return false;
            }
            char c = buf_[pos_++];
            if (c == '\n') break;
            line->push_back(c);
            // Bounds the memory that a server which sends no newline can make the client use; a
            // line longer than 65536 bytes counts as a failed read.
            if (line->size() > 65536) return false;
        }
        // The CR is optional, so lines ended by a bare LF are accepted too.
        if (!line->empty() && line->back() == '\r') line->pop_back();
        // Server text is escaped before it is shown, so that control characters do not reach the
        // terminal raw.
        if (verbose_) std::fprintf(stderr, "S: %s\n", tools::escaped(*line).c_str());
        return true;
    }

    // Nothing may be left unread before TLS starts on the stream.
    bool drained() const { return pos_ == have_; }

  private:
    // Puts the first queued OpenSSL error after what, then empties the queue so that leftovers are
    // not blamed for a later failure. It returns false so that callers can return its result
    // directly.
    bool tls_failure(const std::string &what, std::string *why) {
        unsigned long e = ERR_get_error();
        *why = what;
        if (e) {
            char text[256];
            ERR_error_string_n(e, text, sizeof text);
            *why += std::string(" (") + text + ")";
        }
        ERR_clear_error();
        return false;
    }

    // Either call may accept only part of the data, so the loop moves on by what was taken: with
    // 100 bytes to send and 60 written, the next round sends the remaining 40.
    bool write_all(const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = ssl_ ? SSL_write(ssl_, p, static_cast<int>(n)) : ::write(fd_, p, n);
            // errno describes only the plain socket call; a result from SSL_write is not judged by
            // it.
            if (w < 0 && !ssl_ && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    // Overwrites the buffer from its start, so it may be called only when pos_ equals have_. End
    // of stream and read errors both come back as false.
    bool fill() {
        for (;;) {
            ssize_t r = ssl_ ? SSL_read(ssl_, buf_, sizeof buf_) : ::read(fd_, buf_, sizeof buf_);
            if (r < 0 && !ssl_ && errno == EINTR) continue;
            if (r <= 0) return false;
            pos_ = 0;
            have_ = static_cast<size_t>(r);
            return true;
        }
    }

    bool verbose_;
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    char buf_[4096];
    // The unread bytes are those from pos_ up to but not including have_; equal values mean an
    // empty buffer.
    size_t pos_ = 0, have_ = 0;
};

std::string b64(const char *data, unsigned len) {
    // Base64 turns every 3 bytes, or a last part of them, into 4 characters. The extra 8 cover the
    // rounding, the padding and a terminating NUL: 32 bytes need 44 characters and get 50.
    std::string out(len * 4 / 3 + 8, '\0');
    unsigned n = 0;
    if (sasl_encode64(data ? data : "", len, out.data(), static_cast<unsigned>(out.size()), &n) !=
        SASL_OK)
        return "";
    // Cuts the string from its working size to what was written. Empty input gives an empty
    // string, which send turns into the bare line an empty response needs.
    out.resize(n);
    return out;
}

// Decodes into a buffer of three quarters of the input plus some room, then trims it to the
// decoded length. Empty input matters here, since an empty challenge is a normal step of an
// exchange.
bool unb64(const std::string &in, std::string *out) {
    out->assign(in.size() * 3 / 4 + 4, '\0');
    unsigned n = 0;
    if (sasl_decode64(in.data(), static_cast<unsigned>(in.size()), out->data(),
                      static_cast<unsigned>(out->size()), &n) != SASL_OK)
        return false;
    out->resize(n);
    return true;
}

// What the client mechanisms ask for.  The password is read when first
// asked for, so a mechanism that needs none prompts for nothing.
struct Answers {
    const Options *opt = nullptr;
    Names names;
    // Holds a whole sasl_secret_t, header and password together. The library is given a pointer
    // into this block, so Answers has to outlive the connection.
    velkor::SecretBlock secret{velkor::Allocator{std::malloc, std::free}};
    bool have_secret = false;
};

// Reads the password on the first request and returns the same block on later ones, so that a
// mechanism asking twice does not prompt twice or read an input that is already used up.
int get_secret(sasl_conn_t *, void *context, int id, sasl_secret_t **psecret) noexcept {
    auto *a = static_cast<Answers *>(context);
    if (id != SASL_CB_PASS || !psecret) return SASL_BADPARAM;
    if (!a->have_secret) {
        velkor::SecretBlock text(velkor::Allocator{std::malloc, std::free});
        unsigned len = 0;
        read_secret(a->opt->password_file, "Password: ", &text, &len);
        // sasl_secret_t already contains the first byte of its data array, so sizeof plus len
        // leaves room for the password and its terminating NUL.
        if (!a->secret.allocate(sizeof(sasl_secret_t) + len)) return SASL_NOMEM;
        auto *s = reinterpret_cast<sasl_secret_t *>(a->secret.data());
        s->len = len;
        if (len) std::memcpy(s->data, text.data(), len);
        s->data[len] = '\0';
        a->have_secret = true;
    }
    *psecret = reinterpret_cast<sasl_secret_t *>(a->secret.data());
    return SASL_OK;
}

// What the login came to.
struct Report {
    // Filled in as the login proceeds. A field whose stage was not reached stays empty, and the
    // text output at the end leaves its line out.
    bool ok = false;
    std::string mech, binding, tls_version, server_reply, detail;
};

// SMTP's reply: the code of its last line, every line's text appended.
bool smtp_reply(Wire &w, int *code, std::vector<std::string> *lines) {
    std::string line;
    lines->clear();
    for (;;) {
        // A reply line needs at least its three-digit code; anything shorter is treated like a
        // lost connection.
        if (!w.read_line(&line) || line.size() < 3) return false;
        // The text starts after the code and its separator: "250-AUTH PLAIN" gives "AUTH PLAIN",
        // while a bare "250" gives an empty entry.
        lines->push_back(line.size() > 4 ? line.substr(4) : "");
        // A hyphen after the code announces another line, so "250-SIZE" continues the reply and
        // "250 HELP" ends it.
        if (line.size() == 3 || line[3] != '-') {
            *code = std::atoi(line.substr(0, 3).c_str());
            return true;
        }
    }
}

std::string upper(std::string s) {
    // toupper is defined only for unsigned char values and EOF, so bytes above 127 are converted
    // before the call.
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Mechanisms an EHLO reply's AUTH line or IMAP's AUTH= capabilities offer,
// space-separated; starttls tells whether STARTTLS is offered.
std::string smtp_offer(const std::vector<std::string> &lines, bool *starttls) {
    std::string offer;
    for (const std::string &l : lines) {
        std::string u = upper(l);
        if (u == "STARTTLS") *starttls = true;
        // Both spellings of the prefix are five characters long, so the rest of the line is the
        // mechanism list: "AUTH PLAIN LOGIN" adds " PLAIN LOGIN".
        if (u.rfind("AUTH ", 0) == 0 || u.rfind("AUTH=", 0) == 0) offer.append(" ").append(l, 5);
    }
    return offer;
}

// Walks the capability words one by one. "IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=LOGIN" sets sasl_ir
// and returns " PLAIN LOGIN". The flags are only ever set here, so the caller must clear them
// first.
std::string imap_offer(const std::string &capability, bool *starttls, bool *sasl_ir) {
    std::string offer;
    size_t i = 0;
    while (i < capability.size()) {
        size_t j = capability.find(' ', i);
        // The last word has no space behind it and runs to the end of the string; i then passes
        // the end and the loop stops.
        if (j == std::string::npos) j = capability.size();
        std::string word = upper(capability.substr(i, j - i));
        if (word == "STARTTLS") *starttls = true;
        if (word == "SASL-IR") *sasl_ir = true;
        if (word.rfind("AUTH=", 0) == 0) offer.append(" ").append(word, 5);
        i = j + 1;
    }
    return offer;
}

// The exchange itself, once the command is about to be sent.  send_first
// carries the initial response in the command; otherwise it waits for the
// server's first (empty) challenge.
class Exchange {
  public:
    // Borrows the wire and the SASL connection; both stay owned by the caller and must outlive the
    // exchange.
    Exchange(Wire &w, sasl_conn_t *conn, bool imap) : w_(w), conn_(conn), imap_(imap) {}

    bool run(const std::string &offer, bool send_first, Report *rep) {
        const char *out = nullptr, *chosen = nullptr;
        unsigned outlen = 0;
        // The library picks a mechanism from the offer. Names, password and channel binding must
        // be available by now, since the choice and the first response can depend on them.
        int r = sasl_client_start(conn_, offer.c_str(), nullptr, &out, &outlen, &chosen);
        if (r != SASL_OK && r != SASL_CONTINUE) {
            rep->detail = sasl_errdetail(conn_);
            return false;
        }
        rep->mech = chosen ? chosen : "";
        // A null pointer means that the mechanism has no initial response, while a non-null one
        // with length 0 is an empty response that still has to be sent. The string copy alone
        // would lose this difference.
        const bool has_first = out != nullptr;
        std::string first(out ? out : "", outlen);
        int client = r;
        std::string cmd = imap_ ? "a3 AUTHENTICATE " + rep->mech : "AUTH " + rep->mech;
        bool pending = false;
        if (has_first && send_first) {
            // An empty initial response is written as "=", because a command with nothing after
            // the mechanism name would say that there is none.
            std::string enc = first.empty() ? "=" : b64(first.data(), outlen);
            if (!w_.send(cmd + " " + enc, cmd + " " + masked(first))) return lost(rep);
        } else {
            // The first response is held back until the server asks for it with an empty
            // challenge.
            pending = has_first;
            if (!w_.send(cmd)) return lost(rep);
        }
        for (;;) {
            int code = 0;
            std::string text;
            if (!read_step(&code, &text)) return lost(rep);
            if (code == 334) {
                std::string challenge;
                if (!unb64(text, &challenge)) {
                    rep->detail = "the server's challenge is not base64";
                    w_.send("*");
                    return false;
                }
                // This empty challenge only invites the response already produced by
                // sasl_client_start. Passing it to sasl_client_step would advance the mechanism by
                // a step the server has not taken.
                if (pending && challenge.empty()) {
                    pending = false;
                    std::string enc = b64(first.data(), static_cast<unsigned>(first.size()));
                    if (!w_.send(enc, masked(first))) return lost(rep);
                    continue;
                }
                client = sasl_client_step(conn_, challenge.data(),
                                          static_cast<unsigned>(challenge.size()), nullptr, &out,
                                          &outlen);
                // The client rejects the challenge, for instance because the server's proof is
                // wrong. "*" cancels the exchange in both protocols, and the server's answer to
                // that is read for the report.
                if (client != SASL_OK && client != SASL_CONTINUE) {
                    rep->detail = sasl_errdetail(conn_);
                    w_.send("*");
                    int ignored = 0;
                    read_step(&ignored, &text);
                    rep->server_reply = text;
                    return false;
                }
                std::string resp(out ? out : "", outlen);
                // Sent even when the response is empty: a server that puts its final data in a
                // challenge waits for a blank line before it reports success.
                if (!w_.send(b64(resp.data(), outlen), masked(resp))) return lost(rep);
                continue;
            }
            rep->server_reply = text;
            if (code != 235) {
                rep->detail = "the server refused the login";
                return false;
            }
            // The server's success may end an exchange the client has not
            // finished: a step with no data completes it.
            if (client == SASL_CONTINUE)
                client = sasl_client_step(conn_, nullptr, 0, nullptr, &out, &outlen);
            // The server's acceptance is not enough. A mechanism that also authenticates the
            // server must have finished on the client side, or the login counts as failed.
            if (client != SASL_OK) {
                rep->detail = std::string("the server accepted, but the client did not: ") +
                              sasl_errdetail(conn_);
                return false;
            }
            return true;
        }
    }

  private:
    // The next reply to the exchange as SMTP's codes: 334 a challenge, 235
    // success, anything else failure.
    bool read_step(int *code, std::string *text) {
        // SMTP replies already carry the codes that run tests for, so they pass through unchanged
        // with the text of the last line.
        if (!imap_) {
            std::vector<std::string> lines;
            if (!smtp_reply(w_, code, &lines)) return false;
            *text = lines.empty() ? "" : lines.back();
            return true;
        }
        std::string line;
        for (;;) {
            if (!w_.read_line(&line)) return false;
            // A continuation may be a bare "+", which gives an empty challenge; otherwise the data
            // begins after "+ ".
            if (line.rfind("+", 0) == 0) {
                *code = 334;
                *text = line.size() > 2 ? line.substr(2) : "";
                return true;
            }
            // The tag is the one run put on its AUTHENTICATE command, so the two must be changed
            // together. NO and BAD both become 535, since run treats any code other than 334 and
            // 235 as a refusal.
            if (line.rfind("a3 ", 0) == 0) {
                *code = upper(line.substr(3, 2)) == "OK" ? 235 : 535;
                *text = line.substr(3);
                return true;
            }
            // Untagged data (capabilities after login) is passed over.
        }
    }

    // Stands in for exchange data in the verbose output: a 20-byte response is shown as "<20
    // bytes, not shown>".
    static std::string masked(const std::string &data) {
        return std::string("<").append(std::to_string(data.size())).append(" bytes, not shown>");
    }

    bool lost(Report *rep) {
        rep->detail = "the connection to the server was lost";
        return false;
    }

    Wire &w_;
    sasl_conn_t *conn_;
    bool imap_;
};

void usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: velkor-auth smtp|imap HOST[:PORT] [--starttls|--tls] [--ca FILE] "
                 "[--insecure]\n"
                 "                  [--no-binding] [-m MECH] [-u AUTHID] [-z AUTHZID] [-p FILE] "
                 "[-v] [--json]\n"
                 "\t--starttls\tupgrade to TLS with STARTTLS before logging in\n"
                 "\t--tls\tTLS from the first byte (ports 465 and 993 by default)\n"
                 "\t--ca FILE\ttrust the certificates in FILE instead of the system's\n"
                 "\t--insecure\tdo not check the server's certificate\n"
                 "\t--no-binding\tdo not hand the TLS channel binding to the client\n"
                 "\t-m MECH\tmechanism(s) to choose from (default: what the server offers)\n"
                 "\t-u AUTHID\tauthentication identity (default: the login name)\n"
                 "\t-z AUTHZID\tauthorisation identity (default: none)\n"
                 "\t-p FILE\tread the password or token from FILE (\"-\": standard input)\n"
                 "\t-v\tshow the protocol lines on standard error (secrets not shown)\n"
                 "\t--json\tprint one JSON object\n");
}

bool parse_target(const char *arg, Options *o) {
    std::string s = arg;
    std::string port;
    // Brackets separate an IPv6 address from its port: "[::1]:2525" gives host "::1" and port
    // "2525". Anything but a colon after the bracket is refused.
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos) return false;
        o->host = s.substr(1, close - 1);
        if (close + 1 < s.size()) {
            if (s[close + 1] != ':') return false;
            port = s.substr(close + 2);
        }
    } else {
        size_t colon = s.rfind(':');
        // Only a single colon separates a port. "::1" without brackets has several, so the whole
        // text is taken as the host.
        if (colon != std::string::npos && s.find(':') == colon) {
            o->host = s.substr(0, colon);
            port = s.substr(colon + 1);
        } else {
            o->host = s;
        }
    }
    if (o->host.empty()) return false;
    // An empty port, as in "host:", counts as none given and leaves the default in force.
    if (!port.empty()) {
        char *end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        // Trailing characters are refused as well as values outside 1 to 65535, so "25x" is an
        // error and not port 25.
        if (*end || p <= 0 || p > 65535) return false;
        o->port = static_cast<int>(p);
    }
    return true;
}

// The TLS session's binding data goes to the client (unless --no-binding),
// so that a -PLUS mechanism can be chosen; the report names the TLS version
// and the binding type.
void hand_binding(const Wire &w, sasl_conn_t *conn, const Options &o, Report *rep) {
    rep->tls_version = w.tls_version();
    std::string type;
    const std::string data = o.binding ? w.binding(&type) : "";
    // The TLS version is already recorded at this point, so the report names it even when there is
    // no binding.
    if (data.empty()) return;
    sasl_channel_binding_t cb{type.c_str(), 0, static_cast<unsigned>(data.size()),
                              reinterpret_cast<const unsigned char *>(data.data())};
    // The type is reported only if the library accepted the data.
    if (sasl_setprop(conn, SASL_CHANNEL_BINDING, &cb) == SASL_OK) rep->binding = type;
}

// Greeting, capabilities and STARTTLS; then the exchange.
bool login(Wire &w, sasl_conn_t *conn, const Options &o, Report *rep) {
    std::string why;
    // With TLS from the first byte even the greeting is encrypted, so the handshake has to come
    // before any read.
    if (o.tls == Tls::kImplicit && !w.start_tls(o, &why)) {
        rep->detail = why;
        return false;
    }
    if (!o.imap) {
        int code = 0;
        std::vector<std::string> lines;
        if (!smtp_reply(w, &code, &lines) || code != 220) {
            rep->detail = "no SMTP greeting";
            return false;
        }
        bool starttls = false;
        if (!w.send("EHLO velkor-auth") || !smtp_reply(w, &code, &lines) || code != 250) {
            rep->detail = "the server refused EHLO";
            return false;
        }
        std::string offer = smtp_offer(lines, &starttls);
        if (o.tls == Tls::kStartTls) {
            if (!starttls) {
                rep->detail = "the server does not offer STARTTLS";
                return false;
            }
            // The handshake must follow the 220 line directly. Bytes already buffered behind it
            // came unencrypted, so they are treated as a refusal.
            if (!w.send("STARTTLS") || !smtp_reply(w, &code, &lines) || code != 220 ||
                !w.drained()) {
                rep->detail = "the server refused STARTTLS";
                return false;
            }
            if (!w.start_tls(o, &why)) {
                rep->detail = why;
                return false;
            }
            // What the server said before TLS was unprotected and may differ from what it offers
            // now, so the greeting is repeated and its offer replaces the first one.
            if (!w.send("EHLO velkor-auth") || !smtp_reply(w, &code, &lines) || code != 250) {
                rep->detail = "the server refused EHLO after STARTTLS";
                return false;
            }
            offer = smtp_offer(lines, &starttls);
        }
        // Mechanisms given with -m replace the offer instead of narrowing it, so one that the
        // server did not announce can be tried as well.
        if (!o.mech.empty()) offer = o.mech;
        if (offer.empty()) {
            rep->detail = "the server offers no AUTH mechanism";
            return false;
        }
        // Must come before run, which chooses the mechanism at its start; a binding handed over
        // later could not lead to a -PLUS choice.
        hand_binding(w, conn, o, rep);
        Exchange x(w, conn, false);
        // SMTP's AUTH command has room for an initial response, so it is sent at once; IMAP needs
        // the SASL-IR capability for that.
        bool ok = x.run(offer, true, rep);
        // A courtesy to the server: the outcome is already settled, and neither the sending nor
        // the reply is checked.
        w.send("QUIT");
        return ok;
    }
    std::string line;
    // Only an OK greeting is accepted. A PREAUTH greeting means that the session is already logged
    // in, which leaves no login to test.
    if (!w.read_line(&line) || line.rfind("* OK", 0) != 0) {
        rep->detail = "no IMAP greeting";
        return false;
    }
    // Sends CAPABILITY and reads until the line with its tag, keeping the untagged list on the
    // way. Tags must be two characters long, because the status is read at offset 3: "a1 OK done"
    // gives "OK".
    auto capabilities = [&](const char *tag, std::string *caps) {
        if (!w.send(std::string(tag) + " CAPABILITY")) return false;
        while (w.read_line(&line)) {
            // "* CAPABILITY " is 13 characters long, so what is kept starts at the first
            // capability word.
            if (upper(line).rfind("* CAPABILITY ", 0) == 0) *caps = line.substr(13);
            if (line.rfind(std::string(tag) + " ", 0) == 0) return upper(line.substr(3, 2)) == "OK";
        }
        return false;
    };
    std::string caps;
    if (!capabilities("a1", &caps)) {
        rep->detail = "the server refused CAPABILITY";
        return false;
    }
    bool starttls = false, sasl_ir = false;
    std::string offer = imap_offer(caps, &starttls, &sasl_ir);
    if (o.tls == Tls::kStartTls) {
        if (!starttls) {
            rep->detail = "the server does not offer STARTTLS";
            return false;
        }
        bool ok = w.send("a2 STARTTLS");
        // Passes over untagged lines until the reply tagged a2 arrives; ok turns false if the
        // stream ends first.
        while (ok && (ok = w.read_line(&line)) && line.rfind("a2 ", 0) != 0) {
        }
        if (!ok || upper(line.substr(3, 2)) != "OK" || !w.drained()) {
            rep->detail = "the server refused STARTTLS";
            return false;
        }
        if (!w.start_tls(o, &why)) {
            rep->detail = why;
            return false;
        }
        // The flags describe the list read before TLS and imap_offer does not clear them, so they
        // are reset before the new list is parsed.
        starttls = sasl_ir = false;
        if (!capabilities("a4", &caps)) {
            rep->detail = "the server refused CAPABILITY after STARTTLS";
            return false;
        }
        offer = imap_offer(caps, &starttls, &sasl_ir);
    }
    if (!o.mech.empty()) offer = o.mech;
    if (offer.empty()) {
        rep->detail = "the server offers no AUTH= mechanism";
        return false;
    }
    hand_binding(w, conn, o, rep);
    Exchange x(w, conn, true);
    // Without SASL-IR the command goes out alone, and the initial response waits for the server's
    // first continuation.
    bool ok = x.run(offer, sasl_ir, rep);
    w.send("a5 LOGOUT");
    return ok;
}

}  // namespace

int net_main(int argc, char **argv) {
    Options o;
    // argv[0] is the subcommand here, because main has moved the arguments along by one.
    o.imap = std::strcmp(argv[0], "imap") == 0;
    static const option kLong[] = {{"starttls", no_argument, nullptr, 'S'},
                                   {"tls", no_argument, nullptr, 'T'},
                                   {"ca", required_argument, nullptr, 'C'},
                                   {"insecure", no_argument, nullptr, 'I'},
                                   {"no-binding", no_argument, nullptr, 'B'},
                                   {"json", no_argument, nullptr, 'j'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    // Starts option parsing at the argument after the subcommand, whatever an earlier scan left in
    // optind.
    optind = 1;
    while ((c = getopt_long(argc, argv, "m:u:z:p:vj", kLong, nullptr)) != -1) {
        switch (c) {
            case 'S': o.tls = Tls::kStartTls; break;
            case 'T': o.tls = Tls::kImplicit; break;
            case 'C': o.ca = optarg; break;
            case 'I': o.insecure = true; break;
            case 'B': o.binding = false; break;
            // Repeated options add up: "-m PLAIN -m LOGIN" gives "PLAIN LOGIN", from which the
            // library chooses.
            case 'm': o.mech.append(o.mech.empty() ? "" : " ").append(optarg); break;
            case 'u': o.authid = optarg; break;
            case 'z': o.authzid = optarg; break;
            case 'p': o.password_file = optarg; break;
            case 'v': o.verbose = true; break;
            case 'j': o.json = true; break;
            default: usage(stderr); return 2;
        }
    }
    // Exactly one argument must remain after the options, the target; none or several is a usage
    // error.
    if (optind + 1 != argc || !parse_target(argv[optind], &o)) {
        usage(stderr);
        return 2;
    }
    // The default depends on the protocol and the TLS mode together, so it can be worked out only
    // after all options are read. IMAP uses 143 both for plain connections and for STARTTLS.
    if (o.port == 0)
        o.port = o.imap ? (o.tls == Tls::kImplicit ? 993 : 143)
                        : (o.tls == Tls::kImplicit   ? 465
                           : o.tls == Tls::kStartTls ? 587
                                                     : 25);
    if (o.authid.empty()) {
        const passwd *pw = getpwuid(getuid());
        if (pw && pw->pw_name) o.authid = pw->pw_name;
    }

    LogLines log;
    // Callbacks for the whole library; those for names and password belong to the single
    // connection and are passed to sasl_client_new.
    sasl_callback_t global_cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    int r = sasl_client_init(global_cbs);
    if (r != SASL_OK) {
        std::fprintf(stderr, "%s: the client side did not start: %s\n", kProgram,
                     sasl_errstring(r, nullptr, nullptr));
        return 1;
    }
    Answers answers;
    answers.opt = &o;
    // The callbacks below hold pointers to answers and its names, so both stay in this scope until
    // sasl_dispose has run.
    answers.names = {o.authid, o.authzid};
    sasl_callback_t cbs[] = {
        {SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&Names::callback), &answers.names},
        {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&Names::callback), &answers.names},
        {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&get_secret), &answers},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    Report rep;
    Wire w(o.verbose);
    std::string why;
    sasl_conn_t *conn = nullptr;
    const char *service = o.imap ? "imap" : "smtp";
    bool ok = false;
    // Each failure from here on only fills the report and falls through, so output and cleanup are
    // the same for every outcome.
    if (!w.connect_to(o.host, o.port, &why)) {
        rep.detail = why;
    } else if ((r = sasl_client_new(service, o.host.c_str(), nullptr, nullptr, cbs, 0, &conn)) !=
               SASL_OK) {
        rep.detail = std::string("cannot create the client connection: ") +
                     sasl_errstring(r, nullptr, nullptr);
    } else {
        ok = login(w, conn, o, &rep);
    }
    rep.ok = ok;
    // Prints one object on one line with every key present; stages that were not reached appear as
    // empty strings.
    if (o.json) {
        using json_out::text;
        std::printf(
            "{\"protocol\": %s, \"host\": %s, \"port\": %d, \"tls\": %s, \"channel_binding\": %s, "
            "\"mechanism\": %s, \"result\": %s, \"server_reply\": %s, \"detail\": %s}\n",
            text(service).c_str(), text(o.host).c_str(), o.port, text(rep.tls_version).c_str(),
            text(rep.binding).c_str(), text(rep.mech).c_str(),
            text(ok ? "accepted" : "refused").c_str(), text(rep.server_reply).c_str(),
            text(rep.detail).c_str());
    } else {
        std::printf("%s %s:%d: %s\n", service, o.host.c_str(), o.port,
                    ok ? "logged in" : "login failed");
        if (!rep.tls_version.empty())
            std::printf("  TLS: %s%s%s\n", rep.tls_version.c_str(),
                        rep.binding.empty() ? "" : ", channel binding ", rep.binding.c_str());
        // Mechanism, reply and detail can contain text chosen by the server, so they are escaped
        // before they reach the terminal.
        if (!rep.mech.empty()) std::printf("  mechanism: %s\n", tools::escaped(rep.mech).c_str());
        if (!rep.server_reply.empty())
            std::printf("  server: %s\n", tools::escaped(rep.server_reply).c_str());
        if (!rep.detail.empty()) std::printf("  detail: %s\n", tools::escaped(rep.detail).c_str());
    }
    // The connection goes before the library is shut down, while the callback data it refers to
    // still exists.
    sasl_dispose(&conn);
    sasl_done();
    return ok ? 0 : 1;
}

}  // namespace vauth
