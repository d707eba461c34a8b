/*
 * Builds the higher Photo CD resolutions from a lower one. DoublePlane enlarges a sample plane to
 * twice its width and height by interpolation. PcdHuffmanTable::Read turns a code table into
 * lookup arrays indexed by the next 16 or 12 bits. AddResiduals decodes the residual records of a
 * bit stream with those tables and adds each value to the sample already in its plane, marking in
 * `complete` the rows that got a full record. FindLostRows then sums up the rows that lack a
 * needed plane.
 */
#include "pcdhires.h"

#include <cstring>

bool PcdPlane::Allocate(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    samples = MemoryBlock<uint8_t>(std::size_t(w) * h);
    return bool(samples);
}

// Even output rows keep each sample at the even columns and put the horizontal mean between them.
// Odd rows take the vertical mean and the four-sample mean, each rounded half up. With 10, 20
// above 30, 40 the outputs are 10, 15 and 20, 25.
bool DoublePlane(const PcdPlane& in, PcdPlane& out) {
    const uint32_t w = in.width, h = in.height;
    if (w == 0 || h == 0 || !out.Allocate(2 * w, 2 * h)) return false;
    for (uint32_t i = 0; i < h; ++i) {
        const uint8_t* s = in.Row(i);
        const uint8_t* below = in.Row(i + 1 < h ? i + 1 : i);
        uint8_t* even = out.Row(2 * i);
        uint8_t* odd = out.Row(2 * i + 1);
        for (uint32_t j = 0; j + 1 < w; ++j) {
            even[2 * j] = s[j];
            even[2 * j + 1] = uint8_t((s[j] + s[j + 1] + 1) >> 1);
            odd[2 * j] = uint8_t((s[j] + below[j] + 1) >> 1);
            odd[2 * j + 1] = uint8_t((s[j] + s[j + 1] + below[j] + below[j + 1] + 2) >> 2);
        }
        // The right edge repeats the last stored sample; on odd rows both
        // last columns take its vertical mean.
        even[2 * w - 2] = even[2 * w - 1] = s[w - 1];
        odd[2 * w - 2] = odd[2 * w - 1] = uint8_t((s[w - 1] + below[w - 1] + 1) >> 1);
        // The bottom row copies the one above it.
        if (i + 1 == h) std::memcpy(odd, even, 2 * w);
    }
    return true;
}

bool PcdHuffmanTable::Read(const uint8_t* bytes, std::size_t available, std::size_t& used) {
    used = 0;
    if (available < 1) return false;
    // Layout: one byte holding the entry count less one, then four bytes an entry: the length less
    // one, a 16-bit left-aligned code and the value.
    const std::size_t entries = std::size_t(bytes[0]) + 1;
    if (available < 1 + 4 * entries) return false;
    length_ = MemoryBlock<uint8_t>::Zeroed(65536);
    value_ = MemoryBlock<uint8_t>::Zeroed(65536);
    short_ = MemoryBlock<uint16_t>::Zeroed(4096);
    if (!length_ || !value_ || !short_) return false;
    for (std::size_t e = 0; e < entries; ++e) {
        const uint8_t* entry = bytes + 1 + 4 * e;
        const uint32_t length = uint32_t(entry[0]) + 1;
        const uint32_t code = uint32_t(entry[1]) << 8 | entry[2];
        if (length > 16) return false;
        // Every 16-bit window that starts with this code.
        const uint32_t first = code & (0xFFFFu << (16 - length)) & 0xFFFF;
        const uint32_t count = 1u << (16 - length);
        for (uint32_t k = 0; k < count; ++k) {
            if (length_[first + k]) return false;  // codes that are not prefix-free
            length_[first + k] = uint8_t(length);
            value_[first + k] = entry[3];
        }
        // Codes of up to 12 bits also go into the 4096-entry table, packed as length << 8 | value.
        if (length <= 12)
            for (uint32_t k = 0; k < (1u << (12 - length)); ++k)
                short_[(first >> 4) + k] = uint16_t(length << 8 | entry[3]);
    }
    used = 1 + 4 * entries;
    return true;
}

