// SPDX-License-Identifier: MIT
#include "console.h"

#include <velkor/saslutil.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace console {

const char *progname = "";
char line[kLineSize];
void (*cleanup)() = nullptr;
void (*after_recv)(unsigned) = nullptr;

// Keeps a pointer into argv0 instead of a copy, so "/usr/bin/tool" yields "tool" from the same
// storage. A null argv0 yields an empty name, which keeps the later %s and perror uses valid.
void set_progname(const char *argv0) {
    const char *slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    progname = slash ? slash + 1 : (argv0 ? argv0 : "");
}

void sasl_error_line(int code, const char *text, const char *extra) {
    std::fprintf(stderr, "%s: %s: %s", progname, text, sasl_errstring(code, nullptr, nullptr));
    if (extra)
        std::fprintf(stderr, " (%s)\n", extra);
    else
        std::fprintf(stderr, "\n");
}

// Runs the cleanup hook between the report and the exit, because exit does not unwind the caller.
// plain_fail and sys_fail leave without the hook.
void sasl_fail(int code, const char *text, const char *extra) {
    sasl_error_line(code, text, extra);
    if (cleanup) cleanup();
    std::exit(1);
}

void plain_fail(const char *text) {
    std::fprintf(stderr, "%s: %s\n", progname, text);
    std::exit(1);
}

void sys_fail() {
    std::perror(progname);
    std::exit(1);
}

void send_line(char prefix, const char *data, unsigned len) {
    // Base64 turns each group of three bytes into four characters, and the extra five cover a
    // partial group plus the NUL. For 14 bytes this gives 4 * 4 + 5 = 21, exactly 20 characters
    // and the NUL.
    unsigned room = (len / 3) * 4 + 5;
    char *buf = static_cast<char *>(std::malloc(room));
    if (!buf) sys_fail();
    unsigned outlen = 0;
    int rc = sasl_encode64(data, len, buf, room, &outlen);
    if (rc != SASL_OK) {
        std::free(buf);
        sasl_fail(rc, "Encoding data in base64", nullptr);
    }
    std::printf("%c: %s\n", prefix, buf);
    // The peer waits for this line before it answers, so it must not stay in the stdio buffer.
    std::fflush(stdout);
    std::free(buf);
}

unsigned recv_line(char prefix, const char *bad_prefix_text) {
    if (!std::fgets(line, kLineSize, stdin)) plain_fail("Unable to parse input");
    // The tests stop at the first mismatch, so a line shorter than the prefix is not read past its
    // NUL.
    if (line[0] != prefix || line[1] != ':' || line[2] != ' ') plain_fail(bad_prefix_text);
    static char decoded[kLineSize];
    unsigned len = 0;
    int rc = sasl_decode64(line + 3, static_cast<unsigned>(std::strlen(line + 3)), decoded,
                           kLineSize, &len);
    if (rc != SASL_OK) sasl_fail(rc, "Decoding data from base64", nullptr);
    std::memcpy(line, decoded, len);
    // The NUL fits: fgets stores at most 2047 characters, 2044 of them after the prefix, and these
    // decode to at most 1533 bytes. The data may itself hold NULs, so callers need the returned
    // length.
    line[len] = '\0';
    if (after_recv) after_recv(len);
    return len;
}

int log_callback(void *, int level, const char *message) {
    if (!message) return SASL_BADPARAM;
    const char *word = level == SASL_LOG_ERR ? "Error" : level == SASL_LOG_NOTE ? "Info" : "Other";
    std::fprintf(stderr, "%s: SASL %s: %s\n", progname, word, message);
    return SASL_OK;
}

int getpath_callback(void *context, const char **path) {
    if (!path) return SASL_BADPARAM;
    *path = static_cast<const char *>(context);
    return SASL_OK;
}

