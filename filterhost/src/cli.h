// The command line: what each argument means, and the help text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filterhost/request.h"

namespace fh {

// The command line: the library's request, and what the command itself
// does with the names it is given.
struct Options : Request {
    std::vector<std::string> positional;
    // A still from an animated input: this frame as shown (from 0).
    std::optional<uint32_t> frame;
    // Batches: convert INPUT... --output-dir DIR
    std::string outputDir;
    std::string filesFrom;  // a list of inputs, one a line; "-": standard input
    bool nulSeparated = false;
    unsigned jobs = 0;  // 0: one per core
    bool jsonReport = false;
    bool json = false;             // info --json
    std::optional<uint32_t> size;  // thumbnail: the longer side
    bool help = false;             // --help (or -h) after the command
    bool version = false;          // --version after the command
    // The options given, by their long names, in order (for the check of
    // which command takes which).
    std::vector<std::string> given;
};

// Refuses (Fault::Usage) an option that `command` does not take, naming both and
// the commands that do take it; the table is the one --help, the manual
// and the completion are made from.
void CheckOptionsFor(const std::string& command, const Options& options);
// The options `command` takes, by their long names.
std::vector<std::string> OptionsOf(const std::string& command);

// Throws Error(Fault::Usage) for an unknown option, a missing or malformed value, or an
// option key or value the registry does not accept.
Options ParseOptions(const std::vector<std::string>& args);
// The --modules value among the arguments, or empty: the format table is
// built from that folder before the options (and their --set keys) are read.
std::string ModulesArgument(const std::vector<std::string>& args);

void PrintHelp();
// Each option key and its values, one key a line: "KEY VALUE...".
void PrintKeys();
void PrintBashCompletion();
const char* Version();

}  // namespace fh
