// The PNG writer: the smallest lossless type for the picture (a palette of
// 1, 2, 4 or 8 bits where the colours fit, grey as grey, a mask as tRNS),
// rows filtered as libpng's adaptive heuristic chooses, and the whole
// stream compressed at once by libdeflate, which makes smaller streams
// than zlib in a fraction of its time. The chunks are few and simple, so
// they are written here.
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"
#include "host/stream.h"

namespace fh {
namespace {

// The PNG colour types used.
constexpr uint8_t kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6;

// How a picture is stored, from what it holds.
struct Layout {
    uint8_t colourType = kRgb;
    uint8_t depth = 8;
    std::vector<PaletteColor> palette;  // kPalette: the entries, the transparent one first
    // kPalette: the first `transparentEntries` entries are transparent (tRNS
    // alpha 0). Where the table has room they keep the colours the hidden
    // pixels had (one entry each), so that a later step that drops the
    // mask shows them as before; else one entry stands for all.
    std::size_t transparentEntries = 0;
    bool hiddenColoursKept = false;
    bool key = false;  // kRgb: tRNS names `keyColour` as the transparent one
    PaletteColor keyColour;
    // kPalette from a palette picture: the new index of each old one.
    std::array<uint8_t, 256> remap{};
};

// The picture's pixels, row by row: a palette picture's indices (8 bits) or
// RGB, and a mask (1 where nothing is shown), as the bitmap holds them.
struct Source {
    Bitmap image, mask;
    PixelReadAccess* pixels = nullptr;
    PixelReadAccess* hidden = nullptr;
    bool indexed = false;
    std::vector<PaletteColor> palette;  // indexed: the bitmap's palette
    int32_t width = 0, height = 0;

