// Loading filter modules. A module is opened with lazy binding; its
// interface version and descriptor are read and checked before anything of
// it is called or bound (host/export.h); its entry points are looked up by
// the names and types the registry declares.
#pragma once

#include <memory>
#include <string>

#include "filterhost/registry.h"

namespace fh {

class PluginModule {
public:
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // Loads DIR/NAME.so; throws an Error (Fault::Plugin) with the reason: not
    // installed, the loader's own message, an interface or descriptor
    // version that differs from the host's (both numbers named), or no
    // descriptor.
    static std::unique_ptr<PluginModule> Load(const std::string& dir, std::string_view name);

    // The entry point, or null when the module lacks it.
    template <typename Fn>
    Fn Entry(EntryPoint<Fn> entry) const {
        return reinterpret_cast<Fn>(Symbol(std::string(entry.name).c_str()));
    }
    const std::string& Path() const { return path_; }
    const FilterDescriptor* Descriptor() const { return descriptor_; }

private:
    PluginModule(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void* Symbol(const char* name) const;

    void* handle_;
    std::string path_;
    const FilterDescriptor* descriptor_ = nullptr;
};

// --modules DIR, else $FILTERHOST_MODULES, else lib/filterhost beside the
// executable's bin folder (the same in the build tree and an installation).
std::string ModuleDirectory(const std::string& fromCommandLine);

}  // namespace fh
