// PCX import: fixtures made by the test's own writer in every layout, read
// whole, from a file and through buffer windows of every small size; the
// header refusals, progress and cancelling, refused allocations and cut
// files. (netpbm's ppmtopcx and pcxtoppm check the command in command_test.)
#include <gtest/gtest.h>

#include <random>

#include "corelib/faults.h"
#include "corelib/filestream.h"
#include "corelib/memorystream.h"
#include "filterhost/codecs.h"
#include "pcxfixture.h"
#include "pcxreader.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

struct Result {
    bool ok = false;
    Graphic graphic;
    uint32_t error = 0;
    uint64_t position = 0;
    std::vector<uint32_t> progress;
};

Result Import(const std::vector<uint8_t>& bytes, uint8_t answer = 0, int answerAt = -1, MemoryStream* given = nullptr) {
    Result r;
    MemoryStream own(bytes);
    MemoryStream& s = given ? *given : own;
    ProgressAnswer a{answer, answerAt, &r.progress};
    r.ok = ImportPcx(s, r.graphic, Respond, &a);
    r.error = s.Error();
    r.position = s.Tell();
    return r;
}

std::array<uint8_t, 48> HeaderPalette(uint32_t seed) {
    std::array<uint8_t, 48> p{};
    std::mt19937 rng(seed);
    for (auto& b : p) b = uint8_t(rng());
    return p;
}

PcxPicture RandomPicture(int planes, int bits, int w, int h, uint32_t seed) {
    PcxPicture p;
    p.planes = planes;
    p.bits = bits;
    p.width = w;
    p.height = h;
    std::mt19937 rng(seed);
    int perPixel = planes == 3 && bits == 8 ? 3 : 1;
    int range = bits == 8 ? 256 : 1 << (planes * bits);
    p.values.resize(std::size_t(w) * std::size_t(h) * std::size_t(perPixel));
    // Stretches of equal values so that runs occur, some crossing lines.
    uint8_t v = 0;
    for (auto& b : p.values) {
        if (rng() % 5 == 0) v = uint8_t(rng() % unsigned(range));
        b = v;
    }
    p.headerPalette = HeaderPalette(seed);
    if (planes == 1 && bits == 8) {
        p.trailingPalette.resize(768);
        for (auto& b : p.trailingPalette) b = uint8_t(rng());
    }
    return p;
}

// What the picture should decode to: colour of every pixel.
std::vector<uint8_t> ExpectedColours(const PcxPicture& p) {
    if (p.planes == 3 && p.bits == 8) return p.values;
    std::vector<uint8_t> out;
    for (uint8_t idx : p.values) {
        if (p.planes == 1 && p.bits == 1) {
            uint8_t c = idx ? 255 : 0;
            out.insert(out.end(), {c, c, c});
        } else if (p.bits == 8) {
            out.insert(out.end(), p.trailingPalette.begin() + 3 * idx, p.trailingPalette.begin() + 3 * idx + 3);
        } else {
            out.insert(out.end(), p.headerPalette.begin() + 3 * idx, p.headerPalette.begin() + 3 * idx + 3);
        }
    }
    return out;
}

