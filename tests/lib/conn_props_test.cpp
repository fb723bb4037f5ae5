// SPDX-License-Identifier: MIT
// Connection set-up and properties, library state, hooks and the utilities table.
#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "lib/core_conn.h"
#include "support/support.h"
#include "internal/callbacks.h"
#include "internal/md5.h"
#include "internal/hostname.h"
#include "internal/stores.h"
#include "internal/saslutil.h"
#include "internal/utils_table.h"

using core_test::Conn;

namespace {

// Seeds the output with the address 0x1, so a getter that stores null can be told from one that
// leaves the output alone. For example, SASL_IPLOCALPORT with no address set gives null and
// SASL_NOTDONE, while SASL_USERNAME on a new connection gives 0x1 and SASL_NOTDONE. Check the
// result before reading the text, since 0x1 must not be dereferenced.
const char *get_text(sasl_conn_t *c, int id, int *result) {
    const void *v = reinterpret_cast<const void *>(0x1);
    *result = sasl_getprop(c, id, &v);
    return static_cast<const char *>(v);
}

TEST(ConnInit, FillsTheCommonPart) {
    Conn conn(SASL_CONN_SERVER, "mx.example.org", "127.0.0.1;143", "10.0.0.2;5000");
    ASSERT_EQ(conn.init_result(), SASL_OK);
    sasl_conn_t *c = conn.get();
    EXPECT_STREQ(c->service, "imap");
    EXPECT_STREQ(c->serverFQDN, "mx.example.org");
    EXPECT_NE(c->iplocalport, nullptr);
    EXPECT_STREQ(c->iplocalport, "127.0.0.1;143");
    EXPECT_STREQ(c->ipremoteport, "10.0.0.2;5000");
    EXPECT_EQ(c->error_code, SASL_OK);
    EXPECT_EQ(c->error_buf, nullptr);  // made with the first detail text
    EXPECT_EQ(c->errdetail_buf, nullptr);
    // The server parameters see the address texts.
    EXPECT_EQ(conn.server()->sparams()->iplocalport, c->iplocalport);
    // The length leaves out the terminator: 13 for this text.
    EXPECT_EQ(conn.server()->sparams()->ipremlen, std::strlen("10.0.0.2;5000"));
}

// A server connection made without a name takes this host's name, which the
// library keeps: renaming the host shows after sasl_idle or within a second.
// Run in a child with a host name of its own; its exit status is the first
// check that failed (0: all passed, 99: no name space of its own here).
int host_rename_child(const std::string &plugins) {
    // A UTS name space needs privilege. An ordinary user gets it by making a user name space in
    // the same call, which the kernel grants only to a single-threaded process; a freshly forked
    // child is one.
    if (unshare(CLONE_NEWUTS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) return 99;
    auto rename = [](const char *name) { return sethostname(name, std::strlen(name)) == 0; };
    // The name is fixed when a connection is made, so each call makes a new one to see what the
    // library holds now. The text is copied into a string before sasl_dispose frees the record,
    // and "(none)" comes back on failure so that each comparison fails too.
    auto server_name = []() -> std::string {
        sasl_conn_t *conn = nullptr;
        const void *v = nullptr;
        std::string name = "(none)";
        if (sasl_server_new("imap", nullptr, nullptr, nullptr, nullptr, nullptr, 0, &conn) ==
                SASL_OK &&
            sasl_getprop(conn, SASL_SERVERFQDN, &v) == SASL_OK && v)
            name = static_cast<const char *>(v);
        sasl_dispose(&conn);
        return name;
    };
    // The rename comes before the library starts, so no earlier name can be kept. SASL_PATH limits
    // the plugin search to the caller's directory.
    if (!rename("first.example") || setenv("SASL_PATH", plugins.c_str(), 1) != 0) return 1;
    if (sasl_server_init(nullptr, "hostname") != SASL_OK) return 2;
    // Taken before the name is first read, so the measured time is never shorter than the age of
    // the library's copy.
    const auto first_read = std::chrono::steady_clock::now();
    if (server_name() != "first.example") return 3;
    if (!rename("second.example")) return 1;
    const std::string kept = server_name();
    // The old name is demanded only if less than 900 ms have passed, 100 ms short of the
    // one-second limit. On a slow machine that overruns this, either name is accepted instead of
    // failing by chance.
    if (std::chrono::steady_clock::now() - first_read < std::chrono::milliseconds(900) &&
        kept != "first.example")
        return 4;  // read again within the second
    // No connection is passed; the call is made for its effect on the kept host name, so its
    // return value is not looked at.
    sasl_idle(nullptr);
    if (server_name() != "second.example") return 5;
    if (!rename("third.example")) return 1;
    // 1100 ms without sasl_idle puts the copy read just above past its one-second age, so age
    // alone has to bring in the third name.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    if (server_name() != "third.example") return 6;
    sasl_done();
    return 0;
}

// Readers on several threads while the host is renamed back and forth and
// the copy read again each time: every name read is one of the two, whole.
// Exit status: 0 all whole, 1 a torn or foreign name, 99 no name space.
int host_copy_child() {
    // This has to come before the threads start: unshare moves only the calling thread, and
    // threads created later inherit its name space.
    if (unshare(CLONE_NEWUTS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) return 99;
    // The names differ in their first letter and in length (9 and 14 characters), so a mixture
    // such as "bb.xample" equals neither.
    const char *names[] = {"a.example", "bb.example.org"};
    // Set before a reader starts, so the host no longer carries the inherited name, which the
    // readers would report as foreign.
    if (sethostname(names[0], std::strlen(names[0])) != 0) return 1;
    // Both flags are shared between threads, hence atomic. torn is only ever set to true, so one
    // bad read is not lost among later good ones.
    std::atomic<bool> stop{false}, torn{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            // Each reader compares its own copy on its own stack, so a mismatch comes from the
            // copying itself and not from readers sharing a buffer.
            char out[kHostNameSize];
            while (!stop.load()) {
                velkor::host_name(out);
                if (std::strcmp(out, names[0]) != 0 && std::strcmp(out, names[1]) != 0)
                    torn.store(true);
            }
        });
    // Even rounds set the 9-character name and odd rounds the 14-character one, so from the second
    // round on each rename changes the length as well.
    for (int i = 0; i < 2000; ++i) {
        const char *name = names[i % 2];
        // A failed rename is recorded in the same flag, so exit status 1 can also mean that the
        // name could not be set.
        if (sethostname(name, std::strlen(name)) != 0) torn.store(true);
        // Drops the kept copy so that the next read asks the system again. Without it a copy stays
        // in use for up to a second, and the readers would seldom meet a name being replaced.
        velkor::host_name_expire();
        char out[kHostNameSize];
        velkor::host_name(out);
    }
    // Must be set before the joins, because the readers loop until they see it.
    stop.store(true);
    for (auto &r : readers) r.join();
    return torn.load() ? 1 : 0;
}

// The work is done in a forked child, so that the changed name space and the reader threads end
// with it and do not reach the other tests.
TEST(ConnInit, HostNameCopyIsNeverTorn) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit skips exit handlers and stdio flushing, so the child does not print the parent's
    // buffered test output a second time or carry on with the remaining tests.
    if (pid == 0) _exit(host_copy_child());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only after a normal exit; a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "no UTS name space of our own";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConnInit, RenamedHostSeenAfterIdleOrWithinASecond) {
    // Made before the fork and owned by the parent: the child leaves through _exit, which runs no
    // destructors, so the directory object is destroyed once, after the child has been waited for.
    velkor_test::TempDir plugins;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(host_rename_child(plugins.path()));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "no UTS name space of our own";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1 rename failed, 2 init, 3 first name, 4 read again within the second, "
           "5 not read after sasl_idle, 6 not read after a second";
}

TEST(ConnInit, ServerWithoutNameGetsHostName) {
    char host[256] = {};
    // The size passed is one less than the zeroed buffer, so the last byte stays zero even if a
    // long name is cut without a terminator.
    gethostname(host, 255);
    Conn server(SASL_CONN_SERVER, nullptr);
    ASSERT_EQ(server.init_result(), SASL_OK);
    EXPECT_STREQ(server.get()->serverFQDN, host);

    // The host name is a default for servers only. A client made without a name keeps null, and
    // reading it succeeds with SASL_OK, unlike an unset address, which gives SASL_NOTDONE.
    Conn client(SASL_CONN_CLIENT, nullptr);
    ASSERT_EQ(client.init_result(), SASL_OK);
    EXPECT_EQ(client.get()->serverFQDN, nullptr);
    int r;
    EXPECT_EQ(get_text(client.get(), SASL_SERVERFQDN, &r), nullptr);
    EXPECT_EQ(r, SASL_OK);
}

TEST(ConnInit, BadAddressFailsAndDisposes) {
    // The local address is valid, so the failure must come from the remote one, whose host is a
    // name and not a numeric address. The record can still be reached after the failed set-up,
    // which is how the code and text are checked.
    Conn conn(SASL_CONN_CLIENT, "h", "127.0.0.1;25", "nohost;25");
    EXPECT_EQ(conn.init_result(), SASL_BADPARAM);
    EXPECT_EQ(conn.get()->error_code, SASL_BADPARAM);
    EXPECT_STREQ(conn.get()->error_buf, "Bad IPREMOTEPORT value");
}

TEST(Address, ValidationTable) {
    struct Row {
        const char *value;
        bool ok;
    };
    // The form is a numeric address, one semicolon and a decimal port. Port 0 passes. The refused
    // rows have no separator, no port, a letter or a sign in the port, a host name, no host, a
    // second separator, or an octet above 255.
    const Row rows[] = {
        {"127.0.0.1;25", true},   {"::1;143", true},       {"10.1.2.3;0", true},
        {"127.0.0.1", false},     {"127.0.0.1;", false},   {"127.0.0.1;2x", false},
        {"mailhost;25", false},   {";25", false},          {"127.0.0.1;-1", false},
        {"127.0.0.1;25;", false}, {"999.0.0.1;25", false},
    };
    for (const Row &r : rows) {
        // A new connection for each row, so that the error text checked below cannot be left over
        // from the row before.
        Conn conn(SASL_CONN_SERVER);
        // A known good value goes in first; a refused row must then leave exactly this text
        // behind.
        ASSERT_EQ(sasl_setprop(conn.get(), SASL_IPREMOTEPORT, "192.168.1.1;1"), SASL_OK);
        int result = sasl_setprop(conn.get(), SASL_IPREMOTEPORT, r.value);
        int got;
        const char *now = get_text(conn.get(), SASL_IPREMOTEPORT, &got);
        if (r.ok) {
            EXPECT_EQ(result, SASL_OK) << r.value;
            EXPECT_STREQ(now, r.value);
        } else {
            EXPECT_EQ(result, SASL_BADPARAM) << r.value;
            EXPECT_STREQ(conn.get()->error_buf, "Bad IPREMOTEPORT value") << r.value;
            EXPECT_EQ(conn.get()->error_code, SASL_BADPARAM);
            EXPECT_STREQ(now, "192.168.1.1;1") << r.value;  // old value stays
        }
    }
}

TEST(Address, SetReadUnset) {
    Conn conn(SASL_CONN_SERVER);
    sasl_conn_t *c = conn.get();
    int r;
    // An address that was never set stores null and reports SASL_NOTDONE, so both the pointer and
    // the result have to be checked.
    EXPECT_EQ(get_text(c, SASL_IPLOCALPORT, &r), nullptr);
    EXPECT_EQ(r, SASL_NOTDONE);

    ASSERT_EQ(sasl_setprop(c, SASL_IPREMOTEPORT, "127.0.0.1;25"), SASL_OK);
    EXPECT_STREQ(get_text(c, SASL_IPREMOTEPORT, &r), "127.0.0.1;25");
    EXPECT_EQ(r, SASL_OK);
    EXPECT_STREQ(conn.server()->sparams()->ipremoteport, "127.0.0.1;25");

    // Null is a valid value here and clears the address. The server parameters must follow,
    // pointer and length together, or a mechanism would see a length without a text.
    ASSERT_EQ(sasl_setprop(c, SASL_IPREMOTEPORT, nullptr), SASL_OK);
    EXPECT_EQ(get_text(c, SASL_IPREMOTEPORT, &r), nullptr);
    EXPECT_EQ(r, SASL_NOTDONE);
    EXPECT_EQ(conn.server()->sparams()->ipremoteport, nullptr);
    EXPECT_EQ(conn.server()->sparams()->ipremlen, 0u);

    EXPECT_EQ(sasl_setprop(c, SASL_IPLOCALPORT, "bad"), SASL_BADPARAM);
    EXPECT_STREQ(c->error_buf, "Bad IPLOCALPORT value");
}

// Each address text is kept at its own size: shorter, longer, its own
// text set again, and a failed copy that leaves the old text in place.
TEST(Address, ReplacedByShorterLongerAndItself) {
    Conn conn(SASL_CONN_SERVER);
    sasl_conn_t *c = conn.get();
    int r;
    // The lengths are 10, 21 and 6, so the stored text first has to grow and then shrink.
    for (const char *text : {"10.0.0.1;5", "192.168.100.200;65000", "::1;25"}) {
        ASSERT_EQ(sasl_setprop(c, SASL_IPLOCALPORT, text), SASL_OK);
        EXPECT_STREQ(get_text(c, SASL_IPLOCALPORT, &r), text);
        EXPECT_STREQ(conn.server()->sparams()->iplocalport, text);
        EXPECT_EQ(conn.server()->sparams()->iploclen, std::strlen(text));
    }
    // The argument points into the connection's own stored text. The setter has to cope with
    // source and destination being the same; releasing the old text before copying would read
    // freed memory.
    ASSERT_EQ(sasl_setprop(c, SASL_IPLOCALPORT, get_text(c, SASL_IPLOCALPORT, &r)), SASL_OK);
    EXPECT_STREQ(get_text(c, SASL_IPLOCALPORT, &r), "::1;25");

    // The allocation for the new text fails here. The old text may be given up only once the new
    // copy exists, so "::1;25" must still be readable afterwards.
    velkor_test::FailingAllocator::install(1);
    EXPECT_EQ(sasl_setprop(c, SASL_IPLOCALPORT, "2001:db8::17;443"), SASL_NOMEM);
    velkor_test::FailingAllocator::uninstall();
    EXPECT_STREQ(get_text(c, SASL_IPLOCALPORT, &r), "::1;25");
}

TEST(Address, OverlongValuesAreRefused) {
    Conn conn(SASL_CONN_SERVER);
    // The host part alone has 1030 characters here and the port part 1100 below, so each side of
    // the separator is tried with more text than an address can need. Both must be refused before
    // anything is stored.
    std::string host(1030, '1');
    EXPECT_EQ(sasl_setprop(conn.get(), SASL_IPLOCALPORT, (host + ";25").c_str()), SASL_BADPARAM);
    std::string port(1100, '5');
    EXPECT_EQ(sasl_setprop(conn.get(), SASL_IPLOCALPORT, ("127.0.0.1;" + port).c_str()),
              SASL_BADPARAM);
    EXPECT_EQ(conn.get()->iplocalport, nullptr);
}

TEST(IpFromString, SocketAddress) {
    // sockaddr_storage is large enough and suitably aligned for an address of either family.
    struct sockaddr_storage ss;
    EXPECT_EQ(_sasl_ipfromstring("127.0.0.1;25", reinterpret_cast<sockaddr *>(&ss), sizeof ss),
              SASL_OK);
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 25);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x7f000001u);
    // Four bytes cannot hold a sockaddr_in, so the size given must be checked and SASL_BUFOVER
    // returned in place of writing past it.
    EXPECT_EQ(_sasl_ipfromstring("127.0.0.1;25", reinterpret_cast<sockaddr *>(&ss), 4),
              SASL_BUFOVER);
    EXPECT_EQ(_sasl_ipfromstring(nullptr, nullptr, 0), SASL_BADPARAM);
}

