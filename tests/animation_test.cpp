// Animations made in code and re-encoded GIF to GIF, optimised and with
// every frame whole: every frame must play back exactly as the source's,
// by this test's own GIF rules and by ImageMagick's -coalesce.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "gifbuilder.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

std::string Dir() {
    static const std::string dir = TempDir();
    return dir;
}

CommandResult Fh(std::vector<std::string> args) {
    args.insert(args.end(), {"--options", "/nonexistent-options/options.conf", "--quiet"});
    return RunFilterhost(args);
}

std::vector<uint8_t> Fill(int w, int h, std::mt19937& rng, int colours, int runs) {
    // Runs of one index, so that frames have areas alike and areas that change.
    std::vector<uint8_t> px(std::size_t(w) * std::size_t(h));
    uint8_t c = 0;
    for (std::size_t i = 0; i < px.size(); ++i) {
        if (rng() % std::uint32_t(runs) == 0) c = uint8_t(rng() % std::uint32_t(colours));
        px[i] = c;
    }
    return px;
}

GifFrameSpec Whole(const GifSpec& s, std::vector<uint8_t> indices, int transparent, int disposal) {
    GifFrameSpec f;
    f.width = s.width, f.height = s.height;
    f.indices = std::move(indices);
    f.transparent = transparent;
    f.disposal = disposal;
    return f;
}

GifFrameSpec At(int left, int top, int w, int h, std::vector<uint8_t> indices, int transparent, int disposal) {
    GifFrameSpec f;
    f.left = left, f.top = top, f.width = w, f.height = h;
    f.indices = std::move(indices);
    f.transparent = transparent;
    f.disposal = disposal;
    return f;
}

struct Case {
    std::string what;
    GifSpec gif;
    bool firstCoversScreen = true;  // ImageMagick fills what the first frame leaves with the background colour
};

// Where ImageMagick's playback is not the format's: it shows the file's
// background colour where no frame has drawn yet (outside a small first
// frame, or once a first frame with disposal "previous" is restored), while
// browsers and gifsicle show nothing there. The writer's global table (and
// so that colour) is fixed, so only this test's rules judge such files.
bool ImageMagickJudges(const Case& c) { return c.firstCoversScreen && c.gif.frames.at(0).disposal != 3; }