// A read-only stream whose buffer window offers only a few bytes at a time:
// the next of `windows` (cycled) after each refill. Reads that go beyond the
// window take the slow path, as they do at a file stream's buffer end.
class WindowedStream final : public Stream {
public:
    WindowedStream(std::vector<uint8_t> bytes, std::vector<std::size_t> windows)
        : data_(std::move(bytes)), windows_(std::move(windows)) {
        SetWindow(0);
    }

protected:
    std::size_t ReadBytesSlow(uint8_t* buf, std::size_t n) override {
        uint64_t pos = Tell();
        std::size_t got = pos < data_.size() ? std::size_t(std::min<uint64_t>(n, data_.size() - pos)) : 0;
        if (got) std::memcpy(buf, data_.data() + pos, got);
        if (got < n) {
            std::memset(buf + got, 0, n - got);
            SetError(ErrorCode::ReadPastEnd);
        }
        SetWindow(pos + got);
        return got;
    }
    void WriteBytesSlow(const uint8_t*, std::size_t) override { SetError(ErrorCode::WriteFailed); }
    void SeekTo(uint64_t pos) override { SetWindow(pos); }

private:
    // The window is a copy followed by poison, as a real buffer holds stale
    // bytes past its end: a decoder that reads beyond the window sees them.
    void SetWindow(uint64_t pos) {
        std::size_t size = windows_[next_++ % windows_.size()];
        uint64_t start = std::min<uint64_t>(pos, data_.size());
        uint64_t end = std::min<uint64_t>(start + size, data_.size());
        buffer_.assign(size + 256, 0xC1);
        std::copy(data_.begin() + std::ptrdiff_t(start), data_.begin() + std::ptrdiff_t(end), buffer_.begin());
        window_ = buffer_.data();
        windowPos_ = start;
        cur_ = window_ + (pos - start);
        readEnd_ = pos > data_.size() ? cur_ : window_ + (end - start);
        writeEnd_ = nullptr;
    }

    std::vector<uint8_t> data_;
    std::vector<uint8_t> buffer_;
    std::vector<std::size_t> windows_;
    std::size_t next_ = 0;
};

}  // namespace

TEST(PcxLayouts, AllSixRawAndEncoded) {
    struct Layout {
        int planes, bits, depth;
    } layouts[] = {{1, 1, 1}, {1, 2, 4}, {1, 8, 8}, {3, 1, 4}, {3, 8, 24}, {4, 1, 4}};
    uint32_t seed = 1;
    for (const Layout& l : layouts)
        for (int encoding : {0, 1})
            for (bool across : {false, true})
                for (int extra : {0, 3})
                    for (int w : {1, 7, 8, 9, 33}) {
                        if (encoding == 0 && across) continue;
                        PcxPicture p = RandomPicture(l.planes, l.bits, w, 5, seed++);
                        p.encoding = encoding;
                        p.runsAcrossLines = across;
                        p.extraLineBytes = extra;
                        Result r = Import(MakePcx(p));
                        std::string what = std::to_string(l.planes) + "x" + std::to_string(l.bits) + " enc " +
                                           std::to_string(encoding) + (across ? " across" : "") + " extra " +
                                           std::to_string(extra) + " w " + std::to_string(w);
                        ASSERT_TRUE(r.ok) << what;
                        EXPECT_EQ(r.error, 0u) << what;
                        Bitmap b = r.graphic.Bitmap();
                        EXPECT_EQ(b.BitCount(), l.depth) << what;
                        EXPECT_EQ(b.PixelSize(), (Size{w, 5})) << what;
                        EXPECT_EQ(Colours(b), ExpectedColours(p)) << what;
                        if (l.depth <= 8) {
                            std::vector<PaletteColor> pal = Palette(b);
                            ASSERT_EQ(pal.size(), std::size_t(1) << l.depth) << what;
                            if (l.depth == 4) {
                                for (std::size_t i = 0; i < 16; ++i) {
                                    PaletteColor want(p.headerPalette[3 * i], p.headerPalette[3 * i + 1],
                                                      p.headerPalette[3 * i + 2]);
                                    EXPECT_EQ(pal[i], want) << what;
                                }
                            }
                            EXPECT_EQ(Indices(b), p.values) << what;
                        }
                    }
}

// Large pictures read from a file: codes straddle the stream's buffer
// refills, and runs of every length from 0 to 63 meet line ends anywhere.
TEST(PcxLayouts, LargePicturesFromAFile) {
    struct Case {
        int planes, bits, width, height;
    } cases[] = {{1, 8, 1001, 301}, {3, 8, 703, 157}, {4, 1, 2001, 97}, {1, 1, 3001, 211}};
    uint32_t seed = 77;
    for (const Case& c : cases)
        for (bool across : {false, true}) {
            PcxPicture p = RandomPicture(c.planes, c.bits, c.width, c.height, seed);
            std::mt19937 rng(seed++);
            for (std::size_t at = 0; at + 200 < p.values.size(); at += rng() % 4000) {
                std::size_t n = rng() % 200;
                std::fill_n(p.values.begin() + std::ptrdiff_t(at), n, p.values[at]);
            }
            p.runsAcrossLines = across;
            std::string path = TempDir() + "/large.pcx";
            WriteFile(path, MakePcx(p));
            FileStream in(path, FileStream::Mode::Read);
            Graphic g;
            std::string what = std::to_string(c.planes) + "x" + std::to_string(c.bits) + (across ? " across" : "");
            ASSERT_TRUE(ImportPcx(in, g, nullptr, nullptr)) << what;
            EXPECT_EQ(in.Error(), 0u) << what;
            EXPECT_EQ(Colours(g.Bitmap()), ExpectedColours(p)) << what;
        }
}

