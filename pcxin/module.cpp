// The module's entry point; everything else in pcxin is hidden.
#include "pcxreader.h"

FILTER_EXPORT bool GraphicImport(Stream& stream, Graphic& graphic, ProgressCallback progressCallback,
                                 void* callerData, OptionStore* /*optionStore: not used*/) {
    return ImportPcx(stream, graphic, progressCallback, callerData);
}
