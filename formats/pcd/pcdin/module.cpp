// The module's entry points, interface version and descriptor; everything
// else in pcdin is hidden.
#include "pcddialog.h"
#include "pcdinfo.h"
#include "pcdreader.h"

FILTER_DEFINE_INTERFACE_VERSION;

namespace {

constexpr uint8_t kSignature[] = {'P', 'C', 'D', '_', 'I', 'P', 'I'};
constexpr const char* kResolutions[] = {"BASE/16", "BASE/4", "BASE", "4BASE", "16BASE", nullptr};
constexpr int32_t kLongerSides[] = {192, 384, 768, 1536, 3072};
constexpr FilterOption kOptions[] = {
    {"PCD-IMPORT-RESOLUTION", kResolutions, "BASE", "which Photo CD picture is read",
     "welches Photo-CD-Bild gelesen wird", FILTER_OPTION_FOLDED | FILTER_OPTION_SIZE, kLongerSides},
};

constexpr FilterDescriptor kDescriptor{
    .size = sizeof(FilterDescriptor),
    .version = FILTER_DESCRIPTOR_VERSION,
    .format = "Photo CD",
    .mime = "image/x-photo-cd",
    .role = FILTER_ROLE_IMPORT,
    .magic = kSignature,
    .magicSize = sizeof kSignature,
    .magicOffset = 2048,
    .options = kOptions,
    .optionCount = 1,
    .dialogResources = "pdi514",
    // A failed import leaves the rows decoded so far: --partial writes them.
    .capabilities = FILTER_CAN_TRUE_COLOUR | FILTER_KEEPS_PARTIAL,
    .largestSide = 3072,
    .info = PcdInfo,
    // Damage in the high resolutions and a level the file does not hold
    // are said by the reader; a Base cut short, by the host's own words.
    .lastFailure = LastPcdFailure,
};

}  // namespace

const FilterDescriptor* FilterDescribe(void) { return &kDescriptor; }

bool GraphicImport(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData,
                   OptionStore* optionStore) {
    return ImportPcd(stream, graphic, progressCallback, callerData, optionStore);
}

bool DoImportDialog(Window* parent, OptionStore* optionStore) { return RunPcdImportDialog(parent, optionStore); }
