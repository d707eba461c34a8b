// Builds Photo CD Image Pacs in memory: the signature, the orientation byte
// and the three pictures (row pairs of Y, Y, C1, C2) at their offsets.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace testing_support {

struct PcdPicture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> y;       // width x height
    std::vector<uint8_t> c1, c2;  // width/2 x height/2
};

// The picture of each resolution (192x128, 384x256, 768x512), all filled
// from the functions: y(row, column), c1(pair, k), c2(pair, k).
template <class FY, class F1, class F2>
PcdPicture MakePcdPicture(uint32_t w, uint32_t h, FY fy, F1 f1, F2 f2) {
    PcdPicture p;
    p.width = w;
    p.height = h;
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t i = 0; i < w; ++i) p.y.push_back(uint8_t(fy(r, i)));
    for (uint32_t pr = 0; pr < h / 2; ++pr)
        for (uint32_t k = 0; k < w / 2; ++k) {
            p.c1.push_back(uint8_t(f1(pr, k)));
            p.c2.push_back(uint8_t(f2(pr, k)));
        }
    return p;
}

// Offsets of the three pictures' data.
inline constexpr uint32_t kPcdOffsets[3] = {0x2000, 0xB800, 0x30000};
inline constexpr uint32_t kPcdWidths[3] = {192, 384, 768};
inline constexpr uint32_t kPcdHeights[3] = {128, 256, 512};

// A whole Image Pac; pictures[i] may have no samples (left zero).
std::vector<uint8_t> MakeImagePac(const PcdPicture (&pictures)[3], uint8_t orientationByte);

// Image Pac from an RGB picture of 768x512 (the inverse of the host's
// conversion, rounded), with the two smaller pictures subsampled from it.
std::vector<uint8_t> ImagePacFromRgb(const std::vector<uint8_t>& rgb768x512, uint8_t orientationByte);
// The pac of ImagePacFromRgb(PhotoRgb(768, 512, 5)) with a 4Base level: a
// one-code table and a luma record adding `residual` to every sample of
// every row but those in `lost`, then the terminator. `zeroed`: the
// residual stream's bytes are all zero (the data lost).
std::vector<uint8_t> ImagePacWithFourBase(const std::set<uint32_t>& lost, int residual = 1, bool zeroed = false);

}  // namespace testing_support
