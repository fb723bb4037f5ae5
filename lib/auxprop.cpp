// SPDX-License-Identifier: MIT
// auxprop.cpp -- property contexts (named, multi-valued user attributes kept
// in a few pooled blocks) and the registry of property stores that fill them.
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/conn.h"
#include "internal/report.h"
#include "internal/callbacks.h"
#include "internal/stores.h"
#include "internal/plugin_list.h"
#include "internal/registries.h"
#include "internal/propctx.h"

using velkor::mem_alloc;
using velkor::mem_free;
using velkor::secure_wipe;

namespace {

constexpr size_t kRecord = sizeof(propval);
constexpr size_t kSlot = sizeof(char *);

constexpr size_t kOwnPoolAt = velkor::kPropOwnPoolAt;
static_assert(kOwnPoolAt == velkor::part_offset<proppool>(sizeof(propctx)));

// Where the block made with a context of prop_new lies, in the same
// allocation.  It may have left the chain (replaced by a larger or a fresh
// block); its header stays valid.  A deferred context has no such block, and
// none of its blocks lies there: that address is inside its owner's record
// (velkor::prop_init_deferred).
proppool *own_pool(propctx *ctx) noexcept { return velkor::block_part<proppool>(ctx, kOwnPoolAt); }

// The record array of a context whose first block is not made yet: the
// terminating record alone, never written.
propval g_no_records[1];

bool pool_size_ok(size_t size, size_t header) noexcept {
    return size != 0 && size <= SIZE_MAX - header;
}

// Sets up a zero-filled block of `size` storage bytes, all of it free.
proppool *init_pool(void *block, size_t size) noexcept {
    auto *pool = static_cast<proppool *>(block);
    std::memset(pool, 0, sizeof(proppool) + size);
    pool->size = size;
    pool->free_bytes = size;
    return pool;
}

// A block of `size` storage bytes, zero-filled, all of it free.
proppool *alloc_pool(size_t size) noexcept {
    if (!pool_size_ok(size, sizeof(proppool))) return nullptr;
    void *block = mem_alloc(sizeof(proppool) + size);
    return block ? init_pool(block, size) : nullptr;
}

// Values may be passwords: every block is wiped before it goes back.  The
// context's own block is wiped where it is and goes back with the context.
void free_pool(propctx *ctx, proppool *pool) noexcept {
    if (pool == own_pool(ctx)) {
        secure_wipe(pool->data, pool->size);
        pool->next = nullptr;
        return;
    }
    velkor::mem_free_secret(pool, sizeof(proppool) + pool->size);
}

void free_chain(propctx *ctx, proppool *pool) noexcept {
    while (pool) {
        proppool *next = pool->next;
        free_pool(ctx, pool);
        pool = next;
    }
}

char *pool_end(proppool *pool) noexcept { return pool->data + pool->size; }

char **list_start(proppool *pool, size_t records) noexcept {
    return reinterpret_cast<char **>(pool->data + records * kRecord);
}

propval *find_record(propctx *ctx, const char *name) noexcept {
    if (!ctx->values) return nullptr;
    for (unsigned i = 0; i < ctx->used_count; ++i) {
        if (std::strcmp(ctx->values[i].name, name) == 0)
            return &ctx->values[i];  // cmp-ok: property names
    }
    return nullptr;
}

// Makes sure the current block has `want` free bytes; otherwise links a new
// block of twice the current capacity (doubled until large enough).
bool ensure_room(propctx *ctx, size_t want) noexcept {
    proppool *cur = ctx->current_pool;
    if (cur->free_bytes >= want) return true;
    size_t size = cur->size ? cur->size : want;
    do {
        if (size > SIZE_MAX / 2) return false;
        size *= 2;
    } while (size < want);
    proppool *pool = alloc_pool(size);
    if (!pool) return false;
    cur->next = pool;
    ctx->current_pool = pool;
    ctx->list_end = list_start(pool, 0);
    ctx->data_end = pool_end(pool);
    return true;
}

// Copies a value below data_end into the slot after the record's last value.
int place_value(propctx *ctx, propval *rec, const char *value, int vallen) noexcept {
    size_t len = vallen > 0 ? static_cast<size_t>(vallen) : std::strlen(value);
    if (len >= UINT_MAX - rec->valsize) return SASL_NOMEM;
    size_t size = len + 1;
    if (!ensure_room(ctx, size)) return SASL_NOMEM;
    ctx->data_end -= size;
    std::memcpy(ctx->data_end, value, len);
    ctx->data_end[len] = '\0';
    ctx->current_pool->free_bytes -= size;
    rec->values[rec->nvalues] = ctx->data_end;
    rec->nvalues++;
    rec->valsize += static_cast<unsigned>(len);
    return SASL_OK;
}

// A new list for the record at list_end: its old values, room for one more
// when asked, and the terminator.  The old list stays where it was.
int new_list(propctx *ctx, propval *rec, bool room_for_value) noexcept {
    size_t slots = 1 + static_cast<size_t>(rec->nvalues) + (room_for_value ? 1 : 0);
    size_t bytes = slots * kSlot;
    if (!ensure_room(ctx, bytes)) return SASL_NOMEM;
    char **list = ctx->list_end;
    for (size_t i = 0; i < slots; ++i) list[i] = nullptr;
    for (unsigned i = 0; i < rec->nvalues; ++i) list[i] = const_cast<char *>(rec->values[i]);
    ctx->list_end += slots;
    ctx->current_pool->free_bytes -= bytes;
    rec->values = const_cast<const char **>(list);
    return SASL_OK;
}

int set_named(propctx *ctx, propval *rec, const char *value, int vallen) noexcept {
    if (rec->values && !value) return SASL_OK;
    int r = new_list(ctx, rec, value != nullptr);
    if (r != SASL_OK || !value) return r;
    return place_value(ctx, rec, value, vallen);
}

int append_value(propctx *ctx, propval *rec, const char *value, int vallen) noexcept {
    if (!value) return SASL_OK;
    // The record's list is the last one placed: grow it by one slot in place.
    if (rec->values && const_cast<char **>(rec->values + rec->nvalues + 1) == ctx->list_end &&
        ctx->current_pool->free_bytes >= kSlot) {
        *ctx->list_end = nullptr;
        ctx->list_end++;
        ctx->current_pool->free_bytes -= kSlot;
        return place_value(ctx, rec, value, vallen);
    }
    return set_named(ctx, rec, value, vallen);
}

// Clearing without a fresh block: keep the first block, wipe everything in
// it above the kept records and release the others.
void clear_in_place(propctx *ctx, int requests) noexcept {
    proppool *first = ctx->first_pool;
    free_chain(ctx, first->next);
    first->next = nullptr;
    if (requests || !ctx->values) ctx->used_count = 0;
    auto *records = reinterpret_cast<propval *>(first->data);
    for (unsigned i = 0; i < ctx->used_count; ++i) {
        const char *name = ctx->values[i].name;
        records[i] = propval{name, nullptr, 0, 0};
    }
    size_t kept = ctx->used_count * kRecord;
    secure_wipe(first->data + kept, first->size - kept);
    ctx->allocated_count = ctx->used_count + 1;
    first->free_bytes = first->size - ctx->allocated_count * kRecord;
    ctx->values = records;
    ctx->current_pool = first;
    ctx->last_set = nullptr;
    ctx->list_end = list_start(first, ctx->allocated_count);
    ctx->data_end = pool_end(first);
}

// What a property-store entry keeps beside its record: the record of the
// same library's "sasl_auxprop_lookup_init", which answers its lookups.
struct auxprop_fields {
    const sasl_auxprop_lookup_plug_t *answering;
};

// Registry of property stores, newest first.
velkor::PluginList<sasl_auxprop_plug_t, auxprop_fields> g_auxprops;

// The line number this report has always carried.
constexpr int kRequestParamLine = 764;

}  // namespace

