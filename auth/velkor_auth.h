/* SPDX-License-Identifier: MIT */
// velkor_auth.h -- the commands of velkor-auth and what they share: where
// the password comes from, and the log of what the library said.
#pragma once

#include <string>
#include <vector>

#include <velkor/sasl.h>

#include "secrets/buffer.h"

namespace vauth {

constexpr const char kProgram[] = "velkor-auth";

// Each command parses its own arguments (argv[0] is the command's name) and
// returns the program's exit status.
int check_main(int argc, char **argv);
int net_main(int argc, char **argv);  // "smtp" or "imap"
int hash_main(int argc, char **argv);

// The password (or token): from the file when one is named ("-" is standard
// input), else from the terminal without echo, else from standard input.
// The prompt goes to standard error so that standard output stays data.
// Trailing newline removed; ends the process with status 1 when it cannot
// be read.
void read_secret(const char *file, const char *prompt, velkor::SecretBlock *out, unsigned *len);

// The identities a client hands its mechanisms: the SASL_CB_AUTHNAME and
// SASL_CB_USER answers, with a Names record as the context.
struct Names {
    std::string authid, authzid;
    static int callback(void *context, int id, const char **result, unsigned *len) noexcept;
};

// Messages a SASL_CB_LOG callback received, kept in order.
struct LogLines {
    struct Line {
        int level;
        std::string text;
    };
    std::vector<Line> lines;
    static int callback(void *context, int level, const char *message) noexcept;
    sasl_callback_t record() {
        return {SASL_CB_LOG, reinterpret_cast<sasl_callback_ft>(&LogLines::callback), this};
    }
};

const char *level_name(int level);

}  // namespace vauth
