// SPDX-License-Identifier: MIT
// sql_query.cpp -- query options with placeholders: %u (user), %r (realm),
// %p (property name), %v (value), %k and %t (a throttling counter's key and
// a time) and %% (a percent sign).  Each placeholder
// becomes a "?" bound as a parameter, so no name ever becomes SQL text.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sql_store.h"

namespace sqlstore {

// Turns the text of a query option into SQL with bound parameters, with small helpers for copying
// strings and writing bounded messages. compile_query walks the text once, writing SQL to a new
// buffer while the Query records which slot each "?" takes; a back end later binds in that order.
// Memory comes from the caller's utilities table, so it must go back through that table's free.
char *dup(const sasl_utils_t *utils, const char *s, size_t n) noexcept {
    auto *p = static_cast<char *>(utils->malloc(n + 1));
    if (!p) return nullptr;
    if (n) std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

void set_detail(char *detail, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(detail, kDetailSize, fmt, ap);
    va_end(ap);
}

int compile_query(const sasl_utils_t *utils, const char *name, const char *text, unsigned allowed,
                  Query *q, char *detail) noexcept {
    size_t len = std::strlen(text);
    char *out = static_cast<char *>(utils->malloc(len + 1));
    if (!out) return SASL_NOMEM;
    size_t o = 0;
    q->nslots = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] != '%') {
            out[o++] = text[i];
            continue;
        }
        char c = i + 1 < len ? text[i + 1] : '\0';
        ++i;
        if (c == '%') {
            out[o++] = '%';
            continue;
        }
        int slot = c == 'u'   ? kUser
                   : c == 'r' ? kRealm
                   : c == 'p' ? kProperty
                   : c == 'v' ? kValue
                   : c == 'k' ? kKey
                   : c == 't' ? kTime
                              : -1;
        if (slot < 0) {
            if (c)
                set_detail(detail, "%s: unknown placeholder %%%c", name, c);
            else
                set_detail(detail, "%s: \"%%\" at the end (write %%%% for a percent sign)", name);
            utils->free(out);
            return SASL_BADPARAM;
        }
        if (!(allowed & (1u << slot))) {
            set_detail(detail, "%s: placeholder %%%c has no meaning here", name, c);
            utils->free(out);
            return SASL_BADPARAM;
        }
        if (q->nslots == kMaxParams) {
            set_detail(detail, "%s: more than %u placeholders", name, kMaxParams);
            utils->free(out);
            return SASL_BADPARAM;
        }
        q->slots[q->nslots++] = static_cast<Slot>(slot);
        out[o++] = '?';
    }
    out[o] = '\0';
    q->sql = out;
    return SASL_OK;
}

}  // namespace sqlstore
