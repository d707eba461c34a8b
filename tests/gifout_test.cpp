// GIF export: the LZW coder on raw indices, the file layout byte by byte
// where it is fixed, and whole files decoded by giflib as the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "corelib/faults.h"
#include "corelib/memorystream.h"
#include "gifbuilder.h"
#include "giflzw.h"
#include "gifwriter.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

// Feeds input to GifLzwCompressor in pieces, one Compress call per entry of splits and a last call
// for whatever is left, then returns the stream's bytes: the minimum code size byte, the
// sub-blocks and the zero terminator. The splits must not add up to more than input.size(), or the
// last count underflows. For 10 bytes and splits {3, 0, 4} the calls get 3, 0, 4 and 3 bytes.
std::vector<uint8_t> Lzw(const std::vector<uint8_t>& input, uint16_t bits,
                         const std::vector<std::size_t>& splits = {}) {
    MemoryStream s;
    GifLzwCompressor c;
    c.Start(s, bits);
    std::size_t pos = 0;
    for (std::size_t n : splits) {
        c.Compress(input.data() + pos, uint32_t(n));
        pos += n;
    }
    c.Compress(input.data() + pos, uint32_t(input.size() - pos));
    c.Finish();
    return s.TakeData();
}

// Each value is rng() % range, so 0 to range - 1, and range must lie in 1 to 256. The same seed
// always gives the same bytes, which keeps every test's input fixed from run to run.
std::vector<uint8_t> RandomBytes(std::size_t n, uint32_t seed, int range = 256) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng() % unsigned(range));
    return v;
}

// Joins the data sub-blocks after the minimum code size byte; checks that
// every block but the last is 255 bytes and the terminator follows.
std::vector<uint8_t> SubBlockPayload(const std::vector<uint8_t>& data,
                                     std::vector<std::size_t>* blockLengths = nullptr) {
    std::vector<uint8_t> out;
    // Starts at 1 to step over the minimum code size byte; each sub-block is a length byte and
    // that many bytes, and a zero length ends the walk.
    std::size_t pos = 1;
    std::vector<std::size_t> lengths;
    while (pos < data.size() && data[pos] != 0) {
        std::size_t n = data[pos];
        lengths.push_back(n);
        out.insert(out.end(), data.begin() + std::ptrdiff_t(pos + 1), data.begin() + std::ptrdiff_t(pos + 1 + n));
        pos += n + 1;
    }
    EXPECT_EQ(pos, data.size() - 1) << "terminator must be the last byte";
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 255u) << "sub-block " << i;
    if (blockLengths) *blockLengths = lengths;
    return out;
}

// Reads codes packed least significant bit first, as GIF packs them: bit i of a value comes from
// bit bit_ % 8 of byte bit_ / 8. For the payload 00 01 04 04 of one zero byte coded at 8 bits,
// three Read(9) calls give 256 (the clear code, its top bit from bit 0 of the second byte), 0 and
// 257 (the end code). Reads past the end are not checked, and the vector is held by reference, so
// it must outlive the reader.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& b) : bytes_(b) {}
    uint32_t Read(int width) {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i, ++bit_) v |= uint32_t((bytes_[bit_ / 8] >> (bit_ % 8)) & 1) << i;
        return v;
    }
    std::size_t Bit() const { return bit_; }

private:
    const std::vector<uint8_t>& bytes_;
    std::size_t bit_ = 0;
};

// Wraps a bitmap in a Graphic so the writer sees a single still image rather than an animation.
Graphic Still(const Bitmap& b) {
    Graphic g;
    g.Assign(b);
    return g;
}

// Outcome of one export: what WriteGraphic returned, the bytes written even when it failed, and
// every percentage handed to the progress callback, in order.
struct Export {
    bool ok;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> progress;
};

// Progress callback; data must point at a std::vector<uint32_t>. Returning 0 lets the export go
// on, while CancelOnAnyNonzeroAnswer shows that any other answer cancels it.
uint8_t Record(void* data, uint32_t percent) {
    static_cast<std::vector<uint32_t>*>(data)->push_back(percent);
    return 0;
}

// A null store leaves the writer on its own defaults, which CompactTables checks are the fixed
// tables byte for byte.
Export ExportGif(const Graphic& g, OptionStore* store = nullptr) {
    MemoryStream s;
    Export e;
    GifWriter w;
    e.ok = w.WriteGraphic(g, s, Record, &e.progress, store);
    e.bytes = s.TakeData();
    return e;
}

// Entry i is (i, 255 - i, i * 7 cut to a byte); for n up to 256 the red values differ, so no two
// entries are equal and an index can be told from its colour.
std::vector<PaletteColor> GreyPalette(int n) {
    std::vector<PaletteColor> p;
    for (int i = 0; i < n; ++i) p.emplace_back(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7));
    return p;
}

}  // namespace

// --- LZW coder -----------------------------------------------------------

TEST(GifLzw, WorkedExamples) {
    struct Case {
        std::vector<uint8_t> input;
        uint16_t bits;
        std::vector<uint8_t> expected;
    } cases[] = {
        {{0}, 8, {0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00}}, {{}, 8, {0x08, 0x03, 0x00, 0x03, 0x02, 0x00}},
        {{0, 0, 0, 0}, 2, {0x02, 0x02, 0x84, 0x51, 0x00}},    {{0, 0, 0, 0}, 1, {0x02, 0x02, 0x84, 0x51, 0x00}},
        {{0, 0, 0, 0}, 0, {0x02, 0x02, 0x84, 0x51, 0x00}},
    };
    // At 8 bits one zero byte codes as clear 256, literal 0 and end 257, 9 bits each, packed into
    // 00 01 04 04; empty input is clear and end only. Depths 0 and 1 give the bytes of depth 2
    // because the minimum code size is never below 2: with clear 4 and end 5 at 3 bits, 0 0 0 0
    // codes as 4, 0, 6 (the new entry for 0 0), 0, 5, which packs to 84 51.
    for (const Case& c : cases) EXPECT_EQ(Lzw(c.input, c.bits), c.expected) << "bits " << c.bits;
}

