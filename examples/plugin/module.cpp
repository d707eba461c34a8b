// The module's entry point and interface version; everything else is hidden.
#include "ffreader.h"
#include "host/export.h"

FILTER_DEFINE_INTERFACE_VERSION;

bool GraphicImport(Stream& stream, Graphic& graphic, ProgressCallback progress, void* callerData,
                   OptionStore* /*optionStore: not used*/) {
    return ReadFarbfeld(stream, graphic, progress, callerData);
}
