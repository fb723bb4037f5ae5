// SPDX-License-Identifier: MIT
// report.cpp -- result codes and detail texts: the code texts, the
// directive formatter behind sasl_seterror and the log, and the stock reports.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/conn.h"
#include "internal/report.h"
#include "internal/callbacks.h"
#include "internal/saslutil.h"
#include "internal/md5.h"
#include "internal/hostname.h"
#include "internal/plugin_loader.h"
#include "internal/stores.h"
#include "internal/sides.h"
#include "internal/utils_table.h"

using velkor::mem_free;

namespace {

// One row of the code-to-text table that sasl_errstring searches. The texts are literals, so
// sasl_errstring can hand out the pointer itself and callers must not free or change it.
struct ErrorText {
    int code;
    const char *text;
};

// The search stops at the first row with a matching code, so a second row for the same code would
// never be seen. A code without a row here reads as "undefined error!".
constexpr ErrorText kErrorTexts[] = {
    {SASL_INTERACT, "needs user interaction"},
    {SASL_CONTINUE, "another step is needed in authentication"},
    {SASL_OK, "successful result"},
    {SASL_FAIL, "generic failure"},
    {SASL_NOMEM, "no memory available"},
    {SASL_BUFOVER, "overflowed buffer"},
    {SASL_NOMECH, "no mechanism available"},
    {SASL_BADPROT, "bad protocol / cancel"},
    {SASL_NOTDONE, "can't request info until later in exchange"},
    {SASL_BADPARAM, "invalid parameter supplied"},
    {SASL_TRYAGAIN, "transient failure (e.g., weak key)"},
    {SASL_BADMAC, "integrity check failed"},
    {SASL_BADSERV, "server failed mutual authentication step"},
    {SASL_WRONGMECH, "mechanism doesn't support requested feature"},
    {SASL_NOTINIT, "SASL library not initialized"},
    {SASL_BADAUTH, "authentication failure"},
    {SASL_NOAUTHZ, "authorization failure"},
    {SASL_TOOWEAK, "mechanism too weak for this user"},
    {SASL_ENCRYPT, "encryption needed to use mechanism"},
    {SASL_TRANS, "One time use of a plaintext password will enable requested mechanism for user"},
    {SASL_EXPIRED, "passphrase expired, has to be reset"},
    {SASL_DISABLED, "account disabled"},
    {SASL_NOUSER, "user not found"},
    {SASL_PWLOCK, "passphrase locked"},
    {SASL_NOCHANGE, "requested change was not needed"},
    {SASL_BADVERS, "version mismatch with plug-in"},
    {SASL_UNAVAIL, "remote authentication server unavailable"},
    {SASL_NOVERIFY, "user exists, but no verifier for user"},
    {SASL_WEAKPASS, "passphrase is too weak for security policy"},
    {SASL_NOUSERPASS, "user supplied passwords are not permitted"},
};

// Append n bytes to a growable text at *outlen.  When the text cannot grow,
// the bytes that still fit in the buffer are kept and SASL_NOMEM returned.
int add_bytes(char **buf, unsigned *buflen, unsigned *outlen, const char *s, unsigned n) noexcept {
    // The buffer is asked to hold exactly the text so far plus n bytes, with no place for a
    // terminator; terminate_text asks for that one byte at the end. *outlen, not a NUL, marks
    // where the text ends until then.
    if (_buf_alloc(buf, buflen, *outlen + n) != SASL_OK) {
        if (*buf && *buflen > *outlen) {
            // With a 100-byte buffer, 90 bytes used and n = 25, fit is 10: the first ten bytes are
            // kept and *outlen becomes 100. The text then fills the buffer, and terminate_text
            // gives up the last byte for the NUL.
            unsigned fit = *buflen - *outlen < n ? *buflen - *outlen : n;
            std::memcpy(*buf + *outlen, s, fit);
            *outlen += fit;
        }
        return SASL_NOMEM;
    }
    std::memcpy(*buf + *outlen, s, n);
    *outlen += n;
    return SASL_OK;
}

// Longest decimal text of an int: a sign and ten digits.
constexpr unsigned kIntTextMax = 11;

// "00" to "99", for writing two digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal digits of value into out (room for kIntTextMax); returns their count.
unsigned format_int(int value, char *out) noexcept {
    // Negating in unsigned arithmetic keeps the lowest int defined: for -2147483648 the magnitude
    // is 2147483648, which no int can hold.
    unsigned magnitude =
        value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    unsigned len = value < 0 ? 1 : 0;
    if (value < 0) out[0] = '-';
    unsigned digits = 1;
    // Counts the digits first, so that the loop below can write from the right end straight into
    // place. For 1234 the bound passes 10, 100 and 1000, giving digits = 4.
    for (unsigned long long bound = 10; digits < 10 && magnitude >= bound; bound *= 10) ++digits;
    len += digits;
    char *p = out + len;
    // Takes two digits per division. For -1234, len is 5 and p starts at out + 5: the pair 34
    // (table index 68) goes to out[3] and out[4], then the remaining 12 to out[1] and out[2],
    // behind the sign in out[0].
    while (magnitude >= 100) {
        const unsigned pair = (magnitude % 100) * 2;
        magnitude /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    }
    if (magnitude >= 10) {
        *--p = kDigitPairs[magnitude * 2 + 1];
        *--p = kDigitPairs[magnitude * 2];
    } else {
        *--p = static_cast<char>('0' + magnitude);
    }
    // No terminator is written; each caller uses the count to append or to place the NUL itself.
    return len;
}

// Terminates the text built in *buf at outlen; after a failed growth the
// old buffer is still there and the text is cut to fit.
int terminate_text(char **buf, unsigned *buflen, unsigned outlen, int result) noexcept {
    // Runs after failures too, so that even a cut text ends in a NUL. An earlier error code is
    // kept; only a result that was still SASL_OK turns into SASL_NOMEM. With no buffer at all
    // there is nothing to terminate.
    if (_buf_alloc(buf, buflen, outlen + 1) != SASL_OK) {
        if (result == SASL_OK) result = SASL_NOMEM;
        if (!*buf || *buflen == 0) return result;
        if (outlen >= *buflen) outlen = *buflen - 1;
    }
    (*buf)[outlen] = '\0';
    return result;
}

// Characters of a directive that may reach the C formatter with an int
// argument: flags, width and precision.  Length modifiers and '*' would make
// it read arguments that were never passed, so they are dropped.
bool int_spec_char(char c) noexcept {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == ' ' || c == '#' || c == '.';
}

// Call the log callback for conn (or the default logger without one).
void log_detail(sasl_conn_t *conn, const char *text) noexcept {
    // Both outputs start null, and the callback runs only when the lookup succeeds and yields a
    // procedure; otherwise the message is dropped without an error. The context found with the
    // procedure must be passed along with it.
    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    if (_sasl_getcallback(conn, SASL_CB_LOG, &proc, &context) != SASL_OK || !proc) return;
    reinterpret_cast<sasl_log_t *>(proc)(context, SASL_LOG_FAIL, text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Result codes and detail texts

extern "C" const char *sasl_errstring(int saslerr, const char *langlist,
                                      const char **outlang) noexcept {
    (void)langlist;
    // There is one language only: langlist is ignored, and the tag reported is the same even for
    // an unknown code.
    if (outlang) *outlang = "en-us";
    for (const ErrorText &e : kErrorTexts) {
        if (e.code == saslerr) return e.text;
    }
    return "undefined error!";
}

// Changes SASL_NOUSER alone; every other code passes through. vformat applies it to %z when map_z
// is set, so that a missing user is worded there as "authentication failure".
int _sasl_seterror_map(int code) noexcept { return code == SASL_NOUSER ? SASL_BADAUTH : code; }

// Formats into a growable buffer from its start, replacing any earlier text. *buf must be null or
// a heap block of *buflen bytes, since _buf_alloc may reallocate it. The directives are not those
// of printf: %m and %z each take an int argument, and length modifiers are ignored, so arguments
// for %d and %i must be plain ints.
int velkor::vformat(char **buf, unsigned *buflen, const char *fmt, va_list ap,
                    bool map_z) noexcept {
    unsigned outlen = 0;
    int result = SASL_OK;
    const char *p = fmt;

    // The first failed append ends the loop, leaving later arguments unread; terminate_text still
    // closes what was built.
    while (*p && result == SASL_OK) {
        if (*p != '%') {
            // Plain text is copied as one run up to the next '%', or to the end when there is
            // none.
            const char *run = std::strchr(p, '%');
            unsigned n = static_cast<unsigned>(run ? run - p : std::strlen(p));
            result = add_bytes(buf, buflen, &outlen, p, n);
            p += n;
            continue;
        }
        ++p;  // past '%'
        // Collects the characters between '%' and the conversion letter. At most nine are stored,
        // so with '%' and the NUL it needs 11 of the 12 bytes.
        char spec[12] = "%";
        unsigned speclen = 1;
        unsigned collected = 0;
        bool done = false;
        // A format that ends inside a directive, such as a lone '%' at the end, leaves this loop
        // with nothing appended.
        while (!done && *p && result == SASL_OK) {
            char c = *p++;
            switch (c) {
                case 's': {
                    const char *s = va_arg(ap, const char *);
                    // A null string comes out as "(null)". When this append cannot grow the buffer
                    // it adds nothing, whereas add_bytes keeps the part that fits.
                    result = _sasl_add_string(buf, buflen, &outlen, s);
                    done = true;
                    break;
                }
                case 'd':
                case 'i': {
                    if (speclen == 1) {  // no flags, width or precision
                        char num[12];
                        unsigned len = format_int(va_arg(ap, int), num);
                        result = add_bytes(buf, buflen, &outlen, num, len);
                        done = true;
                        break;
                    }
                    char fspec[13];
                    unsigned n = 0;
                    for (unsigned k = 0; k < speclen; ++k) {
                        // Position 0 is the '%' and is kept without the test. For "%-6ld", spec
                        // holds "%-6l"; the 'l' is dropped and the C formatter gets "%-6d" with
                        // the one int it expects.
                        if (k == 0 || int_spec_char(spec[k])) fspec[n++] = spec[k];
                    }
                    fspec[n++] = c;
                    fspec[n] = '\0';
                    int value = va_arg(ap, int);
                    char num[20];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                    int w = std::snprintf(num, sizeof num, fspec, value);
#pragma GCC diagnostic pop
                    if (w < 0) w = 0;
                    // snprintf returns the length it wanted, not what it stored. For "%30d" it
                    // returns 30 while num holds 19 characters and a NUL, so the length is clamped
                    // to 19 before copying.
                    unsigned len = static_cast<unsigned>(w) < sizeof num ? static_cast<unsigned>(w)
                                                                         : sizeof num - 1;
                    result = add_bytes(buf, buflen, &outlen, num, len);
                    done = true;
                    break;
                }
                case 'c': {
                    char ch = static_cast<char>(va_arg(ap, int) & 0xff);
                    result = add_bytes(buf, buflen, &outlen, &ch, 1);
                    done = true;
                    break;
                }
                case 'm': {
                    // The error number comes from the argument list, unlike glibc's own %m, which
                    // reads errno and takes no argument. Callers must pass it.
                    int errnum = va_arg(ap, int);
                    char tmp[128];
                    // The GNU form of strerror_r returns the text and may leave tmp untouched, so
                    // the returned pointer is used, not tmp.
                    const char *text = strerror_r(errnum, tmp, sizeof tmp);
                    result = _sasl_add_string(buf, buflen, &outlen, text);
                    done = true;
                    break;
                }
                case 'z': {
                    int code = va_arg(ap, int);
                    if (map_z) code = _sasl_seterror_map(code);
                    result = _sasl_add_string(buf, buflen, &outlen,
                                              sasl_errstring(code, nullptr, nullptr));
                    done = true;
                    break;
                }
                case '%':
                    result = add_bytes(buf, buflen, &outlen, "%", 1);
                    done = true;
                    break;
                default:
                    spec[speclen++] = c;
                    spec[speclen] = '\0';
                    // After the ninth unrecognised character the directive is given up without
                    // reading an argument, and whatever follows is copied as ordinary text.
                    if (++collected == 9) done = true;  // abandoned: nothing appended
                    break;
            }
        }
    }

    return terminate_text(buf, buflen, outlen, result);
}

// Stores prefix followed by value in decimal, without the format parser. The prefix is taken by
// length and needs no terminator, but it must not lie in the connection's own detail buffer, which
// may move or be overwritten.
void velkor::seterror_int(sasl_conn_t *conn, const char *prefix, unsigned prefix_len,
                          int value) noexcept {
    if (!conn || !prefix) return;
    own_detail(conn);
    // Written at once when the buffer holds (or grows in one step to hold)
    // the longest such text.
    if ((conn->error_buf && prefix_len + kIntTextMax < conn->error_buf_len) ||
        _buf_alloc(&conn->error_buf, &conn->error_buf_len, prefix_len + kIntTextMax + 1) ==
            SASL_OK) {
        // The test above reserves the sign, ten digits and the NUL. A 20-byte prefix needs 32
        // bytes, so a buffer of 32 passes (20 + 11 < 32) and one of 31 has to grow.
        std::memcpy(conn->error_buf, prefix, prefix_len);
        unsigned len = format_int(value, conn->error_buf + prefix_len);
        conn->error_buf[prefix_len + len] = '\0';
        return;
    }
    // Reached only when the buffer could not grow. The number is built aside, because it may not
    // fit whole, and the pieces are then appended as far as room allows.
    char num[kIntTextMax];
    unsigned len = format_int(value, num);
    unsigned outlen = 0;
    int result = add_bytes(&conn->error_buf, &conn->error_buf_len, &outlen, prefix, prefix_len);
    if (result == SASL_OK)
        result = add_bytes(&conn->error_buf, &conn->error_buf_len, &outlen, num, len);
    terminate_text(&conn->error_buf, &conn->error_buf_len, outlen, result);
}

// Copies len bytes, so text needs no terminator, but it must not point into conn->error_buf. If
// memory runs out, the detail is cut to the old buffer.
void velkor::seterror_text(sasl_conn_t *conn, const char *text, unsigned len) noexcept {
    if (!conn || !text) return;
    own_detail(conn);
    if ((conn->error_buf && len < conn->error_buf_len) ||
        _buf_alloc(&conn->error_buf, &conn->error_buf_len, len + 1) == SASL_OK) {
        std::memcpy(conn->error_buf, text, len);
        conn->error_buf[len] = '\0';
        return;
    }
    unsigned outlen = 0;
    int result = add_bytes(&conn->error_buf, &conn->error_buf_len, &outlen, text, len);
    terminate_text(&conn->error_buf, &conn->error_buf_len, outlen, result);
}

// A zero error_buf_len means that error_buf is null or borrowed from set_fixed_detail. The
// borrowed pointer must be forgotten before any growth, or _buf_alloc would pass memory that is
// not a heap block to the reallocation. conn must not be null here.
void velkor::own_detail(sasl_conn_t *conn) noexcept {
    if (!conn->error_buf_len) conn->error_buf = nullptr;
}

// Without an owned buffer this keeps only the pointer and allocates nothing, so text must be
// terminated and stay valid as long as the connection refers to it. error_buf_len stays 0 to mark
// the text as borrowed.
void velkor::set_fixed_detail(sasl_conn_t *conn, const char *text, unsigned len) noexcept {
    if (!conn || !text) return;
    if (conn->error_buf_len) {
        seterror_text(conn, text, len);
        return;
    }
    conn->error_buf = const_cast<char *>(text);
}

// Records the detail text and logs it unless SASL_NOLOG is set. It does not touch
// conn->error_code; that is left to the caller.
extern "C" void sasl_seterror(sasl_conn_t *conn, unsigned flags, const char *fmt, ...) noexcept {
    if (!conn) {
        if (!(flags & SASL_NOLOG)) log_detail(nullptr, "No sasl_conn_t passed to sasl_seterror");
        return;
    }
    if (!fmt) return;

    velkor::own_detail(conn);
    va_list ap;
    va_start(ap, fmt);
    int result = velkor::vformat(&conn->error_buf, &conn->error_buf_len, fmt, ap, true);
    va_end(ap);
    // A text cut short for lack of memory stays in the connection but is not logged.
    if (result != SASL_OK) return;

    if (!(flags & SASL_NOLOG)) log_detail(conn, conn->error_buf);
}

// The result normally lives in the connection's errdetail_buf: the caller must not free it, and
// the next call overwrites it. It is rebuilt each time from the current code and detail.
extern "C" const char *sasl_errdetail(sasl_conn_t *conn) noexcept {
    if (!conn) return nullptr;
    char leader[128];
    std::snprintf(leader, sizeof leader, "SASL(%d): %s: ", _sasl_seterror_map(conn->error_code),
                  sasl_errstring(conn->error_code, nullptr, nullptr));
    const char *detail = conn->error_buf ? conn->error_buf : "";
    // A failure is never left without words.
    if (!*detail && conn->error_code < 0) detail = "no detail was recorded for this failure";
    // Both lengths leave out the terminator; the extra 12 bytes cover it.
    unsigned need = static_cast<unsigned>(std::strlen(leader) + std::strlen(detail) + 12);
    if (_buf_alloc(&conn->errdetail_buf, &conn->errdetail_buf_len, need) != SASL_OK) {
        // Without room for the whole text, give what fits, or the bare code text.
        if (!conn->errdetail_buf || conn->errdetail_buf_len == 0)
            return sasl_errstring(conn->error_code, nullptr, nullptr);
        // The old buffer is still valid after a failed growth, so snprintf is limited to its size
        // and cuts the text there.
        need = conn->errdetail_buf_len;
    }
    std::snprintf(conn->errdetail_buf, need, "%s%s", leader, detail);
    return conn->errdetail_buf;
}

// Records the detail without logging it, unlike mem_error and internal_error. The code is returned
// even for a null conn, so callers can write "return param_error(...)" in both cases.
int velkor::param_error(sasl_conn_t *conn, const char *module, int line) noexcept {
    if (conn) {
        sasl_seterror(conn, SASL_NOLOG, "Parameter error in %s near line %d", module, line);
        velkor::keep_result(conn, SASL_BADPARAM);
    }
    return SASL_BADPARAM;
}

int velkor::mem_error(sasl_conn_t *conn, const char *module, int line) noexcept {
    if (conn) {
        sasl_seterror(conn, 0, "Out of Memory in %s near line %d", module, line);
        velkor::keep_result(conn, SASL_NOMEM);
    }
    return SASL_NOMEM;
}

int velkor::internal_error(sasl_conn_t *conn, const char *module, int code, int line) noexcept {
    if (conn) {
        // The values follow the order of the format, code before module, while the parameters come
        // as module, code, line.
        sasl_seterror(conn, 0, "Internal Error %d in %s near line %d", code, module, line);
        velkor::keep_result(conn, code);
    }
    return code;
}
