// SPDX-License-Identifier: MIT
// velkor-auth hash -- the secrets velkor would keep for a password, printed
// for a store that is filled by other means (a SQL table): one line per
// scheme, the property name and its value, made by the same routines and
// with the same settings as the mechanism that sets them.
#include <getopt.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "internal/conn.h"
#include "json_out.h"
#include "scram/scram_core.h"
#include "velkor_auth.h"

namespace vauth {
namespace {

// The stored-secret schemes, in the order they are printed by default.
// A password-hash scheme for the plaintext property joins this table as
// one more row with a routine of its own.
struct Scheme {
    const char *name;
    const scram::Hash *hash;
};
const Scheme kSchemes[] = {
    {"scram-sha-1", &scram::kSha1},
    {"scram-sha-256", &scram::kSha256},
    {"scram-sha-512", &scram::kSha512},
};

const Scheme *find_scheme(const char *name) {
    for (const Scheme &s : kSchemes)
        if (strcasecmp(s.name, name) == 0) return &s;
    return nullptr;
}

void usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: velkor-auth hash [-a APP] [-s SCHEME]... [-i ITERATIONS] [-p FILE] "
                 "[--json]\n"
                 "\t-a APP\tapplication whose scram_iteration_counter applies (default sample)\n"
                 "\t-s SCHEME\tscram-sha-1, scram-sha-256 or scram-sha-512 (repeatable;\n"
                 "\t\tdefault: all)\n"
                 "\t-i ITERATIONS\tSCRAM iteration count (at least %u; default: the\n"
                 "\t\tapplication's scram_iteration_counter, else %u)\n"
                 "\t-p FILE\tread the password from FILE (\"-\": standard input)\n"
                 "\t--json\tprint one JSON object\n",
                 scram::kMinIterations, scram::kMinIterations);
}

// The count the mechanism would use: its option, never below the floor.
unsigned configured_iterations(const sasl_utils_t *utils, const scram::Hash &h) {
    const char *val = nullptr;
    unsigned len = 0;
    unsigned n = 0;
    if (utils->getopt &&
        utils->getopt(utils->getopt_context, h.mech_name, "scram_iteration_counter", &val, &len) ==
            SASL_OK &&
        val && scram::parse_count({val, len ? len : static_cast<unsigned>(std::strlen(val))}, &n) &&
        n >= scram::kMinIterations)
        return n;
    return scram::kMinIterations;
}

}  // namespace

int hash_main(int argc, char **argv) {
    const char *app = "sample";
    const char *password_file = nullptr;
    std::vector<const Scheme *> schemes;
    unsigned iterations = 0;
    bool json = false;
    static const option kLong[] = {{"json", no_argument, nullptr, 'j'}, {nullptr, 0, nullptr, 0}};
    int c;
    optind = 1;
    while ((c = getopt_long(argc, argv, "a:s:i:p:j", kLong, nullptr)) != -1) {
        switch (c) {
            case 'a': app = optarg; break;
            case 's': {
                const Scheme *s = find_scheme(optarg);
                if (!s) {
                    std::fprintf(stderr, "%s: unknown scheme '%s'\n", kProgram, optarg);
                    usage(stderr);
                    return 2;
                }
                schemes.push_back(s);
                break;
            }
            case 'i':
                if (!scram::parse_count({optarg, static_cast<unsigned>(std::strlen(optarg))},
                                        &iterations) ||
                    iterations < scram::kMinIterations) {
                    std::fprintf(stderr,
                                 "%s: the iteration count must be a number of at least %u\n",
                                 kProgram, scram::kMinIterations);
                    return 2;
                }
                break;
            case 'p': password_file = optarg; break;
            case 'j': json = true; break;
            default: usage(stderr); return 2;
        }
    }
    if (optind != argc || std::strchr(app, '/')) {
        usage(stderr);
        return 2;
    }
    if (schemes.empty())
        for (const Scheme &s : kSchemes) schemes.push_back(&s);

    unsigned passlen = 0;
    velkor::SecretBlock password(velkor::Allocator{std::malloc, std::free});
    read_secret(password_file, "Password: ", &password, &passlen);

    LogLines log;
    sasl_callback_t cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    int r = sasl_server_init(cbs, app);
    const sasl_utils_t *utils = g_lib.global_utils;
    if (r != SASL_OK || !utils) {
        std::fprintf(stderr, "%s: the server side did not start: %s\n", kProgram,
                     sasl_errstring(r, nullptr, nullptr));
        return 1;
    }

    struct Line {
        std::string scheme, property, value;
    };
    std::vector<Line> lines;
    int status = 0;
    const char *pass = reinterpret_cast<const char *>(password.data());
    for (const Scheme *s : schemes) {
        const scram::Hash &h = *s->hash;
        scram::Buf prepared(utils), record(utils);
        scram::Why why = nullptr;
        if (scram::saslprep(pass ? pass : "", passlen, true, prepared, &why) != SASL_OK) {
            std::fprintf(stderr, "%s: %s: the password cannot be used: %s\n", kProgram, s->name,
                         why ? why : "SASLprep failed");
            status = 1;
            continue;
        }
        const unsigned count = iterations ? iterations : configured_iterations(utils, h);
        unsigned char salt[scram::kSaltBytes];
        utils->rand(utils->rpool, reinterpret_cast<char *>(salt), sizeof salt);
        scram::Keys keys;
        const bool ok = scram::derive_keys(h, prepared.data(), prepared.size(), salt, sizeof salt,
                                           count, &keys) &&
                        scram::format_secret(h, count, salt, sizeof salt, keys, record);
        keys.wipe();
        if (!ok) {
            std::fprintf(stderr, "%s: %s: could not build the secret\n", kProgram, s->name);
            status = 1;
            continue;
        }
        lines.push_back({s->name, h.secret_property, std::string(record.data(), record.size())});
    }

    if (json) {
        std::printf("{\"secrets\": [");
        for (size_t i = 0; i < lines.size(); ++i)
            std::printf("%s\n  {\"scheme\": %s, \"property\": %s, \"value\": %s}", i ? "," : "",
                        json_out::text(lines[i].scheme).c_str(),
                        json_out::text(lines[i].property).c_str(),
                        json_out::text(lines[i].value).c_str());
        std::printf("]}\n");
    } else {
        for (const Line &l : lines) std::printf("%s\t%s\n", l.property.c_str(), l.value.c_str());
    }
    sasl_done();
    return status;
}

}  // namespace vauth
