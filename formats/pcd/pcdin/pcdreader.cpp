#include "pcdreader.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "host/failurereasons.h"
#include "host/hoststring.h"
#include "host/memory.h"
#include "pcdhires.h"

namespace {
constexpr uint64_t kSignatureOffset = 2048;      // "PCD_IPI"
constexpr uint64_t kOrientationOffset = 194635;  // bits 0-1: rotation code
constexpr char kSignature[] = "PCD_IPI";

struct ResolutionInfo {
    uint32_t width, height, dataPosition;
};
constexpr ResolutionInfo kResolutions[] = {
    {192, 128, 0x2000},     // Base16
    {384, 256, 0xB800},     // Base4
    {768, 512, 0x30000},    // Base
    {1536, 1024, 0x30000},  // 4Base, built on Base
    {3072, 2048, 0x30000},  // 16Base, built on 4Base
};

constexpr uint64_t kSector = 2048;
// The sectors where the 4Base and 16Base sections end, big-endian 16-bit
// numbers in the Image Pac's header.
constexpr uint64_t kFourBaseEndOffset = 3587, kSixteenBaseEndOffset = 3589;
constexpr uint64_t kFourBaseTables = 388 * kSector, kFourBaseStream = 389 * kSector;
// Within the 16Base section: its tables 12 sectors in, its stream 14.
constexpr uint64_t kSixteenBaseTables = 12, kSixteenBaseStream = 14;

inline uint8_t Clamp(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v); }

// 16.16 fixed point: 1.3584 luma; 1.8215 C2 to red; 0.4303 and 0.9271 to
// green; 2.2179 C1 to blue. 156 and 137 are the chroma zero points.
inline PaletteColor YccToRgb(int32_t y, int32_t c1, int32_t c2) {
    const int32_t l = 89024 * y;
    const int32_t d1 = c1 - 156, d2 = c2 - 137;
    return PaletteColor(Clamp((l + 119374 * d2 + 32768) >> 16), Clamp((l - 28198 * d1 - 60761 * d2 + 32768) >> 16),
                        Clamp((l + 145352 * d1 + 32768) >> 16));
}

// Highlights. Photo CD stores light above reference white: with the luma
// factor above, white (255 on screen) is stored luma 188, and the stored
// range goes on to 255, 1.36 times white; with the chroma added a channel
// reaches 566 on the 8-bit scale (blue: luma 255, C1 255). Clipping at 255
// flattens all of that, and most of it is not grey: a bright sky or a lit
// face clips in one channel long before its luma reaches white. So the
// roll-off works on a pixel's brightest channel m: kept as it is up to 200
// (everything well below white is unchanged), and above it bent smoothly
// (same slope at the shoulder, no corner to show as a contour) into
// 200-255 along
//   m' = S + (255 - S) g(t),  t = (m - S) / (Mmax - S),  g(t) = k t / (1 + (k - 1) t)
// with S = 200, Mmax = 566 and k = (Mmax - S) / (255 - S): g'(0) = k (slope
// 1 in m) and g(1) = 1, so the brightest value the format can hold lands
// on 255 and nothing clips. All three channels are scaled by m' / m, which
// keeps the pixel's hue and saturation (each channel rolled off on its own
// would turn bright colours toward white and shift their hue). Channels
// are in 16.16 fixed point of the 8-bit scale, as in YccToRgb.
constexpr double kShoulder = 200.0;
constexpr double kTopChannel = (89024.0 * 255 + 145352.0 * (255 - 156)) / 65536;
constexpr double kBend = (kTopChannel - kShoulder) / (255.0 - kShoulder);

