#include "filterhost/registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "host/optionstore.h"

namespace fh {
namespace {

// --- gifout ------------------------------------------------------------------

constexpr std::string_view kBooleans[] = {"0", "1"};
constexpr std::string_view kGifExtensions[] = {"gif"};
constexpr OptionKey kGifOptions[] = {
    {"GIF-EXPORT-INTERLACED", kBooleans, "0", "GIF rows in interlaced order"},
    // Read by the host before it calls gifout: the writer itself always
    // writes the mask it is given.
    {"GIF-EXPORT-TRANSPARENT", kBooleans, "1", "0 drops the transparency mask before export"},
};

// --- pcdin -------------------------------------------------------------------

constexpr std::string_view kResolutions[] = {"BASE/16", "BASE/4", "BASE"};
constexpr OptionKey kPcdOptions[] = {
    {"PCD-IMPORT-RESOLUTION", kResolutions, "BASE", "which Photo CD picture is read", true},
};

bool IsPhotoCd(std::span<const uint8_t> b) {
    constexpr std::size_t kSignatureOffset = 2048;
    constexpr char kSignature[] = "PCD_IPI";
    return b.size() >= kSignatureOffset + 7 && std::memcmp(b.data() + kSignatureOffset, kSignature, 7) == 0;
}

// --- pcxin -------------------------------------------------------------------

// PCX has no magic beyond the manufacturer byte (10); the version (0-5) and
// encoding (0-1) bytes narrow it down.
bool IsPcx(std::span<const uint8_t> b) { return b.size() >= 3 && b[0] == 10 && b[1] <= 5 && b[2] <= 1; }

// --- the table -----------------------------------------------------------------

constexpr Plugin kPlugins[] = {
    {.name = "gifout",
     .format = "GIF",
     .role = Role::Export,
     .extensions = kGifExtensions,
     .dialog = FH_ENTRY_POINT(DoExportDialog),
     .resourceModule = "gxo514",
     .options = kGifOptions,
     .maxSide = 65535,
     .maskKey = "GIF-EXPORT-TRANSPARENT"},
    {.name = "pcdin",
     .format = "Photo CD",
     .role = Role::Import,
     .signature = IsPhotoCd,
     .dialog = FH_ENTRY_POINT(DoImportDialog),
     .resourceModule = "pdi514",
     .options = kPcdOptions,
     .keepsPartial = true},
    // A PCX run code of two bytes gives 63 bytes of a plane line; at one bit
    // a pixel in one plane that is 504 pixels, 252 a byte.
    {.name = "pcxin", .format = "PCX", .role = Role::Import, .signature = IsPcx, .maxPixelsPerByte = 252},
};

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Fold(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
    std::string out(s.substr(b, e - b + 1));
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::span<const Plugin> Plugins() { return kPlugins; }

const Plugin* FindPlugin(std::string_view name) {
    for (const Plugin& p : kPlugins)
        if (p.name == name) return &p;
    return nullptr;
}

const Plugin* DetectPlugin(std::span<const uint8_t> head) {
    for (const Plugin& p : kPlugins)
        if (p.role == Role::Import && p.signature && p.signature(head)) return &p;
    return nullptr;
}

const Plugin* ExportPlugin(std::string_view extension) {
    std::string e = Lower(extension);
    for (const Plugin& p : kPlugins)
        if (p.role == Role::Export && std::find(p.extensions.begin(), p.extensions.end(), e) != p.extensions.end())
            return &p;
    return nullptr;
}

std::vector<const OptionKey*> OptionKeys() {
    std::vector<const OptionKey*> keys;
    for (const Plugin& p : kPlugins)
        for (const OptionKey& k : p.options) keys.push_back(&k);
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

std::string CheckOption(std::string_view key, std::string_view value) {
    const OptionKey* k = FindOptionKey(key);
    if (!k) {
        std::string known;
        for (const OptionKey* o : OptionKeys()) known += (known.empty() ? "" : ", ") + std::string(o->key);
        return "unknown option key \"" + std::string(key) + "\" (known: " + known + ")";
    }
    std::string v = CanonicalValue(*k, value);
    if (std::find(k->values.begin(), k->values.end(), v) != k->values.end()) return {};
    std::string valid;
    for (std::string_view s : k->values) valid += (valid.empty() ? "" : ", ") + std::string(s);
    return std::string(key) + " takes " + valid + ", not \"" + std::string(value) + "\"";
}

void SetDefaults(OptionStore& store) {
    for (const OptionKey* k : OptionKeys()) store.SetHostDefault(std::string(k->key), std::string(k->defaultValue));
}

}  // namespace fh
