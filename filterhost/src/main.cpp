// filterhost: converts pictures through the filter plug-ins and the host's
// own readers and writers. Every failure becomes one line on standard error,
// "filterhost: FILE: what is wrong", and an exit status: 1 for errors, 2 for
// usage, 130 for a cancel.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corelib/filestream.h"
#include "corelib/memorystream.h"
#include "filterhost/codecs.h"
#include "filterhost/plugins.h"
#include "host/export.h"
#include "host/dialog.h"
#include "host/optionstore.h"
#include "terminal_dialog.h"

namespace {

constexpr const char* kVersion = "0.1.0";

struct Failure {
    std::string file;  // empty: not about one file
    std::string what;
    int status = 1;
};

struct Usage {
    std::string what;
};

// --- Ctrl-C ----------------------------------------------------------------

volatile sig_atomic_t g_interrupts = 0;
char g_tempPath[4096] = "";

// The first Ctrl-C asks the running filter to stop; the second ends the
// process at once, removing a half-written temporary file.
void OnInterrupt(int) {
    g_interrupts = g_interrupts + 1;
    if (g_interrupts >= 2) {
        if (g_tempPath[0]) ::unlink(g_tempPath);
        const char msg[] = "\nfilterhost: interrupted\n";
        ssize_t ignored = ::write(2, msg, sizeof msg - 1);
        (void)ignored;
        ::_exit(130);
    }
}

// --- Progress ----------------------------------------------------------------

struct Progress {
    bool show = false;
    std::string label;
    int drawn = -1;
};

uint8_t OnProgress(void* data, uint32_t percent) {
    auto* p = static_cast<Progress*>(data);
    if (p && p->show && int(percent) != p->drawn && percent <= 100) {
        p->drawn = int(percent);
        constexpr int width = 30;
        int filled = int(percent) * width / 100;
        std::string bar(std::size_t(filled), '#');
        bar.append(std::size_t(width - filled), '.');
        std::fprintf(stderr, "\r%s [%s] %3u%%", p->label.c_str(), bar.c_str(), percent);
        std::fflush(stderr);
    }
    return g_interrupts ? 1 : 0;
}

void EndProgress(Progress& p) {
    if (p.show && p.drawn >= 0) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    p.drawn = -1;
}

// --- Options -----------------------------------------------------------------

struct Options {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> sets;
    std::string optionsFile;
    std::string modules;
    std::string to;
    bool quiet = false;
    bool partial = false;
    std::optional<uint64_t> maxPixels;
    std::optional<uint32_t> dpi;
    std::optional<uint32_t> delay;
    std::optional<uint32_t> loop;
    std::optional<uint8_t> disposal;
};

uint64_t ParseNumber(const std::string& flag, const std::string& text, uint64_t max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
        throw Usage{flag + " needs a whole number, not \"" + text + "\""};
    uint64_t v = std::stoull(text);
    if (v > max) throw Usage{flag + " must be at most " + std::to_string(max)};
    return v;
}

Options ParseOptions(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::string value;
        bool hasInline = false;
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            hasInline = true;
        }
        auto next = [&]() -> std::string {
            if (hasInline) return value;
            if (i + 1 >= args.size()) throw Usage{a + " needs a value"};
            return args[++i];
        };
        if (a == "--quiet" || a == "-q") o.quiet = true;
        else if (a == "--partial") o.partial = true;
        else if (a == "--set") {
            std::string kv = next();
            std::size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) throw Usage{"--set needs KEY=VALUE, not \"" + kv + "\""};
            o.sets.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a == "--options") o.optionsFile = next();
        else if (a == "--modules") o.modules = next();
        else if (a == "--to") o.to = next();
        else if (a == "--max-pixels") o.maxPixels = ParseNumber(a, next(), UINT64_MAX / 2);
        else if (a == "--dpi") {
            o.dpi = uint32_t(ParseNumber(a, next(), 1000000));
            if (*o.dpi == 0) throw Usage{"--dpi must be above 0"};
        } else if (a == "--delay") o.delay = uint32_t(ParseNumber(a, next(), 65535));
        else if (a == "--loop") o.loop = uint32_t(ParseNumber(a, next(), 65535));
        else if (a == "--disposal") {
            std::string d = next();
            if (d == "none") o.disposal = 0;
            else if (d == "background") o.disposal = 1;
            else if (d == "previous") o.disposal = 3;
            else throw Usage{"--disposal takes none, background or previous, not \"" + d + "\""};
        } else if (a.size() > 1 && a[0] == '-' && a != "-") throw Usage{"unknown option " + a};
        else o.positional.push_back(args[i]);
    }
    return o;
}

