/*
 * Provides the tests' shared helpers: it builds and reads host Bitmaps, makes noisy photo-like
 * RGB, decodes GIFs through giflib into DecodedGif and runs the filterhost binary in a child
 * process with files as its standard streams. Every Bitmap helper opens an access, throws or
 * returns an empty result if it can't, and closes the access before returning. RunFilterhost
 * builds on TempDir and SpawnFilterhost. Rgba16Of and Psnr turn tool output into numbers tests can
 * compare.
 */
#include "testsupport.h"

#include <cstdio>

#include <fcntl.h>
#include <gif_lib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

Bitmap MakeIndexed(int32_t w, int32_t h, const std::vector<uint8_t>& indices,
                   const std::vector<PaletteColor>& palette) {
    Bitmap b({w, h}, 8);
    PixelWriteAccess* a = b.OpenWriteAccess();
    if (!a) throw std::runtime_error("cannot create bitmap");
    // The palette is sized and filled before any pixel is set by index; indices are read
    // row-major, w x h of them.
    a->SetPaletteSize(uint16_t(palette.size()));
    for (std::size_t i = 0; i < palette.size(); ++i) a->SetPaletteColor(uint16_t(i), palette[i]);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            a->SetPixel(y, x, PaletteColor::FromIndex(indices[std::size_t(y) * std::size_t(w) + std::size_t(x)]));
    b.CloseAccess(a);
    return b;
}

Bitmap MakeRgb(int32_t w, int32_t h, const std::vector<uint8_t>& rgb) {
    Bitmap b({w, h}, 24);
    PixelWriteAccess* a = b.OpenWriteAccess();
    if (!a) throw std::runtime_error("cannot create bitmap");
    // Each row copies w x 3 bytes straight from `rgb`, which must hold w x h x 3 bytes.
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(a->MutableRow(y), rgb.data() + std::size_t(y) * std::size_t(w) * 3, std::size_t(w) * 3);
    b.CloseAccess(a);
    return b;
}

Bitmap MakeMask(int32_t w, int32_t h, const std::vector<uint8_t>& transparent) {
    Bitmap b({w, h}, 1);
    PixelWriteAccess* a = b.OpenWriteAccess();
    if (!a) throw std::runtime_error("cannot create mask");
    // Index 1 (white) marks transparent pixels: any non-zero input gives 1, and zero gives 0.
    a->SetPaletteSize(2);
    a->SetPaletteColor(1, PaletteColor(255, 255, 255));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            a->SetPixel(y, x,
                        PaletteColor::FromIndex(transparent[std::size_t(y) * std::size_t(w) + std::size_t(x)] ? 1 : 0));
    b.CloseAccess(a);
    return b;
}

std::vector<uint8_t> PhotoRgb(int32_t w, int32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    // Makes a smooth picture from sine waves, with per-channel noise of -6 to 6 clamped to 0..255.
    // The noise is drawn red, green, blue for each pixel in row order, so a given seed always
    // gives the same picture.
    std::uniform_int_distribution<int> noise(-6, 6);
    std::vector<uint8_t> rgb(std::size_t(w) * std::size_t(h) * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            double fx = double(x) / w, fy = double(y) / h;
            double r = 128 + 100 * std::sin(fx * 6.3 + fy * 2.0);
            double g = 128 + 100 * std::cos(fy * 5.1 - fx * 1.3);
            double b = 128 + 90 * std::sin((fx + fy) * 4.0 + 1.0);
            uint8_t* p = &rgb[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3];
            p[0] = uint8_t(std::clamp(int(r) + noise(rng), 0, 255));
            p[1] = uint8_t(std::clamp(int(g) + noise(rng), 0, 255));
            p[2] = uint8_t(std::clamp(int(b) + noise(rng), 0, 255));
        }
    return rgb;
}

std::vector<uint8_t> Indices(Bitmap bitmap) {
    PixelReadAccess* a = bitmap.OpenReadAccess();
    // A bitmap that can't be opened gives an empty list, in this reader and the two below.
    if (!a) return {};
    std::vector<uint8_t> out;
    out.reserve(std::size_t(a->Width()) * std::size_t(a->Height()));
    for (int32_t y = 0; y < a->Height(); ++y)
        for (int32_t x = 0; x < a->Width(); ++x) out.push_back(a->PixelIndex(y, x));
    bitmap.CloseAccess(a);
    return out;
}

