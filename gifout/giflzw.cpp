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
    if (blockLength == 0) return;
    stream->WriteByte(blockLength);
    stream->WriteBytes(block.Get(), blockLength);
    blockLength = 0;
}

void GifImageDataOutput::Close() {
    // Seven zero bits make sure every started byte is complete; what is left
    // below a whole byte afterwards is padding only and is dropped.
    WriteCode(0, 7);
    if (bitCount >= 8) MoveBytes();
    FlushBlock();
    stream->WriteByte(kBlockTerminator);
    block.Reset();
}

void GifLzwCompressor::Start(Stream& stream, uint16_t bitsPerPixel) {
    if (output) return;
    if (bitsPerPixel > 8) return;
    uint16_t size = bitsPerPixel < 2 ? 2 : bitsPerPixel;
    // The table is taken before the output so that a refusal writes nothing.
    MemoryBlock<LzwTreeNode> nodes(kTableSize);
    MemoryBlock<uint64_t> masks(256 * kMaskWords);
    MemoryBlock<uint16_t> hits(kTableSize);
    MemoryBlock<uint64_t> filters(kTableSize);
    GifImageDataOutput* out =
        nodes && masks && hits && filters ? GifImageDataOutput::Create(stream, uint8_t(size)) : nullptr;
    if (!out) return;
    dataSize = size;
    clearCode = uint16_t(1u << dataSize);
    endCode = uint16_t(clearCode + 1);
    nextCode = uint16_t(clearCode + 2);
    codeWidth = uint16_t(dataSize + 1);
    output = out;
    table = std::move(nodes);
    rootMask = std::move(masks);
    lastHit = std::move(hits);
    filter = std::move(filters);
    std::memset(lastHit.Get(), 0, kTableSize * sizeof(uint16_t));
    std::memset(rootMask.Get(), 0, std::size_t(clearCode) * kMaskWords * sizeof(uint64_t));
    for (uint32_t i = 0; i < kTableSize; ++i) {
        table[i].sibling = 0;
        table[i].firstChild = 0;
        table[i].code = uint16_t(i);
        table[i].value = uint16_t(i & 0xFF);
    }
    prefix = nullptr;
    output->WriteCode(clearCode, codeWidth);
}

void GifLzwCompressor::Compress(const uint8_t* bytes, uint32_t count) {
    if (!output || count == 0) return;
    uint32_t i = 0;
    if (!prefix) prefix = &table[bytes[i++]];
    // Locals keep the hot loop in registers; written back at the end. The
    // pending string is held as its node index (which is also its code).
    LzwTreeNode* const nodes = table.Get();
    uint64_t* const masks = rootMask.Get();
    uint16_t* const lastChild = lastHit.Get();
    uint64_t* const childFilter = filter.Get();
    GifImageDataOutput* const out = output;
    const uint32_t roots = clearCode;  // nodes below this index are roots
    uint32_t p = prefix->code;
    uint16_t width = codeWidth;
    uint16_t next = nextCode;
    for (; i < count; ++i) {
        const uint8_t c = bytes[i];
        if (p < roots) {
            // Roots have the longest chains; their mask tells a miss at once
            // and promises the walk that it will find a hit.
            const uint64_t word = masks[std::size_t(p) * kMaskWords + (c >> 6)];
            if ((word >> (c & 63)) & 1) {
                uint32_t n = lastChild[p];
                if (!n || nodes[n].value != c) {
                    n = nodes[p].firstChild;
                    while (nodes[n].value != c) n = nodes[n].sibling;
                    lastChild[p] = uint16_t(n);
                }
                p = n;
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
            out->WriteCode(clearCode, width);
            for (uint32_t r = 0; r < clearCode; ++r) nodes[r].firstChild = lastChild[r] = 0;
            std::memset(masks, 0, std::size_t(clearCode) * kMaskWords * sizeof(uint64_t));
            width = uint16_t(dataSize + 1);
            next = uint16_t(endCode + 1);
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
            if (p < roots) masks[std::size_t(p) * kMaskWords + (c >> 6)] |= uint64_t(1) << (c & 63);
        }
        p = c;
    }
    prefix = &nodes[p];
    codeWidth = width;
    nextCode = next;
}

void GifLzwCompressor::Finish() {
    if (!output) return;
    if (prefix) output->WriteCode(prefix->code, codeWidth);
    // The end code keeps the width in force, even when nextCode has just
    // reached 2^codeWidth.
    output->WriteCode(endCode, codeWidth);
    table.Reset();
    rootMask.Reset();
    lastHit.Reset();
    filter.Reset();
    GifImageDataOutput::Destroy(output);
    output = nullptr;
    prefix = nullptr;
}
