// SPDX-License-Identifier: MIT
// seclayer.cpp -- the security-layer calls: hand application data to the
// negotiated mechanism's encode/decode procedures, or pass it through the
// connection's own buffers when the mechanism has no security layer.
#include <climits>
#include <cstring>

#include "build_paths.h"
#include "internal/callbacks.h"
#include "internal/config.h"
#include "internal/conn.h"
#include "internal/report.h"
#include "internal/saslutil.h"

namespace {

// Largest input one encode call takes when it splits it into packets; the
// encoded packets must still fit the unsigned output length.
constexpr size_t kMaxSplitInput = UINT_MAX / 2;

// The connection's layer buffers, made on first use; nullptr when out of memory.
velkor::LayerBuffers *layer_buffers(sasl_conn_t *conn) noexcept {
    if (!conn->layer) conn->layer = velkor::alloc_zeroed<velkor::LayerBuffers>();
    return conn->layer;
}

// The "encode_split" option: whether input larger than the layer's packet
// size is cut into packets rather than refused.
bool split_wanted(sasl_conn_t *conn) noexcept {
    return velkor::switch_value(velkor::conn_option(conn, "encode_split"),
                                VELKOR_ENCODE_SPLIT_DEFAULT) != 0;
}

// Encodes total bytes of the vector as packets of at most conn's maxoutbuf
// bytes each; the mechanism's outputs, one after another, go to the
// connection's encode buffer.
int encode_in_packets(sasl_conn_t *conn, const sasl_iovec_t *invec, unsigned numiov, size_t total,
                      const char **output, unsigned *outputlen) noexcept {
    const size_t packet = velkor::results(conn).maxoutbuf;
    if (packet == 0) return PARAMERROR(conn, "common");
    velkor::LayerBuffers *layer = layer_buffers(conn);
    if (!layer) return MEMERROR(conn, "common");
    // One packet spans at most every element.
    velkor::UniquePtr<sasl_iovec_t> parts(
        static_cast<sasl_iovec_t *>(velkor::mem_alloc(sizeof(sasl_iovec_t) * numiov)));
    if (!parts) return MEMERROR(conn, "common");

    buffer_info *out = &layer->encode;
    unsigned used = 0;
    unsigned elem = 0;
    size_t offset = 0;  // into invec[elem]
    for (size_t done = 0; done < total;) {
        unsigned n = 0;
        size_t room = packet;
        while (room > 0 && elem < numiov) {
            size_t left = invec[elem].iov_len - offset;
            if (left == 0) {
                ++elem;
                offset = 0;
                continue;
            }
            size_t take = left < room ? left : room;
            parts.get()[n].iov_base = static_cast<char *>(invec[elem].iov_base) + offset;
            parts.get()[n].iov_len = take;
            ++n;
            room -= take;
            offset += take;
            done += take;
        }
        const char *piece = nullptr;
        unsigned piecelen = 0;
        int r = velkor::results(conn).encode(conn->context, parts.get(), n, &piece, &piecelen);
        if (r != SASL_OK) return r;
        if (piecelen > UINT_MAX - used) return INTERROR(conn, "common", SASL_BUFOVER);
        if (_buf_alloc(&out->data, &out->reallen, used + piecelen) != SASL_OK) {
            out->curlen = 0;
            return MEMERROR(conn, "common");
        }
        if (piecelen) std::memcpy(out->data + used, piece, piecelen);
        used += piecelen;
    }
    out->curlen = used;
    *output = out->data;
    *outputlen = used;
    return SASL_OK;
}

// Gathers the vectors (total bytes, already checked against the limit) into
// the connection's encode buffer.  Only the bytes handed back are written:
// the buffer is not cleared first.
int pass_through(const sasl_iovec_t *vec, unsigned numiov, unsigned total,
                 buffer_info *out) noexcept {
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

    // Summed against the largest input the call may take (one packet, or
    // what a split may take), so no vector can wrap around it; an element
    // that claims bytes but has no data is refused before anyone reads it.
    size_t total = 0;
    const size_t packet = velkor::results(conn).maxoutbuf;
    const size_t most = packet > kMaxSplitInput ? packet : kMaxSplitInput;
    for (unsigned i = 0; i < numiov; ++i) {
        if (!invec[i].iov_base && invec[i].iov_len != 0) return PARAMERROR(conn, "common");
        if (invec[i].iov_len > most - total) return PARAMERROR(conn, "common");
        total += invec[i].iov_len;
    }
    if (total > packet) {
        // More than one packet: only a negotiated layer asked to split takes it.
        if (!velkor::results(conn).encode || !split_wanted(conn)) return PARAMERROR(conn, "common");
        int r = encode_in_packets(conn, invec, numiov, total, output, outputlen);
        if (r < 0) conn->error_code = r;
        return r;
    }

    if (!velkor::results(conn).encode) {
        velkor::LayerBuffers *layer = layer_buffers(conn);
        int r = layer ? pass_through(invec, numiov, static_cast<unsigned>(total), &layer->encode)
                      : SASL_NOMEM;
        if (r != SASL_OK) {
            INTERROR(conn, "common", r);
            if (r < 0) conn->error_code = r;
            return r;
        }
        *output = layer->encode.data;
        *outputlen = layer->encode.curlen;
        return SASL_OK;
    }

    int r = velkor::results(conn).encode(conn->context, invec, numiov, output, outputlen);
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

    if (!velkor::results(conn).decode) {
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
        velkor::LayerBuffers *layer = layer_buffers(conn);
        if (!layer) return MEMERROR(conn, "common");
        buffer_info &copy = layer->decode;
        if (!copy.data || copy.reallen < needed) {
            velkor::mem_free(copy.data);
            copy.reallen = 0;
            copy.data = static_cast<char *>(velkor::mem_alloc(needed));
            if (!copy.data) return MEMERROR(conn, "common");
            copy.reallen = needed;
        }
        if (inputlen) std::memcpy(copy.data, input, inputlen);
        copy.data[inputlen] = '\0';
        copy.curlen = inputlen;
        *output = copy.data;
        *outputlen = inputlen;
        return SASL_OK;
    }

    int r = velkor::results(conn).decode(conn->context, input, inputlen, output, outputlen);
    if (*outputlen == 0) *output = nullptr;
    if (r < 0) conn->error_code = r;
    return r;
}