OptionStore MakeStore(const Options& o) {
    OptionStore store(o.optionsFile.empty() ? OptionStore::DefaultPath() : o.optionsFile);
    store.UseHostDefaults();
    for (auto& [k, v] : o.sets) store.SetOverride(k, v);
    return store;
}

// --- Files -------------------------------------------------------------------

// An input file opened for reading; folders and missing files are refused
// with a message naming the path.
int OpenInput(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure{path, std::string("cannot open the file (") + std::strerror(errno) + ")"};
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw Failure{path, "is a folder, not a picture"};
    }
    return fd;
}

std::vector<uint8_t> ReadInput(const std::string& path) {
    int fd = path == "-" ? 0 : OpenInput(path);
    struct stat st {};
    ::fstat(fd, &st);
    std::vector<uint8_t> bytes;
    if (S_ISREG(st.st_mode)) bytes.reserve(std::size_t(st.st_size));
    uint8_t buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            if (fd != 0) ::close(fd);
            throw Failure{path, std::string("cannot read the file (") + std::strerror(e) + ")"};
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    if (fd != 0) ::close(fd);
    return bytes;
}

bool WriteAll(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

using Producer = std::function<void(Stream&)>;

// Writes to a temporary file beside the target and renames it into place,
// so that a failure never leaves a partial file or damages an existing one.
// Standard output is produced in memory first, for the same reason.
void WriteOutput(const std::string& path, const Producer& produce) {
    if (path == "-") {
        MemoryStream m;
        produce(m);
        std::span<const uint8_t> bytes = m.Data();
        if (!WriteAll(1, bytes.data(), bytes.size()))
            throw Failure{"-", std::string("cannot write (") + std::strerror(errno) + ")"};
        return;
    }
    std::size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";
    if (temp.size() >= sizeof g_tempPath) throw Failure{path, "the file name is too long"};
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    int fd = ::mkstemp(temp.data());
    if (fd >= 0) std::snprintf(g_tempPath, sizeof g_tempPath, "%s", temp.c_str());
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) throw Failure{path, std::string("cannot create the output (") + std::strerror(errno) + ")"};
    // Removes the temporary file on every way out but success.
    struct Guard {
        std::string temp;
        int fd;
        bool done = false;
        ~Guard() {
            if (fd >= 0) ::close(fd);
            if (!done) ::unlink(temp.c_str());
            g_tempPath[0] = '\0';
        }
    } guard{temp, fd};
    {
        FileStream out(fd, FileStream::Mode::Write, false);
        out.SetWriteBehind(true);
        produce(out);
        out.Flush();
        if (out.Failed()) throw Failure{path, std::string("cannot write the output: ") + ErrorText(out.Error())};
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    int closed = ::close(fd);
    guard.fd = -1;
    if (closed != 0 || ::rename(temp.c_str(), path.c_str()) != 0)
        throw Failure{path, std::string("cannot write the output (") + std::strerror(errno) + ")"};
    guard.done = true;
}

// --- Conversion ----------------------------------------------------------------

struct Context {
    Options options;
    OptionStore store;
    std::string moduleDir;
    Progress progress;
    std::map<std::string, std::unique_ptr<fh::PluginModule>> modules;

    void* Entry(const std::string& module, const char* symbol, const std::string& file) {
        auto it = modules.find(module);
        if (it == modules.end()) {
            try {
                it = modules.emplace(module, fh::PluginModule::Load(moduleDir, module)).first;
            } catch (const std::exception& e) {
                throw Failure{file, e.what()};
            }
        }
        void* fn = it->second->Symbol(symbol);
        if (!fn) throw Failure{file, "the plug-in " + module + " has no entry point " + symbol};
        return fn;
    }
};

void Warn(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "filterhost: %s: warning: %s\n", file.c_str(), what.c_str());
}

