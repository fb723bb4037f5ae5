// SPDX-License-Identifier: MIT
// plugin_common.cpp -- helper routines for mechanisms: answers from
// interaction records or callbacks, prompt arrays, buffers, strings and
// secrets, user@realm splitting, address parsing and packet decoding.
// Everything here reaches the library through the utilities table only.
#include <velkor/plugin_common.h>

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// The two stock reports of this module; the result is returned, never stored.
#define PLUG_PARAMERROR(utils)                                            \
    (utils)->seterror((utils)->conn, 0,                                   \
                      "Parameter Error in ../Plugins/Plugin_Common near " \
                      "line %d",                                          \
                      __LINE__)
// __LINE__ expands at the point of use, so the number reported is the line of the check or
// allocation that failed, not this definition.
#define PLUG_MEMERROR(utils)                                            \
    (utils)->seterror((utils)->conn, 0,                                 \
                      "Out of Memory in ../Plugins/Plugin_Common near " \
                      "line %d",                                        \
                      __LINE__)

// For an interaction record that came back with its result still null although an answer is
// required. The getters pair it with SASL_BADPARAM.
void missing_answer(const sasl_utils_t *utils) noexcept {
    utils->seterror(utils->conn, 0, "Unexpectedly missing a prompt result");
}

// An empty string passes, which lets _plug_ipfromstring accept an address without a port. The
// plain range test does not depend on the locale and is defined for negative char values too,
// unlike isdigit.
bool all_digits(const char *s) noexcept {
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Longest host part accepted by _plug_ipfromstring.
constexpr size_t kMaxHost = 1025;

}  // namespace

// Turns "host;port" into a socket address. The text is split at the first ';', the port must be
// decimal digits, and getaddrinfo does the parsing. *out is written only on success. The length
// used is not returned, so a caller has to go by the address family.
int _plug_ipfromstring(const sasl_utils_t *utils, const char *addr, struct sockaddr *out,
                       socklen_t outlen) noexcept {
    if (!utils) return SASL_BADPARAM;
    if (!addr || !out) {
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }

    const char *semi = std::strchr(addr, ';');
    size_t hostlen = semi ? static_cast<size_t>(semi - addr) : std::strlen(addr);
    // The limit keeps the copy inside host: a part of 1025 characters fills indexes 0 to 1024 and
    // the NUL takes index 1025, the last one.
    if (hostlen > kMaxHost) {
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }
    char host[kMaxHost + 1];
    std::memcpy(host, addr, hostlen);
    host[hostlen] = '\0';

    const char *port = semi ? semi + 1 : "";
    if (!all_digits(port)) {
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }

    // AI_NUMERICHOST keeps getaddrinfo from looking names up, so a host name is an error here and
    // the call does not wait on a resolver. AF_UNSPEC lets both IPv4 and IPv6 text through. Only
    // the first entry of the result is used.
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(host, port, &hints, &ai) != 0 || !ai) {
        if (ai) freeaddrinfo(ai);
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }

    // The address goes through local storage so that the getaddrinfo list can be released before
    // the caller's size is checked. Returns after that point have nothing left to free.
    struct sockaddr_storage ss;
    socklen_t len = ai->ai_addrlen;
    if (len > sizeof ss) {
        freeaddrinfo(ai);
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }
    std::memcpy(&ss, ai->ai_addr, len);
    freeaddrinfo(ai);

    // A buffer that is too small gets its own code, SASL_BUFOVER, so a caller can tell it from
    // malformed text. The address is not truncated to fit.
    if (outlen < len) {
        PLUG_PARAMERROR(utils);
        return SASL_BUFOVER;
    }
    std::memcpy(out, &ss, len);
    return SASL_OK;
}

