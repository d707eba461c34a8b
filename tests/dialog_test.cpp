// The options dialogs driven by a scripted back end, and the resource
// modules they are built from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "filterhost/registry.h"
#include "gifdialog.h"
#include "host/dialog.h"
#include "host/resource.h"
#include "pcddialog.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

// Records what the dialog showed, then toggles, selects and presses.
class ScriptedBackend : public DialogBackend {
public:
    // One scripted step: kind and id are looked up together through ModalDialog::Find, then a
    // checkbox is flipped from its current state, a radio button is set checked, and any other
    // kind is cast to PushButton and clicked.
    struct Action {
        std::string kind;  // "checkbox" toggles, "radio" selects, "ok"/"cancel"/"help" press
        uint16_t id;
    };
    // Steps run in order inside Show, after the recording pass; running stops at the first step
    // after which the dialog is no longer open, so steps after a closing "ok" or "cancel" are
    // never run.
    std::vector<Action> script;
    // Only checkboxes and radio buttons land here, keyed as kind plus id, e.g. "checkbox2"; they
    // are captured before any step runs, so they hold the state the dialog preloaded from the
    // store.
    std::vector<std::pair<std::string, bool>> shown;  // state of each control at Show
    // Every control is recorded, groups and push buttons included, so tests can check the order in
    // which the dialog built its controls.
    std::vector<std::string> order;                   // kinds in construction order
    int shows = 0, helps = 0;

    // The recording loop has to come before the script loop; otherwise shown would hold the
    // toggled states rather than the preloaded ones.
    void Show(ModalDialog& d) override {
        ++shows;
        for (Control* c : d.Controls()) {
            order.push_back(c->Kind() + std::to_string(c->Id()));
            if (c->Kind() == "checkbox")
                shown.emplace_back("checkbox" + std::to_string(c->Id()), static_cast<CheckBox*>(c)->IsChecked());
            if (c->Kind() == "radio")
                shown.emplace_back("radio" + std::to_string(c->Id()), static_cast<RadioButton*>(c)->IsChecked());
        }
        for (const Action& a : script) {
            Control* c = d.Find(a.kind, a.id);
            // On failure ASSERT_NE returns from Show at once, so the remaining steps and the
            // closing Close(0) are skipped.
            ASSERT_NE(c, nullptr) << a.kind << a.id;
            if (a.kind == "checkbox") static_cast<CheckBox*>(c)->SetChecked(!static_cast<CheckBox*>(c)->IsChecked());
            else if (a.kind == "radio") static_cast<RadioButton*>(c)->SetChecked(true);
            else static_cast<PushButton*>(c)->Click();
            // A press such as "ok" or "cancel" can close the dialog; once it has, the rest of the
            // script is not applied to it.
            if (!d.IsOpen()) return;
        }
        // Reached only when the script left the dialog open, e.g. a script of toggles alone.
        d.Close(0);  // window closed
    }
    void ShowHelp(ModalDialog&) override { ++helps; }
    // Returns the checked state recorded at Show for name, first match first; a name never
    // recorded fails the test and yields false.
    bool Shown(const std::string& name) const {
        for (auto& [n, on] : shown)
            if (n == name) return on;
        ADD_FAILURE() << name << " not shown";
        return false;
    }
};

// Installs b as the static ModalDialog back end for one scope and resets it to nullptr on exit;
// declared after the ScriptedBackend, it is destroyed first, so the static pointer never outlives
// the back end it names.
struct BackendScope {
    explicit BackendScope(DialogBackend* b) { ModalDialog::SetBackend(b); }
    ~BackendScope() { ModalDialog::SetBackend(nullptr); }
};

// Points the resource search at an empty folder for the scope.
struct NoResources {
    std::string dir = TempDir();
    // The variable is overwritten for the scope and unset afterwards, not restored to any earlier
    // value.
    NoResources() { setenv("FILTERHOST_RESOURCES", dir.c_str(), 1); }
    ~NoResources() { unsetenv("FILTERHOST_RESOURCES"); }
};

