// SPDX-License-Identifier: MIT
// Server initialisation, the mechanism registry and the mechanism list file.
#include <fstream>

#include "lib/server_fixture.h"
#include "internal/sides.h"
#include "internal/verifiers.h"

using namespace velkor_test;

namespace {

class ServerInit : public ServerTest {};

TEST_F(ServerInit, ApplicationNameLimits) {
    EXPECT_EQ(sasl_server_init(nullptr, nullptr), SASL_BADPARAM);
    std::string too_long(255, 'a');
    EXPECT_EQ(sasl_server_init(nullptr, too_long.c_str()), SASL_BADPARAM);
    EXPECT_EQ(velkor::server_active(), 0);
    // 254 characters pass the name check; the configuration file name built
    // from the plug-in directory is then too long, which is its own failure.
    std::string longest(254, 'a');
    EXPECT_EQ(sasl_server_init(nullptr, longest.c_str()), SASL_FAIL);
    EXPECT_EQ(velkor::server_active(), 0);
    std::string long_name(200, 'a');
    ASSERT_EQ(sasl_server_init(nullptr, long_name.c_str()), SASL_OK);
    EXPECT_EQ(velkor::server_active(), 1);
}

TEST_F(ServerInit, WithoutConfigFileOnlyExternalIsRegistered) {
    ASSERT_EQ(sasl_server_init(nullptr, "app"), SASL_OK);
    // The private directory is empty here, so the one entry comes from the library itself and not
    // from a plug-in.
    EXPECT_EQ(registry_names(), std::vector<std::string>{"EXTERNAL"});
    EXPECT_EQ(g_server_mechlist->mechs.size(), 1);
    EXPECT_EQ(g_server_mechlist->utils->checkpass, &_sasl_server_checkpass);
    EXPECT_EQ(g_lib.server_cleanup_hook, &_sasl_server_cleanup);
    // The returned array ends with a null pointer, which is why the element after the only name is
    // checked too.
    const char **names = sasl_global_listmech();
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "EXTERNAL");
    EXPECT_EQ(names[1], nullptr);
}

TEST_F(ServerInit, CallbackWithoutProcedureIsRefused) {
    sasl_callback_t cbs[] = {{SASL_CB_GETOPT, nullptr, nullptr},
                             {SASL_CB_LIST_END, nullptr, nullptr}};
    EXPECT_EQ(sasl_server_init(cbs, "app"), SASL_FAIL);
    EXPECT_EQ(velkor::server_active(), 0);
    EXPECT_EQ(g_server_mechlist, nullptr);
}

TEST_F(ServerInit, SecondInitOnlyCountsAndDoneUnwindsInSteps) {
    ASSERT_EQ(sasl_server_init(nullptr, "first"), SASL_OK);
    ASSERT_EQ(sasl_server_init(nullptr, "second"), SASL_OK);
    EXPECT_EQ(velkor::server_active(), 2);
    EXPECT_STREQ(g_server_global_callbacks.appname, "first");
    sasl_done();
    EXPECT_EQ(velkor::server_active(), 1);
    EXPECT_NE(g_server_mechlist, nullptr);
    EXPECT_NE(g_lib.server_cleanup_hook, nullptr);
    sasl_done();
    EXPECT_EQ(velkor::server_active(), 0);
    EXPECT_EQ(g_server_mechlist, nullptr);
    EXPECT_EQ(g_lib.server_cleanup_hook, nullptr);
    EXPECT_EQ(g_server_global_callbacks.appname, nullptr);
    EXPECT_EQ(_sasl_server_cleanup(), SASL_NOTINIT);
}

TEST_F(ServerInit, DirectoryScanRegistersNewestFirst) {
    add_mech("ALPHA");
    add_mech("BETA");
    link_plugin_into_dir();
    ASSERT_EQ(sasl_server_init(nullptr, "app"), SASL_OK);
    EXPECT_EQ(registry_names(), (std::vector<std::string>{"BETA", "ALPHA", "EXTERNAL"}));
    mech_entry_t *beta = registry_find("BETA");
    ASSERT_NE(beta, nullptr);
    EXPECT_STREQ(beta->plugname, "libserver_mechs");
    EXPECT_EQ(beta->condition, SASL_OK);
    EXPECT_EQ(beta->version, SASL_SERVER_PLUG_VERSION);

    // The name list handed to the library runs from the first registration.
    mechanism_name_node *names = velkor::server_mech_names();
    std::vector<std::string> got;
    while (names) {
        got.emplace_back(names->name);
        mechanism_name_node *next = names->next;
        velkor::mem_free(names);
        names = next;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"EXTERNAL", "ALPHA", "BETA"}));

    // Every mechanism's global context is released at the last sasl_done.
    sasl_done();
    EXPECT_EQ(seen(0).free_calls, 1);
    EXPECT_EQ(seen(1).free_calls, 1);
}

