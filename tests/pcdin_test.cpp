// Photo CD import: Image Pacs built in code with known samples, every
// failure path, and GraphicsMagick's encoder as an independent check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <tuple>

#include "corelib/faults.h"
#include "corelib/memorystream.h"
#include "filterhost/codecs.h"
#include "pcdfixture.h"
#include "pcdreader.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

// Outcome of one import: the decoder's return value, whatever graphic it left, and every progress
// value reported on the way.
struct Result {
    bool ok = false;
    Graphic graphic;
    std::vector<uint32_t> progress;
};

// Hands out one static store, emptied on every call, so a value set for an earlier import never
// leaks into the next. Each call invalidates the previous result, so it must be used before the
// next call. A null value stores nothing.
OptionStore* Resolution(const char* value) {
    static OptionStore store;
    store = OptionStore();
    if (value) store.WriteValue("PCD-IMPORT-RESOLUTION", HostString(value));
    return &store;
}

// Decodes the bytes from a memory stream and records each progress value passed to Respond. The
// tests pass answer 1 with answerAt 0 to stop at the first report, and answer 2 to show that
// answer does not stop.
Result Import(const std::vector<uint8_t>& bytes, OptionStore* store, uint8_t answer = 0, int answerAt = -1) {
    Result r;
    MemoryStream s(bytes);
    ProgressAnswer a{answer, answerAt, &r.progress};
    r.ok = ImportPcd(s, r.graphic, Respond, &a, store);
    return r;
}

// All three pictures from the same sample functions.
template <class FY, class F1, class F2>
std::vector<uint8_t> Pac(uint8_t orientation, FY fy, F1 f1, F2 f2) {
    // Fills all three resolutions, indexed by kPcdWidths and kPcdHeights, with the same functions,
    // so any resolution the options choose holds the same content.
    PcdPicture pics[3];
    for (int i = 0; i < 3; ++i) pics[i] = MakePcdPicture(kPcdWidths[i], kPcdHeights[i], fy, f1, f2);
    return MakeImagePac(pics, orientation);
}

// Reads through a copy, since opening read access needs a non-const bitmap. The argument order is
// y, then x.
PaletteColor PixelAt(const Bitmap& b, int y, int x) {
    Bitmap copy = b;
    PixelReadAccess* a = copy.OpenReadAccess();
    PaletteColor c = a->GetPixel(y, x);
    copy.CloseAccess(a);
    return c;
}

// The colour the decoder gives a picture filled with one sample triple. The
// conversion itself is pinned by the literal worked examples below; the
// other tests compare against this, so that no constant of the decoder is
// copied here.
PaletteColor FlatColour(int y, int c1, int c2) {
    // Cache keyed by the sample triple, so repeated expectations in the loops below import each
    // flat picture only once.
    static std::map<std::tuple<int, int, int>, PaletteColor> known;
    auto key = std::tuple{y, c1, c2};
    if (auto it = known.find(key); it != known.end()) return it->second;
    PcdPicture pics[3];
    // Only the smallest picture is filled, because the import asks for BASE/16.
    pics[0] = MakePcdPicture(
        kPcdWidths[0], kPcdHeights[0], [&](auto, auto) { return y; }, [&](auto, auto) { return c1; },
        [&](auto, auto) { return c2; });
    Result r = Import(MakeImagePac(pics, 0), Resolution("BASE/16"));
    // A failed import yields an arbitrary non-black colour rather than a default, so comparisons
    // built on it are unlikely to pass by accident.
    PaletteColor c = r.ok ? PixelAt(r.graphic.Bitmap(), 0, 0) : PaletteColor(1, 2, 3);
    known[key] = c;
    return c;
}

}  // namespace

