// Hostile files: each row names what the import or export must do with it.
// The sanitizer build runs this table as well.
#include <gtest/gtest.h>

#include <functional>

#include "corelib/faults.h"
#include "corelib/memorystream.h"
#include "gifwriter.h"
#include "pcdfixture.h"
#include "pcdreader.h"
#include "pcxfixture.h"
#include "pcxreader.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

// What one import leaves behind: whether it succeeded, the stream's error code, and the picture's
// size.
struct Outcome {
    bool ok;
    uint32_t error;  // the stream's code afterwards
    Size size;       // of the imported picture, when ok
};

// Size is taken only on success, so every refused row compares against a default Size{}. A file
// cut short can still be ok while the stream reports ReadPastEnd.
Outcome ImportPcxBytes(const std::vector<uint8_t>& bytes) {
    MemoryStream s(bytes);
    Graphic g;
    bool ok = ImportPcx(s, g, nullptr, nullptr);
    return {ok, s.Error(), ok ? g.Bitmap().PixelSize() : Size{}};
}

// Starts from a header that the rows show imports as 8 x 4. The edit is applied before
// serialising, so each row changes one or a few fields of an otherwise valid header. bodyBytes
// copies of fill follow as picture data.
std::vector<uint8_t> Header(std::function<void(PcxHeader&)> edit, std::size_t bodyBytes = 64, uint8_t fill = 0x11) {
    PcxHeader h = RawPcxHeader(8, 1, 8, 4, 8);
    edit(h);
    std::vector<uint8_t> f = PcxHeaderBytes(h);
    f.insert(f.end(), bodyBytes, fill);
    return f;
}

}  // namespace

TEST(Hostile, PcxFiles) {
    PcxPicture eight;
    eight.width = 8;
    eight.height = 4;
    eight.values.assign(32, 7);
    eight.trailingPalette.assign(768, 9);
    // Built without a body from Header, good serves only as the source of the truncated rows
    // below.
    std::vector<uint8_t> good = MakePcx(eight);  // run-length coded
    std::vector<uint8_t> runPastEnd = Header([](PcxHeader& h) { h.encoding = 1; }, 0);
    // Under run-length coding, 0xFF means 63 copies of the next byte. Three such pairs give 189
    // bytes where 32 are needed, and the import must drop the excess without an error.
    for (int i = 0; i < 3; ++i) runPastEnd.insert(runPastEnd.end(), {0xFF, 0x22});  // 189 bytes for 32 pixels
    // 0x0C is the marker that precedes the 768-byte trailing palette.
    runPastEnd.push_back(0x0C);
    runPastEnd.insert(runPastEnd.end(), 768, 1);

    struct Row {
        const char* what;
        std::vector<uint8_t> file;
        Outcome expected;
    };
    // A header that cannot describe a picture is refused with FormatError. A header that passes
    // but whose data runs out still yields the picture, with ReadPastEnd left on the stream.
    const uint32_t kFormat = ErrorCode::FormatError, kShort = ErrorCode::ReadPastEnd;
    std::vector<Row> rows = {
        {"bytes per line 0", Header([](PcxHeader& h) { h.bytesPerLine = 0; }), {false, kFormat, {}}},
        {"bytes per line one short", Header([](PcxHeader& h) { h.bytesPerLine = 7; }), {false, kFormat, {}}},
        {"bytes per line 0xFFFF", Header([](PcxHeader& h) { h.bytesPerLine = 0xFFFF; }), {true, kShort, {8, 4}}},
        {"xmax < xmin", Header([](PcxHeader& h) { h.xmin = 9; }), {false, kFormat, {}}},
        {"ymax < ymin", Header([](PcxHeader& h) { h.ymin = 4; }), {false, kFormat, {}}},
        {"65536 x 65536 in 200 bytes",
         Header(
             [](PcxHeader& h) {
                 // With a 128-byte header and 72 body bytes, the file is 200 bytes claiming 65536
                 // x 65536. It must be refused before any data is read.
                 h.encoding = 1;
                 h.xmax = h.ymax = 0xFFFF;
                 h.bytesPerLine = 0xFFFF;
             },
             72),
         {false, kFormat, {}}},
        {"planes 0", Header([](PcxHeader& h) { h.planes = 0; }), {false, kFormat, {}}},
        {"planes 2", Header([](PcxHeader& h) { h.planes = 2; }), {false, kFormat, {}}},  // depth 16
        {"planes 5",
         Header([](PcxHeader& h) {
             h.planes = 5;
             h.bits = 1;
         }),
         {false, kFormat, {}}},
        {"planes 255", Header([](PcxHeader& h) { h.planes = 255; }), {false, kFormat, {}}},
        {"bits 0", Header([](PcxHeader& h) { h.bits = 0; }), {false, kFormat, {}}},
        {"bits 3", Header([](PcxHeader& h) { h.bits = 3; }), {false, kFormat, {}}},
        {"bits 16", Header([](PcxHeader& h) { h.bits = 16; }), {false, kFormat, {}}},
        {"last run reaches past the last row", runPastEnd, {true, 0, {8, 4}}},
        {"cut after the header", std::vector<uint8_t>(good.begin(), good.begin() + 128), {true, kShort, {8, 4}}},
        {"cut inside a run", std::vector<uint8_t>(good.begin(), good.begin() + 129), {true, kShort, {8, 4}}},
        {"cut inside the trailing palette",
         std::vector<uint8_t>(good.begin(), good.end() - 100),
         {true, kShort, {8, 4}}},
        {"65535 rows of 65535-byte lines in 200 bytes",
         Header(
             [](PcxHeader& h) {
                 // Width 1 by 65535 rows passes the header checks and is read until the 72 bytes
                 // run out. So a tall, thin claim is accepted while the square one above is
                 // refused.
                 h.bits = 1;
                 h.planes = 4;
                 h.xmax = 0;
                 h.ymax = 0xFFFF - 1;
                 h.bytesPerLine = 0xFFFF;
             },
             72),
         {true, kShort, {1, 65535}}},
        {"empty file", {}, {false, kShort, {}}},
        {"only the manufacturer byte", {10}, {false, kShort, {}}},
    };
    // Each expectation carries the row's name, so a failure shows which hostile file caused it.
    for (const Row& r : rows) {
        Outcome o = ImportPcxBytes(r.file);
        EXPECT_EQ(o.ok, r.expected.ok) << r.what;
        EXPECT_EQ(o.error, r.expected.error) << r.what;
        EXPECT_EQ(o.size, r.expected.size) << r.what;
    }
}

