/*
 * Decodes one PCD picture at the resolution chosen by PCD-IMPORT-RESOLUTION into a 24-bit bitmap.
 * Read checks the signature and orientation byte, takes size and data position from kResolutions,
 * makes the bitmap and has DecodeImage convert two stored rows at a time, each pair's chroma
 * interpolated with the next pair's. One status_ flag is shared by every step: once false, later
 * steps return early and Read reports failure.
 */
#include "pcdreader.h"

#include <cstring>
#include <utility>

#include "host/hoststring.h"
#include "host/memory.h"

namespace {
constexpr uint64_t kSignatureOffset = 2048;      // "PCD_IPI"
constexpr uint64_t kOrientationOffset = 194635;  // bits 0-1: rotation code
constexpr char kSignature[] = "PCD_IPI";

struct ResolutionInfo {
    uint32_t width, height, dataPosition;
};
// Indexed by PcdResolution's value, so the enum's order must match these rows.
constexpr ResolutionInfo kResolutions[] = {
    {192, 128, 0x2000},   // Base16
    {384, 256, 0xB800},   // Base4
    {768, 512, 0x30000},  // Base
};

inline uint8_t Clamp(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v); }

// 16.16 fixed point: 1.3584 luma; 1.8215 C2 to red; 0.4303 and 0.9271 to
// green; 2.2179 C1 to blue. 156 and 137 are the chroma zero points.
inline PaletteColor YccToRgb(int32_t y, int32_t c1, int32_t c2) {
    // With y 0 and chroma at its zero points (156, 137) every channel is (0 + 32768) >> 16 = 0;
    // the added 32768 rounds to nearest.
    const int32_t l = 89024 * y;
    const int32_t d1 = c1 - 156, d2 = c2 - 137;
    return PaletteColor(Clamp((l + 119374 * d2 + 32768) >> 16), Clamp((l - 28198 * d1 - 60761 * d2 + 32768) >> 16),
                        Clamp((l + 145352 * d1 + 32768) >> 16));
}
}  // namespace

bool PcdReader::Read(Stream& in, Graphic& graphic, ProgressCallback callback, void* data, OptionStore* optionStore) {
    Bitmap target;
    status_ = true;
    progressCallback_ = callback;
    callerData_ = data;
    lastPercent_ = 0;
    stream_ = &in;

    CheckSignature();
    ReadOrientation();
    resolution_ = PcdResolution::Base;
    if (optionStore) {
        optionStore->Prepare();
        // Anything other than BASE/16 or BASE/4 after Normalize keeps Base; a missing key reads as
        // the default BASE.
        HostString value = optionStore->ReadValue("PCD-IMPORT-RESOLUTION", "BASE");
        value.Normalize();
        if (value.Equals("BASE/16")) resolution_ = PcdResolution::Base16;
        else if (value.Equals("BASE/4")) resolution_ = PcdResolution::Base4;
    }
    const ResolutionInfo& info = kResolutions[static_cast<int>(resolution_)];
    width_ = info.width;
    height_ = info.height;
    dataPosition_ = info.dataPosition;
    // Checked only after the lookup, so a file failing the signature returns false before any
    // bitmap is made, leaving graphic untouched.
    if (!status_) return false;

    bitmapWidth_ = width_;
    bitmapHeight_ = height_;
    // Odd rotation codes turn the picture a quarter, so the sides swap: 768 x 512 with code 1
    // becomes 512 x 768.
    if (orientation_ & 1) std::swap(bitmapWidth_, bitmapHeight_);
    target = Bitmap(Size{int32_t(bitmapWidth_), int32_t(bitmapHeight_)}, 24);
    writeAccess_ = target.OpenWriteAccess();
    if (!writeAccess_) return false;
    DecodeImage(5, 65);
    target.CloseAccess(writeAccess_);
    writeAccess_ = nullptr;
    // Handed over whatever decoding left: a failed or stopped run gives the
    // partly filled picture, and the result says it is incomplete.
    graphic.Assign(target);
    return status_;
}

void PcdReader::CheckSignature() {
    char text[sizeof kSignature] = {};
    stream_->Seek(kSignatureOffset);
    std::size_t got = stream_->ReadBytes(text, 7);
    if (got != 7 || std::memcmp(text, kSignature, 7) != 0) status_ = false;
}

void PcdReader::ReadOrientation() {
    if (!status_) return;
    stream_->Seek(kOrientationOffset);
    uint8_t b = 0;
    stream_->ReadByte(b);
    orientation_ = b & 3;
}

void PcdReader::ReportProgress(uint32_t percent) {
    // Reports only at least 3 points past the last reported value; lastPercent_ advances even
    // without a callback.
    if (percent < lastPercent_ + 3) return;
    lastPercent_ = percent;
    if (!progressCallback_ || percent > 100 || !status_) return;
    // A callback answer of 1 stops decoding: DecodeImage breaks after the current pair.
    if (progressCallback_(callerData_, percent) == 1) status_ = false;
}