TEST(SecProps, AcceptedAndRefused) {
    Conn conn(SASL_CONN_CLIENT);
    sasl_conn_t *c = conn.get();
    // The third field, the buffer size, is 0, which rules out security layers. That is acceptable
    // here because the first field, the minimum strength, is 0 as well.
    sasl_security_properties_t p = {0, 256, 0, SASL_SEC_NOPLAINTEXT, nullptr, nullptr};
    ASSERT_EQ(sasl_setprop(c, SASL_SEC_PROPS, &p), SASL_OK);
    EXPECT_EQ(conn.client()->cparams->props.security_flags, unsigned(SASL_SEC_NOPLAINTEXT));

    // A minimum strength of 1 asks for a layer while the buffer size of 0 forbids it, so the two
    // contradict each other and the whole set is refused.
    sasl_security_properties_t bad = {1, 256, 0, 0, nullptr, nullptr};
    EXPECT_EQ(sasl_setprop(c, SASL_SEC_PROPS, &bad), SASL_TOOWEAK);
    EXPECT_EQ(c->error_code, SASL_TOOWEAK);
    EXPECT_STREQ(c->error_buf,
                 "Attempt to disable security layers (maxoutbuf == 0) with min_ssf > 0");
    const void *v = nullptr;
    ASSERT_EQ(sasl_getprop(c, SASL_SEC_PROPS, &v), SASL_OK);
    // The maximum is 256 in both sets and proves little; the minimum of 0 on the next line shows
    // that the refused set, which had 1, was not stored.
    EXPECT_EQ(static_cast<const sasl_security_properties_t *>(v)->max_ssf, 256u);
    EXPECT_EQ(static_cast<const sasl_security_properties_t *>(v)->min_ssf, 0u);
    EXPECT_EQ(sasl_setprop(c, SASL_SEC_PROPS, nullptr), SASL_BADPARAM);
}

