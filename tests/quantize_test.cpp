// The remap of colour reduction: the nearest-colour search against a plain
// scan, and the error diffusion against the local means of the source.
#include <gtest/gtest.h>

#include <random>

#include "host/memory.h"
#include "nearestscan.h"
#include "quantize.h"

namespace {
std::vector<PaletteColor> RandomPalette(std::size_t n, uint32_t seed, int lo = 0, int hi = 255) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> v(lo, hi);
    std::vector<PaletteColor> p;
    for (std::size_t i = 0; i < n; ++i) p.emplace_back(uint8_t(v(rng)), uint8_t(v(rng)), uint8_t(v(rng)));
    return p;
}

// A 24-bit or 8-bit picture held as the remap sees it.
BitmapData Picture(int32_t w, int32_t h, uint16_t bits) {
    BitmapData d;
    d.width = w;
    d.height = h;
    d.bitCount = bits;
    d.stride = std::size_t(w) * bits / 8;
    d.pixels = static_cast<uint8_t*>(Memory::AllocateZeroed(d.stride * std::size_t(h)));
    return d;
}

const std::vector<PaletteColor> kCorners = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0},   {0, 255, 0},
                                            {0, 0, 255}, {0, 255, 255},   {255, 0, 255}, {255, 255, 0}};
}  // namespace

TEST(Quantize, NearestColourIsThePlainScan) {
    struct Case {
        const char* name;
        std::vector<PaletteColor> palette;
    };
    std::vector<PaletteColor> duplicates = RandomPalette(40, 3);
    duplicates.insert(duplicates.end(), duplicates.begin(), duplicates.end());  // ties: the lower index
    std::vector<PaletteColor> greys;
    for (int i = 0; i < 256; ++i) greys.emplace_back(uint8_t(i), uint8_t(i), uint8_t(i));
    std::vector<Case> cases = {
        {"one colour", {{10, 200, 30}}},
        {"cube corners", kCorners},
        {"17 random", RandomPalette(17, 1)},
        {"256 random", RandomPalette(256, 2)},
        {"256 crowded into one cell and its neighbours", RandomPalette(256, 4, 100, 120)},
        {"repeated entries", duplicates},
        {"256 greys", greys},
    };
    std::mt19937 rng(9);
    for (Case& c : cases) {
        NearestColour nearest(c.palette);
        const PaletteScan scan(c.palette);
        auto check = [&](int r, int g, int b) {
            const uint8_t want = NearestByScan(c.palette, r, g, b);
            ASSERT_EQ(nearest.Find(r, g, b), want) << c.name << " " << r << "," << g << "," << b;
            ASSERT_EQ(scan.Find(r, g, b), want) << c.name << " " << r << "," << g << "," << b << " (scan)";
        };
        // Every fifth value of each channel, and random colours between.
        for (int r = 0; r < 256; r += 5)
            for (int g = 0; g < 256; g += 5)
                for (int b = 0; b < 256; b += 5) ASSERT_NO_FATAL_FAILURE(check(r, g, b));
        for (int i = 0; i < 20000; ++i)
            ASSERT_NO_FATAL_FAILURE(check(int(rng() & 255), int(rng() & 255), int(rng() & 255)));
    }
}

