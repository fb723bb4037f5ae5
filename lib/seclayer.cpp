// SPDX-License-Identifier: MIT
// seclayer.cpp -- the security-layer calls: hand application data to the
// negotiated mechanism's encode/decode procedures, or pass it through the
// connection's own buffers when the mechanism has no security layer.
#include <climits>
#include <cstring>

#include "internal/conn.h"
#include "internal/report.h"
#include "internal/saslutil.h"

namespace {

// Gathers the vectors (total bytes, already checked against the limit) into
// the connection's encode buffer.  Only the bytes handed back are written:
// the buffer is not cleared first.
int pass_through(const sasl_iovec_t *vec, unsigned numiov, unsigned total,
                 buffer_info **buf) noexcept {
    if (!*buf) {
        *buf = velkor::alloc_zeroed<buffer_info>();
        if (!*buf) return SASL_NOMEM;
    }
    buffer_info *out = *buf;
    out->curlen = total;
    if (_buf_alloc(&out->data, &out->reallen, total) != SASL_OK) return SASL_NOMEM;
    char *pos = out->data;
    for (unsigned i = 0; i < numiov; ++i) {
        if (!vec[i].iov_len) continue;
        std::memcpy(pos, vec[i].iov_base, vec[i].iov_len);
        pos += vec[i].iov_len;
    }
    return SASL_OK;
}

}  // namespace

int sasl_encode(sasl_conn_t *conn, const char *input, unsigned inputlen, const char **output,
                unsigned *outputlen) noexcept {
    if (!conn) return SASL_BADPARAM;
    if (!input || inputlen == 0 || !output || !outputlen) return PARAMERROR(conn, "common");

    sasl_iovec_t vec;
    vec.iov_base = const_cast<char *>(input);
    vec.iov_len = inputlen;
    int r = sasl_encodev(conn, &vec, 1, output, outputlen);
    if (r < 0) conn->error_code = r;
    return r;
}

int sasl_encodev(sasl_conn_t *conn, const sasl_iovec_t *invec, unsigned numiov, const char **output,
                 unsigned *outputlen) noexcept {
    if (!conn) return SASL_BADPARAM;
    if (!invec || !output || !outputlen || numiov == 0) return PARAMERROR(conn, "common");

    if (conn->props.maxbufsize == 0) {
        sasl_seterror(
            conn, 0,
            "called sasl_encode[v] with application that does not support security layers");
        conn->error_code = SASL_TOOWEAK;
        return SASL_TOOWEAK;
    }

    // Summed against the remaining room, so no vector can wrap around the
    // limit; an element that claims bytes but has no data is refused before
    // anyone reads it.
    size_t total = 0;
    const size_t limit = conn->oparams.maxoutbuf;
    for (unsigned i = 0; i < numiov; ++i) {
        if (!invec[i].iov_base && invec[i].iov_len != 0) return PARAMERROR(conn, "common");
        if (invec[i].iov_len > limit - total) return PARAMERROR(conn, "common");
        total += invec[i].iov_len;
    }

    if (!conn->oparams.encode) {
        int r = pass_through(invec, numiov, static_cast<unsigned>(total), &conn->encode_buf);
        if (r != SASL_OK) {
            INTERROR(conn, "common", r);
            if (r < 0) conn->error_code = r;
            return r;
        }
        *output = conn->encode_buf->data;
        *outputlen = conn->encode_buf->curlen;
        return SASL_OK;
    }

    int r = conn->oparams.encode(conn->context, invec, numiov, output, outputlen);
    if (r < 0) conn->error_code = r;
    return r;
}

int sasl_decode(sasl_conn_t *conn, const char *input, unsigned inputlen, const char **output,
                unsigned *outputlen) noexcept {
    if (!conn) return SASL_BADPARAM;
    if (!input || !output || !outputlen) return PARAMERROR(conn, "common");

    const unsigned maxbufsize = conn->props.maxbufsize;
    if (maxbufsize == 0) {
        sasl_seterror(conn, 0,
                      "called sasl_decode with application that does not support security layers");
        conn->error_code = SASL_TOOWEAK;
        return SASL_TOOWEAK;
    }

    if (!conn->oparams.decode) {
        if (inputlen > maxbufsize) {
            sasl_seterror(conn, 0, "input too large for default sasl_decode");
            conn->error_code = SASL_BUFOVER;
            return SASL_BUFOVER;
        }
        // Room for the largest input the application accepts and a NUL.  A
        // limit at the top of the range cannot be held in the capacity field,
        // so then the buffer is sized for this input instead.
        unsigned needed = maxbufsize < UINT_MAX ? maxbufsize + 1 : inputlen + 1;
        if (needed == 0) {
            sasl_seterror(conn, 0, "input too large for default sasl_decode");
            conn->error_code = SASL_BUFOVER;
            return SASL_BUFOVER;
        }
        if (!conn->decode_buf || conn->decode_buf_len < needed) {
            velkor::mem_free(conn->decode_buf);
            conn->decode_buf_len = 0;
            conn->decode_buf = static_cast<char *>(velkor::mem_alloc(needed));
            if (!conn->decode_buf) return MEMERROR(conn, "common");
            conn->decode_buf_len = needed;
        }
        if (inputlen) std::memcpy(conn->decode_buf, input, inputlen);
        conn->decode_buf[inputlen] = '\0';
        *output = conn->decode_buf;
        *outputlen = inputlen;
        return SASL_OK;
    }

    int r = conn->oparams.decode(conn->context, input, inputlen, output, outputlen);
    if (*outputlen == 0) *output = nullptr;
    if (r < 0) conn->error_code = r;
    return r;
}