TEST(Realm, ServerOnly) {
    Conn server(SASL_CONN_SERVER);
    int r;
    // A realm that was not set reads as null with SASL_OK, not with SASL_NOTDONE as an address
    // does.
    EXPECT_EQ(get_text(server.get(), SASL_DEFUSERREALM, &r), nullptr);
    EXPECT_EQ(r, SASL_OK);
    ASSERT_EQ(sasl_setprop(server.get(), SASL_DEFUSERREALM, "example.org"), SASL_OK);
    // Set twice to show that the second value replaces the first, also in the server parameters,
    // where the length is 11.
    ASSERT_EQ(sasl_setprop(server.get(), SASL_DEFUSERREALM, "example.net"), SASL_OK);
    EXPECT_STREQ(get_text(server.get(), SASL_DEFUSERREALM, &r), "example.net");
    EXPECT_STREQ(server.server()->sparams()->user_realm, "example.net");
    EXPECT_EQ(server.server()->sparams()->urlen, 11u);
    EXPECT_EQ(sasl_setprop(server.get(), SASL_DEFUSERREALM, ""), SASL_BADPARAM);
    EXPECT_EQ(sasl_setprop(server.get(), SASL_DEFUSERREALM, nullptr), SASL_BADPARAM);

    Conn client(SASL_CONN_CLIENT);
    EXPECT_EQ(sasl_setprop(client.get(), SASL_DEFUSERREALM, "example.org"), SASL_BADPROT);
    EXPECT_STREQ(client.get()->error_buf, "Tried to set realm on non-server connection");
    EXPECT_EQ(client.get()->error_code, SASL_BADPROT);
    const void *v;
    EXPECT_EQ(sasl_getprop(client.get(), SASL_DEFUSERREALM, &v), SASL_BADPROT);
    // rfind with position 0 matches only at the start, so this is a prefix test. The line number
    // that follows in the message is left out, and the library's source can change without
    // breaking the check.
    EXPECT_EQ(
        std::string(client.get()->error_buf).rfind("Internal Error -5 in common near line ", 0),
        0u);
}

