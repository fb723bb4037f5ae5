// SPDX-License-Identifier: MIT
// SCRAM: the RFC example exchanges through the message and key routines,
// their parsers on bad input, and both mechanisms end to end through the
// public calls with the built plug-in, the sasldb store and a GDBM file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stringprep.h>
#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "internal/conn.h"
#include "internal/server.h"
#include "sasldb/sasldb.h"
#include "scram/scram_core.h"
#include "support/support.h"

using namespace velkor_test;
using scram::Buf;
using scram::Span;
using velkor_test::FailingAllocator;

namespace {

// ---- the routines on their own ----

void *t_malloc(size_t n) { return std::malloc(n); }
// Counterpart of t_malloc: core_utils() installs the two together, so whatever a routine takes
// through u.malloc and gives back through u.free stays on the C heap. Replace either one and the
// other has to follow.
void t_free(void *p) { std::free(p); }

// Just what the routines use: the hooks, base64 and buffer wiping.
sasl_utils_t core_utils() {
    // Value-initialised, so a hook not assigned below stays null. A core routine that starts to
    // use another hook would call through a null pointer in these tests until the hook is added
    // here.
    sasl_utils_t u{};
    u.malloc = t_malloc;
    u.free = t_free;
    u.encode64 = sasl_encode64;
    u.decode64 = sasl_decode64;
    u.erasebuffer = sasl_erasebuffer;
    u.utf8verify = sasl_utf8verify;
    // Returned by value. Callers keep the copy in a local or fixture member declared ahead of the
    // Bufs that get its address, so it is destroyed after them.
    return u;
}

// Borrows the string's bytes without copying, and by length, so embedded NULs stay in. The string
// must outlive the Span: in a call such as sp("a,b=c,") the temporary lasts just until that full
// expression ends, which is enough for an argument but not for a Span kept in a variable.
Span sp(const std::string &s) { return {s.data(), static_cast<unsigned>(s.size())}; }
// Copies by length, so the result may hold NULs and no longer depends on the Buf.
std::string str(const Buf &b) { return std::string(b.data(), b.size()); }
// Copies the n bytes at p, which frees the result from the message the Span points into. Needed
// where that message is overwritten before the text is used, as with a nonce read from a
// connection's output.
std::string str(Span s) { return std::string(s.p, s.n); }
// Turns a raw digest into a string that can be compared whole and passed to to_hex. The caller
// gives n, usually h.len: digests may contain zero bytes, and the arrays are kMaxHashLen long with
// just the first h.len bytes meaningful.
std::string bytes(const unsigned char *p, unsigned n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

// One parameter of ScramVectors: a table of example exchanges and the hash they use. The hash is
// held by address, and the test names at the instantiation are chosen by comparing that address.
struct VectorFile {
    const char *file;
    const scram::Hash *hash;
};
// Test names show the case name, not the bytes of the record.
void PrintTo(const VectorFile &c, std::ostream *os) { *os << c.file; }

// googletest builds a new fixture for each parameter and destroys it after the body has returned,
// so the hooks in u outlive the Bufs the body creates.
class ScramVectors : public ::testing::TestWithParam<VectorFile> {
  protected:
    sasl_utils_t u = core_utils();
};

// Plays both sides with the core routines alone. A message built by one side is handed to the
// other side's parser and also compared with the table, so a builder and a parser that share a
// mistake still fail. The order follows the protocol: later steps reuse spans and keys from
// earlier ones.
TEST_P(ScramVectors, ExampleExchangeReproducedByteForByte) {
    const scram::Hash &h = *GetParam().hash;
    auto rows = read_tsv(GetParam().file);
    // Without this a table that yields no rows would let the test pass with nothing compared.
    ASSERT_FALSE(rows.empty());
    for (const auto &row : rows) {
        auto col = [&](const char *name) { return tsv_get(row, name); };
        SCOPED_TRACE(col("source"));
        const unsigned iterations = static_cast<unsigned>(std::stoul(col("iterations")));

        // Client: first message from the user name and the client nonce.
        Buf first(&u);
        // Receives the position where the GS2 header ends and the bare message begins. With the
        // header "n,," expected below it is 3, so gs2 covers bytes 0 to 2 and bare starts at "n=".
        unsigned bare_offset = 0;
        ASSERT_TRUE(scram::build_client_first({}, sp(col("user")), sp(col("client_nonce")), first,
                                              &bare_offset));
        EXPECT_EQ(str(first), col("client_first_message"));
        // Both spans point into first's storage, so first must not grow or be rewritten while they
        // are in use; the last use is in the authentication message further down.
        Span gs2{first.data(), bare_offset};
        Span bare{first.data() + bare_offset, first.size() - bare_offset};

        // Server: parse it, answer with the server nonce, salt and count.
        scram::ClientFirst cf;
        scram::Why why = nullptr;
        // The parsed fields are Spans rather than copies. cf.bare and cf.nonce are used again when
        // the server builds its messages, so first has to stay unchanged until then.
        ASSERT_EQ(scram::parse_client_first(first.data(), first.size(), &cf, &why), SASL_OK) << why;
        EXPECT_EQ(cf.cbflag, 'n');
        EXPECT_FALSE(cf.has_authzid);
        EXPECT_EQ(str(cf.gs2_header), "n,,");
        EXPECT_EQ(str(cf.user), col("user"));
        EXPECT_EQ(str(cf.nonce), col("client_nonce"));
        EXPECT_EQ(str(cf.bare), str(bare));
        Buf salt(&u);
        // The decoded salt is checked against the hex column before it is used. build_server_first
        // then encodes the same bytes again, and that text is compared as part of the whole
        // message, so both directions of the base64 code are covered.
        ASSERT_EQ(scram::b64_decode(&u, sp(col("salt_b64")), salt, &why), SASL_OK);
        EXPECT_EQ(to_hex(str(salt)), col("salt_hex"));
        Buf server_first(&u);
        // The nonce sent back is the client's followed by the server's suffix; the parse below
        // confirms that the two parts arrive joined with nothing between them.
        ASSERT_TRUE(scram::build_server_first(cf.nonce, sp(col("server_nonce_suffix")), salt.data(),
                                              salt.size(), iterations, server_first));
        EXPECT_EQ(str(server_first), col("server_first_message"));

        // Client: parse the server's answer, derive the keys, prove.
        scram::ServerFirst sf;
        ASSERT_EQ(scram::parse_server_first(server_first.data(), server_first.size(), &sf, &why),
                  SASL_OK);
        EXPECT_EQ(str(sf.nonce), col("client_nonce") + col("server_nonce_suffix"));
        EXPECT_EQ(str(sf.salt_b64), col("salt_b64"));
        EXPECT_EQ(sf.iterations, iterations);
        const std::string password = col("password");
        const auto *salt_bytes = reinterpret_cast<const unsigned char *>(salt.data());
        // Sized for the longest hash so that one body serves all parameters. The routines fill
        // h.len bytes, 20 for SHA-1 and 32 for SHA-256, and the comparisons stop there.
        unsigned char salted[scram::kMaxHashLen], ck[scram::kMaxHashLen];
        // First link of the key chain: password, salt and count give the salted password, which
        // gives the client key and then the stored and server keys. Each link is compared on its
        // own, so a failure shows where the chain first goes wrong.
        ASSERT_TRUE(scram::salted_password(h, password.data(), password.size(), salt_bytes,
                                           salt.size(), sf.iterations, salted));
        EXPECT_EQ(to_hex(bytes(salted, h.len)), col("salted_password_hex"));
        ASSERT_TRUE(scram::client_key(h, salted, ck));
        EXPECT_EQ(to_hex(bytes(ck, h.len)), col("client_key_hex"));
        scram::Keys keys;
        ASSERT_TRUE(scram::keys_from_salted(h, salted, &keys));
        EXPECT_EQ(to_hex(bytes(keys.stored, h.len)), col("stored_key_hex"));
        EXPECT_EQ(to_hex(bytes(keys.server, h.len)), col("server_key_hex"));

        Buf final_msg(&u), auth_message(&u);
        // The proof covers the final message as it stands without the proof. The order is
        // therefore fixed: build this part, make the authentication message from it, compute the
        // proof, then append it. Appending earlier would make the proof cover itself.
        ASSERT_TRUE(scram::build_client_final_without_proof(gs2, sf.nonce, final_msg));
        ASSERT_TRUE(
            scram::build_auth_message(bare, server_first.span(), final_msg.span(), auth_message));
        EXPECT_EQ(str(auth_message), col("auth_message"));
        unsigned char proof[scram::kMaxHashLen], expected_sig[scram::kMaxHashLen];
        // Gives two results: the proof to send, and the signature the server is expected to
        // return. The second is kept and compared with the one the server side computes.
        ASSERT_TRUE(scram::client_proof(h, salted, auth_message.span(), proof, expected_sig));
        ASSERT_TRUE(scram::append_proof(proof, h.len, final_msg));
        EXPECT_EQ(str(final_msg), col("client_final_message"));

        // Server: parse the final message, check the proof with stored keys only.
        scram::ClientFinal fin;
        ASSERT_EQ(scram::parse_client_final(final_msg.data(), final_msg.size(), &fin, &why),
                  SASL_OK);
        // The c= value repeats the GS2 header of the first message in base64. Since the header
        // passed to build_client_final_without_proof was gs2, this text belongs to "n,,".
        EXPECT_EQ(str(fin.cbind_b64), "biws");
        EXPECT_EQ(str(fin.nonce), str(sf.nonce));
        EXPECT_EQ(str(fin.proof_b64), col("client_proof_b64"));
        Buf client_proof(&u);
        ASSERT_EQ(scram::b64_decode(&u, fin.proof_b64, client_proof, &why), SASL_OK);
        scram::Keys server_keys;
        // Derives the keys from the password in one call, independently of the client's path
        // through salted_password and keys_from_salted. The stored keys of both paths must agree,
        // or the proof check below would test two different records.
        ASSERT_TRUE(scram::derive_keys(h, password.data(), password.size(), salt_bytes, salt.size(),
                                       iterations, &server_keys));
        EXPECT_EQ(bytes(server_keys.stored, h.len), bytes(keys.stored, h.len));
        unsigned char sig[scram::kMaxHashLen];
        Buf am(&u);
        // Built from what the server received, not from the client's variables. without_proof must
        // end just before ",p=": one byte more or less gives another authentication message and
        // the proof no longer verifies.
        ASSERT_TRUE(scram::build_auth_message(cf.bare, server_first.span(), fin.without_proof, am));
        const auto *proof_bytes = reinterpret_cast<const unsigned char *>(client_proof.data());
        // Needs the stored and server keys but not the password. By the SCRAM definition the proof
        // is the client key XOR an HMAC under the stored key, so the server undoes the XOR, hashes
        // the result and compares it with the stored key. On success sig receives the server's
        // signature.
        ASSERT_TRUE(
            scram::verify_proof(h, server_keys, am.span(), proof_bytes, client_proof.size(), sig));
        Buf server_final(&u);
        ASSERT_TRUE(scram::build_server_final(sig, h.len, server_final));
        EXPECT_EQ(str(server_final), col("server_final_message"));
        // Compared here, ahead of the refusals below, because those calls are handed sig as their
        // output too and its contents are not to be relied on after them.
        EXPECT_EQ(bytes(sig, h.len), bytes(expected_sig, h.len));

        // Every single flipped bit of the proof is refused; so is a short proof.
        for (unsigned i = 0; i < h.len * 8; ++i) {
            // A fresh copy on each turn keeps exactly one bit wrong at a time; flipping in place
            // would pile up the changes.
            std::string bad(client_proof.data(), client_proof.size());
            // Bit i sits in byte i / 8 at position i % 8: i = 13 flips bit 5 of byte 1. For SHA-1
            // the loop makes 20 * 8 = 160 turns.
            bad[i / 8] = static_cast<char>(bad[i / 8] ^ (1 << (i % 8)));
            EXPECT_FALSE(scram::verify_proof(h, server_keys, am.span(),
                                             reinterpret_cast<const unsigned char *>(bad.data()),
                                             h.len, sig))
                << "bit " << i;
        }
        // The bytes are the right ones and just the length is one short, 19 instead of 20 for
        // SHA-1, so a comparison limited to the length supplied would wrongly accept it.
        EXPECT_FALSE(scram::verify_proof(h, server_keys, am.span(), proof_bytes, h.len - 1, sig));

        // Client: the server's signature parses back to the expected one.
        scram::ServerFinal sfin;
        ASSERT_EQ(scram::parse_server_final(server_final.data(), server_final.size(), &sfin, &why),
                  SASL_OK);
        // A final message carries either a signature (v=) or an error (e=), and value is filled in
        // both cases. is_error tells which, so it has to be looked at before value is taken as a
        // signature.
        EXPECT_FALSE(sfin.is_error);
        EXPECT_EQ(str(sfin.value), col("server_signature_b64"));

        // The stored record holds count, salt and keys, and reads back.
        Buf record(&u);
        ASSERT_TRUE(scram::format_secret(h, iterations, salt_bytes, salt.size(), keys, record));
        // The prefix is the count, ":", the salt in base64 and "$"; the 2 stands for the two
        // separators. A count of 4096 with a 16-character salt gives 4 + 16 + 2 = 22 characters.
        EXPECT_EQ(str(record).substr(0, col("iterations").size() + col("salt_b64").size() + 2),
                  col("iterations") + ":" + col("salt_b64") + "$");
        scram::Secret secret;
        // Round trip: the record written by format_secret is read back, and count, salt and both
        // keys are compared with the table. A change to the layout has to be made in both routines
        // at once.
        ASSERT_EQ(scram::parse_secret(&u, h, record.data(), record.size(), &secret, &why), SASL_OK);
        EXPECT_EQ(secret.iterations, iterations);
        EXPECT_EQ(to_hex(bytes(secret.salt, secret.saltlen)), col("salt_hex"));
        EXPECT_EQ(to_hex(bytes(secret.keys.stored, h.len)), col("stored_key_hex"));
        EXPECT_EQ(to_hex(bytes(secret.keys.server, h.len)), col("server_key_hex"));
    }
}

// The address of the hash picks the name, and anything that is not SHA-1 is called Sha256. A third
// table needs its own branch, since googletest does not accept duplicate names within a suite.
INSTANTIATE_TEST_SUITE_P(Rfc, ScramVectors,
                         ::testing::Values(VectorFile{"scram_sha1_rfc5802.tsv", &scram::kSha1},
                                           VectorFile{"scram_sha256_rfc7677.tsv", &scram::kSha256}),
                         [](const auto &tp) {
                             return std::string(tp.param.hash == &scram::kSha1 ? "Sha1" : "Sha256");
                         });

// SHA-512 has no published example exchange: its keys, proof and
// signature are checked against the definitions, computed here with
// libcrypto's one-shot HMAC and a PBKDF2 loop of the test's own.
TEST(ScramSha512, KeysFollowTheDefinitions) {
    const scram::Hash &h = scram::kSha512;
    // The lambdas below write into arrays of 64 bytes, and the comparisons take h.len bytes from
    // strings of that size, so the rest of the test depends on this length.
    ASSERT_EQ(h.len, 64u);
    const std::string password = "pencil", salt = "0123456789abcdef";
    const unsigned iterations = 4096;
    // One-shot HMAC over whole strings. The key comes first, as in the definitions, and n is the
    // digest length libcrypto reports, 64 here.
    auto hmac = [](const std::string &key, const std::string &data) {
        unsigned char out[64];
        unsigned n = 0;
        HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &n);
        return bytes(out, n);
    };
    auto sha512 = [](const std::string &data) {
        unsigned char out[64];
        unsigned n = 0;
        EVP_Digest(data.data(), data.size(), out, &n, EVP_sha512(), nullptr);
        return bytes(out, n);
    };
    // XORs b into a over the length of a, so b must be at least as long. The operands here are all
    // 64-byte digests.
    auto xor_into = [](std::string &a, const std::string &b) {
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
    };
    // Hi(password, salt, i): U1 = HMAC(password, salt + INT(1)), Ui = HMAC(password, Ui-1).
    std::string u = hmac(password, salt + std::string("\0\0\0\1", 4)), hi = u;
    // hi already holds U1, so the loop starts at 1 and runs 4095 times for a count of 4096;
    // starting at 0 would be one round too many. The block number was appended with an explicit
    // length of 4, because a plain literal would end at its first NUL and add nothing.
    for (unsigned i = 1; i < iterations; ++i) {
        u = hmac(password, u);
        xor_into(hi, u);
    }
    // The stored key is the hash of the client key. That is what lets a server check a proof
    // without holding the key that makes one.
    const std::string client_key = hmac(hi, "Client Key"), stored_key = sha512(client_key);
    const std::string server_key = hmac(hi, "Server Key");
    // The key routines take this as plain bytes to authenticate and do not parse it, so it needs
    // the shape of the three joined messages but no real exchange behind it.
    const std::string auth_message =
        "n=user,r=abc,r=abcdef,s=MDEyMzQ1Njc4OWFiY2RlZg==,i=4096,c=biws,r=abcdef";
    std::string proof = client_key;
    // Proof = client key XOR HMAC(stored key, message). XOR with the same HMAC again restores the
    // client key, and the verifying side relies on that.
    xor_into(proof, hmac(stored_key, auth_message));
    const std::string signature = hmac(server_key, auth_message);

    const auto *salt_bytes = reinterpret_cast<const unsigned char *>(salt.data());
    unsigned char salted[scram::kMaxHashLen], got_proof[scram::kMaxHashLen],
        got_sig[scram::kMaxHashLen];
    // salted_password is compared with the loop's result first. derive_keys runs the same
    // derivation inside one call, so if both fail the cause lies here and not in the later HMAC
    // steps.
    ASSERT_TRUE(scram::salted_password(h, password.data(), password.size(), salt_bytes, salt.size(),
                                       iterations, salted));
    EXPECT_EQ(bytes(salted, h.len), hi);
    scram::Keys keys;
    ASSERT_TRUE(scram::derive_keys(h, password.data(), password.size(), salt_bytes, salt.size(),
                                   iterations, &keys));
    EXPECT_EQ(bytes(keys.stored, h.len), stored_key);
    EXPECT_EQ(bytes(keys.server, h.len), server_key);
    ASSERT_TRUE(scram::client_proof(h, salted, sp(auth_message), got_proof, got_sig));
    EXPECT_EQ(bytes(got_proof, h.len), proof);
    EXPECT_EQ(bytes(got_sig, h.len), signature);
    // A separate buffer: got_sig already holds the right signature from client_proof, and reusing
    // it would hide a verify_proof that never wrote its output.
    unsigned char verified_sig[scram::kMaxHashLen];
    EXPECT_TRUE(scram::verify_proof(h, keys, sp(auth_message), got_proof, h.len, verified_sig));
    EXPECT_EQ(bytes(verified_sig, h.len), signature);
}

// The salted password at counts from one up, against libcrypto's own PBKDF2,
// for every hash, with an empty password too.
TEST(ScramKeys, SaltedPasswordMatchesPbkdf2) {
    // Twelve bytes, none of them zero. A string built from a literal stops at the first NUL, so a
    // salt with a zero byte would need an explicit length.
    const std::string salt = "\x41\x25\xc2\x47\xe4\x3a\xb1\xe9\x3c\x6d\xff\x76";
    const auto *salt_bytes = reinterpret_cast<const unsigned char *>(salt.data());
    const std::pair<const scram::Hash *, const EVP_MD *> hashes[] = {
        {&scram::kSha1, EVP_sha1()},
        {&scram::kSha256, EVP_sha256()},
        {&scram::kSha512, EVP_sha512()}};
    for (const auto &[h, md] : hashes) {
        // The password bytes go in as they are; salted_password does no name preparation, so the
        // non-ASCII one is hashed as the UTF-8 shown. The empty one makes an HMAC with a key of
        // length zero.
        for (const std::string password : {"pencil", "", "p\xC3\xA4ssw\xC3\xB6rd"}) {
            // A count of 1 gives U1 alone with no further round, 2 and 3 exercise the first
            // rounds, and 4096 is the usual size. A loop off by one shows at once in the small
            // counts.
            for (unsigned iterations : {1u, 2u, 3u, 4096u}) {
                unsigned char want[scram::kMaxHashLen], got[scram::kMaxHashLen];
                // The SCRAM derivation equals PBKDF2 with an output of exactly one hash length,
                // that is a single block, which is why h->len is asked for. The call returns 1 on
                // success.
                ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                            salt_bytes, static_cast<int>(salt.size()),
                                            static_cast<int>(iterations), md,
                                            static_cast<int>(h->len), want),
                          1);
                ASSERT_TRUE(scram::salted_password(*h, password.data(), password.size(), salt_bytes,
                                                   salt.size(), iterations, got));
                EXPECT_EQ(to_hex(bytes(got, h->len)), to_hex(bytes(want, h->len)))
                    << h->mech_name << " " << to_hex(password) << " i=" << iterations;
            }
        }
    }
    // A count of zero has no first block to start from and is refused with false, not answered
    // with a zero-filled or unwritten result.
    unsigned char out[scram::kMaxHashLen];
    EXPECT_FALSE(
        scram::salted_password(scram::kSha1, "pencil", 6, salt_bytes, salt.size(), 0, out));
}

