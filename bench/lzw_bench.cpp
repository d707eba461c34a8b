// The GIF LZW coder against giflib's EGifPutLine on the same 4096 x 4096
// 8-bit indices: photographic (dithered), flat graphics (about 12 colours)
// and uniform noise. Bytes processed are input pixels, so MB/s compare
// directly; the ratio of the two times is the figure that matters.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstring>
#include <random>

#include "corelib/memorystream.h"
#include "giflzw.h"
#include "host/bitmap.h"
#include "testsupport.h"

namespace {
constexpr int kSize = 4096;

// Generates each kind's 4096 x 4096 indices once into a static slot, so both coders read the same
// vector.
const std::vector<uint8_t>& Input(int kind) {
    static std::vector<uint8_t> inputs[3];
    std::vector<uint8_t>& v = inputs[kind];
    if (!v.empty()) return v;
    if (kind == 0) {
        // Kind 0: an RGB photograph converted to 8-bit colour, with its indices then taken from
        // the bitmap.
        Bitmap b = testing_support::MakeRgb(kSize, kSize, testing_support::PhotoRgb(kSize, kSize, 1));
        b.ConvertTo(EightBitColour);  // libimagequant, dithered
        v = testing_support::Indices(b);
    } else if (kind == 1) {
        v.resize(std::size_t(kSize) * kSize);
        // Kind 1: the value comes from blocks 97 x 61 pixels in size plus a diagonal band every
        // 311 pixels, taken modulo 12; at x = 100, y = 0 it is (3 + 0 + 0) % 12 = 3.
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                v[std::size_t(y) * kSize + std::size_t(x)] =
                    uint8_t(((x / 97) * 3 + (y / 61) * 5 + ((x + y) / 311)) % 12);
    } else {
        std::mt19937 rng(5);
        v.resize(std::size_t(kSize) * kSize);
        // Keeps the low 8 bits of each 32-bit draw; the fixed seed 5 makes the noise the same on
        // every run.
        for (auto& b : v) b = uint8_t(rng());
    }
    return v;
}

void Ours(benchmark::State& state) {
    const std::vector<uint8_t>& in = Input(int(state.range(0)));
    std::size_t outSize = 0;
    for (auto _ : state) {
        MemoryStream s;
        GifLzwCompressor c;
        c.Start(s, 8);
        // One Compress per row, matching giflib's one EGifPutLine per row.
        for (int y = 0; y < kSize; ++y) c.Compress(in.data() + std::size_t(y) * kSize, kSize);
        c.Finish();
        // The last iteration's output size is reported as out_bytes, so the two coders'
        // compression can be compared.
        outSize = s.Size();
        benchmark::DoNotOptimize(outSize);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["out_bytes"] = double(outSize);
}

// giflib's output callback: it drops the bytes and adds their count to the size_t given as user
// data, and returning n tells giflib the whole write succeeded.
int WriteNothing(GifFileType* gif, const GifByteType*, int n) {
    *static_cast<std::size_t*>(gif->UserData) += std::size_t(n);
    return n;
}

void Giflib(benchmark::State& state) {
    const std::vector<uint8_t>& in = Input(int(state.range(0)));
    std::size_t outSize = 0;
    GifColorType colours[256] = {};
    for (auto _ : state) {
        // Reset, because WriteNothing adds to it.
        outSize = 0;
        int err = 0;
        GifFileType* gif = EGifOpen(&outSize, WriteNothing, &err);
        // A map of 256 zeroed colours, made and freed inside the loop, so giflib's setup is timed
        // too.
        ColorMapObject* map = GifMakeMapObject(256, colours);
        EGifPutScreenDesc(gif, kSize, kSize, 8, 0, nullptr);
        EGifPutImageDesc(gif, 0, 0, kSize, kSize, false, map);
        for (int y = 0; y < kSize; ++y)
            EGifPutLine(gif, const_cast<GifPixelType*>(in.data() + std::size_t(y) * kSize), kSize);
        // Closing writes out the last codes, so outSize is complete only after it.
        EGifCloseFile(gif, &err);
        GifFreeMapObject(map);
        benchmark::DoNotOptimize(outSize);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["out_bytes"] = double(outSize);
}

void Args(benchmark::internal::Benchmark* b) {
    // Each case runs for at least one second.
    b->ArgName("input")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(1.0);
}
}  // namespace

// input 0: photographic, dithered; 1: flat graphics; 2: uniform noise.
BENCHMARK(Ours)->Apply(Args);
BENCHMARK(Giflib)->Apply(Args);
BENCHMARK_MAIN();
