/* SPDX-License-Identifier: MIT */
// mech_util.h -- small pieces the shipped mechanisms share: the entry-point
// version check, per-connection contexts, completion of the negotiated
// results, wiped text copies, user/realm splitting and gathering a client's
// credentials.  Header-only;
// everything reaches the library through the utilities table.
#pragma once

#include <cstring>
#include <new>
#include <type_traits>

#include <velkor/saslplug.h>

#include <velkor/plugin_common.h>

#include "secrets/buffer.h"

#define VELKOR_PLUGIN_EXPORT __attribute__((visibility("default")))

// The two exported entry points of a plug-in offering one mechanism with
// both halves.
#define VELKOR_MECH_ENTRY_POINTS(NAME, SERVER_PLUGS, CLIENT_PLUGS)                             \
    extern "C" VELKOR_PLUGIN_EXPORT int sasl_server_plug_init(                                 \
        const sasl_utils_t *utils, int max_version, int *out_version,                          \
        sasl_server_plug_t **pluglist, int *plugcount) noexcept {                              \
        return mech::hand_out(utils, max_version, SASL_SERVER_PLUG_VERSION, NAME, out_version, \
                              pluglist, SERVER_PLUGS, plugcount);                              \
    }                                                                                          \
    extern "C" VELKOR_PLUGIN_EXPORT int sasl_client_plug_init(                                 \
        const sasl_utils_t *utils, int max_version, int *out_version,                          \
        sasl_client_plug_t **pluglist, int *plugcount) noexcept {                              \
        return mech::hand_out(utils, max_version, SASL_CLIENT_PLUG_VERSION, NAME, out_version, \
                              pluglist, CLIENT_PLUGS, plugcount);                              \
    }

// The optional entry point naming the configuration options the plug-in
// reads: VELKOR_PLUGIN_OPTIONS("name_one", "name_two").
#define VELKOR_PLUGIN_OPTIONS(...)                                                        \
    extern "C" VELKOR_PLUGIN_EXPORT const char *const *velkor_plugin_options() noexcept { \
        static const char *const names[] = {__VA_ARGS__, nullptr};                        \
        return names;                                                                     \
    }

namespace mech {

// Check the offered interface version and hand out the plug-in's records.
template <typename Plug>
int hand_out(const sasl_utils_t *utils, int max_version, int version, const char *name,
             int *out_version, Plug **pluglist, Plug *plugs, int *plugcount,
             int count = 1) noexcept {
    if (!out_version || !pluglist || !plugcount) return SASL_BADPARAM;
    if (max_version < version) {
        if (utils) utils->seterror(utils->conn, 0, "%s version mismatch", name);
        return SASL_BADVERS;
    }
    *out_version = version;
    *pluglist = plugs;
    *plugcount = count;
    return SASL_OK;
}

// A per-connection context of type Ctx in memory from the table: zero-filled
// when it is plain data (release it with utils->free), else built with
// Ctx(utils) (members of its own such as secret blocks; release it with
// drop_context).
template <typename Ctx>
int new_context(const sasl_utils_t *utils, void **conn_context) noexcept {
    if (!utils || !conn_context) return SASL_BADPARAM;
    void *mem = utils->malloc(sizeof(Ctx));
    if (!mem) return SASL_NOMEM;
    if constexpr (std::is_trivial_v<Ctx>) {
        std::memset(mem, 0, sizeof(Ctx));
        *conn_context = mem;
    } else {
        *conn_context = new (mem) Ctx(utils);
    }
    return SASL_OK;
}

template <typename Ctx>
void drop_context(void *conn_context, const sasl_utils_t *utils) noexcept {
    auto *ctx = static_cast<Ctx *>(conn_context);
    if (!ctx) return;
    ctx->~Ctx();
    utils->free(ctx);
}

// The table's allocator, for the secret blocks.
inline velkor::Allocator allocator(const sasl_utils_t *utils) noexcept {
    return velkor::Allocator{utils->malloc, utils->free};
}

// Fill the negotiated results of a completed exchange without a security layer.
inline void complete(sasl_out_params_t *oparams) noexcept {
    oparams->doneflag = 1;
    oparams->mech_ssf = 0;
    oparams->maxoutbuf = 0;
    oparams->encode_context = nullptr;
    oparams->encode = nullptr;
    oparams->decode_context = nullptr;
    oparams->decode = nullptr;
    oparams->param_version = 0;
}

// How a client step opens: the output is cleared (SASL_BADPARAM when there
// is nowhere to put it) and, for a mechanism whose server sends nothing
// (silent_name, the mechanism's name, set), data from the server is refused
// as "<name> server sent data" (SASL_BADPROT).  SASL_OK to go on.
inline int open_client_step(const sasl_utils_t *utils, const char *silent_name,
                            unsigned serverinlen, const char **clientout,
                            unsigned *clientoutlen) noexcept {
    if (!clientout || !clientoutlen) return SASL_BADPARAM;
    *clientout = nullptr;
    *clientoutlen = 0;
    if (silent_name && serverinlen > 0) {
        utils->seterror(utils->conn, 0, "%s server sent data", silent_name);
        return SASL_BADPROT;
    }
    return SASL_OK;
}

// A NUL-terminated copy of peer bytes in a secret block of the table.
class Text {
  public:
    explicit Text(const sasl_utils_t *utils) noexcept : block_(allocator(utils)) {}
    bool assign(const char *data, unsigned len) noexcept {
        len_ = 0;
        if (!block_.allocate(len + 1)) return false;
        if (len) std::memcpy(block_.data(), data, len);
        block_.data()[len] = '\0';
        len_ = len;
        return true;
    }
    const char *get() const noexcept { return reinterpret_cast<const char *>(block_.data()); }
    unsigned size() const noexcept { return len_; }
    void clear() noexcept {
        block_.reset();
        len_ = 0;
    }