// ---- parsers on bad input ----

enum class Msg { ClientFirst, ServerFirst, ClientFinal, ServerFinal };
// One message for the parser chosen by kind. why_part is a fragment, so the wording of a refusal
// may change around it; for accepted messages it is empty and not looked at.
struct ParseCase {
    Msg kind;
    std::string text;
    bool ok;
    const char *why_part;  // expected in the detail of a refusal
};

// Runs the parser for kind and drops the parsed fields: the message struct dies on return, and the
// caller sees just the result code and the reason. Those two are what the table checks; the fields
// have tests of their own.
int parse(Msg kind, const std::string &t, scram::Why *why) {
    const unsigned n = static_cast<unsigned>(t.size());
    switch (kind) {
        case Msg::ClientFirst: {
            scram::ClientFirst m;
            return scram::parse_client_first(t.data(), n, &m, why);
        }
        case Msg::ServerFirst: {
            scram::ServerFirst m;
            return scram::parse_server_first(t.data(), n, &m, why);
        }
        case Msg::ClientFinal: {
            scram::ClientFinal m;
            return scram::parse_client_final(t.data(), n, &m, why);
        }
        case Msg::ServerFinal: {
            scram::ServerFinal m;
            return scram::parse_server_final(t.data(), n, &m, why);
        }
    }
    // Not reached for the four enumerators. The value differs from both results the table expects,
    // SASL_OK and SASL_BADPROT, so a kind added without a case would fail its rows.
    return SASL_FAIL;
}

