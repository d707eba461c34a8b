#include "pcxreader.h"

#include <cstring>

#include "host/failurereasons.h"
#include "host/memory.h"

namespace {
constexpr uint32_t kPaletteBytes = 768;
// A byte with both top bits set (0xC0-0xFF) is a run code: its low six bits
// count the repeats of the value byte that follows. Any other byte is one
// literal value.
constexpr uint8_t kRunFlags = 0xC0;
constexpr uint8_t kRunCountBits = 0x3F;
inline bool IsRunCode(uint8_t b) { return b >= kRunFlags; }

// Layout keys: plane count x 256 + bits per plane pixel.
constexpr uint32_t kMono = 1 * 256 + 1;
constexpr uint32_t kTwoBit = 1 * 256 + 2;
constexpr uint32_t kEightBit = 1 * 256 + 8;
constexpr uint32_t kThreePlanes = 3 * 256 + 1;
constexpr uint32_t kTrueColour = 3 * 256 + 8;
constexpr uint32_t kFourPlanes = 4 * 256 + 1;

constexpr uint32_t kMaxPlanes = 4;

// Spread<Bits>()[b] holds the pixels of byte b, Bits each, one to a byte:
// pixel k (the leftmost in the most significant bits) in byte k.
struct SpreadTable {
    uint64_t v[256];
    constexpr uint64_t operator[](uint8_t i) const { return v[i]; }
};
template <int Bits>
constexpr SpreadTable Spread() {
    SpreadTable t{};
    for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 8 / Bits; ++k)
            t.v[b] |= uint64_t((b >> (8 - Bits * (k + 1))) & ((1 << Bits) - 1)) << (8 * k);
    return t;
}
constexpr SpreadTable kSpread = Spread<1>();
constexpr SpreadTable kSpreadPairs = Spread<2>();

// Bit k set where byte k of the 64 at `p` is a run code (both top bits set,
// kRunFlags): the word-wide form of IsRunCode.
inline uint64_t RunCodeMask(const uint8_t* p) {
    uint64_t mask = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        const uint64_t top = (w & (w << 1) & 0x8080808080808080ull) >> 7;  // bit 0 of each such byte
        mask |= ((top * 0x0102040810204080ull) >> 56) << (8 * i);          // gathered into one byte
    }
    return mask;
}

inline void Copy16(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 16); }

// Of the bytes flagged in `high` (0xC0 and above), those that start a run
// code: a flagged byte that is the value of the run code before it is not
// one. `valueFirst` says byte 0 is such a value. In a stretch of flagged
// bytes every second one starts a code; the subtraction finds the stretches
// and their parity for all 64 bytes at once.
inline uint64_t RunCodeStarts(uint64_t high, bool valueFirst) {
    constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAull;
    const uint64_t potential = high & ~uint64_t(valueFirst);
    const uint64_t marked = ((potential << 1) | kOddBits) - potential;
    return (marked ^ kOddBits) & high;
}

// Decodes run-length codes 64 input bytes at a time while at least
// kBlockInput bytes are there to read and kBlockRoom bytes of line are
// left; stops before a run that would go past the line. The literals
// between two run codes are copied as one stretch, and the run codes of a
// block are known before it is decoded, so no position waits for the load
// of the byte before it.
// Copies and fills may write up to 72 bytes past what they decode, inside
// the room checked.
constexpr std::ptrdiff_t kBlockInput = 64 + 64 + 2, kBlockRoom = 64 + 72 + 8;

void DecodeBlocks(const uint8_t*& in, const uint8_t* inEnd, uint8_t*& line, uint8_t* lineEnd) {
    const uint8_t* p = in;
    uint8_t* out = line;
    uint32_t pos = 0;  // where the next code starts: 0, or 1 after a value carried over
    while (inEnd - p >= kBlockInput && lineEnd - out >= kBlockRoom) {
        uint64_t starts = RunCodeStarts(RunCodeMask(p), pos != 0);
        bool stop = false;
        for (;;) {
            const uint32_t r = starts ? uint32_t(__builtin_ctzll(starts)) : 64;
            starts &= starts - 1;
            // Literals [pos, r): at most 64 bytes.
            const uint32_t literals = r - pos;
            Copy16(out, p + pos);
            for (uint32_t k = 16; k < literals; k += 16) Copy16(out + k, p + pos + k);
            out += literals;
            pos = r;
            if (r == 64) break;
            const uint32_t count = p[r] & kRunCountBits;
            if (count > uint32_t(lineEnd - out)) {
                stop = true;  // the caller carries the run over to the next line
                break;
            }
            const uint64_t fill = p[r + 1] * 0x0101010101010101ull;
            std::memcpy(out, &fill, 8);
            std::memcpy(out + 8, &fill, 8);
            for (uint32_t k = 16; k < count; k += 8) std::memcpy(out + k, &fill, 8);
            out += count;
            pos = r + 2;
            if (lineEnd - out < kBlockRoom) {
                stop = true;
                break;
            }
            if (pos >= 64) break;  // the value byte was the block's last
        }
        if (stop) break;
        p += 64;
        pos -= 64;
    }
    in = p + pos;
    line = out;
}
}  // namespace