// Reads the whole file; a file that cannot be opened yields an empty string, which the cancel
// check relies on when no value was stored.
std::string FileText(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// The option keys (strings 256 and up) are the same in both languages and only the dialog title is
// translated; a name with "../" or an unknown name opens nothing, and a null module yields an
// empty string.
TEST(Resources, ModulesInBothLanguages) {
    for (uint16_t lang : {LanguageCode::English, LanguageCode::German}) {
        ResourceModule* gif = ResourceModule::Open(HostString("gxo514"), lang);
        ASSERT_NE(gif, nullptr);
        EXPECT_STREQ(ResourceString(256, gif).CStr(), "GIF-EXPORT-INTERLACED");
        EXPECT_STREQ(ResourceString(257, gif).CStr(), "GIF-EXPORT-TRANSPARENT");
        ASSERT_NE(gif->Dialog(16101), nullptr);
        EXPECT_EQ(gif->Dialog(16101)->title, lang == LanguageCode::German ? "GIF-Optionen" : "GIF Options");
        ResourceModule::Release(gif);
        ResourceModule* pcd = ResourceModule::Open(HostString("pdi514"), lang);
        ASSERT_NE(pcd, nullptr);
        EXPECT_STREQ(ResourceString(256, pcd).CStr(), "PCD-IMPORT-RESOLUTION");
        EXPECT_STREQ(ResourceString(257, pcd).CStr(), "BASE/16");
        EXPECT_STREQ(ResourceString(258, pcd).CStr(), "BASE/4");
        EXPECT_STREQ(ResourceString(259, pcd).CStr(), "BASE");
        ResourceModule::Release(pcd);
    }
    EXPECT_EQ(ResourceModule::Open(HostString("../gxo514"), LanguageCode::English), nullptr);
    EXPECT_EQ(ResourceModule::Open(HostString("nosuch"), LanguageCode::English), nullptr);
    EXPECT_STREQ(ResourceString(256, nullptr).CStr(), "");
}

// From the cases: LC_ALL is checked before LC_MESSAGES, which is checked before LANG, and an empty
// value passes to the next; "C" in LC_ALL gives English although LANG is de_DE, and de_AT in
// LC_MESSAGES beats en_GB in LANG; unknown or empty locales give English.
TEST(Resources, UiLanguageFromTheLocale) {
    struct Case {
        const char *all, *messages, *lang;
        uint16_t code;
    } cases[] = {{"", "", "de_DE.UTF-8", LanguageCode::German},
                 {"", "de_AT", "en_GB", LanguageCode::German},
                 {"C", "", "de_DE", LanguageCode::English},
                 {"", "", "fr_FR", LanguageCode::English},
                 {"", "", "", LanguageCode::English}};
    for (const Case& c : cases) {
        setenv("LC_ALL", c.all, 1);
        setenv("LC_MESSAGES", c.messages, 1);
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(UiLanguage(), c.code) << c.all << "|" << c.messages << "|" << c.lang;
    }
    // Unset afterwards so the last case does not decide the language of later tests.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
}

// From the cases: "0" and "0abc" show the box unchecked, while absent, empty and "x" show it
// checked; OK writes back only "0" or "1", and cancel leaves the store untouched, absent keys
// included.
TEST(GifDialog, PreloadOkCancel) {
    struct Case {
        const char* stored;  // null: absent
        bool shownChecked;
        const char* afterOk;
    } cases[] = {{"0", false, "0"}, {"1", true, "1"},     {nullptr, true, "1"},
                 {"", true, "1"},   {"0abc", false, "0"}, {"x", true, "1"}};
    Window parent;
    for (const Case& c : cases) {
        for (bool ok : {true, false}) {
            OptionStore store;
            if (c.stored) {
                store.WriteValue("GIF-EXPORT-INTERLACED", HostString(c.stored));
                store.WriteValue("GIF-EXPORT-TRANSPARENT", HostString(c.stored));
            }
            ScriptedBackend backend;
            // "ok" and "cancel" both carry id 1, as their entries in order show.
            backend.script = {{ok ? "ok" : "cancel", 1}};
            BackendScope scope(&backend);
            EXPECT_EQ(RunGifExportDialog(&parent, &store), ok);
            EXPECT_EQ(backend.Shown("checkbox1"), c.shownChecked) << (c.stored ? c.stored : "(absent)");
            EXPECT_EQ(backend.Shown("checkbox2"), c.shownChecked);
            // E.g. stored "x": OK leaves "1", cancel leaves "x".
            const char* expected = ok ? c.afterOk : (c.stored ? c.stored : "(absent)");
            EXPECT_STREQ(store.ReadValue("GIF-EXPORT-INTERLACED", "(absent)").CStr(), expected);
            EXPECT_STREQ(store.ReadValue("GIF-EXPORT-TRANSPARENT", "(absent)").CStr(), expected);
        }
    }
    // Toggling the first box and pressing OK writes both keys.
    OptionStore store;
    // A fresh store shows both boxes checked; toggling checkbox1 unchecks it, so OK writes
    // interlaced "0" and transparent "1". Help leaves the dialog open, so "ok" still runs.
    ScriptedBackend backend;
    backend.script = {{"checkbox", 1}, {"help", 1}, {"ok", 1}};
    BackendScope scope(&backend);
    EXPECT_TRUE(RunGifExportDialog(&parent, &store));
    EXPECT_STREQ(store.ReadValue("GIF-EXPORT-INTERLACED").CStr(), "0");
    EXPECT_STREQ(store.ReadValue("GIF-EXPORT-TRANSPARENT").CStr(), "1");
    EXPECT_EQ(backend.helps, 1);
    EXPECT_EQ(backend.order,
              (std::vector<std::string>{"checkbox1", "checkbox2", "group1", "group2", "ok1", "cancel1", "help1"}));
}

// With fh::SetDefaults the dialog opens with interlacing unchecked and transparency checked.
TEST(GifDialog, HostDefaultsShowWhatTheFilterDoes) {
    Window parent;
    OptionStore store;
    fh::SetDefaults(store);
    ScriptedBackend backend;
    backend.script = {{"cancel", 1}};
    BackendScope scope(&backend);
    RunGifExportDialog(&parent, &store);
    EXPECT_FALSE(backend.Shown("checkbox1")) << "not interlaced by default";
    EXPECT_TRUE(backend.Shown("checkbox2")) << "transparency kept by default";
}

// A null parent or store gives false, a missing module gives true; in all three the dialog is
// never shown and nothing is written.
TEST(GifDialog, NullArgumentsAndMissingModule) {
    Window parent;
    OptionStore store;
    ScriptedBackend backend;
    backend.script = {{"ok", 1}};
    BackendScope scope(&backend);
    EXPECT_FALSE(RunGifExportDialog(nullptr, &store));
    EXPECT_FALSE(RunGifExportDialog(&parent, nullptr));
    {
        NoResources none;
        EXPECT_TRUE(RunGifExportDialog(&parent, &store)) << "no module: true at once";
    }
    EXPECT_EQ(backend.shows, 0);
    EXPECT_TRUE(store.Stored().empty());
    EXPECT_STREQ(store.ReadValue("GIF-EXPORT-INTERLACED", "(absent)").CStr(), "(absent)");
}

// Only exact values pick their button: BASE/16 1, BASE/4 2, BASE 3, 4BASE 4, 16BASE 5; absent,
// empty, lower case and a trailing space all fall to 3.
TEST(PcdDialog, RadioChoiceOkCommitsCancelDoesNot) {
    struct Case {
        const char* stored;
        int selected;
    } cases[] = {{"BASE/16", 1}, {"BASE/4", 2},  {"BASE", 3},  {nullptr, 3}, {"", 3},
                 {"base/4", 3},  {"BASE/4 ", 3}, {"4BASE", 4}, {"16BASE", 5}};
    Window parent;
    for (const Case& c : cases) {
        std::string path = TempDir() + "/options.conf";
        if (c.stored) std::ofstream(path) << "PCD-IMPORT-RESOLUTION=" << c.stored << "\n";
        OptionStore store(path);
        ScriptedBackend backend;
        backend.script = {{"cancel", 1}};
        {
            BackendScope scope(&backend);
            EXPECT_FALSE(RunPcdImportDialog(&parent, &store));
        }
        for (int r = 1; r <= 5; ++r)
            EXPECT_EQ(backend.Shown("radio" + std::to_string(r)), r == c.selected)
                << (c.stored ? c.stored : "(absent)");
        // Cancel neither writes nor commits.
        EXPECT_EQ(FileText(path), c.stored ? std::string("PCD-IMPORT-RESOLUTION=") + c.stored + "\n" : "");
        ScriptedBackend ok;
        ok.script = {{"ok", 1}};
        {
            BackendScope scope(&ok);
            EXPECT_TRUE(RunPcdImportDialog(&parent, &store));
        }
        // Indexed by the selected radio button, so entry 0 is never used; e.g. selected 3 expects
        // "PCD-IMPORT-RESOLUTION=BASE\n".
        const char* values[] = {"", "BASE/16", "BASE/4", "BASE", "4BASE", "16BASE"};
        EXPECT_NE(FileText(path).find(std::string("PCD-IMPORT-RESOLUTION=") + values[c.selected] + "\n"),
                  std::string::npos)
            << "OK writes the selected value and commits";
    }
    // Choosing another button.
    std::string path = TempDir() + "/options.conf";
    OptionStore store(path);
    ScriptedBackend backend;
    backend.script = {{"radio", 2}, {"ok", 1}};
    BackendScope scope(&backend);
    EXPECT_TRUE(RunPcdImportDialog(&parent, &store));
    EXPECT_NE(FileText(path).find("PCD-IMPORT-RESOLUTION=BASE/4\n"), std::string::npos);
    // Push buttons come first, then nine radio buttons, then three groups.
    EXPECT_EQ(backend.order,
              (std::vector<std::string>{"ok1", "cancel1", "help1", "radio1", "radio2", "radio3", "radio4", "radio5",
                                        "radio6", "radio7", "radio8", "radio9", "group1", "group2", "group3"}));
    // OK with the depth and highlights untouched stores neither.
    EXPECT_EQ(FileText(path).find("PCD-IMPORT-DEPTH"), std::string::npos) << FileText(path);
    EXPECT_EQ(FileText(path).find("PCD-IMPORT-HIGHLIGHTS"), std::string::npos) << FileText(path);
}

// Each group of radio buttons is a choice of its own: 16 bits and the
// roll-off chosen, the resolution stays; shown again, all three are
// selected as stored.
TEST(PcdDialog, DepthAndHighlightsAreChoicesOfTheirOwn) {
    Window parent;
    std::string path = TempDir() + "/options.conf";
    std::ofstream(path) << "PCD-IMPORT-RESOLUTION=4BASE\n";
    OptionStore store(path);
    {
        ScriptedBackend backend;
        // Radio buttons 7 and 9 sit outside the resolution choice, so 4BASE (button 4) stays
        // selected and all three keys are written.
        backend.script = {{"radio", 7}, {"radio", 9}, {"ok", 1}};
        BackendScope scope(&backend);
        EXPECT_TRUE(RunPcdImportDialog(&parent, &store));
    }
    const std::string text = FileText(path);
    EXPECT_NE(text.find("PCD-IMPORT-RESOLUTION=4BASE\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PCD-IMPORT-DEPTH=16\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PCD-IMPORT-HIGHLIGHTS=rolloff\n"), std::string::npos) << text;
    ScriptedBackend again;
    again.script = {{"cancel", 1}};
    BackendScope scope(&again);
    // Shown again, the stored values select buttons 4, 7 and 9 and no others.
    EXPECT_FALSE(RunPcdImportDialog(&parent, &store));
    for (int r = 1; r <= 9; ++r)
        EXPECT_EQ(again.Shown("radio" + std::to_string(r)), r == 4 || r == 7 || r == 9) << "radio " << r;
}

// Unlike the GIF dialog, a missing module makes this dialog return false and record
// MissingResource; it is never shown and the options file is never created.
TEST(PcdDialog, NullArgumentsAndMissingModule) {
    Window parent;
    std::string path = TempDir() + "/options.conf";
    OptionStore store(path);
    ScriptedBackend backend;
    backend.script = {{"ok", 1}};
    BackendScope scope(&backend);
    EXPECT_FALSE(RunPcdImportDialog(nullptr, &store));
    EXPECT_FALSE(RunPcdImportDialog(&parent, nullptr));
    NoResources none;
    // Built and run without its module: the dialog cannot be shown.
    EXPECT_FALSE(RunPcdImportDialog(&parent, &store));
    EXPECT_EQ(ModalDialog::LastRunFailure(), DialogFailure::MissingResource);
    EXPECT_EQ(backend.shows, 0);
    EXPECT_FALSE(FileExists(path));
}