// Makes *rwbuf hold at least newlen bytes, keeping its contents and recording the capacity in
// *curlen. It does not shrink a buffer, and a large enough one is left alone. Growing may move the
// block, so pointers into it must be taken again after the call. On SASL_NOMEM the buffer is gone,
// *rwbuf is null and *curlen is 0. Example: capacity 100 with newlen 350 doubles to 200, then 400.
int _plug_buf_alloc(const sasl_utils_t *utils, char **rwbuf, unsigned *curlen,
                    unsigned newlen) noexcept {
    if (!utils) return SASL_BADPARAM;
    if (!rwbuf || !curlen) {
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }

    if (!*rwbuf) {
        // A buffer that exists always has a size above 0.
        unsigned size = newlen ? newlen : 1;
        *rwbuf = static_cast<char *>(utils->malloc(size));
        if (!*rwbuf) {
            *curlen = 0;
            PLUG_MEMERROR(utils);
            return SASL_NOMEM;
        }
        *curlen = size;
    } else if (*curlen < newlen) {
        // Double until large enough; a recorded size of 0 with a buffer
        // would never grow, so start from 1 in that case.
        size_t needed = *curlen ? *curlen : 1;
        while (needed < newlen) needed *= 2;
        // The capacity is recorded in an unsigned int. Doubling 2147483648 gives 4294967296, one
        // more than that type holds, so the exact request is used instead.
        if (needed > 0xFFFFFFFFu) needed = newlen;
        char *grown = static_cast<char *>(utils->realloc(*rwbuf, needed));
        if (!grown) {
            // The old block is released rather than lost.
            utils->free(*rwbuf);
            *rwbuf = nullptr;
            *curlen = 0;
            PLUG_MEMERROR(utils);
            return SASL_NOMEM;
        }
        *rwbuf = grown;
        *curlen = static_cast<unsigned>(needed);
    }
    return SASL_OK;
}

// Joins the pieces of vec into one contiguous buffer that is kept in *output and reused by later
// calls. In the record, curlen is the length of the joined data and reallen the capacity behind
// it.
int _plug_iovec_to_buf(const sasl_utils_t *utils, const sasl_iovec_t *vec, unsigned numiov,
                       buffer_info **output) noexcept {
    if (!utils) return SASL_BADPARAM;
    if (!vec || !output) {
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }

    if (!*output) {
        auto *bi = static_cast<buffer_info *>(utils->malloc(sizeof(buffer_info)));
        if (!bi) {
            PLUG_MEMERROR(utils);
            return SASL_NOMEM;
        }
        // The zero fill matters: _plug_buf_alloc takes a null data pointer as the sign to make the
        // first allocation. From here the record belongs to the caller, even if a later step
        // fails.
        std::memset(bi, 0, sizeof *bi);
        *output = bi;
    }
    buffer_info *out = *output;

    size_t total = 0;
    for (unsigned i = 0; i < numiov; ++i) {
        total += vec[i].iov_len;
        // Tested after each addition because curlen is an unsigned int; a larger sum would be cut
        // off in the cast below and the copy loop would then run past the buffer.
        if (total > 0xFFFFFFFFu) {
            PLUG_PARAMERROR(utils);
            return SASL_BADPARAM;
        }
    }
    out->curlen = static_cast<unsigned>(total);

    // _plug_buf_alloc has already reported a failure.
    int ret = _plug_buf_alloc(utils, &out->data, &out->reallen, out->curlen);
    if (ret != SASL_OK) return ret;
    // Clears the whole capacity, not just curlen, so the tail of an earlier, longer message does
    // not stay behind the new one. With capacity 400 and 30 bytes of data, the last 370 bytes end
    // up zero.
    if (out->data && out->reallen) std::memset(out->data, 0, out->reallen);

    char *pos = out->data;
    for (unsigned i = 0; i < numiov; ++i) {
        // An empty piece may carry a null iov_base, and memcpy from null is undefined even for 0
        // bytes.
        if (vec[i].iov_len) {
            std::memcpy(pos, vec[i].iov_base, vec[i].iov_len);
            pos += vec[i].iov_len;
        }
    }
    return SASL_OK;
}

// Copies a string into memory from the table; release it with _plug_free_string. Whatever *out
// pointed to before is overwritten without being freed. outlen may be null and does not count the
// NUL.
int _plug_strdup(const sasl_utils_t *utils, const char *in, char **out, int *outlen) noexcept {
    if (!utils) return SASL_BADPARAM;
    if (!in || !out) {
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }
    size_t len = std::strlen(in);
    *out = static_cast<char *>(utils->malloc(len + 1));
    if (!*out) {
        PLUG_MEMERROR(utils);
        return SASL_NOMEM;
    }
    std::memcpy(*out, in, len + 1);
    if (outlen) *outlen = static_cast<int>(len);
    return SASL_OK;
}