TEST(ScramParse, AttributeOrderAndSyntax) {
    // A salt attribute with valid base64, shared so that in the server-first rows the fault lies
    // in the parts around it.
    const std::string S = "s=QSXCR+Q6sek8bf92";
    // The parsers judge syntax and order, not meaning: "p=AAAA" and "v=AAAA" are accepted although
    // they decode to three bytes, far short of a hash; the length is judged later in the exchange.
    // The count must be plain decimal from 1 up: "0", "04096", "-1" and a number too big for 32
    // bits are refused. The row with the NUL passes its length of 16, as the literal would
    // otherwise be cut to "n,,n=us" and refused for another reason.
    const ParseCase cases[] = {
        {Msg::ClientFirst, "n,,n=user,r=abc", true, ""},
        {Msg::ClientFirst, "y,,n=user,r=abc", true, ""},
        {Msg::ClientFirst, "n,a=admin,n=user,r=abc,x=ext", true, ""},
        {Msg::ClientFirst, "p=tls-unique,,n=user,r=abc", true, ""},
        {Msg::ClientFirst, "p=tls-server-end-point,a=admin,n=user,r=abc", true, ""},
        {Msg::ClientFirst, "p=,,n=user,r=abc", false, "binding type"},
        {Msg::ClientFirst, "p=tls_unique,,n=user,r=abc", false, "binding type"},
        {Msg::ClientFirst, "p=tls-unique,n=user,r=abc", false, "GS2"},
        {Msg::ClientFirst, "p=tls-unique", false, "GS2"},
        {Msg::ClientFirst, "", false, "empty"},
        {Msg::ClientFirst, "x,,n=user,r=abc", false, "flag"},
        {Msg::ClientFirst, "n,n=user,r=abc", false, "GS2"},
        {Msg::ClientFirst, "n,a=,n=user,r=abc", false, "authorization"},
        {Msg::ClientFirst, "n,,r=abc,n=user", false, "n="},
        {Msg::ClientFirst, "n,,n=user", false, "r="},
        {Msg::ClientFirst, "n,,n=,r=abc", false, "n="},
        {Msg::ClientFirst, "n,,n=user,r=", false, "r="},
        {Msg::ClientFirst, "n,,n=user,r=ab\x01", false, "nonce"},
        {Msg::ClientFirst, "n,,n=user,r=abc,", false, "attribute"},
        {Msg::ClientFirst, "n,,n=user,r=abc,xyz", false, "attribute"},
        {Msg::ClientFirst, "n,,m=must,n=user,r=abc", false, "mandatory"},
        {Msg::ClientFirst, std::string("n,,n=us\0er,r=abc", 16), false, "NUL"},
        {Msg::ServerFirst, "r=abcdef," + S + ",i=4096", true, ""},
        {Msg::ServerFirst, "r=abcdef," + S + ",i=4096,x=1", true, ""},
        {Msg::ServerFirst, S + ",r=abcdef,i=4096", false, "r="},
        {Msg::ServerFirst, "r=abcdef,i=4096," + S, false, "s="},
        {Msg::ServerFirst, "r=abcdef," + S, false, "i="},
        {Msg::ServerFirst, "r=abcdef," + S + ",i=", false, "i="},
        {Msg::ServerFirst, "r=abcdef," + S + ",i=0", false, "count"},
        {Msg::ServerFirst, "r=abcdef," + S + ",i=04096", false, "count"},
        {Msg::ServerFirst, "r=abcdef," + S + ",i=-1", false, "count"},
        {Msg::ServerFirst, "r=abcdef," + S + ",i=99999999999", false, "count"},
        {Msg::ServerFirst, "m=x,r=abcdef," + S + ",i=4096", false, "mandatory"},
        {Msg::ServerFirst, "r=abc", false, "s="},
        {Msg::ClientFinal, "c=biws,r=abc,p=AAAA", true, ""},
        {Msg::ClientFinal, "c=biws,r=abc,x=1,p=AAAA", true, ""},
        {Msg::ClientFinal, "r=abc,c=biws,p=AAAA", false, "c="},
        {Msg::ClientFinal, "c=biws,p=AAAA,r=abc", false, "r="},
        {Msg::ClientFinal, "c=biws,r=abc", false, "proof"},
        {Msg::ClientFinal, "c=biws,r=abc,p=", false, "proof"},
        {Msg::ClientFinal, "c=biws,r=abc,p=AAAA,x=1", false, "after the proof"},
        {Msg::ClientFinal, "c=biws,r=abc,7=1,p=AAAA", false, "attribute"},
        {Msg::ClientFinal, "c=biws,r=", false, "r="},
        {Msg::ServerFinal, "v=AAAA", true, ""},
        {Msg::ServerFinal, "e=invalid-proof", true, ""},
        {Msg::ServerFinal, "", false, "empty"},
        {Msg::ServerFinal, "x=AAAA", false, "v="},
        {Msg::ServerFinal, "v=", false, "v="},
        {Msg::ServerFinal, "v=AAAA,", false, "attribute"},
    };
    for (const auto &c : cases) {
        // Cleared for each message, so that a refusal that sets no reason is caught by the null
        // check and cannot pass on the text of an earlier row.
        scram::Why why = nullptr;
        int r = parse(c.kind, c.text, &why);
        if (c.ok) {
            EXPECT_EQ(r, SASL_OK) << c.text << ": " << (why ? why : "");
        } else {
            // A refusal has to be a protocol error and also carry a reason. The reason is asserted
            // non-null first because it is turned into a std::string next.
            EXPECT_EQ(r, SASL_BADPROT) << c.text;
            ASSERT_NE(why, nullptr) << c.text;
            EXPECT_NE(std::string(why).find(c.why_part), std::string::npos)
                << c.text << ": " << why;
        }
    }
}

TEST(ScramParse, FinalMessagePartsAndAuthzid) {
    scram::Why why = nullptr;
    std::string m = "c=biws,r=abc,x=1,p=AAAA";
    scram::ClientFinal fin;
    ASSERT_EQ(scram::parse_client_final(m.data(), m.size(), &fin, &why), SASL_OK);
    // The extension x=1 belongs to the authenticated part; the cut comes at the comma before "p=".
    // Dropping unknown extensions here would break the proof of a client that sends them.
    EXPECT_EQ(str(fin.without_proof), "c=biws,r=abc,x=1");
    EXPECT_EQ(str(fin.proof_b64), "AAAA");

    // Reuses m, which ends the life of the spans in fin; they are not read after this point.
    m = "n,a=ad=2Cmin,n=us=3Der,r=abc";
    scram::ClientFirst cf;
    ASSERT_EQ(scram::parse_client_first(m.data(), m.size(), &cf, &why), SASL_OK);
    // The header keeps its closing comma, since the whole header is what gets echoed in c=. Names
    // come out still escaped, "ad=2Cmin" and not "ad,min": the parser only cuts, and unescape_name
    // is a separate step that can refuse.
    EXPECT_EQ(str(cf.gs2_header), "n,a=ad=2Cmin,");
    EXPECT_EQ(str(cf.authzid), "ad=2Cmin");
    EXPECT_EQ(str(cf.bare), "n=us=3Der,r=abc");

    // Held in its own string, so the spans of cf above still point at a live message.
    std::string e = "e=unknown-user";
    scram::ServerFinal sf;
    ASSERT_EQ(scram::parse_server_final(e.data(), e.size(), &sf, &why), SASL_OK);
    EXPECT_TRUE(sf.is_error);
    EXPECT_EQ(str(sf.value), "unknown-user");
}

TEST(ScramNames, EscapingBothWays) {
    sasl_utils_t u = core_utils();
    Buf out(&u);
    // Each character is escaped once in a single pass. Replacing "," first and "=" afterwards
    // would turn "a,b" into "a=2Cb" and then "a=3D2Cb"; the mixed input here would expose that.
    ASSERT_TRUE(scram::escape_name(sp("a,b=c,"), out));
    EXPECT_EQ(str(out), "a=2Cb=3Dc=2C");
    scram::Why why = nullptr;
    Buf back(&u);
    ASSERT_EQ(scram::unescape_name(sp("a=2Cb=3Dc=2C"), back, &why), SASL_OK);
    EXPECT_EQ(str(back), "a,b=c,");
    // The two escapes are accepted in upper case alone: "=2c" is refused, and so is "=41",
    // although it would be a valid hex code. Cut-off escapes, a bare comma and an empty name are
    // refused as well.
    for (const char *bad : {"a=2cb", "a=", "a=3", "a=41", "a,b", "", "=3"}) {
        EXPECT_EQ(scram::unescape_name(sp(bad), back, &why), SASL_BADPROT) << bad;
    }
}

TEST(ScramNames, Saslprep) {
    sasl_utils_t u = core_utils();
    // stored selects the stricter rule for strings about to be saved. A query may hold code points
    // the Unicode tables do not assign, a stored string may not, so one input can have two
    // outcomes.
    struct Case {
        std::string in;
        bool stored;
        const char *out;  // nullptr: refused
    };
    // Some literals are split in two because a hex escape takes as many hex digits as follow: in
    // "\xC2\xA0" "b" the b would otherwise become part of the escape. Joining the halves changes
    // the bytes or does not compile.
    const Case cases[] = {
        {"I\xC2\xADX", false, "IX"},  // soft hyphen maps to nothing
        {"user", false, "user"},
        {"USER", true, "USER"},         // case is kept
        {"\xC2\xAA", false, "a"},       // compatibility form
        {"\xE2\x85\xA8", false, "IX"},  // roman numeral nine
        {"a\xC2\xA0"
         "b",
         true, "a b"},             // non-ASCII space becomes a space
        {"\x07", false, nullptr},  // control character
        {"\xD8\xA7"
         "1",
         false, nullptr},                  // right-to-left text ending left-to-right
        {"\xC8\xA1", false, "\xC8\xA1"},   // unassigned code point: a query allows it
        {"\xC8\xA1", true, nullptr},       // ... a stored string does not
        {"\xC3\x28", false, nullptr},      // broken UTF-8
        {"\xC0\xAF", false, nullptr},      // overlong form
        {"\xED\xA0\x80", false, nullptr},  // surrogate
        {"", false, nullptr},
        {"\xC2\xAD", false, nullptr},        // empty after mapping
        {"e\xCC\x81", false, "\xC3\xA9"},    // combining accent composes
        {"\xF0\x9D\x90\x80x", false, "Ax"},  // outside the basic plane
    };
    for (const auto &c : cases) {
        Buf out(&u);
        scram::Why why = nullptr;
        int r = scram::saslprep(c.in.data(), c.in.size(), c.stored, out, &why);
        // A null out stands for refusal, so a row cannot expect an empty output. That fits the
        // rule that a string left empty by the mapping is itself refused.
        if (c.out) {
            EXPECT_EQ(r, SASL_OK) << to_hex(c.in) << ": " << (why ? why : "");
            EXPECT_EQ(str(out), c.out) << to_hex(c.in);
        } else {
            EXPECT_EQ(r, SASL_BADPROT) << to_hex(c.in);
            EXPECT_NE(why, nullptr);
        }
    }
}

