// PNG output: each picture in the smallest lossless type that holds it, read
// back to the same pixels by our reader, ImageMagick and Pillow,
// and no larger than ImageMagick's PNG of the same picture where the type
// is a palette or grey.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <png.h>
#include <zlib.h>
#include <cstdio>
#include <cstring>
#include <functional>

#include "filterhost/codecs.h"
#include "gifbuilder.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

// A picture the test holds itself: w*h pixels of three bytes each, in row order, in rgb, so
// expected results are built without the code under test.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    // When set, one flag per pixel in the same order as rgb; a nonzero flag hides that pixel.
    std::vector<uint8_t> hidden;  // empty: none
};

// RGBA as every decoder below gives it: alpha 0 with RGB 0 where hidden.
std::vector<uint8_t> Rgba(const Picture& p) {
    // Sized in std::size_t so w*h*4 is never formed in int, and zero-filled so a hidden pixel only
    // has to be skipped to end up 0,0,0,0.
    std::vector<uint8_t> out(std::size_t(p.w) * std::size_t(p.h) * 4, 0);
    for (std::size_t i = 0; i < std::size_t(p.w) * std::size_t(p.h); ++i) {
        // Skipping gives hidden pixels RGB 0 as well as alpha 0, the form each reader's output is
        // brought to before comparing.
        if (!p.hidden.empty() && p.hidden[i]) continue;
        std::memcpy(&out[4 * i], &p.rgb[3 * i], 3);
        out[4 * i + 3] = 255;
    }
    return out;
}

// Calls colour once per pixel, row by row, and splits its 0xRRGGBB result into three bytes, so
// 0xC02010 becomes C0 20 10; the picture has no mask.
Picture Make(int w, int h, const std::function<uint32_t(int, int)>& colour) {
    Picture p{w, h, {}, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = colour(x, y);
            p.rgb.insert(p.rgb.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
        }
    return p;
}

// Repeats v in each channel: Grey(85) is 0x555555; only 0..255 keeps the channels apart.
uint32_t Grey(int v) { return uint32_t(v) * 0x010101u; }

// Pillow counts as present only when python3 runs and the import exits with status 0.
bool HavePillow() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }

