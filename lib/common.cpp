// SPDX-License-Identifier: MIT
// common.cpp -- result codes and detail texts, process-wide state and hooks,
// the utilities table, and the common part of every connection.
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

namespace velkor {

namespace {
// Returns a dummy handle that is not null, because _sasl_common_init takes a null handle for a
// failed allocation. The other three functions ignore the handle, so nothing may dereference it.
void *nop_mutex_alloc() noexcept { return reinterpret_cast<void *>(1); }
int nop_mutex_lock(void *) noexcept { return 0; }
int nop_mutex_unlock(void *) noexcept { return 0; }
void nop_mutex_free(void *) noexcept {}
}  // namespace

// A block must be released by the same family of functions that produced it, which is why the four
// pointers are kept and replaced as one set.
AllocHooks g_alloc = {&std::malloc, &std::calloc, &std::realloc, &std::free};
// These defaults do no locking at all. A program that uses the library from several threads has to
// install real functions through sasl_set_mutex first.
MutexHooks g_mutex = {&nop_mutex_alloc, &nop_mutex_lock, &nop_mutex_unlock, &nop_mutex_free};

}  // namespace velkor

using velkor::g_alloc;
using velkor::g_mutex;
using velkor::mem_free;

// Starts out all zero, and the null pointers carry meaning: a null cleanup hook marks a side that
// is not initialised, and a null dispose_mutex makes sasl_dispose run without a lock.
LibraryState g_lib = {};
// A table with every hook null. _sasl_conn_init uses it when no side is given, so later code can
// test single hooks such as conn->side->listmech without first testing conn->side.
const sasl_side_ops velkor::no_side = {};

