/*
 * Loads a filter's localised resources (strings and dialog layouts) from JSON files and picks the
 * interface language from the environment. Open takes the folder from SearchPath, tries the
 * requested language's file and then the English one, and parses the strings and dialogs into maps
 * keyed by id. String, Dialog and ResourceString look entries up by id and give null or an empty
 * string when one is missing. Release frees what Open returned.
 */
#include "host/resource.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {
// Language from the locale: "de_DE.UTF-8" gives German; "C", "POSIX" and
// anything unknown give English.
uint16_t CodeFromLocale(const std::string& locale) {
    // rfind at position 0 is a prefix test: "de_AT.UTF-8" and "de" match, "en_US" does not.
    if (locale.rfind("de", 0) == 0) return LanguageCode::German;
    return LanguageCode::English;
}

const char* LanguageSuffix(uint16_t code) { return code == LanguageCode::German ? "de" : "en"; }

std::string LibraryFolder() {
    Dl_info info{};
    // dladdr on a function of this library gives the path of the shared object that holds it, so
    // the folder is the library's own rather than the executable's.
    if (dladdr(reinterpret_cast<void*>(&UiLanguage), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        std::size_t slash = path.find_last_of('/');
        if (slash != std::string::npos) return path.substr(0, slash);
    }
    return ".";
}

std::string Text(const nlohmann::json& object, const char* key) {
    return object.contains(key) ? object.at(key).get<std::string>() : std::string();
}

// Module names are fixed texts of the filters; anything that could climb
// out of the resource folder is refused.
bool SafeName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}
}  // namespace

uint16_t UiLanguage() {
    // The first variable that is set and non-empty decides; an empty LC_ALL falls through to
    // LC_MESSAGES.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) return CodeFromLocale(v);
    }
    return LanguageCode::English;
}

const ControlResource* DialogResource::Find(const std::string& kind, uint16_t controlId) const {
    for (const ControlResource& c : controls)
        if (c.kind == kind && c.id == controlId) return &c;
    return nullptr;
}

std::vector<std::string> ResourceModule::SearchPath() {
    // $FILTERHOST_RESOURCES replaces the default: the libraries live in
    // PREFIX/lib/filterhost once installed (the build tree's lib before),
    // their resources in PREFIX/share/filterhost/resources.
    if (const char* env = std::getenv("FILTERHOST_RESOURCES"); env && *env) return {env};
    const std::string lib = LibraryFolder();
    // 11 is the length of "/filterhost": "/usr/lib/filterhost" gives
    // "/usr/lib/filterhost/../../share/filterhost/resources", and "build/lib" gives
    // "build/lib/../share/filterhost/resources".
    const bool installed = lib.size() >= 11 && lib.compare(lib.size() - 11, 11, "/filterhost") == 0;
    return {lib + (installed ? "/../.." : "/..") + "/share/filterhost/resources"};
}

ResourceModule* ResourceModule::Open(const HostString& name, uint16_t language) {
    // The name is checked before it becomes part of any path.
    if (!SafeName(name.Str())) return nullptr;
    for (const std::string& dir : SearchPath()) {
        for (const char* lang : {LanguageSuffix(language), "en"}) {
            std::ifstream in(dir + "/" + name.Str() + "." + lang + ".json");
            if (!in) continue;
            // With exceptions off, malformed JSON yields a discarded value. The first file that
            // opens ends the search, so a broken file is not replaced by the English one or
            // another folder.
            nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
            if (doc.is_discarded() || !doc.is_object()) return nullptr;
            auto* module = new ResourceModule;
            module->name_ = name.Str();
            // at, get and stoul throw on a missing "strings", a wrong type or a non-numeric key;
            // any such throw frees the half-built module.
            try {
                const nlohmann::json& strings = doc.at("strings");
                for (auto it = strings.begin(); it != strings.end(); ++it)
                    module->strings_[uint16_t(std::stoul(it.key()))] = it.value().get<std::string>();
                auto dialogs = doc.find("dialogs");
                if (dialogs != doc.end()) {
                    for (auto it = dialogs->begin(); it != dialogs->end(); ++it) {
                        const nlohmann::json& value = it.value();
                        DialogResource d;
                        d.id = uint16_t(std::stoul(it.key()));
                        d.title = Text(value, "title");
                        d.help = Text(value, "help");
                        // Every dialog must list "controls"; a control's "group" is optional and
                        // defaults to 0.
                        for (const nlohmann::json& c : value.at("controls")) {
                            ControlResource cr;
                            cr.kind = Text(c, "kind");
                            cr.text = Text(c, "text");
                            cr.id = c.at("id").get<uint16_t>();
                            cr.group = c.contains("group") ? c.at("group").get<uint16_t>() : uint16_t(0);
                            d.controls.push_back(cr);
                        }
                        // Keys that parse to the same id, such as "7" and "07", leave only the
                        // later dialog.
                        module->dialogs_[d.id] = std::move(d);
                    }
                }
            } catch (const std::exception&) {
                delete module;
                return nullptr;
            }
            // The caller owns the module and frees it with Release.
            return module;
        }
    }
    return nullptr;
}

void ResourceModule::Release(ResourceModule* module) { delete module; }

const std::string* ResourceModule::String(uint16_t stringId) const {
    auto it = strings_.find(stringId);
    // The pointer stays valid for as long as the module lives.
    return it == strings_.end() ? nullptr : &it->second;
}

const DialogResource* ResourceModule::Dialog(uint16_t dialogId) const {
    auto it = dialogs_.find(dialogId);
    return it == dialogs_.end() ? nullptr : &it->second;
}

HostString ResourceString(uint16_t stringId, const ResourceModule* module) {
    if (!module) return HostString();
    const std::string* s = module->String(stringId);
    // A null module and an unknown id both give an empty HostString.
    return s ? HostString(*s) : HostString();
}
