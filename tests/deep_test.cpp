// Deep pictures through the command: every PNG colour type, bit depth and
// transparency form, interlaced or not, comes out of PNG to PNG and PNG to
// PAM with the same samples. Inputs are written by libpng here; inputs and
// outputs are read by libpng with no transformation (and PAM by the test's
// own parser), each normalised to 16-bit RGBA in the test.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>

#include "testsupport.h"

using namespace testing_support;

namespace {

struct PngCase {
    const char* name;
    int colourType;
    int depth;
    bool trns;
    bool interlaced;
    int filter = 0;  // one PNG_FILTER_* for every row; 0: libpng's choice
};

// The samples as 16-bit RGBA, in a form that compares whatever the layout.
using Rgba16 = std::vector<uint16_t>;

constexpr int kW = 13, kH = 11;

uint32_t Noise(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

struct Written {
    std::vector<uint8_t> bytes;
};

void Sink(png_structp png, png_bytep data, png_size_t n) {
    auto* w = static_cast<Written*>(png_get_io_ptr(png));
    w->bytes.insert(w->bytes.end(), data, data + n);
}
void Flush(png_structp) {}

// A small picture of the case's layout: raw samples at random, a few pixels
// on the tRNS key, a palette of 2^depth entries (some partly transparent),
// and gAMA and sBIT to be carried over.
std::vector<uint8_t> MakePng(const PngCase& c) {
    const int channels = c.colourType == PNG_COLOR_TYPE_RGB          ? 3
                         : c.colourType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                         : c.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                     : 1;
    const uint32_t top = (1u << c.depth) - 1;
    uint32_t seed = uint32_t(c.colourType * 100 + c.depth * 7 + c.trns * 3 + c.interlaced);
    std::vector<std::vector<uint32_t>> samples(kH, std::vector<uint32_t>(std::size_t(kW) * channels));
    for (auto& row : samples)
        for (uint32_t& v : row) v = Noise(seed) % (top + 1);
    // The key colour appears: the first pixels of row 2.
    const std::vector<uint32_t> key = {top / 3, top / 2, top};
    if (c.trns && c.colourType != PNG_COLOR_TYPE_PALETTE)
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < channels; ++k) samples[2][std::size_t(x * channels + k)] = key[std::size_t(k)];
    // Alpha of 0 under varied colours, full alpha and some between.
    if (channels == 2 || channels == 4)
        for (int x = 0; x < kW; x += 4) {
            samples[4][std::size_t(x * channels + channels - 1)] = 0;
            samples[5][std::size_t(x * channels + channels - 1)] = top;
        }

    Written out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, Sink, Flush);
    if (c.filter) png_set_filter(png, 0, c.filter);
    png_set_IHDR(png, info, kW, kH, c.depth, c.colourType, c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_gAMA_fixed(png, info, 45455);
    if (c.colourType == PNG_COLOR_TYPE_PALETTE) {
        std::vector<png_color> plte(std::size_t(top) + 1);
        std::vector<png_byte> alpha(plte.size());
        for (std::size_t i = 0; i < plte.size(); ++i) {
            plte[i] = {png_byte(Noise(seed)), png_byte(Noise(seed)), png_byte(Noise(seed))};
            alpha[i] = png_byte(i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : 100 + i);
        }
        png_set_PLTE(png, info, plte.data(), int(plte.size()));
        if (c.trns) png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
    } else if (c.trns) {
        png_color_16 k{};
        k.gray = png_uint_16(key[0]);
        k.red = png_uint_16(key[0]), k.green = png_uint_16(key[1]), k.blue = png_uint_16(key[2]);
        png_set_tRNS(png, info, nullptr, 0, &k);
    }
    png_color_8 sbit{};
    const png_byte bits = png_byte(c.colourType == PNG_COLOR_TYPE_PALETTE ? 8 : c.depth);
    sbit.red = sbit.green = sbit.blue = sbit.gray = sbit.alpha = bits;
    png_set_sBIT(png, info, &sbit);
    png_write_info(png, info);
    std::vector<std::vector<png_byte>> rows(kH, std::vector<png_byte>(png_get_rowbytes(png, info), 0));
    for (int y = 0; y < kH; ++y)
        for (std::size_t i = 0; i < samples[std::size_t(y)].size(); ++i) {
            const uint32_t v = samples[std::size_t(y)][i];
            auto& r = rows[std::size_t(y)];
            if (c.depth == 16) r[2 * i] = png_byte(v >> 8), r[2 * i + 1] = png_byte(v);
            else if (c.depth == 8) r[i] = png_byte(v);
            else r[i * std::size_t(c.depth) / 8] |= png_byte(v << (8 - c.depth - int(i * std::size_t(c.depth) % 8)));
        }
    std::vector<png_bytep> pointers;
    for (auto& r : rows) pointers.push_back(r.data());
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out.bytes;
}

struct Source {
    std::span<const uint8_t> bytes;
    std::size_t at = 0;
};
void Feed(png_structp png, png_bytep data, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    if (s->at + n > s->bytes.size()) png_error(png, "short");
    std::memcpy(data, s->bytes.data() + s->at, n);
    s->at += n;
}

struct Decoded {
    bool ok = false;
    Rgba16 rgba;
    int colourType = -1, depth = 0;
    bool gamma = false;
    png_fixed_point gammaValue = 0;
};

// The rows libpng read, as stored, normalised to 16-bit RGBA (a function
// of its own: nothing here is live across the caller's setjmp).
[[gnu::noinline]] void Normalise(png_structp png, png_infop info, Decoded& d) {
    const int w = int(png_get_image_width(png, info)), h = int(png_get_image_height(png, info));
    const int type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    d.colourType = type;
    d.depth = depth;
    d.gamma = png_get_gAMA_fixed(png, info, &d.gammaValue) != 0;
    const uint32_t top = (1u << depth) - 1;
    const uint32_t scale = 65535 / top;
    png_colorp plte = nullptr;
    int entries = 0;
    png_get_PLTE(png, info, &plte, &entries);
    png_bytep alpha = nullptr;
    int alphas = 0;
    png_color_16p key = nullptr;
    const bool trns = png_get_tRNS(png, info, &alpha, &alphas, &key) != 0;
    const int channels = png_get_channels(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t raw[4] = {};
            for (int k = 0; k < channels; ++k) {
                const std::size_t i = std::size_t(x) * std::size_t(channels) + std::size_t(k);
                const png_bytep r = rows[y];
                raw[k] =
                    depth == 16 ? uint32_t(r[2 * i]) << 8 | r[2 * i + 1]
                    : depth == 8
                        ? r[i]
                        : uint32_t(r[i * std::size_t(depth) / 8] >> (8 - depth - int(i * std::size_t(depth) % 8))) &
                              top;
            }
            uint16_t px[4] = {0, 0, 0, 65535};
            if (type == PNG_COLOR_TYPE_PALETTE) {
                const png_color c = plte[raw[0]];
                px[0] = uint16_t(c.red * 257), px[1] = uint16_t(c.green * 257), px[2] = uint16_t(c.blue * 257);
                if (trns && int(raw[0]) < alphas) px[3] = uint16_t(alpha[raw[0]] * 257);
            } else if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) {
                px[0] = px[1] = px[2] = uint16_t(raw[0] * scale);
                if (type == PNG_COLOR_TYPE_GRAY_ALPHA) px[3] = uint16_t(raw[1] * scale);
                else if (trns && raw[0] == key->gray) px[3] = 0;
            } else {
                for (int k = 0; k < 3; ++k) px[k] = uint16_t(raw[k] * scale);
                if (type == PNG_COLOR_TYPE_RGB_ALPHA) px[3] = uint16_t(raw[3] * scale);
                else if (trns && raw[0] == key->red && raw[1] == key->green && raw[2] == key->blue) px[3] = 0;
            }
            d.rgba.insert(d.rgba.end(), px, px + 4);
        }
}

