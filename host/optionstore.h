// The host's settings: string values by key.
//
// Backed by a text file of KEY=VALUE lines ('#' starts a comment line).
// Prepare re-reads the file; Commit writes the changed keys back atomically
// under a lock (the file is re-read under the lock and only the keys written
// here are replaced, so two processes never leave a torn or mixed file).
// Overrides (from the command line) win over the file for this process and
// are never written. Host defaults answer for keys the file lacks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "host/hoststring.h"

class OptionStore {
public:
    // An empty path keeps everything in memory (Commit then does nothing).
    explicit OptionStore(std::string path = {});

    // The default location: $XDG_CONFIG_HOME/filterhost/options.conf, else
    // ~/.config/filterhost/options.conf.
    static std::string DefaultPath();

    // Order: override, stored value, host default, `fallback`.
    HostString ReadValue(const char* key, const char* fallback) const;
    // As above with an empty fallback.
    HostString ReadValue(const char* key) const;
    void WriteValue(const char* key, const HostString& value);
    void Unset(const char* key);

    // Re-reads the file; keys written since the last Commit keep the values
    // written here. False when the file exists but cannot be read, or holds
    // lines that are not KEY=VALUE (LoadProblem says which).
    bool Prepare();
    // Writes pending changes; false (with the reason in LastError) on
    // failure. A file that cannot be read or parsed is never rewritten.
    bool Commit();

    void SetOverride(const std::string& key, const std::string& value);
    // What Commit will write: a change `check` answers with a reason is
    // refused (the reason in LastError) and nothing is written. For a host
    // whose keys and values come from a table, so that a dialog built from
    // damaged resources cannot store what the filters would not read.
    void SetCheck(std::function<std::string(const std::string& key, const std::string& value)> check) {
        check_ = std::move(check);
    }
    void SetHostDefault(const std::string& key, const std::string& value);

    const std::map<std::string, std::string>& Stored() const { return stored_; }
    const std::string& Path() const { return path_; }
    const std::string& LastError() const { return lastError_; }
    // Why the last Prepare could not read the whole file; empty when it could.
    const std::string& LoadProblem() const { return loadProblem_; }

private:
    std::string path_;
    std::map<std::string, std::string> stored_;
    std::map<std::string, std::optional<std::string>> pending_;  // nullopt: unset
    std::map<std::string, std::string> overrides_;
    std::map<std::string, std::string> defaults_;
    std::string lastError_;
    std::string loadProblem_;
    std::function<std::string(const std::string&, const std::string&)> check_;
};
