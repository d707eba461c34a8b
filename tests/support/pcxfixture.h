// A small PCX writer for fixtures: any header, the six layouts, raw or
// run-length encoded, runs kept inside plane lines or running across them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace testing_support {

struct PcxHeader {
    uint8_t manufacturer = 10, version = 5, encoding = 1, bits = 8;
    uint16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0, hres = 72, vres = 72;
    std::array<uint8_t, 48> palette{};
    uint8_t reserved = 0, planes = 1;
    uint16_t bytesPerLine = 0, paletteInfo = 1;
};

std::vector<uint8_t> PcxHeaderBytes(const PcxHeader& h);

// The header of an unencoded picture whose window starts at 0, 0.
PcxHeader RawPcxHeader(int bits, int planes, int width, int height, int bytesPerLine);

// Run-length codes for `bytes`; runs are at most 63 long.
std::vector<uint8_t> PcxRle(std::span<const uint8_t> bytes);

struct PcxPicture {
    int planes = 1, bits = 8, width = 1, height = 1;
    // Palette indices (one per pixel) or, for 3 x 8, RGB triplets.
    std::vector<uint8_t> values;
    std::array<uint8_t, 48> headerPalette{};
    std::vector<uint8_t> trailingPalette;  // 768 bytes for 8-bit pictures
    int encoding = 1;
    int extraLineBytes = 0;        // bytes per line beyond what the width needs
    bool runsAcrossLines = false;  // code the whole body as one sequence
};

// The decoded plane lines of the whole body, row by row.
std::vector<uint8_t> PcxBody(const PcxPicture& p);
std::vector<uint8_t> MakePcx(const PcxPicture& p);
int PcxBytesPerLine(const PcxPicture& p);

}  // namespace testing_support
