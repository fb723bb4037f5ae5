/* SPDX-License-Identifier: MIT */
// ship_harness.h -- in-process exchanges with the shipped plug-ins: a plug-in
// directory of symlinks into the build's plugins/, a user database in a
// temporary directory reached through "sasldb_path", server and client
// connections made through the public calls, and a driver that runs an
// exchange to its end, answering interaction records when asked.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/client.h"
#include "internal/server.h"
#include "sasldb/sasldb.h"
#include "support/support.h"

namespace ship {

using velkor_test::LogCapture;
using velkor_test::TempDir;

// Sets up and drives SASL exchanges between a server and a client connection in one process, so a
// test can inspect both sides. SetUp prepares the plug-in directory and the server callbacks; a
// test then fills in options and answers, calls open or try_open, and runs exchange. The library
// calls back into the fixture through a context pointer to it, so options are looked up live,
// while client answers come from the copy callbacks_for last took. Messages, prompt ids and
// counters pile up in fields over the whole test and are not cleared by a new connection. TearDown
// ends the library before restoring the environment.
inline std::string built_plugin(const std::string &name) {
    return std::string(VELKOR_PLUGIN_DIR) + "/lib" + name + ".so";
}

// Answers for the client: identities and password by callback id.
struct Answers {
    std::string authzid, authid, password;
    // When false, the simple callback refuses the authorization identity with SASL_FAIL. Answers
    // given through interaction records do not look at this flag and hand out authzid as it is.
    bool has_authzid = true;
};

class ShipTest : public ::testing::Test {
  protected:
    // Plug-ins linked into the directory (names without lib/.so).
    virtual std::vector<std::string> plugins() const {
        // SetUp calls this once the derived object is complete, so an override in a derived
        // fixture decides what gets linked.
        return {"sasldb", "plain", "login", "anonymous", "crammd5"};
    }

    void SetUp() override {
        const char *old = getenv("SASL_PATH");
        had_path_ = old != nullptr;
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // returned.
        if (old) old_path_ = old;
        plugdir_ = dir_.file("plugins");
        ASSERT_EQ(mkdir(plugdir_.c_str(), 0700), 0);
        for (const auto &p : plugins()) {
            std::string link = plugdir_ + "/lib" + p + ".so";
            // A symlink can be made even if its target does not exist, so success here does not
            // prove that the plug-in was built.
            ASSERT_EQ(symlink(built_plugin(p).c_str(), link.c_str()), 0) << p;
        }
        setenv("SASL_PATH", plugdir_.c_str(), 1);
        // Only the path is chosen here. Tests may add or change entries in options later, since
        // getopt looks them up on each request.
        options["sasldb_path"] = dir_.file("sasl.db");

        // The library stores procedures under one generic type, so the cast is needed; the real
        // signature must match what this callback id calls for. Passing this as context is how the
        // static function finds the fixture again.
        server_cbs_[0] = {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&ShipTest::getopt),
                          this};
        server_cbs_[1] = log.record();
        server_cbs_[2] = {SASL_CB_LIST_END, nullptr, nullptr};
    }

    void TearDown() override {
        // Runs while the plug-in directory, the options and SASL_PATH are still in place, so
        // nothing the library does on shutdown finds them gone.
        close_all();
        if (had_path_)
            setenv("SASL_PATH", old_path_.c_str(), 1);
        else
            unsetenv("SASL_PATH");
    }

    // Dispose of both connections and end the library.
    void close_all() {
        // Connections go before the library that made them. Either may still be null here, for
        // instance when try_open stopped early.
        sasl_dispose(&server);
        sasl_dispose(&client);
        // Repeats sasl_done while either side still has its cleanup hook, which covers tests that
        // initialised a side more than once. The limit of five keeps a hook that never clears from
        // hanging the test run.
        for (int i = 0; i < 5 && (g_lib.server_cleanup_hook || g_lib.client_cleanup_hook); ++i)
            sasl_done();
        sasl_done();
    }

