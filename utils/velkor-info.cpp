// SPDX-License-Identifier: MIT
// velkor-info -- what the library finds on this system: its version, the
// plug-in path and where each directory came from, the configuration file,
// every plug-in file with what the loader did with it, the mechanisms, the
// property stores and canonicalisers, and (with -u) which secrets the
// configured stores hold for a user and which of the mechanisms offered can
// log the user in.  It starts both sides of the library
// as an application would and watches the loader through its platform seam,
// so what it reports is what the loader decided, not a second guess.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <velkor/prop.h>
#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "cli.h"
#include "escape.h"
#include "json_out.h"
#include "internal/client.h"
#include "internal/conn.h"
#include "internal/callbacks.h"
#include "internal/stores.h"
#include "paths/default_paths.h"
#include "internal/plugin_loader.h"
#include "internal/registries.h"
#include "internal/server.h"
#include "secrets/secret_names.h"

namespace {

using velkor::EtcSource;
using velkor::g_loader_platform;
using velkor::kDefaultLoaderPlatform;

// ---- what the loader did, seen through its seam ----

struct FileRecord {
    // The directory and the entry name together identify a record, so the server and client passes
    // over one directory share it.
    std::string dir, name;
    std::string library;  // what was handed to dlopen, if anything
    bool opened = false;
    // Taken when the open fails, because dlerror() hands out its text only once. It can be set on
    // a record that is also opened, if one pass succeeded and another did not.
    std::string open_error;                 // dlerror text of a failed open
    std::vector<std::string> entry_points;  // found in the library
    std::vector<std::string> messages;      // loader messages about this file
    // The handle of the last successful open, kept so that watch_dlsym() can tell symbols of this
    // library from symbols looked up in another one. It is compared only, never closed here.
    void *handle = nullptr;
};

// State shared by the watch_* hooks. The loader reads a directory entry and then opens the library
// and looks up symbols for it, so the hooks link these calls through current: watch_readdir() sets
// it, and the open, symbol and log hooks write to the record it names.
struct Watch {
    std::vector<FileRecord> files;
    std::vector<std::pair<std::string, std::string>> dirs;  // directory, problem ("" = listed)
    std::vector<std::string> messages;                      // library messages without a file
    std::string current_dir;
    // An index and not a pointer, because push_back on files may move the records. -1 means that
    // no entry is being handled, and messages then go to the general list.
    long current = -1;  // index into files of the entry being handled
} g_watch;

// A linear search, null when there is no such record. The pointer is good only until the next
// push_back on files.
FileRecord *find_file(const std::string &dir, const std::string &name) {
    for (FileRecord &f : g_watch.files)
        if (f.dir == dir && f.name == name) return &f;
    return nullptr;
}

// Opens the directory for real, then makes it the current one so that the entries read next are
// filed under it. Clearing current keeps a message about the directory itself from landing on the
// last file of the previous one.
DIR *watch_opendir(const char *name) noexcept {
    DIR *d = kDefaultLoaderPlatform.opendir(name);
    g_watch.current_dir = name;
    g_watch.current = -1;
    bool seen = false;
    // Only the first attempt on a directory is recorded; when the client side walks the same path
    // again, the first result stands.
    for (const auto &d2 : g_watch.dirs) seen = seen || d2.first == name;
    if (!seen) g_watch.dirs.emplace_back(name, d ? "" : std::strerror(errno));
    return d;
}

// Passes the entry on unchanged after making it the current one. The end of the directory and the
// entries "." and ".." clear current, so what the loader logs next is not charged to a file.
struct dirent *watch_readdir(DIR *dir) noexcept {
    struct dirent *e = kDefaultLoaderPlatform.readdir(dir);
    if (!e) {
        g_watch.current = -1;
        return e;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
        g_watch.current = -1;
        return e;
    }
    // The second side to start meets the same files again. Reusing the record lets entry points
    // and messages of both sides gather in one place.
    FileRecord *f = find_file(g_watch.current_dir, e->d_name);
    if (!f) {
        g_watch.files.push_back({});
        f = &g_watch.files.back();
        f->dir = g_watch.current_dir;
        f->name = e->d_name;
    }
    // Worked out after the possible push_back, when f points into the present storage: for the
    // third record, f minus data() is 2.
    g_watch.current = f - g_watch.files.data();
    return e;
}

// The error text of the last open, held here because watch_dlopen() has already used up the one
// from dlerror(). Empty after an open that succeeded.
std::string g_last_dlerror;

// Does the real open and notes the outcome on the current record. With no current entry the call
// still goes through, but nothing is recorded.
void *watch_dlopen(const char *file, int mode) noexcept {
    g_last_dlerror.clear();
    void *h = kDefaultLoaderPlatform.dlopen(file, mode);
    if (g_watch.current >= 0) {
        FileRecord &f = g_watch.files[static_cast<size_t>(g_watch.current)];
        f.library = file;
        if (h) {
            f.opened = true;
            f.handle = h;
        } else {
            // Reading dlerror() here clears it, so the text is copied both for the report and for
            // the loader, which asks for it later through watch_dlerror().
            const char *err = kDefaultLoaderPlatform.dlerror();
            f.open_error = err ? err : "unknown error";
            g_last_dlerror = f.open_error;
        }
    }
    return h;
}

// The loader asks for the error text after a failed open: it gets the one
// taken above.
const char *watch_dlerror() noexcept {
    // The returned pointer refers to g_last_dlerror and goes stale at the next watch_dlopen(),
    // which clears that string.
    return g_last_dlerror.empty() ? kDefaultLoaderPlatform.dlerror() : g_last_dlerror.c_str();
}

// Records each name found, once per file. A symbol that is missing is not noted, so a library that
// opens but yields no names ends up with an empty entry_points list, which the report shows as
// "skipped".
void *watch_dlsym(void *handle, const char *name) noexcept {
    void *sym = kDefaultLoaderPlatform.dlsym(handle, name);
    if (sym && g_watch.current >= 0) {
        FileRecord &f = g_watch.files[static_cast<size_t>(g_watch.current)];
        bool seen = false;
        for (const std::string &e : f.entry_points) seen = seen || e == name;
        // The handle must match too, so that a lookup in some other library made while this entry
        // is current is not credited to it.
        if (!seen && f.handle == handle) f.entry_points.emplace_back(name);
    }
    return sym;
}

// Loader messages belong to the entry being handled; trailing newlines go.
void watch_loader_log(int, const char *message) noexcept {
    std::string m = message ? message : "";
    while (!m.empty() && m.back() == '\n') m.pop_back();
    if (g_watch.current >= 0) {
        auto &list = g_watch.files[static_cast<size_t>(g_watch.current)].messages;
        // Both sides load the same files and may log the same text, so a repeated message is kept
        // once per file.
        for (const std::string &x : list)
            if (x == m) return;
        list.push_back(m);
    } else {
        g_watch.messages.push_back(m);
    }
}

// Everything else the library logs without a connection (the configuration
// reader's diagnostics among it) is shown rather than sent to the system log.
void watch_syslog(int, const char *message) noexcept {
    std::string m = message ? message : "";
    for (const std::string &x : g_watch.messages)
        if (x == m) return;
    g_watch.messages.push_back(m);
}

// Why the loader passed over a file it never tried to open: the same rules
// it applies, in the same order.
std::string skip_reason(const FileRecord &f) {
    // Called by file_why() only for a file with no recorded open. The order of the tests decides
    // which reason is shown when several apply: "a.c" is "name too short", since its length is 3,
    // and not "not a plug-in file".
    const size_t n = f.name.size();
    auto ends = [&](const char *suffix) {
        const size_t s = std::strlen(suffix);
        return n >= s && strcasecmp(f.name.c_str() + n - s, suffix) == 0;
    };
    if (n <= 3) return "name too short";
    // The 1 stands for the slash between directory and name. With a directory of 10 bytes and a
    // name of 8, the length compared is 19.
    if (f.dir.size() + 1 + n > velkor::kMaxDefaultPath) return "path too long";
    if (!ends(".so") && !ends(".la")) return "not a plug-in file (.so or .la)";
    // From here on the name itself was acceptable, so the loader's own message is the best
    // explanation, if it left one.
    if (!f.messages.empty()) return f.messages.front();
    if (ends(".so")) return "reached through its .la description";
    return "refused";
}

// ---- output: plain text or JSON ----

bool g_json = false;

std::string json_text(const std::string &s) { return json_out::text(s); }
std::string json_list(const std::vector<std::string> &items) { return json_out::list(items); }

// For the text output: an empty list prints as "-", so a field is never blank. Items are not
// escaped here; callers whose items come from outside escape the result.
std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
    return out.empty() ? "-" : out;
}

