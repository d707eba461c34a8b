/*
 * Reports an Image Pac's orientation and the resolutions its length covers, and fails when the
 * file is too short for the 768 x 512 picture. The reported size swaps 768 and 512 when the
 * orientation code is odd. Each stored picture is checked against its data position and 4:2:0
 * size. The two high resolutions are listed only when all three stored pictures are present and
 * the header's end sectors lie within the file.
 */
#include "pcdinfo.h"

#include <cstdio>
#include <string>

namespace {

// Gives -1 when the read fails, so a missing byte is told apart from a stored zero.
int Byte(const FilterHeaderFile* f, uint64_t at) {
    uint8_t b = 0;
    return f->read(f->handle, at, &b, 1) ? b : -1;
}

// The pictures at their data positions (4:2:0, 1.5 bytes a pixel).
struct Stored {
    uint32_t width, height;
    uint64_t at;
};
constexpr Stored kPictures[] = {{192, 128, 0x2000}, {384, 256, 0xB800}, {768, 512, 0x30000}};
constexpr uint64_t kOrientationOffset = 194635;
constexpr uint64_t kSector = 2048;

}  // namespace

uint32_t PcdInfo(const FilterHeaderFile* file, FilterInfoLineFn line, void* sink, const char** why) {
    // The reader takes 0 when the byte is not there.
    const int orientationByte = Byte(file, kOrientationOffset);
    const int orientation = orientationByte < 0 ? 0 : orientationByte & 3;
    const bool turned = orientation == 1 || orientation == 3;
    line(sink, "width", turned ? "512" : "768");
    line(sink, "height", turned ? "768" : "512");
    line(sink, "depth", "24-bit RGB (from YCC 4:2:0)");
    line(sink, "frames", "1");
    line(sink, "orientation", std::to_string(orientation).c_str());
    line(sink, "rotated_degrees", std::to_string(orientation * 90).c_str());
    unsigned present = 0;
    // Example: Base at 0x30000 (196608) needs 768 * 512 * 3 / 2 = 589824 bytes, so the file must
    // reach 786432 bytes.
    for (const Stored& p : kPictures)
        if (file->size >= p.at + uint64_t(p.width) * p.height * 3 / 2) {
            line(sink, "resolutions[]", (std::to_string(p.width) + " x " + std::to_string(p.height)).c_str());
            ++present;
        }
    // The high resolutions end at the sectors the header names (big-endian
    // 16-bit numbers at 3587 and 3589): present when the file reaches them.
    const int fourBaseEnd = Byte(file, 3587) << 8 | Byte(file, 3588);
    const int sixteenBaseEnd = Byte(file, 3589) << 8 | Byte(file, 3590);
    // 4Base's stream starts at sector 389, so an end at or below it leaves no data.
    if (present == 3 && Byte(file, 3587) >= 0 && fourBaseEnd > 389 && file->size >= uint64_t(fourBaseEnd) * kSector) {
        line(sink, "resolutions[]", "1536 x 1024");
        // 16Base's stream begins 14 sectors past 4Base's end, hence the + 14 bound.
        if (Byte(file, 3589) >= 0 && sixteenBaseEnd > fourBaseEnd + 14 &&
            file->size >= uint64_t(sixteenBaseEnd) * kSector)
            line(sink, "resolutions[]", "3072 x 2048");
    }
    if (present < 3) {
        if (why) *why = "the file ends before the 768 x 512 picture";
        return FILTER_FAILURE_ENDED_EARLY;
    }
    return FILTER_OK;
}