TEST(External, StrengthAndIdentity) {
    Conn conn(SASL_CONN_SERVER);
    sasl_conn_t *c = conn.get();
    // The strength is passed by address and read back through a pointer to the number, so the
    // getter's result must be dereferenced as sasl_ssf_t.
    sasl_ssf_t ssf = 56;
    ASSERT_EQ(sasl_setprop(c, SASL_SSF_EXTERNAL, &ssf), SASL_OK);
    EXPECT_EQ(conn.server()->sparams()->external_ssf, 56u);
    const void *v;
    ASSERT_EQ(sasl_getprop(c, SASL_SSF_EXTERNAL, &v), SASL_OK);
    EXPECT_EQ(*static_cast<const sasl_ssf_t *>(v), 56u);
    EXPECT_EQ(sasl_setprop(c, SASL_SSF_EXTERNAL, nullptr), SASL_BADPARAM);

    ASSERT_EQ(sasl_setprop(c, SASL_AUTH_EXTERNAL, "cn=peer"), SASL_OK);
    int r;
    EXPECT_STREQ(get_text(c, SASL_AUTH_EXTERNAL, &r), "cn=peer");
    ASSERT_EQ(sasl_setprop(c, SASL_AUTH_EXTERNAL, ""), SASL_OK);
    EXPECT_EQ(get_text(c, SASL_AUTH_EXTERNAL, &r), nullptr);
    ASSERT_EQ(sasl_setprop(c, SASL_AUTH_EXTERNAL, "again"), SASL_OK);
    // Null removes the identity, whereas for the strength above null is refused.
    ASSERT_EQ(sasl_setprop(c, SASL_AUTH_EXTERNAL, nullptr), SASL_OK);
    EXPECT_EQ(get_text(c, SASL_AUTH_EXTERNAL, &r), nullptr);

    // Short and long names in turn, and the name read back set again: each
    // reads back whole (short ones live in the record, long ones apart).
    const std::string long_name(300, 'L'), short_name = "cn=short";
    // The order goes through each change of storage: short over short, short to long, long over
    // long, and long back to short.
    for (const std::string *name :
         {&short_name, &short_name, &long_name, &long_name, &short_name}) {
        ASSERT_EQ(sasl_setprop(c, SASL_AUTH_EXTERNAL, name->c_str()), SASL_OK);
        EXPECT_STREQ(get_text(c, SASL_AUTH_EXTERNAL, &r), name->c_str());
        // current points into the connection's own storage, so setting it again tests source and
        // destination overlapping, for the short form inside the record and for the long form
        // outside it.
        const char *current = get_text(c, SASL_AUTH_EXTERNAL, &r);
        ASSERT_EQ(sasl_setprop(c, SASL_AUTH_EXTERNAL, current), SASL_OK);
        EXPECT_STREQ(get_text(c, SASL_AUTH_EXTERNAL, &r), name->c_str());
    }
}

// Channel-binding data: a copy kept by the connection on either side;
// bad values are refused and leave the previous one in force.
TEST(ChannelBinding, SetReadReplaceClear) {
    for (int type : {SASL_CONN_SERVER, SASL_CONN_CLIENT}) {
        SCOPED_TRACE(type == SASL_CONN_SERVER ? "server" : "client");
        Conn conn(type);
        sasl_conn_t *c = conn.get();
        // Starts as a non-null address so that the null check proves the getter wrote its output;
        // SASL_OK with the seed left in place would fail.
        const void *v = reinterpret_cast<const void *>(0x1);
        ASSERT_EQ(sasl_getprop(c, SASL_CHANNEL_BINDING, &v), SASL_OK);
        EXPECT_EQ(v, nullptr);

        std::string name = "tls-exporter";
        std::vector<unsigned char> bytes(32, 0xab);
        // The critical field is given as 7 and reads back as 1 below, so callers may rely on 0 or
        // 1 only.
        sasl_channel_binding_t cb{name.c_str(), 7, static_cast<unsigned>(bytes.size()),
                                  bytes.data()};
        ASSERT_EQ(sasl_setprop(c, SASL_CHANNEL_BINDING, &cb), SASL_OK);
        // Changing the caller's name and bytes after the call proves that the connection holds
        // copies; had it kept the pointers, the checks below would see the X and the zero byte.
        name[0] = 'X';
        bytes[0] = 0;
        ASSERT_EQ(sasl_getprop(c, SASL_CHANNEL_BINDING, &v), SASL_OK);
        auto *got = static_cast<const sasl_channel_binding_t *>(v);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got->name, "tls-exporter");
        EXPECT_EQ(got->critical, 1);
        // An assertion and not an expectation, because the next check reads got->len bytes from
        // got->data.
        ASSERT_EQ(got->len, 32u);
        EXPECT_EQ(std::vector<unsigned char>(got->data, got->data + got->len),
                  std::vector<unsigned char>(32, 0xab));

        // One byte over the limit of 1024, and below it a name one character over the limit of 64.
        // The accepted case further down uses exactly 1024 and 64.
        const std::vector<unsigned char> big(1025, 1);
        const std::string long_name(65, 'a');
        // Among the refused cases are a missing name, a space or an underscore in it, a length of
        // 0, missing data, and a name or data one over its limit.
        const sasl_channel_binding_t bad[] = {
            {nullptr, 0, 4, big.data()},           {"", 0, 4, big.data()},
            {"tls exporter", 0, 4, big.data()},    {"tls_unique", 0, 4, big.data()},
            {long_name.c_str(), 0, 4, big.data()}, {"tls-unique", 0, 0, big.data()},
            {"tls-unique", 0, 4, nullptr},         {"tls-unique", 0, 1025, big.data()},
        };
        for (const auto &b : bad) {
            EXPECT_EQ(sasl_setprop(c, SASL_CHANNEL_BINDING, &b), SASL_BADPARAM) << b.len;
            EXPECT_EQ(c->error_code, SASL_BADPARAM);
            EXPECT_NE(std::string(sasl_errdetail(c)).find("Bad CHANNEL_BINDING value"),
                      std::string::npos);
            ASSERT_EQ(sasl_getprop(c, SASL_CHANNEL_BINDING, &v), SASL_OK);
            // Compares addresses: a refused value must leave the very same record in place, not a
            // rebuilt one.
            EXPECT_EQ(v, got);
        }

        // The longest value and name are accepted and replace the old ones.
        const std::string longest_name(64, 'b');
        const sasl_channel_binding_t most{longest_name.c_str(), 0, 1024, big.data()};
        ASSERT_EQ(sasl_setprop(c, SASL_CHANNEL_BINDING, &most), SASL_OK);
        ASSERT_EQ(sasl_getprop(c, SASL_CHANNEL_BINDING, &v), SASL_OK);
        // Fetched again because the earlier pointer belongs to the binding that was just replaced
        // and must not be used any more.
        got = static_cast<const sasl_channel_binding_t *>(v);
        EXPECT_EQ(got->name, longest_name);
        EXPECT_EQ(got->critical, 0);
        EXPECT_EQ(got->len, 1024u);

        ASSERT_EQ(sasl_setprop(c, SASL_CHANNEL_BINDING, nullptr), SASL_OK);
        ASSERT_EQ(sasl_getprop(c, SASL_CHANNEL_BINDING, &v), SASL_OK);
        EXPECT_EQ(v, nullptr);
    }
}

