// SPDX-License-Identifier: MIT
// velkor-auth check -- whole exchanges in one process: a server side set up
// as the application would be (its configuration file, stores, verifiers)
// against a client side, for each mechanism, then sasl_checkpass.  Each
// result names the canonical user and realm, which store or verifier gave
// the answer (found by running the exchange again with one at a time), the
// result code, the detail text and what the library logged on the way.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "internal/callbacks.h"
#include "internal/conn.h"
#include "internal/registries.h"
#include "internal/stores.h"
#include "internal/verifiers.h"
#include "utils/escape.h"
#include "utils/json_out.h"
#include "utils/tool_common.h"
#include "velkor_auth.h"

namespace vauth {
namespace {

// Mechanisms a password cannot drive, left out unless named with -m.
struct NoPassword {
    const char *mech;
    const char *why;
};
const NoPassword kNoPassword[] = {
    {"EXTERNAL", "needs an identity from an outer layer"},
    {"ANONYMOUS", "takes no password"},
    {"GSSAPI", "uses Kerberos credentials, not a password"},
    {"GS2-KRB5", "uses Kerberos credentials, not a password"},
    {"OAUTHBEARER", "needs a bearer token (name it with -m to give a token as the password)"},
    {"XOAUTH2", "needs a bearer token (name it with -m to give a token as the password)"},
};

const char *no_password_reason(const std::string &mech) {
    for (const NoPassword &n : kNoPassword)
        if (strcasecmp(n.mech, mech.c_str()) == 0) return n.why;
    return nullptr;
}

// What the client hands its mechanisms.
struct Identity {
    Names names;
    const char *password = nullptr;
    unsigned passlen = 0;
    velkor::SecretBlock secret{tools::heap()};  // sasl_secret_t for SASL_CB_PASS
};

int get_secret(sasl_conn_t *, void *context, int id, sasl_secret_t **psecret) noexcept {
    auto *who = static_cast<Identity *>(context);
    if (id != SASL_CB_PASS || !psecret) return SASL_BADPARAM;
    *psecret = reinterpret_cast<sasl_secret_t *>(who->secret.data());
    return SASL_OK;
}

// One store or verifier the exchange is run against alone; empty fields
// leave the application's own setting.
struct Restriction {
    std::string label;  // what the report calls it
    bool set = false;
    std::string pwcheck_method, auxprop_plugin;
};

int restricted_getopt(void *context, const char *, const char *option, const char **result,
                      unsigned *len) noexcept {
    auto *r = static_cast<const Restriction *>(context);
    if (!r || !r->set || !option) return SASL_FAIL;
    const std::string *value = nullptr;
    if (std::strcmp(option, "pwcheck_method") == 0) value = &r->pwcheck_method;
    if (std::strcmp(option, "auxprop_plugin") == 0) value = &r->auxprop_plugin;
    if (!value) return SASL_FAIL;
    *result = value->c_str();
    if (len) *len = static_cast<unsigned>(value->size());
    return SASL_OK;
}

struct Options {
    const char *app = "sample";
    const char *service = "velkor-auth";
    const char *realm = nullptr;
    const char *password_file = nullptr;
    std::vector<std::string> mechs;
    bool json = false, verbose = false;
};

struct Outcome {
    std::string mech;
    bool ran = false, accepted = false;
    std::string skipped;  // why it was not run
    int code = SASL_OK;
    std::string detail, user, realm, answered_by, side;
    std::vector<LogLines::Line> log;
};

std::string host_name() {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) return "localhost";
    return host;
}

std::string text_of(const char *p) { return p ? p : ""; }

class Checker {
  public:
    Checker(const Options &o, Identity &who, LogLines &log)
        : opt_(o), who_(who), log_(log), host_(host_name()) {}

