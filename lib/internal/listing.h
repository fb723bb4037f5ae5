/* SPDX-License-Identifier: MIT */
// listing.h -- the mechanism listing both sides give: prefix, the names of
// the mechanisms the side permits joined by sep, then suffix, built in the
// connection's listing buffer.
#pragma once

#include <climits>
#include <cstring>

#include "conn.h"
#include "report.h"
#include "saslutil.h"

namespace velkor {
// each(visit) calls visit(name, item) for every registered mechanism, in
// order, until visit returns false; a mechanism without a name is never
// listed.  permit(item) answers 1 (list it), 0 (leave it out) or a negative
// result, which ends the listing with that result.  sep must be set; the
// caller has checked the arguments and that the side has mechanisms.
template <typename Each, typename Permit>
int list_mechs(sasl_conn_t *conn, const char *module, const char *prefix, const char *sep,
               const char *suffix, const char **result, unsigned *plen, int *pcount, Each each,
               Permit permit) noexcept {
    size_t entries = 0;
    size_t names = 0;
    each([&](const char *name, auto) {
        ++entries;
        if (name) names += std::strlen(name);
        return true;
    });
    const size_t prefixlen = prefix ? std::strlen(prefix) : 0;
    const size_t seplen = std::strlen(sep);
    const size_t suffixlen = suffix ? std::strlen(suffix) : 0;
    const size_t needed = prefixlen + seplen * (entries - 1) + names + suffixlen + 1;
    if (needed > UINT_MAX || _buf_alloc(&conn->mechlist_buf, &conn->mechlist_buf_len,
                                        static_cast<unsigned>(needed)) != SASL_OK)
        return MEMERROR(conn, module);

    char *out = conn->mechlist_buf;
    size_t used = 0;
    auto append = [&](const char *text, size_t n) {
        std::memcpy(out + used, text, n);
        used += n;
    };
    if (prefixlen) append(prefix, prefixlen);
    int count = 0;
    int failure = 0;
    each([&](const char *name, auto item) {
        if (!name) return true;
        int permitted = permit(item);
        if (permitted < 0) {
            failure = permitted;
            return false;
        }
        if (!permitted) return true;
        if (count > 0) append(sep, seplen);
        append(name, std::strlen(name));
        ++count;
        return true;
    });
    if (failure) return failure;
    if (suffixlen) append(suffix, suffixlen);
    out[used] = '\0';

    if (pcount) *pcount = count;
    if (plen) *plen = static_cast<unsigned>(used);
    *result = out;
    return SASL_OK;
}
}  // namespace velkor
