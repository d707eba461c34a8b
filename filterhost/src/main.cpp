// filterhost: converts pictures through the filter plug-ins and the host's
// own readers and writers. Every failure becomes one line on standard error,
// "filterhost: FILE: what is wrong", and an exit status: 1 for errors, 2 for
// usage, 130 for a cancel.
//
// Where things are: here, cli.cpp (arguments, help, which command takes
// which option) and the sub-commands (commands.cpp, batch.cpp, info.cpp,
// settings.cpp, thumbnail.cpp); in the conversion library (libfilterhost/),
// pipeline.cpp (import and export over the format table, failure reasons),
// output.cpp (reading input, atomic output), interrupt.cpp (Ctrl-C,
// progress) and the format table in registry.cpp (the host's own rows in
// hostformats.cpp); each format's code in formats/.

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "filterhost/error.h"
#include "filterhost/interrupt.h"
#include "filterhost/output.h"
#include "filterhost/plugins.h"
#include "filterhost/registry.h"

int main(int argc, char** argv) {
    using namespace fh;
    std::vector<std::string> args(argv + 1, argv + argc);
    // What is process-wide is set or read here, before any worker thread.
    InstallInterruptHandler();
    ProcessUmask();
    try {
        if (args.empty()) throw Error(Fault::Usage, "no command given");
        const std::string& command = args[0];
        if (command == "--help" || command == "-h") {
            PrintHelp();
            return 0;
        }
        if (command == "--version") {
            std::printf("filterhost %s\n", Version());
            return 0;
        }
        // Every module describes itself; the table is built once, before
        // any worker thread, and the options are checked against it.
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        LoadFormats(ModuleDirectory(ModulesArgument(rest)));
        Options o = ParseOptions(rest);
        // --help and --version work after any command; "help CMD" too.
        if (o.help || command == "help") {
            PrintHelp();
            return 0;
        }
        if (o.version) {
            std::printf("filterhost %s\n", Version());
            return 0;
        }
        CheckOptionsFor(command, o);
        if (command == "convert") return Convert(o);
        if (command == "animate") return Animate(o);
        if (command == "formats") return ListFormats(o);
        if (command == "info") return Info(o);
        if (command == "thumbnail") return Thumbnail(o);
        if (command == "config") return Config(o);
        if (command == "options") return OptionsDialog(o);
        if (command == "completion") {
            if (o.positional.size() != 1 || o.positional[0] != "bash")
                throw Error(Fault::Usage, "completion takes one shell: bash");
            PrintBashCompletion();
            return 0;
        }
        throw Error(Fault::Usage, "unknown command \"" + command + "\"");
    } catch (const Error& e) {
        if (e.fault() == Fault::Usage) std::fprintf(stderr, "filterhost: %s\nTry 'filterhost --help'.\n", e.what());
        else if (e.file().empty()) std::fprintf(stderr, "filterhost: %s\n", e.what());
        else std::fprintf(stderr, "filterhost: %s: %s\n", ShownName(e.file()).c_str(), e.what());
        return e.ExitStatus();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "filterhost: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "filterhost: %s\n", e.what());
        return 1;
    }
}