TEST(GetProp, ReadOnlyValues) {
    // The log and the callback array are declared before the connection and so outlive it. They
    // have to, since the connection keeps the address of this array, as the SASL_CALLBACK check
    // below shows.
    velkor_test::LogCapture log;
    sasl_callback_t cbs[] = {log.record(), {SASL_CB_LIST_END, nullptr, nullptr}};
    Conn conn(SASL_CONN_SERVER, "srv", nullptr, nullptr, cbs);
    sasl_conn_t *c = conn.get();
    int r;

    // For this property the output is not written when there is no value yet, so the seed 0x1
    // comes back unchanged.
    EXPECT_EQ(get_text(c, SASL_USERNAME, &r), reinterpret_cast<const char *>(0x1));
    EXPECT_EQ(r, SASL_NOTDONE);
    EXPECT_STREQ(c->error_buf, "Information that was requested is not yet available.");
    EXPECT_EQ(c->error_code, SASL_NOTDONE);
    // A value that is not available yet sets the error text and code but sends nothing to the log
    // callback.
    EXPECT_TRUE(log.entries.empty());
    get_text(c, SASL_AUTHUSER, &r);
    EXPECT_EQ(r, SASL_NOTDONE);
    get_text(c, SASL_MECHNAME, &r);
    EXPECT_EQ(r, SASL_NOTDONE);
    get_text(c, SASL_AUTHSOURCE, &r);
    EXPECT_EQ(r, SASL_NOTDONE);

    // The results are filled in by hand, as if an authentication had finished, so the getters can
    // be tested without running a mechanism.
    sasl_out_params_t *op = velkor::results_for_write(c);
    ASSERT_NE(op, nullptr);
    op->user = "alice";
    op->authid = "bob";
    op->mech_ssf = 128;
    op->maxoutbuf = 4096;
    EXPECT_STREQ(get_text(c, SASL_USERNAME, &r), "alice");
    EXPECT_STREQ(get_text(c, SASL_AUTHUSER, &r), "bob");
    const void *v;
    ASSERT_EQ(sasl_getprop(c, SASL_SSF, &v), SASL_OK);
    EXPECT_EQ(*static_cast<const sasl_ssf_t *>(v), 128u);
    ASSERT_EQ(sasl_getprop(c, SASL_MAXOUTBUF, &v), SASL_OK);
    EXPECT_EQ(*static_cast<const unsigned *>(v), 4096u);
    EXPECT_STREQ(get_text(c, SASL_SERVICE, &r), "imap");
    EXPECT_STREQ(get_text(c, SASL_SERVERFQDN, &r), "srv");
    ASSERT_EQ(sasl_getprop(c, SASL_CALLBACK, &v), SASL_OK);
    // The caller's own array is returned, not a copy of it.
    EXPECT_EQ(v, cbs);
    // The formatted error text is what SASL_PLUGERR returns.
    sasl_seterror(c, SASL_NOLOG, "plug %s", "said");
    EXPECT_STREQ(get_text(c, SASL_PLUGERR, &r), "plug said");
    ASSERT_EQ(sasl_getprop(c, SASL_GETOPTCTX, &v), SASL_OK);
    EXPECT_EQ(v, c);

    // The current mechanism's names.
    sasl_server_plug_t plug = {};
    plug.mech_name = "X-TEST";
    char plugname[] = "libxtest";
    mech_entry_t entry = {};
    entry.plugname = plugname;
    entry.plug = &plug;
    // The entry and its plug live on this stack frame and are destroyed before the connection, so
    // the pointer is taken out again below; disposal would otherwise find it dangling.
    conn.server()->mech = &entry;
    EXPECT_STREQ(get_text(c, SASL_MECHNAME, &r), "X-TEST");
    EXPECT_STREQ(get_text(c, SASL_AUTHSOURCE, &r), "libxtest");
    conn.server()->mech = nullptr;
    // The names are string literals that the record does not own, so they are taken out before the
    // connection is disposed of.
    op->user = op->authid = nullptr;
}

TEST(ConnProps, ServiceAndHostNamesOfAnyLength) {
    // A record without room for names allocates them: they read back whole
    // and go with the record (the sanitizer build sees a leak).
    for (size_t len : {size_t{0}, size_t{1}, size_t{64}, size_t{300}}) {
        SCOPED_TRACE(len);
        // Length 0 gives empty names, which must read back as empty texts: not as null, and for a
        // server not replaced by the host name.
        std::string service(len, 's'), host(len, 'h');
        for (int type : {SASL_CONN_SERVER, SASL_CONN_CLIENT}) {
            // Allocated and set up by direct calls instead of through Conn, so the record gets its
            // names from _sasl_conn_init and is freed by the sasl_dispose at the end of each turn.
            sasl_conn_t *c = core_test::alloc_conn(type);
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(_sasl_conn_init(c, service.c_str(), 0, type, core_test::side_ops(type),
                                      host.c_str(), nullptr, nullptr, nullptr, nullptr),
                      SASL_OK);
            int r = SASL_OK;
            EXPECT_STREQ(get_text(c, SASL_SERVICE, &r), service.c_str());
            EXPECT_STREQ(get_text(c, SASL_SERVERFQDN, &r), host.c_str());
            sasl_dispose(&c);
        }
    }
}

