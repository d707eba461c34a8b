// A module of the host's interface version that does not describe itself.
#include "host/export.h"

FILTER_DEFINE_INTERFACE_VERSION;

bool GraphicImport(Stream&, Graphic&, ProgressCallback, void*, OptionStore*) { __builtin_trap(); }