// Wipes the text up to its NUL before freeing it, so *str must be terminated. The pointer is set
// to null, which makes a second call, or one on a string that was not filled, do nothing; the
// destructor of UserRealm relies on that.
void _plug_free_string(const sasl_utils_t *utils, char **str) noexcept {
    if (!utils || !str || !*str) return;
    utils->erasebuffer(*str, static_cast<unsigned>(std::strlen(*str)));
    utils->free(*str);
    *str = nullptr;
}

// The length to wipe is read from the secret itself, so this has to happen before the free. Use it
// only for secrets allocated from the table, such as those _plug_get_password marks with *iscopy =
// 1.
void _plug_free_secret(const sasl_utils_t *utils, sasl_secret_t **secret) noexcept {
    if (!utils || !secret || !*secret) return;
    utils->erasebuffer(reinterpret_cast<char *>((*secret)->data), (*secret)->len);
    utils->free(*secret);
    *secret = nullptr;
}

// Returns the first record with the given id as a pointer into the caller's array, not a copy. The
// walk stops only at a SASL_CB_LIST_END record, which make_prompts puts last; an array without one
// would be read past its end.
sasl_interact_t *_plug_find_prompt(sasl_interact_t **promptlist, unsigned int lookingfor) noexcept {
    if (!promptlist || !*promptlist) return nullptr;
    for (sasl_interact_t *p = *promptlist; p->id != SASL_CB_LIST_END; ++p)
        if (p->id == lookingfor) return p;
    return nullptr;
}

// Looks for an answer in the interaction records first and asks the callback only when no record
// has this id. Other results of getcallback, SASL_INTERACT among them, go up unchanged, and
// Credentials::gather turns that one into a prompt. *result points at text held elsewhere, so the
// caller must not free it.
int _plug_get_simple(const sasl_utils_t *utils, unsigned int id, int required, const char **result,
                     sasl_interact_t **prompt_need) noexcept {
    if (!utils || !result) return SASL_BADPARAM;
    *result = nullptr;

    if (sasl_interact_t *p = _plug_find_prompt(prompt_need, id)) {
        if (required && !p->result) {
            missing_answer(utils);
            return SASL_BADPARAM;
        }
        *result = static_cast<const char *>(p->result);
        return SASL_OK;
    }

    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    int ret = utils->getcallback(utils->conn, id, &proc, &context);
    // For an optional value, SASL_FAIL from the lookup counts as "not given": success with *result
    // null.
    if (ret == SASL_FAIL && !required) return SASL_OK;
    if (ret != SASL_OK) return ret;
    // This returns success with *result null even for a required value, which is why
    // Credentials::gather tests authid once more.
    if (!proc) return SASL_OK;

    ret =
        reinterpret_cast<sasl_getsimple_t *>(proc)(context, static_cast<int>(id), result, nullptr);
    if (ret != SASL_OK) return ret;
    if (required && !*result) {
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }
    return SASL_OK;
}

// Follows the same order as _plug_get_simple, but ownership depends on the source. A password from
// a record is copied and *iscopy is 1, so the caller frees it with _plug_free_secret; one from the
// callback is handed on as it is with *iscopy 0 and must not be freed.
int _plug_get_password(const sasl_utils_t *utils, sasl_secret_t **password, unsigned int *iscopy,
                       sasl_interact_t **prompt_need) noexcept {
    if (!utils || !password || !iscopy) return SASL_BADPARAM;
    *password = nullptr;
    *iscopy = 0;

    if (sasl_interact_t *p = _plug_find_prompt(prompt_need, SASL_CB_PASS)) {
        if (!p->result) {
            missing_answer(utils);
            return SASL_BADPARAM;
        }
        auto *s = static_cast<sasl_secret_t *>(utils->malloc(sizeof(sasl_secret_t) + p->len));
        if (!s) {
            PLUG_MEMERROR(utils);
            return SASL_NOMEM;
        }
        // len leaves out the NUL written at data[len]. The answer is copied by length, so NUL
        // bytes inside it survive.
        s->len = p->len;
        std::memcpy(s->data, p->result, p->len);
        s->data[p->len] = '\0';
        *password = s;
        *iscopy = 1;
        return SASL_OK;
    }

    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    int ret = utils->getcallback(utils->conn, SASL_CB_PASS, &proc, &context);
    if (ret != SASL_OK) return ret;
    if (!proc) return SASL_OK;

    ret = reinterpret_cast<sasl_getsecret_t *>(proc)(utils->conn, context, SASL_CB_PASS, password);
    if (ret != SASL_OK) return ret;
    if (!*password) {
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }
    return SASL_OK;
}

