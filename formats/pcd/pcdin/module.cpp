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
constexpr const char* kDepths[] = {"8", "16", nullptr};
constexpr const char* kHighlights[] = {"clip", "rolloff", nullptr};
constexpr FilterOption kOptions[] = {
    {"PCD-IMPORT-RESOLUTION", kResolutions, "BASE", "which Photo CD picture is read",
     "welches Photo-CD-Bild gelesen wird", FILTER_OPTION_FOLDED | FILTER_OPTION_SIZE, kLongerSides},
    {"PCD-IMPORT-DEPTH", kDepths, "8", "bits per sample of the picture read (16 keeps the scan's finer levels)",
     "Bits je Farbwert des gelesenen Bildes (16 behält die feineren Stufen des Scans)", 0, nullptr},
    {"PCD-IMPORT-HIGHLIGHTS", kHighlights, "clip",
     "light above reference white: clipped, or rolled off smoothly into the top of the range",
     "Licht über dem Referenzweiß: abgeschnitten oder weich in den oberen Bereich geführt", 0, nullptr},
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
    .optionCount = 3,
    .dialogResources = "pdi514",
    // A failed import leaves the rows decoded so far: --partial writes them.
    .capabilities = FILTER_CAN_TRUE_COLOUR | FILTER_CAN_SIXTEEN_BITS | FILTER_KEEPS_PARTIAL,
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
