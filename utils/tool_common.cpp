#include "tool_common.h"

#include <cstring>

namespace tools {

const char *sasldb_path = nullptr;

namespace {

const sasl_utils_t *g_utils = nullptr;
const char *g_plugname = nullptr;

int answer_option(void *, const char *, const char *option, const char **result,
                  unsigned *len) noexcept {
    if (sasldb_path && option && result && std::strcmp(option, "sasldb_path") == 0) {
        *result = sasldb_path;
        if (len) *len = static_cast<unsigned>(std::strlen(sasldb_path));
        return SASL_OK;
    }
    return SASL_FAIL;
}

int copy_name(void *, sasl_server_params_t *, const char *in, unsigned len, unsigned, char *out,
              unsigned out_max, unsigned *out_len) noexcept {
    if (!in || !out) return SASL_BADPARAM;
    if (len == 0) len = static_cast<unsigned>(std::strlen(in));
    if (len > out_max) return SASL_BUFOVER;
    std::memmove(out, in, len);
    out[len] = '\0';
    if (out_len) *out_len = len;
    return SASL_OK;
}

sasl_canonuser_plug_t g_plug = {0, 0, nullptr, nullptr, nullptr, copy_name,
                                nullptr, nullptr, nullptr, nullptr};

int plug_init(const sasl_utils_t *utils, int max_version, int *out_version,
              sasl_canonuser_plug_t **plug, const char *) noexcept {
    if (!utils || !out_version || !plug) return SASL_BADPARAM;
    if (max_version < SASL_CANONUSER_PLUG_VERSION) return SASL_BADVERS;
    g_utils = utils;
    g_plug.name = g_plugname;
    *out_version = SASL_CANONUSER_PLUG_VERSION;
    *plug = &g_plug;
    return SASL_OK;
}

}  // namespace

sasl_callback_t option_callbacks[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(&answer_option), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

int library_utils(const char *plugname, const sasl_utils_t **utils) {
    g_plugname = plugname;
    int result = sasl_canonuser_add_plugin(plugname, plug_init);
    if (result == SASL_OK && !g_utils) result = SASL_FAIL;
    if (result == SASL_OK) *utils = g_utils;
    return result;
}

}  // namespace tools
