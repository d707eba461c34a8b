// LZW coding of one GIF frame's palette indices into the image data block:
// the minimum code size byte, the code stream packed least significant bit
// first into sub-blocks of at most 255 bytes, and the block terminator.
//
// The string table is a tree of 4096 nodes: each node extends its parent by
// one byte and is found from the parent through a first-child link and a
// sibling chain (newest first). Matching walks one chain per input byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gifblocks.h"
#include "host/memory.h"
#include "host/stream.h"

// Links are 16-bit node indices rather than pointers: the whole table then
// takes 32 KB instead of 96 KB and stays in the first-level cache, which is
// what the chain walk is bound by. Index 0 stands for "none": node 0 is a
// root and is never anyone's child or sibling.
struct LzwTreeNode {
    uint16_t sibling;     // next node extending the same parent; 0 ends the chain
    uint16_t firstChild;  // most recently added extension of this string; 0: none
    uint16_t code;        // the node's own index, set once per Start
    uint16_t value;       // last byte of the string
};

// Codes to bytes, least significant bit first, without a branch per code:
// the accumulator is stored whole after each code (eight bytes, into a
// buffer with room to spare) and the end moves on by the whole bytes it
// held. What a byte boundary would otherwise cost, a mispredicted branch
// every two or three codes, is gone.
static_assert(std::endian::native == std::endian::little, "the eight-byte store puts the oldest bits first");
struct LzwCodeWriter {
    uint8_t* bytes;  // the buffer; bytes below `length` are final
    std::size_t length;
    uint64_t pending;  // bits not yet in a whole byte, oldest in bit 0
    uint32_t count;    // how many; below 8 between codes

    // `width` at most 16.
    void Put(uint32_t code, uint32_t width) {
        pending |= uint64_t(code) << count;
        count += width;
        std::memcpy(bytes + length, &pending, sizeof pending);
        const uint32_t whole = count >> 3;
        length += whole;
        pending >>= 8 * whole;
        count &= 7;
    }
};

// Packs codes into bytes and bytes into sub-blocks. Its creation writes the
// minimum code size byte; its destruction closes the data (padding, last
// sub-block, terminator).
class GifImageDataOutput {
public:
    // Bytes gathered before whole sub-blocks go to the stream: sixteen of
    // them at a time.
    static constexpr std::size_t kGather = 16 * kMaxSubBlock;

    // Null when memory is refused; then nothing has been written.
    static GifImageDataOutput* Create(Stream& stream, uint8_t codeSize);
    // Closes the data and releases the object.
    static void Destroy(GifImageDataOutput* output);

    void WriteCode(uint16_t code, uint16_t width) {
        writer_.Put(code, width);
        if (writer_.length >= kGather) WriteSubBlocks();
    }
    // Writes every whole sub-block gathered; keeps the rest.
    void WriteSubBlocks();

private:
    friend class GifLzwCompressor;  // its hot loop works on a copy of writer_

    GifImageDataOutput(Stream& s, MemoryBlock<uint8_t> b)
        : writer_{b.Get(), 0, 0, 0}, stream_(&s), buffer_(std::move(b)) {}
    void Close();

    LzwCodeWriter writer_;
    Stream* stream_;
    MemoryBlock<uint8_t> buffer_;  // kGather bytes, one code's worth more, and room for the eight-byte store
};

// The coder's tables, in one block so that the hot loop reaches all of them
// from one register.
struct LzwTables {
    LzwTreeNode nodes[4096];  // indexed by code
    // Per node below the roots: bit c % 64 is set when the node may have a
    // child of value c. A clear bit is a miss known without touching the
    // chain; most lookups below the roots in a photograph are misses.
    uint64_t filter[4096];
    // Per node below the roots: the child that matched last (0: none yet).
    uint16_t lastHit[4096];
    // 256 bits per root: bit c is set when the root has a child of value c.
    // Roots carry the longest chains (up to 256 nodes); with the mask a miss
    // there is known without walking.
    uint64_t rootMask[256 * 4];
    // Per root and byte: the child node, valid where the root mask's bit is
    // set. A root's children are found in one load instead of a chain walk.
    uint16_t rootChild[256 * 256];
};

class GifLzwCompressor {
public:
    GifLzwCompressor() = default;
    ~GifLzwCompressor() { Finish(); }
    GifLzwCompressor(const GifLzwCompressor&) = delete;
    GifLzwCompressor& operator=(const GifLzwCompressor&) = delete;

    // Writes the minimum code size byte and the opening clear code (or
    // none: a decoder starts with a fresh table all the same, and every
    // reader we know takes data without it; a byte a frame saved). Does
    // nothing when already started. When memory is refused, or for a depth
    // above 8 (the table holds codes up to 4095 only), it writes nothing and
    // stays not started; IsStarted() tells.
    void Start(Stream& stream, uint16_t bitsPerPixel, bool leadingClear = true);
    // Feeds `count` indices, each below 2^dataSize; the input may be split
    // into calls anywhere without changing the output.
    void Compress(const uint8_t* bytes, uint32_t count);
    // Writes the pending code and the end code and closes the data.
    void Finish();
    bool IsStarted() const { return output_ != nullptr; }

private:
    GifImageDataOutput* output_ = nullptr;  // non-null exactly while started
    MemoryBlock<LzwTables> tables_;
    uint32_t prefix_ = kNoPrefix;                       // code of the pending string
    static constexpr uint32_t kNoPrefix = 0xFFFFFFFFu;  // before the first byte
    uint16_t dataSize_ = 0;                             // LZW minimum code size, at least 2
    uint16_t clearCode_ = 0;                            // 2^dataSize
    uint16_t endCode_ = 0;                              // clearCode + 1
    uint16_t nextCode_ = 0;                             // code of the next added string, up to 4096
    uint16_t codeWidth_ = 0;                            // bits of the next code, dataSize + 1 .. 12
};

// Lossy LZW: where the table holds a string that the pixels ahead can
// take, each within the allowed error of its own colour, the longest such
// string is written instead of the exact one. The error allowed at a pixel
// grows with how busy its neighbourhood is (texture hides a change that a
// smooth area shows). Within a string, what a pixel is off by is partly
// made up by the next one (7/16 of it passed on); nothing is carried past
// the string, so that errors neither add up nor run along a row as a
// streak. The transparent
// entry is never taken for a shown pixel nor left for a hidden one.
class GifLossyCompressor {
public:
    // `indices` width x height in the order they go to the file; `rgb` the
    // colours of the table's entries (0xRRGGBB, `colours` of them);
    // `transparent` the entry of hidden pixels or -1; `loss` 1 to 200.
    // False when memory is refused (nothing written then).
    static bool Compress(Stream& stream, uint16_t codeSize, const uint8_t* indices, int32_t width, int32_t height,
                         const uint32_t* rgb, uint16_t colours, int transparent, int loss);
};
