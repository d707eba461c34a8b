// Writes the example pictures in examples/: every file there is made here.
//   make_examples DIR
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "filterhost/codecs.h"
#include "gifbuilder.h"
#include "pcdfixture.h"
#include "pcxfixture.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
// Writes the bytes and reports the file and its size on standard output.
void Save(const std::string& path, const std::vector<uint8_t>& bytes) {
    WriteFile(path, bytes);
    std::printf("wrote %s (%zu bytes)\n", path.c_str(), bytes.size());
}

// An empty `transparent` gives an unmasked still; otherwise it holds one entry per pixel for
// MakeMask.
Graphic Still(int w, int h, const std::vector<uint8_t>& rgb, const std::vector<uint8_t>& transparent = {}) {
    Graphic g;
    g.Assign(transparent.empty() ? MaskedBitmap(MakeRgb(w, h, rgb))
                                 : MaskedBitmap(MakeRgb(w, h, rgb), MakeMask(w, h, transparent)));
    return g;
}

// A bouncing ball on a striped field, frame `i` of `n`.
std::vector<uint8_t> BallFrame(int w, int h, int i, int n) {
    std::vector<uint8_t> rgb(std::size_t(w) * std::size_t(h) * 3);
    // The centre moves from 0.2 to 0.8 of the width while its height follows a half sine: 0.75 h
    // at the first and last frames, 0.25 h midway, so n must be at least 2. For 160 x 100 and i =
    // 0 the centre is at (32, 75).
    double cx = w * (0.2 + 0.6 * i / (n - 1.0)), cy = h * (0.75 - 0.5 * std::sin(3.14159 * i / (n - 1.0)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3];
            // The ball's radius is 0.15 of the height; the stripes alternate every 8 rows.
            bool ball = std::hypot(x - cx, y - cy) < h * 0.15;
            bool stripe = (y / 8) % 2 == 0;
            p[0] = ball ? 230 : stripe ? 40 : 60;
            p[1] = ball ? 80 : stripe ? 120 : 140;
            p[2] = ball ? 40 : stripe ? 60 : 80;
        }
    return rgb;
}

std::vector<uint8_t> Indices(int w, int h, int colours) {
    std::vector<uint8_t> v(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[std::size_t(y) * std::size_t(w) + std::size_t(x)] = uint8_t(((x / 12) + (y / 10)) % colours);
    return v;
}

std::array<uint8_t, 48> Rainbow() {
    std::array<uint8_t, 48> p{};
    for (int i = 0; i < 16; ++i) {
        // 128 + 127 sin stays within 1..255; the three channels are offset by about a third of a
        // turn.
        p[std::size_t(3 * i)] = uint8_t(128 + 127 * std::sin(i * 0.4));
        p[std::size_t(3 * i + 1)] = uint8_t(128 + 127 * std::sin(i * 0.4 + 2.1));
        p[std::size_t(3 * i + 2)] = uint8_t(128 + 127 * std::sin(i * 0.4 + 4.2));
    }
    return p;
}
}  // namespace

