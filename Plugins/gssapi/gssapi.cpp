// SPDX-License-Identifier: MIT
// gssapi.cpp -- the GSSAPI (RFC 4752) and GS2-KRB5 (RFC 5801, without
// channel binding) mechanisms, both halves, on the Kerberos GSS-API library.
// GSSAPI ends with the security-layer negotiation; the chosen layer wraps
// every packet with gss_wrap and sends it behind its 4-byte length.  This is
// the "gssapi" module, opened by the plug-in file gssapi_plugin.cpp on first use.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <strings.h>

#include <velkor/saslplug.h>

#include "gssapi_wire.h"
#include "gssapi/gssapi_mechs.h"
#include "common/mech_util.h"
#include <velkor/plugin_common.h>

namespace {

// Security layers as the offer's bit mask.
constexpr unsigned char kLayerNone = 1, kLayerInteg = 2, kLayerConf = 4;
using gssapi::kConfSsf;
using gssapi::kIntegSsf;
// 16777215, the largest size the layer message can state: its fourth byte is taken by the layer
// mask.
constexpr unsigned kMaxWireBuf = 0xFFFFFF;  // three bytes in the offer and the answer

// Both options are looked up with the mechanism's own name, so GSSAPI and GS2-KRB5 can be
// configured apart.
constexpr char kKeytabOption[] = "gssapi_keytab";
constexpr char kRealmOption[] = "gssapi_keep_realm";

// Kerberos V5 mechanism (the library only reads the bytes).
gss_OID_desc krb5_oid = {sizeof gssapi_wire::kKrb5Oid,
                         const_cast<unsigned char *>(gssapi_wire::kKrb5Oid)};

// Tells the two mechanisms apart in code they share. The plug-in records carry its address as
// their global context.
struct Mech {
    const char *name;
    bool gs2;  // GS2-KRB5: GS2 header, no security layer
};
// These two have static lifetime because each Context keeps a pointer to one of them.
Mech gssapi_mech = {"GSSAPI", false};
Mech gs2_mech = {"GS2-KRB5", true};

// Requires a non-null pointer to one of the two Mech records; nothing here checks it.
const Mech &mech_of(void *glob_context) noexcept {
    return *static_cast<const Mech *>(glob_context);
}

// ---- error texts ----

// The texts gss_display_status gives for one status value, appended to out.
void append_status(char *out, size_t size, OM_uint32 code, int type, const gss_OID mech) noexcept {
    OM_uint32 min = 0, msg_ctx = 0;
    int guard = 0;
    // The library gives one message for each call and leaves msg_ctx non-zero while more remain.
    // The guard ends the loop after eight messages even if msg_ctx does not return to zero.
    do {
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&min, code, type, mech, &msg_ctx, &text))) break;
        // Measured again on each turn, since the buffer may already hold text. snprintf terminates
        // within size, so used stays below size and a full buffer merely cuts the message short.
        size_t used = std::strlen(out);
        std::snprintf(out + used, size - used, "%s%.*s", used ? "; " : "",
                      static_cast<int>(text.length), static_cast<const char *>(text.value));
        gss_release_buffer(&min, &text);
    } while (msg_ctx != 0 && ++guard < 8);
}

// Detail text "<mech>: <what>: <major texts> (<minor texts>)"; returns code.
int gss_fail(const sasl_utils_t *utils, const Mech &m, const char *what, OM_uint32 maj,
             OM_uint32 min, int code) noexcept {
    // Both must start as empty strings, because append_status looks for the end of the existing
    // text.
    char major[512] = "", minor[512] = "";
    append_status(major, sizeof major, maj, GSS_C_GSS_CODE, GSS_C_NO_OID);
    // Minor codes belong to the mechanism, so the Kerberos OID is needed to translate them. A
    // minor code of 0 carries no text and is shown as "no further detail".
    if (min) append_status(minor, sizeof minor, min, GSS_C_MECH_CODE, &krb5_oid);
    utils->seterror(utils->conn, 0, "%s: %s: %s (%s)", m.name, what, major,
                    minor[0] ? minor : "no further detail");
    return code;
}

// Counterpart of gss_fail for errors found here and not by the GSS-API library; it hands code back
// so that callers can report and return in one statement.
int fail(const sasl_utils_t *utils, const Mech &m, int code, const char *why) noexcept {
    utils->seterror(utils->conn, 0, "%s: %s", m.name, why);
    return code;
}

// Result for a failed context step: a bad token or credential the peer
// brought is an authentication failure, everything else a plain failure.
int context_code(OM_uint32 maj) noexcept {
    // The macro strips calling errors and supplementary bits, leaving the routine error to
    // compare.
    switch (GSS_ROUTINE_ERROR(maj)) {
        case GSS_S_BAD_SIG:
        case GSS_S_DEFECTIVE_TOKEN:
        case GSS_S_DEFECTIVE_CREDENTIAL:
        case GSS_S_CREDENTIALS_EXPIRED: return SASL_BADAUTH;
        default: return SASL_FAIL;
    }
}

// An option that is missing or cannot be read counts as off. Otherwise the first character
// decides, except that "on" needs two, to keep it apart from "off": "yes", "True" and "1" are on,
// "off", "no" and "0" are off.
bool option_on(const sasl_utils_t *utils, const Mech &m, const char *name) noexcept {
    const char *val = nullptr;
    unsigned len = 0;
    if (!utils->getopt ||
        utils->getopt(utils->getopt_context, m.name, name, &val, &len) != SASL_OK || !val)
        return false;
    return val[0] == '1' || val[0] == 'y' || val[0] == 'Y' || val[0] == 't' || val[0] == 'T' ||
           strncasecmp(val, "on", 2) == 0;
}

// ---- per-connection state ----

struct Context {
    // Kept because the encode and decode callbacks receive this context and no utilities table.
    const sasl_utils_t *utils;
    const Mech *mech;
    // The numbers depend on mechanism and side. The GSSAPI server has 0 for tokens, 1 for the
    // empty message, 2 for the layer choice and 3 for done. The GSSAPI client has 0 for tokens, 1
    // for the offer and 2 for done. In GS2 both sides have 0 for the first token, 1 for later
    // tokens and 2 for done.
    int state;
    gss_ctx_id_t ctx;
    // The server's acceptor credential; the client leaves it unset and lets the library pick its
    // default one.
    gss_cred_id_t cred;
    gss_name_t peer;    // server: the client's principal
    // Also tells the client step that the first-call setup is complete.
    gss_name_t target;  // client: the service's name
    OM_uint32 flags;    // flags the finished context carries
    char *out;          // step output
    unsigned outsize;
    // The GS2 server stores the id received in the header here as well.
    char *authzid;  // client: the authorisation id to send (or NULL)
    // The mask the server sent, against which the client's choice is checked.
    unsigned char offered;
    // security layer
    int conf;             // 1: confidentiality, 0: integrity
    // The same number that was announced to the peer as this side's limit.
    unsigned recv_max;    // largest wrapped packet accepted
    // Once set, layer_decode refuses further input, since there is no point in the stream from
    // which reading could resume.
    bool broken;          // a packet failed its check: the stream is lost
    buffer_info *enc_in;  // flattened vector for encode
    char *enc;            // length + wrapped packet
    unsigned encsize;
    gssapi_wire::PacketReader reader;  // the packet being read
    char *pkt;                         // its bytes
    unsigned pktsize;
    // Allocated by the GSS-API library, so it goes back through gss_release_buffer and not through
    // the utilities table.
    gss_buffer_desc plain;  // last unwrapped packet
    char *dec;              // decode output
    unsigned decsize;
};

