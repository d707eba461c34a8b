/*
 * Builds GIF files in memory through giflib's encoder and computes the RGBA pictures that tests
 * compare readers against. MakeGif writes the screen descriptor, an optional loop extension and,
 * for each frame, a control extension, an image descriptor and its rows, all into a byte vector
 * through a write callback. Playback, GifImagesOnScreen and FrameOnScreen turn decoded GIF frames
 * or host AnimationFrames into screens of one layout, four bytes a pixel with alpha 0 or 255, so
 * their results compare byte for byte. CoalescedByImageMagick runs convert in a child process as
 * an outside reference. ImageDataOffsets walks a file's blocks so tests can find each frame's
 * compressed data.
 */
#include "gifbuilder.h"

#include <gif_lib.h>
#include <sys/wait.h>

#include <dirent.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>

namespace testing_support {
namespace {

// giflib's write callback: UserData is the vector handed to EGifOpen and every byte is appended to
// it, so returning n tells the encoder that the whole write succeeded.
int WriteToVector(GifFileType* gif, const GifByteType* bytes, int n) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + n);
    return n;
}

// Converts a colour list to a giflib map, which the caller must free with GifFreeMapObject; an
// empty list gives nullptr, which giflib treats as no table.
ColorMapObject* MapOf(const std::vector<PaletteColor>& colours) {
    if (colours.empty()) return nullptr;
    std::vector<GifColorType> c(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i) c[i] = {colours[i].red, colours[i].green, colours[i].blue};
    ColorMapObject* map = GifMakeMapObject(int(colours.size()), c.data());
    // GifMakeMapObject refuses counts that are not a power of two, e.g. 3 colours, so such a spec
    // fails here instead of producing a file.
    if (!map) throw std::runtime_error("GifMakeMapObject: the table is not a power of two");
    return map;
}

}  // namespace

std::vector<uint8_t> MakeGif(const GifSpec& animation) {
    std::vector<uint8_t> out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, WriteToVector, &error);
    if (!gif) throw std::runtime_error("EGifOpen failed");
    // Forces a GIF89a header, which the control and application extensions written below need.
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = MapOf(animation.global);
    // Turns any GIF_ERROR into an exception that carries giflib's message for the handle's last
    // error.
    auto check = [&](int r) {
        if (r == GIF_ERROR) throw std::runtime_error(std::string("giflib: ") + GifErrorString(gif->Error));
    };
    // The colour resolution is always written as 8 bits; the descriptor takes its own copy of the
    // global map, so the map is freed right after.
    check(EGifPutScreenDesc(gif, animation.width, animation.height, 8, animation.background, global));
    GifFreeMapObject(global);
    // The loop extension is the Netscape application block plus a sub-block of 1 and the 16-bit
    // repeat count, low byte first; e.g. loop 300 (0x12C) is stored as 1, 0x2C, 0x01. A loop of -1
    // leaves the extension out, and values above 65535 lose their high bits.
    if (animation.loop >= 0) {
        const uint8_t app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
        const uint8_t sub[] = {1, uint8_t(animation.loop & 0xFF), uint8_t(animation.loop >> 8)};
        check(EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE));
        check(EGifPutExtensionBlock(gif, sizeof app, app));
        check(EGifPutExtensionBlock(gif, sizeof sub, sub));
        check(EGifPutExtensionTrailer(gif));
    }
    // Every frame gets a graphics control extension, even when all its fields are defaults.
    for (const GifFrameSpec& f : animation.frames) {
        // A TransparentColor of -1 is giflib's value for no transparent index.
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = f.disposal;
        gcb.DelayTime = f.delay;
        gcb.TransparentColor = f.transparent;
        GifByteType ext[4];
        // The packed extension body is 4 bytes: the flags, the delay (low byte first) and the
        // transparent index.
        std::size_t n = EGifGCBToExtension(&gcb, ext);
        check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext));
        // giflib keeps a copy of the last local table and, for a frame
        // without one, forgets it without freeing it.
        if (gif->Image.ColorMap && f.local.empty()) {
            GifFreeMapObject(gif->Image.ColorMap);
            gif->Image.ColorMap = nullptr;
        }
        // A frame without its own list passes nullptr and so uses the global table; a given local
        // map is copied by the descriptor call, so it too is freed at once.
        ColorMapObject* local = MapOf(f.local);
        check(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, local));
        GifFreeMapObject(local);
        // Indices are padded with 0 or cut to exactly width x height, so a short or empty list
        // still makes a complete image.
        std::vector<uint8_t> pixels = f.indices;
        pixels.resize(std::size_t(f.width) * std::size_t(f.height), 0);
        // Interlaced rows must reach EGifPutLine in storage order: pass 0 takes every 8th row from
        // row 0, pass 1 every 8th from row 4, pass 2 every 4th from row 2 and pass 3 every 2nd
        // from row 1. For a height of 10 that gives rows 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. Without
        // interlacing the loop is a single pass over the rows in order.
        static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        for (int pass = 0; pass < (f.interlace ? 4 : 1); ++pass)
            for (int y = f.interlace ? kStart[pass] : 0; y < f.height; y += f.interlace ? kStep[pass] : 1)
                check(EGifPutLine(gif, pixels.data() + std::size_t(y) * std::size_t(f.width), f.width));
    }
    // Closing writes the trailer through the callback and frees the handle, so `out` is complete
    // only after this call.
    if (EGifCloseFile(gif, &error) == GIF_ERROR) throw std::runtime_error("EGifCloseFile failed");
    return out;
}

