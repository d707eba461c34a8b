/*
 * Holds the table of import and export plug-ins, which is three built-in rows followed by rows
 * read from '.plugin' manifests. It answers lookups by name, by file content and by extension, and
 * it lists and checks the option keys the rows declare. AddManifests appends to the static table
 * and must run before Plugins hands out spans or pointers, because growing the vector moves its
 * rows. Strings and extension lists from manifests live in deques, so the string_views and spans
 * in those rows stay valid. Option values are folded when their key asks for it and are compared
 * against the key's allowed values.
 */
#include "filterhost/registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>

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

constexpr std::string_view kResolutions[] = {"BASE/16", "BASE/4", "BASE", "4BASE", "16BASE"};
constexpr OptionKey kPcdOptions[] = {
    {"PCD-IMPORT-RESOLUTION", kResolutions, "BASE", "which Photo CD picture is read", true},
};

// Each step up doubles the number, from 192 for BASE/16 to 3072 for 16BASE.
constexpr SizedValue kPcdSizes[] = {
    {"BASE/16", 192}, {"BASE/4", 384}, {"BASE", 768}, {"4BASE", 1536}, {"16BASE", 3072}};

bool IsPhotoCd(std::span<const uint8_t> b) {
    constexpr std::size_t kSignatureOffset = 2048;
    constexpr char kSignature[] = "PCD_IPI";
    // A head shorter than 2055 bytes never matches, so detection must be given at least that much
    // of the file.
    return b.size() >= kSignatureOffset + 7 && std::memcmp(b.data() + kSignatureOffset, kSignature, 7) == 0;
}

// --- pcxin -------------------------------------------------------------------

// PCX has no magic beyond the manufacturer byte (10); the version (0-5) and
// encoding (0-1) bytes narrow it down.
bool IsPcx(std::span<const uint8_t> b) { return b.size() >= 3 && b[0] == 10 && b[1] <= 5 && b[2] <= 1; }

// --- the table -----------------------------------------------------------------

constexpr Plugin kBuiltIn[] = {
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
     .keepsPartial = true,
     .sizeKey = "PCD-IMPORT-RESOLUTION",
     .sizes = kPcdSizes},
    // A PCX run code of two bytes gives 63 bytes of a plane line; at one bit
    // a pixel in one plane that is 504 pixels, 252 a byte.
    {.name = "pcxin", .format = "PCX", .role = Role::Import, .signature = IsPcx, .maxPixelsPerByte = 252},
};

// One list for each manifest row that names extensions; the deque keeps earlier lists in place as
// more are added, so row spans into them stay valid.
std::deque<std::vector<std::string_view>>& ManifestExtensions() {
    static std::deque<std::vector<std::string_view>> lists;
    return lists;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Trims white space at both ends and upper-cases, so " base/4 " becomes "BASE/4"; a value of only
// white space becomes empty.
std::string Fold(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
    std::string out(s.substr(b, e - b + 1));
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The built-in rows, then those from manifests. Rows are added only before
// any is handed out (AddManifests runs first thing), so spans stay valid.
std::vector<Plugin>& Table() {
    // Copied from the built-ins on first use; manifests append after them, so every lookup meets
    // the built-in rows first.
    static std::vector<Plugin> table(std::begin(kBuiltIn), std::end(kBuiltIn));
    return table;
}

// Text the manifest rows point into; a deque never moves what it holds.
std::deque<std::string>& ManifestText() {
    static std::deque<std::string> text;
    return text;
}

// Moves the string into the deque and returns a view of the stored copy, which outlives the
// caller's locals.
std::string_view Keep(std::string s) { return ManifestText().emplace_back(std::move(s)); }

// Trims only spaces, tabs and carriage returns, which drops the CR of a CRLF manifest line.
std::string Trimmed(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// "\xNN" escapes to bytes; false for a malformed escape.
bool Unescape(const std::string& text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // An escape needs four characters from the backslash: a trailing \x4 or a lone backslash
        // makes the whole value fail.
        if (i + 3 >= text.size() || text[i + 1] != 'x' || !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 3])))
            return false;
        // Two hex digits give one byte, so \x0a appends byte 10; i then skips the three characters
        // consumed after the backslash.
        out += char(std::stoi(text.substr(i + 2, 2), nullptr, 16));
        i += 3;
    }
    return true;
}

// A module name becomes a file name: letters, digits, '-' and '_' only.
bool SafeName(const std::string& name) {
    // The name becomes part of a path, so slashes and dots are refused; names are 1 to 64
    // characters.
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

}  // namespace

bool Plugin::Recognises(std::span<const uint8_t> head) const {
    // A signature function, when set, decides on its own; otherwise the magic bytes must sit at
    // magicOffset, and an empty magic never matches.
    if (signature) return signature(head);
    if (magic.empty() || head.size() < magicOffset + magic.size()) return false;
    return std::memcmp(head.data() + magicOffset, magic.data(), magic.size()) == 0;
}

std::span<const Plugin> Plugins() { return Table(); }

