// SPDX-License-Identifier: MIT
// credsql -- set, check or delete a user's password and mechanism secrets
// in the writable property store the application's configuration names
// ("auxprop_plugin"), such as the SQL store shared by several servers.
// Secrets are made by the mechanisms (sasl_setpass); the plaintext
// "userPassword" record is written through the same store.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <velkor/sasl.h>

#include "cli.h"
#include "escape.h"
#include "tool_common.h"

namespace {

const char *progname = "credsql";

void print_usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: %s [-a appname] [-u realm] [-p] [-n] user\tset the password\n"
                 "       %s [-a appname] [-u realm] -d user\t\tdelete the user's records\n"
                 "       %s [-a appname] [-u realm] [-p] -t user\tcheck a password\n"
                 "       %s [-a appname] -l\t\t\tlist every record\n"
                 "\t-a appname\tuse appname as application name (its .conf names the store)\n"
                 "\t-u realm\trealm of a user given without @realm\n"
                 "\t-p\tread the password from standard input without a prompt\n"
                 "\t-n\tkeep no plaintext userPassword (mechanism secrets only)\n"
                 "\t-d\tdelete the user's userPassword and mechanism secrets\n"
                 "\t-t\tcheck the password against the store\n"
                 "\t-l\tlist every record of the store\n"
                 "\t--help\tprint this text and exit\n"
                 "\t--version\tprint the program and library version and exit\n",
                 progname, progname, progname, progname);
}

[[noreturn]] void usage() {
    print_usage(stderr);
    std::exit(1);
}

int print_record(void *, const char *user, const char *realm, const char *property) {
    std::printf("%s@%s: %s\n", tools::escaped(user).c_str(), tools::escaped(realm).c_str(),
                tools::escaped(property).c_str());
    return SASL_OK;
}

int fail(sasl_conn_t *conn, const char *what, int r) {
    std::fprintf(stderr, "%s: %s: %s\n", progname, what,
                 conn ? sasl_errdetail(conn) : sasl_errstring(r, nullptr, nullptr));
    return r < 0 ? -r : r;
}

// The plaintext record (deleted without keep_plain) and every mechanism's
// secrets.  The plaintext record goes first: it tells whether a writable
// store is configured at all, before any mechanism writes a secret.  The
// exit status.
int write_user(sasl_conn_t *conn, const char *appname, const char *user, const char *realm,
               const char *userid, const char *pw, unsigned pwlen, bool remove, bool keep_plain) {
    sasl_auxprop_record_t rec = {user, realm, "userPassword", keep_plain ? pw : nullptr, pwlen};
    int r = sasl_setprop(conn, SASL_AUXPROP_STORE, &rec);
    if (r == SASL_NOMECH) {
        std::fprintf(stderr,
                     "%s: no writable property store is configured (auxprop_plugin in %s.conf)\n",
                     progname, appname);
        return 1;
    }
    if (r != SASL_OK && r != SASL_NOUSER) return fail(conn, "cannot write userPassword", r);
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
    int c;
    while ((c = getopt(argc, argv, "a:u:pndtlh")) != -1) {
        switch (c) {
            case 'a': appname = optarg; break;
            case 'u': realm_opt = optarg; break;
            case 'p': pipe_mode = true; break;
            case 'n': no_plain = true; break;
            case 'd': remove = true; break;
            case 't': check = true; break;
            case 'l': list = true; break;
            default: usage();
        }
    }
    if (list ? optind != argc || remove || check : optind != argc - 1 || (remove && check)) usage();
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

    int r = sasl_server_init(nullptr, appname);
    if (r != SASL_OK) return fail(nullptr, "cannot initialise", r);
    sasl_conn_t *conn = nullptr;
    r = sasl_server_new(progname, host, realm_opt, nullptr, nullptr, nullptr, 0, &conn);
    if (r != SASL_OK) return fail(nullptr, "cannot make a connection", r);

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
        // One change of the user: every record is written together or none
        // is, when the store can batch its writes.
        int op = SASL_BATCH_BEGIN;
        r = sasl_setprop(conn, SASL_AUXPROP_BATCH, &op);
        bool batched = r == SASL_OK;
        if (!batched && r != SASL_NOMECH) {
            status = fail(conn, "cannot begin the change", r);
        } else {
            status = write_user(conn, appname, user, realm, userid, pw, pwlen, remove,
                                !remove && !no_plain);
        }
        if (batched) {
            op = status == 0 ? SASL_BATCH_COMMIT : SASL_BATCH_ABORT;
            r = sasl_setprop(conn, SASL_AUXPROP_BATCH, &op);
            if (status == 0 && r != SASL_OK)
                status = fail(conn, "the change was not made", r);
            else if (status != 0)
                std::fprintf(stderr, "%s: nothing was changed\n", progname);
        }
    }
    password.reset();
    sasl_dispose(&conn);
    sasl_done();
    return status;
}
