// Bitmaps, colour conversion, the pixel limit and the option store.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "corelib/callscope.h"
#include "corelib/faults.h"
#include "host/bitmap.h"
#include "host/graphic.h"
#include "host/optionstore.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
// The colour PaintMasked paints into masked pixels; its palette entry is then found with
// NearestPaletteIndex.
constexpr PaletteColor kKey{0xFC, 0x03, 0xFB};

// RGB picture using exactly `colours` distinct colours, shuffled.
std::vector<uint8_t> FewColours(int w, int h, int colours, uint32_t seed) {
    // The first `colours` pixels take colours 0, 1, 2 and on, so each appears at least once (w * h
    // must reach colours); the rest are random. Colour c is (c * 37, c * 11 + 3, c) in bytes, so
    // blue alone tells colours apart below 256.
    std::mt19937 rng(seed);
    std::vector<uint8_t> rgb;
    for (int i = 0; i < w * h; ++i) {
        int c = i < colours ? i : int(rng() % unsigned(colours));
        rgb.insert(rgb.end(), {uint8_t(c * 37), uint8_t(c * 11 + 3), uint8_t(c)});
    }
    return rgb;
}
}  // namespace

TEST(Convert, LosslessUpTo256Colours) {
    // Up to 256 distinct colours must reach 8 bits with every pixel's colour unchanged; the seed
    // is the colour count.
    for (int colours : {1, 2, 17, 255, 256}) {
        std::vector<uint8_t> rgb = FewColours(40, 30, colours, uint32_t(colours));
        Bitmap b = MakeRgb(40, 30, rgb);
        ASSERT_TRUE(b.ConvertTo(EightBitColour));
        EXPECT_EQ(b.BitCount(), 8);
        EXPECT_EQ(Colours(b), rgb) << colours << " colours";
        EXPECT_LE(Palette(b).size(), 256u);
    }
}

TEST(Convert, PaletteBitmapsKeepTheirPalette) {
    std::vector<PaletteColor> pal = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
    // A 4-bit bitmap with a 16-entry palette of which only four entries are set; pixels use (x +
    // y) % 4, row first in SetPixel.
    Bitmap four({9, 3}, 4);
    PixelWriteAccess* a = four.OpenWriteAccess();
    a->SetPaletteSize(16);
    for (uint16_t i = 0; i < 4; ++i) a->SetPaletteColor(i, pal[i]);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 9; ++x) a->SetPixel(y, x, PaletteColor::FromIndex(uint8_t((x + y) % 4)));
    four.CloseAccess(a);
    std::vector<uint8_t> before = Indices(four);
    // Conversion to 8 bits must keep the indices and the 16-entry palette, neither rebuilt nor
    // padded to 256.
    ASSERT_TRUE(four.ConvertTo(EightBitColour));
    EXPECT_EQ(four.BitCount(), 8);
    EXPECT_EQ(Indices(four), before);
    std::vector<PaletteColor> after = Palette(four);
    ASSERT_EQ(after.size(), 16u);
    EXPECT_EQ(std::vector<PaletteColor>(after.begin(), after.begin() + 4), pal);
}

TEST(Convert, PhotographReducedWithDithering) {
    const int w = 256, h = 192;
    std::vector<uint8_t> rgb = PhotoRgb(w, h, 42);
    Bitmap b = MakeRgb(w, h, rgb);
    ASSERT_TRUE(b.ConvertTo(EightBitColour));
    EXPECT_EQ(b.BitCount(), 8);
    EXPECT_LE(Palette(b).size(), 256u);
    // Measured 31.4 dB with libimagequant 2.17 (the picture carries fine
    // noise); the floor leaves a little room for other library versions.
    EXPECT_GT(Psnr(Colours(b), rgb), 30.0);
}

