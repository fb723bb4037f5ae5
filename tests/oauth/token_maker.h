/* SPDX-License-Identifier: MIT */
// token_maker.h -- signing keys made by libcrypto at test time and JSON Web
// Tokens signed with them: RS256, ES256 and HS256, the public halves as PEM
// and as a JWKS document.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <ctime>
#include <stdexcept>
#include <string>

namespace token_maker {

// Base64 with the URL alphabet and no '=' padding, as JWTs need. Bits gather in acc and leave six
// at a time from the top. The byte 'f' (0x66) gives 25, 'Z', and leaves two bits.
inline std::string b64url(const std::string &in) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += a[(acc >> bits) & 63];
        }
    }
    // Two or four bits can be left over, and they are shifted up to fill a last six-bit group. For
    // 'f' the remaining 10 becomes 100000, 32, so the result is "Zg". Empty input gives an empty
    // string.
    if (bits) out += a[(acc << (6 - bits)) & 63];
    return out;
}

inline long long now() { return static_cast<long long>(std::time(nullptr)); }

class Keys {
  public:
    Keys() {
        // The cast matters because the key size goes through a variadic call that reads a size_t.
        rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        hmac.resize(32);
        if (!rsa || !ec || RAND_bytes(reinterpret_cast<unsigned char *>(hmac.data()), 32) != 1)
            throw std::runtime_error("key generation failed");
    }
    ~Keys() {
        EVP_PKEY_free(rsa);
        EVP_PKEY_free(ec);
    }
    // The object owns both EVP_PKEY pointers, so a copy would free them twice.
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;