double RollOffFactor(double brightest) {
    if (brightest <= kShoulder) return 1.0;
    const double t = std::min(1.0, (brightest - kShoulder) / (kTopChannel - kShoulder));
    return (kShoulder + (255.0 - kShoulder) * kBend * t / (1.0 + (kBend - 1.0) * t)) / brightest;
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
        HostString value = optionStore->ReadValue("PCD-IMPORT-RESOLUTION", "BASE");
        value.Normalize();
        if (value.Equals("BASE/16")) resolution_ = PcdResolution::Base16;
        else if (value.Equals("BASE/4")) resolution_ = PcdResolution::Base4;
        else if (value.Equals("4BASE")) resolution_ = PcdResolution::FourBase;
        else if (value.Equals("16BASE")) resolution_ = PcdResolution::SixteenBase;
        HostString depth = optionStore->ReadValue("PCD-IMPORT-DEPTH", "8");
        depth.Normalize();
        sixteen_ = depth.Equals("16");
        HostString highlights = optionStore->ReadValue("PCD-IMPORT-HIGHLIGHTS", "CLIP");
        highlights.Normalize();
        rolloff_ = highlights.Equals("ROLLOFF");
    }
    if (resolution_ == PcdResolution::FourBase || resolution_ == PcdResolution::SixteenBase) ChooseHeldLevel();
    const ResolutionInfo& info = kResolutions[static_cast<int>(resolution_)];
    width_ = info.width;
    height_ = info.height;
    dataPosition_ = info.dataPosition;
    if (!status_) return false;

    bitmapWidth_ = width_;
    bitmapHeight_ = height_;
    if (orientation_ & 1) std::swap(bitmapWidth_, bitmapHeight_);
    if (sixteen_) {
        // The host's deep picture is a standard container: its allocation
        // failing is the one exception this reader turns into a status.
        try {
            deep_ = std::make_shared<DeepPicture>();
            deep_->width = int32_t(bitmapWidth_);
            deep_->height = int32_t(bitmapHeight_);
            deep_->bits = 16;
            deep_->rgba.assign(std::size_t(bitmapWidth_) * bitmapHeight_ * 4, 0);
            for (std::size_t i = 3; i < deep_->rgba.size(); i += 4) deep_->rgba[i] = 65535;
        } catch (const std::bad_alloc&) {
            deep_.reset();
            return false;
        }
    } else {
        target = Bitmap(Size{int32_t(bitmapWidth_), int32_t(bitmapHeight_)}, 24);
        writeAccess_ = target.OpenWriteAccess();
        if (!writeAccess_) return false;
    }
    if (resolution_ == PcdResolution::FourBase || resolution_ == PcdResolution::SixteenBase)
        DecodeHighResolution(5, 95);
    else DecodeImage(5, 65);
    if (writeAccess_) target.CloseAccess(writeAccess_);
    writeAccess_ = nullptr;
    // Handed over whatever decoding left: a failed or stopped run gives the
    // partly filled picture, and the result says it is incomplete.
    if (deep_) {
        graphic.AssignDeep(deep_);
        deep_.reset();
        if (graphic.IsEmpty()) return false;
    } else {
        graphic.Assign(target);
    }
    return status_;
}

namespace {
const char* LevelName(PcdResolution r) {
    switch (r) {
    case PcdResolution::Base16: return "Base/16";
    case PcdResolution::Base4: return "Base/4";
    case PcdResolution::Base: return "Base";
    case PcdResolution::FourBase: return "4Base";
    default: return "16Base";
    }
}
}  // namespace

// The first failure is the one said: later ones follow from it.
void PcdReader::Fail(uint32_t code, const char* format, ...) {
    status_ = false;
    if (failureCode_ != FILTER_OK) return;
    failureCode_ = code;
    va_list args;
    va_start(args, format);
    std::vsnprintf(message_, sizeof message_, format, args);
    va_end(args);
}