// One row of a table that pairs a bit with its printed word. kSecurityFlags is used in both
// directions: bit_names() turns bits into words, and parse_props() turns the words of "-p" into
// bits.
struct BitName {
    unsigned bit;
    const char *name;
};

// The table's length is deduced from the array, so a new row needs no other change. Names come out
// in table order, and bits without a row are dropped without notice.
template <size_t N>
std::vector<std::string> bit_names(unsigned bits, const BitName (&names)[N]) {
    std::vector<std::string> out;
    for (const BitName &n : names)
        if (bits & n.bit) out.emplace_back(n.name);
    return out;
}

const BitName kSecurityFlags[] = {
    {SASL_SEC_NOPLAINTEXT, "noplaintext"},   {SASL_SEC_NOACTIVE, "noactive"},
    {SASL_SEC_NODICTIONARY, "nodictionary"}, {SASL_SEC_FORWARD_SECRECY, "forward_secrecy"},
    {SASL_SEC_NOANONYMOUS, "noanonymous"},   {SASL_SEC_PASS_CREDENTIALS, "pass_credentials"},
    {SASL_SEC_MUTUAL_AUTH, "mutual_auth"}};
const BitName kFeatures[] = {{SASL_FEAT_NEEDSERVERFQDN, "needserverfqdn"},
                             {SASL_FEAT_CLIENT_FIRST, "client_first"},
                             {SASL_FEAT_SERVER_FIRST, "server_first"},
                             {SASL_FEAT_AUTHZID, "authzid"},
                             {SASL_FEAT_SECRET_FACILITY, "secret_facility"}};

