#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"

namespace fh {
namespace {
struct GifSource {
    std::span<const uint8_t> bytes;
    std::size_t pos = 0;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int n) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    std::size_t k = std::min<std::size_t>(std::size_t(n), src->bytes.size() - src->pos);
    std::memcpy(out, src->bytes.data() + src->pos, k);
    src->pos += k;
    return int(k);
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The application extensions the reader understands: the loop count and the
// logical-size (physical size) extension. `id` is the 11-byte identifier
// block, `data` the first data sub-block (length byte first).
void ApplicationExtension(const uint8_t* id, const uint8_t* data, int& loop, Size& physical) {
    if (!data) return;
    const uint8_t n = data[0];
    const uint8_t* d = data + 1;
    if (std::memcmp(id, "NETSCAPE2.0", 11) == 0 && n >= 3 && d[0] == 1) {
        int count = d[1] | d[2] << 8;
        // The file stores repetitions after the first play; 0 is endless.
        loop = count == 0 ? 0 : std::min(65535, count + 1);
    } else if (std::memcmp(id, "VELDRIX 5.0", 11) == 0 && n >= 9 && d[0] == 1) {
        physical = {int32_t(Le32(d + 1)), int32_t(Le32(d + 5))};
    }
}

// Two signals that never leave this file: the reader below catches them
// and turns them into the Error it throws, after deciding what the frames
// before them are worth. The data stopped: what was read so far is all
// there is.
struct Truncated {};

// The blocks contradict the format: the frames before are whole.
struct DamagedData {
    std::string why;
};

[[noreturn]] void Damaged(const GifFileType* gif) {
    if (gif->Error == D_GIF_ERR_READ_FAILED) throw Truncated{};
    const char* why = GifErrorString(gif->Error);
    throw DamagedData{std::string("damaged GIF data: ") + (why ? why : "the data ends early or is malformed")};
}

// Where a frame lands on the logical screen: its declared rectangle cut to
// the screen, as browsers, gifsicle and ImageMagick show it. A frame wholly
// outside is empty.
struct Clip {
    int32_t left = 0, top = 0, width = 0, height = 0;
    bool Empty() const { return width <= 0 || height <= 0; }
};

Clip ClipToScreen(const GifImageDesc& d, Size screen) {
    Clip c;
    const int64_t right = std::min<int64_t>(int64_t(d.Left) + d.Width, screen.width);
    const int64_t bottom = std::min<int64_t>(int64_t(d.Top) + d.Height, screen.height);
    c.left = std::max(0, d.Left);
    c.top = std::max(0, d.Top);
    c.width = int32_t(std::max<int64_t>(0, right - c.left));
    c.height = int32_t(std::max<int64_t>(0, bottom - c.top));
    return c;
}

// How a frame's data ended.
struct FrameEnd {
    bool complete = true;  // every row arrived
    std::string damage;    // why the data is malformed ("" when it is not)
};

// Passes over the LZW data of the frame whose descriptor was just read.
void SkipFrameData(GifFileType* gif) {
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) Damaged(gif);
    while (block)
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR) Damaged(gif);
}