// A pac made without its scan (an overview pac, or one written at Base
// only) says so with zero end sectors: that is no damage, and the largest
// picture it does hold is read, with a note. A level the header describes
// but the data lacks is damage, found while decoding.
void PcdReader::ChooseHeldLevel() {
    if (!status_) return;
    uint8_t ends[4] = {};
    stream_->Seek(kFourBaseEndOffset);
    if (stream_->ReadBytes(ends, 4) != 4) return;  // too short for Base: its own read fails
    fourBaseEnd_ = uint64_t(ends[0]) << 8 | ends[1];
    sixteenBaseEnd_ = uint64_t(ends[2]) << 8 | ends[3];
    const bool four = fourBaseEnd_ * kSector > kFourBaseStream;
    const bool sixteen = four && sixteenBaseEnd_ > fourBaseEnd_ + kSixteenBaseStream;
    const PcdResolution held = sixteen ? PcdResolution::SixteenBase
                               : four  ? PcdResolution::FourBase
                                       : PcdResolution::Base;
    if (static_cast<int>(resolution_) <= static_cast<int>(held)) return;
    const ResolutionInfo& h = kResolutions[static_cast<int>(held)];
    const bool turned = orientation_ & 1;
    std::snprintf(message_, sizeof message_, "the file holds no %s; read at %s (%u x %u), the largest picture it holds",
                  LevelName(resolution_), LevelName(held), unsigned(turned ? h.height : h.width),
                  unsigned(turned ? h.width : h.height));
    resolution_ = held;
}

void PcdReader::CheckLevel(const char* name, const uint8_t* complete, uint32_t rows, bool chroma) {
    const PcdLostRows luma = FindLostRows(complete, rows, 1);
    // Chroma rows are numbered in half the luma rows; said in luma rows.
    PcdLostRows colour = chroma ? FindLostRows(complete, rows / 2, 6) : PcdLostRows{};
    colour.first *= 2;
    colour.last = colour.last * 2 + 1;
    colour.count *= 2;
    if (luma.count == 0 && colour.count == 0) return;
    const bool ended = Stream::IsFailure(stream_->Error());
    char lumaText[80] = "", colourText[80] = "";
    if (luma.count == 1) std::snprintf(lumaText, sizeof lumaText, "row %u", unsigned(luma.first));
    else if (luma.count)
        std::snprintf(lumaText, sizeof lumaText, "%u rows from row %u to %u", unsigned(luma.count),
                      unsigned(luma.first), unsigned(luma.last));
    if (colour.count)
        std::snprintf(colourText, sizeof colourText, "the colour of %u rows from row %u to %u", unsigned(colour.count),
                      unsigned(colour.first), unsigned(colour.last));
    Fail(ended ? FILTER_FAILURE_ENDED_EARLY : FILTER_FAILURE_DAMAGED,
         "%s: the residuals of %s%s%s (of %u) are %s; their detail comes from the level below", name, lumaText,
         luma.count && colour.count ? " and of " : "", colourText, unsigned(rows),
         ended ? "cut off" : "missing or damaged");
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
    if (percent < lastPercent_ + 3) return;
    lastPercent_ = percent;
    if (!progressCallback_ || percent > 100 || !status_) return;
    if (progressCallback_(callerData_, percent) == 1) status_ = false;
}

// Converts stored rows 2p and 2p + 1 and writes them through the rotation.
template <int Orientation, bool Plain>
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
                    b = (c1[k] + c1[k + 1]) / 2;
                    d = (c2[k] + c2[k + 1]) / 2;
                }
            } else if ((i & 1) == 0) {
                b = (c1[k] + n1[k]) / 2;
                d = (c2[k] + n2[k]) / 2;
            } else {
                b = (c1[k] + c1[k + 1] + n1[k] + n1[k + 1]) / 4;
                d = (c2[k] + c2[k + 1] + n2[k] + n2[k + 1]) / 4;
            }
            if constexpr (!Plain) {
                if constexpr (Orientation == 0) PutDeep(r, i, luma[i], b, d);
                else if constexpr (Orientation == 1) PutDeep(w - 1 - i, r, luma[i], b, d);
                else if constexpr (Orientation == 2) PutDeep(h - 1 - r, w - 1 - i, luma[i], b, d);
                else PutDeep(i, h - 1 - r, luma[i], b, d);
                continue;
            }
            const PaletteColor colour = YccToRgb(luma[i], b, d);
            if constexpr (Orientation == 0) out->SetPixel(r, i, colour);
            else if constexpr (Orientation == 1) out->SetPixel(w - 1 - i, r, colour);
            else if constexpr (Orientation == 2) out->SetPixel(h - 1 - r, w - 1 - i, colour);
            else out->SetPixel(i, h - 1 - r, colour);
        }
    }
}