// Random split points, zero-length calls among them, must give the bytes of a single call, so the
// coder has to carry its current match and pending bits from one Compress call to the next.
TEST(GifLzw, SplitIntoCallsGivesSameBytes) {
    std::vector<uint8_t> input = RandomBytes(20000, 7, 5);
    std::vector<uint8_t> whole = Lzw(input, 8);
    std::mt19937 rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::size_t> splits;
        std::size_t used = 0;
        while (used < input.size()) {
            // Pieces of 0 to 299 bytes, the last cut short so the splits add up exactly to the
            // input size; Lzw's final call then gets 0 bytes.
            std::size_t n = std::min<std::size_t>(rng() % 300, input.size() - used);
            splits.push_back(n);  // includes calls with count 0
            used += n;
        }
        EXPECT_EQ(Lzw(input, 8, splits), whole);
    }
}

TEST(GifLzw, CodeWidthScheduleAndTableReset) {
    // Noise makes almost every byte end a match, so the table fills quickly.
    std::vector<uint8_t> input = RandomBytes(12000, 11);
    std::vector<uint8_t> data = Lzw(input, 8);
    std::vector<uint8_t> payload = SubBlockPayload(data);
    BitReader r(payload);
    // 8-bit data starts at width 9, so the opening clear code 256 takes 9 bits.
    ASSERT_EQ(r.Read(9), 256u) << "opening clear code";
    // After a clear code: codes 1-255 are 9 bits, 256-767 10, 768-1791 11,
    // then 12 bits; after the 3839th a 12-bit clear code.
    for (int round = 0; round < 2; ++round) {
        for (int k = 1; k <= 3839; ++k) {
            // As in ReferenceLzw, the k-th code after a clear is followed by table entry 257 + k,
            // and the width grows when that entry reaches 512, 1024 or 2048 (k = 255, 767, 1791),
            // so the wider codes start with the next code. At k = 3839 the entry would be 4096,
            // one past a 12-bit table, and a clear goes out instead.
            int width = k <= 255 ? 9 : k <= 767 ? 10 : k <= 1791 ? 11 : 12;
            uint32_t code = r.Read(width);
            // No code may exceed the 12-bit table.
            ASSERT_LT(code, 4096u);
            ASSERT_NE(code, 256u) << "unexpected clear at code " << k << " of round " << round;
        }
        ASSERT_EQ(r.Read(12), 256u) << "12-bit clear code after the 3839th code, round " << round;
    }
    // The next code is 9 bits wide again and is a literal or early code.
    EXPECT_LT(r.Read(9), 512u);
    // And the whole stream still decodes to the input.
    MemoryStream s;
    // One row of 12000 pixels with a 256-entry palette runs the same noise through the whole
    // writer, and giflib must hand back the indices unchanged.
    Bitmap b = MakeIndexed(int32_t(input.size()), 1, input, GreyPalette(256));
    Export e = ExportGif(Still(b));
    ASSERT_TRUE(e.ok);
    DecodedGif d = DecodeGif(e.bytes);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.frames[0].indices, input);
}

// Every sub-block but the last is full; the last holds what is left, at
// least one byte. Input sizes and kinds vary the length of the last one.
TEST(GifLzw, SubBlocksAreFullExceptTheLast) {
    for (std::size_t size : {1u, 2u, 300u, 5000u, 70000u})
        for (uint32_t seed : {1u, 2u, 3u}) {
            std::vector<uint8_t> input = RandomBytes(size, seed);
            std::vector<std::size_t> lengths;
            std::vector<uint8_t> payload = SubBlockPayload(Lzw(input, 8), &lengths);
            ASSERT_FALSE(lengths.empty()) << size;
            // The last sub-block is never empty, since a zero length would read as the terminator.
            EXPECT_GE(lengths.back(), 1u) << size;
            // A 300-byte payload, for instance, must come as 255 and 45: the block count is the
            // payload size rounded up to whole 255s.
            EXPECT_EQ(lengths.size(), (payload.size() + 254) / 255) << size;
            // At least the opening clear code, one code per input byte at
            // most 12 bits, and the end code.
            EXPECT_LE(payload.size(), (9 + 12 * (size + 1) + 7) / 8 + 1) << size;
        }
}

TEST(GifLzw, StartAndFinishAreIdempotent) {
    MemoryStream s;
    {
        GifLzwCompressor c;
        c.Finish();  // never started: nothing
        EXPECT_EQ(s.Size(), 0u);
        c.Start(s, 8);
        c.Start(s, 8);  // already started: nothing
        uint8_t zero = 0;
        c.Compress(&zero, 1);
        c.Finish();
        c.Finish();
        c.Compress(&zero, 1);  // stopped: nothing
    }
    // Only the first Start and the first Finish took effect: the bytes are those of one zero byte
    // at 8 bits, as in WorkedExamples.
    EXPECT_EQ(std::vector<uint8_t>(s.Data().begin(), s.Data().end()),
              (std::vector<uint8_t>{0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00}));
    MemoryStream t;
    {
        GifLzwCompressor c;
        c.Start(t, 8);
        uint8_t zero = 0;
        c.Compress(&zero, 1);
    }  // destruction finishes
    // The destructor wrote the end code and the terminator, giving the same bytes as an explicit
    // Finish.
    EXPECT_EQ(std::vector<uint8_t>(t.Data().begin(), t.Data().end()),
              (std::vector<uint8_t>{0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00}));
}

