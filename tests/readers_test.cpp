// The host's readers and writers against files other programs made and
// read: ImageMagick, netpbm and Pillow as the oracles, the test's own
// source picture as the truth. Each case would notice a reader that
// inverts, skips or reorders what it reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filterhost/codecs.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

bool Have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string Q(const std::string& s) { return "'" + s + "'"; }

CommandResult Fh(std::vector<std::string> args) {
    args.insert(args.end(), {"--options", "/dev/null", "--quiet"});
    return RunFilterhost(args);
}

// RGBA of a file as ImageMagick reads it.
std::vector<uint8_t> RgbaByImageMagick(const std::string& path) {
    const std::string bytes = ShellOutput("/usr/bin/convert " + Q(path) + " -depth 8 rgba:- 2>/dev/null");
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// RGBA of a file as our readers give it: through the command to PAM.
std::vector<uint8_t> RgbaByUs(const std::string& path, const std::string& dir) {
    CommandResult r = RunFilterhost({"convert", path, dir + "/us.pam", "--options", "/dev/null", "--quiet"});
    if (r.status != 0) return {};
    fh::RgbImage img = fh::ToRgb(fh::ReadPnm(ReadFile(dir + "/us.pam")).MaskedBitmap());
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < std::size_t(img.width) * std::size_t(img.height); ++i) {
        const bool hidden = !img.transparent.empty() && img.transparent[i];
        out.insert(out.end(), {img.rgb[3 * i], img.rgb[3 * i + 1], img.rgb[3 * i + 2], uint8_t(hidden ? 0 : 255)});
    }
    return out;
}

// Hidden pixels compare as hidden, whatever colour they keep; alpha below
// one half is hidden, as our readers cut it.
std::size_t DifferentPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return std::max(a.size(), b.size()) / 4 + 1;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.size(); i += 4) {
        const bool ha = a[i + 3] < 128, hb = b[i + 3] < 128;
        differ += ha != hb || (!ha && std::memcmp(&a[i], &b[i], 3) != 0);
    }
    return differ;
}

std::vector<uint8_t> FewColours(int w, int h, int colours) {
    std::vector<uint8_t> rgb;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int c = (x * 3 + y * 7 + (x * y) % 5) % colours;
            rgb.insert(rgb.end(), {uint8_t(c * 37), uint8_t(255 - c * 11), uint8_t(c * c)});
        }
    return rgb;
}

std::vector<uint8_t> Ppm(int w, int h, const std::vector<uint8_t>& rgb) {
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

}  // namespace