TEST(Convert, KeyColourNamesExactlyTheMaskedPixels) {
    struct Case {
        const char* name;
        Bitmap image;
        bool exact;  // at most 255 colours: every unmasked pixel keeps its colour
    };
    const int w = 32, h = 16;
    std::vector<uint8_t> withKey = FewColours(w, h, 200, 1);
    // The first pixel takes the key colour and stays unmasked, the mask starting at pixel 3.
    withKey[0] = kKey.red, withKey[1] = kKey.green, withKey[2] = kKey.blue;
    std::vector<uint8_t> all256(std::size_t(w * h));
    // 512 pixels with index i % 256, so every entry is used.
    for (std::size_t i = 0; i < all256.size(); ++i) all256[i] = uint8_t(i);
    std::vector<PaletteColor> pal256;
    for (int i = 0; i < 256; ++i) pal256.emplace_back(uint8_t(i), uint8_t(i), uint8_t(255 - i));
    // Entry 77 holds the key colour, so the key must be kept apart from a used entry of that same
    // colour.
    pal256[77] = kKey;
    std::vector<Case> cases = {
        {"24-bit holding the key colour", MakeRgb(w, h, withKey), true},
        {"photograph", MakeRgb(w, h, PhotoRgb(w, h, 5)), false},
        {"8-bit with all 256 entries used, one of them the key", MakeIndexed(w, h, all256, pal256), false},
        {"8-bit with few entries", MakeIndexed(w, h, std::vector<uint8_t>(std::size_t(w * h), 1), {{0, 0, 0}, kKey}),
         true},
    };
    std::vector<uint8_t> transparent(std::size_t(w * h), 0);
    // Every fifth pixel from 3 is masked.
    for (std::size_t i = 3; i < transparent.size(); i += 5) transparent[i] = 1;
    Bitmap mask = MakeMask(w, h, transparent);
    for (Case& c : cases) {
        const std::vector<uint8_t> before = Colours(c.image);
        Bitmap b = c.image;
        // After the conversion and PaintMasked, the entry nearest kKey must be exactly kKey and
        // its index must mark exactly the masked pixels; an unmasked pixel already of the key
        // colour must sit under another index.
        ASSERT_TRUE(b.ConvertTo(EightBitTransparent)) << c.name;
        ASSERT_TRUE(b.PaintMasked(mask, kKey)) << c.name;
        PixelReadAccess* a = b.OpenReadAccess();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->BitCount(), 8);
        uint8_t key = a->NearestPaletteIndex(kKey);
        EXPECT_EQ(a->PaletteColor(key), kKey) << c.name;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(a->PixelIndex(y, x) == key, transparent[std::size_t(y * w + x)] != 0)
                    << c.name << " at " << x << "," << y;
        b.CloseAccess(a);
        // An opaque pixel of the key colour stays that colour (it once
        // came out one step of blue off).
        const std::vector<uint8_t> after = Colours(b);
        // Only cases marked exact compare colours; for the others unmasked colours are not
        // checked.
        for (std::size_t i = 0; c.exact && i < transparent.size(); ++i) {
            if (transparent[i]) continue;
            ASSERT_EQ(
                std::vector<uint8_t>(after.begin() + std::ptrdiff_t(3 * i), after.begin() + std::ptrdiff_t(3 * i + 3)),
                std::vector<uint8_t>(before.begin() + std::ptrdiff_t(3 * i),
                                     before.begin() + std::ptrdiff_t(3 * i + 3)))
                << c.name << " pixel " << i;
        }
    }
}

TEST(Bitmap, PixelLimitRefusesWithoutAllocating) {
    {
        // The scope sets a 1000-pixel limit for its lifetime: 1001 pixels is refused before any
        // allocation, the refusal records size and limit, and exactly 1000 is allowed.
        CallScope call(1000);
        Faults::Reset();
        Bitmap big({1001, 1}, 24);
        EXPECT_TRUE(big.IsEmpty());
        EXPECT_EQ(big.OpenWriteAccess(), nullptr);
        EXPECT_EQ(Faults::AllocationCount(), 0u);
        EXPECT_EQ(call.Failure().refusal, Refusal::PixelLimit);
        EXPECT_EQ(call.Failure().width, 1001);
        EXPECT_EQ(call.Failure().height, 1);
        EXPECT_EQ(call.Failure().limit, 1000u);
        Bitmap ok({1000, 1}, 24);
        EXPECT_FALSE(ok.IsEmpty());
    }
    EXPECT_EQ(CallScope::CurrentPixelLimit(), CallScope::kDefaultPixelLimit) << "the limit ends with its call";
    // Zero or negative sides and a 65536 x 65536 request all give empty bitmaps.
    for (Size s : {Size{0, 5}, Size{5, 0}, Size{-3, 4}, Size{65536, 65536}}) EXPECT_TRUE(Bitmap(s, 8).IsEmpty());
    EXPECT_TRUE(Bitmap({4, 4}, 3).IsEmpty()) << "unsupported depth";
}