TEST(GifLzw, RefusedMemoryWritesNothing) {
    // Refuses the first, second or third allocation counted after Reset; Start must then leave the
    // coder unstarted, the later Compress must write nothing, and whatever was allocated before
    // the refusal must be freed once the coder is destroyed.
    for (uint64_t n = 1; n <= 3; ++n) {
        MemoryStream s;
        // Baseline of live allocations, so those made outside this block do not count against it.
        int64_t before = Faults::Outstanding();
        Faults::Reset();
        Faults::FailAllocation(n);
        {
            GifLzwCompressor c;
            c.Start(s, 8);
            EXPECT_FALSE(c.IsStarted());
            uint8_t zero = 0;
            c.Compress(&zero, 1);
        }
        Faults::Reset();
        EXPECT_EQ(s.Size(), 0u);
        EXPECT_EQ(Faults::Outstanding(), before);
    }
}

// --- File layout -------------------------------------------------------------

TEST(GifWriter, OpaqueStillLayout) {
    // Indices below 200 on a 6x4 picture; the layout bytes checked below depend on the size and
    // palette, not on the pixels.
    std::vector<uint8_t> idx = RandomBytes(6 * 4, 1, 200);
    Export e = ExportGif(Still(MakeIndexed(6, 4, idx, GreyPalette(256))));
    ASSERT_TRUE(e.ok);
    const std::vector<uint8_t>& b = e.bytes;
    ASSERT_GT(b.size(), 800u);
    // An opaque still with no extensions keeps the older GIF87a signature.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 6), "GIF87a");
    // Screen descriptor: width 6 and height 4 as little-endian 16-bit values, flags 0xF0 (global
    // table present, colour resolution 7, size field 0 for two entries), background 0 and aspect
    // 0, then the six bytes of the two-entry global table.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 6, b.begin() + 19),
              (std::vector<uint8_t>{6, 0, 4, 0, 0xF0, 0, 0, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF}));
    // Image descriptor: separator 0x2C, left 0, top 0, width 6, height 4, and flags 0x87 for a
    // local table of 2 << 7 = 256 entries, not interlaced.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 19, b.begin() + 29),
              (std::vector<uint8_t>{0x2C, 0, 0, 0, 0, 6, 0, 4, 0, 0x87}));
    // The local table starts at byte 29; each entry's red and green must be GreyPalette's.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(b[29 + 3 * i], uint8_t(i));
        EXPECT_EQ(b[30 + 3 * i], uint8_t(255 - i));
    }
    // 29 + 3 * 256 = 797, where the minimum code size 8 opens the image data.
    EXPECT_EQ(b[797], 8) << "image data starts at 797";
    EXPECT_EQ(b.back(), 0x3B);
    EXPECT_EQ(b[b.size() - 2], 0x00) << "block terminator before the trailer";
    DecodedGif d = DecodeGif(b);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.frames[0].indices, idx);
}

TEST(GifWriter, ShortPaletteIsSkippedNotWritten) {
    std::vector<uint8_t> idx = RandomBytes(5 * 5, 2, 16);
    Export e = ExportGif(Still(MakeIndexed(5, 5, idx, GreyPalette(16))));
    ASSERT_TRUE(e.ok);
    // 16 entries written, 240 skipped by a seek that reads back as zeros.
    for (int i = 29 + 48; i < 797; ++i) ASSERT_EQ(e.bytes[i], 0) << i;
    EXPECT_EQ(e.bytes[797], 8);
    DecodedGif d = DecodeGif(e.bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.frames[0].indices, idx);
    // giflib's palette must begin with the sixteen given colours.
    EXPECT_EQ(std::vector<PaletteColor>(d.frames[0].palette.begin(), d.frames[0].palette.begin() + 16),
              GreyPalette(16));
}

TEST(GifWriter, LogicalSizeExtensionForPhysicalGraphics) {
    Graphic g = Still(MakeIndexed(4, 2, std::vector<uint8_t>(8, 1), GreyPalette(2)));
    // The preferred size is given in hundredths of a millimetre.
    g.SetPreferredSize({12345, 678}, MapMode{MapMode::HundredthMm});
    Export e = ExportGif(g);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(std::string(e.bytes.begin(), e.bytes.begin() + 6), "GIF89a");
    // The last 26 bytes: an application extension (0x21, label 0xFF, an 11-byte identifier block),
    // a 9-byte sub-block of 0x01 and both dimensions as 32-bit little-endian values (12345 =
    // 0x3039, 678 = 0x02A6), its zero terminator and the trailer 0x3B. The extension sits after
    // the image, just before the trailer.
    std::vector<uint8_t> tail(e.bytes.end() - 26, e.bytes.end());
    std::vector<uint8_t> expected = {0x21, 0xFF, 0x0B, 'V',  'E',  'L', 'D', 'R',  'I',  'X', ' ', '5',  '.',
                                     '0',  0x09, 0x01, 0x39, 0x30, 0,   0,   0xA6, 0x02, 0,   0,   0x00, 0x3B};
    EXPECT_EQ(tail, expected);
    // A zero dimension leaves the extension out.
    g.SetPreferredSize({0, 678}, MapMode{MapMode::HundredthMm});
    Export z = ExportGif(g);
    ASSERT_TRUE(z.ok);
    // Without the extension the byte before the trailer is the image data's terminator, yet the
    // signature stays GIF89a.
    EXPECT_EQ(z.bytes[z.bytes.size() - 2], 0x00);
    EXPECT_EQ(std::string(z.bytes.begin(), z.bytes.begin() + 6), "GIF89a");
}

// --- Round trips through giflib ---------------------------------------------

