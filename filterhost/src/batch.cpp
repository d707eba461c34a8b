// convert INPUT... --output-dir DIR: many files, several at once, each
// through the same safe path as a single conversion.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commands.h"
#include "filterhost/error.h"
#include "filterhost/interrupt.h"
#include "filterhost/output.h"
#include "filterhost/pipeline.h"

namespace fh {
namespace {

enum class Status { Pending, Converted, Failed, Skipped };

struct Job {
    std::string input, output;
    Status status = Status::Pending;
    std::string message{};
    std::vector<std::string> warnings{};
    double seconds = 0;
};

// The names from --files-from: one a line, or NUL-terminated with -0.
std::vector<std::string> ReadList(const std::string& from, bool nul) {
    std::ifstream file;
    if (from != "-") {
        file.open(from, std::ios::binary);
        if (!file)
            throw Error(Fault::Input, from,
                        std::string("cannot read the list of files (") + std::strerror(errno) + ")");
    }
    std::istream& in = from == "-" ? std::cin : file;
    std::vector<std::string> names;
    for (std::string name; std::getline(in, name, nul ? '\0' : '\n');) {
        if (!nul && !name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

std::string Extension(const OutputTarget& t) { return std::string(t.entry->extensions.front()); }

// INPUT's name without its folder and extension, with the new one.
std::string OutputName(const std::string& input, const std::string& dir, const std::string& extension) {
    std::string base = input.substr(input.find_last_of('/') + 1);
    if (std::size_t dot = base.find_last_of('.'); dot != std::string::npos && dot > 0) base.resize(dot);
    return dir + "/" + base + "." + extension;
}

// A JSON string for a file name. Names are bytes, not always UTF-8: valid
// UTF-8 is kept as it is, and each byte that is not part of it is written as
// the escape \udcNN (NN its value), the mapping Python calls
// "surrogateescape" (os.fsencode turns such a string back into the bytes).
// Control characters, quotes and backslashes are escaped as JSON requires.
std::string JsonName(std::string_view name) {
    std::string out = "\"";
    auto escape = [&](unsigned value) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", value);
        out += hex;
    };
    const auto* b = reinterpret_cast<const unsigned char*>(name.data());
    for (std::size_t i = 0; i < name.size();) {
        const unsigned c = b[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // The length of a well-formed sequence starting here, or 0.
        std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n && i + n <= name.size()) {
            for (std::size_t k = 1; k < n; ++k)
                if ((b[i + k] & 0xC0) != 0x80) n = 0;
            // Overlong forms, surrogates and code points past U+10FFFF.
            if (n == 3 && ((c == 0xE0 && b[i + 1] < 0xA0) || (c == 0xED && b[i + 1] >= 0xA0))) n = 0;
            if (n == 4 && ((c == 0xF0 && b[i + 1] < 0x90) || (c == 0xF4 && b[i + 1] >= 0x90))) n = 0;
        } else {
            n = 0;
        }
        if (n) {
            out.append(name.substr(i, n));
            i += n;
        } else {
            escape(0xDC00 + c);
            ++i;
        }
    }
    return out + "\"";
}

const char* StatusName(Status s) {
    switch (s) {
    case Status::Converted: return "converted";
    case Status::Failed: return "failed";
    default: return "skipped";
    }
}

class Batch {
public:
    Batch(const Options& o, std::vector<Job> jobs, OutputTarget target)
        : options_(o), jobs_(std::move(jobs)), target_(target) {
        workerOptions_ = o;
        workerOptions_.quiet = true;
        showProgress_ = !o.quiet && ::isatty(2);
    }

    int Run(unsigned workers) {
        // Warnings about the option file once, not once per worker.
        MakeOptionStore(options_, OptionUse::Run);
        std::vector<std::thread> threads;
        current_.assign(workers, {});
        for (unsigned w = 0; w < workers; ++w) threads.emplace_back([this, w] { Work(w); });
        Watch();
        for (std::thread& t : threads) t.join();
        ClearLine();
        return Summary();
    }

private:
    void Work(unsigned worker) {
        Pipeline pipeline(workerOptions_, false);
        for (std::size_t i = next_++; i < jobs_.size(); i = next_++) {
            Job& job = jobs_[i];
            if (Interrupted()) {
                Finish(job, Status::Skipped, "not started: cancelled");
                continue;
            }
            SetCurrent(worker, job.input);
            auto start = std::chrono::steady_clock::now();
            // What the conversion warns about goes into its report line too.
            CollectWarnings collect(job.warnings);
            try {
                if (options_.frame) {
                    // The frame as shown, as a single conversion gives it.
                    ConvertFrames(options_, pipeline, target_, job.input, NamePattern{job.output, "", 0, false});
                } else {
                    Graphic g = pipeline.Import(job.input, !target_.Can(FILTER_CAN_FRAMES));
                    if (options_.dpi) ApplyDpi(g, *options_.dpi);
                    pipeline.Write(g, target_, job.output);
                }
                job.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                Finish(job, Status::Converted, "");
            } catch (const Error& f) {
                job.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                Finish(job, f.fault() == Fault::Cancelled ? Status::Skipped : Status::Failed, f.what(),
                       f.file().empty() ? job.input : f.file());
            } catch (const std::bad_alloc&) {
                Finish(job, Status::Failed, "out of memory", job.input);
            } catch (const std::exception& e) {
                Finish(job, Status::Failed, e.what(), job.input);
            }
            SetCurrent(worker, {});
        }
        std::lock_guard lock(mutex_);
        used_.insert(pipeline.Used().begin(), pipeline.Used().end());
    }

public:
    // The formats any file of the batch read or wrote.
    const std::set<const FormatEntry*>& Used() const { return used_; }

private:
    void SetCurrent(unsigned worker, const std::string& name) {
        std::lock_guard lock(mutex_);
        current_[worker] = name;
    }

    void Finish(Job& job, Status status, const std::string& message, const std::string& file = {}) {
        std::lock_guard lock(mutex_);
        job.status = status;
        job.message = message;
        ++done_;
        if (status == Status::Failed) {
            ClearLine();
            std::fprintf(stderr, "filterhost: %s: %s\n", ShownName(file).c_str(), message.c_str());
        }
        if (options_.jsonReport) {
            // Written by hand for the names (see JsonName); the rest is
            // plain text. "message" holds the failure or, for a converted
            // file, its warnings, one a line; "warnings" lists them apart.
            std::string warnings;
            for (const std::string& w : job.warnings) warnings += (warnings.empty() ? "" : ",") + JsonName(w);
            std::string text = message;
            for (const std::string& w : job.warnings) text += (text.empty() ? "warning: " : "\nwarning: ") + w;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.3f", std::round(job.seconds * 1000) / 1000);
            std::string line = "{\"input\":" + JsonName(job.input) + ",\"output\":" + JsonName(job.output) +
                               ",\"status\":\"" + StatusName(status) + "\",\"message\":" + JsonName(text) +
                               ",\"warnings\":[" + warnings + "],\"seconds\":" + seconds + "}";
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
        changed_.notify_all();
    }

    // One line for the whole batch, redrawn while the workers run.
    void Watch() {
        std::unique_lock lock(mutex_);
        while (done_ < jobs_.size()) {
            changed_.wait_for(lock, std::chrono::milliseconds(200));
            if (!showProgress_) continue;
            std::string names;
            for (const std::string& c : current_)
                if (!c.empty()) names += (names.empty() ? "" : ", ") + c.substr(c.find_last_of('/') + 1);
            std::string text = "[" + std::to_string(done_) + "/" + std::to_string(jobs_.size()) + "] " + names;
            winsize ws{};
            const std::size_t columns = ::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
            if (text.size() > columns) text = text.substr(0, columns - 3) + "...";
            std::fprintf(stderr, "\r%s\033[K", text.c_str());
            std::fflush(stderr);
            drawn_ = true;
        }
    }

    void ClearLine() {
        if (!drawn_) return;
        std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
    }

    int Summary() {
        std::size_t converted = 0, failed = 0, skipped = 0;
        for (const Job& j : jobs_) {
            converted += j.status == Status::Converted;
            failed += j.status == Status::Failed;
            skipped += j.status == Status::Skipped || j.status == Status::Pending;
        }
        // --quiet leaves the failures' own lines and the exit status.
        if (!options_.quiet)
            std::fprintf(stderr, "filterhost: %zu converted, %zu failed, %zu skipped\n", converted, failed, skipped);
        if (Interrupted()) return 130;
        return failed ? 1 : 0;
    }

    const Options& options_;
    Options workerOptions_;
    std::vector<Job> jobs_;
    OutputTarget target_;
    bool showProgress_ = false;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t done_ = 0;
    std::vector<std::string> current_;
    bool drawn_ = false;
    std::set<const FormatEntry*> used_;
};

}  // namespace

int ConvertBatch(const Options& o) {
    if (o.outputDir.empty()) throw Error(Fault::Usage, "many inputs (or --files-from) need --output-dir DIR");
    if (o.nulSeparated && o.filesFrom.empty()) throw Error(Fault::Usage, "--null applies to the list of --files-from");
    if (o.noOptimize && o.frame)
        throw Error(Fault::Usage, "--no-optimize applies to animations; --frame writes a still");
    std::vector<std::string> inputs = o.positional;
    if (!o.filesFrom.empty()) {
        std::vector<std::string> listed = ReadList(o.filesFrom, o.nulSeparated);
        inputs.insert(inputs.end(), listed.begin(), listed.end());
    }
    if (inputs.empty()) throw Error(Fault::Usage, "convert --output-dir needs at least one INPUT");
    Options named = o;
    if (named.to.empty()) named.to = "png";
    OutputTarget target = ChooseOutput(named, {});
    CheckRequests(o, target, o.outputDir);
    const std::string extension = Extension(target);

    // Two inputs that would write the same output are refused before
    // anything is written.
    std::vector<Job> jobs;
    std::map<std::string, std::string> taken;
    for (const std::string& in : inputs) {
        if (in == "-") throw Error(Fault::Usage, "standard input cannot be one of many inputs");
        std::string out = OutputName(in, o.outputDir, extension);
        auto [it, fresh] = taken.emplace(out, in);
        if (!fresh)
            throw Error(Fault::Usage,
                        "\"" + it->second + "\" and \"" + in + "\" would both be written to \"" + out + "\"");
        jobs.push_back({in, out});
    }
    // A batch writes new files: an output that is one of the inputs (the
    // same file by any spelling or link) is refused before anything is
    // written. A single conversion names its output and may replace it.
    std::map<std::pair<dev_t, ino_t>, std::string> read;
    for (const std::string& in : inputs)
        if (struct stat s{}; ::stat(in.c_str(), &s) == 0) read.emplace(std::pair{s.st_dev, s.st_ino}, in);
    for (const Job& job : jobs)
        if (struct stat s{}; ::stat(job.output.c_str(), &s) == 0)
            if (auto it = read.find({s.st_dev, s.st_ino}); it != read.end())
                throw Error(Fault::Usage, "\"" + job.output + "\" is the input \"" + it->second +
                                              "\": a batch writes new files and " +
                                              "never replaces its inputs (choose another --output-dir or --to)");
    // Made if missing; another run sharing the folder (GNU parallel's jobs)
    // may make it at the same moment, which is as good.
    struct stat st {};
    if (::mkdir(o.outputDir.c_str(), 0777) != 0 && errno != EEXIST)
        throw Error(Fault::Output, o.outputDir,
                    std::string("cannot make the output folder (") + std::strerror(errno) + ")");
    if (::stat(o.outputDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Error(Fault::Output, o.outputDir, "is not a folder");
    unsigned workers = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    workers = unsigned(std::min<std::size_t>(workers, jobs.size()));
    Batch batch(o, std::move(jobs), target);
    const int status = batch.Run(workers);
    // A key any file's format reads applies to the batch.
    if (status != 130) WarnUnusedSets(o, batch.Used());
    return status;
}

}  // namespace fh