TEST(Bitmap, CopiesShareUntilWritten) {
    Bitmap a = MakeIndexed(3, 1, {0, 1, 2}, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
    // A plain copy; the write below must leave a unchanged.
    Bitmap b = a;
    PixelWriteAccess* w = b.OpenWriteAccess();
    w->SetPixel(0, 0, PaletteColor::FromIndex(2));
    w->SetPixel(5, 5, PaletteColor::FromIndex(2));  // outside: ignored
    b.CloseAccess(w);
    EXPECT_EQ(Indices(a), (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(Indices(b), (std::vector<uint8_t>{2, 1, 2}));
}

TEST(Bitmap, PackedDepthsReadBack) {
    for (uint16_t bits : {uint16_t(1), uint16_t(4), uint16_t(8)}) {
        // Width 13 is not a multiple of 8, so 1-bit and 4-bit rows end inside a byte; values (x *
        // 7 + y) % 2^bits are read back through the same write access before it closes.
        Bitmap b({13, 3}, bits);
        PixelWriteAccess* w = b.OpenWriteAccess();
        ASSERT_NE(w, nullptr);
        w->SetPaletteSize(uint16_t(1u << bits));
        int mod = 1 << bits;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 13; ++x) w->SetPixel(y, x, PaletteColor::FromIndex(uint8_t((x * 7 + y) % mod)));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 13; ++x) EXPECT_EQ(w->PixelIndex(y, x), (x * 7 + y) % mod) << bits;
        EXPECT_EQ(w->PaletteSize(), 1u << bits);
        b.CloseAccess(w);
    }
}

TEST(Units, ConvertSize) {
    // 96 pixels make 2540 hundredths of a millimetre, one inch, as do 1000 thousandths of an inch;
    // a zero side stays zero.
    EXPECT_EQ(ConvertSize({96, 192}, MapMode{MapMode::Pixel}, MapMode{MapMode::HundredthMm}), (Size{2540, 5080}));
    EXPECT_EQ(ConvertSize({1000, 500}, MapMode{MapMode::ThousandthInch}, MapMode{MapMode::HundredthMm}),
              (Size{2540, 1270}));
    EXPECT_EQ(ConvertSize({2540, 0}, MapMode{MapMode::HundredthMm}, MapMode{MapMode::Pixel}), (Size{96, 0}));
}

TEST(OptionStore, ReadOrderOverridesAndDefaults) {
    std::string path = TempDir() + "/options.conf";
    {
        std::ofstream f(path);
        f << "# comment\nGIF-EXPORT-INTERLACED=1\n  PCD-IMPORT-RESOLUTION = base/4 \nbroken line\n";
    }
    OptionStore s(path);
    // The load reports the damaged line but keeps the lines it could read.
    EXPECT_EQ(s.LoadProblem(), "the option file is damaged: line 4 is not KEY=VALUE");
    EXPECT_STREQ(s.ReadValue("GIF-EXPORT-INTERLACED", "0").CStr(), "1");
    // Spaces around the key are dropped, but the value keeps its own.
    EXPECT_STREQ(s.ReadValue("PCD-IMPORT-RESOLUTION").CStr(), " base/4 ");
    EXPECT_STREQ(s.ReadValue("MISSING", "dflt").CStr(), "dflt");
    s.SetHostDefault("GIF-EXPORT-TRANSPARENT", "1");
    // A host default beats the caller's default.
    EXPECT_STREQ(s.ReadValue("GIF-EXPORT-TRANSPARENT", "x").CStr(), "1");
    s.SetOverride("GIF-EXPORT-INTERLACED", "0");
    // An override beats the file's value.
    EXPECT_STREQ(s.ReadValue("GIF-EXPORT-INTERLACED", "1").CStr(), "0");
    // A damaged file is not rewritten from the part that could be read.
    s.WriteValue("OTHER", HostString("v"));
    // Commit refuses while the file is damaged and names the line.
    EXPECT_FALSE(s.Commit());
    EXPECT_NE(s.LastError().find("line 4"), std::string::npos) << s.LastError();
    {
        std::ofstream f(path);
        f << "# comment\nGIF-EXPORT-INTERLACED=1\n  PCD-IMPORT-RESOLUTION = base/4 \n";
    }
    // Overrides are never written.
    ASSERT_TRUE(s.Commit()) << s.LastError();
    OptionStore again(path);
    // The override 0 was not stored, so the file still says 1, while OTHER was written.
    EXPECT_STREQ(again.ReadValue("GIF-EXPORT-INTERLACED").CStr(), "1");
    EXPECT_STREQ(again.ReadValue("OTHER").CStr(), "v");
}

TEST(OptionStore, CommitMergesAndIsAtomicAcrossProcesses) {
    std::string path = TempDir() + "/sub/options.conf";
    const int writers = 6, rounds = 40;
    std::vector<pid_t> pids;
    // Six processes commit their own key 40 times each and read the file back after every commit;
    // exit 1 means a failed commit, 2 a torn or mixed file.
    for (int p = 0; p < writers; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int r = 0; r < rounds; ++r) {
                OptionStore s(path);
                s.WriteValue(("KEY" + std::to_string(p)).c_str(), HostString(std::to_string(r)));
                if (!s.Commit()) _exit(1);
                // Every read sees a whole file: each key present holds a number.
                OptionStore check(path);
                for (auto& [k, v] : check.Stored())
                    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) _exit(2);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Each writer's last value, 39, must survive the others' commits, so Commit merges with the
    // file rather than replacing it.
    OptionStore final(path);
    for (int p = 0; p < writers; ++p)
        EXPECT_STREQ(final.ReadValue(("KEY" + std::to_string(p)).c_str()).CStr(), std::to_string(rounds - 1).c_str());
}

TEST(OptionStore, ValuesCannotBreakTheFile) {
    std::string path = TempDir() + "/options.conf";
    OptionStore s(path);
    // A newline inside a value must not create a second key B.
    s.WriteValue("A", HostString("x\nB=injected"));
    ASSERT_TRUE(s.Commit());
    OptionStore t(path);
    EXPECT_STREQ(t.ReadValue("B", "none").CStr(), "none");
    // A key holding '=' could not be read back, so Commit refuses it.
    s.WriteValue("BAD=KEY", HostString("1"));
    EXPECT_FALSE(s.Commit());
}

// A plug-in may hand SetPixel either kind of colour whatever the depth: an
// RGB colour on a palette bitmap takes the nearest entry (lowest index among
// equals), an index on a 24-bit bitmap has no palette to name and is black.
TEST(Bitmap, SetPixelConvertsTheOtherKindOfColour) {
    Bitmap pal({3, 1}, 8);
    PixelWriteAccess* a = pal.OpenWriteAccess();
    ASSERT_NE(a, nullptr);
    a->SetPaletteSize(3);
    a->SetPaletteColor(0, PaletteColor(0, 0, 0));
    a->SetPaletteColor(1, PaletteColor(200, 10, 10));
    a->SetPaletteColor(2, PaletteColor(200, 10, 10));
    // (190, 20, 0) is nearer to (200, 10, 10) than to black, and that colour sits at both 1 and 2,
    // so the pixel gets 1.
    a->SetPixel(0, 0, PaletteColor(190, 20, 0));
    a->SetPixel(0, 1, PaletteColor(20, 20, 20));
    a->SetPixel(0, 2, PaletteColor(200, 10, 10));
    pal.CloseAccess(a);
    EXPECT_EQ(Indices(pal), (std::vector<uint8_t>{1, 0, 1}));

    Bitmap rgb({2, 1}, 24);
    PixelWriteAccess* b = rgb.OpenWriteAccess();
    ASSERT_NE(b, nullptr);
    b->SetPixel(0, 0, PaletteColor(9, 8, 7));
    b->SetPixel(0, 1, PaletteColor::FromIndex(5));
    rgb.CloseAccess(b);
    EXPECT_EQ(Colours(rgb), (std::vector<uint8_t>{9, 8, 7, 0, 0, 0}));
}
