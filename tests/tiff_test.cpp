// TIFF: ImageMagick's TIFFs of each kind (depths, grey, RGB, palette,
// alpha associated or not, compressions, strips and tiles, pages) read
// sample for sample as ImageMagick reads them; ours written read back by
// ImageMagick and by us with the same samples; damaged and lying files
// refused with the file named, before the picture's memory is taken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filterhost/codecs.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

constexpr const char* kMagick = "/usr/bin/convert";

bool HaveMagick() { return std::system("test -x /usr/bin/convert") == 0; }

// Worst difference of two RGBA pictures; colours under alpha 0 are not
// compared (ImageMagick does not keep them).
int Worst(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
    if (a.size() != b.size() || a.empty()) return 65536;
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); i += 4)
        for (int c = 0; c < 4; ++c)
            if (c == 3 || (a[i + 3] && b[i + 3]))
                worst = std::max(worst, std::abs(int(a[i + std::size_t(c)]) - int(b[i + std::size_t(c)])));
    return worst;
}

// A 16-bit RGBA picture with soft alpha, fully transparent and opaque
// parts, written as PAM for ImageMagick to turn into each kind of TIFF.
std::string Source(const std::string& dir) {
    const int w = 45, h = 29;
    std::string pam = "P7\nWIDTH 45\nHEIGHT 29\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    uint32_t seed = 7;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const uint16_t v[4] = {uint16_t(x * 1400 + (seed >> 20)), uint16_t(y * 2200 + (seed >> 24)),
                                   uint16_t((x * y * 53) & 0xFFFF),
                                   uint16_t(x < 10   ? 65535
                                            : x < 20 ? 0
                                                     : (y * 2300 + x * 97) & 0xFFFF)};
            for (uint16_t s : v) pam += char(s >> 8), pam += char(s & 0xFF);
        }
    WriteFile(dir + "/source.pam", std::span(reinterpret_cast<const uint8_t*>(pam.data()), pam.size()));
    return dir + "/source.pam";
}

}  // namespace

