/* SPDX-License-Identifier: MIT */
/* Forwards the header name the application includes to velkor's own. */
#include <velkor/saslplug.h>