void PcdReader::ConvertPairTurned(uint32_t p, const uint8_t* const* current, const uint8_t* const* next) {
    const bool plain = !sixteen_ && !rolloff_;
    switch (orientation_ | (plain ? 0 : 4)) {
    case 0: ConvertPair<0, true>(p, current, next); break;
    case 1: ConvertPair<1, true>(p, current, next); break;
    case 2: ConvertPair<2, true>(p, current, next); break;
    case 3: ConvertPair<3, true>(p, current, next); break;
    case 4: ConvertPair<0, false>(p, current, next); break;
    case 5: ConvertPair<1, false>(p, current, next); break;
    case 6: ConvertPair<2, false>(p, current, next); break;
    default: ConvertPair<3, false>(p, current, next); break;
    }
}

// The conversion of YccToRgb without its rounding to 8 bits: at 16 bits a
// sample divided by 257 and rounded is within 1 of the 8-bit one.
void PcdReader::PutDeep(int32_t row, int32_t column, int32_t y, int32_t c1, int32_t c2) {
    const int32_t l = 89024 * y;
    const int32_t d1 = c1 - 156, d2 = c2 - 137;
    double rgb[3] = {double(l + 119374 * d2), double(l - 28198 * d1 - 60761 * d2), double(l + 145352 * d1)};
    if (rolloff_) {
        const double factor = RollOffFactor(std::max({rgb[0], rgb[1], rgb[2]}) / 65536.0);
        for (double& v : rgb) v *= factor;
    }
    if (deep_) {
        uint16_t* out = &deep_->rgba[(std::size_t(row) * bitmapWidth_ + std::size_t(column)) * 4];
        for (int c = 0; c < 3; ++c) {
            const double v = std::nearbyint(rgb[c] * (257.0 / 65536.0));
            out[c] = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
        }
        return;
    }
    uint8_t v[3];
    for (int c = 0; c < 3; ++c) {
        const double x = std::floor((rgb[c] + 32768.0) / 65536.0);
        v[c] = uint8_t(x < 0 ? 0 : x > 255 ? 255 : x);
    }
    writeAccess_->SetPixel(row, column, PaletteColor(v[0], v[1], v[2]));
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
        set[2][half] = set[2][half - 1];
        set[3][half] = set[3][half - 1];
    };
    stream_->Seek(dataPosition_);
    readPair(next);
    const uint32_t step = maxPercent - minPercent;
    uint32_t accumulator = 0;
    for (uint32_t p = 0; p < pairs; ++p) {
        std::swap(current, next);
        if (p + 1 < pairs) {
            readPair(next);
        } else {
            std::memcpy(next[2], current[2], half + 1);
            std::memcpy(next[3], current[3], half + 1);
        }
        ConvertPairTurned(p, current, next);
        if (Stream::IsFailure(stream_->Error())) status_ = false;
        ReportProgress(minPercent + accumulator / pairs);
        if (!status_) break;
        accumulator += step;
    }
}

// Read in growing pieces: a header may name a section far longer than the
// file, and only what the file holds is allocated.
bool PcdReader::ReadSection(uint64_t position, std::size_t size, MemoryBlock<uint8_t>& block, std::size_t& got) {
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    got = 0;
    std::size_t capacity = size < kPiece ? size : kPiece;
    block = MemoryBlock<uint8_t>::Zeroed(capacity);
    if (!block && capacity) return false;
    stream_->Seek(position);
    while (got < size) {
        if (got == capacity) {
            const std::size_t larger = capacity > size / 2 ? size : capacity * 2;
            MemoryBlock<uint8_t> grown = MemoryBlock<uint8_t>::Zeroed(larger);
            if (!grown) return false;
            std::memcpy(grown.Get(), block.Get(), got);
            block = std::move(grown);
            capacity = larger;
        }
        const std::size_t wanted = capacity - got;
        const std::size_t n = stream_->ReadBytes(block.Get() + got, wanted);
        got += n;
        if (n < wanted) break;  // the file ends here
    }
    return true;
}