// Reads the frame whose image descriptor was just read into an 8-bit bitmap
// of its part on the screen (rows in display order), with a mask where the
// transparent index appears. Rows are decoded one at a time into a buffer of
// the declared width, so that a frame reaching far off the screen costs no
// memory for what is not shown. When the data ends or breaks off inside the
// frame, `end` says so and the rows not read stay index 0.
MaskedBitmap ReadFrame(GifFileType* gif, const Clip& clip, int transparentIndex, FrameEnd& end,
                       const std::function<void()>& tick) {
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    Bitmap image({clip.width, clip.height}, 8);
    PixelWriteAccess* a = image.OpenWriteAccess();
    if (!a) throw Error(Fault::Limit, "not enough memory for a frame");
    struct Closer {
        Bitmap& b;
        PixelWriteAccess* a;
        void Close() {
            if (a) b.CloseAccess(a);
            a = nullptr;
        }
        ~Closer() { Close(); }
    } closer{image, a};
    int colours = map ? map->ColorCount : 256;
    a->SetPaletteSize(uint16_t(colours));
    for (int i = 0; i < colours; ++i) {
        if (map)
            a->SetPaletteColor(uint16_t(i),
                               PaletteColor(map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue));
        else a->SetPaletteColor(uint16_t(i), PaletteColor(uint8_t(i), uint8_t(i), uint8_t(i)));
    }
    std::vector<uint8_t> row(std::size_t(d.Width));
    const int32_t skipLeft = clip.left - d.Left, skipTop = clip.top - d.Top;
    // Interlaced rows arrive in four passes: every 8th from 0, every 8th
    // from 4, every 4th from 2, every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    bool going = true;
    for (int pass = 0; pass < passes && going; ++pass)
        for (int y = d.Interlace ? kStart[pass] : 0; y < d.Height && going; y += d.Interlace ? kStep[pass] : 1) {
            // A large frame is many rows: the progress (and with it a
            // Ctrl-C) is heard every so often within it.
            if ((y & 255) == 255) tick();
            if (DGifGetLine(gif, row.data(), d.Width) == GIF_ERROR) {
                end.complete = false;
                if (gif->Error != D_GIF_ERR_READ_FAILED) {
                    const char* why = GifErrorString(gif->Error);
                    end.damage = why ? why : "malformed data";
                }
                going = false;
                break;
            }
            const int32_t cy = y - skipTop;
            if (cy >= 0 && cy < clip.height)
                std::memcpy(a->MutableRow(cy), row.data() + skipLeft, std::size_t(clip.width));
        }
    bool anyTransparent = false;
    for (int y = 0; transparentIndex >= 0 && y < clip.height && !anyTransparent; ++y)
        anyTransparent = std::memchr(a->Row(y), transparentIndex, std::size_t(clip.width)) != nullptr;
    if (!anyTransparent) {
        closer.Close();
        return MaskedBitmap(image);
    }
    Bitmap mask({clip.width, clip.height}, 1);
    PixelWriteAccess* m = mask.OpenWriteAccess();
    if (!m) throw Error(Fault::Limit, "not enough memory for the mask");
    m->SetPaletteSize(2);
    m->SetPaletteColor(1, PaletteColor(255, 255, 255));
    // The hidden pixels take the index of a shown one, so that the
    // transparent entry is free again: a frame that uses every other entry
    // of a full table then keeps its colours exactly when a writer needs an
    // entry for its own transparent colour.
    int shownIndex = -1;
    for (int y = 0; y < clip.height && shownIndex < 0; ++y) {
        const uint8_t* r = a->Row(y);
        for (int x = 0; x < clip.width && shownIndex < 0; ++x)
            if (r[x] != transparentIndex) shownIndex = r[x];
    }
    for (int y = 0; y < clip.height; ++y) {
        uint8_t* r = a->MutableRow(y);
        for (int x = 0; x < clip.width; ++x)
            if (r[x] == transparentIndex) {
                m->SetPixel(y, x, PaletteColor::FromIndex(1));
                if (shownIndex >= 0) r[x] = uint8_t(shownIndex);
            }
    }
    mask.CloseAccess(m);
    closer.Close();
    return MaskedBitmap(image, mask);
}

// A frame with nothing on the screen: one transparent pixel that keeps the
// frame's place and delay and, with disposal none, changes nothing.
MaskedBitmap NothingShown() {
    Bitmap image({1, 1}, 8);
    Bitmap mask({1, 1}, 1);
    PixelWriteAccess* m = mask.OpenWriteAccess();
    if (!m) throw Error(Fault::Limit, "not enough memory for a frame");
    m->SetPaletteSize(2);
    m->SetPaletteColor(1, PaletteColor(255, 255, 255));
    m->SetPixel(0, 0, PaletteColor::FromIndex(1));
    mask.CloseAccess(m);
    return MaskedBitmap(image, mask);
}

// The logical screen: as declared, or where a file declares none (0 wide or
// high), what its first frame covers, as browsers show such files.
Size ScreenOf(const GifFileType* gif) {
    if (gif->SWidth > 0 && gif->SHeight > 0) return {gif->SWidth, gif->SHeight};
    return {gif->Image.Left + gif->Image.Width, gif->Image.Top + gif->Image.Height};
}