// Large inputs for the command benchmarks (scripts/bench).
int MakeBenchInputs(const std::string& dir) {
    // 300 one-pixel frames on a 4000 x 4000 screen: a few kilobytes that
    // cost an optimiser which looks at the whole screen for every frame.
    GifSpec sparks;
    sparks.width = sparks.height = 4000;
    sparks.global = DistinctColours(4, 1);
    // The first frame covers the whole screen with index 0; every later frame is a single pixel.
    GifFrameSpec first;
    first.width = first.height = 4000;
    first.indices.assign(std::size_t(4000) * 4000, 0);
    sparks.frames.push_back(first);
    for (int i = 1; i < 300; ++i) {
        GifFrameSpec f;
        // Positions spread by stepping 131 across and 71 down: frame 1 is at (131, 71), and its
        // index cycles 2, 3, 1 among the four colours.
        f.left = (i * 131) % 4000, f.top = (i * 71) % 4000;
        f.indices = {uint8_t(1 + i % 3)};
        f.delay = 2;
        sparks.frames.push_back(f);
    }
    Save(dir + "/sparks.gif", MakeGif(sparks));
    const int n = 4096;
    std::vector<uint8_t> photo = PhotoRgb(n, n, 11);
    // The header's size must match n, as the pixel data is appended right after it.
    std::string head = "P6\n4096 4096\n255\n";
    std::vector<uint8_t> ppm(head.begin(), head.end());
    ppm.insert(ppm.end(), photo.begin(), photo.end());
    Save(dir + "/photo.ppm", ppm);
    Save(dir + "/photo.png", fh::WritePng(Still(n, n, photo)));
    // Flat graphics: 12 colours in blocks and bands.
    std::vector<uint8_t> flat, mono;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // The colour steps by 3 every 97 columns, by 5 every 61 rows and by 1 every 311 along
            // the diagonal, modulo 12; mono makes odd colours white and even ones black.
            int c = ((x / 97) * 3 + (y / 61) * 5 + ((x + y) / 311)) % 12;
            flat.insert(flat.end(), {uint8_t(c * 20), uint8_t(240 - c * 17), uint8_t((c * 53) % 256)});
            uint8_t m = c % 2 ? 255 : 0;
            mono.insert(mono.end(), {m, m, m});
        }
    std::vector<uint8_t> flatPpm(head.begin(), head.end());
    flatPpm.insert(flatPpm.end(), flat.begin(), flat.end());
    Save(dir + "/flat.ppm", flatPpm);
    std::vector<uint8_t> monoPpm(head.begin(), head.end());
    monoPpm.insert(monoPpm.end(), mono.begin(), mono.end());
    Save(dir + "/mono.ppm", monoPpm);
    Bitmap palette = MakeRgb(n, n, flat);
    // The same flat picture converted to 8-bit palette colour, to give an indexed PNG.
    palette.ConvertTo(EightBitColour);
    Graphic g;
    g.Assign(palette);
    Save(dir + "/palette.png", fh::WritePng(g));
    std::vector<uint8_t> base = PhotoRgb(768, 512, 12);
    std::string baseHead = "P6\n768 512\n255\n";
    std::vector<uint8_t> basePpm(baseHead.begin(), baseHead.end());
    basePpm.insert(basePpm.end(), base.begin(), base.end());
    Save(dir + "/base.ppm", basePpm);
    return 0;
}

// Seed inputs for the fuzz targets: small fixtures of every kind the tests
// build.
int MakeSeeds(const std::string& dir) {
    // A fixed seed keeps the seed files the same from run to run.
    std::mt19937 rng(99);
    struct Layout {
        int planes, bits;
    } layouts[] = {{1, 1}, {1, 2}, {1, 8}, {3, 1}, {3, 8}, {4, 1}, {1, 4}};
    int n = 0;
    for (const Layout& l : layouts)
        for (int encoding : {0, 1}) {
            PcxPicture p;
            p.planes = l.planes;
            p.bits = l.bits;
            p.width = 9;
            p.height = 4;
            p.encoding = encoding;
            // Runs crossing lines are tried only for three-plane pictures under encoding 1.
            p.runsAcrossLines = encoding == 1 && l.planes == 3;
            // Values per pixel and their range: three bytes for three 8-bit planes, else one index
            // below 2^(planes x bits), e.g. 16 for four 1-bit planes.
            int per = l.planes == 3 && l.bits == 8 ? 3 : 1;
            int range = l.bits == 8 ? 256 : 1 << (l.planes * l.bits);
            for (int i = 0; i < p.width * p.height * per; ++i)
                p.values.push_back(uint8_t(rng() % unsigned(range) / 3 * 3 % range));
            if (l.planes == 1 && l.bits == 8) p.trailingPalette.assign(768, 0x40);
            // Seven layouts by two encodings give layout-0 to layout-13.
            Save(dir + "/pcxin/layout-" + std::to_string(n++) + ".pcx", MakePcx(p));
        }
    // Photo CD skeleton inputs: orientation, resolution choice, picture data.
    for (int choice = 0; choice < 3; ++choice) {
        // First bytes 0, 5 or 10 with the choice after them, then 2304 bytes cycling through 100
        // to 149.
        std::vector<uint8_t> seed = {uint8_t(choice + 4 * choice), uint8_t(choice)};
        for (int i = 0; i < 192 * 3 * 4; ++i) seed.push_back(uint8_t(100 + (i % 50)));
        Save(dir + "/pcdin/skeleton-" + std::to_string(choice), seed);
    }
    for (int i = 0; i < 4; ++i) {
        // 600 random bytes each, with the first byte set to 0 to 3.
        std::vector<uint8_t> seed(600);
        for (auto& b : seed) b = uint8_t(rng());
        seed[0] = uint8_t(i);
        Save(dir + "/gifout/random-" + std::to_string(i), seed);
    }
    return 0;
}