namespace {

// Sets up a context in block, whose first kOwnPoolAt bytes are zero, with
// a first block of `bytes` storage bytes behind them.
propctx *init_context(void *block, size_t bytes, bool pool_zeroed) noexcept {
    auto *ctx = static_cast<propctx *>(block);
    proppool *pool = own_pool(ctx);
    if (pool_zeroed) {
        pool->size = bytes;
        pool->free_bytes = bytes;
    } else {
        init_pool(pool, bytes);
    }
    ctx->values = reinterpret_cast<propval *>(pool->data);
    ctx->allocated_count = velkor::kPropInitialRecords;
    pool->free_bytes = pool->size - velkor::kPropInitialRecords * kRecord;
    ctx->list_end = list_start(pool, velkor::kPropInitialRecords);
    ctx->data_end = pool_end(pool);
    ctx->first_pool = ctx->current_pool = pool;
    return ctx;
}

// Makes the first block of a deferred context, as prop_new would have.
bool make_first_pool(propctx *ctx) noexcept {
    const size_t bytes = velkor::prop_first_pool_bytes(0);
    proppool *pool = alloc_pool(bytes);
    if (!pool) return false;
    ctx->values = reinterpret_cast<propval *>(pool->data);
    ctx->allocated_count = velkor::kPropInitialRecords;
    pool->free_bytes = bytes - velkor::kPropInitialRecords * kRecord;
    ctx->list_end = list_start(pool, velkor::kPropInitialRecords);
    ctx->data_end = pool_end(pool);
    ctx->first_pool = ctx->current_pool = pool;
    return true;
}

}  // namespace