// Converts stored rows 2p and 2p + 1 and writes them through the rotation.
template <int Orientation>
void PcdReader::ConvertPair(uint32_t pair, const uint8_t* const* cur, const uint8_t* const* nxt) {
    PixelWriteAccess* const out = writeAccess_;
    const int32_t w = int32_t(width_), h = int32_t(height_);
    const uint8_t *c1 = cur[2], *c2 = cur[3], *n1 = nxt[2], *n2 = nxt[3];
    for (int32_t half = 0; half < 2; ++half) {
        const int32_t r = int32_t(2 * pair) + half;
        const uint8_t* luma = cur[half];
        for (int32_t i = 0; i < w; ++i) {
            const int32_t k = i >> 1;
            int32_t b, d;
            if (half == 0) {
                if ((i & 1) == 0) {
                    b = c1[k];
                    d = c2[k];
                } else {
                    // At the last column of a 192-wide row k is 95, and c1[96] is the edge sample
                    // readPair copied.
                    b = (c1[k] + c1[k + 1]) / 2;
                    d = (c2[k] + c2[k + 1]) / 2;
                }
            } else if ((i & 1) == 0) {
                // The second stored row averages with the next pair's chroma; for the last pair
                // next holds a copy of current, so this equals the current chroma.
                b = (c1[k] + n1[k]) / 2;
                d = (c2[k] + n2[k]) / 2;
            } else {
                b = (c1[k] + c1[k + 1] + n1[k] + n1[k + 1]) / 4;
                d = (c2[k] + c2[k + 1] + n2[k] + n2[k + 1]) / 4;
            }
            const PaletteColor colour = YccToRgb(luma[i], b, d);
            // Orientation 0 writes stored row r at column i; the other cases rotate that position
            // into the bitmap, chosen at compile time.
            if constexpr (Orientation == 0) out->SetPixel(r, i, colour);
            else if constexpr (Orientation == 1) out->SetPixel(w - 1 - i, r, colour);
            else if constexpr (Orientation == 2) out->SetPixel(h - 1 - r, w - 1 - i, colour);
            else out->SetPixel(i, h - 1 - r, colour);
        }
    }
}

void PcdReader::DecodeImage(uint32_t minPercent, uint32_t maxPercent) {
    if (!status_) return;
    const uint32_t half = width_ / 2;
    const uint32_t pairs = height_ / 2;
    const std::size_t sizes[4] = {width_, width_, half + 1, half + 1};
    // Buffers 0-3: current luma 0, luma 1, C1, C2; 4-7: the same for next.
    // Zeroed, so that a failed read leaves defined samples.
    MemoryBlock<uint8_t> blocks[8];
    uint8_t* buffers[8] = {};
    for (int b = 0; b < 8; ++b) {
        blocks[b] = MemoryBlock<uint8_t>::Zeroed(sizes[b % 4]);
        buffers[b] = blocks[b].Get();
        if (!buffers[b]) {
            status_ = false;
            return;
        }
    }
    uint8_t** current = buffers;
    uint8_t** next = buffers + 4;
    auto readPair = [&](uint8_t** set) {
        stream_->ReadBytes(set[0], width_);
        stream_->ReadBytes(set[1], width_);
        stream_->ReadBytes(set[2], half);
        stream_->ReadBytes(set[3], half);
        // Chroma buffers hold one extra slot repeating the last sample, so ConvertPair can read k
        // + 1 at the right edge.
        set[2][half] = set[2][half - 1];
        set[3][half] = set[3][half - 1];
    };
    // One pair is read ahead: each pass swaps it into current and reads the following pair into
    // next.
    stream_->Seek(dataPosition_);
    readPair(next);
    const uint32_t step = maxPercent - minPercent;
    uint32_t accumulator = 0;
    for (uint32_t p = 0; p < pairs; ++p) {
        std::swap(current, next);
        if (p + 1 < pairs) {
            readPair(next);
        } else {
            // No pair follows the last one, so its chroma is copied into next for the second row's
            // averaging.
            std::memcpy(next[2], current[2], half + 1);
            std::memcpy(next[3], current[3], half + 1);
        }
        switch (orientation_) {
        case 0: ConvertPair<0>(p, current, next); break;
        case 1: ConvertPair<1>(p, current, next); break;
        case 2: ConvertPair<2>(p, current, next); break;
        default: ConvertPair<3>(p, current, next); break;
        }
        if (Stream::IsFailure(stream_->Error())) status_ = false;
        // accumulator grows by 60 per pair, so with 256 pairs pair 13 reports 5 + 780 / 256 = 8.
        ReportProgress(minPercent + accumulator / pairs);
        if (!status_) break;
        accumulator += step;
    }
}

bool ImportPcd(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData,
               OptionStore* optionStore) {
    PcdReader reader;
    return reader.Read(stream, graphic, progressCallback, callerData, optionStore);
}