// The shortcut for printable ASCII must give what the whole preparation
// gives: the same result, output and detail text, for stored strings and
// for queries alike.
TEST(ScramNames, SaslprepShortcutAgreesWithWholePreparation) {
    // Each input goes through both routines, with fresh buffers and reasons, and the two are
    // compared with each other. The checks at the end then pin down the two ASCII classes
    // absolutely, so that two routines wrong in the same way there are still noticed.
    sasl_utils_t u = core_utils();
    std::vector<std::string> inputs = {
        "user",
        "pencil",
        " ",
        "  two  spaces ",
        "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
        "tab\there",  // control characters
        "del\x7f",
        "\x1b[0m",
        "p\xC3\xA4ssw\xC3\xB6rd",  // non-ASCII, unchanged
        "I\xC2\xADX",              // mapped to nothing
        "a\xC2\xA0"
        "b",             // non-ASCII space
        "\xE2\x85\xA8",  // compatibility form
        "e\xCC\x81",     // composes
        "\xC8\xA1",      // unassigned
        "ab\xC8\xA1",
        "\xF0\xAF\xA8\x9E",  // unassigned, outside the basic plane
        "\xC2\x80",          // non-ASCII control
        "a\xEE\x80\x80",     // private use
        "\xEF\xBF\xBD",      // replacement character
        "\xEF\xB7\x90",      // non-character
        "\xE2\xBF\xB0",      // ideographic description
        "\xE2\x80\x8E"
        "a",                 // left-to-right mark
        "\xF3\xA0\x80\x81",  // language tag
        "\xD8\xA7\xD8\xA8",  // right-to-left
        "\xD8\xA7"
        "1",         // right-to-left ending left-to-right
        "\xC3\x28",  // broken UTF-8
        "\x80",
        "",
        "\xC2\xAD",  // empty after mapping
    };
    // Adds the ASCII bytes from 0x01 to 0x7f, each alone and between two letters: 127 * 2 = 254
    // strings. This covers the edges where the shortcut must hand over, 0x1f to 0x20 and 0x7e to
    // 0x7f, both at the ends of a string and inside it.
    for (int c = 1; c < 0x80; ++c) {
        inputs.push_back(std::string(1, static_cast<char>(c)));
        inputs.push_back("a" + std::string(1, static_cast<char>(c)) + "b");
    }
    for (const auto &in : inputs) {
        for (bool stored : {false, true}) {
            Buf fast(&u), full(&u);
            scram::Why why_fast = nullptr, why_full = nullptr;
            int r_fast = scram::saslprep(in.data(), in.size(), stored, fast, &why_fast);
            int r_full = scram::saslprep_full(in.data(), in.size(), stored, full, &why_full);
            const std::string what = to_hex(in) + (stored ? " stored" : " query");
            EXPECT_EQ(r_fast, r_full) << what;
            EXPECT_EQ(str(fast), str(full)) << what;
            // EXPECT_STREQ treats two null pointers as equal and a null against a text as
            // different, so this also covers the case where neither routine gives a reason.
            EXPECT_STREQ(why_fast, why_full) << what;
            // printable starts out false for an empty input, which would otherwise count as
            // printable though it is refused. Where char is signed, bytes above 0x7f are negative;
            // the test for ch >= 0 keeps them from being counted as control characters.
            bool printable = !in.empty(), control = false;
            for (char ch : in) {
                printable = printable && ch >= 0x20 && ch <= 0x7e;
                control = control || (ch >= 0 && ch < 0x20) || ch == 0x7f;
            }
            if (printable) {
                // Printable ASCII passes through unchanged, repeated spaces included. This is the
                // property that makes a shortcut possible at all.
                EXPECT_EQ(r_full, SASL_OK) << what;
                EXPECT_EQ(str(full), in) << what;
            }
            if (control) {
                EXPECT_EQ(r_fast, SASL_BADPROT) << what;
            }
        }
    }
}

// The unassigned-code-point lookup against a walk of libidn's whole table,
// at every edge of every range.
TEST(ScramNames, UnassignedLookupAtRangeEdges) {
    // Linear search that serves as the reference. The table ends at an element with start and end
    // both zero; an element with just end zero stands for the single code point start. Both ends
    // of a range are inclusive.
    auto walk = [](uint32_t cp) {
        for (const Stringprep_table_element *e = stringprep_rfc3454_A_1; e->start || e->end; ++e)
            if (cp >= e->start && cp <= (e->end ? e->end : e->start)) return true;
        return false;
    };
    // Fixed points outside the edge logic: zero, a plain letter, the last value of the basic
    // plane, the last Unicode code point and the first number beyond it.
    std::vector<uint32_t> points = {0, 0x41, 0xffff, 0x10ffff, 0x110000};
    for (const Stringprep_table_element *e = stringprep_rfc3454_A_1; e->start || e->end; ++e) {
        uint32_t end = e->end ? e->end : e->start;
        // Takes the neighbours on either side, both ends and the middle. A single-point element at
        // 0x221 gives 0x220, 0x221 three times and 0x222. An off-by-one in a binary search shows
        // at exactly these values.
        for (uint32_t cp : {e->start - 1, e->start, e->start + (end - e->start) / 2, end, end + 1})
            points.push_back(cp);
    }
    // Guards against a table that turned out empty or stopped early: the five fixed points alone
    // would leave nearly nothing to compare.
    ASSERT_GT(points.size(), 100u);
    unsigned hits = 0;
    for (uint32_t cp : points) {
        EXPECT_EQ(scram::unassigned(cp), walk(cp)) << std::hex << cp;
        hits += walk(cp);
    }
    // Shows that the reference found members at all. If walk answered false throughout, a lookup
    // that always says no would agree with it.
    EXPECT_GT(hits, 0u);
    EXPECT_FALSE(scram::unassigned(0x41));
}

TEST(ScramBase64, StrictDecoding) {
    sasl_utils_t u = core_utils();
    Buf out(&u);
    scram::Why why = nullptr;
    // Four characters with two pads give one byte, and "QUI=" with one pad gives two. The second
    // result is "AB" and not "AAB", so a decode replaces what the buffer held before.
    ASSERT_EQ(scram::b64_decode(&u, sp("QQ=="), out, &why), SASL_OK);
    EXPECT_EQ(str(out), "A");
    ASSERT_EQ(scram::b64_decode(&u, sp("QUI="), out, &why), SASL_OK);
    EXPECT_EQ(str(out), "AB");
    // The refusals cover a length that is not a multiple of four (15 and 17 characters), a
    // character outside the alphabet, padding at the front, inside or in excess, text after the
    // padding, and a blank. Empty input is refused too, where a lenient decoder would return zero
    // bytes.
    for (const char *bad : {"", "QSXCR+Q6sek8bf9", "QSXCR+Q6sek8bf9!", "QQ=A", "=QQQ",
                            "QQ==QQ==", "Q===", "QQ Q", "QSXCR+Q6sek8bf92="}) {
        EXPECT_EQ(scram::b64_decode(&u, sp(bad), out, &why), SASL_BADPROT) << bad;
    }
}

TEST(ScramSecret, MalformedRecordsRefused) {
    sasl_utils_t u = core_utils();
    // 28 characters make 7 groups of 3 bytes, 21, less one for the pad: 20, the length of a SHA-1
    // key.
    const std::string key20 = std::string(27, 'A') + "=";  // 20 bytes
    scram::Secret s;
    scram::Why why = nullptr;
    // Layout: count ":" salt "$" stored key ":" server key. The 16 salt characters without padding
    // decode to the 12 bytes checked below.
    std::string good = "4096:QSXCR+Q6sek8bf92$" + key20 + ":" + key20;
    ASSERT_EQ(scram::parse_secret(&u, scram::kSha1, good.data(), good.size(), &s, &why), SASL_OK)
        << why;
    EXPECT_EQ(s.iterations, 4096u);
    EXPECT_EQ(s.saltlen, 12u);
    for (const std::string &bad :
         {std::string("4096:QSXCR+Q6sek8bf92$") + key20,                  // one key
          "0:QSXCR+Q6sek8bf92$" + key20 + ":" + key20,                    // no iterations
          "4096:$" + key20 + ":" + key20,                                 // no salt
          "4096:QSXCR+Q6sek8bf92:" + key20 + "$" + key20,                 // separators swapped
          "4096:QSXCR+Q6sek8bf92$" + key20 + ":" + std::string(32, 'A'),  // 24-byte key
          "4096:QSXCR+Q6sek8bf92$" + key20 + ":" + key20 + "=",           // bad base64
          "04096:QSXCR+Q6sek8bf92$" + key20 + ":" + key20}) {
        // Only the fact of refusal is fixed, not the code. The variants each break one rule of the
        // layout; the 32-character key, for instance, is good base64 but decodes to 24 bytes where
        // SHA-1 needs 20.
        EXPECT_NE(scram::parse_secret(&u, scram::kSha1, bad.data(), bad.size(), &s, &why), SASL_OK)
            << bad;
    }
    // A SHA-1 record is not a SHA-256 record.
    EXPECT_NE(scram::parse_secret(&u, scram::kSha256, good.data(), good.size(), &s, &why), SASL_OK);
}

// ---- end to end through the public calls ----

constexpr char kRealm[] = "EXAMPLE";
// Given to both ends as the server's host name. The realm, in contrast, goes to the server alone,
// which appends it to the names it reports, as in "alice@EXAMPLE".
constexpr char kHost[] = "host.example";

// The application's option table. getopt_cb looks it up afresh on each call, so a test can change
// an option after the library has been started and see it used by the next call that asks.
struct Options {
    std::map<std::string, std::string> values;
};

// Ignores which plug-in is asking, so an option applies to whoever requests it by name. The
// pointer handed out leads into the map's string and stays good until that entry is changed or
// erased.
int getopt_cb(void *ctx, const char *, const char *option, const char **result, unsigned *len) {
    auto *o = static_cast<Options *>(ctx);
    auto it = o->values.find(option);
    // An option that is not in the table is reported as a failure, which leaves the caller with
    // its own default.
    if (it == o->values.end()) return SASL_FAIL;
    *result = it->second.c_str();
    if (len) *len = static_cast<unsigned>(it->second.size());
    return SASL_OK;
}

// What one client answers its callbacks with. secret is the storage behind the structure pass_cb
// hands out, so a Creds has to stay alive for as long as its client is being stepped.
struct Creds {
    std::string authzid, authid, password;
    std::vector<unsigned char> secret;
};

// Registered for both name callbacks: SASL_CB_USER gets the authorisation identity, any other id
// the authentication name. An empty authzid is answered as an empty string with SASL_OK, and the
// client then sends the header "n,,".
int simple_cb(void *ctx, int id, const char **result, unsigned *len) {
    auto *c = static_cast<Creds *>(ctx);
    const std::string &v = id == static_cast<int>(SASL_CB_USER) ? c->authzid : c->authid;
    *result = v.c_str();
    if (len) *len = static_cast<unsigned>(v.size());
    return SASL_OK;
}

int pass_cb(sasl_conn_t *, void *ctx, int, sasl_secret_t **psecret) {
    auto *c = static_cast<Creds *>(ctx);
    // sasl_secret_t is a length followed by the password bytes in the same block, so the room for
    // both is allocated at once. The extra zero byte ends the text but is not counted in len:
    // "pencil" has len 6. A second call reassigns the vector, after which the pointer given out
    // earlier must not be used.
    c->secret.assign(sizeof(sasl_secret_t) + c->password.size() + 1, 0);
    auto *s = reinterpret_cast<sasl_secret_t *>(c->secret.data());
    s->len = static_cast<unsigned>(c->password.size());
    std::memcpy(s->data, c->password.data(), c->password.size());
    *psecret = s;
    return SASL_OK;
}

// Accepts any pair of identities. Given to a connection as its SASL_CB_PROXY_POLICY, it stands in
// for the default rule that both must be the same.
int allow_all(sasl_conn_t *, void *, const char *, unsigned, const char *, unsigned, const char *,
              unsigned, struct propctx *) {
    return SASL_OK;
}

// The last code each side returned. Both start as SASL_CONTINUE, so a server that still shows it
// after the client failed at its start was never asked.
struct Result {
    int client = SASL_CONTINUE;
    int server = SASL_CONTINUE;
};

// Maps a null detail to an empty string, so callers can search or print it without a check.
std::string detail(sasl_conn_t *conn) {
    const char *d = sasl_errdetail(conn);
    return d ? d : "";
}

