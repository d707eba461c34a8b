// Animations made in code and re-encoded GIF to GIF, optimised and with
// every frame whole: every frame must play back exactly as the source's,
// by this test's own GIF rules and by ImageMagick's -coalesce.
#include <gtest/gtest.h>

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
            EXPECT_EQ(differ, 0u) << c.what << " (" << mode << ", ImageMagick), frame " << k
                                  << ": pixels that differ";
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
