// SPDX-License-Identifier: MIT
// credsql -- set, check or delete a user's password and mechanism secrets
// in the writable property store the application's configuration names
// ("auxprop_plugin"), such as the SQL store shared by several servers.
// Secrets are made by the mechanisms (sasl_setpass); the plaintext
// "userPassword" record (or, with -H, the hash "userPasswordHash") is
// written through the same store, and -i imports a ready hash.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <velkor/sasl.h>

#include "cli.h"
#include "escape.h"
#include "secrets/secret_names.h"
#include "tool_common.h"
#include "tool_hash.h"

namespace {

const char *progname = "credsql";

void print_usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: %s [-a appname] [-u realm] [-p] [-n|-H] user\tset the password\n"
                 "       %s [-a appname] [-u realm] -i user\t\timport a hash from stdin\n"
                 "       %s [-a appname] [-u realm] -d user\t\tdelete the user's records\n"
                 "       %s [-a appname] [-u realm] [-p] -t user\tcheck a password\n"
                 "       %s [-a appname] -l\t\t\tlist every record\n"
                 "\t-a appname\tuse appname as application name (its .conf names the store)\n"
                 "\t-u realm\trealm of a user given without @realm\n"
                 "\t-p\tread the password from standard input without a prompt\n"
                 "\t-n\tkeep no plaintext userPassword (mechanism secrets only)\n"
                 "\t-H\tstore userPasswordHash (password_hash, else argon2id) and the\n"
                 "\t  \tSCRAM keys, no plaintext\n"
                 "\t-i\timport a {SCHEME}... hash and/or {SCRAM-SHA-1}/{SCRAM-SHA-256}\n"
                 "\t  \tsecrets, one a line on stdin, in place of every old secret\n"
                 "\t-d\tdelete the user's userPassword and mechanism secrets\n"
                 "\t-t\tcheck the password against the store\n"
                 "\t-l\tlist every record of the store\n"
                 "\t--help\tprint this text and exit\n"
                 "\t--version\tprint the program and library version and exit\n",
                 progname, progname, progname, progname, progname);
}

// Does not return, and main depends on that: after the operand check it reads argv[optind] without
// testing it again.
[[noreturn]] void usage() {
    print_usage(stderr);
    std::exit(1);
}

int print_record(void *, const char *user, const char *realm, const char *property) {
    std::printf("%s@%s: %s\n", tools::escaped(user).c_str(), tools::escaped(realm).c_str(),
                tools::escaped(property).c_str());
    return SASL_OK;
}

// With a connection the text comes from sasl_errdetail, so call this before the connection is
// disposed of; without one it comes from the code r. The result serves as the exit status: a
// negative code loses its sign, so -13 gives 13.
int fail(sasl_conn_t *conn, const char *what, int r) {
    std::fprintf(stderr, "%s: %s: %s\n", progname, what,
                 conn ? sasl_errdetail(conn) : sasl_errstring(r, nullptr, nullptr));
    return r < 0 ? -r : r;
}

void no_store(const char *appname) {
    std::fprintf(stderr,
                 "%s: no writable property store is configured (auxprop_plugin in %s.conf)\n",
                 progname, appname);
}

// One change of the user: every record fn writes is written together or
// none is, when the store can batch its writes.  fn gives the exit status.
template <typename Fn>
int as_one_change(sasl_conn_t *conn, Fn fn) {
    int op = SASL_BATCH_BEGIN;
    int r = sasl_setprop(conn, SASL_AUXPROP_BATCH, &op);
    const bool batched = r == SASL_OK;
    int status = (!batched && r != SASL_NOMECH) ? fail(conn, "cannot begin the change", r) : fn();
    if (batched) {
        op = status == 0 ? SASL_BATCH_COMMIT : SASL_BATCH_ABORT;
        r = sasl_setprop(conn, SASL_AUXPROP_BATCH, &op);
        if (status == 0 && r != SASL_OK)
            status = fail(conn, "the change was not made", r);
        else if (status != 0)
            std::fprintf(stderr, "%s: nothing was changed\n", progname);
    }
    return status;
}

