// The PNG reader on in-memory files against libpng reading the same bytes
// (libpng widening nothing: rows as stored, unfiltered), 2048 x 2048: an
// 8-bit photograph, the same at 16 bits, and a 256-colour palette version.
// Bytes processed are the image data's inflated bytes.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstring>
#include <vector>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"
#include "testsupport.h"

namespace {
constexpr int kSize = 2048;

// Our writer's PNG of the photograph in each kind (16 bits: each sample
// given noise in its low byte, so that it needs them).
const std::vector<uint8_t>& File(int kind) {
    static std::vector<uint8_t> files[3];
    std::vector<uint8_t>& f = files[kind];
    if (!f.empty()) return f;
    const std::vector<uint8_t> rgb = testing_support::PhotoRgb(kSize, kSize, 9);
    Graphic g;
    if (kind == 1) {
        auto deep = std::make_shared<DeepPicture>();
        deep->width = deep->height = kSize;
        deep->bits = 16;
        deep->rgba.resize(std::size_t(kSize) * kSize * 4);
        for (std::size_t i = 0; i < std::size_t(kSize) * kSize; ++i) {
            for (int c = 0; c < 3; ++c)
                deep->rgba[4 * i + std::size_t(c)] =
                    uint16_t(rgb[3 * i + std::size_t(c)] * 257 + (i * 7 + std::size_t(c)) % 200);
            deep->rgba[4 * i + 3] = 65535;
        }
        g.AssignDeep(deep);
    } else {
        g.Assign(fh::FromRgb(fh::RgbImage{kSize, kSize, rgb, {}}));
        if (kind == 2) {
            Bitmap image = g.Bitmap();
            image.Reduce(256, true);
            g.Assign(image);
        }
    }
    f = fh::WritePng(g);
    return f;
}

uint64_t Inflated(int kind) { return uint64_t(kSize) * (1 + uint64_t(kSize) * (kind == 0 ? 3 : kind == 1 ? 6 : 1)); }

void Ours(benchmark::State& state) {
    const std::vector<uint8_t>& file = File(int(state.range(0)));
    for (auto _ : state) {
        CallScope call(uint64_t(1) << 28);
        Graphic g = fh::ReadPng(std::span<const uint8_t>(file.data(), file.size()));
        benchmark::DoNotOptimize(g);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Inflated(int(state.range(0)))));
}

struct Source {
    const uint8_t* data;
    std::size_t at;
};
void Feed(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    std::memcpy(out, s->data + s->at, n);
    s->at += n;
}

void Libpng(benchmark::State& state) {
    const std::vector<uint8_t>& file = File(int(state.range(0)));
    std::vector<uint8_t> rows;
    for (auto _ : state) {
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        Source src{file.data(), 0};
        png_set_read_fn(png, &src, Feed);
        png_read_info(png, info);
        const std::size_t rowBytes = png_get_rowbytes(png, info);
        rows.resize(rowBytes * kSize);
        for (int y = 0; y < kSize; ++y) png_read_row(png, rows.data() + std::size_t(y) * rowBytes, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Inflated(int(state.range(0)))));
}

}  // namespace

BENCHMARK(Ours)->Arg(0)->Arg(1)->Arg(2)->ArgName("rgb8_rgb16_palette")->Unit(benchmark::kMillisecond);
BENCHMARK(Libpng)->Arg(0)->Arg(1)->Arg(2)->ArgName("rgb8_rgb16_palette")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
