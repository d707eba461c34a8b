// Where a picture goes: the writer row that --to or the output's extension
// names, or why none does.
#include "filterhost/error.h"
#include "filterhost/pipeline.h"
#include "filterhost/plugins.h"

namespace fh {

std::string OutputTarget::Name() const { return std::string(entry->format); }

std::string ExtensionOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return path.substr(dot + 1);
    return {};
}

OutputTarget ChooseOutput(const Request& o, const std::string& path) {
    std::string name = o.to.empty() ? ExtensionOf(path) : o.to;
    if (const FormatEntry* f = OutputFor(name)) return OutputTarget{f};
    if (!o.to.empty())
        throw Error(Fault::Usage, "unknown output format \"" + o.to + "\" (" + WritableNames() + ")" + RefusedNote());
    // A name that has an extension: perhaps the plug-in for it is missing.
    if (!name.empty())
        throw Error(Fault::Usage, "no format filterhost writes has the extension \"" + name + "\" (" + WritableNames() +
                                      "; plug-ins are looked for in " + ModuleDirectory(o.modules) + ")" +
                                      RefusedNote() + "; use --to FORMAT");
    throw Error(Fault::Usage, "cannot tell the output format from \"" + path + "\"; use --to FORMAT");
}

}  // namespace fh