    explicit Source(const MaskedBitmap& masked) : image(masked.Image()) {
        if (image.BitCount() <= 8) image.ConvertTo(EightBitColour);
        pixels = image.OpenReadAccess();
        if (!pixels) throw Error(Fault::Output, "the picture is empty");
        width = pixels->Width();
        height = pixels->Height();
        indexed = pixels->BitCount() == 8;
        if (indexed)
            for (uint16_t i = 0; i < pixels->PaletteSize(); ++i) palette.push_back(pixels->PaletteColor(i));
        palette.resize(256);
        if (masked.IsTransparent()) {
            mask = masked.Mask();
            mask.ConvertTo(OneBitThreshold);
            hidden = mask.OpenReadAccess();
        }
    }
    ~Source() {
        if (pixels) image.CloseAccess(pixels);
        if (hidden) mask.CloseAccess(hidden);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    bool Hidden(const uint8_t* maskRow, int32_t x) const { return maskRow && (maskRow[x >> 3] >> (7 - (x & 7)) & 1); }
    const uint8_t* MaskRow(int32_t y) const { return hidden ? hidden->Row(y) : nullptr; }
    PaletteColor Colour(const uint8_t* row, int32_t x) const {
        if (indexed) return palette[row[x]];
        return PaletteColor(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
    }
};

uint32_t Key(PaletteColor c) { return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue; }
bool IsGrey(PaletteColor c) { return c.red == c.green && c.green == c.blue; }

// The fewest bits a sample needs for `levels` values, from 1, 2, 4 and 8.
uint8_t BitsFor(std::size_t levels) { return levels <= 2 ? 1 : levels <= 4 ? 2 : levels <= 16 ? 4 : 8; }

// The grey depth that holds every one of these 8-bit values exactly (a
// value v at depth d is stored as v / (255 / (2^d - 1))).
uint8_t GreyDepth(const std::vector<bool>& used) {
    for (uint8_t d : {1, 2, 4}) {
        const int step = 255 / ((1 << d) - 1);
        bool fits = true;
        for (int v = 0; v < 256 && fits; ++v) fits = !used[std::size_t(v)] || v % step == 0;
        if (fits) return d;
    }
    return 8;
}

// A small set of colours that gives up past 256 (a photograph stops at once).
class ColourSet {
public:
    bool Add(uint32_t c) {
        if (c == last_) return true;
        last_ = c;
        std::size_t h = (c * 2654435761u) >> 22;  // 1024 slots
        while (used_[h]) {
            if (slots_[h] == c) return true;
            h = (h + 1) & 1023;
        }
        if (order_.size() == 256) return false;
        used_[h] = true;
        slots_[h] = c;
        order_.push_back(c);
        return true;
    }
    const std::vector<uint32_t>& Colours() const { return order_; }
    int IndexOf(uint32_t c) const {
        std::size_t h = (c * 2654435761u) >> 22;
        while (used_[h]) {
            if (slots_[h] == c) return index_[h];
            h = (h + 1) & 1023;
        }
        return -1;
    }
    void Number() {
        for (std::size_t i = 0; i < order_.size(); ++i) {
            std::size_t h = (order_[i] * 2654435761u) >> 22;
            while (slots_[h] != order_[i]) h = (h + 1) & 1023;
            index_[h] = int(i);
        }
    }

private:
    std::array<uint32_t, 1024> slots_{};
    std::array<bool, 1024> used_{};
    std::array<int, 1024> index_{};
    std::vector<uint32_t> order_;
    uint32_t last_ = 0xFFFFFFFFu;
};

// Looks at every pixel once and picks the layout. `colours` gets the shown
// colours, `hiddenColours` those under the mask (when they are few).
Layout Choose(const Source& s, ColourSet& colours, ColourSet& hiddenColours, bool& fewColours) {
    Layout l;
    bool anyHidden = false, allGrey = true, fewHidden = true;
    std::vector<bool> greyUsed(256, false);
    fewColours = true;
    if (s.indexed) {
        std::array<bool, 256> used{}, hiddenUsed{};
        for (int32_t y = 0; y < s.height; ++y) {
            const uint8_t* row = s.pixels->Row(y);
            const uint8_t* m = s.MaskRow(y);
            for (int32_t x = 0; x < s.width; ++x) {
                if (s.Hidden(m, x)) {
                    anyHidden = true;
                    hiddenUsed[row[x]] = true;
                } else {
                    used[row[x]] = true;
                }
            }
        }
        for (int i = 0; i < 256; ++i) {
            if (used[std::size_t(i)]) colours.Add(Key(s.palette[std::size_t(i)]));
            if (hiddenUsed[std::size_t(i)]) hiddenColours.Add(Key(s.palette[std::size_t(i)]));
        }
        fewColours = colours.Colours().size() + anyHidden <= 256;
        colours.Number();
    } else {
        for (int32_t y = 0; y < s.height; ++y) {
            const uint8_t* row = s.pixels->Row(y);
            const uint8_t* m = s.MaskRow(y);
            for (int32_t x = 0; x < s.width; ++x) {
                if (s.Hidden(m, x)) {
                    anyHidden = true;
                    if (fewHidden) fewHidden = hiddenColours.Add(Key(s.Colour(row, x)));
                    continue;
                }
                const PaletteColor c = s.Colour(row, x);
                if (fewColours) fewColours = colours.Add(Key(c));
                if (allGrey) allGrey = IsGrey(c), greyUsed[c.red] = true;
                if (!fewColours && !allGrey) break;
            }
            if (!fewColours && !allGrey) break;
        }
        // The scan may have stopped early: whether anything is hidden is
        // then read from the mask alone.
        for (int32_t y = 0; s.hidden && !anyHidden && y < s.height; ++y) {
            const uint8_t* m = s.MaskRow(y);
            for (int32_t x = 0; x < s.width && !anyHidden; ++x) anyHidden = s.Hidden(m, x);
        }
        fewColours = fewColours && colours.Colours().size() + anyHidden <= 256;
        if (fewColours) colours.Number();
    }
    if (fewColours) {
        allGrey = true;
        std::fill(greyUsed.begin(), greyUsed.end(), false);
        for (uint32_t c : colours.Colours()) {
            allGrey = allGrey && (c >> 16 & 0xFF) == (c & 0xFF) && (c >> 8 & 0xFF) == (c & 0xFF);
            greyUsed[c & 0xFF] = true;
        }
    }
    if (allGrey && !anyHidden) {
        const std::size_t entries = colours.Colours().size();
        // Grey needs no table: taken when it is no deeper than a palette.
        const uint8_t greyDepth = fewColours ? GreyDepth(greyUsed) : 8;
        if (!fewColours || greyDepth <= BitsFor(entries)) {
            l.colourType = kGrey;
            l.depth = greyDepth;
            return l;
        }
    }
    if (fewColours) {
        l.colourType = kPalette;
        l.hiddenColoursKept =
            anyHidden && fewHidden && colours.Colours().size() + hiddenColours.Colours().size() <= 256;
        l.transparentEntries = l.hiddenColoursKept ? hiddenColours.Colours().size() : anyHidden ? 1 : 0;
        if (l.hiddenColoursKept)
            for (uint32_t c : hiddenColours.Colours())
                l.palette.emplace_back(uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c));
        else if (anyHidden) l.palette.emplace_back(0, 0, 0);
        for (uint32_t c : colours.Colours()) l.palette.emplace_back(uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c));
        if (l.palette.empty()) l.palette.emplace_back(0, 0, 0);
        l.depth = BitsFor(l.palette.size());
        if (l.hiddenColoursKept) hiddenColours.Number();
        if (s.indexed)
            for (int i = 0; i < 256; ++i) {
                const int at = colours.IndexOf(Key(s.palette[std::size_t(i)]));
                l.remap[std::size_t(i)] = uint8_t(at < 0 ? 0 : at + int(l.transparentEntries));
            }
        return l;
    }
    if (!anyHidden) return l;  // RGB
    // RGB with a mask: one colour the picture does not show stands for
    // "nothing here" (tRNS), which keeps three bytes a pixel.
    std::vector<uint64_t> seen((1u << 24) / 64, 0);
    for (int32_t y = 0; y < s.height; ++y) {
        const uint8_t* row = s.pixels->Row(y);
        const uint8_t* m = s.MaskRow(y);
        for (int32_t x = 0; x < s.width; ++x)
            if (!s.Hidden(m, x)) {
                const uint32_t k = Key(s.Colour(row, x));
                seen[k >> 6] |= uint64_t(1) << (k & 63);
            }
    }
    for (std::size_t w = 0; w < seen.size(); ++w)
        if (seen[w] != ~uint64_t(0)) {
            const uint32_t k = uint32_t(w * 64 + std::size_t(__builtin_ctzll(~seen[w])));
            l.key = true;
            l.keyColour = PaletteColor(uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k));
            return l;
        }
    l.colourType = kRgba;  // every one of the 16.7 million colours is shown
    return l;
}

// Row y in the layout's own form (no filter byte).
void MakeRow(const Source& s, const Layout& l, const ColourSet& colours, const ColourSet& hiddenColours, int32_t y,
             uint8_t* out) {
    const uint8_t* row = s.pixels->Row(y);
    const uint8_t* m = s.MaskRow(y);
    const int32_t w = s.width;
    switch (l.colourType) {
    case kGrey:
    case kPalette: {
        const int depth = l.depth;
        const int step = l.colourType == kGrey ? 255 / ((1 << depth) - 1) : 1;
        const std::size_t bytes = (std::size_t(w) * std::size_t(depth) + 7) / 8;
        if (depth == 8 && l.colourType == kPalette && s.indexed && !m) {
            for (int32_t x = 0; x < w; ++x) out[x] = l.remap[row[x]];
            return;
        }
        std::memset(out, 0, bytes);
        for (int32_t x = 0; x < w; ++x) {
            unsigned v;
            if (l.colourType == kGrey) v = s.Colour(row, x).red / unsigned(step);
            else if (s.Hidden(m, x))
                v = l.hiddenColoursKept ? unsigned(hiddenColours.IndexOf(Key(s.Colour(row, x)))) : 0;
            else if (s.indexed) v = l.remap[row[x]];
            else v = unsigned(colours.IndexOf(Key(s.Colour(row, x))) + int(l.transparentEntries));
            if (depth == 8) out[x] = uint8_t(v);
            else out[std::size_t(x) * depth / 8] |= uint8_t(v << (8 - depth - (x * depth) % 8));
        }
        return;
    }
    case kRgb:
        if (!s.indexed && !m) {
            std::memcpy(out, row, std::size_t(w) * 3);
            return;
        }
        for (int32_t x = 0; x < w; ++x) {
            const PaletteColor c = s.Hidden(m, x) ? l.keyColour : s.Colour(row, x);
            out[3 * x] = c.red, out[3 * x + 1] = c.green, out[3 * x + 2] = c.blue;
        }
        return;
    default:
        for (int32_t x = 0; x < w; ++x) {
            const PaletteColor c = s.Colour(row, x);
            out[4 * x] = c.red, out[4 * x + 1] = c.green, out[4 * x + 2] = c.blue;
            out[4 * x + 3] = s.Hidden(m, x) ? 0 : 255;
        }
    }
}

// c log2 c for the small counts most bins hold, made once.
struct CountBits {
    float table[1024];
    CountBits() {
        for (int c = 0; c < 1024; ++c) table[c] = c > 1 ? float(c * std::log2(double(c))) : 0.0f;
    }
    double operator()(uint32_t c) const { return c < 1024 ? table[c] : double(c) * std::log2(double(c)); }
};

// The bits of an order-0 code for the n bytes: n log2 n - sum c log2 c.
double Entropy(const uint8_t* p, std::size_t n) {
    static const CountBits countBits;
    uint32_t hist[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++hist[p[i]];
    double bits = countBits(uint32_t(n));
    for (uint32_t c : hist) bits -= countBits(c);
    return bits;
}

// Filters `row` against `prior` (zeros for the first row) into out[1..],
// out[0] the filter type. Palette and packed rows take no filter; others
// the filter whose bytes have the smallest entropy (an estimate of what
// they cost the compressor). Against libpng's smallest sum of magnitudes it
// made a 2048 x 2048 photograph 3.6 % smaller and real scanned photographs
// 0.1 % smaller. `scratch` holds 4 n bytes.
void Filter(const uint8_t* row, const uint8_t* prior, std::size_t n, std::size_t bpp, bool adaptive, uint8_t* out,
            uint8_t* scratch) {
    if (!adaptive) {
        out[0] = 0;
        std::memcpy(out + 1, row, n);
        return;
    }
    uint8_t* const sub = scratch;
    uint8_t* const up = scratch + n;
    uint8_t* const average = scratch + 2 * n;
    uint8_t* const paeth = scratch + 3 * n;
    // Each filter in a loop of its own: no branch a byte.
    const std::size_t lead = std::min(bpp, n);
    for (std::size_t i = 0; i < lead; ++i) {
        sub[i] = row[i];
        up[i] = uint8_t(row[i] - prior[i]);
        average[i] = uint8_t(row[i] - (prior[i] >> 1));
        paeth[i] = uint8_t(row[i] - prior[i]);
    }
    for (std::size_t i = lead; i < n; ++i) sub[i] = uint8_t(row[i] - row[i - bpp]);
    for (std::size_t i = lead; i < n; ++i) up[i] = uint8_t(row[i] - prior[i]);
    for (std::size_t i = lead; i < n; ++i) average[i] = uint8_t(row[i] - ((row[i - bpp] + prior[i]) >> 1));
    for (std::size_t i = lead; i < n; ++i) {
        const int a = row[i - bpp], b = prior[i], c = prior[i - bpp];
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        paeth[i] = uint8_t(row[i] - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
    }
    const uint8_t* candidates[] = {row, sub, up, average, paeth};
    double best = Entropy(row, n);
    uint8_t bestType = 0;
    for (uint8_t type = 1; type <= 4; ++type)
        if (const double e = Entropy(candidates[type], n); e < best) best = e, bestType = type;
    out[0] = bestType;
    std::memcpy(out + 1, candidates[bestType], n);
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// libdeflate levels. 6 made the smallest files for its time (levels 7-9
// cost two to six times as long for 1-2 %); 1 takes a third less time than
// 6 on a 256-pixel thumbnail for 2 % more bytes.
constexpr int kSmallest = 6, kFast = 1;

// Where the file's bytes go, a chunk at a time.
using Sink = std::function<void(const uint8_t*, std::size_t)>;

void Chunk(const Sink& put, const char type[4], const uint8_t* data, std::size_t n) {
    uint8_t head[8] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    std::memcpy(head + 4, type, 4);
    // (libdeflate_crc32 of a null buffer is the initial value, not the
    // running one: an empty chunk adds nothing.)
    uint32_t crc = uint32_t(libdeflate_crc32(0, head + 4, 4));
    if (n) crc = uint32_t(libdeflate_crc32(crc, data, n));
    const uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    put(head, 8);
    if (n) put(data, n);
    put(tail, 4);
}

void WritePngTo(const Graphic& graphic, const Sink& put, int level);
bool WriteDeep(const Graphic& graphic, const DeepPicture& deep, const Sink& put, int level);

}  // namespace

std::vector<uint8_t> WritePng(const Graphic& graphic) {
    std::vector<uint8_t> out;
    WritePngTo(
        graphic, [&](const uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }, kSmallest);
    return out;
}

void WritePng(const Graphic& graphic, Stream& out, bool fast) {
    // Straight to the stream: no copy of the compressed picture is made.
    WritePngTo(
        graphic, [&](const uint8_t* p, std::size_t n) { out.WriteBytes(p, n); }, fast ? kFast : kSmallest);
}

namespace {

// What Encode needs of a picture: its layout, and its rows in that
// layout's own form (no filter byte).
struct Plan {
    int32_t width = 0, height = 0;
    uint8_t colourType = kRgb, depth = 8;
    std::vector<uint8_t> plte, trns;  // the PLTE and tRNS chunks' data (empty: none)
    std::function<void(int32_t y, uint8_t* out)> makeRow;
};

void Encode(const Graphic& graphic, const Plan& p, const Sink& put, int level);

void WritePngTo(const Graphic& graphic, const Sink& put, int level) {
    if (const DeepPicture* deep = graphic.Deep(); deep && deep->HasSamples() && WriteDeep(graphic, *deep, put, level))
        return;
    const MaskedBitmap masked = graphic.MaskedBitmap();
    if (masked.Image().IsEmpty()) throw Error(Fault::Output, "the picture is empty");
    Source s(masked);
    ColourSet colours, hiddenColours;
    bool fewColours = false;
    const Layout l = Choose(s, colours, hiddenColours, fewColours);
    Plan p;
    p.width = s.width;
    p.height = s.height;
    p.colourType = l.colourType;
    p.depth = l.depth;
    if (l.colourType == kPalette) {
        for (const PaletteColor& c : l.palette) p.plte.insert(p.plte.end(), {c.red, c.green, c.blue});
        p.trns.assign(l.transparentEntries, 0);
    }
    if (l.key) p.trns = {0, l.keyColour.red, 0, l.keyColour.green, 0, l.keyColour.blue};
    p.makeRow = [&](int32_t y, uint8_t* out) { MakeRow(s, l, colours, hiddenColours, y, out); };
    Encode(graphic, p, put, level);
}

void Encode(const Graphic& graphic, const Plan& p, const Sink& put, int level) {
    const std::size_t channels = p.colourType == kRgb         ? 3
                                 : p.colourType == kRgba      ? 4
                                 : p.colourType == kGreyAlpha ? 2
                                                              : 1;
    const std::size_t rowBytes = (std::size_t(p.width) * channels * p.depth + 7) / 8;
    const std::size_t bpp = std::max<std::size_t>(1, channels * p.depth / 8);
    const bool adaptive = p.colourType != kPalette && p.depth >= 8;

    // The filtered rows, then one zlib stream of them. Both buffers are
    // written before they are read, so their pages are taken only as the
    // data arrives (no zero-filling).
    const std::size_t rawSize = (rowBytes + 1) * std::size_t(p.height);
    std::unique_ptr<uint8_t[]> filtered(new (std::nothrow) uint8_t[rawSize]);
    if (!filtered) {
        CallScope::NoteOutOfMemory(rawSize);
        throw Error(Fault::Output, "out of memory");
    }
    // Rows filtered in two bands at once on a large picture: a band needs
    // only the raw row before it, which it makes itself.
    auto filterRows = [&](int32_t first, int32_t end, bool report) {
        std::vector<uint8_t> rows(2 * rowBytes), scratch(4 * rowBytes);
        uint8_t* prior = rows.data();
        uint8_t* current = rows.data() + rowBytes;
        if (first > 0) p.makeRow(first - 1, prior);
        else std::memset(prior, 0, rowBytes);
        for (int32_t y = first; y < end; ++y) {
            p.makeRow(y, current);
            Filter(current, prior, rowBytes, bpp, adaptive, filtered.get() + std::size_t(y) * (rowBytes + 1),
                   scratch.data());
            std::swap(prior, current);
            // Only the calling thread has the call's scope (and hears Ctrl-C).
            if (report && (y & 63) == 0 &&
                CallScope::ReportPhase("writing", uint32_t(uint64_t(y) * 40 / uint64_t(end))))
                return false;
        }
        return true;
    };
    const int32_t split = rawSize >= (std::size_t(1) << 20) ? p.height / 2 : p.height;
    bool cancelled = false;
    {
        std::thread other;
        if (split < p.height) other = std::thread([&] { filterRows(split, p.height, false); });
        cancelled = !filterRows(0, split, true);
        if (other.joinable()) other.join();
    }
    if (cancelled) throw Error::Cancelled();
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    if (!compressor) throw Error(Fault::Output, "out of memory");
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, rawSize);
    std::unique_ptr<uint8_t[]> stream(new (std::nothrow) uint8_t[bound]);
    const std::size_t packed =
        stream ? libdeflate_zlib_compress(compressor, filtered.get(), rawSize, stream.get(), bound) : 0;
    libdeflate_free_compressor(compressor);
    filtered.reset();
    if (!packed) throw Error(Fault::Output, "out of memory");
    if (CallScope::ReportPhase("writing", 90)) throw Error::Cancelled();

    const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put(signature, 8);
    std::vector<uint8_t> ihdr;
    Put32(ihdr, uint32_t(p.width));
    Put32(ihdr, uint32_t(p.height));
    ihdr.insert(ihdr.end(), {p.depth, p.colourType, 0, 0, 0});
    Chunk(put, "IHDR", ihdr.data(), ihdr.size());
    // The colour chunks a PNG source carried go before PLTE, as the format
    // requires; sBIT only onto the layout it was written for (its length
    // and its bounds depend on it).
    if (const DeepPicture* deep = graphic.Deep()) {
        for (const ColourChunk& c : deep->colourChunks) {
            const bool sbit = std::memcmp(c.type.data(), "sBIT", 4) == 0;
            if (sbit && (deep->pngColourType != p.colourType || deep->pngDepth != p.depth)) continue;
            const char type[4] = {c.type[0], c.type[1], c.type[2], c.type[3]};
            Chunk(put, type, c.data.data(), c.data.size());
        }
    }
    if (!p.plte.empty()) Chunk(put, "PLTE", p.plte.data(), p.plte.size());
    if (!p.trns.empty()) Chunk(put, "tRNS", p.trns.data(), p.trns.size());
    if (graphic.PreferredUnit().unit != MapMode::Pixel) {
        Size mm = ConvertSize(graphic.PreferredSize(), graphic.PreferredUnit(), MapMode{MapMode::HundredthMm});
        if (mm.width > 0 && mm.height > 0) {
            std::vector<uint8_t> phys;
            Put32(phys, uint32_t(std::lround(p.width * 100000.0 / mm.width)));
            Put32(phys, uint32_t(std::lround(p.height * 100000.0 / mm.height)));
            phys.push_back(1);  // per metre
            Chunk(put, "pHYs", phys.data(), phys.size());
        }
    }
    for (std::size_t at = 0; at < packed; at += std::size_t(1) << 20)
        Chunk(put, "IDAT", stream.get() + at, std::min<std::size_t>(std::size_t(1) << 20, packed - at));
    Chunk(put, "IEND", nullptr, 0);
}

// Deep samples, written exactly in the smallest layout that holds them:
// 16 bits only where some sample is not a multiple of 257, alpha as a
// channel only where a palette or a key colour cannot say it, grey as grey.
// Hidden pixels keep their colours (a later step that drops the alpha shows
// them as before). False when the 8-bit picture is already exact (opaque,
// 8-bit samples): the 8-bit writer then chooses among more layouts.
bool WriteDeep(const Graphic& graphic, const DeepPicture& deep, const Sink& put, int level) {
    const DeepNeeds needs = NeedsOf(deep);
    if (!needs.sixteen && !needs.anyAlpha) return false;
    const int32_t w = deep.width;
    const std::size_t count = std::size_t(w) * std::size_t(deep.height);
    const uint16_t* px = deep.rgba.data();
    Plan p;
    p.width = w;
    p.height = deep.height;
    p.depth = needs.sixteen ? 16 : 8;
    // Colours as 64-bit keys: RGBA of 16 bits each.
    auto keyOf = [](const uint16_t* q) {
        return uint64_t(q[0]) << 48 | uint64_t(q[1]) << 32 | uint64_t(q[2]) << 16 | q[3];
    };
    // A palette, when the 8-bit colours are few (alpha'd entries first, so
    // that tRNS is as short as it can be).
    std::vector<uint64_t> entries;
    std::unordered_map<uint64_t, uint8_t> known;
    if (!needs.sixteen) {
        for (std::size_t i = 0; i < count && entries.size() <= 256; ++i) {
            const uint64_t k = keyOf(px + 4 * i);
            if (known.emplace(k, 0).second) entries.push_back(k);
            // Runs of one colour are common: skip them cheaply.
            while (i + 1 < count && keyOf(px + 4 * (i + 1)) == k) ++i;
        }
        if (entries.size() > 256) entries.clear();
    }
    if (!entries.empty()) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](uint64_t a, uint64_t b) { return (a & 0xFFFF) != 0xFFFF && (b & 0xFFFF) == 0xFFFF; });
        p.colourType = kPalette;
        p.depth = BitsFor(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const uint64_t k = entries[i];
            known[k] = uint8_t(i);
            p.plte.insert(p.plte.end(), {To8(uint16_t(k >> 48)), To8(uint16_t(k >> 32)), To8(uint16_t(k >> 16))});
            if ((k & 0xFFFF) != 0xFFFF) p.trns.push_back(To8(uint16_t(k)));
        }
        p.makeRow = [&deep, &known, &keyOf, depth = p.depth, w](int32_t y, uint8_t* out) {
            const std::size_t bytes = (std::size_t(w) * depth + 7) / 8;
            std::memset(out, 0, bytes);
            const uint16_t* q = deep.Pixel(0, y);
            uint64_t last = keyOf(q);  // (white is all ones: no value stands for "none yet")
            unsigned v = known.find(last)->second;
            for (int32_t x = 0; x < w; ++x, q += 4) {
                const uint64_t k = keyOf(q);
                if (k != last) v = known.find(k)->second, last = k;
                if (depth == 8) out[x] = uint8_t(v);
                else out[std::size_t(x) * depth / 8] |= uint8_t(v << (8 - depth - (x * depth) % 8));
            }
        };
        Encode(graphic, p, put, level);
        return true;
    }
    // A key colour: every hidden pixel one colour that no shown pixel has,
    // and nothing partly transparent.
    bool key = needs.anyAlpha && !needs.partialAlpha;
    const uint16_t* keyColour = nullptr;
    for (std::size_t i = 0; key && i < count; ++i) {
        const uint16_t* q = px + 4 * i;
        if (q[3] == 0) {
            if (!keyColour) keyColour = q;
            else key = q[0] == keyColour[0] && q[1] == keyColour[1] && q[2] == keyColour[2];
        }
    }
    for (std::size_t i = 0; key && i < count; ++i) {
        const uint16_t* q = px + 4 * i;
        key = q[3] == 0 || q[0] != keyColour[0] || q[1] != keyColour[1] || q[2] != keyColour[2];
    }
    const bool alpha = needs.anyAlpha && !key;
    p.colourType = needs.grey ? (alpha ? kGreyAlpha : kGrey) : (alpha ? kRgba : kRgb);
    auto put16 = [&p](uint16_t v) {
        if (p.depth == 16) p.trns.insert(p.trns.end(), {uint8_t(v >> 8), uint8_t(v)});
        else p.trns.insert(p.trns.end(), {0, To8(v)});
    };
    if (key) {
        put16(keyColour[0]);
        if (!needs.grey) put16(keyColour[1]), put16(keyColour[2]);
    }
    const bool grey = needs.grey;
    p.makeRow = [&deep, grey, alpha, sixteen = p.depth == 16, w](int32_t y, uint8_t* out) {
        const uint16_t* q = deep.Pixel(0, y);
        for (int32_t x = 0; x < w; ++x, q += 4) {
            for (int c = 0; c < 4; ++c) {
                if ((grey && (c == 1 || c == 2)) || (c == 3 && !alpha)) continue;
                if (sixteen) *out++ = uint8_t(q[c] >> 8), *out++ = uint8_t(q[c]);
                else *out++ = To8(q[c]);
            }
        }
    };
    Encode(graphic, p, put, level);
    return true;
}

}  // namespace
}  // namespace fh