    // The signature of data for alg with these keys (raw r||s for ES256).
    std::string signature(const std::string &alg, const std::string &data,
                          const std::string &hmac_key = {}) const {
        if (alg == "HS256") {
            // An empty hmac_key selects the object's own key. Both operands are const lvalues
            // here, so k refers to the chosen string without a copy.
            const std::string &k = hmac_key.empty() ? hmac : hmac_key;
            unsigned char md[32];
            unsigned len = 0;
            HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()),
                 reinterpret_cast<const unsigned char *>(data.data()), data.size(), md, &len);
            return std::string(reinterpret_cast<char *>(md), len);
        }
        // Any name other than HS256 and ES256 gets an RSA signature with SHA-256, so an unknown
        // alg still yields a signature.
        EVP_PKEY *k = alg == "ES256" ? ec : rsa;
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        size_t len = 0;
        std::string sig;
        // The first EVP_DigestSign has no buffer and only reports the largest size. The second
        // signs and sets the real length, which can be shorter for ECDSA because its DER form
        // varies, hence the second resize.
        if (EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestSign(c, nullptr, &len, reinterpret_cast<const unsigned char *>(data.data()),
                           data.size()) == 1) {
            sig.resize(len);
            EVP_DigestSign(c, reinterpret_cast<unsigned char *>(sig.data()), &len,
                           reinterpret_cast<const unsigned char *>(data.data()), data.size());
            sig.resize(len);
        }
        EVP_MD_CTX_free(c);
        if (alg != "ES256") return sig;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(sig.data());
        // OpenSSL returns ECDSA signatures as DER, while JWS wants r and s as two fixed 32-byte
        // big-endian numbers. BN_bn2binpad adds leading zeros, so a short r cannot shift s away
        // from offset 32.
        ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        std::string raw(64, '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char *>(raw.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char *>(raw.data()) + 32, 32);
        ECDSA_SIG_free(s);
        return raw;
    }

    // header.payload.signature, signed as the header's alg says ("none": empty).
    std::string token(const std::string &header_json, const std::string &claims_json,
                      const std::string &alg, const std::string &hmac_key = {}) const {
        // The signature covers the encoded text with its dot, not the JSON itself.
        std::string signing = b64url(header_json) + "." + b64url(claims_json);
        // The trailing dot keeps the token at three parts, the last one empty.
        if (alg == "none") return signing + ".";
        return signing + "." + b64url(signature(alg, signing, hmac_key));
    }
    std::string token(const std::string &alg, const std::string &claims_json) const {
        // Here alg fills both the header and the choice of key. The longer overload takes them
        // separately and never parses header_json, so there the two can differ.
        return token("{\"alg\":\"" + alg + "\",\"typ\":\"JWT\"}", claims_json, alg);
    }

    // An HMAC-signed token without making key pairs.
    static std::string token_for(const std::string &alg, const std::string &claims_json,
                                 const std::string &hmac_key) {
        // alg only goes into the header; the MAC below is HMAC-SHA256 whatever it says. An empty
        // hmac_key is used as it is, unlike in signature().
        std::string signing = b64url("{\"alg\":\"" + alg + "\"}") + "." + b64url(claims_json);
        unsigned char md[32];
        unsigned len = 0;
        HMAC(EVP_sha256(), hmac_key.data(), static_cast<int>(hmac_key.size()),
             reinterpret_cast<const unsigned char *>(signing.data()), signing.size(), md, &len);
        return signing + "." + b64url(std::string(reinterpret_cast<char *>(md), len));
    }

    static std::string pem(EVP_PKEY *k) {
        BIO *b = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(b, k);
        char *data = nullptr;
        // data points into the BIO's own memory, so the text is copied out before BIO_free.
        long n = BIO_get_mem_data(b, &data);
        std::string out(data, static_cast<size_t>(n));
        BIO_free(b);
        return out;
    }

    std::string jwks() const {
        // Encodes one RSA number without leading zero bytes. EVP_PKEY_get_bn_param allocates the
        // BIGNUM because v starts null, so it is freed here. An exponent of 65537 is the bytes 01
        // 00 01 and becomes "AQAB".
        auto bn = [](EVP_PKEY *k, const char *name) {
            BIGNUM *v = nullptr;
            EVP_PKEY_get_bn_param(k, name, &v);
            std::string out(static_cast<size_t>(BN_num_bytes(v)), '\0');
            BN_bn2bin(v, reinterpret_cast<unsigned char *>(out.data()));
            BN_free(v);
            return b64url(out);
        };
        // An uncompressed P-256 point is one format byte, then 32 bytes of x and 32 of y: 65 in
        // all, with x at offset 1 and y at 33.
        unsigned char point[65];
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(ec, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
        std::string x(reinterpret_cast<char *>(point) + 1, 32),
            y(reinterpret_cast<char *>(point) + 33, 32);
        // The entries carry no "kid". The "oct" entry holds the HMAC key itself, since a symmetric
        // key has no public half.
        return "{\"keys\":[{\"kty\":\"RSA\",\"use\":\"sig\",\"n\":\"" +
               bn(rsa, OSSL_PKEY_PARAM_RSA_N) + "\",\"e\":\"" + bn(rsa, OSSL_PKEY_PARAM_RSA_E) +
               "\"},{\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\"" + b64url(x) + "\",\"y\":\"" +
               b64url(y) + "\"},{\"kty\":\"oct\",\"alg\":\"HS256\",\"k\":\"" + b64url(hmac) +
               "\"}]}";
    }

    EVP_PKEY *rsa = nullptr;
    EVP_PKEY *ec = nullptr;
    std::string hmac;
};

// One set of keys per test program: RSA key generation is slow.
inline Keys &shared_keys() {
    // Built on the first call and kept until the program exits. Callers get a mutable reference,
    // so a change to the keys reaches every later user.
    static Keys k;
    return k;
}

// Claims of a token for user that is valid for an hour from now.
inline std::string claims(const std::string &user, const std::string &extra = {}) {
    long long t = now();
    // extra goes in just before the closing brace, so it has to begin with a comma, as in
    // ,"scope":"mail". Neither it nor user is escaped. The clock is read once, which keeps exp
    // exactly 3600 after iat.
    return "{\"iss\":\"https://issuer.example\",\"aud\":\"imap.example\",\"sub\":\"" + user +
           "\",\"iat\":" + std::to_string(t) + ",\"exp\":" + std::to_string(t + 3600) + extra + "}";
}

}  // namespace token_maker
