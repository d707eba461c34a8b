// LZW coding of one GIF frame's palette indices into the image data block:
// the minimum code size byte, the code stream packed least significant bit
// first into sub-blocks of at most 255 bytes, and the block terminator.
//
// The string table is a tree of 4096 nodes: each node extends its parent by
// one byte and is found from the parent through a first-child link and a
// sibling chain (newest first). Matching walks one chain per input byte.
#pragma once

#include <cstdint>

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

// Packs codes into bytes and bytes into sub-blocks. Its creation writes the
// minimum code size byte; its destruction closes the data (padding, last
// sub-block, terminator).
class GifImageDataOutput {
public:
    // Null when memory is refused; then nothing has been written.
    static GifImageDataOutput* Create(Stream& stream, uint8_t codeSize);
    // Closes the data and releases the object.
    static void Destroy(GifImageDataOutput* output);

    // Appends `code` as `width` bits (at most 16). Bytes leave the 32-bit
    // accumulator only when the next code would not fit in it; it then holds
    // more than 16 bits, and moving two bytes always makes room. A fixed two
    // rather than every whole byte keeps the loop, and its unpredictable
    // exit, out of the path taken for each code; the bytes are the same.
    void WriteCode(uint16_t code, uint16_t width) {
        if (bitCount_ + width > 32) MoveTwoBytes();
        bitBuffer_ |= uint32_t(code) << bitCount_;
        bitCount_ = uint16_t(bitCount_ + width);
    }
    void FlushBlock();

private:
    GifImageDataOutput(Stream& s, MemoryBlock<uint8_t> b) : stream_(&s), block_(std::move(b)) {}
    void MoveTwoBytes() {
        if (blockLength_ <= kMaxSubBlock - 2) [[likely]] {
            block_[blockLength_] = uint8_t(bitBuffer_);
            block_[blockLength_ + 1] = uint8_t(bitBuffer_ >> 8);
            blockLength_ = uint8_t(blockLength_ + 2);
            bitBuffer_ >>= 16;
            bitCount_ = uint16_t(bitCount_ - 16);
            return;
        }
        MoveByte();
        MoveByte();
    }
    void MoveByte() {
        if (blockLength_ == kMaxSubBlock) FlushBlock();
        block_[blockLength_++] = uint8_t(bitBuffer_);
        bitBuffer_ >>= 8;
        bitCount_ = uint16_t(bitCount_ - 8);
    }
    void MoveBytes() {
        do MoveByte();
        while (bitCount_ >= 8);
    }
    void Close();

    Stream* stream_;
    MemoryBlock<uint8_t> block_;  // one sub-block's data, kMaxSubBlock bytes
    uint8_t blockLength_ = 0;
    uint32_t bitBuffer_ = 0;  // oldest bit in bit 0
    uint16_t bitCount_ = 0;
};

class GifLzwCompressor {
public:
    GifLzwCompressor() = default;
    ~GifLzwCompressor() { Finish(); }
    GifLzwCompressor(const GifLzwCompressor&) = delete;
    GifLzwCompressor& operator=(const GifLzwCompressor&) = delete;

    // Writes the minimum code size byte and the opening clear code. Does
    // nothing when already started. When memory is refused, or for a depth
    // above 8 (the table holds codes up to 4095 only), it writes nothing and
    // stays not started; IsStarted() tells.
    void Start(Stream& stream, uint16_t bitsPerPixel);
    // Feeds `count` indices, each below 2^dataSize; the input may be split
    // into calls anywhere without changing the output.
    void Compress(const uint8_t* bytes, uint32_t count);
    // Writes the pending code and the end code and closes the data.
    void Finish();
    bool IsStarted() const { return output_ != nullptr; }

private:
    GifImageDataOutput* output_ = nullptr;  // non-null exactly while started
    MemoryBlock<LzwTreeNode> table_;        // 4096 nodes, indexed by code
    // 256 bits per root: bit c is set when the root has a child of value c.
    // Roots carry the longest chains (up to 256 nodes); with the mask a miss
    // there is known without walking, and a hit walks knowing it will find
    // the child. Deeper chains are short and are walked directly.
    MemoryBlock<uint64_t> rootMask_;
    // Per node below the roots: the child that matched last (0: none yet).
    MemoryBlock<uint16_t> lastHit_;
    // Per node below the roots: bit c % 64 is set when the node may have a
    // child of value c. A clear bit is a miss known without touching the
    // chain; most lookups below the roots in a photograph are misses.
    MemoryBlock<uint64_t> filter_;
    // Per root and byte: the child node, valid where the root mask's bit is
    // set. A root's children are found in one load instead of a chain walk.
    MemoryBlock<uint16_t> rootChild_;
    LzwTreeNode* prefix_ = nullptr;  // the pending string; null before the first byte
    uint16_t dataSize_ = 0;          // LZW minimum code size, at least 2
    uint16_t clearCode_ = 0;         // 2^dataSize
    uint16_t endCode_ = 0;           // clearCode + 1
    uint16_t nextCode_ = 0;          // code of the next added string, up to 4096
    uint16_t codeWidth_ = 0;         // bits of the next code, dataSize + 1 .. 12
};
