// SPDX-License-Identifier: MIT
// The application's callback list compiled as C++, where a procedure of
// the wrong pointer type does not convert.
#include "app_callbacks.h"

int main() {
    int listed = 0;
    for (const sasl_callback_t *cb = app_callbacks; cb->id != SASL_CB_LIST_END; ++cb)
        if (cb->proc) ++listed;
    app_confdir = "/nonexistent";
    const char *path = nullptr;
    sasl_getconfpath_t *confpath = reinterpret_cast<sasl_getconfpath_t *>(app_callbacks[0].proc);
    if (confpath(nullptr, &path) != SASL_OK || strcmp(path, "/nonexistent") != 0) return 1;
    return listed == 5 ? 0 : 2;
}