propctx *prop_new(unsigned estimate) noexcept {
    const size_t bytes = velkor::prop_first_pool_bytes(estimate);
    // The context and its first block are one allocation.
    if (!pool_size_ok(bytes, kOwnPoolAt + sizeof(proppool))) return nullptr;
    void *block = mem_alloc(kOwnPoolAt + sizeof(proppool) + bytes);
    if (!block) return nullptr;
    std::memset(block, 0, kOwnPoolAt);
    return init_context(block, bytes, false);
}

propctx *velkor::prop_init_deferred(void *block) noexcept {
    if (!block) return nullptr;
    auto *ctx = static_cast<propctx *>(block);
    ctx->values = g_no_records;
    return ctx;
}

namespace {
// Frees the context's blocks but its own one, which is wiped with the context.
void free_other_pools(propctx *ctx) noexcept {
    for (proppool *pool = ctx->first_pool; pool;) {
        proppool *next = pool->next;
        if (pool != own_pool(ctx)) free_pool(ctx, pool);
        pool = next;
    }
}
}  // namespace

void velkor::prop_release(propctx *ctx) noexcept {
    if (!ctx) return;
    free_other_pools(ctx);
    secure_wipe(ctx, sizeof(propctx));
}

int prop_dup(propctx *src_ctx, propctx **dst_ctx) noexcept {
    if (!src_ctx || !dst_ctx) return SASL_BADPARAM;
    // A context whose first block is not made yet counts the one it would get.
    size_t total = src_ctx->first_pool ? 0 : velkor::prop_first_pool_bytes(0);
    for (proppool *p = src_ctx->first_pool; p; p = p->next) total += p->size;
    if (total > UINT_MAX) return SASL_NOMEM;
    propctx *copy = prop_new(static_cast<unsigned>(total));
    if (!copy) return SASL_NOMEM;

    copy->used_count = src_ctx->used_count;
    copy->allocated_count = copy->used_count + 1;
    copy->first_pool->free_bytes = copy->first_pool->size - copy->allocated_count * kRecord;
    copy->list_end = list_start(copy->first_pool, copy->allocated_count);

    for (unsigned i = 0; i < src_ctx->used_count; ++i) {
        copy->values[i].name = src_ctx->values[i].name;
        int r = prop_setvals(copy, copy->values[i].name, src_ctx->values[i].values);
        if (r != SASL_OK) {
            prop_dispose(&copy);
            return r;
        }
    }
    copy->last_set =
        src_ctx->last_set ? copy->values + (src_ctx->last_set - src_ctx->values) : nullptr;
    *dst_ctx = copy;
    return SASL_OK;
}