    // One whole exchange of mech under the restriction; fills *out.
    void exchange(const std::string &mech, const Restriction &limit, Outcome *out) {
        sasl_callback_t server_cbs[] = {
            {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&restricted_getopt),
             const_cast<Restriction *>(&limit)},
            {SASL_CB_LIST_END, nullptr, nullptr}};
        sasl_callback_t client_cbs[] = {
            {SASL_CB_AUTHNAME, reinterpret_cast<sasl_callback_ft>(&Names::callback), &who_.names},
            {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&Names::callback), &who_.names},
            {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&get_secret), &who_},
            {SASL_CB_LIST_END, nullptr, nullptr}};
        const size_t log_from = log_.lines.size();
        sasl_conn_t *server = nullptr, *client = nullptr;
        int rs = sasl_server_new(opt_.service, host_.c_str(), opt_.realm, "127.0.0.1;1",
                                 "127.0.0.1;2", server_cbs, 0, &server);
        int rc = rs == SASL_OK ? sasl_client_new(opt_.service, host_.c_str(), "127.0.0.1;2",
                                                 "127.0.0.1;1", client_cbs, 0, &client)
                               : rs;
        out->mech = mech;
        out->ran = true;
        if (rs != SASL_OK || rc != SASL_OK) {
            out->code = rs != SASL_OK ? rs : rc;
            out->side = rs != SASL_OK ? "server" : "client";
            out->detail = std::string("cannot create the connection: ") +
                          sasl_errstring(out->code, nullptr, nullptr);
            sasl_dispose(&server);
            sasl_dispose(&client);
            return;
        }
        const char *cout = nullptr, *sout = nullptr, *chosen = nullptr;
        unsigned coutlen = 0, soutlen = 0;
        rc = sasl_client_start(client, mech.c_str(), nullptr, &cout, &coutlen, &chosen);
        rs = SASL_CONTINUE;
        if (rc == SASL_OK || rc == SASL_CONTINUE) {
            rs = sasl_server_start(server, mech.c_str(), cout, coutlen, &sout, &soutlen);
            while (rs == SASL_CONTINUE) {
                rc = sasl_client_step(client, sout, soutlen, nullptr, &cout, &coutlen);
                if (rc != SASL_OK && rc != SASL_CONTINUE) break;
                rs = sasl_server_step(server, cout, coutlen, &sout, &soutlen);
            }
            // Data with the outcome (a server signature) is the client's to check.
            if (rs == SASL_OK && rc == SASL_CONTINUE)
                rc = sasl_client_step(client, sout, soutlen, nullptr, &cout, &coutlen);
        }
        if (rc == SASL_INTERACT) {
            out->side = "client";
            out->code = rc;
            out->detail = "the client mechanism asks for something this program cannot answer";
        } else if (rc < 0) {
            out->side = "client";
            out->code = rc;
            out->detail = sasl_errdetail(client);
        } else if (rs != SASL_OK) {
            out->side = "server";
            out->code = rs;
            out->detail = sasl_errdetail(server);
        } else {
            out->code = rc == SASL_OK ? SASL_OK : rc;
            out->accepted = rc == SASL_OK;
            if (!out->accepted) {
                out->side = "client";
                out->detail = "the server accepted before the client's exchange was complete";
            }
        }
        const void *user = nullptr;
        if (sasl_getprop(server, SASL_USERNAME, &user) == SASL_OK && user)
            out->user = static_cast<const char *>(user);
        out->realm = text_of(velkor::user_realm(server));
        out->log.assign(log_.lines.begin() + static_cast<long>(log_from), log_.lines.end());
        sasl_dispose(&client);
        sasl_dispose(&server);
    }

    // sasl_checkpass on a fresh server connection under the restriction.
    void checkpass(const Restriction &limit, Outcome *out) {
        sasl_callback_t server_cbs[] = {
            {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&restricted_getopt),
             const_cast<Restriction *>(&limit)},
            {SASL_CB_LIST_END, nullptr, nullptr}};
        const size_t log_from = log_.lines.size();
        sasl_conn_t *server = nullptr;
        out->mech = "sasl_checkpass";
        out->ran = true;
        out->side = "server";
        int r = sasl_server_new(opt_.service, host_.c_str(), opt_.realm, nullptr, nullptr,
                                server_cbs, 0, &server);
        if (r == SASL_OK) {
            r = sasl_checkpass(server, who_.names.authid.c_str(),
                               static_cast<unsigned>(who_.names.authid.size()), who_.password,
                               who_.passlen);
            out->detail = r == SASL_OK ? "" : sasl_errdetail(server);
            const void *user = nullptr;
            if (sasl_getprop(server, SASL_USERNAME, &user) == SASL_OK && user)
                out->user = static_cast<const char *>(user);
            out->realm = text_of(velkor::user_realm(server));
        } else {
            out->detail =
                std::string("cannot create the connection: ") + sasl_errstring(r, nullptr, nullptr);
        }
        out->code = r;
        out->accepted = r == SASL_OK;
        out->log.assign(log_.lines.begin() + static_cast<long>(log_from), log_.lines.end());
        sasl_dispose(&server);
    }

    // The stores and verifiers to try one at a time, in the order the
    // application's settings name them.
    std::vector<Restriction> candidates() {
        sasl_conn_t *probe = nullptr;
        std::string method = "auxprop", stores;
        bool stores_named = false;
        if (sasl_server_new(opt_.service, host_.c_str(), opt_.realm, nullptr, nullptr, nullptr, 0,
                            &probe) == SASL_OK) {
            method = text_of(velkor::conn_option(probe, "pwcheck_method", "auxprop"));
            const char *s = velkor::conn_option(probe, "auxprop_plugin");
            stores_named = s != nullptr;
            stores = text_of(s);
        }
        sasl_dispose(&probe);
        std::vector<std::string> store_names;
        if (stores_named) {
            store_names = words(stores);
        } else {
            velkor::auxprop_each(
                [](const sasl_auxprop_plug_t *p, void *v) noexcept {
                    if (p && p->name)
                        static_cast<std::vector<std::string> *>(v)->push_back(p->name);
                },
                &store_names);
        }
        std::vector<Restriction> out;
        for (const std::string &w : words(method)) {
            if (_sasl_verifier_matches(w.c_str(), "auxprop")) {
                for (const std::string &s : store_names)
                    out.push_back({"store " + s, true, "auxprop", s});
            } else {
                // A verifier on its own: no store behind it.
                out.push_back({"verifier " + w, true, w, ""});
            }
        }
        return out;
    }

    // Which single store or verifier accepts what the whole set accepted.
    template <typename Run>
    std::string who_answered(Run run) {
        for (const Restriction &r : candidates()) {
            Outcome alone;
            run(r, &alone);
            if (alone.accepted) return r.label;
        }
        return "the stores and verifiers together (none alone)";
    }

  private:
    static std::vector<std::string> words(const std::string &s) {
        std::vector<std::string> out;
        size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
            size_t j = i;
            while (j < s.size() && !isspace(static_cast<unsigned char>(s[j]))) ++j;
            if (j > i) out.push_back(s.substr(i, j - i));
            i = j;
        }
        return out;
    }

    const Options &opt_;
    Identity &who_;
    LogLines &log_;
    std::string host_;
};

void usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: velkor-auth check [-a APP] [-s SERVICE] [-r REALM] [-z AUTHZID] "
                 "[-m MECH]... [-p FILE] [-v] [--json] USER\n"
                 "\t-a APP\tapplication whose configuration is used (default sample)\n"
                 "\t-s SERVICE\tservice name of the connections (default velkor-auth)\n"
                 "\t-r REALM\tuser realm of the server connection (default: none given)\n"
                 "\t-z AUTHZID\tauthorisation identity to ask for (default: none)\n"
                 "\t-m MECH\tcheck this mechanism (repeatable; default: every one offered)\n"
                 "\t-p FILE\tread the password from FILE (\"-\": standard input)\n"
                 "\t-v\talso show the library's debug messages\n"
                 "\t--json\tprint one JSON object\n");
}

void print_text(const Outcome &o, bool verbose, const std::string &host) {
    if (!o.ran) {
        std::printf("%s: skipped -- %s\n", tools::escaped(o.mech).c_str(), o.skipped.c_str());
        return;
    }
    std::printf("%s: %s\n", tools::escaped(o.mech).c_str(), o.accepted ? "accepted" : "refused");
    if (!o.user.empty()) std::printf("  user: %s\n", tools::escaped(o.user).c_str());
    if (o.realm.empty())
        std::printf("  realm: none given (the stores take the server name, %s)\n",
                    tools::escaped(host).c_str());
    else
        std::printf("  realm: %s\n", tools::escaped(o.realm).c_str());
    if (!o.answered_by.empty()) std::printf("  answered by: %s\n", o.answered_by.c_str());
    std::printf("  result: %s (%d)%s%s\n", sasl_errstring(o.code, nullptr, nullptr), o.code,
                o.side.empty() ? "" : ", from the ", o.side.c_str());
    if (!o.detail.empty()) std::printf("  detail: %s\n", tools::escaped(o.detail).c_str());
    for (const LogLines::Line &l : o.log)
        if (verbose || l.level <= SASL_LOG_NOTE)
            std::printf("  log (%s): %s\n", level_name(l.level), tools::escaped(l.text).c_str());
}