// Draws 24-bit colours from a seeded Mersenne twister and keeps only those not seen before, so the
// same n and seed give the same n distinct colours in the same order; an n of 0 or less gives an
// empty table.
std::vector<PaletteColor> DistinctColours(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::set<uint32_t> seen;
    std::vector<PaletteColor> out;
    while (int(out.size()) < n) {
        // Bits 16-23 become red, bits 8-15 green and bits 0-7 blue.
        uint32_t c = rng() & 0xFFFFFF;
        if (seen.insert(c).second) out.emplace_back(uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c));
    }
    return out;
}

std::vector<std::vector<uint8_t>> Playback(const DecodedGif& gif) {
    // The screen is RGBA and starts all zero (nothing shown). It is updated in place, and a copy
    // is appended after each frame is drawn.
    const std::size_t n = std::size_t(gif.width) * std::size_t(gif.height);
    std::vector<uint8_t> screen(n * 4, 0), saved;
    std::vector<std::vector<uint8_t>> shown;
    auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < gif.width && y < gif.height; };
    for (std::size_t k = 0; k < gif.frames.size(); ++k) {
        // The previous frame's disposal is applied before this frame is drawn. Disposal 2 clears
        // that frame's rectangle, clipped to the screen, to empty instead of to the background
        // colour; 3 brings back the screen as it was before that frame was drawn; 0, 1 and other
        // values leave the screen as it is.
        if (k > 0) {
            const DecodedFrame& before = gif.frames[k - 1];
            if (before.disposal == 2)
                for (int y = before.top; y < before.top + before.height; ++y)
                    for (int x = before.left; x < before.left + before.width; ++x)
                        if (inside(x, y))
                            std::fill_n(&screen[4 * (std::size_t(y) * std::size_t(gif.width) + std::size_t(x))], 4, 0);
            if (before.disposal == 3) screen = saved;
        }
        const DecodedFrame& f = gif.frames[k];
        // The snapshot for disposal 3 is taken before drawing; e.g. when frame 0 has disposal 3,
        // frame 1 is drawn over the empty screen, not over frame 0.
        if (f.disposal == 3) saved = screen;
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) {
                const uint8_t index = f.indices[std::size_t(y) * std::size_t(f.width) + std::size_t(x)];
                // Transparent pixels and pixels that fall off the screen leave what is under them.
                if (index == f.transparentIndex || !inside(f.left + x, f.top + y)) continue;
                uint8_t* p = &screen[4 * (std::size_t(f.top + y) * std::size_t(gif.width) + std::size_t(f.left + x))];
                // An index beyond the frame's table draws opaque black, not nothing.
                const PaletteColor c = index < f.palette.size() ? f.palette[index] : PaletteColor(0, 0, 0);
                p[0] = c.red, p[1] = c.green, p[2] = c.blue, p[3] = 255;
            }
        shown.push_back(screen);
    }
    return shown;
}