std::vector<Case> NamedCases() {
    std::vector<Case> cases;
    std::mt19937 rng(7);
    {
        // Two pictures in turn, each cleared after it is shown; one on the
        // global table, one on a local one, with different transparent indices.
        Case c{"two pictures alternating, background disposal, global and local tables", {}};
        c.gif.width = 24, c.gif.height = 18;
        c.gif.global = DistinctColours(16, 1);
        std::vector<uint8_t> a = Fill(24, 18, rng, 16, 5), b = Fill(24, 18, rng, 16, 3);
        for (int i = 0; i < 6; ++i) {
            GifFrameSpec f = Whole(c.gif, i % 2 ? b : a, i % 2 ? 5 : 3, 2);
            if (i % 2) f.local = DistinctColours(16, 2);
            c.gif.frames.push_back(f);
        }
        cases.push_back(c);
    }
    {
        Case c{"two whole frames with transparent index 0, then 2", {}};
        c.gif.width = 20, c.gif.height = 20;
        c.gif.global = DistinctColours(4, 3);
        c.gif.frames = {Whole(c.gif, Fill(20, 20, rng, 4, 4), 0, 0), Whole(c.gif, Fill(20, 20, rng, 4, 4), 2, 0)};
        cases.push_back(c);
    }
    {
        Case c{"previous disposal on the first frame", {}};
        c.gif.width = 12, c.gif.height = 10;
        c.gif.global = DistinctColours(8, 4);
        c.gif.frames = {Whole(c.gif, Fill(12, 10, rng, 8, 3), 1, 3), At(2, 2, 5, 4, Fill(5, 4, rng, 8, 2), -1, 0),
                        At(6, 5, 6, 5, Fill(6, 5, rng, 8, 2), 2, 3), Whole(c.gif, Fill(12, 10, rng, 8, 9), 0, 0)};
        cases.push_back(c);
    }
    {
        Case c{"3 x 1: a whole frame cleared, then one pixel with a transparent index", {}};
        c.gif.width = 3, c.gif.height = 1;
        c.gif.global = DistinctColours(4, 5);
        c.gif.frames = {Whole(c.gif, {0, 2, 1}, 2, 1), Whole(c.gif, {1, 0, 3}, 2, 2), At(1, 0, 1, 1, {2}, 2, 1)};
        cases.push_back(c);
    }
    {
        // Every entry of a full table used, the last one transparent and
        // the background: a whole frame cannot take a key entry of its own.
        Case c{"256 colours, every entry used, transparent 255, then a cleared sub-rectangle", {}};
        c.gif.width = 32, c.gif.height = 16;
        c.gif.global = DistinctColours(256, 6);
        c.gif.background = 255;
        std::vector<uint8_t> all(32 * 16);
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i * 7);
        GifFrameSpec second = At(4, 3, 9, 6, Fill(9, 6, rng, 4, 2), -1, 2);
        second.local = DistinctColours(4, 7);
        c.gif.frames = {Whole(c.gif, all, 255, 1), second, At(0, 0, 2, 2, {1, 2, 3, 4}, -1, 1)};
        cases.push_back(c);
    }
    {
        Case c{"identical frames in a row, and disposals on the last frame", {}};
        c.gif.width = 10, c.gif.height = 8;
        c.gif.global = DistinctColours(8, 8);
        std::vector<uint8_t> a = Fill(10, 8, rng, 8, 4);
        c.gif.frames = {Whole(c.gif, a, -1, 1), Whole(c.gif, a, -1, 1), Whole(c.gif, a, 3, 2),
                        At(9, 7, 1, 1, {4}, -1, 3)};
        cases.push_back(c);
    }
    {
        Case c{"sub-rectangles touching each edge, and one reaching past the screen", {}};
        c.gif.width = 16, c.gif.height = 12;
        c.gif.global = DistinctColours(8, 9);
        c.gif.frames = {Whole(c.gif, Fill(16, 12, rng, 8, 6), -1, 1), At(0, 3, 4, 5, Fill(4, 5, rng, 8, 2), 1, 2),
                        At(12, 0, 4, 6, Fill(4, 6, rng, 8, 2), 2, 1), At(5, 9, 7, 3, Fill(7, 3, rng, 8, 2), -1, 3),
                        At(10, 8, 9, 9, Fill(9, 9, rng, 8, 2), 0, 2), At(3, 0, 6, 2, Fill(6, 2, rng, 8, 2), -1, 1)};
        cases.push_back(c);
    }
    {
        // Every frame on a full local table of its own whose last entry is
        // transparent, every other entry used: the re-encode has no entry
        // to spare for a key colour of its own.
        Case c{"full 256-entry local tables, transparent 255, every entry used", {}};
        c.gif.width = 40, c.gif.height = 30;
        c.gif.global = DistinctColours(2, 11);
        for (int i = 0; i < 14; ++i) {
            GifFrameSpec f;
            if (i > 0) {
                f.left = int(rng() % 20), f.top = int(rng() % 15);
                f.width = 20 + int(rng() % 20) - f.left / 2, f.height = 15 + int(rng() % 15) - f.top / 2;
            } else {
                f.width = 40, f.height = 30;
            }
            f.width = std::min(f.width, 40 - f.left), f.height = std::min(f.height, 30 - f.top);
            f.local = DistinctColours(256, 100 + uint32_t(i % 3));
            f.indices.resize(std::size_t(f.width) * std::size_t(f.height));
            for (std::size_t k = 0; k < f.indices.size(); ++k)
                f.indices[k] = rng() % 5 == 0 ? 255 : uint8_t((k * 13 + std::size_t(i) * 7) % 255);
            f.transparent = 255;
            f.disposal = int(rng() % 4);
            c.gif.frames.push_back(f);
        }
        cases.push_back(c);
    }
    {
        // Browsers leave the rest of the screen empty; ImageMagick shows the
        // background colour there, so only this test's rules judge it.
        Case c{"a first frame smaller than the screen", {}, false};
        c.gif.width = 14, c.gif.height = 9;
        c.gif.global = DistinctColours(8, 10);
        c.gif.frames = {At(3, 2, 5, 4, Fill(5, 4, rng, 8, 2), -1, 1), At(8, 1, 4, 6, Fill(4, 6, rng, 8, 2), 3, 2),
                        At(0, 0, 3, 3, Fill(3, 3, rng, 8, 2), -1, 1)};
        cases.push_back(c);
    }
    return cases;
}

