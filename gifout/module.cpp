// The module's entry points; everything else in gifout is hidden.
#include "gifdialog.h"
#include "gifwriter.h"

FILTER_EXPORT bool GraphicExport(Stream& stream, const Graphic& graphic, ProgressCallback progressCallback,
                                 void* callerData, OptionStore* optionStore) {
    GifWriter writer;
    return writer.WriteGraphic(graphic, stream, progressCallback, callerData, optionStore);
}

FILTER_EXPORT bool DoExportDialog(Window* parent, OptionStore* optionStore) {
    return RunGifExportDialog(parent, optionStore);
}
