/*
 * Writes PCX files for reader tests. PcxBody lays the pixel values out as decoded plane lines,
 * PcxRle codes them, and MakePcx joins the header, the body and an optional trailing palette.
 * PcxBytesPerLine is the one place the line length is computed, so the header field and the body
 * agree.
 */
#include "pcxfixture.h"

namespace testing_support {

std::vector<uint8_t> PcxHeaderBytes(const PcxHeader& h) {
    std::vector<uint8_t> b;
    // PCX stores 16-bit fields low byte first.
    auto u16 = [&](uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    b.push_back(h.manufacturer);
    b.push_back(h.version);
    b.push_back(h.encoding);
    b.push_back(h.bits);
    u16(h.xmin);
    u16(h.ymin);
    u16(h.xmax);
    u16(h.ymax);
    u16(h.hres);
    u16(h.vres);
    b.insert(b.end(), h.palette.begin(), h.palette.end());
    b.push_back(h.reserved);
    b.push_back(h.planes);
    u16(h.bytesPerLine);
    u16(h.paletteInfo);
    // The fields fill the start of the 128-byte header, and the rest is zero filler.
    b.resize(128, 0);
    return b;
}

PcxHeader RawPcxHeader(int bits, int planes, int width, int height, int bytesPerLine) {
    PcxHeader h;
    h.encoding = 0;
    h.bits = uint8_t(bits);
    h.planes = uint8_t(planes);
    // The window runs from 0 to width - 1 and from 0 to height - 1, both ends included.
    h.xmax = uint16_t(width - 1);
    h.ymax = uint16_t(height - 1);
    h.bytesPerLine = uint16_t(bytesPerLine);
    return h;
}

std::vector<uint8_t> PcxRle(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out;
    // A run is capped at 63 because its count sits in the low six bits of a byte marked by its two
    // top bits (0xC0). A lone byte of 0xC0 or more is coded as a run of one, since it would
    // otherwise be read as a count; e.g. 5, 5, 5, 0xC7 becomes 0xC3, 5, 0xC1, 0xC7.
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t run = 1;
        while (i + run < bytes.size() && bytes[i + run] == bytes[i] && run < 63) ++run;
        if (run > 1 || bytes[i] >= 0xC0) {
            out.push_back(uint8_t(0xC0 | run));
            out.push_back(bytes[i]);
        } else {
            out.push_back(bytes[i]);
        }
        i += run;
    }
    return out;
}

// Bits per plane line rounded up to whole bytes, plus any extra bytes; e.g. 1 bit at width 10
// gives 2 bytes.
int PcxBytesPerLine(const PcxPicture& p) { return (p.bits * p.width + 7) / 8 + p.extraLineBytes; }

std::vector<uint8_t> PcxBody(const PcxPicture& p) {
    int bpl = PcxBytesPerLine(p);
    std::vector<uint8_t> body;
    for (int y = 0; y < p.height; ++y) {
        // Each row holds one line per plane, plane 0 first.
        for (int plane = 0; plane < p.planes; ++plane) {
            std::vector<uint8_t> line(std::size_t(bpl), 0);
            // Padding bytes carry a marker that must never reach the picture.
            for (int i = (p.bits * p.width + 7) / 8; i < bpl; ++i) line[std::size_t(i)] = 0xA5;
            for (int x = 0; x < p.width; ++x) {
                std::size_t i = std::size_t(y) * std::size_t(p.width) + std::size_t(x);
                // At 8 bits, three planes take the plane's byte of an RGB triplet, and otherwise
                // the line holds the index itself. At 2 bits, four pixels share a byte, the
                // leftmost in the high bits. Any other depth is 1 bit per plane, where each plane
                // carries bit `plane` of the value, so four planes spread a 4-bit index.
                if (p.bits == 8) {
                    line[std::size_t(x)] = p.planes == 3 ? p.values[3 * i + std::size_t(plane)] : p.values[i];
                } else if (p.bits == 2) {
                    line[std::size_t(x / 4)] |= uint8_t((p.values[i] & 3) << (6 - 2 * (x % 4)));
                } else {
                    int bit = (p.values[i] >> plane) & 1;
                    line[std::size_t(x / 8)] |= uint8_t(bit << (7 - x % 8));
                }
            }
            body.insert(body.end(), line.begin(), line.end());
        }
    }
    return body;
}

std::vector<uint8_t> MakePcx(const PcxPicture& p) {
    PcxHeader h;
    h.encoding = uint8_t(p.encoding);
    h.bits = uint8_t(p.bits);
    h.planes = uint8_t(p.planes);
    // A window that doesn't start at 0, 0 checks that readers take the size as max - min + 1.
    h.xmin = 3;
    h.ymin = 5;
    h.xmax = uint16_t(3 + p.width - 1);
    h.ymax = uint16_t(5 + p.height - 1);
    h.palette = p.headerPalette;
    h.bytesPerLine = uint16_t(PcxBytesPerLine(p));
    std::vector<uint8_t> out = PcxHeaderBytes(h);
    std::vector<uint8_t> body = PcxBody(p);
    if (p.encoding == 0) {
        out.insert(out.end(), body.begin(), body.end());
    } else if (p.runsAcrossLines) {
        std::vector<uint8_t> coded = PcxRle(body);
        out.insert(out.end(), coded.begin(), coded.end());
    } else {
        std::size_t bpl = std::size_t(PcxBytesPerLine(p));
        for (std::size_t at = 0; at < body.size(); at += bpl) {
            std::vector<uint8_t> coded = PcxRle(std::span(body).subspan(at, bpl));
            out.insert(out.end(), coded.begin(), coded.end());
        }
    }
    if (!p.trailingPalette.empty()) {
        // The palette follows the body after a 0x0C marker byte.
        out.push_back(0x0C);
        out.insert(out.end(), p.trailingPalette.begin(), p.trailingPalette.end());
    }
    return out;
}

}  // namespace testing_support
