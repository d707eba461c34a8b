// Resource modules: the dialog layouts and texts a filter's dialog is built
// from, opened by module name and user-interface language.
#pragma once

#include <cstdint>

#include "host/hoststring.h"

class ResourceModule;

// The user-interface language, e.g. "en" or "de".
HostString UiLanguage();

// Text of string resource `id` in `module`; empty when absent.
HostString ResourceString(uint16_t id, const ResourceModule* module);