// Pictures ImageMagick writes in the forms our readers must take: GIF and
// PNG interlaced, PNG with a palette and tRNS, grey with alpha, grey of 1
// and 16 bits, PGM and PBM plain and raw, JPEG. Each reads as ImageMagick
// reads it (JPEG within the rounding of two decoders).
TEST(Readers, FilesImageMagickWrote) {
    if (!Have("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
    const std::string dir = TempDir();
    const int w = 37, h = 23;
    WriteFile(dir + "/src.ppm", Ppm(w, h, FewColours(w, h, 40)));
    WriteFile(dir + "/photo.ppm", Ppm(w, h, PhotoRgb(w, h, 4)));
    // A mask: the left third hidden, a soft edge of half-alpha in the middle.
    ShellOutput("/usr/bin/convert " + Q(dir + "/src.ppm") + " \\( -size " + std::to_string(w) + "x" +
                std::to_string(h) + " gradient:black-white -rotate 90 -resize " + std::to_string(w) + "x" +
                std::to_string(h) + "! \\) -alpha off -compose CopyOpacity -composite " + Q(dir + "/alpha.png"));
    struct Case {
        const char* name;
        const char* source;
        const char* options;
        int tolerance;  // per sample, JPEG only
    } cases[] = {
        {"interlaced.gif", "src.ppm", "-interlace GIF", 0},
        {"plain.gif", "src.ppm", "", 0},
        {"adam7.png", "photo.ppm", "-interlace PNG", 0},
        {"palette-trns.png", "alpha.png", "-colors 50 PNG8:", 0},
        {"grey-alpha.png", "alpha.png", "-colorspace Gray -type GrayscaleAlpha", 0},
        {"rgba.png", "alpha.png", "", 0},
        // 16 bits to 8: ours rounds (v * 255 + 32767) / 65535, ImageMagick (v + 128) / 257.
        {"grey16.png", "photo.ppm", "-colorspace Gray -depth 16", 1},
        {"grey1.png", "photo.ppm", "-monochrome -depth 1", 0},
        {"raw.pgm", "photo.ppm", "-colorspace Gray", 0},
        {"plain.pgm", "photo.ppm", "-colorspace Gray -compress none", 0},
        {"raw.pbm", "photo.ppm", "-monochrome", 0},
        {"plain.pbm", "photo.ppm", "-monochrome -compress none", 0},
        {"plain.ppm", "photo.ppm", "-compress none", 0},
        {"photo.jpg", "photo.ppm", "-quality 92", 3},
        {"progressive.jpg", "photo.ppm", "-interlace JPEG -quality 92", 3},
    };
    for (const Case& c : cases) {
        std::string options = c.options, prefix;
        if (const std::size_t colon = options.find(':'); colon != std::string::npos) {
            prefix = options.substr(options.rfind(' ', colon) + 1, colon - options.rfind(' ', colon));
            options.erase(options.rfind(' ', colon) + 1);
        }
        const std::string file = dir + "/" + c.name;
        ShellOutput("/usr/bin/convert " + Q(dir + "/" + c.source) + " " + options + " " + prefix + Q(file));
        const std::vector<uint8_t> theirs = RgbaByImageMagick(file), ours = RgbaByUs(file, dir);
        ASSERT_EQ(theirs.size(), std::size_t(w) * h * 4) << c.name << ": ImageMagick wrote or read nothing";
        ASSERT_EQ(ours.size(), theirs.size()) << c.name << ": our reader refused it";
        if (c.tolerance == 0) {
            EXPECT_EQ(DifferentPixels(ours, theirs), 0u) << c.name;
            continue;
        }
        int worst = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
        EXPECT_LE(worst, c.tolerance) << c.name;
    }
}

// What our writers write, read by the others: PGM and PAM (with alpha) by
// netpbm, JPEG by Pillow (the density too) and ImageMagick.
TEST(Writers, ReadByOthers) {
    const std::string dir = TempDir();
    const int w = 29, h = 17;
    const std::vector<uint8_t> rgb = PhotoRgb(w, h, 6);
    WriteFile(dir + "/src.ppm", Ppm(w, h, rgb));
    if (Have("pnmtoplainpnm")) {
        ASSERT_EQ(Fh({"convert", dir + "/src.ppm", dir + "/grey.pgm"}).status, 0);
        // netpbm's plain form: the header, then one number a sample.
        std::vector<int> samples;
        std::string plain = ShellOutput("pnmtoplainpnm " + Q(dir + "/grey.pgm"));
        std::size_t at = 0;
        for (int field = 0; field < 4; ++field) at = plain.find_first_of(" \n", plain.find_first_not_of(" \n", at));
        for (int v; std::sscanf(plain.c_str() + at, "%d", &v) == 1;) {
            samples.push_back(v);
            at = plain.find_first_of(" \n", plain.find_first_not_of(" \n", at));
            if (at == std::string::npos) break;
        }
        ASSERT_EQ(samples.size(), std::size_t(w) * h);
        // Grey by the usual weights; a writer that swapped channels or
        // dropped rows is far off.
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double luma = 0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] + 0.114 * rgb[3 * i + 2];
            EXPECT_NEAR(samples[i], luma, 2.5) << "pixel " << i;
        }
    }
    if (Have("pamchannel") && Have("pnmtoplainpnm")) {
        std::string pam = "P7\nWIDTH 4\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        std::vector<uint8_t> bytes(pam.begin(), pam.end());
        for (int i = 0; i < 8; ++i)
            bytes.insert(bytes.end(), {uint8_t(i * 30), 7, uint8_t(200 - i), uint8_t(i % 3 ? 255 : 0)});
        WriteFile(dir + "/a.pam", bytes);
        ASSERT_EQ(Fh({"convert", dir + "/a.pam", dir + "/b.png"}).status, 0);
        ASSERT_EQ(Fh({"convert", dir + "/b.png", dir + "/c.pam"}).status, 0);
        const std::string alpha = ShellOutput("pamchannel -tupletype GRAYSCALE -infile " + Q(dir + "/c.pam") +
                                              " 3 | pnmtoplainpnm | tail -n +4 | tr -s ' \\n' ' '");
        EXPECT_EQ(alpha.substr(0, alpha.find_last_not_of(" \n") + 1), "0 255 255 0 255 255 0 255") << alpha;
        const std::string red = ShellOutput("pamchannel -tupletype GRAYSCALE -infile " + Q(dir + "/c.pam") +
                                            " 0 | pnmtoplainpnm | tail -n +4 | tr -s ' \\n' ' '");
        EXPECT_EQ(red.substr(0, 16), "0 30 60 90 120 1") << red;
    }
    ASSERT_EQ(Fh({"convert", dir + "/src.ppm", dir + "/out.jpg", "--dpi", "240"}).status, 0);
    if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0) {
        const std::string said = ShellOutput(
            "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
            "print(im.size, im.info.get('dpi'), im.mode)\" " +
            Q(dir + "/out.jpg"));
        EXPECT_EQ(said, "(29, 17) (240, 240) RGB\n");
    }
    if (Have("/usr/bin/convert")) {
        const std::vector<uint8_t> back = RgbaByImageMagick(dir + "/out.jpg");
        ASSERT_EQ(back.size(), std::size_t(w) * h * 4);
        double squared = 0;
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
            for (int k = 0; k < 3; ++k)
                squared += std::pow(back[4 * i + std::size_t(k)] - rgb[3 * i + std::size_t(k)], 2);
        const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / (w * h * 3)));
        EXPECT_GT(psnr, 30) << "quality 90 of a smooth picture";
    }
}