std::vector<PaletteColor> Palette(Bitmap bitmap) {
    PixelReadAccess* a = bitmap.OpenReadAccess();
    if (!a) return {};
    std::vector<PaletteColor> out;
    for (uint16_t i = 0; i < a->PaletteSize(); ++i) out.push_back(a->PaletteColor(i));
    bitmap.CloseAccess(a);
    return out;
}

std::vector<uint8_t> Colours(Bitmap bitmap) {
    PixelReadAccess* a = bitmap.OpenReadAccess();
    if (!a) return {};
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < a->Height(); ++y)
        for (int32_t x = 0; x < a->Width(); ++x) {
            PaletteColor c = a->GetPixel(y, x);
            // Three bytes per pixel, row-major, whatever the bitmap's depth.
            out.insert(out.end(), {c.red, c.green, c.blue});
        }
    bitmap.CloseAccess(a);
    return out;
}

namespace {
struct Source {
    std::span<const uint8_t> bytes;
    std::size_t pos = 0;
};
// giflib's read callback: copies at most what is left of the span and returns that count, which is
// 0 once the span is used up.
int ReadMem(GifFileType* g, GifByteType* out, int n) {
    auto* s = static_cast<Source*>(g->UserData);
    std::size_t k = std::min<std::size_t>(std::size_t(n), s->bytes.size() - s->pos);
    std::memcpy(out, s->bytes.data() + s->pos, k);
    s->pos += k;
    return int(k);
}
}  // namespace

DecodedGif DecodeGif(std::span<const uint8_t> bytes) {
    DecodedGif out;
    Source src{bytes, 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&src, ReadMem, &err);
    // On failure `error` holds giflib's message, or a fixed one if giflib has none, and `ok` stays
    // false.
    if (!gif) {
        out.error = GifErrorString(err) ? GifErrorString(err) : "open failed";
        return out;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        out.error = GifErrorString(gif->Error) ? GifErrorString(gif->Error) : "slurp failed";
        DGifCloseFile(gif, &err);
        return out;
    }
    out.ok = true;
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& s = gif->SavedImages[i];
        DecodedFrame f;
        f.left = s.ImageDesc.Left;
        f.top = s.ImageDesc.Top;
        f.width = s.ImageDesc.Width;
        f.height = s.ImageDesc.Height;
        f.interlaced = s.ImageDesc.Interlace;
        f.indices.assign(s.RasterBits, s.RasterBits + std::size_t(f.width) * std::size_t(f.height));
        // A local table wins over the global one; with neither, the palette stays empty.
        const ColorMapObject* map = s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : gif->SColorMap;
        if (map)
            for (int c = 0; c < map->ColorCount; ++c)
                f.palette.emplace_back(map->Colors[c].Red, map->Colors[c].Green, map->Colors[c].Blue);
        // Of several control extensions before an image, the last is the
        // one that holds, as browsers take it.
        for (int e = 0; e < s.ExtensionBlockCount; ++e) {
            const ExtensionBlock& x = s.ExtensionBlocks[e];
            GraphicsControlBlock gcb{};
            // Only graphics control blocks of at least 4 bytes that giflib can parse count.
            if (x.Function != GRAPHICS_EXT_FUNC_CODE || x.ByteCount < 4 ||
                DGifExtensionToGCB(std::size_t(x.ByteCount), x.Bytes, &gcb) != GIF_OK)
                continue;
            f.hasControl = true;
            f.delay = gcb.DelayTime;
            f.disposal = gcb.DisposalMode;
            f.transparentIndex = gcb.TransparentColor;
        }
        // The Netscape loop block is the 11-byte identifier followed by a sub-block whose bytes 1
        // and 2 hold the count, low byte first; a later frame's block overwrites an earlier one.
        for (int e = 0; e + 1 < s.ExtensionBlockCount; ++e) {
            const ExtensionBlock& b = s.ExtensionBlocks[e];
            if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
                std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0 && s.ExtensionBlocks[e + 1].ByteCount >= 3)
                out.loopCount = s.ExtensionBlocks[e + 1].Bytes[1] | s.ExtensionBlocks[e + 1].Bytes[2] << 8;
        }
        out.frames.push_back(std::move(f));
    }
    DGifCloseFile(gif, &err);
    return out;
}

uint8_t Respond(void* data, uint32_t percent) {
    auto* a = static_cast<ProgressAnswer*>(data);
    // Every percent is logged, and only the call numbered `at` (counting from 0) returns `value`;
    // e.g. at = 2 answers on the third call.
    a->log->push_back(percent);
    return a->calls++ == a->at ? a->value : 0;
}

