#include <gif_lib.h>

#include <algorithm>
#include <cstring>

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

// The data stopped: what was read so far is all there is.
struct Truncated {};

[[noreturn]] void Damaged(const GifFileType* gif) {
    if (gif->Error == D_GIF_ERR_READ_FAILED) throw Truncated{};
    const char* why = GifErrorString(gif->Error);
    throw CodecError(std::string("damaged GIF data: ") + (why ? why : "the data ends early or is malformed"));
}

// Reads the frame whose image descriptor was just read, straight into an
// 8-bit bitmap (rows in display order), with a mask where the transparent
// index appears. When the data ends inside the frame, `complete` is cleared
// and the rows not read stay index 0.
MaskedBitmap ReadFrame(GifFileType* gif, int transparentIndex, bool& complete) {
    complete = true;
    const GifImageDesc& d = gif->Image;
    if (d.Width <= 0 || d.Height <= 0) throw CodecError("a frame has no pixels");
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    Bitmap image({d.Width, d.Height}, 8);
    PixelWriteAccess* a = image.OpenWriteAccess();
    if (!a) throw CodecError("not enough memory for a frame");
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
    // Interlaced rows arrive in four passes: every 8th from 0, every 8th
    // from 4, every 4th from 2, every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes && complete; ++pass)
        for (int y = d.Interlace ? kStart[pass] : 0; y < d.Height && complete; y += d.Interlace ? kStep[pass] : 1)
            if (DGifGetLine(gif, a->MutableRow(y), d.Width) == GIF_ERROR) {
                if (gif->Error != D_GIF_ERR_READ_FAILED) Damaged(gif);
                complete = false;
            }
    bool anyTransparent = false;
    for (int y = 0; transparentIndex >= 0 && y < d.Height && !anyTransparent; ++y)
        anyTransparent = std::memchr(a->Row(y), transparentIndex, std::size_t(d.Width)) != nullptr;
    if (!anyTransparent) {
        closer.Close();
        return MaskedBitmap(image);
    }
    Bitmap mask({d.Width, d.Height}, 1);
    PixelWriteAccess* m = mask.OpenWriteAccess();
    if (!m) throw CodecError("not enough memory for the mask");
    m->SetPaletteSize(2);
    m->SetPaletteColor(1, PaletteColor(255, 255, 255));
    for (int y = 0; y < d.Height; ++y) {
        const uint8_t* row = a->Row(y);
        for (int x = 0; x < d.Width; ++x)
            if (row[x] == transparentIndex) m->SetPixel(y, x, PaletteColor::FromIndex(1));
    }
    mask.CloseAccess(m);
    closer.Close();
    return MaskedBitmap(image, mask);
}
}  // namespace

Graphic ReadGif(std::span<const uint8_t> bytes, ReadContext& context) {
    GifSource src{bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&src, ReadFromMemory, &error);
    if (!gif)
        throw CodecError(std::string("damaged GIF data: ") + (GifErrorString(error) ? GifErrorString(error) : "?"));
    struct Closer {
        GifFileType* g;
        ~Closer() {
            int e = 0;
            DGifCloseFile(g, &e);
        }
    } closer{gif};
    if (!WithinPixelLimit(uint64_t(gif->SWidth), uint64_t(gif->SHeight)))
        throw CodecError("the picture is larger than the pixel limit");

    // Records one at a time rather than DGifSlurp, so that each frame's size
    // is checked before anything is allocated for it, and frames a still
    // output does not need are skipped undecoded.
    int loop = 1;
    Size physical;
    Animation anim;
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    // All the frames together stay within the pixel limit, as one picture
    // must: a small file of many large frames cannot take the memory of all.
    uint64_t budget = CallScope::CurrentPixelLimit();
    bool complete = true;
    context.frames = 0;
    auto finish = [&]() {
        Graphic g;
        if (anim.FrameCount() == 1) {
            g.Assign(anim.Frame(0).bitmap);
        } else {
            anim.SetDisplaySize({gif->SWidth, gif->SHeight});
            anim.SetLoopCount(uint16_t(loop));
            g.Assign(anim);
        }
        if (physical.width > 0 && physical.height > 0) g.SetPreferredSize(physical, MapMode{MapMode::HundredthMm});
        return g;
    };
    try {
        for (GifRecordType type = UNDEFINED_RECORD_TYPE; type != TERMINATE_RECORD_TYPE && complete;) {
            if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
                // Cut at a block boundary after whole frames (many files lack
                // the trailer): every frame is there.
                if (gif->Error == D_GIF_ERR_READ_FAILED && anim.FrameCount() > 0) break;
                Damaged(gif);
            }
            if (type == IMAGE_DESC_RECORD_TYPE) {
                if (DGifGetImageDesc(gif) == GIF_ERROR) Damaged(gif);
                ++context.frames;
                context.Report(uint32_t(uint64_t(src.pos) * 100 / std::max<std::size_t>(bytes.size(), 1)));
                if (context.firstFrameOnly && anim.FrameCount() > 0) {
                    // Skipped: the LZW data passes sub-block by sub-block.
                    int codeSize = 0;
                    GifByteType* block = nullptr;
                    if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) Damaged(gif);
                    while (block)
                        if (DGifGetCodeNext(gif, &block) == GIF_ERROR) Damaged(gif);
                    continue;
                }
                const uint64_t frameWidth = uint64_t(std::max(gif->Image.Width, 0));
                const uint64_t frameHeight = uint64_t(std::max(gif->Image.Height, 0));
                if (!WithinPixelLimit(frameWidth, frameHeight))
                    throw CodecError("a frame is larger than the pixel limit");
                const uint64_t pixels = frameWidth * frameHeight;
                if (pixels > budget)
                    throw CodecError("the frames hold more pixels in all than the pixel limit of " +
                                     std::to_string(CallScope::CurrentPixelLimit()) + " (--max-pixels raises it)");
                budget -= pixels;
                AnimationFrame f;
                f.bitmap = ReadFrame(gif, gcb.TransparentColor, complete);
                f.position = {gif->Image.Left, gif->Image.Top};
                f.waitTime = uint32_t(gcb.DelayTime);
                f.disposal = gcb.DisposalMode == DISPOSE_BACKGROUND ? 1 : gcb.DisposalMode == DISPOSE_PREVIOUS ? 3 : 0;
                if (!anim.AddFrame(std::move(f))) throw CodecError("the GIF file holds more than 65535 frames");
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
        if (anim.FrameCount() == 0) throw CodecError("the input ended early, before the first frame");
        complete = false;
    }
    if (anim.FrameCount() == 0) throw CodecError("the GIF file holds no picture");
    if (!complete) throw EndedEarly(finish());
    return finish();
}

}  // namespace fh