// Sets the GSS handles to the library's own empty values, which dispose compares against. The
// fields not named here are relied on to come zeroed from mech::new_context.
int new_context(const sasl_utils_t *utils, const Mech &m, void **conn_context) noexcept {
    int r = mech::new_context<Context>(utils, conn_context);
    if (r != SASL_OK) return r;
    auto *c = static_cast<Context *>(*conn_context);
    c->utils = utils;
    c->mech = &m;
    c->ctx = GSS_C_NO_CONTEXT;
    c->cred = GSS_C_NO_CREDENTIAL;
    c->peer = GSS_C_NO_NAME;
    c->target = GSS_C_NO_NAME;
    return SASL_OK;
}

// A buffer of the helper module (_plug_buf_alloc, _plug_decode), wiped and released.
void wipe_free(const sasl_utils_t *utils, char **p, unsigned size) noexcept {
    // The size given must be the allocated size, not the length in use, so that left-over bytes
    // beyond the current text are wiped too.
    velkor::free_secret(mech::allocator(utils), *p, size);
    *p = nullptr;
}

// Serves both halves and contexts in any stage, including one whose setup failed, so each handle
// is tested before it is released.
void dispose(void *conn_context, const sasl_utils_t *utils) noexcept {
    auto *c = static_cast<Context *>(conn_context);
    if (!c) return;
    OM_uint32 min = 0;
    if (c->ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&min, &c->ctx, GSS_C_NO_BUFFER);
    if (c->cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&min, &c->cred);
    if (c->peer != GSS_C_NO_NAME) gss_release_name(&min, &c->peer);
    if (c->target != GSS_C_NO_NAME) gss_release_name(&min, &c->target);
    if (c->plain.value) gss_release_buffer(&min, &c->plain);
    wipe_free(utils, &c->out, c->outsize);
    wipe_free(utils, &c->enc, c->encsize);
    wipe_free(utils, &c->pkt, c->pktsize);
    wipe_free(utils, &c->dec, c->decsize);
    if (c->enc_in) {
        // The flattened vector has its own record: the data is wiped over its full allocated
        // length first, then the record is freed.
        wipe_free(utils, &c->enc_in->data, c->enc_in->reallen);
        utils->free(c->enc_in);
    }
    _plug_free_string(utils, &c->authzid);
    // The record itself is wiped last, after every pointer in it has been used.
    utils->erasebuffer(reinterpret_cast<char *>(c), sizeof *c);
    utils->free(c);
}

// Copy bytes (optionally behind a prefix) into the step output.
int set_output(Context *c, const char *prefix, unsigned prefixlen, const void *data, size_t len,
               const char **out, unsigned *outlen) noexcept {
    // Keeps the sum within 32 bits with room for the closing NUL, so the narrowing below loses
    // nothing.
    if (len > 0xFFFFFFF0u - prefixlen) return SASL_BUFOVER;
    unsigned total = prefixlen + static_cast<unsigned>(len);
    // Wipes the previous output before the buffer may be moved or reused. It follows that data
    // must not point into c->out.
    if (c->out) c->utils->erasebuffer(c->out, c->outsize);
    int r = _plug_buf_alloc(c->utils, &c->out, &c->outsize, total + 1);
    if (r != SASL_OK) return r;
    if (prefixlen) std::memcpy(c->out, prefix, prefixlen);
    if (len) std::memcpy(c->out + prefixlen, data, len);
    c->out[total] = '\0';
    *out = c->out;
    *outlen = total;
    return SASL_OK;
}

// A context token from the GSS-API library as the step output; the token is released.
int emit_token(Context *c, gss_buffer_desc *token, const char **out, unsigned *outlen) noexcept {
    // An empty token gives an empty but non-null output, which is still a message to send. The
    // token is released whether or not the copy succeeds.
    int r = set_output(c, nullptr, 0, token->value, token->length, out, outlen);
    OM_uint32 min = 0;
    gss_release_buffer(&min, token);
    return r;
}

// Printable form of a GSS name into a fresh string of the table.
int name_text(const sasl_utils_t *utils, const Mech &m, gss_name_t name, char **text) noexcept {
    OM_uint32 min = 0;
    gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
    OM_uint32 maj = gss_display_name(&min, name, &buf, nullptr);
    if (GSS_ERROR(maj))
        return gss_fail(utils, m, "cannot read a principal name", maj, min, SASL_FAIL);
    *text = static_cast<char *>(utils->malloc(buf.length + 1));
    // The library's buffer is released on this path too; the caller gets no string and has nothing
    // to free.
    if (!*text) {
        gss_release_buffer(&min, &buf);
        return SASL_NOMEM;
    }
    // The buffer from the library is counted and need not end in a NUL, so the copy is terminated
    // by hand.
    std::memcpy(*text, buf.value, buf.length);
    (*text)[buf.length] = '\0';
    gss_release_buffer(&min, &buf);
    return SASL_OK;
}

// "service@host" as a host-based service name.
int import_service(const sasl_utils_t *utils, const Mech &m, const char *service, const char *host,
                   gss_name_t *name) noexcept {
    if (!service || !host || !*host)
        return fail(utils, m, SASL_BADPARAM, "service or host name missing");
    // "imap" and "mail.example.org" give 4 + 1 + 16 = 21 characters, and 22 bytes are allocated
    // for the NUL.
    size_t len = std::strlen(service) + 1 + std::strlen(host);
    char *text = static_cast<char *>(utils->malloc(len + 1));
    if (!text) return SASL_NOMEM;
    std::snprintf(text, len + 1, "%s@%s", service, host);
    gss_buffer_desc buf = {len, text};
    OM_uint32 min = 0;
    OM_uint32 maj = gss_import_name(&min, &buf, GSS_C_NT_HOSTBASED_SERVICE, name);
    // The imported name does not refer to this text, so it can go before the result is examined,
    // on both paths.
    utils->free(text);
    if (GSS_ERROR(maj))
        return gss_fail(utils, m, "cannot import the service name", maj, min, SASL_FAIL);
    return SASL_OK;
}

// ---- security layers ----

// Layers the security properties allow, given what the context can protect.
unsigned char allowed_layers(const sasl_security_properties_t &p, sasl_ssf_t external,
                             OM_uint32 flags) noexcept {
    // Strength already supplied by an outer layer counts towards both limits, and the subtraction
    // stops at 0. With an external strength of 128, a minimum of 56 becomes 0 and a maximum of 256
    // becomes 128.
    unsigned need = p.min_ssf > external ? p.min_ssf - external : 0;
    unsigned most = p.max_ssf > external ? p.max_ssf - external : 0;
    unsigned char mask = 0;
    // No layer is acceptable just when nothing remains to be required: a minimum of 56 without an
    // external layer leaves this bit out.
    if (need == 0) mask |= kLayerNone;
    // A buffer size of 0 means this side cannot receive wrapped packets, so neither protecting
    // layer is possible.
    if (p.maxbufsize > 0) {
        // Each layer has to lie between the two limits and also be something the finished context
        // can do. The result can be 0, which callers treat as too weak.
        if (need <= kIntegSsf && most >= kIntegSsf && (flags & GSS_C_INTEG_FLAG))
            mask |= kLayerInteg;
        if (need <= kConfSsf && most >= kConfSsf && (flags & GSS_C_CONF_FLAG)) mask |= kLayerConf;
    }
    return mask;
}

