// A module whose descriptor is of another version than the host reads.
#include "host/export.h"

FILTER_DEFINE_INTERFACE_VERSION;

namespace {
constexpr FilterDescriptor kDescriptor{.size = sizeof(FilterDescriptor), .version = FILTER_DESCRIPTOR_VERSION + 8};
}  // namespace

const FilterDescriptor* FilterDescribe(void) { return &kDescriptor; }

bool GraphicImport(Stream&, Graphic&, ProgressCallback, void*, OptionStore*) { __builtin_trap(); }
