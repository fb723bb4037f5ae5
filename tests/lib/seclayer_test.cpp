// SPDX-License-Identifier: MIT
// Security-layer calls: the limits and their texts, the pass-through
// buffers, and the hand-over to a mechanism's encode/decode procedures.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/client.h"
#include "internal/conn.h"
#include "lib/core_conn.h"
#include "support/support.h"

using velkor_test::FailingAllocator;
using velkor_test::LogCapture;

namespace {

// Drives sasl_encode, sasl_encodev and sasl_decode on a client connection that the fixture builds
// by hand, both with and without a mechanism layer. A test sets the application's limit through
// set_maxbufsize and writes the mechanism's limit and procedures straight into the connection's
// results. The fake procedures take their answers from file-wide globals and note there what they
// were given; the fixture resets g_mech for each test, while g_packets is reset by the test that
// uses it. The checks then look at output pointers, the recorded error code and text, and the
// captured log. On disposal the client parameters are freed before the connection's own clean-up
// runs.
void destroy_client(sasl_conn_t *conn) noexcept {
    velkor::mem_free(client_conn(conn)->cparams);
    _sasl_conn_dispose(conn);
}
// Kept at file scope so that it outlives every connection the fixture builds with its address.
const sasl_side_ops kSide = core_test::with_dispose(g_client_side, &destroy_client);

// What the fake mechanism procedures saw and should answer.
struct Mech {
    void *context = nullptr;
    unsigned numiov = 0;
    std::string input;
    int result = SASL_OK;
    const char *out = "ENCODED";
    // The length of "ENCODED" without its terminator; it does not follow out by itself when a test
    // changes one of them.
    unsigned outlen = 7;
    int calls = 0;
};
// A global, because the context argument is itself under test and cannot be used to find this
// state.
Mech g_mech;

int mech_encode(void *context, const sasl_iovec_t *invec, unsigned numiov, const char **output,
                unsigned *outputlen) noexcept {
    // Counted before anything else, so a count of 0 proves that the library refused the call
    // without reaching the mechanism.
    ++g_mech.calls;
    g_mech.context = context;
    g_mech.numiov = numiov;
    // The loop appends, so the text of an earlier call has to go first.
    g_mech.input.clear();
    for (unsigned i = 0; i < numiov; ++i)
        g_mech.input.append(static_cast<const char *>(invec[i].iov_base), invec[i].iov_len);
    *output = g_mech.out;
    *outputlen = g_mech.outlen;
    // Output and length are filled in even when the answer is a failure.
    return g_mech.result;
}

int mech_decode(void *context, const char *input, unsigned inputlen, const char **output,
                unsigned *outputlen) noexcept {
    ++g_mech.calls;
    g_mech.context = context;
    g_mech.input.assign(input, inputlen);
    *output = g_mech.out;
    *outputlen = g_mech.outlen;
    return g_mech.result;
}

class SecLayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_mech = Mech();
        // The recorder comes first and the end marker closes the list. The array is a member, so
        // it is still there when TearDown disposes of the connection.
        callbacks_[0] = log_.record();
        callbacks_[1] = {SASL_CB_LIST_END, nullptr, nullptr};
        auto *c = velkor::alloc_zeroed<sasl_client_conn_t>();
        ASSERT_NE(nullptr, c);
        c->type = SASL_CONN_CLIENT;
        c->cparams = velkor::alloc_zeroed<sasl_client_params_t>();
        // Stored before the initialisation is asserted, so that TearDown has the connection to
        // dispose of even if that step fails.
        conn_ = c;
        ASSERT_EQ(SASL_OK, _sasl_conn_init(conn_, "imap", 0, SASL_CONN_CLIENT, &kSide, nullptr,
                                           nullptr, nullptr, callbacks_, nullptr));
    }
    void TearDown() override {
        // A test that left early through an ASSERT may still have the failing allocator installed,
        // and it must not be active during disposal.
        FailingAllocator::uninstall();
        sasl_dispose(&conn_);
    }

    // Sets the application's limit and leaves the other security properties at zero. The log is
    // emptied afterwards, so that tests expecting a silent log judge only their own calls.
    void set_maxbufsize(unsigned n) {
        sasl_security_properties_t props{};
        props.maxbufsize = n;
        ASSERT_EQ(SASL_OK, sasl_setprop(conn_, SASL_SEC_PROPS, &props));
        log_.entries.clear();
    }
    // error_buf may still be null, which std::string must not be given.
    std::string detail() const { return conn_->error_buf ? conn_->error_buf : ""; }

    LogCapture log_;
    sasl_callback_t callbacks_[2];
    sasl_conn_t *conn_ = nullptr;
};

