// PNG output: each picture in the smallest lossless type that holds it, read
// back to the same pixels by libpng (our reader), ImageMagick and Pillow,
// and no larger than ImageMagick's PNG of the same picture where the type
// is a palette or grey.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "filterhost/codecs.h"
#include "gifbuilder.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> hidden;  // empty: none
};

// RGBA as every decoder below gives it: alpha 0 with RGB 0 where hidden.
std::vector<uint8_t> Rgba(const Picture& p) {
    std::vector<uint8_t> out(std::size_t(p.w) * std::size_t(p.h) * 4, 0);
    for (std::size_t i = 0; i < std::size_t(p.w) * std::size_t(p.h); ++i) {
        if (!p.hidden.empty() && p.hidden[i]) continue;
        std::memcpy(&out[4 * i], &p.rgb[3 * i], 3);
        out[4 * i + 3] = 255;
    }
    return out;
}

Picture Make(int w, int h, const std::function<uint32_t(int, int)>& colour) {
    Picture p{w, h, {}, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = colour(x, y);
            p.rgb.insert(p.rgb.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
        }
    return p;
}

uint32_t Grey(int v) { return uint32_t(v) * 0x010101u; }

bool HavePillow() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }

std::vector<uint8_t> ByPillow(const std::string& path) {
    std::string bytes = ShellOutput(
        "/usr/bin/python3 -c \"import sys; from PIL import Image; "
        "im = Image.open(sys.argv[1]).convert('RGBA'); "
        "sys.stdout.buffer.write(bytes(0 if p[3] == 0 else v for p in im.getdata() for v in p))\" " +
        path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> ByLibpng(const std::vector<uint8_t>& png) {
    fh::RgbImage img = fh::ToRgb(fh::ReadPng(png).MaskedBitmap());
    Picture p{img.width, img.height, img.rgb, img.transparent};
    return Rgba(p);
}

// The picture as a PAM file with alpha, for ImageMagick to write as PNG.
std::vector<uint8_t> Pam(const Picture& p) {
    std::string head = "P7\nWIDTH " + std::to_string(p.w) + "\nHEIGHT " + std::to_string(p.h) +
                       "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    std::vector<uint8_t> rgba = Rgba(p);
    if (p.hidden.empty())
        for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i + 3] = 255;
    out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

}  // namespace

TEST(PngOutput, SmallestTypeReadBackByEveryDecoder) {
    struct Case {
        std::string what;
        Picture picture;
        Graphic graphic;  // when set, written instead of the picture (a palette bitmap)
        uint8_t colourType, depth;
        bool trns;
    };
    std::vector<Case> cases;
    auto add = [&](std::string what, Picture p, uint8_t type, uint8_t depth, bool trns) {
        cases.push_back({std::move(what), std::move(p), Graphic(), type, depth, trns});
    };
    add("two colours, 13 wide", Make(13, 9, [](int x, int y) { return (x + y) % 3 ? 0xC02010u : 0x1030F0u; }), 3, 1,
        false);
    add("black and white, 1 wide", Make(1, 17, [](int, int y) { return y % 2 ? 0xFFFFFFu : 0u; }), 0, 1, false);
    add("four colours", Make(21, 7, [](int x, int y) { return 0x102030u * uint32_t((x * y) % 4 + 1); }), 3, 2, false);
    add("sixteen colours, 37 wide",
        Make(37, 11, [](int x, int y) { return 0x0A1B2Cu * uint32_t((x + 3 * y) % 16 + 1); }), 3, 4, false);
    add("four grey levels", Make(30, 5, [](int x, int) { return Grey(85 * (x % 4)); }), 0, 2, false);
    add("sixteen grey levels", Make(33, 6, [](int x, int y) { return Grey(17 * ((x + y) % 16)); }), 0, 4, false);
    add("grey ramp", Make(64, 40, [](int x, int y) { return Grey((x * 3 + y * 5) % 256); }), 0, 8, false);
    add("two hundred colours", Make(50, 40, [](int x, int y) { return 0x030507u * uint32_t((x * 7 + y) % 200); }), 3, 8,
        false);
    {
        Picture photo{96, 64, PhotoRgb(96, 64, 4), {}};
        add("photograph", photo, 2, 8, false);
        Picture masked = photo;
        masked.hidden.assign(std::size_t(96 * 64), 0);
        for (std::size_t i = 0; i < masked.hidden.size(); i += 5) masked.hidden[i] = 1;
        add("photograph with a mask", masked, 2, 8, true);
    }
    {
        Picture few = Make(19, 8, [](int x, int y) { return 0x203040u * uint32_t((x + y) % 6 + 1); });
        few.hidden.assign(std::size_t(19 * 8), 0);
        for (std::size_t i = 0; i < few.hidden.size(); i += 4) few.hidden[i] = 1;
        add("six colours with a mask", few, 3, 4, true);
    }
    {
        // A palette bitmap of 256 entries that uses 5 of them.
        std::vector<PaletteColor> palette = DistinctColours(256, 9);
        std::vector<uint8_t> indices(23 * 9);
        for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(40 * (i % 5));
        Picture p{23, 9, Colours(MakeIndexed(23, 9, indices, palette)), {}};
        Case c{"palette bitmap using 5 of 256 entries", p, Graphic(), 3, 4, false};
        c.graphic.Assign(MakeIndexed(23, 9, indices, palette));
        cases.push_back(c);
    }

    const std::string dir = TempDir();
    const bool pillow = HavePillow(), magick = HaveImageMagick();
    if (!pillow) std::printf("Pillow is not installed: libpng and ImageMagick judge\n");
    int n = 0;
    for (Case& c : cases) {
        Graphic g = c.graphic;
        if (g.IsEmpty())
            g.Assign(c.picture.hidden.empty() ? MaskedBitmap(MakeRgb(c.picture.w, c.picture.h, c.picture.rgb))
                                              : MaskedBitmap(MakeRgb(c.picture.w, c.picture.h, c.picture.rgb),
                                                             MakeMask(c.picture.w, c.picture.h, c.picture.hidden)));
        const std::vector<uint8_t> png = fh::WritePng(g);
        ASSERT_GT(png.size(), 33u) << c.what;
        EXPECT_EQ(png[24], c.depth) << c.what << ": bit depth";
        EXPECT_EQ(png[25], c.colourType) << c.what << ": colour type";
        const bool trns = std::string(png.begin(), png.end()).find("tRNS") != std::string::npos;
        EXPECT_EQ(trns, c.trns) << c.what;
        const std::vector<uint8_t> expected = Rgba(c.picture);
        EXPECT_EQ(ByLibpng(png), expected) << c.what << " (libpng)";
        const std::string path = dir + "/" + std::to_string(n++) + ".png";
        WriteFile(path, png);
        if (pillow) {
            EXPECT_EQ(ByPillow(path), expected) << c.what << " (Pillow)";
        }
        if (!magick) continue;
        int w = 0, h = 0;
        std::vector<std::vector<uint8_t>> im = CoalescedByImageMagick(path, w, h);
        ASSERT_EQ(im.size(), 1u) << c.what;
        EXPECT_EQ(im[0], expected) << c.what << " (ImageMagick)";
        // ImageMagick's own PNG of the same picture.
        WriteFile(path + ".pam", Pam(c.picture));
        ShellOutput("/usr/bin/convert " + path + ".pam " + path + ".im.png");
        const std::size_t theirs = ReadFile(path + ".im.png").size();
        std::printf("%-42s ours %6zu bytes, ImageMagick's %6zu\n", c.what.c_str(), png.size(), theirs);
        if (c.colourType == 0 || c.colourType == 3) {
            EXPECT_LE(png.size(), theirs) << c.what;
        }
    }
}

// The physical size survives as pHYs.
TEST(PngOutput, PhysicalSizeIsKept) {
    Graphic g;
    g.Assign(MakeRgb(100, 50, PhotoRgb(100, 50, 2)));
    g.SetPreferredSize({2540, 1270}, MapMode{MapMode::HundredthMm});  // 100 pixels an inch
    const std::vector<uint8_t> png = fh::WritePng(g);
    EXPECT_NE(std::string(png.begin(), png.end()).find("pHYs"), std::string::npos);
    Graphic back = fh::ReadPng(png);
    EXPECT_EQ(back.PreferredSize(), (Size{2540, 1270}));
}
