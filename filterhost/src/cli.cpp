#include "filterhost/cli.h"

#include <cstdio>

#include "filterhost/failure.h"
#include "filterhost/registry.h"

namespace fh {
namespace {

uint64_t ParseNumber(const std::string& flag, const std::string& text, uint64_t max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
        throw Usage{flag + " needs a whole number, not \"" + text + "\""};
    uint64_t v = std::stoull(text);
    if (v > max) throw Usage{flag + " must be at most " + std::to_string(max)};
    return v;
}

uint8_t ParseDisposal(const std::string& d) {
    if (d == "none") return 0;
    if (d == "background") return 1;
    if (d == "previous") return 3;
    throw Usage{"--disposal takes none, background or previous, not \"" + d + "\""};
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
    Options o;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        // After "--" every argument is a file name, even one that starts
        // with a dash.
        if (optionsEnded) {
            o.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        bool hasInline = false;
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            hasInline = true;
        }
        auto next = [&]() -> std::string {
            if (hasInline) return value;
            if (i + 1 >= args.size()) throw Usage{a + " needs a value"};
            return args[++i];
        };
        if (a == "--quiet" || a == "-q") {
            o.quiet = true;
        } else if (a == "--partial") {
            o.partial = true;
        } else if (a == "--set") {
            std::string kv = next();
            std::size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) throw Usage{"--set needs KEY=VALUE, not \"" + kv + "\""};
            std::string key = kv.substr(0, eq), val = kv.substr(eq + 1);
            if (std::string why = CheckOption(key, val); !why.empty()) throw Usage{"--set: " + why};
            o.sets.emplace_back(key, val);
        } else if (a == "--options") {
            o.optionsFile = next();
        } else if (a == "--modules") {
            o.modules = next();
        } else if (a == "--to") {
            o.to = next();
        } else if (a == "--max-pixels") {
            o.maxPixels = ParseNumber(a, next(), UINT64_MAX / 2);
        } else if (a == "--dpi") {
            o.dpi = uint32_t(ParseNumber(a, next(), 1000000));
            if (*o.dpi == 0) throw Usage{"--dpi must be above 0"};
        } else if (a == "--delay") {
            o.delay = uint32_t(ParseNumber(a, next(), 65535));
        } else if (a == "--loop") {
            o.loop = uint32_t(ParseNumber(a, next(), 65535));
        } else if (a == "--disposal") {
            o.disposal = ParseDisposal(next());
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            throw Usage{"unknown option " + a};
        } else {
            o.positional.push_back(args[i]);
        }
    }
    return o;
}

const char* Version() { return FILTERHOST_VERSION; }

void PrintHelp() {
    std::string dialogs;
    for (const Plugin& p : Plugins())
        if (p.HasDialog()) dialogs += (dialogs.empty() ? "" : "|") + std::string(p.name);
    std::printf(
        "usage: filterhost COMMAND [ARGS] [OPTIONS]\n"
        "\n"
        "Commands:\n"
        "  convert INPUT OUTPUT        convert a picture; '-' is standard input or output\n"
        "  animate OUT.gif FRAME...    make an animated GIF from pictures\n"
        "  formats                     list the formats and the plug-ins found\n"
        "  options %-19s edit a plug-in's options in a dialog (needs a terminal)\n"
        "  config list | get KEY | set KEY VALUE | unset KEY\n"
        "                              read or change the stored options\n"
        "\n"
        "Options:\n"
        "  --set KEY=VALUE    override an option for this run (not stored)\n"
        "  --options FILE     option file (default $XDG_CONFIG_HOME/filterhost/options.conf)\n"
        "  --to FORMAT        output format: gif, png, jpeg, ppm, pgm, pnm, pam\n"
        "  --dpi N            give the picture a physical size of N pixels per inch\n"
        "  --max-pixels N     refuse pictures larger than N pixels (default 268435456)\n"
        "  --modules DIR      where the plug-ins are (default: lib/filterhost of the installation)\n"
        "  --partial          write a Photo CD picture that could be read only in part\n"
        "  --quiet            no progress bar\n"
        "  --delay CS         animate: delay per frame in hundredths of a second (default 10)\n"
        "  --loop N           animate: plays, 0 for endless (default 0)\n"
        "  --disposal MODE    animate: none, background or previous\n"
        "  --help, --version\n"
        "\n"
        "Options read by the plug-ins:\n",
        dialogs.c_str());
    for (const OptionKey* k : OptionKeys()) {
        std::string values;
        for (std::string_view v : k->values) values += (values.empty() ? "" : ", ") + std::string(v);
        std::printf("  %-24s %s (default %s): %s\n", std::string(k->key).c_str(), values.c_str(),
                    std::string(k->defaultValue).c_str(), std::string(k->meaning).c_str());
    }
}

}  // namespace fh