TEST(GifWriter, RandomPicturesRoundTrip) {
    struct Case {
        int w, h;
        bool interlaced;
    };
    // Single rows and columns, a large picture and one interlaced odd size; heights 1 to 9 at
    // width 13 then cover each mix of empty and non-empty interlace passes, since the passes begin
    // at rows 0, 4, 2 and 1.
    std::vector<Case> cases = {{1, 1, false}, {1, 300, false}, {300, 1, false}, {640, 480, false}, {37, 91, true}};
    for (int h = 1; h <= 9; ++h) cases.push_back({13, h, true});
    uint32_t seed = 100;
    for (const Case& c : cases) {
        std::vector<uint8_t> idx = RandomBytes(std::size_t(c.w) * std::size_t(c.h), seed++, 256);
        OptionStore store;
        // The override sets interlacing for this export whatever an option file holds, since an
        // override beats a stored value.
        store.SetOverride("GIF-EXPORT-INTERLACED", c.interlaced ? "1" : "0");
        Export e = ExportGif(Still(MakeIndexed(c.w, c.h, idx, GreyPalette(256))), &store);
        ASSERT_TRUE(e.ok);
        DecodedGif d = DecodeGif(e.bytes);
        ASSERT_TRUE(d.ok) << d.error << " " << c.w << "x" << c.h;
        ASSERT_EQ(d.frames.size(), 1u);
        EXPECT_EQ(d.frames[0].interlaced, c.interlaced);
        EXPECT_EQ(d.frames[0].indices, idx) << c.w << "x" << c.h;
        EXPECT_EQ(d.frames[0].palette, GreyPalette(256));
    }
}

TEST(GifWriter, InterlacedRowOrderInTheFile) {
    // Each row holds its own row number, so the order of rows in the coded
    // data shows directly in a non-de-interlacing decode of the payload.
    const int h = 21, w = 3;
    std::vector<uint8_t> idx;
    // Row y holds w copies of the value y.
    for (int y = 0; y < h; ++y) idx.insert(idx.end(), w, uint8_t(y));
    OptionStore store;
    store.SetOverride("GIF-EXPORT-INTERLACED", "1");
    Export e = ExportGif(Still(MakeIndexed(w, h, idx, GreyPalette(256))), &store);
    ASSERT_TRUE(e.ok);
    // Descriptor flags 0xC7: local table present, interlace bit 0x40 set, 256 entries.
    EXPECT_EQ(e.bytes[28], 0xC7);
    // Re-code the expected file order and compare the image data bytes.
    std::vector<int> order;
    // The four interlace passes: every eighth row from 0, every eighth from 4, every fourth from
    // 2, every second from 1. For 21 rows: 0 8 16, then 4 12 20, then 2 6 10 14 18, then the odd
    // rows.
    for (int y = 0; y < h; y += 8) order.push_back(y);
    for (int y = 4; y < h; y += 8) order.push_back(y);
    for (int y = 2; y < h; y += 4) order.push_back(y);
    for (int y = 1; y < h; y += 2) order.push_back(y);
    std::vector<uint8_t> fileOrder;
    for (int y : order) fileOrder.insert(fileOrder.end(), w, uint8_t(y));
    std::vector<uint8_t> expected = Lzw(fileOrder, 8);
    // From byte 797 up to the trailer the file must equal the standalone coder's output on the
    // rows in that order, which holds only if the writer codes the reordered rows as one stream.
    EXPECT_EQ(std::vector<uint8_t>(e.bytes.begin() + 797, e.bytes.end() - 1), expected);
}

TEST(GifWriter, TransparentStill) {
    const int w = 16, h = 9;
    std::vector<uint8_t> rgb = PhotoRgb(w, h, 4);
    // The picture itself holds the key colour in one unmasked pixel.
    rgb[0] = 0xFC, rgb[1] = 0x03, rgb[2] = 0xFB;
    std::vector<uint8_t> transparent(w * h, 0);
    // Every seventh pixel from index 5 is masked; pixel 0, which holds the key colour, is not.
    for (int i = 5; i < w * h; i += 7) transparent[std::size_t(i)] = 1;
    Graphic g;
    g.Assign(MaskedBitmap(MakeRgb(w, h, rgb), MakeMask(w, h, transparent)));
    Export e = ExportGif(g);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(std::string(e.bytes.begin(), e.bytes.begin() + 6), "GIF89a");
    // At byte 19 comes a graphic control extension: 0x21 0xF9, block size 4, and flags 0x01 with
    // the transparent-colour bit set.
    EXPECT_EQ(std::vector<uint8_t>(e.bytes.begin() + 19, e.bytes.begin() + 23),
              (std::vector<uint8_t>{0x21, 0xF9, 0x04, 0x01}));
    DecodedGif d = DecodeGif(e.bytes);
    ASSERT_TRUE(d.ok);
    const DecodedFrame& f = d.frames[0];
    ASSERT_GE(f.transparentIndex, 0);
    // A pixel must carry the transparent index exactly when masked, so pixel 0 with the key colour
    // has to land on another entry; every unmasked pixel keeps its colour within 1 per channel.
    for (int i = 0; i < w * h; ++i) {
        bool isKey = f.indices[std::size_t(i)] == f.transparentIndex;
        EXPECT_EQ(isKey, transparent[std::size_t(i)] != 0) << "pixel " << i;
        if (!isKey) {
            const PaletteColor& c = f.palette[f.indices[std::size_t(i)]];
            EXPECT_NEAR(c.red, rgb[3 * std::size_t(i)], 1);
            EXPECT_NEAR(c.green, rgb[3 * std::size_t(i) + 1], 1);
            EXPECT_NEAR(c.blue, rgb[3 * std::size_t(i) + 2], 1);
        }
    }
}