TEST(Tiff, ImageMagicksKindsReadAsItReadsThem) {
    if (!HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
    const std::string dir = TempDir();
    const std::string source = Source(dir);
    struct Case {
        const char* name;
        const char* make;  // ImageMagick's options between the source and the TIFF
        int tolerance;     // in 16-bit levels
    };
    const Case cases[] = {
        {"RGB 8, none", "-alpha off -depth 8 -compress None", 0},
        {"RGB 16, LZW", "-alpha off -depth 16 -compress LZW", 0},
        {"RGBA 16, Deflate, unassociated", "-depth 16 -define tiff:alpha=unassociated -compress Zip", 0},
        {"RGBA 8, unassociated, PackBits", "-depth 8 -define tiff:alpha=unassociated -compress RLE", 0},
        // Premultiplied and divided out again: ImageMagick rounds its own way.
        {"RGBA 8, associated", "-depth 8 -define tiff:alpha=associated -compress Zip", 2 * 257},
        {"RGBA 16, associated", "-depth 16 -define tiff:alpha=associated -compress LZW", 4},
        {"grey 8, PackBits", "-alpha off -colorspace Gray -depth 8 -compress RLE", 0},
        {"grey 16", "-alpha off -colorspace Gray -depth 16 -compress Zip", 0},
        {"grey 4", "-alpha off -colorspace Gray -depth 4 -compress None", 0},
        {"grey 1", "-alpha off -colorspace Gray -threshold 50% -type Bilevel -compress None", 0},
        {"grey 8 + alpha", "-colorspace Gray -depth 8 -define tiff:alpha=unassociated -compress Zip", 0},
        {"palette 4", "-alpha off -colors 12 -type Palette -depth 4 -compress None", 0},
        {"palette 8", "-alpha off -colors 200 -type Palette -compress LZW", 0},
        {"tiles 8", "-alpha off -depth 8 -define tiff:tile-geometry=16x16 -compress Zip", 0},
        {"tiles 16 + alpha", "-depth 16 -define tiff:alpha=unassociated -define tiff:tile-geometry=16x16", 0},
        {"big-endian", "-alpha off -depth 16 -define tiff:endian=msb -compress None", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tiff = dir + "/in.tif";
        ASSERT_EQ(std::system((std::string(kMagick) + " " + source + " " + c.make + " " + tiff).c_str()), 0);
        ASSERT_EQ(std::system((std::string(kMagick) + " " + tiff + " -depth 16 " + dir + "/theirs.pam").c_str()), 0);
        const CommandResult r = RunFilterhost({"convert", tiff, dir + "/ours.pam", "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_LE(Worst(Rgba16Of(ReadFile(dir + "/theirs.pam")), Rgba16Of(ReadFile(dir + "/ours.pam"))), c.tolerance);
    }
}

// Ours written and read back, by ImageMagick and by us: 16 bits and alpha
// kept, in each compression, with the physical size.
TEST(Tiff, WrittenSamplesReadBackTheSame) {
    if (!HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
    const std::string dir = TempDir();
    const std::string source = Source(dir);
    const std::vector<uint16_t> want = Rgba16Of(ReadFile(source));
    for (const char* compression : {"deflate", "lzw", "none"}) {
        SCOPED_TRACE(compression);
        const CommandResult w = RunFilterhost({"convert", source, dir + "/ours.tif", "-q", "--dpi", "300", "--set",
                                               std::string("TIFF-EXPORT-COMPRESSION=") + compression});
        ASSERT_EQ(w.status, 0) << w.err;
        ASSERT_EQ(
            std::system((std::string(kMagick) + " " + dir + "/ours.tif -depth 16 " + dir + "/theirs.pam").c_str()), 0);
        EXPECT_EQ(Worst(want, Rgba16Of(ReadFile(dir + "/theirs.pam"))), 0);
        const CommandResult r = RunFilterhost({"convert", dir + "/ours.tif", dir + "/back.pam", "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Rgba16Of(ReadFile(dir + "/back.pam")), want);
        const std::string described =
            ShellOutput(std::string("/usr/bin/identify -format '%x %C' ") + dir + "/ours.tif");
        EXPECT_NE(described.find("300"), std::string::npos) << described;
    }
    // An 8-bit opaque picture stays 8 bits.
    const std::string ppm = "P6\n2 1\n255\n\x10\x20\x30\x40\x50\x60";
    WriteFile(dir + "/eight.ppm", std::span(reinterpret_cast<const uint8_t*>(ppm.data()), ppm.size()));
    const CommandResult e = RunFilterhost({"convert", dir + "/eight.ppm", dir + "/eight.tif", "-q"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(ShellOutput("/usr/bin/identify -format %z " + dir + "/eight.tif"), "8");
}

// Pages are frames, each at its own size; a still output takes the first.
TEST(Tiff, PagesAreFrames) {
    if (!HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
    const std::string dir = TempDir();
    ASSERT_EQ(
        std::system((std::string(kMagick) + " -size 20x10 xc:red -size 7x30 xc:blue " + dir + "/pages.tif").c_str()),
        0);
    const CommandResult r = RunFilterhost({"convert", dir + "/pages.tif", dir + "/p%d.png", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fh::ReadPng(ReadFile(dir + "/p0.png")).MaskedBitmap().PixelSize(), (Size{20, 10}));
    EXPECT_EQ(fh::ReadPng(ReadFile(dir + "/p1.png")).MaskedBitmap().PixelSize(), (Size{7, 30}));
    const CommandResult one = RunFilterhost({"convert", dir + "/pages.tif", dir + "/one.png", "--frame", "1", "-q"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(fh::ReadPng(ReadFile(dir + "/one.png")).MaskedBitmap().PixelSize(), (Size{7, 30}));
    const CommandResult none = RunFilterhost({"convert", dir + "/pages.tif", dir + "/none.png", "--frame", "5"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("pages.tif: the file has no page 5: it has 2 pages"), std::string::npos) << none.err;
    const CommandResult info = RunFilterhost({"info", dir + "/pages.tif"});
    EXPECT_NE(info.out.find("2 frames"), std::string::npos) << info.out;
}

// A little-endian grey TIFF made here: the directory first, then one strip
// of `data` bytes; the header may claim any size and compression.
std::vector<uint8_t> HandMade(uint32_t w, uint32_t h, uint16_t compression, const std::vector<uint8_t>& data,
                              uint32_t claimedBytes) {
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](uint32_t v) { f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    const uint32_t dataAt = 8 + 2 + 9 * 12 + 4;
    const std::pair<uint16_t, uint32_t> entries[] = {{256, w},      {257, h}, {258, 8}, {259, compression}, {262, 1},
                                                     {273, dataAt}, {277, 1}, {278, h}, {279, claimedBytes}};
    put16(9);
    for (const auto& [tag, value] : entries) {
        put16(tag);
        put16(4);  // LONG
        put32(1);
        put32(value);
    }
    put32(0);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// A file cut inside its data is refused naming the file, and --partial
// writes what there is; a header that claims more than the data can hold
// is refused at once, before the picture's memory is taken.
TEST(Tiff, LyingAndCutFilesAreRefused) {
    const std::string dir = TempDir();
    std::vector<uint8_t> pixels(64 * 48);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
    const std::vector<uint8_t> whole = HandMade(64, 48, 1, pixels, uint32_t(pixels.size()));
    WriteFile(dir + "/whole.tif", whole);
    const CommandResult ok = RunFilterhost({"convert", dir + "/whole.tif", dir + "/whole.pgm", "-q"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    const std::vector<uint8_t> pgm = ReadFile(dir + "/whole.pgm");
    EXPECT_EQ(std::vector<uint8_t>(pgm.end() - std::ptrdiff_t(pixels.size()), pgm.end()), pixels);

    WriteFile(dir + "/cut.tif", std::vector<uint8_t>(whole.begin(), whole.end() - 1000));
    const CommandResult refused = RunFilterhost({"convert", dir + "/cut.tif", dir + "/cut.png"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("cut.tif"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--partial"), std::string::npos) << refused.err;
    EXPECT_FALSE(FileExists(dir + "/cut.png"));
    const CommandResult partial = RunFilterhost({"convert", dir + "/cut.tif", dir + "/cut.png", "--partial", "-q"});
    EXPECT_EQ(partial.status, 0) << partial.err;
    EXPECT_TRUE(FileExists(dir + "/cut.png"));

    // 60000 x 60000 (3.6 GB) claimed by 100 bytes of Deflate data.
    WriteFile(dir + "/liar.tif", HandMade(60000, 60000, 8, std::vector<uint8_t>(100, 0x55), 100));
    const CommandResult lie =
        RunFilterhost({"convert", dir + "/liar.tif", dir + "/liar.png", "--max-pixels", "4000000000"});
    EXPECT_EQ(lie.status, 1);
    EXPECT_NE(lie.err.find("liar.tif"), std::string::npos) << lie.err;
    EXPECT_NE(lie.err.find("cannot hold"), std::string::npos) << lie.err;
    // Not a TIFF libtiff can open: the file named and why.
    WriteFile(dir + "/broken.tif", std::vector<uint8_t>{'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0});
    const CommandResult broken = RunFilterhost({"convert", dir + "/broken.tif", dir + "/broken.png"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("broken.tif"), std::string::npos) << broken.err;
}
