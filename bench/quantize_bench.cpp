// Colour reduction of a 2048 x 2048 photograph in its two steps: the
// palette (libimagequant on a sample) and the remap (with and without
// error diffusion); and the remap of a small frame (a side of N pixels)
// by each of the two nearest-colour searches, which chooses between them.
// Bytes processed are input pixels.
#include <benchmark/benchmark.h>

#include <cstring>

#include "host/memory.h"
#include "quantize.h"
#include "testsupport.h"

namespace {
constexpr int kSize = 2048;

BitmapData Picture(uint16_t bits) {
    BitmapData d;
    d.width = d.height = kSize;
    d.bitCount = bits;
    d.stride = std::size_t(kSize) * bits / 8;
    d.pixels = static_cast<uint8_t*>(Memory::AllocateZeroed(d.stride * kSize));
    return d;
}

const BitmapData& Photo() {
    static BitmapData photo = [] {
        BitmapData d = Picture(24);
        std::vector<uint8_t> rgb = testing_support::PhotoRgb(kSize, kSize, 3);
        std::memcpy(d.pixels, rgb.data(), rgb.size());
        return d;
    }();
    return photo;
}

const std::vector<PaletteColor>& PhotoPalette() {
    static std::vector<PaletteColor> palette = [] {
        std::vector<PaletteColor> p;
        ChoosePalette(Photo(), 256, p);
        return p;
    }();
    return palette;
}

void Palette(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<PaletteColor> p;
        benchmark::DoNotOptimize(ChoosePalette(Photo(), 256, p));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize);
}

void RemapPhoto(benchmark::State& state) {
    BitmapData out = Picture(8);
    const std::vector<PaletteColor>& palette = PhotoPalette();
    for (auto _ : state) benchmark::DoNotOptimize(Remap(Photo(), palette, state.range(0) != 0, out));
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize);
}
// A square of the photograph, dithered with its palette, by a scan of the
// palette (search 0) or by cells of the colour cube (search 1).
void RemapFrame(benchmark::State& state) {
    const int side = int(state.range(0));
    BitmapData frame;
    frame.width = frame.height = side;
    frame.bitCount = 24;
    frame.pixels = Photo().pixels;  // the photograph's rows, read with a shorter width
    frame.stride = Photo().stride;
    BitmapData out;
    out.width = out.height = side;
    out.bitCount = 8;
    out.stride = std::size_t(side);
    out.pixels = static_cast<uint8_t*>(Memory::AllocateZeroed(out.stride * std::size_t(side)));
    const ColourSearch search = state.range(1) ? ColourSearch::Cells : ColourSearch::Scan;
    for (auto _ : state) benchmark::DoNotOptimize(Remap(frame, PhotoPalette(), true, out, search));
    state.SetBytesProcessed(int64_t(state.iterations()) * side * side);
    frame.pixels = nullptr;  // the photograph's own
}
}  // namespace

BENCHMARK(RemapFrame)
    ->ArgsProduct({{16, 64, 181, 362}, {0, 1}})
    ->ArgNames({"side", "cells"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Palette)->Unit(benchmark::kMillisecond);
BENCHMARK(RemapPhoto)->Arg(0)->Arg(1)->ArgName("dither")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