// One property of the user written (value nullptr: removed); 0, or the
// exit status.
int put_record(sasl_conn_t *conn, const char *appname, const char *user, const char *realm,
               const char *property, const velkor::GrowBuf *value) {
    sasl_auxprop_record_t rec = {user, realm, property, value ? value->data() : nullptr,
                                 value ? value->size() : 0u};
    int r = sasl_setprop(conn, SASL_AUXPROP_STORE, &rec);
    if (r == SASL_NOMECH) {
        no_store(appname);
        return 1;
    }
    if (r == SASL_OK || (!value && r == SASL_NOUSER)) return 0;
    return fail(conn, value ? "cannot write a record" : "cannot remove a record", r);
}

// The imported records replace the user's credentials as a whole: what was
// given is written, every other password record and mechanism secret goes.
// The exit status.
int write_import(sasl_conn_t *conn, const char *user, const char *realm, const char *appname,
                 const tools::ImportSet &set) {
    int status = put_record(conn, appname, user, realm, VELKOR_PASSWORD_HASH_PROPERTY,
                            set.has_hash ? &set.hash.value : nullptr);
    char property[64];
    for (const char *mech : tools::kScramMechs) {
        if (status != 0) return status;
        const velkor::GrowBuf *value = nullptr;
        for (int i = 0; i < 2; ++i)
            if (set.has_scram[i] && std::strcmp(mech, tools::kImportScram[i]) == 0)
                value = &set.scram[i].value;
        std::snprintf(property, sizeof property, "%s%s", VELKOR_SECRET_PREFIX, mech);
        status = put_record(conn, appname, user, realm, property, value);
    }
    for (const char *prop : tools::kReplacedSecrets) {
        if (status != 0) return status;
        status = put_record(conn, appname, user, realm, prop, nullptr);
    }
    return status;
}

// -i: the "{SCHEME}..." lines of standard input, all checked before
// anything is written.  The exit status.
int import_secret(sasl_conn_t *conn, const char *user, const char *realm, const char *appname) {
    const sasl_utils_t *utils = nullptr;
    int r = tools::library_utils("credsql-utilities", &utils);
    if (r != SASL_OK) return fail(nullptr, "cannot initialise", r);
    tools::ImportSet set;
    const char *why = nullptr;
    if (!tools::read_imports(utils, &set, &why)) {
        std::fprintf(stderr, "%s: %s; nothing was stored\n", progname, why);
        return 1;
    }
    return as_one_change(conn, [&] { return write_import(conn, user, realm, appname, set); });
}

