// Bitmaps, colours and pixel access.
//
// Contract:
// - Bitmap is a value: copies share pixels until one of them is written
//   (OpenWriteAccess, ConvertTo, PaintMasked), which then takes its own.
// - Depths 1, 4, 8 (palette, up to 256 entries) and 24 (RGB, no palette).
//   Rows are stored top-down; 1- and 4-bit pixels are packed with the
//   leftmost pixel in the most significant bits.
// - A bitmap larger than the pixel limit, or one whose pixels could not be
//   allocated, is empty: IsEmpty() holds and both Open*Access give null.
//   The limit is the host's, set for each filter call (2^28 pixels unless
//   the host says otherwise); nothing is allocated for a refused bitmap.
// - An access stays valid until CloseAccess on the bitmap that opened it;
//   the bitmap must outlive it and must not be copied-and-written meanwhile.
// - SetPixel and PixelIndex ignore (return 0 for) coordinates outside the
//   bitmap; they are inline because importers call them once per pixel.
// - Masks are 1-bit bitmaps in which 1 marks a transparent pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct PaletteColor {
    uint8_t red = 0, green = 0, blue = 0;
    uint8_t flag = 0;  // 0: RGB colour; 1: palette index (held in `red`)

    constexpr PaletteColor() = default;
    constexpr PaletteColor(uint8_t r, uint8_t g, uint8_t b) : red(r), green(g), blue(b) {}
    static constexpr PaletteColor FromIndex(uint8_t index) {
        PaletteColor c;
        c.red = index;
        c.flag = 1;
        return c;
    }
    constexpr bool IsIndex() const { return flag == 1; }
    constexpr uint8_t Index() const { return red; }
    constexpr bool operator==(const PaletteColor&) const = default;
};

struct Size {
    int32_t width = 0, height = 0;
    constexpr bool operator==(const Size&) const = default;
};

struct Point {
    int32_t x = 0, y = 0;
    constexpr bool operator==(const Point&) const = default;
};

enum ConvertMode {
    EightBitColour,       // 8-bit palette; lossless up to 256 colours, else reduced and dithered
    EightBitTransparent,  // as above with at most 255 colours and one entry kept free
    OneBitThreshold,      // 1-bit: brightness >= 128 (or index 1 of a 1-bit source) becomes 1
};

// Tells how a row's bytes are laid out.
enum class RowLayout : uint8_t { Packed1, Packed4, OneBytePalette, Rgb24 };

struct BitmapData;

class PixelReadAccess {
public:
    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    uint16_t BitCount() const { return bitCount_; }
    RowLayout RowFormat() const {
        switch (bitCount_) {
        case 1: return RowLayout::Packed1;
        case 4: return RowLayout::Packed4;
        case 8: return RowLayout::OneBytePalette;
        default: return RowLayout::Rgb24;
        }
    }
    const uint8_t* Row(int32_t y) const { return pixels_ + std::size_t(y) * stride_; }
    std::size_t Stride() const { return stride_; }

    uint8_t PixelIndex(int32_t y, int32_t x) const {
        if (uint32_t(y) >= uint32_t(height_) || uint32_t(x) >= uint32_t(width_)) return 0;
        const uint8_t* row = Row(y);
        switch (bitCount_) {
        case 8: return row[x];
        case 4: return uint8_t((row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F);
        case 1: return uint8_t((row[x >> 3] >> (7 - (x & 7))) & 1);
        default: return 0;
        }
    }
    // The pixel's colour (palette colour for palette bitmaps).
    ::PaletteColor GetPixel(int32_t y, int32_t x) const;

    bool HasPalette() const;
    uint16_t PaletteSize() const;
    ::PaletteColor PaletteColor(uint16_t i) const;
    // Index of the palette entry closest to `colour` (squared RGB distance,
    // lowest index among equals); 0 without a palette.
    uint8_t NearestPaletteIndex(::PaletteColor colour) const;

protected:
    friend class Bitmap;
    explicit PixelReadAccess(BitmapData* data);
    virtual ~PixelReadAccess() = default;

    BitmapData* data_;
    uint8_t* pixels_;
    std::size_t stride_;
    int32_t width_, height_;
    uint16_t bitCount_;
};

class PixelWriteAccess : public PixelReadAccess {
public:
    void SetPixel(int32_t y, int32_t x, ::PaletteColor c) {
        if (uint32_t(y) >= uint32_t(height_) || uint32_t(x) >= uint32_t(width_)) return;
        uint8_t* row = pixels_ + std::size_t(y) * stride_;
        // Compare-and-branch on the depth: the same branch is taken for every
        // pixel of a bitmap, which predicts better than a jump table.
        const uint16_t bits = bitCount_;
        if (c.IsIndex()) [[likely]] {
            if (bits == 8) {
                row[x] = c.Index();
                return;
            }
            if (bits == 1) {
                const uint8_t bit = uint8_t(0x80 >> (x & 7));
                uint8_t& b = row[x >> 3];
                b = (c.Index() & 1) ? uint8_t(b | bit) : uint8_t(b & ~bit);
                return;
            }
            if (bits == 4) {
                uint8_t& b = row[x >> 1];
                b = (x & 1) ? uint8_t((b & 0xF0) | (c.Index() & 0x0F)) : uint8_t((b & 0x0F) | (c.Index() << 4));
                return;
            }
        } else if (bits == 24) {
            uint8_t* p = row + std::size_t(x) * 3;
            p[0] = c.red;
            p[1] = c.green;
            p[2] = c.blue;
            return;
        }
        if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return;
        SetPixelConverted(y, x, c);
    }
    uint8_t* MutableRow(int32_t y) { return pixels_ + std::size_t(y) * stride_; }

