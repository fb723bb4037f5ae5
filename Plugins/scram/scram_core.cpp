// SPDX-License-Identifier: MIT
// scram_core.cpp -- SCRAM message grammar, names, base64 and keys.  The
// Unicode part of SASLprep is prepare_unicode (scram_prep.cpp).
#include "scram_core.h"
#include "common/gs2.h"
#include "secrets/secrets.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

namespace scram {

namespace {

constexpr int kKindSha1 = 1;
constexpr int kKindSha256 = 2;
constexpr int kKindSha512 = 3;

// The result indexes md_, hmac_ and kNames in Crypto, so the three numbers must follow the order
// of kNames. A kind not listed lands on slot 1, the SHA-256 entry.
unsigned slot_of(const Hash &h) noexcept {
    switch (h.kind) {
        case kKindSha1: return 0;
        case kKindSha512: return 2;
        default: return 1;
    }
}

// The algorithms, fetched from libcrypto once per loaded plug-in rather
// than looked up again by every one-shot call: each hash's digest and an
// HMAC context with that digest chosen (a template every call duplicates,
// then keys).  Freed when the plug-in is unloaded or the process ends.
class Crypto {
  public:
    Crypto() noexcept {
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        bool ok = mac != nullptr;
        // The loop stops at the first failure. Slots it never reached keep their null
        // initialisers, which the free calls in the destructor accept.
        for (unsigned i = 0; ok && i < kSlots; ++i) {
            md_[i] = EVP_MD_fetch(nullptr, kNames[i], nullptr);
            hmac_[i] = EVP_MAC_CTX_new(mac);
            // A length of 0 makes libcrypto measure the string itself. The cast is needed because
            // the constructor takes a non-const pointer, though setting the parameter only reads
            // the name.
            OSSL_PARAM hp[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                                const_cast<char *>(kNames[i]), 0),
                               OSSL_PARAM_construct_end()};
            ok = md_[i] && hmac_[i] && EVP_MAC_CTX_set_params(hmac_[i], hp) == 1;
        }
        EVP_MAC_free(mac);  // the contexts hold their own references
        // One flag covers all three hashes: if any of them fails to load, md and new_hmac return
        // null for every hash, and the callers report failure.
        ok_ = ok;
    }
    ~Crypto() {
        for (unsigned i = 0; i < kSlots; ++i) {
            EVP_MD_free(md_[i]);
            EVP_MAC_CTX_free(hmac_[i]);
        }
    }
    Crypto(const Crypto &) = delete;
    Crypto &operator=(const Crypto &) = delete;

    // Null when libcrypto could not provide the algorithms.
    const EVP_MD *md(const Hash &h) const noexcept { return ok_ ? md_[slot_of(h)] : nullptr; }
    // The caller owns the duplicate and must free it, as Mac does. The template is never keyed, so
    // no key passes from one Mac to another through it.
    EVP_MAC_CTX *new_hmac(const Hash &h) const noexcept {
        return ok_ ? EVP_MAC_CTX_dup(hmac_[slot_of(h)]) : nullptr;
    }