TEST_F(ServerInit, AddPluginResults) {
    ASSERT_EQ(sasl_server_init(nullptr, "app"), SASL_OK);
    // Initialisation has already run, so this description takes effect only when the entry point
    // is passed to sasl_server_add_plugin.
    add_mech("GAMMA");
    EXPECT_EQ(sasl_server_add_plugin(nullptr, entry_), SASL_BADPARAM);
    EXPECT_EQ(sasl_server_add_plugin("p", nullptr), SASL_BADPARAM);

    // Two refusals follow, one by the plug-in's own result and one by its version. Neither may
    // leave an entry, so the size remains 1 for EXTERNAL.
    ctl_->init_result = SASL_FAIL;
    EXPECT_EQ(sasl_server_add_plugin("p", entry_), SASL_FAIL);
    ctl_->init_result = SASL_OK;
    ctl_->version = 3;
    EXPECT_EQ(sasl_server_add_plugin("p", entry_), SASL_BADVERS);
    EXPECT_EQ(g_server_mechlist->mechs.size(), 1);

    ctl_->version = SASL_SERVER_PLUG_VERSION;
    // SASL_NOUSER is the exception among the failing results: the mechanism is registered all the
    // same, and the result is kept as its condition.
    ctl_->init_result = SASL_NOUSER;
    EXPECT_EQ(sasl_server_add_plugin("p", entry_), SASL_OK);
    ASSERT_NE(registry_find("GAMMA"), nullptr);
    EXPECT_EQ(registry_find("GAMMA")->condition, SASL_NOUSER);

    // No duplicate check: a second registration is a second, newer entry.
    ctl_->init_result = SASL_OK;
    EXPECT_EQ(sasl_server_add_plugin("q", entry_), SASL_OK);
    EXPECT_EQ(registry_names(), (std::vector<std::string>{"GAMMA", "GAMMA", "EXTERNAL"}));
    // The head belongs to "q", the later registration, while the entry from "p" stays further down
    // the list: 1 + 1 + 1 = 3 entries.
    EXPECT_STREQ(g_server_mechlist->mechs.head()->plugname, "q");
    EXPECT_EQ(g_server_mechlist->mechs.size(), 3);
}

TEST_F(ServerInit, IdleAsksMechanismsUntilOneAnswers) {
    int quiet = add_mech("QUIET");
    int busy = add_mech("BUSY");
    mech(quiet).has_idle = 1;
    mech(busy).has_idle = 1;
    ASSERT_EQ(sasl_server_init(nullptr, "app"), SASL_OK);
    ASSERT_EQ(sasl_server_add_plugin("p", entry_), SASL_OK);
    // Both hooks answer 0, so the walk goes through the whole registry and reaches QUIET, whose
    // counter becomes 1.
    EXPECT_EQ(sasl_idle(nullptr), 0);
    EXPECT_EQ(seen(quiet).idle_calls, 1);
    mech(busy).idle_answer = 7;
    // The hook's answer of 7 comes back as 1: the result only tells whether some mechanism had
    // work to do.
    EXPECT_EQ(sasl_idle(nullptr), 1);
    // BUSY is newer, so it is asked first and ends the walk.
    EXPECT_EQ(seen(quiet).idle_calls, 1);
}

struct WordCase {
    const char *input;
    std::vector<std::string> words;
};

TEST(ServerNextWord, SplitsAtWhiteSpace) {
    const WordCase cases[] = {
        {"lib.so  MECH 0\n", {"lib.so", "MECH", "0"}},
        {"\t a\vb ", {"a", "b"}},
        {"", {}},
        {"   \n", {}},
    };
    for (const WordCase &c : cases) {
        // The splitter takes a pointer to writable characters and moves it, so each case works on
        // its own copy of the input.
        std::string buf = c.input;
        char *pos = buf.data();
        std::vector<std::string> got;
        // Blanks are skipped here first, because a call on blanks alone returns an empty word and
        // not null. For "lib.so  MECH 0\n" the newline after "0" is skipped, the terminator is
        // reached and the loop ends with three words.
        for (;;) {
            while (*pos && isspace(static_cast<unsigned char>(*pos))) ++pos;
            if (!*pos) break;
            char *w = _sasl_next_word(&pos);
            ASSERT_NE(w, nullptr);
            got.emplace_back(w);
            // Each word is a separate allocation owned by the caller, even when it is empty.
            velkor::mem_free(w);
        }
        EXPECT_EQ(got, c.words) << c.input;
    }
    // Blanks alone give an empty, allocated word and leave the position on the terminator, so a
    // caller that loops must test the position and not the returned pointer.
    std::string blank = "  ";
    char *pos = blank.data();
    char *w = _sasl_next_word(&pos);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, "");
    EXPECT_EQ(*pos, '\0');
    velkor::mem_free(w);
}