namespace {

bool is_sep(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Walk the items of a suboption list, calling on_item(name, value-or-null).
template <typename F>
void for_each_item(char *arg, F on_item) {
    // Cuts the text in place by writing NULs over '=' and separators, so names and values point
    // into arg and live as long as it does. "min=1,max=256" gives ("min", "1") and then ("max",
    // "256"). Only the first '=' splits, so "id=a=b" has the value "a=b", while "min=" gives an
    // empty value rather than null.
    char *p = arg;
    for (;;) {
        while (*p && is_sep(*p)) ++p;
        if (!*p) return;
        char *name = p;
        while (*p && !is_sep(*p) && *p != '=') ++p;
        char *value = nullptr;
        if (*p == '=') {
            *p++ = '\0';
            value = p;
            while (*p && !is_sep(*p)) ++p;
        }
        if (*p) *p++ = '\0';
        on_item(name, value);
    }
}

unsigned to_number(const char *s) { return static_cast<unsigned>(std::strtoul(s, nullptr, 10)); }

}  // namespace

void parse_bits(char *arg, SharedSettings &s) {
    for_each_item(arg, [&](const char *name, const char *value) {
        // Every item takes a value; a bare or unknown name is a usage error.
        if (value && std::strcmp(name, "min") == 0) {
            s.props.min_ssf = to_number(value);
        } else if (value && std::strcmp(name, "max") == 0) {
            s.props.max_ssf = to_number(value);
        } else {
            s.usage_error = true;
        }
    });
}

void parse_external(char *arg, SharedSettings &s) {
    for_each_item(arg, [&](const char *name, const char *value) {
        // Every item takes a value; a bare or unknown name is a usage error.
        if (value && std::strcmp(name, "ssf") == 0) {
            s.ext_ssf = to_number(value);
        } else if (value && std::strcmp(name, "id") == 0) {
            // Points into the option text, which must outlive the settings.
            s.ext_id = value;
        } else {
            s.usage_error = true;
        }
    });
}

void parse_flags(char *arg, SharedSettings &s) {
    static const struct {
        const char *word;
        unsigned bit;
    } words[] = {{"noplain", SASL_SEC_NOPLAINTEXT},     {"noactive", SASL_SEC_NOACTIVE},
                 {"nodict", SASL_SEC_NODICTIONARY},     {"forwardsec", SASL_SEC_FORWARD_SECRECY},
                 {"noanonymous", SASL_SEC_NOANONYMOUS}, {"passcred", SASL_SEC_PASS_CREDENTIALS}};
    // Flags are OR-ed in, so repeated -f options add up. A known word with "=value" sets no flag
    // and counts as a usage error.
    for_each_item(arg, [&](const char *name, const char *value) {
        bool known = false;
        for (const auto &w : words) {
            if (std::strcmp(name, w.word) == 0) {
                known = true;
                if (value)
                    s.usage_error = true;
                else
                    s.props.security_flags |= w.bit;
            }
        }
        if (!known) s.usage_error = true;
    });
}

void parse_addresses(char *arg, SharedSettings &s) {
    for_each_item(arg, [&](const char *name, const char *value) {
        // Every item takes a value; a bare or unknown name is a usage error.
        if (value && std::strcmp(name, "local") == 0) {
            s.local = value;
        } else if (value && std::strcmp(name, "remote") == 0) {
            s.remote = value;
        } else {
            s.usage_error = true;
        }
    });
}

void apply_properties(sasl_conn_t *conn, const SharedSettings &s) {
    int rc;
    if (s.ext_ssf != 0) {
        rc = sasl_setprop(conn, SASL_SSF_EXTERNAL, &s.ext_ssf);
        if (rc != SASL_OK) sasl_fail(rc, "Setting external SSF", nullptr);
    }
    if (s.ext_id) {
        // The property takes the id text itself.
        rc = sasl_setprop(conn, SASL_AUTH_EXTERNAL, s.ext_id);
        if (rc != SASL_OK) sasl_fail(rc, "Setting external authid", nullptr);
    }
    rc = sasl_setprop(conn, SASL_SEC_PROPS, &s.props);
    if (rc != SASL_OK) sasl_fail(rc, "Setting security properties", nullptr);
}

void check_test_message(sasl_conn_t *conn, char prefix, const char *bad_prefix_text,
                        const char *expected, unsigned expected_len) {
    unsigned len = recv_line(prefix, bad_prefix_text);
    const char *out = nullptr;
    unsigned outlen = 0;
    int rc = sasl_decode(conn, line, len, &out, &outlen);
    if (rc != SASL_OK) sasl_fail(rc, "sasl_decode", nullptr);
    std::printf("recieved decoded message '%s'\n", out ? out : "");
    // The NUL is part of the comparison: with 14 expected bytes, "srv message 12" fails at its
    // last byte. Bytes beyond expected_len are not looked at.
    if (!out || outlen < expected_len || std::memcmp(out, expected, expected_len) != 0)
        sasl_fail(SASL_CONTINUE, "recive decoded server message", nullptr);
}

void send_test_message(sasl_conn_t *conn, char prefix, const char *message, unsigned len) {
    const char *out = nullptr;
    unsigned outlen = 0;
    int rc = sasl_encode(conn, message, len, &out, &outlen);
    if (rc != SASL_OK) sasl_fail(rc, "sasl_encode", nullptr);
    std::printf("sending encrypted message '%s'\n", message);
    send_line(prefix, out, outlen);
}

}  // namespace console