    // Keeps old entries and zero-fills new ones; at most 256.
    void SetPaletteSize(uint16_t n);
    void SetPaletteColor(uint16_t i, ::PaletteColor colour);

private:
    friend class Bitmap;
    using PixelReadAccess::PixelReadAccess;
    // An RGB colour on a palette bitmap takes the nearest entry; an index on
    // a 24-bit bitmap takes that palette entry's colour, or black.
    void SetPixelConverted(int32_t y, int32_t x, ::PaletteColor c);
};

class Bitmap {
public:
    Bitmap();
    Bitmap(Size size, uint16_t bitCount);
    // With `spare` bytes of room after the last row, for a reader that
    // decodes into the bitmap's own memory (compressed rows placed at the
    // end and moved forward as they are decoded). The room is not part of
    // the picture: it starts zeroed and is never copied.
    Bitmap(Size size, uint16_t bitCount, std::size_t spare);
    ~Bitmap();
    Bitmap(const Bitmap&);
    Bitmap& operator=(const Bitmap&);
    Bitmap(Bitmap&&) noexcept;
    Bitmap& operator=(Bitmap&&) noexcept;

    bool IsEmpty() const;
    Size PixelSize() const;
    uint16_t BitCount() const;

    bool ConvertTo(ConvertMode mode);
    // An 8-bit palette picture of at most `colours` (2-256) colours: exact
    // when the picture has no more, else reduced, with error diffusion when
    // `dither` is set.
    bool Reduce(uint16_t colours, bool dither);
    // Reduce in two steps, so that pictures may share a palette (the frames
    // of an animation). ChoosePalette gives the palette Reduce would choose;
    // an empty one when the picture has no more than `colours` colours
    // (Reduce keeps them exactly); false on failure.
    bool ChoosePalette(uint16_t colours, std::vector<PaletteColor>& palette) const;
    // How well `palette` fits the picture: the mean squared distance (summed
    // over red, green and blue) from its pixels, a sample of them, to their
    // nearest entries.
    double PaletteDistance(const std::vector<PaletteColor>& palette) const;
    // An 8-bit picture of `palette`'s entries: each pixel the nearest, or
    // with `dither` the nearest once the error of its neighbours is diffused.
    bool RemapTo(const std::vector<PaletteColor>& palette, bool dither);
    // Every pixel whose mask bit is 1 gets `colour`. On an 8-bit bitmap the
    // colour goes into a palette entry of its own (the entry that
    // EightBitTransparent kept free, else a free or unused one), placed
    // before any opaque entry of the same colour, so that
    // NearestPaletteIndex(colour) names exactly the masked pixels while
    // opaque pixels of that colour keep it exactly.
    bool PaintMasked(const Bitmap& mask, PaletteColor colour);

    PixelReadAccess* OpenReadAccess();
    PixelWriteAccess* OpenWriteAccess();
    void CloseAccess(PixelReadAccess* access);

private:
    bool Detach();
    std::shared_ptr<BitmapData> data_;
};

class MaskedBitmap {
public:
    MaskedBitmap() = default;
    explicit MaskedBitmap(const ::Bitmap& image) : image_(image) {}
    MaskedBitmap(const ::Bitmap& image, const ::Bitmap& mask) : image_(image), mask_(mask) {}

    ::Bitmap Image() const { return image_; }
    ::Bitmap Mask() const { return mask_; }
    Size PixelSize() const { return image_.PixelSize(); }
    bool IsTransparent() const { return !mask_.IsEmpty(); }

private:
    ::Bitmap image_;
    ::Bitmap mask_;
};