// Zeroed so that a short file or an unread entry still gives defined colours.
PcxReader::PcxReader() : paletteBuffer_(MemoryBlock<uint8_t>::Zeroed(kPaletteBytes)) {}

PcxReader::~PcxReader() {
    if (writeAccess_) bitmap_.CloseAccess(writeAccess_);
}

bool PcxReader::Read(Stream& in, Graphic& graphic, ProgressCallback callback, void* data) {
    if (Stream::IsFailure(in.Error())) return false;
    progressCallback_ = callback;
    callerData_ = data;
    stream_ = &in;
    stream_->SetLittleEndian();
    // Without its palette buffer the reader cannot work at all.
    status_ = bool(paletteBuffer_);
    if (!status_) {
        Fail(FILTER_FAILURE_NO_MEMORY, "out of memory");
        return false;
    }

    ReadHeader();
    if (!status_) return false;

    bitmap_ = Bitmap(Size{width_, height_}, depth_);
    writeAccess_ = bitmap_.OpenWriteAccess();
    if (!writeAccess_) {
        // The host may have refused the size: it says so itself.
        Fail(FILTER_FAILURE_NO_MEMORY, "no memory for the picture");
        return false;
    }

    if (depth_ <= 8) SetPaletteFromBuffer(uint16_t(1u << depth_));
    DecodeBody();
    if (depth_ == 8 && status_) {
        stream_->SeekRelative(1);  // the marker byte before the palette, not examined
        ReadPalette(256);
        SetPaletteFromBuffer(256);
    }
    bitmap_.CloseAccess(writeAccess_);
    writeAccess_ = nullptr;
    if (!status_) return false;
    graphic.Assign(bitmap_);
    // The resolution the header records becomes the picture's physical
    // size, as ImageMagick reads it (0 in either field: none recorded).
    if (header_.hres && header_.vres)
        graphic.SetPreferredSize({int32_t((int64_t(width_) * 2540 + header_.hres / 2) / header_.hres),
                                  int32_t((int64_t(height_) * 2540 + header_.vres / 2) / header_.vres)},
                                 MapMode{MapMode::HundredthMm});
    return true;
}

void PcxReader::SetPaletteFromBuffer(uint16_t count) {
    writeAccess_->SetPaletteSize(count);
    for (uint16_t i = 0; i < count; ++i)
        writeAccess_->SetPaletteColor(
            i, PaletteColor(paletteBuffer_[3 * i], paletteBuffer_[3 * i + 1], paletteBuffer_[3 * i + 2]));
}

void PcxReader::ReadHeader() {
    // The mark (manufacturer, version, encoding) first: a file that is not
    // PCX is left after its third byte. A short file reads as zeros past its
    // end; the stream keeps its end-of-data code.
    uint8_t bytes[kPcxHeaderBytes] = {};
    stream_->ReadBytes(bytes, 3);
    PcxFileHeader h;
    ParsePcxHeader(bytes, h);
    if (uint32_t code = CheckPcxMark(h, failureText_); code != FILTER_OK) {
        Fail(code, failureText_);
        return;
    }
    stream_->ReadBytes(bytes + 3, sizeof bytes - 3);
    ParsePcxHeader(bytes, h);
    if (uint32_t code = CheckPcxHeader(h, false, failureText_); code != FILTER_OK) {
        Fail(code, failureText_);
        return;
    }
    header_ = h;
    version_ = h.version;
    encoding_ = h.encoding;
    bitsPerPlanePixel_ = h.bitsPerPlanePixel;
    width_ = h.width;
    height_ = h.height;
    planeCount_ = h.planes;
    bytesPerPlaneLine_ = h.bytesPerPlaneLine;
    depth_ = h.depth;
    std::memcpy(paletteBuffer_.Get(), h.palette, sizeof h.palette);
    if (planeCount_ == 1 && bitsPerPlanePixel_ == 1) {
        // Monochrome is always black and white, whatever the header palette says.
        static constexpr uint8_t kBlackWhite[6] = {0, 0, 0, 255, 255, 255};
        std::memcpy(paletteBuffer_.Get(), kBlackWhite, sizeof kBlackWhite);
    }
}