int prop_request(propctx *ctx, const char **names) noexcept {
    if (!ctx || !names) return SASL_BADPARAM;
    size_t n = 0;
    while (names[n]) ++n;
    if (n == 0) return SASL_OK;
    if (!ctx->first_pool && !make_first_pool(ctx)) return SASL_NOMEM;

    if (!ctx->values) {
        // An earlier enlargement failed; the record area restarts empty.
        ctx->values = reinterpret_cast<propval *>(ctx->first_pool->data);
        ctx->used_count = ctx->allocated_count = 0;
    }
    size_t needed = ctx->used_count + n + 1;
    if (needed > UINT_MAX / 2) return SASL_NOMEM;
    if (needed > ctx->allocated_count) {
        proppool *first = ctx->first_pool;
        if (first->size >= needed * kRecord) {
            ctx->allocated_count = static_cast<unsigned>(needed);
            first->free_bytes = first->size - needed * kRecord;
        } else {
            size_t count = ctx->allocated_count ? ctx->allocated_count * size_t{2} : 1;
            while (count < needed) count *= 2;
            // Grown by copy so the old block, which may hold secrets, is wiped.
            proppool *grown = alloc_pool(count * kRecord);
            if (!grown) {
                ctx->values = nullptr;
                ctx->used_count = ctx->allocated_count = 0;
                ctx->last_set = nullptr;
                return SASL_NOMEM;
            }
            std::memcpy(grown->data, first->data, ctx->used_count * kRecord);
            grown->next = first->next;
            grown->free_bytes = 0;
            if (ctx->current_pool == first) {
                ctx->current_pool = grown;
                ctx->data_end = pool_end(grown);
            }
            free_pool(ctx, first);
            ctx->first_pool = first = grown;
            ctx->values = reinterpret_cast<propval *>(grown->data);
            ctx->allocated_count = static_cast<unsigned>(count);
        }
        std::memset(static_cast<void *>(&ctx->values[ctx->used_count]), 0,
                    (ctx->allocated_count - ctx->used_count) * kRecord);
        ctx->list_end = list_start(first, needed);
    }

    for (size_t i = 0; i < n; ++i) {
        if (find_record(ctx, names[i])) continue;
        ctx->values[ctx->used_count].name = names[i];
        ctx->used_count++;
    }
    prop_clear(ctx, 0);
    return SASL_OK;
}

const propval *prop_get(propctx *ctx) noexcept { return ctx ? ctx->values : nullptr; }

int prop_getnames(propctx *ctx, const char **names, propval *vals) noexcept {
    if (!ctx || !names || !vals) return SASL_BADPARAM;
    int found = 0;
    for (size_t i = 0; names[i]; ++i) {
        const propval *rec = find_record(ctx, names[i]);
        if (rec) {
            vals[i] = *rec;
            ++found;
        } else {
            vals[i] = propval{nullptr, nullptr, 0, 0};
        }
    }
    return found;
}

void prop_clear(propctx *ctx, int requests) noexcept {
    if (!ctx) return;
    if (!ctx->first_pool) {  // no block yet, so no records and no values
        ctx->last_set = nullptr;
        return;
    }
    size_t records = static_cast<size_t>(ctx->used_count) + 1;
    // The fresh block keeps the first block's capacity and takes room for
    // the records on top only while the records would crowd out the values;
    // growing on every clear would let a long-lived context grow without end.
    size_t capacity = ctx->first_pool->size;
    if (capacity < 2 * records * kRecord) capacity += records * kRecord;
    if (capacity == ctx->first_pool->size) {
        // The first block would only be replaced by one of the same size:
        // it is wiped and reused where it is.
        clear_in_place(ctx, requests);
        return;
    }
    proppool *fresh = capacity >= records * kRecord ? alloc_pool(capacity) : nullptr;
    if (!fresh) {
        // No memory for a fresh block: clear within the first one instead.
        clear_in_place(ctx, requests);
        return;
    }
    auto *fresh_records = reinterpret_cast<propval *>(fresh->data);
    if (requests || !ctx->values) {
        ctx->used_count = 0;
    } else {
        for (unsigned i = 0; i < ctx->used_count; ++i) fresh_records[i].name = ctx->values[i].name;
    }
    free_chain(ctx, ctx->first_pool);
    ctx->allocated_count = ctx->used_count + 1;
    fresh->free_bytes = fresh->size - ctx->allocated_count * kRecord;
    ctx->values = fresh_records;
    ctx->first_pool = ctx->current_pool = fresh;
    ctx->last_set = nullptr;
    ctx->list_end = list_start(fresh, ctx->allocated_count);
    ctx->data_end = pool_end(fresh);
}