void CheckCancel(const std::string& file) {
    if (g_interrupts) throw Failure{file, "cancelled", 130};
}

Graphic ImportWithPlugin(Context& ctx, const std::string& module, const std::string& path, Stream& stream,
                         fh::Format format) {
    auto import = reinterpret_cast<GraphicImportFn>(ctx.Entry(module, "GraphicImport", path));
    Graphic graphic;
    ctx.progress.label = "reading " + path;
    bool ok = import(stream, graphic, OnProgress, &ctx.progress, &ctx.store);
    EndProgress(ctx.progress);
    CheckCancel(path);
    if (!ok) {
        if (format == fh::Format::Pcd && ctx.options.partial && !graphic.IsEmpty()) {
            Warn(path, "the picture could not be read completely; writing what was decoded");
            return graphic;
        }
        uint32_t code = stream.Error();
        std::string why = Stream::IsFailure(code) && code != ErrorCode::FormatError
                              ? ErrorText(code)
                              : std::string("cannot be read as ") + fh::FormatName(format) +
                                    ": the file is damaged or uses a layout the filter does not support";
        if (format == fh::Format::Pcd && !graphic.IsEmpty()) why += " (--partial writes what was decoded)";
        throw Failure{path, why};
    }
    if (stream.Error() == ErrorCode::ReadPastEnd) Warn(path, "the input ended early; the picture may be incomplete");
    return graphic;
}

// The first bytes of a file, enough to tell its format (Photo CD's
// signature lies at 2048).
std::vector<uint8_t> ReadHead(const std::string& path) {
    int fd = OpenInput(path);
    std::vector<uint8_t> head(4096);
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    head.resize(n > 0 ? std::size_t(n) : 0);
    return head;
}

Graphic Import(Context& ctx, const std::string& path) {
    bool isStdin = path == "-";
    std::vector<uint8_t> bytes = isStdin ? ReadInput(path) : ReadHead(path);
    if (bytes.empty()) throw Failure{path, "the file is empty"};
    fh::Format format = fh::DetectFormat(bytes);
    try {
        if (format == fh::Format::Pcx && bytes.size() >= 12) {
            // The filter reports only that it failed; a window beyond the
            // pixel limit deserves its own message.
            auto u16 = [&](std::size_t at) { return uint32_t(bytes[at] | bytes[at + 1] << 8); };
            int64_t w = int64_t(u16(8)) - u16(4) + 1, h = int64_t(u16(10)) - u16(6) + 1;
            if (w > 0 && h > 0 && uint64_t(w) * uint64_t(h) > Bitmap::PixelLimit())
                throw Failure{path, "the picture (" + std::to_string(w) + " x " + std::to_string(h) +
                                        ") is larger than the pixel limit of " + std::to_string(Bitmap::PixelLimit()) +
                                        " pixels (--max-pixels raises it)"};
        }
        if (format == fh::Format::Pcx || format == fh::Format::Pcd) {
            const char* module = format == fh::Format::Pcx ? "pcxin" : "pcdin";
            // The plug-ins read through a buffered file stream: no copy of
            // the whole file is made.
            if (isStdin) {
                MemoryStream stream(std::move(bytes));
                return ImportWithPlugin(ctx, module, path, stream, format);
            }
            FileStream stream(path, FileStream::Mode::Read);
            if (stream.Failed()) throw Failure{path, std::string("cannot open the file (") + std::strerror(errno) + ")"};
            return ImportWithPlugin(ctx, module, path, stream, format);
        }
        if (!isStdin) bytes = ReadInput(path);
        switch (format) {
        case fh::Format::Gif: return fh::ReadGif(bytes);
        case fh::Format::Png: return fh::ReadPng(bytes);
        case fh::Format::Jpeg: return fh::ReadJpeg(bytes);
        case fh::Format::Pnm: return fh::ReadPnm(bytes);
        default: throw Failure{path, "not a picture format filterhost reads (PCX, Photo CD, GIF, PNG, JPEG, PNM)"};
        }
    } catch (const fh::CodecError& e) {
        throw Failure{path, e.what()};
    } catch (const std::bad_alloc&) {
        throw Failure{path, "not enough memory"};
    }
}