TEST(GifWriter, AnimationFramesDelaysDisposalAndLoop) {
    struct LoopCase {
        uint16_t count;
        int stored;  // -1: no extension
    } loops[] = {{0, 0}, {1, -1}, {2, 1}, {5, 4}, {65535, 65534}};
    // The count set is the number of plays; the file stores the repeats, one fewer, 0 stays 0, and
    // a single play writes no loop extension at all.
    for (const LoopCase& lc : loops) {
        Animation a;
        std::vector<std::vector<uint8_t>> frames;
        // The picture's own disposal codes 0, 1 and 3; 400 lists the GIF methods they become, 1
        // turning into 2.
        const uint8_t disposals[] = {0, 1, 3};
        for (int i = 0; i < 3; ++i) {
            frames.push_back(RandomBytes(20 * 10, uint32_t(i + 50), 30));
            AnimationFrame f;
            f.bitmap = MaskedBitmap(MakeIndexed(20, 10, frames.back(), GreyPalette(30)));
            // Frames at (0,0), (3,2) and (6,4); each 20x10 frame stays inside the 30x20 display
            // set below (6 + 20 <= 30, 4 + 10 <= 20).
            f.position = {i * 3, i * 2};
            // Wait times 7, 8 and 9 must come back as giflib's delays unchanged.
            f.waitTime = uint32_t(7 + i);
            f.disposal = disposals[i];
            a.AddFrame(f);
        }
        a.SetDisplaySize({30, 20});
        a.SetLoopCount(lc.count);
        Graphic g;
        g.Assign(a);
        Export e = ExportGif(g);
        ASSERT_TRUE(e.ok);
        DecodedGif d = DecodeGif(e.bytes);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, 30);
        EXPECT_EQ(d.height, 20);
        EXPECT_EQ(d.loopCount, lc.stored);
        ASSERT_EQ(d.frames.size(), 3u);
        const int expectedDisposal[] = {0, 2, 3};  // GIF disposal methods
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(d.frames[std::size_t(i)].indices, frames[std::size_t(i)]);
            EXPECT_EQ(d.frames[std::size_t(i)].left, i * 3);
            EXPECT_EQ(d.frames[std::size_t(i)].top, i * 2);
            EXPECT_EQ(d.frames[std::size_t(i)].delay, 7 + i);
            EXPECT_EQ(d.frames[std::size_t(i)].disposal, expectedDisposal[i]);
            // Every frame carries a graphic control extension, the first with disposal 0 included.
            EXPECT_TRUE(d.frames[std::size_t(i)].hasControl);
        }
    }
}

// --- Progress and cancel -----------------------------------------------------

TEST(GifWriter, ProgressSequences) {
    // A picture 2 pixels wide and h rows high, every pixel index 1.
    auto still = [](int h) {
        return Still(MakeIndexed(2, h, std::vector<uint8_t>(std::size_t(2 * h), 1), GreyPalette(4)));
    };
    // frames copies of that picture, with no wait time, position or disposal set.
    auto anim = [](int frames, int h) {
        Animation a;
        for (int i = 0; i < frames; ++i) {
            AnimationFrame f;
            f.bitmap = MaskedBitmap(MakeIndexed(2, h, std::vector<uint8_t>(std::size_t(2 * h), 1), GreyPalette(4)));
            a.AddFrame(f);
        }
        a.SetDisplaySize({2, h});
        Graphic g;
        g.Assign(a);
        return g;
    };
    // Ten rows report 10 to 90; neither 0 nor 100 is ever reported.
    std::vector<uint32_t> tenRows = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    EXPECT_EQ(ExportGif(still(10)).progress, tenRows);
    std::vector<uint32_t> thousand;
    // A thousand rows report only every third percent, 3 to 99, not one value per row.
    for (uint32_t p = 3; p <= 99; p += 3) thousand.push_back(p);
    EXPECT_EQ(ExportGif(still(1000)).progress, thousand);
    // Three frames of ten rows each get about a third of the range, so the steps are uneven: 3, 6,
    // 9, then 13.
    std::vector<uint32_t> threeFrames = {3,  6,  9,  13, 16, 19, 23, 26, 29, 33, 36, 39, 42, 46, 49,
                                         52, 56, 59, 62, 66, 69, 72, 75, 79, 82, 85, 89, 92, 95};
    EXPECT_EQ(ExportGif(anim(3, 10)).progress, threeFrames);
    EXPECT_TRUE(ExportGif(anim(101, 2)).progress.empty()) << "over 100 frames every range is 0-0";
}

TEST(GifWriter, CancelOnAnyNonzeroAnswer) {
    // Answers 1 and 2 both cancel, so the writer tests for nonzero, not for one value.
    for (uint8_t answer : {uint8_t(1), uint8_t(2)}) {
        struct State {
            uint8_t answer;
            int calls = 0;
        } st{answer};
        auto cb = [](void* d, uint32_t) -> uint8_t {
            auto* s = static_cast<State*>(d);
            ++s->calls;
            return s->answer;
        };
        MemoryStream s;
        GifWriter w;
        Graphic g = Still(MakeIndexed(4, 100, RandomBytes(400, 9, 8), GreyPalette(8)));
        EXPECT_FALSE(w.WriteGraphic(g, s, cb, &st, nullptr));
        // Cancelling at the first report means the callback ran once only.
        EXPECT_EQ(st.calls, 1);
        std::vector<uint8_t> b = s.TakeData();
        EXPECT_NE(b.back(), 0x3B) << "no trailer after a cancel";
        EXPECT_EQ(b.back(), 0x00) << "the image data is still closed";
    }
}

// --- Failures ------------------------------------------------------------------