pid_t SpawnFilterhost(const std::vector<std::string>& args, const std::string& in, const std::string& out,
                      const std::string& err, const std::vector<std::string>& env) {
    pid_t pid = fork();
    // In the child, the three files become stdin, stdout and stderr, the extra variables are
    // added, and filterhost gets its own path as argv[0]; exit 127 means exec failed. The parent
    // returns at once without waiting.
    if (pid == 0) {
        dup2(open(in.c_str(), O_RDONLY), 0);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        // putenv keeps the pointers it is given, and they stay valid because the child's copy of
        // `env` lives until exec replaces the process.
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        std::string bin = FILTERHOST_BIN_PATH;
        argv.push_back(bin.data());
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

CommandResult RunFilterhost(const std::vector<std::string>& args, const std::string& input,
                            const std::vector<std::string>& env) {
    std::string dir = TempDir();
    std::string inPath = dir + "/stdin", outPath = dir + "/stdout", errPath = dir + "/stderr";
    { std::ofstream(inPath, std::ios::binary) << input; }
    pid_t pid = SpawnFilterhost(args, inPath, outPath, errPath, env);
    int status = 0;
    waitpid(pid, &status, 0);
    CommandResult r;
    // A death by signal is reported shell-style as 128 plus the signal number, e.g. SIGSEGV (11)
    // as 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

std::string ShellOutput(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[65536];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    return out;
}

std::string TempDir() {
    // mkdtemp replaces the XXXXXX in place, so each call makes a new directory.
    std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/fhtest.XXXXXX");
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    return t;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Mismatched sizes or empty inputs give 0, and identical inputs give 99 instead of dividing by
    // zero. With every byte off by one, the result is 10 log10(65025), about 48.1 dB.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99;
    double mse = sum / double(a.size());
    return 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<uint16_t> Rgba16Of(const std::vector<uint8_t>& bytes) {
    const std::string text(bytes.begin(), bytes.end());
    std::size_t w = 0, h = 0, depth = 0, maxval = 0, at = 0;
    // P7 (PAM) takes WIDTH, HEIGHT, DEPTH and MAXVAL from lines before ENDHDR, and a missing key
    // reads as 0. Any other input is read as binary P5 or P6, where '6' means three samples a
    // pixel and any other digit means one.
    if (text.rfind("P7", 0) == 0) {
        const std::size_t end = text.find("ENDHDR\n");
        if (end == std::string::npos) return {};
        auto value = [&](const char* key) {
            const std::size_t k = text.find(std::string("\n") + key + " ");
            return k < end ? std::stoul(text.substr(k + std::strlen(key) + 2)) : 0ul;
        };
        w = value("WIDTH"), h = value("HEIGHT"), depth = value("DEPTH"), maxval = value("MAXVAL");
        at = end + 7;
    } else {
        int consumed = 0;
        unsigned long a = 0, b = 0, c = 0;
        if (std::sscanf(text.c_str() + 2, "%lu %lu %lu%n", &a, &b, &c, &consumed) != 3) return {};
        w = a, h = b, maxval = c, depth = text[1] == '6' ? 3 : 1;
        // Pixel data starts after the one whitespace byte that follows maxval; %n counted the
        // characters read up to that byte.
        at = 2 + std::size_t(consumed) + 1;
    }
    // When maxval is above 255, samples take two bytes, high byte first.
    const std::size_t wide = maxval > 255 ? 2 : 1;
    if (!maxval || bytes.size() < at + w * h * depth * wide) return {};
    std::vector<uint16_t> out;
    for (std::size_t i = 0; i < w * h; ++i) {
        uint32_t s[4] = {};
        for (std::size_t k = 0; k < depth; ++k, at += wide)
            s[k] = uint32_t((wide == 2 ? uint32_t(bytes[at]) << 8 | bytes[at + 1] : bytes[at]) * 65535 / maxval);
        uint16_t px[4] = {uint16_t(s[0]), uint16_t(s[1]), uint16_t(s[2]), 65535};
        // Grey depths copy the one value to all three channels; alpha is the second sample at
        // depth 2 and the fourth at depth 4, and fully opaque otherwise.
        if (depth <= 2) px[1] = px[2] = px[0];
        if (depth == 2) px[3] = uint16_t(s[1]);
        if (depth == 4) px[3] = uint16_t(s[3]);
        out.insert(out.end(), px, px + 4);
    }
    return out;
}

}  // namespace testing_support
