// DCX, the multi-page form of PCX: the module's entry point, interface
// version and descriptor. Its pages are read by pcxin's code.
#include "dcxreader.h"

FILTER_DEFINE_INTERFACE_VERSION;

namespace {

constexpr uint8_t kMagic[] = {0xB1, 0x68, 0xDE, 0x3A};  // 987654321, little-endian

constexpr FilterDescriptor kDescriptor{
    .size = sizeof(FilterDescriptor),
    .version = FILTER_DESCRIPTOR_VERSION,
    .format = "DCX",
    .mime = "image/x-dcx",
    .role = FILTER_ROLE_IMPORT,
    .magic = kMagic,
    .magicSize = sizeof kMagic,
    .capabilities = FILTER_CAN_FRAMES | FILTER_FRAMES_ARE_PAGES | FILTER_CAN_PALETTE | FILTER_CAN_TRUE_COLOUR |
                    FILTER_CAN_PHYSICAL_SIZE,
    .largestPalette = 256,
    .largestSide = 65536,
    // All the pages together: as for one PCX picture, at most 252 pixels
    // for each byte of the file (the host holds every page to it at once).
    .pixelsPerByte = 252,
    .info = DcxInfo,
    .lastFailure = LastDcxFailure,
};

}  // namespace

const FilterDescriptor* FilterDescribe(void) { return &kDescriptor; }

bool GraphicImport(Stream& stream, Graphic& graphic, ProgressCallback progress, void* callerData,
                   OptionStore* /*optionStore: not used*/) {
    return ImportDcx(stream, graphic, progress, callerData);
}
