// Loading filter modules by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fh {

class PluginModule {
public:
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // Loads DIR/NAME.so; throws std::runtime_error with the loader's reason.
    static std::unique_ptr<PluginModule> Load(const std::string& dir, const std::string& name);
    // The entry point, or null when the module lacks it.
    void* Symbol(const char* name) const;
    const std::string& Path() const { return path_; }

private:
    PluginModule(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void* handle_;
    std::string path_;
};

// --modules DIR, else $FILTERHOST_MODULES, else lib/filterhost beside the
// executable's bin folder (the same in the build tree and an installation).
std::string ModuleDirectory(const std::string& fromCommandLine);

// The modules the host knows, in a fixed order.
const std::vector<std::string>& KnownModules();

}  // namespace fh