  private:
    static constexpr unsigned kSlots = 3;
    EVP_MD *md_[kSlots] = {};
    EVP_MAC_CTX *hmac_[kSlots] = {};
    static constexpr const char *kNames[kSlots] = {"SHA1", "SHA256", "SHA512"};
    bool ok_ = false;
};

// Built on first use, after libcrypto has set itself up, so that it is torn
// down before libcrypto is at exit.
const Crypto &crypto() noexcept {
    // A local static is initialised exactly once, even when several threads make the first call
    // together.
    static const Crypto c;
    return c;
}

void wipe(void *p, unsigned n) noexcept { velkor::secure_wipe(p, n); }

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_printable(char c) noexcept {  // nonce characters: 0x21-0x7E without ","
    // Bytes from 0x80 up fail whichever way char is signed: they are negative and below 0x21, or
    // above 0x7e.
    return c >= 0x21 && c <= 0x7e && c != ',';
}
bool is_b64(char c) noexcept { return is_alpha(c) || is_digit(c) || c == '+' || c == '/'; }

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool valid_utf8(const unsigned char *s, unsigned n) noexcept {
    unsigned i = 0;
    while (i < n) {
        unsigned c = s[i];
        unsigned need;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below
            // 0x80. That is why the overlong test further down has no case for two-byte forms.
            need = 1, cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            need = 2, cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            need = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // n - i counts the lead byte too, so need + 1 bytes must remain. With two bytes left and
        // need 2, 2 <= 2 refuses the cut-off sequence before the loop reads past the end.
        if (n - i <= need) return false;
        // Each continuation byte adds six bits. E2 82 AC starts with cp 0x2, becomes 0x82, then
        // 0x20AC.
        for (unsigned k = 1; k <= need; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, and F4 90 80 80 to
        // 0x110000.
        if ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += need + 1;
    }
    return true;
}

// Reads "<name>=<value>" at p, the value running to the next "," or the end.
class Cursor {
  public:
    // The cursor copies nothing. Values it hands out point into msg, so the message must outlive
    // every Span taken from it.
    Cursor(const char *msg, unsigned len) noexcept : p_(msg), end_(msg + len) {}
    bool at_end() const noexcept { return p_ == end_; }
    const char *pos() const noexcept { return p_; }
    bool starts(char name) const noexcept {
        return end_ - p_ >= 2 && p_[0] == name && p_[1] == '=';
    }
    // "<name>=" then a non-empty value.
    bool attr(char name, Span *value) noexcept {
        // On failure neither the position nor *value changes, so a caller may try another name at
        // the same place. Only a comma ends a value, so "=" may occur inside it, as base64 padding
        // does. On success the cursor rests on that comma or at the end.
        if (!starts(name)) return false;
        const char *v = p_ + 2;
        const char *e = v;
        while (e != end_ && *e != ',') ++e;
        if (e == v) return false;
        value->p = v;
        value->n = static_cast<unsigned>(e - v);
        p_ = e;
        return true;
    }
    bool comma() noexcept {
        if (p_ == end_ || *p_ != ',') return false;
        ++p_;
        return true;
    }
    // Optional trailing extensions: *("," ALPHA "=" value).
    bool extensions() noexcept {
        while (!at_end()) {
            // ",x=1,y=2" passes, while a lone trailing comma fails here because nothing follows
            // it, and ",x=" fails in attr because its value is empty.
            if (!comma() || p_ == end_ || !is_alpha(*p_)) return false;
            Span ignored;
            if (!attr(*p_, &ignored)) return false;
        }
        return true;
    }

  private:
    const char *p_;
    const char *end_;
};

bool all_printable(Span s) noexcept {
    for (unsigned i = 0; i < s.n; ++i)
        if (!is_printable(s.p[i])) return false;
    return true;
}

// Returns the protocol error so that callers can refuse in one statement. Paths that run out of
// memory set the text themselves, since they must return SASL_NOMEM instead. The why pointer may
// be null.
int fail(Why *why, const char *text) noexcept {
    if (why) *why = text;
    return SASL_BADPROT;
}

int check_message(const char *msg, unsigned len, Why *why) noexcept {
    if (!msg || len == 0) return fail(why, "empty message");
    // The length is tested before the search for a NUL, so no more than kMaxMessage bytes are
    // scanned.
    if (len > kMaxMessage) return fail(why, "message too long");
    if (std::memchr(msg, '\0', len)) return fail(why, "message contains a NUL byte");
    return SASL_OK;
}

// HMAC with one hash, keyed anew for each message; one context serves all
// the HMACs of a step.
class Mac {
  public:
    // The context is null when the algorithms could not be loaded. init then returns false, and
    // the && chains in the callers stop before update or final touches it.
    explicit Mac(const Hash &h) noexcept : len_(h.len), ctx_(crypto().new_hmac(h)) {}
    ~Mac() { EVP_MAC_CTX_free(ctx_); }  // cleanses the keyed state
    Mac(const Mac &) = delete;
    Mac &operator=(const Mac &) = delete;

    bool operator()(const unsigned char *key, unsigned keylen, const void *data, unsigned datalen,
                    unsigned char *out) noexcept {
        // The key test matters because init treats a null key as "use the last key again". Without
        // it a missing key would silently produce an HMAC under an older one.
        return key && init(key, keylen) && update(data, datalen) && final(out);
    }
    // A new HMAC keyed with the key, or with the last key again when it is null.
    bool init(const unsigned char *key, unsigned keylen) noexcept {
        return ctx_ && EVP_MAC_init(ctx_, key, keylen, nullptr) == 1;
    }
    bool update(const void *data, unsigned len) noexcept {
        return EVP_MAC_update(ctx_, static_cast<const unsigned char *>(data), len) == 1;
    }
    bool final(unsigned char *out) noexcept {
        size_t outlen = 0;
        // len_ is both the room claimed in out and the exact size expected, so out must have at
        // least that many bytes.
        return EVP_MAC_final(ctx_, out, &outlen, len_) == 1 && outlen == len_;
    }
    // Another HMAC with the key of the last one.
    bool again(const void *data, unsigned len, unsigned char *out) noexcept {
        // data and out may be the same buffer, as in salted_password, because update has consumed
        // the input before final writes.
        return init(nullptr, 0) && update(data, len) && final(out);
    }

  private:
    unsigned len_;
    EVP_MAC_CTX *ctx_;
};

bool digest(const Hash &h, const unsigned char *data, unsigned len, unsigned char *out) noexcept {
    const EVP_MD *md = crypto().md(h);
    unsigned outlen = 0;
    // out must have room for the digest. A result whose size differs from h.len counts as a
    // failure, so callers can rely on h.len bytes.
    return md && EVP_Digest(data, len, out, &outlen, md, nullptr) == 1 && outlen == h.len;
}

}  // namespace

// The number is the digest size in bytes, and it must equal what libcrypto produces or Mac::final
// and digest fail. kMaxHashLen has to cover the largest, 64, because the key buffers below are
// sized by it.
const Hash kSha1 = {"SCRAM-SHA-1", "kelsaslsecretSCRAM-SHA-1", "*kelsaslsecretSCRAM-SHA-1", 20,
                    kKindSha1};
const Hash kSha256 = {"SCRAM-SHA-256", "kelsaslsecretSCRAM-SHA-256", "*kelsaslsecretSCRAM-SHA-256",
                      32, kKindSha256};
const Hash kSha512 = {"SCRAM-SHA-512", "kelsaslsecretSCRAM-SHA-512", "*kelsaslsecretSCRAM-SHA-512",
                      64, kKindSha512};

namespace {

// Printable ASCII (U+0020 to U+007E) comes through SASLprep unchanged: none
// of it is mapped, changed by normalisation, prohibited, right-to-left or
// unassigned.  Control characters are not in it; they take the whole
// preparation, which refuses them.
bool printable_ascii(const char *s, unsigned n) noexcept {
    for (unsigned i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// What both forms refuse before any preparation.
int check_prep_input(const char *in, unsigned len, Why *why) noexcept {
    // A null pointer is refused even with length 0, and is tested first because memchr needs a
    // valid pointer.
    if (!in || std::memchr(in, '\0', len)) return fail(why, "name or password contains a NUL byte");
    if (len > kMaxMessage) return fail(why, "name or password is too long");
    return SASL_OK;
}

// The whole preparation of input check_prep_input accepted.
int prepare(const char *in, unsigned len, bool stored, Buf &out, Why *why) noexcept {
    // Malformed UTF-8 is refused first, so prepare_unicode is handed well-formed text only.
    if (!valid_utf8(reinterpret_cast<const unsigned char *>(in), len))
        return fail(why, "name or password is not valid UTF-8");
    return prepare_unicode(in, len, stored, out, why);
}

}  // namespace

int saslprep(const char *in, unsigned len, bool stored, Buf &out, Why *why) noexcept {
    out.clear();
    int r = check_prep_input(in, len, why);
    if (r != SASL_OK) return r;
    // The shortcut gives the same bytes whether or not stored is set, so the flag is not
    // consulted. Empty input is sent the long way, which leaves its outcome to prepare_unicode.
    if (len > 0 && printable_ascii(in, len)) {
        if (out.append(in, len)) return SASL_OK;
        if (why) *why = "out of memory";
        return SASL_NOMEM;
    }
    return prepare(in, len, stored, out, why);
}

// Does the same checks as saslprep but without the ASCII shortcut, so plain ASCII goes through
// prepare_unicode as well.
int saslprep_full(const char *in, unsigned len, bool stored, Buf &out, Why *why) noexcept {
    out.clear();
    int r = check_prep_input(in, len, why);
    return r == SASL_OK ? prepare(in, len, stored, out, why) : r;
}

bool escape_name(Span name, Buf &out) noexcept {
    // The name is added after what out already holds, which build_client_first needs since it has
    // just written "n=". room therefore gets the total size, not just the size of the addition.
    unsigned len0 = out.size();
    char *p = out.room(len0 + gs2::escaped_size(name));
    if (!p) return false;
    out.set_size(len0 + gs2::escape(name, p + len0));
    return true;
}

int unescape_name(Span name, Buf &out, Why *why) noexcept {
    out.clear();
    int r = gs2::check_name(name, why);
    if (r != SASL_OK) return r;
    // An escape such as "=2C" is three characters for one, so the unescaped name fits in the
    // length of the escaped one.
    char *p = out.room(name.n);
    if (!p) {
        if (why) *why = "out of memory";
        return SASL_NOMEM;
    }
    out.set_size(gs2::unescape(name, p));
    return SASL_OK;
}

// ---- base64 ----

int b64_decode(const sasl_utils_t *utils, Span in, Buf &out, Why *why) noexcept {
    out.clear();
    // Padding is mandatory, and an empty value is an error, so an empty salt or key field in a
    // stored secret is refused here too.
    if (in.n == 0 || in.n % 4 != 0) return fail(why, "bad base64 length");
    for (unsigned i = 0; i < in.n; ++i) {
        char c = in.p[i];
        if (is_b64(c)) continue;
        // "=" may be the last character, or the last but one if another follows. "QQ==" passes,
        // while "Q===" fails at index 1 and "QQ=A" at index 2.
        bool pad_ok = c == '=' && (i == in.n - 1 || (i == in.n - 2 && in.p[in.n - 1] == '='));
        if (!pad_ok) return fail(why, "bad base64 character");
    }
    // Four characters give at most three bytes. Padding makes the true size smaller: "QUI=" has
    // max 3 but decodes to 2 bytes, so the size is taken from n.
    unsigned max = in.n / 4 * 3;
    char *p = out.room(max);
    if (!p) {
        if (why) *why = "out of memory";
        return SASL_NOMEM;
    }
    unsigned n = 0;
    // The limit passed is one more than was asked of room, so this call depends on Buf providing a
    // spare byte past max. A result that used it for data is refused.
    if (utils->decode64(in.p, in.n, p, max + 1, &n) != SASL_OK || n > max)
        return fail(why, "bad base64");
    out.set_size(n);
    return SASL_OK;
}

// ---- messages ----

bool parse_count(Span s, unsigned *out) noexcept {
    // The leading-zero test also refuses "0" itself, so a parsed count is at least 1. Ten digits
    // at most keeps v far below overflow in the loop.
    if (s.n == 0 || s.n > 10 || s.p[0] == '0') return false;
    unsigned long long v = 0;
    for (unsigned i = 0; i < s.n; ++i) {
        if (!is_digit(s.p[i])) return false;
        v = v * 10 + static_cast<unsigned>(s.p[i] - '0');
    }
    // Ten digits can still exceed the range: 2147483647 is accepted and 2147483648 refused. *out
    // is written only after this test.
    if (v > INT_MAX) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

int parse_client_first(const char *msg, unsigned len, ClientFirst *out, Why *why) noexcept {
    // Every Span in the result points into msg. The user name is left in its escaped form, which
    // unescape_name undoes.
    int r = check_message(msg, len, why);
    if (r != SASL_OK) return r;
    *out = ClientFirst{};
    gs2::Header gh;
    r = gs2::parse_header(msg, len, &gh, why);
    if (r != SASL_OK) return r;
    out->cbflag = gh.flag;
    out->cbname = gh.binding;
    out->has_authzid = gh.has_authzid;
    out->authzid = gh.authzid;
    // The header length includes its closing comma, so the cursor starts on the first attribute.
    // For "n,,n=user,r=abc" the header is "n,," and the bare part "n=user,r=abc".
    Cursor h(msg + gh.len, len - gh.len);
    out->gs2_header = {msg, gh.len};
    // The bare part runs to the end of the message, extensions included, because the
    // authentication message must contain it exactly as it was sent.
    out->bare = {h.pos(), static_cast<unsigned>(msg + len - h.pos())};
    // Tested before "n=" only so that the caller gets the specific reason; attr('n') would refuse
    // it as well.
    if (h.starts('m')) return fail(why, "mandatory extension not supported");
    if (!h.attr('n', &out->user)) return fail(why, "missing user name (n=)");
    if (!h.comma() || !h.attr('r', &out->nonce)) return fail(why, "missing client nonce (r=)");
    if (!all_printable(out->nonce)) return fail(why, "bad character in the client nonce");
    if (!h.extensions()) return fail(why, "malformed attribute after the client nonce");
    return SASL_OK;
}

int parse_server_first(const char *msg, unsigned len, ServerFirst *out, Why *why) noexcept {
    int r = check_message(msg, len, why);
    if (r != SASL_OK) return r;
    *out = ServerFirst{};
    Cursor c(msg, len);
    if (c.starts('m')) return fail(why, "mandatory extension not supported");
    // This is the combined nonce. Whether it starts with the client's own part is not compared
    // here. The salt likewise stays in base64.
    if (!c.attr('r', &out->nonce)) return fail(why, "missing nonce (r=)");
    if (!all_printable(out->nonce)) return fail(why, "bad character in the nonce");
    if (!c.comma() || !c.attr('s', &out->salt_b64)) return fail(why, "missing salt (s=)");
    Span count;
    if (!c.comma() || !c.attr('i', &count)) return fail(why, "missing iteration count (i=)");
    if (!parse_count(count, &out->iterations)) return fail(why, "bad iteration count");
    if (!c.extensions()) return fail(why, "malformed attribute after the iteration count");
    return SASL_OK;
}

int parse_client_final(const char *msg, unsigned len, ClientFinal *out, Why *why) noexcept {
    int r = check_message(msg, len, why);
    if (r != SASL_OK) return r;
    *out = ClientFinal{};
    Cursor c(msg, len);
    if (!c.attr('c', &out->cbind_b64)) return fail(why, "missing channel binding (c=)");
    if (!c.comma() || !c.attr('r', &out->nonce)) return fail(why, "missing nonce (r=)");
    for (;;) {
        if (c.at_end()) return fail(why, "missing proof (p=)");
        // The comma's position is kept because the text before it is what the proof covers. In
        // "c=biws,r=abc,p=xyz" it is at index 12, so without_proof is the 12 bytes "c=biws,r=abc".
        const char *comma = c.pos();
        if (!c.comma()) return fail(why, "malformed client final message");
        if (c.starts('p')) {
            out->without_proof = {msg, static_cast<unsigned>(comma - msg)};
            if (!c.attr('p', &out->proof_b64)) return fail(why, "empty proof");
            // The proof has to come last; anything after it would lie outside the text that it
            // covers.
            if (!c.at_end()) return fail(why, "attribute after the proof");
            return SASL_OK;
        }
        Span ignored;
        // The at_end test must precede reading *c.pos(). Each pass consumes a comma and an
        // attribute, so the loop always reaches the proof, an error or the end.
        if (c.at_end() || !is_alpha(*c.pos()) || !c.attr(*c.pos(), &ignored))
            return fail(why, "malformed attribute in the client final message");
    }
}

int parse_server_final(const char *msg, unsigned len, ServerFinal *out, Why *why) noexcept {
    int r = check_message(msg, len, why);
    if (r != SASL_OK) return r;
    *out = ServerFinal{};
    Cursor c(msg, len);
    // A failed attr leaves the cursor in place, so "v" is tried from the same position. is_error
    // tells whether value is an error text or a base64 signature.
    if (c.attr('e', &out->value)) {
        out->is_error = true;
    } else if (!c.attr('v', &out->value)) {
        return fail(why, "missing server signature (v=)");
    }
    if (!c.extensions()) return fail(why, "malformed attribute in the server final message");
    return SASL_OK;
}

bool build_client_first(Span authzid, Span user, Span nonce, Buf &out, unsigned *bare_offset,
                        char cbflag, Span cbname) noexcept {
    out.clear();
    // Any flag other than "p" or "y" is written as "n".
    char flag = cbflag == 'p' || cbflag == 'y' ? cbflag : 'n';
    char *p = out.room(gs2::header_size(flag, cbname, authzid));
    if (!p) return false;
    out.set_size(gs2::write_header(flag, cbname, authzid, p));
    // Lets the caller cut the bare message out of the buffer for build_auth_message. If a later
    // append fails, out is left holding a partial message.
    if (bare_offset) *bare_offset = out.size();
    return out.append("n=") && escape_name(user, out) && out.append(",r=") && out.append(nonce);
}

bool build_server_first(Span client_nonce, Span server_nonce, const void *salt, unsigned saltlen,
                        unsigned iterations, Buf &out) noexcept {
    out.clear();
    // The two nonces are joined with no separator: "abc" and "xyz" give "r=abcxyz". The client has
    // to send that whole value back.
    return out.append("r=") && out.append(client_nonce) && out.append(server_nonce) &&
           out.append(",s=") && out.append_b64(salt, saltlen) && out.append(",i=") &&
           out.append_uint(iterations);
}

bool build_client_final_without_proof(Span gs2_header, Span nonce, Buf &out, Span cbdata) noexcept {
    out.clear();
    Buf cbind(out.utils());
    // Header and binding data are joined before encoding, since encoding them apart could leave
    // padding in the middle. The header "n,," with no data gives "c=biws".
    return cbind.append(gs2_header) && cbind.append(cbdata) && out.append("c=") &&
           out.append_b64(cbind.data(), cbind.size()) && out.append(",r=") && out.append(nonce);
}

bool channel_binding_matches(Span cbind, Span gs2_header, Span cbdata) noexcept {
    // The second test catches a sum that wrapped around: with 32-bit lengths, 10 + 4294967291
    // gives 5, which is less than 10. It keeps the comparisons below inside cbind.
    if (cbind.n != gs2_header.n + cbdata.n || cbind.n < gs2_header.n) return false;
    bool header = same_bytes(cbind.p, gs2_header.p, gs2_header.n);
    bool data = cbdata.n == 0 || same_bytes(cbind.p + gs2_header.n, cbdata.p, cbdata.n);
    // Both parts are compared before the results are combined, so a wrong header does not skip the
    // check of the data.
    return header & data;
}

bool build_auth_message(Span client_first_bare, Span server_first, Span without_proof,
                        Buf &out) noexcept {
    out.clear();
    // Both sides must feed in the same bytes, so these should be the messages as sent or received,
    // not rebuilt from parsed fields.
    return out.append(client_first_bare) && out.append_char(',') && out.append(server_first) &&
           out.append_char(',') && out.append(without_proof);
}

bool append_proof(const unsigned char *proof, unsigned len, Buf &out) noexcept {
    // Extends the message from build_client_final_without_proof instead of clearing it. The
    // authentication message has to be built before this, as it covers the text without the proof.
    return out.append(",p=") && out.append_b64(proof, len);
}

bool build_server_final(const unsigned char *signature, unsigned len, Buf &out) noexcept {
    out.clear();
    return out.append("v=") && out.append_b64(signature, len);
}

bool make_nonce(const sasl_utils_t *utils, Buf &out) noexcept {
    unsigned char raw[kNonceBytes];
    utils->rand(utils->rpool, reinterpret_cast<char *>(raw), sizeof raw);
    out.clear();
    // Base64 contains no comma and only printable characters, so the nonce passes all_printable in
    // the parsers.
    bool ok = out.append_b64(raw, sizeof raw);
    wipe(raw, sizeof raw);
    return ok;
}

// ---- keys ----

void Keys::wipe() noexcept { velkor::secure_wipe(this, sizeof *this); }
// This clears only the object's own bytes. A member that pointed to data elsewhere would need its
// own wiping.
void Secret::wipe() noexcept { velkor::secure_wipe(this, sizeof *this); }

bool same_bytes(const void *a, const void *b, unsigned n) noexcept {
    return velkor::secure_equal(a, b, n);
}

// Hi(): PBKDF2 with one block of output, U1 = HMAC(password, salt + INT(1)),
// Ui = HMAC(password, Ui-1), their XOR the result.  The password is keyed
// once; each further HMAC starts again from that keyed state.
bool salted_password(const Hash &h, const char *password, unsigned passlen,
                     const unsigned char *salt, unsigned saltlen, unsigned iterations,
                     unsigned char *out) noexcept {
    // Zero iterations must be refused because the code below would otherwise return U1, the same
    // result as for one.
    if (iterations == 0 || iterations > INT_MAX || passlen > INT_MAX || saltlen > INT_MAX)
        return false;
    static const unsigned char empty = 0;  // a key of no bytes is still not a null pointer
    static const unsigned char block_one[4] = {0, 0, 0, 1};
    const auto *key = password ? reinterpret_cast<const unsigned char *>(password) : &empty;
    Mac mac(h);
    unsigned char u[kMaxHashLen];
    bool ok = mac.init(key, passlen) && mac.update(salt ? salt : &empty, saltlen) &&
              mac.update(block_one, sizeof block_one) && mac.final(u);
    if (ok) std::memcpy(out, u, h.len);
    // U1 is already in out, so counting starts at 1: one iteration skips the loop, and three give
    // U1 ^ U2 ^ U3.
    for (unsigned i = 1; ok && i < iterations; ++i) {
        ok = mac.again(u, h.len, u);
        // This also runs on the pass where the HMAC failed, but the loop then ends and out is
        // wiped below.
        for (unsigned k = 0; k < h.len; ++k) out[k] ^= u[k];
    }
    wipe(u, sizeof u);
    if (!ok) wipe(out, h.len);
    return ok;
}

bool client_key(const Hash &h, const unsigned char *salted, unsigned char *out) noexcept {
    // The label is 10 bytes, without its terminating NUL; counting that byte would change the key.
    return Mac(h)(salted, h.len, "Client Key", 10, out);
}

namespace {

// StoredKey and ServerKey; ClientKey into ck.  Both HMACs are keyed with the
// salted password, so the second reuses the first's key.
bool keys_of(const Hash &h, Mac &mac, const unsigned char *salted, unsigned char *ck,
             Keys *out) noexcept {
    // The order matters: again reuses the key set by the call before it. The caller must wipe ck,
    // and on failure out may be partly filled.
    return mac(salted, h.len, "Client Key", 10, ck) && mac.again("Server Key", 10, out->server) &&
           digest(h, ck, h.len, out->stored);
}

}  // namespace

bool keys_from_salted(const Hash &h, const unsigned char *salted, Keys *out) noexcept {
    Mac mac(h);
    unsigned char ck[kMaxHashLen];
    bool ok = keys_of(h, mac, salted, ck, out);
    // ClientKey is what a proof is made from, so it does not outlive this call; Keys keeps only
    // its hash.
    wipe(ck, sizeof ck);
    return ok;
}

bool derive_keys(const Hash &h, const char *password, unsigned passlen, const unsigned char *salt,
                 unsigned saltlen, unsigned iterations, Keys *out) noexcept {
    unsigned char salted[kMaxHashLen];
    // The password is used as given, so any saslprep must already have been done, and in the same
    // way each time, or the keys will differ.
    bool ok = salted_password(h, password, passlen, salt, saltlen, iterations, salted) &&
              keys_from_salted(h, salted, out);
    wipe(salted, sizeof salted);
    return ok;
}

bool client_proof(const Hash &h, const unsigned char *salted, Span auth_message,
                  unsigned char *proof, unsigned char *server_signature) noexcept {
    Mac mac(h);
    Keys keys;
    unsigned char ck[kMaxHashLen], sig[kMaxHashLen];
    bool ok = keys_of(h, mac, salted, ck, &keys) &&
              mac(keys.stored, h.len, auth_message.p, auth_message.n, sig) &&
              mac(keys.server, h.len, auth_message.p, auth_message.n, server_signature);
    // proof is written only when every step succeeded. The signature is what the client expects
    // the server to return in "v=".
    if (ok)
        for (unsigned i = 0; i < h.len; ++i) proof[i] = ck[i] ^ sig[i];
    keys.wipe();
    wipe(ck, sizeof ck);
    wipe(sig, sizeof sig);
    return ok;
}

bool verify_proof(const Hash &h, const Keys &keys, Span auth_message, const unsigned char *proof,
                  unsigned prooflen, unsigned char *server_signature) noexcept {
    // The length must be checked first, because the loop below reads h.len bytes of proof.
    if (prooflen != h.len) return false;
    unsigned char sig[kMaxHashLen], ck[kMaxHashLen], stored[kMaxHashLen];
    Mac mac(h);
    bool ok = mac(keys.stored, h.len, auth_message.p, auth_message.n, sig);
    if (ok) {
        // XOR with the same signature undoes the client's step: a key byte 0x5A and signature byte
        // 0x3C gave proof byte 0x66, and 0x66 ^ 0x3C is 0x5A again.
        for (unsigned i = 0; i < h.len; ++i) ck[i] = proof[i] ^ sig[i];
        // The recovered key is hashed because only StoredKey is kept. The server signature is
        // computed only after the match, so a wrong proof leaves server_signature unwritten.
        ok = digest(h, ck, h.len, stored) && same_bytes(stored, keys.stored, h.len) &&
             mac(keys.server, h.len, auth_message.p, auth_message.n, server_signature);
    }
    wipe(sig, sizeof sig);
    wipe(ck, sizeof ck);
    wipe(stored, sizeof stored);
    return ok;
}

// ---- stored secret ----

bool format_secret(const Hash &h, unsigned iterations, const unsigned char *salt, unsigned saltlen,
                   const Keys &keys, Buf &out) noexcept {
    out.clear();
    // The layout is count:salt$StoredKey:ServerKey. Neither ":" nor "$" occurs in base64 or
    // digits, so parse_secret can split at the first one it meets.
    return out.append_uint(iterations) && out.append_char(':') && out.append_b64(salt, saltlen) &&
           out.append_char('$') && out.append_b64(keys.stored, h.len) && out.append_char(':') &&
           out.append_b64(keys.server, h.len);
}

int parse_secret(const sasl_utils_t *utils, const Hash &h, const char *text, unsigned len,
                 Secret *out, Why *why) noexcept {
    if (!text || len == 0 || len > kMaxMessage || std::memchr(text, '\0', len))
        return fail(why, "stored secret is malformed");
    const char *end = text + len;
    // Each search starts from the separator found before it, and a miss passes null along, so
    // testing colon2 alone covers all three.
    const char *colon1 = static_cast<const char *>(std::memchr(text, ':', len));
    const char *dollar =
        colon1 ? static_cast<const char *>(std::memchr(colon1, '$', end - colon1)) : nullptr;
    const char *colon2 =
        dollar ? static_cast<const char *>(std::memchr(dollar, ':', end - dollar)) : nullptr;
    if (!colon2) return fail(why, "stored secret is malformed");
    Span iter{text, static_cast<unsigned>(colon1 - text)};
    // The 1 leaves out the separator itself. In "4096:QUI=$..." the colon is at 4 and the dollar
    // at 9, giving 9 - 4 - 1 = 4 characters of salt.
    Span salt{colon1 + 1, static_cast<unsigned>(dollar - colon1 - 1)};
    Span stored{dollar + 1, static_cast<unsigned>(colon2 - dollar - 1)};
    Span server{colon2 + 1, static_cast<unsigned>(end - colon2 - 1)};
    // Fields are stored as they are accepted, so after an error *out may be partly filled and must
    // not be used.
    if (!parse_count(iter, &out->iterations)) return fail(why, "stored secret has a bad count");
    Buf tmp(utils);
    int r = b64_decode(utils, salt, tmp, why);
    if (r != SASL_OK) return r;
    // The limit has to be checked before the copy, which writes into the space for kMaxSaltBytes.
    if (tmp.size() > kMaxSaltBytes) return fail(why, "stored secret has an oversized salt");
    std::memcpy(out->salt, tmp.data(), tmp.size());
    out->saltlen = tmp.size();
    r = b64_decode(utils, stored, tmp, why);
    if (r != SASL_OK) return r;
    // This also catches a secret made for a hash of another size: a 32-byte key is refused where
    // SHA-512 needs 64.
    if (tmp.size() != h.len) return fail(why, "stored secret has a bad StoredKey");
    std::memcpy(out->keys.stored, tmp.data(), h.len);
    r = b64_decode(utils, server, tmp, why);
    if (r != SASL_OK) return r;
    if (tmp.size() != h.len) return fail(why, "stored secret has a bad ServerKey");
    std::memcpy(out->keys.server, tmp.data(), h.len);
    return SASL_OK;
}

}  // namespace scram
