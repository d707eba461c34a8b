// The module's entry points and interface version; everything else in pcdin is hidden.
#include "pcddialog.h"
#include "pcdreader.h"

FILTER_DEFINE_INTERFACE_VERSION;

bool GraphicImport(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData,
                   OptionStore* optionStore) {
    return ImportPcd(stream, graphic, progressCallback, callerData, optionStore);
}

bool DoImportDialog(Window* parent, OptionStore* optionStore) { return RunPcdImportDialog(parent, optionStore); }
