/*
 * Locates and loads the filter plug-in shared libraries. ModuleDirectory chooses the folder: the
 * command-line value, then FILTERHOST_MODULES, then lib/filterhost under the parent of the
 * executable's folder; PluginModule::Load opens NAME.so there, and the destructor unloads it.
 */
#include "filterhost/plugins.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace fh {

PluginModule::~PluginModule() {
    if (handle_) dlclose(handle_);
}

std::unique_ptr<PluginModule> PluginModule::Load(const std::string& dir, const std::string& name) {
    // Only the fixed module names reach here, never a path from the user.
    std::string path = dir + "/" + name + ".so";
    // Checked first so that a missing plug-in is told apart from one that fails to load.
    if (::access(path.c_str(), R_OK) != 0)
        throw std::runtime_error("the plug-in " + name + " is not installed (looked for " + path + ")");
    // Clears any earlier message, so the one read below belongs to this dlopen.
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        throw std::runtime_error("cannot load the plug-in " + name + ": " + (e ? e : "unknown reason"));
    }
    return std::unique_ptr<PluginModule>(new PluginModule(h, path));
}

void* PluginModule::Symbol(const char* name) const { return dlsym(handle_, name); }

std::string ModuleDirectory(const std::string& fromCommandLine) {
    if (!fromCommandLine.empty()) return fromCommandLine;
    if (const char* env = std::getenv("FILTERHOST_MODULES"); env && *env) return env;
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "lib/filterhost";
    std::string path(exe, std::size_t(n));
    // For /usr/bin/filterhost, bin is /usr/bin and prefix is /usr.
    std::string bin = path.substr(0, path.find_last_of('/'));
    std::string prefix = bin.substr(0, bin.find_last_of('/'));
    return prefix + "/lib/filterhost";
}

const std::vector<std::string>& KnownModules() {
    static const std::vector<std::string> names = {"gifout", "pcxin", "pcdin"};
    return names;
}

}  // namespace fh