// Used for the number sent to the peer and for the limit applied when reading, so the two agree.
unsigned wire_max(const sasl_security_properties_t &p) noexcept {
    return p.maxbufsize > kMaxWireBuf ? kMaxWireBuf : p.maxbufsize;
}

// Wraps the whole vector as one packet. The output is the context's own buffer and stays valid
// until the next encode call or dispose.
int layer_encode(void *context, const sasl_iovec_t *invec, unsigned numiov, const char **output,
                 unsigned *outputlen) noexcept {
    auto *c = static_cast<Context *>(context);
    if (!c || !invec || !output || !outputlen) return SASL_BADPARAM;
    gss_buffer_desc in;
    // A single piece is wrapped where it lies; several are first joined in enc_in, because
    // gss_wrap takes one contiguous buffer.
    if (numiov == 1) {
        in.value = invec[0].iov_base;
        in.length = invec[0].iov_len;
    } else {
        int r = _plug_iovec_to_buf(c->utils, invec, numiov, &c->enc_in);
        if (r != SASL_OK) return r;
        in.value = c->enc_in->data;
        in.length = c->enc_in->curlen;
    }
    OM_uint32 min = 0;
    int conf_state = 0;
    gss_buffer_desc wrapped = GSS_C_EMPTY_BUFFER;
    OM_uint32 maj = gss_wrap(&min, c->ctx, c->conf, GSS_C_QOP_DEFAULT, &in, &conf_state, &wrapped);
    if (GSS_ERROR(maj))
        return gss_fail(c->utils, *c->mech, "cannot wrap a packet", maj, min, SASL_FAIL);
    int r = SASL_OK;
    // gss_wrap can succeed without encrypting. When confidentiality was negotiated such a packet
    // must not leave, so conf_state decides and not the return code alone.
    if (c->conf && !conf_state) {
        r = fail(c->utils, *c->mech, SASL_ENCRYPT, "the context cannot encrypt");
    } else if (wrapped.length > 0xFFFFFFF0u) {
        r = SASL_BUFOVER;
    } else {
        unsigned len = static_cast<unsigned>(wrapped.length);
        // The bound tested above leaves room for the 4 length bytes without wrapping round.
        r = _plug_buf_alloc(c->utils, &c->enc, &c->encsize, len + 4);
        if (r == SASL_OK) {
            auto *p = reinterpret_cast<unsigned char *>(c->enc);
            // The length is big-endian and counts the wrapped bytes without these four: 300 is
            // sent as 0, 0, 1, 44.
            p[0] = static_cast<unsigned char>(len >> 24);
            p[1] = static_cast<unsigned char>(len >> 16);
            p[2] = static_cast<unsigned char>(len >> 8);
            p[3] = static_cast<unsigned char>(len);
            std::memcpy(c->enc + 4, wrapped.value, len);
            *output = c->enc;
            *outputlen = len + 4;
        }
    }
    gss_release_buffer(&min, &wrapped);
    return r;
}

// One packet out of the stream: consumes input; yields the unwrapped packet
// once its last byte has arrived.
int decode_packet(void *context, const char **input, unsigned *inputlen, char **packet,
                  unsigned *packetlen) noexcept {
    auto *c = static_cast<Context *>(context);
    const sasl_utils_t *utils = c->utils;
    OM_uint32 min = 0;
    *packet = nullptr;
    *packetlen = 0;
    // The packet handed out by the previous call points into this buffer, so it is released at the
    // start of the next call and not at the end of that one.
    if (c->plain.value) gss_release_buffer(&min, &c->plain);

    // The length may arrive split over several calls. Until all of it is there the function
    // returns SASL_OK with no packet, and the reader in the context remembers how far it got.
    if (!c->reader.in_body()) {
        if (!gssapi_wire::read_length(c->reader, input, inputlen)) return SASL_OK;
        const unsigned need = c->reader.need;
        // The limit is applied before the allocation, so a length from the peer cannot ask for
        // more memory than recv_max. A length of 0 is a protocol error and has its own code.
        if (need == 0 || need > c->recv_max) {
            c->broken = true;
            char why[96];
            std::snprintf(why, sizeof why, "packet of %u bytes is outside the limit of %u", need,
                          c->recv_max);
            fail(utils, *c->mech, SASL_BUFOVER, why);
            return need == 0 ? SASL_BADPROT : SASL_BUFOVER;
        }
        int r = _plug_buf_alloc(utils, &c->pkt, &c->pktsize, need);
        if (r != SASL_OK) {
            // The length has been consumed but its body cannot be stored, so the following bytes
            // could no longer be told apart from a new length.
            c->broken = true;
            return r;
        }
    }
    // Partial input is kept in pkt and SASL_OK without a packet means that more is needed.
    if (!gssapi_wire::read_body(c->reader, input, inputlen, c->pkt)) return SASL_OK;

    gss_buffer_desc in = {c->reader.need, c->pkt};
    int conf_state = 0;
    gss_qop_t qop = 0;
    OM_uint32 maj = gss_unwrap(&min, c->ctx, &in, &c->plain, &conf_state, &qop);
    // Supplementary bits (replayed, old, out-of-order packets) fail too.
    if (maj != GSS_S_COMPLETE) {
        // A failed or out-of-sequence packet ends the layer for good; whatever plaintext the
        // library produced is released without reaching the caller.
        c->broken = true;
        if (c->plain.value) gss_release_buffer(&min, &c->plain);
        return gss_fail(utils, *c->mech, "packet failed its check", maj, min, SASL_BADMAC);
    }
    // An integrity-only packet unwraps without error, so on a confidentiality layer this check is
    // what rejects it.
    if (c->conf && !conf_state) {
        c->broken = true;
        gss_release_buffer(&min, &c->plain);
        return fail(utils, *c->mech, SASL_BADMAC, "packet was not encrypted");
    }
    if (c->plain.length > 0xFFFFFFF0u) {
        c->broken = true;
        return SASL_BUFOVER;
    }
    *packet = static_cast<char *>(c->plain.value);
    *packetlen = static_cast<unsigned>(c->plain.length);
    return SASL_OK;
}

// Runs decode_packet over the input as often as _plug_decode needs and returns the joined
// plaintext. Input that completes no packet gives SASL_OK with a null output and length 0.
int layer_decode(void *context, const char *input, unsigned inputlen, const char **output,
                 unsigned *outputlen) noexcept {
    auto *c = static_cast<Context *>(context);
    if (!c || (!input && inputlen) || !output || !outputlen) return SASL_BADPARAM;
    *output = nullptr;
    *outputlen = 0;
    // Tested before any input is consumed, so a stream that has failed once keeps failing with the
    // same text.
    if (c->broken)
        return fail(c->utils, *c->mech, SASL_FAIL, "security layer closed after a bad packet");
    unsigned len = 0;
    int r = _plug_decode(c->utils, c, input, inputlen, &c->dec, &c->decsize, &len, decode_packet);
    if (r != SASL_OK) {
        c->broken = true;  // the reassembly state no longer matches the stream
        return r;
    }
    *output = len ? c->dec : nullptr;
    *outputlen = len;
    return SASL_OK;
}

