// Entry-point contract between the host and a filter module.
//
// A module is a shared library loaded with dlopen. It exports only the plain
// C names declared below: the entry points it implements,
// FilterInterfaceVersion (defined with FILTER_DEFINE_INTERFACE_VERSION) and
// FilterDescribe, which tells the host everything it knows of the module's
// format. The host opens a module with lazy binding, reads the version and
// then the descriptor, and only when both are its own binds the rest
// (RTLD_NOW) and calls anything else. Everything else a module contains is
// hidden. Each call runs to completion on the caller's thread and keeps no
// state between calls, except the reason for the last failure, which is the
// calling thread's own.
//
// Ownership: the host owns every argument. `stream` and `graphic` are never
// null; `progress`, `callerData` and `optionStore` may be. The descriptor and
// every string and table it points to belong to the module and stay valid
// while it is loaded (the host keeps modules loaded until it exits).
//
// What a module may assume about host/ types: Stream, Graphic, Bitmap,
// OptionStore and Window are the host's; a module uses them only through
// the declarations in host/ of the same interface version, never by size
// or layout, and never keeps a pointer to one after the call returns.
//
// Interface versions:
//   1  GraphicImport, GraphicExport, DoImportDialog, DoExportDialog and
//      FilterInterfaceVersion.
//   2  FilterDescribe and its FilterDescriptor (version 1): format, probe,
//      extensions, options, capabilities, a header summary for `info`, and
//      the reason for the last failure. The entry points are unchanged.
//   3  Graphic carries deep samples beside its bitmap (DeepPicture in
//      host/deep.h: AssignDeep, AttachDeep, Deep), which moves its fields;
//      capabilities FILTER_CAN_SIXTEEN_BITS and FILTER_CAN_ALPHA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

class Stream;
class Graphic;
class OptionStore;
class Window;

// Raised whenever a type or call in host/ changes in a way that a module
// built against the old headers would misread.
#define FILTER_INTERFACE_VERSION 3u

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

// --- The descriptor ------------------------------------------------------------

// Raised when FilterDescriptor changes; a module states the version and the
// size it was built with in the struct's first two fields.
#define FILTER_DESCRIPTOR_VERSION 1u

enum FilterRole : uint32_t { FILTER_ROLE_IMPORT = 1, FILTER_ROLE_EXPORT = 2 };

// What a format holds (export) or what a reader gives (import).
enum FilterCapability : uint32_t {
    FILTER_CAN_FRAMES = 1u << 0,              // several frames: an animation or pages
    FILTER_CAN_PALETTE = 1u << 1,             // palette pictures of up to `largestPalette` colours
    FILTER_CAN_TRUE_COLOUR = 1u << 2,         // 24-bit RGB
    FILTER_CAN_INDEX_TRANSPARENCY = 1u << 3,  // one palette entry is transparent
    FILTER_CAN_MASK = 1u << 4,                // a transparency mask (or alpha) over any picture
    FILTER_CAN_PHYSICAL_SIZE = 1u << 5,       // the physical size (or resolution) of the picture
    FILTER_KEEPS_PARTIAL = 1u << 6,           // import: a failed import leaves what was decoded, usable
    // With FILTER_CAN_FRAMES: the frames are pages, each whole in itself
    // (not changes drawn over the frames before): an import gives each page
    // at 0,0, and an export is given each frame whole, as shown.
    FILTER_FRAMES_ARE_PAGES = 1u << 7,
    // Export: the picture is written in grey, whatever its colours.
    FILTER_GREY_ONLY = 1u << 8,
    // Export: the writer reads FILTER_EXPORT_LOSS_KEY and can write fewer
    // bytes for colours moved a little (lossy compression).
    FILTER_CAN_LOSSY = 1u << 9,
    // Samples of 16 bits: an export writes them as they are (the host's
    // writers only: a plug-in is given 8-bit pictures); an import can give
    // them (Graphic::AssignDeep).
    FILTER_CAN_SIXTEEN_BITS = 1u << 10,
    // Alpha with all its levels, not cut to a mask: written, or given.
    FILTER_CAN_ALPHA = 1u << 11,
};

// The option key through which the host asks a module whose frames are
// pages for one page alone (a still output, or one frame asked for): the
// value is the page's number from 0. Such a module then decodes that page
// only, gives it as a still, and fails when the file has no such page.
// The host sets it for the call only; it is never stored.
#define FILTER_IMPORT_PAGE_KEY "FILTER-IMPORT-PAGE"
// Host to module, in the option store of an export call: how far a writer
// that can trade colour for bytes (GIF's lossy LZW) may move a pixel's
// colour, from "0" (not at all, as when the key is absent) to "200". The
// host sets it for the call only; it is never stored.
#define FILTER_EXPORT_LOSS_KEY "FILTER-EXPORT-LOSS"