void prop_erase(propctx *ctx, const char *name) noexcept {
    if (!ctx || !name) return;
    propval *rec = find_record(ctx, name);
    if (!rec || !rec->values) return;
    for (unsigned i = 0; i < rec->nvalues; ++i) {
        char *value = const_cast<char *>(rec->values[i]);
        // A single value's length is the record's value size, which counts
        // bytes past an embedded NUL (binary secrets are single values).
        if (value) secure_wipe(value, rec->nvalues == 1 ? rec->valsize : std::strlen(value));
        rec->values[i] = nullptr;
    }
    rec->values = nullptr;
    rec->nvalues = 0;
    rec->valsize = 0;
}

void prop_dispose(propctx **ctx) noexcept {
    if (!ctx || !*ctx) return;
    propctx *c = *ctx;
    free_other_pools(c);
    secure_wipe(c, kOwnPoolAt + sizeof(proppool) + own_pool(c)->size);
    mem_free(c);
    *ctx = nullptr;
}

int prop_format(propctx *ctx, const char *sep, int seplen, char *outbuf, unsigned outmax,
                unsigned *outlen) noexcept {
    if (!ctx || !outbuf) return SASL_BADPARAM;
    size_t sep_bytes = 0;
    if (sep) sep_bytes = seplen < 0 ? std::strlen(sep) : static_cast<size_t>(seplen);

    size_t needed = 0;
    unsigned names = ctx->values ? ctx->used_count : 0;
    for (unsigned i = 0; i < names; ++i) needed += std::strlen(ctx->values[i].name);
    if (names > 1) needed += sep_bytes * (names - 1);

    if (static_cast<size_t>(outmax) < needed + 1) {
        size_t missing = needed + 1 - outmax;
        return missing > INT_MAX ? INT_MAX : static_cast<int>(missing);
    }
    char *out = outbuf;
    for (unsigned i = 0; i < names; ++i) {
        if (i > 0 && sep_bytes) {
            std::memcpy(out, sep, sep_bytes);
            out += sep_bytes;
        }
        size_t len = std::strlen(ctx->values[i].name);
        std::memcpy(out, ctx->values[i].name, len);
        out += len;
    }
    *out = '\0';
    if (outlen) *outlen = static_cast<unsigned>(needed);
    return SASL_OK;
}

int prop_set(propctx *ctx, const char *name, const char *value, int vallen) noexcept {
    if (!ctx) return SASL_BADPARAM;
    if (name) {
        ctx->last_set = nullptr;
        propval *rec = find_record(ctx, name);
        if (!rec) return SASL_BADPARAM;
        ctx->last_set = rec;
        return set_named(ctx, rec, value, vallen);
    }
    if (!ctx->last_set) return SASL_BADPARAM;
    return append_value(ctx, ctx->last_set, value, vallen);
}

int prop_setvals(propctx *ctx, const char *name, const char **values) noexcept {
    if (!ctx) return SASL_BADPARAM;
    if (!values) return SASL_OK;
    const char **v = values;
    if (name) {
        int r = prop_set(ctx, name, *v, 0);
        if (r != SASL_OK || !*v) return r;
        ++v;
    }
    for (; *v; ++v) {
        int r = prop_set(ctx, nullptr, *v, 0);
        if (r != SASL_OK) return r;
    }
    return SASL_OK;
}