// The cases include the clipping edge: luma 187 gives 254 while 188 already saturates at 255. The
// extreme chroma cases clip single channels.
TEST(PcdConversion, WorkedExamples) {
    struct Case {
        int y, c1, c2;
        PaletteColor rgb;
    } cases[] = {
        {0, 156, 137, {0, 0, 0}},         {100, 156, 137, {136, 136, 136}}, {187, 156, 137, {254, 254, 254}},
        {188, 156, 137, {255, 255, 255}}, {255, 156, 137, {255, 255, 255}}, {0, 0, 0, {0, 194, 0}},
        {128, 255, 0, {0, 255, 255}},     {100, 100, 200, {251, 102, 12}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> pac = Pac(
            0, [&](auto, auto) { return c.y; }, [&](auto, auto) { return c.c1; }, [&](auto, auto) { return c.c2; });
        Result r = Import(pac, Resolution("BASE/16"));
        ASSERT_TRUE(r.ok);
        Bitmap b = r.graphic.Bitmap();
        EXPECT_EQ(b.BitCount(), 24);
        // Two opposite corners and an interior point of the 192 x 128 picture show that the colour
        // is uniform everywhere.
        for (auto [y, x] : {std::pair{0, 0}, std::pair{127, 191}, std::pair{64, 33}})
            EXPECT_EQ(PixelAt(b, y, x), c.rgb) << c.y << "," << c.c1 << "," << c.c2;
    }
}

TEST(PcdConversion, ChromaInterpolation) {
    // C2 differs at every sample so that each averaging rule shows.
    auto c2 = [](uint32_t p, uint32_t k) { return int((p * 37 + k * 11) % 120 + 80); };
    std::vector<uint8_t> pac = Pac(
        0, [](auto, auto) { return 90; }, [](auto, auto) { return 156; }, c2);
    Result r = Import(pac, Resolution("BASE/16"));
    ASSERT_TRUE(r.ok);
    Bitmap b = r.graphic.Bitmap();
    // At BASE/16, 192 columns and 128 rows form 64 row pairs. Chroma holds one sample per 2 x 2
    // block, so there are 96 samples per row.
    const int w = 192, pairs = 64;
    // Clamps the sample index to 95, so the last odd column averages the last sample with itself.
    auto cur = [&](int p, int k) { return c2(uint32_t(p), uint32_t(std::min(k, w / 2 - 1))); };
    // The last pair has no successor, so its own samples stand in for the next pair's.
    auto nxt = [&](int p, int k) { return p + 1 < pairs ? cur(p + 1, k) : cur(p, k); };
    for (int p : {0, 1, 31, pairs - 1})
        for (int i : {0, 1, 2, 3, 100, 101, w - 2, w - 1}) {
            int k = i / 2;
            // For example, with p = 0 and i = 1, cur(0,0) = 80 and cur(0,1) = 91, so first = (80 +
            // 91) / 2 = 85. Averages use integer division and truncate.
            int first = i % 2 == 0 ? cur(p, k) : (cur(p, k) + cur(p, k + 1)) / 2;
            int second =
                i % 2 == 0 ? (cur(p, k) + nxt(p, k)) / 2 : (cur(p, k) + cur(p, k + 1) + nxt(p, k) + nxt(p, k + 1)) / 4;
            // The pair's first row uses horizontal interpolation only. Its second row also
            // averages with the next pair, vertically.
            EXPECT_EQ(PixelAt(b, 2 * p, i), FlatColour(90, 156, first)) << "pair " << p << " column " << i;
            EXPECT_EQ(PixelAt(b, 2 * p + 1, i), FlatColour(90, 156, second)) << "pair " << p << " column " << i;
        }
    // The last column takes the last sample unchanged.
    EXPECT_EQ(PixelAt(b, 0, w - 1), FlatColour(90, 156, c2(0, w / 2 - 1)));
    // The last pair's second row repeats the first row's chroma.
    EXPECT_EQ(PixelAt(b, 127, 5), PixelAt(b, 126, 5));
}

TEST(PcdRotation, CornersAtEveryResolution) {
    // Luma marks the corners of the stored picture.
    for (int res = 0; res < 3; ++res) {
        const int w = int(kPcdWidths[res]), h = int(kPcdHeights[res]);
        // Luma 10, 40, 70 and 100 mark the four stored corners and 130 everything else, so each
        // corner can be found after rotation.
        auto fy = [&](uint32_t r, uint32_t i) {
            if (r == 0 && i == 0) return 10;
            if (r == 0 && int(i) == w - 1) return 40;
            if (int(r) == h - 1 && i == 0) return 70;
            if (int(r) == h - 1 && int(i) == w - 1) return 100;
            return 130;
        };
        const char* names[] = {"BASE/16", "BASE/4", "BASE"};
        for (uint8_t orientation = 0; orientation < 4; ++orientation) {
            // The high four bits are set to show that only the low two bits choose the rotation.
            std::vector<uint8_t> pac = Pac(
                uint8_t(orientation | 0xF0), fy, [](auto, auto) { return 156; }, [](auto, auto) { return 137; });
            Result r = Import(pac, Resolution(names[res]));
            ASSERT_TRUE(r.ok);
            Bitmap b = r.graphic.Bitmap();
            // Odd codes turn the picture a quarter, swapping width and height.
            Size expected = orientation & 1 ? Size{h, w} : Size{w, h};
            ASSERT_EQ(b.PixelSize(), expected) << int(orientation);
            // Stored (row, column) -> bitmap (y, x) for each rotation code.
            auto place = [&](int row, int col) -> std::pair<int, int> {
                switch (orientation) {
                case 0: return {row, col};
                case 1: return {w - 1 - col, row};
                case 2: return {h - 1 - row, w - 1 - col};
                default: return {col, h - 1 - row};
                }
            };
            struct Corner {
                int row, col, y;
            } corners[] = {{0, 0, 10}, {0, w - 1, 40}, {h - 1, 0, 70}, {h - 1, w - 1, 100}};
            for (const Corner& c : corners) {
                auto [y, x] = place(c.row, c.col);
                EXPECT_EQ(PixelAt(b, y, x), FlatColour(c.y, 156, 137))
                    << names[res] << " code " << int(orientation) << " corner " << c.row << "," << c.col;
            }
        }
    }
    // The examples given for 768 x 512.
    std::vector<uint8_t> pac1 = Pac(
        1, [](uint32_t r, uint32_t i) { return r == 511 && i == 0 ? 50 : 0; }, [](auto, auto) { return 156; },
        [](auto, auto) { return 137; });
    // Without an option store the full 768 x 512 picture is decoded.
    Result r1 = Import(pac1, nullptr);
    EXPECT_EQ(PixelAt(r1.graphic.Bitmap(), 767, 511), FlatColour(50, 156, 137));
}

// The cases show that the stored value is matched regardless of case and surrounding spaces.
// Empty, unknown ("BASE/2") and absent values all fall back to BASE.
TEST(PcdOptions, ResolutionChoice) {
    std::vector<uint8_t> pac = Pac(
        0, [](auto, auto) { return 60; }, [](auto, auto) { return 156; }, [](auto, auto) { return 137; });
    struct Case {
        const char* stored;  // null: nothing stored
        Size size;
    } cases[] = {{"BASE/16", {192, 128}}, {"BASE/4", {384, 256}}, {"base/4 ", {384, 256}}, {" Base/16", {192, 128}},
                 {"BASE", {768, 512}},    {"", {768, 512}},       {"BASE/2", {768, 512}},  {nullptr, {768, 512}}};
    for (const Case& c : cases) {
        Result r = Import(pac, Resolution(c.stored));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.graphic.Bitmap().PixelSize(), c.size) << (c.stored ? c.stored : "(none)");
    }
    EXPECT_EQ(Import(pac, nullptr).graphic.Bitmap().PixelSize(), (Size{768, 512})) << "no option store";
    // Prepare re-reads the file: a value stored by another process counts.
    std::string path = TempDir() + "/options.conf";
    OptionStore store(path);
    OptionStore other(path);
    other.WriteValue("PCD-IMPORT-RESOLUTION", HostString("BASE/4"));
    ASSERT_TRUE(other.Commit());
    // The store was built before the other one committed, yet the import sees BASE/4, so the value
    // is read at import time.
    EXPECT_EQ(Import(pac, &store).graphic.Bitmap().PixelSize(), (Size{384, 256}));
}

