/*
 * Implements Bitmap as a handle on a shared BitmapData pixel store made by MakeData, copied only
 * when a writer needs it (Detach, before write access or PaintMasked). Every depth change builds a
 * new store and swaps it into data_ only on success, so a failure leaves the picture as it was.
 * Reduce, ChoosePalette and RemapTo first widen the source to 24 bits with ToTwentyFour. They then
 * try ExactPalette, which keeps the colours exactly when few enough, and fall back to Quantize or
 * Remap otherwise. Transparency rests on reservedSlot, a palette entry kept free by FreeOneEntry
 * or ConvertTo(EightBitTransparent), which PaintMasked fills with the key colour.
 */
#include "host/bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "bitmapdata.h"
#include "corelib/callscope.h"
#include "host/memory.h"
#include "quantize.h"

namespace {
// Bytes per row, rounded up to a whole byte with no further padding: width 10 gives (40 + 7) / 8 =
// 5 bytes at 4 bits, and 30 bytes at 24 bits.
std::size_t StrideFor(int32_t width, uint16_t bitCount) { return (std::size_t(width) * bitCount + 7) / 8; }

// The only depths a store is ever allocated with; every pixel decoder below handles exactly these
// four.
bool ValidDepth(uint16_t bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 24; }

// Allocates a bitmap's pixel store (zeroed). Null when the size is not
// positive, above the pixel limit, or the memory is refused.
std::shared_ptr<BitmapData> MakeData(Size size, uint16_t bitCount, std::size_t spare = 0) {
    if (size.width <= 0 || size.height <= 0 || !ValidDepth(bitCount)) return nullptr;
    // The pixel count is also put to CallScope::Admit, and when it refuses, no memory is asked
    // for.
    if (!CallScope::Admit(size.width, size.height)) return nullptr;
    std::size_t stride = StrideFor(size.width, bitCount);
    std::size_t bytes = stride * std::size_t(size.height);
    // The spare bytes follow the rows; this check keeps bytes + spare from wrapping past SIZE_MAX.
    if (spare > SIZE_MAX - bytes) return nullptr;
    // Zeroed memory means a new store holds index 0 everywhere, so the 1-bit threshold in
    // ConvertTo only has to OR in the white bits.
    auto* p = static_cast<uint8_t*>(Memory::AllocateZeroed(bytes + spare));
    if (!p) return nullptr;
    auto d = std::make_shared<BitmapData>();
    d->width = size.width;
    d->height = size.height;
    d->bitCount = bitCount;
    d->stride = stride;
    d->pixels = p;
    return d;
}

// Squared RGB distance; at most 3 * 255 * 255 = 195075, well inside an int.
int Distance(PaletteColor a, PaletteColor b) {
    int dr = int(a.red) - b.red, dg = int(a.green) - b.green, db = int(a.blue) - b.blue;
    return dr * dr + dg * dg + db * db;
}

uint8_t Nearest(const std::vector<PaletteColor>& palette, PaletteColor c) {
    // 1 << 30 exceeds any distance, so the first entry always becomes the best. On an empty
    // palette the result is 0, which is why callers check for emptiness first.
    int best = 0, bestDistance = 1 << 30;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        int d = Distance(palette[i], c);
        // Strict < keeps the lowest index among equally near entries.
        if (d < bestDistance) {
            bestDistance = d;
            best = int(i);
            // Nothing beats an exact match, so the search stops there.
            if (d == 0) break;
        }
    }
    return uint8_t(best);
}