// Random animations: sub-rectangles anywhere, every disposal, transparent
// indices that come and go, global and local tables, repeated frames.
Case RandomCase(uint32_t seed) {
    std::mt19937 rng(seed);
    Case c{"random animation, seed " + std::to_string(seed), {}};
    const int w = 3 + int(rng() % 22), h = 2 + int(rng() % 16);
    c.gif.width = w, c.gif.height = h;
    c.gif.global = DistinctColours(8, seed * 31 + 1);
    const int frames = 2 + int(rng() % 14);
    for (int i = 0; i < frames; ++i) {
        GifFrameSpec f;
        if (i == 0 || rng() % 4 == 0) {
            f.width = w, f.height = h;
        } else {
            f.left = int(rng() % std::uint32_t(w)), f.top = int(rng() % std::uint32_t(h));
            f.width = 1 + int(rng() % std::uint32_t(w - f.left)), f.height = 1 + int(rng() % std::uint32_t(h - f.top));
        }
        if (i > 0 && rng() % 6 == 0) {
            f = c.gif.frames.back();  // the same frame again
        } else {
            if (rng() % 3 == 0) f.local = DistinctColours(8, seed * 131 + uint32_t(i));
            f.indices = Fill(f.width, f.height, rng, 8, 1 + int(rng() % 4));
            f.transparent = rng() % 2 ? int(rng() % 8) : -1;
        }
        f.disposal = int(rng() % 4);
        f.delay = 5 + int(rng() % 3);
        c.gif.frames.push_back(f);
    }
    return c;
}

void CheckPlayback(const Case& c, int n) {
    const std::string in = Dir() + "/in" + std::to_string(n) + ".gif";
    WriteFile(in, MakeGif(c.gif));
    DecodedGif source = DecodeGif(ReadFile(in));
    ASSERT_TRUE(source.ok) << c.what;
    const std::vector<std::vector<uint8_t>> expected = Playback(source);
    int imWidth = 0, imHeight = 0;
    const std::vector<std::vector<uint8_t>> imExpected =
        ImageMagickJudges(c) ? CoalescedByImageMagick(in, imWidth, imHeight) : std::vector<std::vector<uint8_t>>{};
    // Where ImageMagick judges, it must have read the source: a failure of
    // its own is a failure here, not a check left out.
    if (ImageMagickJudges(c) && HaveImageMagick()) {
        ASSERT_EQ(imExpected.size(), source.frames.size()) << c.what << ": ImageMagick could not coalesce the source";
    }
    for (const char* mode : {"optimised", "whole"}) {
        const std::string out = Dir() + "/out" + std::to_string(n) + mode + ".gif";
        std::vector<std::string> args = {"convert", in, out};
        if (std::string(mode) == "whole") args.push_back("--no-optimize");
        CommandResult r = Fh(args);
        ASSERT_EQ(r.status, 0) << c.what << " (" << mode << "): " << r.err;
        DecodedGif made = DecodeGif(ReadFile(out));
        ASSERT_TRUE(made.ok) << c.what;
        ASSERT_EQ(made.frames.size(), source.frames.size()) << c.what << " (" << mode << ")";
        for (std::size_t k = 0; k < made.frames.size(); ++k)
            EXPECT_EQ(made.frames[k].delay, source.frames[k].delay) << c.what << " (" << mode << "), frame " << k;
        const std::vector<std::vector<uint8_t>> got = Playback(made);
        for (std::size_t k = 0; k < expected.size(); ++k) {
            std::size_t differ = 0;
            for (std::size_t p = 0; p < expected[k].size(); p += 4)
                differ += std::memcmp(&expected[k][p], &got[k][p], 4) != 0;
            EXPECT_EQ(differ, 0u) << c.what << " (" << mode << "), frame " << k << ": pixels that differ";
        }
        if (imExpected.empty()) continue;
        int w = 0, h = 0;
        const std::vector<std::vector<uint8_t>> imGot = CoalescedByImageMagick(out, w, h);
        ASSERT_EQ(imGot.size(), imExpected.size()) << c.what << " (" << mode << ", ImageMagick)";
        for (std::size_t k = 0; k < imExpected.size(); ++k) {
            std::size_t differ = 0;
            for (std::size_t p = 0; p + 3 < imExpected[k].size() && p + 3 < imGot[k].size(); p += 4)
                differ += std::memcmp(&imExpected[k][p], &imGot[k][p], 4) != 0;
            EXPECT_EQ(differ, 0u) << c.what << " (" << mode << ", ImageMagick), frame " << k << ": pixels that differ";
        }
    }
}

}  // namespace