// libpng with no transformation: raw rows, normalised here.
Decoded DecodeRaw(std::span<const uint8_t> bytes) {
    Decoded d;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Source src{bytes};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return d;
    }
    png_set_read_fn(png, &src, Feed);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    Normalise(png, info, d);
    png_destroy_read_struct(&png, &info, nullptr);
    d.ok = true;
    return d;
}

std::string FirstDifference(const Rgba16& a, const Rgba16& b) {
    if (a.size() != b.size()) return ": " + std::to_string(a.size()) + " samples against " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); i += 4)
        if (!std::equal(&a[i], &a[i] + 4, &b[i]))
            return ": pixel " + std::to_string(i / 4) + " was " + std::to_string(a[i]) + "," +
                   std::to_string(a[i + 1]) + "," + std::to_string(a[i + 2]) + "," + std::to_string(a[i + 3]) +
                   ", is " + std::to_string(b[i]) + "," + std::to_string(b[i + 1]) + "," + std::to_string(b[i + 2]) +
                   "," + std::to_string(b[i + 3]);
    return "";
}

std::vector<PngCase> AllCases() {
    std::vector<PngCase> cases;
    auto add = [&](const char* name, int type, std::initializer_list<int> depths, bool canKey) {
        for (int depth : depths)
            for (bool trns : {false, true}) {
                if (trns && !canKey) continue;
                for (bool interlaced : {false, true}) cases.push_back({name, type, depth, trns, interlaced});
            }
    };
    add("grey", PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}, true);
    add("rgb", PNG_COLOR_TYPE_RGB, {8, 16}, true);
    add("palette", PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}, true);
    add("grey+alpha", PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}, false);
    add("rgba", PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}, false);
    return cases;
}

// The case written by libpng as dir/in.png, and libpng's own samples of
// it (not ok when either fails).
Decoded WriteCase(const std::string& dir, const PngCase& c) {
    const std::vector<uint8_t> png = MakePng(c);
    if (png.empty()) return {};
    WriteFile(dir + "/in.png", png);
    return DecodeRaw(png);
}

