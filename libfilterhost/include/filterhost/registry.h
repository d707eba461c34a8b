// The format table: one row for every format the command reads or writes,
// each entered the same way, from a FilterDescriptor (host/export.h). The
// plug-ins' rows come from the modules themselves (FilterDescribe); the
// host's own readers and writers are rows built into the command from the
// same struct. Import, export, `formats`, `info`, `options`, `config`,
// `--set` and completion read only this table, and what a format can hold
// is asked of its capabilities, never of its name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filterhost/codecs.h"
#include "host/export.h"

class OptionStore;

namespace fh {

class PluginModule;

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
inline constexpr EntryPoint<OptionsDialogFn> kImportDialog = FH_ENTRY_POINT(DoImportDialog);
inline constexpr EntryPoint<OptionsDialogFn> kExportDialog = FH_ENTRY_POINT(DoExportDialog);
// Not entry points but looked up the same way, before any of them.
inline constexpr EntryPoint<const uint32_t*> kInterfaceVersion = FH_ENTRY_POINT(FilterInterfaceVersion);
inline constexpr EntryPoint<FilterDescribeFn> kDescribe = FH_ENTRY_POINT(FilterDescribe);

struct OptionKey {
    std::string_view key;
    std::vector<std::string_view> values = {};  // the valid values, as stored
    std::string_view defaultValue;
    std::string_view meaning;
    std::string_view meaningGerman;  // empty: none
    bool folded = false;             // the reader ignores case and surrounding spaces
    bool dropsMask = false;          // "0": the host drops every mask before the export
    // A size option: the longer side each value gives, smallest first.
    std::vector<int32_t> longerSides = {};
};

enum class Role : uint8_t { Import, Export };

// The host's own code for a row of its own.
struct WriteSettings {
    bool fast = false;                   // a quicker, slightly larger file (thumbnails)
    const OptionStore* store = nullptr;  // the run's options, for a writer that has keys
};
// The bytes are the file's, read for this call alone: a reader may
// overwrite them (PNG gathers its image data in place).
using HostReadFn = Graphic (*)(std::span<uint8_t> bytes, ReadContext& context);
using HostWriteFn = void (*)(const Graphic& graphic, Stream& out, const WriteSettings& settings);

struct FormatEntry {
    std::string module;  // the plug-in's module (NAME.so); empty for the host's own
    const FilterDescriptor* descriptor = nullptr;
    Role role = Role::Import;
    std::string_view format;
    std::vector<std::string_view> extensions;
    std::vector<OptionKey> options;
    HostReadFn read = nullptr;    // the host's own reader
    HostWriteFn write = nullptr;  // the host's own writer
    PluginModule* loaded = nullptr;

    bool IsPlugin() const { return !module.empty(); }
    bool Can(uint32_t capability) const { return (descriptor->capabilities & capability) != 0; }
    // Transparency survives: as a mask, or as a palette entry.
    bool HoldsTransparency() const { return Can(FILTER_CAN_MASK | FILTER_CAN_INDEX_TRANSPARENCY); }
    bool Recognises(std::span<const uint8_t> head) const;
    // The plug-in's options dialog, when it has one.
    bool HasDialog() const;
    EntryPoint<OptionsDialogFn> Dialog() const { return role == Role::Import ? kImportDialog : kExportDialog; }
    // The option that picks one of several stored sizes, or null.
    const OptionKey* SizeOption() const;
    // The key whose "0" drops masks before the export, or null.
    const OptionKey* MaskOption() const;
};

// Builds the table: the host's own rows, then a row for each plug-in module
// in `moduleDir` (every NAME.so whose name does not start with "lib": those
// are the host's own libraries). A module whose version or descriptor is not
// this host's is left out and its reason kept (RefusedModules). Until this is
// called, the first use of the table loads from ModuleDirectory(""). The
// table is built once: a second call for the same folder does nothing, for
// another folder throws std::logic_error.
void LoadFormats(const std::string& moduleDir);
std::span<const FormatEntry> Formats();
// One line for each module that was left out: the plug-in, its file and why.
const std::vector<std::string>& RefusedModules();
// The same as "; "-led text for a message about a file or name no row
// takes (the module that should have may be among them), or empty.
std::string RefusedNote();
// The plug-in row of module NAME, or null.
const FormatEntry* FindModule(std::string_view name);
// The reader whose probe matches the first bytes, or null. The host's rows
// come first, then magic numbers, then probe functions (the weakest).
const FormatEntry* Recognise(std::span<const uint8_t> head);
// The writer for an extension or --to name (any case), or null.
const FormatEntry* OutputFor(std::string_view extension);
// The formats that can be read / written, for messages.
std::string ReadableFormats();
std::string WritableNames();

// Every option key the formats (and the host on their behalf) read.
std::vector<const OptionKey*> OptionKeys();
const OptionKey* FindOptionKey(std::string_view key);
// Why KEY=VALUE cannot be stored or used, or empty when it can. Unknown
// keys, malformed keys and values outside the key's list are refused.
std::string CheckOption(std::string_view key, std::string_view value);
// The stored form of a valid value (folded values in their canonical case).
std::string CanonicalValue(const OptionKey& key, std::string_view value);
// Gives the store every key's default.
void SetDefaults(OptionStore& store);

// Builds a row from a descriptor; "" when it is usable, else why not.
std::string MakeEntry(const FilterDescriptor& d, FormatEntry& row);
// The host's own rows (hostformats.cpp).
std::vector<FormatEntry> HostFormats();

}  // namespace fh