TEST(PcxRuns, WorkedExamples) {
    auto oneLine = [](int w, int h, std::vector<uint8_t> body) {
        PcxHeader hd;
        hd.bits = 8;
        hd.planes = 1;
        hd.xmax = uint16_t(w - 1);
        hd.ymax = uint16_t(h - 1);
        hd.bytesPerLine = uint16_t(w);
        std::vector<uint8_t> f = PcxHeaderBytes(hd);
        f.insert(f.end(), body.begin(), body.end());
        f.push_back(0x0C);
        for (int i = 0; i < 256; ++i) f.insert(f.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
        return f;
    };
    struct Case {
        int w, h;
        std::vector<uint8_t> body;
        std::vector<uint8_t> indices;
    } cases[] = {
        // A run continues into the next row; the codes after it are read only then.
        {4, 2, {0xC6, 0xAA, 0x01, 0x02}, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x01, 0x02}},
        // A count of 0 consumes its data byte and writes nothing.
        {4, 1, {0xC0, 0x55, 0x01, 0x02, 0x03, 0x04}, {1, 2, 3, 4}},
        // A run that exactly fills the line leaves nothing pending.
        {4, 2, {0xC4, 0x07, 0x01, 0x02, 0x03, 0x04}, {7, 7, 7, 7, 1, 2, 3, 4}},
        // A run of 63 fills several whole lines before another code is read.
        {20,
         4,
         {0x01, 0xFF, 0x09, 0xC3, 0x05, 0xCD, 0x06},
         [] {
             std::vector<uint8_t> v(1, 1);
             v.insert(v.end(), 63, 9);
             v.insert(v.end(), 3, 5);
             v.insert(v.end(), 13, 6);
             return v;
         }()},
        // Values of 0xC0 and above can only be coded as runs of one.
        {2, 1, {0xC1, 0xC0, 0xC1, 0xFF}, {0xC0, 0xFF}},
    };
    for (const Case& c : cases) {
        Result r = Import(oneLine(c.w, c.h, c.body));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(Indices(r.graphic.Bitmap()), c.indices);
    }
}

TEST(PcxRuns, PlanesAndPixelBits) {
    struct Case {
        int planes, bits;
        std::vector<uint8_t> lineBytes;  // one byte per plane
        uint8_t pixel0;
    } cases[] = {
        {1, 1, {0x80}, 1}, {3, 1, {0x80, 0x00, 0x80}, 5}, {4, 1, {0x80, 0x00, 0x80, 0x80}, 13}, {1, 2, {0x1B}, 0}};
    for (const Case& c : cases) {
        PcxHeader h = RawPcxHeader(c.bits, c.planes, 4, 1, 1);
        std::vector<uint8_t> f = PcxHeaderBytes(h);
        f.insert(f.end(), c.lineBytes.begin(), c.lineBytes.end());
        Result r = Import(f);
        ASSERT_TRUE(r.ok);
        std::vector<uint8_t> idx = Indices(r.graphic.Bitmap());
        EXPECT_EQ(idx[0], c.pixel0);
        if (c.bits == 2) {
            EXPECT_EQ(idx, (std::vector<uint8_t>{0, 1, 2, 3}));
        }
        if (c.planes == 1 && c.bits == 1) {
            EXPECT_EQ(idx, (std::vector<uint8_t>{1, 0, 0, 0}));
        }
    }
    // 3 x 8: red, green and blue from planes 0, 1, 2.
    PcxHeader h = RawPcxHeader(8, 3, 1, 1, 1);
    std::vector<uint8_t> f = PcxHeaderBytes(h);
    f.insert(f.end(), {0x10, 0x20, 0x30});
    Result r = Import(f);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Colours(r.graphic.Bitmap()), (std::vector<uint8_t>{0x10, 0x20, 0x30}));
}

