#include "pcxwriter.h"

#include <cstdio>
#include <cstring>

#include "host/memory.h"

namespace {

constexpr uint8_t kManufacturer = 10;
constexpr uint8_t kVersion = 5;  // with a palette, 24-bit colour and a trailing 256-colour palette
constexpr uint8_t kRunLength = 1;
constexpr uint8_t kTrailingPaletteMark = 12;
constexpr uint32_t kMaxRun = 63;
constexpr int32_t kLargestSide = 65536;  // xmax is 16 bits, from 0
constexpr uint16_t kUnknownDpi = 72;     // what ImageMagick and most writers record without one

bool IsBlackOrWhite(uint32_t rgb) { return rgb == 0 || rgb == 0xFFFFFF; }

uint32_t Rgb(PaletteColor c) { return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue; }

// A set of up to 257 colours: enough to tell every layout apart.
class ColourSet {
public:
    // False once a 257th colour comes.
    bool Add(uint32_t rgb) {
        uint32_t slot = (rgb * 2654435761u) >> 22;  // 10 bits
        const uint32_t key = rgb | 0x1000000;
        while (slots_[slot] != 0) {
            if (slots_[slot] == key) return true;
            slot = (slot + 1) & 1023;
        }
        slots_[slot] = key;
        blackAndWhite_ = blackAndWhite_ && IsBlackOrWhite(rgb);
        return ++count_ <= 256;
    }
    uint32_t Count() const { return count_; }
    bool BlackAndWhite() const { return blackAndWhite_; }

private:
    uint32_t slots_[1024] = {};
    uint32_t count_ = 0;
    bool blackAndWhite_ = true;
};

}  // namespace

PcxLayout PcxLayoutFromOption(const char* value) {
    if (!value) return PcxLayout::Auto;
    if (std::strcmp(value, "1") == 0) return PcxLayout::Mono;
    if (std::strcmp(value, "4") == 0) return PcxLayout::Sixteen;
    if (std::strcmp(value, "8") == 0) return PcxLayout::Palette;
    if (std::strcmp(value, "24") == 0) return PcxLayout::TrueColour;
    return PcxLayout::Auto;
}

uint8_t* EncodePcxLine(const uint8_t* line, uint32_t n, uint8_t* out) {
    uint32_t i = 0;
    while (i < n) {
        const uint8_t v = line[i];
        if (i + 1 < n && line[i + 1] == v) {
            uint32_t run = 2;
            while (i + run < n && run < kMaxRun && line[i + run] == v) ++run;
            out[0] = uint8_t(0xC0 | run);
            out[1] = v;
            out += 2;
            i += run;
            continue;
        }
        // A literal: photographs are mostly these, and a quarter of their
        // bytes need a count of one before them. Without a branch on that,
        // the encoder runs at twice the speed.
        const bool coded = v >= 0xC0;
        out[0] = coded ? uint8_t(0xC1) : v;
        out[1] = v;
        out += 1 + coded;
        ++i;
    }
    return out;
}

bool PcxWriter::Fail(uint32_t code, const char* message) {
    status_ = false;
    if (reason_.code == FILTER_OK) reason_ = {code, message};
    return false;
}

uint32_t PcxWriter::CountColours(Bitmap& image, bool& blackAndWhite) {
    PixelReadAccess* a = image.OpenReadAccess();
    if (!a) return 0;
    ColourSet colours;
    const int32_t w = a->Width(), h = a->Height();
    if (a->BitCount() == 24) {
        uint32_t last = 0xFFFFFFFF;
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* p = a->Row(y);
            for (int32_t x = 0; x < w; ++x, p += 3) {
                const uint32_t rgb = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
                if (rgb == last) continue;  // runs cost nothing
                last = rgb;
                if (!colours.Add(rgb)) {
                    y = h;
                    break;
                }
            }
        }
    } else {
        bool used[256] = {};
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) used[a->PixelIndex(y, x)] = true;
        for (uint32_t i = 0; i < 256; ++i)
            if (used[i]) colours.Add(i < a->PaletteSize() ? Rgb(a->PaletteColor(uint16_t(i))) : 0);
    }
    image.CloseAccess(a);
    blackAndWhite = colours.BlackAndWhite();
    return colours.Count();
}

