// The GIF decoder against what a browser shows, on tiny files written byte
// by byte here (the expected pixels by hand), and against giflib on every
// file both accept.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "filterhost/codecs.h"
#include "filterhost/error.h"
#include "filterhost/headers.h"
#include "gifbuilder.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

// LZW data of literal codes only, as the format's decoder counts the table:
// one clear code first, none after, so that a long image runs on past the
// full table (a deferred clear).
std::vector<uint8_t> Literals(const std::vector<uint8_t>& indices, int minCodeSize, bool endCode = true) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](int code, int width) {
        acc |= uint32_t(code) << bits;
        bits += width;
        while (bits >= 8) {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    };
    const int clear = 1 << minCodeSize;
    // The width grows as giflib grows it: once the codes read since the
    // clear, counted from the end code on, pass the width's range.
    int width = minCodeSize + 1, running = clear + 2;
    put(clear, width);
    for (uint8_t i : indices) {
        put(i, width);
        if (running < 4097 && ++running > (1 << width) && width < 12) ++width;
    }
    if (endCode) put(clear + 1, width);
    if (bits) out.push_back(uint8_t(acc));
    return out;
}

struct Img {
    int left = 0, top = 0, width = 1, height = 1;
    std::vector<uint8_t> lzw;
    int minCodeSize = 2;
    bool control = false;
    int delay = 0, disposal = 0, transparent = -1;
};

