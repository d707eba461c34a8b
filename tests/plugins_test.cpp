// The plug-in boundary: what the modules export, the interface version the
// loader demands, and the registry's rows against the modules built.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>

#include "filterhost/plugins.h"
#include "filterhost/registry.h"
#include "pcxfixture.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

// Every dynamic symbol a module defines, from nm, not from our loader.
std::set<std::string> DefinedSymbols(const std::string& path) {
    std::set<std::string> found;
    FILE* p = popen(("nm -D --defined-only " + path).c_str(), "r");
    if (!p) return found;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        s.erase(s.find_last_not_of("\n") + 1);
        std::string name = s.substr(s.find_last_of(' ') + 1);
        // AddressSanitizer's one-definition markers for exported data, not ours.
        if (name.rfind("__odr_asan", 0) == 0) continue;
        found.insert(name);
    }
    pclose(p);
    return found;
}

std::string ErrorOfLoading(const std::string& dir, const std::string& name) {
    try {
        fh::PluginModule::Load(dir, name);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

}  // namespace

TEST(Plugins, ExportExactlyTheirEntryPointsAndVersion) {
    struct Case {
        const char* module;
        std::set<std::string> symbols;
    } cases[] = {
        {"gifout", {"GraphicExport", "DoExportDialog", "FilterInterfaceVersion", "FilterDescribe"}},
        {"pcxin", {"GraphicImport", "FilterInterfaceVersion", "FilterDescribe"}},
        {"pcdin", {"GraphicImport", "DoImportDialog", "FilterInterfaceVersion", "FilterDescribe"}},
    };
    for (const Case& c : cases) {
        std::string path = std::string(FILTERHOST_MODULE_DIR) + "/" + c.module + ".so";
        ASSERT_TRUE(FileExists(path)) << path;
        EXPECT_EQ(DefinedSymbols(path), c.symbols) << c.module;
    }
}

TEST(Plugins, LoaderRefusesAnotherInterfaceVersion) {
    std::string wrong = ErrorOfLoading(TEST_MODULE_DIR, "wrongversion");
    EXPECT_NE(wrong.find("interface version " + std::to_string(FILTER_INTERFACE_VERSION + 41)), std::string::npos)
        << wrong;
    EXPECT_NE(wrong.find("uses version " + std::to_string(FILTER_INTERFACE_VERSION)), std::string::npos) << wrong;
    EXPECT_EQ(wrong.find("undefined symbol"), std::string::npos) << "bound before the version was checked: " << wrong;
    std::string none = ErrorOfLoading(TEST_MODULE_DIR, "noversion");
    EXPECT_NE(none.find("states no interface version"), std::string::npos) << none;
    std::string silent = ErrorOfLoading(TEST_MODULE_DIR, "nodescriptor");
    EXPECT_NE(silent.find("does not describe itself (no FilterDescribe)"), std::string::npos) << silent;
    std::string old = ErrorOfLoading(TEST_MODULE_DIR, "olddescriptor");
    EXPECT_NE(old.find("descriptor version " + std::to_string(FILTER_DESCRIPTOR_VERSION + 8) +
                       ", but this filterhost reads version " + std::to_string(FILTER_DESCRIPTOR_VERSION)),
              std::string::npos)
        << old;
    EXPECT_NE(ErrorOfLoading(TEST_MODULE_DIR, "absent").find("is not installed"), std::string::npos);
    EXPECT_EQ(ErrorOfLoading(FILTERHOST_MODULE_DIR, "pcxin"), "");
}

// The command names both versions and writes nothing when a plug-in of
// another version stands where pcxin should be.
TEST(Plugins, CommandRefusesAModuleOfAnotherVersion) {
    std::string dir = TempDir();
    for (const char* m : {"gifout", "pcdin"})
        ASSERT_EQ(
            symlink((std::string(FILTERHOST_MODULE_DIR) + "/" + m + ".so").c_str(), (dir + "/" + m + ".so").c_str()),
            0);
    ASSERT_EQ(symlink(TEST_MODULE_DIR "/wrongversion.so", (dir + "/pcxin.so").c_str()), 0);
    PcxPicture p;
    p.width = 8;
    p.height = 2;
    p.values.assign(16, 1);
    std::vector<uint8_t> pcx = MakePcx(p);
    WriteFile(dir + "/in.pcx", pcx);
    CommandResult r = RunFilterhost({"convert", dir + "/in.pcx", dir + "/out.png", "--modules", dir, "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::to_string(FILTER_INTERFACE_VERSION + 41)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("version " + std::to_string(FILTER_INTERFACE_VERSION) + ";"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(dir + "/out.png"));
}

// Every row of the table can do what its role asks: the host's rows have
// their reader or writer, the plug-ins' rows a loaded module with the entry
// points of their role and dialog; readers can be recognised, writers named,
// and every option's default is one of its values.
TEST(Registry, RowsMatchTheModules) {
    fh::LoadFormats(FILTERHOST_MODULE_DIR);
    EXPECT_TRUE(fh::RefusedModules().empty()) << fh::RefusedModules().front();
    std::set<std::string> modules;
    for (const fh::FormatEntry& f : fh::Formats()) {
        const std::string name = f.IsPlugin() ? f.module : std::string(f.format);
        if (f.IsPlugin()) {
            modules.insert(f.module);
            ASSERT_NE(f.loaded, nullptr) << name;
            EXPECT_NE(f.role == fh::Role::Import ? (void*)f.loaded->Entry(fh::kGraphicImport)
                                                 : (void*)f.loaded->Entry(fh::kGraphicExport),
                      nullptr)
                << name;
            if (f.HasDialog()) {
                EXPECT_NE(f.loaded->Entry(f.Dialog()), nullptr) << name;
            }
        } else {
            EXPECT_TRUE(f.role == fh::Role::Import ? f.read != nullptr : f.write != nullptr) << name;
        }
        if (f.role == fh::Role::Import) {
            EXPECT_TRUE(f.descriptor->magic || f.descriptor->probe) << name;
        } else {
            EXPECT_FALSE(f.extensions.empty()) << name;
        }
        for (const fh::OptionKey& k : f.options) EXPECT_EQ(fh::CheckOption(k.key, k.defaultValue), "") << k.key;
    }
    EXPECT_EQ(modules, (std::set<std::string>{"dcxin", "dcxout", "gifout", "pcdin", "pcxin", "pcxout"}));
}

TEST(Registry, OptionKeysAndValuesAreCheckedInOnePlace) {
    struct Case {
        const char* key;
        const char* value;
        const char* refusal;  // a part of the message, or "" when accepted
    } cases[] = {
        {"GIF-EXPORT-INTERLACED", "1", ""},
        {"GIF-EXPORT-INTERLACED", "yes", "takes 0, 1, not \"yes\""},
        {"GIF-EXPORT-TRANSPARENT", "", "takes 0, 1"},
        {"PCD-IMPORT-RESOLUTION", " base/4 ", ""},
        {"PCD-IMPORT-RESOLUTION", "BASE/8", "takes BASE/16, BASE/4, BASE"},
        {"gif-export-interlaced", "1", "unknown option key"},
        {"NOSUCH", "1", "unknown option key \"NOSUCH\""},
        {" GIF-EXPORT-INTERLACED", "1", "unknown option key"},
        {"A=B", "1", "unknown option key"},
        {"", "1", "unknown option key"},
    };
    for (const Case& c : cases) {
        std::string why = fh::CheckOption(c.key, c.value);
        if (!*c.refusal) EXPECT_EQ(why, "") << c.key << "=" << c.value;
        else EXPECT_NE(why.find(c.refusal), std::string::npos) << c.key << "=" << c.value << ": " << why;
    }
    EXPECT_EQ(fh::CanonicalValue(*fh::FindOptionKey("PCD-IMPORT-RESOLUTION"), " base/4 "), "BASE/4");
}

// A descriptor the table cannot use is named with its fault, and nothing of
// it enters the table.
TEST(Registry, DescriptorsAreCheckedBeforeTheyEnterTheTable) {
    static constexpr const char* kExtensions[] = {"x", nullptr};
    static constexpr const char* kValues[] = {"A", "B", nullptr};
    static constexpr uint8_t kMagic[] = {'M'};
    static constexpr FilterOption kBadDefault[] = {{"X-KEY", kValues, "C", "m", nullptr, 0, nullptr}};
    static constexpr FilterOption kNoSides[] = {{"X-KEY", kValues, "A", "m", nullptr, FILTER_OPTION_SIZE, nullptr}};
    auto bad = [](FilterDescriptor d) {
        d.size = d.size ? d.size : sizeof(FilterDescriptor);
        d.version = FILTER_DESCRIPTOR_VERSION;
        return d;
    };
    const FilterDescriptor in{.format = "X", .role = FILTER_ROLE_IMPORT, .magic = kMagic, .magicSize = 1};
    struct Case {
        FilterDescriptor d;
        const char* fault;
    } cases[] = {
        {bad({.size = 8, .format = "X", .role = FILTER_ROLE_IMPORT, .magic = kMagic, .magicSize = 1}),
         "shorter than version 1's"},
        {bad({.role = FILTER_ROLE_IMPORT, .magic = kMagic, .magicSize = 1}), "names no format"},
        {bad({.format = "X", .role = 3, .magic = kMagic, .magicSize = 1}), "neither import nor export"},
        {bad({.format = "X", .role = FILTER_ROLE_IMPORT}), "says nothing of how to recognise it"},
        {bad({.format = "X", .role = FILTER_ROLE_IMPORT, .magic = kMagic, .magicSize = 1, .magicOffset = 4096}),
         "within the first 4096 bytes"},
        {bad({.format = "X", .role = FILTER_ROLE_EXPORT}), "names no extension"},
        {bad({.format = "X",
              .role = FILTER_ROLE_EXPORT,
              .extensions = kExtensions,
              .options = kBadDefault,
              .optionCount = 1}),
         "the default of X-KEY is not one of its values"},
        {bad({.format = "X",
              .role = FILTER_ROLE_EXPORT,
              .extensions = kExtensions,
              .options = kNoSides,
              .optionCount = 1}),
         "its size option X-KEY gives no sizes"},
        {bad(in), ""},
    };
    for (const Case& c : cases) {
        fh::FormatEntry row;
        const std::string why = fh::MakeEntry(c.d, row);
        if (!*c.fault) EXPECT_EQ(why, "");
        else EXPECT_NE(why.find(c.fault), std::string::npos) << c.fault << ": " << why;
    }
}

// A folder of modules: the good ones enter the table, each bad one is left
// out with its reason, and a file it cannot read says which modules were.
TEST(Registry, ModulesThatCannotBeUsedAreNamedWithTheirReason) {
    std::string dir = TempDir();
    for (const char* m : {"gifout", "pcdin"})
        ASSERT_EQ(
            symlink((std::string(FILTERHOST_MODULE_DIR) + "/" + m + ".so").c_str(), (dir + "/" + m + ".so").c_str()),
            0);
    for (const char* m : {"nodescriptor", "olddescriptor"})
        ASSERT_EQ(symlink((std::string(TEST_MODULE_DIR) + "/" + m + ".so").c_str(), (dir + "/" + m + ".so").c_str()),
                  0);
    // The host's own libraries live beside the modules and are not modules.
    WriteFile(dir + "/libcorelib.so", std::vector<uint8_t>{1, 2, 3});
    // The table is built once in a process: the command builds its own.
    CommandResult formats = RunFilterhost({"formats", "--modules", dir});
    EXPECT_EQ(formats.status, 0) << formats.err;
    std::size_t refused = 0;
    for (std::size_t at = formats.out.find("not available: "); at != std::string::npos;
         at = formats.out.find("not available: ", at + 1))
        ++refused;
    EXPECT_EQ(refused, 2u) << formats.out;
    EXPECT_NE(formats.out.find("nodescriptor"), std::string::npos) << formats.out;
    EXPECT_NE(formats.out.find("olddescriptor"), std::string::npos) << formats.out;
    EXPECT_NE(formats.out.find("  gifout "), std::string::npos) << formats.out;
    EXPECT_EQ(formats.out.find("  pcxin "), std::string::npos) << formats.out;
    CommandResult info = RunFilterhost({"config", "keys", "--modules", dir});
    EXPECT_NE(info.out.find("PCD-IMPORT-RESOLUTION BASE/16 BASE/4 BASE 4BASE 16BASE"), std::string::npos) << info.out;
    // In this process: once built, the same folder again is the same table,
    // another one is refused.
    fh::LoadFormats(FILTERHOST_MODULE_DIR);
    const fh::FormatEntry* pcxin = fh::FindModule("pcxin");
    EXPECT_NE(pcxin, nullptr);
    fh::LoadFormats(FILTERHOST_MODULE_DIR);
    EXPECT_EQ(fh::FindModule("pcxin"), pcxin);
    EXPECT_THROW(fh::LoadFormats(dir), std::logic_error);
}