  private:
    velkor::SecretBlock block_;
    unsigned len_ = 0;
};

// A step's output that may hold a secret, in a buffer of the helper module
// (_plug_buf_alloc, which reports a failure itself): the old contents are
// wiped before the buffer is reused, and all of it when it is released.
class OutBuf {
  public:
    explicit OutBuf(const sasl_utils_t *utils) noexcept : utils_(utils) {}
    ~OutBuf() { velkor::free_secret(allocator(utils_), data_, size_); }
    OutBuf(const OutBuf &) = delete;
    OutBuf &operator=(const OutBuf &) = delete;
    // Room for n bytes; the old contents are gone.
    int room(unsigned n) noexcept {
        velkor::secure_wipe(data_, size_);
        return _plug_buf_alloc(utils_, &data_, &size_, n);
    }
    char *data() const noexcept { return data_; }

  private:
    const sasl_utils_t *utils_;
    char *data_ = nullptr;
    unsigned size_ = 0;
};

// For a mechanism that found no secret for the user: SASL_UNAVAIL, with the
// reason as the detail text, when the property stores could not answer the
// lookup (their database is down or unreadable), so that the client is told
// to try later rather than that the user is unknown; else SASL_OK.
inline int stores_unavailable(const sasl_utils_t *utils) noexcept {
    const void *reason = nullptr;
    if (!utils->getprop || utils->getprop(utils->conn, SASL_AUXPROP_UNAVAIL, &reason) != SASL_OK ||
        !reason)
        return SASL_OK;
    utils->seterror(utils->conn, SASL_NOLOG, "%s", static_cast<const char *>(reason));
    return SASL_UNAVAIL;
}

// The length of a property's first value: the value size when it is the
// only one (it may hold NUL bytes), else its string length.  0 without one.
inline unsigned first_value_len(const struct propval &v) noexcept {
    if (!v.values || !v.values[0]) return 0;
    return v.nvalues == 1 ? v.valsize : static_cast<unsigned>(std::strlen(v.values[0]));
}

// User name and realm of a name given as "user" or "user@realm".
struct UserRealm {
    explicit UserRealm(const sasl_utils_t *utils) noexcept : utils_(utils) {}
    ~UserRealm() {
        _plug_free_string(utils_, &user);
        _plug_free_string(utils_, &realm);
    }
    UserRealm(const UserRealm &) = delete;
    UserRealm &operator=(const UserRealm &) = delete;
    int parse(const sasl_server_params_t *sparams, const char *input) noexcept {
        int r =
            _plug_parseuser(utils_, &user, &realm, sparams->user_realm, sparams->serverFQDN, input);
        if (r == SASL_OK && !realm) r = _plug_strdup(utils_, "", &realm, nullptr);
        return r;
    }
    char *user = nullptr;
    char *realm = nullptr;

  private:
    const sasl_utils_t *utils_;
};

// A client's authorisation id, authentication id and password, from the
// application's callbacks or from answered interaction records.
class Credentials {
  public:
    explicit Credentials(const sasl_utils_t *utils) noexcept : utils_(utils) {}
    ~Credentials() {
        if (password_copy_) _plug_free_secret(utils_, &password);
    }
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;

    // SASL_OK with everything asked for, SASL_INTERACT with prompts in
    // *prompt_need, or a failure.
    int gather(sasl_interact_t **prompt_need, bool want_authzid, bool want_password) noexcept {
        int ur = SASL_OK, pr = SASL_OK;
        if (want_authzid) ur = _plug_get_simple(utils_, SASL_CB_USER, 0, &authzid, prompt_need);
        int ar = _plug_get_simple(utils_, SASL_CB_AUTHNAME, 1, &authid, prompt_need);
        if (want_password) pr = _plug_get_password(utils_, &password, &password_copy_, prompt_need);

        // The answered records have been read; the array is ours to release.
        if (prompt_need && *prompt_need) {
            utils_->free(*prompt_need);
            *prompt_need = nullptr;
        }
        if (ur == SASL_INTERACT || ar == SASL_INTERACT || pr == SASL_INTERACT) {
            if (!prompt_need) return SASL_INTERACT;
            int r = make_prompts(
                utils_, prompt_need,
                ur == SASL_INTERACT ? "Please enter your authorization name" : nullptr, nullptr,
                ar == SASL_INTERACT ? "Please enter your authentication name" : nullptr, nullptr,
                pr == SASL_INTERACT ? "Please enter your password" : nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr);
            return r == SASL_OK ? SASL_INTERACT : r;
        }
        if (ur != SASL_OK) return ur;
        if (ar != SASL_OK) return ar;
        if (pr != SASL_OK) return pr;
        if (!authid || (want_password && !password)) return SASL_BADPARAM;
        return SASL_OK;
    }

    const char *authzid = nullptr;
    const char *authid = nullptr;
    sasl_secret_t *password = nullptr;

  private:
    const sasl_utils_t *utils_;
    unsigned password_copy_ = 0;
};

}  // namespace mech