std::vector<std::string> security_flags(unsigned flags) { return bit_names(flags, kSecurityFlags); }
std::vector<std::string> features(unsigned bits) { return bit_names(bits, kFeatures); }

// One mechanism of either side. main() fills these by position, so the order of the fields must
// match its push_back calls. For client mechanisms the server-side fields stay empty or false.
struct Mech {
    std::string name, plugin;
    unsigned ssf, flags, feats;
    std::string state;    // server side: usable, or why not yet
    bool keeps_secrets;   // server side: can set a secret of its own
    bool offered;         // server side: a connection with the given settings offers it
    std::string why_not;  // and, when not, why
};

// What the library logged through the application's callback while it
// started: configuration mistakes, an empty plug-in path.
std::vector<std::string> g_warnings;
int collect_warning(void *, int level, const char *message) noexcept {
    // Higher numbers are less serious, so notes and debug output above SASL_LOG_WARN are dropped.
    // The answer is SASL_OK in either case.
    if (level > SASL_LOG_WARN || !message) return SASL_OK;
    std::string m = message;
    while (!m.empty() && m.back() == '\n') m.pop_back();
    for (const std::string &x : g_warnings)
        if (x == m) return SASL_OK;
    g_warnings.push_back(m);
    return SASL_OK;
}

// Security properties from "-p": flag words and minssf=N, maxssf=N,
// separated by commas; false on a word it does not know.
bool parse_props(const char *text, sasl_security_properties_t *props, std::string *bad) {
    std::string all = text;
    size_t i = 0;
    // The <= together with i = j + 1 ends the loop after the last word: for "a,b" i goes 0, 2, 4
    // and stops, as the size is 3. An empty text makes one pass with an empty word and is
    // accepted.
    while (i <= all.size()) {
        size_t j = all.find(',', i);
        if (j == std::string::npos) j = all.size();
        std::string w = all.substr(i, j - i);
        i = j + 1;
        if (w.empty()) continue;
        bool known = false;
        for (const BitName &n : kSecurityFlags)
            if (w == n.name) {
                // Flag words add up over the list and over repeated "-p" options, because the bits
                // are only ever set.
                props->security_flags |= n.bit;
                known = true;
            }
        char *end = nullptr;
        if (!known && (w.rfind("minssf=", 0) == 0 || w.rfind("maxssf=", 0) == 0)) {
            // Both prefixes are 7 characters long. The number must be there, reach the end of the
            // word and fit in 32 bits: "minssf=56" gives 56, while "minssf=" and "minssf=5x" are
            // refused.
            unsigned long v = std::strtoul(w.c_str() + 7, &end, 10);
            known = end && !*end && end != w.c_str() + 7 && v <= 0xffffffffUL;
            // The second letter tells the two apart: 'i' in "minssf", 'a' in "maxssf".
            if (known) (w[1] == 'i' ? props->min_ssf : props->max_ssf) = static_cast<unsigned>(v);
        }
        if (!known) {
            *bad = w;
            return false;
        }
    }
    return true;
}

// Whether a server connection with the given settings offers each
// mechanism, and the library's reason when it does not.
void decide_offers(std::vector<Mech> &mechs, const char *service,
                   const sasl_security_properties_t &props) {
    char host[1025] = {0};
    // The size passed is one less than the buffer, which was zeroed, so the name stays terminated
    // even if it is cut. If the call fails, "localhost" is used.
    if (gethostname(host, sizeof host - 1) != 0) std::memcpy(host, "localhost", sizeof "localhost");
    // A fresh connection for each mechanism keeps the settings and the error text of one decision
    // out of the next.
    for (Mech &m : mechs) {
        sasl_conn_t *conn = nullptr;
        if (sasl_server_new(service, host, nullptr, "127.0.0.1;1", "127.0.0.1;2", nullptr, 0,
                            &conn) != SASL_OK) {
            m.why_not = "cannot create a server connection";
            continue;
        }
        // The properties must be in place before mech_permitted() below, which judges the
        // mechanism against this connection.
        sasl_setprop(conn, SASL_SEC_PROPS, &props);
        mech_entry_t *entry = nullptr;
        // Mech holds copies of the names only, so the library's own entry is found again by name.
        // If several entries share it, the last one in the list is used.
        for (mech_entry_t *e = g_server_mechlist->mechs.head(); e; e = e->next)
            if (e->plug && e->plug->mech_name && m.name == e->plug->mech_name) entry = e;
        // Emptied first so that a text found afterwards comes from mech_permitted() and not from
        // setting up the connection.
        if (conn->error_buf) conn->error_buf[0] = '\0';
        m.offered = entry && mech_permitted(conn, entry) > 0;
        if (!m.offered) {
            // Copied into a string before sasl_dispose() below, as the buffer belongs to the
            // connection.
            m.why_not = conn->error_buf && conn->error_buf[0] ? conn->error_buf : "";
            if (m.why_not.empty()) m.why_not = "refused without a reason";
        }
        sasl_dispose(&conn);
    }
}

