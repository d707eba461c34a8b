#include "giflzw.h"

#include <algorithm>
#include <climits>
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
    // Whether the pending string is a root or deeper is known from where
    // the code is (a string starts at a root; a root's hit makes it
    // deeper), so neither the lookup nor the adding tests it.
    //
    // From a deeper string, as far as the table and the input go: false at
    // the input's end (p stays pending), else `c` is the byte that missed.
    // Most deeper nodes have one child, tested first; a node with many
    // (flat pictures) most often repeats the child found last time; only
    // when both miss is the chain walked. The filter tells most misses.
    auto extend = [&](uint32_t & c) __attribute__((always_inline)) {
        for (;;) {
            if (in == end) return false;
            c = *in++;
            if (!((t.filter[p] >> (c & 63)) & 1)) return true;
            uint32_t n = t.nodes[p].firstChild;
            if (t.nodes[n].value != c) {
                const uint32_t last = t.lastHit[p];
                if (last && t.nodes[last].value == c) {
                    n = last;
                } else {
                    do n = t.nodes[n].sibling;
                    while (n && t.nodes[n].value != c);
                    if (!n) return true;
                    t.lastHit[p] = uint16_t(n);
                }
            }
            p = n;
        }
    };
    // Writes p, adds p + c (a root's child or a deeper node's), and starts
    // the next string at c.
    auto emit = [&](uint32_t c, bool root) __attribute__((always_inline)) {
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
            added.value = uint16_t(c);
            added.firstChild = 0;
            if (root) {
                // A root's children are found through its mask and index.
                t.rootMask[p * kMaskWords + (c >> 6)] |= uint64_t(1) << (c & 63);
                t.rootChild[p * 256 + c] = uint16_t(next);
            } else {
                t.filter[p] |= uint64_t(1) << (c & 63);
                added.sibling = t.nodes[p].firstChild;
                t.nodes[p].firstChild = uint16_t(next);
            }
            ++next;
        }
        p = c;
    };
    uint32_t c = 0;
    bool more = true;
    if (p >= roots) {  // resumed inside a string
        more = extend(c);
        if (more) emit(c, false);
    }
    while (more && in != end) {
        c = *in++;
        // Roots have the longest chains; their mask tells a miss at once.
        // The mask vouches for the index entry: both are set together and
        // the mask is cleared with the table, so a stale entry is never
        // read and the index needs no clearing.
        if ((t.rootMask[p * kMaskWords + (c >> 6)] >> (c & 63)) & 1) {
            p = t.rootChild[p * 256 + c];
            more = extend(c);
            if (more) emit(c, false);
        } else {
            emit(c, true);
        }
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

namespace {
// A colour's distance as the eye weighs it (green most, blue least).
inline int32_t Distance(const int32_t* a, const int32_t* b) {
    const int32_t r = a[0] - b[0], g = a[1] - b[1], bl = a[2] - b[2];
    return 3 * r * r + 4 * g * g + 2 * bl * bl;
}

struct LossyNode {
    uint16_t firstChild, sibling;
    uint8_t value;
};

// The search for the longest string the table holds that the pixels ahead
// can take: depth first, the extensions within a pixel's allowed error
// nearest first, at most `budget` nodes visited for one string.
struct LongestMatch {
    const LossyNode* nodes;
    const int32_t (*colour)[3];
    const uint8_t* pixels;  // from the string's second pixel on
    const int32_t* limits;  // per pixel ahead, the largest distance allowed
    std::size_t ahead;      // pixels left
    int transparent;
    int budget;
    uint16_t path[4096], best[4096];
    std::size_t bestLength = 0;

    // `fromLeft`: what the string's pixel before was off by, 7/16 of it,
    // which this one may make up for (within the string only: nothing is
    // carried past it).
    void Search(uint32_t node, std::size_t depth, const int32_t* fromLeft) {
        if (depth > bestLength) {
            bestLength = depth;
            std::memcpy(best, path, depth * sizeof(uint16_t));
        }
        if (depth >= ahead || depth >= 4095 || budget <= 0) return;
        const uint8_t own = pixels[depth];
        const bool hidden = int(own) == transparent;
        int32_t target[3];
        for (int c = 0; c < 3; ++c) target[c] = colour[own][c] + fromLeft[c];
        uint32_t found[4];
        int32_t distance[4];
        int n = 0;
        for (uint32_t k = nodes[node].firstChild; k; k = nodes[k].sibling) {
            const uint8_t v = nodes[k].value;
            if (hidden ? v != own : int(v) == transparent) continue;
            const int32_t d = Distance(colour[v], target);
            if (v != own && d > limits[depth]) continue;
            // Kept in order, the four nearest.
            int at = n < 4 ? n++ : 4;
            while (at > 0 && distance[at - 1] > d) {
                if (at < 4) found[at] = found[at - 1], distance[at] = distance[at - 1];
                --at;
            }
            if (at < 4) found[at] = k, distance[at] = d;
        }
        for (int i = 0; i < n && budget > 0; ++i) {
            --budget;
            path[depth] = uint16_t(found[i]);
            int32_t next[3] = {0, 0, 0};
            if (!hidden)
                for (int c = 0; c < 3; ++c) next[c] = (target[c] - colour[nodes[found[i]].value][c]) * 7 / 16;
            Search(found[i], depth + 1, next);
        }
    }
};
}  // namespace

bool GifLossyCompressor::Compress(Stream& stream, uint16_t codeSize, const uint8_t* indices, int32_t width,
                                  int32_t height, const uint32_t* rgb, uint16_t colours, int transparent, int loss) {
    const std::size_t w = std::size_t(width), total = w * std::size_t(height);
    MemoryBlock<LossyNode> nodes(kTableSize);
    MemoryBlock<LongestMatch> search(1);
    MemoryBlock<int32_t> limits(total ? total : 1);
    if (!nodes || !search || !limits) return false;
    GifImageDataOutput* out = GifImageDataOutput::Create(stream, uint8_t(codeSize));
    if (!out) return false;
    int32_t colour[256][3] = {};
    for (uint16_t i = 0; i < colours && i < 256; ++i) {
        colour[i][0] = int32_t(rgb[i] >> 16 & 0xFF);
        colour[i][1] = int32_t(rgb[i] >> 8 & 0xFF);
        colour[i][2] = int32_t(rgb[i] & 0xFF);
    }
    // The error a pixel may take, as the eye weighs it: 0.15 of a level a
    // channel per step of `loss` (200: 30 levels) where the neighbourhood
    // is of middling busyness, half that in a flat area, up to twice that
    // in texture. On photographs this gave more SSIM at a given size than a
    // fixed allowance or one that passes the error on (Floyd-Steinberg);
    // the scale makes --lossy N about as many bytes as gifsicle's
    // --lossy=N.
    const int32_t allowed = loss * 3 / 20;
    const int64_t limit = 9 * int64_t(allowed) * allowed;
    auto allowance = [&](std::size_t q) {
        const std::size_t x = q % w;
        const int32_t* c0 = colour[indices[q]];
        int32_t busy = 0;
        auto add = [&](std::size_t o) {
            for (int c = 0; c < 3; ++c) busy += std::abs(c0[c] - colour[indices[o]][c]);
        };
        if (x + 1 < w) add(q + 1);
        if (x > 0) add(q - 1);
        if (q + w < total) add(q + w);
        if (q >= w) add(q - w);
        return int32_t(limit * std::clamp<int32_t>(64 + busy, 32, 256) / 128);
    };
    const uint32_t clear = 1u << codeSize, end = clear + 1;
    uint32_t next = end + 1, bits = codeSize + 1u;
    for (uint32_t r = 0; r < clear; ++r) nodes[r] = LossyNode{0, 0, uint8_t(r)};
    LongestMatch& m = *search.Get();
    m.nodes = nodes.Get();
    m.colour = colour;
    m.transparent = transparent;
    for (std::size_t q = 0; q < total; ++q) limits[q] = allowance(q);
    for (std::size_t i = 0; i < total;) {
        // A string starts with the pixel's own entry, then runs as far as
        // the table and the error allow.
        const uint8_t first = indices[i];
        m.pixels = indices + i + 1;
        m.ahead = total - i - 1;
        m.bestLength = 0;
        m.limits = limits.Get() + i + 1;
        m.budget = 256;
        const int32_t none[3] = {0, 0, 0};
        m.Search(first, 0, none);
        const uint32_t code = m.bestLength ? m.best[m.bestLength - 1] : first;
        i += 1 + m.bestLength;
        out->WriteCode(uint16_t(code), uint16_t(bits));
        if (i >= total) break;
        if (next == kTableSize) {
            out->WriteCode(uint16_t(clear), uint16_t(bits));
            for (uint32_t r = 0; r < clear; ++r) nodes[r].firstChild = 0;
            bits = codeSize + 1u;
            next = end + 1;
        } else {
            bits += next == (1u << bits);
            nodes[next] = LossyNode{0, nodes[code].firstChild, indices[i]};
            nodes[code].firstChild = uint16_t(next);
            ++next;
        }
    }
    out->WriteCode(uint16_t(end), uint16_t(bits));
    GifImageDataOutput::Destroy(out);
    return true;
}
