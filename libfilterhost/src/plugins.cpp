#include "filterhost/plugins.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "filterhost/error.h"

namespace fh {
PluginModule::~PluginModule() {
    if (handle_) dlclose(handle_);
}

std::unique_ptr<PluginModule> PluginModule::Load(const std::string& dir, std::string_view name) {
    // Only names found in the module folder (or a test's own module) reach
    // here, never a path from the user.
    std::string module(name);
    std::string path = dir + "/" + module + ".so";
    if (::access(path.c_str(), R_OK) != 0)
        throw Error(Fault::Plugin, "the plug-in " + module + " is not installed (looked for " + path + ")");
    const std::string who = "the plug-in " + module + " (" + path + ")";
    // Lazy binding: a module of another version may need symbols this host
    // does not have, and must be refused for its version, not fail on those.
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        throw Error(Fault::Plugin, "cannot load the plug-in " + module + ": " + (e ? e : "unknown reason"));
    }
    std::unique_ptr<PluginModule> loaded(new PluginModule(h, path));
    const auto* version = loaded->Entry(kInterfaceVersion);
    if (!version) throw Error(Fault::Plugin, who + " states no interface version; it was not built for filterhost");
    if (*version != FILTER_INTERFACE_VERSION)
        throw Error(Fault::Plugin, who + " was built for interface version " + std::to_string(*version) +
                                       ", but this filterhost uses version " +
                                       std::to_string(FILTER_INTERFACE_VERSION) + "; rebuild the plug-in");
    FilterDescribeFn describe = loaded->Entry(kDescribe);
    const FilterDescriptor* d = describe ? describe() : nullptr;
    if (!d) throw Error(Fault::Plugin, who + " does not describe itself (no " + std::string(kDescribe.name) + ")");
    if (d->version != FILTER_DESCRIPTOR_VERSION)
        throw Error(Fault::Plugin, who + " has descriptor version " + std::to_string(d->version) +
                                       ", but this filterhost reads version " +
                                       std::to_string(FILTER_DESCRIPTOR_VERSION) + "; rebuild the plug-in");
    // Now everything else is bound, so that a missing symbol is said here
    // and not as a crash in the middle of a conversion.
    dlerror();
    void* now = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
    if (!now) {
        const char* e = dlerror();
        throw Error(Fault::Plugin, "cannot load the plug-in " + module + ": " + (e ? e : "unknown reason"));
    }
    dlclose(now);  // the first handle keeps it loaded
    loaded->descriptor_ = d;
    return loaded;
}

void* PluginModule::Symbol(const char* name) const { return dlsym(handle_, name); }

std::string ModuleDirectory(const std::string& fromCommandLine) {
    if (!fromCommandLine.empty()) return fromCommandLine;
    if (const char* env = std::getenv("FILTERHOST_MODULES"); env && *env) return env;
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "lib/filterhost";
    std::string path(exe, std::size_t(n));
    std::string bin = path.substr(0, path.find_last_of('/'));
    std::string prefix = bin.substr(0, bin.find_last_of('/'));
    return prefix + "/lib/filterhost";
}

}  // namespace fh