// Strips every mask, for "GIF-EXPORT-TRANSPARENT" = "0".
Graphic WithoutMasks(const Graphic& g) {
    Graphic out;
    if (g.IsAnimated()) {
        Animation a = g.Animation();
        Animation b;
        for (uint16_t i = 0; i < a.FrameCount(); ++i) {
            AnimationFrame f = a.Frame(i);
            f.bitmap = MaskedBitmap(f.bitmap.Image());
            b.AddFrame(f);
        }
        b.SetDisplaySize(a.DisplaySize());
        b.SetLoopCount(a.LoopCount());
        out.Assign(b);
    } else {
        out.Assign(g.Bitmap());
    }
    out.SetPreferredSize(g.PreferredSize(), g.PreferredUnit());
    return out;
}

void Export(Context& ctx, Graphic graphic, fh::OutputFormat format, const std::string& path, Stream& out) {
    if (format != fh::OutputFormat::Gif && graphic.IsAnimated())
        Warn(path, std::string("only the first frame is written: ") + fh::OutputFormatName(format) +
                       " holds no animation");
    try {
        switch (format) {
        case fh::OutputFormat::Gif: {
            auto exportFn = reinterpret_cast<GraphicExportFn>(ctx.Entry("gifout", "GraphicExport", path));
            if (ctx.store.ReadValue("GIF-EXPORT-TRANSPARENT", "1").ToNumber() == 0) graphic = WithoutMasks(graphic);
            if (graphic.IsAnimated()) {
                // Every frame must lie on the logical screen.
                Animation a = graphic.Animation();
                a.FitDisplayToFrames();
                Size preferred = graphic.PreferredSize();
                MapMode unit = graphic.PreferredUnit();
                graphic.Assign(a);
                if (unit.unit != MapMode::Pixel) graphic.SetPreferredSize(preferred, unit);
            }
            ctx.progress.label = "writing " + path;
            bool ok = exportFn(out, graphic, OnProgress, &ctx.progress, &ctx.store);
            EndProgress(ctx.progress);
            CheckCancel(path);
            if (!ok) {
                uint32_t code = out.Error();
                throw Failure{path, Stream::IsFailure(code) ? std::string("cannot write the GIF: ") + ErrorText(code)
                                                            : std::string("the GIF writer failed: the picture cannot "
                                                                          "be stored as GIF (too large, or out of memory)")};
            }
            return;
        }
        case fh::OutputFormat::Png: {
            std::vector<uint8_t> bytes = fh::WritePng(graphic);
            out.WriteBytes(bytes.data(), bytes.size());
            return;
        }
        case fh::OutputFormat::Jpeg: {
            std::vector<uint8_t> bytes = fh::WriteJpeg(graphic);
            out.WriteBytes(bytes.data(), bytes.size());
            return;
        }
        default: fh::WritePnm(graphic, format, out); return;
        }
    } catch (const fh::CodecError& e) {
        throw Failure{path, e.what()};
    } catch (const std::bad_alloc&) {
        throw Failure{path, "not enough memory"};
    }
}

