/* SPDX-License-Identifier: MIT */
// hostname.h -- this host's name, kept for the process and read again from
// the system at most once a second, so that making a connection costs no
// system call while a renamed host is still seen within a second.
#pragma once

// Room for a host name, its NUL included.
constexpr unsigned kHostNameSize = 256;

namespace velkor {
// Copies this host's name into out (kHostNameSize bytes; empty when the
// system cannot tell) and returns its length.  The system is asked on the
// first call, then again once a second has passed since the last time it
// was asked or after velkor::host_name_expire.
unsigned host_name(char *out) noexcept;

// Makes the next velkor::host_name ask the system again (sasl_idle, a side's
// initialisation).
void host_name_expire() noexcept;
}  // namespace velkor
