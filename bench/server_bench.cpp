// SPDX-License-Identifier: MIT
// The server side: a connection made, its mechanism list built and the
// connection freed, with ten registered mechanisms; and library start-up and
// shut-down with ten plug-in libraries in the plug-in directory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include <velkor/sasl.h>
#include <velkor/saslplug.h>

#include "support/support.h"

namespace {

using velkor_test::TempDir;

// Times two server-side costs: making, listing and freeing a connection while ten mechanisms are
// registered, and starting and stopping the library over a directory of ten plug-ins. The first
// benchmark registers its mechanisms in process through ten_mechs_init, which fills the static
// g_names and g_plugs; the second links one library under ten names and leaves the loading to
// sasl_server_init. Both set SASL_PATH before start-up, and both check what is listed, so that a
// setup without mechanisms gives an error instead of a figure.
constexpr int kMechCount = 10;

int mech_new(void *, sasl_server_params_t *, const char *, unsigned, void **ctx) noexcept {
    *ctx = nullptr;
    return SASL_OK;
}

// The benchmarks only list mechanisms and start no exchange, so this step just refuses, with empty
// output.
int mech_step(void *, sasl_server_params_t *, const char *, unsigned, const char **out,
              unsigned *outlen, sasl_out_params_t *) noexcept {
    *out = nullptr;
    *outlen = 0;
    return SASL_BADPROT;
}

// g_plugs points into these names, so both are static and outlive the call that fills them. The
// longest name, X-BENCH-9, takes 10 of the 16 bytes with its terminator.
char g_names[kMechCount][16];
sasl_server_plug_t g_plugs[kMechCount];

// One entry point handing out all ten mechanisms.
int ten_mechs_init(const sasl_utils_t *, int max_version, int *out_version,
                   sasl_server_plug_t **pluglist, int *plugcount) noexcept {
    if (max_version < SASL_SERVER_PLUG_VERSION) return SASL_BADVERS;
    for (int i = 0; i < kMechCount; ++i) {
        std::snprintf(g_names[i], sizeof g_names[i], "X-BENCH-%d", i);
        // Zeroes the whole entry first, so that fields not set below are null even if the entry
        // point is called again.
        g_plugs[i] = sasl_server_plug_t{};
        g_plugs[i].mech_name = g_names[i];
        g_plugs[i].features = 0;
        g_plugs[i].mech_new = mech_new;
        g_plugs[i].mech_step = mech_step;
    }
    *out_version = SASL_SERVER_PLUG_VERSION;
    *pluglist = g_plugs;
    *plugcount = kMechCount;
    return SASL_OK;
}

void BM_ServerNewListmechDispose(benchmark::State &state) {
    // An empty directory adds no mechanisms from disk, which keeps the expected count at ten.
    TempDir empty;
    setenv("SASL_PATH", empty.path().c_str(), 1);
    if (sasl_server_init(nullptr, "velkorbench") != SASL_OK) {
        state.SkipWithError("sasl_server_init failed");
        return;
    }
    if (sasl_server_add_plugin("benchmechs", &ten_mechs_init) != SASL_OK) {
        state.SkipWithError("sasl_server_add_plugin failed");
        sasl_done();
        return;
    }
    // Declared outside the loop because the last count is reported as a counter after it.
    int listed = 0;
    for (auto _ : state) {
        sasl_conn_t *conn = nullptr;
        if (sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &conn) !=
            SASL_OK) {
            state.SkipWithError("sasl_server_new failed");
            break;
        }
        const char *list = nullptr;
        unsigned len = 0;
        int r = sasl_listmech(conn, nullptr, nullptr, " ", nullptr, &list, &len, &listed);
        benchmark::DoNotOptimize(list);
        if (r != SASL_OK || listed != kMechCount) {
            state.SkipWithError("sasl_listmech did not list the ten mechanisms");
            // break skips the dispose at the end of the pass, so the connection is freed here,
            // before sasl_done.
            sasl_dispose(&conn);
            break;
        }
        sasl_dispose(&conn);
    }
    sasl_done();
    unsetenv("SASL_PATH");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["mechanisms"] = listed;
}
BENCHMARK(BM_ServerNewListmechDispose);

// sasl_server_init scans a directory holding ten plug-in libraries (one
// test mechanism library under ten names) and sasl_done unloads them.
void BM_ServerInitDoneTenLibraries(benchmark::State &state) {
    TempDir dir;
    const std::string target = std::string(VELKOR_TEST_PLUGIN_DIR) + "/libsample_mech.so";
    // symlink succeeds even when its target is missing, so the library is looked for first.
    if (access(target.c_str(), R_OK) != 0) {
        state.SkipWithError("test plug-in libsample_mech.so not built");
        return;
    }
    for (int i = 0; i < kMechCount; ++i) {
        std::string link = dir.file("libbench" + std::to_string(i) + ".so");
        if (symlink(target.c_str(), link.c_str()) != 0) {
            state.SkipWithError("symlink failed");
            return;
        }
    }
    setenv("SASL_PATH", dir.path().c_str(), 1);

    // Once outside the timing: the libraries' mechanism must be offered.
    if (sasl_server_init(nullptr, "velkorbench") != SASL_OK) {
        state.SkipWithError("sasl_server_init failed");
        unsetenv("SASL_PATH");
        return;
    }
    sasl_conn_t *conn = nullptr;
    const char *list = nullptr;
    bool offered =
        sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &conn) ==
            SASL_OK &&
        sasl_listmech(conn, nullptr, nullptr, " ", nullptr, &list, nullptr, nullptr) == SASL_OK &&
        list && std::strstr(list, "X-SAMPLE") != nullptr;
    // The list has been searched by now. The connection goes before the library is shut down, and
    // the timed loop then starts from a stopped library.
    sasl_dispose(&conn);
    sasl_done();
    if (!offered) {
        state.SkipWithError("the plug-in directory's mechanism is not offered");
        unsetenv("SASL_PATH");
        return;
    }

    for (auto _ : state) {
        if (sasl_server_init(nullptr, "velkorbench") != SASL_OK) {
            state.SkipWithError("sasl_server_init failed");
            break;
        }
        sasl_done();
    }
    unsetenv("SASL_PATH");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ServerInitDoneTenLibraries);

}  // namespace
