// The module's entry point, interface version and descriptor; everything
// else in pcxin is hidden.
#include "pcxheader.h"
#include "pcxreader.h"

FILTER_DEFINE_INTERFACE_VERSION;

namespace {

constexpr FilterDescriptor kDescriptor{
    .size = sizeof(FilterDescriptor),
    .version = FILTER_DESCRIPTOR_VERSION,
    .format = "PCX",
    .mime = "image/x-pcx",
    .role = FILTER_ROLE_IMPORT,
    .probe = ProbePcx,
    .capabilities = FILTER_CAN_PALETTE | FILTER_CAN_TRUE_COLOUR | FILTER_CAN_PHYSICAL_SIZE,
    .largestPalette = 256,
    .largestSide = 65536,
    // A run code of two bytes gives 63 bytes of a plane line; at one bit a
    // pixel in one plane that is 504 pixels, 252 a byte.
    .pixelsPerByte = 252,
    .info = PcxInfo,
    .lastFailure = LastPcxFailure,
};

}  // namespace

const FilterDescriptor* FilterDescribe(void) { return &kDescriptor; }

bool GraphicImport(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData,
                   OptionStore* /*optionStore: not used*/) {
    return ImportPcx(stream, graphic, progressCallback, callerData);
}
