// The two importers on in-memory files: PCX at 4096 x 4096 in four layouts
// and a 768 x 512 Photo CD picture. Bytes processed are output pixels.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "corelib/memorystream.h"
#include "pcdfixture.h"
#include "pcdreader.h"
#include "pcxfixture.h"
#include "pcxreader.h"
#include "testsupport.h"

namespace {
// Side of every generated PCX picture; Pcx counts kSize * kSize output pixels per iteration
// whatever the layout.
constexpr int kSize = 4096;

// Builds the file for a layout on first use and keeps it in one static slot per layout, so later
// calls and the timed loop only read it; layout must be 0 to 4.
const std::vector<uint8_t>& PcxFile(int layout) {
    static std::vector<uint8_t> files[5];
    std::vector<uint8_t>& f = files[layout];
    if (!f.empty()) return f;
    testing_support::PcxPicture p;
    p.width = p.height = kSize;
    // Per layout: 0 is three planes of 8 bits, 1 one plane of 8 bits, 2 four planes of 1 bit, 3
    // one plane of 1 bit, 4 one plane of 8 bits.
    const int planes[] = {3, 1, 4, 1, 1}, bits[] = {8, 8, 1, 1, 8};
    p.planes = planes[layout];
    p.bits = bits[layout];
    if (layout == 0) {
        p.values = testing_support::PhotoRgb(kSize, kSize, 3);
    } else if (layout == 4) {
        // A photograph reduced to a 6 x 6 x 6 colour cube with random
        // dithering, as a colour reducer leaves it: few runs, many indices
        // at 0xC0 and above.
        const std::vector<uint8_t> rgb = testing_support::PhotoRgb(kSize, kSize, 3);
        std::mt19937 rng(5);
        p.values.resize(std::size_t(kSize) * kSize);
        for (std::size_t i = 0; i < p.values.size(); ++i) {
            int level[3];
            // Each channel gets 0 to 50 of noise before the division by 51, capped at 5: a sample
            // of 100 becomes level 1 or 2, depending on the draw.
            for (int c = 0; c < 3; ++c) level[c] = std::min(5, (rgb[3 * i + std::size_t(c)] + int(rng() % 51)) / 51);
            // Six levels per channel plus 40 give indices 40 to 255, since 5 * 36 + 5 * 6 + 5 + 40
            // = 255.
            p.values[i] = uint8_t(level[0] * 36 + level[1] * 6 + level[2] + 40);
        }
    } else {
        // Values must fit the pixel depth: 16 of them for four 1-bit planes and 2 for one 1-bit
        // plane.
        int range = p.bits == 8 ? 256 : 1 << (p.planes * p.bits);
        p.values.resize(std::size_t(kSize) * kSize);
        // Each block 37 pixels wide and 23 tall holds one value, so rows are long runs.
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                p.values[std::size_t(y) * kSize + std::size_t(x)] = uint8_t(((x / 37) + (y / 23) * 3) % range);
    }
    // Only the single-plane 8-bit layouts, 1 and 4, get a trailing palette of 768 bytes, which is
    // 256 entries of three bytes.
    if (p.planes == 1 && p.bits == 8) p.trailingPalette.assign(768, 0x55);
    f = testing_support::MakePcx(p);
    return f;
}

void Pcx(benchmark::State& state) {
    const std::vector<uint8_t>& file = PcxFile(int(state.range(0)));
    for (auto _ : state) {
        // A new stream in each iteration, so every import starts at the file's first byte.
        MemoryStream s(std::span<const uint8_t>(file.data(), file.size()));
        Graphic g;
        bool ok = ImportPcx(s, g, nullptr, nullptr);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize);
}
// layout 0: 24-bit photograph; 1: 8-bit flat; 2: four planes; 3: 1-bit;
// 4: 8-bit dithered photograph.
BENCHMARK(Pcx)->ArgName("layout")->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// PCX_FILES=a.pcx:b.pcx times files from elsewhere, such as ppmtopcx's.
void PcxFromFile(benchmark::State& state, const std::string& path) {
    // Read once, outside the timed loop.
    const std::vector<uint8_t> file = testing_support::ReadFile(path);
    int64_t pixels = 0;
    for (auto _ : state) {
        MemoryStream s(std::span<const uint8_t>(file.data(), file.size()));
        Graphic g;
        bool ok = ImportPcx(s, g, nullptr, nullptr);
        benchmark::DoNotOptimize(ok);
        // The decoded bitmap's size is summed, because files from elsewhere have no fixed size.
        Size size = g.Bitmap().PixelSize();
        pixels += int64_t(size.width) * size.height;
    }
    state.SetBytesProcessed(pixels);
}

// Runs during static initialisation, before the main that BENCHMARK_MAIN defines lists the
// benchmarks, and registers one PcxFile benchmark per colon-separated path; "a.pcx::b.pcx" gives
// two, because the empty piece is skipped.
const bool kFilesRegistered = [] {
    const char* list = std::getenv("PCX_FILES");
    std::string rest = list ? list : "";
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string path = rest.substr(0, colon);
        // With no colon left, the last piece is taken and the loop ends.
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!path.empty())
            benchmark::RegisterBenchmark(("PcxFile/" + path).c_str(), PcxFromFile, path)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

void PhotoCd(benchmark::State& state) {
    // Built on the first call, outside the timing.
    static std::vector<uint8_t> pac = testing_support::ImagePacFromRgb(testing_support::PhotoRgb(768, 512, 4), 0);
    for (auto _ : state) {
        MemoryStream s(std::span<const uint8_t>(pac.data(), pac.size()));
        Graphic g;
        bool ok = ImportPcd(s, g, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 768 * 512);
}
BENCHMARK(PhotoCd)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