TEST(GetProp, ClientMechanismNames) {
    Conn conn(SASL_CONN_CLIENT);
    sasl_client_plug_t plug = {};
    plug.mech_name = "Y-TEST";
    char plugname[] = "libytest";
    client_mechanism m = {};
    m.plugname = plugname;
    m.plug = &plug;
    // As on the server side, the mechanism is a local object, so the pointer must be cleared
    // before the connection goes.
    conn.client()->mech = &m;
    int r;
    EXPECT_STREQ(get_text(conn.get(), SASL_MECHNAME, &r), "Y-TEST");
    EXPECT_STREQ(get_text(conn.get(), SASL_AUTHSOURCE, &r), "libytest");
    conn.client()->mech = nullptr;
}

TEST(GetProp, UnknownIdsAndBadArguments) {
    Conn conn(SASL_CONN_SERVER);
    const void *v;
    for (int id : {5, 6, 11, 17, 99, 103, -1}) {
        EXPECT_EQ(sasl_getprop(conn.get(), id, &v), SASL_BADPARAM) << id;
        // Only the start of the message is compared; the rest may differ.
        EXPECT_EQ(std::string(conn.get()->error_buf).rfind("Parameter error in common", 0), 0u);
    }
    // Properties that can be read but not set, such as the user name and the strength in force,
    // are refused with the same text as ids that do not exist.
    for (int id : {5, 11, SASL_USERNAME, SASL_SSF, SASL_SERVICE}) {
        EXPECT_EQ(sasl_setprop(conn.get(), id, "x"), SASL_BADPARAM) << id;
        EXPECT_STREQ(conn.get()->error_buf, "Unknown parameter type");
    }
    EXPECT_EQ(sasl_getprop(conn.get(), SASL_SERVICE, nullptr), SASL_BADPARAM);
    EXPECT_EQ(sasl_getprop(nullptr, SASL_SERVICE, &v), SASL_BADPARAM);
    // The value passed is not null, so the refusal can only be due to the missing connection.
    EXPECT_EQ(sasl_setprop(nullptr, SASL_SEC_PROPS, &v), SASL_BADPARAM);
}

TEST(ListMech, RefusesUnknownConnections) {
    EXPECT_EQ(sasl_listmech(nullptr, nullptr, "", " ", "", nullptr, nullptr, nullptr),
              SASL_BADPARAM);
    Conn conn(SASL_CONN_SERVER);
    // A connection of neither side.
    conn.get()->type = SASL_CONN_UNKNOWN;
    const sasl_side_ops *side = conn.get()->side;
    // The table of side functions is changed along with the type, so that neither of them still
    // says server. Both are put back at the end, because the connection is disposed of through its
    // own side.
    conn.get()->side = &velkor::no_side;
    const void *v;
    EXPECT_EQ(sasl_getprop(conn.get(), SASL_MECHNAME, &v), SASL_BADPARAM);
    const char *out;
    EXPECT_EQ(sasl_listmech(conn.get(), nullptr, "", " ", "", &out, nullptr, nullptr),
              SASL_BADPARAM);
    conn.get()->type = SASL_CONN_SERVER;
    conn.get()->side = side;
}

TEST(Dispose, NullPointersAndLocking) {
    // Both forms of nothing are accepted: no pointer at all, and a pointer to a null connection.
    sasl_dispose(nullptr);
    sasl_conn_t *none = nullptr;
    sasl_dispose(&none);

    sasl_conn_t *c = core_test::alloc_conn(SASL_CONN_CLIENT);
    ASSERT_EQ(_sasl_conn_init(c, "smtp", 0, SASL_CONN_CLIENT, core_test::side_ops(SASL_CONN_CLIENT),
                              "h", nullptr, nullptr, nullptr, nullptr),
              SASL_OK);
    // Static because hooks given as plain function pointers cannot capture local variables. They
    // are reset on each run, as statics keep their values when the test is repeated in one
    // process.
    static int locks, unlocks;
    locks = unlocks = 0;
    static bool refuse;
    refuse = true;
    // The dispose lock and the mutex hooks are shared by the whole process, so both are saved here
    // and restored at the end for the tests that follow.
    void *saved_mutex = g_lib.dispose_mutex;
    velkor::MutexHooks saved_hooks = velkor::g_mutex;
    g_lib.dispose_mutex = reinterpret_cast<void *>(0x42);
    // The hooks come in the order allocate, lock, unlock, free. They ignore the handle they are
    // given, so 0x42 is never dereferenced, and a non-zero result from the lock hook means that
    // the lock was not obtained.
    sasl_set_mutex([]() -> void * { return reinterpret_cast<void *>(0x42); },
                   [](void *) -> int {
                       ++locks;
                       return refuse ? 1 : 0;
                   },
                   [](void *) -> int {
                       ++unlocks;
                       return 0;
                   },
                   [](void *) {});
    sasl_dispose(&c);
    EXPECT_NE(c, nullptr);  // the lock was refused: nothing freed
    refuse = false;
    sasl_dispose(&c);
    EXPECT_EQ(c, nullptr);
    // Two attempts to lock but one unlock: a lock that was refused must not be released.
    EXPECT_EQ(locks, 2);
    EXPECT_EQ(unlocks, 1);
    velkor::g_mutex = saved_hooks;
    g_lib.dispose_mutex = saved_mutex;
}

TEST(Version, Identity) {
    // Either output may be null, so a caller can ask for one of them or for none.
    sasl_version(nullptr, nullptr);
    const char *impl = nullptr;
    int version = 0;
    sasl_version(&impl, &version);
    EXPECT_STREQ(impl, "Tarvo SASL");
    EXPECT_EQ(version, 0x0201000f);
}

// Counts the calls of both idle hooks, so a test can tell that a hook was asked and not only what
// the total answer was. A test that reads it must reset it first.
int g_idle_calls;
int idle_no(sasl_conn_t *) noexcept {
    ++g_idle_calls;
    return 0;
}
int idle_yes(sasl_conn_t *) noexcept {
    ++g_idle_calls;
    return 1;
}
// The answer cleanup gives; the Done test changes it between two calls of sasl_done to play a busy
// side and then a finished one.
int g_cleanup_result;
int g_cleanup_calls;
int cleanup(void) {
    ++g_cleanup_calls;
    return g_cleanup_result;
}

