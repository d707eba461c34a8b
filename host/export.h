// Entry-point contract between the host and a filter module.
//
// A module is a shared library loaded with dlopen. It exports only the plain
// C names below; everything else it contains is hidden. Each call runs to
// completion on the caller's thread and keeps no state between calls.
//
// Ownership: the host owns every argument. `stream` and `graphic` are never
// null; `progress`, `callerData` and `optionStore` may be.
#pragma once

#include <cstdint>

class Stream;
class Graphic;
class OptionStore;
class Window;

// Answers nonzero to ask the filter to stop. gifout stops on any nonzero
// answer; the importers only on exactly 1.
using ProgressCallback = uint8_t (*)(void* callerData, uint32_t percent);

using GraphicExportFn = bool (*)(Stream& stream, const Graphic& graphic, ProgressCallback progress,
                                 void* callerData, OptionStore* optionStore);
using GraphicImportFn = bool (*)(Stream& stream, Graphic& graphic, ProgressCallback progress,
                                 void* callerData, OptionStore* optionStore);
using OptionsDialogFn = bool (*)(Window* parent, OptionStore* optionStore);

#define FILTER_EXPORT extern "C" __attribute__((visibility("default")))