class MechListFile : public ServerTest {
  protected:
    // Initialises with a configuration file naming the list file.
    int init_with_list(const std::string &list_content, const sasl_callback_t *cbs = nullptr) {
        // Both files go into the directory named by SASL_PATH, and "app.conf" must match the
        // application name given to sasl_server_init, or the option would not be found.
        std::string list = dir_.write("mechs.list", list_content);
        dir_.write("app.conf", "plugin_list: " + list + "\n");
        return sasl_server_init(cbs, "app");
    }
};

TEST_F(MechListFile, EntersPlaceholdersAndSkipsTheScan) {
    add_mech("ALPHA");
    link_plugin_into_dir();
    // The four lines cover trailing blanks, an empty line, a missing strength, an unknown flag
    // word and a last line without a newline.
    ASSERT_EQ(init_with_list("libx.so FIRST 56 noanonymous NoPlainText  \n"
                             "\n"
                             "liby.so SECOND noactive MUTUAL_AUTH noanon\n"
                             "libz.so THIRD 1"),
              SASL_OK);
    EXPECT_EQ(ctl_->init_calls, 0);  // no plug-in directory scan
    // The empty line also makes an entry, with an empty name. Four lines and EXTERNAL give five
    // entries, in reverse order of the file.
    EXPECT_EQ(registry_names(),
              (std::vector<std::string>{"THIRD", "SECOND", "", "FIRST", "EXTERNAL"}));
    EXPECT_EQ(g_server_mechlist->mechs.size(), 5);

    struct Expect {
        const char *name;
        const char *libfile;
        unsigned ssf;
        unsigned flags;
    };
    // Flag words match in either case, so "NoPlainText" counts, while the unknown "noanon" is
    // ignored. SECOND has no number: its strength is 0 and "noactive" is still read as a flag.
    const Expect expect[] = {
        {"FIRST", "libx.so", 56, SASL_SEC_NOANONYMOUS | SASL_SEC_NOPLAINTEXT},
        {"", "", 0, 0},
        {"SECOND", "liby.so", 0, SASL_SEC_NOACTIVE | SASL_SEC_MUTUAL_AUTH},
        {"THIRD", "libz.so", 1, 0},
    };
    for (const Expect &x : expect) {
        mech_entry_t *e = registry_find(x.name);
        ASSERT_NE(e, nullptr) << x.name;
        // SASL_CONTINUE marks a placeholder: name, strength and flags are known from the list, but
        // no library has been loaded, hence no plug-in name and no step function.
        EXPECT_EQ(e->condition, SASL_CONTINUE);
        EXPECT_EQ(e->version, SASL_SERVER_PLUG_VERSION);
        EXPECT_EQ(e->plugname, nullptr);
        EXPECT_STREQ(e->libfile, x.libfile);
        EXPECT_EQ(e->plug->max_ssf, x.ssf) << x.name;
        EXPECT_EQ(e->plug->security_flags, x.flags) << x.name;
        EXPECT_EQ(e->plug->features, 0u);
        EXPECT_EQ(e->plug->mech_step, nullptr);
    }
}

TEST_F(MechListFile, LongLineIsReadInParts) {
    // The line has 7 + 1100 + 3 = 1110 characters. The first read ends after 1023 of them, which
    // leaves 1023 - 7 = 1016 letters of the name.
    std::string line = "lib.so " + std::string(1100, 'M') + " 5\n";
    ASSERT_EQ(init_with_list(line), SASL_OK);
    std::vector<std::string> names = registry_names();
    ASSERT_EQ(names.size(), 3u);  // two parts of the line, then EXTERNAL
    EXPECT_EQ(names[1], std::string(1016, 'M'));
    // The "5" lies beyond the first part, so that entry has no number to read and its strength
    // stays 0.
    EXPECT_EQ(registry_find(names[1])->plug->max_ssf, 0u);
    EXPECT_EQ(registry_find(names[1])->libfile, std::string("lib.so"));
    // The second part starts with the rest of the name, which becomes the library word.
    EXPECT_EQ(g_server_mechlist->mechs.head()->libfile, std::string(84, 'M'));
    EXPECT_EQ(names[0], "5");
}

