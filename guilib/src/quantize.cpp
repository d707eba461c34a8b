#include "quantize.h"

#include <libimagequant.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "corelib/callscope.h"

namespace {
// The reduction reports one phase: the palette is its first quarter, the
// remap the rest. True when the call is to stop.
bool Cancelled(uint32_t percent) { return CallScope::ReportPhase("reducing colours", percent); }

// libimagequant's progress; 0 aborts the reduction.
int PaletteProgress(float percent, void*) { return Cancelled(uint32_t(std::clamp(percent, 0.0f, 100.0f)) / 4) ? 0 : 1; }

// A palette needs the picture's colours in their proportions, not every
// pixel: above this many pixels libimagequant sees a sample of about this
// size. Measured on a 2048 x 2048 photograph at the same setting: 70 ms
// instead of 1.2 s, and 28.2 dB PSNR (37.8 after a 3 x 3 blur) against
// 28.3 (37.8) from the whole picture. A histogram of the whole picture,
// counted by us in cells of the colour cube and given to the library, was
// as fast but lower on four pictures of five, by up to 0.4 dB: the library
// weighs noise and edges only when it sees pixels.
constexpr uint64_t kSamplePixels = uint64_t(1) << 16;

// Small generator for the sample's positions: fixed seed, so the same
// picture always gets the same palette.
struct Jitter {
    uint32_t state = 0x9E3779B9u;
    uint32_t Below(uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return uint32_t((uint64_t(state >> 8) * n) >> 24);
    }
};
}  // namespace

bool ChoosePalette(const BitmapData& src, int maxColours, std::vector<PaletteColor>& palette) {
    const uint64_t pixels = uint64_t(src.width) * uint64_t(src.height);
    uint32_t step = 1;
    while (pixels / (uint64_t(step) * step) > kSamplePixels) ++step;
    // One pixel from each step x step square, at a random place in it: a
    // regular grid would alias with patterns of the picture's own period
    // (dithering, stripes, halftone).
    const uint32_t sw = (uint32_t(src.width) + step - 1) / step, sh = (uint32_t(src.height) + step - 1) / step;
    std::vector<uint8_t> rgba;
    try {
        rgba.resize(std::size_t(sw) * sh * 4);
    } catch (const std::bad_alloc&) {
        CallScope::NoteOutOfMemory(std::size_t(sw) * sh * 4);
        return false;
    }
    Jitter jitter;
    uint8_t* o = rgba.data();
    for (uint32_t j = 0; j < sh; ++j) {
        const uint32_t y = std::min(j * step + jitter.Below(step), uint32_t(src.height) - 1);
        const uint8_t* row = src.pixels + std::size_t(y) * src.stride;
        for (uint32_t i = 0; i < sw; ++i, o += 4) {
            const uint32_t x = std::min(i * step + jitter.Below(step), uint32_t(src.width) - 1);
            o[0] = row[3 * x];
            o[1] = row[3 * x + 1];
            o[2] = row[3 * x + 2];
            o[3] = 255;
        }
    }
    liq_attr* attr = liq_attr_create();
    if (!attr) {
        CallScope::NoteOutOfMemory(0);
        return false;
    }
    liq_set_max_colors(attr, maxColours);
    liq_attr_set_progress_callback(attr, PaletteProgress, nullptr);
    // The thorough search: on a sample this size it costs tens of
    // milliseconds, and the faster settings lose 0.2-0.6 dB.
    liq_set_speed(attr, 4);
    // libimagequant runs OpenMP threads, which spin while they wait for
    // work: on a busy machine they take turns with the threads they wait
    // for. On a sample this size one thread costs 5 % of the whole
    // conversion on an idle machine and saves 15 % on a loaded one. The
    // thread count is an OpenMP setting of the calling thread alone (its own
    // data environment, not the process's), and it is set back afterwards,
    // so that neither the host's other threads nor this one's later OpenMP
    // work see it.
    const int threadsBefore = omp_get_max_threads();
    omp_set_num_threads(1);
    liq_image* image = liq_image_create_rgba(attr, rgba.data(), int(sw), int(sh), 0);
    liq_result* result = nullptr;
    liq_error error = image ? liq_image_quantize(image, attr, &result) : LIQ_OUT_OF_MEMORY;
    omp_set_num_threads(threadsBefore);
    if (error == LIQ_OUT_OF_MEMORY) CallScope::NoteOutOfMemory(rgba.size());
    if (error == LIQ_OK) {
        const liq_palette* pal = liq_get_palette(result);
        palette.clear();
        for (unsigned i = 0; i < pal->count; ++i)
            palette.emplace_back(pal->entries[i].r, pal->entries[i].g, pal->entries[i].b);
    }
    if (result) liq_result_destroy(result);
    if (image) liq_image_destroy(image);
    liq_attr_destroy(attr);
    return error == LIQ_OK && !palette.empty();
}