bool PcxWriter::WritePage(const Bitmap& image, uint16_t dpiX, uint16_t dpiY, PcxLayout layout, Stream& out,
                          ProgressCallback progress, void* callerData, uint32_t firstPercent, uint32_t lastPercent) {
    stream_ = &out;
    progress_ = progress;
    callerData_ = callerData;
    firstPercent_ = firstPercent;
    lastPercent_ = lastPercent;
    status_ = true;
    reason_ = {FILTER_OK, nullptr};
    if (Stream::IsFailure(out.Error())) return Fail(FILTER_FAILURE_IO, "the output cannot be written");
    Bitmap work = image;
    if (work.IsEmpty()) return Fail(FILTER_FAILURE_CANNOT_HOLD, "the picture is empty");
    const Size size = work.PixelSize();
    if (size.width > kLargestSide || size.height > kLargestSide)
        return Fail(FILTER_FAILURE_CANNOT_HOLD, "PCX holds at most 65536 pixels a side");
    bool blackAndWhite = false;
    const uint32_t colours = CountColours(work, blackAndWhite);
    if (colours == 0) return Fail(FILTER_FAILURE_NO_MEMORY, "no memory for the picture");
    if (layout == PcxLayout::Auto)
        layout = colours <= 2 && blackAndWhite ? PcxLayout::Mono
                 : colours <= 16               ? PcxLayout::Sixteen
                 : colours <= 256              ? PcxLayout::Palette
                                               : PcxLayout::TrueColour;
    // Palette layouts get an 8-bit picture of at most their colours: exact
    // when it has no more, else reduced as GIF output is (with diffusion).
    const char* note = nullptr;
    bool converted = true;
    switch (layout) {
    case PcxLayout::Mono:
        if (colours <= 2 && blackAndWhite) {
            converted = work.Reduce(2, false);
        } else {
            converted = work.ConvertTo(OneBitThreshold);
            note = "PCX-EXPORT-LAYOUT=1 holds black and white only: the picture is reduced to them";
        }
        planes_ = 1, bitsPerPlane_ = 1;
        break;
    case PcxLayout::Sixteen:
        converted = work.Reduce(16, colours > 16);
        if (colours > 16) note = "PCX-EXPORT-LAYOUT=4 holds 16 colours: the picture is reduced to them";
        planes_ = 4, bitsPerPlane_ = 1;
        break;
    case PcxLayout::Palette:
        converted = work.Reduce(256, colours > 256);
        if (colours > 256) note = "PCX-EXPORT-LAYOUT=8 holds 256 colours: the picture is reduced to them";
        planes_ = 1, bitsPerPlane_ = 8;
        break;
    default: planes_ = 3, bitsPerPlane_ = 8; break;
    }
    if (!converted) return Fail(FILTER_FAILURE_NO_MEMORY, "the colours could not be reduced");
    bitsPerPixel_ = planes_ * bitsPerPlane_;
    PixelReadAccess* pixels = work.OpenReadAccess();
    if (!pixels) return Fail(FILTER_FAILURE_NO_MEMORY, "no memory for the picture");
    // The file's palette, and where each source entry goes in it.
    std::memset(palette_, 0, sizeof palette_);
    for (uint32_t i = 0; i < 256; ++i) indexOf_[i] = uint8_t(i);
    const uint16_t entries = pixels->HasPalette() ? pixels->PaletteSize() : 0;
    for (uint16_t i = 0; i < entries; ++i) {
        const PaletteColor c = pixels->PaletteColor(i);
        palette_[3 * i] = c.red, palette_[3 * i + 1] = c.green, palette_[3 * i + 2] = c.blue;
        // One bit a pixel is black (0) and white (1) to every reader.
        if (bitsPerPixel_ == 1) indexOf_[i] = uint32_t(c.red) + c.green + c.blue >= 384 ? 1 : 0;
    }
    if (bitsPerPixel_ == 1) {
        static constexpr uint8_t kBlackWhite[6] = {0, 0, 0, 255, 255, 255};
        std::memcpy(palette_, kBlackWhite, sizeof kBlackWhite);
    }
    // Each plane line an even number of bytes, as the format asks; but four
    // planes of one bit keep their lines as long as the pixels need, as
    // ppmtopcx writes them: Pillow takes such planes to be unpadded, and
    // reads padded ones shifted.
    const uint32_t bytes = (uint32_t(size.width) * bitsPerPlane_ + 7) / 8;
    const uint32_t lineBytes = planes_ == 4 ? bytes : bytes + (bytes & 1);
    // The header holds a line's bytes in 16 bits: at 8 bits a plane a line
    // of 65535 pixels needs 65536 (lines are even), which it cannot say.
    if (lineBytes > 0xFFFF) {
        work.CloseAccess(pixels);
        std::snprintf(text_, sizeof text_,
                      "a line of %d pixels at %u bits a plane needs %u bytes, more than the 65535 a PCX header can "
                      "record: this layout holds at most %u pixels a line",
                      int(size.width), unsigned(bitsPerPlane_), unsigned(lineBytes),
                      unsigned(bitsPerPlane_ == 8 ? 65534 : 65536));
        return Fail(FILTER_FAILURE_CANNOT_HOLD, text_);
    }
    bytesPerPlaneLine_ = lineBytes;
    WriteHeader(size.width, size.height, dpiX ? dpiX : kUnknownDpi, dpiY ? dpiY : kUnknownDpi);
    const bool rowsWritten = WriteRows(*pixels);
    work.CloseAccess(pixels);
    if (!rowsWritten) return false;
    if (bitsPerPixel_ == 8) {
        stream_->WriteByte(kTrailingPaletteMark);
        stream_->WriteBytes(palette_, sizeof palette_);
    }
    if (Stream::IsFailure(stream_->Error())) return Fail(FILTER_FAILURE_IO, "the output could not be written");
    reason_ = {FILTER_OK, note};
    return true;
}

