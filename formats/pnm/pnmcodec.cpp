/*
 * Decodes PBM, PGM, PPM and PAM bytes into a Graphic and encodes a Graphic as binary PGM, PPM or
 * PAM. ReadPnm parses the header through a Scanner that shares one read position with it and
 * checks the claimed size against the bytes left. It then either copies 8-bit binary RGB rows
 * straight into a bitmap, or decodes sample by sample into an 8-bit RGB image or a 16-bit deep
 * picture. When samples run out, Scanner throws DataEnded, which ReadPnm turns into an EndedEarly
 * error carrying the picture decoded so far. WritePnm tries WriteDeepPnm first and otherwise turns
 * each bitmap row into RGB bytes through a RowConverter.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"
#include "host/stream.h"

namespace fh {
namespace {
// The samples stop before the picture does.
struct DataEnded {};

// A cursor over the file's bytes; ReadPnm also moves pos_ itself, past the magic, the separator
// byte and whole P4 rows, so every read shares one position.
class Scanner {
public:
    explicit Scanner(std::span<const uint8_t> b) : b_(b) {}

    // Next header integer, skipping white space and '#' comments.
    uint32_t Number(const char* what) {
        SkipSpace();
        // Only for samples is running out a short file rather than a broken header, so the caller
        // can keep the rows already decoded.
        if (pos_ >= b_.size() && std::strcmp(what, "sample") == 0) throw DataEnded{};
        if (pos_ >= b_.size() || b_[pos_] < '0' || b_[pos_] > '9')
            throw Error(Fault::Input, std::string("the PNM header lacks the ") + what);
        uint64_t v = 0;
        while (pos_ < b_.size() && b_[pos_] >= '0' && b_[pos_] <= '9') {
            v = v * 10 + (b_[pos_++] - '0');
            // Checked after each digit in 64 bits, so the value never wraps: "4294967296" fails on
            // its last digit.
            if (v > 0xFFFFFFFFu) throw Error(Fault::Input, std::string("the PNM ") + what + " is too large");
        }
        return uint32_t(v);
    }
    void SkipSpace() {
        while (pos_ < b_.size()) {
            // A comment runs up to the newline, which the next pass skips as white space.
            if (b_[pos_] == '#') {
                while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
            } else if (std::isspace(b_[pos_])) {
                ++pos_;
            } else {
                break;
            }
        }
    }
    std::string Line() {
        std::string s;
        while (pos_ < b_.size() && b_[pos_] != '\n') s += char(b_[pos_++]);
        // The newline is consumed so the next Line starts on the following line; a last line
        // without one ends at the end of the data.
        if (pos_ < b_.size()) ++pos_;
        return s;
    }
    bool AtEnd() const { return pos_ >= b_.size(); }
    // Throws rather than returning a value, so a short binary file stops decoding from inside the
    // sample lambda.
    uint8_t Byte() { return pos_ < b_.size() ? b_[pos_++] : throw DataEnded{}; }
    std::size_t pos_ = 0;
    std::span<const uint8_t> b_;
};
}  // namespace

Graphic ReadPnm(std::span<const uint8_t> bytes, ReadContext& context) {
    Scanner s(bytes);
    if (bytes.size() < 2 || bytes[0] != 'P') throw Error(Fault::Input, "not a PNM file");
    // The digit after 'P' gives the kind: 1 to 3 plain text, 4 to 6 binary, 7 PAM; anything else
    // is refused below.
    int kind = bytes[1] - '0';
    s.pos_ = 2;
    uint32_t w = 0, h = 0, maxval = 1, depth = 0;
    bool alpha = false;
    if (kind == 7) {
        std::string tuple;
        // Drops the rest of the magic line before the keyword lines are read.
        s.Line();
        while (true) {
            if (s.AtEnd()) throw Error(Fault::Input, "the PAM header has no ENDHDR");
            std::string line = s.Line();
            if (line.empty() || line[0] == '#') continue;
            // Parses what follows the keyword; std::stoul skips the blank, and its
            // invalid_argument or out_of_range is a logic_error caught below.
            auto value = [&](const char* key) -> uint32_t {
                return uint32_t(std::stoul(line.substr(std::strlen(key))));
            };
            try {
                // Keywords are matched as line prefixes; unknown lines are ignored, and a key
                // given twice keeps its last value.
                if (line.rfind("WIDTH", 0) == 0) w = value("WIDTH");
                else if (line.rfind("HEIGHT", 0) == 0) h = value("HEIGHT");
                else if (line.rfind("DEPTH", 0) == 0) depth = value("DEPTH");
                else if (line.rfind("MAXVAL", 0) == 0) maxval = value("MAXVAL");
                else if (line.rfind("TUPLTYPE", 0) == 0) tuple = line.substr(9);
                else if (line.rfind("ENDHDR", 0) == 0) break;
            } catch (const std::logic_error&) {
                throw Error(Fault::Input, "a PAM header value is not a number");
            }
        }
        // A PAM with no DEPTH line leaves depth 0 and is refused here; one with no MAXVAL keeps
        // maxval 1.
        if (depth < 1 || depth > 4) throw Error(Fault::Input, "unsupported PAM depth " + std::to_string(depth));
        // Depths 2 and 4 carry alpha as their last sample: grey plus alpha, RGB plus alpha.
        alpha = depth == 2 || depth == 4;
    } else if (kind >= 1 && kind <= 6) {
        w = s.Number("width");
        h = s.Number("height");
        // PBM has no maximum value, so maxval stays 1.
        if (kind != 1 && kind != 4) maxval = s.Number("maximum value");
        depth = (kind == 3 || kind == 6) ? 3 : 1;
        // One white-space byte separates the header from binary data.
        if (kind >= 4) s.pos_ += 1;
    } else {
        throw Error(Fault::Input, "not a PNM file");
    }
    if (w == 0 || h == 0) throw Error(Fault::Input, "the PNM picture has no pixels");
    // Above 65535 a sample would not fit two bytes; maxval 0 would divide by zero in the scale
    // lambdas.
    if (maxval == 0 || maxval > 65535) throw Error(Fault::Input, "invalid PNM maximum value " + std::to_string(maxval));
    if (!WithinPixelLimit(w, h)) throw Error(Fault::Limit, "the picture is larger than the pixel limit");
    // What the claimed size needs of the data: raw samples exactly; plain
    // samples at least a digit and a separator each (PBM: a digit). A claim
    // the file cannot hold is refused before the picture's memory is taken,
    // unless --partial asks for what there is.
    const std::size_t sampleBytes = maxval > 255 ? 2 : 1;
    const uint64_t samples = uint64_t(w) * h * depth;
    // pos_ can already be past the end, for example after the separator skip, so left clamps at 0
    // instead of wrapping.
    const uint64_t left = bytes.size() - std::min(bytes.size(), s.pos_);
    // Lower bounds in bytes: P4 width 10, height 3 needs 2 x 3 = 6; P5 to P7 exact sample bytes;
    // plain PBM one digit each, as digits may touch; plain PGM and PPM a digit each plus a
    // separator between, so four samples need "0 0 0 0", 7 bytes.
    const uint64_t needed = kind == 4   ? uint64_t((w + 7) / 8) * h
                            : kind >= 5 ? samples * sampleBytes
                            : kind == 1 ? samples
                                        : samples * 2 - 1;
    // A plain file that passes can still end early, since needed is only a floor; that case
    // reaches DataEnded below.
    if (left < needed && !context.partial)
        throw Error(Fault::EndedEarly, "the input ended early: the header claims " + std::to_string(w) + " x " +
                                           std::to_string(h) + " pixels, which need at least " +
                                           std::to_string(needed) + " bytes of data; the file holds " +
                                           std::to_string(left) + " (--partial writes what was decoded)");

    // Binary RGB of 8-bit samples is the bitmap's own row layout: copied a
    // row at a time, not a sample at a time (three times faster for a large
    // photograph, and no second copy of the picture).
    if (kind == 6 && maxval == 255 && left >= needed) {
        Bitmap image({int32_t(w), int32_t(h)}, 24);
        PixelWriteAccess* a = image.OpenWriteAccess();
        if (!a) throw Error(Fault::Limit, "the picture is larger than the pixel limit or memory ran out");
        const std::size_t rowBytes = std::size_t(w) * 3;
        for (uint32_t y = 0; y < h; ++y) {
            // Progress every 64 rows, computed in 64 bits: row 64 of 200 reports 32.
            if ((y & 63) == 0) {
                try {
                    context.Report(uint32_t(uint64_t(y) * 100 / h));
                } catch (...) {
                    // Report may throw; the write access is closed before the exception leaves.
                    image.CloseAccess(a);
                    throw;
                }
            }
            // Row y starts at pos_ + y x rowBytes, as P6 rows carry no padding.
            std::memcpy(a->MutableRow(int32_t(y)), bytes.data() + s.pos_ + y * rowBytes, rowBytes);
        }
        image.CloseAccess(a);
        Graphic out;
        out.Assign(MaskedBitmap(image));
        return out;
    }
    // Samples of more than 8 bits, and alpha, go into a deep picture
    // (each scaled to 16 bits, rounded), which the host reduces to 8 bits
    // for the writers that need it; the rest straight into 8 bits.
    const bool deep = maxval > 255 || alpha;
    RgbImage img;
    auto pic = std::make_shared<DeepPicture>();
    img.width = pic->width = int32_t(w);
    img.height = pic->height = int32_t(h);
    // bits records the source precision; rgba holds 16-bit values either way.
    pic->bits = maxval > 255 ? 16 : 8;
    pic->alpha = alpha;
    try {
        if (deep) {
            // What the data does not reach stays black, and opaque unless
            // the file could say otherwise.
            pic->rgba.assign(std::size_t(w) * h * 4, 0);
            if (!alpha)
                for (std::size_t i = 3; i < pic->rgba.size(); i += 4) pic->rgba[i] = 65535;
        } else img.rgb.resize(std::size_t(w) * h * 3);
    } catch (const std::bad_alloc&) {
        throw Error(Fault::Limit, "not enough memory for the picture");
    }
    // Plain kinds read decimal text; binary kinds read one byte, or two, high byte first, when
    // maxval exceeds 255. Both throw DataEnded when the data runs out.
    auto sample = [&]() -> uint32_t {
        if (kind <= 3) return s.Number("sample");
        uint32_t v = s.Byte();
        if (sampleBytes == 2) v = v << 8 | s.Byte();
        return v;
    };
    // Rounded to the nearest 8- or 16-bit value.
    auto scale = [&](uint32_t v) { return uint8_t((std::min<uint32_t>(v, maxval) * 255 + maxval / 2) / maxval); };
    // For maxval 255 this is exactly v x 257: 128 gives 32896.
    auto scale16 = [&](uint32_t v) {
        return uint16_t((uint64_t(std::min<uint32_t>(v, maxval)) * 65535 + maxval / 2) / maxval);
    };
    // Builds the Graphic from whichever buffer was filled; called on success and from the
    // DataEnded handler, so a short file hands back the rows decoded so far.
    auto result = [&] {
        Graphic g;
        if (deep) {
            g.AssignDeep(pic);
            if (g.IsEmpty()) throw Error(Fault::Limit, "not enough memory for the picture");
        } else {
            g.Assign(FromRgb(img));
        }
        return g;
    };
    try {
        for (uint32_t y = 0; y < h; ++y) {
            if ((y & 63) == 0) context.Report(uint32_t(uint64_t(y) * 100 / h));
            // P4 indexes bytes directly, bypassing Scanner, so a missing row is caught here.
            // Example: width 10 (2 bytes a row), 5 bytes left, row 2: 5 - 4 = 1 < 2, so DataEnded.
            if (kind == 4 && left - std::min<uint64_t>(left, uint64_t(y) * ((w + 7) / 8)) < (w + 7) / 8)
                throw DataEnded{};
            for (uint32_t x = 0; x < w; ++x) {
                std::size_t i = std::size_t(y) * w + x;
                if (deep) {
                    uint16_t* p = &pic->rgba[4 * i];
                    p[0] = scale16(sample());
                    // Grey fills all three channels; for RGB the next line overwrites green and
                    // blue.
                    p[1] = p[2] = p[0];
                    if (depth >= 3) p[1] = scale16(sample()), p[2] = scale16(sample());
                    // Alpha follows the colour samples, as in the PAM tuple.
                    p[3] = alpha ? scale16(sample()) : 65535;
                    continue;
                }
                uint8_t r, g, b;
                if (kind == 1 || kind == 4) {
                    uint32_t bit;
                    if (kind == 1) {
                        // Plain PBM digits may touch or be spaced, with comments between them;
                        // SkipSpace handles both.
                        s.SkipSpace();
                        uint8_t c = s.Byte();
                        if (c != '0' && c != '1') throw Error(Fault::Input, "a PBM sample is not 0 or 1");
                        bit = c - '0';
                    } else {
                        // Bits run most significant first; the row starts at pos_, which moves on
                        // by whole row bytes after each row.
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
            }
            // Rows are padded to whole bytes, so the unused bits of a row's last byte are skipped.
            if (kind == 4) s.pos_ += (w + 7) / 8;
        }
    } catch (const DataEnded&) {
        throw Error::EndedEarly(result());
    }
    return result();
}

namespace {
// One row of a bitmap as RGB bytes, whatever its depth. Packed depths go a
// source byte at a time through tables of whole output runs.
class RowConverter {
public:
    // Builds the palette table and, for 1- and 4-bit bitmaps, tables giving each source byte's 8
    // or 2 output pixels, so Convert copies once per source byte.
    explicit RowConverter(const PixelReadAccess& a) : a_(a) {
        for (uint16_t i = 0; i < 256; ++i) {
            // Indices past the palette get a default PaletteColor().
            PaletteColor c = i < a.PaletteSize() ? a.PaletteColor(i) : PaletteColor();
            // A 1-bit bitmap without a palette maps index 1 to white.
            if (a.BitCount() == 1 && a.PaletteSize() == 0 && i == 1) c = PaletteColor(255, 255, 255);
            lut_[3 * i] = c.red;
            lut_[3 * i + 1] = c.green;
            lut_[3 * i + 2] = c.blue;
        }
        // For byte b, output pixel k takes bit 7 - k, most significant first.
        if (a.BitCount() == 1)
            for (int b = 0; b < 256; ++b)
                for (int k = 0; k < 8; ++k) std::memcpy(&bits1_[b][3 * k], &lut_[3 * ((b >> (7 - k)) & 1)], 3);
        if (a.BitCount() == 4)
            for (int b = 0; b < 256; ++b) {
                // The high nibble is the left pixel.
                std::memcpy(&bits4_[b][0], &lut_[3 * (b >> 4)], 3);
                std::memcpy(&bits4_[b][3], &lut_[3 * (b & 15)], 3);
            }
    }
    // `out` must have room for 3 x width + 24 bytes: whole source bytes are
    // expanded, the tail past the width is scratch.
    void Convert(int32_t y, uint8_t* out) const {
        const uint8_t* row = a_.Row(y);
        const int32_t w = a_.Width();
        switch (a_.BitCount()) {
        case 24: std::memcpy(out, row, std::size_t(w) * 3); return;
        case 8:
            // The fourth byte spills into the next pixel, which overwrites it; the last spill
            // lands in the scratch tail.
            for (int32_t x = 0; x < w; ++x) std::memcpy(out + 3 * x, &lut_[3 * row[x]], 4);  // 4: one store
            return;
        case 4:
            // (w + 1) / 2 whole source bytes; an odd width writes one extra pixel into the scratch
            // tail.
            for (int32_t i = 0; i < (w + 1) / 2; ++i) std::memcpy(out + 6 * i, bits4_[row[i]], 6);
            return;
        default:
            // Any other bit count is expanded eight pixels a source byte. Example: width 10 is 2
            // bytes giving 48 output bytes, within 3 x 10 + 24 = 54.
            for (int32_t i = 0; i < (w + 7) / 8; ++i) std::memcpy(out + 24 * i, bits1_[row[i]], 24);
            return;
        }
    }

private:
    const PixelReadAccess& a_;
    // 768 + 1: the 4-byte copy for index 255 reads bytes 765 to 768.
    uint8_t lut_[768 + 1];
    uint8_t bits1_[256][24] = {};
    uint8_t bits4_[256][6] = {};
};
}  // namespace

namespace {
// Deep samples as 16-bit PPM, PGM or PAM (maxval 65535), or as an 8-bit PAM
// with alpha: a PAM carries the alpha it has, the others none. False when
// the 8-bit picture says it all.
bool WriteDeepPnm(const DeepPicture& deep, OutputFormat kind, Stream& out) {
    const DeepNeeds needs = NeedsOf(deep);
    const bool alpha = kind == OutputFormat::Pam && needs.partialAlpha;
    // With neither 16-bit samples nor partial alpha in a PAM, nothing is written and false sends
    // the caller to its 8-bit path.
    if (!needs.sixteen && !alpha) return false;
    const int32_t w = deep.width, h = deep.height;
    // Only a PAM can be written at 8 bits here: any other kind that gets this far needs sixteen
    // bits.
    const bool wide = needs.sixteen;
    const std::string maxval = wide ? "65535" : "255";
    std::string header;
    std::size_t channels = 3;
    if (kind == OutputFormat::Pgm) {
        header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + maxval + "\n";
        channels = 1;
    } else if (kind == OutputFormat::Pam) {
        // A PAM gets a fourth channel whenever the picture has any alpha, not only partial alpha.
        const bool hidden = alpha || needs.anyAlpha;
        channels = hidden ? 4 : 3;
        header = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                 std::to_string(channels) + "\nMAXVAL " + maxval + "\nTUPLTYPE " + (hidden ? "RGB_ALPHA" : "RGB") +
                 "\nENDHDR\n";
    } else {
        header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + maxval + "\n";
    }
    out.WriteBytes(header.data(), header.size());
    // Sized for the widest case, two bytes a channel.
    std::vector<uint8_t> row(std::size_t(w) * channels * 2);
    for (int32_t y = 0; y < h; ++y) {
        // A true return from ReportPhase stops the write with Cancelled.
        if ((y & 63) == 0 && CallScope::ReportPhase("writing", uint32_t(uint64_t(y) * 100 / uint64_t(h))))
            throw Error::Cancelled();
        const uint16_t* p = deep.Pixel(0, y);
        uint8_t* o = row.data();
        if (wide && channels == 3) {
            // The common case (16-bit RGB) without a branch a sample.
            for (int32_t x = 0; x < w; ++x, p += 4, o += 6) {
                // Binary PNM samples above 255 are big-endian, high byte first.
                o[0] = uint8_t(p[0] >> 8), o[1] = uint8_t(p[0]);
                o[2] = uint8_t(p[1] >> 8), o[3] = uint8_t(p[1]);
                o[4] = uint8_t(p[2] >> 8), o[5] = uint8_t(p[2]);
            }
            out.WriteBytes(row.data(), std::size_t(o - row.data()));
            continue;
        }
        for (int32_t x = 0; x < w; ++x, p += 4) {
            uint16_t v[4] = {p[0], p[1], p[2], p[3]};
            if (channels == 1)
                v[0] = uint16_t((uint32_t(p[0]) * 299 + uint32_t(p[1]) * 587 + uint32_t(p[2]) * 114 + 500) / 1000);
            for (std::size_t c = 0; c < channels; ++c) {
                if (wide) *o++ = uint8_t(v[c] >> 8), *o++ = uint8_t(v[c]);
                else *o++ = To8(v[c]);
            }
        }
        // o - row.data() is the bytes filled: channels x w, doubled when wide.
        out.WriteBytes(row.data(), std::size_t(o - row.data()));
    }
    return true;
}
}  // namespace

void WritePnm(const Graphic& graphic, OutputFormat kind, Stream& out) {
    // WriteDeepPnm declines before writing anything, so on false the 8-bit path starts on an empty
    // stream.
    if (const DeepPicture* deep = graphic.Deep(); deep && deep->HasSamples() && WriteDeepPnm(*deep, kind, out)) return;
    MaskedBitmap masked = graphic.MaskedBitmap();
    Bitmap image = masked.Image();
    PixelReadAccess* a = image.OpenReadAccess();
    if (!a) throw Error(Fault::Input, "the picture is empty");
    const int32_t w = a->Width(), h = a->Height();
    Bitmap mask = masked.Mask();
    PixelReadAccess* m = nullptr;
    // Only a PAM writes alpha, and only when the mask converts to one bit; otherwise m stays null
    // and the output has 3 channels.
    if (kind == OutputFormat::Pam && !mask.IsEmpty() && mask.ConvertTo(OneBitThreshold)) m = mask.OpenReadAccess();
    std::string header;
    if (kind == OutputFormat::Pgm) {
        header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    } else if (kind == OutputFormat::Pam) {
        header = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " + (m ? "4" : "3") +
                 "\nMAXVAL 255\nTUPLTYPE " + (m ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    } else {
        header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    }
    out.WriteBytes(header.data(), header.size());
    RowConverter convert(*a);
    // rgb has the 24 spare bytes Convert requires; packed holds a row at up to four bytes a pixel.
    std::vector<uint8_t> rgb(std::size_t(w) * 3 + 24), packed(std::size_t(w) * 4);
    for (int32_t y = 0; y < h; ++y) {
        if ((y & 63) == 0 && CallScope::ReportPhase("writing", uint32_t(uint64_t(y) * 100 / uint64_t(h))))
            throw Error::Cancelled();
        convert.Convert(y, rgb.data());
        if (kind == OutputFormat::Pgm) {
            for (int32_t x = 0; x < w; ++x)
                packed[std::size_t(x)] =
                    uint8_t((rgb[3 * x] * 299 + rgb[3 * x + 1] * 587 + rgb[3 * x + 2] * 114 + 500) / 1000);
            out.WriteBytes(packed.data(), std::size_t(w));
        } else if (m) {
            for (int32_t x = 0; x < w; ++x) {
                std::memcpy(&packed[4 * std::size_t(x)], &rgb[3 * std::size_t(x)], 3);
                // A set mask pixel is transparent: alpha 0, otherwise 255.
                packed[4 * std::size_t(x) + 3] = m->PixelIndex(y, x) ? 0 : 255;
            }
            out.WriteBytes(packed.data(), std::size_t(w) * 4);
        } else {
            out.WriteBytes(rgb.data(), std::size_t(w) * 3);
        }
    }
    if (m) mask.CloseAccess(m);
    image.CloseAccess(a);
}

}  // namespace fh