// The plaintext record (deleted without keep_plain) and every mechanism's
// secrets.  The plaintext record goes first: it tells whether a writable
// store is configured at all, before any mechanism writes a secret.  The
// exit status.
int write_user(sasl_conn_t *conn, const char *appname, const char *user, const char *realm,
               const char *userid, const char *pw, unsigned pwlen, bool remove, bool keep_plain,
               bool with_hash) {
    sasl_auxprop_record_t rec = {user, realm, VELKOR_PASSWORD_PROPERTY, keep_plain ? pw : nullptr,
                                 pwlen};
    int r = sasl_setprop(conn, SASL_AUXPROP_STORE, &rec);
    if (r == SASL_NOMECH) {
        no_store(appname);
        return 1;
    }
    if (r != SASL_OK && r != SASL_NOUSER) return fail(conn, "cannot write userPassword", r);
    // Deleting the user takes the hash along, whatever the configuration.
    if (remove) {
        sasl_auxprop_record_t hashed = {user, realm, VELKOR_PASSWORD_HASH_PROPERTY, nullptr, 0};
        r = sasl_setprop(conn, SASL_AUXPROP_STORE, &hashed);
        if (r != SASL_OK && r != SASL_NOUSER)
            return fail(conn, "cannot delete userPasswordHash", r);
    }
    // A hash leaves no SCRAM record of the old password, also of a SCRAM
    // mechanism that is not loaded now: the loaded ones write new keys below.
    if (with_hash) {
        char property[64];
        for (const char *mech : tools::kScramMechs) {
            std::snprintf(property, sizeof property, "%s%s", VELKOR_SECRET_PREFIX, mech);
            if (int status = put_record(conn, appname, user, realm, property, nullptr))
                return status;
        }
    }
    r = sasl_setpass(conn, userid, pw, remove ? 0 : pwlen, nullptr, 0,
                     remove ? SASL_SET_DISABLE : SASL_SET_CREATE);
    if (r != SASL_OK) return fail(conn, "cannot set the mechanism secrets", r);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    cli::standard_options(argc, argv, progname, print_usage);
    const char *appname = "credsql";
    const char *realm_opt = nullptr;
    bool pipe_mode = false, no_plain = false, remove = false, check = false, list = false;
    bool hash = false, import = false;
    int c;
    while ((c = getopt(argc, argv, "a:u:pndtlHih")) != -1) {
        switch (c) {
            case 'a': appname = optarg; break;
            case 'u': realm_opt = optarg; break;
            case 'p': pipe_mode = true; break;
            case 'n': no_plain = true; break;
            case 'd': remove = true; break;
            case 't': check = true; break;
            case 'l': list = true; break;
            case 'H': hash = true; break;
            case 'i': import = true; break;
            default: usage();
        }
    }
    if (list ? optind != argc || remove || check : optind != argc - 1 || (remove && check)) usage();
    if ((import || hash) && (list || remove || check)) usage();
    if (import && (hash || no_plain)) usage();
    const char *userid = list ? "" : argv[optind];

    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) std::memcpy(host, "localhost", sizeof "localhost");
    // The record's user and realm, split as the mechanisms split them.
    char user[1024], realm[1024];
    const char *at = std::strchr(userid, '@');
    if (std::strlen(userid) >= sizeof user) usage();
    std::snprintf(user, sizeof user, "%.*s",
                  at ? static_cast<int>(at - userid) : static_cast<int>(std::strlen(userid)),
                  userid);
    std::snprintf(realm, sizeof realm, "%s", at ? at + 1 : realm_opt ? realm_opt : host);

    int r = sasl_server_init(tools::option_callbacks, appname);
    if (r != SASL_OK) return fail(nullptr, "cannot initialise", r);
    if (hash) {
        const sasl_utils_t *utils = nullptr;
        velkor::pwhash::Config config;
        const char *why = nullptr;
        r = tools::library_utils("credsql-utilities", &utils);
        if (r != SASL_OK) return fail(nullptr, "cannot initialise", r);
        if (!tools::use_hashes(utils, &config, &why)) {
            std::fprintf(stderr, "%s: %s; nothing was stored\n", progname, why);
            return 1;
        }
        no_plain = true;  // the library writes the hash in its place
    }
    sasl_conn_t *conn = nullptr;
    r = sasl_server_new(progname, host, realm_opt, nullptr, nullptr, nullptr, 0, &conn);
    if (r != SASL_OK) return fail(nullptr, "cannot make a connection", r);

    if (import) {
        int status = import_secret(conn, user, realm, appname);
        sasl_dispose(&conn);
        sasl_done();
        return status;
    }

    if (list) {
        r = sasl_auxprop_list(conn, &print_record, nullptr);
        int status = 0;
        if (r == SASL_NOMECH) {
            std::fprintf(
                stderr,
                "%s: no property store that can list is configured (auxprop_plugin in %s.conf)\n",
                progname, appname);
            status = 1;
        } else if (r != SASL_OK) {
            status = fail(conn, "cannot list the records", r);
        }
        sasl_dispose(&conn);
        sasl_done();
        return status;
    }

    velkor::SecretBlock password;
    unsigned pwlen = 0;
    if (!remove) tools::read_password(progname, "Password: ", pipe_mode, &password, &pwlen);
    const char *pw = tools::text(password);

    int status = 0;
    if (!remove && pwlen == 0) {
        std::fprintf(stderr, "%s: an empty password is not set\n", progname);
        status = 1;
    } else if (check) {
        r = sasl_checkpass(conn, userid, 0, pw, pwlen);
        if (r == SASL_OK)
            std::puts("password accepted");
        else
            status = fail(conn, "password refused", r);
    } else {
        status = as_one_change(conn, [&] {
            return write_user(conn, appname, user, realm, userid, pw, pwlen, remove,
                              !remove && !no_plain, hash);
        });
    }
    password.reset();
    sasl_dispose(&conn);
    sasl_done();
    return status;
}