void PcdReader::DecodeHighResolution(uint32_t minPercent, uint32_t maxPercent) {
    if (!status_) return;
    // Base's planes, as stored: two luma rows, then a row of each chroma.
    PcdPlane luma, chroma1, chroma2;
    if (!luma.Allocate(768, 512) || !chroma1.Allocate(384, 256) || !chroma2.Allocate(384, 256)) {
        status_ = false;
        return;
    }
    stream_->Seek(kResolutions[static_cast<int>(PcdResolution::Base)].dataPosition);
    for (uint32_t p = 0; p < 256; ++p) {
        stream_->ReadBytes(luma.Row(2 * p), 768);
        stream_->ReadBytes(luma.Row(2 * p + 1), 768);
        stream_->ReadBytes(chroma1.Row(p), 384);
        stream_->ReadBytes(chroma2.Row(p), 384);
    }
    // Base itself cut short: the host's own words say so.
    if (Stream::IsFailure(stream_->Error())) {
        status_ = false;
        return;
    }
    ReportProgress(minPercent + (maxPercent - minPercent) / 10);

    // 4Base: luma doubled plus its residuals; chroma doubled only.
    PcdPlane luma4, chroma1At4, chroma2At4;
    MemoryBlock<uint8_t> section;
    PcdHuffmanTable tables[3];
    std::size_t used = 0, got = 0;
    if (!DoublePlane(luma, luma4) || !DoublePlane(chroma1, chroma1At4) || !DoublePlane(chroma2, chroma2At4) ||
        !ReadSection(kFourBaseTables, std::size_t(kSector), section, got)) {
        status_ = false;
        return;
    }
    luma.samples.Reset();
    if (got == 0) Fail(FILTER_FAILURE_ENDED_EARLY, "4Base: the file ends before its data");
    // A level whose tables or residuals are lost keeps the prediction from
    // the level below where they are, and the failure names the rows.
    bool tablesRead = tables[0].Read(section.Get(), got, used);
    const PcdHuffmanTable* lumaOnly[3] = {&tables[0], nullptr, nullptr};
    // No stream is longer than a 16-bit code for every sample and a record
    // header for every row: what a header names beyond that is not read.
    const std::size_t fourBaseMost = std::size_t(1536) * 1024 * 2 + 1024 * 8;
    std::size_t streamSize = std::size_t(fourBaseEnd_ * kSector - kFourBaseStream);
    if (streamSize > fourBaseMost) streamSize = fourBaseMost;
    if (!ReadSection(kFourBaseStream, streamSize, section, got)) {
        status_ = false;
        return;
    }
    MemoryBlock<uint8_t> complete = MemoryBlock<uint8_t>::Zeroed(2048);
    if (!complete) {
        status_ = false;
        return;
    }
    if (tablesRead) AddResiduals(section.Get(), got, lumaOnly, luma4, nullptr, nullptr, complete.Get());
    if (!tablesRead) Fail(FILTER_FAILURE_DAMAGED, "4Base: its Huffman table is damaged (its detail is lost)");
    else CheckLevel("4Base", complete.Get(), 1024, false);
    ReportProgress(minPercent + (maxPercent - minPercent) * 3 / 10);
    if (resolution_ == PcdResolution::FourBase) {
        // Decoded as far as the file goes even when it is short.
        ConvertPlanes(luma4, chroma1At4, chroma2At4, minPercent + (maxPercent - minPercent) * 4 / 10, maxPercent);
        return;
    }

    // 16Base: everything doubled again, with luma and chroma residuals.
    PcdPlane luma16, chroma1At16, chroma2At16;
    if (!DoublePlane(luma4, luma16) || !DoublePlane(chroma1At4, chroma1At16) || !DoublePlane(chroma2At4, chroma2At16)) {
        status_ = false;
        return;
    }
    luma4.samples.Reset();
    chroma1At4.samples.Reset();
    chroma2At4.samples.Reset();
    const uint64_t tablesAt = (fourBaseEnd_ + kSixteenBaseTables) * kSector;
    const uint64_t streamAt = (fourBaseEnd_ + kSixteenBaseStream) * kSector;
    if (!ReadSection(tablesAt, std::size_t(kSector), section, got)) {
        status_ = false;
        return;
    }
    if (got == 0) Fail(FILTER_FAILURE_ENDED_EARLY, "16Base: the file ends before its data");
    std::size_t offset = 0;
    bool sixteenTables = true;
    for (PcdHuffmanTable& t : tables) {
        sixteenTables = sixteenTables && t.Read(section.Get() + offset, got - offset, used);
        offset += used;
    }
    const PcdHuffmanTable* all[3] = {&tables[0], &tables[1], &tables[2]};
    const std::size_t sixteenBaseMost = (std::size_t(3072) * 2048 + std::size_t(1536) * 1024 * 2) * 2 + 3 * 2048 * 8;
    streamSize = std::size_t(sixteenBaseEnd_ * kSector - streamAt);
    if (streamSize > sixteenBaseMost) streamSize = sixteenBaseMost;
    if (!ReadSection(streamAt, streamSize, section, got)) {
        status_ = false;
        return;
    }
    std::memset(complete.Get(), 0, 2048);
    if (sixteenTables) AddResiduals(section.Get(), got, all, luma16, &chroma1At16, &chroma2At16, complete.Get());
    section.Reset();
    // 4Base's failure comes first: it is the level the damage starts at.
    if (status_) {
        if (!sixteenTables) Fail(FILTER_FAILURE_DAMAGED, "16Base: its Huffman tables are damaged (its detail is lost)");
        else CheckLevel("16Base", complete.Get(), 2048, true);
    }
    ReportProgress(minPercent + (maxPercent - minPercent) * 5 / 10);
    ConvertPlanes(luma16, chroma1At16, chroma2At16, minPercent + (maxPercent - minPercent) * 6 / 10, maxPercent);
}

