// SPDX-License-Identifier: MIT
// abi_layout.cpp -- compile-time freeze of every record plug-ins index into.
// Plug-ins built separately depend on these sizes and offsets; a change here
// is an interface break.
#include <cstddef>

#include "internal/conn.h"

namespace {
// Offsets below are written in pointer and unsigned sizes, so a check shows how many members of
// each kind come first instead of a bare byte count. The worked offsets in these comments take P
// as 8 and U as 4.
constexpr size_t P = sizeof(void *);
constexpr size_t U = sizeof(unsigned);

// sasl_utils_t: 49 pointer-sized slots in a fixed order.
static_assert(sizeof(sasl_utils_t) == 49 * P);
// Whatever stands before conn, padding included, fills exactly one slot. A slot inserted or
// removed ahead of an anchor moves it by P: one more member between malloc and free would push
// free from 64 to 72 and stop the build.
static_assert(offsetof(sasl_utils_t, conn) == 1 * P);
static_assert(offsetof(sasl_utils_t, rpool) == 2 * P);
static_assert(offsetof(sasl_utils_t, getopt_context) == 3 * P);
static_assert(offsetof(sasl_utils_t, getopt) == 4 * P);
static_assert(offsetof(sasl_utils_t, malloc) == 5 * P);
static_assert(offsetof(sasl_utils_t, free) == 8 * P);
static_assert(offsetof(sasl_utils_t, mutex_alloc) == 9 * P);
static_assert(offsetof(sasl_utils_t, mutex_free) == 12 * P);
static_assert(offsetof(sasl_utils_t, MD5Init) == 13 * P);
static_assert(offsetof(sasl_utils_t, hmac_md5) == 16 * P);
static_assert(offsetof(sasl_utils_t, hmac_md5_final) == 18 * P);
static_assert(offsetof(sasl_utils_t, hmac_md5_import) == 20 * P);
static_assert(offsetof(sasl_utils_t, mkchal) == 21 * P);
static_assert(offsetof(sasl_utils_t, churn) == 24 * P);
static_assert(offsetof(sasl_utils_t, checkpass) == 25 * P);
static_assert(offsetof(sasl_utils_t, decode64) == 26 * P);
static_assert(offsetof(sasl_utils_t, erasebuffer) == 28 * P);
static_assert(offsetof(sasl_utils_t, getprop) == 29 * P);
static_assert(offsetof(sasl_utils_t, getcallback) == 31 * P);
static_assert(offsetof(sasl_utils_t, log) == 32 * P);
static_assert(offsetof(sasl_utils_t, seterror) == 33 * P);
static_assert(offsetof(sasl_utils_t, spare_fptr) == 34 * P);
static_assert(offsetof(sasl_utils_t, prop_new) == 35 * P);
static_assert(offsetof(sasl_utils_t, prop_dispose) == 41 * P);
static_assert(offsetof(sasl_utils_t, prop_erase) == 45 * P);
// This is the last slot, 384 to 392. A member appended after it moves no offset and is caught by
// the size check alone.
static_assert(offsetof(sasl_utils_t, spare_fptr3) == 48 * P);

// sasl_security_properties_t: four unsigned words, then two pointers.
static_assert(offsetof(sasl_security_properties_t, maxbufsize) == 2 * U);
static_assert(offsetof(sasl_security_properties_t, security_flags) == 3 * U);
static_assert(offsetof(sasl_security_properties_t, property_names) == 4 * U);
// Four words make 16 bytes, so the two pointers follow without padding and the record ends at 32.
static_assert(sizeof(sasl_security_properties_t) == 4 * U + 2 * P);

// sasl_out_params_t: 22 fields.
static_assert(offsetof(sasl_out_params_t, user) == P);
static_assert(offsetof(sasl_out_params_t, ulen) == 3 * P);
static_assert(offsetof(sasl_out_params_t, maxoutbuf) == 3 * P + 2 * U);
// The word offsets need their own checks because padding can hide a lost word: with three words
// instead of four the block would end at 36, and encode_context would still be aligned up to 40.
static_assert(offsetof(sasl_out_params_t, mech_ssf) == 3 * P + 3 * U);
static_assert(offsetof(sasl_out_params_t, encode_context) == 3 * P + 4 * U);
static_assert(offsetof(sasl_out_params_t, decode) == 6 * P + 4 * U);
static_assert(offsetof(sasl_out_params_t, param_version) == 17 * P + 4 * U);

// sasl_callback_t and sasl_interact_t.
static_assert(offsetof(sasl_callback_t, proc) == sizeof(unsigned long));
// The first member is counted as unsigned long, not U. Where that type has 4 bytes and pointers
// have 8, alignment would put proc at 8 instead of 4 and its check would fail. On 64-bit Linux
// proc is at 8 and context at 16.
static_assert(offsetof(sasl_callback_t, context) == sizeof(unsigned long) + P);
static_assert(offsetof(sasl_interact_t, challenge) == sizeof(unsigned long));
static_assert(offsetof(sasl_interact_t, result) == sizeof(unsigned long) + 3 * P);
static_assert(offsetof(sasl_interact_t, len) == sizeof(unsigned long) + 4 * P);

// sasl_secret_t: length word, then the bytes.
static_assert(offsetof(sasl_secret_t, data) == U);

// Server mechanism record: fourteen fields.
static_assert(offsetof(sasl_server_plug_t, max_ssf) == P);
static_assert(offsetof(sasl_server_plug_t, features) == P + 2 * U);
static_assert(offsetof(sasl_server_plug_t, glob_context) == 2 * P + 2 * U);
static_assert(offsetof(sasl_server_plug_t, mech_new) == 3 * P + 2 * U);
static_assert(offsetof(sasl_server_plug_t, setpass) == 7 * P + 2 * U);
static_assert(offsetof(sasl_server_plug_t, mech_avail) == 10 * P + 2 * U);
static_assert(offsetof(sasl_server_plug_t, spare) == 11 * P + 2 * U);
static_assert(sizeof(sasl_server_plug_t) == 12 * P + 2 * U);

// Client mechanism record: thirteen fields.
static_assert(offsetof(sasl_client_plug_t, features) == P + 2 * U);
static_assert(offsetof(sasl_client_plug_t, required_prompts) == 2 * P + 2 * U);
// One slot later than in the server record (40 against 32), because required_prompts takes the
// place right after features that glob_context has there. Past features the two records cannot be
// read through each other's type.
static_assert(offsetof(sasl_client_plug_t, mech_new) == 4 * P + 2 * U);
static_assert(offsetof(sasl_client_plug_t, spare_fptr2) == 10 * P + 2 * U);
static_assert(sizeof(sasl_client_plug_t) == 11 * P + 2 * U);

// Server parameters: thirty-six fields.
static_assert(offsetof(sasl_server_params_t, servicelen) == 6 * P);
static_assert(offsetof(sasl_server_params_t, log_level) == 6 * P + 6 * U);
static_assert(offsetof(sasl_server_params_t, utils) == 6 * P + 8 * U);
static_assert(offsetof(sasl_server_params_t, callbacks) == 7 * P + 8 * U);
static_assert(offsetof(sasl_server_params_t, props) == 8 * P + 8 * U);
// From props at 96 to here at 128 is 2P + 4U, exactly the size of sasl_security_properties_t,
// which is held by value. Growing that record shifts everything from external_ssf on.
static_assert(offsetof(sasl_server_params_t, external_ssf) == 10 * P + 12 * U);
static_assert(offsetof(sasl_server_params_t, transition) == 11 * P + 12 * U);
static_assert(offsetof(sasl_server_params_t, canon_user) == 12 * P + 12 * U);
static_assert(offsetof(sasl_server_params_t, propctx) == 13 * P + 12 * U);
static_assert(offsetof(sasl_server_params_t, flags) == 23 * P + 12 * U);

// Client parameters: thirty fields.
static_assert(offsetof(sasl_client_params_t, utils) == 3 * P);
static_assert(offsetof(sasl_client_params_t, prompt_supp) == 4 * P);
static_assert(offsetof(sasl_client_params_t, servicelen) == 7 * P);
static_assert(offsetof(sasl_client_params_t, props) == 11 * P);
// Client offsets are in P alone, counting two words as one pointer. The 4P between props and
// external_ssf equal 4U + 2P only when P is twice U.
static_assert(offsetof(sasl_client_params_t, external_ssf) == 15 * P);
static_assert(offsetof(sasl_client_params_t, canon_user) == 20 * P);
static_assert(offsetof(sasl_client_params_t, flags) == 25 * P);
static_assert(sizeof(sasl_client_params_t) == 27 * P);
// On 64-bit targets flags is at 232 and the record ends at 248, leaving 16 bytes from flags on.
// With 4-byte pointers flags would be at 140, beyond an end of 124, so these checks can hold only
// for the wider pointer.
static_assert(sizeof(sasl_server_params_t) == 31 * P);

// Property-store and canonicaliser records.
static_assert(offsetof(sasl_auxprop_plug_t, glob_context) == 2 * sizeof(int));
// sasl_auxprop_add_plugin gets a pointer to a record the plug-in filled in, and lookups later call
// through this slot, at 24. A shifted offset would make the library call some other member.
static_assert(offsetof(sasl_auxprop_plug_t, auxprop_lookup) == 2 * sizeof(int) + 2 * P);
static_assert(offsetof(sasl_auxprop_plug_t, name) == 2 * sizeof(int) + 3 * P);
static_assert(offsetof(sasl_auxprop_store_plug_t, glob_context) == 2 * sizeof(int));
static_assert(offsetof(sasl_auxprop_store_plug_t, store) == 2 * sizeof(int) + 2 * P);
static_assert(offsetof(sasl_auxprop_store_plug_t, store_list) == 2 * sizeof(int) + 3 * P);
static_assert(offsetof(sasl_auxprop_store_plug_t, name) == 2 * sizeof(int) + 4 * P);
static_assert(offsetof(sasl_auxprop_store_plug_t, store_batch) == 2 * sizeof(int) + 6 * P);
static_assert(offsetof(sasl_auxprop_store_plug_t, store_throttle) == 2 * sizeof(int) + 7 * P);
static_assert(sizeof(sasl_auxprop_store_plug_t) == 2 * sizeof(int) + 8 * P);
static_assert(offsetof(sasl_auxprop_lookup_plug_t, glob_context) == 2 * sizeof(int));
// LookupOutcome::ask calls through this slot when a store has an answering record, passing the
// glob_context checked above.
static_assert(offsetof(sasl_auxprop_lookup_plug_t, lookup) == 2 * sizeof(int) + 2 * P);
static_assert(offsetof(sasl_auxprop_lookup_plug_t, name) == 2 * sizeof(int) + 3 * P);
static_assert(sizeof(sasl_auxprop_lookup_plug_t) == 2 * sizeof(int) + 5 * P);
static_assert(offsetof(sasl_auxprop_record_t, value) == 3 * P);
static_assert(offsetof(sasl_auxprop_record_t, value_len) == 4 * P);
static_assert(offsetof(sasl_canonuser_plug_t, name) == 2 * sizeof(int) + P);
static_assert(offsetof(sasl_canonuser_plug_t, canon_user_server) == 2 * sizeof(int) + 3 * P);
static_assert(offsetof(sasl_canonuser_plug_t, canon_user_client) == 2 * sizeof(int) + 4 * P);
// canon_user_client ends at 48 and the record at 72, so three pointer slots follow it. Reusing one
// keeps the size; adding one does not.
static_assert(sizeof(sasl_canonuser_plug_t) == 2 * sizeof(int) + 8 * P);

// propval and the MD5 records.
static_assert(offsetof(propval, nvalues) == 2 * P);
// Plain byte counts, as these contexts hold no pointers: 16 bytes of state, 8 of bit count and 64
// of input buffer make 88.
static_assert(sizeof(MD5_CTX) == 88);
// Two MD5 contexts, inner and outer, 2 * 88.
static_assert(sizeof(HMAC_MD5_CTX) == 176);
static_assert(sizeof(HMAC_MD5_STATE) == 32);

// The channel-binding property's record.
constexpr size_t kCbData = (P + 2 * sizeof(int) + P - 1) / P * P;
static_assert(offsetof(sasl_channel_binding_t, name) == 0);
static_assert(offsetof(sasl_channel_binding_t, critical) == P);
static_assert(offsetof(sasl_channel_binding_t, len) == P + sizeof(int));
// kCbData rounds the end of the two ints up to pointer alignment by integer division: (8 + 8 + 7)
// / 8 * 8 is 16.
static_assert(offsetof(sasl_channel_binding_t, data) == kCbData);
static_assert(sizeof(sasl_channel_binding_t) == kCbData + P);
}  // namespace
