#include "giflzw.h"

#include <cstring>
#include <new>

#include "host/memory.h"

namespace {
constexpr uint32_t kTableSize = 4096;
constexpr uint32_t kMaskWords = 4;  // 256 bits
}  // namespace

GifImageDataOutput* GifImageDataOutput::Create(Stream& stream, uint8_t codeSize) {
    MemoryBlock<uint8_t> self(sizeof(GifImageDataOutput));
    MemoryBlock<uint8_t> block(kMaxSubBlock);
    if (!self || !block) return nullptr;
    auto* out = new (self.Release()) GifImageDataOutput(stream, std::move(block));
    stream.WriteByte(codeSize);
    return out;
}

void GifImageDataOutput::Destroy(GifImageDataOutput* output) {
    if (!output) return;
    output->Close();
    output->~GifImageDataOutput();
    Memory::Release(output);
}

void GifImageDataOutput::FlushBlock() {
    if (blockLength_ == 0) return;
    stream_->WriteByte(blockLength_);
    stream_->WriteBytes(block_.Get(), blockLength_);
    blockLength_ = 0;
}

void GifImageDataOutput::Close() {
    // Seven zero bits make sure every started byte is complete; what is left
    // below a whole byte afterwards is padding only and is dropped.
    WriteCode(0, 7);
    if (bitCount_ >= 8) MoveBytes();
    FlushBlock();
    stream_->WriteByte(kBlockTerminator);
    block_.Reset();
}

void GifLzwCompressor::Start(Stream& stream, uint16_t bitsPerPixel) {
    if (output_) return;
    if (bitsPerPixel > 8) return;
    uint16_t size = bitsPerPixel < 2 ? 2 : bitsPerPixel;
    // The table is taken before the output so that a refusal writes nothing.
    MemoryBlock<LzwTreeNode> nodes(kTableSize);
    MemoryBlock<uint64_t> masks(256 * kMaskWords);
    MemoryBlock<uint16_t> hits(kTableSize);
    MemoryBlock<uint64_t> filters(kTableSize);
    MemoryBlock<uint16_t> rootChildren(256 * 256);
    GifImageDataOutput* out =
        nodes && masks && hits && filters && rootChildren ? GifImageDataOutput::Create(stream, uint8_t(size)) : nullptr;
    if (!out) return;
    dataSize_ = size;
    clearCode_ = uint16_t(1u << dataSize_);
    endCode_ = uint16_t(clearCode_ + 1);
    nextCode_ = uint16_t(clearCode_ + 2);
    codeWidth_ = uint16_t(dataSize_ + 1);
    output_ = out;
    table_ = std::move(nodes);
    rootMask_ = std::move(masks);
    lastHit_ = std::move(hits);
    filter_ = std::move(filters);
    rootChild_ = std::move(rootChildren);
    std::memset(lastHit_.Get(), 0, kTableSize * sizeof(uint16_t));
    std::memset(rootMask_.Get(), 0, std::size_t(clearCode_) * kMaskWords * sizeof(uint64_t));
    for (uint32_t i = 0; i < kTableSize; ++i) {
        table_[i].sibling = 0;
        table_[i].firstChild = 0;
        table_[i].code = uint16_t(i);
        table_[i].value = uint16_t(i & 0xFF);
    }
    prefix_ = nullptr;
    output_->WriteCode(clearCode_, codeWidth_);
}

void GifLzwCompressor::Compress(const uint8_t* bytes, uint32_t count) {
    if (!output_ || count == 0) return;
    uint32_t i = 0;
    if (!prefix_) prefix_ = &table_[bytes[i++]];
    // Locals keep the hot loop in registers; written back at the end. The
    // pending string is held as its node index (which is also its code).
    LzwTreeNode* const nodes = table_.Get();
    uint64_t* const masks = rootMask_.Get();
    uint16_t* const lastChild = lastHit_.Get();
    uint64_t* const childFilter = filter_.Get();
    uint16_t* const rootChild = rootChild_.Get();
    GifImageDataOutput* const out = output_;
    const uint32_t roots = clearCode_;  // nodes below this index are roots
    uint32_t p = prefix_->code;
    uint16_t width = codeWidth_;
    uint16_t next = nextCode_;
    for (; i < count; ++i) {
        const uint8_t c = bytes[i];
        if (p < roots) {
            // Roots have the longest chains; their mask tells a miss at once
            // and promises the walk that it will find a hit.
            const uint64_t word = masks[std::size_t(p) * kMaskWords + (c >> 6)];
            if ((word >> (c & 63)) & 1) {
                // The mask vouches for the index entry: both are set together
                // and the mask is cleared with the table, so a stale entry is
                // never read and the index needs no clearing.
                p = rootChild[p * 256 + c];
                continue;
            }
        } else if ((childFilter[p] >> (c & 63)) & 1) {
            // Most deeper nodes have one child, tested first; a node with many
            // (flat pictures) most often repeats the child found last time;
            // only when both miss is the chain walked.
            uint32_t n = nodes[p].firstChild;
            if (nodes[n].value != c) {
                const uint32_t last = lastChild[p];
                if (last && nodes[last].value == c) {
                    n = last;
                } else {
                    do n = nodes[n].sibling;
                    while (n && nodes[n].value != c);
                    if (n) lastChild[p] = uint16_t(n);
                }
            }
            if (n) {
                p = n;
                continue;
            }
        }
        out->WriteCode(uint16_t(p), width);
        if (next == kTableSize) {
            // Table full: a clear code in the current width (12), roots lose
            // their children, the string prefix + c is not added.
            out->WriteCode(clearCode_, width);
            for (uint32_t r = 0; r < clearCode_; ++r) nodes[r].firstChild = lastChild[r] = 0;
            std::memset(masks, 0, std::size_t(clearCode_) * kMaskWords * sizeof(uint64_t));
            width = uint16_t(dataSize_ + 1);
            next = uint16_t(endCode_ + 1);
        } else {
            if (next == (1u << width)) ++width;
            LzwTreeNode& added = nodes[next];
            lastChild[next] = 0;
            childFilter[next] = 0;
            childFilter[p] |= uint64_t(1) << (c & 63);
            added.sibling = nodes[p].firstChild;
            nodes[p].firstChild = next;
            added.value = c;
            added.firstChild = 0;
            ++next;
            if (p < roots) {
                masks[std::size_t(p) * kMaskWords + (c >> 6)] |= uint64_t(1) << (c & 63);
                rootChild[p * 256 + c] = uint16_t(next - 1);
            }
        }
        p = c;
    }
    prefix_ = &nodes[p];
    codeWidth_ = width;
    nextCode_ = next;
}

void GifLzwCompressor::Finish() {
    if (!output_) return;
    if (prefix_) output_->WriteCode(prefix_->code, codeWidth_);
    // The end code keeps the width in force, even when nextCode has just
    // reached 2^codeWidth.
    output_->WriteCode(endCode_, codeWidth_);
    table_.Reset();
    rootMask_.Reset();
    lastHit_.Reset();
    filter_.Reset();
    rootChild_.Reset();
    GifImageDataOutput::Destroy(output_);
    output_ = nullptr;
    prefix_ = nullptr;
}
