// SPDX-License-Identifier: MIT
// console-client and console-server run as real processes; a small driver
// carries the "S: " lines to the client and the "C: " lines to the server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <velkor/saslutil.h>

#include "support/process.h"
#include "support/support.h"

using velkor_test::Child;
using velkor_test::TempDir;

namespace {

// Starts the console client and server as child processes and checks the authentication dialogue
// they hold through their standard streams. run_pair launches both with an empty plug-in
// directory, forwards the prefixed lines of each to the other and records them in order, then
// gathers exit statuses and output into a PairRun. The pair tests index that record by position
// and decode entries with decode_line, so the order of forwarding matters. The remaining tests
// start one program alone, feed it a handwritten line or bad arguments, and check its exit status
// and error text.
std::string bin(const char *name) { return std::string(VELKOR_BIN_DIR) + "/" + name; }

// Cuts off the three characters of "S: " or "C: " and decodes the rest. The line must have at
// least three characters, or substr throws. The result is built from the decoded length, so NUL
// bytes inside the payload are kept for the comparisons in the tests.
std::string decode_line(const std::string &line) {
    std::string b64 = line.substr(3);
    std::vector<char> out(b64.size() + 4);
    unsigned len = 0;
    if (sasl_decode64(b64.data(), static_cast<unsigned>(b64.size()), out.data(),
                      static_cast<unsigned>(out.size()), &len) != SASL_OK)
        return "<bad base64>";
    return std::string(out.data(), len);
}

struct PairRun {
    int server_status = -1, client_status = -1;
    std::vector<std::string> wire;  // every forwarded line, in order
    std::string server_out, server_err, client_out, client_err;
};

// Run both programs with an empty plug-in directory and carry lines between them.
PairRun run_pair(std::vector<std::string> server_args, std::vector<std::string> client_args) {
    // Declared before the two children, so it is destroyed after them.
    TempDir plugins;
    // Inserted at the front: the program path has to be argv[0], and the caller's own options
    // follow -p.
    server_args.insert(server_args.begin(), {bin("console-server"), "-p", plugins.path()});
    client_args.insert(client_args.begin(), {bin("console-client"), "-p", plugins.path()});
    std::vector<std::string> env = {"SASL_PATH=" + plugins.path()};
    Child server(server_args, env);
    Child client(client_args, env);
    PairRun run;
    bool server_open = true, client_open = true;
    std::string line;
    // The cap on rounds ends the loop even when neither program exits; the waits after the loop
    // then settle the statuses.
    for (int rounds = 0; rounds < 200 && (server_open || client_open); ++rounds) {
        bool moved = false;
        if (server_open) {
            // The exit status is polled only when no line arrived, so output still waiting from a
            // program that has ended is forwarded first.
            if (server.read_line(line, 200)) {
                moved = true;
                // rfind with position 0 matches only at the start of the line. Prompts and other
                // text are not forwarded or recorded.
                if (line.rfind("S: ", 0) == 0) {
                    run.wire.push_back(line);
                    client.write(line + "\n");
                }
            } else if (server.poll_exit() != -2) {
                server_open = false;
                // With the server gone nothing more will come, and end of input keeps the client
                // from waiting for another line. The client branch below does the same for the
                // server.
                client.close_stdin();
            }
        }
        if (client_open) {
            if (client.read_line(line, 200)) {
                moved = true;
                if (line.rfind("C: ", 0) == 0) {
                    run.wire.push_back(line);
                    server.write(line + "\n");
                }
            } else if (client.poll_exit() != -2) {
                client_open = false;
                server.close_stdin();
            }
        }
        (void)moved;
    }
    run.server_status = server.wait(5000);
    run.client_status = client.wait(5000);
    run.server_out = server.out();
    run.server_err = server.err();
    run.client_out = client.out();
    run.client_err = client.err();
    return run;
}

// Counts the terminator as data: "srv message 1" has 13 characters and gives 14 bytes. The
// programs send their test messages with that NUL, so a plain string would not compare equal.
std::string with_nul(const char *s) { return std::string(s, std::strlen(s) + 1); }

TEST(ConsolePair, ExternalAuthenticatesAndExchangesTestMessages) {
    PairRun r = run_pair({"-e", "id=alice"}, {"-e", "id=alice"});
    ASSERT_EQ(r.server_status, 0) << r.server_out << r.server_err;
    ASSERT_EQ(r.client_status, 0) << r.client_out << r.client_err;
    // The four lines are the server's mechanism list, the client's choice, the server's test
    // message and the client's test message. The indexes below rely on this count.
    ASSERT_EQ(r.wire.size(), 4u);
    EXPECT_NE(decode_line(r.wire[0]).find("EXTERNAL"), std::string::npos);
    EXPECT_EQ(r.wire[1].substr(0, 3), "C: ");
    // Eight letters and the NUL that ends the mechanism name make nine bytes. The length is given
    // because construction from the bare literal would stop at the NUL.
    EXPECT_EQ(decode_line(r.wire[1]).substr(0, 9), std::string("EXTERNAL\0", 9));
    EXPECT_EQ(decode_line(r.wire[2]), with_nul("srv message 1"));
    EXPECT_EQ(decode_line(r.wire[3]), with_nul("client message 1"));
    EXPECT_NE(r.server_out.find("Username: alice"), std::string::npos);
    EXPECT_NE(r.client_out.find("Username: alice"), std::string::npos);
    EXPECT_NE(r.server_out.find("Realm: (NULL)"), std::string::npos);
    // The spelling is part of the text the programs print, so it has to change there and here
    // together.
    EXPECT_NE(r.client_out.find("recieved decoded message 'srv message 1'"), std::string::npos);
    EXPECT_NE(r.server_out.find("recieved decoded message 'client message 1'"), std::string::npos);
}

TEST(ConsolePair, ForcedMechanismWithServerSendLast) {
    PairRun r = run_pair({"-m", "EXTERNAL", "-l", "-e", "id=bob"}, {"-l", "-e", "id=bob"});
    ASSERT_EQ(r.server_status, 0) << r.server_out << r.server_err;
    ASSERT_EQ(r.client_status, 0) << r.client_out << r.client_err;
    ASSERT_EQ(r.wire.size(), 4u);
    // Compared for equality, unlike the list in the test above: with -m the server's first line
    // holds this one name and nothing else.
    EXPECT_EQ(decode_line(r.wire[0]), "EXTERNAL");
    EXPECT_NE(r.server_out.find("Forcing use of mechanism EXTERNAL"), std::string::npos);
    EXPECT_NE(r.server_out.find("Username: bob"), std::string::npos);
}

TEST(ConsolePair, NoClientFirstSendsTheNameAndANul) {
    // -d: the client asks for no initial response but still sends the name and
    // a NUL, so the server receives an empty initial response.
    PairRun r = run_pair({"-e", "id=bob"}, {"-d", "-e", "id=bob"});
    ASSERT_GE(r.wire.size(), 2u);
    // The whole decoded line is compared, which shows that no byte follows the NUL.
    EXPECT_EQ(decode_line(r.wire[1]), std::string("EXTERNAL\0", 9));
    EXPECT_NE(r.server_out.find("Username: bob"), std::string::npos) << r.server_out;
}

// Each server lives in its own block, so the first is destroyed before the second starts. Both
// cases wait for the prompt before they write, so the line is the answer to the mechanism
// question.
TEST(ConsoleServer, RefusesLinesWithoutPrefixAndOverlongChoices) {
    TempDir plugins;
    {
        Child server({bin("console-server"), "-p", plugins.path(), "-e", "id=x"});
        std::string line;
        ASSERT_TRUE(server.wait_for("Waiting for client mechanism"));
        server.write("X: RVhURVJOQUw=\n");
        EXPECT_EQ(server.wait(), 1);
        EXPECT_NE(server.err().find("Line must start with 'C: '"), std::string::npos)
            << server.err();
    }
    {
        Child server({bin("console-server"), "-p", plugins.path(), "-m", "EXTERNAL", "-e", "id=x"});
        ASSERT_TRUE(server.wait_for("Waiting for client mechanism"));
        // The prefix is right and 3000 letters are well-formed base64 for 2250 bytes, so the
        // refusal expected below concerns the choice and not the encoding.
        server.write("C: " + std::string(3000, 'Q') + "\n");
        EXPECT_EQ(server.wait(), 1);
        EXPECT_NE(server.err().find("Client chose something other than the mandatory mechanism"),
                  std::string::npos)
            << server.err();
    }
}

TEST(ConsoleClient, RefusesServerLineWithoutPrefix) {
    TempDir plugins;
    Child client({bin("console-client"), "-p", plugins.path()});
    // This is the client's own prefix; the client accepts a server line only with "S: ".
    client.write("C: RVhURVJOQUw=\n");
    EXPECT_EQ(client.wait(), 1);
    EXPECT_NE(client.err().find("Unable to parse input"), std::string::npos) << client.err();
}

TEST(ConsolePrograms, UsageErrorsExitOneWithUsageText) {
    // The first entry of a row is the program and the rest are its arguments. A row needs at least
    // one argument, because the failure message reads c[1].
    const std::vector<std::vector<std::string>> cases = {
        {"console-client", "-f", "maximum"}, {"console-client", "-f", "noplain=1"},
        {"console-client", "-b", "min"},     {"console-client", "-h"},
        {"console-server", "-e", "bogus=1"}, {"console-server", "-i", "local"},
        {"console-server", "operand"},       {"console-server", "-?"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = c;
        // Only the copy gets the full path. The short name stays in c[0], since the usage text is
        // expected to begin with it, as in "console-client: Usage: console-client".
        argv[0] = bin(c[0].c_str());
        Child child(argv);
        EXPECT_EQ(child.wait(), 1) << c[1];
        EXPECT_NE(child.err().find(c[0] + ": Usage: " + c[0]), std::string::npos) << child.err();
    }
}

}  // namespace