// The answer for one property: whether a value was found, never the value itself. The name is
// stored without the marker that ask_stores() puts in front of it.
struct Secret {
    std::string property;
    bool present;
};

void print_usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: velkor-info [-a appname] [-s service] [-p props] [-u user] [-r realm] "
                 "[-j]\n"
                 "\t-a appname\tapplication whose configuration file is read (default sample)\n"
                 "\t-s service\tservice whose server connection decides what is offered\n"
                 "\t\t(default rcmd)\n"
                 "\t-p props\tsecurity properties of that connection: flag words (noplaintext,\n"
                 "\t\tnoanonymous, ...) and minssf=N, maxssf=N, separated by commas\n"
                 "\t-u user\task the configured property stores which secrets user has,\n"
                 "\t\tand which offered mechanisms can log user in\n"
                 "\t-r realm\tuser realm for -u (default: the host name)\n"
                 "\t-j, --json\tprint one JSON object instead of text\n"
                 "\t--help\tprint this text and exit\n"
                 "\t--version\tprint the program and library version and exit\n");
}

// Which of the given properties the configured stores answer for user.
// Values are wiped with the connection and never printed.
std::vector<Secret> ask_stores(const char *user, const char *realm, const std::vector<Mech> &mechs,
                               std::string *error) {
    std::vector<Secret> out;
    char host[1025] = {0};
    if (gethostname(host, sizeof host - 1) != 0) std::memcpy(host, "localhost", sizeof "localhost");
    sasl_conn_t *conn = nullptr;
    int r = sasl_server_new("velkor-info", host, realm, nullptr, nullptr, nullptr, 0, &conn);
    if (r != SASL_OK) {
        *error = std::string("cannot create a server connection: ") +
                 sasl_errstring(r, nullptr, nullptr);
        return out;
    }
    // The names are requested in their marked form; the marker is the one leading character that
    // substr(1) removes again further down. The password and its hash come first, then one secret
    // for each mechanism that can set its own.
    std::vector<std::string> props = {VELKOR_AUTHORITATIVE(VELKOR_PASSWORD_PROPERTY),
                                      VELKOR_AUTHORITATIVE(VELKOR_PASSWORD_HASH_PROPERTY)};
    for (const Mech &m : mechs)
        if (m.keeps_secrets) props.push_back(VELKOR_AUTHORITATIVE(VELKOR_SECRET_PREFIX) + m.name);
    std::vector<const char *> names;
    // These pointers refer to the strings in props, so props must not change from here until the
    // last use of names. The null entry ends the list.
    for (const std::string &p : props) names.push_back(p.c_str());
    names.push_back(nullptr);

    sasl_server_conn_t *s = server_conn(conn);
    propctx *ctx = s ? s->sparams()->propctx : nullptr;
    // Only requested properties can be answered, so this has to come before the lookup.
    if (!ctx || prop_request(ctx, names.data()) != SASL_OK) {
        *error = "cannot request the properties";
        sasl_dispose(&conn);
        return out;
    }
    _sasl_auxprop_lookup(s->sparams(), 0, user, static_cast<unsigned>(std::strlen(user)));
    // Value-initialised, so a name without an answer has a null values pointer and reads as
    // absent. Results come in the order of names, which is why index i serves for props and vals
    // alike.
    std::vector<propval> vals(props.size() + 1);
    prop_getnames(ctx, names.data(), vals.data());
    for (size_t i = 0; i < props.size(); ++i)
        out.push_back({props[i].substr(1), vals[i].values && vals[i].values[0]});
    // The values may be secrets: wiped before the context goes.
    for (const std::string &p : props) prop_erase(ctx, p.c_str());
    sasl_dispose(&conn);
    return out;
}

// A property that was never asked for gives false, just like one that was asked for and not found.
bool has_secret(const std::vector<Secret> &secrets, const std::string &property) {
    for (const Secret &s : secrets)
        if (s.property == property && s.present) return true;
    return false;
}

// The server's password mechanisms for the user: offered (under the
// settings decide_offers used) and served by what the stores hold, offered
// but not served, and served but not offered.
struct UserMechs {
    std::vector<std::string> usable, unusable, not_offered;
};

