// A module built for an interface version other than the host's: the loader
// must refuse it before calling or binding anything in it. It needs a
// function this host does not have, as a module of another version may: an
// immediate binding would fail on that instead of naming the versions.
#include "host/export.h"

FILTER_EXPORT const uint32_t FilterInterfaceVersion = FILTER_INTERFACE_VERSION + 41;
extern "C" void FilterFunctionOfAnotherVersion();

bool GraphicImport(Stream&, Graphic&, ProgressCallback, void*, OptionStore*) {
    FilterFunctionOfAnotherVersion();
    __builtin_trap();
}
