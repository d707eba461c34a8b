/*
 * Decodes a GIF held in memory into a Graphic: a file with one frame becomes a masked bitmap, and
 * a file with several frames becomes an Animation. ReadGif opens the data through DGifOpen, with
 * ReadFromMemory pulling bytes from a GifSource cursor. It checks the logical screen against the
 * pixel limit, then lets DGifSlurp decode all frames before anything is built. ScanExtensions then
 * walks the file-level and per-frame extension lists for the loop count and the physical size.
 * FrameBitmap turns each decoded frame into an 8-bit palette bitmap, adding a 1-bit mask where the
 * transparent index occurs.
 */
#include <gif_lib.h>

#include <cstring>

#include "filterhost/codecs.h"

namespace fh {
namespace {
struct GifSource {
    std::span<const uint8_t> bytes;
    std::size_t pos = 0;
};

// Read callback for giflib: it copies at most n bytes from the current position and advances it,
// returning fewer than n near the end, e.g. with 10 bytes left and n = 16 it copies and returns
// 10.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int n) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    std::size_t k = std::min<std::size_t>(std::size_t(n), src->bytes.size() - src->pos);
    std::memcpy(out, src->bytes.data() + src->pos, k);
    src->pos += k;
    return int(k);
}

// Assembles four bytes least significant first: 01 02 00 00 gives 0x0201 = 513.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Looks through one list of extension blocks for the loop count and the
// logical-size (physical size) extension.
void ScanExtensions(const ExtensionBlock* blocks, int count, int& loop, Size& physical) {
    for (int i = 0; i < count; ++i) {
        const ExtensionBlock& b = blocks[i];
        // An application extension is an 11-byte identifier block followed by its data sub-block
        // in the next entry, so a final entry with nothing after it is passed over.
        if (b.Function != APPLICATION_EXT_FUNC_CODE || b.ByteCount != 11 || i + 1 >= count) continue;
        const ExtensionBlock& data = blocks[i + 1];
        if (std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0 && data.ByteCount >= 3 && data.Bytes[0] == 1) {
            // The count is little-endian after sub-block id 1; a stored 2 yields loop = 3, capped
            // at 65535.
            int n = data.Bytes[1] | data.Bytes[2] << 8;
            // The file stores repetitions after the first play; 0 is endless.
            loop = n == 0 ? 0 : std::min(65535, n + 1);
        } else if (std::memcmp(b.Bytes, "VELDRIX 5.0", 11) == 0 && data.ByteCount >= 9 && data.Bytes[0] == 1) {
            // Width then height, each 32-bit little-endian after sub-block id 1, taken as signed;
            // ReadGif applies them only when both are positive.
            physical = {int32_t(Le32(data.Bytes + 1)), int32_t(Le32(data.Bytes + 5))};
        }
    }
}

// Copies one decoded frame into an 8-bit bitmap and, only if the transparent index actually
// occurs, adds a 1-bit mask whose entry 1 (white) marks those pixels; a negative transparentIndex
// means none.
MaskedBitmap FrameBitmap(const GifFileType* gif, const SavedImage& frame, int transparentIndex) {
    const GifImageDesc& d = frame.ImageDesc;
    // The frame's local colour table wins over the global one; with neither, a 256-entry grey ramp
    // is used, index i giving grey level i.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (d.Width <= 0 || d.Height <= 0) throw CodecError("a frame has no pixels");
    Bitmap image({d.Width, d.Height}, 8);
    PixelWriteAccess* a = image.OpenWriteAccess();
    if (!a) throw CodecError("a frame is larger than the pixel limit");
    int colours = map ? map->ColorCount : 256;
    a->SetPaletteSize(uint16_t(colours));
    for (int i = 0; i < colours; ++i) {
        if (map) a->SetPaletteColor(uint16_t(i), PaletteColor(map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue));
        else a->SetPaletteColor(uint16_t(i), PaletteColor(uint8_t(i), uint8_t(i), uint8_t(i)));
    }
    bool anyTransparent = false;
    for (int y = 0; y < d.Height; ++y) {
        // The raster is packed at Width bytes per row, so row y starts at y * Width.
        std::memcpy(a->MutableRow(y), frame.RasterBits + std::size_t(y) * std::size_t(d.Width), std::size_t(d.Width));
        // Scanning for the transparent index stops after the first row that holds it, since one
        // hit already means a mask is needed.
        if (transparentIndex >= 0 && !anyTransparent)
            anyTransparent = std::memchr(a->MutableRow(y), transparentIndex, std::size_t(d.Width)) != nullptr;
    }
    image.CloseAccess(a);
    if (!anyTransparent) return MaskedBitmap(image);
    Bitmap mask({d.Width, d.Height}, 1);
    PixelWriteAccess* m = mask.OpenWriteAccess();
    if (!m) throw CodecError("not enough memory for the mask");
    m->SetPaletteSize(2);
    m->SetPaletteColor(1, PaletteColor(255, 255, 255));
    // Only pixels equal to the transparent index are set to mask entry 1; the rest are left as the
    // new mask starts.
    for (int y = 0; y < d.Height; ++y)
        for (int x = 0; x < d.Width; ++x)
            if (frame.RasterBits[std::size_t(y) * std::size_t(d.Width) + std::size_t(x)] == transparentIndex)
                m->SetPixel(y, x, PaletteColor::FromIndex(1));
    mask.CloseAccess(m);
    return MaskedBitmap(image, mask);
}
}  // namespace

