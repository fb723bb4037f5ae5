/* SPDX-License-Identifier: MIT */
// registries.h -- read-only walks over the property-store and canonicaliser
// registries, for programs that report what was loaded (velkor-info).
#pragma once

#include <velkor/saslplug.h>

namespace velkor {
// Calls visit for every registered property store, newest first.
void auxprop_each(void (*visit)(const sasl_auxprop_plug_t *plug, void *ctx), void *ctx) noexcept;
// Calls visit with each registered canonicaliser's name, newest first.
void canonuser_each(void (*visit)(const char *name, void *ctx), void *ctx) noexcept;
}  // namespace velkor