// R G B W: the four entries of every test's global table.
std::vector<uint8_t> Gif(int w, int h, const std::vector<Img>& images, const std::string& tail = ";") {
    std::vector<uint8_t> b = {'G',  'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                              0x81, 0,   0};
    for (int c : {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}) b.push_back(uint8_t(c));
    for (const Img& i : images) {
        if (i.control)
            b.insert(b.end(), {0x21, 0xF9, 4, uint8_t(i.disposal << 2 | (i.transparent >= 0)), uint8_t(i.delay),
                               uint8_t(i.delay >> 8), uint8_t(std::max(i.transparent, 0)), 0});
        b.insert(b.end(),
                 {0x2C, uint8_t(i.left), uint8_t(i.left >> 8), uint8_t(i.top), uint8_t(i.top >> 8), uint8_t(i.width),
                  uint8_t(i.width >> 8), uint8_t(i.height), uint8_t(i.height >> 8), 0, uint8_t(i.minCodeSize)});
        for (std::size_t at = 0; at < i.lzw.size(); at += 255) {
            const std::size_t n = std::min<std::size_t>(255, i.lzw.size() - at);
            b.push_back(uint8_t(n));
            b.insert(b.end(), i.lzw.begin() + std::ptrdiff_t(at), i.lzw.begin() + std::ptrdiff_t(at + n));
        }
        b.push_back(0);
    }
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The still as letters, row by row: R G B W for the table's colours, '.'
// where nothing is shown.
std::string Shown(const Graphic& g, Size& size) {
    const MaskedBitmap m = g.MaskedBitmap();
    size = m.PixelSize();
    const std::vector<uint8_t> rgb = Colours(m.Image());
    const std::vector<uint8_t> hidden = m.IsTransparent() ? Indices(m.Mask()) : std::vector<uint8_t>(rgb.size() / 3);
    std::string out;
    for (std::size_t i = 0; i < hidden.size(); ++i) {
        const uint8_t* c = &rgb[3 * i];
        out += hidden[i]                    ? '.'
               : c[0] == 255 && c[1] == 255 ? 'W'
               : c[0] == 255                ? 'R'
               : c[1] == 255                ? 'G'
               : c[2] == 255                ? 'B'
                                            : '?';
    }
    return out;
}

}  // namespace

TEST(GifDecoder, StillsAsABrowserShowsThem) {
    const std::vector<uint8_t> rgbw = {0, 1, 2, 3};
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        const char* shown;  // the 2 x 2 screen, row by row
        const char* warning;
    } cases[] = {
        {"an image inside the screen", Gif(2, 2, {{1, 1, 1, 1, Literals({0}, 2)}}), "...R", ""},
        {"an image over the screen's edge", Gif(2, 2, {{1, 0, 2, 2, Literals(rgbw, 2)}}), ".R.B", "cut to it"},
        {"an image outside the screen", Gif(2, 2, {{5, 5, 1, 1, Literals({0}, 2)}}), "....", "cut to it"},
        {"data that ends before the last pixel", Gif(2, 2, {{0, 0, 2, 2, Literals({0, 1}, 2)}}), "RG..",
         "before its last pixel"},
        {"data without an end code", Gif(2, 2, {{0, 0, 2, 2, Literals(rgbw, 2, false)}}), "RGBW", ""},
        {"pixels past the image's end", Gif(2, 2, {{0, 0, 2, 2, Literals({3, 2, 1, 0, 0, 0}, 2)}}), "WBGR", ""},
        {"no image at all", Gif(2, 2, {}), "....", ""},
        {"an image 0 wide", Gif(2, 2, {{0, 0, 0, 1, Literals({}, 2)}}), "....", ""},
        {"an image 0 high and wide", Gif(2, 2, {{0, 0, 0, 0, Literals({}, 2)}}), "....", ""},
        {"an index past the table", Gif(2, 2, {{0, 0, 2, 1, Literals({0, 5}, 3), 3}}), "R...", "past the colour table"},
        {"no trailer", Gif(2, 2, {{0, 0, 2, 2, Literals(rgbw, 2)}}, ""), "RGBW", ""},
        {"bytes after the trailer", Gif(2, 2, {{0, 0, 2, 2, Literals(rgbw, 2)}}, ";junk"), "RGBW", ""},
        {"bytes that are no block", Gif(2, 2, {{0, 0, 2, 2, Literals(rgbw, 2)}}, "\x01\x02"), "RGBW", ""},
        {"LZW minimum code size 11", Gif(2, 2, {{0, 0, 2, 2, Literals(rgbw, 11), 11}}), "RGBW", ""},
        {"tiles without a control extension",
         Gif(2, 2, {{0, 0, 2, 1, Literals({0, 1}, 2)}, {0, 1, 2, 1, Literals({2, 3}, 2)}}), "RGBW", ""},
        {"tiles with a delay of 0",
         Gif(2, 2, {{0, 0, 1, 2, Literals({0, 2}, 2), 2, true, 0}, {1, 0, 1, 2, Literals({1, 3}, 2), 2, true, 0}}),
         "RGBW", ""},
        {"a delay of 0 then one that shows",
         Gif(2, 2, {{0, 0, 2, 2, Literals(rgbw, 2), 2, true, 0}, {0, 0, 1, 1, Literals({3}, 2), 2, true, 50}}), "WGBW",
         ""},
        {"a first image that shows for a time",
         Gif(2, 2, {{0, 0, 2, 2, Literals(rgbw, 2), 2, true, 50}, {0, 0, 1, 1, Literals({3}, 2), 2, true, 0}}), "RGBW",
         "only the first frame"},
        {"a transparent index", Gif(2, 2, {{0, 0, 2, 2, Literals(rgbw, 2), 2, true, 0, 0, 1}}), "R.BW", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Through the command, as a user meets it: warnings included.
        const std::string in = TempDir() + "/in.gif", out = TempDir() + "/out.png";
        WriteFile(in, c.file);
        CommandResult r = RunFilterhost({"convert", in, out, "--options", "/dev/null"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (*c.warning) EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        else EXPECT_EQ(r.err, "");
        fh::ReadContext context;
        context.firstFrameOnly = true;
        Size size;
        EXPECT_EQ(Shown(fh::ReadGif(c.file, context), size), c.shown);
        EXPECT_EQ(size.width, 2);
        EXPECT_EQ(size.height, 2);
    }
}

// A full table that goes on without a clear code (a deferred clear), with
// 12-bit codes from the start and from the table's growth, and the small
// code sizes whose first width is full from the start.
TEST(GifDecoder, FullTablesGoOnWithoutAClearCode) {
    for (int minCodeSize : {1, 2, 8, 11}) {
        SCOPED_TRACE(minCodeSize);
        std::vector<uint8_t> indices(96 * 96);
        const std::size_t colours = minCodeSize == 1 ? 2 : 4;
        for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t((i * 7 + i / 96) % colours);
        const std::vector<uint8_t> file = Gif(96, 96, {{0, 0, 96, 96, Literals(indices, minCodeSize), minCodeSize}});
        Graphic g = fh::ReadGif(file);
        EXPECT_EQ(Indices(g.MaskedBitmap().Image()), indices);
    }
}

// Damage is refused naming the frame and the byte; the frames before it
// come with the error, for --partial.
TEST(GifDecoder, DamageNamesTheFrameAndTheByte) {
    // Codes of 3 bits: clear (4), then 7, past the 6 entries the table holds.
    const std::vector<uint8_t> bad = {0x3C, 0x00};
    const std::vector<uint8_t> rgbw = {0, 1, 2, 3};
    const std::vector<uint8_t> file = Gif(2, 2,
                                          {{0, 0, 2, 2, Literals(rgbw, 2), 2, true, 10},
                                           {0, 0, 2, 2, Literals(rgbw, 2), 2, true, 10},
                                           {0, 0, 2, 2, bad, 2, true, 10}});
    fh::ReadContext context;
    try {
        fh::ReadGif(file, context);
        ADD_FAILURE() << "read";
    } catch (const fh::Error& e) {
        EXPECT_EQ(e.fault(), fh::Fault::EndedEarly);
        const std::string what = e.what();
        EXPECT_NE(what.find("frame 2"), std::string::npos) << what;
        EXPECT_NE(what.find("LZW code 7"), std::string::npos) << what;
        // The third image's data starts after two images of 8 + 10 + 1 + 5 + 1
        // bytes, the header and table (25), and its own 19 bytes before it.
        EXPECT_NE(what.find("at byte " + std::to_string(25 + 2 * 24 + 19 + 1)), std::string::npos) << what;
        ASSERT_NE(e.partial(), nullptr);
        EXPECT_EQ(e.partial()->Animation().FrameCount(), 2);
    }
    // A still needs only its first image: a cut in a later one is said,
    // and the still read.
    {
        std::vector<uint8_t> two =
            Gif(2, 2, {{0, 0, 2, 2, Literals(rgbw, 2), 2, true, 10}, {0, 0, 2, 2, Literals(rgbw, 2), 2, true, 10}}, "");
        two.resize(two.size() - 3);
        fh::ReadContext still;
        still.firstFrameOnly = true;
        Size size;
        EXPECT_EQ(Shown(fh::ReadGif(two, still), size), "RGBW");
        ASSERT_EQ(still.losses.size(), 1u);
        EXPECT_NE(still.losses[0].find("the data ends inside frame 1; the still is whole"), std::string::npos);
    }
    // A file cut inside an image's data ended early; one cut after whole
    // images did not.
    std::vector<uint8_t> cut = Gif(2, 2, {{0, 0, 2, 2, Literals(rgbw, 2)}}, "");
    EXPECT_NO_THROW(fh::ReadGif(cut));
    cut.resize(cut.size() - 3);
    try {
        fh::ReadGif(cut);
        ADD_FAILURE() << "read";
    } catch (const fh::Error& e) {
        EXPECT_EQ(e.fault(), fh::Fault::EndedEarly) << e.what();
    }
}

namespace {

// Same pixels as giflib, image by image, whenever giflib reads the file
// whole; a file giflib refuses is only read without a crash.
void SameAsGiflib(const std::vector<uint8_t>& file, const std::string& name) {
    SCOPED_TRACE(name);
    const DecodedGif theirs = DecodeGif(file);
    fh::ReadContext context;
    Graphic g;
    try {
        g = fh::ReadGif(file, context);
    } catch (const fh::Error& e) {
        EXPECT_FALSE(theirs.ok) << "giflib reads what we refuse: " << e.what();
        return;
    }
    if (!theirs.ok) return;
    const Size screen = context.screen;
    const std::vector<std::vector<uint8_t>> expected = GifImagesOnScreen(theirs, screen);
    std::vector<std::vector<uint8_t>> ours;
    if (g.IsAnimated())
        for (uint16_t i = 0; i < g.Animation().FrameCount(); ++i)
            ours.push_back(FrameOnScreen(g.Animation().Frame(i), screen));
    else ours.push_back(FrameOnScreen(AnimationFrame{g.MaskedBitmap(), {0, 0}, 0, 0}, screen));
    ASSERT_EQ(ours.size(), std::max<std::size_t>(expected.size(), 1));
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(ours[i] == expected[i]) << "image " << i;
}

}  // namespace

TEST(GifDecoder, SamePixelsAsGiflibOnGeneratedFiles) {
    std::mt19937 rng(21);
    for (int n = 0; n < 60; ++n) {
        GifSpec s;
        s.width = 1 + int(rng() % 70), s.height = 1 + int(rng() % 50);
        s.global = DistinctColours(2 << (rng() % 8), uint32_t(n));
        const int frames = 1 + int(rng() % 3);
        for (int k = 0; k < frames; ++k) {
            GifFrameSpec f;
            f.left = int(rng() % 20), f.top = int(rng() % 20);
            f.width = 1 + int(rng() % 80), f.height = 1 + int(rng() % 60);
            if (rng() % 3 == 0) f.local = DistinctColours(2 << (rng() % 8), uint32_t(1000 + n));
            const std::size_t colours = f.local.empty() ? s.global.size() : f.local.size();
            f.indices.resize(std::size_t(f.width) * std::size_t(f.height));
            // Runs and noise, so that strings grow long and the table fills.
            for (std::size_t i = 0; i < f.indices.size(); ++i)
                f.indices[i] = uint8_t(rng() % 4 ? (i / 7) % colours : rng() % colours);
            f.transparent = rng() % 2 ? int(rng() % colours) : -1;
            f.interlace = rng() % 2;
            f.disposal = int(rng() % 4);
            s.frames.push_back(std::move(f));
        }
        SameAsGiflib(MakeGif(s), "generated " + std::to_string(n));
    }
}

TEST(GifDecoder, SamePixelsAsGiflibOnPublicFiles) {
    const std::string dir = std::string(FILTERHOST_SOURCE_DIR) + "/../shared/corpus/gif";
    DIR* d = ::opendir(dir.c_str());
    if (!d) GTEST_SKIP() << "the public test files (shared/corpus beside the project) are not here";
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (std::string n = e->d_name; n.size() > 4 && n.substr(n.size() - 4) == ".gif") names.push_back(n);
    ::closedir(d);
    ASSERT_FALSE(names.empty());
    for (const std::string& n : names) SameAsGiflib(ReadFile(dir + "/" + n), n);
}

// --frame 0 is the still a browser first shows; %d keeps one picture an
// image, each as shown once it is drawn.
TEST(GifDecoder, FrameZeroComposesTheImagesWithoutDelay) {
    const std::string dir = TempDir();
    WriteFile(dir + "/tiles.gif", Gif(2, 2, {{0, 0, 2, 1, Literals({0, 1}, 2)}, {0, 1, 2, 1, Literals({2, 3}, 2)}}));
    CommandResult r =
        RunFilterhost({"convert", dir + "/tiles.gif", dir + "/zero.ppm", "--frame", "0", "--options", "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<uint8_t> rgbw = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    std::vector<uint8_t> ppm = ReadFile(dir + "/zero.ppm");
    ASSERT_GE(ppm.size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(ppm.end() - 12, ppm.end()), rgbw);
    r = RunFilterhost({"convert", dir + "/tiles.gif", dir + "/f%d.pam", "--options", "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(FileExists(dir + "/f0.pam"));
    EXPECT_TRUE(FileExists(dir + "/f1.pam"));
    EXPECT_FALSE(FileExists(dir + "/f2.pam"));
}

// info and the reader take a file the same way: cut anywhere, info refuses
// it exactly where reading it fails.
TEST(GifDecoder, InfoStopsWhereTheReaderStops) {
    GifSpec s;
    s.width = 9, s.height = 7;
    s.global = DistinctColours(8, 3);
    s.loop = 2;
    std::mt19937 rng(5);
    for (int k = 0; k < 3; ++k) {
        GifFrameSpec f;
        f.left = k, f.top = k, f.width = 9 - k, f.height = 7 - k;
        f.indices.resize(std::size_t(f.width) * std::size_t(f.height));
        for (uint8_t& i : f.indices) i = uint8_t(rng() % 8);
        f.transparent = k == 1 ? 2 : -1;
        f.interlace = k == 2;
        s.frames.push_back(f);
    }
    const std::vector<uint8_t> whole = MakeGif(s);
    for (std::size_t n = 13; n <= whole.size(); ++n) {
        SCOPED_TRACE(n);
        const std::span<const uint8_t> cut(whole.data(), n);
        const FilterHeaderFile file = fh::SpanFile(cut);
        const char* why = nullptr;
        const uint32_t info = fh::HostInfo<fh::GifHeaders>(
            &file, [](void*, const char*, const char*) {}, nullptr, &why);
        bool read = true;
        try {
            fh::ReadGif(cut);
        } catch (const fh::Error&) {
            read = false;
        }
        EXPECT_EQ(info == FILTER_OK, read) << (why ? why : "");
    }
}