Graphic ReadGif(std::span<const uint8_t> bytes) {
    GifSource src{bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&src, ReadFromMemory, &error);
    if (!gif) throw CodecError(std::string("damaged GIF data: ") + (GifErrorString(error) ? GifErrorString(error) : "?"));
    // Releases the giflib handle on every return or throw that follows.
    struct Closer {
        GifFileType* g;
        ~Closer() {
            int e = 0;
            DGifCloseFile(g, &e);
        }
    } closer{gif};
    // The logical screen is checked before DGifSlurp, which decodes and allocates all frames at
    // once.
    if (!WithinPixelLimit(uint64_t(gif->SWidth), uint64_t(gif->SHeight)))
        throw CodecError("the picture is larger than the pixel limit");
    if (DGifSlurp(gif) != GIF_OK)
        throw CodecError(std::string("damaged GIF data: ") +
                         (GifErrorString(gif->Error) ? GifErrorString(gif->Error) : "?"));
    if (gif->ImageCount == 0) throw CodecError("the GIF file holds no picture");

    int loop = 1;
    Size physical;
    // The file-level list is scanned first, then each frame's list in order, so a later extension
    // overrides an earlier loop count or size.
    ScanExtensions(gif->ExtensionBlocks, gif->ExtensionBlockCount, loop, physical);
    for (int i = 0; i < gif->ImageCount; ++i)
        ScanExtensions(gif->SavedImages[i].ExtensionBlocks, gif->SavedImages[i].ExtensionBlockCount, loop, physical);

    Graphic g;
    // With one frame, only the transparency from frame 0's control block is used; delay and
    // disposal matter only to animations.
    if (gif->ImageCount == 1) {
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, 0, &gcb);
        const SavedImage& frame = gif->SavedImages[0];
        MaskedBitmap bitmap = FrameBitmap(gif, frame, gcb.TransparentColor);
        g.Assign(bitmap);
    } else {
        Animation anim;
        for (int i = 0; i < gif->ImageCount; ++i) {
            GraphicsControlBlock gcb{};
            gcb.TransparentColor = NO_TRANSPARENT_COLOR;
            DGifSavedExtensionToGCB(gif, i, &gcb);
            const SavedImage& frame = gif->SavedImages[i];
            AnimationFrame f;
            f.bitmap = FrameBitmap(gif, frame, gcb.TransparentColor);
            f.position = {frame.ImageDesc.Left, frame.ImageDesc.Top};
            f.waitTime = uint32_t(gcb.DelayTime);
            // Background restore becomes 1, restore-previous becomes 3, and any other mode becomes
            // 0.
            f.disposal = gcb.DisposalMode == DISPOSE_BACKGROUND ? 1 : gcb.DisposalMode == DISPOSE_PREVIOUS ? 3 : 0;
            anim.AddFrame(std::move(f));
        }
        // The header's logical screen becomes the display size that frame positions are relative
        // to.
        anim.SetDisplaySize({gif->SWidth, gif->SHeight});
        anim.SetLoopCount(uint16_t(loop));
        g.Assign(anim);
    }
    // The physical size is in hundredths of a millimetre and is applied only when both dimensions
    // are positive.
    if (physical.width > 0 && physical.height > 0) g.SetPreferredSize(physical, MapMode{MapMode::HundredthMm});
    return g;
}

}  // namespace fh