// The pixels all the frames take once cut to the screen, counted from their
// descriptors alone (the LZW data is passed over, nothing is decoded), so
// that an animation too large for the pixel budget is refused before any
// frame is allocated. A damaged stretch ends the count: the decoding says
// what is wrong there.
uint64_t ShownPixelsOfAllFrames(std::span<const uint8_t> bytes) {
    GifSource src{bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&src, ReadFromMemory, &error);
    if (!gif) return 0;
    uint64_t total = 0;
    Size screen{gif->SWidth, gif->SHeight};
    bool first = true;
    try {
        for (GifRecordType type = UNDEFINED_RECORD_TYPE; type != TERMINATE_RECORD_TYPE;) {
            if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
            if (type == IMAGE_DESC_RECORD_TYPE) {
                if (DGifGetImageDesc(gif) == GIF_ERROR) break;
                if (first && (screen.width <= 0 || screen.height <= 0)) screen = ScreenOf(gif);
                first = false;
                Clip c = ClipToScreen(gif->Image, screen);
                if (!c.Empty()) total += uint64_t(c.width) * uint64_t(c.height);
                SkipFrameData(gif);
            } else if (type == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) break;
                while (block)
                    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) throw Truncated{};
            }
        }
    } catch (...) {}
    int e = 0;
    DGifCloseFile(gif, &e);
    return total;
}
}  // namespace

