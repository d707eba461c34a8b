// The module's entry points, interface version and descriptor; everything
// else in pcxout is hidden.
#include "pcxpages.h"

FILTER_DEFINE_INTERFACE_VERSION;

namespace {

constexpr const char* kExtensions[] = {"pcx", nullptr};

// The export-only descriptor: one option (the layout), palettes up to 256 entries, sides up to
// 65536 pixels, and a failure query that reads the same reason store the export fills.
constexpr FilterDescriptor kDescriptor{
    .size = sizeof(FilterDescriptor),
    .version = FILTER_DESCRIPTOR_VERSION,
    .format = "PCX",
    .mime = "image/x-pcx",
    .role = FILTER_ROLE_EXPORT,
    .extensions = kExtensions,
    .options = kPcxExportOptions,
    .optionCount = 1,
    .capabilities = FILTER_CAN_PALETTE | FILTER_CAN_TRUE_COLOUR | FILTER_CAN_PHYSICAL_SIZE,
    .largestPalette = 256,
    .largestSide = 65536,
    .lastFailure = LastPcxExportReason,
};

}  // namespace

// Hands out the address of a constant static, so the pointer stays valid for as long as the module
// is loaded.
const FilterDescriptor* FilterDescribe(void) { return &kDescriptor; }

bool GraphicExport(Stream& stream, const Graphic& graphic, ProgressCallback progress, void* callerData,
                   OptionStore* optionStore) {
    // With pages false the export writes a single PCX picture and never a DCX page table.
    return ExportPcxPages(stream, graphic, false, progress, callerData, optionStore);
}
