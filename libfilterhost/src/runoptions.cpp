// The option store a command runs with (the file, the table's defaults,
// --set), and the warnings of a run.
#include <cstdio>

#include "filterhost/error.h"
#include "filterhost/pipeline.h"
#include "filterhost/registry.h"

namespace fh {

std::string StoredValueProblem(const OptionStore& store, const OptionKey& key) {
    auto it = store.Stored().find(std::string(key.key));
    if (it == store.Stored().end()) return {};
    return CheckOption(key.key, it->second);
}

OptionStore MakeOptionStore(const Request& o, OptionUse use, bool sayProblems) {
    OptionStore store(o.optionsFile.empty() ? OptionStore::DefaultPath() : o.optionsFile);
    SetDefaults(store);
    // Whatever writes to the file (config set, a dialog's OK) writes only
    // keys and values of the table.
    store.SetCheck([](const std::string& key, const std::string& value) { return CheckOption(key, value); });
    if (!store.LoadProblem().empty()) {
        if (use == OptionUse::Change)
            throw Error(Fault::Input, store.Path(), store.LoadProblem() + "; nothing was changed");
        if (use == OptionUse::Run || use == OptionUse::Show)
            Warn(store.Path(), store.LoadProblem() + "; defaults are used where it says nothing");
    }
    if (use != OptionUse::Run) return store;
    // A stored value the filter would read differently from the dialog (or
    // not at all) is replaced by the default for this run, and said so.
    for (const OptionKey* k : OptionKeys())
        if (std::string why = StoredValueProblem(store, *k); !why.empty()) {
            if (sayProblems) Warn(store.Path(), why + "; the default " + std::string(k->defaultValue) + " is used");
            store.SetOverride(std::string(k->key), std::string(k->defaultValue));
        }
    for (auto& [k, v] : o.sets) store.SetOverride(k, CanonicalValue(*FindOptionKey(k), v));
    return store;
}

void WarnUnusedSets(const Request& o, const std::set<const FormatEntry*>& used) {
    for (const auto& [key, value] : o.sets) {
        std::string readers;
        bool read = false;
        for (const FormatEntry& f : Formats())
            for (const OptionKey& k : f.options)
                if (k.key == key) {
                    read = read || used.contains(&f);
                    readers += (readers.empty() ? "" : ", ") + std::string(f.format) + " (" +
                               (f.role == Role::Import ? "read" : "written") + ")";
                }
        if (!read) Warn("--set " + key + "=" + value, "no format of this run reads it; it is for " + readers);
    }
}

namespace {
thread_local std::vector<std::string>* t_warnings = nullptr;
thread_local bool t_muted = false;
}  // namespace

CollectWarnings::CollectWarnings(std::vector<std::string>& into) : previous_(t_warnings) { t_warnings = &into; }
CollectWarnings::~CollectWarnings() { t_warnings = previous_; }

MuteWarnings::MuteWarnings() : previous_(t_muted) { t_muted = true; }
MuteWarnings::~MuteWarnings() { t_muted = previous_; }

void Warn(const std::string& file, const std::string& what) {
    if (t_warnings) t_warnings->push_back(what);
    if (t_muted) return;
    std::fprintf(stderr, "filterhost: %s: warning: %s\n", ShownName(file).c_str(), what.c_str());
}

}  // namespace fh