// Fill the negotiated results for the chosen layer; peer_max is the largest
// wrapped packet the peer accepts.
int start_layer(Context *c, unsigned char layer, unsigned peer_max, unsigned own_max,
                sasl_out_params_t *oparams) noexcept {
    // Comes first because it is needed with or without a layer; without one, no callbacks are set.
    mech::complete(oparams);
    if (layer == kLayerNone) return SASL_OK;
    if (peer_max == 0)
        return fail(c->utils, *c->mech, SASL_BADPROT, "peer accepts no data on a security layer");
    c->conf = layer == kLayerConf ? 1 : 0;
    OM_uint32 min = 0, limit = 0;
    // Turns the peer's limit on wrapped size into the largest plaintext whose wrapped form still
    // fits, since wrapping adds bytes of its own.
    OM_uint32 maj = gss_wrap_size_limit(&min, c->ctx, c->conf, GSS_C_QOP_DEFAULT, peer_max, &limit);
    if (GSS_ERROR(maj))
        return gss_fail(c->utils, *c->mech, "cannot size the security layer", maj, min, SASL_FAIL);
    if (limit == 0)
        return fail(c->utils, *c->mech, SASL_BADPROT, "peer's buffer is too small for any packet");
    c->recv_max = own_max;
    oparams->mech_ssf = c->conf ? kConfSsf : kIntegSsf;
    // The application must keep each write within this limit; layer_encode does not split larger
    // input.
    oparams->maxoutbuf = limit;
    // Both directions share this Context, so it has to live as long as the connection uses the
    // layer.
    oparams->encode_context = c;
    oparams->encode = layer_encode;
    oparams->decode_context = c;
    oparams->decode = layer_decode;
    return SASL_OK;
}

// Wrap (integrity only) a 4-byte layer message followed by an optional id.
int wrap_layer_message(Context *c, unsigned char layers, unsigned max, const char *id,
                       const char **out, unsigned *outlen) noexcept {
    size_t idlen = id ? std::strlen(id) : 0;
    unsigned char *msg = static_cast<unsigned char *>(c->utils->malloc(4 + idlen));
    if (!msg) return SASL_NOMEM;
    // One byte of mask, then the size in three bytes, high byte first: 65536 becomes 1, 0, 0. max
    // must not exceed kMaxWireBuf or its top bits would be lost.
    msg[0] = layers;
    msg[1] = static_cast<unsigned char>(max >> 16);
    msg[2] = static_cast<unsigned char>(max >> 8);
    msg[3] = static_cast<unsigned char>(max);
    if (idlen) std::memcpy(msg + 4, id, idlen);
    gss_buffer_desc in = {4 + idlen, msg}, wrapped = GSS_C_EMPTY_BUFFER;
    OM_uint32 min = 0;
    OM_uint32 maj = gss_wrap(&min, c->ctx, 0, GSS_C_QOP_DEFAULT, &in, nullptr, &wrapped);
    c->utils->free(msg);
    if (GSS_ERROR(maj))
        return gss_fail(c->utils, *c->mech, "cannot wrap the security layer message", maj, min,
                        SASL_FAIL);
    int r = set_output(c, nullptr, 0, wrapped.value, wrapped.length, out, outlen);
    gss_release_buffer(&min, &wrapped);
    return r;
}

// ---- GS2 header ----

// The initial context token again with its header in front of inner.
int add_token_header(const sasl_utils_t *utils, const char *inner, unsigned innerlen, char **out,
                     unsigned *outsize, size_t *outlen) noexcept {
    unsigned char head[gssapi_wire::kTokenHeaderMax];
    // The header encodes the length of what follows, so innerlen has to be known before it is
    // written; write_token_header returns the number of bytes used.
    const unsigned headlen = gssapi_wire::write_token_header(innerlen, head);
    size_t total = headlen + static_cast<size_t>(innerlen);
    int r = _plug_buf_alloc(utils, out, outsize, static_cast<unsigned>(total));
    if (r != SASL_OK) return r;
    auto *p = reinterpret_cast<unsigned char *>(*out);
    std::memcpy(p, head, headlen);
    p += headlen;
    if (innerlen) std::memcpy(p, inner, innerlen);
    *outlen = total;
    return SASL_OK;
}

// ---- server ----

int server_new(void *glob_context, sasl_server_params_t *sparams, const char *, unsigned,
               void **conn_context) noexcept {
    if (!sparams || !conn_context) return SASL_BADPARAM;
    return new_context(sparams->utils, mech_of(glob_context), conn_context);
}

// The service's acceptor credential, from the keytab option or the default
// keytab.  A failure's text is the connection's detail (not logged) and is
// copied to why.
constexpr size_t kWhySize = 1100;
// On success the credential is in c->cred. On failure why holds a full sentence, which lets
// server_avail and server_step log it each in its own way.
int acquire_acceptor(Context *c, sasl_server_params_t *sparams, char (&why)[kWhySize]) noexcept {
    const sasl_utils_t *utils = c->utils;
    const Mech &m = *c->mech;
    why[0] = '\0';
    gss_name_t name = GSS_C_NO_NAME;
    int r = import_service(utils, m, sparams->service, sparams->serverFQDN, &name);
    if (r != SASL_OK) {
        std::snprintf(why, sizeof why, "%s: cannot name the service %s@%s", m.name,
                      sparams->service ? sparams->service : "",
                      sparams->serverFQDN ? sparams->serverFQDN : "");
        return r;
    }
    const char *keytab = nullptr;
    unsigned len = 0;
    // A missing option, a failed lookup and an empty value all lead to the default keytab.
    if (utils->getopt &&
        (utils->getopt(utils->getopt_context, m.name, kKeytabOption, &keytab, &len) != SASL_OK ||
         (keytab && !*keytab)))
        keytab = nullptr;
    OM_uint32 min = 0, maj;
    gss_OID_set_desc mechs = {1, &krb5_oid};
    if (keytab) {
        // The credential store extension takes the keytab for this one call, so no process-wide
        // setting is touched that other connections might depend on.
        gss_key_value_element_desc element = {"keytab", keytab};
        gss_key_value_set_desc store = {1, &element};
        maj = gss_acquire_cred_from(&min, name, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &store,
                                    &c->cred, nullptr, nullptr);
    } else {
        maj = gss_acquire_cred(&min, name, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &c->cred,
                               nullptr, nullptr);
    }
    // A separate status variable keeps the release from overwriting min, which the error text
    // below still needs.
    OM_uint32 ignored = 0;
    gss_release_name(&ignored, &name);
    if (GSS_ERROR(maj)) {
        char major[512] = "", minor[512] = "";
        append_status(major, sizeof major, maj, GSS_C_GSS_CODE, GSS_C_NO_OID);
        if (min) append_status(minor, sizeof minor, min, GSS_C_MECH_CODE, &krb5_oid);
        std::snprintf(why, sizeof why, "%s: no key for the service %s@%s: %s (%s)", m.name,
                      sparams->service, sparams->serverFQDN, major,
                      minor[0] ? minor : "no further detail");
        // SASL_NOLOG leaves the logging to the callers, who would otherwise report the same
        // failure twice.
        utils->seterror(utils->conn, SASL_NOLOG, "%s", why);
        return SASL_FAIL;
    }
    return SASL_OK;
}

// Offered only where the service's key can be had.  The credential is
// kept in the context handed to the exchange; a refusal's reason is logged
// once for each mechanism and is the connection's detail every time.
std::atomic<bool> g_acceptor_reported[2];