NearestColour::NearestColour(const std::vector<PaletteColor>& palette)
    : cells_(std::size_t(1) << (3 * kBits), kUnknown), parents_(std::size_t(1) << (3 * kParentBits), List{0, 0}) {
    for (std::size_t i = 0; i < 256; ++i) {
        bool real = i < palette.size();
        red_[i] = real ? palette[i].red : kFar;
        green_[i] = real ? palette[i].green : kFar;
        blue_[i] = real ? palette[i].blue : kFar;
    }
}

// An entry is a candidate for the cell unless even its nearest point in the
// cell is farther than some other entry's farthest point: then that entry
// beats it everywhere in the cell. Kept in index order, so the search's
// first best is the lowest index, as with a plain scan.
NearestColour::List NearestColour::Prune(const uint8_t* from, std::size_t count, const int lo[3], int span,
                                         std::vector<uint8_t>& to) {
    int nearest[256];
    int bound = 1 << 30;
    for (std::size_t k = 0; k < count; ++k) {
        const int i = from[k];
        const int v[3] = {red_[i], green_[i], blue_[i]};
        int dmin = 0, dmax = 0;
        for (int c = 0; c < 3; ++c) {
            const int low = lo[c], high = lo[c] + span;
            const int outside = std::max(std::max(low - v[c], v[c] - high), 0);
            const int far = v[c] > low + span / 2 ? v[c] - low : high - v[c];
            dmin += outside * outside;
            dmax += far * far;
        }
        nearest[k] = dmin;
        bound = std::min(bound, dmax);
    }
    const uint32_t offset = uint32_t(to.size());
    for (std::size_t k = 0; k < count; ++k)
        if (nearest[k] <= bound) to.push_back(from[k]);
    return {offset, uint32_t(to.size() - offset)};
}

PaletteScan::PaletteScan(const std::vector<PaletteColor>& palette) {
    for (std::size_t i = 0; i < 256; ++i) {
        const bool real = i < palette.size();
        red_[i] = int16_t(real ? palette[i].red : kFar);
        green_[i] = int16_t(real ? palette[i].green : kFar);
        blue_[i] = int16_t(real ? palette[i].blue : kFar);
    }
}

uint8_t NearestColour::Search(int r, int g, int b, uint64_t entry) const {
    const uint8_t* c = candidates_.data() + ((entry & ~kListed) >> 32);
    int best = 1 << 30;
    for (uint32_t i = 0, count = uint32_t(entry); i < count; ++i) best = std::min(best, Key(r, g, b, c[i]));
    return uint8_t(best);
}

NearestColour::List NearestColour::FillParent(uint32_t parent) {
    constexpr int kMask = (1 << kParentBits) - 1;
    const int lo[3] = {int(parent >> (2 * kParentBits)) << kParentShift,
                       int((parent >> kParentBits) & kMask) << kParentShift, int(parent & kMask) << kParentShift};
    uint8_t all[256];
    for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
    return parents_[parent] = Prune(all, 256, lo, (1 << kParentShift) - 1, parentCandidates_);
}

uint64_t NearestColour::Fill(uint32_t cell) {
    constexpr int kMask = (1 << kBits) - 1;
    const uint32_t r = cell >> (2 * kBits), g = (cell >> kBits) & kMask, b = cell & kMask;
    constexpr int kUp = kBits - kParentBits;
    const uint32_t parent = (r >> kUp) << (2 * kParentBits) | (g >> kUp) << kParentBits | (b >> kUp);
    List from = parents_[parent];
    if (from.count == 0) from = FillParent(parent);
    const int lo[3] = {int(r) << kShift, int(g) << kShift, int(b) << kShift};
    const List list = Prune(parentCandidates_.data() + from.offset, from.count, lo, (1 << kShift) - 1, candidates_);
    uint64_t entry;
    if (list.count <= 4) {
        // Packed, the last repeated; the list is dropped again.
        const uint8_t* c = candidates_.data() + list.offset;
        uint32_t packed = 0;
        for (uint32_t k = 0; k < 4; ++k) packed |= uint32_t(c[std::min(k, list.count - 1)]) << (8 * k);
        candidates_.resize(list.offset);
        entry = packed;
    } else {
        entry = kListed | uint64_t(list.offset) << 32 | list.count;
    }
    return cells_[cell] = entry;
}