// The bomb is the refused 65536 x 65536 header with three planes and a body of 0xFF, again 200
// bytes in total.
TEST(Hostile, DecompressionBombAllocatesNothingLarge) {
    std::vector<uint8_t> bomb = Header(
        [](PcxHeader& h) {
            h.encoding = 1;
            h.bits = 8;
            h.planes = 3;
            h.xmax = h.ymax = 0xFFFF;
            h.bytesPerLine = 0xFFFF;
        },
        72, 0xFF);
    ASSERT_EQ(bomb.size(), 200u);
    Faults::Reset();
    // Allocations over 1 MiB are refused, and AllocationCount gives the difference measured below.
    Faults::FailAllocationsAbove(1 << 20);  // anything large would be refused and counted
    uint64_t before = Faults::AllocationCount();
    Outcome o = ImportPcxBytes(bomb);
    Faults::Reset();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, ErrorCode::FormatError);
    // Refusing the header must cost at most one allocation, whatever the header claims.
    EXPECT_LE(Faults::AllocationCount() - before, 1u) << "only the palette buffer";
}

TEST(Hostile, PhotoCdFiles) {
    PcdPicture pics[3];
    pics[2] = MakePcdPicture(
        768, 512, [](uint32_t r, uint32_t) { return r % 200; }, [](auto, auto) { return 156; },
        [](auto, auto) { return 137; });
    // Only pics[2] is filled in; it is a 768 x 512 picture.
    std::vector<uint8_t> pac = MakeImagePac(pics, 0);
    struct Row {
        const char* what;
        std::size_t length;
        bool ok;
    } rows[] = {
        {"cut after the signature", 2048 + 7, false},
        {"cut inside pair 0", 0x30000 + 1000, false},
        {"cut inside the last pair", pac.size() - 100, false},
        {"whole", pac.size(), true},
        {"nothing", 0, false},
    };
    for (const Row& r : rows) {
        // Each row reads a view of only the first r.length bytes, so the cuts need no copies.
        // Length 0 is the empty file.
        MemoryStream s(std::span<const uint8_t>(pac.data(), r.length));
        Graphic g;
        EXPECT_EQ(ImportPcd(s, g, nullptr, nullptr, nullptr), r.ok) << r.what;
    }
    // Every orientation byte gives a picture of one of the two shapes.
    for (int b = 0; b < 256; ++b) {
        std::vector<uint8_t> p = pac;
        // Only the lowest bit of this byte decides the shape. For example, b = 1 gives 512 x 768
        // and b = 2 gives 768 x 512; all 256 values must import.
        p[194635] = uint8_t(b);
        MemoryStream s(p);
        Graphic g;
        ASSERT_TRUE(ImportPcd(s, g, nullptr, nullptr, nullptr)) << b;
        EXPECT_EQ(g.Bitmap().PixelSize(), b & 1 ? (Size{512, 768}) : (Size{768, 512})) << b;
    }
}