namespace {

constexpr const char kModule[] = "common";

struct ErrorText {
    int code;
    const char *text;
};

// Searched from the top by sasl_errstring, so the order of entries matters only if a code were
// listed twice, when the first would win. A code that is not listed gets the fallback text.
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
    // Asks for exactly the bytes of the text, without a terminator; terminate_text makes room for
    // that once the whole text is built.
    if (_buf_alloc(buf, buflen, *outlen + n) != SASL_OK) {
        if (*buf && *buflen > *outlen) {
            // The lesser of the free space and n. With a buffer of 8 bytes, 5 of them used, and n
            // of 10, three bytes are copied and outlen becomes 8, which leaves no room for the
            // terminator; terminate_text then gives up the last character.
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
    // Negation is done in unsigned arithmetic because the lowest int has no positive counterpart:
    // for -2147483648 this yields 2147483648, where negating the int itself would overflow.
    unsigned magnitude =
        value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    unsigned len = value < 0 ? 1 : 0;
    if (value < 0) out[0] = '-';
    unsigned digits = 1;
    // Counts the digits first so that the text can be written backwards into its final place. For
    // 1234 the bounds 10, 100 and 1000 each add a digit and 10000 ends the loop, giving 4. The
    // bound is wider than unsigned because it reaches 10000000000 for a ten-digit value.
    for (unsigned long long bound = 10; digits < 10 && magnitude >= bound; bound *= 10) ++digits;
    len += digits;
    char *p = out + len;
    // Takes two digits per division, from the right. For -1234, len is 5 and the first pass has
    // pair 68, where the table holds "34"; magnitude is then 12, and the code after the loop
    // writes "12" just behind the sign.
    while (magnitude >= 100) {
        const unsigned pair = (magnitude % 100) * 2;
        magnitude /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    }
    // One or two digits are left here. A single digit is written alone, since the table would add
    // a leading zero; this also covers the value 0, which comes out as "0".
    if (magnitude >= 10) {
        *--p = kDigitPairs[magnitude * 2 + 1];
        *--p = kDigitPairs[magnitude * 2];
    } else {
        *--p = static_cast<char>('0' + magnitude);
    }
    // No terminator is written. Callers use the count, or add the terminator themselves as
    // seterror_int does.
    return len;
}

// Terminates the text built in *buf at outlen; after a failed growth the
// old buffer is still there and the text is cut to fit.
int terminate_text(char **buf, unsigned *buflen, unsigned outlen, int result) noexcept {
    // An earlier error in result is passed through, and only a success is turned into SASL_NOMEM.
    // With a buffer of 8 bytes and outlen of 8, the terminator goes to index 7 and replaces the
    // last character. Without any buffer there is nothing to terminate, so callers must still
    // expect a null *buf after a failure.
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
    // The callback comes back under a generic function type and has to be cast to its real type
    // before the call. If none is found the text is dropped without an error, since logging must
    // not change the caller's result.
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
    // There is one language only, so langlist has no effect. The returned texts are constants and
    // must not be freed.
    if (outlang) *outlang = "en-us";
    for (const ErrorText &e : kErrorTexts) {
        if (e.code == saslerr) return e.text;
    }
    return "undefined error!";
}

// Makes an unknown user look like a failed authentication; every other code passes unchanged.
int _sasl_seterror_map(int code) noexcept { return code == SASL_NOUSER ? SASL_BADAUTH : code; }

// Builds the text from the start of *buf, overwriting what was there, so no argument may point
// into that buffer. The directives are s, d, i, c, m (an errno value), z (a SASL result code) and
// %. Each append returns a result, and the first failure ends both loops; terminate_text still
// runs, so a cut text remains readable. The buffer stays with the caller, who may pass it again to
// reuse its space.
int velkor::vformat(char **buf, unsigned *buflen, const char *fmt, va_list ap,
                    bool map_z) noexcept {
    unsigned outlen = 0;
    int result = SASL_OK;
    const char *p = fmt;

    while (*p && result == SASL_OK) {
        if (*p != '%') {
            // Copies all plain text up to the next '%' or the end in one append, rather than one
            // character at a time.
            const char *run = std::strchr(p, '%');
            unsigned n = static_cast<unsigned>(run ? run - p : std::strlen(p));
            result = add_bytes(buf, buflen, &outlen, p, n);
            p += n;
            continue;
        }
        ++p;  // past '%'
        // Holds '%', at most nine collected characters and a terminator, 11 bytes in all. The
        // limit of nine in the default case is what keeps writes inside the array, so the two must
        // be changed together.
        char spec[12] = "%";
        unsigned speclen = 1;
        unsigned collected = 0;
        bool done = false;
        // Reads characters until a conversion letter ends the directive. If the format ends first,
        // as in "50%", the unfinished directive adds nothing.
        while (!done && *p && result == SASL_OK) {
            char c = *p++;
            switch (c) {
                case 's': {
                    const char *s = va_arg(ap, const char *);
                    result = _sasl_add_string(buf, buflen, &outlen, s);
                    done = true;
                    break;
                }
                case 'd':
                case 'i': {
                    // The plain form is by far the simplest and skips the C formatter. The 12
                    // bytes of num are enough because format_int writes at most 11 and no
                    // terminator.
                    if (speclen == 1) {  // no flags, width or precision
                        char num[12];
                        unsigned len = format_int(va_arg(ap, int), num);
                        result = add_bytes(buf, buflen, &outlen, num, len);
                        done = true;
                        break;
                    }
                    char fspec[13];
                    unsigned n = 0;
                    // Rebuilds the directive from the '%' and the permitted characters. "%-5ld" is
                    // collected as "%-5l" and becomes "%-5d". The argument is read as an int
                    // whatever modifier was written, so callers must pass an int.
                    for (unsigned k = 0; k < speclen; ++k) {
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
                    // snprintf returns the length it wanted, not the length it wrote. For "%30d"
                    // it returns 30 while num holds 19 characters and a terminator, so the length
                    // is limited to 19; a negative return counts as no text.
                    unsigned len = static_cast<unsigned>(w) < sizeof num ? static_cast<unsigned>(w)
                                                                         : sizeof num - 1;
                    result = add_bytes(buf, buflen, &outlen, num, len);
                    done = true;
                    break;
                }
                case 'c': {
                    // A char passed through variable arguments arrives as an int, so it must be
                    // fetched as one and narrowed afterwards.
                    char ch = static_cast<char>(va_arg(ap, int) & 0xff);
                    result = add_bytes(buf, buflen, &outlen, &ch, 1);
                    done = true;
                    break;
                }
                case 'm': {
                    int errnum = va_arg(ap, int);
                    char tmp[128];
                    // This is the form of strerror_r that returns the text. The result may be a
                    // constant string and not tmp, so the returned pointer has to be used.
                    const char *text = strerror_r(errnum, tmp, sizeof tmp);
                    result = _sasl_add_string(buf, buflen, &outlen, text);
                    done = true;
                    break;
                }
                case 'z': {
                    int code = va_arg(ap, int);
                    // With map_z set, as sasl_seterror does, the text for SASL_NOUSER is that of
                    // SASL_BADAUTH, so the message does not tell an unknown user from a wrong
                    // password.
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
                    // A letter without a case of its own is collected like a flag and does not end
                    // the directive. In "%x d" the x and the space are collected, and the d then
                    // takes an int argument and prints it with "% d". Formats must therefore keep
                    // to the letters handled above.
                    spec[speclen++] = c;
                    spec[speclen] = '\0';
                    // After nine characters the directive is given up without reading an argument,
                    // and whatever follows is treated as plain text again.
                    if (++collected == 9) done = true;  // abandoned: nothing appended
                    break;
            }
        }
    }

    return terminate_text(buf, buflen, outlen, result);
}

// Writes prefix followed by the decimal value, without parsing a format, calling the log or
// touching error_code. prefix_len excludes any terminator, and prefix must not point into
// error_buf, which is overwritten. A null conn or prefix leaves everything as it was.
void velkor::seterror_int(sasl_conn_t *conn, const char *prefix, unsigned prefix_len,
                          int value) noexcept {
    if (!conn || !prefix) return;
    // Written at once when the buffer holds (or grows in one step to hold)
    // the longest such text.
    if ((conn->error_buf && prefix_len + kIntTextMax < conn->error_buf_len) ||
        _buf_alloc(&conn->error_buf, &conn->error_buf_len, prefix_len + kIntTextMax + 1) ==
            SASL_OK) {
        // With a prefix of 20 bytes the test above asks for 32: the prefix, up to 11 for the
        // number and one for the terminator. The number can therefore be formatted directly in
        // place.
        std::memcpy(conn->error_buf, prefix, prefix_len);
        unsigned len = format_int(value, conn->error_buf + prefix_len);
        conn->error_buf[prefix_len + len] = '\0';
        return;
    }
    // Growing to the longest possible size failed, but the actual text may be shorter and still
    // fit. The number is formed separately so that add_bytes can keep as much of prefix and number
    // as there is room for.
    char num[kIntTextMax];
    unsigned len = format_int(value, num);
    unsigned outlen = 0;
    int result = add_bytes(&conn->error_buf, &conn->error_buf_len, &outlen, prefix, prefix_len);
    if (result == SASL_OK)
        result = add_bytes(&conn->error_buf, &conn->error_buf_len, &outlen, num, len);
    terminate_text(&conn->error_buf, &conn->error_buf_len, outlen, result);
}

// Stores text as it stands, so a '%' in it has no special meaning. The length is given by the
// caller and text needs no terminator. As in seterror_int, only the buffer changes: nothing is
// logged and error_code keeps its value.
void velkor::seterror_text(sasl_conn_t *conn, const char *text, unsigned len) noexcept {
    if (!conn || !text) return;
    if ((conn->error_buf && len < conn->error_buf_len) ||
        _buf_alloc(&conn->error_buf, &conn->error_buf_len, len + 1) == SASL_OK) {
        std::memcpy(conn->error_buf, text, len);
        conn->error_buf[len] = '\0';
        return;
    }
    // The buffer could not grow, so the part of the text that fits is kept and terminated. The
    // function returns nothing, and the caller is not told of the cut.
    unsigned outlen = 0;
    int result = add_bytes(&conn->error_buf, &conn->error_buf_len, &outlen, text, len);
    terminate_text(&conn->error_buf, &conn->error_buf_len, outlen, result);
}

// Sets the detail text only. The result code is recorded separately through keep_result, so
// callers that report a failure have to do both. Without a connection there is nowhere to store a
// text, and only the log hears of it; a null fmt leaves the former text in place.
extern "C" void sasl_seterror(sasl_conn_t *conn, unsigned flags, const char *fmt, ...) noexcept {
    if (!conn) {
        if (!(flags & SASL_NOLOG)) log_detail(nullptr, "No sasl_conn_t passed to sasl_seterror");
        return;
    }
    if (!fmt) return;

    va_list ap;
    va_start(ap, fmt);
    int result = velkor::vformat(&conn->error_buf, &conn->error_buf_len, fmt, ap, true);
    va_end(ap);
    // A text cut short for lack of memory stays in error_buf but is not logged. This also keeps a
    // null error_buf from reaching the log callback.
    if (result != SASL_OK) return;

    if (!(flags & SASL_NOLOG)) log_detail(conn, conn->error_buf);
}

// Joins the result code, its text and the stored detail into errdetail_buf. The connection owns
// the returned string: it is overwritten by the next call and freed with the connection, so a
// caller who needs it longer must copy it. A null conn gives null.
extern "C" const char *sasl_errdetail(sasl_conn_t *conn) noexcept {
    if (!conn) return nullptr;
    char leader[128];
    std::snprintf(leader, sizeof leader, "SASL(%d): %s: ", _sasl_seterror_map(conn->error_code),
                  sasl_errstring(conn->error_code, nullptr, nullptr));
    // error_buf is only read here and the joined text has a buffer of its own, so calling this
    // repeatedly does not pile up prefixes.
    const char *detail = conn->error_buf ? conn->error_buf : "";
    // A failure is never left without words.
    if (!*detail && conn->error_code < 0) detail = "no detail was recorded for this failure";
    // Twelve bytes beyond the two lengths cover the terminator with some to spare.
    unsigned need = static_cast<unsigned>(std::strlen(leader) + std::strlen(detail) + 12);
    if (_buf_alloc(&conn->errdetail_buf, &conn->errdetail_buf_len, need) != SASL_OK) {
        // Without room for the whole text, give what fits, or the bare code text.
        if (!conn->errdetail_buf || conn->errdetail_buf_len == 0)
            return sasl_errstring(conn->error_code, nullptr, nullptr);
        // The older, smaller buffer is used at its own size, and snprintf cuts the text to that
        // limit.
        need = conn->errdetail_buf_len;
    }
    std::snprintf(conn->errdetail_buf, need, "%s%s", leader, detail);
    return conn->errdetail_buf;
}

// Stores a text and the code, then returns the code, so that a caller can report and leave in one
// return statement. The text is not logged, unlike in mem_error and internal_error. A null conn is
// accepted and only the code is returned.
int velkor::param_error(sasl_conn_t *conn, const char *module, int line) noexcept {
    if (conn) {
        sasl_seterror(conn, SASL_NOLOG, "Parameter error in %s near line %d", module, line);
        velkor::keep_result(conn, SASL_BADPARAM);
    }
    return SASL_BADPARAM;
}

// Formatting the text may itself need memory. If that fails, vformat keeps what fits in the
// existing buffer, while the code is still recorded and returned.
int velkor::mem_error(sasl_conn_t *conn, const char *module, int line) noexcept {
    if (conn) {
        sasl_seterror(conn, 0, "Out of Memory in %s near line %d", module, line);
        velkor::keep_result(conn, SASL_NOMEM);
    }
    return SASL_NOMEM;
}

// Keeps the code it is given, so the caller of the library sees the underlying failure and the
// text names the place where it was noticed.
int velkor::internal_error(sasl_conn_t *conn, const char *module, int code, int line) noexcept {
    if (conn) {
        sasl_seterror(conn, 0, "Internal Error %d in %s near line %d", code, module, line);
        velkor::keep_result(conn, code);
    }
    return code;
}

// ---------------------------------------------------------------------------
// Hooks and process-wide state

extern "C" void sasl_set_alloc(sasl_malloc_t *m, sasl_calloc_t *c, sasl_realloc_t *r,
                               sasl_free_t *f) noexcept {
    // Takes effect for later allocations only, and utility tables already filled by init_utils
    // keep the pointers they copied. Call it before the library allocates anything, or a block may
    // be freed by functions that did not make it.
    g_alloc.malloc = m;
    g_alloc.calloc = c;
    g_alloc.realloc = r;
    g_alloc.free = f;
}

extern "C" void sasl_set_mutex(sasl_mutex_alloc_t *a, sasl_mutex_lock_t *l, sasl_mutex_unlock_t *u,
                               sasl_mutex_free_t *f) noexcept {
    // Has to come before initialisation: a dispose_mutex made by the old alloc function would
    // otherwise be given to the new lock and free functions.
    g_mutex.alloc = a;
    g_mutex.lock = l;
    g_mutex.unlock = u;
    g_mutex.free = f;
}

// Packs the version into one int, with major from bit 24, minor from bit 16 and step in the low
// bits. Parts of 3, 4 and 5 would give 0x03040005. Either pointer may be null.
extern "C" void sasl_version(const char **implementation, int *version) noexcept {
    if (implementation) *implementation = "Tarvo SASL";
    if (version) {
        *version = (SASL_VERSION_MAJOR << 24) | (SASL_VERSION_MINOR << 16) | SASL_VERSION_STEP;
    }
}

extern "C" void sasl_dispose(sasl_conn_t **pconn) noexcept {
    if (!pconn || !*pconn) return;
    // Before any initialisation there is no dispose mutex to take.
    void *mutex = g_lib.dispose_mutex;
    // If the lock cannot be taken nothing is released, and *pconn still points at the live
    // connection.
    if (mutex && g_mutex.lock(mutex) != 0) return;
    sasl_conn_t *conn = *pconn;
    // A record that never went through _sasl_conn_init has no side yet.
    if (conn->side && conn->side->dispose) conn->side->dispose(conn);
    // The record goes last, since the side's dispose hook works on it. Names stored in the
    // record's own room disappear with it here.
    mem_free(conn);
    *pconn = nullptr;
    if (mutex) g_mutex.unlock(mutex);
}

extern "C" void sasl_version_info(const char **implementation, const char **version_string,
                                  int *version_major, int *version_minor, int *version_step,
                                  int *version_patch) noexcept {
// Two macros are needed because # does not expand its operand: the outer one expands
// SASL_VERSION_MAJOR to its number, and the inner one turns that number into text. With one step
// the text would be the macro's name.
#define VELKOR_TEXT_OF(n) #n
#define VELKOR_TEXT(n) VELKOR_TEXT_OF(n)
    if (implementation) *implementation = "Tarvo SASL";
    if (version_string)
        *version_string = VELKOR_TEXT(SASL_VERSION_MAJOR) "." VELKOR_TEXT(
            SASL_VERSION_MINOR) "." VELKOR_TEXT(SASL_VERSION_STEP);
    if (version_major) *version_major = SASL_VERSION_MAJOR;
    if (version_minor) *version_minor = SASL_VERSION_MINOR;
    if (version_step) *version_step = SASL_VERSION_STEP;
    if (version_patch) *version_patch = 0;
#undef VELKOR_TEXT
#undef VELKOR_TEXT_OF
}

namespace {

// Runs a side's cleanup hook; once it reports the side finished, the
// side's hooks go.  SASL_NOTINIT when the side is not initialised.
int side_done(int (*&cleanup)(), int (*&idle)(sasl_conn_t *)) noexcept {
    // The hooks are passed as references to the fields of g_lib, so clearing them here changes the
    // state that the rest of the library tests. Any result but SASL_OK leaves both in place, and
    // the side still counts as initialised.
    if (!cleanup) return SASL_NOTINIT;
    int r = cleanup();
    if (r == SASL_OK) {
        cleanup = nullptr;
        idle = nullptr;
    }
    return r;
}

// The state both sides share, released once neither is initialised.
void release_shared_state() noexcept {
    // Both cleanup hooks must be gone, as the plug-ins, the utilities and the mutex serve both
    // sides. Callers may therefore call this after either side ends.
    if (g_lib.server_cleanup_hook || g_lib.client_cleanup_hook) return;
    _sasl_canonuser_free();
    _sasl_done_with_plugins();

    g_mutex.free(g_lib.dispose_mutex);
    // Cleared so that a later sasl_dispose goes without the lock and a later _sasl_common_init
    // makes a new mutex.
    g_lib.dispose_mutex = nullptr;

    _sasl_free_utils(&g_lib.global_utils);

    // Frees the array alone. The name strings it points to were never copied, so they are not
    // released here.
    mem_free(g_lib.global_mech_list);
    g_lib.global_mech_list = nullptr;
}

// One side's own done call: its result, SASL_OK while other
// initialisations of the side remain.
int one_side_done(int (*&cleanup)(), int (*&idle)(sasl_conn_t *)) noexcept {
    int r = side_done(cleanup, idle);
    // SASL_CONTINUE is how a cleanup hook says that other initialisations of its side are still
    // open. For the caller that is a success, and the shared state stays.
    if (r == SASL_CONTINUE) return SASL_OK;
    if (r == SASL_OK) {
        // Does nothing while the other side is initialised. In that case the list of mechanisms is
        // rebuilt below instead of being released.
        release_shared_state();
        // The mechanism-name array no longer lists the side that went.
        if (g_lib.server_cleanup_hook || g_lib.client_cleanup_hook) _sasl_build_mechlist();
    }
    return r;
}

}  // namespace

// Ends both sides in turn and discards their results. If either hook reports anything but SASL_OK,
// it stays set and release_shared_state keeps the shared state.
extern "C" void sasl_done(void) noexcept {
    side_done(g_lib.server_cleanup_hook, g_lib.server_idle_hook);
    side_done(g_lib.client_cleanup_hook, g_lib.client_idle_hook);
    release_shared_state();
}

extern "C" int sasl_server_done(void) noexcept {
    return one_side_done(g_lib.server_cleanup_hook, g_lib.server_idle_hook);
}

extern "C" int sasl_client_done(void) noexcept {
    return one_side_done(g_lib.client_cleanup_hook, g_lib.client_idle_hook);
}

extern "C" int sasl_idle(sasl_conn_t *conn) noexcept {
    velkor::host_name_expire();
    // A given connection must have its side set, since conn->side is read without a test. Only
    // that side is asked, and a side without an idle hook reports no work done.
    if (conn) return conn->side->idle ? conn->side->idle(conn) : 0;
    // Without a connection the server side is asked first, and the client side only if the server
    // had nothing to do, so one call does at most one side's work.
    if (g_lib.server_idle_hook && g_lib.server_idle_hook(nullptr)) return 1;
    if (g_lib.client_idle_hook && g_lib.client_idle_hook(nullptr)) return 1;
    return 0;
}

// Null until a list has been built. _sasl_build_mechlist frees and replaces the array, so callers
// should not hold the pointer across an initialisation or a done call.
extern "C" const char **sasl_global_listmech(void) noexcept { return g_lib.global_mech_list; }

// May run more than once, for instance when both sides are initialised. The utilities and the
// mutex are made only the first time, so the first global_callbacks remain in use and must outlive
// the library's use of them. On failure the parts already made are left in g_lib, where a later
// call finds them.
int _sasl_common_init(const sasl_global_callbacks_t *global_callbacks) noexcept {
    if (!g_lib.global_utils) {
        g_lib.global_utils =
            _sasl_alloc_utils(nullptr, const_cast<sasl_global_callbacks_t *>(global_callbacks));
        if (!g_lib.global_utils) return SASL_NOMEM;
    }
    int result = sasl_canonuser_add_plugin("INTERNAL", internal_canonuser_init);
    if (result != SASL_OK) return result;
    if (!g_lib.dispose_mutex) {
        g_lib.dispose_mutex = g_mutex.alloc();
        if (!g_lib.dispose_mutex) return SASL_FAIL;
    }
    return SASL_OK;
}

// The result belongs to the caller and goes back through _sasl_free_utils, which releases the
// random pool as well as the table.
sasl_utils_t *_sasl_alloc_utils(sasl_conn_t *conn,
                                sasl_global_callbacks_t *global_callbacks) noexcept {
    sasl_utils_t *utils = velkor::alloc_zeroed<sasl_utils_t>();
    if (!utils) return nullptr;
    velkor::init_utils(utils, conn, global_callbacks);
    return utils;
}

// Fills a table supplied by the caller, which may be part of a larger record. own_pool selects
// random state stored inside the connection and saves an allocation; without a connection it has
// no effect. Fields are assigned one by one, so the old content of the table does not matter, but
// a pool it already held would be lost.
void velkor::init_utils(sasl_utils_t *utils, sasl_conn_t *conn,
                        sasl_global_callbacks_t *global_callbacks, bool own_pool) noexcept {
    utils->conn = conn;
    utils->rpool = nullptr;
    if (own_pool && conn) {
        std::memset(&conn->rand_pool, 0, sizeof conn->rand_pool);
        utils->rpool = &conn->rand_pool;
    } else {
        sasl_randcreate(&utils->rpool);
    }

    // The context must match the function: _sasl_conn_getopt receives the connection, and
    // _sasl_global_getopt receives the global callbacks.
    if (conn) {
        utils->getopt = &_sasl_conn_getopt;
        utils->getopt_context = conn;
    } else {
        utils->getopt = &_sasl_global_getopt;
        utils->getopt_context = global_callbacks;
    }

    // The hooks are copied by value. A table filled before sasl_set_alloc or sasl_set_mutex goes
    // on using the earlier functions.
    utils->malloc = g_alloc.malloc;
    utils->calloc = g_alloc.calloc;
    utils->realloc = g_alloc.realloc;
    utils->free = g_alloc.free;

    utils->mutex_alloc = g_mutex.alloc;
    utils->mutex_lock = g_mutex.lock;
    utils->mutex_unlock = g_mutex.unlock;
    utils->mutex_free = g_mutex.free;

    utils->MD5Init = &velkor::MD5Init;
    utils->MD5Update = &velkor::MD5Update;
    utils->MD5Final = &velkor::MD5Final;
    utils->hmac_md5 = &velkor::hmac_md5;
    utils->hmac_md5_init = &velkor::hmac_md5_init;
    utils->hmac_md5_final = &velkor::hmac_md5_final;
    utils->hmac_md5_precalc = &velkor::hmac_md5_precalc;
    utils->hmac_md5_import = &velkor::hmac_md5_import;

    utils->mkchal = &sasl_mkchal;
    utils->utf8verify = &sasl_utf8verify;
    utils->rand = &sasl_rand;
    utils->churn = &sasl_churn;
    // Stays null here, so code that uses the table must test this entry before calling through it.
    utils->checkpass = nullptr;

    utils->decode64 = &sasl_decode64;
    utils->encode64 = &sasl_encode64;
    utils->erasebuffer = &sasl_erasebuffer;

    utils->getprop = &sasl_getprop;
    utils->setprop = &sasl_setprop;
    utils->getcallback = &_sasl_getcallback;
    utils->log = &_sasl_log;
    utils->seterror = &sasl_seterror;
    utils->spare_fptr = nullptr;

    utils->prop_new = &prop_new;
    utils->prop_dup = &prop_dup;
    utils->prop_request = &prop_request;
    utils->prop_get = &prop_get;
    utils->prop_getnames = &prop_getnames;
    utils->prop_clear = &prop_clear;
    utils->prop_dispose = &prop_dispose;
    utils->prop_format = &prop_format;
    utils->prop_set = &prop_set;
    utils->prop_setvals = &prop_setvals;
    utils->prop_erase = &prop_erase;

    utils->spare_fptr1 = nullptr;
    utils->spare_fptr2 = nullptr;
    utils->spare_fptr3 = nullptr;
}

void velkor::clear_utils(sasl_utils_t *utils) noexcept {
    if (!utils) return;
    // A connection's own pool goes with its record.
    if (utils->conn && utils->rpool == &utils->conn->rand_pool) return;
    sasl_randfree(&utils->rpool);
}

// Both the table and its pool are released, and the caller's pointer is cleared, so a second call
// finds nothing to do and still returns SASL_OK.
int _sasl_free_utils(sasl_utils_t **utils) noexcept {
    if (!utils) return SASL_BADPARAM;
    if (*utils) {
        velkor::clear_utils(*utils);
        mem_free(*utils);
        *utils = nullptr;
    }
    return SASL_OK;
}

namespace {
void free_name_list(mechanism_name_node *n) noexcept {
    while (n) {
        // The link has to be read before the node is freed. The name inside a node is left alone,
        // because the list does not own it.
        mechanism_name_node *next = n->next;
        mem_free(n);
        n = next;
    }
}
}  // namespace

// Joins the names of both sides into one array ended by a null pointer. Client names come first
// and server names follow if not yet present: client PLAIN, EXTERNAL and server PLAIN, LOGIN give
// PLAIN, EXTERNAL, LOGIN. The nodes of both lists belong to this function, and each is freed on
// every path; the strings are only pointed to.
int _sasl_build_mechlist() noexcept {
    mechanism_name_node *clist = _sasl_client_mechs();
    mechanism_name_node *slist = velkor::server_mech_names();
    mechanism_name_node *olist = nullptr;

    if (!clist) {
        olist = slist;
    } else {
        olist = clist;
        mechanism_name_node *tail = clist;
        while (tail->next) tail = tail->next;
        mechanism_name_node *n = slist;
        while (n) {
            mechanism_name_node *next = n->next;
            bool seen = false;
            // Searches the joined list, including server names added before, so a name repeated
            // within the server list is dropped too. A node without a name never counts as a
            // duplicate.
            for (mechanism_name_node *o = olist; o; o = o->next) {
                if (o->name && n->name &&
                    std::strcmp(o->name, n->name) == 0) {  // cmp-ok: mechanism names
                    seen = true;
                    break;
                }
            }
            if (seen) {
                mem_free(n);
            } else {
                // Cuts the node off from the rest of the server list. Otherwise the next node
                // would already be reachable from olist, would match itself in the search, and
                // would be freed while still linked.
                n->next = nullptr;
                tail->next = n;
                tail = n;
            }
            n = next;
        }
    }

    // With no names at all the function leaves before touching the global array, so an earlier
    // list stays in force.
    if (!olist) {
        std::fputs("no olist", stdout);
        std::fflush(stdout);
        return SASL_FAIL;
    }

    size_t count = 0;
    for (mechanism_name_node *o = olist; o; o = o->next) ++count;

    // The old array goes before the new one is requested. If that request fails, the global list
    // is null rather than a pointer to freed memory.
    mem_free(g_lib.global_mech_list);
    g_lib.global_mech_list = nullptr;
    auto **array = static_cast<const char **>(velkor::mem_alloc((count + 1) * sizeof(char *)));
    if (!array) {
        free_name_list(olist);
        return SASL_NOMEM;
    }
    // Zeroing the extra last entry supplies the null pointer that marks the end of the array.
    std::memset(array, 0, (count + 1) * sizeof(char *));
    size_t i = 0;
    while (olist) {
        mechanism_name_node *next = olist->next;
        // Only the pointer is taken over, so the strings must live as long as the array; the list
        // has to be rebuilt when a side that supplied some of them goes.
        array[i++] = olist->name;
        mem_free(olist);
        olist = next;
    }
    g_lib.global_mech_list = array;
    return SASL_OK;
}

// ---------------------------------------------------------------------------
// Connections

int velkor::conn_copy(sasl_conn_t *conn, const char *in, char **out) noexcept {
    const size_t size = std::strlen(in) + 1;
    // Room in the record is handed out front to back and never given back. With 40 bytes left,
    // "imap" takes 5 with its terminator and leaves 35. A null name_room means there is none, and
    // the copy is then allocated.
    if (conn->name_room && size <= static_cast<size_t>(conn->name_room_end - conn->name_room)) {
        std::memcpy(conn->name_room, in, size);
        *out = conn->name_room;
        conn->name_room += size;
        return SASL_OK;
    }
    return _sasl_strdup(in, out, nullptr);
}

void velkor::conn_release(sasl_conn_t *conn, char *copy) noexcept {
    const auto *at = reinterpret_cast<const char *>(conn);
    // A copy lying between the start of the record and the end of its room was never allocated by
    // itself and must not be freed. Strings made by conn_copy have to be released through here and
    // not by mem_free.
    if (copy && !(copy > at && copy < conn->name_room_end)) mem_free(copy);
}

namespace {
char *copy_name(const char *name, unsigned len) noexcept {
    // Widening len before adding one keeps the sum from wrapping to zero at the largest unsigned
    // value. name needs no terminator, as exactly len bytes are copied.
    auto *copy = static_cast<char *>(velkor::mem_alloc(size_t{len} + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, name, len);
    copy[len] = '\0';
    return copy;
}
}  // namespace

int velkor::keep_canon_name(sasl_conn_t *conn, const char *name, unsigned len,
                            unsigned flags) noexcept {
    // Each role has a copy of its own; a role's block is written over when
    // the new name fits in it (the same user canonicalised again), else a
    // block of the new name's size replaces it.  New blocks are had first,
    // so that a failure changes nothing.
    auto fits = [len](const char *held) { return held && std::strlen(held) >= len; };
    const bool authid_role = flags & SASL_CU_AUTHID, user_role = flags & SASL_CU_AUTHZID;
    // The length of the held text stands in for the size of its block, which may be larger. After
    // "alexander" is overwritten by "bob", the name "carol" gets a new block although the old one
    // would have held it; the estimate can waste an allocation but never overruns.
    char *authid = authid_role && !fits(conn->authid_buf) ? copy_name(name, len) : nullptr;
    char *user = user_role && !fits(conn->user_buf) ? copy_name(name, len) : nullptr;
    // A null new block is a failure only where the role was requested and its old block is too
    // small. If one of two allocations succeeded, it is freed again, and both held names are still
    // untouched.
    if ((authid_role && !authid && !fits(conn->authid_buf)) ||
        (user_role && !user && !fits(conn->user_buf))) {
        mem_free(authid);
        mem_free(user);
        return SASL_NOMEM;
    }
    // Runs only after every allocation has succeeded, so neither role can be changed without the
    // other. A new block replaces the old one; otherwise the name is written over the old text,
    // which was found long enough.
    auto place = [&](bool role, char *fresh, char *&slot) {
        if (!role) return;
        if (fresh) {
            mem_free(slot);
            slot = fresh;
        } else {
            std::memcpy(slot, name, len);
            slot[len] = '\0';
        }
    };
    place(authid_role, authid, conn->authid_buf);
    place(user_role, user, conn->user_buf);
    return SASL_OK;
}

void velkor::drop_canon_names(sasl_conn_t *conn) noexcept {
    mem_free(conn->user_buf);
    mem_free(conn->authid_buf);
    conn->user_buf = conn->authid_buf = nullptr;
}

// Prepares a record supplied by the caller. The name room and the got_ip flags are read before
// anything here sets them, so they must hold valid values on entry; a zeroed record does. On
// failure the parts already made stay in the record for _sasl_conn_dispose to release.
int _sasl_conn_init(sasl_conn_t *conn, const char *service, unsigned flags, int type,
                    const sasl_side_ops *side, const char *serverFQDN, const char *iplocalport,
                    const char *ipremoteport, const sasl_callback_t *callbacks,
                    const sasl_global_callbacks_t *global_callbacks) noexcept {
    if (!conn) return SASL_BADPARAM;
    conn->type = type;
    // Must be set before the addresses, because sasl_setprop reports each change through
    // conn->side.
    conn->side = side ? side : &velkor::no_side;
    if (velkor::conn_copy(conn, service ? service : "", &conn->service) != SASL_OK)
        return MEMERROR(conn, kModule);

    conn->external.ssf = 0;
    conn->external.auth_id = nullptr;
    conn->flags = flags;

    // A new record holds no address: only one given (or one left over) is set.
    int result = SASL_OK;
    if (iplocalport || conn->got_ip_local)
        result = sasl_setprop(conn, SASL_IPLOCALPORT, iplocalport);
    if (result != SASL_OK) {
        velkor::keep_result(conn, result);
        return result;
    }
    if (ipremoteport || conn->got_ip_remote)
        result = sasl_setprop(conn, SASL_IPREMOTEPORT, ipremoteport);
    if (result != SASL_OK) {
        velkor::keep_result(conn, result);
        return result;
    }

    conn->encode_buf = nullptr;
    conn->context = nullptr;
    conn->reserved = nullptr;
    conn->callbacks = callbacks;
    conn->global_callbacks = global_callbacks;

    // The detail buffers are made with the first text put in them.
    conn->error_code = SASL_OK;
    conn->decode_buf = nullptr;

    if (serverFQDN) {
        if (velkor::conn_copy(conn, serverFQDN, &conn->serverFQDN) != SASL_OK)
            return MEMERROR(conn, kModule);
    } else if (type == SASL_CONN_SERVER) {
        // A server without a given name uses that of the local host. A client gets no such
        // default, since the name it needs is that of the remote server, and its serverFQDN is
        // left as it was.
        char name[kHostNameSize];
        velkor::host_name(name);
        if (velkor::conn_copy(conn, name, &conn->serverFQDN) != SASL_OK)
            return MEMERROR(conn, kModule);
    }
    return SASL_OK;
}

// Releases what the record owns but not the record itself, which sasl_dispose frees afterwards.
// Each pointer is cleared once its memory is gone, so nothing is freed twice if this runs again.
void _sasl_conn_dispose(sasl_conn_t *conn) noexcept {
    if (!conn) return;
    velkor::conn_release(conn, conn->serverFQDN);
    conn->serverFQDN = nullptr;
    mem_free(conn->external.auth_id);
    conn->external.auth_id = nullptr;
    mem_free(conn->iplocalport);
    conn->iplocalport = nullptr;
    mem_free(conn->ipremoteport);
    conn->ipremoteport = nullptr;
    velkor::drop_canon_names(conn);
    if (conn->encode_buf) {
        // The data is reached through encode_buf, so it has to be freed before the structure that
        // points to it.
        mem_free(conn->encode_buf->data);
        mem_free(conn->encode_buf);
        conn->encode_buf = nullptr;
    }
    mem_free(conn->error_buf);
    conn->error_buf = nullptr;
    mem_free(conn->errdetail_buf);
    conn->errdetail_buf = nullptr;
    mem_free(conn->decode_buf);
    conn->decode_buf = nullptr;
    mem_free(conn->mechlist_buf);
    conn->mechlist_buf = nullptr;
    velkor::conn_release(conn, conn->service);
    conn->service = nullptr;
    mem_free(conn->channel_binding);
    conn->channel_binding = nullptr;
}

void velkor::fail_exchange(sasl_conn_t *conn, int result) noexcept {
    if (!conn) return;
    // The first failure is kept and later ones do not replace it. A result that is not negative
    // becomes SASL_FAIL, because storing SASL_OK, which is 0, would leave the exchange looking
    // intact.
    if (!conn->exchange_failed) conn->exchange_failed = result < 0 ? result : SASL_FAIL;
    // The names are withdrawn together with the buffers that hold canonical names, so no pointer
    // to freed text remains and sasl_getprop answers SASL_NOTDONE for both of them.
    conn->oparams.user = nullptr;
    conn->oparams.authid = nullptr;
    conn->oparams.ulen = 0;
    conn->oparams.alen = 0;
    velkor::drop_canon_names(conn);
}

// Returns the code of the original failure again on every later step, until clear_exchange resets
// it. SASL_OK means that the step may go on.
int velkor::refuse_after_failure(sasl_conn_t *conn, const char *side) noexcept {
    if (!conn || !conn->exchange_failed) return SASL_OK;
    _sasl_log(conn, SASL_LOG_ERR, "attempting %s step after a failed exchange", side);
    sasl_seterror(conn, SASL_NOLOG, "the exchange already failed");
    return conn->exchange_failed;
}

// Stops a new step once the exchange is complete. A connection that also has a failure recorded is
// passed over here, because refuse_after_failure reports that case with its own code.
int velkor::refuse_when_authenticated(sasl_conn_t *conn) noexcept {
    if (!conn || !conn->oparams.doneflag || conn->exchange_failed) return SASL_OK;
    sasl_seterror(conn, SASL_NOLOG, "the connection is already authenticated");
    return velkor::keep_result(conn, SASL_BADPARAM);
}

void velkor::clear_exchange(sasl_conn_t *conn) noexcept {
    if (!conn) return;
    // Resetting both the failure code and oparams, which includes doneflag, is what lets the two
    // refusing functions above accept a new exchange. Addresses, security properties and the
    // external identity are kept.
    conn->exchange_failed = 0;
    std::memset(&conn->oparams, 0, sizeof conn->oparams);
    velkor::drop_canon_names(conn);
}

// Reads a numeric host and a port separated by ';', and both are required. With a null out the
// text is only checked, which is how set_address uses it. On success out holds the socket address,
// whose size depends on the address family.
int _sasl_ipfromstring(const char *addr, struct sockaddr *out, unsigned outlen) noexcept {
    if (!addr) return SASL_BADPARAM;

    char host[1026];
    size_t i = 0;
    while (addr[i] && addr[i] != ';') {
        // Leaves the last of the 1026 bytes for the terminator, so a host part of 1025 characters
        // is the longest accepted.
        if (i >= 1025) return SASL_BADPARAM;
        host[i] = addr[i];
        ++i;
    }
    host[i] = '\0';
    const char *port = addr + i;
    if (*port == ';') ++port;
    // Reached both when the ';' is missing and when nothing follows it, since in either case port
    // points at the end of the text.
    if (!*port) return SASL_BADPARAM;
    for (const char *q = port; *q; ++q) {
        if (*q < '0' || *q > '9') return SASL_BADPARAM;
    }

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // The numeric flags keep getaddrinfo from looking up names, so the check neither waits on the
    // network nor accepts a host name.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = PF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(host, port, &hints, &ai) != 0 || !ai) {
        if (ai) freeaddrinfo(ai);
        return SASL_BADPARAM;
    }
    int result = SASL_OK;
    if (out) {
        // The size is compared before copying, so a buffer that is too small is left unwritten.
        // The lookup result is still freed below.
        if (outlen < ai->ai_addrlen) {
            result = SASL_BUFOVER;
        } else {
            std::memcpy(out, ai->ai_addr, ai->ai_addrlen);
        }
    }
    freeaddrinfo(ai);
    return result;
}

// ---------------------------------------------------------------------------
// Properties

namespace {

// Lets the side mirror a property just changed in the common part.
void property_changed(sasl_conn_t *conn, int propnum) noexcept {
    if (conn->side->property_changed) conn->side->property_changed(conn, propnum);
}

int set_address(sasl_conn_t *conn, bool local, const char *value) noexcept {
    // References select the flag and the field of one end, so the rest of the function serves both
    // addresses and a cleared or replaced pointer lands directly in the record.
    int &got = local ? conn->got_ip_local : conn->got_ip_remote;
    char *&field = local ? conn->iplocalport : conn->ipremoteport;
    if (!value) {
        got = 0;
        mem_free(field);
        field = nullptr;
    } else {
        const size_t size = std::strlen(value) + 1;
        // The size includes the terminator. A rejected value leaves the former address in force.
        if (size > kIpPortSize || _sasl_ipfromstring(value, nullptr, 0) != SASL_OK) {
            sasl_seterror(conn, 0, local ? "Bad IPLOCALPORT value" : "Bad IPREMOTEPORT value");
            return SASL_BADPARAM;
        }
        // The text at its own size; a longer one than the last needs a new block.
        // (value may be the old text itself).
        if (!field || std::strlen(field) + 1 < size) {
            // The copy is made before the old block is freed, because value may point into that
            // block. A failed allocation thus also leaves the old address unchanged.
            auto *copy = static_cast<char *>(velkor::mem_alloc(size));
            if (!copy) return MEMERROR(conn, kModule);
            std::memcpy(copy, value, size);
            mem_free(field);
            field = copy;
        } else {
            // Used when the new text is no longer than the held one; memmove allows for value and
            // field being the same memory.
            std::memmove(field, value, size);
        }
        got = 1;
    }
    // Comes after the field and the flag are final, so the side's hook sees the new state. It is
    // also called when an address is cleared.
    property_changed(conn, local ? SASL_IPLOCALPORT : SASL_IPREMOTEPORT);
    return SASL_OK;
}

// Binding type names: letters, digits, "." and "-".
bool valid_binding_name(const char *name) noexcept {
    size_t n = 0;
    for (; name[n]; ++n) {
        char c = name[n];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-';
        // The length test runs for each character, so a name of exactly kMaxChannelBindingName
        // characters passes and one more fails.
        if (!ok || n >= kMaxChannelBindingName) return false;
    }
    return n > 0;
}

// Replace the connection's channel binding with a copy of cb (NULL clears):
// the record, the name and the bytes in one block.
int set_channel_binding(sasl_conn_t *conn, const sasl_channel_binding_t *cb) noexcept {
    if (!cb) {
        mem_free(conn->channel_binding);
        conn->channel_binding = nullptr;
        return SASL_OK;
    }
    // An empty name, missing data, a length of zero or one above the limit is refused before
    // anything changes, so the earlier binding remains.
    if (!cb->name || !valid_binding_name(cb->name) || !cb->data || cb->len == 0 ||
        cb->len > kMaxChannelBinding) {
        sasl_seterror(conn, 0, "Bad CHANNEL_BINDING value");
        return SASL_BADPARAM;
    }
    size_t namelen = std::strlen(cb->name);
    auto *copy = static_cast<sasl_channel_binding_t *>(
        velkor::mem_alloc(sizeof(sasl_channel_binding_t) + namelen + 1 + cb->len));
    if (!copy) return MEMERROR(conn, kModule);
    // The name starts right behind the record and the data right behind the name's terminator. For
    // a name of 10 characters and 32 bytes of data, the data begins 11 bytes after the record and
    // the block has 43 bytes beyond it. One mem_free releases everything.
    char *name = reinterpret_cast<char *>(copy + 1);
    unsigned char *data = reinterpret_cast<unsigned char *>(name + namelen + 1);
    std::memcpy(name, cb->name, namelen + 1);
    std::memcpy(data, cb->data, cb->len);
    copy->name = name;
    copy->critical = cb->critical ? 1 : 0;
    copy->len = cb->len;
    copy->data = data;
    // The old binding goes only after the new one is complete, so a failed allocation loses
    // nothing, and cb may even be the binding now held.
    mem_free(conn->channel_binding);
    conn->channel_binding = copy;
    return SASL_OK;
}

}  // namespace

// The type behind value depends on propnum: a number or structure is passed by address, a string
// as the pointer itself. Cases that end in break have their result recorded at the bottom; the
// early returns have either reported the error already or deliberately leave the recorded result
// alone.
extern "C" int sasl_setprop(sasl_conn_t *conn, int propnum, const void *value) noexcept {
    if (!conn) return SASL_BADPARAM;
    int result = SASL_OK;

    switch (propnum) {
        case SASL_SSF_EXTERNAL: {
            if (!value) return PARAMERROR(conn, kModule);
            conn->external.ssf = *static_cast<const sasl_ssf_t *>(value);
            property_changed(conn, propnum);
            break;
        }
        case SASL_AUTH_EXTERNAL: {
            const char *id = static_cast<const char *>(value);
            char *copy = nullptr;
            // A null or empty identity allocates nothing, and copy stays null, which clears the
            // stored one. The old identity is freed only once the copy has succeeded.
            if (id && *id && _sasl_strdup(id, &copy, nullptr) != SASL_OK)
                return MEMERROR(conn, kModule);
            mem_free(conn->external.auth_id);
            conn->external.auth_id = copy;
            break;
        }
        case SASL_DEFUSERREALM: {
            if (!conn->side->set_realm) {
                sasl_seterror(conn, 0, "Tried to set realm on non-server connection");
                result = SASL_BADPROT;
                break;
            }
            const char *realm = static_cast<const char *>(value);
            if (!realm || !*realm) return PARAMERROR(conn, kModule);
            char *copy = nullptr;
            unsigned len = 0;
            if (_sasl_strdup(realm, &copy, &len) != SASL_OK) return MEMERROR(conn, kModule);
            // The copy is not freed here, so the hook takes over ownership of it along with its
            // length.
            conn->side->set_realm(conn, copy, len);
            break;
        }
        case SASL_SEC_PROPS: {
            if (!value) return PARAMERROR(conn, kModule);
            const auto *props = static_cast<const sasl_security_properties_t *>(value);
            // A maximum buffer of 0 turns security layers off, which cannot be combined with a
            // required minimum strength. With maxbufsize 0 and min_ssf 1 the call fails and the
            // former properties stay.
            if (props->maxbufsize == 0 && props->min_ssf != 0) {
                sasl_seterror(
                    conn, 0,
                    "Attempt to disable security layers (maxoutbuf == 0) with min_ssf > 0");
                result = SASL_TOOWEAK;
                break;
            }
            // Copies the structure only. Anything its members point to is still the caller's and
            // must stay valid while the connection uses it.
            conn->props = *props;
            property_changed(conn, propnum);
            break;
        }
        case SASL_AUXPROP_STORE:
            result = velkor::auxprop_store(conn, value);
            // No configured store to write to is an answer, not a failure.
            if (result == SASL_NOMECH) return result;
            break;
        case SASL_AUXPROP_BATCH:
            result = velkor::auxprop_batch(conn, value);
            if (result == SASL_NOMECH) return result;
            break;
        case SASL_IPLOCALPORT:
            result = set_address(conn, true, static_cast<const char *>(value));
            break;
        case SASL_IPREMOTEPORT:
            result = set_address(conn, false, static_cast<const char *>(value));
            break;
        case SASL_CHANNEL_BINDING:
            result = set_channel_binding(conn, static_cast<const sasl_channel_binding_t *>(value));
            break;
        default:
            sasl_seterror(conn, 0, "Unknown parameter type");
            result = SASL_BADPARAM;
            break;
    }

    velkor::keep_result(conn, result);
    return result;
}

// Hands out pointers into the connection, not copies: the caller must not free them, and they last
// only until the property changes or the connection is disposed of. For values such as SASL_SSF
// the pointer leads to the live field, so a later change shows through it.
extern "C" int sasl_getprop(sasl_conn_t *conn, int propnum, const void **pvalue) noexcept {
    if (!conn) return SASL_BADPARAM;
    if (!pvalue) return PARAMERROR(conn, kModule);
    int result = SASL_OK;

    switch (propnum) {
        case SASL_USERNAME:
            if (!conn->oparams.user)
                result = SASL_NOTDONE;
            else
                *pvalue = conn->oparams.user;
            break;
        case SASL_AUTHUSER:
            if (!conn->oparams.authid)
                result = SASL_NOTDONE;
            else
                *pvalue = conn->oparams.authid;
            break;
        case SASL_SSF: *pvalue = &conn->oparams.mech_ssf; break;
        case SASL_MAXOUTBUF: *pvalue = &conn->oparams.maxoutbuf; break;
        case SASL_DEFUSERREALM:
            if (conn->side->realm)
                *pvalue = conn->side->realm(conn);
            else
                result = SASL_BADPROT;
            break;
        case SASL_GETOPTCTX: {
            sasl_callback_ft proc = nullptr;
            void *context = nullptr;
            // Only the context is wanted; the callback found with it is ignored.
            result = _sasl_getcallback(conn, SASL_CB_GETOPT, &proc, &context);
            if (result == SASL_OK) *pvalue = context;
            break;
        }
        case SASL_CALLBACK: *pvalue = conn->callbacks; break;
        case SASL_IPLOCALPORT:
            // The flag decides, not the pointer. Unlike the user names above, a missing address
            // also sets *pvalue to null.
            if (conn->got_ip_local) {
                *pvalue = conn->iplocalport;
            } else {
                *pvalue = nullptr;
                result = SASL_NOTDONE;
            }
            break;
        case SASL_IPREMOTEPORT:
            if (conn->got_ip_remote) {
                *pvalue = conn->ipremoteport;
            } else {
                *pvalue = nullptr;
                result = SASL_NOTDONE;
            }
            break;
        case SASL_PLUGERR: *pvalue = conn->error_buf ? conn->error_buf : ""; break;
        case SASL_SERVICE: *pvalue = conn->service; break;
        case SASL_SERVERFQDN: *pvalue = conn->serverFQDN; break;
        case SASL_AUTHSOURCE:
        // One hook call yields both names, and propnum picks which is returned. A side without the
        // hook cannot answer, which counts as a parameter error.
        case SASL_MECHNAME: {
            if (!conn->side->mechanism) return PARAMERROR(conn, kModule);
            const char *plugname = nullptr;
            const char *mech_name = nullptr;
            result = conn->side->mechanism(conn, &plugname, &mech_name);
            if (result == SASL_OK) *pvalue = propnum == SASL_AUTHSOURCE ? plugname : mech_name;
            break;
        }
        case SASL_SSF_EXTERNAL: *pvalue = &conn->external.ssf; break;
        case SASL_SEC_PROPS: *pvalue = &conn->props; break;
        case SASL_AUTH_EXTERNAL: *pvalue = conn->external.auth_id; break;
        case SASL_CHANNEL_BINDING: *pvalue = conn->channel_binding; break;
        case SASL_AUXPROP_UNAVAIL: *pvalue = velkor::stores_unavailable(conn); break;
        default: return PARAMERROR(conn, kModule);
    }

    // Asking too early is an ordinary case, so it is recorded without being logged. Other
    // failures, such as SASL_BADPROT for a realm on a side without that hook, are reported as
    // internal errors. A success leaves the previously recorded result and detail text as they
    // were.
    if (result == SASL_NOTDONE) {
        sasl_seterror(conn, SASL_NOLOG, "Information that was requested is not yet available.");
        velkor::keep_result(conn, SASL_NOTDONE);
    } else if (result != SASL_OK) {
        return INTERROR(conn, kModule, result);
    }
    return result;
}

extern "C" int sasl_listmech(sasl_conn_t *conn, const char *user, const char *prefix,
                             const char *sep, const char *suffix, const char **result,
                             unsigned *plen, int *pcount) noexcept {
    if (!conn) return SASL_BADPARAM;
    // The listing depends on the side, so a connection whose side has no such hook is refused.
    // Otherwise the hook fills the output parameters itself, and its result is recorded and
    // returned as it is.
    if (!conn->side->listmech) return PARAMERROR(conn, kModule);
    int r = conn->side->listmech(conn, user, prefix, sep, suffix, result, plen, pcount);
    velkor::keep_result(conn, r);
    return r;
}