TEST(PcxPalette, TrailingPaletteFollowsTheBodyAndMonochromeIsBlackAndWhite) {
    PcxPicture p = RandomPicture(1, 8, 6, 3, 77);
    // A last run reaching past the last row: the marker byte is the one right
    // after that run's data byte, whatever its value.
    std::vector<uint8_t> f = PcxHeaderBytes([&] {
        PcxHeader h;
        h.xmax = 5;
        h.ymax = 2;
        h.bytesPerLine = 6;
        return h;
    }());
    f.insert(f.end(), {0xC9, 0x04, 0xCC, 0x05});  // 18 bytes of body and 3 more that are dropped
    f.push_back(0x99);                            // marker, any value
    f.insert(f.end(), p.trailingPalette.begin(), p.trailingPalette.end());
    Result r = Import(f);
    ASSERT_TRUE(r.ok);
    std::vector<PaletteColor> pal = Palette(r.graphic.Bitmap());
    ASSERT_EQ(pal.size(), 256u);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(pal[std::size_t(i)],
                  PaletteColor(p.trailingPalette[std::size_t(3 * i)], p.trailingPalette[std::size_t(3 * i + 1)],
                               p.trailingPalette[std::size_t(3 * i + 2)]));

    PcxPicture mono = RandomPicture(1, 1, 9, 2, 5);
    mono.headerPalette.fill(0x42);
    Result m = Import(MakePcx(mono));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(Palette(m.graphic.Bitmap()), (std::vector<PaletteColor>{{0, 0, 0}, {255, 255, 255}}));
}

TEST(PcxHeader, Refusals) {
    auto base = [] { return RawPcxHeader(1, 1, 16, 2, 2); };
    struct Case {
        const char* what;
        void (*edit)(PcxHeader&);
        bool ok;
        uint64_t bytesRead;  // for refusals
    } cases[] = {
        {"manufacturer 11", [](PcxHeader& h) { h.manufacturer = 11; }, false, 3},
        {"version 0", [](PcxHeader& h) { h.version = 0; }, true, 0},
        {"version 1", [](PcxHeader& h) { h.version = 1; }, false, 3},
        {"version 2", [](PcxHeader& h) { h.version = 2; }, true, 0},
        {"version 3", [](PcxHeader& h) { h.version = 3; }, true, 0},
        {"version 4", [](PcxHeader& h) { h.version = 4; }, false, 3},
        {"version 6", [](PcxHeader& h) { h.version = 6; }, false, 3},
        {"encoding 2", [](PcxHeader& h) { h.encoding = 2; }, false, 3},
        {"five planes", [](PcxHeader& h) { h.planes = 5; }, false, 128},
        {"planes 0", [](PcxHeader& h) { h.planes = 0; }, false, 128},
        {"bits 3", [](PcxHeader& h) { h.bits = 3; }, false, 128},
        {"bits 16", [](PcxHeader& h) { h.bits = 16; }, false, 128},
        {"bytes per line one short", [](PcxHeader& h) { h.bytesPerLine = 1; }, false, 128},
        {"bytes per line 0", [](PcxHeader& h) { h.bytesPerLine = 0; }, false, 128},
        {"xmax < xmin", [](PcxHeader& h) { h.xmin = 20; }, false, 128},
        {"ymax < ymin", [](PcxHeader& h) { h.ymin = 2; }, false, 128},
        {"resolution and palette info ignored",
         [](PcxHeader& h) {
             h.hres = 1;
             h.vres = 9999;
             h.paletteInfo = 77;
         },
         true, 0},
    };
    for (const Case& c : cases) {
        PcxHeader h = base();
        c.edit(h);
        std::vector<uint8_t> f = PcxHeaderBytes(h);
        f.insert(f.end(), 64, 0x0F);
        Result r = Import(f);
        EXPECT_EQ(r.ok, c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(r.error, ErrorCode::FormatError) << c.what;
            EXPECT_EQ(r.position, c.bytesRead) << c.what;
            EXPECT_TRUE(r.graphic.IsEmpty()) << c.what;
        }
    }
}