namespace {
// The share of a pixel's error passed on, in sixteenths, as the remap is
// meant to pass it: 11 of 16; for an error beyond 80 (squared, summed over
// the channels) 8 where the brightness differs from the four neighbours' by
// 40 or more in all, else 12; none for an error below 10 where the brightness (r + 2g +
// b) differs from the four neighbours' by 8 or more in all; and less near
// edges, falling in a line from all at a difference of 60 to a quarter at 260.
int ReferenceStrength(const BitmapData& src, int32_t x, int32_t y, int error2) {
    auto luma = [&](int32_t px, int32_t py) {
        px = std::clamp(px, 0, src.width - 1);
        py = std::clamp(py, 0, src.height - 1);
        const uint8_t* q = src.pixels + std::size_t(py) * src.stride + 3 * std::size_t(px);
        return q[0] + 2 * q[1] + q[2];
    };
    const int l = luma(x, y);
    const int activity = std::abs(luma(x - 1, y) - l) + std::abs(luma(x + 1, y) - l) + std::abs(luma(x, y - 1) - l) +
                         std::abs(luma(x, y + 1) - l);
    if (error2 < 10 && activity >= 8) return 0;
    const int strength = error2 <= 80 ? 11 : activity >= 40 ? 8 : 12;
    const int share = activity <= 60 ? 16 : activity >= 260 ? 4 : 16 - 12 * (activity - 60) / 200;
    return strength * share / 16;
}

// Floyd-Steinberg over one band of rows, each row the other way from the
// one before, errors in 256ths on a full row, each pixel passing on the
// share above: the reference for the remap, which diffuses four bands at
// once and keeps the pending errors in registers.
void ReferenceBand(const BitmapData& src, const std::vector<PaletteColor>& palette, int32_t top, int32_t rows,
                   std::vector<uint8_t>& out) {
    const int32_t w = src.width;
    std::vector<int> cur(3 * std::size_t(w + 2)), next(cur.size());
    for (int32_t i = 0; i < rows; ++i) {
        std::fill(next.begin(), next.end(), 0);
        const int dx = (i & 1) ? -1 : 1;
        for (int32_t k = 0; k < w; ++k) {
            const int32_t x = dx > 0 ? k : w - 1 - k;
            const uint8_t* p = src.pixels + std::size_t(top + i) * src.stride + 3 * std::size_t(x);
            int v[3];
            for (int c = 0; c < 3; ++c)
                v[c] = std::clamp(p[c] + ((cur[3 * std::size_t(x + 1) + std::size_t(c)] + 128) >> 8), 0, 255);
            const uint8_t index = NearestByScan(palette, v[0], v[1], v[2]);
            out[std::size_t(top + i) * std::size_t(w) + std::size_t(x)] = index;
            const int q[3] = {palette[index].red, palette[index].green, palette[index].blue};
            const int e[3] = {v[0] - q[0], v[1] - q[1], v[2] - q[2]};
            const int share = ReferenceStrength(src, x, top + i, e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
            for (int c = 0; c < 3; ++c) {
                const int err = e[c] * share;
                auto at = [&](std::vector<int>& row, int32_t px) -> int& {
                    return row[3 * std::size_t(px + 1) + std::size_t(c)];
                };
                at(cur, x + dx) += 7 * err;
                at(next, x - dx) += 3 * err;
                at(next, x) += 5 * err;
                at(next, x + dx) += err;
            }
        }
        std::swap(cur, next);
    }
}
}  // namespace

TEST(Quantize, RemapIsFloydSteinbergPerBandOrTheNearestColour) {
    struct Case {
        int32_t w, h;
    };
    // Bands of equal and unequal height, fewer rows than bands, a column, a
    // row, a picture too wide for any buffer to hide an overrun, and ones
    // large enough for two threads to share the bands.
    std::vector<Case> cases = {{257, 67}, {96, 96}, {64, 37},  {33, 18},   {64, 5},    {48, 3},
                               {1, 90},   {200, 1}, {4001, 9}, {700, 401}, {1500, 180}};
    const std::vector<PaletteColor> random = RandomPalette(60, 8);
    for (const std::vector<PaletteColor>* palette : {&kCorners, &random})
        for (Case c : cases) {
            BitmapData src = Picture(c.w, c.h, 24);
            std::mt19937 rng(uint32_t(c.w * 1000 + c.h));
            for (int32_t y = 0; y < c.h; ++y)
                for (int32_t x = 0; x < c.w; ++x) {
                    uint8_t* p = src.pixels + std::size_t(y) * src.stride + 3 * std::size_t(x);
                    p[0] = uint8_t(40 + x * 170 / c.w);
                    p[1] = uint8_t(200 - y * 150 / c.h);
                    p[2] = uint8_t(rng() & 255);
                }
            std::vector<uint8_t> want(std::size_t(c.w) * std::size_t(c.h));
            const int32_t band = (c.h + 3) / 4;
            for (int32_t top = 0; top < c.h; top += band)
                ReferenceBand(src, *palette, top, std::min(band, c.h - top), want);
            std::vector<uint8_t> nearest(want.size());
            for (std::size_t i = 0; i < nearest.size(); ++i)
                nearest[i] = NearestByScan(*palette, src.pixels[3 * i], src.pixels[3 * i + 1], src.pixels[3 * i + 2]);
            for (ColourSearch search : {ColourSearch::Scan, ColourSearch::Cells})
                for (bool dither : {true, false}) {
                    BitmapData out = Picture(c.w, c.h, 8);
                    ASSERT_TRUE(Remap(src, *palette, dither, out, search));
                    EXPECT_EQ(std::vector<uint8_t>(out.pixels, out.pixels + want.size()), dither ? want : nearest)
                        << c.w << "x" << c.h << " with " << palette->size() << " colours, search " << int(search)
                        << (dither ? ", diffused" : ", nearest");
                }
        }
}

// Colours that are in the palette leave no error to diffuse: with or
// without dithering, each pixel gets its own entry.
TEST(Quantize, PaletteColoursMapToThemselves) {
    std::vector<PaletteColor> palette = RandomPalette(200, 5);
    const int32_t w = 123, h = 41;
    BitmapData src = Picture(w, h, 24);
    std::vector<uint8_t> want(std::size_t(w) * h);
    std::mt19937 rng(6);
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Distinct entries only: a repeated colour maps to its first index.
        do want[i] = uint8_t(rng() % palette.size());
        while (NearestByScan(palette, palette[want[i]].red, palette[want[i]].green, palette[want[i]].blue) != want[i]);
        src.pixels[3 * i] = palette[want[i]].red;
        src.pixels[3 * i + 1] = palette[want[i]].green;
        src.pixels[3 * i + 2] = palette[want[i]].blue;
    }
    for (ColourSearch search : {ColourSearch::Scan, ColourSearch::Cells})
        for (bool dither : {false, true}) {
            BitmapData out = Picture(w, h, 8);
            ASSERT_TRUE(Remap(src, palette, dither, out, search));
            EXPECT_EQ(std::vector<uint8_t>(out.pixels, out.pixels + want.size()), want)
                << "dither " << dither << ", search " << int(search);
        }
}