// dir/in.png to PAM through the command: the samples `in` holds.
void ExpectPamKeepsSamples(const std::string& dir, const Decoded& in) {
    const CommandResult toPam = RunFilterhost({"convert", dir + "/in.png", dir + "/out.pam", "-q"});
    ASSERT_EQ(toPam.status, 0) << toPam.err;
    const Rgba16 pam = Rgba16Of(ReadFile(dir + "/out.pam"));
    EXPECT_TRUE(pam == in.rgba) << "PNG to PAM changed samples" << FirstDifference(in.rgba, pam);
}

}  // namespace

TEST(DeepPictures, PngRoundTripsKeepEverySample) {
    const std::string dir = TempDir();
    for (const PngCase& c : AllCases()) {
        const std::string label = std::string(c.name) + " " + std::to_string(c.depth) + (c.trns ? " tRNS" : "") +
                                  (c.interlaced ? " interlaced" : "");
        SCOPED_TRACE(label);
        const Decoded in = WriteCase(dir, c);
        ASSERT_TRUE(in.ok);
        const CommandResult toPng = RunFilterhost({"convert", dir + "/in.png", dir + "/out.png", "-q"});
        ASSERT_EQ(toPng.status, 0) << toPng.err;
        EXPECT_EQ(toPng.err, "") << "nothing is lost, so nothing is said";
        const Decoded out = DecodeRaw(ReadFile(dir + "/out.png"));
        ASSERT_TRUE(out.ok);
        EXPECT_TRUE(out.rgba == in.rgba) << "PNG to PNG changed samples" << FirstDifference(in.rgba, out.rgba);
        // 16 bits only where some sample needs them; the gamma carried over.
        EXPECT_EQ(out.depth == 16, c.depth == 16);
        EXPECT_TRUE(out.gamma && out.gammaValue == 45455);
        ExpectPamKeepsSamples(dir, in);
    }
}

// Every filter on its own for every pixel size (1 to 8 bytes), so that
// each unfiltering path (a pixel at a time, two Paeth rows together, rows
// decoded into the bitmap's own memory) meets every filter on consecutive
// rows: the samples as libpng gives them.
TEST(DeepPictures, EveryFilterUnfiltersAsLibpng) {
    const std::string dir = TempDir();
    const std::pair<const char*, int> filters[] = {{"none", PNG_FILTER_NONE},
                                                   {"sub", PNG_FILTER_SUB},
                                                   {"up", PNG_FILTER_UP},
                                                   {"average", PNG_FILTER_AVG},
                                                   {"paeth", PNG_FILTER_PAETH}};
    const PngCase layouts[] = {{"grey", PNG_COLOR_TYPE_GRAY, 8, false, false},
                               {"palette", PNG_COLOR_TYPE_PALETTE, 8, false, false},
                               {"grey+alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
                               {"rgb", PNG_COLOR_TYPE_RGB, 8, false, false},
                               {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
                               {"rgb", PNG_COLOR_TYPE_RGB, 16, false, false},
                               {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
                               {"rgb", PNG_COLOR_TYPE_RGB, 8, false, true}};
    for (PngCase c : layouts)
        for (const auto& [name, filter] : filters) {
            c.filter = filter;
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.depth) + (c.interlaced ? " interlaced " : " ") +
                         name);
            const Decoded in = WriteCase(dir, c);
            ASSERT_TRUE(in.ok);
            ExpectPamKeepsSamples(dir, in);
        }
}

// A 16-bit sample reaches an 8-bit writer rounded, not cut: the 8-bit form
// of every value v is (v * 255 + 32767) / 65535, which the truncation v >> 8
// misses for about half the values.
TEST(DeepPictures, EightBitWritersGetRoundedSamples) {
    const std::string dir = TempDir();
    std::string pgm = "P5\n256 1\n65535\n";
    std::vector<uint16_t> values;
    for (int i = 0; i < 256; ++i) values.push_back(uint16_t(i * 256 + 128));
    for (uint16_t v : values) pgm += char(v >> 8), pgm += char(v & 0xFF);
    WriteFile(dir + "/in.pgm", std::span(reinterpret_cast<const uint8_t*>(pgm.data()), pgm.size()));
    const CommandResult r = RunFilterhost({"convert", dir + "/in.pgm", dir + "/out.pcx", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const CommandResult back = RunFilterhost({"convert", dir + "/out.pcx", dir + "/back.ppm", "-q"});
    ASSERT_EQ(back.status, 0) << back.err;
    const std::vector<uint8_t> ppm = ReadFile(dir + "/back.ppm");
    ASSERT_GE(ppm.size(), 768u);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(ppm[ppm.size() - 768 + std::size_t(3 * i)],
                  uint8_t((uint32_t(values[std::size_t(i)]) * 255 + 32767) / 65535))
            << "sample " << values[std::size_t(i)];
}