// Runs the public calls with the built plug-ins, once per mechanism. SetUp makes a plug-in
// directory and an empty database and starts the library; setpass and record work on the database
// through admin; exchange carries the messages between a client and a server. login wraps the
// common case and leaves both connections in last_client and last_server, for their details and
// properties to be read.
class ScramExchange : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        // The directory holds links to these two libraries and nothing else, so other plug-ins of
        // the build cannot be offered or chosen.
        for (const char *lib : {"libscram.so", "libsasldb.so"}) {
            std::string src = std::string(VELKOR_PLUGIN_DIR) + "/" + lib;
            // symlink() succeeds even when its target is missing. Checked here, an absent library
            // is reported by path and does not show up later as a mechanism nobody offers.
            ASSERT_EQ(access(src.c_str(), R_OK), 0) << src;
            ASSERT_EQ(symlink(src.c_str(), plugins.file(lib).c_str()), 0);
        }
        // Has to be in the environment before the library is started below, since that is when the
        // plug-ins are looked for.
        setenv("SASL_PATH", plugins.path().c_str(), 1);
        // Lies in a temporary directory that belongs to this fixture, so no record is carried from
        // one test to another.
        options.values["sasldb_path"] = data.file("sasl.db");
        global_cbs[0] = {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&getopt_cb), &options};
        global_cbs[1] = {SASL_CB_LIST_END, nullptr, nullptr};
        ASSERT_EQ(sasl_server_init(global_cbs, "scramtest"), SASL_OK);
        ASSERT_EQ(sasl_client_init(nullptr), SASL_OK);
        // Used for administration alone: passwords are set and records read through it, while each
        // login gets a server connection of its own.
        admin = new_server();
    }
    void TearDown() override {
        // Connections go first, then the library, since a connection still has plug-in state to
        // release when it is disposed of. The reference matters: sasl_dispose takes the address of
        // the pointer.
        for (sasl_conn_t *&c : conns) sasl_dispose(&c);
        sasl_done();
        unsetenv("SASL_PATH");
    }

    const char *mech() const { return GetParam(); }
    // Maps the mechanism name to its hash by exact comparison; a name that is neither of the two
    // tested for gives SHA-256. A mechanism added to the list at the end of the file needs a
    // branch here, or it would be checked against the wrong hash.
    const scram::Hash &hash() const {
        if (std::strcmp(mech(), "SCRAM-SHA-1") == 0) return scram::kSha1;
        return std::strcmp(mech(), "SCRAM-SHA-512") == 0 ? scram::kSha512 : scram::kSha256;
    }
    std::string plus() const { return std::string(mech()) + "-PLUS"; }
    // base64 of as many zero bytes as the hash has.
    std::string zero_b64() const {
        sasl_utils_t u = core_utils();
        Buf b(&u);
        // Gives a value that is well formed and of the right length, so it passes the base64 and
        // length checks and fails at the comparison itself. For SHA-256 that is 32 bytes, 44
        // characters.
        const std::string zeros(hash().len, '\0');
        EXPECT_TRUE(b.append_b64(zeros.data(), zeros.size()));
        return str(b);
    }

    // Every connection made here is entered in conns, which disposes of it at the end, so callers
    // must not do so themselves. EXPECT is used because a function that returns a value cannot
    // contain ASSERT.
    sasl_conn_t *new_server(unsigned flags = 0, const sasl_callback_t *cbs = nullptr) {
        sasl_conn_t *c = nullptr;
        EXPECT_EQ(sasl_server_new("imap", kHost, kRealm, nullptr, nullptr, cbs, flags, &c),
                  SASL_OK);
        conns.push_back(c);
        return c;
    }
    // Fills the one array the fixture has, so a further call replaces the entries made for an
    // earlier client. The tests run their exchanges one after the other and keep each Creds alive
    // meanwhile.
    const sasl_callback_t *client_callbacks(Creds *creds) {
        client_cbs[0] = {SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&simple_cb), creds};
        client_cbs[1] = {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&simple_cb), creds};
        client_cbs[2] = {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&pass_cb), creds};
        client_cbs[3] = {SASL_CB_LIST_END, nullptr, nullptr};
        return client_cbs;
    }
    sasl_conn_t *new_client(Creds *creds) {
        client_callbacks(creds);
        sasl_conn_t *c = nullptr;
        EXPECT_EQ(sasl_client_new("imap", kHost, nullptr, nullptr, client_cbs, 0, &c), SASL_OK);
        conns.push_back(c);
        return c;
    }
    const sasl_utils_t *utils(sasl_conn_t *server) { return server_conn(server)->sparams()->utils; }
    void setpass(const std::string &user, const std::string &pass, unsigned flags = 0) {
        // Sent through admin with an explicit length. ASSERT leaves just this helper, not the test
        // that called it; the failure is recorded and the test runs on.
        ASSERT_EQ(sasl_setpass(admin, user.c_str(), pass.data(), pass.size(), nullptr, 0, flags),
                  SASL_OK)
            << detail(admin);
    }
    // The user's record of one property, or "<none>".
    std::string record(const std::string &user, const char *prop) {
        EXPECT_EQ(_sasl_check_db(utils(admin), admin), SASL_OK);
        char buf[1024];
        size_t len = 0;
        int r =
            _sasldb_getdata(utils(admin), admin, user.c_str(), kRealm, prop, buf, sizeof buf, &len);
        return r == SASL_OK ? std::string(buf, len) : "<none>";
    }

    // Run an exchange to its end; the last client-first message is kept.
    // The client chooses from list (the parameter's mechanism when none).
    Result exchange(sasl_conn_t *client, sasl_conn_t *server, const char *list = nullptr) {
        Result res;
        const char *out = nullptr, *chosen = nullptr, *sout = nullptr;
        unsigned outlen = 0, soutlen = 0;
        // Cleared so that a start that fails does not leave the name from an earlier exchange.
        // client_first is not cleared here; a caller that expects no message has to empty it
        // first.
        chosen_mech.clear();
        res.client =
            sasl_client_start(client, list ? list : mech(), nullptr, &out, &outlen, &chosen);
        // The client gave up before sending anything, so the server's result stays at
        // SASL_CONTINUE.
        if (res.client != SASL_CONTINUE) return res;
        // Copied, as out belongs to the connection and later steps give it new contents.
        client_first.assign(out, outlen);
        chosen_mech = chosen;
        if (!list) {
            EXPECT_STREQ(chosen, mech());
        }
        res.server = sasl_server_start(server, chosen, out, outlen, &sout, &soutlen);
        // Usual course: the server answers the first message, the client steps and sends its
        // proof, the server returns its signature with SASL_CONTINUE, the client accepts it with
        // SASL_OK, and a last server step confirms with SASL_OK. When the server may attach data
        // to its success, the signature comes with SASL_OK and that last step falls away.
        for (;;) {
            // Failures are negative, SASL_OK is 0 and SASL_CONTINUE is 1. The client keeps the
            // code of its last step, so it still reads SASL_CONTINUE when the server refuses the
            // proof.
            if (res.server < 0) return res;
            if (res.server == SASL_OK) {
                // The client is stepped once more if data came with the success or if it has not
                // finished yet. In the usual course neither holds: it has already returned
                // SASL_OK, and another step would go to a finished exchange.
                if (soutlen > 0 || res.client == SASL_CONTINUE)
                    res.client = sasl_client_step(client, sout, soutlen, nullptr, &out, &outlen);
                return res;
            }
            res.client = sasl_client_step(client, sout, soutlen, nullptr, &out, &outlen);
            if (res.client < 0) return res;
            sout = nullptr;  // a step that only confirms leaves the outputs alone
            soutlen = 0;
            res.server = sasl_server_step(server, out, outlen, &sout, &soutlen);
        }
    }
    Result login(const std::string &user, const std::string &pass, unsigned server_flags = 0) {
        // Local to this call. The client's callbacks point at it, which is enough because the
        // exchange is over before login returns; last_client may be asked for its details
        // afterwards but not stepped again.
        Creds creds{"", user, pass, {}};
        last_client = new_client(&creds);
        return exchange(last_client, last_server = new_server(server_flags));
    }
    std::string prop(sasl_conn_t *conn, int id) {
        // For properties whose value is a string, as the cast at the end assumes. A property that
        // is set but null is reported like one that is missing.
        const void *v = nullptr;
        if (sasl_getprop(conn, id, &v) != SASL_OK || !v) return "<none>";
        return static_cast<const char *>(v);
    }
    std::string secret_pattern(unsigned iterations) const {
        // Length in base64, padding included: SHA-1 gives 4 * ((20 + 2) / 3) = 28, SHA-256 gives
        // 44 and SHA-512 gives 88. The salt part of the pattern, 22 characters and "==", stands
        // for 16 bytes.
        unsigned key = 4 * ((hash().len + 2) / 3);
        return std::to_string(iterations) + ":[A-Za-z0-9+/]{22}==\\$[A-Za-z0-9+/=]{" +
               std::to_string(key) + "}:[A-Za-z0-9+/=]{" + std::to_string(key) + "}";
    }

    TempDir plugins, data;
    Options options;
    sasl_callback_t global_cbs[2] = {};
    sasl_callback_t client_cbs[4] = {};
    // Owner of the connections the tests make; admin, last_server and last_client merely point at
    // entries in it.
    std::vector<sasl_conn_t *> conns;
    sasl_conn_t *admin = nullptr;
    sasl_conn_t *last_server = nullptr;
    sasl_conn_t *last_client = nullptr;
    std::string client_first;
    std::string chosen_mech;
};

TEST_P(ScramExchange, StoredKeysOnly) {
    setpass("alice", "pencil");
    EXPECT_TRUE(
        std::regex_match(record("alice", hash().secret_property), std::regex(secret_pattern(4096))))
        << record("alice", hash().secret_property);
    // With no plain password in the database, the logins below can succeed from the stored keys
    // alone.
    EXPECT_EQ(record("alice", SASLDB_PASSWORD_PROPERTY), "<none>");

    // Covers both endings of an exchange: the signature sent as a step of its own, and the
    // signature sent together with the server's success. unsigned{} gives both list elements the
    // same type.
    for (unsigned flags : {0u, unsigned{SASL_SERVER_SEND_LAST}}) {
        Result r = login("alice", "pencil", flags);
        EXPECT_EQ(r.server, SASL_OK) << detail(last_server);
        EXPECT_EQ(r.client, SASL_OK) << detail(last_client);
        EXPECT_EQ(prop(last_server, SASL_USERNAME), std::string("alice@") + kRealm);
        EXPECT_EQ(prop(last_server, SASL_AUTHUSER), std::string("alice@") + kRealm);
        // "n,," takes 3 characters, "n=alice" 7 and ",r" 2, so 12 are compared and the random
        // nonce is left out.
        EXPECT_EQ(client_first.substr(0, 12), "n,,n=alice,r");
        EXPECT_GE(client_first.size(), 12u + 1 + 24u);  // at least 18 random bytes in base64
    }
}

TEST_P(ScramExchange, PlaintextOnly) {
    // Written straight into the database and not through sasl_setpass, so no SCRAM record exists
    // for bob and the server has to derive its keys from the password during the exchange.
    ASSERT_EQ(
        _sasldb_putdata(utils(admin), admin, "bob", kRealm, SASLDB_PASSWORD_PROPERTY, "pencil", 6),
        SASL_OK);
    Result r = login("bob", "pencil");
    EXPECT_EQ(r.server, SASL_OK) << detail(last_server);
    EXPECT_EQ(r.client, SASL_OK);
    // The password the store delivered is not left in the connection's properties.
    struct propctx *props = sasl_auxprop_getctx(last_server);
    ASSERT_NE(props, nullptr);
    // Names both forms the store may have delivered, the plain password and the SCRAM record. vals
    // has one entry per name; the closing null has none.
    const char *names[] = {"*userPassword", hash().secret_request, nullptr};
    struct propval vals[2] = {};
    prop_getnames(props, names, vals);
    EXPECT_EQ(vals[0].values, nullptr);
    EXPECT_EQ(vals[1].values, nullptr);
    r = login("bob", "pencil!");
    // The user is known and has a usable password, so the outcome is a failed proof and not an
    // unknown user.
    EXPECT_EQ(r.server, SASL_BADAUTH);
    EXPECT_NE(detail(last_server).find("incorrect proof"), std::string::npos)
        << detail(last_server);
}