TEST(Idle, ConnectionAndGlobalHooks) {
    Conn conn(SASL_CONN_SERVER);
    EXPECT_EQ(sasl_idle(conn.get()), 0);
    // The side table is copied and one entry replaced, since the original serves other connections
    // as well. The copy is local, so the connection's pointer goes back before the test ends.
    sasl_side_ops busy = *conn.get()->side;
    busy.idle = idle_yes;
    const sasl_side_ops *side = conn.get()->side;
    conn.get()->side = &busy;
    EXPECT_EQ(sasl_idle(conn.get()), 1);
    conn.get()->side = side;

    // Reset here because idle_yes has already counted a call through the connection above.
    g_idle_calls = 0;
    g_lib.server_idle_hook = idle_no;
    g_lib.client_idle_hook = idle_no;
    EXPECT_EQ(sasl_idle(nullptr), 0);
    // With both hooks answering 0, the server's and the client's are each asked once, making 2
    // calls. One of them answering 1 is enough to make the result 1.
    EXPECT_EQ(g_idle_calls, 2);
    g_lib.client_idle_hook = idle_yes;
    EXPECT_EQ(sasl_idle(nullptr), 1);
    // The hooks are global, and the Done test later checks their presence, so none may be left
    // behind.
    g_lib.server_idle_hook = g_lib.client_idle_hook = nullptr;
    EXPECT_EQ(sasl_idle(nullptr), 0);
}

TEST(Done, WaitsForCleanupHooks) {
    EXPECT_EQ(sasl_global_listmech(), nullptr);
    sasl_global_callbacks_t globals = {nullptr, "app"};
    ASSERT_EQ(_sasl_common_init(&globals), SASL_OK);
    ASSERT_NE(g_lib.global_utils, nullptr);
    // The table holds the address of the caller's structure, not a copy, so the structure has to
    // stay alive until the library is shut down.
    EXPECT_EQ(g_lib.global_utils->getopt_context, &globals);
    EXPECT_NE(g_lib.dispose_mutex, nullptr);
    sasl_utils_t *first = g_lib.global_utils;
    ASSERT_EQ(_sasl_common_init(nullptr), SASL_OK);  // the table is kept
    EXPECT_EQ(g_lib.global_utils, first);

    // A cleanup hook that fails means its side is still in use. sasl_done must then keep the
    // global table and the hooks, so that a later call can try again.
    g_cleanup_result = SASL_FAIL;
    g_cleanup_calls = 0;
    g_lib.server_cleanup_hook = cleanup;
    g_lib.server_idle_hook = idle_no;
    sasl_done();
    EXPECT_EQ(g_cleanup_calls, 1);
    EXPECT_EQ(g_lib.global_utils, first);
    EXPECT_NE(g_lib.server_idle_hook, nullptr);

    // The second call asks the same hook again, which now succeeds, and only then are the hooks,
    // the table and the dispose lock dropped.
    g_cleanup_result = SASL_OK;
    sasl_done();
    EXPECT_EQ(g_cleanup_calls, 2);
    EXPECT_EQ(g_lib.server_cleanup_hook, nullptr);
    EXPECT_EQ(g_lib.server_idle_hook, nullptr);
    EXPECT_EQ(g_lib.global_utils, nullptr);
    EXPECT_EQ(g_lib.dispose_mutex, nullptr);
    EXPECT_EQ(sasl_global_listmech(), nullptr);
}

// Needs a library with neither side initialised. It must stay ahead of the merge test in this
// suite, which registers mechanisms.
TEST(MechList, EmptyRegistriesFail) {
    // Captured because the failure is reported on standard output and through the return value,
    // not through an error text on a connection.
    testing::internal::CaptureStdout();
    EXPECT_EQ(_sasl_build_mechlist(), SASL_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no olist");
    EXPECT_EQ(sasl_global_listmech(), nullptr);
}

TEST(Utils, TableSlotsAndHookCopies) {
    Conn conn(SASL_CONN_SERVER);
    sasl_utils_t *u = _sasl_alloc_utils(conn.get(), nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->conn, conn.get());
    EXPECT_NE(u->rpool, nullptr);
    EXPECT_EQ(u->getopt_context, conn.get());
    // The function pointers are cast to void pointers so that slots of different function types
    // can all be compared in the same way.
    EXPECT_EQ(reinterpret_cast<void *>(u->getopt), reinterpret_cast<void *>(&_sasl_conn_getopt));
    EXPECT_EQ(reinterpret_cast<void *>(u->malloc),
              reinterpret_cast<void *>(velkor::g_alloc.malloc));
    EXPECT_EQ(reinterpret_cast<void *>(u->MD5Final), reinterpret_cast<void *>(&velkor::MD5Final));
    EXPECT_EQ(reinterpret_cast<void *>(u->hmac_md5_import),
              reinterpret_cast<void *>(&velkor::hmac_md5_import));
    EXPECT_EQ(reinterpret_cast<void *>(u->mkchal), reinterpret_cast<void *>(&sasl_mkchal));
    EXPECT_EQ(u->checkpass, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(u->seterror), reinterpret_cast<void *>(&sasl_seterror));
    EXPECT_EQ(reinterpret_cast<void *>(u->prop_erase), reinterpret_cast<void *>(&prop_erase));
    EXPECT_EQ(u->spare_fptr, nullptr);
    EXPECT_EQ(u->spare_fptr3, nullptr);

    // Every slot but the leading word, checkpass and the spares is filled.
    void *const *slots = reinterpret_cast<void *const *>(u);
    // Reads the table as an array of pointer-sized slots. Of slots 1 to 48, the five at 25, 34 and
    // 46 to 48 must be empty and the other 43 filled; slot 0 is no pointer and is skipped. Adding
    // or moving a field shifts these numbers.
    for (int i = 1; i < 49; ++i) {
        bool empty = i == 25 || i == 34 || i >= 46;
        EXPECT_EQ(slots[i] == nullptr, empty) << "slot " << i;
    }

    // Hooks set later reach the library but not this table.
    velkor_test::FailingAllocator::install(0);
    // The table took its copies of the allocation hooks when it was made, so it still holds the
    // earlier malloc while the library already uses the new one.
    EXPECT_NE(reinterpret_cast<void *>(u->malloc),
              reinterpret_cast<void *>(velkor::g_alloc.malloc));
    char *copy = nullptr;
    ASSERT_EQ(_sasl_strdup("x", &copy, nullptr), SASL_OK);
    EXPECT_EQ(velkor_test::FailingAllocator::calls(), 1);
    // Freed while the test's hooks are still installed, so the block goes back through the same
    // set that allocated it.
    velkor::mem_free(copy);
    velkor_test::FailingAllocator::uninstall();

    // Freeing also clears the caller's pointer, which makes a second call harmless. A null
    // address, with no pointer to clear, is an error.
    EXPECT_EQ(_sasl_free_utils(&u), SASL_OK);
    EXPECT_EQ(u, nullptr);
    EXPECT_EQ(_sasl_free_utils(&u), SASL_OK);
    EXPECT_EQ(_sasl_free_utils(nullptr), SASL_BADPARAM);

    sasl_global_callbacks_t globals = {nullptr, "app"};
    // Without a connection the table falls back on the global callbacks, both for the option
    // lookup function and for the context handed to it.
    sasl_utils_t *g = _sasl_alloc_utils(nullptr, &globals);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->conn, nullptr);
    EXPECT_EQ(g->getopt_context, &globals);
    EXPECT_EQ(reinterpret_cast<void *>(g->getopt), reinterpret_cast<void *>(&_sasl_global_getopt));
    _sasl_free_utils(&g);
}

