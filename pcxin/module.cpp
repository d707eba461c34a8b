// The module's entry point and interface version; everything else in pcxin is hidden.
#include "pcxreader.h"

FILTER_DEFINE_INTERFACE_VERSION;

bool GraphicImport(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData,
                   OptionStore* /*optionStore: not used*/) {
    return ImportPcx(stream, graphic, progressCallback, callerData);
}
