// The module's entry point, interface version and descriptor; everything
// else is hidden. The descriptor is all filterhost needs to know of the
// plug-in: nothing is installed beside the module.
#include "ffreader.h"
#include "host/export.h"
#include "host/optionstore.h"

FILTER_DEFINE_INTERFACE_VERSION;

namespace {

constexpr uint8_t kMagic[] = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'};
constexpr const char* kAlphaValues[] = {"keep", "ignore", nullptr};
constexpr FilterOption kOptions[] = {
    {"FF-IMPORT-ALPHA", kAlphaValues, "keep", "keep alpha below one half as transparency, or ignore it",
     "Alpha unter einhalb als Transparenz behalten oder ignorieren", 0, nullptr},
};

constexpr FilterDescriptor kDescriptor{
    .size = sizeof(FilterDescriptor),
    .version = FILTER_DESCRIPTOR_VERSION,
    .format = "farbfeld",
    .mime = "image/x-farbfeld",
    .role = FILTER_ROLE_IMPORT,
    .magic = kMagic,
    .magicSize = sizeof kMagic,
    .magicOffset = 0,
    .options = kOptions,
    .optionCount = 1,
    .capabilities = FILTER_CAN_TRUE_COLOUR | FILTER_CAN_MASK,
    .largestSide = int32_t(kFarbfeldLargestSide),
    .pixelsPerByte = 1,  // eight bytes a pixel: one byte never gives more than one
    .info = FarbfeldInfo,
    .lastFailure = LastFarbfeldFailure,
};

}  // namespace

const FilterDescriptor* FilterDescribe(void) { return &kDescriptor; }

bool GraphicImport(Stream& stream, Graphic& graphic, ProgressCallback progress, void* callerData,
                   OptionStore* optionStore) {
    // The host checks values against the descriptor before they get here.
    bool keepAlpha = true;
    if (optionStore) keepAlpha = optionStore->ReadValue("FF-IMPORT-ALPHA", "keep").Str() != "ignore";
    return ReadFarbfeld(stream, graphic, progress, callerData, keepAlpha);
}