void PcxReader::Fail(uint32_t code, const char* message) {
    status_ = false;
    if (failure_.code == FILTER_OK) failure_ = {code, message};
}

void PcxReader::ReadPalette(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        stream_->ReadByte(paletteBuffer_[3 * i]);
        stream_->ReadByte(paletteBuffer_[3 * i + 1]);
        stream_->ReadByte(paletteBuffer_[3 * i + 2]);
    }
}

bool PcxReader::ReportProgress(uint32_t percent) {
    if (!progressCallback_) return false;
    if (progressCallback_(callerData_, percent) == 1) {
        Fail(FILTER_FAILURE_CANCELLED, "cancelled");
        return true;
    }
    return false;
}

void PcxReader::FillPlaneLine(uint8_t* line) {
    Stream* const in = stream_;
    if (encoding_ == 0) {
        in->ReadBytes(line, bytesPerPlaneLine_);
        return;
    }
    uint8_t* out = line;
    uint8_t* const end = line + bytesPerPlaneLine_;
    if (pendingCount_) {
        uint32_t n = pendingCount_ < bytesPerPlaneLine_ ? pendingCount_ : bytesPerPlaneLine_;
        std::memset(out, pendingByte_, n);
        out += n;
        pendingCount_ -= n;
    }
    while (out < end) {
        // Straight from the stream's buffer: whole blocks first, then one
        // code at a time while a whole code (two bytes) is there and the
        // line has room for an eight-byte store. A code is taken without a
        // branch on its kind: in a photograph literals and short runs
        // alternate at random.
        const std::span<const uint8_t> window = in->Buffered();
        const uint8_t* p = window.data();
        DecodeBlocks(p, window.data() + window.size(), out, end);
        const uint8_t* const last = window.data() + (window.size() > 0 ? window.size() - 1 : 0);
        while (p < last && end - out >= 8) {
            const uint32_t code = p[0];
            const bool run = IsRunCode(code);
            const uint32_t count = run ? code & kRunCountBits : 1;
            const uint8_t value = run ? p[1] : uint8_t(code);
            p += run ? 2 : 1;
            if (count <= 8) [[likely]] {
                const uint64_t eight = value * 0x0101010101010101ull;
                std::memcpy(out, &eight, 8);
                out += count;
            } else {
                PutRun(out, end, count, value);
            }
        }
        in->Consume(std::size_t(p - window.data()));
        if (out >= end) break;

        // Near the end of the line or of the buffer: one code at a time
        // through the stream, which refills (or reads zeros past the end).
        uint8_t code = 0;
        in->ReadByte(code);
        if (!IsRunCode(code)) {
            *out++ = code;
            continue;
        }
        uint8_t value = 0;
        in->ReadByte(value);
        PutRun(out, end, code & kRunCountBits, value);
    }
}

void PcxReader::PutRun(uint8_t*& out, uint8_t* end, uint32_t count, uint8_t value) {
    const uint32_t left = uint32_t(end - out);
    if (count <= left) {
        std::memset(out, value, count);
        out += count;
        return;
    }
    // The run goes on into the next plane line (or row).
    pendingCount_ = count - left;
    pendingByte_ = value;
    std::memset(out, value, left);
    out = end;
}

namespace {
// One plane of 1- or 2-bit pixels, leftmost in the high bits, through a
// table that spreads a byte's pixels one to a byte. Whole source bytes while
// they lie inside the width: with x0 a multiple of the pixels per byte and k
// fixed, the bit positions inside SetPixel are constants.
template <int Bits, typename Table>
void WritePackedRow(PixelWriteAccess* out, int32_t y, int32_t w, const uint8_t* line, const Table& spread) {
    constexpr int32_t kPerByte = 8 / Bits;
    int32_t x0 = 0;
    for (; x0 + kPerByte <= w; x0 += kPerByte) {
        const uint64_t indices = spread[line[x0 / kPerByte]];
#pragma GCC unroll 8
        for (int32_t k = 0; k < kPerByte; ++k)
            out->SetPixel(y, x0 + k, PaletteColor::FromIndex(uint8_t(indices >> (8 * k))));
    }
    if (x0 < w) {
        const uint64_t indices = spread[line[x0 / kPerByte]];
        for (int32_t k = 0; k < w - x0; ++k)
            out->SetPixel(y, x0 + k, PaletteColor::FromIndex(uint8_t(indices >> (8 * k))));
    }
}
}  // namespace

