// The command line: what each argument means, and the help text.
#pragma once

#include <string>
#include <vector>

#include "filterhost/request.h"

namespace fh {

// Refuses (Usage) an option that `command` does not take, naming both and
// the commands that do take it; the table is the one --help, the manual
// and the completion are made from.
void CheckOptionsFor(const std::string& command, const Options& options);
// The options `command` takes, by their long names.
std::vector<std::string> OptionsOf(const std::string& command);

// Throws Usage for an unknown option, a missing or malformed value, or an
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
