// mech_util.h -- small pieces the shipped mechanisms share: the entry-point
// version check, completion of the negotiated results, wiped text copies,
// user/realm splitting and gathering a client's credentials.  Header-only;
// everything reaches the library through the utilities table.
#pragma once

#include <cstring>

#include <velkor/saslplug.h>

#include <velkor/plugin_common.h>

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

// A zero-filled per-connection context of type Ctx, through the table.
template <typename Ctx>
int new_context(const sasl_utils_t *utils, void **conn_context) noexcept {
    if (!utils || !conn_context) return SASL_BADPARAM;
    auto *ctx = static_cast<Ctx *>(utils->malloc(sizeof(Ctx)));
    if (!ctx) return SASL_NOMEM;
    std::memset(ctx, 0, sizeof *ctx);
    *conn_context = ctx;
    return SASL_OK;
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

// A NUL-terminated copy of peer bytes, wiped and freed through the table.
class Text {
  public:
    explicit Text(const sasl_utils_t *utils) noexcept : utils_(utils) {}
    ~Text() { clear(); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    bool assign(const char *data, unsigned len) noexcept {
        clear();
        p_ = static_cast<char *>(utils_->malloc(len + 1));
        if (!p_) return false;
        if (len) std::memcpy(p_, data, len);
        p_[len] = '\0';
        len_ = len;
        return true;
    }
    const char *get() const noexcept { return p_; }
    unsigned size() const noexcept { return len_; }
    void clear() noexcept {
        if (p_) {
            utils_->erasebuffer(p_, len_ + 1);
            utils_->free(p_);
        }
        p_ = nullptr;
        len_ = 0;
    }

  private:
    const sasl_utils_t *utils_;
    char *p_ = nullptr;
    unsigned len_ = 0;
};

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