// Mechanisms given the password in the clear check it against the
// plaintext, the hash or the salted PLAIN secret; the others need the
// plaintext or a secret of their own (a -PLUS form shares that of its
// hash).  Mechanisms that use no password are left out.
UserMechs user_mechs(const std::vector<Mech> &mechs, const std::vector<Secret> &secrets) {
    UserMechs out;
    const bool plain = has_secret(secrets, VELKOR_PASSWORD_PROPERTY);
    const bool hashed = has_secret(secrets, VELKOR_PASSWORD_HASH_PROPERTY);
    for (const Mech &m : mechs) {
        // A "-PLUS" form is looked up under its base name: "SCRAM-SHA-256-PLUS" has 18 characters
        // and becomes "SCRAM-SHA-256" with 13. A name that is only "-PLUS" is left alone.
        std::string own = m.name;
        if (own.size() > 5 && own.compare(own.size() - 5, 5, "-PLUS") == 0)
            own.resize(own.size() - 5);
        const bool has_own = has_secret(secrets, VELKOR_SECRET_PREFIX + own);
        bool known = false;
        // Whether the mechanism works from a stored secret is read from the base form's entry, so
        // a "-PLUS" form counts as known only if its base mechanism is listed too.
        for (const Mech &k : mechs) known = known || (k.keeps_secrets && k.name == own);
        bool ok;
        if (m.flags & SASL_SEC_PASS_CREDENTIALS)
            ok = plain || hashed || has_secret(secrets, VELKOR_MECH_SECRET_PROPERTY("PLAIN"));
        else if (known)
            ok = plain || has_own;
        else
            continue;
        // A mechanism that is neither offered nor served goes in none of the three lists.
        if (m.offered)
            (ok ? out.usable : out.unusable).push_back(m.name);
        else if (ok)
            out.not_offered.push_back(m.name);
    }
    return out;
}

}  // namespace

