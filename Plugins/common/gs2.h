/* SPDX-License-Identifier: MIT */
// gs2.h -- the GS2 header that opens the client's first message of SCRAM,
// GS2-KRB5 and OAUTHBEARER: a channel binding flag ("n,", "y," or
// "p=<type>,"), an optional "a=<authorization id>" and ",".  Names in it
// (and SCRAM's user names) travel with "," as "=2C" and "=" as "=3D".
// Nothing here allocates: parsing points into the message, building and
// unescaping write into room the caller provides.
#pragma once

#include "common/mech_buf.h"

namespace gs2 {

// The detail texts of a refused header or name.
inline constexpr const char kMalformed[] = "malformed GS2 header";
inline constexpr const char kBadFlag[] = "malformed GS2 header: bad channel binding flag";
inline constexpr const char kBadBindingType[] = "bad channel binding type in the GS2 header";
inline constexpr const char kNoChannelBinding[] = "channel binding is not supported";
inline constexpr const char kEmptyAuthzid[] = "authorization id is empty";
inline constexpr const char kEmptyName[] = "empty name";
inline constexpr const char kForbidden[] = "name contains a forbidden character";
inline constexpr const char kBadEscape[] = "name has a malformed escape (only =2C and =3D)";

struct Header {
    char flag = 0;       // 'n', 'y' or 'p'
    mech::Span binding;  // the channel binding type after "p="
    bool has_authzid = false;
    mech::Span authzid;  // escaped, as sent
    unsigned len = 0;    // the header's length, its closing ',' included
};

// Read the header at the start of msg (len bytes; what follows it is the
// mechanism's).  The binding type is 1*(ALPHA / DIGIT / "." / "-"); the
// authorization id must pass check_name.  SASL_OK, or SASL_BADPROT with a
// text above in *why.
int parse_header(const char *msg, unsigned len, Header *out, const char **why) noexcept;

// Whether an escaped name is well formed: not empty, no NUL and no ",",
// "=" only in "=2C" and "=3D".  SASL_OK, or SASL_BADPROT with *why.
int check_name(mech::Span name, const char **why) noexcept;
// The decoded form of a name that passed check_name, written into out
// (room for name.n bytes); returns its length.  No NUL is added.
unsigned unescape(mech::Span name, char *out) noexcept;

// The escaped form of a name: its size, and the name written into out
// (escaped_size bytes of room); escape returns the length written.
unsigned escaped_size(mech::Span name) noexcept;
unsigned escape(mech::Span name, char *out) noexcept;

// A client's header for flag 'n', 'y' or 'p' (with the binding type) and an
// authorization id (empty: none, else written escaped): its size, and the
// header written into out (header_size bytes of room); write_header returns
// the length written.
unsigned header_size(char flag, mech::Span binding, mech::Span authzid) noexcept;
unsigned write_header(char flag, mech::Span binding, mech::Span authzid, char *out) noexcept;

}  // namespace gs2
