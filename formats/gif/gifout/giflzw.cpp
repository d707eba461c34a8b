#include "giflzw.h"

#include <cstring>
#include <new>

#include "host/memory.h"

namespace {
constexpr uint32_t kTableSize = 4096;
constexpr uint32_t kMaskWords = 4;  // 256 bits
// Room past the gathered bytes: one more code's two whole bytes before the
// check, and the eight-byte store at the end.
constexpr std::size_t kSlack = 16;
}  // namespace

GifImageDataOutput* GifImageDataOutput::Create(Stream& stream, uint8_t codeSize) {
    MemoryBlock<uint8_t> self(sizeof(GifImageDataOutput));
    MemoryBlock<uint8_t> buffer(kGather + kSlack);
    if (!self || !buffer) return nullptr;
    auto* out = new (self.Release()) GifImageDataOutput(stream, std::move(buffer));
    stream.WriteByte(codeSize);
    return out;
}

void GifImageDataOutput::Destroy(GifImageDataOutput* output) {
    if (!output) return;
    output->Close();
    output->~GifImageDataOutput();
    Memory::Release(output);
}

void GifImageDataOutput::WriteSubBlocks() {
    uint8_t* bytes = writer_.bytes;
    std::size_t done = 0;
    for (; writer_.length - done >= kMaxSubBlock; done += kMaxSubBlock) {
        stream_->WriteByte(kMaxSubBlock);
        stream_->WriteBytes(bytes + done, kMaxSubBlock);
    }
    std::memmove(bytes, bytes + done, writer_.length - done);
    writer_.length -= done;
}

void GifImageDataOutput::Close() {
    // Seven zero bits complete a started byte; what is left below a whole
    // byte afterwards is padding only and is dropped.
    writer_.Put(0, 7);
    WriteSubBlocks();
    if (writer_.length > 0) {
        stream_->WriteByte(uint8_t(writer_.length));
        stream_->WriteBytes(writer_.bytes, writer_.length);
    }
    stream_->WriteByte(kBlockTerminator);
    buffer_.Reset();
}

void GifLzwCompressor::Start(Stream& stream, uint16_t bitsPerPixel, bool leadingClear) {
    if (output_) return;
    if (bitsPerPixel > 8) return;
    uint16_t size = bitsPerPixel < 2 ? 2 : bitsPerPixel;
    // The table is taken before the output so that a refusal writes nothing.
    MemoryBlock<LzwTables> tables(1);
    GifImageDataOutput* out = tables ? GifImageDataOutput::Create(stream, uint8_t(size)) : nullptr;
    if (!out) return;
    dataSize_ = size;
    clearCode_ = uint16_t(1u << dataSize_);
    endCode_ = uint16_t(clearCode_ + 1);
    nextCode_ = uint16_t(clearCode_ + 2);
    codeWidth_ = uint16_t(dataSize_ + 1);
    output_ = out;
    tables_ = std::move(tables);
    LzwTables& t = *tables_.Get();
    std::memset(t.lastHit, 0, sizeof t.lastHit);
    std::memset(t.rootMask, 0, std::size_t(clearCode_) * kMaskWords * sizeof(uint64_t));
    for (uint32_t i = 0; i < kTableSize; ++i) {
        t.nodes[i].sibling = 0;
        t.nodes[i].firstChild = 0;
        t.nodes[i].code = uint16_t(i);
        t.nodes[i].value = uint16_t(i & 0xFF);
    }
    prefix_ = kNoPrefix;
    if (leadingClear) output_->WriteCode(clearCode_, codeWidth_);
}

void GifLzwCompressor::Compress(const uint8_t* bytes, uint32_t count) {
    if (!output_ || count == 0) return;
    const uint8_t* in = bytes;
    const uint8_t* const end = bytes + count;
    if (prefix_ == kNoPrefix) prefix_ = *in++;
    // Locals keep the hot loop in registers; written back at the end. The
    // pending string is held as its node index (which is also its code).
    LzwTables& t = *tables_.Get();
    LzwCodeWriter w = output_->writer_;
    const uint32_t roots = clearCode_;  // nodes below this index are roots
    uint32_t p = prefix_;
    uint32_t width = codeWidth_;
    uint32_t next = nextCode_;
    for (; in != end; ++in) {
        const uint8_t c = *in;
        if (p < roots) {
            // Roots have the longest chains; their mask tells a miss at once.
            // The mask vouches for the index entry: both are set together and
            // the mask is cleared with the table, so a stale entry is never
            // read and the index needs no clearing.
            if ((t.rootMask[p * kMaskWords + (c >> 6)] >> (c & 63)) & 1) {
                p = t.rootChild[p * 256 + c];
                continue;
            }
        } else if ((t.filter[p] >> (c & 63)) & 1) {
            // Most deeper nodes have one child, tested first; a node with many
            // (flat pictures) most often repeats the child found last time;
            // only when both miss is the chain walked.
            uint32_t n = t.nodes[p].firstChild;
            if (t.nodes[n].value != c) {
                const uint32_t last = t.lastHit[p];
                if (last && t.nodes[last].value == c) {
                    n = last;
                } else {
                    do n = t.nodes[n].sibling;
                    while (n && t.nodes[n].value != c);
                    if (n) t.lastHit[p] = uint16_t(n);
                }
            }
            if (n) {
                p = n;
                continue;
            }
        }
        w.Put(p, width);
        if (w.length >= GifImageDataOutput::kGather) [[unlikely]] {
            output_->writer_ = w;
            output_->WriteSubBlocks();
            w = output_->writer_;
        }
        if (next == kTableSize) [[unlikely]] {
            // Table full: a clear code in the current width (12), roots lose
            // their children, the string prefix + c is not added.
            w.Put(clearCode_, width);
            for (uint32_t r = 0; r < clearCode_; ++r) t.nodes[r].firstChild = t.lastHit[r] = 0;
            std::memset(t.rootMask, 0, std::size_t(clearCode_) * kMaskWords * sizeof(uint64_t));
            width = dataSize_ + 1u;
            next = endCode_ + 1u;
        } else {
            width += next == (1u << width);
            LzwTreeNode& added = t.nodes[next];
            t.lastHit[next] = 0;
            t.filter[next] = 0;
            t.filter[p] |= uint64_t(1) << (c & 63);
            added.sibling = t.nodes[p].firstChild;
            t.nodes[p].firstChild = uint16_t(next);
            added.value = c;
            added.firstChild = 0;
            if (p < roots) {
                t.rootMask[p * kMaskWords + (c >> 6)] |= uint64_t(1) << (c & 63);
                t.rootChild[p * 256 + c] = uint16_t(next);
            }
            ++next;
        }
        p = c;
    }
    output_->writer_ = w;
    prefix_ = p;
    codeWidth_ = uint16_t(width);
    nextCode_ = uint16_t(next);
}

void GifLzwCompressor::Finish() {
    if (!output_) return;
    if (prefix_ != kNoPrefix) output_->WriteCode(uint16_t(prefix_), codeWidth_);
    // The end code keeps the width in force, even when nextCode has just
    // reached 2^codeWidth.
    output_->WriteCode(endCode_, codeWidth_);
    tables_.Reset();
    GifImageDataOutput::Destroy(output_);
    output_ = nullptr;
    prefix_ = kNoPrefix;
}