TEST_P(ScramExchange, WrongPasswordAndUnknownUser) {
    setpass("alice", "pencil");
    Result r = login("alice", "Pencil");
    EXPECT_EQ(r.server, SASL_BADAUTH) << detail(last_server);
    EXPECT_EQ(r.client, SASL_CONTINUE);  // still waiting for the server's signature
    r = login("mallory", "pencil");
    // Refused as soon as no record is found for the name, so the result differs from that of a
    // wrong password.
    EXPECT_EQ(r.server, SASL_NOUSER) << detail(last_server);
}

TEST_P(ScramExchange, DisableRemovesTheRecord) {
    setpass("alice", "pencil");
    setpass("alice", "", SASL_SET_DISABLE);
    // The record is gone altogether, not marked as disabled, which is why the login that follows
    // reports an unknown user.
    EXPECT_EQ(record("alice", hash().secret_property), "<none>");
    EXPECT_EQ(login("alice", "pencil").server, SASL_NOUSER);
    setpass("alice", "", SASL_SET_DISABLE);  // nothing left to remove is not a failure
}

TEST_P(ScramExchange, IterationCountOption) {
    // Read when a password is set: the count goes into the record, and a later login uses the
    // record's count. The client learns it from the server's first message, so the login with 5000
    // needs no option on its side.
    options.values["scram_iteration_counter"] = "5000";
    setpass("alice", "pencil");
    EXPECT_TRUE(std::regex_match(record("alice", hash().secret_property),
                                 std::regex(secret_pattern(5000))));
    EXPECT_EQ(login("alice", "pencil").server, SASL_OK) << detail(last_server);
    // Too small, zero and not a number: each leads to the count of 4096 and not to a failure.
    // carol's record is written anew on each turn.
    for (const char *low : {"100", "0", "lots"}) {
        options.values["scram_iteration_counter"] = low;
        setpass("carol", "pencil");
        EXPECT_TRUE(std::regex_match(record("carol", hash().secret_property),
                                     std::regex(secret_pattern(4096))))
            << low << ": " << record("carol", hash().secret_property);
    }
}

TEST_P(ScramExchange, NamesArePreparedAndEscaped) {
    // "," and "=" travel escaped; the soft hyphen in the stored password and
    // the non-ASCII space in the typed one are prepared away on each side.
    setpass("o,n=e",
            "pen\xC2\xAD"
            "cil word");
    // Both sides arrive at "pencil word": the stored form loses its soft hyphen, the typed one
    // gets a plain space for the non-ASCII one. If one side skipped the preparation, the two would
    // derive different keys and the proof would fail.
    Result r = login("o,n=e", "pencil\xC2\xA0word");
    EXPECT_EQ(r.server, SASL_OK) << detail(last_server);
    EXPECT_EQ(r.client, SASL_OK);
    // "n,," is 3 characters and "n=o=2Cn=3De" 11, with ",r" that makes 16. The server undoes the
    // escapes, so the property below shows the name as it was set.
    EXPECT_EQ(client_first.substr(0, 16), "n,,n=o=2Cn=3De,r");
    EXPECT_EQ(prop(last_server, SASL_AUTHUSER), std::string("o,n=e@") + kRealm);

    // A name SASLprep refuses stops the client before anything is sent.
    Creds bad{"", "al\x07ice", "pencil", {}};
    sasl_conn_t *client = new_client(&bad);
    const char *out = nullptr, *chosen = nullptr;
    unsigned outlen = 0;
    // A bad name from the client's own application is a parameter error; the same bytes received
    // in a message are a protocol error, as the server's cases for malformed messages show.
    EXPECT_EQ(sasl_client_start(client, mech(), nullptr, &out, &outlen, &chosen), SASL_BADPARAM);
    EXPECT_NE(detail(client).find("SASLprep"), std::string::npos) << detail(client);
    // ... and so does a password.
    ASSERT_NE(sasl_setpass(admin, "dave", "\x07", 1, nullptr, 0, 0), SASL_OK);
}