    // open() without assertions: the first failing result, or SASL_OK.
    int try_open(const sasl_callback_t *client_cbs) {
        // Each step runs only if the one before it succeeded, so a failure leaves later
        // connections unmade; close_all copes with that state. Start with both connections closed,
        // since the handles are written without disposing of earlier ones.
        int r = sasl_server_init(server_cbs_, "shiptest");
        if (r == SASL_OK)
            r = sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0,
                                &server);
        if (r == SASL_OK) r = sasl_client_init(nullptr);
        if (r == SASL_OK)
            r = sasl_client_new("imap", "host.example", nullptr, nullptr, client_cbs, 0, &client);
        return r;
    }

    // The server side's global callbacks: the option and the log callback.
    const sasl_callback_t &option_callback() const { return server_cbs_[0]; }
    const sasl_callback_t &log_callback() const { return server_cbs_[1]; }

    // A fresh server connection (the old one is disposed).
    void new_server(const char *user_realm = nullptr) {
        // On the first call from open the handle is still null, so this relies on sasl_dispose
        // accepting a null connection. Security properties set on the old connection have to be
        // set again.
        sasl_dispose(&server);
        ASSERT_EQ(sasl_server_new("imap", "host.example", user_realm, nullptr, nullptr, nullptr, 0,
                                  &server),
                  SASL_OK);
    }

    // Initialise both sides and make one connection of each.
    void open(const char *user_realm = nullptr) {
        // Each side must be initialised before a connection is made on it. An ASSERT that fails in
        // a helper ends only that helper, so a test that must stop there has to check
        // HasFatalFailure.
        ASSERT_EQ(sasl_server_init(server_cbs_, "shiptest"), SASL_OK);
        new_server(user_realm);
        ASSERT_EQ(sasl_client_init(nullptr), SASL_OK);
        // The answers are copied at this point. Changing the answers field afterwards has no
        // effect until callbacks_for is called again.
        new_client(callbacks_for(answers));
    }

    // The list must stay valid as long as the connection may use it; the one from callbacks_for
    // lives in the fixture and does.
    void new_client(const sasl_callback_t *cbs) {
        sasl_dispose(&client);
        ASSERT_EQ(sasl_client_new("imap", "host.example", nullptr, nullptr, cbs, 0, &client),
                  SASL_OK);
    }

    void security(unsigned flags) {
        // Zero initialisation leaves min_ssf at 0 and the property lists null, so no security
        // layer is demanded. Both connections must be open, and both get the same limits and
        // flags.
        sasl_security_properties_t p{};
        p.max_ssf = 256;
        p.maxbufsize = 4096;
        p.security_flags = flags;
        ASSERT_EQ(sasl_setprop(server, SASL_SEC_PROPS, &p), SASL_OK);
        ASSERT_EQ(sasl_setprop(client, SASL_SEC_PROPS, &p), SASL_OK);
    }

    const sasl_utils_t *server_utils() { return server_conn(server)->sparams()->utils; }

    // One record in the test database, written through the database layer.
    void put(const std::string &user, const std::string &realm, const std::string &prop,
             const std::string &value) {
        // The value goes in with its length and may hold NUL bytes, whereas user, realm and
        // property end at their first NUL.
        ASSERT_EQ(_sasldb_putdata(server_utils(), server, user.c_str(), realm.c_str(), prop.c_str(),
                                  value.data(), value.size()),
                  SASL_OK);
    }
    // The stored value, or "<none>" when the record is missing.
    std::string get(const std::string &user, const std::string &realm, const std::string &prop) {
        // The separate "<unchecked>" result lets a test tell a failed database check from a failed
        // read.
        if (_sasl_check_db(server_utils(), server) != SASL_OK) return "<unchecked>";
        std::string buf(8192, '\0');
        size_t len = 0;
        int r = _sasldb_getdata(server_utils(), server, user.c_str(), realm.c_str(), prop.c_str(),
                                buf.data(), buf.size(), &len);
        if (r != SASL_OK) return "<none>";
        return buf.substr(0, len);
    }

    // Callback list that answers from `a`; ids listed without a procedure make
    // the mechanism ask through interaction records instead.
    const sasl_callback_t *callbacks_for(const Answers &a, bool interact = false) {
        // Both the procedures and fill answer from this copy. The returned array is the same
        // member each time, so a second call also changes the list behind a pointer handed out
        // earlier.
        cb_answers_ = a;
        if (interact) {
            client_cbs_[0] = {SASL_CB_USER, nullptr, nullptr};
            client_cbs_[1] = {SASL_CB_AUTHNAME, nullptr, nullptr};
            client_cbs_[2] = {SASL_CB_PASS, nullptr, nullptr};
        } else {
            client_cbs_[0] = {SASL_CB_USER, reinterpret_cast<sasl_callback_ft>(&ShipTest::simple),
                              this};
            client_cbs_[1] = {SASL_CB_AUTHNAME,
                              reinterpret_cast<sasl_callback_ft>(&ShipTest::simple), this};
            client_cbs_[2] = {SASL_CB_PASS, reinterpret_cast<sasl_callback_ft>(&ShipTest::secret),
                              this};
        }
        client_cbs_[3] = {SASL_CB_LIST_END, nullptr, nullptr};
        return client_cbs_;
    }

    // Answer every record in a prompt array from cb_answers_.
    void fill(sasl_interact_t *prompts) {
        // Counts prompt arrays, not records: one array asking for three items adds one here and
        // three ids to asked.
        ++interactions;
        for (sasl_interact_t *p = prompts; p->id != SASL_CB_LIST_END; ++p) {
            const std::string *s = nullptr;
            if (p->id == SASL_CB_USER) s = &cb_answers_.authzid;
            if (p->id == SASL_CB_AUTHNAME) s = &cb_answers_.authid;
            if (p->id == SASL_CB_PASS) s = &cb_answers_.password;
            asked.push_back(p->id);
            if (s) {
                // The result points into cb_answers_, so that copy must not change before the
                // client call is repeated. The length leaves out the terminating NUL: "alice"
                // gives 5.
                p->result = s->c_str();
                p->len = static_cast<unsigned>(s->size());
            } else {
                // Other ids get the default the library offered, or a null result of length 0 if
                // there is none.
                p->result = p->defresult;
                p->len = p->defresult ? static_cast<unsigned>(std::strlen(p->defresult)) : 0;
            }
        }
    }

    // Run a whole exchange for `mech`; returns the server's final result
    // (client failures are returned as they are).  Client messages are kept.
    int exchange(const char *mech) {
        sasl_interact_t *prompts = nullptr;
        const char *out = nullptr;
        unsigned outlen = 0;
        const char *chosen = nullptr;
        int cr;
        // SASL_INTERACT means the same call must be made again with the same prompts pointer,
        // through which the library finds the results filled in meanwhile.
        while ((cr = sasl_client_start(client, mech, &prompts, &out, &outlen, &chosen)) ==
               SASL_INTERACT)
            fill(prompts);
        client_result = cr;
        if (cr != SASL_OK && cr != SASL_CONTINUE) return cr;
        // Without an initial response nothing is stored, while a null message in the loop below is
        // stored as an empty string. The index of a later client message therefore depends on
        // whether the mechanism sends first.
        if (out) client_messages.emplace_back(out, outlen);
        const char *sout = nullptr;
        unsigned soutlen = 0;
        int sr = sasl_server_start(server, chosen, out, outlen, &sout, &soutlen);
        // Server data is recorded only while the server wants to go on; data that comes with its
        // final SASL_OK is neither stored nor passed to the client.
        while (sr == SASL_CONTINUE) {
            server_messages.emplace_back(sout ? std::string(sout, soutlen) : std::string());
            // Each new step starts without prompts, so records from an earlier step are not taken
            // as answers to this one.
            prompts = nullptr;
            while ((cr = sasl_client_step(client, sout, soutlen, &prompts, &out, &outlen)) ==
                   SASL_INTERACT)
                fill(prompts);
            client_result = cr;
            // Leaves the server in the middle of its exchange; a new attempt should begin with new
            // connections.
            if (cr != SASL_OK && cr != SASL_CONTINUE) return cr;
            client_messages.emplace_back(out ? std::string(out, outlen) : std::string());
            sr = sasl_server_step(server, out, outlen, &sout, &soutlen);
        }
        // This is the server's view only. The client's last code is in client_result, so a test
        // that cares about both must check both.
        return sr;
    }

    // What drive() saw: both sides' last results and what the server's
    // completing call handed out (null when it handed out nothing).
    struct Driven {
        int server = SASL_FAIL;
        int client = SASL_FAIL;
        const char *final_out = nullptr;
        unsigned final_len = 0;
    };
    // A whole exchange for `mech` on fresh connections made with `flags`,
    // driven as an application drives it: one set of output variables for
    // every call of each side.  Data the completing server call hands out
    // goes to the client's last step.
    Driven drive(const char *mech, unsigned flags) {
        Driven d;
        sasl_dispose(&server);
        sasl_dispose(&client);
        if (sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, flags,
                            &server) != SASL_OK ||
            sasl_client_new("imap", "host.example", nullptr, nullptr, callbacks_for(answers), flags,
                            &client) != SASL_OK)
            return d;
        const char *cout = nullptr, *sout = nullptr, *chosen = nullptr;
        unsigned coutlen = 0, soutlen = 0;
        d.client = sasl_client_start(client, mech, nullptr, &cout, &coutlen, &chosen);
        if (d.client != SASL_OK && d.client != SASL_CONTINUE) return d;
        d.server = sasl_server_start(server, chosen, cout, coutlen, &sout, &soutlen);
        for (int steps = 0; d.server == SASL_CONTINUE && steps < 16; ++steps) {
            d.client = sasl_client_step(client, sout, soutlen, nullptr, &cout, &coutlen);
            if (d.client != SASL_OK && d.client != SASL_CONTINUE) return d;
            d.server = sasl_server_step(server, cout, coutlen, &sout, &soutlen);
        }
        if (d.server != SASL_OK) return d;
        d.final_out = sout;
        d.final_len = soutlen;
        if (sout) d.client = sasl_client_step(client, sout, soutlen, nullptr, &cout, &coutlen);
        return d;
    }

    // drive() without and with SASL_SERVER_SEND_LAST: both sides complete
    // as `user`, and the completing server call hands out nothing without
    // the flag.  With it, `with_flag` says what it hands out: nothing (""),
    // data beginning so (SCRAM's "v="), or anything (nullopt).
    void expect_clean_completion(const char *mech, const std::string &user,
                                 const std::optional<std::string> &with_flag) {
        for (unsigned flags : {0u, unsigned{SASL_SERVER_SEND_LAST}}) {
            SCOPED_TRACE(std::string(mech) + (flags ? " with" : " without") + " SEND_LAST");
            Driven d = drive(mech, flags);
            ASSERT_EQ(d.server, SASL_OK) << detail(server);
            EXPECT_EQ(d.client, SASL_OK) << detail(client);
            EXPECT_EQ(username(server), user);
            if (flags && !with_flag) continue;
            const std::string expected = flags ? *with_flag : "";
            if (expected.empty()) {
                EXPECT_EQ(d.final_out, nullptr);
                EXPECT_EQ(d.final_len, 0u);
            } else {
                ASSERT_NE(d.final_out, nullptr);
                EXPECT_EQ(std::string(d.final_out, d.final_len).substr(0, expected.size()),
                          expected);
            }
        }
    }

    std::string username(sasl_conn_t *conn) {
        const void *v = nullptr;
        if (sasl_getprop(conn, SASL_USERNAME, &v) != SASL_OK || !v) return "<none>";
        return static_cast<const char *>(v);
    }
    std::string authname(sasl_conn_t *conn) {
        const void *v = nullptr;
        if (sasl_getprop(conn, SASL_AUTHUSER, &v) != SASL_OK || !v) return "<none>";
        return static_cast<const char *>(v);
    }
    std::string detail(sasl_conn_t *conn) {
        const void *v = nullptr;
        // The return code is ignored because v stays null on failure, which gives an empty string.
        sasl_getprop(conn, SASL_PLUGERR, &v);
        return v ? static_cast<const char *>(v) : "";
    }

    std::map<std::string, std::string> options;
    std::map<std::string, int> option_reads;  // how often each option was asked for
    Answers answers;
    LogCapture log;
    sasl_conn_t *server = nullptr;
    sasl_conn_t *client = nullptr;
    int client_result = 0;
    int interactions = 0;
    std::vector<unsigned long> asked;
    std::vector<std::string> client_messages, server_messages;
    TempDir dir_;

  private:
    static int getopt(void *context, const char *, const char *option, const char **result,
                      unsigned *len) {
        auto *self = static_cast<ShipTest *>(context);
        // Counted before the lookup, so requests for options that are not set show up too. The
        // plug-in name is ignored, and one entry therefore serves every plug-in.
        ++self->option_reads[option];
        auto it = self->options.find(option);
        // Reports the option as unset, leaving the caller to its own default. When found, the
        // result points into the map and holds until that entry is changed or erased.
        if (it == self->options.end()) return SASL_FAIL;
        *result = it->second.c_str();
        if (len) *len = static_cast<unsigned>(it->second.size());
        return SASL_OK;
    }
    static int simple(void *context, int id, const char **result, unsigned *len) {
        auto *self = static_cast<ShipTest *>(context);
        const std::string *s = nullptr;
        if (id == static_cast<int>(SASL_CB_USER)) {
            // Returns before the id is recorded, so a refused request does not appear in asked.
            if (!self->cb_answers_.has_authzid) return SASL_FAIL;
            s = &self->cb_answers_.authzid;
        } else if (id == static_cast<int>(SASL_CB_AUTHNAME)) {
            s = &self->cb_answers_.authid;
        } else {
            return SASL_BADPARAM;
        }
        self->asked.push_back(static_cast<unsigned long>(id));
        *result = s->c_str();
        if (len) *len = static_cast<unsigned>(s->size());
        return SASL_OK;
    }
    static int secret(sasl_conn_t *, void *context, int id, sasl_secret_t **psecret) {
        auto *self = static_cast<ShipTest *>(context);
        if (id != static_cast<int>(SASL_CB_PASS) || !psecret) return SASL_BADPARAM;
        self->asked.push_back(SASL_CB_PASS);
        const std::string &pw = self->cb_answers_.password;
        // Integer division drops less than one word and the added word makes up for it, so the
        // buffer always holds the struct, the password and a NUL. If the struct took 8 bytes and
        // the password 8, 17 / 4 + 1 gives 5 words, or 20 bytes. The fixture owns the buffer, and
        // the next password request overwrites it.
        self->secret_buf_.assign((sizeof(sasl_secret_t) + pw.size() + 1) / sizeof(unsigned) + 1, 0);
        auto *s = reinterpret_cast<sasl_secret_t *>(self->secret_buf_.data());
        s->len = static_cast<unsigned>(pw.size());
        std::memcpy(s->data, pw.data(), pw.size());
        *psecret = s;
        return SASL_OK;
    }

    std::string plugdir_;
    bool had_path_ = false;
    std::string old_path_;
    // Members rather than locals, because the library is given pointers to these arrays and calls
    // through them after the setup functions have returned.
    sasl_callback_t server_cbs_[3];
    sasl_callback_t client_cbs_[4];
    Answers cb_answers_;
    std::vector<unsigned> secret_buf_;
};

}  // namespace ship