int sasl_auxprop_request(sasl_conn_t *conn, const char **propnames) noexcept {
    if (!conn) return SASL_BADPARAM;
    if (conn->type != SASL_CONN_SERVER) {
        velkor::param_error(conn, "auxprop", kRequestParamLine);
        velkor::keep_result(conn, SASL_BADPARAM);
        return SASL_BADPARAM;
    }
    propctx *ctx = sasl_auxprop_getctx(conn);
    if (!propnames) {
        prop_clear(ctx, 1);
        return SASL_OK;
    }
    int r = prop_request(ctx, propnames);
    velkor::keep_result(conn, r);
    return r;
}

propctx *sasl_auxprop_getctx(sasl_conn_t *conn) noexcept {
    const sasl_server_params_t *sparams = velkor::server_params(conn);
    return sparams ? sparams->propctx : nullptr;
}

int sasl_auxprop_add_plugin(const char *plugname, sasl_auxprop_init_t *auxpropfunc) noexcept {
    if (!auxpropfunc) return SASL_BADPARAM;
    int out_version = 0;
    sasl_auxprop_plug_t *plug = nullptr;
    int r =
        auxpropfunc(g_lib.global_utils, SASL_AUXPROP_PLUG_VERSION, &out_version, &plug, plugname);
    if (r != SASL_OK) {
        _sasl_log(nullptr, SASL_LOG_ERR, "auxpropfunc error %i\n", r);
        return r;
    }
    if (!plug || !plug->auxprop_lookup) {
        // Refused: give the store its chance to release what its init set up.
        if (plug && plug->auxprop_free) plug->auxprop_free(plug->glob_context, g_lib.global_utils);
        return SASL_BADPROT;
    }
    if (!g_auxprops.push(plug, plugname)) {
        if (plug->auxprop_free) plug->auxprop_free(plug->glob_context, g_lib.global_utils);
        return SASL_NOMEM;
    }
    return SASL_OK;
}

int velkor::auxprop_lookup_add(const char *plugname, sasl_auxprop_lookup_init_t *init) noexcept {
    if (!init || !plugname) return SASL_BADPARAM;
    // The loader offers this entry point right after the same library's
    // sasl_auxprop_plug_init: the newest store, when it has this plug-in
    // name, is the one the record answers for.
    auto *entry = g_auxprops.head();
    const bool same = entry && entry->plugname &&
                      std::strcmp(entry->plugname, plugname) == 0;  // cmp-ok: plug-in names
    if (!same || entry->answering) return SASL_NOMECH;
    int out_version = 0;
    sasl_auxprop_lookup_plug_t *plug = nullptr;
    int r = init(g_lib.global_utils, SASL_AUXPROP_LOOKUP_VERSION, &out_version, &plug, plugname);
    if (r != SASL_OK) {
        _sasl_log(nullptr, SASL_LOG_ERR, "auxprop lookup init error %i for %s", r, plugname);
        return r;
    }
    // A record of a later interface than the one offered is not understood.
    if (!plug || !plug->lookup || out_version < 1 || out_version > SASL_AUXPROP_LOOKUP_VERSION) {
        if (plug && plug->lookup_free) plug->lookup_free(plug->glob_context, g_lib.global_utils);
        return SASL_BADPROT;
    }
    entry->answering = plug;
    return SASL_OK;
}

void _sasl_auxprop_free() noexcept {
    g_auxprops.clear([](auto &entry) noexcept {
        if (entry.answering && entry.answering->lookup_free)
            entry.answering->lookup_free(entry.answering->glob_context, g_lib.global_utils);
        if (entry.plug->auxprop_free)
            entry.plug->auxprop_free(entry.plug->glob_context, g_lib.global_utils);
    });
}

namespace {

// The stores' answers to one lookup: whether any store answered, and the
// reason of the first one that could not.
class LookupOutcome {
  public:
    explicit LookupOutcome(sasl_conn_t *conn) noexcept : conn_(conn) { reason_[0] = '\0'; }
    LookupOutcome(const LookupOutcome &) = delete;
    LookupOutcome &operator=(const LookupOutcome &) = delete;

