// SPDX-License-Identifier: MIT
// velkor-auth hash -- the secrets velkor would keep for a password, printed
// for a store that is filled by other means (a SQL table): one line per
// scheme, the property name and its value, made by the same routines and
// with the same settings as the library and the mechanisms that set them:
// the SCRAM records and the hashed password.
#include <getopt.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "internal/conn.h"
#include "utils/json_out.h"
#include "secrets/password_hash.h"
#include "scram/scram_core.h"
#include "secrets/secret_names.h"
#include "velkor_auth.h"

namespace vauth {
namespace {

// What one line prints: a SCRAM record, or the hashed password.
struct Scheme {
    std::string name;
    const scram::Hash *hash;  // nullptr: the hashed password
    velkor::pwhash::Scheme hash_scheme;
};
const scram::Hash *const kScram[] = {&scram::kSha1, &scram::kSha256, &scram::kSha512};

std::string lower(const char *name) {
    std::string out = name;
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A -s name: a SCRAM mechanism or a password-hash scheme (any letter case).
bool find_scheme(const char *name, Scheme *out) {
    for (const scram::Hash *h : kScram) {
        if (strcasecmp(h->mech_name, name) == 0) {
            *out = {lower(name), h, {}};
            return true;
        }
    }
    velkor::pwhash::Scheme s;
    if (!velkor::pwhash::scheme_by_name(name, &s)) return false;
    *out = {lower(name), nullptr, s};
    return true;
}
void usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: velkor-auth hash [-a APP] [-s SCHEME]... [-i ITERATIONS] [-p FILE] "
                 "[--json]\n"
                 "\t-a APP\tapplication whose scram_iteration_counter and password_hash\n"
                 "\t\toptions apply (default sample)\n"
                 "\t-s SCHEME\tscram-sha-1, scram-sha-256, scram-sha-512, or a password-hash\n"
                 "\t\tscheme: argon2id, argon2i, yescrypt, bcrypt, sha512-crypt,\n"
                 "\t\tsha256-crypt (repeatable; default: the three SCRAM records and\n"
                 "\t\tthe hash of the application's password_hash, else argon2id)\n"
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

const sasl_utils_t *g_utils = nullptr;
const char *global_option(void *, const char *name) {
    const char *val = nullptr;
    unsigned len = 0;
    if (!g_utils->getopt ||
        g_utils->getopt(g_utils->getopt_context, nullptr, name, &val, &len) != SASL_OK)
        return nullptr;
    return val;
}

}  // namespace

int hash_main(int argc, char **argv) {
    const char *app = "sample";
    const char *password_file = nullptr;
    std::vector<Scheme> schemes;
    unsigned iterations = 0;
    bool json = false;
    static const option kLong[] = {{"json", no_argument, nullptr, 'j'}, {nullptr, 0, nullptr, 0}};
    int c;
    optind = 1;
    while ((c = getopt_long(argc, argv, "a:s:i:p:j", kLong, nullptr)) != -1) {
        switch (c) {
            case 'a': app = optarg; break;
            case 's': {
                Scheme s;
                if (!find_scheme(optarg, &s)) {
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
    // The hash parameters of the application; its scheme unless -s names one.
    g_utils = utils;
    velkor::pwhash::Config hash_config;
    bool hash_configured = false;
    const char *why = nullptr;
    if (!velkor::pwhash::read_config(&global_option, nullptr, &hash_config, &hash_configured,
                                     &why)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, why);
        sasl_done();
        return 1;
    }
    if (schemes.empty()) {
        for (const scram::Hash *h : kScram) schemes.push_back({lower(h->mech_name), h, {}});
        schemes.push_back(
            {lower(hash_configured ? global_option(nullptr, velkor::pwhash::kSchemeOption)
                                   : "argon2id"),
             nullptr, hash_config.scheme});
    }

    struct Line {
        std::string scheme, property, value;
    };
    std::vector<Line> lines;
    int status = 0;
    const char *pass = reinterpret_cast<const char *>(password.data());
    if (!pass) pass = "";
    for (const Scheme &s : schemes) {
        if (!s.hash) {
            velkor::pwhash::Config cfg = hash_config;
            cfg.scheme = s.hash_scheme;
            velkor::GrowBuf out(velkor::Allocator{std::malloc, std::free});
            why = nullptr;
            if (!velkor::pwhash::make(velkor::Allocator{std::malloc, std::free}, cfg, pass, passlen,
                                      out, &why)) {
                std::fprintf(stderr, "%s: %s: %s\n", kProgram, s.name.c_str(),
                             why ? why : "the hash could not be made");
                status = 1;
                continue;
            }
            lines.push_back(
                {s.name, VELKOR_PASSWORD_HASH_PROPERTY, std::string(out.data(), out.size())});
            continue;
        }
        const scram::Hash &h = *s.hash;
        scram::Buf prepared(utils), record(utils);
        scram::Why prep_why = nullptr;
        if (scram::saslprep(pass, passlen, true, prepared, &prep_why) != SASL_OK) {
            std::fprintf(stderr, "%s: %s: the password cannot be used: %s\n", kProgram,
                         s.name.c_str(), prep_why ? prep_why : "SASLprep failed");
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
            std::fprintf(stderr, "%s: %s: could not build the secret\n", kProgram, s.name.c_str());
            status = 1;
            continue;
        }
        lines.push_back({s.name, h.secret_property, std::string(record.data(), record.size())});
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
