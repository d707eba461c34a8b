// The module's entry points; everything else in gifout is hidden.
#include "gifwriter.h"

FILTER_EXPORT bool GraphicExport(Stream& stream, const Graphic& graphic, ProgressCallback progressCallback,
                                 void* callerData, OptionStore* optionStore) {
    GifWriter writer;
    return writer.WriteGraphic(graphic, stream, progressCallback, callerData, optionStore);
}
