/* SPDX-License-Identifier: MIT */
// propctx.h -- layout of a property context and its storage blocks.
// Value lists grow upward from list_end, value strings downward from
// data_end; the record array sits at the bottom of the first block.
#pragma once

#include <cstddef>

#include <velkor/prop.h>

// One storage block, obtained in one allocation: header, then `size` bytes.
struct proppool {
    proppool *next;
    size_t size;        // capacity of the storage area
    size_t free_bytes;  // bytes between list_end and data_end not yet taken
    alignas(alignof(void *)) char data[];
};

struct propctx {
    propval *values;           // record array, ended by a nameless record
    propval *last_set;         // target of prop_set with no name
    unsigned used_count;       // records holding a requested name
    unsigned allocated_count;  // records the array has room for
    char *data_end;            // next value string goes just below this
    char **list_end;           // next value list starts here
    proppool *first_pool;      // holds the record array; nullptr until first needed
    proppool *current_pool;    // lists and strings are carved from this one
};

namespace velkor {
// Default estimate of prop_new when asked for 0 bytes.
constexpr unsigned kPropDefaultEstimate = 1020;
// Records a new context has room for.
constexpr unsigned kPropInitialRecords = 4;

// A context is one allocation with its first block: the header, then the block.
constexpr size_t kPropOwnPoolAt =
    (sizeof(propctx) + alignof(proppool) - 1) / alignof(proppool) * alignof(proppool);
// Storage bytes of the first block for an estimate (0: the default).
constexpr size_t prop_first_pool_bytes(unsigned estimate) noexcept {
    return size_t{estimate ? estimate : kPropDefaultEstimate} +
           size_t{kPropInitialRecords} * sizeof(propval);
}
// Bytes a context with the default estimate takes, its first block included.
constexpr size_t kPropDefaultContextSize =
    kPropOwnPoolAt + sizeof(proppool) + prop_first_pool_bytes(0);

// Sets up a context of the default estimate in block, which is
// sizeof(propctx) zero-filled bytes of a record that owns it (a server
// connection's) and that goes on past kPropOwnPoolAt bytes from block (so no
// other allocation starts where prop_new's contexts have their own block);
// its first block is allocated with the first request.  The owner releases
// it with velkor::prop_release.
propctx *prop_init_deferred(void *block) noexcept;

// Releases what a context of prop_init_deferred holds beyond its record and
// wipes the record, which the caller still owns.
void prop_release(propctx *ctx) noexcept;
}  // namespace velkor
