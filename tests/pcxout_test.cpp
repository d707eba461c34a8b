// PCX and DCX writing: every layout read back exactly by independent
// decoders (netpbm's pcxtoppm, ImageMagick, Pillow) and by our own reader,
// at odd widths; the file no larger than ppmtopcx's for the same layout;
// forced layouts; DCX pages both ways; hostile page tables.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "corelib/memorystream.h"
#include "pcxwriter.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

std::vector<uint8_t> Ppm(int w, int h, const std::vector<uint8_t>& rgb) {
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

// The pixels of a binary PPM with maxval 255, or empty.
std::vector<uint8_t> PpmPixels(const std::string& bytes) {
    std::size_t at = 0;
    int fields = 0;
    while (at < bytes.size() && fields < 4) {
        while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
        if (at < bytes.size() && bytes[at] == '#')
            while (at < bytes.size() && bytes[at] != '\n') ++at;
        else {
            while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
            ++fields;
        }
    }
    if (fields < 4 || bytes.compare(0, 2, "P6") != 0) return {};
    return std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(at + 1), bytes.end());
}

// `colours` distinct colours in a pattern (black and white when asked),
// or a photograph when `colours` is 0.
std::vector<uint8_t> Picture(int w, int h, int colours, bool blackAndWhite, uint32_t seed) {
    if (colours == 0) return PhotoRgb(w, h, seed);
    std::mt19937 random(seed);
    std::vector<uint8_t> palette;
    for (int i = 0; i < colours; ++i) {
        if (blackAndWhite) {
            palette.insert(palette.end(), 3, uint8_t(i ? 255 : 0));
            continue;
        }
        // Distinct by construction: the index in the red and green bytes.
        palette.push_back(uint8_t(i));
        palette.push_back(uint8_t(255 - i));
        palette.push_back(uint8_t(random()));
    }
    std::vector<uint8_t> rgb;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Runs and single pixels both, so that both codes are written.
            const int i = ((x / 3) * 7 + y * 5 + (x % 5 == 0 ? int(random() % 3) : 0)) % colours;
            rgb.insert(rgb.end(), palette.begin() + 3 * i, palette.begin() + 3 * i + 3);
        }
    return rgb;
}

std::string Q(const std::string& path) { return "'" + path + "'"; }

// The RGB pixels of a PCX or DCX page as each decoder gives them.
struct Decoded {
    const char* by;
    std::vector<uint8_t> rgb;
};
std::vector<uint8_t> PixelsOf(const std::string& ppmFile) {
    const std::vector<uint8_t> bytes = FileExists(ppmFile) ? ReadFile(ppmFile) : std::vector<uint8_t>();
    return PpmPixels(std::string(bytes.begin(), bytes.end()));
}

// ImageMagick 6 reads a one-bit PCX with 0 as white and 1 as black,
// whatever the header's palette says: against the format, netpbm and
// Pillow (a file from ppmtopcx reads inverted in it too). Such files are
// judged by the others.
std::vector<Decoded> DecodeEverywhere(const std::string& file, const std::string& dir, bool oneBit) {
    const std::string ours = dir + "/ours.ppm";
    RunFilterhost({"convert", file, ours, "--quiet"});
    std::vector<Decoded> all = {
        {"pcxtoppm", PpmPixels(ShellOutput("pcxtoppm " + Q(file) + " 2>/dev/null"))},
        {"Pillow", PpmPixels(ShellOutput("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                         "Image.open(sys.argv[1]).convert('RGB').save(sys.stdout.buffer, 'PPM')\" " +
                                         Q(file) + " 2>/dev/null"))},
        {"pcxin", PixelsOf(ours)},
    };
    if (!oneBit)
        all.push_back(
            {"ImageMagick", PpmPixels(ShellOutput("/usr/bin/convert " + Q(file) + " -depth 8 ppm:- 2>/dev/null"))});
    return all;
}

struct Header {
    int version, encoding, bitsPerPlane, planes, bytesPerLine, hres;
};
Header HeaderOf(const std::vector<uint8_t>& f) {
    return {f[1], f[2], f[3], f[65], f[66] | f[67] << 8, f[12] | f[13] << 8};
}

}  // namespace