void ApplyDpi(Graphic& g, uint32_t dpi) {
    Size px = g.IsAnimated() ? g.Animation().DisplaySize() : g.MaskedBitmap().PixelSize();
    // Hundredths of a millimetre: 2540 per inch.
    g.SetPreferredSize({int32_t((int64_t(px.width) * 2540 + dpi / 2) / dpi), int32_t((int64_t(px.height) * 2540 + dpi / 2) / dpi)},
                       MapMode{MapMode::HundredthMm});
}

fh::OutputFormat ChooseOutput(const Options& o, const std::string& path) {
    if (!o.to.empty()) {
        fh::OutputFormat f = fh::OutputFormatFromName(o.to);
        if (f == fh::OutputFormat::Unknown) throw Usage{"unknown output format \"" + o.to + "\" (gif, png, jpeg, ppm, pgm, pnm, pam)"};
        return f;
    }
    fh::OutputFormat f = fh::OutputFormatFromPath(path);
    if (f == fh::OutputFormat::Unknown)
        throw Usage{"cannot tell the output format from \"" + path + "\"; use --to FORMAT"};
    return f;
}

Context MakeContext(const Options& o) {
    Context ctx{o, MakeStore(o), fh::ModuleDirectory(o.modules), {}, {}};
    ctx.progress.show = !o.quiet && ::isatty(2);
    if (o.maxPixels) Bitmap::SetPixelLimit(*o.maxPixels);
    return ctx;
}

int Convert(const Options& o) {
    if (o.positional.size() != 2) throw Usage{"convert needs INPUT and OUTPUT"};
    const std::string& in = o.positional[0];
    const std::string& out = o.positional[1];
    fh::OutputFormat format = ChooseOutput(o, out);
    Context ctx = MakeContext(o);
    Graphic g = Import(ctx, in);
    if (o.dpi) ApplyDpi(g, *o.dpi);
    WriteOutput(out, [&](Stream& s) { Export(ctx, g, format, out, s); });
    return 0;
}

int Animate(const Options& o) {
    if (o.positional.size() < 2) throw Usage{"animate needs OUT.gif and at least one FRAME"};
    const std::string& out = o.positional[0];
    Context ctx = MakeContext(o);
    Animation anim;
    anim.SetLoopCount(uint16_t(o.loop.value_or(0)));
    for (std::size_t i = 1; i < o.positional.size(); ++i) {
        Graphic g = Import(ctx, o.positional[i]);
        auto add = [&](AnimationFrame f) {
            if (o.delay) f.waitTime = *o.delay;
            if (o.disposal) f.disposal = *o.disposal;
            if (!anim.AddFrame(std::move(f))) throw Failure{o.positional[i], "an animation holds at most 65535 frames"};
        };
        if (g.IsAnimated()) {
            Animation a = g.Animation();
            for (uint16_t k = 0; k < a.FrameCount(); ++k) add(a.Frame(k));
        } else {
            AnimationFrame f;
            f.bitmap = g.MaskedBitmap();
            f.waitTime = 10;
            add(std::move(f));
        }
    }
    anim.FitDisplayToFrames();
    Graphic g;
    g.Assign(anim);
    if (o.dpi) ApplyDpi(g, *o.dpi);
    fh::OutputFormat format = o.to.empty() ? fh::OutputFormat::Gif : ChooseOutput(o, out);
    WriteOutput(out, [&](Stream& s) { Export(ctx, g, format, out, s); });
    return 0;
}