// A zero-filled file carrying only the signature at 2048 and the orientation byte as its last
// byte, at 194635. Odd bytes give a portrait of 128 x 192.
TEST(PcdOrientation, EveryByteUsesItsTwoLowBits) {
    for (int byte = 0; byte < 256; ++byte) {
        std::vector<uint8_t> pac(0x2000 + 192 * 64 * 3, 0);
        pac.resize(194636, 0);
        std::memcpy(&pac[2048], "PCD_IPI", 7);
        pac[194635] = uint8_t(byte);
        Result r = Import(pac, Resolution("BASE/16"));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.graphic.Bitmap().PixelSize(), byte & 1 ? (Size{128, 192}) : (Size{192, 128})) << byte;
    }
}

TEST(PcdProgress, SequenceStopAndAnswerTwo) {
    std::vector<uint8_t> pac = Pac(
        0, [](auto, auto) { return 120; }, [](auto, auto) { return 156; }, [](auto, auto) { return 137; });
    std::vector<uint32_t> expected;
    // Twenty reports, 5, 8, ..., 62, whatever resolution is decoded.
    for (uint32_t p = 5; p <= 62; p += 3) expected.push_back(p);
    for (const char* res : {"BASE/16", "BASE/4", "BASE"}) {
        Result r = Import(pac, Resolution(res));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.progress, expected) << res;
    }
    // Stopping at the first report leaves the first pair, rows 0 and 1, decoded and row 2 still
    // black.
    Result stop = Import(pac, Resolution("BASE/16"), 1, 0);
    EXPECT_FALSE(stop.ok);
    ASSERT_FALSE(stop.graphic.IsEmpty()) << "the partly decoded picture is handed over";
    Bitmap b = stop.graphic.Bitmap();
    EXPECT_EQ(PixelAt(b, 1, 10), FlatColour(120, 156, 137));
    EXPECT_EQ(PixelAt(b, 2, 10), PaletteColor(0, 0, 0)) << "rows after the stop are not written";
    EXPECT_TRUE(Import(pac, Resolution("BASE/16"), 2, 0).ok);
}