// No bounds check; GetPixel and the loops that call this keep y and x inside the store. At 4 bits
// the high nibble comes first (x = 3 reads the low nibble of byte 1). At 1 bit the most
// significant bit comes first (x = 10 reads bit 5 of byte 1).
PaletteColor PixelColour(const BitmapData& d, int32_t y, int32_t x) {
    const uint8_t* row = d.pixels + std::size_t(y) * d.stride;
    if (d.bitCount == 24) return PaletteColor(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
    uint8_t index = 0;
    switch (d.bitCount) {
    case 8: index = row[x]; break;
    case 4: index = uint8_t((row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F); break;
    case 1: index = uint8_t((row[x >> 3] >> (7 - (x & 7))) & 1); break;
    }
    // An index past the palette's end falls back: black or white at 1 bit, otherwise a grey of the
    // index itself, e.g. index 200 of a 100-entry palette reads as (200, 200, 200).
    if (index < d.palette.size()) return d.palette[index];
    // A 1-bit bitmap without a palette is black and white.
    if (d.bitCount == 1) return index ? PaletteColor(255, 255, 255) : PaletteColor(0, 0, 0);
    return PaletteColor(index, index, index);
}

// Small open-addressing set of 24-bit colours; gives up past `limit`.
class ColourTable {
public:
    // The 1024 slots never grow. Callers pass limits of at most 256, so at least three quarters of
    // the slots stay empty and the probe loop always finds one.
    explicit ColourTable(std::size_t limit) : limit_(limit), keys_(1024, kEmpty), values_(1024, 0) {}

    // Index of the colour, adding it; -1 once more than `limit` colours.
    int Find(uint32_t rgb) {
        // Multiplicative hash: the top 10 bits of the wrapped 32-bit product give a slot from 0 to
        // 1023.
        std::size_t h = (rgb * 2654435761u) >> 22;
        while (true) {
            if (keys_[h] == rgb) return values_[h];
            if (keys_[h] == kEmpty) {
                // Only colours not yet in the table are refused once the limit is reached; colours
                // already stored are still found.
                if (order_.size() >= limit_) return -1;
                keys_[h] = rgb;
                // Indices follow first appearance, matching positions in order_, which becomes the
                // palette.
                values_[h] = uint16_t(order_.size());
                order_.push_back(rgb);
                return values_[h];
            }
            // Linear probing, wrapping from slot 1023 back to 0.
            h = (h + 1) & 1023;
        }
    }
    const std::vector<uint32_t>& Colours() const { return order_; }

private:
    // A 24-bit colour never reaches this value, so it can mark a free slot.
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    std::size_t limit_;
    std::vector<uint32_t> keys_;
    std::vector<uint16_t> values_;
    std::vector<uint32_t> order_;
};

// Exact 8-bit copy of a 24-bit picture with at most `maxColours` colours,
// palette in order of first appearance. Null when there are more, or when
// memory was refused (then `outOfMemory` is set).
std::shared_ptr<BitmapData> ExactPalette(const BitmapData& src, std::size_t maxColours, bool& outOfMemory) {
    ColourTable table(maxColours);
    auto out = MakeData({src.width, src.height}, 8);
    // Only this allocation sets outOfMemory, which lets callers tell "too many colours" (null,
    // false) from a refusal (null, true).
    outOfMemory = !out;
    if (!out) return nullptr;
    for (int32_t y = 0; y < src.height; ++y) {
        const uint8_t* s = src.pixels + std::size_t(y) * src.stride;
        uint8_t* o = out->pixels + std::size_t(y) * out->stride;
        // Caches the previous pixel so that runs of one colour skip the hash. The start value
        // never equals a 24-bit colour, so each row's first pixel is always looked up.
        uint32_t last = 0xFFFFFFFFu;
        int lastIndex = 0;
        for (int32_t x = 0; x < src.width; ++x, s += 3) {
            // Bytes 0, 1 and 2 are red, green and blue, the order PixelColour reads at 24 bits.
            uint32_t rgb = uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
            if (rgb != last) {
                lastIndex = table.Find(rgb);
                // Too many colours: the half-filled store is released with `out`.
                if (lastIndex < 0) return nullptr;
                last = rgb;
            }
            o[x] = uint8_t(lastIndex);
        }
    }
    // The palette is built only after every pixel has an index, in first-appearance order.
    for (uint32_t rgb : table.Colours()) out->palette.emplace_back(uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb));
    return out;
}

// Reduces a 24-bit picture to `maxColours` colours. Null on failure.
std::shared_ptr<BitmapData> Quantize(const BitmapData& src, int maxColours, bool dither = true) {
    std::vector<PaletteColor> palette;
    // The global ChoosePalette picks up to maxColours entries, and Remap then writes each pixel's
    // index into `out`.
    if (!ChoosePalette(src, maxColours, palette)) return nullptr;
    auto out = MakeData({src.width, src.height}, 8);
    if (!out) return nullptr;
    // The remap's working rows and colour cells are a few megabytes at
    // most; a refusal of them fails the reduction like any other.
    try {
        if (!Remap(src, palette, dither, *out)) return nullptr;
    } catch (const std::bad_alloc&) {
        // A refused working allocation is reported to CallScope with a size based on the row
        // width, and the reduction fails.
        CallScope::NoteOutOfMemory(std::size_t(src.width) * 24);
        return nullptr;
    }
    // The palette is moved in only after the remap succeeded.
    out->palette = std::move(palette);
    return out;
}

// Decodes through PixelColour, so palette gaps become the grey or black-and-white fallbacks; a
// 24-bit source is copied byte for byte.
std::shared_ptr<BitmapData> ToTwentyFour(const BitmapData& src) {
    auto out = MakeData({src.width, src.height}, 24);
    if (!out) return nullptr;
    for (int32_t y = 0; y < src.height; ++y) {
        uint8_t* o = out->pixels + std::size_t(y) * out->stride;
        for (int32_t x = 0; x < src.width; ++x) {
            PaletteColor c = PixelColour(src, y, x);
            o[3 * x] = c.red;
            o[3 * x + 1] = c.green;
            o[3 * x + 2] = c.blue;
        }
    }
    return out;
}

// 1- or 4-bit palette picture widened to one byte per pixel.
std::shared_ptr<BitmapData> WidenToEight(const BitmapData& src) {
    auto out = MakeData({src.width, src.height}, 8);
    if (!out) return nullptr;
    for (int32_t y = 0; y < src.height; ++y) {
        const uint8_t* s = src.pixels + std::size_t(y) * src.stride;
        uint8_t* o = out->pixels + std::size_t(y) * out->stride;
        for (int32_t x = 0; x < src.width; ++x)
            o[x] = src.bitCount == 4 ? uint8_t((s[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F)
                                     : uint8_t((s[x >> 3] >> (7 - (x & 7))) & 1);
    }
    // The palette is padded to 2 or 16 entries so that every index the pixels can hold names an
    // entry; a 4-bit palette of 10 colours gains 6 default entries.
    out->palette = src.palette;
    if (out->palette.empty() && src.bitCount == 1) out->palette = {PaletteColor(0, 0, 0), PaletteColor(255, 255, 255)};
    std::size_t need = std::size_t(1) << src.bitCount;
    if (out->palette.size() < need) out->palette.resize(need);
    return out;
}

// An 8-bit palette picture using at most 255 entries, so that one entry is
// free for the transparent colour. Unused entries are dropped first; only
// when all 256 are used is the picture reduced.
std::shared_ptr<BitmapData> FreeOneEntry(const BitmapData& src) {
    // Marks each index that some pixel actually uses.
    bool used[256] = {};
    for (int32_t y = 0; y < src.height; ++y) {
        const uint8_t* s = src.pixels + std::size_t(y) * src.stride;
        for (int32_t x = 0; x < src.width; ++x) used[s[x]] = true;
    }
    int count = 0;
    for (bool u : used) count += u;
    if (count < 256) {
        // Keep indices where possible: compact only the entries above the
        // free one would change the picture's indices, so instead reuse the
        // lowest unused entry as the free slot.
        auto out = std::make_shared<BitmapData>(src.Clone());
        // Null pixels mean Clone's memory was refused.
        if (!out->pixels) return nullptr;
        if (out->palette.size() < 256) {
            // A short palette grows by one, and the new last entry is the slot; a 200-entry
            // palette gets slot 200.
            out->reservedSlot = int(out->palette.size());
            out->palette.emplace_back();
        } else {
            // A full palette keeps its size and reuses the lowest index no pixel uses; count < 256
            // guarantees there is one.
            for (int i = 0; i < 256; ++i)
                if (!used[i]) {
                    out->reservedSlot = i;
                    break;
                }
        }
        return out;
    }
    // All 256 indices are in use: back to 24 bits, reduced to 255 colours, and the appended entry
    // becomes the slot.
    auto wide = ToTwentyFour(src);
    if (!wide) return nullptr;
    auto out = Quantize(*wide, 255);
    if (out) {
        out->reservedSlot = int(out->palette.size());
        out->palette.emplace_back();
    }
    return out;
}
}  // namespace

// A moved-from store holds null pixels, so only one owner releases them.
BitmapData::~BitmapData() { Memory::Release(pixels); }

BitmapData BitmapData::Clone() const {
    BitmapData copy;
    copy.width = width;
    copy.height = height;
    copy.bitCount = bitCount;
    copy.stride = stride;
    copy.palette = palette;
    copy.reservedSlot = reservedSlot;
    std::size_t bytes = stride * std::size_t(height);
    // Plain Allocate is enough because memcpy overwrites every byte. On refusal the copy keeps all
    // other fields and null pixels, which callers test.
    copy.pixels = static_cast<uint8_t*>(Memory::Allocate(bytes));
    if (copy.pixels) std::memcpy(copy.pixels, pixels, bytes);
    return copy;
}

BitmapData::BitmapData(BitmapData&& o) noexcept
    : width(o.width), height(o.height), bitCount(o.bitCount), stride(o.stride), pixels(o.pixels),
      palette(std::move(o.palette)), reservedSlot(o.reservedSlot) {
    // Leaves the source without pixels, so its destructor does not release what the new object now
    // owns.
    o.pixels = nullptr;
}

// --- PixelReadAccess / PixelWriteAccess ---

PixelReadAccess::PixelReadAccess(BitmapData* data)
    : data_(data), pixels_(data->pixels), stride_(data->stride), width_(data->width), height_(data->height),
      bitCount_(data->bitCount) {}

PaletteColor PixelReadAccess::GetPixel(int32_t y, int32_t x) const {
    // The unsigned casts fold negative coordinates into the too-large test; out-of-range reads
    // give a default colour.
    if (uint32_t(y) >= uint32_t(height_) || uint32_t(x) >= uint32_t(width_)) return {};
    return PixelColour(*data_, y, x);
}

bool PixelReadAccess::HasPalette() const { return bitCount_ <= 8; }
// Depth decides the answer: a 24-bit store reports 0 even when its palette vector holds entries.
uint16_t PixelReadAccess::PaletteSize() const { return bitCount_ <= 8 ? uint16_t(data_->palette.size()) : 0; }
PaletteColor PixelReadAccess::PaletteColor(uint16_t i) const {
    return i < data_->palette.size() ? data_->palette[i] : ::PaletteColor();
}
uint8_t PixelReadAccess::NearestPaletteIndex(::PaletteColor colour) const {
    if (bitCount_ > 8 || data_->palette.empty()) return 0;
    return Nearest(data_->palette, colour);
}

void PixelWriteAccess::SetPaletteSize(uint16_t n) {
    if (bitCount_ > 8) return;
    // Capped at 256 entries; growing adds default colours, and 24-bit stores ignore the call.
    data_->palette.resize(std::min<uint16_t>(n, 256));
}

void PixelWriteAccess::SetPaletteColor(uint16_t i, ::PaletteColor colour) {
    // The entry is rebuilt from red, green and blue only; an index outside the palette is ignored.
    if (i < data_->palette.size()) data_->palette[i] = ::PaletteColor(colour.red, colour.green, colour.blue);
}

// On a 24-bit store `c` is read as a palette index and written as that entry's colour (default
// colour when out of range). At palette depths `c` is read as a colour and written as its nearest
// entry's index, or 0 when the palette is empty.
void PixelWriteAccess::SetPixelConverted(int32_t y, int32_t x, ::PaletteColor c) {
    if (bitCount_ == 24) {
        ::PaletteColor rgb = c.Index() < data_->palette.size() ? data_->palette[c.Index()] : ::PaletteColor();
        SetPixel(y, x, ::PaletteColor(rgb.red, rgb.green, rgb.blue));
    } else {
        SetPixel(y, x, ::PaletteColor::FromIndex(data_->palette.empty() ? 0 : Nearest(data_->palette, c)));
    }
}

// --- Bitmap ---

Bitmap::Bitmap() = default;
// A failed MakeData leaves data_ null, which IsEmpty reports.
Bitmap::Bitmap(Size size, uint16_t bitCount) : data_(MakeData(size, bitCount)) {}
Bitmap::Bitmap(Size size, uint16_t bitCount, std::size_t spare) : data_(MakeData(size, bitCount, spare)) {}
Bitmap::~Bitmap() = default;
// Copies share one store; writers call Detach so that a change never shows through another copy.
Bitmap::Bitmap(const Bitmap&) = default;
Bitmap& Bitmap::operator=(const Bitmap&) = default;
Bitmap::Bitmap(Bitmap&&) noexcept = default;
Bitmap& Bitmap::operator=(Bitmap&&) noexcept = default;

bool Bitmap::IsEmpty() const { return !data_; }
Size Bitmap::PixelSize() const { return data_ ? Size{data_->width, data_->height} : Size{}; }
uint16_t Bitmap::BitCount() const { return data_ ? data_->bitCount : 0; }

// A sole owner writes in place. Otherwise the store is cloned, and when the clone's memory is
// refused, data_ stays shared and false is returned.
bool Bitmap::Detach() {
    if (!data_) return false;
    if (data_.use_count() == 1) return true;
    auto copy = std::make_shared<BitmapData>(data_->Clone());
    if (!copy->pixels) return false;
    data_ = std::move(copy);
    return true;
}

PixelReadAccess* Bitmap::OpenReadAccess() {
    if (!data_) return nullptr;
    // Reading does not detach: the access points into the shared store, and nothrow new gives null
    // on refusal.
    return new (std::nothrow) PixelReadAccess(data_.get());
}

PixelWriteAccess* Bitmap::OpenWriteAccess() {
    if (!Detach()) return nullptr;
    return new (std::nothrow) PixelWriteAccess(data_.get());
}

void Bitmap::CloseAccess(PixelReadAccess* access) { delete access; }

bool Bitmap::Reduce(uint16_t colours, bool dither) {
    // Accepts 2 to 256 colours; the result is always an 8-bit store, even from a 1-bit picture.
    if (!data_ || colours < 2 || colours > 256) return false;
    // Counted on the pixels' colours: a picture that has few enough keeps
    // them exactly, whatever its depth and palette.
    std::shared_ptr<BitmapData> wide = data_->bitCount == 24 ? data_ : ToTwentyFour(*data_);
    // A 24-bit store is shared as it stands; other depths are widened first.
    if (!wide) return false;
    bool outOfMemory = false;
    std::shared_ptr<BitmapData> out = ExactPalette(*wide, colours, outOfMemory);
    // A refusal ends the reduction rather than trying Quantize, which needs more memory.
    if (!out && outOfMemory) return false;
    // Too many colours, e.g. 300 distinct colours for a limit of 256, so the palette is chosen by
    // quantizing.
    if (!out) out = Quantize(*wide, colours, dither);
    if (!out) return false;
    data_ = std::move(out);
    return true;
}

bool Bitmap::ChoosePalette(uint16_t colours, std::vector<PaletteColor>& palette) const {
    // On success with no colours chosen, `palette` is empty and the picture's own colours already
    // fit.
    palette.clear();
    if (!data_ || colours < 2 || colours > 256) return false;
    std::shared_ptr<BitmapData> wide = data_->bitCount == 24 ? data_ : ToTwentyFour(*data_);
    if (!wide) return false;
    bool outOfMemory = false;
    if (ExactPalette(*wide, colours, outOfMemory)) return true;  // few enough: none to choose
    return !outOfMemory && ::ChoosePalette(*wide, colours, palette);
}

double Bitmap::PaletteDistance(const std::vector<PaletteColor>& palette) const {
    if (!data_ || palette.empty()) return 1e30;
    const BitmapData& d = *data_;
    // A grid of about 4096 pixels: the mean of a frame, in a fraction of
    // its remap's time.
    const int32_t step = std::max<int32_t>(1, int32_t(std::sqrt(double(d.width) * double(d.height) / 4096.0)));
    NearestColour nearest(palette);
    double sum = 0;
    uint64_t count = 0;
    for (int32_t y = step / 2; y < d.height; y += step)
        for (int32_t x = step / 2; x < d.width; x += step) {
            const PaletteColor c = PixelColour(d, y, x);
            const PaletteColor& q = palette[nearest.Find(c.red, c.green, c.blue)];
            const int dr = c.red - q.red, dg = c.green - q.green, db = c.blue - q.blue;
            sum += double(dr * dr + dg * dg + db * db);
            ++count;
        }
    // Mean squared RGB error over the samples; lower means the palette fits the frame better.
    return count ? sum / double(count) : 0.0;
}

bool Bitmap::RemapTo(const std::vector<PaletteColor>& palette, bool dither) {
    // The palette must hold 1 to 256 entries; the result is an 8-bit store carrying that palette
    // as given, without a reserved slot.
    if (!data_ || palette.empty() || palette.size() > 256) return false;
    std::shared_ptr<BitmapData> wide = data_->bitCount == 24 ? data_ : ToTwentyFour(*data_);
    if (!wide) return false;
    auto out = MakeData({wide->width, wide->height}, 8);
    if (!out) return false;
    try {
        if (!Remap(*wide, palette, dither, *out)) return false;
    } catch (const std::bad_alloc&) {
        CallScope::NoteOutOfMemory(std::size_t(wide->width) * 24);
        return false;
    }
    out->palette = palette;
    data_ = std::move(out);
    return true;
}

bool Bitmap::ConvertTo(ConvertMode mode) {
    if (!data_) return false;
    const BitmapData& d = *data_;
    std::shared_ptr<BitmapData> out;
    switch (mode) {
    case EightBitColour:
        if (d.bitCount == 8) return true;
        if (d.bitCount < 8) {
            out = WidenToEight(d);
        } else {
            bool outOfMemory = false;
            // Up to 256 exact colours are kept, and otherwise the picture is quantized; a refusal
            // leaves `out` null, so the call fails.
            out = ExactPalette(d, 256, outOfMemory);
            if (!out && !outOfMemory) out = Quantize(d, 256);
        }
        break;
    case EightBitTransparent: {
        // Already 8 bits with a slot, so nothing to do.
        if (d.bitCount == 8 && d.reservedSlot >= 0) return true;
        std::shared_ptr<BitmapData> eight;
        // 1- and 4-bit pictures are widened and then go through FreeOneEntry below, like 8-bit
        // ones.
        if (d.bitCount < 8) eight = WidenToEight(d);
        else if (d.bitCount == 24) {
            bool outOfMemory = false;
            if ((eight = ExactPalette(d, 255, outOfMemory))) {
                // At most 255 exact colours leave room for the slot right after them: 3 colours
                // give entries 0 to 2 and slot 3.
                eight->reservedSlot = int(eight->palette.size());
                eight->palette.emplace_back();
                out = eight;
                break;
            }
            if (outOfMemory) return false;
            out = Quantize(d, 255);
            if (out) {
                out->reservedSlot = int(out->palette.size());
                out->palette.emplace_back();
            }
            break;
        }
        // Here d is 8 bits without a slot (or `eight` is the widened copy), and FreeOneEntry adds
        // or finds the free entry.
        out = FreeOneEntry(eight ? *eight : d);
        break;
    }
    case OneBitThreshold: {
        if (d.bitCount == 1) return true;
        out = MakeData({d.width, d.height}, 1);
        if (!out) return false;
        out->palette = {PaletteColor(0, 0, 0), PaletteColor(255, 255, 255)};
        for (int32_t y = 0; y < d.height; ++y) {
            uint8_t* o = out->pixels + std::size_t(y) * out->stride;
            for (int32_t x = 0; x < d.width; ++x) {
                PaletteColor c = PixelColour(d, y, x);
                // Luma weighted 299/587/114 per thousand, white from 128 up: (200, 100, 0) gives
                // 118500 and stays black, while (0, 255, 0) gives 149685 and turns white.
                if (int(c.red) * 299 + int(c.green) * 587 + int(c.blue) * 114 >= 128 * 1000)
                    o[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
        }
        break;
    }
    }
    if (!out) return false;
    data_ = std::move(out);
    return true;
}

bool Bitmap::PaintMasked(const Bitmap& mask, PaletteColor colour) {
    if (!data_ || !mask.data_) return false;
    // Detach first, so that copies sharing the store keep their pixels.
    if (!Detach()) return false;
    BitmapData& d = *data_;
    const BitmapData& m = *mask.data_;
    auto masked = [&](int32_t y, int32_t x) {
        // Pixels beyond the mask's edge are never painted.
        if (y >= m.height || x >= m.width) return false;
        // A 1-bit mask is read by its raw bit whatever its palette; other depths use the same luma
        // threshold as OneBitThreshold.
        if (m.bitCount == 1) return ((m.pixels[std::size_t(y) * m.stride + (x >> 3)] >> (7 - (x & 7))) & 1) != 0;
        PaletteColor c = PixelColour(m, y, x);
        return int(c.red) * 299 + int(c.green) * 587 + int(c.blue) * 114 >= 128 * 1000;
    };
    // The flag is cleared before the colour is stored or compared with palette entries.
    colour.flag = 0;
    // At 24 bits the colour is written straight into the masked pixels; no slot is needed.
    if (d.bitCount == 24) {
        for (int32_t y = 0; y < d.height; ++y)
            for (int32_t x = 0; x < d.width; ++x)
                if (masked(y, x)) {
                    uint8_t* p = d.pixels + std::size_t(y) * d.stride + 3 * std::size_t(x);
                    p[0] = colour.red;
                    p[1] = colour.green;
                    p[2] = colour.blue;
                }
        return true;
    }
    // 1- and 4-bit pictures become 8 bits with a free slot.
    if (d.bitCount != 8 && !ConvertTo(EightBitTransparent)) return false;
    if (data_->reservedSlot < 0 && !ConvertTo(EightBitTransparent)) return false;
    BitmapData& e = *data_;
    int slot = e.reservedSlot;
    if (slot < 0) {
        // Came in as 8 bits without a free entry: make one.
        auto freed = FreeOneEntry(e);
        if (!freed) return false;
        data_ = freed;
        // With the freed store in place, the call starts over and finds a slot.
        return PaintMasked(mask, colour);
    }
    // The slot takes the key colour before the search for an earlier entry of the same colour.
    e.palette[std::size_t(slot)] = colour;
    // The nearest-colour look-up names the lowest of equal entries, so the
    // key's entry must come before any opaque entry of the same colour. When
    // one comes first, the two trade places (and that entry's pixels their
    // index): the opaque pixels keep their exact colour.
    for (int i = 0; i < slot; ++i) {
        if (e.palette[std::size_t(i)] != colour) continue;
        std::swap(e.palette[std::size_t(i)], e.palette[std::size_t(slot)]);
        for (int32_t y = 0; y < e.height; ++y) {
            uint8_t* row = e.pixels + std::size_t(y) * e.stride;
            for (int32_t x = 0; x < e.width; ++x)
                if (row[x] == i) row[x] = uint8_t(slot);
        }
        slot = i;
        e.reservedSlot = slot;
        break;
    }
    for (int32_t y = 0; y < e.height; ++y) {
        uint8_t* row = e.pixels + std::size_t(y) * e.stride;
        for (int32_t x = 0; x < e.width; ++x)
            if (masked(y, x)) row[x] = uint8_t(slot);
    }
    // An unmasked pixel may not keep the slot's index: FreeOneEntry chose an
    // entry no pixel used, so none does.
    return true;
}
