// The commands that show or change what the format table and the option
// file hold: formats, config and options (the dialogs in the terminal).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "filterhost/error.h"
#include "filterhost/pipeline.h"
#include "filterhost/plugins.h"
#include "filterhost/registry.h"
#include "host/dialog.h"
#include "host/resource.h"
#include "terminaldialog.h"

namespace fh {
namespace {

std::string Printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        // Control bytes from a damaged file or a hostile argument are shown,
        // not sent to the terminal.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// The key's default, so that CheckOption judges only the key.
std::string_view DefaultValue(const std::string& key) {
    const OptionKey* k = FindOptionKey(key);
    return k ? k->defaultValue : std::string_view();
}

// A row's capabilities in a few words, for `formats`.
std::string Holds(const FormatEntry& f) {
    std::string words;
    auto add = [&](uint32_t capability, const std::string& word) {
        if (f.Can(capability)) words += (words.empty() ? "" : ", ") + word;
    };
    add(FILTER_CAN_FRAMES, "frames");
    add(FILTER_CAN_PALETTE, "palette of " + std::to_string(f.descriptor->largestPalette));
    add(FILTER_CAN_TRUE_COLOUR, "RGB");
    add(FILTER_CAN_INDEX_TRANSPARENCY, "transparent index");
    add(FILTER_CAN_MASK, "mask");
    add(FILTER_CAN_ALPHA, "alpha");
    add(FILTER_CAN_SIXTEEN_BITS, "16 bits a sample");
    add(FILTER_CAN_PHYSICAL_SIZE, "physical size");
    return words;
}

// One line a row: the format, its MIME type (input) or extensions
// (output), who reads or writes it, what it holds, and its options.
void PrintRows(Role role) {
    for (const FormatEntry& f : Formats()) {
        if (f.role != role) continue;
        std::string second = f.descriptor->mime ? f.descriptor->mime : "";
        if (role == Role::Export) {
            second.clear();
            for (std::string_view e : f.extensions) second += (second.empty() ? "." : " .") + std::string(e);
        }
        std::string keys;
        for (const OptionKey& k : f.options) keys += (keys.empty() ? " (--set " : ", ") + std::string(k.key);
        if (!keys.empty()) keys += ")";
        const std::string by = f.IsPlugin() ? "the " + f.module + " plug-in" : "filterhost";
        std::printf("  %-9s %-24s %s: %s%s\n", std::string(f.format).c_str(), second.c_str(), by.c_str(),
                    Holds(f).c_str(), keys.c_str());
    }
}

}  // namespace

int ListFormats(const Options& o) {
    if (!o.positional.empty()) throw Error(Fault::Usage, "formats takes no arguments, not \"" + o.positional[0] + "\"");
    std::printf("Input formats (detected from the content):\n");
    PrintRows(Role::Import);
    std::printf("Output formats (from the extension or --to):\n");
    PrintRows(Role::Export);
    std::printf("Plug-ins in %s:\n", ModuleDirectory(o.modules).c_str());
    for (const FormatEntry& f : Formats()) {
        if (!f.IsPlugin()) continue;
        auto entry = [&](auto e) { return " " + std::string(e.name) + (f.loaded->Entry(e) ? "" : " (missing)"); };
        std::string found = f.role == Role::Import ? entry(kGraphicImport) : entry(kGraphicExport);
        if (f.HasDialog()) found += entry(f.Dialog());
        std::printf("  %-7s%s\n", f.module.c_str(), found.c_str());
    }
    for (const std::string& refused : RefusedModules()) std::printf("  not available: %s\n", refused.c_str());
    // A folder that is not there is said: an empty list would look like a
    // folder without plug-ins.
    const std::string dir = ModuleDirectory(o.modules);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        throw Error(Fault::System, dir,
                    std::string("the plug-in folder cannot be read (") + std::strerror(errno) + ")");
    if (!S_ISDIR(st.st_mode)) throw Error(Fault::System, dir, "the plug-in folder is not a folder");
    return 0;
}

int Config(const Options& o) {
    if (o.positional.empty()) throw Error(Fault::Usage, "config needs list, get KEY, set KEY VALUE, unset KEY or keys");
    const std::string& verb = o.positional[0];
    if (verb == "keys") {
        if (o.positional.size() != 1) throw Error(Fault::Usage, "config keys: wrong number of arguments");
        PrintKeys();
        return 0;
    }
    bool change = verb == "set" || verb == "unset";
    OptionStore store = MakeOptionStore(o, change ? OptionUse::Change : OptionUse::Show);
    auto need = [&](std::size_t n) {
        if (o.positional.size() != n) throw Error(Fault::Usage, "config " + verb + ": wrong number of arguments");
    };
    if (verb == "list") {
        need(1);
        // Every known key with the value a run would use, then whatever else
        // the file holds.
        for (const OptionKey* k : OptionKeys()) {
            std::string key(k->key);
            std::string why = StoredValueProblem(store, *k);
            auto stored = store.Stored().find(key);
            if (stored == store.Stored().end())
                std::printf("%s=%s (default)\n", key.c_str(), std::string(k->defaultValue).c_str());
            else if (!why.empty())
                std::printf("%s=%s (%s; the default %s is used)\n", key.c_str(), Printable(stored->second).c_str(),
                            Printable(why).c_str(), std::string(k->defaultValue).c_str());
            else std::printf("%s=%s\n", key.c_str(), Printable(stored->second).c_str());
        }
        for (auto& [k, v] : store.Stored())
            if (!FindOptionKey(k))
                std::printf("%s=%s (unknown key, ignored)\n", Printable(k).c_str(), Printable(v).c_str());
        return 0;
    }
    if (verb == "get") {
        need(2);
        const std::string& key = o.positional[1];
        if (!store.Stored().contains(key))
            if (std::string why = CheckOption(key, DefaultValue(key)); !why.empty()) throw Error(Fault::Usage, why);
        // A stored value a run would not use is said, as list says it, and
        // the value a run uses is shown.
        if (const OptionKey* k = FindOptionKey(key))
            if (std::string why = StoredValueProblem(store, *k); !why.empty()) {
                Warn(store.Path(), why + "; the default " + std::string(k->defaultValue) + " is used");
                std::printf("%s\n", std::string(k->defaultValue).c_str());
                return 0;
            }
        std::printf("%s\n", Printable(store.ReadValue(key.c_str()).Str()).c_str());
        return 0;
    }
    if (verb == "set" || verb == "unset") {
        need(verb == "set" ? 3 : 2);
        const std::string& key = o.positional[1];
        if (verb == "set") {
            if (std::string why = CheckOption(key, o.positional[2]); !why.empty()) throw Error(Fault::Usage, why);
            store.WriteValue(key.c_str(), HostString(CanonicalValue(*FindOptionKey(key), o.positional[2])));
        } else {
            // A key the file holds can always be removed, known or not.
            if (!store.Stored().contains(key))
                if (std::string why = CheckOption(key, DefaultValue(key)); !why.empty()) throw Error(Fault::Usage, why);
            store.Unset(key.c_str());
        }
        if (!store.Commit()) throw Error(Fault::Output, store.Path(), store.LastError());
        return 0;
    }
    throw Error(Fault::Usage, "unknown config command \"" + verb + "\"");
}

int OptionsDialog(const Options& o) {
    std::string names;
    for (const FormatEntry& f : Formats())
        if (f.HasDialog()) names += (names.empty() ? "" : " or ") + f.module;
    if (o.positional.size() != 1) throw Error(Fault::Usage, "options needs one plug-in name: " + names);
    const FormatEntry* plugin = FindModule(o.positional[0]);
    if (!plugin) throw Error(Fault::Usage, "there is no plug-in \"" + o.positional[0] + "\"; options takes " + names);
    if (!plugin->HasDialog()) {
        std::string keys;
        for (const OptionKey& k : plugin->options) keys += (keys.empty() ? "" : ", ") + std::string(k.key);
        if (keys.empty())
            throw Error(Fault::Usage,
                        "the plug-in " + plugin->module + " has no options (" + names + " have a dialog)");
        throw Error(Fault::Usage, "the plug-in " + plugin->module + " has no dialog; its options (" + keys +
                                      ") are set with 'filterhost config set KEY VALUE' or --set KEY=VALUE");
    }
    if (!::isatty(0) || !::isatty(1))
        throw Error(Fault::System, "", "the options dialog needs a terminal; use 'filterhost config' in scripts");
    OptionStore store = MakeOptionStore(o, OptionUse::Run);
    OptionsDialogFn dialogFn = plugin->loaded->Entry(plugin->Dialog());
    if (!dialogFn)
        throw Error(Fault::System, "",
                    "the plug-in " + plugin->module + " has no entry point " + std::string(plugin->Dialog().name));
    std::string resources(plugin->descriptor->dialogResources);
    std::string missing =
        "the dialog's resources (" + resources + ") are missing; looked in " + ResourceModule::SearchPath().back();
    if (ResourceModule* m = ResourceModule::Open(HostString(resources), UiLanguage())) {
        ResourceModule::Release(m);
    } else {
        // The file the module would be read from, if there is one: then it
        // is there but cannot be read as resources.
        const char* language = UiLanguage() == LanguageCode::German ? "de" : "en";
        for (const std::string& dir : ResourceModule::SearchPath())
            for (const char* lang : {language, "en"}) {
                const std::string file = dir + "/" + resources + "." + lang + ".json";
                if (::access(file.c_str(), F_OK) == 0)
                    throw Error(
                        Fault::System, file,
                        "the dialog's resources (" + resources + ") are damaged: the file cannot be read as resources");
            }
        throw Error(Fault::System, "", missing);
    }
    TerminalDialogBackend backend;
    ModalDialog::SetBackend(&backend);
    Window parent;
    bool ok = dialogFn(&parent, &store);
    ModalDialog::SetBackend(nullptr);
    if (!ok) {
        if (ModalDialog::LastRunFailure() == DialogFailure::MissingResource) throw Error(Fault::System, "", missing);
        // A cancel, like Ctrl-C anywhere else: 130.
        std::printf("%s\n", HostText("Cancelled; nothing was changed.").c_str());
        return 130;
    }
    // Some dialogs leave committing to the host; for one that commits
    // itself, this writes nothing more.
    if (!store.Commit()) throw Error(Fault::Output, store.Path(), store.LastError());
    std::printf("%s%s\n", HostText("Saved to ").c_str(), store.Path().c_str());
    return 0;
}

}  // namespace fh
