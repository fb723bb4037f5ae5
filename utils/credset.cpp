// SPDX-License-Identifier: MIT
// credset -- set, replace or remove a user's password and secrets: the
// plaintext password in the user database, then every mechanism's own
// secret through sasl_setpass.
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "cli.h"
#include "paths/default_paths.h"
#include "sasldb/sasldb.h"
#include "secrets/secret_names.h"
#include "secrets/secrets.h"
#include "tool_common.h"
#include "tool_hash.h"

namespace {

// Stands only until main puts the last part of argv[0] here; it stays in use when the program is
// started with an empty argument vector.
const char *progname = "credset";

// The library's global utilities table, which the database layer works through.
const sasl_utils_t *g_utils = nullptr;

// The server connection; failure exits leave it to the end of the process.
sasl_conn_t *g_conn = nullptr;

// The password being set; wiped on every way out of the program.
velkor::SecretBlock g_block;
// Points into g_block, so it must not be used after that block is reset. Null means no password
// was read, which set_plaintext takes as a request to delete the record.
const char *g_password = nullptr;
unsigned g_passlen = 0;

// Runs through atexit and once more directly at the end of a successful run; the second call finds
// the block already empty. The pointer is cleared along with the block, so nothing is left
// pointing at released memory.
void wipe_password() {
    g_block.reset();
    g_password = nullptr;
    g_passlen = 0;
}

// Prints the library's text for the code, with the detail if there is one, and ends the process.
// Callers rely on it not returning.
[[noreturn]] void exit_sasl(int result, const char *detail) {
    const char *text = sasl_errstring(result, nullptr, nullptr);
    if (detail)
        std::fprintf(stderr, "%s: %s: %s\n", progname, text, detail);
    else
        std::fprintf(stderr, "%s: %s\n", progname, text);
    // Library errors are negative, but an exit status has to be a small positive number: a result
    // of -4 exits with 4.
    std::exit(result < 0 ? -result : result);
}

// Takes the stream as a parameter because --help prints on standard output, while a usage error
// prints the same text on standard error.
void print_usage(std::FILE *out) {
    std::fprintf(
        out,
        "%s: usage: %s [-p] [-c] [-d] [-n] [-H] [-i] [-a appname] [-f sasldb] [-u DOM] userid\n"
        "\t-p\tpipe mode -- no prompt, password read on stdin\n"
        "\t-c\tcreate -- ask mechs to create the account\n"
        "\t-d\tdisable -- ask mechs to disable/delete the account\n"
        "\t-n\tno userPassword -- don't set plaintext userPassword property\n"
        "\t  \t                   (only set mechanism-specific secrets)\n"
        "\t-H\thash -- store userPasswordHash (password_hash, else argon2id)\n"
        "\t  \t        and the SCRAM keys, no plaintext\n"
        "\t-i\timport -- read a {SCHEME}... hash and/or {SCRAM-SHA-1}/{SCRAM-SHA-256}\n"
        "\t  \t          secrets on stdin, one a line, in place of every old secret\n"
        "\t-f sasldb\tuse given file as sasldb\n"
        "\t-a appname\tuse appname as application name\n"
        "\t-u DOM\tuse DOM for user domain\n"
        "\t--help\tprint this text and exit\n"
        "\t--version\tprint the program and library version and exit\n",
        progname, progname);
}

[[noreturn]] void usage() {
    print_usage(stderr);
    std::exit(1);
}

// The lengths are compared first, and the bytes only when they are equal. Reading alen bytes from
// both sides therefore stays inside b: for lengths 8 and 5 the answer is true without a byte being
// read.
bool differ(const char *a, unsigned alen, const char *b, unsigned blen) {
    return alen != blen || !velkor::secure_equal(a, b, alen);
}

// A user name every client can send: not empty, not only white space, UTF-8.
const char *user_name_problem(const char *userid) {
    bool blank = true;
    for (const char *p = userid; *p; ++p) {
        // The cast is required: bytes of a UTF-8 sequence can be negative as plain char, and
        // isspace is undefined for negative values other than EOF.
        if (!std::isspace(static_cast<unsigned char>(*p))) blank = false;
    }
    // Tested before blank, because an empty name never enters the loop and leaves blank true; the
    // other order would report it as white space.
    if (!*userid) return "the user name is empty";
    if (blank) return "the user name is only white space";
    if (sasl_utf8verify(userid, static_cast<unsigned>(std::strlen(userid))) != SASL_OK)
        return "the user name is not valid UTF-8";
    // Null means the name is acceptable; otherwise main prints the returned text and stops before
    // the library is started.
    return nullptr;
}

// The database file this run uses.
const char *db_file(char (&buf)[velkor::kMaxDefaultPath + 1]) {
    // An empty -f argument counts as none given and leads to the default path. The result may
    // refer to the caller's buffer, so that buffer has to live as long as the path is used.
    if (tools::sasldb_path && *tools::sasldb_path) return tools::sasldb_path;
    return velkor::etc_path(buf, SASLDB_DEFAULT_SUFFIX);
}

// Mechanisms that came from plug-ins (EXTERNAL is built in and keeps no secret).
bool mechanism_plugins_found() {
    const char **names = sasl_global_listmech();
    // The list ends with a null entry; the first test also covers a null list, which counts as no
    // plug-ins.
    for (; names && *names; ++names) {
        if (std::strcmp(*names, "EXTERNAL") != 0) return true;
    }
    return false;
}

// Copies n bytes and adds the terminator, so s need not end at n; parse_user uses this to cut the
// user out in front of the '@'. The caller releases the copy with free; null means out of memory.
char *copy_of(const char *s, size_t n) {
    char *p = static_cast<char *>(std::malloc(n + 1));
    if (p) {
        std::memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

// Split the user id into the user and realm of the password record.
int parse_user(char **user, char **realm, const char *user_domain, const char *serverFQDN,
               const char *input) {
    // user_domain may be null, and that differs from an empty one: null is no -u at all, empty is
    // -u "".
    assert(user && realm && serverFQDN);
    *user = nullptr;
    *realm = nullptr;
    const char *at = (user_domain && !*user_domain) ? std::strchr(input, '@') : nullptr;
    if (at) {
        *user = copy_of(input, static_cast<size_t>(at - input));
        if (!*user) return SASL_NOMEM;
        *realm = copy_of(at + 1, std::strlen(at + 1));
    } else {
        // A domain with text in it is the realm as it stands. An empty one gets here when the id
        // has no '@', and then the host name serves as it does without -u.
        const char *r = (user_domain && *user_domain) ? user_domain : serverFQDN;
        *user = copy_of(input, std::strlen(input));
        if (*user) *realm = copy_of(r, std::strlen(r));
    }
    // The caller gets both strings or neither. Freeing the null one is harmless, and resetting
    // both pointers lets a caller free them again after a failure.
    if (!*user || !*realm) {
        std::free(*user);
        std::free(*realm);
        *user = *realm = nullptr;
        return SASL_FAIL;
    }
    // From here on the caller owns both strings and has to free them.
    return SASL_OK;
}

// A record the database layer handed over, wiped and returned to it.
void release_secret(sasl_secret_t *secret) {
    // Callers may pass what a failed lookup left behind, so null is accepted.
    if (!secret) return;
    // The size covers the header and the password bytes, the same sum set_plaintext allocates. The
    // record goes back through the utilities table's own free, as it did not come from this
    // program's heap.
    velkor::free_secret(velkor::Allocator{g_utils->malloc, g_utils->free}, secret,
                        sizeof(sasl_secret_t) + secret->len);
}

// Write (value nullptr: delete) one property of the user's record, under
// the user and realm the plaintext password record uses.
int put_user_property(sasl_conn_t *conn, const char *serverFQDN, const char *userid,
                      const char *user_domain, const char *property, const char *value,
                      size_t len) {
    char *user = nullptr;
    char *realm = nullptr;
    int result = parse_user(&user, &realm, user_domain, serverFQDN, userid);
    // Nothing to free here: a failed parse_user leaves both pointers null.
    if (result != SASL_OK) return result;
    result = _sasldb_putdata(g_utils, conn, user, realm, property, value, len);
    std::free(user);
    std::free(realm);
    return result;
}

// Write (or, without a password or when disabling, delete) the plaintext
// password record.
int set_plaintext(sasl_conn_t *conn, const char *serverFQDN, const char *userid,
                  const char *password, unsigned passlen, const char *user_domain, unsigned flags) {
    char *user = nullptr;
    char *realm = nullptr;
    int result = parse_user(&user, &realm, user_domain, serverFQDN, userid);
    if (result != SASL_OK) return result;

    // Two ways lead to the delete branch: no password, or the disable flag. With -d both hold,
    // since main reads no password then.
    if (password && !(flags & SASL_SET_DISABLE)) {
        if (flags & SASL_SET_CREATE) {
            sasl_secret_t *existing = nullptr;
            if (_sasldb_getsecret(g_utils, conn, user, realm, &existing) == SASL_OK) {
                release_secret(existing);
                // With -c an existing record is kept. main takes this code as a reason to exit, so
                // the mechanism secrets are not touched either.
                result = SASL_NOCHANGE;
            }
        }
        velkor::SecretBlock block(tools::heap());
        if (result == SASL_OK) {
            // The struct's own data member already holds at least one byte, which leaves room for
            // the terminator written at data[passlen]. For a password of 5 bytes, indexes 0 to 4
            // hold it and index 5 the zero.
            if (!block.allocate(sizeof(sasl_secret_t) + passlen)) {
                result = SASL_NOMEM;
            } else {
                auto *secret = reinterpret_cast<sasl_secret_t *>(block.data());
                // The length leaves out the terminator.
                secret->len = passlen;
                std::memcpy(secret->data, password, passlen);
                secret->data[passlen] = '\0';
                result = _sasldb_putsecret(g_utils, conn, user, realm, secret);
            }
        }
        if (result != SASL_OK) std::printf("Could not set secret for %s\n", user);
    } else {
        // A null secret deletes the record. A code for a record that was not there is passed on,
        // and main does not stop on it when disabling.
        result = _sasldb_putsecret(g_utils, conn, user, realm, nullptr);
    }
    std::free(user);
    std::free(realm);
    return result;
}

// set_hash, import_secret and the disable path in main all use this name, so they write and delete
// the same record.
const char kHashProperty[] = VELKOR_PASSWORD_HASH_PROPERTY;
// The mechanism secrets credset removes: the mechanisms set new ones, or a
// hash imported in their place makes them stale.
const char *const kMechSecrets[] = {VELKOR_MECH_SECRET_PROPERTY("CRAM-MD5"),
                                    VELKOR_MECH_SECRET_PROPERTY("DIGEST-MD5"),
                                    VELKOR_MECH_SECRET_PROPERTY("PLAIN")};

// -H: the hash in place of the plaintext password record.  With -c an
// existing password or hash is left as it is.
int set_hash(sasl_conn_t *conn, const char *serverFQDN, const char *userid, const char *password,
             unsigned passlen, const char *user_domain, const velkor::pwhash::Config &config,
             unsigned flags) {
    char *user = nullptr;
    char *realm = nullptr;
    int result = parse_user(&user, &realm, user_domain, serverFQDN, userid);
    if (result != SASL_OK) return result;
    if (flags & SASL_SET_CREATE) {
        sasl_secret_t *existing = nullptr;
        // Only whether a hash exists matters, not its content, so a fixed buffer is enough.
        char probe[1024];
        const int plain = _sasldb_getsecret(g_utils, conn, user, realm, &existing);
        const int hashed = _sasldb_getdata(g_utils, conn, user, realm, kHashProperty, probe,
                                           sizeof probe, nullptr);
        // The probe may now hold the stored hash, so it is wiped before the result is looked at.
        velkor::secure_wipe(probe, sizeof probe);
        release_secret(existing);
        // SASL_BUFOVER counts as found: a value longer than 1024 bytes does not fit the probe, but
        // the record is there.
        if (plain == SASL_OK || hashed == SASL_OK || hashed == SASL_BUFOVER) result = SASL_NOCHANGE;
    }
    velkor::GrowBuf hash(tools::heap());
    const char *why = nullptr;
    // The test of result comes first, so no hash is computed when -c has found an existing
    // credential.
    if (result == SASL_OK &&
        !velkor::pwhash::make(tools::heap(), config, password, passlen, hash, &why)) {
        std::fprintf(stderr, "%s: cannot hash the password: %s\n", progname, why);
        result = SASL_FAIL;
    }
    if (result == SASL_OK)
        result =
            _sasldb_putdata(g_utils, conn, user, realm, kHashProperty, hash.data(), hash.size());
    // No plaintext stays beside the hash.
    if (result == SASL_OK) {
        // Done after the hash is stored: if that write fails, the old password record is still in
        // place. SASL_NOUSER only says there was no plaintext to remove.
        int removed = _sasldb_putsecret(g_utils, conn, user, realm, nullptr);
        if (removed != SASL_OK && removed != SASL_NOUSER) result = removed;
    }
    // An account kept because of -c is no failure to store, so it is not reported here; main
    // prints the text for that code.
    if (result != SASL_OK && result != SASL_NOCHANGE)
        std::printf("Could not set secret for %s\n", user);
    std::free(user);
    std::free(realm);
    return result;
}

// -i: the "{SCHEME}..." lines of standard input, all checked first, then
// stored in place of the user's credentials: what was given is written,
// every other password record and mechanism secret is removed.
int import_secret(sasl_conn_t *conn, const char *serverFQDN, const char *userid,
                  const char *user_domain) {
    tools::ImportSet set;
    const char *why = nullptr;
    // The whole input is read and checked before the database is touched, so one bad line changes
    // no record.
    if (!tools::read_imports(g_utils, &set, &why)) {
        std::fprintf(stderr, "%s: %s; nothing was stored\n", progname, why);
        return 1;
    }
    int result = _sasl_check_db(g_utils, conn);
    // Absent records are fine to remove.
    auto put = [&](const char *property, const velkor::GrowBuf *value) {
        // After the first failure the remaining calls do nothing, and result keeps the code of the
        // step that failed.
        if (result != SASL_OK) return;
        result = put_user_property(conn, serverFQDN, userid, user_domain, property,
                                   value ? value->data() : nullptr, value ? value->size() : 0);
        // Only a removal may find nothing; the same code from a write stays an error.
        if (!value && result == SASL_NOUSER) result = SASL_OK;
    };
    // The new records first, so that a failure leaves the user able to log in.
    put(kHashProperty, set.has_hash ? &set.hash.value : nullptr);
    char property[64];
    for (int i = 0; i < 2; ++i) {
        if (!set.has_scram[i]) continue;
        std::snprintf(property, sizeof property, "%s%s", VELKOR_SECRET_PREFIX,
                      tools::kImportScram[i]);
        put(property, &set.scram[i].value);
    }
    // Removes the SCRAM records for which no new secret came. If standard input held only a
    // SCRAM-SHA-256 line, that record was written above and the other names in the list are
    // deleted here.
    for (const char *mech : tools::kScramMechs) {
        bool given = false;
        for (int i = 0; i < 2; ++i)
            given |= set.has_scram[i] && std::strcmp(mech, tools::kImportScram[i]) == 0;
        if (given) continue;
        std::snprintf(property, sizeof property, "%s%s", VELKOR_SECRET_PREFIX, mech);
        put(property, nullptr);
    }
    // The plaintext record goes only after the new records are stored and the stale SCRAM ones are
    // gone.
    if (result == SASL_OK) {
        char *user = nullptr;
        char *realm = nullptr;
        result = parse_user(&user, &realm, user_domain, serverFQDN, userid);
        if (result == SASL_OK) {
            result = _sasldb_putsecret(g_utils, conn, user, realm, nullptr);
            if (result == SASL_NOUSER) result = SASL_OK;
        }
        // Also right when parse_user failed, as both pointers are null then.
        std::free(user);
        std::free(realm);
    }
    const char *mech_realm = user_domain ? user_domain : serverFQDN;
    for (const char *prop : kMechSecrets) {
        if (result != SASL_OK) break;
        result = _sasldb_putdata(g_utils, conn, userid, mech_realm, prop, nullptr, 0);
        if (result == SASL_NOUSER) result = SASL_OK;
    }
    if (result != SASL_OK) {
        std::fprintf(stderr, "%s: %s\n", progname, sasl_errstring(result, nullptr, nullptr));
        char buf[velkor::kMaxDefaultPath + 1];
        tools::explain_db_failure(progname, conn, db_file(buf), true);
        return result < 0 ? -result : result;
    }
    sasl_dispose(&g_conn);
    sasl_done();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // A program can be started with argc 0, so argv[0] is checked before use. /usr/sbin/credset
    // becomes credset.
    if (argc > 0 && argv[0]) {
        const char *slash = std::strrchr(argv[0], '/');
        progname = slash ? slash + 1 : argv[0];
    }
    // Registered before a password is read, so later returns from main and calls of exit both wipe
    // it. Handlers registered in main run before the destructor of g_block, which is therefore
    // still alive when the handler resets it.
    std::atexit(wipe_password);
    // Has to come before getopt, which knows only single letters here and would report --help as a
    // usage error.
    cli::standard_options(argc, argv, progname, print_usage);

    char myhostname[1025] = {0};
    // One byte less than the buffer is offered, so a name cut off at 1024 bytes still ends in one
    // of the zeros set above.
    if (gethostname(myhostname, sizeof myhostname - 1) != 0) exit_sasl(SASL_FAIL, "gethostname");

    bool flag_pipe = false, flag_create = false, flag_disable = false, flag_noplain = false;
    bool flag_hash = false, flag_import = false;
    bool bad_usage = false;
    const char *user_domain = nullptr;
    const char *appname = "credset";
    int c;
    // The letters h and ? have no case of their own; like unknown options they end in the usage
    // text on standard error with status 1.
    while ((c = getopt(argc, argv, "pcdnHif:u:a:h?")) != -1) {
        switch (c) {
            case 'p': flag_pipe = true; break;
            case 'H': flag_hash = true; break;
            case 'i': flag_import = true; break;
            case 'c':
                // The check stands in both cases, so -c with -d is refused in either order.
                if (flag_disable)
                    bad_usage = true;
                else
                    flag_create = true;
                break;
            case 'd':
                if (flag_create)
                    bad_usage = true;
                else
                    flag_disable = true;
                break;
            case 'n': flag_noplain = true; break;
            case 'f': tools::sasldb_path = optarg; break;
            case 'u': user_domain = optarg; break;
            case 'a':
                if (std::strchr(optarg, '/')) {
                    std::fputs("filename must not contain /\n", stderr);
                    return 1;
                }
                appname = optarg;
                break;
            default: bad_usage = true; break;
        }
    }
    // Import brings finished secrets and replaces the old ones, so the options about hashing,
    // creating, disabling or skipping the plaintext have no meaning with it.
    if (flag_import && (flag_hash || flag_disable || flag_create || flag_noplain)) bad_usage = true;
    // Exactly one argument must remain after the options: the user id.
    if (bad_usage || optind != argc - 1) usage();
    const char *userid = argv[optind];
    if (const char *problem = user_name_problem(userid)) {
        std::fprintf(stderr, "%s: %s; nothing was stored\n", progname, problem);
        return 1;
    }
    // The same bits go to set_plaintext, set_hash and sasl_setpass.
    const unsigned flags =
        (flag_create ? SASL_SET_CREATE : 0u) | (flag_disable ? SASL_SET_DISABLE : 0u);

    int result = sasl_server_init(tools::option_callbacks, appname);
    if (result != SASL_OK) exit_sasl(result, nullptr);
    // g_utils has to be filled before the first database call, import_secret's included, because
    // each of them works through it.
    result = tools::library_utils("credset-utilities", &g_utils);
    if (result != SASL_OK) exit_sasl(result, nullptr);

    result =
        sasl_server_new("sasldb", myhostname, user_domain, nullptr, nullptr, nullptr, 0, &g_conn);
    sasl_conn_t *const conn = g_conn;
    if (result != SASL_OK) exit_sasl(result, nullptr);

    // Leaves before the password prompt, since standard input carries the import lines here.
    if (flag_import) return import_secret(conn, myhostname, userid, user_domain);

    velkor::pwhash::Config hash_config;
    // The hash settings are checked before the prompt, so a bad configuration ends the run before
    // a password is typed. Disabling hashes nothing and skips this.
    if (flag_hash && !flag_disable) {
        const char *why = nullptr;
        if (!tools::use_hashes(g_utils, &hash_config, &why)) {
            std::fprintf(stderr, "%s: %s; nothing was stored\n", progname, why);
            return 1;
        }
    }

    // With -n only the mechanisms store anything: without any there is nothing to do.
    if (flag_noplain && !flag_hash && !flag_disable && !mechanism_plugins_found()) {
        std::fprintf(stderr, "%s: no mechanism plug-ins found; with -n nothing would be stored\n",
                     progname);
        // Negated to give a positive exit status, as exit_sasl does.
        return -SASL_NOMECH;
    }

    // Input that is no terminal is treated as if -p had been given: the password is read once,
    // without verification.
    if (!flag_pipe && !isatty(STDIN_FILENO)) flag_pipe = true;

    // With -d no password is read; g_password stays null and g_passlen 0 down to the sasl_setpass
    // call.
    if (!flag_disable) {
        tools::read_password(progname, "Password: ", flag_pipe, &g_block, &g_passlen);
        g_password = tools::text(g_block);
        if (!flag_pipe) {
            velkor::SecretBlock again;
            unsigned againlen = 0;
            tools::read_password(progname, "Again (for verification): ", flag_pipe, &again,
                                 &againlen);
            // The outcome is kept in a variable so that the second copy can be released before
            // either way on; the atexit handler takes care of the first.
            const bool mismatch = differ(g_password, g_passlen, tools::text(again), againlen);
            again.reset();
            if (mismatch) {
                std::fprintf(stderr, "%s: passwords don't match; aborting\n", progname);
                return 7;
            }
        }
    }

    // -H wins over -n: with both, the hash is still stored. With -d it has no effect here, and the
    // branch below decides.
    if (flag_hash && !flag_disable) {
        result = _sasl_check_db(g_utils, conn);
        if (result == SASL_OK)
            result = set_hash(conn, myhostname, userid, g_password, g_passlen, user_domain,
                              hash_config, flags);
        if (result != SASL_OK) {
            // exit_sasl does not return, so only SASL_FAIL gets past this line; that general code
            // is the one worth explaining by a look at the database file.
            if (result != SASL_FAIL) exit_sasl(result, nullptr);
            char buf[velkor::kMaxDefaultPath + 1];
            tools::explain_db_failure(progname, conn, db_file(buf), true);
            return -result;
        }
    } else if (!flag_noplain) {
        result = _sasl_check_db(g_utils, conn);
        if (result == SASL_OK)
            result =
                set_plaintext(conn, myhostname, userid, g_password, g_passlen, user_domain, flags);
        // Disabling the account takes its hash along.
        if (flag_disable)
            put_user_property(conn, myhostname, userid, user_domain, kHashProperty, nullptr, 0);
        // When disabling, a failed removal does not end the run: an account without a plaintext
        // record may still have mechanism secrets to remove.
        if (result != SASL_OK && !flag_disable) {
            if (result != SASL_FAIL) exit_sasl(result, nullptr);
            std::fprintf(stderr, "%s: %s\n", progname, sasl_errstring(result, nullptr, nullptr));
            char buf[velkor::kMaxDefaultPath + 1];
            tools::explain_db_failure(progname, conn, db_file(buf), true);
            return -result;
        }
    }

    // Mechanism secrets kept in the database go; the mechanisms set new ones below.
    const char *realm = user_domain ? user_domain : myhostname;
    for (const char *prop : kMechSecrets)
        _sasldb_putdata(g_utils, conn, userid, realm, prop, nullptr, 0);
    // With a hash no SCRAM record of the old password may outlive the change,
    // also of a SCRAM mechanism that is not loaded now.
    if (flag_hash) {
        char property[64];
        for (const char *mech : tools::kScramMechs) {
            std::snprintf(property, sizeof property, "%s%s", VELKOR_SECRET_PREFIX, mech);
            _sasldb_putdata(g_utils, conn, userid, realm, property, nullptr, 0);
        }
    }

    // With -d this passes a null password and the disable flag, which asks the mechanisms to drop
    // their secrets; otherwise they derive new ones from the password.
    result = sasl_setpass(conn, userid, g_password, g_passlen, nullptr, 0, flags);
    if (result == SASL_FAIL) {
        // The mechanisms keep their secrets in the same database: when that
        // file is the trouble, say so after the code's text.
        std::fprintf(stderr, "%s: %s\n", progname, sasl_errstring(result, nullptr, nullptr));
        char buf[velkor::kMaxDefaultPath + 1];
        tools::explain_db_failure(progname, conn, db_file(buf), true, /*only_if_known=*/true);
        return -result;
    }
    if (result != SASL_OK) exit_sasl(result, nullptr);

    // Wiped as soon as sasl_setpass has finished with it, before the connection and the library
    // are shut down.
    wipe_password();
    sasl_dispose(&g_conn);
    sasl_done();
    return 0;
}
