// Resource modules: the dialog layouts and texts a filter's dialog is built
// from, opened by module name and user-interface language.
//
// A module is a data file of the host, NAME.LANG.json, found in
// $FILTERHOST_RESOURCES when it is set, else in share/filterhost/resources
// beside the host's libraries (build tree and installation alike). A language without
// its own file falls back to English.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/hoststring.h"

// Language codes as 16-bit numbers (primary language and region).
namespace LanguageCode {
inline constexpr uint16_t English = 0x0409;
inline constexpr uint16_t German = 0x0407;
}  // namespace LanguageCode

// From LC_ALL, LC_MESSAGES or LANG (the first that is set); English when
// none names a language the host has texts for.
uint16_t UiLanguage();

struct ControlResource {
    std::string kind;  // "checkbox", "radio", "group", "ok", "cancel", "help"
    uint16_t id = 0;
    std::string text;
    uint16_t group = 0;  // id of the group box the control sits in; 0: none
};

struct DialogResource {
    uint16_t id = 0;
    std::string title;
    std::string help;
    std::vector<ControlResource> controls;
    const ControlResource* Find(const std::string& kind, uint16_t id) const;
};

class ResourceModule {
public:
    // Null when the module has no file for English or the language, or the
    // file cannot be parsed.
    static ResourceModule* Open(const HostString& name, uint16_t language);
    // Releasing a module frees it.
    static void Release(ResourceModule* module);

    const std::string& Name() const { return name_; }
    const std::string* String(uint16_t id) const;
    const DialogResource* Dialog(uint16_t id) const;

    // Where modules are looked for, in order.
    static std::vector<std::string> SearchPath();

private:
    ResourceModule() = default;
    std::string name_;
    std::map<uint16_t, std::string> strings_;
    std::map<uint16_t, DialogResource> dialogs_;
};

// Text of string resource `id` in `module`; empty when either is absent.
HostString ResourceString(uint16_t id, const ResourceModule* module);