int Formats(const Options& o) {
    std::string dir = fh::ModuleDirectory(o.modules);
    std::printf("Input formats (detected from the content):\n"
                "  PCX        through the pcxin plug-in\n"
                "  Photo CD   through the pcdin plug-in (--set PCD-IMPORT-RESOLUTION=BASE/16|BASE/4|BASE)\n"
                "  GIF, PNG, JPEG, PNM (PBM/PGM/PPM/PAM)\n"
                "Output formats (from the extension or --to):\n"
                "  .gif       through the gifout plug-in\n"
                "  .png .jpg .ppm .pgm .pnm .pam\n"
                "Plug-ins in %s:\n",
                dir.c_str());
    struct Entry {
        const char* module;
        std::vector<const char*> symbols;
    };
    const Entry entries[] = {{"gifout", {"GraphicExport", "DoExportDialog"}},
                             {"pcxin", {"GraphicImport"}},
                             {"pcdin", {"GraphicImport", "DoImportDialog"}}};
    for (const Entry& e : entries) {
        try {
            auto m = fh::PluginModule::Load(dir, e.module);
            std::string found;
            for (const char* s : e.symbols) found += std::string(" ") + s + (m->Symbol(s) ? "" : " (missing)");
            std::printf("  %-7s%s\n", e.module, found.c_str());
        } catch (const std::exception& ex) {
            std::printf("  %-7s not available: %s\n", e.module, ex.what());
        }
    }
    return 0;
}

int Config(const Options& o) {
    if (o.positional.empty()) throw Usage{"config needs list, get KEY, set KEY VALUE or unset KEY"};
    const std::string& verb = o.positional[0];
    OptionStore store(o.optionsFile.empty() ? OptionStore::DefaultPath() : o.optionsFile);
    store.UseHostDefaults();
    auto need = [&](std::size_t n) {
        if (o.positional.size() != n) throw Usage{"config " + verb + ": wrong number of arguments"};
    };
    if (verb == "list") {
        need(1);
        for (auto& [k, v] : store.Stored()) std::printf("%s=%s\n", k.c_str(), v.c_str());
        return 0;
    }
    if (verb == "get") {
        need(2);
        std::printf("%s\n", store.ReadValue(o.positional[1].c_str()).CStr());
        return 0;
    }
    if (verb == "set" || verb == "unset") {
        need(verb == "set" ? 3 : 2);
        const std::string& key = o.positional[1];
        if (key.empty() || key.find_first_of("=\n\r#") != std::string::npos) throw Usage{"invalid key \"" + key + "\""};
        if (verb == "set") store.WriteValue(key.c_str(), HostString(o.positional[2]));
        else store.Unset(key.c_str());
        if (!store.Commit()) throw Failure{store.Path(), store.LastError()};
        return 0;
    }
    throw Usage{"unknown config command \"" + verb + "\""};
}

int OptionsDialog(const Options& o) {
    if (o.positional.size() != 1 || (o.positional[0] != "gifout" && o.positional[0] != "pcdin"))
        throw Usage{"options needs a plug-in name: gifout or pcdin"};
    const std::string& module = o.positional[0];
    bool gif = module == "gifout";
    const char* symbol = gif ? "DoExportDialog" : "DoImportDialog";
    std::string resources = gif ? "gxo514" : "pdi514";
    if (!::isatty(0) || !::isatty(1)) throw Failure{"", "the options dialog needs a terminal; use 'filterhost config' in scripts"};
    OptionStore store(o.optionsFile.empty() ? OptionStore::DefaultPath() : o.optionsFile);
    store.UseHostDefaults();
    std::unique_ptr<fh::PluginModule> plugin;
    try {
        plugin = fh::PluginModule::Load(fh::ModuleDirectory(o.modules), module);
    } catch (const std::exception& e) {
        throw Failure{"", e.what()};
    }
    auto dialogFn = reinterpret_cast<OptionsDialogFn>(plugin->Symbol(symbol));
    if (!dialogFn) throw Failure{"", "the plug-in " + module + " has no entry point " + symbol};
    std::string missing = "the dialog's resources (" + resources + ") are missing; looked in " +
                          ResourceModule::SearchPath().back();
    if (ResourceModule* m = ResourceModule::Open(HostString(resources), UiLanguage())) ResourceModule::Release(m);
    else throw Failure{"", missing};
    fh::TerminalDialogBackend backend;
    ModalDialog::SetBackend(&backend);
    Window parent;
    bool ok = dialogFn(&parent, &store);
    ModalDialog::SetBackend(nullptr);
    if (!ok) {
        if (ModalDialog::LastRunFailure() == DialogFailure::MissingResource) throw Failure{"", missing};
        std::printf("Cancelled; nothing was changed.\n");
        return 0;
    }
    // The GIF dialog leaves committing to the host; for the Photo CD dialog,
    // which commits itself, this writes nothing more.
    if (!store.Commit()) throw Failure{store.Path(), store.LastError()};
    std::printf("Saved to %s\n", store.Path().c_str());
    return 0;
}

