// What the host knows about each plug-in, in one table: the format it reads
// or writes and how that format is recognised, its entry points, its options
// dialog and resource module, and the option keys it reads with their values
// and defaults. Import, export, `formats`, `options` and `config` all work
// from this table; adding a plug-in is one folder and one row in registry.cpp.
// Plug-ins built outside this tree add their row with a manifest,
// NAME.plugin beside NAME.so (see AddManifests).
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/export.h"

class OptionStore;

namespace fh {

// An entry point: its C name and, through the template argument, the type
// declared for it in host/export.h. A misspelt name does not compile.
template <typename Fn>
struct EntryPoint {
    std::string_view name;
};
#define FH_ENTRY_POINT(symbol) \
    ::fh::EntryPoint<decltype(&::symbol)> { #symbol }

inline constexpr EntryPoint<GraphicImportFn> kGraphicImport = FH_ENTRY_POINT(GraphicImport);
inline constexpr EntryPoint<GraphicExportFn> kGraphicExport = FH_ENTRY_POINT(GraphicExport);
// Not an entry point but looked up the same way, before any of them.
inline constexpr EntryPoint<const uint32_t*> kInterfaceVersion = FH_ENTRY_POINT(FilterInterfaceVersion);

struct OptionKey {
    std::string_view key;
    std::span<const std::string_view> values;  // the valid values, as stored
    std::string_view defaultValue;
    std::string_view meaning;
    // The reader ignores case and surrounding spaces in the value.
    bool folded = false;
};

enum class Role : uint8_t { Import, Export };

// A value of an import option that chooses how large a picture is read,
// with the longer side it gives.
struct SizedValue {
    std::string_view value;
    int32_t longerSide;
};

struct Plugin {
    std::string_view name;    // the module file, without ".so"
    std::string_view format;  // the format's name in messages
    Role role;
    // Import: whether the first bytes (4096, or the whole input when
    // shorter) are this format. Checked after the host's own formats, in
    // table order, so that the weakest signature comes last.
    bool (*signature)(std::span<const uint8_t> head) = nullptr;
    // Import, when there is no signature function: these bytes at this
    // offset (from a manifest).
    std::string_view magic{};
    uint32_t magicOffset = 0;
    // Export: the extensions (and --to names) that choose this plug-in.
    std::span<const std::string_view> extensions{};
    EntryPoint<OptionsDialogFn> dialog{};  // empty name: no dialog
    std::string_view resourceModule{};     // the dialog's resource module
    std::span<const OptionKey> options{};
    // Export: the largest width and height the format can hold (0: any).
    int32_t maxSide = 0;
    // Export: the option key whose value "0" has the host drop every
    // transparency mask before the export, or empty.
    std::string_view maskKey{};
    // Import: the most pixels one byte of the file can give (0: no bound).
    // A header claiming more than the file could fill is refused before
    // the bitmap's memory is taken, unless --partial asks for what there is.
    uint32_t maxPixelsPerByte = 0;
    // Import: a failed or cancelled import leaves what was decoded in the
    // graphic; --partial writes it.
    bool keepsPartial = false;
    // Import: an option that picks one of several stored sizes, and the
    // sizes its values give, smallest first (a thumbnail reads the smallest
    // that is large enough).
    std::string_view sizeKey{};
    std::span<const SizedValue> sizes{};

    bool HasDialog() const { return !dialog.name.empty(); }
    bool Recognises(std::span<const uint8_t> head) const;
};

std::span<const Plugin> Plugins();
// Adds a row for each manifest NAME.plugin in `moduleDir` whose NAME is not
// built in: "key = value" lines, '#' comments. Keys: format (its name),
// role (import or export), magic (the signature, \xNN for any byte) and
// offset (where it lies, default 0) for import, extensions (space-separated)
// for export. Returns one line for each manifest it could not use.
std::vector<std::string> AddManifests(const std::string& moduleDir);
const Plugin* FindPlugin(std::string_view name);
// The import plug-in whose signature matches, or null.
const Plugin* DetectPlugin(std::span<const uint8_t> head);
// The export plug-in for an extension or --to name (any case), or null.
const Plugin* ExportPlugin(std::string_view extension);

// Every option key the plug-ins (and the host on their behalf) read.
std::vector<const OptionKey*> OptionKeys();
const OptionKey* FindOptionKey(std::string_view key);
// Why KEY=VALUE cannot be stored or used, or empty when it can. Unknown
// keys, malformed keys and values outside the key's list are refused.
std::string CheckOption(std::string_view key, std::string_view value);
// The stored form of a valid value (folded values in their canonical case).
std::string CanonicalValue(const OptionKey& key, std::string_view value);
// Gives the store every key's default.
void SetDefaults(OptionStore& store);

}  // namespace fh