TEST_F(SecLayerTest, RefusedUntilTheApplicationSupportsLayers) {
    const char *out = nullptr;
    unsigned outlen = 0;
    // Three bytes are well within this limit, so the refusal has to come from the application's
    // side, where no maxbufsize was set.
    velkor::results_for_write(conn_)->maxoutbuf = 100;

    EXPECT_EQ(SASL_TOOWEAK, sasl_encode(conn_, "abc", 3, &out, &outlen));
    EXPECT_EQ(SASL_TOOWEAK, conn_->error_code);
    EXPECT_EQ("called sasl_encode[v] with application that does not support security layers",
              detail());
    EXPECT_TRUE(log_.contains(
        "called sasl_encode[v] with application that does not support security layers"));

    // Cleared because decode should record the same code that encode has just left behind.
    conn_->error_code = 0;
    EXPECT_EQ(SASL_TOOWEAK, sasl_decode(conn_, "abc", 3, &out, &outlen));
    EXPECT_EQ(SASL_TOOWEAK, conn_->error_code);
    EXPECT_EQ("called sasl_decode with application that does not support security layers",
              detail());
    EXPECT_TRUE(
        log_.contains("called sasl_decode with application that does not support security layers"));

    // The same holds with a mechanism layer in place.
    velkor::results_for_write(conn_)->encode = mech_encode;
    velkor::results_for_write(conn_)->decode = mech_decode;
    EXPECT_EQ(SASL_TOOWEAK, sasl_encode(conn_, "abc", 3, &out, &outlen));
    EXPECT_EQ(SASL_TOOWEAK, sasl_decode(conn_, "abc", 3, &out, &outlen));
    EXPECT_EQ(0, g_mech.calls);
}