void PrintHelp() {
    std::printf(
        "usage: filterhost COMMAND [ARGS] [OPTIONS]\n"
        "\n"
        "Commands:\n"
        "  convert INPUT OUTPUT        convert a picture; '-' is standard input or output\n"
        "  animate OUT.gif FRAME...    make an animated GIF from pictures\n"
        "  formats                     list the formats and the plug-ins found\n"
        "  options gifout|pcdin        edit a plug-in's options in a dialog (needs a terminal)\n"
        "  config list | get KEY | set KEY VALUE | unset KEY\n"
        "                              read or change the stored options\n"
        "\n"
        "Options:\n"
        "  --set KEY=VALUE    override an option for this run (not stored)\n"
        "  --options FILE     option file (default $XDG_CONFIG_HOME/filterhost/options.conf)\n"
        "  --to FORMAT        output format: gif, png, jpeg, ppm, pgm, pnm, pam\n"
        "  --dpi N            give the picture a physical size of N pixels per inch\n"
        "  --max-pixels N     refuse pictures larger than N pixels (default 268435456)\n"
        "  --modules DIR      where the plug-ins are (default: lib/filterhost of the installation)\n"
        "  --partial          write a Photo CD picture that could be read only in part\n"
        "  --quiet            no progress bar\n"
        "  --delay CS         animate: delay per frame in hundredths of a second (default 10)\n"
        "  --loop N           animate: plays, 0 for endless (default 0)\n"
        "  --disposal MODE    animate: none, background or previous\n"
        "  --help, --version\n"
        "\n"
        "Options read by the plug-ins: GIF-EXPORT-INTERLACED (0/1), GIF-EXPORT-TRANSPARENT (0/1),\n"
        "PCD-IMPORT-RESOLUTION (BASE/16, BASE/4, BASE).\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    try {
        if (args.empty()) throw Usage{"no command given"};
        std::string command = args[0];
        if (command == "--help" || command == "-h" || command == "help") {
            PrintHelp();
            return 0;
        }
        if (command == "--version") {
            std::printf("filterhost %s\n", kVersion);
            return 0;
        }
        Options o = ParseOptions({args.begin() + 1, args.end()});
        if (command == "convert") return Convert(o);
        if (command == "animate") return Animate(o);
        if (command == "formats") return Formats(o);
        if (command == "config") return Config(o);
        if (command == "options") return OptionsDialog(o);
        throw Usage{"unknown command \"" + command + "\""};
    } catch (const Usage& u) {
        std::fprintf(stderr, "filterhost: %s\nTry 'filterhost --help'.\n", u.what.c_str());
        return 2;
    } catch (const Failure& f) {
        if (f.file.empty()) std::fprintf(stderr, "filterhost: %s\n", f.what.c_str());
        else std::fprintf(stderr, "filterhost: %s: %s\n", f.file.c_str(), f.what.c_str());
        return f.status;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "filterhost: not enough memory\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "filterhost: %s\n", e.what());
        return 1;
    }
}