// --partial writes the rows before the damage as the source has them, for
// each reader that gives rows in order.
TEST(Readers, PartialRowsAreTheSource) {
    const std::string dir = TempDir();
    const int w = 40, h = 30;
    const std::vector<uint8_t> rgb = PhotoRgb(w, h, 8);
    WriteFile(dir + "/src.ppm", Ppm(w, h, rgb));
    Graphic g;
    g.Assign(MakeRgb(w, h, rgb));
    WriteFile(dir + "/src.png", fh::WritePng(g));
    for (const char* name : {"src.ppm", "src.png"}) {
        const std::vector<uint8_t> whole = ReadFile(dir + "/" + name);
        WriteFile(dir + "/cut", std::span(whole).first(whole.size() * 6 / 10));
        CommandResult r = Fh({"convert", dir + "/cut", dir + "/part.ppm", "--partial"});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        fh::RgbImage part = fh::ToRgb(fh::ReadPnm(ReadFile(dir + "/part.ppm")).MaskedBitmap());
        ASSERT_EQ(part.width, w);
        ASSERT_EQ(part.height, h);
        // At least the first half of the rows are whole and the source's.
        for (int y = 0; y < h / 2; ++y)
            EXPECT_EQ(std::memcmp(&part.rgb[std::size_t(y) * w * 3], &rgb[std::size_t(y) * w * 3], std::size_t(w) * 3),
                      0)
                << name << ": row " << y;
    }
}