void PcxReader::WriteRow(int32_t y, uint32_t layoutKey, uint8_t* const* lines) {
    PixelWriteAccess* const out = writeAccess_;
    const int32_t w = width_;
    switch (layoutKey) {
    case kMono: WritePackedRow<1>(out, y, w, lines[0], kSpread); return;
    case kTwoBit: WritePackedRow<2>(out, y, w, lines[0], kSpreadPairs); return;
    case kEightBit: {
        const uint8_t* l0 = lines[0];
        for (int32_t x = 0; x < w; ++x) out->SetPixel(y, x, PaletteColor::FromIndex(l0[x]));
        return;
    }
    case kThreePlanes:
    case kFourPlanes: {
        // Whole bytes at a time: each plane byte spreads its eight bits to
        // one bit of eight indices, plane 0 giving the least significant bit.
        const uint32_t planes = layoutKey == kFourPlanes ? 4 : 3;
        for (int32_t x0 = 0; x0 < w; x0 += 8) {
            const uint32_t at = uint32_t(x0) >> 3;
            uint64_t indices = kSpread[lines[0][at]] | kSpread[lines[1][at]] << 1 | kSpread[lines[2][at]] << 2;
            if (planes == 4) indices |= kSpread[lines[3][at]] << 3;
            if (w - x0 >= 8) {
                // Unrolled, so that the nibble each pixel goes to is a constant.
#pragma GCC unroll 8
                for (int32_t k = 0; k < 8; ++k)
                    out->SetPixel(y, x0 + k, PaletteColor::FromIndex(uint8_t(indices >> (8 * k))));
                continue;
            }
            for (int32_t k = 0; k < w - x0; ++k)
                out->SetPixel(y, x0 + k, PaletteColor::FromIndex(uint8_t(indices >> (8 * k))));
        }
        return;
    }
    case kTrueColour: {
        const uint8_t *r = lines[0], *g = lines[1], *b = lines[2];
        for (int32_t x = 0; x < w; ++x) out->SetPixel(y, x, PaletteColor(r[x], g[x], b[x]));
        return;
    }
    default:
        // Said once: every row comes here.
        if (failure_.code == FILTER_OK) Fail(RefuseLayout(header_, failureText_), failureText_);
        return;
    }
}

void PcxReader::DecodeBody() {
    MemoryBlock<uint8_t> lineBlocks[kMaxPlanes];
    uint8_t* lines[kMaxPlanes] = {};
    bool ok = true;
    for (uint32_t p = 0; p < planeCount_; ++p) {
        lineBlocks[p] = MemoryBlock<uint8_t>::Zeroed(bytesPerPlaneLine_);
        lines[p] = lineBlocks[p].Get();
        if (!lines[p]) ok = false;
    }
    if (!ok) {
        // Without its line buffers the body cannot be read.
        Fail(FILTER_FAILURE_NO_MEMORY, "out of memory");
    } else {
        const uint32_t layoutKey = planeCount_ * 256 + bitsPerPlanePixel_;
        const uint32_t rows = uint32_t(height_);
        uint32_t lastPercent = 0;
        pendingCount_ = 0;
        pendingByte_ = 0;
        // Once the stream has ended with no run pending, every further plane
        // line reads as zeros. Reading them anyway would give the same
        // pixels, but a few hundred bytes claiming 65535 rows of 65535-byte
        // lines would cost billions of reads.
        bool drained = false;
        for (uint32_t y = 0; y < rows; ++y) {
            uint32_t percent = 10 + (60 * y) / rows;
            if (y == 0 || percent >= lastPercent + 4) {
                lastPercent = percent;
                if (ReportProgress(percent)) break;
            }
            if (!drained) {
                for (uint32_t p = 0; p < planeCount_; ++p) FillPlaneLine(lines[p]);
                WriteRow(int32_t(y), layoutKey, lines);
                if (Stream::IsFailure(stream_->Error()) && pendingCount_ == 0) {
                    drained = true;
                    for (uint32_t p = 0; p < planeCount_; ++p) std::memset(lines[p], 0, bytesPerPlaneLine_);
                }
                continue;
            }
            WriteRow(int32_t(y), layoutKey, lines);
        }
    }
}

namespace {
FailureReasons g_reasons;
}  // namespace

const FilterReason* LastPcxFailure() { return g_reasons.Get(); }

bool ImportPcx(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData) {
    bool ok;
    g_reasons.Clear();
    {
        PcxReader reader;
        ok = reader.Read(stream, graphic, progressCallback, callerData);
        if (!ok) g_reasons.Set(reader.Failure().code, reader.Failure().message);
    }
    if (!ok) stream.SetError(ErrorCode::FormatError);
    return ok;
}
