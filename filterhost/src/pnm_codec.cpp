/*
 * Decodes the netpbm family (plain and raw P1 to P6, and P7 PAM) into an RgbImage that FromRgb
 * converts, and encodes a Graphic as P5, P6 or P7. ReadPnm reads the header through a Scanner
 * cursor over the input bytes, checks the size and maximum value, then reads samples through the
 * same cursor, so header parsing must leave pos_ at the first sample. Each sample is scaled to 8
 * bits. A PAM alpha channel becomes a one-bit transparency mask, and WritePnm turns that mask back
 * into alpha 0 or 255.
 */
#include <cstring>
#include <string>

#include "filterhost/codecs.h"

namespace fh {
namespace {
// Forward-only cursor over the file; pos_ is public so ReadPnm can step over the header separator
// and packed PBM rows directly.
class Scanner {
public:
    explicit Scanner(std::span<const uint8_t> b) : b_(b) {}

    // Next header integer, skipping white space and '#' comments.
    uint32_t Number(const char* what) {
        SkipSpace();
        if (pos_ >= b_.size() || b_[pos_] < '0' || b_[pos_] > '9')
            throw CodecError(std::string("the PNM header lacks the ") + what);
        // Accumulates in 64 bits so the check after each digit catches a value past 4294967295
        // before it can wrap.
        uint64_t v = 0;
        while (pos_ < b_.size() && b_[pos_] >= '0' && b_[pos_] <= '9') {
            v = v * 10 + (b_[pos_++] - '0');
            if (v > 0xFFFFFFFFu) throw CodecError(std::string("the PNM ") + what + " is too large");
        }
        return uint32_t(v);
    }
    // A '#' comment runs up to the newline, and the next pass skips that newline as white space;
    // stops at the first other byte or at the end.
    void SkipSpace() {
        while (pos_ < b_.size()) {
            if (b_[pos_] == '#') {
                while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
            } else if (std::isspace(b_[pos_])) {
                ++pos_;
            } else {
                break;
            }
        }
    }
    // Returns the bytes before the newline and consumes the newline; at the end of the data
    // returns whatever is left, possibly empty.
    std::string Line() {
        std::string s;
        while (pos_ < b_.size() && b_[pos_] != '\n') s += char(b_[pos_++]);
        if (pos_ < b_.size()) ++pos_;
        return s;
    }
    bool AtEnd() const { return pos_ >= b_.size(); }
    // Throws instead of returning a sentinel, so any sample loop that runs past the data aborts
    // the whole decode.
    uint8_t Byte() { return pos_ < b_.size() ? b_[pos_++] : throw CodecError("the PNM data ends early"); }
    std::size_t pos_ = 0;
    std::span<const uint8_t> b_;
};
}  // namespace

Graphic ReadPnm(std::span<const uint8_t> bytes) {
    Scanner s(bytes);
    if (bytes.size() < 2 || bytes[0] != 'P') throw CodecError("not a PNM file");
    // 'P0' to 'P9' give 0 to 9; any other second byte gives a value outside 1 to 7 and is rejected
    // below.
    int kind = bytes[1] - '0';
    s.pos_ = 2;
    uint32_t w = 0, h = 0, maxval = 1, depth = 0;
    bool alpha = false;
    if (kind == 7) {
        std::string tuple;
        // Discards the rest of the magic line, so header keys are read from the next line on.
        s.Line();
        while (true) {
            if (s.AtEnd()) throw CodecError("the PAM header has no ENDHDR");
            std::string line = s.Line();
            if (line.empty() || line[0] == '#') continue;
            // stoul skips the space after the key and throws for missing digits or an out-of-range
            // value; the catch below turns either into a CodecError.
            auto value = [&](const char* key) -> uint32_t {
                return uint32_t(std::stoul(line.substr(std::strlen(key))));
            };
            try {
                if (line.rfind("WIDTH", 0) == 0) w = value("WIDTH");
                else if (line.rfind("HEIGHT", 0) == 0) h = value("HEIGHT");
                else if (line.rfind("DEPTH", 0) == 0) depth = value("DEPTH");
                else if (line.rfind("MAXVAL", 0) == 0) maxval = value("MAXVAL");
                else if (line.rfind("TUPLTYPE", 0) == 0) tuple = line.substr(9);
                else if (line.rfind("ENDHDR", 0) == 0) break;
            } catch (const std::logic_error&) {
                throw CodecError("a PAM header value is not a number");
            }
        }
        // Depth 2 (grey plus alpha) and depth 4 (RGB plus alpha) end with an alpha sample.
        if (depth < 1 || depth > 4) throw CodecError("unsupported PAM depth " + std::to_string(depth));
        alpha = depth == 2 || depth == 4;
    } else if (kind >= 1 && kind <= 6) {
        w = s.Number("width");
        h = s.Number("height");
        // P1 and P4 are bitmaps with no maximum value, so maxval stays 1.
        if (kind != 1 && kind != 4) maxval = s.Number("maximum value");
        depth = (kind == 3 || kind == 6) ? 3 : 1;
        // One white-space byte separates the header from binary data.
        if (kind >= 4) s.pos_ += 1;
    } else {
        throw CodecError("not a PNM file");
    }
    if (w == 0 || h == 0) throw CodecError("the PNM picture has no pixels");
    if (maxval == 0 || maxval > 65535) throw CodecError("invalid PNM maximum value " + std::to_string(maxval));
    // The product is taken in 64 bits so two 32-bit sides cannot wrap before the comparison.
    if (uint64_t(w) * h > Bitmap::PixelLimit()) throw CodecError("the picture is larger than the pixel limit");
    // Values above 255 take two bytes a sample, read high byte first by sample().
    std::size_t sampleBytes = maxval > 255 ? 2 : 1;
    // Raw formats must hold the whole pixel area up front: 100 by 50 RGB at maxval 65535 needs
    // 100*50*3*2 = 30000 bytes after the header. The min keeps the subtraction from wrapping if
    // pos_ is past the end.
    if (kind >= 5 && bytes.size() - std::min(bytes.size(), s.pos_) < uint64_t(w) * h * depth * sampleBytes)
        throw CodecError("the PNM data ends early");
    // P4 rows are packed 8 pixels a byte and padded to a whole byte, so a width of 10 needs 2
    // bytes a row.
    if (kind == 4 && bytes.size() - std::min(bytes.size(), s.pos_) < uint64_t((w + 7) / 8) * h)
        throw CodecError("the PNM data ends early");

    RgbImage img;
    img.width = int32_t(w);
    img.height = int32_t(h);
    img.rgb.resize(std::size_t(w) * h * 3);
    if (alpha) img.transparent.resize(std::size_t(w) * h);
    // Kinds 1 to 3 read decimal text; the raw kinds, PAM included, read one or two bytes.
    auto sample = [&]() -> uint32_t {
        if (kind <= 3) return s.Number("sample");
        uint32_t v = s.Byte();
        if (sampleBytes == 2) v = v << 8 | s.Byte();
        return v;
    };
    // Clamps to maxval, then maps 0..maxval onto 0..255 with truncation: at maxval 1000, a sample
    // of 500 gives 127.
    auto scale = [&](uint32_t v) { return uint8_t(std::min<uint32_t>(v, maxval) * 255 / maxval); };
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            std::size_t i = std::size_t(y) * w + x;
            uint8_t r, g, b;
            if (kind == 1 || kind == 4) {
                uint32_t bit;
                if (kind == 1) {
                    s.SkipSpace();
                    uint8_t c = s.Byte();
                    if (c != '0' && c != '1') throw CodecError("a PBM sample is not 0 or 1");
                    bit = c - '0';
                } else {
                    // Bit 7 of each byte is the leftmost pixel; pos_ stays at the row start while
                    // the row is read by index.
                    bit = (bytes[s.pos_ + x / 8] >> (7 - x % 8)) & 1;
                }
                r = g = b = bit ? 0 : 255;  // 1 is black in PBM
            } else if (depth >= 3) {
                r = scale(sample());
                g = scale(sample());
                b = scale(sample());
            } else {
                r = g = b = scale(sample());
            }
            img.rgb[3 * i] = r;
            img.rgb[3 * i + 1] = g;
            img.rgb[3 * i + 2] = b;
            // The alpha sample follows the same pixel's colour samples; anything below half
            // opacity counts as transparent.
            if (alpha) img.transparent[i] = scale(sample()) < 128;
        }
        // Steps over the row's padded bytes in one go, since the bits were read by index and did
        // not move the cursor.
        if (kind == 4) s.pos_ += (w + 7) / 8;
    }
    Graphic out;
    out.Assign(FromRgb(img));
    return out;
}

