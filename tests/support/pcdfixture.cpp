/*
 * Builds Photo CD Image Pacs in memory for reader tests. MakeImagePac lays three YCC pictures out
 * at fixed offsets, and ImagePacFromRgb derives those pictures from one 768x512 RGB image.
 * ImagePacWithFourBase takes such a pac and appends a small code table and a residual bit stream
 * after the base picture. Both builders end in MakeImagePac, so all pacs share its layout.
 */
#include "pcdfixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "testsupport.h"

namespace testing_support {

std::vector<uint8_t> MakeImagePac(const PcdPicture (&pictures)[3], uint8_t orientationByte) {
    // The file ends with the largest picture: its offset 0x30000 plus 768 x 512 x 1.5 bytes (full
    // luma and two quarter-size chroma planes), 786432 bytes in all. Unused areas stay zero.
    std::vector<uint8_t> f(0x30000 + 768 * 512 * 3 / 2, 0);
    std::memcpy(&f[2048], "PCD_IPI", 7);
    f[194635] = orientationByte;
    for (int res = 0; res < 3; ++res) {
        const PcdPicture& p = pictures[res];
        if (p.y.empty()) continue;
        std::size_t at = kPcdOffsets[res];
        uint32_t w = p.width, half = w / 2;
        // Each row pair takes 3 x width bytes: two luma rows, then half a row each of C1 and C2.
        // At width 192 that is 576 bytes a pair, or 36864 bytes for 64 pairs.
        for (uint32_t pair = 0; pair < p.height / 2; ++pair) {
            std::memcpy(&f[at], &p.y[std::size_t(2 * pair) * w], w);
            std::memcpy(&f[at + w], &p.y[std::size_t(2 * pair + 1) * w], w);
            std::memcpy(&f[at + 2 * w], &p.c1[std::size_t(pair) * half], half);
            std::memcpy(&f[at + 2 * w + half], &p.c2[std::size_t(pair) * half], half);
            at += 3 * std::size_t(w);
        }
    }
    return f;
}

std::vector<uint8_t> ImagePacFromRgb(const std::vector<uint8_t>& rgb, uint8_t orientationByte) {
    // Inverse of R = 1.3584 Y + 1.8215 (C2 - 137), G = 1.3584 Y - 0.4303 (C1 - 156)
    // - 0.9271 (C2 - 137), B = 1.3584 Y + 2.2179 (C1 - 156).
    const uint32_t W = 768;
    auto sample = [&](uint32_t r, uint32_t i, int c) {
        return double(rgb[(std::size_t(r) * W + i) * 3 + std::size_t(c)]);
    };
    auto yOf = [](double R, double G, double B) {
        // Solve for Y with the chroma terms eliminated (BT.601 weights fit the
        // factors closely).
        return (0.299 * R + 0.587 * G + 0.114 * B) / 1.3584;
    };
    PcdPicture pics[3];
    for (int res = 0; res < 3; ++res) {
        // The smaller pictures take every 4th (192 wide) or every 2nd (384 wide) sample of the
        // 768x512 image in both directions, with no averaging.
        uint32_t w = kPcdWidths[res], h = kPcdHeights[res], step = W / w;
        auto at = [&](uint32_t r, uint32_t i, int c) { return sample(r * step, i * step, c); };
        pics[res] = MakePcdPicture(
            w, h,
            [&](uint32_t r, uint32_t i) {
                return std::clamp(std::lround(yOf(at(r, i, 0), at(r, i, 1), at(r, i, 2))), 0L, 255L);
            },
            [&](uint32_t p, uint32_t k) {
                // Chroma comes from the top-left sample of each 2x2 block and uses the unrounded
                // Y. A grey of 128, 128, 128 gives Y of about 94.2 (stored as 94), C1 = 156 and C2
                // = 137, since the chroma terms vanish.
                double Y = yOf(at(2 * p, 2 * k, 0), at(2 * p, 2 * k, 1), at(2 * p, 2 * k, 2));
                return std::clamp(std::lround((at(2 * p, 2 * k, 2) - 1.3584 * Y) / 2.2179 + 156), 0L, 255L);
            },
            [&](uint32_t p, uint32_t k) {
                double Y = yOf(at(2 * p, 2 * k, 0), at(2 * p, 2 * k, 1), at(2 * p, 2 * k, 2));
                return std::clamp(std::lround((at(2 * p, 2 * k, 0) - 1.3584 * Y) / 1.8215 + 137), 0L, 255L);
            });
    }
    return MakeImagePac(pics, orientationByte);
}

std::vector<uint8_t> ImagePacWithFourBase(const std::set<uint32_t>& lost, int residual, bool zeroed) {
    std::vector<uint8_t> pac = ImagePacFromRgb(PhotoRgb(768, 512, 5), 0);
    constexpr std::size_t kSector = 2048, kTables = 388 * kSector, kStream = 389 * kSector;
    std::vector<uint8_t> stream;
    std::size_t used = 0;  // bits
    // Appends the low `count` bits of `value`, most significant first, and opens a new zero byte
    // at every 8-bit boundary.
    auto put = [&](uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i, ++used) {
            if (used % 8 == 0) stream.push_back(0);
            if (value >> i & 1) stream.back() |= uint8_t(0x80 >> (used % 8));
        }
    };
    auto record = [&](uint32_t row) {
        put(0xFFFFFE, 24);  // the sync: 23 ones and a zero
        put(row << 1, 16);  // plane 0 (luma), the row
    };
    // Each record is 40 bits of header plus 1536 one-bit codes, a multiple of 8, so every record
    // starts on a byte boundary; rows in `lost` get no record.
    for (uint32_t row = 0; row < 1024; ++row) {
        if (lost.count(row)) continue;
        record(row);
        for (int x = 0; x < 1536; ++x) put(0, 1);  // the code "0": `residual`
    }
    record(1024);  // the terminator
    // Zeroing after the stream is built keeps its length, so the end sector is the same as with
    // real data.
    if (zeroed) std::fill(stream.begin(), stream.end(), 0);
    // Two codes, "0" for the residual and "1" for none.
    const uint8_t table[] = {1, 0, 0x00, 0x00, uint8_t(int8_t(residual)), 0, 0x80, 0x00, 0};
    // The base pac is padded with zeros up to sector 389; the table goes at the start of sector
    // 388 and the stream follows it.
    pac.resize(kStream, 0);
    std::copy(std::begin(table), std::end(table), pac.begin() + std::ptrdiff_t(kTables));
    pac.insert(pac.end(), stream.begin(), stream.end());
    // The file is rounded up to whole sectors, and the sector count is then written, high byte
    // first, into two header bytes.
    pac.resize((pac.size() + kSector - 1) / kSector * kSector, 0);
    const std::size_t end = pac.size() / kSector;
    pac[3587] = uint8_t(end >> 8), pac[3588] = uint8_t(end);
    return pac;
}

}  // namespace testing_support
