// info FILE...: what each file holds, from its headers (headers.cpp). Only
// the bytes the headers need are read (GIF frames are skipped block by
// block), so that a large file costs little. A damaged file gets what could
// be read and why the reading stopped.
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
#include "filterhost/codecs.h"
#include "filterhost/failure.h"
#include "filterhost/registry.h"
#include "headers.h"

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

Json Describe(const std::string& path) {
    Json j = {{"file", path}};
    int copy = -1;
    const std::string readable = path == "-" ? StandardInputAsFile(uint64_t(256) << 20, copy) : path;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{copy};
    File f(readable);
    if (!f.Open()) {
        struct stat st {};
        const int e = errno;
        if (::stat(path.c_str(), &st) != 0) j["error"] = std::string("cannot open the file (") + std::strerror(e) + ")";
        else if (S_ISDIR(st.st_mode)) j["error"] = "is a folder, not a picture";
        else j["error"] = "is not a regular file (info reads files, not pipes or devices)";
        return j;
    }
    std::vector<uint8_t> head(std::size_t(std::min<uint64_t>(f.Size(), 4096)));
    f.Read(0, head.data(), head.size());
    const Format host = DetectFormat(head);
    const Plugin* plugin = host == Format::Unknown ? DetectPlugin(head) : nullptr;
    static const char* const kHost[] = {"", "GIF", "PNG", "JPEG", "PNM"};
    j["format"] = plugin ? std::string(plugin->format) : kHost[int(host)];
    // The plug-ins' formats by the name their rows give them.
    static const struct {
        std::string_view format;
        void (*read)(const File&, Json&);
    } kPluginFormats[] = {{"PCX", PcxHeaders}, {"Photo CD", PhotoCdHeaders}};
    try {
        switch (host) {
        case Format::Png: PngHeaders(f, j); break;
        case Format::Jpeg: JpegHeaders(f, j); break;
        case Format::Pnm: PnmHeaders(f, j); break;
        case Format::Gif: GifHeaders(f, j); break;
        default:
            if (!plugin) {
                j["error"] = "not a picture format filterhost reads";
                break;
            }
            for (const auto& known : kPluginFormats)
                if (known.format == plugin->format) known.read(f, j);
        }
    } catch (const HeaderStop& s) {
        j["error"] = s.why;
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
    if (j.contains("frames") && j["frames"].get<int>() != 1) s += ", " + j["frames"].dump() + " frames";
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
    if (j.contains("frame_list") && j["frames"].get<int>() > 1)
        for (std::size_t i = 0; i < j["frame_list"].size(); ++i) {
            const Json& f = j["frame_list"][i];
            s += "\n  frame " + std::to_string(i) + ": " + f["width"].dump() + " x " + f["height"].dump() + " at " +
                 f["left"].dump() + "," + f["top"].dump();
            if (f.contains("delay_cs"))
                s += ", delay " + f["delay_cs"].dump() + " cs, disposal " + f["disposal"].get<std::string>();
        }
    if (j.contains("error"))
        s += (s.back() == ':' ? " " : "; ") + std::string("stops: ") + j["error"].get<std::string>();
    return s;
}

}  // namespace

int Info(const Options& o) {
    if (o.positional.empty()) throw Usage{"info needs at least one FILE"};
    bool anyError = false;
    for (const std::string& path : o.positional) {
        Json j = Describe(path);
        anyError = anyError || j.contains("error");
        std::string text = o.json ? j.dump(-1, ' ', false, Json::error_handler_t::replace) : Line(j);
        std::printf("%s\n", text.c_str());
    }
    return anyError ? 1 : 0;
}

}  // namespace fh