// challenge and promptstr reach the user only through the callback; when a record already holds
// the answer they are ignored. There is no optional form: a failed callback lookup goes to the
// caller as it is.
int _plug_challenge_prompt(const sasl_utils_t *utils, unsigned int id, const char *challenge,
                           const char *promptstr, const char **result,
                           sasl_interact_t **prompt_need) noexcept {
    if (!utils || !result) return SASL_BADPARAM;
    *result = nullptr;

    if (sasl_interact_t *p = _plug_find_prompt(prompt_need, id)) {
        if (!p->result) {
            missing_answer(utils);
            return SASL_BADPARAM;
        }
        *result = static_cast<const char *>(p->result);
        return SASL_OK;
    }

    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    int ret = utils->getcallback(utils->conn, id, &proc, &context);
    if (ret != SASL_OK) return ret;
    if (!proc) return SASL_OK;

    ret = reinterpret_cast<sasl_chalprompt_t *>(proc)(context, static_cast<int>(id), challenge,
                                                      promptstr, nullptr, result, nullptr);
    if (ret != SASL_OK) return ret;
    if (!*result) {
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }
    return SASL_OK;
}

// availrealms is only passed on to the callback, and the answer is not compared with it. As with
// the other getters, success with *realm null is possible when the lookup yields no function.
int _plug_get_realm(const sasl_utils_t *utils, const char **availrealms, const char **realm,
                    sasl_interact_t **prompt_need) noexcept {
    if (!utils || !realm) return SASL_BADPARAM;
    *realm = nullptr;

    if (sasl_interact_t *p = _plug_find_prompt(prompt_need, SASL_CB_GETREALM)) {
        if (!p->result) {
            missing_answer(utils);
            return SASL_BADPARAM;
        }
        *realm = static_cast<const char *>(p->result);
        return SASL_OK;
    }

    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    int ret = utils->getcallback(utils->conn, SASL_CB_GETREALM, &proc, &context);
    if (ret != SASL_OK) return ret;
    if (!proc) return SASL_OK;

    ret = reinterpret_cast<sasl_getrealm_t *>(proc)(context, SASL_CB_GETREALM, availrealms, realm);
    if (ret != SASL_OK) return ret;
    if (!*realm) {
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }
    return SASL_OK;
}

// Builds the array of questions for the application, one record for each kind whose prompt text is
// not null. The strings are pointed to, not copied, so they must outlive the array. The caller
// frees the array with utils->free, and must release an earlier one first because *prompts_res is
// overwritten.
int make_prompts(const sasl_utils_t *utils, sasl_interact_t **prompts_res, const char *user_prompt,
                 const char *user_def, const char *auth_prompt, const char *auth_def,
                 const char *pass_prompt, const char *pass_def, const char *echo_chal,
                 const char *echo_prompt, const char *echo_def, const char *realm_chal,
                 const char *realm_prompt, const char *realm_def) noexcept {
    struct Row {
        unsigned long id;
        const char *challenge;
        const char *prompt;
        const char *defresult;
    };
    const Row rows[] = {
        {SASL_CB_USER, "Authorization Name", user_prompt, user_def},
        {SASL_CB_AUTHNAME, "Authentication Name", auth_prompt, auth_def},
        {SASL_CB_PASS, "Password", pass_prompt, pass_def},
        {SASL_CB_NOECHOPROMPT, echo_chal, echo_prompt, echo_def},
        {SASL_CB_GETREALM, realm_chal, realm_prompt, realm_def},
    };

    size_t given = 0;
    for (const Row &r : rows)
        if (r.prompt) ++given;
    if (given == 0) {
        utils->seterror(utils->conn, 0, "make_prompts() called with no actual prompts");
        return SASL_FAIL;
    }

    // One record more than the prompts given, for the end marker. Asking for a name and a password
    // makes given 2 and allocates 3 records, with SASL_CB_LIST_END in the third.
    size_t bytes = (given + 1) * sizeof(sasl_interact_t);
    auto *prompts = static_cast<sasl_interact_t *>(utils->malloc(bytes));
    if (!prompts) {
        PLUG_MEMERROR(utils);
        return SASL_NOMEM;
    }
    // Leaves result null in each record, which is how the getters recognise a prompt that was
    // handed back unanswered.
    std::memset(prompts, 0, bytes);
    *prompts_res = prompts;

    sasl_interact_t *p = prompts;
    for (const Row &r : rows) {
        if (!r.prompt) continue;
        p->id = r.id;
        p->challenge = r.challenge;
        p->prompt = r.prompt;
        p->defresult = r.defresult;
        ++p;
    }
    p->id = SASL_CB_LIST_END;
    return SASL_OK;
}