namespace {
// Floyd-Steinberg keeps the error of each pixel for the next, so one row
// is a chain of dependent steps that leaves the processor mostly waiting.
// The picture is therefore cut into bands diffused side by side, a row of
// each in turn, pixel by pixel: the chains interleave. A band's first row
// starts without error from above; at these band heights the seam cannot
// be told from the dither.
constexpr int kBands = 4;

struct Band {
    const uint8_t* s;   // this row's pixels
    const uint8_t* up;  // the rows above and below (this row at the picture's edges)
    const uint8_t* down;
    uint8_t* o;     // its indices
    int32_t* cur;   // error diffused into this row, in 256ths (sixteenths of the share passed on)
    int32_t* next;  // this row's share for the row below (one spare pixel at each end)
    // Error carried to the next pixel of this row, and the two pending sums
    // below: under this pixel and under the one before.
    int carry[3], under[3], behind[3];
};

// How much of a pixel's error is passed on, in sixteenths. Plain
// Floyd-Steinberg passes it all: on photographs that keeps local means best
// but adds noise where the picture has no need of it, 3.5 dB of PSNR below
// libimagequant's own remapping. Measured on 29 photographs (768 x 512,
// against libvips 8.14 with libimagequant): mean SSIM 0.9144 -> 0.9526
// (libvips 0.9477), PSNR 36.67 -> 39.87 dB (39.75), PSNR after a 3 x 3 mean
// 46.51 -> 46.46 dB (46.13), 7.59 -> 7.16 MB (7.20). On smooth gradients
// (wallpapers) it keeps level with libvips.
namespace diffusion {
// A little less than all of it: the full error lets it build up and swing.
constexpr int kBase = 11;
// An error this large (squared, over the three channels) is a colour the
// palette lacks, not a shade between two entries. Near an edge or in busy
// texture it is passed on at half, so that it does not spill as specks into
// the next pixels; in a calm area a little more than the base, so that the
// area keeps its mean colour instead of settling on one entry as a flat
// patch. On a 2048 x 2048 blurred plasma (the fine texture where patches
// showed) the PSNR of both pictures after a 3 x 3 mean went from 36.4 to
// 37.7 dB; on 29 photographs (768 x 512) mean SSIM 0.9496 -> 0.9473, PSNR
// 39.81 -> 39.70 dB, after a 3 x 3 mean 46.45 -> 46.60 dB, bytes +0.6 %
// (libvips: 0.9437, 39.67 dB, 46.15 dB, 0.1 % more bytes).
constexpr int kLarge = 80;
constexpr int kLargeBusy = 40;  // activity from which a large error is halved
constexpr int kLargeStrength = 8;
constexpr int kLargeCalmStrength = 12;
// An error this small in a busy neighbourhood is not passed on at all: the
// texture hides it, and dither there is only noise (and bytes). In a smooth
// neighbourhood it is: a gradient without it shows bands.
constexpr int kQuiet = 10;
constexpr int kQuietActivity = 8;
// Near edges and in fine texture less is passed on, down to a quarter: the
// activity of a pixel is how much its brightness differs from its four
// neighbours' (0-4080 in the units of Luma).
constexpr int kCalm = 60, kBusy = 260, kBusyStrength = 4;
}  // namespace diffusion

// Brightness, roughly: r + 2g + b (0-1020).
inline int Luma(const uint8_t* p) { return p[0] + 2 * p[1] + p[2]; }

// The share of the error to pass on from the pixel at `p` (column `x`),
// in sixteenths.
inline int Strength(const Band& band, const uint8_t* p, int32_t x, int32_t w, int error2) {
    using namespace diffusion;
    const int l = Luma(p);
    const int left = x > 0 ? Luma(p - 3) : l, right = x + 1 < w ? Luma(p + 3) : l;
    const std::ptrdiff_t at = 3 * std::ptrdiff_t(x);
    const int activity = std::abs(left - l) + std::abs(right - l) + std::abs(Luma(band.up + at) - l) +
                         std::abs(Luma(band.down + at) - l);
    if (error2 < kQuiet && activity >= kQuietActivity) return 0;
    const int strength = error2 <= kLarge ? kBase : activity >= kLargeBusy ? kLargeStrength : kLargeCalmStrength;
    if (activity <= kCalm) return strength;
    if (activity >= kBusy) return strength * kBusyStrength / 16;
    return strength * (16 - (16 - kBusyStrength) * (activity - kCalm) / (kBusy - kCalm)) / 16;
}

template <int Dx, int N, class Finder>
void DiffuseRows(Band* bands, int32_t w, Finder& nearest, const int* pal) {
    for (int n = 0; n < N; ++n)
        for (int c = 0; c < 3; ++c) bands[n].carry[c] = bands[n].under[c] = bands[n].behind[c] = 0;
    int32_t x = Dx > 0 ? 0 : w - 1;
    for (int32_t k = 0; k < w; ++k, x += Dx) {
        for (int n = 0; n < N; ++n) {
            Band& band = bands[n];
            const uint8_t* p = band.s + 3 * std::ptrdiff_t(x);
            const int32_t* e = band.cur + 3 * std::ptrdiff_t(x);
            int v[3];
            for (int c = 0; c < 3; ++c) v[c] = std::clamp(int(p[c]) + ((e[c] + band.carry[c] + 128) >> 8), 0, 255);
            const uint8_t index = nearest.Find(v[0], v[1], v[2]);
            band.o[x] = index;
            const int* q = pal + 3 * std::size_t(index);
            int err[3];
            for (int c = 0; c < 3; ++c) err[c] = v[c] - q[c];
            const int strength = Strength(band, p, x, w, err[0] * err[0] + err[1] * err[1] + err[2] * err[2]);
            int32_t* b = band.next + 3 * std::ptrdiff_t(x - Dx);
            for (int c = 0; c < 3; ++c) {
                const int es = err[c] * strength;
                band.carry[c] = 7 * es;
                b[c] = band.behind[c] + 3 * es;  // the pixel before is complete now
                band.behind[c] = band.under[c] + 5 * es;
                band.under[c] = es;
            }
        }
    }
    for (int n = 0; n < N; ++n) {
        int32_t* b = bands[n].next + 3 * std::ptrdiff_t(x - Dx);
        for (int c = 0; c < 3; ++c) b[c] = bands[n].behind[c];
    }
}

template <int N, class Finder>
void DiffuseRows(bool forward, Band* bands, int32_t w, Finder& nearest, const int* pal) {
    if (forward) DiffuseRows<1, N>(bands, w, nearest, pal);
    else DiffuseRows<-1, N>(bands, w, nearest, pal);
}

// Rows of the picture in bands of `height` rows: bands [first, last) of
// them, mapped by one thread. `goOn(done)` is asked every 64 rows with the
// share of this part done (0-100) and stops the part when it says no.
template <class Finder, class GoOn>
bool RemapBands(Finder& nearest, const BitmapData& src, const int* pal, bool dither, BitmapData& out, int32_t height,
                int first, int last, GoOn goOn) {
    const int32_t w = src.width, h = src.height;
    const int32_t top = first * height, bottom = std::min(h, last * height);
    if (!dither) {
        for (int32_t y = top; y < bottom; ++y) {
            if (((y - top) & 63) == 0 && !goOn(uint32_t(uint64_t(y - top) * 100 / uint64_t(bottom - top))))
                return false;
            const uint8_t* s = src.pixels + std::size_t(y) * src.stride;
            uint8_t* o = out.pixels + std::size_t(y) * out.stride;
            for (int32_t x = 0; x < w; ++x, s += 3) o[x] = nearest.Find(s[0], s[1], s[2]);
        }
        return true;
    }
    // Each band's rows alternate direction (a one-way scan drags the error
    // into diagonal streaks); all bands go the same way at a time.
    const int count = last - first;
    const std::size_t rowSize = 3 * (std::size_t(w) + 2);
    std::vector<int32_t> rows(2 * std::size_t(count) * rowSize, 0);
    Band band[kBands];
    for (int n = 0; n < count; ++n) {
        band[n].cur = rows.data() + 2 * std::size_t(n) * rowSize + 3;
        band[n].next = rows.data() + (2 * std::size_t(n) + 1) * rowSize + 3;
    }
    for (int32_t i = 0; i < height; ++i) {
        if ((i & 63) == 0 && !goOn(uint32_t(uint64_t(i) * 100 / uint64_t(height)))) return false;
        // Only the picture's last band may be shorter; it is last here too.
        int active = 0;
        while (active < count && (first + active) * height + i < h) {
            const int32_t y = (first + active) * height + i;
            band[active].s = src.pixels + std::size_t(y) * src.stride;
            band[active].up = y > 0 ? band[active].s - src.stride : band[active].s;
            band[active].down = y + 1 < h ? band[active].s + src.stride : band[active].s;
            band[active].o = out.pixels + std::size_t(y) * out.stride;
            ++active;
        }
        const bool forward = (i & 1) == 0;
        switch (active) {
        case 4: DiffuseRows<4>(forward, band, w, nearest, pal); break;
        case 3: DiffuseRows<3>(forward, band, w, nearest, pal); break;
        case 2: DiffuseRows<2>(forward, band, w, nearest, pal); break;
        case 1: DiffuseRows<1>(forward, band, w, nearest, pal); break;
        default: return true;
        }
        for (int n = 0; n < active; ++n) std::swap(band[n].cur, band[n].next);
    }
    return true;
}

// Above this many pixels the bands are shared between two threads, when
// the machine has two processors: the bands do not depend on each other,
// so the indices are the same, in about half the time.
constexpr uint64_t kThreadPixels = uint64_t(1) << 18;

template <class Finder>
bool RemapWith(const BitmapData& src, const std::vector<PaletteColor>& palette, bool dither, BitmapData& out) {
    const int32_t h = src.height;
    const int32_t height = (h + kBands - 1) / kBands;
    const int bands = int((h + height - 1) / height);
    std::vector<int> pal;
    for (const PaletteColor& c : palette) pal.insert(pal.end(), {int(c.red), int(c.green), int(c.blue)});
    // The calling thread reports progress (the cancel answer comes through
    // its call scope) and tells a helper to stop.
    std::atomic<bool> stop{false};
    auto report = [&](uint32_t percent) {
        if (!Cancelled(25 + percent * 3 / 4)) return true;
        stop = true;
        return false;
    };
    Finder nearest(palette);
    const bool share =
        bands > 2 && uint64_t(src.width) * uint64_t(h) > kThreadPixels && std::thread::hardware_concurrency() > 1;
    if (!share) return RemapBands(nearest, src, pal.data(), dither, out, height, 0, bands, report);
    bool helped = false, helperFailed = false;
    auto help = [&] {
        try {
            Finder own(palette);
            helped = RemapBands(own, src, pal.data(), dither, out, height, 2, bands, [&](uint32_t) { return !stop; });
        } catch (const std::bad_alloc&) {
            helperFailed = true;
            stop = true;
        }
    };
    std::thread helper;
    try {
        helper = std::thread(help);
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread does both parts.
        return RemapBands(nearest, src, pal.data(), dither, out, height, 0, bands, report);
    }
    bool done = false;
    try {
        done = RemapBands(nearest, src, pal.data(), dither, out, height, 0, 2, report);
    } catch (...) {
        stop = true;
        helper.join();
        throw;
    }
    if (!done) stop = true;
    helper.join();
    if (helperFailed) throw std::bad_alloc();
    return done && helped;
}

// Below this many pixels the cells cost more to fill than they save: each
// cell a picture visits is filled from its parent's list, itself from the
// whole palette. Measured with the remap of frames of a photograph, dithered
// (bench/quantize_bench, RemapFrame): 16 x 16 0.064 ms by the scan against
// 0.075 ms by the cells; 64 x 64 1.0 against 0.18 ms; 320 x 240 about 20
// against 3 ms.
constexpr uint64_t kScanPixels = uint64_t(1) << 10;
}  // namespace

bool Remap(const BitmapData& src, const std::vector<PaletteColor>& palette, bool dither, BitmapData& out,
           ColourSearch search) {
    if (search == ColourSearch::Chosen)
        search = uint64_t(src.width) * uint64_t(src.height) <= kScanPixels ? ColourSearch::Scan : ColourSearch::Cells;
    if (search == ColourSearch::Scan) return RemapWith<PaletteScan>(src, palette, dither, out);
    return RemapWith<NearestColour>(src, palette, dither, out);
}
