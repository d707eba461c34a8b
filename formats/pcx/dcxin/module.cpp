// DCX, the multi-page form of PCX: the module's entry point, interface
// version and descriptor. Its pages are read by pcxin's code.
#include <cstdlib>

#include "host/hoststring.h"
#include "host/optionstore.h"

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
                    FILTER_CAN_PHYSICAL_SIZE | FILTER_KEEPS_PARTIAL,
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
                   OptionStore* optionStore) {
    // The host's request for one page alone (a still output, --frame N).
    long page = -1;
    if (optionStore) {
        HostString value = optionStore->ReadValue(FILTER_IMPORT_PAGE_KEY, "");
        char* end = nullptr;
        if (*value.CStr()) page = std::strtol(value.CStr(), &end, 10);
        if (end && *end) page = -1;
    }
    return ImportDcx(stream, graphic, progress, callerData, page);
}