namespace {

// Bits of a byte buffer, most significant first; past the end reads zeros.
class BitReader {
public:
    BitReader(const uint8_t* data, std::size_t size) : data_(data), bits_(uint64_t(size) * 8) {}
    bool AtEnd() const { return position_ >= bits_; }
    uint64_t Position() const { return position_; }
    // The next 32 bits without moving.
    uint32_t Peek32() const {
        const std::size_t byte = std::size_t(position_ >> 3);
        const std::size_t size = std::size_t(bits_ >> 3);
        uint64_t window = 0;
        // Eight bytes are read as one big-endian number and shifted by 32 minus the bit offset,
        // which leaves the 32 bits at the position low. Near the end, five bytes and a shift of 8
        // minus the offset do the same.
        if (byte + 8 <= size) {
            // One unaligned load away from the end: this runs once a code.
            std::memcpy(&window, data_ + byte, 8);
            window = __builtin_bswap64(window);
            return uint32_t(window >> (32 - (position_ & 7)));
        }
        for (std::size_t k = 0; k < 5; ++k) window = window << 8 | (byte + k < size ? data_[byte + k] : 0);
        return uint32_t(window >> (8 - (position_ & 7)));
    }
    void Skip(uint32_t n) { position_ += n; }
    // Moves just past the next sync (23 one-bits and a zero); false when
    // the data ends first.
    bool NextSync() {
        // A run of more than 23 ones also counts as a sync, and the position ends just after the
        // zero.
        uint32_t ones = 0;
        while (position_ < bits_) {
            const bool bit = data_[position_ >> 3] >> (7 - (position_ & 7)) & 1;
            ++position_;
            if (bit) ++ones;
            else if (ones >= 23) return true;
            else ones = 0;
        }
        return false;
    }

private:
    const uint8_t* data_;
    uint64_t bits_;
    uint64_t position_ = 0;
};

}  // namespace

uint32_t AddResiduals(const uint8_t* stream, std::size_t size, const PcdHuffmanTable* const tables[3], PcdPlane& luma,
                      PcdPlane* chroma1, PcdPlane* chroma2, uint8_t* complete) {
    BitReader bits(stream, size);
    uint32_t records = 0;
    while (bits.NextSync()) {
        if (bits.AtEnd()) break;
        // The top two bits are the plane code, and bits 1 to 13 are the row.
        const uint32_t header = bits.Peek32() >> 16;
        bits.Skip(16);
        const uint32_t planeCode = header >> 14, row = (header >> 1) & 0x1FFF;
        if (row >= luma.height) {
            if (row == luma.height) break;  // the level's terminator
            continue;
        }
        PcdPlane* plane = nullptr;
        const PcdHuffmanTable* table = nullptr;
        uint32_t y = row;
        if (planeCode == 0) {
            plane = &luma;
            table = tables[0];
        } else if (planeCode == 2 && chroma1) {
            plane = chroma1;
            table = tables[1];
            y = row / 2;
        } else if (planeCode == 3 && chroma2) {
            plane = chroma2;
            table = tables[2];
            y = row / 2;
        }
        // A record for a plane code with no plane or table is skipped. NextSync then scans on
        // through its codes.
        if (!plane || !table || y >= plane->height) continue;
        uint8_t* samples = plane->Row(y);
        uint32_t x = 0;
        for (; x < plane->width && !bits.AtEnd(); ++x) {
            // As used here, Code gives the length in the high byte (0 for no code) and a signed
            // residual in the low byte. The sum is clamped to 0..255.
            const uint16_t code = table->Code(uint16_t(bits.Peek32() >> 16));
            const uint8_t length = uint8_t(code >> 8);
            if (!length) break;  // an invalid code (a sync among them) ends the record
            const int32_t v = int32_t(samples[x]) + int8_t(code & 0xFF);
            samples[x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            bits.Skip(length);
        }
        // The last code may end exactly at the data's end.
        if (complete && x == plane->width && bits.Position() <= uint64_t(size) * 8)
            complete[y] |= uint8_t(planeCode == 0 ? 1 : planeCode == 2 ? 2 : 4);
        ++records;
    }
    return records;
}

// needed is a mask of the bits 1, 2 and 4 set above, so with needed 7 a row marked 3 counts as
// lost. first and last are set only when count ends above 0.
PcdLostRows FindLostRows(const uint8_t* complete, uint32_t rows, uint8_t needed) {
    PcdLostRows lost;
    for (uint32_t y = 0; y < rows; ++y) {
        if ((complete[y] & needed) == needed) continue;
        if (lost.count++ == 0) lost.first = y;
        lost.last = y;
    }
    return lost;
}
