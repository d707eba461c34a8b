// The module's entry points; everything else in pcdin is hidden.
#include "pcdreader.h"

FILTER_EXPORT bool GraphicImport(Stream& stream, Graphic& graphic, ProgressCallback progressCallback,
                                 void* callerData, OptionStore* optionStore) {
    return ImportPcd(stream, graphic, progressCallback, callerData, optionStore);
}
