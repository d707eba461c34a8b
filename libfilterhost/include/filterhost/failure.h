// The two ways a command ends early. Both become one line on standard error
// in main: "filterhost: FILE: what is wrong" (exit 1, or 130 for a cancel)
// or a usage mistake (exit 2).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace fh {

struct Failure {
    std::string file;  // empty: not about one file
    std::string what;
    int status = 1;
};

struct Usage {
    std::string what;
};

// A file name as a message shows it: as it is, unless it holds control
// characters (a newline would split the one-line message, an escape would
// speak to the terminal); then in double quotes with those bytes, a quote
// and a backslash written as C escapes (\n, \t, \xNN, \", \\).
inline std::string ShownName(std::string_view name) {
    bool plain = true;
    for (char c : name) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
    if (plain) return std::string(name);
    std::string out = "\"";
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '"' || c == '\\') out += std::string("\\") + c;
        else if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else out += c;
    }
    return out + "\"";
}

}  // namespace fh