TEST_F(SecLayerTest, ParameterErrorsAreRecordedSilently) {
    set_maxbufsize(64);
    velkor::results_for_write(conn_)->maxoutbuf = 64;
    const char *out = nullptr;
    unsigned outlen = 0;
    sasl_iovec_t vec{const_cast<char *>("ab"), 2};
    // The first element is valid and the second has a length but no data, so a check of the first
    // element alone would not notice.
    sasl_iovec_t holey[2] = {{const_cast<char *>("ab"), 2}, {nullptr, 3}};

    // Without a connection there is nowhere to record the error, so only the return value can be
    // checked.
    EXPECT_EQ(SASL_BADPARAM, sasl_encode(nullptr, "a", 1, &out, &outlen));
    EXPECT_EQ(SASL_BADPARAM, sasl_encodev(nullptr, &vec, 1, &out, &outlen));
    EXPECT_EQ(SASL_BADPARAM, sasl_decode(nullptr, "a", 1, &out, &outlen));

    // The lambdas capture nothing and so convert to plain function pointers; whatever they need
    // arrives as an argument. null_out and null_len tell the loop which output argument to replace
    // by a null pointer.
    struct Case {
        const char *label;
        int (*call)(sasl_conn_t *, const char **, unsigned *, sasl_iovec_t *, sasl_iovec_t *);
        bool null_out, null_len;
    };
    // Encode refuses an input length of 0. Decode accepts an empty string, as another test shows,
    // so its first case pairs length 0 with a null pointer to prove that the pointer alone is
    // enough to be refused.
    const Case cases[] = {
        {"encode no input",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *, sasl_iovec_t *) {
             return sasl_encode(c, nullptr, 1, o, l);
         },
         false, false},
        {"encode empty input",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *, sasl_iovec_t *) {
             return sasl_encode(c, "a", 0, o, l);
         },
         false, false},
        {"encode no output",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *, sasl_iovec_t *) {
             return sasl_encode(c, "a", 1, o, l);
         },
         true, false},
        {"encode no length",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *, sasl_iovec_t *) {
             return sasl_encode(c, "a", 1, o, l);
         },
         false, true},
        {"encodev no vector",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *, sasl_iovec_t *) {
             return sasl_encodev(c, nullptr, 1, o, l);
         },
         false, false},
        {"encodev zero elements",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *v, sasl_iovec_t *) {
             return sasl_encodev(c, v, 0, o, l);
         },
         false, false},
        {"encodev no output",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *v, sasl_iovec_t *) {
             return sasl_encodev(c, v, 1, o, l);
         },
         true, false},
        {"encodev no length",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *v, sasl_iovec_t *) {
             return sasl_encodev(c, v, 1, o, l);
         },
         false, true},
        {"encodev element without data",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *, sasl_iovec_t *h) {
             return sasl_encodev(c, h, 2, o, l);
         },
         false, false},
        {"decode no input",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *, sasl_iovec_t *) {
             return sasl_decode(c, nullptr, 0, o, l);
         },
         false, false},
        {"decode no output",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *, sasl_iovec_t *) {
             return sasl_decode(c, "a", 1, o, l);
         },
         true, false},
        {"decode no length",
         [](sasl_conn_t *c, const char **o, unsigned *l, sasl_iovec_t *, sasl_iovec_t *) {
             return sasl_decode(c, "a", 1, o, l);
         },
         false, true},
    };
    for (const Case &c : cases) {
        conn_->error_code = 0;
        EXPECT_EQ(SASL_BADPARAM, c.call(conn_, c.null_out ? nullptr : &out,
                                        c.null_len ? nullptr : &outlen, &vec, holey))
            << c.label;
        EXPECT_EQ(SASL_BADPARAM, conn_->error_code) << c.label;
        // Position 0 means that the text starts with this prefix; the line number that follows it
        // is left open.
        EXPECT_EQ(0u, detail().find("Parameter error in common near line "))
            << c.label << ": " << detail();
    }
    // These errors stay on the connection: none of the calls above may reach the log callback.
    EXPECT_TRUE(log_.entries.empty());
}