std::vector<uint8_t> WritePnm(const Graphic& graphic, OutputFormat kind) {
    RgbImage img = ToRgb(graphic.MaskedBitmap());
    std::size_t n = std::size_t(img.width) * std::size_t(img.height);
    std::string header;
    std::vector<uint8_t> out;
    if (kind == OutputFormat::Pgm) {
        header = "P5\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
        out.assign(header.begin(), header.end());
        out.reserve(out.size() + n);
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(uint8_t((img.rgb[3 * i] * 299 + img.rgb[3 * i + 1] * 587 + img.rgb[3 * i + 2] * 114 + 500) / 1000));
        return out;
    }
    if (kind == OutputFormat::Pam) {
        // The alpha channel is written only when ToRgb produced a mask; a transparent pixel gets
        // alpha 0 and every other pixel gets 255.
        bool alpha = !img.transparent.empty();
        header = "P7\nWIDTH " + std::to_string(img.width) + "\nHEIGHT " + std::to_string(img.height) + "\nDEPTH " +
                 (alpha ? "4" : "3") + "\nMAXVAL 255\nTUPLTYPE " + (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
        out.assign(header.begin(), header.end());
        if (!alpha) {
            out.insert(out.end(), img.rgb.begin(), img.rgb.end());
            return out;
        }
        out.reserve(out.size() + n * 4);
        for (std::size_t i = 0; i < n; ++i) {
            out.insert(out.end(), &img.rgb[3 * i], &img.rgb[3 * i] + 3);
            out.push_back(img.transparent[i] ? 0 : 255);
        }
        return out;
    }
    // Any other OutputFormat falls through to P6.
    header = "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
    out.reserve(header.size() + img.rgb.size());
    out.assign(header.begin(), header.end());
    out.insert(out.end(), img.rgb.begin(), img.rgb.end());
    return out;
}

}  // namespace fh