TEST(GifWriter, StreamFailures) {
    // One 4x4 frame with loop count 0, so the file carries a loop extension from byte 19.
    Animation a;
    AnimationFrame f;
    f.bitmap = MaskedBitmap(MakeIndexed(4, 4, RandomBytes(16, 3, 4), GreyPalette(4)));
    a.AddFrame(f);
    a.SetDisplaySize({4, 4});
    a.SetLoopCount(0);
    Graphic g;
    g.Assign(a);
    struct Case {
        uint64_t failAt;
        const char* where;
    } cases[] = {{3, "signature"}, {6 + 13 + 5, "loop extension"}, {100, "colour table"}, {900, "trailer"}};
    // The good export gives the file length used to clamp the offsets below.
    Export good = ExportGif(g);
    ASSERT_TRUE(good.ok);
    for (const Case& c : cases) {
        MemoryStream s;
        // An offset past the end is clamped to the last byte, so the "trailer" case fails on the
        // final 0x3B.
        s.FailAtOffset(c.failAt < good.bytes.size() ? c.failAt : good.bytes.size() - 1);
        std::vector<uint32_t> calls;
        GifWriter w;
        EXPECT_FALSE(w.WriteGraphic(g, s, Record, &calls, nullptr)) << c.where;
        // Each failure must both fail the export and leave WriteFailed on the stream.
        EXPECT_EQ(s.Error(), ErrorCode::WriteFailed) << c.where;
    }
    // A failure inside the loop extension is found by the next block's test:
    // nothing after the first graphic control extension is written.
    MemoryStream s;
    s.FailAtOffset(6 + 13 + 5);
    GifWriter w;
    // A null callback and null data are accepted.
    EXPECT_FALSE(w.WriteGraphic(g, s, nullptr, nullptr, nullptr));
    // 6 + 13 + 19 + 8 = 46: signature, screen descriptor with its two-entry table, the 19-byte
    // loop extension and the 8-byte graphic control extension; the position still moves past the
    // failed offset 24.
    EXPECT_EQ(s.Tell(), uint64_t(6 + 13 + 19 + 8));
}

TEST(GifWriter, EveryRefusedAllocationFailsCleanly) {
    std::vector<uint8_t> transparent(12 * 7, 0);
    // One masked pixel sends the export through the transparent conversion.
    transparent[3] = 1;
    Graphic g;
    g.Assign(MaskedBitmap(MakeRgb(12, 7, PhotoRgb(12, 7, 1)), MakeMask(12, 7, transparent)));
    int64_t before = Faults::Outstanding();
    Faults::Reset();
    Export good = ExportGif(g);
    // The unrefused run counts every allocation; each of them, 1 to total, is then refused in
    // turn.
    uint64_t total = Faults::AllocationCount();
    ASSERT_TRUE(good.ok);
    ASSERT_GT(total, 2u);
    for (uint64_t n = 1; n <= total; ++n) {
        Faults::Reset();
        Faults::FailAllocation(n);
        Export e = ExportGif(g);
        Faults::Reset();
        // A refused transparent conversion falls back to an opaque frame by
        // design; every other refusal fails the export. Either way, a
        // successful result is a complete file.
        if (e.ok) {
            DecodedGif d = DecodeGif(e.bytes);
            EXPECT_TRUE(d.ok) << "allocation " << n;
            EXPECT_EQ(n, 1u) << "only the transparent conversion may be refused without failing";
        }
        EXPECT_EQ(Faults::Outstanding(), before) << "leak after refusing allocation " << n;
    }
}

TEST(GifWriter, DimensionsBeyondSixteenBitsAreRefused) {
    struct Case {
        int w, h, x, y;
        bool ok;
    } cases[] = {
        {65535, 1, 0, 0, true},  {65536, 1, 0, 0, false}, {1, 65536, 0, 0, false}, {4, 4, 65532, 0, true},
        {4, 4, 65536, 0, false}, {4, 4, -1, 0, false},    {4, 4, 0, -5, false},
    };
    // Sizes and positions are 16-bit fields: 65535 fits and 65536 does not. A left edge of 65532
    // passes although the frame then ends at 65536, so only the position itself is bounded;
    // negative positions are refused.
    for (const Case& c : cases) {
        std::vector<uint8_t> idx(std::size_t(c.w) * std::size_t(c.h), 0);
        Animation a;
        AnimationFrame f;
        f.bitmap = MaskedBitmap(MakeIndexed(c.w, c.h, idx, GreyPalette(2)));
        f.position = {c.x, c.y};
        a.AddFrame(f);
        // The display size is clamped to 65535, so any refusal comes from the frame, not the
        // display.
        a.SetDisplaySize({std::min(65535, c.w), std::min(65535, c.h)});
        Graphic g;
        g.Assign(a);
        EXPECT_EQ(ExportGif(g).ok, c.ok) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
        if (c.x == 0 && c.y == 0) {
            // A still has no position, so it is checked only for the cases at the origin.
            EXPECT_EQ(ExportGif(Still(f.bitmap.Image())).ok, c.ok) << c.w << "x" << c.h;
        }
    }
}

