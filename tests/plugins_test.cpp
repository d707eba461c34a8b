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
        {"gifout", {"GraphicExport", "DoExportDialog", "FilterInterfaceVersion"}},
        {"pcxin", {"GraphicImport", "FilterInterfaceVersion"}},
        {"pcdin", {"GraphicImport", "DoImportDialog", "FilterInterfaceVersion"}},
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
    std::string none = ErrorOfLoading(TEST_MODULE_DIR, "noversion");
    EXPECT_NE(none.find("states no interface version"), std::string::npos) << none;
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

// Each row of the registry names a module that is built, with the entry
// points its role and dialog need, and option keys whose defaults are valid.
TEST(Registry, RowsMatchTheModules) {
    for (const fh::Plugin& p : fh::Plugins()) {
        std::string name(p.name);
        std::unique_ptr<fh::PluginModule> m;
        ASSERT_NO_THROW(m = fh::PluginModule::Load(FILTERHOST_MODULE_DIR, p.name)) << name;
        if (p.role == fh::Role::Import) {
            EXPECT_NE(m->Entry(fh::kGraphicImport), nullptr) << name;
            EXPECT_NE(p.signature, nullptr) << name;
        } else {
            EXPECT_NE(m->Entry(fh::kGraphicExport), nullptr) << name;
            EXPECT_FALSE(p.extensions.empty()) << name;
        }
        if (p.HasDialog()) {
            EXPECT_NE(m->Entry(p.dialog), nullptr) << name;
            EXPECT_FALSE(p.resourceModule.empty()) << name;
        }
        for (const fh::OptionKey& k : p.options) EXPECT_EQ(fh::CheckOption(k.key, k.defaultValue), "") << k.key;
    }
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

// Plug-ins built elsewhere describe themselves in manifests; a manifest that
// cannot be used is named with the reason, and built-in rows always win.
TEST(Registry, ManifestsAddRowsAndNameTheirProblems) {
    std::string dir = TempDir();
    auto write = [&](const std::string& name, const std::string& text) {
        WriteFile(dir + "/" + name, std::vector<uint8_t>(text.begin(), text.end()));
    };
    write("tga.plugin", "# a reader\nformat = Targa\nrole = import\nmagic = \\x00\\x00\\x02\noffset = 1\n");
    write("webp.plugin", "format = WebP\nrole = export\nextensions = webp WEBP\n");
    write("pcxin.plugin", "format = Not PCX\nrole = import\nmagic = x\n");
    write("noformat.plugin", "role = import\nmagic = x\n");
    write("badrole.plugin", "format = X\nrole = both\n");
    write("nomagic.plugin", "format = X\nrole = import\n");
    write("badkey.plugin", "format = X\nrole = import\nmagic = x\ncolour = red\n");
    write("bad name.plugin", "format = X\nrole = import\nmagic = x\n");
    std::vector<std::string> problems = fh::AddManifests(dir);
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    for (const char* expected : {"noformat.plugin: no format", "badrole.plugin: role must be import or export",
                                 "nomagic.plugin: an import plug-in needs its magic",
                                 "badkey.plugin: line 4: unknown key \"colour\"", "bad name.plugin: the name must be"})
        EXPECT_NE(all.find(expected), std::string::npos) << expected << " in:\n" << all;
    EXPECT_EQ(problems.size(), 5u) << all;

    const fh::Plugin* tga = fh::FindPlugin("tga");
    ASSERT_NE(tga, nullptr);
    EXPECT_EQ(tga->format, "Targa");
    const uint8_t head[] = {9, 0, 0, 2, 7};
    EXPECT_EQ(fh::DetectPlugin(head), tga);
    const uint8_t other[] = {9, 0, 0, 3, 7};
    EXPECT_EQ(fh::DetectPlugin(other), nullptr);
    EXPECT_EQ(fh::ExportPlugin("WEBP"), fh::FindPlugin("webp"));
    EXPECT_EQ(fh::FindPlugin("pcxin")->format, "PCX") << "the built-in row wins";
}