int main(int argc, char** argv) {
    // --bench and --seeds each take the folder as the second argument.
    if (argc == 3 && std::string(argv[1]) == "--bench") return MakeBenchInputs(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--seeds") return MakeSeeds(argv[2]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_examples DIR | make_examples --bench DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    const int w = 320, h = 200;
    std::vector<uint8_t> photo = PhotoRgb(w, h, 2026);
    Save(dir + "/still.png", fh::WritePng(Still(w, h, photo)));

    std::vector<uint8_t> transparent(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            transparent[std::size_t(y) * std::size_t(w) + std::size_t(x)] =
                std::hypot(x - w / 2.0, y - h / 2.0) > h * 0.45;
    Save(dir + "/transparent.png", fh::WritePng(Still(w, h, photo, transparent)));

    // Six frames of the ball, as frame-1.png to frame-6.png.
    for (int i = 0; i < 6; ++i)
        Save(dir + "/frame-" + std::to_string(i + 1) + ".png",
             fh::WritePng(Still(160, 100, BallFrame(160, 100, i, 6))));

    PcxPicture truecolour;
    truecolour.planes = 3;
    truecolour.width = w;
    truecolour.height = h;
    truecolour.values = photo;
    Save(dir + "/truecolour.pcx", MakePcx(truecolour));

    PcxPicture indexed;
    indexed.width = w;
    indexed.height = h;
    indexed.values = Indices(w, h, 256);
    indexed.trailingPalette.resize(768);
    // Entry i is (i, 255 - i, 5i mod 256): entry 60 is (60, 195, 44).
    for (int i = 0; i < 256; ++i) {
        indexed.trailingPalette[std::size_t(3 * i)] = uint8_t(i);
        indexed.trailingPalette[std::size_t(3 * i + 1)] = uint8_t(255 - i);
        indexed.trailingPalette[std::size_t(3 * i + 2)] = uint8_t((i * 5) % 256);
    }
    Save(dir + "/indexed.pcx", MakePcx(indexed));

    PcxPicture planes;
    planes.planes = 4;
    planes.bits = 1;
    planes.width = w;
    planes.height = h;
    planes.values = Indices(w, h, 16);
    // The 16 colours of a four-plane picture come from the header palette.
    planes.headerPalette = Rainbow();
    Save(dir + "/sixteen.pcx", MakePcx(planes));

    PcxPicture mono;
    mono.bits = 1;
    mono.width = w;
    mono.height = h;
    // Two indices, a checkerboard of 12 x 10 blocks.
    mono.values = Indices(w, h, 2);
    mono.encoding = 0;
    Save(dir + "/mono.pcx", MakePcx(mono));

    std::vector<uint8_t> big = PhotoRgb(768, 512, 7);
    Save(dir + "/photo.pcd", ImagePacFromRgb(big, 0));
    return 0;
}