TEST(PcxHeader, ExistingStreamErrorIsKept) {
    PcxPicture p = RandomPicture(1, 8, 4, 4, 1);
    std::vector<uint8_t> f = MakePcx(p);
    MemoryStream s(f);
    s.SetError(ErrorCode::WriteFailed);
    Graphic g;
    g.Assign(Bitmap({1, 1}, 24));
    EXPECT_FALSE(ImportPcx(s, g, nullptr, nullptr));
    EXPECT_EQ(s.Error(), ErrorCode::WriteFailed);
    EXPECT_EQ(s.Tell(), 0u);
    EXPECT_EQ(g.Bitmap().PixelSize(), (Size{1, 1})) << "graphic untouched";
}

TEST(PcxProgress, SequencesCancelAndUnknownLayouts) {
    struct Case {
        int rows;
        std::vector<uint32_t> reports;
    } cases[] = {
        {1, {10}},
        {4, {10, 25, 40, 55}},
        {10, {10, 16, 22, 28, 34, 40, 46, 52, 58, 64}},
        {100, {10, 14, 18, 22, 26, 30, 34, 38, 42, 46, 50, 54, 58, 62, 66}},
    };
    for (const Case& c : cases) {
        Result r = Import(MakePcx(RandomPicture(1, 8, 3, c.rows, 9)));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.progress, c.reports) << c.rows << " rows";
    }
    // Stop at the first report: no image data is read.
    Result stop = Import(MakePcx(RandomPicture(1, 8, 3, 10, 9)), 1, 0);
    EXPECT_FALSE(stop.ok);
    EXPECT_EQ(stop.position, 128u);
    EXPECT_EQ(stop.error, ErrorCode::FormatError);
    EXPECT_TRUE(stop.graphic.IsEmpty());
    // The answer 2 does not stop.
    EXPECT_TRUE(Import(MakePcx(RandomPicture(1, 8, 3, 10, 9)), 2, 0).ok);
    // 1 plane of 4 bits passes the header, is read to the end and fails.
    PcxHeader h = RawPcxHeader(4, 1, 4, 10, 2);
    std::vector<uint8_t> f = PcxHeaderBytes(h);
    f.insert(f.end(), 20, 0x11);
    Result bad = Import(f);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.position, f.size());
    EXPECT_EQ(bad.progress.size(), 10u);
    EXPECT_EQ(bad.error, ErrorCode::FormatError);
}

TEST(PcxFaults, EveryRefusedAllocation) {
    for (auto [planes, bits] : {std::pair{1, 8}, std::pair{4, 1}, std::pair{3, 8}}) {
        std::vector<uint8_t> f = MakePcx(RandomPicture(planes, bits, 13, 6, 4));
        int64_t before = Faults::Outstanding();
        Faults::Reset();
        ASSERT_TRUE(Import(f).ok);
        uint64_t total = Faults::AllocationCount();
        for (uint64_t n = 1; n <= total; ++n) {
            Faults::Reset();
            Faults::FailAllocation(n);
            Result r = Import(f);
            Faults::Reset();
            EXPECT_FALSE(r.ok) << planes << "x" << bits << " allocation " << n;
            EXPECT_TRUE(r.graphic.IsEmpty());
            EXPECT_EQ(Faults::Outstanding(), before);
        }
    }
}