bool HaveImageMagick() { return ::access("/usr/bin/convert", X_OK) == 0; }

std::vector<std::vector<uint8_t>> CoalescedByImageMagick(const std::string& path, int& width, int& height) {
    std::vector<std::vector<uint8_t>> frames;
    if (!HaveImageMagick()) return frames;
    // The frames are written as numbered PAM files into a fresh temporary directory, so files from
    // earlier runs can't be read back as frames.
    std::string dir = TempDir();
    pid_t pid = fork();
    // In the child, stderr is silenced and the process is replaced by convert; if exec fails the
    // child exits with 127, which the parent reads as failure.
    if (pid == 0) {
        std::freopen("/dev/null", "w", stderr);
        std::string out = dir + "/f-%05d.pam";
        execl("/usr/bin/convert", "convert", path.c_str(), "-coalesce", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    // A death by signal or a nonzero exit from convert yields no frames at all.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return frames;
    // Reads f-00000.pam, f-00001.pam and so on until one is missing or empty (ReadFile gives an
    // empty vector then) or shows no header end within its first 200 bytes.
    for (int i = 0;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f-%05d.pam", i);
        std::vector<uint8_t> pam = ReadFile(dir + name);
        if (pam.empty()) break;
        const std::string text(pam.begin(), pam.begin() + std::min<std::size_t>(pam.size(), 200));
        const std::size_t end = text.find("ENDHDR\n");
        if (end == std::string::npos) break;
        int w = 0, h = 0, depth = 0;
        std::sscanf(text.c_str() + text.find("WIDTH"), "WIDTH %d", &w);
        std::sscanf(text.c_str() + text.find("HEIGHT"), "HEIGHT %d", &h);
        std::sscanf(text.c_str() + text.find("DEPTH"), "DEPTH %d", &depth);
        // The width and height reported are those of the last frame read.
        width = w, height = h;
        // Samples start after the 7 bytes of "ENDHDR\n", one byte a sample and `depth` samples a
        // pixel.
        const uint8_t* p = pam.data() + end + 7;
        std::vector<uint8_t> rgba(std::size_t(w) * std::size_t(h) * 4, 0);
        for (std::size_t q = 0; q < std::size_t(w) * std::size_t(h); ++q, p += depth) {
            // Depths 1 and 2 are grey, copied to all three channels, and depths 3 and 4 are RGB;
            // alpha comes from the second sample at depth 2 and from the fourth at depth 4. Any
            // non-zero alpha becomes 255, and zero alpha leaves the pixel all zero, as in
            // Playback's output.
            uint8_t r = p[0], g = depth >= 3 ? p[1] : p[0], b = depth >= 3 ? p[2] : p[0];
            uint8_t a = depth == 4 ? p[3] : depth == 2 ? p[1] : 255;
            if (a == 0) continue;
            rgba[4 * q] = r, rgba[4 * q + 1] = g, rgba[4 * q + 2] = b, rgba[4 * q + 3] = 255;
        }
        frames.push_back(std::move(rgba));
    }
    return frames;
}

// Each image of `file` alone on the screen as RGBA, as giflib decodes it:
// the transparent index and indices past the table show nothing.
std::vector<std::vector<uint8_t>> GifImagesOnScreen(const DecodedGif& d, Size screen) {
    // Unlike Playback, every frame starts on a blank screen, and an index past the table is
    // skipped instead of being drawn black.
    std::vector<std::vector<uint8_t>> out;
    for (const DecodedFrame& f : d.frames) {
        std::vector<uint8_t> s(std::size_t(screen.width) * std::size_t(screen.height) * 4, 0);
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) {
                const int sx = f.left + x, sy = f.top + y;
                const uint8_t i = f.indices[std::size_t(y) * std::size_t(f.width) + std::size_t(x)];
                // Only the right and bottom edges are checked: GIF stores frame offsets as
                // unsigned values, so left and top can't move a pixel off the top-left.
                if (sx >= screen.width || sy >= screen.height || i == f.transparentIndex || i >= f.palette.size())
                    continue;
                uint8_t* p = &s[4 * (std::size_t(sy) * std::size_t(screen.width) + std::size_t(sx))];
                p[0] = f.palette[i].red, p[1] = f.palette[i].green, p[2] = f.palette[i].blue, p[3] = 255;
            }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<uint8_t> FrameOnScreen(const AnimationFrame& f, Size screen) {
    // Draws a host AnimationFrame the way GifImagesOnScreen draws a decoded one, so the two
    // compare byte for byte.
    std::vector<uint8_t> s(std::size_t(screen.width) * std::size_t(screen.height) * 4, 0);
    const Size size = f.bitmap.PixelSize();
    const std::vector<uint8_t> rgb = Colours(f.bitmap.Image());
    // A transparent bitmap's mask gives a non-zero index where a pixel is hidden (as MakeMask
    // writes it); without a mask, an all-zero list hides nothing.
    const std::vector<uint8_t> hidden =
        f.bitmap.IsTransparent() ? Indices(f.bitmap.Mask()) : std::vector<uint8_t>(rgb.size() / 3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(size.width) + std::size_t(x);
            if (hidden[i]) continue;
            // Nothing is clipped here, so the frame's position plus its size must lie inside
            // `screen`.
            uint8_t* p =
                &s[4 * (std::size_t(f.position.y + y) * std::size_t(screen.width) + std::size_t(f.position.x + x))];
            std::copy(&rgb[3 * i], &rgb[3 * i] + 3, p);
            p[3] = 255;
        }
    return s;
}

// Where each frame's image data (its LZW code size byte) starts.
std::vector<std::size_t> ImageDataOffsets(const std::vector<uint8_t>& g) {
    std::vector<std::size_t> at;
    // Blocks start after the 6-byte signature and the 7-byte logical screen descriptor. Bit 7 of
    // the packed byte at offset 10 marks a global table of 3 << (n + 1) bytes, where n is the
    // byte's low three bits; e.g. n = 7 gives 768 bytes.
    std::size_t p = 13;
    if (g[10] & 0x80) p += 3u << ((g[10] & 7) + 1);
    // Skips a chain of data sub-blocks, each led by its length byte, and then the zero-length
    // terminator.
    auto skipBlocks = [&] {
        while (p < g.size() && g[p] != 0) p += g[p] + 1u;
        ++p;
    };
    // Stops at the trailer (0x3B), at the end of the bytes, or at any byte that is neither an
    // extension introducer nor an image separator.
    while (p < g.size() && g[p] != 0x3B) {
        if (g[p] == 0x21) {
            // Passes the 0x21 introducer and the label byte.
            p += 2;
            skipBlocks();
        } else if (g[p] == 0x2C) {
            // The image descriptor is 10 bytes with its packed flags last, and any local table
            // after it is sized like the global one.
            const uint8_t flags = g[p + 9];
            p += 10;
            if (flags & 0x80) p += 3u << ((flags & 7) + 1);
            // The offset recorded is that of the LZW minimum code size byte, which is stepped over
            // before the data sub-blocks are skipped.
            at.push_back(p);
            ++p;
            skipBlocks();
        } else {
            break;
        }
    }
    return at;
}

}  // namespace testing_support