TEST(PcxWriter, EveryLayoutReadsBackExactlyEverywhere) {
    const std::string dir = TempDir();
    struct Case {
        const char* what;
        int w, h, colours;
        bool blackAndWhite;
        const char* layout;  // PCX-EXPORT-LAYOUT, or "" for auto
        int bits;            // planes x bits written
    } cases[] = {
        {"one black pixel", 1, 1, 1, true, "", 1},
        {"black and white, odd width", 13, 7, 2, true, "", 1},
        {"black and white, 17 wide", 17, 3, 2, true, "", 1},
        {"two colours that are not black and white", 9, 5, 2, false, "", 4},
        {"five colours", 13, 7, 5, false, "", 4},
        {"sixteen colours", 33, 5, 16, false, "", 4},
        {"seventeen colours", 23, 9, 17, false, "", 8},
        {"256 colours", 31, 17, 256, false, "", 8},
        {"a photograph", 37, 23, 0, false, "", 24},
        {"five colours forced to 24 bits", 11, 4, 5, false, "24", 24},
        {"five colours forced to 8 bits", 11, 4, 5, false, "8", 8},
        {"black and white forced to 4 planes", 11, 4, 2, true, "4", 4},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> rgb = Picture(c.w, c.h, c.colours, c.blackAndWhite, 5);
        WriteFile(dir + "/in.ppm", Ppm(c.w, c.h, rgb));
        std::vector<std::string> args = {"convert", dir + "/in.ppm", dir + "/out.pcx", "--quiet"};
        if (*c.layout) args.insert(args.end(), {"--set", std::string("PCX-EXPORT-LAYOUT=") + c.layout});
        CommandResult r = RunFilterhost(args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        const std::vector<uint8_t> file = ReadFile(dir + "/out.pcx");
        const Header h = HeaderOf(file);
        EXPECT_EQ(h.version, 5) << c.what;
        EXPECT_EQ(h.encoding, 1) << c.what;
        EXPECT_EQ(h.planes * h.bitsPerPlane, c.bits) << c.what;
        // Even, but for 4 planes of 1 bit (see the writer).
        const int needed = (c.w * h.bitsPerPlane + 7) / 8;
        EXPECT_EQ(h.bytesPerLine, h.planes == 4 ? needed : (needed + 1) / 2 * 2) << c.what;
        for (const Decoded& d : DecodeEverywhere(dir + "/out.pcx", dir, c.bits == 1))
            EXPECT_EQ(d.rgb, rgb) << c.what << " by " << d.by;
    }
}

// For the same layout, no larger than netpbm's ppmtopcx (plus 2 %).
TEST(PcxWriter, NoLargerThanPpmtopcx) {
    const std::string dir = TempDir();
    struct Case {
        int colours;
        bool blackAndWhite;
        const char* theirs;  // ppmtopcx's option for the layout we choose
    } cases[] = {{2, true, ""}, {12, false, "-planes 4"}, {200, false, "-8bit"}, {0, false, "-24bit"}};
    for (const Case& c : cases) {
        WriteFile(dir + "/in.ppm", Ppm(301, 157, Picture(301, 157, c.colours, c.blackAndWhite, 9)));
        ASSERT_EQ(RunFilterhost({"convert", dir + "/in.ppm", dir + "/ours.pcx", "--quiet"}).status, 0);
        ShellOutput("ppmtopcx " + std::string(c.theirs) + " " + Q(dir + "/in.ppm") + " > " + Q(dir + "/theirs.pcx") +
                    " 2>/dev/null");
        const std::size_t ours = ReadFile(dir + "/ours.pcx").size(), theirs = ReadFile(dir + "/theirs.pcx").size();
        ASSERT_GT(theirs, 128u) << c.theirs;
        EXPECT_LE(double(ours), double(theirs) * 1.02) << c.theirs << ": " << ours << " against " << theirs;
    }
}

// A forced layout that holds fewer colours reduces the picture, says so
// once, and the file holds at most that many; transparency is said lost
// once; the physical size becomes the resolution.
TEST(PcxWriter, ForcedLayoutsTransparencyAndResolution) {
    const std::string dir = TempDir();
    WriteFile(dir + "/photo.ppm", Ppm(64, 48, PhotoRgb(64, 48, 3)));
    struct Case {
        const char* layout;
        const char* warning;
        const char* mostColours;
    } cases[] = {{"4", "PCX-EXPORT-LAYOUT=4 holds 16 colours", "16"},
                 {"8", "PCX-EXPORT-LAYOUT=8 holds 256 colours", "256"},
                 {"1", "PCX-EXPORT-LAYOUT=1 holds black and white only", "2"}};
    for (const Case& c : cases) {
        CommandResult r = RunFilterhost({"convert", dir + "/photo.ppm", dir + "/f.pcx", "--quiet", "--set",
                                         std::string("PCX-EXPORT-LAYOUT=") + c.layout});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        const int colours = std::stoi(ShellOutput("/usr/bin/convert " + Q(dir + "/f.pcx") + " -format %k info:"));
        EXPECT_LE(colours, std::stoi(c.mostColours)) << c.layout;
        EXPECT_GT(colours, 1) << c.layout;
    }
    // A picture with a transparent pixel: the mask is lost, said once.
    // 90 x 30 at 300 dpi is a whole number of hundredths of a millimetre.
    const std::string pam = "P7\nWIDTH 90\nHEIGHT 30\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> t4(pam.begin(), pam.end());
    for (int i = 0; i < 90 * 30; ++i) t4.insert(t4.end(), {200, 10, 10, uint8_t(i == 20 ? 0 : 255)});
    WriteFile(dir + "/t.pam", t4);
    CommandResult t = RunFilterhost({"convert", dir + "/t.pam", dir + "/t.pcx", "--quiet", "--dpi", "300"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.err.find("the transparency is lost: PCX holds none"), std::string::npos) << t.err;
    EXPECT_EQ(std::count(t.err.begin(), t.err.end(), '\n'), 1) << t.err;
    EXPECT_EQ(HeaderOf(ReadFile(dir + "/t.pcx")).hres, 300);
}

// The run-length code: runs up to 63, literals of 0xC0 and above as a run
// of one, nothing else.
TEST(PcxWriter, RunLengthCodes) {
    struct Case {
        std::vector<uint8_t> line, code;
    } cases[] = {
        {{1, 2, 3}, {1, 2, 3}},
        {{0xC0, 0xFF, 0x3F}, {0xC1, 0xC0, 0xC1, 0xFF, 0x3F}},
        {{7, 7}, {0xC2, 7}},
        {std::vector<uint8_t>(64, 9), {0xFF, 9, 9}},
        {std::vector<uint8_t>(126, 0xC5), {0xFF, 0xC5, 0xFF, 0xC5}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(2 * c.line.size() + 2);
        uint8_t* end = EncodePcxLine(c.line.data(), uint32_t(c.line.size()), out.data());
        out.resize(std::size_t(end - out.data()));
        EXPECT_EQ(out, c.code);
    }
}

// DCX: animate and a frame input write one; ImageMagick reads its pages;
// an ImageMagick-made DCX reads back page for page; info lists the pages;
// --frame and %d pick them.
TEST(Dcx, PagesBothWays) {
    const std::string dir = TempDir();
    const std::vector<uint8_t> a = Picture(21, 11, 7, false, 1), b = PhotoRgb(21, 11, 2);
    WriteFile(dir + "/a.ppm", Ppm(21, 11, a));
    WriteFile(dir + "/b.ppm", Ppm(21, 11, b));
    CommandResult made = RunFilterhost({"animate", dir + "/ab.dcx", dir + "/a.ppm", dir + "/b.ppm", "--quiet"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<uint8_t> dcx = ReadFile(dir + "/ab.dcx");
    ASSERT_GE(dcx.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(dcx.begin(), dcx.begin() + 4), (std::vector<uint8_t>{0xB1, 0x68, 0xDE, 0x3A}));
    EXPECT_EQ(PpmPixels(ShellOutput("/usr/bin/convert " + Q(dir + "/ab.dcx[0]") + " -depth 8 ppm:-")), a);
    EXPECT_EQ(PpmPixels(ShellOutput("/usr/bin/convert " + Q(dir + "/ab.dcx[1]") + " -depth 8 ppm:-")), b);

    CommandResult info = RunFilterhost({"info", dir + "/ab.dcx"});
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("DCX, 21 x 11, 2 frames"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("frame 1: 21 x 11 at 0,0"), std::string::npos) << info.out;

    ASSERT_EQ(ShellOutput("/usr/bin/convert " + Q(dir + "/a.ppm") + " " + Q(dir + "/b.ppm") + " " + Q(dir + "/im.dcx") +
                          " && echo ok"),
              "ok\n");
    ASSERT_EQ(RunFilterhost({"convert", dir + "/im.dcx", dir + "/p-%d.ppm", "--quiet"}).status, 0);
    EXPECT_EQ(PixelsOf(dir + "/p-0.ppm"), a);
    EXPECT_EQ(PixelsOf(dir + "/p-1.ppm"), b);
    ASSERT_EQ(RunFilterhost({"convert", dir + "/im.dcx", dir + "/one.ppm", "--frame", "1", "--quiet"}).status, 0);
    EXPECT_EQ(ReadFile(dir + "/one.ppm"), ReadFile(dir + "/p-1.ppm"));

    // Pages of different sizes come out each at its own size.
    WriteFile(dir + "/small.ppm", Ppm(5, 3, Picture(5, 3, 3, false, 4)));
    ASSERT_EQ(ShellOutput("/usr/bin/convert " + Q(dir + "/a.ppm") + " " + Q(dir + "/small.ppm") + " " +
                          Q(dir + "/mixed-im.dcx") + " && echo ok"),
              "ok\n");
    ASSERT_EQ(RunFilterhost({"convert", dir + "/mixed-im.dcx", dir + "/m-%d.ppm", "--quiet"}).status, 0);
    EXPECT_EQ(PixelsOf(dir + "/m-0.ppm"), a);
    EXPECT_EQ(PixelsOf(dir + "/m-1.ppm"), Picture(5, 3, 3, false, 4));
    CommandResult beyond = RunFilterhost({"convert", dir + "/mixed-im.dcx", dir + "/m.ppm", "--frame", "2"});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_NE(beyond.err.find("has 2 pages; --frame counts from 0"), std::string::npos) << beyond.err;

    // A GIF of two frames becomes two pages, each as shown.
    ASSERT_EQ(RunFilterhost({"animate", dir + "/ab.gif", dir + "/a.ppm", dir + "/b.ppm", "--quiet", "--colors", "256"})
                  .status,
              0);
    ASSERT_EQ(RunFilterhost({"convert", dir + "/ab.gif", dir + "/gif.dcx", "--quiet"}).status, 0);
    ASSERT_EQ(RunFilterhost({"convert", dir + "/ab.gif", dir + "/g-%d.ppm", "--quiet"}).status, 0);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(PpmPixels(ShellOutput("/usr/bin/convert " + Q(dir + "/gif.dcx[" + std::to_string(i) + "]") +
                                        " -depth 8 ppm:-")),
                  PixelsOf(dir + "/g-" + std::to_string(i) + ".ppm"))
            << "page " << i;
}

// Hostile page tables: an offset beyond the file is named; one large page
// named by every entry is refused at the second entry; the one page of
// --frame N is read alone.
TEST(Dcx, HostilePageTables) {
    const std::string dir = TempDir();
    auto le32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
    };
    // A page of w x h at 8 bits, every row one colour in runs of 63.
    auto page = [](int w, int h) {
        std::vector<uint8_t> p(128, 0);
        p[0] = 10, p[1] = 5, p[2] = 1, p[3] = 8, p[65] = 1;
        p[8] = uint8_t(w - 1), p[9] = uint8_t((w - 1) >> 8), p[10] = uint8_t(h - 1), p[11] = uint8_t((h - 1) >> 8);
        const int bpl = (w + 1) / 2 * 2;
        p[66] = uint8_t(bpl), p[67] = uint8_t(bpl >> 8);
        for (int y = 0; y < h; ++y)
            for (int left = bpl; left > 0; left -= 63) p.insert(p.end(), {uint8_t(0xC0 | std::min(left, 63)), 3});
        p.push_back(12);
        p.insert(p.end(), 768, 0x80);
        return p;
    };
    auto dcx = [&](const std::vector<uint32_t>& offsets, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> f;
        le32(f, 987654321);
        for (uint32_t o : offsets) le32(f, o);
        le32(f, 0);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    const std::vector<uint8_t> small = page(1, 1);
    WriteFile(dir + "/far.dcx", dcx({16, 99999}, small));
    CommandResult far = RunFilterhost({"convert", dir + "/far.dcx", dir + "/far.gif", "--quiet"});
    EXPECT_EQ(far.status, 1);
    EXPECT_NE(far.err.find("cannot be read as DCX: page 1: "), std::string::npos) << far.err;
    EXPECT_NE(RunFilterhost({"info", dir + "/far.dcx"}).err.find("far.dcx: page 1: it lies beyond the end of the file"),
              std::string::npos);
    EXPECT_FALSE(FileExists(dir + "/far.gif"));

    const uint32_t table = 4 + 4 * 1024;
    const std::vector<uint32_t> same(1023, table);
    WriteFile(dir + "/same.dcx", dcx(same, page(2000, 2000)));
    CommandResult big = RunFilterhost({"convert", dir + "/same.dcx", dir + "/same.gif", "--quiet"});
    EXPECT_EQ(big.status, 1);
    // Pages do not share bytes: the second entry is refused once the first
    // page is read.
    EXPECT_NE(big.err.find("page 1: it starts inside an earlier page's data"), std::string::npos) << big.err;

    WriteFile(dir + "/many.dcx", dcx(same, small));
    // info lists what the table names, and refuses what convert refuses.
    CommandResult many = RunFilterhost({"info", dir + "/many.dcx"});
    EXPECT_EQ(many.status, 1);
    EXPECT_NE(many.out.find("1 x 1, 1023 frames"), std::string::npos) << many.out.substr(0, 200);
    EXPECT_NE(many.err.find("page 1: it starts inside an earlier page's data"), std::string::npos) << many.err;
    CommandResult last = RunFilterhost({"convert", dir + "/many.dcx", dir + "/last.ppm", "--frame", "1022", "--quiet"});
    EXPECT_EQ(last.status, 0) << last.err;
}

// Every header field at its limit: a line's bytes are 16 bits and even, so
// at 8 bits a plane 65534 pixels fit and 65535 do not; the writer refuses
// what it cannot describe, naming the width and the limit, and leaves
// nothing. What fits reads back exactly with pcxtoppm (or our reader).
TEST(PcxWriter, HeaderFieldsAtTheirLimits) {
    const std::string dir = TempDir();
    struct Case {
        int width;
        const char* layout;  // PCX-EXPORT-LAYOUT
        int colours;         // 0: a photograph
        bool fits;
    } cases[] = {
        {32765, "auto", 200, true}, {65534, "auto", 200, true}, {65535, "auto", 200, false}, {32765, "24", 0, true},
        {65534, "24", 0, true},     {65535, "24", 0, false},    {65535, "4", 16, true},      {65535, "1", 2, true},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.width) + " at layout " + c.layout;
        const std::vector<uint8_t> rgb = Picture(c.width, 2, c.colours, c.colours == 2, 7);
        WriteFile(dir + "/in.ppm", Ppm(c.width, 2, rgb));
        WriteFile(dir + "/out.pcx", std::vector<uint8_t>{'o', 'l', 'd'});
        CommandResult r = RunFilterhost({"convert", dir + "/in.ppm", dir + "/out.pcx", "--quiet", "--options",
                                         "/dev/null", "--set", std::string("PCX-EXPORT-LAYOUT=") + c.layout});
        if (!c.fits) {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_NE(r.err.find("a line of " + std::to_string(c.width) + " pixels"), std::string::npos)
                << what << ": " << r.err;
            EXPECT_NE(r.err.find("at most 65534 pixels a line"), std::string::npos) << what << ": " << r.err;
            EXPECT_EQ(ReadFile(dir + "/out.pcx"), (std::vector<uint8_t>{'o', 'l', 'd'})) << what;
            continue;
        }
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        const Header h = HeaderOf(ReadFile(dir + "/out.pcx"));
        EXPECT_GE(h.bytesPerLine * 8, c.width * (h.bitsPerPlane)) << what;
        // netpbm as the oracle where it reads the width (it takes the
        // header's 16-bit fields as signed), and our reader always.
        if (c.width < 32767) {
            EXPECT_TRUE(PpmPixels(ShellOutput("pcxtoppm " + Q(dir + "/out.pcx") + " 2>/dev/null")) == rgb) << what;
        }
        EXPECT_EQ(h.bytesPerLine % 2 == 0 || h.planes == 4, true) << what;
        RunFilterhost({"convert", dir + "/out.pcx", dir + "/back.ppm", "--quiet"});
        EXPECT_TRUE(PixelsOf(dir + "/back.ppm") == rgb) << what;
    }
}

// A DCX keeps what each page is: its size through DCX to DCX, %d and a GIF
// (a screen that holds them); its resolution; the whole pages before a
// damaged one with --partial; and the pixel limit page by page for a still
// or --frame N, but for all pages together when all are written.
TEST(Dcx, PagesKeepSizesResolutionAndTheirOwnLimit) {
    const std::string dir = TempDir();
    const std::vector<uint8_t> a = Picture(30, 20, 5, false, 1), b = Picture(10, 50, 9, false, 2);
    WriteFile(dir + "/a.ppm", Ppm(30, 20, a));
    WriteFile(dir + "/b.ppm", Ppm(10, 50, b));
    ASSERT_EQ(ShellOutput("/usr/bin/convert " + Q(dir + "/a.ppm") + " " + Q(dir + "/b.ppm") +
                          " -units PixelsPerInch -density 300 " + Q(dir + "/im.dcx") + " && echo ok"),
              "ok\n");
    ASSERT_EQ(RunFilterhost({"convert", dir + "/im.dcx", dir + "/back.dcx", "--quiet"}).status, 0);
    EXPECT_EQ(ShellOutput("/usr/bin/identify -format '%wx%h %x\\n' " + Q(dir + "/back.dcx")), "30x20 300\n10x50 300\n");
    ASSERT_EQ(RunFilterhost({"convert", dir + "/back.dcx", dir + "/p-%d.ppm", "--quiet"}).status, 0);
    EXPECT_EQ(PixelsOf(dir + "/p-0.ppm"), a);
    EXPECT_EQ(PixelsOf(dir + "/p-1.ppm"), b);
    ASSERT_EQ(RunFilterhost({"convert", dir + "/back.dcx", dir + "/p.gif", "--quiet"}).status, 0);
    EXPECT_EQ(ShellOutput("/usr/bin/identify -format '%Wx%H ' " + Q(dir + "/p.gif")), "30x50 30x50 ");
    ASSERT_EQ(RunFilterhost({"animate", dir + "/made.dcx", dir + "/a.ppm", dir + "/b.ppm", "--quiet"}).status, 0);
    EXPECT_EQ(ShellOutput("/usr/bin/identify -format '%wx%h\\n' " + Q(dir + "/made.dcx")), "30x20\n10x50\n");

    // Cut inside the second page: refused, or its whole first page.
    const std::vector<uint8_t> whole = ReadFile(dir + "/im.dcx");
    WriteFile(dir + "/cut.dcx", std::span(whole).first(whole.size() - 40));
    CommandResult cut = RunFilterhost({"convert", dir + "/cut.dcx", dir + "/cut.dcx.out.dcx", "--quiet"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("page 1: the file ends inside it (--partial writes what was decoded)"), std::string::npos)
        << cut.err;
    CommandResult kept = RunFilterhost({"convert", dir + "/cut.dcx", dir + "/kept-%d.ppm", "--partial", "--quiet"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_NE(kept.err.find("warning: page 1: the file ends inside it; writing what was decoded"), std::string::npos)
        << kept.err;
    EXPECT_EQ(PixelsOf(dir + "/kept-0.ppm"), a);
    EXPECT_FALSE(FileExists(dir + "/kept-1.ppm"));

    // Six pages of 160 x 100 under a limit of 20000 pixels.
    std::string six;
    for (int i = 0; i < 6; ++i) {
        const std::string page = dir + "/s" + std::to_string(i) + ".ppm";
        WriteFile(page, Ppm(160, 100, Picture(160, 100, 20, false, uint32_t(i))));
        six += " " + Q(page);
    }
    ASSERT_EQ(ShellOutput("/usr/bin/convert" + six + " " + Q(dir + "/six.dcx") + " && echo ok"), "ok\n");
    for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
             {dir + "/still.ppm"}, {dir + "/f0.ppm", "--frame", "0"}, {dir + "/f5.ppm", "--frame", "5"}}) {
        std::vector<std::string> args = {"convert", dir + "/six.dcx"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--max-pixels", "20000", "--quiet"});
        CommandResult r = RunFilterhost(args);
        EXPECT_EQ(r.status, 0) << extra[0] << ": " << r.err;
    }
    EXPECT_EQ(PixelsOf(dir + "/f5.ppm"), Picture(160, 100, 20, false, 5));
    CommandResult all = RunFilterhost({"convert", dir + "/six.dcx", dir + "/all.gif", "--max-pixels", "20000"});
    EXPECT_EQ(all.status, 1);
    EXPECT_NE(all.err.find("together pass the pixel limit of 20000 pixels they share (32000 pixels"), std::string::npos)
        << all.err;
}