namespace {
// The coder as plainly as it can be written: a map from (string, byte) to
// code, the same clear points and code widths. The fast coder must give
// exactly its bytes.
std::vector<uint8_t> ReferenceLzw(const std::vector<uint8_t>& in, int bits) {
    // The minimum code size is never below 2, so depths 0 and 1 code like 2.
    const int size = std::max(2, bits);
    // For size 8: clear 256, end 257, first free entry 258, and codes start 9 bits wide.
    const int clear = 1 << size, end = clear + 1;
    int next = end + 1, width = size + 1;
    std::map<std::pair<int, int>, int> table;
    std::vector<uint8_t> packed;
    uint64_t acc = 0;
    int count = 0;
    // Appends a code least significant bit first: acc holds count pending bits, and whole bytes
    // leave from the bottom. Under 8 bits stay pending between calls and codes are at most 12
    // bits, so acc never holds more than 19.
    auto put = [&](int code) {
        acc |= uint64_t(code) << count;
        count += width;
        for (; count >= 8; count -= 8, acc >>= 8) packed.push_back(uint8_t(acc));
    };
    put(clear);
    // -1 means no string yet; an empty input never sets it, so only clear and end are written.
    int prefix = -1;
    for (uint8_t c : in) {
        if (prefix < 0) {
            prefix = c;
            continue;
        }
        // The current string plus c is already known: extend it and read on.
        if (auto it = table.find({prefix, c}); it != table.end()) {
            prefix = it->second;
            continue;
        }
        put(prefix);
        // With entry 4095 already used the table is full: a clear goes out at the current 12-bit
        // width, the table empties and width and next return to their starting values, with no
        // entry added for this pair.
        if (next == 4096) {
            put(clear);
            table.clear();
            width = size + 1;
            next = end + 1;
        } else {
            // The width grows before the entry that needs it is added: at 8 bits, adding entry 512
            // makes the following codes 10 bits wide.
            if (next == (1 << width)) ++width;
            table[{prefix, c}] = next++;
        }
        prefix = c;
    }
    // Writes the last pending string.
    if (prefix >= 0) put(prefix);
    put(end);
    // The final partial byte is padded with zero bits.
    if (count > 0) packed.push_back(uint8_t(acc));
    std::vector<uint8_t> out = {uint8_t(size)};
    // 255-byte sub-blocks, each after its length byte; the last takes what is left.
    for (std::size_t at = 0; at < packed.size(); at += 255) {
        std::size_t n = std::min<std::size_t>(255, packed.size() - at);
        out.push_back(uint8_t(n));
        out.insert(out.end(), packed.begin() + std::ptrdiff_t(at), packed.begin() + std::ptrdiff_t(at + n));
    }
    out.push_back(0);
    return out;
}
}  // namespace

// Every depth, sizes across the table's resets, inputs from flat to noise,
// fed whole, a byte at a time and in uneven pieces: byte for byte the
// reference coder's output.
TEST(GifLzw, MatchesAPlainReferenceCoder) {
    int cases = 0;
    for (int bits = 1; bits <= 8; ++bits)
        for (std::size_t size : {0u, 1u, 2u, 3u, 255u, 4096u, 5000u, 70000u, 400000u})
            for (int kind = 0; kind < 3; ++kind) {
                // Noise, runs of random length, and a flat stretch with a
                // few changes.
                std::mt19937 rng(uint32_t(bits * 1000 + size + kind));
                std::vector<uint8_t> in(size);
                uint8_t v = 0;
                for (std::size_t i = 0; i < size; ++i) {
                    // Kind 0 changes the value at every byte, kind 1 with chance 1 in 7, kind 2
                    // with chance 1 in 997; values stay below 1 << bits so they fit the depth.
                    if (kind == 0 || (kind == 1 && rng() % 7 == 0) || (kind == 2 && rng() % 997 == 0))
                        v = uint8_t(rng() % (1u << bits));
                    in[i] = v;
                }
                const std::vector<uint8_t> expected = ReferenceLzw(in, bits);
                ASSERT_EQ(Lzw(in, uint16_t(bits)), expected) << bits << " bits, " << size << " bytes, kind " << kind;
                std::vector<std::size_t> uneven;
                // Piece sizes follow step = step * 3 % 1000 + 1: 1, 4, 13, 40, 121, 364, 93, 280
                // and on; the loop stops before a piece would reach the end, and Lzw's last call
                // takes the rest.
                for (std::size_t at = 0, step = 1; at + step < size; at += step, step = step * 3 % 1000 + 1)
                    uneven.push_back(step);
                ASSERT_EQ(Lzw(in, uint16_t(bits), uneven), expected) << bits << " bits, " << size << " in pieces";
                if (size <= 5000) {
                    // size - 1 one-byte calls, the last byte going to Lzw's final call; an empty
                    // input gets no splits.
                    std::vector<std::size_t> bytes(size > 0 ? size - 1 : 0, 1);
                    ASSERT_EQ(Lzw(in, uint16_t(bits), bytes), expected) << bits << " bits, " << size << " bytewise";
                }
                ++cases;
            }
    // 8 depths, 9 sizes and 3 kinds make 216 cases.
    EXPECT_EQ(cases, 8 * 9 * 3);
}

// --- Compact tables ----------------------------------------------------------