enum FilterOptionFlag : uint32_t {
    FILTER_OPTION_FOLDED = 1u << 0,      // case and surrounding spaces of a value do not matter
    FILTER_OPTION_DROPS_MASK = 1u << 1,  // export: "0" has the host drop every mask before the call
    FILTER_OPTION_SIZE = 1u << 2,        // import: picks one of several stored sizes (`longerSides`)
};

struct FilterOption {
    const char* key;
    const char* const* values;  // the valid values as stored, ending with a null pointer
    const char* defaultValue;
    const char* meaning;        // one line, English
    const char* meaningGerman;  // the same in German, or null where the dialog has no German
    uint32_t flags;             // FilterOptionFlag
    // FILTER_OPTION_SIZE: the longer side of the picture each value gives,
    // in the order of `values`, smallest first.
    const int32_t* longerSides;
};

// Why a call failed. `message` is one English sentence without a final
// full stop, valid until the next call into the module on the same thread.
enum FilterFailureCode : uint32_t {
    FILTER_OK = 0,
    FILTER_FAILURE_DAMAGED = 1,      // the data contradicts itself
    FILTER_FAILURE_UNSUPPORTED = 2,  // valid, but a layout or version the module does not take
    FILTER_FAILURE_ENDED_EARLY = 3,  // the data stops before the picture does
    FILTER_FAILURE_CANCELLED = 4,    // the progress callback asked to stop
    FILTER_FAILURE_NO_MEMORY = 5,    // memory ran out, or the host refused the picture's size
    FILTER_FAILURE_IO = 6,           // the stream failed
    FILTER_FAILURE_CANNOT_HOLD = 7,  // export: the picture does not fit the format
};
struct FilterReason {
    uint32_t code;  // FilterFailureCode
    const char* message;
};

// The file an `info` function reads: bytes at any offset, as the header
// needs them. `read` answers false when the file has fewer bytes.
struct FilterHeaderFile {
    void* handle;
    uint64_t size;
    bool (*read)(void* handle, uint64_t at, void* out, size_t count);
};
// One line of a header summary. Keys the host knows: width, height, depth,
// palette, transparency, frames, loop, x_dpi, y_dpi and frame (a frame or
// page as "key=value" words); any other key is a detail of the format
// ("yes" and "no" are truths; a key ending in "[]" is a list, one line an
// entry).
using FilterInfoLineFn = void (*)(void* sink, const char* key, const char* value);
// Summarises the header as lines; answers FILTER_OK, or why the reader
// would refuse the file (or where the headers stop) with `why` set.
using FilterInfoFn = uint32_t (*)(const FilterHeaderFile* file, FilterInfoLineFn line, void* sink, const char** why);

struct FilterDescriptor {
    uint32_t size = 0;             // sizeof(FilterDescriptor) as the module was built
    uint32_t version = 0;          // FILTER_DESCRIPTOR_VERSION
    const char* format = nullptr;  // the name in messages: "PCX"
    const char* mime = nullptr;
    uint32_t role = 0;  // FilterRole
    // Import: the content probe, given the first bytes (4096, or the whole
    // input when shorter): `magic` at `magicOffset`, or when `magic` is null
    // the `probe` function. Magic is tried before probe functions.
    const uint8_t* magic = nullptr;
    uint32_t magicSize = 0;
    uint32_t magicOffset = 0;
    bool (*probe)(const uint8_t* head, size_t size) = nullptr;
    // Export: the extensions (and --to names) that choose it, lower case,
    // ending with a null pointer; the first is the one given to new names.
    const char* const* extensions = nullptr;
    const FilterOption* options = nullptr;
    uint32_t optionCount = 0;
    const char* dialogResources = nullptr;  // the resource module of the options dialog, or null
    uint32_t capabilities = 0;              // FilterCapability
    uint32_t largestPalette = 0;            // FILTER_CAN_PALETTE: at most this many colours
    int32_t largestSide = 0;                // the widest and tallest picture (0: any)
    // Import: the most pixels one byte of the file can give (0: no bound).
    // A header claiming more than the file could fill is refused before the
    // picture's memory is taken.
    uint32_t pixelsPerByte = 0;
    FilterInfoFn info = nullptr;  // null: `info` shows the format only
    // The reason for the last failed call on this thread; after a call
    // that succeeded, what it had to change (colours reduced, say) with
    // code FILTER_OK, which the host shows as a warning; or null.
    const FilterReason* (*lastFailure)(void) = nullptr;
};

FILTER_EXPORT const FilterDescriptor* FilterDescribe(void);

using GraphicExportFn = decltype(&GraphicExport);
using GraphicImportFn = decltype(&GraphicImport);
using OptionsDialogFn = decltype(&DoExportDialog);
static_assert(std::is_same_v<OptionsDialogFn, decltype(&DoImportDialog)>);
using FilterDescribeFn = decltype(&FilterDescribe);
