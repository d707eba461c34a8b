// How anything on the host side fails: one type, `Error`, whose `Fault`
// says what kind of failure it is. Callers decide on the fault, never on
// the wording; the wording is for the person reading the message. A codec
// throws without a file name; the library adds the file as the error
// passes the call that opened it. The command makes each one line on
// standard error, "filterhost: FILE: what is wrong", with the exit status
// the fault gives (2 for usage, 130 for a cancel, 1 otherwise).
#pragma once

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/graphic.h"

namespace fh {

enum class Fault {
    Usage,       // the command line asks what cannot be done
    Input,       // an input that is damaged, unreadable or not a picture
    EndedEarly,  // an input that ends before its picture does
    Limit,       // a picture beyond a limit (pixels, memory)
    Output,      // an output that cannot be written
    Plugin,      // a plug-in that cannot be loaded or lacks an entry point
    System,      // what the system lacks: a terminal, a folder, resources
    Cancelled,   // Ctrl-C or a dialog's cancel
};

class Error : public std::runtime_error {
public:
    Error(Fault fault, const std::string& what) : std::runtime_error(what), fault_(fault) {}
    Error(Fault fault, std::string file, const std::string& what)
        : std::runtime_error(what), fault_(fault), file_(std::move(file)) {}

    // The input ended (or broke off) before the picture did; `partial`
    // holds what was decoded, the rest left zero (or transparent), for
    // --partial.
    static Error EndedEarly(Graphic partial, const std::string& why = "the input ended early") {
        Error e(Fault::EndedEarly, why);
        e.partial_ = std::make_shared<const Graphic>(std::move(partial));
        return e;
    }
    static Error Cancelled(std::string file = {}) { return Error(Fault::Cancelled, std::move(file), "cancelled"); }

    Fault fault() const { return fault_; }
    // Empty: not about one file.
    const std::string& file() const { return file_; }
    // What was decoded before the input ended, or null.
    const Graphic* partial() const { return partial_.get(); }
    // The same failure said of `file`, unless it already names one.
    Error Of(const std::string& file) const {
        Error e = *this;
        if (e.file_.empty()) e.file_ = file;
        return e;
    }
    int ExitStatus() const { return fault_ == Fault::Usage ? 2 : fault_ == Fault::Cancelled ? 130 : 1; }

private:
    Fault fault_;
    std::string file_;
    std::shared_ptr<const Graphic> partial_;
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