// Mechanism records registered in-process for the merge test.
sasl_client_plug_t g_client_plugs[2];
// Kept at file level because the entry points below hand the library pointers to these records,
// which it still uses after they return.
sasl_server_plug_t g_server_plugs[2];

// Offers X-AAA and X-BBB. The second is also offered by the server side, which gives the merge a
// duplicate to drop.
int client_plugs_init(const sasl_utils_t *, int, int *out_version, sasl_client_plug_t **list,
                      int *count) {
    // Cleared on each call, so unset fields are zero even when the plugin is registered again in
    // the same process.
    g_client_plugs[0] = {};
    g_client_plugs[0].mech_name = "X-AAA";
    g_client_plugs[1] = {};
    g_client_plugs[1].mech_name = "X-BBB";
    *out_version = SASL_CLIENT_PLUG_VERSION;
    *list = g_client_plugs;
    *count = 2;
    return SASL_OK;
}

// Offers X-BBB, which the client side has too, and X-CCC, which no client has and which must
// therefore come after all client names.
int server_plugs_init(const sasl_utils_t *, int, int *out_version, sasl_server_plug_t **list,
                      int *count) {
    g_server_plugs[0] = {};
    g_server_plugs[0].mech_name = "X-BBB";
    g_server_plugs[1] = {};
    g_server_plugs[1].mech_name = "X-CCC";
    *out_version = SASL_SERVER_PLUG_VERSION;
    *list = g_server_plugs;
    *count = 2;
    return SASL_OK;
}

// Copies the null-terminated list into strings, so the result stays valid after the library
// rebuilds or drops its own list. No list at all gives an empty vector.
std::vector<std::string> global_names() {
    std::vector<std::string> out;
    const char **names = sasl_global_listmech();
    for (; names && *names; ++names) out.push_back(*names);
    return out;
}

// Runs after the tests above, which expect an uninitialised library.
TEST(MechList, MergesBothSidesOnce) {
    velkor_test::TempDir plugins;
    setenv("SASL_PATH", plugins.path().c_str(), 1);
    ASSERT_EQ(sasl_server_init(nullptr, "coretest"), SASL_OK);
    ASSERT_EQ(sasl_client_init(nullptr), SASL_OK);
    ASSERT_EQ(sasl_client_add_plugin("xclient", client_plugs_init), SASL_OK);
    ASSERT_EQ(sasl_server_add_plugin("xserver", server_plugs_init), SASL_OK);
    // Called after both plugins are added, so that the list contains their names.
    ASSERT_EQ(_sasl_build_mechlist(), SASL_OK);

    std::vector<std::string> names = global_names();
    // Gives the index of a name, or the size of the list if it is absent. A missing X-AAA thus
    // fails the order check below, while a missing X-BBB is caught by its count and a missing
    // X-CCC by the check of the last name.
    auto pos = [&](const std::string &n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    // Client names first, in registration order; server-only names after them.
    EXPECT_EQ(std::count(names.begin(), names.end(), "X-BBB"), 1);
    // EXTERNAL is in neither of the two lists registered here, and it too may appear only once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "EXTERNAL"), 1);
    EXPECT_LT(pos("X-AAA"), pos("X-BBB"));
    EXPECT_LT(pos("X-BBB"), pos("X-CCC"));
    EXPECT_EQ(names.back(), "X-CCC");

    // Google Test keeps the tests of a suite together, so the Utils and StoreReason suites run
    // after this one; shutting down lets them start from an uninitialised library.
    sasl_done();
    EXPECT_EQ(sasl_global_listmech(), nullptr);
    unsetenv("SASL_PATH");
}

// The stores' reason is kept at its size, dropped when a store answers, and
// under memory shortage replaced by a fixed text that still says the stores
// could not answer.
TEST(StoreReason, KeptDroppedAndWithoutMemory) {
    Conn conn(SASL_CONN_SERVER);
    sasl_conn_t *c = conn.get();
    int r;
    EXPECT_EQ(get_text(c, SASL_AUXPROP_UNAVAIL, &r), nullptr);
    // Called directly in place of a failing store, so the keeping of the text is tested by itself.
    velkor::keep_store_reason(c, "store x is down");
    EXPECT_STREQ(get_text(c, SASL_AUXPROP_UNAVAIL, &r), "store x is down");
    velkor::keep_store_reason(c, nullptr);
    EXPECT_EQ(get_text(c, SASL_AUXPROP_UNAVAIL, &r), nullptr);
    // Allocations fail from the first one on, so the replacement text must be available without
    // allocating anything. A null result here would wrongly say that the stores had answered.
    velkor_test::FailingAllocator::install_from(1);
    velkor::keep_store_reason(c, "store y is down");
    velkor_test::FailingAllocator::uninstall();
    EXPECT_STREQ(get_text(c, SASL_AUXPROP_UNAVAIL, &r), "property stores could not answer");
    velkor::keep_store_reason(c, "");
    EXPECT_EQ(get_text(c, SASL_AUXPROP_UNAVAIL, &r), nullptr);
    velkor::keep_store_reason(c, "store z is down");  // freed with the connection
}

}  // namespace