TEST_F(SecLayerTest, PassThroughEncodeFlattensIntoTheConnectionBuffer) {
    set_maxbufsize(4096);
    velkor::results_for_write(conn_)->maxoutbuf = 100;
    const char *out = nullptr;
    unsigned outlen = 0;

    sasl_iovec_t vec[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cd"), 2}};
    ASSERT_EQ(SASL_OK, sasl_encodev(conn_, vec, 2, &out, &outlen));
    EXPECT_EQ(4u, outlen);
    EXPECT_EQ("abcd", std::string(out, outlen));
    ASSERT_NE(nullptr, conn_->layer);
    // The caller only borrows the connection's buffer: it must not free it, and has to use the
    // bytes before the next encode overwrites them.
    EXPECT_EQ(conn_->layer->encode.data, out);

    const char *first = out;
    ASSERT_EQ(SASL_OK, sasl_encode(conn_, "xyz", 3, &out, &outlen));
    EXPECT_EQ(first, out);  // same buffer, overwritten
    EXPECT_EQ("xyz", std::string(out, outlen));
    EXPECT_TRUE(log_.entries.empty());
}

TEST_F(SecLayerTest, EncodeHonoursTheMechanismLimit) {
    set_maxbufsize(4096);
    velkor::results_for_write(conn_)->maxoutbuf = 100;
    const char *out = nullptr;
    unsigned outlen = 0;
    // One byte more than the limit, so the same data serves for the refused length 101 and the
    // accepted length 100.
    std::string data(101, 'q');

    EXPECT_EQ(SASL_BADPARAM, sasl_encode(conn_, data.data(), 101, &out, &outlen));
    EXPECT_EQ(SASL_BADPARAM, conn_->error_code);
    ASSERT_EQ(SASL_OK, sasl_encode(conn_, data.data(), 100, &out, &outlen));
    EXPECT_EQ(std::string(100, 'q'), std::string(out, outlen));

    // Element lengths that would wrap around when summed are refused too.
    sasl_iovec_t huge[2] = {{data.data(), 1}, {data.data(), SIZE_MAX}};
    EXPECT_EQ(SASL_BADPARAM, sasl_encodev(conn_, huge, 2, &out, &outlen));

    // The limit also guards a mechanism's encode, which is then not called.
    velkor::results_for_write(conn_)->encode = mech_encode;
    EXPECT_EQ(SASL_BADPARAM, sasl_encode(conn_, data.data(), 101, &out, &outlen));
    EXPECT_EQ(0, g_mech.calls);
}

TEST_F(SecLayerTest, PassThroughDecodeCopiesWithinTheLimit) {
    // Only the application's limit is set here, because pass-through decoding is bound by
    // maxbufsize while encoding is bound by maxoutbuf.
    set_maxbufsize(50);
    const char *out = nullptr;
    unsigned outlen = 0;
    std::string data(100, 'd');

    EXPECT_EQ(SASL_BUFOVER, sasl_decode(conn_, data.data(), 51, &out, &outlen));
    EXPECT_EQ(SASL_BUFOVER, conn_->error_code);
    EXPECT_EQ("input too large for default sasl_decode", detail());
    EXPECT_TRUE(log_.contains("input too large for default sasl_decode"));

    ASSERT_EQ(SASL_OK, sasl_decode(conn_, data.data(), 50, &out, &outlen));
    EXPECT_EQ(50u, outlen);
    EXPECT_EQ(conn_->layer->decode.data, out);
    EXPECT_EQ(std::string(50, 'd'), std::string(out));  // NUL right after the copy
    // 50 bytes of data and one for the terminator.
    EXPECT_EQ(51u, conn_->layer->decode.reallen);

    // Empty input succeeds and yields an empty string, not a null pointer; with a mechanism layer
    // an empty result gives null instead.
    ASSERT_EQ(SASL_OK, sasl_decode(conn_, "", 0, &out, &outlen));
    EXPECT_EQ(0u, outlen);
    EXPECT_STREQ("", out);

    // A raised limit gets a buffer large enough for it.
    set_maxbufsize(100);
    ASSERT_EQ(SASL_OK, sasl_decode(conn_, data.data(), 100, &out, &outlen));
    EXPECT_EQ(std::string(100, 'd'), std::string(out));
    EXPECT_EQ(101u, conn_->layer->decode.reallen);
}

TEST_F(SecLayerTest, PassThroughReportsMemoryFailures) {
    set_maxbufsize(50);
    velkor::results_for_write(conn_)->maxoutbuf = 50;
    const char *out = nullptr;
    unsigned outlen = 0;

    // The number says which allocation fails, counted from the installation; here it is the first
    // one.
    FailingAllocator::install(1);
    EXPECT_EQ(SASL_NOMEM, sasl_decode(conn_, "abc", 3, &out, &outlen));
    FailingAllocator::uninstall();
    EXPECT_EQ(SASL_NOMEM, conn_->error_code);
    EXPECT_EQ(0u, detail().find("Out of Memory in common near line ")) << detail();
    EXPECT_TRUE(log_.contains("Out of Memory in common near line "));
    // The failed call must leave the connection usable, so the same input now succeeds.
    ASSERT_EQ(SASL_OK, sasl_decode(conn_, "abc", 3, &out, &outlen));
    EXPECT_STREQ("abc", out);

    // The flattening fails on its first or its second allocation.
    for (long n = 1; n <= 2; ++n) {
        log_.entries.clear();
        // Every round has to start without a layer. Buffers left by the decode above or by the
        // previous round would save allocations, and the n-th one would then be a different one.
        // The pointer is cleared so that neither the library nor TearDown uses the freed block.
        if (conn_->layer) {
            velkor::mem_free(conn_->layer->encode.data);
            velkor::mem_free(conn_->layer->decode.data);
            velkor::mem_free(conn_->layer);
            conn_->layer = nullptr;
        }
        FailingAllocator::install(n);
        EXPECT_EQ(SASL_NOMEM, sasl_encode(conn_, "abc", 3, &out, &outlen)) << n;
        FailingAllocator::uninstall();
        EXPECT_EQ(SASL_NOMEM, conn_->error_code) << n;
        // Encoding reports lack of memory as an internal error with the number of SASL_NOMEM, -2,
        // while decoding has a text of its own for it.
        EXPECT_EQ(0u, detail().find("Internal Error -2 in common near line ")) << detail();
        EXPECT_TRUE(log_.contains("Internal Error -2 in common near line ")) << n;
    }
    // Nothing is cleaned up after the second failure, so this call has to cope with whatever state
    // that failure left.
    ASSERT_EQ(SASL_OK, sasl_encode(conn_, "abc", 3, &out, &outlen));
    EXPECT_EQ("abc", std::string(out, outlen));
}

TEST_F(SecLayerTest, MechanismLayerGetsTheConnectionContext) {
    set_maxbufsize(50);
    velkor::results_for_write(conn_)->maxoutbuf = 1000;
    // Three separate addresses make it visible which context is handed over: it has to be the
    // connection's, not encode_context or decode_context.
    int context = 0, encode_context = 0, decode_context = 0;
    conn_->context = &context;
    velkor::results_for_write(conn_)->encode_context = &encode_context;
    velkor::results_for_write(conn_)->decode_context = &decode_context;
    velkor::results_for_write(conn_)->encode = mech_encode;
    velkor::results_for_write(conn_)->decode = mech_decode;
    const char *out = nullptr;
    unsigned outlen = 0;

    sasl_iovec_t vec[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cd"), 2}};
    ASSERT_EQ(SASL_OK, sasl_encodev(conn_, vec, 2, &out, &outlen));
    EXPECT_EQ(&context, g_mech.context);
    EXPECT_EQ(2u, g_mech.numiov);
    EXPECT_EQ("abcd", g_mech.input);
    EXPECT_EQ(g_mech.out, out);  // the mechanism's own output
    EXPECT_EQ(7u, outlen);
    // With a mechanism in place, no pass-through buffers are created.
    EXPECT_EQ(nullptr, conn_->layer);

    // The mechanism decides about input beyond the application's limit.
    std::string big(200, 'b');
    // Cleared so that the address noted during encoding cannot satisfy the check after decoding.
    g_mech.context = nullptr;
    ASSERT_EQ(SASL_OK, sasl_decode(conn_, big.data(), 200, &out, &outlen));
    EXPECT_EQ(&context, g_mech.context);
    EXPECT_EQ(big, g_mech.input);
    EXPECT_EQ(g_mech.out, out);

    // Nothing decoded: the caller gets no pointer.
    g_mech.outlen = 0;
    ASSERT_EQ(SASL_OK, sasl_decode(conn_, "x", 1, &out, &outlen));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, outlen);
    EXPECT_EQ(nullptr, conn_->layer);
    EXPECT_TRUE(log_.entries.empty());
}

TEST_F(SecLayerTest, MechanismFailuresPassThroughUnchanged) {
    set_maxbufsize(50);
    velkor::results_for_write(conn_)->maxoutbuf = 50;
    velkor::results_for_write(conn_)->encode = mech_encode;
    velkor::results_for_write(conn_)->decode = mech_decode;
    const char *out = nullptr;
    unsigned outlen = 0;
    // Plants a text that the failures below must leave alone. SASL_NOLOG keeps it out of the log,
    // which has to be empty further down.
    sasl_seterror(conn_, SASL_NOLOG, "earlier text");

    g_mech.result = SASL_BADMAC;
    EXPECT_EQ(SASL_BADMAC, sasl_decode(conn_, "x", 1, &out, &outlen));
    EXPECT_EQ(SASL_BADMAC, conn_->error_code);
    // A different code from the one before, so that the value recorded by decode cannot pass for
    // encode's.
    g_mech.result = SASL_FAIL;
    EXPECT_EQ(SASL_FAIL, sasl_encode(conn_, "x", 1, &out, &outlen));
    EXPECT_EQ(SASL_FAIL, conn_->error_code);
    EXPECT_EQ("earlier text", detail());  // no text of the library's own
    EXPECT_TRUE(log_.entries.empty());

    // A positive result is not a failure and is not recorded.
    conn_->error_code = 0;
    g_mech.result = SASL_CONTINUE;
    EXPECT_EQ(SASL_CONTINUE, sasl_encode(conn_, "x", 1, &out, &outlen));
    EXPECT_EQ(0, conn_->error_code);
}

// A layer whose packets show their input: "[" input "]"; fails the call
// numbered fail_at (from 1).
struct Packets {
    std::vector<std::string> inputs;
    // The number of vector elements in each call, which shows when a packet was put together from
    // several of them.
    std::vector<unsigned> elements;
    // Holds the packet beyond the return of the procedure, but only until the next call replaces
    // it, so the caller has to copy each packet before asking for another.
    std::string out;
    // 0 never matches, because the count it is compared with is at least 1.
    size_t fail_at = 0;
};
Packets g_packets;

int bracket_encode(void *, const sasl_iovec_t *invec, unsigned numiov, const char **output,
                   unsigned *outputlen) noexcept {
    std::string in;
    for (unsigned i = 0; i < numiov; ++i)
        in.append(static_cast<const char *>(invec[i].iov_base), invec[i].iov_len);
    g_packets.inputs.push_back(in);
    g_packets.elements.push_back(numiov);
    // Tested after the input is stored, so the failing call is counted as well: with fail_at 2,
    // two inputs remain.
    if (g_packets.inputs.size() == g_packets.fail_at) return SASL_BADMAC;
    g_packets.out = "[" + in + "]";
    *output = g_packets.out.data();
    *outputlen = static_cast<unsigned>(g_packets.out.size());
    return SASL_OK;
}

// Knows a single option and answers SASL_FAIL for any other name. The length is optional and is
// written only when the caller asks for it.
int split_option(void *, const char *, const char *option, const char **result, unsigned *len) {
    if (std::strcmp(option, "encode_split") != 0) return SASL_FAIL;
    *result = "yes";
    if (len) *len = 3;
    return SASL_OK;
}

// With "encode_split: yes" a vector longer than the packet size is cut
// into packets, one of which may take bytes of several elements.
TEST_F(SecLayerTest, SplitCutsAVectorIntoPackets) {
    // Static because the connection still refers to the list when TearDown disposes of it, after
    // the test body has returned.
    static const sasl_callback_t with_option[] = {
        {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&split_option), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr}};
    // This replaces the fixture's list together with its log recorder, so nothing in this test
    // looks at the log.
    conn_->callbacks = with_option;
    set_maxbufsize(64);
    velkor::results_for_write(conn_)->maxoutbuf = 4;
    const char *out = nullptr;
    unsigned outlen = 0;
    // Ten bytes against a limit of 4. The first packet takes "ab" and "cd", the second "efg" and
    // "h", passing over the empty element, and "ij" is left for the third.
    sasl_iovec_t vec[4] = {{const_cast<char *>("ab"), 2},
                           {const_cast<char *>("cdefg"), 5},
                           {const_cast<char *>(""), 0},
                           {const_cast<char *>("hij"), 3}};

    // Without a layer the limit holds.
    EXPECT_EQ(SASL_BADPARAM, sasl_encodev(conn_, vec, 4, &out, &outlen));

    velkor::results_for_write(conn_)->encode = bracket_encode;
    g_packets = Packets();
    ASSERT_EQ(SASL_OK, sasl_encodev(conn_, vec, 4, &out, &outlen));
    EXPECT_EQ(std::string(out, outlen), "[abcd][efgh][ij]");
    EXPECT_EQ(g_packets.inputs, (std::vector<std::string>{"abcd", "efgh", "ij"}));
    // The empty element does not appear in any count: the second packet has two elements, not
    // three.
    EXPECT_EQ(g_packets.elements, (std::vector<unsigned>{2, 2, 1}));

    // Exactly one packet goes to the layer as it is.
    g_packets = Packets();
    ASSERT_EQ(SASL_OK, sasl_encode(conn_, "wxyz", 4, &out, &outlen));
    EXPECT_EQ(std::string(out, outlen), "[wxyz]");

    // A packet the layer refuses ends the call with its result.
    g_packets = Packets();
    g_packets.fail_at = 2;
    EXPECT_EQ(SASL_BADMAC, sasl_encodev(conn_, vec, 4, &out, &outlen));
    EXPECT_EQ(SASL_BADMAC, conn_->error_code);
    // The third packet is never offered to the layer once the second has failed.
    EXPECT_EQ(g_packets.inputs.size(), 2u);
}

}  // namespace