// Proves that the key exists by acquiring it, then passes the finished context on, so the exchange
// need not acquire it again.
int server_avail(void *glob_context, sasl_server_params_t *sparams, void **conn_context) noexcept {
    if (!glob_context || !sparams || !conn_context) return SASL_BADPARAM;
    *conn_context = nullptr;
    const Mech &m = mech_of(glob_context);
    void *context = nullptr;
    int r = new_context(sparams->utils, m, &context);
    if (r != SASL_OK) return r;
    char why[kWhySize];
    r = acquire_acceptor(static_cast<Context *>(context), sparams, why);
    if (r != SASL_OK) {
        dispose(context, sparams->utils);
        // exchange returns the previous value, so among threads failing at the same time exactly
        // one writes the log line. The flag is not reset, so later failures show in the
        // connection's detail alone.
        if (!g_acceptor_reported[m.gs2 ? 1 : 0].exchange(true))
            sparams->utils->log(nullptr, SASL_LOG_WARN, "%s is not offered: %s", m.name, why);
        return SASL_NOMECH;
    }
    *conn_context = context;
    return SASL_OK;
}

// Both identities of a finished server exchange: the client's principal
// (its realm dropped when it is the service's own, unless the option keeps
// it) and the authorisation id it asked for, or the principal.
int server_identities(Context *c, sasl_server_params_t *sparams, const char *authzid,
                      unsigned authzidlen, sasl_out_params_t *oparams) noexcept {
    const sasl_utils_t *utils = c->utils;
    const Mech &m = *c->mech;
    char *principal = nullptr, *service = nullptr;
    int r = name_text(utils, m, c->peer, &principal);
    if (r != SASL_OK) return r;
    // The server's own realm is taken from the name the context was accepted under. If that name
    // cannot be had the realm stays on, which is the more specific identity.
    if (!option_on(utils, m, kRealmOption)) {
        gss_name_t target = GSS_C_NO_NAME;
        OM_uint32 min = 0;
        OM_uint32 maj = gss_inquire_context(&min, c->ctx, nullptr, &target, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        if (!GSS_ERROR(maj) && target != GSS_C_NO_NAME) {
            r = name_text(utils, m, target, &service);
            gss_release_name(&min, &target);
        }
        char *at = std::strrchr(principal, '@');
        const char *own = service ? std::strrchr(service, '@') : nullptr;
        // cmp-ok: realm names, public
        if (r == SASL_OK && at && own && std::strcmp(at, own) == 0) *at = '\0';
    }
    // The authentication id is set first, from the ticket's principal; what the client asked for
    // affects the authorization id alone.
    if (r == SASL_OK) r = sparams->canon_user(utils->conn, principal, 0, SASL_CU_AUTHID, oparams);
    if (r == SASL_OK) {
        if (authzidlen)
            r = sparams->canon_user(utils->conn, authzid, authzidlen, SASL_CU_AUTHZID, oparams);
        else
            r = sparams->canon_user(utils->conn, principal, 0, SASL_CU_AUTHZID, oparams);
    }
    _plug_free_string(utils, &principal);
    _plug_free_string(utils, &service);
    return r;
}

// One gss_accept_sec_context call; SASL_OK once the context is complete.
int accept_token(Context *c, const void *token, size_t tokenlen, gss_channel_bindings_t cb,
                 gss_buffer_desc *out) noexcept {
    gss_buffer_desc in = {tokenlen, const_cast<void *>(token)};
    OM_uint32 min = 0;
    // Accepting may take several tokens and each call writes the peer name, so a name from an
    // earlier round is released first.
    if (c->peer != GSS_C_NO_NAME) gss_release_name(&min, &c->peer);
    OM_uint32 maj = gss_accept_sec_context(&min, &c->ctx, c->cred, &in, cb, &c->peer, nullptr, out,
                                           &c->flags, nullptr, nullptr);
    // The output token is dropped on failure, so callers own a token just when the result is
    // SASL_OK or SASL_CONTINUE.
    if (GSS_ERROR(maj)) {
        OM_uint32 ignored = 0;
        gss_release_buffer(&ignored, out);
        return gss_fail(c->utils, *c->mech, "cannot accept the client's token", maj, min,
                        context_code(maj));
    }
    return maj & GSS_S_CONTINUE_NEEDED ? SASL_CONTINUE : SASL_OK;
}

// The server's security layer offer: the layers the properties allow and
// the largest packet it accepts.
int send_offer(Context *c, sasl_server_params_t *sparams, const char **out,
               unsigned *outlen) noexcept {
    // Computed after the context is complete, because its flags say which protections are really
    // there. The mask is kept so the answer can be checked against it.
    c->offered = allowed_layers(sparams->props, sparams->external_ssf, c->flags);
    if (!c->offered)
        return fail(c->utils, *c->mech, SASL_TOOWEAK,
                    "no security layer meets the security properties");
    // With no protecting layer on offer there will be no wrapped packets to size, so 0 is sent.
    unsigned max = c->offered == kLayerNone ? 0 : wire_max(sparams->props);
    int r = wrap_layer_message(c, c->offered, max, nullptr, out, outlen);
    if (r != SASL_OK) return r;
    c->state = 2;
    return SASL_CONTINUE;
}

// Runs the token exchange, then the layer offer, then checks the client's choice. Each state
// handles one client message; a round that needs more tokens stays in state 0.
int gssapi_server_step(Context *c, sasl_server_params_t *sparams, const char *in, unsigned inlen,
                       const char **out, unsigned *outlen, sasl_out_params_t *oparams) noexcept {
    const sasl_utils_t *utils = c->utils;
    const Mech &m = *c->mech;
    OM_uint32 min = 0;
    switch (c->state) {
        case 0: {
            if (inlen == 0) return fail(utils, m, SASL_BADPROT, "client sent an empty token");
            gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
            int r = accept_token(c, in, inlen, GSS_C_NO_CHANNEL_BINDINGS, &token);
            if (r != SASL_OK && r != SASL_CONTINUE) return r;
            // Read before emit_token, which releases the token.
            bool sent = token.length > 0;
            int s = emit_token(c, &token, out, outlen);
            if (s != SASL_OK) return s;
            if (r == SASL_CONTINUE) return SASL_CONTINUE;
            // With no last token to deliver, the offer can go out in this same call and saves a
            // round trip.
            if (!sent) return send_offer(c, sparams, out, outlen);
            c->state = 1;  // the client answers the last token with an empty message
            return SASL_CONTINUE;
        }
        case 1:
            // The client has nothing to add here; the message just gives the server its turn to
            // send the offer.
            if (inlen != 0)
                return fail(utils, m, SASL_BADPROT,
                            "client sent data where an empty answer was due");
            return send_offer(c, sparams, out, outlen);
        case 2: {
            gss_buffer_desc wrapped = {inlen, const_cast<char *>(in)}, msg = GSS_C_EMPTY_BUFFER;
            OM_uint32 maj = gss_unwrap(&min, c->ctx, &wrapped, &msg, nullptr, nullptr);
            if (GSS_ERROR(maj))
                return gss_fail(utils, m, "cannot unwrap the client's security layer choice", maj,
                                min, SASL_BADAUTH);
            int r = SASL_OK;
            const auto *b = static_cast<const unsigned char *>(msg.value);
            // The four fixed bytes must be present before any is read; an authorization id after
            // them is optional.
            if (msg.length < 4) {
                r = fail(utils, m, SASL_BADPROT, "client's security layer choice is too short");
            } else if ((b[0] != kLayerNone && b[0] != kLayerInteg && b[0] != kLayerConf) ||
                       !(b[0] & c->offered)) {
                r = fail(utils, m, SASL_BADPROT,
                         "client chose a security layer that was not offered");
            } else {
                // High byte first, the reverse of wrap_layer_message: 1, 0, 0 is 65536. The
                // preceding test has made sure that exactly one layer bit is set and that it was
                // offered.
                unsigned peer_max = (static_cast<unsigned>(b[1]) << 16) | (b[2] << 8) | b[3];
                unsigned char layer = b[0];
                // The id points into msg and has no terminator, so its length is what remains
                // after four bytes; msg may be released only after this call.
                r = server_identities(c, sparams, reinterpret_cast<const char *>(b + 4),
                                      static_cast<unsigned>(msg.length - 4), oparams);
                if (r == SASL_OK)
                    r = start_layer(c, layer, peer_max, wire_max(sparams->props), oparams);
            }
            gss_release_buffer(&min, &msg);
            // The state advances on success alone, with both identities and the layer in place.
            if (r == SASL_OK) c->state = 3;
            return r;
        }
        default: return fail(utils, m, SASL_FAIL, "exchange already complete");
    }
}

// After one accepted GS2 token: hand back the service's token and, once the
// context is complete, the identities (the last token goes with success).
int gs2_server_finish(Context *c, sasl_server_params_t *sparams, int r, gss_buffer_desc *answer,
                      const char **out, unsigned *outlen, sasl_out_params_t *oparams) noexcept {
    OM_uint32 min = 0;
    // Identities come first: if the user is refused, r is no longer SASL_OK and the service's last
    // token is not sent.
    if (r == SASL_OK) {
        r = server_identities(c, sparams, c->authzid,
                              c->authzid ? static_cast<unsigned>(std::strlen(c->authzid)) : 0,
                              oparams);
        if (r == SASL_OK) mech::complete(oparams);
    }
    if ((r == SASL_OK || r == SASL_CONTINUE) && answer->length) {
        int s = set_output(c, nullptr, 0, answer->value, answer->length, out, outlen);
        if (s != SASL_OK) r = s;
    }
    gss_release_buffer(&min, answer);
    if (r == SASL_OK) c->state = 2;
    return r;
}

// The first message carries the GS2 header and a context token; later messages are bare tokens. No
// layer is negotiated, so the exchange ends with the context itself.
int gs2_server_step(Context *c, sasl_server_params_t *sparams, const char *in, unsigned inlen,
                    const char **out, unsigned *outlen, sasl_out_params_t *oparams) noexcept {
    const sasl_utils_t *utils = c->utils;
    const Mech &m = *c->mech;
    if (c->state == 0) {
        gssapi_wire::Gs2Message msg;
        const char *why = nullptr;
        if (gssapi_wire::parse_gs2(in, inlen, &msg, &why) != SASL_OK)
            return fail(utils, m, SASL_BADPROT, why);
        // The id is kept in the context because it is needed when the context is complete, which
        // may be some steps later. The escaped length is enough room for the unescaped text, which
        // cannot be longer.
        if (msg.has_authzid) {
            c->authzid = static_cast<char *>(utils->malloc(msg.authzid.n + 1));
            if (!c->authzid) return SASL_NOMEM;
            c->authzid[gs2::unescape(msg.authzid, c->authzid)] = '\0';
        }

        // The header travels outside the token, so it is given as channel binding data. The client
        // does the same with the header it built, and the context is accepted when both agree byte
        // for byte, the authorization id included.
        gss_channel_bindings_struct cb{};
        cb.application_data.length = msg.headerlen;
        cb.application_data.value = const_cast<char *>(msg.header);
        gss_buffer_desc answer = GSS_C_EMPTY_BUFFER;
        int r;
        // A token marked as non-standard is passed on as it came. Any other arrives without its
        // mechanism header, which has to be put back before the library will recognise it.
        if (msg.nonstd) {
            r = accept_token(c, msg.token, msg.tokenlen, &cb, &answer);
        } else {
            char *full = nullptr;
            unsigned fullsize = 0;
            size_t fulllen = 0;
            r = add_token_header(utils, msg.token, msg.tokenlen, &full, &fullsize, &fulllen);
            if (r == SASL_OK) r = accept_token(c, full, fulllen, &cb, &answer);
            // The rebuilt token is needed just for the accept call and is released whether or not
            // that succeeded.
            wipe_free(utils, &full, fullsize);
        }
        c->state = 1;
        return gs2_server_finish(c, sparams, r, &answer, out, outlen, oparams);
    }
    if (c->state == 1) {
        gss_buffer_desc answer = GSS_C_EMPTY_BUFFER;
        int r = accept_token(c, in, inlen, GSS_C_NO_CHANNEL_BINDINGS, &answer);
        return gs2_server_finish(c, sparams, r, &answer, out, outlen, oparams);
    }
    return fail(utils, m, SASL_FAIL, "exchange already complete");
}
// Common entry of both server mechanisms: checks the arguments, clears the outputs, makes sure of
// a credential and then hands over by mechanism.
int server_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin,
                unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                sasl_out_params_t *oparams) noexcept {
    auto *c = static_cast<Context *>(conn_context);
    if (!c || !sparams || !serverout || !serveroutlen || !oparams || (!clientin && clientinlen))
        return SASL_BADPARAM;
    *serverout = nullptr;
    *serveroutlen = 0;
    // A context from server_avail already has its credential; one made by server_new gets it here,
    // in its first step.
    if (c->cred == GSS_C_NO_CREDENTIAL) {
        char why[kWhySize];
        int r = acquire_acceptor(c, sparams, why);
        if (r != SASL_OK) {
            c->utils->log(c->utils->conn, SASL_LOG_ERR, "%s", why);
            return r;
        }
    }
    return c->mech->gs2 ? gs2_server_step(c, sparams, clientin, clientinlen, serverout,
                                          serveroutlen, oparams)
                        : gssapi_server_step(c, sparams, clientin, clientinlen, serverout,
                                             serveroutlen, oparams);
}

