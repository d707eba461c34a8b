// Bytes as a palette and colours to look up, and as a small 24-bit picture
// to reduce. The nearest-colour search must agree with a plain scan; the
// reduced picture must use only its palette's entries and keep a picture
// of few enough colours exactly. Any difference aborts.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "corelib/callscope.h"
#include "host/bitmap.h"
#include "nearestscan.h"
#include "quantize.h"

namespace {
class Reader {
public:
    Reader(const uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    uint8_t Byte() { return pos_ < n_ ? d_[pos_++] : uint8_t(pos_++ * 37); }

private:
    const uint8_t* d_;
    std::size_t n_, pos_ = 0;
};

void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in(data, size);
    CallScope scope(uint64_t(1) << 20);

    // The search: a palette of 1 to 256 entries, then lookups.
    std::vector<PaletteColor> palette(std::size_t(in.Byte()) + 1);
    for (PaletteColor& c : palette) c = PaletteColor(in.Byte(), in.Byte(), in.Byte());
    NearestColour nearest(palette);
    for (int i = 0; i < 64; ++i) {
        const int r = in.Byte(), g = in.Byte(), b = in.Byte();
        Check(nearest.Find(r, g, b) == NearestByScan(palette, r, g, b));
    }

    // The reduction: up to 48 x 48 pixels drawn from a few to many colours.
    const int w = 1 + in.Byte() % 48, h = 1 + in.Byte() % 48;
    const uint16_t colours = uint16_t(2 + in.Byte() % 255);
    const bool dither = in.Byte() & 1;
    const int spread = 1 + in.Byte();
    Bitmap picture({w, h}, 24);
    PixelWriteAccess* a = picture.OpenWriteAccess();
    std::set<uint32_t> distinct;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t r = uint8_t(in.Byte() % spread), g = in.Byte(), b = in.Byte();
            a->SetPixel(y, x, PaletteColor(r, g, b));
            distinct.insert(uint32_t(r) << 16 | uint32_t(g) << 8 | b);
        }
    picture.CloseAccess(a);
    Bitmap reduced = picture;
    Check(reduced.Reduce(colours, dither));
    Check(reduced.BitCount() == 8);
    PixelReadAccess* before = picture.OpenReadAccess();
    PixelReadAccess* after = reduced.OpenReadAccess();
    Check(after->PaletteSize() >= 1 && after->PaletteSize() <= colours);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Check(after->PixelIndex(y, x) < after->PaletteSize());
            if (distinct.size() <= colours) Check(after->GetPixel(y, x) == before->GetPixel(y, x));
        }
    picture.CloseAccess(before);
    reduced.CloseAccess(after);
    return 0;
}