Graphic ReadGif(std::span<const uint8_t> bytes, ReadContext& context) {
    GifSource src{bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&src, ReadFromMemory, &error);
    if (!gif)
        throw Error(Fault::Input,
                    std::string("damaged GIF data: ") + (GifErrorString(error) ? GifErrorString(error) : "?"));
    struct Closer {
        GifFileType* g;
        ~Closer() {
            int e = 0;
            DGifCloseFile(g, &e);
        }
    } closer{gif};
    if (!WithinPixelLimit(uint64_t(gif->SWidth), uint64_t(gif->SHeight)))
        throw Error(Fault::Limit, "the picture is larger than the pixel limit");

    // Records one at a time rather than DGifSlurp, so that each frame's size
    // is checked before anything is allocated for it, and frames a still
    // output does not need are skipped undecoded.
    int loop = 1;
    Size physical;
    Animation anim;
    Size screen{gif->SWidth, gif->SHeight};
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    const bool streaming = bool(context.onFrame);
    // All the frames together stay within the pixel limit, as one picture
    // must: a small file of many large frames cannot take the memory of all.
    // They are counted before the first is decoded. Frames handed on one at
    // a time are never held together: each is within the screen, and the
    // screen within the limit.
    const uint64_t limit = CallScope::CurrentPixelLimit();
    if (!context.firstFrameOnly && !streaming && ShownPixelsOfAllFrames(bytes) > limit)
        throw Error(Fault::Limit, "the frames hold more pixels in all than the pixel limit of " +
                                      std::to_string(limit) + " (--max-pixels raises it)");
    uint64_t budget = limit;
    bool complete = true;
    bool stopped = false;
    std::string damage;
    bool clipped = false;
    context.frames = 0;
    auto finish = [&]() {
        Graphic g;
        if (streaming) {
            // The frames went to the caller; what stays is the still they
            // make when there is only one.
        } else if (anim.FrameCount() == 1) {
            g.Assign(anim.Frame(0).bitmap);
        } else {
            anim.SetDisplaySize(screen);
            anim.SetLoopCount(uint16_t(loop));
            g.Assign(anim);
        }
        context.screen = screen;
        context.physical = physical;
        if (!g.IsEmpty() && physical.width > 0 && physical.height > 0)
            g.SetPreferredSize(physical, MapMode{MapMode::HundredthMm});
        return g;
    };
    int decoded = 0;
    try {
        for (GifRecordType type = UNDEFINED_RECORD_TYPE; type != TERMINATE_RECORD_TYPE && complete && !stopped;) {
            if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
                // Cut at a block boundary after whole frames (many files lack
                // the trailer): every frame is there.
                if (gif->Error == D_GIF_ERR_READ_FAILED && decoded > 0) break;
                Damaged(gif);
            }
            if (type == IMAGE_DESC_RECORD_TYPE) {
                if (DGifGetImageDesc(gif) == GIF_ERROR) Damaged(gif);
                const int index = context.frames++;
                if (index == 0 && (screen.width <= 0 || screen.height <= 0)) {
                    screen = ScreenOf(gif);
                    if (!WithinPixelLimit(uint64_t(screen.width), uint64_t(screen.height)))
                        throw Error(Fault::Limit, "the picture is larger than the pixel limit");
                }
                context.Report(uint32_t(uint64_t(src.pos) * 100 / std::max<std::size_t>(bytes.size(), 1)));
                if (context.firstFrameOnly && decoded > 0) {
                    SkipFrameData(gif);
                    continue;
                }
                const GifImageDesc& d = gif->Image;
                if (d.Width <= 0 || d.Height <= 0) throw Error(Fault::Input, "a frame has no pixels");
                if (!WithinPixelLimit(uint64_t(d.Width), uint64_t(d.Height)))
                    throw Error(Fault::Limit, "a frame is larger than the pixel limit");
                const Clip clip = ClipToScreen(d, screen);
                if (clip.left != d.Left || clip.top != d.Top || clip.width != d.Width || clip.height != d.Height)
                    clipped = true;
                AnimationFrame f;
                f.waitTime = uint32_t(gcb.DelayTime);
                f.disposal = gcb.DisposalMode == DISPOSE_BACKGROUND ? 1 : gcb.DisposalMode == DISPOSE_PREVIOUS ? 3 : 0;
                if (clip.Empty()) {
                    SkipFrameData(gif);
                    f.bitmap = NothingShown();
                    f.disposal = 0;
                } else {
                    const uint64_t pixels = uint64_t(clip.width) * uint64_t(clip.height);
                    if (!streaming && pixels > budget)
                        throw Error(Fault::Limit, "the frames hold more pixels in all than the pixel limit of " +
                                                      std::to_string(limit) + " (--max-pixels raises it)");
                    if (!streaming) budget -= pixels;
                    FrameEnd end;
                    f.bitmap = ReadFrame(gif, clip, gcb.TransparentColor, end, [&] {
                        context.Report(uint32_t(uint64_t(src.pos) * 100 / std::max<std::size_t>(bytes.size(), 1)));
                    });
                    f.position = {clip.left, clip.top};
                    if (!end.damage.empty()) {
                        damage = "the data of frame " + std::to_string(index) +
                                 " (counted from 0) is damaged: " + end.damage;
                        // A damaged frame after the first is left out: the
                        // frames before it are whole. The first is kept as
                        // far as it was read, as every reader does.
                        complete = false;
                        if (decoded > 0) break;
                    }
                    if (!end.complete) complete = false;
                }
                ++decoded;
                if (streaming) {
                    context.screen = screen;
                    context.physical = physical;
                    stopped = !context.onFrame(f, context);
                } else if (!anim.AddFrame(std::move(f))) {
                    throw Error(Fault::Input, "the GIF file holds more than 65535 frames");
                }
                gcb = GraphicsControlBlock{};
                gcb.TransparentColor = NO_TRANSPARENT_COLOR;
            } else if (type == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) Damaged(gif);
                uint8_t id[11] = {};
                bool application = code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11;
                if (application) std::memcpy(id, block + 1, 11);
                if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
                    DGifExtensionToGCB(block[0], block + 1, &gcb);
                for (bool first = true; block; first = false) {
                    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) Damaged(gif);
                    if (application && first) ApplicationExtension(id, block, loop, physical);
                }
            }
        }
    } catch (const Truncated&) {
        if (decoded == 0) throw Error(Fault::EndedEarly, "the input ended early, before the first frame");
        complete = false;
    } catch (const DamagedData& e) {
        // Damage between frames: the frames before it are whole.
        if (decoded == 0) throw Error(Fault::Input, e.why);
        const std::string where = e.why + " after frame " + std::to_string(context.frames - 1) + " (counted from 0)";
        // A still needs only the first frame, which is whole: the damage
        // further on is said, and the frame written.
        if (context.firstFrameOnly) context.Lost(where + "; the first frame is whole");
        else damage = where, complete = false;
    }
    if (clipped) context.Lost("frames reaching outside the logical screen are cut to it");
    if (decoded == 0) throw Error(Fault::Input, "the GIF file holds no picture");
    if (!damage.empty()) throw Error::EndedEarly(finish(), damage);
    if (!complete) throw Error::EndedEarly(finish());
    return finish();
}

}  // namespace fh