TEST(Hostile, GifExports) {
    // Builds a two-colour indexed still of w x h pixels, all of index 1.
    auto still = [](int w, int h) {
        Graphic g;
        g.Assign(MakeIndexed(w, h, std::vector<uint8_t>(std::size_t(w) * std::size_t(h), 1), {{0, 0, 0}, {9, 9, 9}}));
        return g;
    };
    Animation many;
    for (int i = 0; i < 1000; ++i) {
        AnimationFrame f;
        f.bitmap = MaskedBitmap(MakeIndexed(2, 2, {0, 1, 1, 0}, {{0, 0, 0}, {255, 0, 0}}));
        // Positions cycle through 0..6 and 0..4, so the screen set by FitDisplayToFrames is larger
        // than one 2 x 2 frame.
        f.position = {i % 7, i % 5};
        many.AddFrame(f);
    }
    many.FitDisplayToFrames();
    Graphic thousand;
    thousand.Assign(many);
    Animation outside;
    AnimationFrame f;
    f.bitmap = MaskedBitmap(MakeIndexed(4, 4, std::vector<uint8_t>(16, 1), {{0, 0, 0}, {9, 9, 9}}));
    f.position = {50, 60};  // beyond a 10 x 10 screen
    outside.AddFrame(f);
    outside.SetDisplaySize({10, 10});
    Graphic offScreen;
    offScreen.Assign(outside);
    struct Row {
        const char* what;
        Graphic graphic;
        bool ok;
        int frames;
    } rows[] = {
        {"1 x 1", still(1, 1), true, 1},
        {"1 x 500", still(1, 500), true, 1},
        {"500 x 1", still(500, 1), true, 1},
        {"65535 wide", still(65535, 1), true, 1},
        {"65536 wide", still(65536, 1), false, 0},
        {"1000 frames", thousand, true, 1000},
        {"a frame outside the screen", offScreen, true, 1},
    };
    // GIF stores widths in 16 bits, so 65535 must export and 65536 must be refused.
    for (Row& r : rows) {
        MemoryStream s;
        GifWriter w;
        EXPECT_EQ(w.WriteGraphic(r.graphic, s, nullptr, nullptr, nullptr), r.ok) << r.what;
        // A refused export writes nothing worth decoding. Only successful ones are decoded back
        // and their frames counted.
        if (!r.ok) continue;
        DecodedGif d = DecodeGif(s.TakeData());
        EXPECT_TRUE(d.ok) << r.what << ": " << d.error;
        EXPECT_EQ(int(d.frames.size()), r.frames) << r.what;
    }
}

TEST(Hostile, GifStreamFailingAtEveryOffset) {
    std::vector<uint8_t> transparent(6 * 5, 0);
    transparent[4] = 1;
    Animation a;
    for (int i = 0; i < 2; ++i) {
        AnimationFrame f;
        f.bitmap = MaskedBitmap(MakeRgb(6, 5, PhotoRgb(6, 5, uint32_t(i))), MakeMask(6, 5, transparent));
        f.position = {i, i};
        a.AddFrame(f);
    }
    // A loop count, a mask with one transparent pixel and two offset frames make the reference
    // file contain more than the bare image. Each of those parts is then cut somewhere by the loop
    // below.
    a.SetLoopCount(3);
    a.FitDisplayToFrames();
    Graphic g;
    g.Assign(a);
    g.SetPreferredSize({1000, 800}, MapMode{MapMode::HundredthMm});
    MemoryStream whole;
    GifWriter first;
    ASSERT_TRUE(first.WriteGraphic(g, whole, nullptr, nullptr, nullptr));
    // The reference output, written once without faults; every failing write below is measured
    // against it.
    std::vector<uint8_t> bytes = whole.TakeData();
    int64_t before = Faults::Outstanding();
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        MemoryStream s;
        // Writing fails when it reaches byte offset at. Every offset from 0 to one before the end
        // is tried, so each write in the file fails once.
        s.FailAtOffset(at);
        GifWriter w;
        EXPECT_FALSE(w.WriteGraphic(g, s, nullptr, nullptr, nullptr)) << "failing at " << at;
        // What was written before the failure is the start of the good file.
        std::span<const uint8_t> got = s.Data();
        // got may be shorter than bytes, but never longer, since the failure stops the stream
        // first. So comparing over got's length checks it is a prefix.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin())) << at;
    }
    // The outstanding count must end where it began, after every failed write and its GifWriter
    // are gone.
    EXPECT_EQ(Faults::Outstanding(), before);
}