TEST(PcdFailures, SignatureAndCutFiles) {
    std::vector<uint8_t> pac = Pac(
        0, [](uint32_t r, uint32_t) { return 20 + int(r % 100); }, [](auto, auto) { return 156; },
        [](auto, auto) { return 137; });
    std::vector<uint8_t> badSig = pac;
    // Changing one signature byte makes the import fail before the graphic is touched, so the 3 x
    // 3 bitmap survives.
    badSig[2048 + 6] = 'J';
    Graphic untouched;
    untouched.Assign(Bitmap({3, 3}, 8));
    MemoryStream s(badSig);
    EXPECT_FALSE(ImportPcd(s, untouched, nullptr, nullptr, Resolution("BASE/16")));
    EXPECT_EQ(untouched.Bitmap().PixelSize(), (Size{3, 3}));

    // At full size the picture lies after the orientation byte, so a cut
    // inside it fails only at the pair it reaches. The first row of the last
    // pair decoded is exact; its second row mixes in the unread next pair.
    const std::size_t w = 768, start = 0x30000;
    struct Case {
        const char* what;
        std::size_t cut;
        int pairsWritten;
    } cases[] = {
        {"after pair 0", start + 3 * w, 1},
        {"inside pair 1", start + 3 * w + w + 10, 1},
        {"inside the last pair", start + 3 * w * 255 + 5, 255},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> cut(pac.begin(), pac.begin() + std::ptrdiff_t(c.cut));
        Result r = Import(cut, nullptr);
        EXPECT_FALSE(r.ok) << c.what;
        Bitmap b = r.graphic.Bitmap();
        ASSERT_EQ(b.PixelSize(), (Size{768, 512})) << c.what;
        // For example, a cut inside the last pair leaves 255 pairs. The last row written is then
        // 508 with luma 20 + 8 = 28, and row 510 stays black.
        int lastRow = 2 * (c.pairsWritten - 1);
        EXPECT_EQ(PixelAt(b, lastRow, 7), FlatColour(20 + lastRow % 100, 156, 137)) << c.what;
        EXPECT_EQ(PixelAt(b, lastRow + 2, 7), PaletteColor(0, 0, 0)) << c.what;
    }
    // A file that ends before the orientation byte: that read records the
    // error, and the first per-pair test ends decoding after pair 0.
    std::vector<uint8_t> early(pac.begin(), pac.begin() + 0x2000 + 3 * 192 * 10);
    Result r = Import(early, Resolution("BASE/16"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(PixelAt(r.graphic.Bitmap(), 0, 7), FlatColour(20, 156, 137));
    EXPECT_EQ(PixelAt(r.graphic.Bitmap(), 2, 7), PaletteColor(0, 0, 0));
    // A file cut right after the signature still gets a (blank) picture.
    std::vector<uint8_t> sigOnly(pac.begin(), pac.begin() + 2048 + 7);
    Result s2 = Import(sigOnly, nullptr);
    EXPECT_FALSE(s2.ok);
    EXPECT_EQ(s2.graphic.Bitmap().PixelSize(), (Size{768, 512}));
}

TEST(PcdFailures, EachRefusedAllocation) {
    std::vector<uint8_t> pac = Pac(
        0, [](auto, auto) { return 77; }, [](auto, auto) { return 156; }, [](auto, auto) { return 137; });
    // Memory still held before the test, compared after each failed import to show that nothing is
    // kept.
    int64_t before = Faults::Outstanding();
    Faults::Reset();
    ASSERT_TRUE(Import(pac, Resolution("BASE/16")).ok);
    uint64_t total = Faults::AllocationCount();
    // The count is taken from a clean run, so each allocation can be refused in turn below.
    EXPECT_EQ(total, 9u) << "the bitmap and the eight row buffers";
    for (uint64_t n = 1; n <= total; ++n) {
        Faults::Reset();
        Faults::FailAllocation(n);
        {
            Result r = Import(pac, Resolution("BASE/16"));
            Faults::Reset();
            EXPECT_FALSE(r.ok) << n;
            // Allocation 1 is the bitmap, so its failure leaves the graphic empty. Later failures
            // leave a blank bitmap.
            if (n == 1) {
                EXPECT_TRUE(r.graphic.IsEmpty()) << "no bitmap: graphic untouched";
            } else {
                ASSERT_FALSE(r.graphic.IsEmpty());
                EXPECT_EQ(PixelAt(r.graphic.Bitmap(), 0, 0), PaletteColor(0, 0, 0)) << "blank: no pixel written";
            }
        }
        EXPECT_EQ(Faults::Outstanding(), before) << n;
    }
}

TEST(PcdCrossCheck, GraphicsMagickEncodedPicture) {
    // The check needs the external gm tool, and the test is skipped without it.
    if (std::system("command -v gm >/dev/null 2>&1") != 0) GTEST_SKIP() << "GraphicsMagick is not installed";
    // A landscape picture in muted colours, which Photo YCC holds without
    // clipping.
    const int w = 768, h = 512;
    std::vector<uint8_t> rgb = PhotoRgb(w, h, 21);
    // Squeezes values into 60..200; for example, 255 becomes 60 + 140 = 200.
    for (auto& v : rgb) v = uint8_t(60 + v * 140 / 255);
    std::string dir = TempDir();
    // Binary PPM header for the 768 x 512 source GraphicsMagick converts.
    std::string head = "P6\n768 512\n255\n";
    std::vector<uint8_t> ppm(head.begin(), head.end());
    ppm.insert(ppm.end(), rgb.begin(), rgb.end());
    WriteFile(dir + "/src.ppm", ppm);
    ASSERT_EQ(std::system(("gm convert " + dir + "/src.ppm " + dir + "/x.pcd").c_str()), 0);
    Result r = Import(ReadFile(dir + "/x.pcd"), nullptr);
    ASSERT_TRUE(r.ok);
    // Compares decoded colours with the source picture rather than exact values, since the two
    // codecs round differently.
    double psnr = Psnr(Colours(r.graphic.Bitmap()), rgb);
    // Measured 26.6 dB with GraphicsMagick 1.4 (its encoder and ours differ
    // in rounding and chroma siting); a broken decoder lands far below.
    EXPECT_GT(psnr, 26.0) << psnr;
    // Stores the measured value in the test report, so changes across runs can be followed.
    RecordProperty("psnr", std::to_string(psnr));
}
