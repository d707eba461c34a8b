// A module built for an interface version other than the host's: the loader
// must refuse it before calling anything in it.
#include "host/export.h"

FILTER_EXPORT const uint32_t FilterInterfaceVersion = FILTER_INTERFACE_VERSION + 41;

bool GraphicImport(Stream&, Graphic&, ProgressCallback, void*, OptionStore*) { __builtin_trap(); }
