// A module that states no interface version at all.
#include "host/export.h"

bool GraphicImport(Stream&, Graphic&, ProgressCallback, void*, OptionStore*) { __builtin_trap(); }