// Each record carries the Mech that server_new and server_avail read back through mech_of, so the
// kMechs entry and the Mech in one record must name the same mechanism.
sasl_server_plug_t server_plugins[] = {
    mech::server_record(gssapi::kMechs[0], &gssapi_mech, server_new, server_step, dispose, nullptr,
                        nullptr, server_avail),
    mech::server_record(gssapi::kMechs[1], &gs2_mech, server_new, server_step, dispose, nullptr,
                        nullptr, server_avail),
};

// ---- client ----

int client_new(void *glob_context, sasl_client_params_t *cparams, void **conn_context) noexcept {
    if (!cparams || !conn_context) return SASL_BADPARAM;
    return new_context(cparams->utils, mech_of(glob_context), conn_context);
}

// The authorisation id the application gives, if any (may ask through a prompt).
int client_authzid(Context *c, sasl_interact_t **prompt_need) noexcept {
    const char *authzid = nullptr;
    int r = _plug_get_simple(c->utils, SASL_CB_USER, 0, &authzid, prompt_need);
    // The answers of the earlier round have been read, so the old array is released before a new
    // one may be made.
    if (prompt_need && *prompt_need) {
        c->utils->free(*prompt_need);
        *prompt_need = nullptr;
    }
    // The caller gets the prompts and has to call the step again; the next call finds the answer
    // and goes on.
    if (r == SASL_INTERACT) {
        if (!prompt_need) return SASL_INTERACT;
        r = make_prompts(c->utils, prompt_need, "Please enter your authorization name", nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
        return r == SASL_OK ? SASL_INTERACT : r;
    }
    if (r == SASL_OK && authzid && *authzid)
        return _plug_strdup(c->utils, authzid, &c->authzid, nullptr);
    return SASL_OK;  // none given
}

// One gss_init_sec_context call; SASL_OK once the context is complete.
int init_token(Context *c, const char *in, unsigned inlen, gss_channel_bindings_t cb,
               OM_uint32 want, gss_buffer_desc *out) noexcept {
    gss_buffer_desc input = {inlen, const_cast<char *>(in)};
    OM_uint32 min = 0;
    // The first call has no context yet and must pass no input buffer; later calls pass the
    // server's token. The library creates the context in c->ctx and the same handle is used from
    // then on.
    OM_uint32 maj = gss_init_sec_context(
        &min, GSS_C_NO_CREDENTIAL, &c->ctx, c->target, &krb5_oid, want, 0, cb,
        c->ctx == GSS_C_NO_CONTEXT ? GSS_C_NO_BUFFER : &input, nullptr, out, &c->flags, nullptr);
    if (GSS_ERROR(maj)) {
        OM_uint32 ignored = 0;
        gss_release_buffer(&ignored, out);
        return gss_fail(c->utils, *c->mech, "cannot start a context with the service", maj, min,
                        SASL_FAIL);
    }
    if (maj & GSS_S_CONTINUE_NEEDED) return SASL_CONTINUE;
    // Mutual authentication was requested, but the library reports what was achieved just in the
    // returned flags. A finished context without it is refused, as the server would be unproven.
    if (!(c->flags & GSS_C_MUTUAL_FLAG)) {
        gss_release_buffer(&min, out);
        return fail(c->utils, *c->mech, SASL_BADAUTH, "the service was not authenticated");
    }
    return SASL_OK;
}

// Both identities of a finished client exchange: our principal, and the
// authorisation id asked for (or the principal).
int client_identities(Context *c, sasl_client_params_t *cparams,
                      sasl_out_params_t *oparams) noexcept {
    const sasl_utils_t *utils = c->utils;
    gss_name_t self = GSS_C_NO_NAME;
    OM_uint32 min = 0;
    OM_uint32 maj = gss_inquire_context(&min, c->ctx, &self, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    if (GSS_ERROR(maj))
        return gss_fail(utils, *c->mech, "cannot read the context", maj, min, SASL_FAIL);
    char *principal = nullptr;
    int r = name_text(utils, *c->mech, self, &principal);
    gss_release_name(&min, &self);
    if (r == SASL_OK) r = cparams->canon_user(utils->conn, principal, 0, SASL_CU_AUTHID, oparams);
    if (r == SASL_OK)
        r = cparams->canon_user(utils->conn, c->authzid ? c->authzid : principal, 0,
                                SASL_CU_AUTHZID, oparams);
    _plug_free_string(utils, &principal);
    return r;
}

// Sends context tokens until the context is complete, then answers the server's layer offer with a
// choice and, in the same message, the authorization id.
int gssapi_client_step(Context *c, sasl_client_params_t *cparams, const char *in, unsigned inlen,
                       const char **out, unsigned *outlen, sasl_out_params_t *oparams) noexcept {
    const sasl_utils_t *utils = c->utils;
    const Mech &m = *c->mech;
    OM_uint32 min = 0;
    if (c->state == 0) {
        gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
        // Integrity and confidentiality are requested because a layer may follow; allowed_layers
        // later looks at the flags actually granted.
        OM_uint32 want = GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_REPLAY_FLAG |
                         GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG;
        int r = init_token(c, in, inlen, GSS_C_NO_CHANNEL_BINDINGS, want, &token);
        if (r != SASL_OK && r != SASL_CONTINUE) return r;
        int s = emit_token(c, &token, out, outlen);
        if (s != SASL_OK) return s;
        // The final token, which may be empty, is still sent with SASL_CONTINUE, because the offer
        // has yet to come.
        if (r == SASL_OK) c->state = 1;  // the server's layer offer comes next
        return SASL_CONTINUE;
    }
    if (c->state == 1) {
        gss_buffer_desc wrapped = {inlen, const_cast<char *>(in)}, msg = GSS_C_EMPTY_BUFFER;
        OM_uint32 maj = gss_unwrap(&min, c->ctx, &wrapped, &msg, nullptr, nullptr);
        if (GSS_ERROR(maj))
            return gss_fail(utils, m, "cannot unwrap the server's security layer offer", maj, min,
                            SASL_BADAUTH);
        int r = SASL_OK;
        unsigned char layer = 0;
        unsigned server_max = 0;
        if (msg.length != 4) {
            r = fail(utils, m, SASL_BADPROT, "server's security layer offer has the wrong size");
        } else {
            const auto *b = static_cast<const unsigned char *>(msg.value);
            // Both sides must agree on a layer, so the offer is cut down to what our own
            // properties and the context permit.
            unsigned char usable =
                b[0] & allowed_layers(cparams->props, cparams->external_ssf, c->flags);
            server_max = (static_cast<unsigned>(b[1]) << 16) | (b[2] << 8) | b[3];
            // The strongest common layer wins. An offer of 7 with 3 usable here gives integrity;
            // an offer of 4 with 3 usable gives 0 and ends in SASL_TOOWEAK.
            layer = usable & kLayerConf    ? kLayerConf
                    : usable & kLayerInteg ? kLayerInteg
                    : usable & kLayerNone  ? kLayerNone
                                           : 0;
            if (!layer)
                r = fail(utils, m, SASL_TOOWEAK,
                         "no offered security layer meets the security properties");
        }
        // The two numbers needed from the message have been copied out, so it can go before the
        // result is tested.
        gss_release_buffer(&min, &msg);
        if (r != SASL_OK) return r;
        r = client_identities(c, cparams, oparams);
        if (r != SASL_OK) return r;
        // Sent to the server and then passed to start_layer, so the limit enforced on reading is
        // the one announced.
        unsigned own_max = layer == kLayerNone ? 0 : wire_max(cparams->props);
        r = wrap_layer_message(c, layer, own_max, c->authzid, out, outlen);
        if (r != SASL_OK) return r;
        // The choice is wrapped before the layer starts: it belongs to the exchange and goes out
        // without the 4-byte length that layer_encode adds.
        r = start_layer(c, layer, server_max, own_max, oparams);
        if (r == SASL_OK) c->state = 2;
        return r;
    }
    return fail(utils, m, SASL_FAIL, "exchange already complete");
}

// The client's GS2 header "n,[a=<authorization id>],".
int gs2_header(Context *c, char **header, unsigned *size, unsigned *len) noexcept {
    // A missing id gives an empty span and so a header without the "a=" part.
    mech::Span id{c->authzid, c->authzid ? static_cast<unsigned>(std::strlen(c->authzid)) : 0};
    int r = _plug_buf_alloc(c->utils, header, size, gs2::header_size('n', {}, id) + 1);
    if (r != SASL_OK) return r;
    *len = gs2::write_header('n', {}, id, *header);
    return SASL_OK;
}

// Sends the header and the first token, then carries on with bare tokens until the service has
// proved itself. No protection flags are requested, as this mechanism has no layer.
int gs2_client_step(Context *c, sasl_client_params_t *cparams, const char *in, unsigned inlen,
                    const char **out, unsigned *outlen, sasl_out_params_t *oparams) noexcept {
    const sasl_utils_t *utils = c->utils;
    OM_uint32 min = 0;
    OM_uint32 want = GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_REPLAY_FLAG;
    if (c->state == 0) {
        char *header = nullptr;
        unsigned hsize = 0, hlen = 0;
        int r = gs2_header(c, &header, &hsize, &hlen);
        if (r != SASL_OK) return r;
        // Zero-initialised so the address fields stay unspecified; the header is the only binding
        // data, matching what the server passes to its accept call.
        gss_channel_bindings_struct cb{};
        cb.application_data.length = hlen;
        cb.application_data.value = header;
        gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
        r = init_token(c, nullptr, 0, &cb, want, &token);
        // Mutual authentication needs an answer from the service, so a context that is complete
        // after our first token cannot be right.
        if (r == SASL_OK)
            r = fail(utils, *c->mech, SASL_BADAUTH,
                     "context finished without the service's answer");
        if (r == SASL_CONTINUE) {
            // The standard mechanism header is left off the wire because the mechanism name
            // already implies it; the server puts it back. The result is 0 when the token does not
            // begin with such a header.
            size_t skip = gssapi_wire::token_header_len(
                static_cast<const unsigned char *>(token.value), token.length);
            if (skip) {
                r = set_output(c, header, hlen, static_cast<char *>(token.value) + skip,
                               token.length - skip, out, outlen);
            } else {
                // Not in the standard form: sent whole behind the "F," flag.
                char *prefixed = static_cast<char *>(utils->malloc(hlen + 2));
                r = prefixed ? SASL_OK : SASL_NOMEM;
                if (prefixed) {
                    std::memcpy(prefixed, "F,", 2);
                    std::memcpy(prefixed + 2, header, hlen);
                    // The binding data was the header without "F,", so the flag is added here,
                    // after the token has been made.
                    r = set_output(c, prefixed, hlen + 2, token.value, token.length, out, outlen);
                    utils->free(prefixed);
                }
            }
            if (r == SASL_OK) r = SASL_CONTINUE;
        }
        gss_release_buffer(&min, &token);
        // The header is freed last: the bindings pointed at it during init_token and both output
        // paths copy from it.
        utils->free(header);
        if (r == SASL_CONTINUE) c->state = 1;
        return r;
    }
    if (c->state == 1) {
        if (inlen == 0) return fail(utils, *c->mech, SASL_BADPROT, "server sent an empty token");
        gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
        int r = init_token(c, in, inlen, GSS_C_NO_CHANNEL_BINDINGS, want, &token);
        if (r != SASL_OK && r != SASL_CONTINUE) return r;
        // Any token is sent even when the context is already complete, since the server may still
        // need it.
        int s = emit_token(c, &token, out, outlen);
        if (s != SASL_OK) return s;
        if (r == SASL_CONTINUE) return r;
        r = client_identities(c, cparams, oparams);
        if (r != SASL_OK) return r;
        mech::complete(oparams);
        c->state = 2;
        return SASL_OK;
    }
    return fail(utils, *c->mech, SASL_FAIL, "exchange already complete");
}

// Common entry of both client mechanisms. The first call settles the authorization id and the
// service name before any token is made.
int client_step(void *conn_context, sasl_client_params_t *cparams, const char *serverin,
                unsigned serverinlen, sasl_interact_t **prompt_need, const char **clientout,
                unsigned *clientoutlen, sasl_out_params_t *oparams) noexcept {
    auto *c = static_cast<Context *>(conn_context);
    if (!c || !cparams || !clientout || !clientoutlen || !oparams || (!serverin && serverinlen))
        return SASL_BADPARAM;
    *clientout = nullptr;
    *clientoutlen = 0;
    // The target is set last, so a call that stopped for a prompt comes through here again and
    // picks up the answer.
    if (c->target == GSS_C_NO_NAME) {
        int r = client_authzid(c, prompt_need);
        if (r != SASL_OK) return r;
        r = import_service(c->utils, *c->mech, cparams->service, cparams->serverFQDN, &c->target);
        if (r != SASL_OK) return r;
    }
    return c->mech->gs2 ? gs2_client_step(c, cparams, serverin, serverinlen, clientout,
                                          clientoutlen, oparams)
                        : gssapi_client_step(c, cparams, serverin, serverinlen, clientout,
                                             clientoutlen, oparams);
}

// dispose is the same function the server records use, as both halves share the Context type.
sasl_client_plug_t client_plugins[] = {
    mech::client_record(gssapi::kMechs[0], &gssapi_mech, client_new, client_step, dispose),
    mech::client_record(gssapi::kMechs[1], &gs2_mech, client_new, client_step, dispose),
};

// A client can start only with Kerberos credentials of its own (a ticket
// cache with a principal whose tickets have not expired).
int client_avail(const char *mech_name, sasl_client_params_t *cparams) noexcept {
    if (!cparams || !cparams->utils) return SASL_BADPARAM;
    // cmp-ok: mechanism names
    const bool gs2 = mech_name && std::strcmp(mech_name, gs2_mech.name) == 0;
    const Mech &m = gs2 ? gs2_mech : gssapi_mech;
    OM_uint32 min = 0, lifetime = 0;
    // With no name given, the library looks for the default initiator credential, as init_token
    // will do later.
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_OID_set_desc mechs = {1, &krb5_oid};
    OM_uint32 maj = gss_acquire_cred(&min, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                     &cred, nullptr, nullptr);
    if (!GSS_ERROR(maj)) {
        OM_uint32 ignored = 0;
        maj = gss_inquire_cred(&min, cred, nullptr, &lifetime, nullptr, nullptr);
        gss_release_cred(&ignored, &cred);
        // Acquiring can succeed on an expired ticket, so a remaining lifetime of 0 is turned into
        // the matching error to give a useful message.
        if (!GSS_ERROR(maj) && lifetime == 0) maj = GSS_S_CREDENTIALS_EXPIRED;
    }
    if (!GSS_ERROR(maj)) return SASL_OK;
    char major[512] = "", minor[512] = "";
    append_status(major, sizeof major, maj, GSS_C_GSS_CODE, GSS_C_NO_OID);
    if (min) append_status(minor, sizeof minor, min, GSS_C_MECH_CODE, &krb5_oid);
    // Marked SASL_NOLOG because having no ticket is an ordinary reason to pass over the mechanism.
    cparams->utils->seterror(cparams->utils->conn, SASL_NOLOG,
                             "%s: no Kerberos credentials can be found: %s (%s)", m.name, major,
                             minor[0] ? minor : "no further detail");
    return SASL_NOMECH;
}

int server_init(const sasl_utils_t *utils, int max_version, int *out_version,
                sasl_server_plug_t **pluglist, int *plugcount) noexcept {
    // The closing 2 is the number of records in the array and has to follow it when a mechanism is
    // added or removed.
    return mech::hand_out(utils, max_version, SASL_SERVER_PLUG_VERSION, "GSSAPI", out_version,
                          pluglist, server_plugins, plugcount, 2);
}

int client_init(const sasl_utils_t *utils, int max_version, int *out_version,
                sasl_client_plug_t **pluglist, int *plugcount) noexcept {
    return mech::hand_out(utils, max_version, SASL_CLIENT_PLUG_VERSION, "GSSAPI", out_version,
                          pluglist, client_plugins, plugcount, 2);
}

}  // namespace

// The one symbol this module exports, with C linkage so that it can be found by its plain name;
// everything else is in the unnamed namespace and is reached through these pointers.
extern "C" VELKOR_PLUGIN_EXPORT const mech::MechModuleEntry velkor_mech_module = {
    server_init, client_init, client_avail, nullptr};