TEST(Playback, NamedAnimationsPlayBackExactlyOptimisedAndWhole) {
    if (!HaveImageMagick()) std::printf("ImageMagick is not installed: only this test's own rules judge\n");
    int n = 0;
    for (const Case& c : NamedCases()) CheckPlayback(c, n++);
}

TEST(Playback, RandomAnimationsPlayBackExactlyOptimisedAndWhole) {
    for (uint32_t seed = 1; seed <= 120; ++seed) CheckPlayback(RandomCase(seed), 100 + int(seed));
}

// --- Hostile and damaged animations ------------------------------------------

namespace {

// A GIF of `frames` frames of w x h of one colour each: large pictures in
// a small file. Made once by giflib, the frame block then repeated.
std::vector<uint8_t> ManyLargeFrames(int w, int h, int frames) {
    GifSpec s;
    s.width = w, s.height = h;
    s.global = DistinctColours(4, 11);
    GifFrameSpec f = Whole(s, std::vector<uint8_t>(std::size_t(w) * std::size_t(h), 1), -1, 1);
    s.frames = {f};
    std::vector<uint8_t> one = MakeGif(s);
    // The frame's block runs from its control extension to the trailer.
    std::size_t start = 13 + 12 + 19;  // header, 4-entry table, loop extension
    EXPECT_EQ(one[start], 0x21);
    EXPECT_EQ(one[start + 1], 0xF9);
    std::vector<uint8_t> out(one.begin(), one.begin() + std::ptrdiff_t(start));
    for (int i = 0; i < frames; ++i) out.insert(out.end(), one.begin() + std::ptrdiff_t(start), one.end() - 1);
    out.push_back(0x3B);
    return out;
}

// Runs the command under an address-space limit: what a hostile file may
// not make it take.
// Under AddressSanitizer, whose shadow memory needs terabytes of address
// space, the limit is left out: the messages are checked all the same.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

int RunLimited(const std::string& args, std::size_t megabytes, std::string* err = nullptr) {
    const std::string errFile = Dir() + "/limited.err";
    const std::string limit = kLimitAddressSpace ? "ulimit -v " + std::to_string(megabytes * 1024) + "; " : "";
    const std::string cmd =
        limit + "exec " FILTERHOST_BIN " " + args + " --options /nonexistent-options/options.conf --quiet 2>" + errFile;
    const int status = std::system(cmd.c_str());
    if (err) {
        std::vector<uint8_t> e = ReadFile(errFile);
        err->assign(e.begin(), e.end());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

// A frame placed far outside a small screen is cut to the screen (with one
// warning), as browsers, gifsicle and ImageMagick show it; nothing is
// allocated for the part that is not shown.
TEST(HostileGif, FramesOutsideTheScreenAreCutToIt) {
    GifSpec s;
    s.width = 100, s.height = 100;
    s.global = DistinctColours(4, 12);
    std::vector<uint8_t> px(100 * 100, 2);
    std::mt19937 rng(3);
    s.frames = {Whole(s, px, -1, 1), At(65534, 65534, 1, 1, {1}, -1, 1),
                At(90, 95, 30, 20, Fill(30, 20, rng, 4, 2), -1, 1)};
    const std::string in = Dir() + "/outside.gif", out = Dir() + "/outside-out.gif";
    WriteFile(in, MakeGif(s));
    std::string err;
    ASSERT_EQ(RunLimited("convert " + in + " " + out, 400, &err), 0) << err;
    DecodedGif made = DecodeGif(ReadFile(out));
    ASSERT_TRUE(made.ok);
    EXPECT_EQ(made.width, 100);
    EXPECT_EQ(made.height, 100);
    ASSERT_EQ(made.frames.size(), 3u);
    EXPECT_EQ(Playback(made), Playback(DecodeGif(ReadFile(in))));
    std::size_t warnings = 0;
    for (std::size_t p = err.find("outside the logical screen"); p != std::string::npos;
         p = err.find("outside the logical screen", p + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << err;
}

// All the frames together are held to the pixel limit before the first is
// decoded; frames taken one at a time (--frame, %d) are held to it one at a
// time, with one canvas.
TEST(HostileGif, ManyLargeFramesAreJudgedBeforeDecodingAndPlayedOneAtATime) {
    const std::string in = Dir() + "/large.gif";
    WriteFile(in, ManyLargeFrames(1000, 1000, 60));
    EXPECT_LT(ReadFile(in).size(), 400000u);
    std::string err;
    // 60 million pixels in all against a limit of 20 million: refused at
    // once, within 150 MB (decoding the frames before the last would take
    // 20 of them, 200 MB and more).
    EXPECT_EQ(RunLimited("convert " + in + " " + Dir() + "/large-out.gif --max-pixels 20000000", 150, &err), 1);
    EXPECT_NE(err.find("frames hold more pixels in all than the pixel limit of 20000000"), std::string::npos) << err;
    EXPECT_FALSE(FileExists(Dir() + "/large-out.gif"));
    // One frame near the end, and every frame in files of their own: one
    // canvas at a time, so the same limit lets them through.
    ASSERT_EQ(RunLimited("convert " + in + " " + Dir() + "/f57.ppm --frame 57 --max-pixels 20000000", 150, &err), 0)
        << err;
    EXPECT_EQ(ReadFile(Dir() + "/f57.ppm").size(), 3000000u + 17);
    ASSERT_EQ(RunLimited("convert " + in + " " + Dir() + "/each-%d.pgm --max-pixels 20000000", 150, &err), 0) << err;
    EXPECT_TRUE(FileExists(Dir() + "/each-59.pgm"));
    EXPECT_FALSE(FileExists(Dir() + "/each-60.pgm"));
    CommandResult beyond = Fh({"convert", in, Dir() + "/x.ppm", "--frame", "60"});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_NE(beyond.err.find("has 60 frames"), std::string::npos) << beyond.err;
}

// A frame whose data breaks off is named; with --partial the frames before
// it are written, whole.
TEST(HostileGif, ADamagedFrameIsNamedAndPartialKeepsTheFramesBeforeIt) {
    GifSpec s;
    s.width = 40, s.height = 30;
    s.global = DistinctColours(8, 13);
    std::mt19937 rng(4);
    for (int i = 0; i < 5; ++i) s.frames.push_back(Whole(s, Fill(40, 30, rng, 8, 3), -1, 1));
    std::vector<uint8_t> g = MakeGif(s);
    const std::vector<std::size_t> data = ImageDataOffsets(g);
    ASSERT_EQ(data.size(), 5u);
    // Frame 2's data: a clear code, then a code past the table (8 colours:
    // 4-bit codes, clear 8, the table holding 10 entries).
    g[data[2] + 2] = 0xF8;
    const std::string in = Dir() + "/damaged.gif";
    WriteFile(in, g);
    for (const char* out : {"d.gif", "d.png"}) {
        CommandResult refused = Fh({"convert", in, Dir() + "/" + out});
        if (std::string(out) == "d.png") {
            // A still needs only the first frame, which is whole.
            EXPECT_EQ(refused.status, 0) << refused.err;
            continue;
        }
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("frame 2"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("--partial"), std::string::npos) << refused.err;
        EXPECT_FALSE(FileExists(Dir() + "/" + out));
    }
    CommandResult partial = Fh({"convert", in, Dir() + "/p.gif", "--partial", "--no-optimize"});
    ASSERT_EQ(partial.status, 0) << partial.err;
    EXPECT_NE(partial.err.find("warning"), std::string::npos);
    EXPECT_NE(partial.err.find("frame 2"), std::string::npos) << partial.err;
    DecodedGif made = DecodeGif(ReadFile(Dir() + "/p.gif"));
    ASSERT_TRUE(made.ok);
    ASSERT_EQ(made.frames.size(), 2u);
    std::vector<std::vector<uint8_t>> expected =
        Playback(DecodeGif(MakeGif(GifSpec{s.width, s.height, s.global, 0, 0, {s.frames[0], s.frames[1]}})));
    EXPECT_EQ(Playback(made), expected);
}

// animate from photographs: frames of a slow pan share a palette, a cut to
// another picture gets its own, and every frame shows its photograph
// closely (giflib's decoding, played back).
TEST(PhotoAnimation, SimilarFramesShareAPaletteAndACutGetsItsOwn) {
    const int w = 96, h = 64;
    std::vector<uint8_t> first = PhotoRgb(w + 16, h, 4), second = PhotoRgb(w, h, 9);
    for (uint8_t& v : second) v = uint8_t(255 - v);  // other colours altogether
    std::vector<std::vector<uint8_t>> frames;
    for (int shift = 0; shift < 8; shift += 2) {
        std::vector<uint8_t> f;
        for (int y = 0; y < h; ++y)
            f.insert(f.end(), first.begin() + 3 * (y * (w + 16) + shift),
                     first.begin() + 3 * (y * (w + 16) + shift + w));
        frames.push_back(f);
    }
    frames.push_back(second);
    std::vector<std::string> args = {"animate", Dir() + "/pan.gif"};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        std::vector<uint8_t> ppm(head.begin(), head.end());
        ppm.insert(ppm.end(), frames[i].begin(), frames[i].end());
        WriteFile(Dir() + "/pan" + std::to_string(i) + ".ppm", ppm);
        args.push_back(Dir() + "/pan" + std::to_string(i) + ".ppm");
    }
    CommandResult r = Fh(args);
    ASSERT_EQ(r.status, 0) << r.err;
    DecodedGif gif = DecodeGif(ReadFile(Dir() + "/pan.gif"));
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), frames.size());
    EXPECT_EQ(gif.frames[1].palette, gif.frames[0].palette);
    EXPECT_EQ(gif.frames[2].palette, gif.frames[0].palette);
    EXPECT_NE(gif.frames[4].palette, gif.frames[3].palette);
    const std::vector<std::vector<uint8_t>> shown = Playback(gif);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::vector<uint8_t> rgb;  // the shown RGBA without its alpha
        for (std::size_t k = 0; k < shown[i].size(); k += 4) rgb.insert(rgb.end(), &shown[i][k], &shown[i][k] + 3);
        EXPECT_GT(Psnr(rgb, frames[i]), 28.0) << "frame " << i;
    }
}
