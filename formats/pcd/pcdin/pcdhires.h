// The two high resolutions of a Photo CD Image Pac, 4Base (1536 x 1024) and
// 16Base (3072 x 2048): each level is the one below doubled by
// interpolation, plus Huffman-coded residuals stored as records (a sync,
// a plane and row header, one code a sample).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/memory.h"

// One 8-bit sample plane.
struct PcdPlane {
    uint32_t width = 0, height = 0;
    MemoryBlock<uint8_t> samples;

    bool Allocate(uint32_t w, uint32_t h);
    uint8_t* Row(uint32_t y) const { return samples.Get() + std::size_t(y) * width; }
};

// `out` becomes `in` doubled in both directions: stored samples at even
// positions, rounded means of two (or four) neighbours between them, the
// last column and row repeated from their neighbours. False when memory
// for `out` cannot be had.
bool DoublePlane(const PcdPlane& in, PcdPlane& out);

// A Huffman table as stored: a count byte N, then N + 1 entries of four
// bytes (code length minus 1, the code left-aligned in 16 bits, the signed
// residual). Looked up by the next 16 bits of the stream.
class PcdHuffmanTable {
public:
    // Reads the table at `bytes` (at most `available` bytes); `used` gets
    // its length. False for a table that does not fit or whose codes
    // collide.
    bool Read(const uint8_t* bytes, std::size_t available, std::size_t& used);
    // Length (1-16, 0 for no code) and residual of the code starting with
    // `next16`.
    uint8_t Length(uint16_t next16) const { return length_.Get()[next16]; }
    int8_t Residual(uint16_t next16) const { return int8_t(value_.Get()[next16]); }
    // Both at once, length in the high byte (0 for no code): codes of up to
    // 12 bits (all the discs use) from a 8 KB table that stays in the
    // cache, longer ones from the full tables.
    uint16_t Code(uint16_t next16) const {
        const uint16_t shortCode = short_.Get()[next16 >> 4];
        return shortCode ? shortCode : uint16_t(length_.Get()[next16] << 8 | value_.Get()[next16]);
    }

private:
    MemoryBlock<uint8_t> length_, value_;
    MemoryBlock<uint16_t> short_;
};

// Adds the residual records in `stream` (`size` bytes, starting at a sync)
// to the planes: luma (plane code 0) to `luma`, C1 and C2 (codes 2 and 3,
// row numbers counting luma rows) to `chroma1` and `chroma2` when given.
// Each record is decoded up to its plane's width, stopping early at an
// invalid code or the end of the data; only syncs are anchors. Decoding
// ends at a record whose row equals the luma height, or at the end of the
// data. Returns the number of records applied. `complete`, when given,
// holds a byte for each luma row: bit 0 is set when a luma record of that
// row was decoded to its plane's width, bit 1 and bit 2 when a C1 or C2
// record was (chroma rows by their own number, row / 2).
uint32_t AddResiduals(const uint8_t* stream, std::size_t size, const PcdHuffmanTable* const tables[3], PcdPlane& luma,
                      PcdPlane* chroma1, PcdPlane* chroma2, uint8_t* complete = nullptr);

// The first and last row (of `rows`) whose bits in `complete` lack any of
// `needed`, and how many do; count 0 when every row has them.
struct PcdLostRows {
    uint32_t first = 0, last = 0, count = 0;
};
PcdLostRows FindLostRows(const uint8_t* complete, uint32_t rows, uint8_t needed);
