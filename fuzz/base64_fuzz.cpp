// SPDX-License-Identifier: MIT
// base64_fuzz.cpp -- sasl_decode64 over arbitrary text, and the round trip
// sasl_encode64 -> sasl_decode64 over arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include <velkor/sasl.h>
#include <velkor/saslutil.h>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    const char *in = reinterpret_cast<const char *>(data);
    unsigned inlen = static_cast<unsigned>(size);

    // Decoding: never more than three bytes per four characters, and a
    // decoded text encodes to something that decodes to the same bytes.
    std::vector<char> out(size + 4);
    unsigned outlen = 0;
    int rc = sasl_decode64(in, inlen, out.data(), static_cast<unsigned>(out.size()), &outlen);
    FUZZ_CHECK(rc == SASL_OK || rc == SASL_BADPROT || rc == SASL_FAIL || rc == SASL_BUFOVER);
    if (rc == SASL_OK) {
        FUZZ_CHECK(outlen <= inlen / 4 * 3);
        FUZZ_CHECK(out[outlen] == '\0');
        std::vector<char> again(4 * ((outlen + 2) / 3) + 1);
        unsigned againlen = 0;
        FUZZ_CHECK(sasl_encode64(out.data(), outlen, again.data(),
                                 static_cast<unsigned>(again.size()), &againlen) == SASL_OK);
        std::vector<char> back(outlen + 1);
        unsigned backlen = 0;
        FUZZ_CHECK(sasl_decode64(again.data(), againlen, back.data(),
                                 static_cast<unsigned>(back.size()), &backlen) == SASL_OK);
        FUZZ_CHECK(backlen == outlen && std::memcmp(back.data(), out.data(), outlen) == 0);

        // A buffer one byte short of the text and its terminator is refused.
        if (outlen > 0) {
            std::vector<char> tight(outlen);
            unsigned tightlen = 0;
            FUZZ_CHECK(sasl_decode64(in, inlen, tight.data(), outlen, &tightlen) == SASL_BUFOVER);
        }
    }

    // Round trip of arbitrary bytes, with the exact buffer the encoder asks for.
    unsigned need = 0;
    FUZZ_CHECK(sasl_encode64(in, inlen, nullptr, 0, &need) == (inlen ? SASL_BUFOVER : SASL_OK));
    FUZZ_CHECK(need == 4 * ((inlen + 2) / 3));
    std::vector<char> enc(need + 1);
    unsigned enclen = 0;
    FUZZ_CHECK(sasl_encode64(in, inlen, enc.data(), need + 1, &enclen) == SASL_OK);
    FUZZ_CHECK(enclen == need && enc[need] == '\0');
    std::vector<char> dec(size + 1);
    unsigned declen = 0;
    FUZZ_CHECK(sasl_decode64(enc.data(), enclen, dec.data(), inlen + 1, &declen) == SASL_OK);
    FUZZ_CHECK(declen == inlen && std::memcmp(dec.data(), in, inlen) == 0);
    return 0;
}