// Pillow converts to RGBA and the script writes four bytes per pixel, all four 0 where alpha is 0,
// so the colour a file keeps under a transparent pixel cannot make the comparison differ.
std::vector<uint8_t> ByPillow(const std::string& path) {
    std::string bytes = ShellOutput(
        "/usr/bin/python3 -c \"import sys; from PIL import Image; "
        "im = Image.open(sys.argv[1]).convert('RGBA'); "
        "sys.stdout.buffer.write(bytes(0 if p[3] == 0 else v for p in im.getdata() for v in p))\" " +
        path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> ByOurReader(const std::vector<uint8_t>& png) {
    // Our reader's bitmap is flattened to RGB plus a transparency list, which Rgba then takes as
    // the mask, giving the same layout as the expected bytes.
    fh::RgbImage img = fh::ToRgb(fh::ReadPng(png).MaskedBitmap());
    Picture p{img.width, img.height, img.rgb, img.transparent};
    return Rgba(p);
}

// The picture as a PAM file with alpha, for ImageMagick to write as PNG.
std::vector<uint8_t> Pam(const Picture& p) {
    // A P7 header with four samples a pixel, for ImageMagick; the samples follow straight after
    // ENDHDR.
    std::string head = "P7\nWIDTH " + std::to_string(p.w) + "\nHEIGHT " + std::to_string(p.h) +
                       "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    std::vector<uint8_t> rgba = Rgba(p);
    if (p.hidden.empty())
        for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i + 3] = 255;
    out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

}  // namespace

TEST(PngOutput, SmallestTypeReadBackByEveryDecoder) {
    // Each case names the IHDR colour type and bit depth the writer must choose and whether a tRNS
    // chunk must appear.
    struct Case {
        std::string what;
        Picture picture;
        Graphic graphic;  // when set, written instead of the picture (a palette bitmap)
        uint8_t colourType, depth;
        bool trns;
    };
    std::vector<Case> cases;
    // Cases built from a Picture leave graphic empty, and the loop below makes their bitmap from
    // the picture.
    auto add = [&](std::string what, Picture p, uint8_t type, uint8_t depth, bool trns) {
        cases.push_back({std::move(what), std::move(p), Graphic(), type, depth, trns});
    };
    // (x+y)%3 picks one of two colours, so a two-entry palette needs 1-bit indices; 13 pixels end
    // a row partway into its second byte.
    add("two colours, 13 wide", Make(13, 9, [](int x, int y) { return (x + y) % 3 ? 0xC02010u : 0x1030F0u; }), 3, 1,
        false);
    // Only black and white, so grey at depth 1 fits; one pixel a row leaves seven padding bits in
    // each row's byte.
    add("black and white, 1 wide", Make(1, 17, [](int, int y) { return y % 2 ? 0xFFFFFFu : 0u; }), 0, 1, false);
    // (x*y)%4+1 runs 1 to 4, giving four multiples of 0x102030 up to 0x4080C0, which fit 2-bit
    // palette indices.
    add("four colours", Make(21, 7, [](int x, int y) { return 0x102030u * uint32_t((x * y) % 4 + 1); }), 3, 2, false);
    // Sixteen distinct multiples of 0x0A1B2C, all below 2^24, need 4-bit indices; 37 pixels at 4
    // bits end a row in half a byte.
    add("sixteen colours, 37 wide",
        Make(37, 11, [](int x, int y) { return 0x0A1B2Cu * uint32_t((x + 3 * y) % 16 + 1); }), 3, 4, false);
    // 85 times 0..3 gives 0, 85, 170, 255, exactly the levels a 2-bit grey sample scales to, so
    // grey at depth 2 holds them losslessly.
    add("four grey levels", Make(30, 5, [](int x, int) { return Grey(85 * (x % 4)); }), 0, 2, false);
    // 17 times 0..15 gives 0..255 in steps of 17, the levels of a 4-bit grey sample.
    add("sixteen grey levels", Make(33, 6, [](int x, int y) { return Grey(17 * ((x + y) % 16)); }), 0, 4, false);
    // Every level from 0 to 255 can occur, so only 8-bit grey is lossless.
    add("grey ramp", Make(64, 40, [](int x, int y) { return Grey((x * 3 + y * 5) % 256); }), 0, 8, false);
    add("two hundred colours", Make(50, 40, [](int x, int y) { return 0x030507u * uint32_t((x * 7 + y) % 200); }), 3, 8,
        false);
    {
        // Cases built from PhotoRgb are expected as 8-bit RGB, the second with a tRNS chunk once
        // every fifth pixel is hidden.
        Picture photo{96, 64, PhotoRgb(96, 64, 4), {}};
        add("photograph", photo, 2, 8, false);
        Picture masked = photo;
        masked.hidden.assign(std::size_t(96 * 64), 0);
        for (std::size_t i = 0; i < masked.hidden.size(); i += 5) masked.hidden[i] = 1;
        add("photograph with a mask", masked, 2, 8, true);
    }
    {
        // Six colours, (x+y)%6+1 from 1 to 6, are too many for 2-bit indices, so depth 4 is
        // expected, with tRNS for every fourth pixel hidden.
        Picture few = Make(19, 8, [](int x, int y) { return 0x203040u * uint32_t((x + y) % 6 + 1); });
        few.hidden.assign(std::size_t(19 * 8), 0);
        for (std::size_t i = 0; i < few.hidden.size(); i += 4) few.hidden[i] = 1;
        add("six colours with a mask", few, 3, 4, true);
    }
    {
        // A palette bitmap of 256 entries that uses 5 of them.
        std::vector<PaletteColor> palette = DistinctColours(256, 9);
        std::vector<uint8_t> indices(23 * 9);
        // Indices 0, 40, 80, 120 and 160 use five of the 256 entries; the case expects 4-bit
        // indices, so the depth must follow the entries used, not the palette's length.
        for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(40 * (i % 5));
        Picture p{23, 9, Colours(MakeIndexed(23, 9, indices, palette)), {}};
        Case c{"palette bitmap using 5 of 256 entries", p, Graphic(), 3, 4, false};
        // Setting graphic makes the loop write this palette bitmap as it is instead of building an
        // RGB bitmap from the picture.
        c.graphic.Assign(MakeIndexed(23, 9, indices, palette));
        cases.push_back(c);
    }

    const std::string dir = TempDir();
    // Without Pillow its check is skipped with a note; without ImageMagick each case stops after
    // our reader and Pillow, size comparison included.
    const bool pillow = HavePillow(), magick = HaveImageMagick();
    if (!pillow) std::printf("Pillow is not installed: libpng and ImageMagick judge\n");
    int n = 0;
    for (Case& c : cases) {
        Graphic g = c.graphic;
        // Cases without a graphic get an RGB bitmap, with a mask only when the picture hides
        // pixels.
        if (g.IsEmpty())
            g.Assign(c.picture.hidden.empty() ? MaskedBitmap(MakeRgb(c.picture.w, c.picture.h, c.picture.rgb))
                                              : MaskedBitmap(MakeRgb(c.picture.w, c.picture.h, c.picture.rgb),
                                                             MakeMask(c.picture.w, c.picture.h, c.picture.hidden)));
        const std::vector<uint8_t> png = fh::WritePng(g);
        // Signature 8 bytes, then IHDR's length 4, type 4, width 4 and height 4, puts bit depth at
        // byte 24 and colour type at byte 25; 33 bytes is the signature plus the whole IHDR chunk
        // with its CRC.
        ASSERT_GT(png.size(), 33u) << c.what;
        EXPECT_EQ(png[24], c.depth) << c.what << ": bit depth";
        EXPECT_EQ(png[25], c.colourType) << c.what << ": colour type";
        const bool trns = std::string(png.begin(), png.end()).find("tRNS") != std::string::npos;
        EXPECT_EQ(trns, c.trns) << c.what;
        const std::vector<uint8_t> expected = Rgba(c.picture);
        EXPECT_EQ(ByOurReader(png), expected) << c.what << " (our reader)";
        // Each case gets its own numbered file, as Pillow and ImageMagick read from disk.
        const std::string path = dir + "/" + std::to_string(n++) + ".png";
        WriteFile(path, png);
        if (pillow) {
            EXPECT_EQ(ByPillow(path), expected) << c.what << " (Pillow)";
        }
        if (!magick) continue;
        int w = 0, h = 0;
        std::vector<std::vector<uint8_t>> im = CoalescedByImageMagick(path, w, h);
        ASSERT_EQ(im.size(), 1u) << c.what;
        EXPECT_EQ(im[0], expected) << c.what << " (ImageMagick)";
        // ImageMagick's own PNG of the same picture.
        WriteFile(path + ".pam", Pam(c.picture));
        ShellOutput("/usr/bin/convert " + path + ".pam " + path + ".im.png");
        const std::size_t theirs = ReadFile(path + ".im.png").size();
        std::printf("%-42s ours %6zu bytes, ImageMagick's %6zu\n", c.what.c_str(), png.size(), theirs);
        // Only grey and palette types (0 and 3) must not exceed ImageMagick's size; for RGB the
        // sizes are printed only.
        if (c.colourType == 0 || c.colourType == 3) {
            EXPECT_LE(png.size(), theirs) << c.what;
        }
    }
}

// The physical size survives as pHYs.
TEST(PngOutput, PhysicalSizeIsKept) {
    Graphic g;
    g.Assign(MakeRgb(100, 50, PhotoRgb(100, 50, 2)));
    // 2540 by 1270 hundredths of a millimetre is one inch by half an inch, which for 100 by 50
    // pixels gives the 100 pixels an inch.
    g.SetPreferredSize({2540, 1270}, MapMode{MapMode::HundredthMm});  // 100 pixels an inch
    const std::vector<uint8_t> png = fh::WritePng(g);
    EXPECT_NE(std::string(png.begin(), png.end()).find("pHYs"), std::string::npos);
    Graphic back = fh::ReadPng(png);
    // The size read back must equal the one set to the hundredth of a millimetre, so writing pHYs
    // and reading it back must keep it.
    EXPECT_EQ(back.PreferredSize(), (Size{2540, 1270}));
}

namespace {

// A PNG made chunk by chunk, each with its CRC (or a wrong one).
struct ChunkedPng {
    // The whole file as built so far; the constructor starts it with the PNG signature, so each
    // Add appends a chunk after it.
    std::vector<uint8_t> bytes;
    ChunkedPng() {
        static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        bytes.assign(kSignature, kSignature + 8);
    }
    // Writes the length big-endian, then type and data, then a CRC-32 over type and data as PNG
    // requires; a nonzero claimed replaces only the length field, so the file can claim more bytes
    // than follow, and goodCrc false flips the CRC's lowest bit.
    void Add(const char* type, const std::vector<uint8_t>& data, bool goodCrc = true, uint32_t claimed = 0) {
        // claimed 0 means the true length, so this helper cannot claim zero for a chunk that has
        // data.
        const uint32_t n = claimed ? claimed : uint32_t(data.size());
        bytes.insert(bytes.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        std::vector<uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        bytes.insert(bytes.end(), body.begin(), body.end());
        uint32_t crc = uint32_t(crc32(0, body.data(), uInt(body.size())));
        if (!goodCrc) crc ^= 1;
        bytes.insert(bytes.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    }
    // IHDR's 13 bytes: width and height big-endian, bit depth, colour type, then compression,
    // filter and interlace method all 0; the defaults are 8-bit RGB without interlacing.
    void Header(uint32_t w, uint32_t h, uint8_t depth = 8, uint8_t type = 2) {
        Add("IHDR", {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 24),
                     uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h), depth, type, 0, 0, 0});
    }
};

// libpng's 8-bit RGB rows of a PNG in memory (empty when it refuses it).
std::vector<uint8_t> LibpngRgbRows(const std::vector<uint8_t>& file) {
    // libpng's simplified reader needs the struct zeroed and its version set before it begins.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
    // Asking for PNG_FORMAT_RGB has libpng convert whatever type the file has into 8-bit RGB,
    // sized next by PNG_IMAGE_SIZE.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rows(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed one after another; a failure here leaves an empty
    // result, the same as a refusal at the start.
    if (!png_image_finish_read(&image, nullptr, rows.data(), 0, nullptr)) rows.clear();
    png_image_free(&image);
    return rows;
}

// Rows of w x h RGB, filter 0, compressed: the first sample `value`, the
// rest noise (so that half the stream holds about half the rows).
std::vector<uint8_t> Compressed(uint32_t w, uint32_t h, uint8_t value) {
    std::vector<uint8_t> raw;
    uint32_t seed = 1;
    for (uint32_t y = 0; y < h; ++y) {
        // Each row starts with filter type 0, so the decoded samples are the raw bytes that
        // follow.
        raw.push_back(0);
        for (std::size_t i = 0; i < std::size_t(w) * 3; ++i) {
            // A linear congruential generator with a fixed seed gives the same noise every run,
            // and noise barely compresses, so the stream's bytes spread evenly over the rows.
            seed = seed * 1664525u + 1013904223u;
            // Only the first sample of the first row is set, so a test can find value at the start
            // of the decoded pixels.
            raw.push_back(y == 0 && i == 0 ? value : uint8_t(seed >> 24));
        }
    }
    // compressBound gives room for the worst case; compress sets n to the bytes written and the
    // vector is cut to that.
    uLongf n = compressBound(uLong(raw.size()));
    std::vector<uint8_t> out(n);
    compress(out.data(), &n, raw.data(), uLong(raw.size()));
    out.resize(n);
    return out;
}

}  // namespace

// Hostile chunks: huge claimed lengths, compressed text that would inflate
// to a gigabyte, CRC damage, cut image data. Each refused or read at once
// (no allocation for what a length claims); damage in the image data ends
// the picture at the last whole row, named, and --partial writes it.
TEST(PngInput, HostileChunksAreBoundedAndDamageNamed) {
    const std::string dir = TempDir();
    // 16 by 8 RGB rows whose first sample is 40, the value checked once --partial has written the
    // cut file.
    const std::vector<uint8_t> idat = Compressed(16, 8, 40);
    // zTXt: keyword, 0, method 0, then a gigabyte of 'x' deflated.
    std::vector<uint8_t> bomb;
    {
        // 2^24 bytes, 16 MiB, of 'x' deflated at level 9; 64 copies of that stream make up the
        // gigabyte of text.
        std::vector<uint8_t> text(std::size_t(1) << 24, 'x');
        uLongf n = compressBound(uLong(text.size()));
        std::vector<uint8_t> z(n);
        compress2(z.data(), &n, text.data(), uLong(text.size()), 9);
        z.resize(n);
        bomb = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
        for (int i = 0; i < 64; ++i) bomb.insert(bomb.end(), z.begin(), z.end());
    }
    struct Case {
        const char* name;
        std::function<void(ChunkedPng&)> make;
        int status;
        const char* said;  // in the message; "" for none
    } cases[] = {
        {"huge tEXt claimed",
         [&](ChunkedPng& p) {
             p.Header(16, 8);
             // Three data bytes under a length near 2^31: the file ends inside the chunk before
             // any image data.
             p.Add("tEXt", {'a', 0, 'b'}, true, 0x7FFFFFF0);
         },
         1, "the input ended early"},
        {"huge sPLT, pCAL, sCAL before the data",
         [&](ChunkedPng& p) {
             p.Header(16, 8);
             p.Add("sPLT", {'a', 0, 8});
             p.Add("pCAL", std::vector<uint8_t>(64, 1));
             p.Add("sCAL", {1, '1', 0, '1'});
             p.Add("IDAT", idat);
             p.Add("IEND", {});
         },
         0, ""},
        {"zTXt bomb",
         [&](ChunkedPng& p) {
             p.Header(16, 8);
             p.Add("zTXt", bomb);
             p.Add("IDAT", idat);
             p.Add("IEND", {});
         },
         0, ""},
        {"damaged IHDR",
         [&](ChunkedPng& p) {
             p.bytes.push_back(0);
             p.bytes.pop_back();
             // An all-zero IHDR with a wrong CRC: IHDR is critical, so its CRC failure refuses the
             // file.
             p.Add("IHDR", std::vector<uint8_t>(13, 0), false);
         },
         1, "fails its CRC"},
        {"damaged tEXt",
         [&](ChunkedPng& p) {
             p.Header(16, 8);
             // A damaged ancillary chunk before good image data is skipped with a note and the
             // picture is still converted.
             p.Add("tEXt", {'a', 0, 'b'}, false);
             p.Add("IDAT", idat);
             p.Add("IEND", {});
         },
         0, "ancillary chunks that fail their CRC are skipped"},
        {"cut image data",
         [&](ChunkedPng& p) {
             p.Header(16, 8);
             // Half the stream and no IEND: the message names the row reached and the command
             // fails.
             p.Add("IDAT", std::vector<uint8_t>(idat.begin(), idat.begin() + std::ptrdiff_t(idat.size() / 2)));
         },
         1, "the input ended early at row "},
        {"second IDAT damaged",
         [&](ChunkedPng& p) {
             p.Header(16, 8);
             const std::size_t half = idat.size() / 2;
             p.Add("IDAT", std::vector<uint8_t>(idat.begin(), idat.begin() + std::ptrdiff_t(half)));
             // The first half is sound and the second fails its CRC, so the message names the row
             // where the damage was reached.
             p.Add("IDAT", std::vector<uint8_t>(idat.begin() + std::ptrdiff_t(half), idat.end()), false);
             p.Add("IEND", {});
         },
         1, "damaged PNG data at row "},
        {"empty ancillary chunks",
         [&](ChunkedPng& p) {
             p.Header(16, 8);
             // Each of these chunks is empty, too short for what it holds, and is skipped with a
             // note.
             p.Add("gAMA", {});
             p.Add("pHYs", {});
             p.Add("sRGB", {});
             p.Add("IDAT", idat);
             p.Add("IEND", {});
         },
         0, "malformed colour chunks are skipped"},
        {"wrong Adler-32 after whole data",
         [&](ChunkedPng& p) {
             p.Header(16, 8);
             std::vector<uint8_t> bad = idat;
             // A zlib stream ends with its Adler-32, so flipping the last byte damages only the
             // checksum, after every row is decoded.
             bad.back() ^= 1;
             p.Add("IDAT", bad);
             p.Add("IEND", {});
         },
         0, "after the picture's last row: the image data's checksum (Adler-32) is wrong"},
        {"whole data, then the file ends inside its IDAT chunk",
         [&](ChunkedPng& p) {
             p.Header(16, 8);
             // All the data is present but the length claims 0x3FFFFFFF bytes, so the file ends
             // inside the chunk after the last row.
             p.Add("IDAT", idat, true, 0x3FFFFFFF);
         },
         0, "after the picture's last row: the file ends inside the image data"},
        {"animated PNG",
         [&](ChunkedPng& p) {
             p.Header(16, 8);
             // acTL's first four bytes give 3 frames big-endian; the fdAT after the still image is
             // not read.
             p.Add("acTL", {0, 0, 0, 3, 0, 0, 0, 0});
             p.Add("IDAT", idat);
             p.Add("fdAT", {0, 0, 0, 1, 1, 2, 3});
             p.Add("IEND", {});
         },
         0, "an animated PNG of 3 frames: only its still image is read"},
        {"unknown critical chunk",
         [&](ChunkedPng& p) {
             p.Header(16, 8);
             // An uppercase first letter marks a chunk critical, so an unknown one refuses the
             // file.
             p.Add("QUUX", {1});
             p.Add("IDAT", idat);
             p.Add("IEND", {});
         },
         1, "unknown critical chunk QUUX"},
        {"claims 60000 x 60000 from 40 bytes",
         [&](ChunkedPng& p) {
             // 60000 by 60000 is 3.6 billion pixels, under the 4000000000 --max-pixels given
             // below, so the refusal is not from the pixel limit.
             p.Header(60000, 60000);
             p.Add("IDAT", idat);
             p.Add("IEND", {});
         },
         1, "cannot hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkedPng png;
        c.make(png);
        const std::string in = dir + "/in.png";
        WriteFile(in, png.bytes);
        // --max-pixels is raised to four billion so the size limit decides no case here.
        const CommandResult r = RunFilterhost({"convert", in, dir + "/out.ppm", "-q", "--max-pixels", "4000000000"});
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty said is found at position 0, so it passes for any message.
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        if (c.status != 0) {
            // Every failure must name the input file.
            EXPECT_NE(r.err.find("in.png"), std::string::npos) << r.err;
        }
        // Each case starts without an output file left by the one before.
        std::remove((dir + "/out.ppm").c_str());
    }
    // A chunk of each kind claiming 2 GB that the file does not hold (as
    // libpng's crasher files do): refused at once naming the chunk before
    // the image data; after whole image data, the picture is given and the
    // cut said.
    for (const char* kind : {"bKGD", "cHRM", "eXIf", "gAMA", "hIST", "iCCP", "iTXt", "juNK", "juNk", "pCAL", "pHYs",
                             "sCAL", "sPLT", "sRGB", "sTER", "tEXt", "tIME", "zTXt"}) {
        SCOPED_TRACE(kind);
        for (const bool afterData : {false, true}) {
            ChunkedPng png;
            png.Header(16, 8);
            if (afterData) png.Add("IDAT", idat);
            // 0x7FFFFFFF is the largest length PNG allows, with only nine bytes actually present.
            png.Add(kind, {'k', 0, 0, 0, 0, 0, 0, 0, 0}, true, 0x7FFFFFFF);
            const std::string in = dir + "/huge.png";
            WriteFile(in, png.bytes);
            const CommandResult r = RunFilterhost({"convert", in, dir + "/out.ppm", "-q"});
            // Before image data the file fails; after a whole IDAT the picture is written with
            // status 0, while the message still names the chunk.
            EXPECT_EQ(r.status, afterData ? 0 : 1) << r.err;
            EXPECT_NE(r.err.find("huge.png"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(std::string("inside the ") + kind + " chunk"), std::string::npos) << r.err;
            std::remove((dir + "/out.ppm").c_str());
        }
    }
    // --partial writes the rows before the damage.
    ChunkedPng cut;
    cut.Header(16, 8);
    cut.Add("IDAT", std::vector<uint8_t>(idat.begin(), idat.begin() + std::ptrdiff_t(idat.size() / 2)));
    WriteFile(dir + "/cut.png", cut.bytes);
    const CommandResult partial = RunFilterhost({"convert", dir + "/cut.png", dir + "/cut.ppm", "--partial"});
    EXPECT_EQ(partial.status, 0) << partial.err;
    // --partial still says where the input ended, with exit status 0.
    EXPECT_NE(partial.err.find("the input ended early at row "), std::string::npos) << partial.err;
    const std::vector<uint8_t> ppm = ReadFile(dir + "/cut.ppm");
    // The last 16*8*3 = 384 bytes of the binary PPM are its samples, whatever its header's length.
    ASSERT_GE(ppm.size(), 16u * 8 * 3);
    // Compressed set the first sample to 40, so a first row kept as it was puts 40 at byte
    // size-384.
    EXPECT_EQ(ppm[ppm.size() - 16 * 8 * 3], 40) << "the first row as it was";
    const std::size_t at = partial.err.find("at row ");
    ASSERT_NE(at, std::string::npos);
    // The row number starts 7 characters after the start of "at row ", the length of that text.
    const std::size_t reached = std::stoul(partial.err.substr(at + 7));
    // Rows from reached up to row 7 were never decoded; for reached 3 that is 5*16*3 = 240 bytes,
    // all expected 0.
    const std::ptrdiff_t rest = std::ptrdiff_t((8 - reached) * 16 * 3);
    EXPECT_EQ(std::count(ppm.end() - rest, ppm.end(), 0), rest) << "rows not reached are black";
}

// Image data split over many chunks (some empty, some of one byte, the
// split falling inside the zlib header and the Adler-32) is the same
// picture as in one chunk: the command gathers the pieces in place in the
// file's bytes, the library reader in a copy. Each against libpng's rows.
TEST(PngInput, ImageDataInManyChunksIsOneStream) {
    const std::string dir = TempDir();
    // 61 by 37 RGB, first sample 9.
    const std::vector<uint8_t> idat = Compressed(61, 37, 9);
    ChunkedPng whole;
    whole.Header(61, 37);
    whole.Add("IDAT", idat);
    whole.Add("IEND", {});
    ChunkedPng split;
    split.Header(61, 37);
    // A tEXt chunk sits between IHDR and the first IDAT.
    split.Add("tEXt", {'a', 0, 'b'});
    // The cycle 1, 0, 1 splits the two-byte zlib header over the first and third IDAT with an
    // empty chunk between; every 0 makes an empty chunk.
    const std::size_t sizes[] = {1, 0, 1, 7, 0, 13, 255, 1, 64};
    std::size_t at = 0;
    for (std::size_t i = 0; at < idat.size(); ++i) {
        // The last piece is cut to what remains, so the pieces end exactly at the stream's end.
        const std::size_t n = std::min(sizes[i % std::size(sizes)], idat.size() - at);
        split.Add("IDAT",
                  std::vector<uint8_t>(idat.begin() + std::ptrdiff_t(at), idat.begin() + std::ptrdiff_t(at + n)));
        at += n;
    }
    split.Add("IEND", {});
    WriteFile(dir + "/whole.png", whole.bytes);
    WriteFile(dir + "/split.png", split.bytes);
    const CommandResult a = RunFilterhost({"convert", dir + "/whole.png", dir + "/whole.ppm", "-q"});
    const CommandResult b = RunFilterhost({"convert", dir + "/split.png", dir + "/split.ppm", "-q"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    const std::vector<uint8_t> ppm = ReadFile(dir + "/split.ppm");
    // Split and whole must give the very same PPM bytes through the command.
    EXPECT_EQ(ppm, ReadFile(dir + "/whole.ppm"));
    // libpng's rows: the PPM's samples after its header.
    const std::vector<uint8_t> rows = LibpngRgbRows(split.bytes);
    ASSERT_EQ(rows.size(), std::size_t(61) * 37 * 3);
    // libpng's rows must match the PPM's last 61*37*3 = 6771 bytes.
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), ppm.end() - std::ptrdiff_t(rows.size())));
    // The library reader is given the same split file's bytes in memory and must find its 61 by 37
    // size.
    const Graphic g = fh::ReadPng(std::span<const uint8_t>(split.bytes));
    EXPECT_EQ(g.PixelSize(), (Size{61, 37}));
}
