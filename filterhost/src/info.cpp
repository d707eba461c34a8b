// info FILE...: what each file holds, from its headers, as the format's own
// `info` function in the format table summarises them. Only the bytes the
// headers need are read, so that a large file costs little. A damaged file
// gets what could be read and why the reading stops, in the reader's words.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "filterhost/error.h"
#include "filterhost/pipeline.h"
#include "filterhost/registry.h"

namespace fh {
namespace {

// Standard input as a file the header readers can seek in: copied into an
// anonymous memory file (at most `cap` bytes: headers are near the start,
// and a GIF's frames are counted as far as the copy goes).
std::string StandardInputAsFile(uint64_t cap, int& fd) {
    fd = ::memfd_create("filterhost-info", MFD_CLOEXEC);
    if (fd < 0) return "-";
    char buf[65536];
    uint64_t total = 0;
    while (total < cap) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (::write(fd, buf, std::size_t(n)) != n) break;
        total += uint64_t(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

using Json = nlohmann::ordered_json;

// A file the `info` functions read at offsets.
struct OpenFile {
    int fd = -1;
    uint64_t size = 0;
    bool regular = false;
    explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            size = uint64_t(st.st_size);
            regular = S_ISREG(st.st_mode);
        }
    }
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    static bool Read(void* handle, uint64_t at, void* out, size_t n) {
        const auto* f = static_cast<const OpenFile*>(handle);
        return at <= f->size && n <= f->size - at && ::pread(f->fd, out, n, off_t(at)) == ssize_t(n);
    }
};

bool Digits(const std::string& v) {
    return !v.empty() && v.size() < 19 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A value as JSON: numbers and truths as such, other words as strings.
Json Value(const std::string& v) {
    if (Digits(v)) return std::stoll(v);
    if (v == "yes" || v == "no") return v == "yes";
    return v;
}

// The lines of a format's summary, gathered into the JSON object `info`
// prints: the keys every format shares at the top, a frame's "key=value"
// words as an object of frame_list, everything else under details.
void Gather(void* sink, const char* key, const char* value) {
    Json& j = *static_cast<Json*>(sink);
    const std::string k = key ? key : "", v = value ? value : "";
    if (k == "width" || k == "height" || k == "palette" || k == "frames") j[k] = Value(v);
    else if (k == "depth" || k == "transparency" || k == "loop") j[k] = v;
    else if (k == "x_dpi" || k == "y_dpi") j["physical"][k] = Value(v);
    else if (k == "frame") {
        Json frame = Json::object();
        std::size_t at = 0;
        while (at < v.size()) {
            std::size_t end = v.find(' ', at);
            if (end == std::string::npos) end = v.size();
            const std::string word = v.substr(at, end - at);
            if (std::size_t eq = word.find('='); eq != std::string::npos)
                frame[word.substr(0, eq)] = Value(word.substr(eq + 1));
            at = end + 1;
        }
        j["frame_list"].push_back(frame);
    } else if (k.size() > 2 && k.compare(k.size() - 2, 2, "[]") == 0) {
        j["details"][k.substr(0, k.size() - 2)].push_back(v);
    } else if (!k.empty()) {
        j["details"][k] = Value(v);
    }
}

// What a read with the run's options gives: the reader itself runs over the
// file (every frame handed over and dropped at once), so that info refuses
// what convert refuses, in the same words, and reports the size a read with
// --set gives. Warnings of the read are convert's business, not said here.
void Verify(Pipeline& pipeline, const std::string& readable, Json& j) {
    MuteWarnings mute;
    Size size;
    bool frames = false;
    try {
        Graphic g = pipeline.Import(readable, false, [&](const AnimationFrame&, const ReadContext& context) {
            size = context.screen;
            frames = true;
            return true;
        });
        if (!frames) {
            if (g.IsAnimated()) size = g.Animation().DisplaySize();
            else size = g.PixelSize();
        }
        // Samples deeper than 8 bits, as the read gives them (a Photo CD
        // read at 16 bits, a 16-bit PNG).
        if (const DeepPicture* deep = g.Deep(); deep && deep->HasSamples() && deep->bits > 8)
            j["details"]["bits_per_sample"] = deep->bits;
    } catch (const Error& f) {
        j["error"] = f.what();
        return;
    }
    if (size.width > 0 && size.height > 0) {
        j["width"] = size.width;
        j["height"] = size.height;
    }
}

Json Describe(const std::string& path, Pipeline& pipeline) {
    Json j = {{"file", path}};
    int copy = -1;
    const std::string readable = path == "-" ? StandardInputAsFile(uint64_t(256) << 20, copy) : path;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{copy};
    OpenFile f(readable);
    if (f.fd < 0 || !f.regular) {
        struct stat st {};
        const int e = errno;
        if (::stat(path.c_str(), &st) != 0) j["error"] = std::string("cannot open the file (") + std::strerror(e) + ")";
        else if (S_ISDIR(st.st_mode)) j["error"] = "is a folder, not a picture";
        else j["error"] = "is not a regular file (info reads files, not pipes or devices)";
        return j;
    }
    std::vector<uint8_t> head(std::size_t(std::min<uint64_t>(f.size, 4096)));
    if (!OpenFile::Read(&f, 0, head.data(), head.size())) head.clear();
    const FormatEntry* format = Recognise(head);
    if (!format) {
        j["format"] = "";
        j["error"] = "not a picture format filterhost reads";
        return j;
    }
    j["format"] = std::string(format->format);
    if (!format->descriptor->info) {
        Verify(pipeline, readable, j);
        return j;
    }
    const FilterHeaderFile file{&f, f.size, OpenFile::Read};
    const char* why = nullptr;
    if (format->descriptor->info(&file, Gather, &j, &why) != FILTER_OK) {
        j["error"] = why && *why ? why : "the reader would refuse the file";
        return j;
    }
    Verify(pipeline, readable, j);
    // The plug-in's options the read took (the size one shows in the size).
    if (format->IsPlugin())
        for (const OptionKey& key : format->options)
            if (&key != format->SizeOption()) {
                const std::string name(key.key);
                j["details"]["read_with"].push_back(
                    name + "=" + pipeline.Store().ReadValue(name.c_str(), std::string(key.defaultValue).c_str()).Str());
            }
    return j;
}

std::string Line(const Json& j) {
    std::string s = j["file"].get<std::string>() + ":";
    if (j.contains("format") && !j["format"].get<std::string>().empty()) s += " " + j["format"].get<std::string>();
    if (j.contains("width")) s += ", " + j["width"].dump() + " x " + j["height"].dump();
    if (j.contains("depth")) s += ", " + j["depth"].get<std::string>();
    if (j.contains("palette")) s += " of " + j["palette"].dump();
    if (j.contains("transparency")) s += ", transparent (" + j["transparency"].get<std::string>() + ")";
    if (j.contains("frames") && j["frames"].is_number() && j["frames"].get<int>() != 1)
        s += ", " + j["frames"].dump() + " frames";
    if (j.contains("loop")) s += ", loop " + j["loop"].get<std::string>();
    if (j.contains("physical"))
        s += ", " + j["physical"]["x_dpi"].dump() + " x " + j["physical"]["y_dpi"].dump() + " dpi";
    if (j.contains("details"))
        for (auto& [k, v] : j["details"].items()) {
            std::string key = k, value;
            std::replace(key.begin(), key.end(), '_', ' ');
            if (v.is_string()) value = v.get<std::string>();
            else if (v.is_boolean()) value = v.get<bool>() ? "yes" : "no";
            else if (v.is_array())
                for (const Json& e : v)
                    value += (value.empty() ? "" : ", ") + (e.is_string() ? e.get<std::string>() : e.dump());
            else value = v.dump();
            s += "; " + key + " " + value;
        }
    if (j.contains("frame_list") && (!j.contains("frames") || !j["frames"].is_number() || j["frames"].get<int>() > 1))
        for (std::size_t i = 0; i < j["frame_list"].size(); ++i) {
            const Json& f = j["frame_list"][i];
            s += "\n  frame " + std::to_string(i) + ": " + f["width"].dump() + " x " + f["height"].dump() + " at " +
                 f["left"].dump() + "," + f["top"].dump();
            if (f.contains("delay_cs"))
                s += ", delay " + f["delay_cs"].dump() + " cs, disposal " + f["disposal"].get<std::string>();
        }
    return s;
}

}  // namespace

int Info(const Options& o) {
    if (o.positional.empty()) throw Error(Fault::Usage, "info needs at least one FILE");
    Options reading = o;
    reading.quiet = true;  // no progress bar for a check
    Pipeline pipeline(reading);
    bool anyError = false;
    for (const std::string& path : o.positional) {
        Json j = Describe(path, pipeline);
        // What could be read goes to standard output; why the reading stops
        // to standard error, in the one form of every error (the JSON line
        // keeps it as data too).
        std::string text = o.json ? j.dump(-1, ' ', false, Json::error_handler_t::replace) : Line(j);
        std::printf("%s\n", text.c_str());
        if (j.contains("error")) {
            anyError = true;
            std::fflush(stdout);
            std::fprintf(stderr, "filterhost: %s: %s\n", ShownName(path).c_str(),
                         j["error"].get<std::string>().c_str());
        }
    }
    WarnUnusedSets(o, pipeline.Used());
    return anyError ? 1 : 0;
}

}  // namespace fh
