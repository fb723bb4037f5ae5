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
    proppool *first_pool;      // holds the record array
    proppool *current_pool;    // lists and strings are carved from this one
};

namespace velkor {
// Default estimate of prop_new when asked for 0 bytes.
constexpr unsigned kPropDefaultEstimate = 1020;
// Records a new context has room for.
constexpr unsigned kPropInitialRecords = 4;
}  // namespace velkor
