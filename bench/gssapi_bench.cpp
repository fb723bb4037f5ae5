// SPDX-License-Identifier: MIT
// gssapi_bench.cpp -- GSSAPI against a throwaway local KDC: one whole
// exchange, and sasl_encode + sasl_decode through the integrity and the
// confidentiality layer at 1 KiB and 64 KiB, beside bare gss_wrap +
// gss_unwrap on a context pair made the same way (the floor).
#include <benchmark/benchmark.h>

#include <gssapi/gssapi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <velkor/sasl.h>

#include "gssapi/kdc.h"
#include "support/support.h"

namespace {

// Realm, plug-in directory and library state for the whole run.
struct World {
    // Order matters: the realm comes up first, then the environment is set, and only then does the
    // library start and look for plug-ins. A failure ends the process, since the benchmarks here
    // all depend on this state.
    World() {
        std::string why;
        if (!realm.start(dir.path(), &why)) {
            std::fprintf(stderr, "gssapi_bench: %s\n", why.c_str());
            std::exit(1);
        }
        // Keeps the Kerberos replay cache in the scratch directory instead of the system's usual
        // place.
        setenv("KRB5RCACHEDIR", dir.path().c_str(), 1);
        std::string plugdir = dir.file("plugins");
        // A directory of its own, holding just the link to the GSSAPI plug-in, keeps other
        // plug-ins out of the measurement.
        mkdir(plugdir.c_str(), 0700);
        symlink((std::string(VELKOR_PLUGIN_DIR) + "/libgssapi.so").c_str(),
                (plugdir + "/libgssapi.so").c_str());
        setenv("SASL_PATH", plugdir.c_str(), 1);
        if (sasl_server_init(nullptr, "gssapibench") != SASL_OK ||
            sasl_client_init(nullptr) != SASL_OK) {
            std::fprintf(stderr, "gssapi_bench: library initialisation failed\n");
            std::exit(1);
        }
    }
    ~World() {
        sasl_done();
        sasl_done();
        realm.stop();
    }
    // Declared before realm and so destroyed after it: the directory the realm was started in
    // outlives the realm object.
    velkor_test::TempDir dir;
    kdc::Realm realm;
};

// Built on the first call and shared until the process exits, so a run whose filter selects no
// benchmark starts no KDC.
World &world() {
    static World w;
    return w;
}

// Owns both connections and disposes of them on whichever path its user leaves by, including when
// connect stops halfway.
struct Pair {
    sasl_conn_t *server = nullptr, *client = nullptr;
    ~Pair() {
        sasl_dispose(&server);
        sasl_dispose(&client);
    }
};

// A completed GSSAPI exchange with the given strength; false on failure.
bool connect(Pair &p, unsigned ssf) {
    // Called for its effect alone: the realm and library must be up before a connection is made.
    world();
    if (sasl_server_new("imap", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &p.server) !=
            SASL_OK ||
        sasl_client_new("imap", "host.example", nullptr, nullptr, nullptr, 0, &p.client) != SASL_OK)
        return false;
    sasl_security_properties_t sp{};
    // Equal minimum and maximum leave negotiation no choice: 0 asks for no layer, 1 for integrity
    // only and 56 for confidentiality. Both sides need this before the exchange starts.
    sp.min_ssf = ssf;
    sp.max_ssf = ssf;
    sp.maxbufsize = 1u << 20;
    sasl_setprop(p.server, SASL_SEC_PROPS, &sp);
    sasl_setprop(p.client, SASL_SEC_PROPS, &sp);
    const char *out = nullptr, *mech = nullptr;
    unsigned outlen = 0;
    int cr = sasl_client_start(p.client, "GSSAPI", nullptr, &out, &outlen, &mech);
    // The client's first token still awaits the server's answer, so even SASL_OK would be wrong
    // here.
    if (cr != SASL_CONTINUE) {
        std::fprintf(stderr, "client: %s\n", sasl_errdetail(p.client));
        return false;
    }
    const char *sout = nullptr;
    unsigned soutlen = 0;
    int sr = sasl_server_start(p.server, mech, out, outlen, &sout, &soutlen);
    // The server's verdict ends the loop. A client that already reports SASL_OK may still have
    // output the server needs, so that output is passed on before the verdict is tested.
    while (sr == SASL_CONTINUE) {
        cr = sasl_client_step(p.client, sout, soutlen, nullptr, &out, &outlen);
        if (cr != SASL_OK && cr != SASL_CONTINUE) return false;
        sr = sasl_server_step(p.server, out, outlen, &sout, &soutlen);
    }
    if (sr != SASL_OK) std::fprintf(stderr, "server: %s\n", sasl_errdetail(p.server));
    return sr == SASL_OK;
}

void BM_Exchange(benchmark::State &state) {
    for (auto _ : state) {
        // Made inside the loop, so creating and disposing of the connections is timed along with
        // the exchange.
        Pair p;
        if (!connect(p, 0)) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
}
BENCHMARK(BM_Exchange)->Unit(benchmark::kMillisecond);

// Client encodes, server decodes, one packet per iteration.
void BM_Layer(benchmark::State &state) {
    unsigned ssf = static_cast<unsigned>(state.range(0));
    std::string data(static_cast<size_t>(state.range(1)), 'x');
    Pair p;
    if (!connect(p, ssf)) {
        state.SkipWithError("exchange failed");
        return;
    }
    for (auto _ : state) {
        const char *wire = nullptr, *plain = nullptr;
        unsigned wirelen = 0, plainlen = 0;
        // One connection pair serves the whole run, and each packet is decoded before the next is
        // encoded, which keeps the two sides in step. The length test catches a decode that
        // reports success without giving the whole message back.
        if (sasl_encode(p.client, data.data(), static_cast<unsigned>(data.size()), &wire,
                        &wirelen) != SASL_OK ||
            sasl_decode(p.server, wire, wirelen, &plain, &plainlen) != SASL_OK ||
            plainlen != data.size()) {
            state.SkipWithError("layer failed");
            return;
        }
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_Layer)->ArgsProduct({{1, 56}, {1024, 65536}});

// The floor: a context pair for imap@host.example with the flags the
// mechanism asks for, then gss_wrap on one side and gss_unwrap on the other.
struct BarePair {
    gss_ctx_id_t init = GSS_C_NO_CONTEXT, accept = GSS_C_NO_CONTEXT;
    ~BarePair() {
        OM_uint32 min;
        if (init) gss_delete_sec_context(&min, &init, GSS_C_NO_BUFFER);
        if (accept) gss_delete_sec_context(&min, &accept, GSS_C_NO_BUFFER);
    }
    // Passes tokens between initiator and acceptor in memory until neither needs more. With
    // Kerberos the first round sends the initiator's token and gets the acceptor's reply; the
    // second reads that reply, produces no token and ends the loop.
    bool make() {
        world();
        OM_uint32 maj, min;
        gss_buffer_desc namebuf = {std::strlen("imap@host.example"),
                                   const_cast<char *>("imap@host.example")};
        gss_name_t target;
        if (GSS_ERROR(gss_import_name(&min, &namebuf, GSS_C_NT_HOSTBASED_SERVICE, &target)))
            return false;
        gss_buffer_desc to_server = GSS_C_EMPTY_BUFFER, to_client = GSS_C_EMPTY_BUFFER;
        // Mutual authentication is what makes the acceptor reply. The replay and sequence flags
        // make unwrapping sensitive to the order of messages.
        OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_REPLAY_FLAG |
                          GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG;
        // Both start as unfinished, so the loop is entered and an acceptor that was never called
        // fails the final test.
        OM_uint32 imaj = GSS_S_CONTINUE_NEEDED, amaj = GSS_S_CONTINUE_NEEDED;
        for (int i = 0; i < 4 && (imaj & GSS_S_CONTINUE_NEEDED); ++i) {
            imaj =
                gss_init_sec_context(&min, GSS_C_NO_CREDENTIAL, &init, target, GSS_C_NO_OID, flags,
                                     0, GSS_C_NO_CHANNEL_BINDINGS, i ? &to_client : GSS_C_NO_BUFFER,
                                     nullptr, &to_server, nullptr, nullptr);
            if (GSS_ERROR(imaj)) break;
            // The initiator has consumed the reply by now; it is released before the acceptor can
            // fill the same descriptor again.
            gss_release_buffer(&min, &to_client);
            if (to_server.length) {
                amaj = gss_accept_sec_context(&min, &accept, GSS_C_NO_CREDENTIAL, &to_server,
                                              GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr,
                                              &to_client, nullptr, nullptr, nullptr);
                gss_release_buffer(&min, &to_server);
                if (GSS_ERROR(amaj)) break;
            }
        }
        maj = imaj | amaj;
        gss_release_buffer(&min, &to_client);
        gss_release_name(&min, &target);
        // Errors from either side survive the OR in maj, but completion is tested per side: both
        // must have finished.
        return !GSS_ERROR(maj) && !(imaj & GSS_S_CONTINUE_NEEDED) &&
               !(amaj & GSS_S_CONTINUE_NEEDED);
    }
};

void BM_BareWrap(benchmark::State &state) {
    // Takes the same strength argument as BM_Layer, so the cases pair up: 56 encrypts, 1 only
    // protects integrity.
    int conf = state.range(0) == 56 ? 1 : 0;
    std::string data(static_cast<size_t>(state.range(1)), 'x');
    BarePair p;
    if (!p.make()) {
        state.SkipWithError("context failed");
        return;
    }
    for (auto _ : state) {
        OM_uint32 min;
        gss_buffer_desc in = {data.size(), data.data()}, wrapped, plain;
        // Unwrap is compared with GSS_S_COMPLETE because GSS_ERROR ignores supplementary bits such
        // as those for a duplicate or out-of-sequence token.
        if (GSS_ERROR(gss_wrap(&min, p.init, conf, GSS_C_QOP_DEFAULT, &in, nullptr, &wrapped)) ||
            gss_unwrap(&min, p.accept, &wrapped, &plain, nullptr, nullptr) != GSS_S_COMPLETE) {
            state.SkipWithError("wrap failed");
            return;
        }
        benchmark::DoNotOptimize(plain.value);
        // GSSAPI allocates both outputs on each pass, so they are released within the loop and
        // that cost counts towards the floor.
        gss_release_buffer(&min, &wrapped);
        gss_release_buffer(&min, &plain);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_BareWrap)->ArgsProduct({{1, 56}, {1024, 65536}});

}  // namespace