// Vetoes files presented as configuration and lets every other kind through.
int refuse_file(void *, const char *, int type) {
    return type == SASL_VRFY_CONF ? SASL_NOVERIFY : SASL_OK;
}

TEST_F(MechListFile, FailuresEndInitialisation) {
    dir_.write("app.conf", "plugin_list: " + dir_.file("missing.list") + "\n");
    EXPECT_EQ(sasl_server_init(nullptr, "app"), SASL_FAIL);
    EXPECT_EQ(velkor::server_active(), 0);
    EXPECT_EQ(g_server_mechlist, nullptr);
    sasl_done();

    // An option callback names the list file; the verify-file callback vetoes it.
    struct Opt {
        static int getopt(void *ctx, const char *, const char *option, const char **result,
                          unsigned *len) {
            if (std::strcmp(option, "plugin_list") != 0) return SASL_FAIL;
            *result = static_cast<const char *>(ctx);
            if (len) *len = static_cast<unsigned>(std::strlen(*result));
            return SASL_OK;
        }
    };
    std::string list = dir_.write("ok.list", "lib.so M 0\n");
    sasl_callback_t cbs[] = {
        {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&Opt::getopt), list.data()},
        {SASL_CB_VERIFYFILE, reinterpret_cast<sasl_callback_ft>(&refuse_file), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    EXPECT_EQ(sasl_server_init(cbs, "other"), SASL_NOVERIFY);
    EXPECT_EQ(velkor::server_active(), 0);
}

TEST_F(MechListFile, LoaderDirectly) {
    ASSERT_EQ(sasl_server_init(nullptr, "app"), SASL_OK);
    // A missing file is reported without touching the registry: the list checked below holds just
    // EXTERNAL and the two entries of the second file.
    EXPECT_EQ(_sasl_load_mech_list(dir_.file("none.list").c_str()), SASL_FAIL);
    std::string list = dir_.write("l.list", "a.so A 3 nodictionary\nb.so B 2\n");
    EXPECT_EQ(_sasl_load_mech_list(list.c_str()), SASL_OK);
    EXPECT_EQ(registry_names(), (std::vector<std::string>{"B", "A", "EXTERNAL"}));
    EXPECT_EQ(registry_find("A")->plug->security_flags, unsigned{SASL_SEC_NODICTIONARY});
}

int list_option(void *ctx, const char *, const char *option, const char **result, unsigned *len) {
    // A null context reports the option as not set, which lets one callback serve both the
    // directory scan and the list file.
    if (!ctx || std::strcmp(option, "plugin_list") != 0) return SASL_FAIL;
    *result = static_cast<const char *>(ctx);
    if (len) *len = static_cast<unsigned>(std::strlen(*result));
    return SASL_OK;
}

// Every allocation of the initialisation may fail, with the directory scan
// and with a list file; nothing leaks and a later attempt succeeds.
TEST_F(ServerInit, AllocationFailuresAreReportedAndLeakNothing) {
    add_mech("ALPHA");
    link_plugin_into_dir();
    std::string list = dir_.write("m.list", "libx.so LISTED 0 noanonymous\n");
    for (const char *listfile : {static_cast<const char *>(nullptr), list.c_str()}) {
        sasl_callback_t cbs[] = {{SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&list_option),
                                  const_cast<char *>(listfile)},
                                 {SASL_CB_LIST_END, nullptr, nullptr}};
        int successes = 0;
        for (long n = 1; n < 500; ++n) {
            FailingAllocator::install(n);
            int r = sasl_server_init(cbs, "app");
            long calls = FailingAllocator::calls();
            for (int i = 0; i < 3 && velkor::server_active() > 0; ++i) sasl_done();
            sasl_done();
            long live = FailingAllocator::outstanding();
            FailingAllocator::uninstall();
            EXPECT_EQ(live, 0) << "allocation " << n << " result " << r;
            if (r == SASL_OK)
                ++successes;
            else
                EXPECT_TRUE(r == SASL_NOMEM || r == SASL_FAIL)
                    << "allocation " << n << " result " << r;
            if (calls < n) break;  // the failure point lies beyond the last allocation
        }
        EXPECT_GE(successes, 1);
    }
}

}  // namespace