    // One store's lookup.  A store without a result counts as answered.
    void ask(const auxprop_fields &fields, const sasl_auxprop_plug_t *plug,
             sasl_server_params_t *sparams, unsigned flags, const char *user,
             unsigned ulen) noexcept {
        called_ = true;
        const sasl_auxprop_lookup_plug_t *answering = fields.answering;
        if (!answering) {
            plug->auxprop_lookup(plug->glob_context, sparams, flags, user, ulen);
            answered_ = true;
            return;
        }
        // The detail text is emptied so that a reason the store gives is
        // told from an earlier text; its first byte (or the fixed text it
        // was) goes back when it gave none.
        char *fixed = conn_ && !conn_->error_buf_len ? conn_->error_buf : nullptr;
        if (conn_) velkor::own_detail(conn_);
        char *text = conn_ ? conn_->error_buf : nullptr;
        const char first = text ? text[0] : '\0';
        if (text) text[0] = '\0';
        int r = answering->lookup(answering->glob_context, sparams, flags, user, ulen);
        const char *now = conn_ ? conn_->error_buf : nullptr;
        const bool told = now && now[0];
        if (text && now == text && !told) text[0] = first;
        if (fixed && !now) conn_->error_buf = fixed;
        if (r == SASL_OK || r == SASL_NOUSER) {
            answered_ = true;
        } else if (r == SASL_NOMECH) {
            // A store that is not set up takes no part.
        } else if (!reason_[0]) {
            if (told)
                std::snprintf(reason_, sizeof reason_, "%s", now);
            else
                std::snprintf(reason_, sizeof reason_, "property store %s could not answer",
                              plug->name ? plug->name : "(unnamed)");
        }
    }

    bool called() const noexcept { return called_; }

    // Keeps the outcome of a lookup for the authentication identity on the
    // connection: the reason when no store answered, else nothing.
    void record(unsigned flags) const noexcept {
        if (flags & SASL_AUXPROP_AUTHZID) return;
        velkor::keep_store_reason(conn_, answered_ ? nullptr : reason_);
    }

  private:
    sasl_conn_t *conn_;
    bool called_ = false;
    bool answered_ = false;
    char reason_[kStoreReasonSize];  // NUL-terminated; "" while no store failed
};

}  // namespace

void _sasl_auxprop_lookup(sasl_server_params_t *sparams, unsigned flags, const char *user,
                          unsigned ulen) noexcept {
    if (!sparams) return;
    sasl_conn_t *conn = sparams->utils ? sparams->utils->conn : nullptr;
    const char *option = velkor::conn_option(conn, velkor::Option::kAuxpropPlugin);
    LookupOutcome outcome(conn);

    if (!option) {
        for (auto *e = g_auxprops.head(); e; e = e->next)
            outcome.ask(*e, e->plug, sparams, flags, user, ulen);
        if (!outcome.called())
            _sasl_log(conn, SASL_LOG_DEBUG, "could not find auxprop plugin, was searching for '%s'",
                      "[all]");
        outcome.record(flags);
        return;
    }

    bool copied = velkor::for_each_word(option, [&](const char *word) noexcept {
        for (auto *e = g_auxprops.head(); e; e = e->next) {
            if (!e->plug->name || strcasecmp(e->plug->name, word) != 0) continue;
            outcome.ask(*e, e->plug, sparams, flags, user, ulen);
        }
    });
    if (copied && !outcome.called())
        _sasl_log(conn, SASL_LOG_DEBUG, "could not find auxprop plugin, was searching for '%s'",
                  option);
    outcome.record(flags);
}

void velkor::auxprop_each(void (*visit)(const sasl_auxprop_plug_t *plug, void *ctx),
                          void *ctx) noexcept {
    if (!visit) return;
    g_auxprops.each([&](const sasl_auxprop_plug_t *plug) noexcept { visit(plug, ctx); });
}