// The full planes through the same conversion as Base: pairs of luma rows
// with their chroma row and the next one, chroma widened to the luma's
// width by the same selection.
void PcdReader::ConvertPlanes(const PcdPlane& luma, const PcdPlane& chroma1, const PcdPlane& chroma2,
                              uint32_t minPercent, uint32_t maxPercent) {
    const bool failed = !status_;
    status_ = true;  // a short file still fills the picture with what it has
    const uint32_t half = chroma1.width;
    MemoryBlock<uint8_t> rows[4];
    uint8_t* padded[4] = {};
    for (int r = 0; r < 4; ++r) {
        rows[r] = MemoryBlock<uint8_t>::Zeroed(half + 1);
        padded[r] = rows[r].Get();
        if (!padded[r]) {
            status_ = false;
            return;
        }
    }
    auto load = [&](uint8_t* c1, uint8_t* c2, uint32_t row) {
        std::memcpy(c1, chroma1.Row(row), half);
        std::memcpy(c2, chroma2.Row(row), half);
        c1[half] = c1[half - 1];
        c2[half] = c2[half - 1];
    };
    const uint32_t pairs = luma.height / 2;
    for (uint32_t p = 0; p < pairs && status_; ++p) {
        load(padded[0], padded[1], p);
        load(padded[2], padded[3], p + 1 < pairs ? p + 1 : p);
        const uint8_t* current[4] = {luma.Row(2 * p), luma.Row(2 * p + 1), padded[0], padded[1]};
        const uint8_t* next[4] = {nullptr, nullptr, padded[2], padded[3]};
        ConvertPairTurned(p, current, next);
        if ((p & 63) == 0) ReportProgress(minPercent + (maxPercent - minPercent) * p / pairs);
    }
    if (failed) status_ = false;
}

namespace {
FailureReasons g_reasons;
}  // namespace

const FilterReason* LastPcdFailure() { return g_reasons.Get(); }

bool ImportPcd(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData,
               OptionStore* optionStore) {
    g_reasons.Clear();
    PcdReader reader;
    const bool ok = reader.Read(stream, graphic, progressCallback, callerData, optionStore);
    // A success may carry a note (a level the file does not hold); a
    // failure without words is left to the stream's state.
    if (*reader.Message()) g_reasons.Set(ok ? FILTER_OK : reader.FailureCode(), reader.Message());
    return ok;
}