// Feeds the input to decode_pkt until it is used up and appends each finished packet to *output.
// decode_pkt must advance input and lower inputlen, or the loop does not end. *outputlen can be 0
// on success, when the input completed no packet.
int _plug_decode(const sasl_utils_t *utils, void *context, const char *input, unsigned inputlen,
                 char **output, unsigned *outputsize, unsigned *outputlen,
                 plug_decode_ft decode_pkt) noexcept {
    if (!utils || !output || !outputsize || !outputlen || !decode_pkt) return SASL_BADPARAM;
    *outputlen = 0;

    char *packet = nullptr;
    unsigned packetlen = 0;
    while (inputlen > 0) {
        int ret = decode_pkt(context, &input, &inputlen, &packet, &packetlen);
        if (ret != SASL_OK) return ret;
        // A null packet means that more input is needed. packet is not reset between rounds, so
        // decode_pkt has to set it each time; a pointer left from the round before would be
        // appended again.
        if (!packet) continue;

        // Added in 64 bits so the sum cannot wrap before the test. The extra byte is for the NUL:
        // with 10 bytes held and a packet of 20, need is 31 and *outputlen becomes 30.
        unsigned long long need = static_cast<unsigned long long>(*outputlen) + packetlen + 1;
        if (need > 0xFFFFFFFFull) {
            PLUG_PARAMERROR(utils);
            return SASL_BADPARAM;
        }
        ret = _plug_buf_alloc(utils, output, outputsize, static_cast<unsigned>(need));
        if (ret != SASL_OK) return ret;
        if (packetlen) std::memcpy(*output + *outputlen, packet, packetlen);
        *outputlen += packetlen;
        (*output)[*outputlen] = '\0';
    }
    return SASL_OK;
}

// Splits at the first '@', so "a@b@c" gives user "a" and realm "b@c". Without an '@' the realm is
// user_realm if that is set and not empty, else serverFQDN; "a@" gives an empty realm, not the
// default.
int _plug_parseuser(const sasl_utils_t *utils, char **user, char **realm, const char *user_realm,
                    const char *serverFQDN, const char *input) noexcept {
    if (!utils) return SASL_BADPARAM;
    if (!user || !serverFQDN || !realm || !input) {
        PLUG_PARAMERROR(utils);
        return SASL_BADPARAM;
    }

    const char *at = std::strchr(input, '@');
    if (!at) {
        int ret = (user_realm && user_realm[0]) ? _plug_strdup(utils, user_realm, realm, nullptr)
                                                : _plug_strdup(utils, serverFQDN, realm, nullptr);
        if (ret == SASL_OK) ret = _plug_strdup(utils, input, user, nullptr);
        return ret;
    }

    // A failure here is kept in ret and returned at the end, after the user part has been copied
    // as well. One of the two strings can therefore be set when the call fails, and the caller has
    // to release both in either case.
    int ret = _plug_strdup(utils, at + 1, realm, nullptr);
    // The user part is copied by length, so the input is never written to.
    size_t ulen = static_cast<size_t>(at - input);
    *user = static_cast<char *>(utils->malloc(ulen + 1));
    if (!*user) {
        PLUG_MEMERROR(utils);
        return SASL_NOMEM;
    }
    std::memcpy(*user, input, ulen);
    (*user)[ulen] = '\0';
    return ret;
}
