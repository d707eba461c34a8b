// The module's entry points; everything else in pcdin is hidden.
#include "pcddialog.h"
#include "pcdreader.h"

FILTER_EXPORT bool GraphicImport(Stream& stream, Graphic& graphic, ProgressCallback progressCallback,
                                 void* callerData, OptionStore* optionStore) {
    return ImportPcd(stream, graphic, progressCallback, callerData, optionStore);
}

FILTER_EXPORT bool DoImportDialog(Window* parent, OptionStore* optionStore) {
    return RunPcdImportDialog(parent, optionStore);
}