namespace {

// What the file says of its tables: the global table's size (0: none), and
// per image the local table's size (0: none) and the LZW minimum code size.
struct Tables {
    int global = 0;
    std::vector<int> local, codeSize;
};

Tables TablesOf(const std::vector<uint8_t>& g) {
    Tables t;
    // Byte 10 holds the screen descriptor's flags; with bit 0x80 set the global table has 2 <<
    // (flags & 7) entries, 256 for 7 and 2 for 0.
    if (g[10] & 0x80) t.global = 2 << (g[10] & 7);
    // The first byte at each image data offset is that image's minimum code size.
    for (std::size_t at : ImageDataOffsets(g)) t.codeSize.push_back(g[at]);
    // Blocks start after the 6-byte signature, the 7-byte screen descriptor and 3 bytes per global
    // entry.
    std::size_t p = 13 + 3u * std::size_t(t.global);
    while (p < g.size() && g[p] != 0x3B) {
        // Extension: skip introducer and label, then its sub-blocks up to the zero length.
        if (g[p] == 0x21) {
            p += 2;
            while (g[p]) p += g[p] + 1u;
            ++p;
        } else {
            // Image descriptor: flags at offset 9; skip its 10 bytes, any local table and the
            // minimum code size byte, then the data sub-blocks.
            const uint8_t flags = g[p + 9];
            t.local.push_back(flags & 0x80 ? 2 << (flags & 7) : 0);
            p += 10 + ((flags & 0x80) ? 3u * (2u << (flags & 7)) : 0) + 1;
            while (g[p]) p += g[p] + 1u;
            ++p;
        }
    }
    return t;
}

// Each frame as giflib shows it, by the format's rules.
std::vector<std::vector<uint8_t>> Shown(const std::vector<uint8_t>& bytes) {
    DecodedGif d = DecodeGif(bytes);
    EXPECT_TRUE(d.ok) << d.error;
    return Playback(d);
}

// Blue is 255 - i, so entries with different i differ; red is shifted by from, so Distinct(200, 0)
// and Distinct(200, 50) have no colour in common.
std::vector<PaletteColor> Distinct(int n, int from) {
    std::vector<PaletteColor> p;
    for (int i = 0; i < n; ++i) p.emplace_back(uint8_t(i + from), uint8_t(3 * i), uint8_t(255 - i));
    return p;
}

// hidden, when given, is the mask with 1 for a hidden pixel; every frame waits 5.
AnimationFrame Frame(int w, int h, const std::vector<uint8_t>& idx, const std::vector<PaletteColor>& palette,
                     const std::vector<uint8_t>& hidden = {}) {
    AnimationFrame f;
    Bitmap b = MakeIndexed(w, h, idx, palette);
    f.bitmap = hidden.empty() ? MaskedBitmap(b) : MaskedBitmap(b, MakeMask(w, h, hidden));
    f.waitTime = 5;
    return f;
}

}  // namespace

// Compact tables: the smallest tables that hold the colours, shared where
// the frames can share one, and pictures that play exactly as with fixed
// tables (giflib the judge).
TEST(GifWriter, CompactTables) {
    std::mt19937 rng(8);
    // Draws from the test's one generator, so each call gives new indices.
    auto indices = [&](int w, int h, int colours) {
        std::vector<uint8_t> v(std::size_t(w) * std::size_t(h));
        for (uint8_t& i : v) i = uint8_t(rng() % uint32_t(colours));
        return v;
    };
    std::vector<uint8_t> half(60 * 20);
    // Every third pixel is hidden.
    for (std::size_t i = 0; i < half.size(); ++i) half[i] = i % 3 == 0;
    struct Case {
        const char* what;
        std::vector<AnimationFrame> frames;  // one: a still
        Tables expected;
    } cases[] = {
        {"two colours", {Frame(60, 20, indices(60, 20, 2), Distinct(2, 0))}, {2, {0}, {2}}},
        {"five colours of a 256-entry palette", {Frame(60, 20, indices(60, 20, 5), Distinct(256, 0))}, {8, {0}, {3}}},
        {"three colours and a mask", {Frame(60, 20, indices(60, 20, 3), Distinct(3, 9), half)}, {4, {0}, {2}}},
        // Four colours and room for the masked frame's transparent index
        // (an entry it does not use): 8 entries. The frames that use
        // entries 0 to 3 only code them in 2 bits.
        {"frames of the same colours share the global table",
         {Frame(60, 20, indices(60, 20, 4), Distinct(4, 0)), Frame(60, 20, indices(60, 20, 4), Distinct(4, 0), half),
          Frame(60, 20, indices(60, 20, 3), Distinct(8, 0))},
         {8, {0, 0, 0}, {2, 3, 2}}},
        {"two frames of 200 colours each, none shared",
         {Frame(60, 20, indices(60, 20, 200), Distinct(200, 0)),
          Frame(60, 20, indices(60, 20, 200), Distinct(200, 50))},
         {256, {0, 256}, {8, 8}}},
        {"a large frame of two colours after one of 256",
         {Frame(60, 20, indices(60, 20, 256), Distinct(256, 0)), Frame(300, 200, indices(300, 200, 2), Distinct(2, 7))},
         {256, {0, 2}, {8, 2}}},
    };
    // Expected: two colours get the smallest table, 2 entries, code size 2; five of 256 fit 8
    // entries and 3-bit codes; three plus a transparent entry fit 4; two 200-colour frames with
    // nothing shared need a 256-entry global and a 256-entry local table; a later two-colour frame
    // gets its own 2-entry local table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Graphic g;
        if (c.frames.size() == 1) {
            g.Assign(c.frames[0].bitmap);
        } else {
            Animation a;
            for (const AnimationFrame& f : c.frames) a.AddFrame(f);
            // The display covers the largest frame, 300x200.
            a.SetDisplaySize({300, 200});
            g.Assign(a);
        }
        OptionStore fixed, compact;
        compact.SetOverride("GIF-EXPORT-TABLES", "compact");
        // The same graphic is exported with an empty store, the fixed tables, and with compact
        // tables.
        const Export f = ExportGif(g, &fixed), k = ExportGif(g, &compact);
        ASSERT_TRUE(f.ok);
        ASSERT_TRUE(k.ok);
        // The plug-in's own default is the fixed tables, byte for byte.
        EXPECT_EQ(ExportGif(g).bytes, f.bytes);
        const Tables t = TablesOf(k.bytes);
        EXPECT_EQ(t.global, c.expected.global);
        EXPECT_EQ(t.local, c.expected.local);
        EXPECT_EQ(t.codeSize, c.expected.codeSize);
        // The compact file must play frame for frame like the fixed one and be smaller.
        EXPECT_EQ(Shown(k.bytes), Shown(f.bytes));
        EXPECT_LT(k.bytes.size(), f.bytes.size());
    }
}