void PcxWriter::WriteHeader(int32_t width, int32_t height, uint16_t dpiX, uint16_t dpiY) {
    uint8_t h[128] = {};
    auto put16 = [&](int at, uint32_t v) {
        h[at] = uint8_t(v);
        h[at + 1] = uint8_t(v >> 8);
    };
    h[0] = kManufacturer;
    h[1] = kVersion;
    h[2] = kRunLength;
    h[3] = uint8_t(bitsPerPlane_);
    put16(8, uint32_t(width - 1));  // the window: 0,0 to xmax,ymax
    put16(10, uint32_t(height - 1));
    put16(12, dpiX);
    put16(14, dpiY);
    std::memcpy(h + 16, palette_, 48);  // the first 16 entries
    h[65] = uint8_t(planes_);
    put16(66, bytesPerPlaneLine_);
    put16(68, 1);  // colour (or black and white), not greyscale
    stream_->WriteBytes(h, sizeof h);
}

bool PcxWriter::WriteRows(PixelReadAccess& pixels) {
    const int32_t w = pixels.Width(), h = pixels.Height();
    const uint32_t bpl = bytesPerPlaneLine_;
    MemoryBlock<uint8_t> lines = MemoryBlock<uint8_t>::Zeroed(std::size_t(planes_) * bpl);
    MemoryBlock<uint8_t> coded(std::size_t(planes_) * bpl * 2);
    if (!lines || !coded) return Fail(FILTER_FAILURE_NO_MEMORY, "out of memory");
    uint8_t* line = lines.Get();
    // A palette source written as 24-bit: its colours by index.
    uint8_t rgbOf[256 * 3] = {};
    for (uint16_t i = 0; pixels.HasPalette() && i < pixels.PaletteSize(); ++i) {
        const PaletteColor c = pixels.PaletteColor(i);
        rgbOf[3 * i] = c.red, rgbOf[3 * i + 1] = c.green, rgbOf[3 * i + 2] = c.blue;
    }
    uint32_t lastPercent = firstPercent_;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = pixels.Row(y);
        if (bitsPerPixel_ == 24) {
            uint8_t *r = line, *g = line + bpl, *b = line + 2 * bpl;
            if (pixels.BitCount() == 24) {
                for (int32_t x = 0; x < w; ++x, row += 3) r[x] = row[0], g[x] = row[1], b[x] = row[2];
            } else {
                for (int32_t x = 0; x < w; ++x) {
                    const uint8_t* c = rgbOf + 3 * pixels.PixelIndex(y, x);
                    r[x] = c[0], g[x] = c[1], b[x] = c[2];
                }
            }
        } else if (bitsPerPixel_ == 8) {
            std::memcpy(line, row, std::size_t(w));  // Reduce gave 8-bit indices
        } else {
            // Bit planes: plane p holds bit p of each pixel's index, eight
            // pixels a byte with the leftmost in the top bit.
            std::memset(line, 0, std::size_t(planes_) * bpl);
            for (int32_t x = 0; x < w; ++x) {
                const uint8_t index = indexOf_[pixels.PixelIndex(y, x)];
                const uint8_t bit = uint8_t(0x80 >> (x & 7));
                for (uint32_t p = 0; p < planes_; ++p)
                    if (index >> p & 1) line[p * bpl + uint32_t(x >> 3)] |= bit;
            }
        }
        uint8_t* end = coded.Get();
        for (uint32_t p = 0; p < planes_; ++p) end = EncodePcxLine(line + p * bpl, bpl, end);
        stream_->WriteBytes(coded.Get(), std::size_t(end - coded.Get()));
        if (Stream::IsFailure(stream_->Error())) return Fail(FILTER_FAILURE_IO, "the output could not be written");
        const uint32_t percent = firstPercent_ + (lastPercent_ - firstPercent_) * uint32_t(y + 1) / uint32_t(h);
        if (progress_ && percent >= lastPercent + 2) {
            lastPercent = percent;
            if (progress_(callerData_, percent) != 0) return Fail(FILTER_FAILURE_CANCELLED, "cancelled");
        }
    }
    return true;
}