TEST(PcxFaults, CutAtEveryLength) {
    for (auto [planes, bits] : {std::pair{1, 8}, std::pair{3, 1}, std::pair{3, 8}}) {
        const PcxPicture p = RandomPicture(planes, bits, 11, 4, 8);
        std::vector<uint8_t> f = MakePcx(p);
        // The palette of an 8-bit picture is at the file's end: there the
        // indices are compared, elsewhere the colours.
        const bool indexed = bits == 8 && planes == 1;
        auto pixels = [&](const Result& r) {
            return indexed ? Indices(r.graphic.Bitmap()) : Colours(r.graphic.Bitmap());
        };
        const std::vector<uint8_t> whole = pixels(Import(f));
        // Where each row's codes end: the header, then each plane line coded
        // on its own (runs kept inside lines).
        const std::vector<uint8_t> body = PcxBody(p);
        const std::size_t line = std::size_t(PcxBytesPerLine(p)), rowBytes = indexed ? 11 : 11 * 3;
        std::vector<std::size_t> rowEnds;
        std::size_t at = 128;
        for (int y = 0; y < 4; ++y) {
            for (int k = 0; k < planes; ++k)
                at += PcxRle(
                          std::span(body).subspan((std::size_t(y) * std::size_t(planes) + std::size_t(k)) * line, line))
                          .size();
            rowEnds.push_back(at);
        }
        for (std::size_t n = 0; n < f.size(); ++n) {
            std::vector<uint8_t> cut(f.begin(), f.begin() + std::ptrdiff_t(n));
            Result a = Import(cut), b = Import(cut);
            // Defined: the same bytes always give the same picture.
            EXPECT_EQ(a.ok, b.ok);
            if (a.ok) {
                EXPECT_EQ(a.error, ErrorCode::ReadPastEnd) << "a short file keeps its read error";
                const std::vector<uint8_t> got = pixels(a);
                EXPECT_EQ(got, pixels(b)) << n;
                // Every row whose codes the cut file holds whole is the
                // source's row.
                for (std::size_t y = 0; y < rowEnds.size() && rowEnds[y] <= n; ++y)
                    EXPECT_TRUE(std::equal(got.begin() + std::ptrdiff_t(y * rowBytes),
                                           got.begin() + std::ptrdiff_t((y + 1) * rowBytes),
                                           whole.begin() + std::ptrdiff_t(y * rowBytes)))
                        << planes << " x " << bits << " cut at " << n << ": row " << y;
            } else {
                EXPECT_TRUE(Stream::IsFailure(a.error));
            }
        }
    }
}

// The run-length decoder has three paths: 64-byte blocks when enough input is
// buffered, code by code over the buffered bytes, and byte calls when the
// buffer is empty. Windows of 1, 2, 3, ... bytes (and mixed sizes) hand over
// between them at every position; the result must equal whole-buffer decoding.
TEST(PcxRuns, EveryBufferWindowDecodesAlike) {
    struct Layout {
        int planes, bits, width;
    } layouts[] = {{1, 1, 1200}, {1, 2, 600}, {1, 8, 150}, {3, 1, 1200}, {3, 8, 150}, {4, 1, 1200}};
    uint32_t seed = 40;
    for (const Layout& l : layouts)
        for (bool across : {false, true}) {
            PcxPicture p = RandomPicture(l.planes, l.bits, l.width, 4, seed++);
            p.runsAcrossLines = across;
            std::vector<uint8_t> file = MakePcx(p);
            Result whole = Import(file);
            ASSERT_TRUE(whole.ok);
            const std::vector<uint8_t> colours = Colours(whole.graphic.Bitmap());
            std::vector<std::vector<std::size_t>> patterns;
            for (std::size_t k = 1; k <= 200; ++k) patterns.push_back({k});
            patterns.push_back({1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233});
            patterns.push_back({130, 1, 129, 2, 131, 64, 63, 65});
            for (const auto& windows : patterns) {
                WindowedStream s(file, windows);
                Graphic g;
                bool ok = ImportPcx(s, g, nullptr, nullptr);
                std::string what = std::to_string(l.planes) + "x" + std::to_string(l.bits) + (across ? " across" : "") +
                                   " window " + std::to_string(windows[0]) + (windows.size() > 1 ? " (mixed)" : "");
                ASSERT_TRUE(ok) << what;
                EXPECT_EQ(s.Error(), 0u) << what;
                ASSERT_EQ(Colours(g.Bitmap()), colours) << what;
            }
        }
}
