// The two ways a command ends early. Both become one line on standard error
// in main: "filterhost: FILE: what is wrong" (exit 1, or 130 for a cancel)
// or a usage mistake (exit 2).
#pragma once

#include <string>

namespace fh {

struct Failure {
    std::string file;  // empty: not about one file
    std::string what;
    int status = 1;
};

struct Usage {
    std::string what;
};

}  // namespace fh
