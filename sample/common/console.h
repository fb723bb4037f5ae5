/* SPDX-License-Identifier: MIT */
// console.h -- what the console pair shares: the "C: " / "S: " base64 line
// protocol, the failure exits, the log and plug-in path callbacks, and the
// suboption syntax of -b, -e, -f and -i.
#pragma once

#include <velkor/sasl.h>

namespace console {

constexpr unsigned kLineSize = 2048;

// Test messages of the security-layer exchange, sent with their NUL.
constexpr char kServerMessage[] = "srv message 1";     // 14 bytes with the NUL
constexpr char kClientMessage[] = "client message 1";  // 17 bytes with the NUL

// Program name (argv[0] after its last '/') used in every error line.
extern const char *progname;
void set_progname(const char *argv0);

// The line buffer: the line read and then the decoded message, NUL-terminated.
extern char line[kLineSize];

// Clean-up run by the SASL failure exit (connection, then library).
extern void (*cleanup)();

// Called with the decoded length after every received line (the programs'
// own progress texts).
extern void (*after_recv)(unsigned len);

// Send one message as "<prefix>: <base64>\n" on the standard output.
void send_line(char prefix, const char *data, unsigned len);

// Read one "<prefix>: " line into the line buffer and decode it in place.
// bad_prefix_text is the failure text for a line without the prefix.
unsigned recv_line(char prefix, const char *bad_prefix_text);

void sasl_error_line(int code, const char *text, const char *extra);
[[noreturn]] void sasl_fail(int code, const char *text, const char *extra);
[[noreturn]] void plain_fail(const char *text);
[[noreturn]] void sys_fail();

int log_callback(void *context, int level, const char *message);
int getpath_callback(void *context, const char **path);

// Settings both programs read from their shared options.
struct SharedSettings {
    sasl_security_properties_t props = {0, 0xFFFFFFFFu, 2048, 0, nullptr, nullptr};
    unsigned ext_ssf = 0;
    const char *ext_id = nullptr;
    const char *local = nullptr;
    const char *remote = nullptr;
    bool usage_error = false;
};

// Suboption parsers; each marks usage_error on a bad item and goes on.
void parse_bits(char *arg, SharedSettings &s);       // -b min=N,max=N
void parse_external(char *arg, SharedSettings &s);   // -e ssf=N,id=ID
void parse_flags(char *arg, SharedSettings &s);      // -f FLAGS
void parse_addresses(char *arg, SharedSettings &s);  // -i local=IP,remote=IP

// Set external strength, external id and security properties, in that order.
void apply_properties(sasl_conn_t *conn, const SharedSettings &s);

// Receive the peer's encoded test message and compare it with expected (with NUL).
void check_test_message(sasl_conn_t *conn, char prefix, const char *bad_prefix_text,
                        const char *expected, unsigned expected_len);
// Encode and send our test message (with NUL).
void send_test_message(sasl_conn_t *conn, char prefix, const char *message, unsigned len);

}  // namespace console