// Reads the options, works out the plug-in path, and puts the hooks in place before starting both
// sides of the library. It then gathers mechanisms, stores and user secrets, and only afterwards
// prints everything as JSON or text, so library messages up to that point can be included. The
// loader platform is put back before the library is shut down.
int main(int argc, char **argv) {
    cli::standard_options(argc, argv, "velkor-info", print_usage);
    const char *appname = "sample";
    const char *service = "rcmd";
    sasl_security_properties_t props{};
    // Without "-p" there is no upper limit on the security strength and no flag is demanded.
    props.max_ssf = UINT_MAX;
    props.maxbufsize = 65536;
    const char *user = nullptr;
    const char *realm = nullptr;
    // getopt() knows single-letter options only, so the long form is rewritten before it runs.
    // Setting g_json here is repeated by the 'j' case without harm.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) {
            g_json = true;
            argv[i] = const_cast<char *>("-j");
        }
    int c;
    std::string bad_prop;
    while ((c = getopt(argc, argv, "a:s:p:u:r:j")) != -1) {
        switch (c) {
            case 'a': appname = optarg; break;
            case 's': service = optarg; break;
            case 'p':
                if (!parse_props(optarg, &props, &bad_prop)) {
                    std::fprintf(stderr, "velkor-info: unknown security property '%s'\n",
                                 bad_prop.c_str());
                    return 1;
                }
                break;
            case 'u': user = optarg; break;
            case 'r': realm = optarg; break;
            case 'j': g_json = true; break;
            default: print_usage(stderr); return 1;
        }
    }
    if (optind != argc) {
        print_usage(stderr);
        return 1;
    }
    // The name becomes part of "<directory>/<appname>.conf" below, and a slash would lead to
    // another directory.
    if (std::strchr(appname, '/')) {
        std::fputs("filename must not contain /\n", stderr);
        return 1;
    }

    // The plug-in path and where each of its directories came from.
    const char *sasl_path = secure_getenv("SASL_PATH");
    // path may point into this buffer, so it has to live as long as path is used, which is down to
    // the output.
    char pathbuf[velkor::kMaxDefaultPath + 1];
    EtcSource etc_source = EtcSource::kBuiltIn;
    const char *path = sasl_path ? sasl_path : velkor::default_plugin_path(pathbuf, &etc_source);
    std::vector<std::pair<std::string, std::string>> dirs;  // directory, origin
    {
        // Splits the path at each colon and labels the pieces: with SASL_PATH set they all carry
        // that origin, otherwise the first is the configuration directory and the rest are
        // installed plug-ins. Even an empty path yields one (empty) piece, so dirs.front() below
        // is valid.
        std::string p = path;
        size_t start = 0;
        for (int i = 0;; ++i) {
            size_t sep = p.find(':', start);
            std::string d =
                p.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
            std::string origin;
            if (sasl_path)
                origin = "SASL_PATH";
            else if (i == 0)
                origin = etc_source == EtcSource::kEnvironment ? "ETC"
                         : etc_source == EtcSource::kTooLong   ? "built-in (ETC too long)"
                                                             : "built-in (configuration directory)";
            else
                origin = "built-in (installed plug-ins)";
            dirs.emplace_back(d, origin);
            if (sep == std::string::npos) break;
            start = sep + 1;
        }
    }
    // The configuration file is looked for in the first directory of the path: "/a:/b" with
    // "sample" gives "/a/sample.conf".
    const std::string conf = dirs.front().first + "/" + appname + ".conf";

    // Start both sides as an application would, watching the loader.
    g_loader_platform = {
        watch_dlopen,  watch_dlsym,   kDefaultLoaderPlatform.dlclose,  watch_dlerror,
        watch_opendir, watch_readdir, kDefaultLoaderPlatform.closedir, watch_loader_log};
    // Set before the first library call, so that what is logged during start-up is collected as
    // well.
    velkor::syslog_write = watch_syslog;
    static const sasl_callback_t kCallbacks[] = {
        {SASL_CB_LOG, reinterpret_cast<sasl_callback_ft>(&collect_warning), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    const int server_rc = sasl_server_init(kCallbacks, appname);
    // The server pass may leave an entry current. Without the reset, a message logged before the
    // client side reads its first directory would be charged to that file. The same holds after
    // the client start.
    g_watch.current = -1;
    const int client_rc = sasl_client_init(kCallbacks);
    g_watch.current = -1;
    const bool conf_read = access(conf.c_str(), R_OK) == 0;

    std::vector<Mech> server_mechs, client_mechs;
    // The list pointer may be null when the server side did not start, and the report then shows
    // no mechanisms.
    if (g_server_mechlist)
        for (mech_entry_t *m = g_server_mechlist->mechs.head(); m; m = m->next) {
            if (!m->plug) continue;
            const char *state = m->condition == SASL_OK         ? "usable"
                                : m->condition == SASL_NOUSER   ? "usable once a secret is set"
                                : m->condition == SASL_CONTINUE ? "listed, loaded on first use"
                                                                : "unusable";
            // By position, as in Mech. Having a setpass function is what counts as keeping a
            // secret. offered and why_not start as false and empty, for decide_offers() to fill.
            server_mechs.push_back({m->plug->mech_name ? m->plug->mech_name : "",
                                    m->plugname ? m->plugname : "", m->plug->max_ssf,
                                    m->plug->security_flags, m->plug->features, state,
                                    m->plug->setpass != nullptr, false, ""});
        }
    // Only after a successful start, because decide_offers() uses g_server_mechlist without
    // testing it.
    if (server_rc == SASL_OK) decide_offers(server_mechs, service, props);
    // The warnings went to the system log as well: shown once, at the top.
    std::vector<std::string> messages;
    // A text that collect_warning() already holds is dropped from the messages, so it appears
    // under the warnings alone.
    for (const std::string &m : g_watch.messages) {
        bool warned = false;
        for (const std::string &w : g_warnings) warned = warned || w == m;
        if (!warned) messages.push_back(m);
    }
    g_watch.messages = messages;
    if (g_client_mechlist)
        for (client_mechanism *m = g_client_mechlist->mechs.head(); m; m = m->next) {
            if (!m->plug) continue;
            client_mechs.push_back({m->plug->mech_name ? m->plug->mech_name : "",
                                    m->plugname ? m->plugname : "", m->plug->max_ssf,
                                    m->plug->security_flags, m->plug->features, "", false, false,
                                    ""});
        }
    std::vector<std::string> stores, canonicalisers;
    // The lambdas capture nothing, so that they convert to plain function pointers; the list to
    // fill travels through the void pointer instead.
    velkor::auxprop_each(
        [](const sasl_auxprop_plug_t *p, void *v) noexcept {
            static_cast<std::vector<std::string> *>(v)->emplace_back(p && p->name ? p->name
                                                                                  : "(unnamed)");
        },
        &stores);
    velkor::canonuser_each(
        [](const char *n, void *v) noexcept {
            // Each side's start registers the built-in one again: show each name once.
            auto *list = static_cast<std::vector<std::string> *>(v);
            for (const std::string &x : *list)
                if (x == n) return;
            list->emplace_back(n);
        },
        &canonicalisers);

    std::vector<Secret> secrets;
    // Empty means that the stores were asked successfully. A text here is what stops user_mechs()
    // from running and the "can log in" lines from being printed.
    std::string secrets_error;
    if (user && server_rc == SASL_OK)
        secrets = ask_stores(user, realm, server_mechs, &secrets_error);
    if (user && server_rc != SASL_OK) secrets_error = "the server side did not start";
    UserMechs for_user;
    if (user && secrets_error.empty()) for_user = user_mechs(server_mechs, secrets);

    const char *impl = nullptr;
    int v = 0;
    sasl_version(&impl, &v);
    char version[32];
    // The version is packed as 8 bits, 8 bits and 16 bits: 0x0201001B prints as "2.1.27". The
    // longest result, "255.255.65535", fits the buffer easily.
    std::snprintf(version, sizeof version, "%u.%u.%u", static_cast<unsigned>(v) >> 24,
                  (static_cast<unsigned>(v) >> 16) & 0xffu, static_cast<unsigned>(v) & 0xffffu);

    // A library that opened counts as loaded only if at least one entry point was found in it;
    // every other case is "skipped", and file_why() gives the reason.
    auto file_state = [](const FileRecord &f) -> std::string {
        if (f.opened) return f.entry_points.empty() ? "skipped" : "loaded";
        return "skipped";
    };
    // The tests go from the furthest stage reached back to the earliest: opened, then open
    // attempted (library is set), then never tried, which is left to skip_reason(). A loaded file
    // may still show the loader's first message.
    auto file_why = [](const FileRecord &f) -> std::string {
        if (f.opened && f.entry_points.empty()) return "exports none of the plug-in entry points";
        if (f.opened) return f.messages.empty() ? "" : f.messages.front();
        if (!f.library.empty()) return "cannot be opened: " + f.open_error;
        return skip_reason(f);
    };

    // The JSON is written piece by piece, so each part must leave the commas right for the next
    // one. Strings go through json_text() or json_list(); the literals true and false are printed
    // without quotes.
    if (g_json) {
        std::printf("{\n  \"program\": %s,\n  \"implementation\": %s,\n  \"version\": %s,\n",
                    json_text("velkor-info").c_str(), json_text(impl ? impl : "").c_str(),
                    json_text(version).c_str());
        std::printf("  \"warnings\": %s,\n", json_list(g_warnings).c_str());
        std::printf("  \"server_init\": %s,\n  \"client_init\": %s,\n",
                    json_text(sasl_errstring(server_rc, nullptr, nullptr)).c_str(),
                    json_text(sasl_errstring(client_rc, nullptr, nullptr)).c_str());
        std::printf("  \"plugin_path\": %s,\n  \"plugin_dirs\": [", json_text(path).c_str());
        // The comma is printed before every element except the first, which leaves none after the
        // last. The other arrays here do the same.
        for (size_t i = 0; i < dirs.size(); ++i) {
            std::string problem;
            // The problem text comes from what watch_opendir() saw. It is empty for a directory
            // that was listed, and also for one the loader did not open.
            for (const auto &d : g_watch.dirs)
                if (d.first == dirs[i].first) problem = d.second;
            std::printf("%s\n    {\"dir\": %s, \"from\": %s, \"problem\": %s}", i ? "," : "",
                        json_text(dirs[i].first).c_str(), json_text(dirs[i].second).c_str(),
                        json_text(problem).c_str());
        }
        std::printf("\n  ],\n  \"config_file\": {\"path\": %s, \"read\": %s},\n",
                    json_text(conf).c_str(), conf_read ? "true" : "false");
        std::printf("  \"plugin_files\": [");
        for (size_t i = 0; i < g_watch.files.size(); ++i) {
            const FileRecord &f = g_watch.files[i];
            std::printf("%s\n    {\"file\": %s, \"state\": %s, \"why\": %s, \"entry_points\": %s}",
                        i ? "," : "", json_text(f.dir + "/" + f.name).c_str(),
                        json_text(file_state(f)).c_str(), json_text(file_why(f)).c_str(),
                        json_list(f.entry_points).c_str());
        }
        std::printf("\n  ],\n");
        for (int side = 0; side < 2; ++side) {
            const auto &list = side ? client_mechs : server_mechs;
            std::printf("  \"%s_mechanisms\": [", side ? "client" : "server");
            for (size_t i = 0; i < list.size(); ++i) {
                const Mech &m = list[i];
                // The last six %s are three pairs of key and value for the server side. For a
                // client mechanism they are all empty strings, so those keys are left out
                // altogether.
                std::printf(
                    "%s\n    {\"name\": %s, \"plugin\": %s, \"max_ssf\": %u, "
                    "\"security_flags\": %s, \"features\": %s%s%s%s%s%s%s}",
                    i ? "," : "", json_text(m.name).c_str(), json_text(m.plugin).c_str(), m.ssf,
                    json_list(security_flags(m.flags)).c_str(),
                    json_list(features(m.feats)).c_str(),
                    side ? "" : ", \"state\": ", side ? "" : json_text(m.state).c_str(),
                    side ? "" : ", \"offered\": ", side ? "" : (m.offered ? "true" : "false"),
                    side ? "" : ", \"why_not\": ", side ? "" : json_text(m.why_not).c_str());
            }
            // The trailing comma is right for both sides, since "property_stores" follows the
            // second array.
            std::printf("\n  ],\n");
        }
        std::printf("  \"property_stores\": %s,\n  \"canonicalisers\": %s,\n",
                    json_list(stores).c_str(), json_list(canonicalisers).c_str());
        // No comma here: the user object is optional and brings its own in front, and otherwise
        // the closing brace comes next.
        std::printf("  \"messages\": %s", json_list(g_watch.messages).c_str());
        if (user) {
            std::printf(",\n  \"user\": {\"name\": %s, \"error\": %s, \"secrets\": {",
                        json_text(user).c_str(), json_text(secrets_error).c_str());
            for (size_t i = 0; i < secrets.size(); ++i)
                std::printf("%s%s: %s", i ? ", " : "", json_text(secrets[i].property).c_str(),
                            secrets[i].present ? "true" : "false");
            std::printf(
                "}, \"usable_mechanisms\": %s, \"unusable_mechanisms\": %s, "
                "\"served_not_offered_mechanisms\": %s}",
                json_list(for_user.usable).c_str(), json_list(for_user.unusable).c_str(),
                json_list(for_user.not_offered).c_str());
        }
        std::printf("\n}\n");
    } else {
        // The text form omits the warnings and messages headings when there is nothing under them,
        // while the JSON form prints those keys with empty lists.
        if (!g_warnings.empty()) {
            std::printf("warnings:\n");
            for (const std::string &w : g_warnings)
                std::printf("  %s\n", tools::escaped(w).c_str());
        }
        std::printf("library: %s %s\n", impl ? impl : "", version);
        std::printf("server side: %s\nclient side: %s\n",
                    sasl_errstring(server_rc, nullptr, nullptr),
                    sasl_errstring(client_rc, nullptr, nullptr));
        // Names come from directories, files and stores: escaped, one line each.
        std::printf("plug-in path: %s\n", tools::escaped(path ? path : "").c_str());
        for (const auto &d : dirs) {
            std::string problem;
            for (const auto &w : g_watch.dirs)
                if (w.first == d.first && !w.second.empty())
                    problem = " -- cannot be listed: " + w.second;
            std::printf("  %s (from %s)%s\n", tools::escaped(d.first).c_str(), d.second.c_str(),
                        tools::escaped(problem).c_str());
        }
        std::printf("configuration file: %s (%s)\n", tools::escaped(conf).c_str(),
                    conf_read ? "read" : "not found; would be read");
        std::printf("plug-in files:\n");
        if (g_watch.files.empty()) std::printf("  (none)\n");
        for (const FileRecord &f : g_watch.files) {
            std::string why = file_why(f);
            std::printf("  %s: %s", tools::escaped(f.dir + "/" + f.name).c_str(),
                        file_state(f).c_str());
            // Only names that the loader asked for and found are listed, gathered from both the
            // server and the client pass.
            if (!f.entry_points.empty()) std::printf(" (%s)", joined(f.entry_points).c_str());
            std::printf("%s%s\n", why.empty() ? "" : " -- ", tools::escaped(why).c_str());
        }
        for (int side = 0; side < 2; ++side) {
            const auto &list = side ? client_mechs : server_mechs;
            std::printf("%s mechanisms:\n", side ? "client" : "server");
            if (list.empty()) std::printf("  (none)\n");
            for (const Mech &m : list) {
                std::printf("  %s (plug-in %s) max SSF %u; flags: %s; features: %s",
                            tools::escaped(m.name).c_str(), tools::escaped(m.plugin).c_str(), m.ssf,
                            joined(security_flags(m.flags)).c_str(),
                            joined(features(m.feats)).c_str());
                std::printf("%s%s", m.state.empty() ? "" : "; ", tools::escaped(m.state).c_str());
                // Offers are decided for server connections only, so the client list says nothing
                // about them.
                if (!side)
                    std::printf("; %s%s", m.offered ? "offered" : "not offered: ",
                                m.offered ? "" : tools::escaped(m.why_not).c_str());
                std::printf("\n");
            }
        }
        std::printf("property stores: %s\n", tools::escaped(joined(stores)).c_str());
        std::printf("canonicalisers: %s\n", tools::escaped(joined(canonicalisers)).c_str());
        if (!g_watch.messages.empty()) {
            std::printf("messages:\n");
            for (const std::string &m : g_watch.messages)
                std::printf("  %s\n", tools::escaped(m).c_str());
        }
        if (user) {
            std::printf("user %s:\n", tools::escaped(user).c_str());
            if (!secrets_error.empty())
                std::printf("  %s\n", tools::escaped(secrets_error).c_str());
            for (const Secret &s : secrets)
                std::printf("  %s: %s\n", tools::escaped(s.property).c_str(),
                            s.present ? "present" : "absent");
            if (secrets_error.empty()) {
                std::printf("  can log in with: %s\n", joined(for_user.usable).c_str());
                // The explanation in brackets is added only when the user has a hash and no
                // plaintext, which is the case where a mechanism outside the password-in-the-clear
                // group lacks what it needs.
                if (!for_user.unusable.empty())
                    std::printf("  cannot log in with: %s%s\n", joined(for_user.unusable).c_str(),
                                has_secret(secrets, VELKOR_PASSWORD_HASH_PROPERTY) &&
                                        !has_secret(secrets, VELKOR_PASSWORD_PROPERTY)
                                    ? " (they need the plaintext password or a secret of their "
                                      "own; the user has only a password hash)"
                                    : "");
                if (!for_user.not_offered.empty())
                    std::printf("  not offered, though the secrets would serve: %s\n",
                                joined(for_user.not_offered).c_str());
            }
        }
    }

    // The hooks are taken out before sasl_done(), so that the shutdown runs on the default
    // platform and adds nothing to g_watch.
    g_loader_platform = kDefaultLoaderPlatform;
    sasl_done();
    // The status depends on the two starts alone. A failed question to the stores, or a user with
    // no usable mechanism, is reported in the output but still ends with 0.
    return server_rc == SASL_OK && client_rc == SASL_OK ? 0 : 1;
}