std::vector<std::string> AddManifests(const std::string& moduleDir) {
    std::vector<std::string> problems;
    std::vector<std::string> files;
    // A missing or unreadable folder yields no manifests and no problem entry.
    if (DIR* d = ::opendir(moduleDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            // The name must have at least one character before ".plugin".
            if (n.size() > 7 && n.compare(n.size() - 7, 7, ".plugin") == 0) files.push_back(n);
        }
        ::closedir(d);
    }
    // Sorted so rows are appended, and later tried by content detection, in file-name order
    // whatever order readdir gives.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        const std::string name = file.substr(0, file.size() - 7);
        const std::string path = moduleDir + "/" + file;
        if (!SafeName(name)) {
            problems.push_back(path + ": the name must be letters, digits, '-' and '_'");
            continue;
        }
        if (FindPlugin(name)) continue;  // built in: the table wins
        std::ifstream in(path);
        std::string line, format, role, magic, extensions, why;
        uint32_t offset = 0;
        // Parsing stops at the first error, so why holds only that one. Line numbers count from 1
        // and include blank and comment lines.
        for (int number = 1; std::getline(in, line) && why.empty(); ++number) {
            std::string t = Trimmed(line);
            if (t.empty() || t[0] == '#') continue;
            std::size_t eq = t.find('=');
            // A line without '=' is taken whole as a key with an empty value, so unless it is a
            // known key it reaches the unknown-key check.
            std::string key = eq == std::string::npos ? t : Trimmed(t.substr(0, eq));
            std::string value = eq == std::string::npos ? "" : Trimmed(t.substr(eq + 1));
            // A magic line that unescapes cleanly matches none of the branches; the final key !=
            // "magic" test keeps it from being reported as unknown.
            if (key == "format") format = value;
            else if (key == "role") role = value;
            else if (key == "magic" && !Unescape(value, magic)) why = "line " + std::to_string(number) + ": bad escape";
            else if (key == "offset" &&
                     (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos))
                why = "line " + std::to_string(number) + ": offset must be a number below 1000000";
            else if (key == "offset") offset = uint32_t(std::stoul(value));
            else if (key == "extensions") extensions = value;
            else if (key != "magic") why = "line " + std::to_string(number) + ": unknown key \"" + key + "\"";
        }
        if (why.empty() && format.empty()) why = "no format";
        if (why.empty() && role != "import" && role != "export") why = "role must be import or export";
        if (why.empty() && role == "import" && magic.empty()) why = "an import plug-in needs its magic";
        // offset is below 1000000, so the sum cannot wrap; offset 4090 with 7 magic bytes reaches
        // 4097 and is refused.
        if (why.empty() && role == "import" && offset + magic.size() > 4096)
            why = "the magic must lie within the first 4096 bytes";
        if (why.empty() && role == "export" && extensions.empty()) why = "an export plug-in needs its extensions";
        if (!why.empty()) {
            problems.push_back(path + ": " + why);
            continue;
        }
        // Every string the row keeps is copied into ManifestText first, because the locals die at
        // the end of this iteration.
        Plugin row{.name = Keep(name), .format = Keep(format), .role = role == "import" ? Role::Import : Role::Export};
        row.magic = Keep(magic);
        row.magicOffset = offset;
        if (!extensions.empty()) {
            auto* list = &ManifestExtensions().emplace_back();
            std::istringstream words(extensions);
            // Split on white space and lower-cased, to match ExportPlugin, which lower-cases the
            // extension it is asked for.
            for (std::string w; words >> w;) list->push_back(Keep(Lower(w)));
            row.extensions = *list;
        }
        // Pushing may reallocate the vector, which is why this must finish before any span or
        // pointer from Plugins is kept.
        Table().push_back(row);
    }
    return problems;
}

const Plugin* FindPlugin(std::string_view name) {
    for (const Plugin& p : Plugins())
        if (p.name == name) return &p;
    return nullptr;
}

// Returns the first import row in table order that recognises the head, so a built-in wins over a
// manifest with an overlapping signature.
const Plugin* DetectPlugin(std::span<const uint8_t> head) {
    for (const Plugin& p : Plugins())
        if (p.role == Role::Import && p.Recognises(head)) return &p;
    return nullptr;
}

const Plugin* ExportPlugin(std::string_view extension) {
    std::string e = Lower(extension);
    for (const Plugin& p : Plugins())
        if (p.role == Role::Export && std::find(p.extensions.begin(), p.extensions.end(), e) != p.extensions.end())
            return &p;
    return nullptr;
}

std::vector<const OptionKey*> OptionKeys() {
    std::vector<const OptionKey*> keys;
    for (const Plugin& p : Plugins())
        for (const OptionKey& k : p.options) keys.push_back(&k);
    return keys;
}

const OptionKey* FindOptionKey(std::string_view key) {
    for (const OptionKey* k : OptionKeys())
        if (k->key == key) return k;
    return nullptr;
}

// Only folded keys are normalised; a value for any other key must match exactly, case included.
std::string CanonicalValue(const OptionKey& key, std::string_view value) {
    return key.folded ? Fold(value) : std::string(value);
}

namespace {
// A value or key as quoted in a message: a long one is cut, so that a
// damaged file or a pasted blob gives one readable line.
std::string Quote(std::string_view s) {
    // A 100-byte value shows as its first 40 bytes, then "... (100 bytes)".
    constexpr std::size_t kShown = 40;
    if (s.size() <= kShown) return "\"" + std::string(s) + "\"";
    return "\"" + std::string(s.substr(0, kShown)) + "\"... (" + std::to_string(s.size()) + " bytes)";
}
}  // namespace

// Returns an empty string when the pair is valid; otherwise the message lists the known keys or
// the allowed values. The value is canonicalised before it is compared, but the message quotes it
// as given.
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
    // Gives every declared key its default as a host-level default in the store.
    for (const OptionKey* k : OptionKeys()) store.SetHostDefault(std::string(k->key), std::string(k->defaultValue));
}

}  // namespace fh
