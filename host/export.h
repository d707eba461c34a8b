// Entry-point contract between the host and a filter module.
//
// A module is a shared library loaded with dlopen. It exports only the plain
// C names declared below: the entry points it implements, and
// FilterInterfaceVersion, which every module defines with
// FILTER_DEFINE_INTERFACE_VERSION. The host refuses a module whose version
// differs from its own, before it calls anything in it. Everything else a
// module contains is hidden. Each call runs to completion on the caller's
// thread and keeps no state between calls.
//
// Ownership: the host owns every argument. `stream` and `graphic` are never
// null; `progress`, `callerData` and `optionStore` may be.
#pragma once

#include <cstdint>
#include <type_traits>

class Stream;
class Graphic;
class OptionStore;
class Window;

// Raised whenever a type or call in host/ changes in a way that a module
// built against the old headers would misread.
#define FILTER_INTERFACE_VERSION 1u

#define FILTER_EXPORT extern "C" __attribute__((visibility("default")))

// Answers nonzero to ask the filter to stop. gifout stops on any nonzero
// answer; the importers only on exactly 1.
using ProgressCallback = uint8_t (*)(void* callerData, uint32_t percent);

// A module defines the entry points of its kind; the declarations here make
// each definition compile against the one signature the host calls.
FILTER_EXPORT bool GraphicExport(Stream& stream, const Graphic& graphic, ProgressCallback progress, void* callerData,
                                 OptionStore* optionStore);
FILTER_EXPORT bool GraphicImport(Stream& stream, Graphic& graphic, ProgressCallback progress, void* callerData,
                                 OptionStore* optionStore);
FILTER_EXPORT bool DoExportDialog(Window* parent, OptionStore* optionStore);
FILTER_EXPORT bool DoImportDialog(Window* parent, OptionStore* optionStore);

// The version of this header the module was built against.
FILTER_EXPORT const uint32_t FilterInterfaceVersion;
#define FILTER_DEFINE_INTERFACE_VERSION FILTER_EXPORT const uint32_t FilterInterfaceVersion = FILTER_INTERFACE_VERSION

using GraphicExportFn = decltype(&GraphicExport);
using GraphicImportFn = decltype(&GraphicImport);
using OptionsDialogFn = decltype(&DoExportDialog);
static_assert(std::is_same_v<OptionsDialogFn, decltype(&DoImportDialog)>);