std::string json_outcome(const Outcome &o, bool verbose) {
    using json_out::text;
    std::string s = "{\"mechanism\": " + text(o.mech);
    if (!o.ran) return s + ", \"result\": \"skipped\", \"why\": " + text(o.skipped) + "}";
    s += ", \"result\": " + text(o.accepted ? "accepted" : "refused");
    s += ", \"code\": " + std::to_string(o.code);
    s += ", \"code_text\": " + text(sasl_errstring(o.code, nullptr, nullptr));
    s += ", \"side\": " + text(o.side) + ", \"user\": " + text(o.user);
    s += ", \"realm\": " + text(o.realm) + ", \"answered_by\": " + text(o.answered_by);
    s += ", \"detail\": " + text(o.detail) + ", \"log\": [";
    bool first = true;
    for (const LogLines::Line &l : o.log) {
        if (!verbose && l.level > SASL_LOG_NOTE) continue;
        s += std::string(first ? "" : ", ") + "{\"level\": " + text(level_name(l.level)) +
             ", \"text\": " + text(l.text) + "}";
        first = false;
    }
    return s + "]}";
}

}  // namespace

int check_main(int argc, char **argv) {
    Options opt;
    Identity who;
    static const option kLong[] = {{"json", no_argument, nullptr, 'j'}, {nullptr, 0, nullptr, 0}};
    int c;
    optind = 1;
    while ((c = getopt_long(argc, argv, "a:s:r:z:m:p:vj", kLong, nullptr)) != -1) {
        switch (c) {
            case 'a': opt.app = optarg; break;
            case 's': opt.service = optarg; break;
            case 'r': opt.realm = optarg; break;
            case 'z': who.names.authzid = optarg; break;
            case 'm': opt.mechs.emplace_back(optarg); break;
            case 'p': opt.password_file = optarg; break;
            case 'v': opt.verbose = true; break;
            case 'j': opt.json = true; break;
            default: usage(stderr); return 2;
        }
    }
    if (optind + 1 != argc) {
        usage(stderr);
        return 2;
    }
    if (std::strchr(opt.app, '/')) {
        std::fprintf(stderr, "%s: the application name must not contain /\n", kProgram);
        return 2;
    }
    who.names.authid = argv[optind];

    unsigned passlen = 0;
    velkor::SecretBlock password(tools::heap());
    read_secret(opt.password_file, "Password: ", &password, &passlen);
    who.password = tools::text(password) ? tools::text(password) : "";
    who.passlen = passlen;
    // The client's copy as one sasl_secret_t block: length, bytes, NUL.
    if (!who.secret.allocate(sizeof(sasl_secret_t) + passlen)) {
        std::fprintf(stderr, "%s: out of memory\n", kProgram);
        return 1;
    }
    auto *secret = reinterpret_cast<sasl_secret_t *>(who.secret.data());
    secret->len = passlen;
    std::memcpy(secret->data, who.password, passlen);
    secret->data[passlen] = '\0';

    LogLines log;
    sasl_callback_t global_cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    int r = sasl_server_init(global_cbs, opt.app);
    if (r != SASL_OK) {
        std::fprintf(stderr, "%s: the server side did not start: %s\n", kProgram,
                     sasl_errstring(r, nullptr, nullptr));
        for (const LogLines::Line &l : log.lines)
            std::fprintf(stderr, "  log (%s): %s\n", level_name(l.level), l.text.c_str());
        return 1;
    }
    r = sasl_client_init(global_cbs);
    if (r != SASL_OK) {
        std::fprintf(stderr, "%s: the client side did not start: %s\n", kProgram,
                     sasl_errstring(r, nullptr, nullptr));
        sasl_done();
        return 1;
    }
    // What the start-up logged (configuration mistakes among it) comes first.
    std::vector<LogLines::Line> startup = log.lines;
    Checker checker(opt, who, log);

    // The mechanisms: those named, else what a server connection offers.
    std::vector<Outcome> outcomes;
    std::vector<std::string> mechs = opt.mechs;
    const bool named = !mechs.empty();
    if (!named) {
        sasl_conn_t *probe = nullptr;
        const char *list = nullptr;
        std::string host = host_name();
        if (sasl_server_new(opt.service, host.c_str(), opt.realm, "127.0.0.1;1", "127.0.0.1;2",
                            nullptr, 0, &probe) == SASL_OK &&
            sasl_listmech(probe, nullptr, "", " ", "", &list, nullptr, nullptr) == SASL_OK &&
            list) {
            std::string all = list;
            size_t i = 0;
            while (i < all.size()) {
                size_t j = all.find(' ', i);
                if (j == std::string::npos) j = all.size();
                if (j > i) mechs.push_back(all.substr(i, j - i));
                i = j + 1;
            }
        }
        sasl_dispose(&probe);
    }
    for (const std::string &m : mechs) {
        Outcome o;
        o.mech = m;
        const char *why = named ? nullptr : no_password_reason(m);
        if (why) {
            o.skipped = why;
        } else {
            checker.exchange(m, Restriction{}, &o);
            if (o.accepted)
                o.answered_by = checker.who_answered(
                    [&](const Restriction &x, Outcome *alone) { checker.exchange(m, x, alone); });
        }
        outcomes.push_back(std::move(o));
    }
    Outcome plain;
    checker.checkpass(Restriction{}, &plain);
    if (plain.accepted)
        plain.answered_by = checker.who_answered(
            [&](const Restriction &x, Outcome *alone) { checker.checkpass(x, alone); });

    bool all_ok = plain.accepted;
    bool any_ran = false;
    for (const Outcome &o : outcomes) {
        if (o.ran) any_ran = true;
        if (o.ran && !o.accepted) all_ok = false;
    }
    if (named && !any_ran) all_ok = false;

    if (opt.json) {
        using json_out::text;
        std::printf("{\"application\": %s, \"user\": %s, \"startup_log\": [", text(opt.app).c_str(),
                    text(who.names.authid).c_str());
        for (size_t i = 0; i < startup.size(); ++i)
            std::printf("%s{\"level\": %s, \"text\": %s}", i ? ", " : "",
                        text(level_name(startup[i].level)).c_str(), text(startup[i].text).c_str());
        std::printf("],\n \"mechanisms\": [");
        for (size_t i = 0; i < outcomes.size(); ++i)
            std::printf("%s\n  %s", i ? "," : "", json_outcome(outcomes[i], opt.verbose).c_str());
        std::printf("],\n \"checkpass\": %s,\n \"ok\": %s}\n",
                    json_outcome(plain, opt.verbose).c_str(), all_ok ? "true" : "false");
    } else {
        for (const LogLines::Line &l : startup)
            std::printf("start-up (%s): %s\n", level_name(l.level), tools::escaped(l.text).c_str());
        if (outcomes.empty())
            std::printf("no mechanism is offered to check (see velkor-info -a %s)\n", opt.app);
        for (const Outcome &o : outcomes) print_text(o, opt.verbose, host_name());
        print_text(plain, opt.verbose, host_name());
    }
    sasl_done();
    return all_ok ? 0 : 1;
}

}  // namespace vauth
