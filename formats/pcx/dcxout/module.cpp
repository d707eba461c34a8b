// DCX, the multi-page form of PCX: the module's entry point, interface
// version and descriptor. Its pages are written by pcxout's code.
#include "pcxpages.h"

FILTER_DEFINE_INTERFACE_VERSION;

namespace {

constexpr const char* kExtensions[] = {"dcx", nullptr};

constexpr FilterDescriptor kDescriptor{
    .size = sizeof(FilterDescriptor),
    .version = FILTER_DESCRIPTOR_VERSION,
    .format = "DCX",
    .mime = "image/x-dcx",
    .role = FILTER_ROLE_EXPORT,
    .extensions = kExtensions,
    .options = kPcxExportOptions,
    .optionCount = 1,
    .capabilities = FILTER_CAN_FRAMES | FILTER_FRAMES_ARE_PAGES | FILTER_CAN_PALETTE | FILTER_CAN_TRUE_COLOUR |
                    FILTER_CAN_PHYSICAL_SIZE,
    .largestPalette = 256,
    .largestSide = 65536,
    .lastFailure = LastPcxExportReason,
};

}  // namespace

const FilterDescriptor* FilterDescribe(void) { return &kDescriptor; }

bool GraphicExport(Stream& stream, const Graphic& graphic, ProgressCallback progress, void* callerData,
                   OptionStore* optionStore) {
    return ExportPcxPages(stream, graphic, true, progress, callerData, optionStore);
}