TEST_P(ScramExchange, AuthorizationIdentity) {
    setpass("alice", "pencil");
    Creds creds{"ad,min", "alice", "pencil", {}};
    // The default policy wants the two identities to be the same.
    Result r = exchange(new_client(&creds), last_server = new_server());
    // The password is right and the refusal comes from the policy; the detail text is checked
    // because SASL_BADAUTH alone could equally mean a wrong proof.
    EXPECT_EQ(r.server, SASL_BADAUTH);
    EXPECT_NE(detail(last_server).find("Requested identity not authenticated identity"),
              std::string::npos);
    // "n," and "a=" take 4 characters, "ad=2Cmin" 8 and ",n" 2, together 14. The comma inside the
    // identity has to be escaped or it would end the header early.
    EXPECT_EQ(client_first.substr(0, 14), "n,a=ad=2Cmin,n");

    // Given to this one server connection and not to the library as a whole, so the exchange above
    // ran under the default policy.
    sasl_callback_t cbs[] = {
        {SASL_CB_PROXY_POLICY, reinterpret_cast<sasl_callback_ft>(&allow_all), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    r = exchange(new_client(&creds), last_server = new_server(0, cbs));
    EXPECT_EQ(r.server, SASL_OK) << detail(last_server);
    EXPECT_EQ(r.client, SASL_OK);
    EXPECT_EQ(prop(last_server, SASL_USERNAME), std::string("ad,min@") + kRealm);
    EXPECT_EQ(prop(last_server, SASL_AUTHUSER), std::string("alice@") + kRealm);
}

TEST_P(ScramExchange, InteractionRecords) {
    setpass("alice", "pencil");
    // Callbacks without procedures: the answers come as interaction records.
    sasl_callback_t cbs[] = {{SASL_CB_AUTHNAME, nullptr, nullptr},
                             {SASL_CB_PASS, nullptr, nullptr},
                             {SASL_CB_USER, nullptr, nullptr},
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_conn_t *client = nullptr;
    ASSERT_EQ(sasl_client_new("imap", kHost, nullptr, nullptr, cbs, 0, &client), SASL_OK);
    conns.push_back(client);
    sasl_interact_t *prompts = nullptr;
    const char *out = nullptr, *chosen = nullptr;
    unsigned outlen = 0;
    ASSERT_EQ(sasl_client_start(client, mech(), &prompts, &out, &outlen, &chosen), SASL_INTERACT);
    ASSERT_NE(prompts, nullptr);
    std::vector<unsigned long> asked;
    // The array is closed by a record with SASL_CB_LIST_END and carries no count. The answers are
    // string literals, so the pointers stored in it stay valid for the second call.
    for (sasl_interact_t *p = prompts; p->id != SASL_CB_LIST_END; ++p) {
        asked.push_back(p->id);
        // The authorisation identity is answered with the same name as the login, which the
        // default policy accepts.
        const char *answer = p->id == SASL_CB_PASS ? "pencil" : "alice";
        p->result = answer;
        p->len = static_cast<unsigned>(std::strlen(answer));
    }
    EXPECT_EQ(asked, (std::vector<unsigned long>{SASL_CB_USER, SASL_CB_AUTHNAME, SASL_CB_PASS}));
    // The same call again with the filled-in records: the first attempt stopped before producing a
    // message, so the client is started anew rather than stepped.
    ASSERT_EQ(sasl_client_start(client, mech(), &prompts, &out, &outlen, &chosen), SASL_CONTINUE)
        << detail(client);
    sasl_conn_t *server = new_server();
    const char *sout = nullptr;
    unsigned soutlen = 0;
    ASSERT_EQ(sasl_server_start(server, chosen, out, outlen, &sout, &soutlen), SASL_CONTINUE)
        << detail(server);
    // From here the exchange is driven by hand. The server's signature arrives with SASL_CONTINUE,
    // the client finishes on it, and the empty last step lets the server report success.
    ASSERT_EQ(sasl_client_step(client, sout, soutlen, &prompts, &out, &outlen), SASL_CONTINUE);
    ASSERT_EQ(sasl_server_step(server, out, outlen, &sout, &soutlen), SASL_CONTINUE);
    EXPECT_EQ(sasl_client_step(client, sout, soutlen, &prompts, &out, &outlen), SASL_OK);
    EXPECT_EQ(sasl_server_step(server, nullptr, 0, &sout, &soutlen), SASL_OK);
}

// The server given hand-made client messages.
TEST_P(ScramExchange, ServerRefusesMalformedClientMessages) {
    setpass("alice", "pencil");
    const char *sout = nullptr;
    unsigned soutlen = 0;
    struct FirstCase {
        std::string msg;
        int result;
        const char *detail_part;
    };
    // A binding request is refused because this is the mechanism without -PLUS. The other rows
    // break the order, an escape, the name preparation or the syntax after the nonce, and the
    // fragments tell these apart although the code is the same for all.
    const FirstCase firsts[] = {
        {"p=tls-unique,,n=alice,r=abcdefgh", SASL_BADPROT, "channel binding is not supported"},
        {"n,,r=abcdefgh,n=alice", SASL_BADPROT, "n="},
        {"n,,n=alice", SASL_BADPROT, "r="},
        {"n,,n=al=2cice,r=abcdefgh", SASL_BADPROT, "escape"},
        {"n,,n=al\x07ice,r=abcdefgh", SASL_BADPROT, "SASLprep"},
        {"n,,n=alice,r=abc,def", SASL_BADPROT, "attribute"},
        {"n,,n=al", SASL_BADPROT, "r="},
    };
    for (const auto &c : firsts) {
        // A new connection for each message, so no row depends on the state a refused exchange
        // leaves behind.
        sasl_conn_t *server = new_server();
        EXPECT_EQ(sasl_server_start(server, mech(), c.msg.data(), c.msg.size(), &sout, &soutlen),
                  c.result)
            << c.msg;
        EXPECT_NE(detail(server).find(c.detail_part), std::string::npos)
            << c.msg << ": " << detail(server);
    }

    // After a good first message: final messages that must be refused.  The
    // proof is well formed but wrong where the message is otherwise good.
    const std::string cnonce = "clientnonce0123456789";
    // Both digest sizes leave one pad character.
    const std::string proof = "p=" + zero_b64();
    // The final message has to repeat a nonce that exists only once the server has answered, so
    // each row is a function of that nonce and is called inside the loop.
    struct FinalCase {
        std::function<std::string(const std::string &nonce)> msg;
        int result;
        const char *detail_part;
    };
    // The nonce must match exactly: one character more is refused, and so is the client's part on
    // its own. "c=eSws" is valid base64 for a header other than the one sent. Only the last row is
    // right in form throughout, so it alone gets as far as the proof and gives SASL_BADAUTH.
    const FinalCase finals[] = {
        {[&](const std::string &n) { return "c=biws,r=" + n + "X," + proof; }, SASL_BADPROT,
         "nonce"},
        {[&](const std::string &) { return "c=biws,r=" + cnonce + "," + proof; }, SASL_BADPROT,
         "nonce"},
        {[&](const std::string &n) { return "c=biws,r=" + n; }, SASL_BADPROT, "proof"},
        {[&](const std::string &n) { return "r=" + n + ",c=biws," + proof; }, SASL_BADPROT, "c="},
        {[&](const std::string &n) { return "c=biws,r=" + n + ",p=!!!!"; }, SASL_BADPROT, "base64"},
        {[&](const std::string &n) { return "c=bi,r=" + n + "," + proof; }, SASL_BADPROT, "base64"},
        {[&](const std::string &n) { return "c=eSws,r=" + n + "," + proof; }, SASL_BADPROT,
         "channel binding"},
        {[&](const std::string &n) { return "c=biws,r=" + n + ",p=AAAA"; }, SASL_BADPROT, "length"},
        {[&](const std::string &) { return std::string("c=biws,r="); }, SASL_BADPROT, "r="},
        {[&](const std::string &n) { return "c=biws,r=" + n + "," + proof; }, SASL_BADAUTH,
         "incorrect proof"},
    };
    const std::string first = "n,,n=alice,r=" + cnonce;
    for (const auto &c : finals) {
        sasl_conn_t *server = new_server();
        ASSERT_EQ(sasl_server_start(server, mech(), first.data(), first.size(), &sout, &soutlen),
                  SASL_CONTINUE)
            << detail(server);
        scram::ServerFirst sf;
        scram::Why why = nullptr;
        ASSERT_EQ(scram::parse_server_first(sout, soutlen, &sf, &why), SASL_OK);
        EXPECT_EQ(str(sf.nonce).substr(0, cnonce.size()), cnonce);
        // The server adds at least 24 characters of its own, which is 18 bytes in base64, so two
        // exchanges with the same client nonce still differ.
        EXPECT_GE(sf.nonce.n, cnonce.size() + 24);
        // Uses a copy of the nonce: sf points into the server's output, which the next step may
        // overwrite.
        std::string msg = c.msg(str(sf.nonce));
        EXPECT_EQ(sasl_server_step(server, msg.data(), msg.size(), &sout, &soutlen), c.result)
            << msg;
        EXPECT_NE(detail(server).find(c.detail_part), std::string::npos)
            << msg << ": " << detail(server);
    }
}

// "y,," (client could bind, thinks the server cannot) completes, with the
// header echoed in c=.
TEST_P(ScramExchange, ServerAcceptsClientThatCouldBind) {
    setpass("alice", "pencil");
    sasl_utils_t u = core_utils();
    const scram::Hash &h = hash();
    // Kept apart from the header, because the authentication message covers the bare part while
    // the header is sent again in c=.
    const std::string bare = "n=alice,r=clientnonce0123456789";
    const std::string first = "y,," + bare;
    sasl_conn_t *server = new_server();
    const char *sout = nullptr;
    unsigned soutlen = 0;
    ASSERT_EQ(sasl_server_start(server, mech(), first.data(), first.size(), &sout, &soutlen),
              SASL_CONTINUE);
    // Copied before the next step, since the text is needed later for the authentication message
    // and sout belongs to the connection.
    const std::string server_first(sout, soutlen);
    scram::ServerFirst sf;
    scram::Why why = nullptr;
    ASSERT_EQ(scram::parse_server_first(server_first.data(), server_first.size(), &sf, &why),
              SASL_OK);
    EXPECT_EQ(sf.iterations, 4096u);
    Buf salt(&u), msg(&u), am(&u);
    ASSERT_EQ(scram::b64_decode(&u, sf.salt_b64, salt, &why), SASL_OK);
    // The header given here must be the one that opened the first message. With "n,," in its place
    // the c= value would no longer match what the server received.
    ASSERT_TRUE(scram::build_client_final_without_proof(sp("y,,"), sf.nonce, msg));
    EXPECT_EQ(str(msg).substr(0, 7), "c=eSws,");
    ASSERT_TRUE(scram::build_auth_message(sp(bare), sp(server_first), msg.span(), am));
    unsigned char salted[scram::kMaxHashLen], proof[scram::kMaxHashLen], sig[scram::kMaxHashLen];
    // Client side done by hand with the salt and count just parsed. As in the real client, the
    // proof is computed before it is appended, so that am covers the message without it.
    ASSERT_TRUE(scram::salted_password(h, "pencil", 6,
                                       reinterpret_cast<const unsigned char *>(salt.data()),
                                       salt.size(), sf.iterations, salted));
    ASSERT_TRUE(scram::client_proof(h, salted, am.span(), proof, sig));
    ASSERT_TRUE(scram::append_proof(proof, h.len, msg));
    ASSERT_EQ(sasl_server_step(server, msg.data(), msg.size(), &sout, &soutlen), SASL_CONTINUE)
        << detail(server);
    Buf expected(&u);
    // sig came from client_proof, that is from the password, while the server computes its own
    // from the record; equal texts show that both hold the same server key.
    ASSERT_TRUE(scram::build_server_final(sig, h.len, expected));
    EXPECT_EQ(std::string(sout, soutlen), str(expected));
    EXPECT_EQ(sasl_server_step(server, nullptr, 0, &sout, &soutlen), SASL_OK);
}

// The client given hand-made server messages.
TEST_P(ScramExchange, ClientRefusesMalformedServerMessages) {
    // No password is set in this test: the server's messages are made up, and the client needs
    // nothing but its own credentials.
    Creds creds{"", "alice", "pencil", {}};
    const std::string salt = "s=QSXCR+Q6sek8bf92";
    struct FirstCase {
        std::function<std::string(const std::string &cnonce)> msg;
        const char *detail_part;
    };
    // The server's nonce must begin with the client's and be longer. The plain n is refused for
    // that reason, while n + "X" passes, so that in those rows the other fault is the one
    // reported. 100001 lies one above the client's limit, so the boundary is tested and not just a
    // huge number.
    const FirstCase firsts[] = {
        {[&](const std::string &) { return "r=someoneelse," + salt + ",i=4096"; }, "extend"},
        {[&](const std::string &n) { return "r=" + n + "," + salt + ",i=4096"; }, "extend"},
        {[&](const std::string &n) { return "r=" + n + "X," + salt + ",i=0"; }, "count"},
        {[&](const std::string &n) { return "r=" + n + "X," + salt + ",i=100001"; },
         "limit of 100000"},
        {[&](const std::string &n) { return "r=" + n + "X," + salt + ",i=2000000000"; }, "limit"},
        {[&](const std::string &n) { return "r=" + n + "X,i=4096"; }, "s="},
        {[&](const std::string &n) { return "r=" + n + "X,s=QSX!,i=4096"; }, "base64"},
        {[&](const std::string &n) { return "r=" + n + "X,s=QSXCR+Q6sek8bf9,i=4096"; }, "base64"},
        {[&](const std::string &n) { return salt + ",r=" + n + "X,i=4096"; }, "r="},
        {[&](const std::string &n) { return "r=" + n + "X," + salt + ",i="; }, "i="},
        {[&](const std::string &n) { return "m=x,r=" + n + "X," + salt + ",i=4096"; }, "mandatory"},
        {[&](const std::string &) { return std::string(); }, "empty"},
    };
    // Starts the client and returns its nonce, which is the last attribute and so runs to the end.
    // In "n,,n=alice,r=abc" the text ",r=" is found at 10, and 10 + 3 = 13 is where "abc" starts.
    auto start = [&](sasl_conn_t *client) {
        const char *out = nullptr, *chosen = nullptr;
        unsigned outlen = 0;
        EXPECT_EQ(sasl_client_start(client, mech(), nullptr, &out, &outlen, &chosen),
                  SASL_CONTINUE);
        std::string first(out, outlen);
        return first.substr(first.find(",r=") + 3);
    };
    for (const auto &c : firsts) {
        sasl_conn_t *client = new_client(&creds);
        // The nonce is new for each client, so the message can be composed only after the start.
        std::string msg = c.msg(start(client));
        const char *out = nullptr;
        unsigned outlen = 0;
        EXPECT_EQ(sasl_client_step(client, msg.data(), msg.size(), nullptr, &out, &outlen),
                  SASL_BADPROT)
            << msg;
        EXPECT_NE(detail(client).find(c.detail_part), std::string::npos)
            << msg << ": " << detail(client);
    }

    // After a good server-first: the final message.
    const std::string wrong_sig = "v=" + zero_b64();
    struct FinalCase {
        std::string msg;
        int result;
        const char *detail_part;
    };
    // A signature that is missing, unreadable or wrong is blamed on the server with SASL_BADSERV.
    // An error the server names itself is passed on: invalid-proof becomes SASL_BADAUTH, another
    // name SASL_FAIL with that name in the detail.
    const FinalCase finals[] = {
        {wrong_sig, SASL_BADSERV, "does not match"},
        {"", SASL_BADSERV, "empty"},
        {"x=abc", SASL_BADSERV, "v="},
        {"v=!!!!", SASL_BADSERV, "base64"},
        {"v=AAAA", SASL_BADSERV, "does not match"},
        {"e=invalid-proof", SASL_BADAUTH, "invalid-proof"},
        {"e=other-error", SASL_FAIL, "other-error"},
    };
    for (const auto &c : finals) {
        sasl_conn_t *client = new_client(&creds);
        // "srv" makes the nonce a proper extension. With a good salt and count the client goes on
        // to send its proof, and from then on it expects a signature derived from these values.
        std::string msg = "r=" + start(client) + "srv," + salt + ",i=4096";
        const char *out = nullptr;
        unsigned outlen = 0;
        ASSERT_EQ(sasl_client_step(client, msg.data(), msg.size(), nullptr, &out, &outlen),
                  SASL_CONTINUE)
            << detail(client);
        EXPECT_EQ(std::string(out, outlen).substr(0, 7), "c=biws,");
        EXPECT_EQ(sasl_client_step(client, c.msg.data(), c.msg.size(), nullptr, &out, &outlen),
                  c.result)
            << c.msg;
        EXPECT_NE(detail(client).find(c.detail_part), std::string::npos)
            << c.msg << ": " << detail(client);
    }
}

// After a wrong server signature the client never succeeds, whatever the
// "server" sends next (zero bytes match a wiped expected signature).
TEST_P(ScramExchange, FailedServerCheckStaysFailed) {
    Creds creds{"", "alice", "pencil", {}};
    sasl_conn_t *client = new_client(&creds);
    const char *out = nullptr, *chosen = nullptr;
    unsigned outlen = 0;
    ASSERT_EQ(sasl_client_start(client, mech(), nullptr, &out, &outlen, &chosen), SASL_CONTINUE);
    std::string first(out, outlen);
    // Composed as in the test above: the client's own nonce, extended, with a usable salt and
    // count, so that the client reaches the state in which it waits for the signature.
    std::string msg = "r=" + first.substr(first.find(",r=") + 3) + "srv,s=QSXCR+Q6sek8bf92,i=4096";
    ASSERT_EQ(sasl_client_step(client, msg.data(), msg.size(), nullptr, &out, &outlen),
              SASL_CONTINUE);
    const std::string forged = "v=" + zero_b64();
    EXPECT_EQ(sasl_client_step(client, forged.data(), forged.size(), nullptr, &out, &outlen),
              SASL_BADSERV);
    // Repeated with the same forged message. The detail has to speak of an earlier failure, which
    // shows that the step is refused before any comparison is made.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sasl_client_step(client, forged.data(), forged.size(), nullptr, &out, &outlen),
                  SASL_BADSERV);
        EXPECT_NE(detail(client).find("already failed"), std::string::npos) << detail(client);
    }
}

// The GS2 channel-binding rules end to end, with binding bytes handed to
// each side as the TLS layer would.
TEST_P(ScramExchange, ChannelBindingRules) {
    setpass("alice", "pencil");
    // Both texts are 32 characters long and differ in one word, so a mismatch between them comes
    // from the contents and not from the length.
    const std::string chan = "exporter bytes of channel one..!";
    const std::string other = "exporter bytes of channel two..!";
    // A null type means this side has no binding, and the connection is left as it is. critical
    // marks a binding the side insists on. The structure points at the caller's bytes, which have
    // to stay alive for the exchange.
    auto bind = [](sasl_conn_t *c, const char *type, const std::string &bytes, int critical) {
        if (!type) return;
        sasl_channel_binding_t cb{type, critical, static_cast<unsigned>(bytes.size()),
                                  reinterpret_cast<const unsigned char *>(bytes.data())};
        ASSERT_EQ(sasl_setprop(c, SASL_CHANNEL_BINDING, &cb), SASL_OK);
    };
    auto listing = [](sasl_conn_t *server) {
        const char *text = nullptr;
        // Prefix, separator and suffix are all a blank, so each name has a blank on both sides.
        // Searching for " SCRAM-SHA-1 " then cannot match inside "SCRAM-SHA-1-PLUS".
        EXPECT_EQ(sasl_listmech(server, nullptr, " ", " ", " ", &text, nullptr, nullptr), SASL_OK);
        return std::string(text ? text : "");
    };
    // What the client is told the server offers: both names with -PLUS first, the plain name alone
    // as if -PLUS had been removed on the way, or the server's real offer.
    enum List { Both, Plain, Listed };
    // The byte pointers are dereferenced for each row, so they must be set even where the type is
    // null and the bytes go unused.
    struct Case {
        const char *name;
        const char *server_type;
        const std::string *server_bytes;
        int server_critical;
        const char *client_type;
        const std::string *client_bytes;
        int client_critical;
        List list;
        bool chose_plus;
        const char *first_prefix;
        int server_result;  // SASL_CONTINUE: the client failed before the server was asked
        int client_result;
        const char *detail_part;  // in the failing side's detail
    };
    // The flag in the first message shows what the client knew: "p=" it binds, "n" it cannot, "y"
    // it could but saw no -PLUS. "y" is fine when the server really has no binding, and fails when
    // the server did offer -PLUS, because then the list was altered. In the row with two channels
    // each side is bound, but to different bytes, and the server refuses.
    const Case cases[] = {
        {"same channel", "tls-exporter", &chan, 0, "tls-exporter", &chan, 0, Both, true,
         "p=tls-exporter,,", SASL_OK, SASL_OK, ""},
        {"relay between two channels", "tls-exporter", &chan, 0, "tls-exporter", &other, 0, Both,
         true, "p=tls-exporter,,", SASL_BADAUTH, SASL_CONTINUE, "does not match this channel"},
        {"other binding type", "tls-exporter", &chan, 0, "tls-unique", &chan, 0, Both, true,
         "p=tls-unique,,", SASL_BADPROT, SASL_CONTINUE, "type is not \"tls-exporter\""},
        {"client cannot bind", "tls-exporter", &chan, 0, nullptr, &chan, 0, Listed, false, "n,,",
         SASL_OK, SASL_OK, ""},
        {"server cannot bind", nullptr, &chan, 0, "tls-exporter", &chan, 0, Listed, false, "y,,",
         SASL_OK, SASL_OK, ""},
        {"-PLUS stripped from the list", "tls-exporter", &chan, 0, "tls-exporter", &chan, 0, Plain,
         false, "y,,", SASL_BADAUTH, SASL_CONTINUE, "saw no -PLUS"},
        {"client requires binding", nullptr, &chan, 0, "tls-exporter", &chan, 1, Listed, false, "",
         SASL_CONTINUE, SASL_NOMECH, "No worthy mechs"},
        {"server requires binding", "tls-exporter", &chan, 1, nullptr, &chan, 0, Both, false, "n,,",
         SASL_NOMECH, SASL_CONTINUE, "does not bind to the channel"},
    };
    Creds creds{"", "alice", "pencil", {}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sasl_conn_t *server = last_server = new_server();
        sasl_conn_t *client = last_client = new_client(&creds);
        bind(server, c.server_type, *c.server_bytes, c.server_critical);
        bind(client, c.client_type, *c.client_bytes, c.client_critical);
        const std::string offered = listing(server);
        // -PLUS is offered exactly when the server has a binding, and the plain name disappears
        // when that binding is required.
        EXPECT_EQ(offered.find(" " + plus() + " ") != std::string::npos, c.server_type != nullptr)
            << offered;
        EXPECT_EQ(offered.find(std::string(" ") + mech() + " ") != std::string::npos,
                  !c.server_critical)
            << offered;
        // Listed: the names of this hash that the server offers, in its order.
        std::string listed;
        // Keeps -PLUS ahead of the plain name and takes in only what was offered. Without a server
        // binding the list is the plain name alone.
        for (const std::string &name : {plus(), std::string(mech())})
            if (offered.find(" " + name + " ") != std::string::npos) listed += name + " ";
        const std::string list = c.list == Both    ? plus() + " " + mech()
                                 : c.list == Plain ? std::string(mech())
                                                   : listed;
        // exchange stores a first message only after a good start. Emptied here, it stays empty
        // when the client finds no mechanism, which is what that row's empty prefix expects.
        client_first.clear();
        Result r = exchange(client, server, list.c_str());
        EXPECT_EQ(r.server, c.server_result) << detail(server);
        EXPECT_EQ(r.client, c.client_result) << detail(client);
        EXPECT_EQ(client_first.substr(0, std::strlen(c.first_prefix)), c.first_prefix);
        // When the client finds no mechanism nothing was chosen, and chosen_mech is empty.
        if (c.client_result != SASL_NOMECH) {
            EXPECT_EQ(chosen_mech, c.chose_plus ? plus() : std::string(mech()));
        }
        // A negative server result names the server; otherwise the client is asked, which covers
        // the row where it failed before the server was started.
        sasl_conn_t *failing = r.server < 0 ? server : client;
        if (*c.detail_part) {
            EXPECT_NE(detail(failing).find(c.detail_part), std::string::npos) << detail(failing);
        }
    }

    // A server that does not offer -PLUS (by "mech_list") accepts "y".
    options.values["mech_list"] = mech();
    sasl_conn_t *server = last_server = new_server();
    sasl_conn_t *client = last_client = new_client(&creds);
    bind(server, "tls-exporter", chan, 0);
    bind(client, "tls-exporter", chan, 0);
    // Both sides have the same binding and the client sends "y", as in the row with the stripped
    // list. Here it succeeds, because the server's mech_list leaves -PLUS out and nothing was
    // hidden from the client.
    Result r = exchange(client, server, mech());
    EXPECT_EQ(r.server, SASL_OK) << detail(server);
    EXPECT_EQ(client_first.substr(0, 3), "y,,");
    // Removed again so that the servers below offer -PLUS.
    options.values.erase("mech_list");

    // Hand-made first messages to a -PLUS server.
    const std::string bare = "n=alice,r=clientnonce0123456789";
    struct First {
        const char *type;  // the server's binding, nullptr for none
        std::string msg;
        int result;
        const char *detail_part;
    };
    // Under a -PLUS name the first message must bind, so "n" and "y" are both refused. The type is
    // compared exactly: another case or a longer name does not match. Without a binding on the
    // server the mechanism itself is not available.
    const First firsts[] = {
        {"tls-exporter", "n,," + bare, SASL_BADPROT, "did not bind"},
        {"tls-exporter", "y,," + bare, SASL_BADPROT, "did not bind"},
        {"tls-exporter", "p=TLS-EXPORTER,," + bare, SASL_BADPROT, "type is not"},
        {"tls-exporter", "p=tls-exporter-x,," + bare, SASL_BADPROT, "type is not"},
        {nullptr, "p=tls-exporter,," + bare, SASL_NOMECH, ""},
    };
    for (const auto &f : firsts) {
        sasl_conn_t *srv = new_server();
        bind(srv, f.type, chan, 0);
        const char *sout = nullptr;
        unsigned soutlen = 0;
        EXPECT_EQ(
            sasl_server_start(srv, plus().c_str(), f.msg.data(), f.msg.size(), &sout, &soutlen),
            f.result)
            << f.msg;
        // An empty fragment is found at position 0, so the row without an expected text passes
        // this check whatever the detail says.
        EXPECT_NE(detail(srv).find(f.detail_part), std::string::npos)
            << f.msg << ": " << detail(srv);
    }
}

// Every allocation of a whole exchange (start-up included) failed in turn:
// each failure is a clean error and nothing is left allocated.
TEST_P(ScramExchange, EveryAllocationFailureIsClean) {
    // Done while the normal allocator is still in use: the record is then in the database file and
    // outlives the restarts of the library below.
    setpass("alice", "pencil");
    // The connections and the library are taken down completely, so that each round begins from
    // nothing and start-up is among the allocations that fail. Emptying the list keeps TearDown
    // from visiting these entries again; admin must not be used from here on.
    for (sasl_conn_t *&c : conns) sasl_dispose(&c);
    conns.clear();
    while (g_lib.server_cleanup_hook || g_lib.client_cleanup_hook) sasl_done();

    bool completed = false;
    // Round n makes the n-th allocation fail. The bound keeps the loop finite if an exchange never
    // gets through; the check after the loop then reports it.
    for (long n = 1; n < 2000 && !completed; ++n) {
        FailingAllocator::install(n);
        // Set to failure beforehand, so a round that stops during start-up or while creating a
        // connection counts as failed without further marking.
        Result r{SASL_FAIL, SASL_FAIL};
        if (sasl_server_init(global_cbs, "scramtest") == SASL_OK &&
            sasl_client_init(nullptr) == SASL_OK) {
            Creds creds{"", "alice", "pencil", {}};
            sasl_conn_t *client = nullptr, *server = nullptr;
            // Calls the library directly rather than new_client and new_server: those expect
            // success and record the connection, while here a failure is a normal outcome and the
            // connections must be gone before the count is taken.
            if (sasl_client_new("imap", kHost, nullptr, nullptr, client_callbacks(&creds), 0,
                                &client) == SASL_OK &&
                sasl_server_new("imap", kHost, kRealm, nullptr, nullptr, nullptr, 0, &server) ==
                    SASL_OK)
                r = exchange(client, server);
            // Either may be null when its creation failed. Both are released before the library is
            // shut down, in the same order as in TearDown.
            if (server) sasl_dispose(&server);
            if (client) sasl_dispose(&client);
        }
        if (r.server == SASL_OK && r.client == SASL_OK) {
            // A success proves nothing by itself, since the failed allocation may have been one
            // that is tolerated. The loop ends when fewer than n were made: if an exchange takes
            // 300, round 300 fails the last one and round 301 finds 300 < 301.
            completed = FailingAllocator::calls() < n;
        } else {
            // A failed allocation has to surface as an error code on one side; an exchange that
            // merely stops with both sides at SASL_CONTINUE is not accepted.
            EXPECT_TRUE(r.server < 0 || r.client < 0) << "allocation " << n;
        }
        while (g_lib.server_cleanup_hook || g_lib.client_cleanup_hook) sasl_done();
        sasl_done();
        // Counted after the connections and the library are gone and while the allocator is still
        // installed, so anything left belongs to this round.
        EXPECT_EQ(FailingAllocator::outstanding(), 0) << "allocation " << n;
        FailingAllocator::uninstall();
    }
    EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, ScramExchange,
                         ::testing::Values("SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"),
                         [](const auto &tp) {
                             // Takes what follows the last dash: "SCRAM-SHA-256" gives "Sha256".
                             // googletest does not accept dashes in names, so the mechanism name
                             // cannot be used as it is.
                             std::string n = tp.param;
                             return "Sha" + n.substr(n.rfind('-') + 1);
                         });

}  // namespace
