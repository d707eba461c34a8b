// The module's entry points and interface version; everything else in gifout is hidden.
#include "gifdialog.h"
#include "gifwriter.h"

FILTER_DEFINE_INTERFACE_VERSION;

bool GraphicExport(Stream& stream, const Graphic& graphic, ProgressCallback progressCallback, void* callerData,
                   OptionStore* optionStore) {
    GifWriter writer;
    return writer.WriteGraphic(graphic, stream, progressCallback, callerData, optionStore);
}

bool DoExportDialog(Window* parent, OptionStore* optionStore) { return RunGifExportDialog(parent, optionStore); }
