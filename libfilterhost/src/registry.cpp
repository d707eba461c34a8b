/*
 * Builds, once per process, the table of formats the host can read and write: the host's own rows
 * first, then one row per plug-in module in the folder, in name order. MakeEntry checks each
 * plug-in row, and LoadFormats refuses any whose option keys clash with earlier rows. Every lookup
 * below goes through Formats, which builds the table on first use unless LoadFormats already has.
 * Rows and option keys are handed out by address and stay valid because the table is never changed
 * or freed afterwards.
 */
#include "filterhost/registry.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "filterhost/plugins.h"
#include "host/optionstore.h"

namespace fh {
namespace {

// Where the command's runs (and its config and help) take another value
// than the plug-in's own default; the plug-in keeps its own for its dialog
// and every caller that loads it. GIF: shared, smallest colour tables.
std::string_view CommandDefault(std::string_view key) {
    if (key == "GIF-EXPORT-TABLES") return "compact";
    return {};
}

// rows holds the host's rows followed by accepted plug-in rows, each of whose loaded points at a
// module owned by modules; refused gets one message per module turned away; loaded and dir stop a
// second build.
struct Table {
    std::vector<FormatEntry> rows;
    std::vector<std::unique_ptr<PluginModule>> modules;
    std::vector<std::string> refused;
    bool loaded = false;
    std::string dir;  // where its modules came from
};

// Built once, before any worker thread asks (main builds it first thing;
// tests on first use), and never changed afterwards. Never destroyed: the
// modules stay loaded until the process ends, as host/export.h promises
// them, and nothing of theirs is unmapped while exit handlers still run.
Table& TheTable() {
    static Table* table = new Table;
    return *table;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
    // values.
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Trims surrounding whitespace and upper-cases, so " base/4\n" becomes "BASE/4"; an all-whitespace
// value becomes empty.
std::string Fold(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
    std::string out(s.substr(b, e - b + 1));
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string_view View(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// The plug-in modules in a folder, by name: NAME.so, NAME a safe word not
// starting with "lib".
std::vector<std::string> ModuleNames(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            // Skips names of three characters or fewer, names not ending in .so and names starting
            // with lib: pcdin.so gives pcdin, libpcd.so is ignored.
            if (n.size() <= 3 || n.compare(n.size() - 3, 3, ".so") != 0 || n.rfind("lib", 0) == 0) continue;
            n.resize(n.size() - 3);
            const bool safe = n.size() <= 64 && std::all_of(n.begin(), n.end(), [](char c) {
                                  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                              });
            if (safe) names.push_back(n);
        }
        ::closedir(d);
    }
    // Sorting makes load order independent of directory order; that order decides which module
    // keeps a shared option key and which equally ranked reader is tried first.
    std::sort(names.begin(), names.end());
    return names;
}

// Weakest probes last: the host's rows, then magic numbers, then functions.
int ProbeRank(const FormatEntry& row) {
    if (!row.IsPlugin()) return 0;
    return row.descriptor->magic ? 1 : 2;
}

}  // namespace

bool FormatEntry::Recognises(std::span<const uint8_t> head) const {
    if (role != Role::Import) return false;
    const FilterDescriptor& d = *descriptor;
    if (d.magic) {
        // The widened sum cannot wrap; a 7-byte magic at offset 2048 needs a head of at least 2055
        // bytes.
        if (d.magicSize == 0 || head.size() < uint64_t(d.magicOffset) + d.magicSize) return false;
        return std::memcmp(head.data() + d.magicOffset, d.magic, d.magicSize) == 0;
    }
    return d.probe && d.probe(head.data(), head.size());
}

bool FormatEntry::HasDialog() const { return IsPlugin() && descriptor->dialogResources; }

const OptionKey* FormatEntry::SizeOption() const {
    for (const OptionKey& k : options)
        if (!k.longerSides.empty()) return &k;
    return nullptr;
}

const OptionKey* FormatEntry::MaskOption() const {
    for (const OptionKey& k : options)
        if (k.dropsMask) return &k;
    return nullptr;
}

std::string MakeEntry(const FilterDescriptor& d, FormatEntry& row) {
    // Returns an empty string when the row is usable, otherwise the reason; on failure row may be
    // partly filled and the caller discards it.
    if (d.size < sizeof(FilterDescriptor)) return "its descriptor is shorter than version 1's";
    if (!d.format || !*d.format) return "its descriptor names no format";
    if (d.role != FILTER_ROLE_IMPORT && d.role != FILTER_ROLE_EXPORT)
        return "its descriptor's role is neither import nor export";
    row.descriptor = &d;
    row.role = d.role == FILTER_ROLE_IMPORT ? Role::Import : Role::Export;
    row.format = d.format;
    if (row.role == Role::Import) {
        if (!d.magic && !d.probe) return "it reads a format but says nothing of how to recognise it";
        // Summed in 64 bits so a large offset cannot wrap past the 4096-byte check.
        if (d.magic && (d.magicSize == 0 || uint64_t(d.magicOffset) + d.magicSize > 4096))
            return "its magic must lie within the first 4096 bytes";
    }
    for (const char* const* e = d.extensions; e && *e; ++e) row.extensions.push_back(*e);
    if (row.role == Role::Export && row.extensions.empty()) return "it writes a format but names no extension";
    for (uint32_t i = 0; d.options && i < d.optionCount; ++i) {
        const FilterOption& o = d.options[i];
        OptionKey k{.key = View(o.key),
                    .defaultValue = View(o.defaultValue),
                    .meaning = View(o.meaning),
                    .meaningGerman = View(o.meaningGerman),
                    .folded = (o.flags & FILTER_OPTION_FOLDED) != 0,
                    .dropsMask = (o.flags & FILTER_OPTION_DROPS_MASK) != 0};
        for (const char* const* v = o.values; v && *v; ++v) k.values.push_back(*v);
        if (o.flags & FILTER_OPTION_SIZE) {
            if (!o.longerSides) return "its size option " + std::string(k.key) + " gives no sizes";
            // Copies one size per value, so the values must be collected first and the plug-in's
            // array must be at least that long.
            k.longerSides.assign(o.longerSides, o.longerSides + k.values.size());
        }
        if (k.key.empty() || k.values.empty()) return "an option without a key or values";
        // A command default replaces the plug-in's only when it is one of the option's values; a
        // GIF writer listing compact gets it, others keep their own.
        if (const std::string_view preferred = CommandDefault(k.key);
            !preferred.empty() && std::find(k.values.begin(), k.values.end(), preferred) != k.values.end())
            k.defaultValue = preferred;
        // Checked after the override, so whichever default is finally in use must be an allowed
        // value.
        if (std::find(k.values.begin(), k.values.end(), k.defaultValue) == k.values.end())
            return "the default of " + std::string(k.key) + " is not one of its values";
        row.options.push_back(std::move(k));
    }
    return {};
}

void LoadFormats(const std::string& moduleDir) {
    Table& t = TheTable();
    // Built once: rows are handed out by address, and modules stay loaded.
    // The same folder again is the table already built.
    if (t.loaded) {
        if (t.dir == moduleDir) return;
        throw std::logic_error("the format table is built once, from " + t.dir + "; not again from " + moduleDir);
    }
    t.loaded = true;
    t.dir = moduleDir;
    t.rows = HostFormats();
    for (const std::string& name : ModuleNames(moduleDir)) {
        std::unique_ptr<PluginModule> module;
        try {
            module = PluginModule::Load(moduleDir, name);
        } catch (const Error& e) {
            t.refused.push_back(e.what());
            continue;
        }
        FormatEntry row;
        row.module = name;
        // A refused module object is destroyed at the end of this iteration; only accepted ones
        // are moved into the table.
        if (std::string why = MakeEntry(*module->Descriptor(), row); !why.empty()) {
            t.refused.push_back("the plug-in " + name + " (" + module->Path() + ") is not used: " + why);
            continue;
        }
        // Another module's key stays its own, unless both declare it alike
        // (two formats written by the same code share their options).
        std::string clash;
        // Compares each new key with every key of every earlier row, host rows included: if an
        // earlier module declares a key with values a, b and this one with a, c, this whole module
        // is refused and the message names the earlier owner.
        for (const OptionKey& k : row.options)
            for (const FormatEntry& other : t.rows)
                for (const OptionKey& o : other.options)
                    if (o.key == k.key && (o.values != k.values || o.defaultValue != k.defaultValue))
                        clash = std::string(k.key) + " is " + (other.IsPlugin() ? other.module : "the host") + "'s";
        if (!clash.empty()) {
            t.refused.push_back("the plug-in " + name + " (" + module->Path() + ") is not used: the option key " +
                                clash);
            continue;
        }
        // Set only once accepted; the pointer stays valid because modules keeps the object until
        // the process ends.
        row.loaded = module.get();
        t.modules.push_back(std::move(module));
        t.rows.push_back(std::move(row));
    }
}

std::span<const FormatEntry> Formats() {
    static std::once_flag once;
    // call_once makes concurrent first callers wait for one build; if LoadFormats already ran, the
    // lambda only finds the table loaded.
    std::call_once(once, [] {
        if (!TheTable().loaded) LoadFormats(ModuleDirectory(""));
    });
    return TheTable().rows;
}

const std::vector<std::string>& RefusedModules() {
    Formats();
    return TheTable().refused;
}

std::string RefusedNote() {
    std::string note;
    // Each message is prefixed with "; ", so the result is empty when nothing was refused and can
    // be appended to another message as it stands.
    for (const std::string& r : RefusedModules()) note += "; " + r;
    return note;
}

const FormatEntry* FindModule(std::string_view name) {
    for (const FormatEntry& f : Formats())
        if (f.IsPlugin() && f.module == name) return &f;
    return nullptr;
}

const FormatEntry* Recognise(std::span<const uint8_t> head) {
    // One pass per rank, table order within a pass: a plug-in probe that would also accept a host
    // format never gets it.
    for (int rank = 0; rank < 3; ++rank)
        for (const FormatEntry& f : Formats())
            if (ProbeRank(f) == rank && f.Recognises(head)) return &f;
    return nullptr;
}

const FormatEntry* OutputFor(std::string_view extension) {
    // The requested extension is lower-cased; the stored ones are compared as declared.
    const std::string e = Lower(extension);
    for (const FormatEntry& f : Formats())
        if (f.role == Role::Export && std::find(f.extensions.begin(), f.extensions.end(), e) != f.extensions.end())
            return &f;
    return nullptr;
}

std::string ReadableFormats() {
    std::string names;
    for (const FormatEntry& f : Formats())
        if (f.role == Role::Import) names += (names.empty() ? "" : ", ") + std::string(f.format);
    return names;
}

std::string WritableNames() {
    std::string names;
    for (const FormatEntry& f : Formats())
        for (std::string_view e : f.extensions) names += (names.empty() ? "" : ", ") + std::string(e);
    return names;
}

std::vector<const OptionKey*> OptionKeys() {
    std::vector<const OptionKey*> keys;
    for (const FormatEntry& f : Formats())
        for (const OptionKey& k : f.options)
            if (std::none_of(keys.begin(), keys.end(), [&](const OptionKey* seen) { return seen->key == k.key; }))
                keys.push_back(&k);
    // By name: the order modules happen to load in says nothing.
    std::sort(keys.begin(), keys.end(), [](const OptionKey* a, const OptionKey* b) { return a->key < b->key; });
    return keys;
}

const OptionKey* FindOptionKey(std::string_view key) {
    for (const OptionKey* k : OptionKeys())
        if (k->key == key) return k;
    return nullptr;
}

std::string CanonicalValue(const OptionKey& key, std::string_view value) {
    return key.folded ? Fold(value) : std::string(value);
}

namespace {
// A value or key as quoted in a message: a long one is cut, so that a
// damaged file or a pasted blob gives one readable line.
std::string Quote(std::string_view s) {
    constexpr std::size_t kShown = 40;
    if (s.size() <= kShown) return "\"" + std::string(s) + "\"";
    // A 100-byte value shows its first 40 bytes followed by "... (100 bytes)".
    return "\"" + std::string(s.substr(0, kShown)) + "\"... (" + std::to_string(s.size()) + " bytes)";
}
}  // namespace

// Returns an empty string when key and value are accepted, otherwise a message listing the known
// keys or the allowed values; the value is compared after CanonicalValue but quoted as given.
std::string CheckOption(std::string_view key, std::string_view value) {
    const OptionKey* k = FindOptionKey(key);
    if (!k) {
        std::string known;
        for (const OptionKey* o : OptionKeys()) known += (known.empty() ? "" : ", ") + std::string(o->key);
        return "unknown option key " + Quote(key) + " (known: " + known + ")";
    }
    std::string v = CanonicalValue(*k, value);
    if (std::find(k->values.begin(), k->values.end(), v) != k->values.end()) return {};
    std::string valid;
    for (std::string_view s : k->values) valid += (valid.empty() ? "" : ", ") + std::string(s);
    return std::string(key) + " takes " + valid + ", not " + Quote(value);
}

void SetDefaults(OptionStore& store) {
    // Each key's host default is its first declaration's, including any command default MakeEntry
    // applied.
    for (const OptionKey* k : OptionKeys()) store.SetHostDefault(std::string(k->key), std::string(k->defaultValue));
}

}  // namespace fh
