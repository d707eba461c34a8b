#include "gifwriter.h"

#include <algorithm>
#include <cstring>

#include "gifblocks.h"
#include "giflzw.h"
#include "host/memory.h"

namespace {
// GIF stores sizes and positions in 16 bits; larger values are refused
// rather than cut to their low bits, which would give a different picture.
constexpr int64_t kMaxDimension = 65535;

bool FitsSixteenBits(int64_t v) { return v >= 0 && v <= kMaxDimension; }

// The picture row that goes to the file `i`-th when rows are interlaced:
// every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
int32_t InterlacedRow(int32_t i, int32_t height) {
    const int32_t pass1 = (height + 7) >> 3, pass2 = (height + 3) >> 3, pass3 = (height + 1) >> 2;
    if (8 * i < height) return 8 * i;
    int32_t k = i - pass1;
    int32_t r = 8 * k + 4;
    if (r >= height) {
        k -= pass2;
        r = 4 * k + 2;
        if (r >= height) r = 2 * (k - pass3) + 1;
    }
    return r;
}

uint32_t Rgb(PaletteColor c) { return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue; }

// Counts the bytes written to it and keeps none: the size a frame's data
// would take one way or the other.
class CountingStream final : public Stream {
public:
    uint64_t Count() const { return count_; }

protected:
    std::size_t ReadBytesSlow(uint8_t*, std::size_t) override { return 0; }
    void WriteBytesSlow(const uint8_t*, std::size_t n) override { count_ += n; }
    void SeekTo(uint64_t) override {}

private:
    uint64_t count_ = 0;
};
}  // namespace

int GifWriter::Table::Find(uint32_t colour) const {
    for (uint16_t i = 0; i < count; ++i)
        if (rgb[i] == colour) return i;
    return -1;
}

uint16_t GifWriter::Table::Bits() const {
    uint16_t bits = 1;
    while ((1u << bits) < std::max(count, minEntries)) ++bits;
    return bits;
}

bool GifWriter::WriteGraphic(const Graphic& graphic, Stream& out, ProgressCallback callback, void* data,
                             OptionStore* optionStore) {
    Size logicalSize;
    MapMode unit = graphic.PreferredUnit();
    bool physical = unit.unit != MapMode::Pixel;
    if (physical) logicalSize = ConvertSize(graphic.PreferredSize(), unit, MapMode{MapMode::HundredthMm});

    status_ = true;
    lastPercent_ = 0;
    interlaced_ = 0;
    access_ = nullptr;
    stream_ = &out;
    progressCallback_ = callback;
    callerData_ = data;

    compact_ = false;
    if (optionStore) {
        HostString fallback{int(interlaced_)};
        HostString value = optionStore->ReadValue("GIF-EXPORT-INTERLACED", fallback.CStr());
        interlaced_ = uint16_t(value.ToNumber());
        HostString tables = optionStore->ReadValue("GIF-EXPORT-TABLES", "fixed");
        compact_ = std::strcmp(tables.CStr(), "compact") == 0;
        loss_ = std::clamp(int(optionStore->ReadValue(FILTER_EXPORT_LOSS_KEY, "0").ToNumber()), 0, 200);
    }
    stream_->SetLittleEndian();

    if (graphic.IsAnimated()) {
        Animation animation = graphic.Animation();
        WriteSignature(true);
        if (status_ && compact_) PlanTables(animation);
        if (status_) WriteScreenDescriptor(animation.DisplaySize());
        if (status_) WriteLoopExtension(animation);
        if (status_) WriteAnimationFrames(animation);
    } else {
        bool transparentGraphic = graphic.IsTransparent();
        MaskedBitmap image = transparentGraphic ? graphic.MaskedBitmap() : MaskedBitmap(graphic.Bitmap());
        minPercent_ = 0;
        maxPercent_ = 100;
        WriteSignature(transparentGraphic || physical);
        if (compact_) {
            // The picture's own colours are the global table; the frame
            // takes no table of its own.
            if (PrepareFrame(image) && UsedColours(global_)) {
                ownTable_ = MemoryBlock<uint8_t>::Zeroed(1);
                if (!ownTable_) status_ = false;
            }
            if (status_) WriteScreenDescriptor(image.PixelSize());
            if (status_) WritePreparedFrame(Point{0, 0}, transparentGraphic, 0, 0);
            CloseAccess();
        } else {
            if (status_) WriteScreenDescriptor(image.PixelSize());
            if (status_) WriteFrame(image, Point{0, 0}, transparentGraphic, 0, 0);
        }
    }
    if (status_) {
        if (physical) WriteLogicalSizeExtension(logicalSize);
        WriteTrailer();
    }
    return status_;
}

void GifWriter::CheckStream() {
    if (Stream::IsFailure(stream_->Error())) status_ = false;
}

void GifWriter::WriteSignature(bool gif89a) {
    if (!status_) return;
    stream_->WriteBytes(gif89a ? "GIF89a" : "GIF87a", 6);
    CheckStream();
}

void GifWriter::WriteScreenDescriptor(Size size) {
    if (!status_) return;
    if (!FitsSixteenBits(size.width) || !FitsSixteenBits(size.height)) {
        status_ = false;
        return;
    }
    stream_->WriteUInt16(uint16_t(size.width));
    stream_->WriteUInt16(uint16_t(size.height));
    if (compact_) {
        stream_->WriteByte(uint8_t(0xF0 | (global_.Bits() - 1)));  // global table, colour resolution 7
        stream_->WriteByte(0x00);                                  // background index
        stream_->WriteByte(0x00);                                  // aspect ratio
        WriteTable(global_);
        CheckStream();
        return;
    }
    stream_->WriteByte(0xF0);  // global table, colour resolution 7, two entries
    stream_->WriteByte(0x00);  // background index
    stream_->WriteByte(0x00);  // aspect ratio
    // Entries (0, 0, 255) and (0, 255, 255): the table files carry.
    stream_->WriteUInt16(0x0000);
    stream_->WriteUInt16(0x00FF);
    stream_->WriteUInt16(0xFFFF);
    CheckStream();
}

void GifWriter::WriteLoopExtension(const Animation& animation) {
    uint16_t n = animation.LoopCount();
    if (n == 1) return;  // one play: no extension
    uint16_t count = n == 0 ? 0 : uint16_t(n - 1);
    stream_->WriteByte(kExtensionIntroducer);
    stream_->WriteByte(kApplicationLabel);
    stream_->WriteByte(11);  // identifier length
    stream_->WriteBytes("NETSCAPE2.0", 11);
    stream_->WriteByte(3);  // sub-block length
    stream_->WriteByte(1);  // sub-block id: loop count
    stream_->WriteByte(uint8_t(count));
    stream_->WriteByte(uint8_t(count >> 8));
    stream_->WriteByte(kBlockTerminator);
    // Not tested here: the next block's test finds a failure.
}

void GifWriter::WriteAnimationFrames(const Animation& animation) {
    uint16_t n = animation.FrameCount();
    if (n == 0) return;
    double step = 100.0 / n;
    minPercent_ = 0;
    maxPercent_ = uint32_t(step);
    for (uint16_t i = 0; i < n; ++i) {
        const AnimationFrame& frame = animation.Frame(i);
        frameIndex_ = i;
        WriteFrame(frame.bitmap, frame.position, true, frame.waitTime, frame.disposal);
        minPercent_ = maxPercent_;
        // Truncated from the previous truncated bound, so the error adds up.
        maxPercent_ = uint32_t(double(maxPercent_) + step);
    }
}

void GifWriter::WriteFrame(const MaskedBitmap& image, Point position, bool withControl, uint32_t waitTime,
                           uint8_t disposal) {
    if (!PrepareFrame(image)) return;
    WritePreparedFrame(position, withControl, waitTime, disposal);
    CloseAccess();
}

void GifWriter::WritePreparedFrame(Point position, bool withControl, uint32_t waitTime, uint8_t disposal) {
    if (!status_) return;
    if (compact_) {
        table_ = &global_;
        if (ownTable_[frameIndex_]) {
            if (!UsedColours(local_)) return;
            table_ = &local_;
        }
        MapTo(*table_);
    }
    frameX_ = position.x;
    frameY_ = position.y;
    if (withControl) WriteGraphicControl(waitTime, disposal);
    if (status_) {
        WriteImageDescriptor();
        if (status_) {
            WriteColourTable();
            if (status_) WriteImageData();
        }
    }
}

bool GifWriter::PrepareFrame(const MaskedBitmap& image) {
    if (!status_) return false;
    Bitmap mask = image.Mask();
    frameBitmap_ = image.Image();
    transparent_ = false;
    if (!mask.IsEmpty() && frameBitmap_.ConvertTo(EightBitTransparent)) {
        mask.ConvertTo(OneBitThreshold);
        frameBitmap_.PaintMasked(mask, TransparencyKeyColour);
        transparent_ = true;
    } else {
        frameBitmap_.ConvertTo(EightBitColour);
    }
    access_ = frameBitmap_.OpenReadAccess();
    if (!access_) {
        status_ = false;
    } else if (access_->BitCount() != 8 || !access_->HasPalette()) {
        // A frame the conversion could not bring to 8 bits would leave the
        // frame without image data; refuse the export instead.
        CloseAccess();
        status_ = false;
    } else if (compact_) {
        std::memset(used_, 0, sizeof used_);
        const int32_t width = access_->Width(), height = access_->Height();
        auto mark = [&](int32_t y) {
            if (access_->RowFormat() == RowLayout::OneBytePalette) {
                // Eight indices a load: the scan is bound by its stores,
                // not by a load and a loop test for every pixel.
                const uint8_t* row = access_->Row(y);
                int32_t x = 0;
                for (; x + 8 <= width; x += 8) {
                    uint64_t v;
                    std::memcpy(&v, row + x, 8);
                    used_[v & 0xFF] = used_[v >> 8 & 0xFF] = used_[v >> 16 & 0xFF] = used_[v >> 24 & 0xFF] = true;
                    used_[v >> 32 & 0xFF] = used_[v >> 40 & 0xFF] = used_[v >> 48 & 0xFF] = used_[v >> 56] = true;
                }
                for (; x < width; ++x) used_[row[x]] = true;
            } else {
                for (int32_t x = 0; x < width; ++x) used_[access_->PixelIndex(y, x)] = true;
            }
        };
        auto all = [&] { return std::count(used_, used_ + 256, true) == 256; };
        // Once every index is seen no row can add one: every sixteenth row
        // first (a photograph of 256 colours shows them all there), then,
        // unless that settled it, every row.
        for (int32_t y = 0; y < height; y += 16) mark(y);
        if (!all())
            for (int32_t y = 0; y < height; ++y) {
                mark(y);
                if ((y & 7) == 7 && all()) break;
            }
    }
    return status_;
}

void GifWriter::WriteGraphicControl(uint32_t waitTime, uint8_t disposal) {
    if (!status_) return;
    uint8_t flags = transparent_ ? 0x01 : 0x00;
    if (disposal == 1) flags |= 0x08;
    else if (disposal == 3) flags |= 0x0C;
    stream_->WriteByte(kExtensionIntroducer);
    stream_->WriteByte(kGraphicControlLabel);
    stream_->WriteByte(4);  // block length
    stream_->WriteByte(flags);
    stream_->WriteUInt16(uint16_t(waitTime));
    stream_->WriteByte(compact_ ? transparentEntry_ : access_->NearestPaletteIndex(TransparencyKeyColour));
    stream_->WriteByte(kBlockTerminator);
    CheckStream();
}

void GifWriter::WriteImageDescriptor() {
    if (!status_) return;
    int32_t width = access_->Width(), height = access_->Height();
    if (!FitsSixteenBits(frameX_) || !FitsSixteenBits(frameY_) || !FitsSixteenBits(width) || !FitsSixteenBits(height)) {
        status_ = false;
        return;
    }
    stream_->WriteByte(kImageSeparator);
    stream_->WriteUInt16(uint16_t(frameX_));
    stream_->WriteUInt16(uint16_t(frameY_));
    stream_->WriteUInt16(uint16_t(width));
    stream_->WriteUInt16(uint16_t(height));
    uint8_t flags = uint8_t(0x80 | (interlaced_ ? 0x40 : 0x00) | ((access_->BitCount() - 1) & 0x07));
    if (compact_) flags = uint8_t((interlaced_ ? 0x40 : 0x00) | (table_ == &local_ ? 0x80 | (local_.Bits() - 1) : 0));
    stream_->WriteByte(flags);
    CheckStream();
}

void GifWriter::WriteColourTable() {
    if (compact_) {
        if (status_ && table_ == &local_) WriteTable(local_);
        return;
    }
    if (!status_ || !access_->HasPalette()) return;
    uint16_t size = access_->PaletteSize();
    for (uint16_t i = 0; i < size; ++i) {
        PaletteColor c = access_->PaletteColor(i);
        uint8_t rgb[3] = {c.red, c.green, c.blue};
        stream_->WriteBytes(rgb, 3);
    }
    uint32_t full = 1u << access_->BitCount();
    // Entries the palette lacks are skipped, not written.
    if (size < full) stream_->SeekRelative(int64_t(3) * (full - size));
    CheckStream();
}

void GifWriter::MapTo(const Table& table) {
    table_ = &table;
    const int key = transparent_ ? access_->NearestPaletteIndex(TransparencyKeyColour) : -1;
    uint16_t highest = 0;
    bool taken[256] = {};
    for (uint16_t p = 0; p < 256; ++p) {
        if (p < access_->PaletteSize() && int(p) != key)
            map_[p] = uint8_t(std::max(0, table.Find(Rgb(access_->PaletteColor(p)))));
        else map_[p] = 0;
        if (used_[p] && int(p) != key) {
            taken[map_[p]] = true;
            highest = std::max<uint16_t>(highest, map_[p]);
        }
    }
    // The transparent index: the lowest entry the frame's pixels do not
    // use (the table's padding entries count), so that no entry is kept
    // for it alone and it stays low for the code size.
    if (key >= 0) {
        uint16_t free = 0;
        while (free < 255 && taken[free]) ++free;
        transparentEntry_ = uint8_t(free);
        map_[key] = transparentEntry_;
        if (used_[key]) highest = std::max<uint16_t>(highest, free);
    }
    // The code size need only hold the entries the frame uses: a frame of
    // the first few entries of a large table codes as a small one does.
    codeSize_ = 2;
    while ((1u << codeSize_) <= highest) ++codeSize_;
    mapKeeps_ = true;
    for (uint16_t p = 0; p < 256; ++p)
        if (used_[p] && map_[p] != p) mapKeeps_ = false;
}

uint64_t GifWriter::DataSize(const Table& table) {
    MapTo(table);
    CountingStream counter;
    Stream* out = stream_;
    const uint32_t last = lastPercent_;
    stream_ = &counter;
    lastPercent_ = 200;  // no progress from a trial
    WriteImageData();
    stream_ = out;
    lastPercent_ = last;
    return counter.Count();
}

void GifWriter::WriteImageData() {
    GifLzwCompressor compressor;
    int32_t width = access_->Width();
    int32_t height = access_->Height();
    // Compact tables renumber the indices through the row buffer, unless
    // the table keeps every index the frame uses (a picture of its own
    // palette's colours, each once).
    bool direct = access_->RowFormat() == RowLayout::OneBytePalette && (!compact_ || mapKeeps_);
    MemoryBlock<uint8_t> rowBuffer;
    if (!direct) {
        rowBuffer = MemoryBlock<uint8_t>(std::size_t(width));
        // Without a row buffer the frame would have no image data.
        if (!rowBuffer) status_ = false;
    }
    if (status_ && loss_ > 0 && access_->BitCount() == 8 && access_->HasPalette()) {
        WriteLossyData(rowBuffer);
        return;
    }
    if (status_ && access_->BitCount() == 8 && access_->HasPalette()) {
        compressor.Start(*stream_, compact_ ? codeSize_ : 8, !compact_);
        if (!compressor.IsStarted()) status_ = false;
    }
    if (compressor.IsStarted()) {
        if (height > 0) {
            for (int32_t i = 0; i < height; ++i) {
                const int32_t r = interlaced_ ? InterlacedRow(i, height) : i;
                if (direct) {
                    compressor.Compress(access_->Row(r), uint32_t(width));
                } else if (compact_ && access_->RowFormat() == RowLayout::OneBytePalette) {
                    const uint8_t* row = access_->Row(r);
                    for (int32_t x = 0; x < width; ++x) rowBuffer[x] = map_[row[x]];
                    compressor.Compress(rowBuffer.Get(), uint32_t(width));
                } else {
                    for (int32_t x = 0; x < width; ++x) rowBuffer[x] = access_->PixelIndex(r, x);
                    if (compact_)
                        for (int32_t x = 0; x < width; ++x) rowBuffer[x] = map_[rowBuffer[x]];
                    compressor.Compress(rowBuffer.Get(), uint32_t(width));
                }
                CheckStream();
                ReportProgress(minPercent_ + (maxPercent_ - minPercent_) * uint32_t(i) / uint32_t(height));
                if (!status_) break;
            }
        }
        compressor.Finish();
        CheckStream();
    }
}

// The rows in file order, mapped to the frame's table, coded by the lossy
// coder in one call (its error passes from each row to the next).
void GifWriter::WriteLossyData(MemoryBlock<uint8_t>& rowBuffer) {
    const int32_t width = access_->Width(), height = access_->Height();
    MemoryBlock<uint8_t> all(std::size_t(width) * std::size_t(height));
    if (!all || (!rowBuffer && !(rowBuffer = MemoryBlock<uint8_t>(std::size_t(width))))) {
        status_ = false;
        return;
    }
    for (int32_t i = 0; i < height; ++i) {
        const int32_t r = interlaced_ ? InterlacedRow(i, height) : i;
        uint8_t* to = all.Get() + std::size_t(i) * std::size_t(width);
        for (int32_t x = 0; x < width; ++x) to[x] = access_->PixelIndex(r, x);
        if (compact_)
            for (int32_t x = 0; x < width; ++x) to[x] = map_[to[x]];
    }
    uint32_t colours[256] = {};
    uint16_t count = 0;
    int transparent = -1;
    if (compact_) {
        count = uint16_t(std::min<uint32_t>(256, 1u << table_->Bits()));
        for (uint16_t i = 0; i < table_->count; ++i) colours[i] = table_->rgb[i];
        if (transparent_) transparent = transparentEntry_;
    } else {
        count = access_->PaletteSize();
        for (uint16_t i = 0; i < count; ++i) colours[i] = Rgb(access_->PaletteColor(i));
        if (transparent_) transparent = access_->NearestPaletteIndex(TransparencyKeyColour);
    }
    if (!GifLossyCompressor::Compress(*stream_, compact_ ? codeSize_ : 8, all.Get(), width, height, colours, count,
                                      transparent, loss_))
        status_ = false;
    CheckStream();
    ReportProgress(maxPercent_);
}

void GifWriter::WriteLogicalSizeExtension(Size size) {
    if (size.width == 0 || size.height == 0) return;
    stream_->WriteByte(kExtensionIntroducer);
    stream_->WriteByte(kApplicationLabel);
    stream_->WriteByte(11);  // identifier length
    stream_->WriteBytes("VELDRIX 5.0", 11);
    stream_->WriteByte(9);  // sub-block length
    stream_->WriteByte(1);  // sub-block id: the logical size
    stream_->WriteUInt32(uint32_t(size.width));
    stream_->WriteUInt32(uint32_t(size.height));
    stream_->WriteByte(kBlockTerminator);
}

void GifWriter::WriteTrailer() {
    if (!status_) return;
    stream_->WriteByte(kTrailer);
    CheckStream();
}

void GifWriter::ReportProgress(uint32_t percent) {
    if (percent < lastPercent_ + 3) return;
    lastPercent_ = percent;
    if (!progressCallback_ || percent > 100 || !status_) return;
    if (progressCallback_(callerData_, percent) != 0) status_ = false;
}

void GifWriter::CloseAccess() {
    if (access_) frameBitmap_.CloseAccess(access_);
    access_ = nullptr;
}

bool GifWriter::UsedColours(Table& table) {
    table.count = 0;
    table.minEntries = 0;
    const bool* used = used_;
    const int key = transparent_ ? access_->NearestPaletteIndex(TransparencyKeyColour) : -1;
    for (uint16_t p = 0; p < access_->PaletteSize() && p < 256; ++p) {
        if (!used[p] || int(p) == key) continue;
        const uint32_t c = Rgb(access_->PaletteColor(p));
        if (table.Find(c) < 0) table.rgb[table.count++] = c;
    }
    if (transparent_) {
        // A masked frame needs an entry its pixels do not use.
        if (table.count >= 256) {
            status_ = false;
            return false;
        }
        table.minEntries = uint16_t(table.count + 1);
    }
    if (table.count == 0 && !transparent_) table.rgb[table.count++] = 0;
    return true;
}

namespace {
// Colours, 24 bits each, for the planning below: open addressing, an empty
// slot all ones (no colour).
struct ColourSet {
    uint32_t slots[1024];
    uint16_t count = 0;
    ColourSet() { std::memset(slots, 0xFF, sizeof slots); }
    bool Contains(uint32_t c) const {
        for (uint32_t i = (c * 2654435761u) >> 22;; i = (i + 1) & 1023) {
            if (slots[i] == c) return true;
            if (slots[i] == 0xFFFFFFFFu) return false;
        }
    }
    void Insert(uint32_t c) {
        for (uint32_t i = (c * 2654435761u) >> 22;; i = (i + 1) & 1023) {
            if (slots[i] == c) return;
            if (slots[i] == 0xFFFFFFFFu) {
                slots[i] = c;
                ++count;
                return;
            }
        }
    }
};

uint32_t TableBytes(uint32_t entries) {
    uint32_t size = 2;
    while (size < entries) size <<= 1;
    return 3 * size;
}
}  // namespace

// Frames join the global table, from frame `start` on and round, while
// their colours (and, for a masked frame, a free entry) fit in 256; a frame
// that would overflow it takes a table of its own. Gives the plan in
// `local` and `global`, and the bytes its tables take.
uint32_t GifWriter::JoinFrom(uint16_t start, const Table* own, uint16_t n, uint8_t* local, Table& global) {
    ColourSet set;
    uint16_t least = 0;
    uint32_t cost = 0;
    for (uint16_t j = 0; j < n; ++j) {
        const uint16_t i = uint16_t((start + j) % n);
        const Table& t = own[i];
        uint16_t added = 0;
        for (uint16_t k = 0; k < t.count; ++k) added += !set.Contains(t.rgb[k]);
        local[i] = set.count + added > 256;
        if (local[i]) {
            cost += TableBytes(std::max(t.count, t.minEntries));
            continue;
        }
        for (uint16_t k = 0; k < t.count; ++k) set.Insert(t.rgb[k]);
        least = std::max(least, t.minEntries);
    }
    cost += TableBytes(std::max(set.count, least));
    // The global table: the colours in the order the frames joined.
    global.count = 0;
    global.minEntries = 0;
    for (uint16_t j = 0; j < n; ++j) {
        const uint16_t i = uint16_t((start + j) % n);
        if (local[i]) continue;
        for (uint16_t k = 0; k < own[i].count; ++k)
            if (global.Find(own[i].rgb[k]) < 0) global.rgb[global.count++] = own[i].rgb[k];
        global.minEntries = std::max(global.minEntries, own[i].minEntries);
    }
    if (global.count == 0 && global.minEntries == 0) global.rgb[global.count++] = 0;
    return cost;
}

// A frame on the global table whose own colours would take fewer bits a
// code is coded both ways and takes the table that gives the fewer bytes,
// its own table's bytes counted. Gives the bytes the frames and tables of
// the plan take in all (the frames' data coded).
uint64_t GifWriter::Refine(const Animation& animation, const Table* own, uint8_t* local, const Table& global,
                           uint64_t* alones, bool exact) {
    uint64_t total = TableBytes(std::max(global.count, global.minEntries));
    for (uint16_t i = 0; i < animation.FrameCount() && status_; ++i) {
        if (!local[i] && !exact && own[i].Bits() >= global.Bits()) continue;
        if (!PrepareFrame(animation.Frame(i).bitmap)) return UINT64_MAX;
        // A frame's coding on its own table is the same under every plan.
        auto alone = [&] {
            if (!alones[i]) alones[i] = DataSize(own[i]) + TableBytes(std::max(own[i].count, own[i].minEntries));
            return alones[i];
        };
        if (local[i]) {
            if (exact) total += alone();
        } else {
            MapTo(global);
            if (own[i].Bits() < codeSize_) {
                const uint64_t shared = DataSize(global);
                if (alone() < shared) local[i] = 1;
                total += std::min(alone(), shared);
            } else if (exact) {
                total += DataSize(global);
            }
        }
        CloseAccess();
    }
    return total;
}

void GifWriter::PlanTables(const Animation& animation) {
    const uint16_t n = animation.FrameCount();
    ownTable_ = MemoryBlock<uint8_t>::Zeroed(n ? n : 1);
    MemoryBlock<uint8_t> trial = MemoryBlock<uint8_t>::Zeroed(n ? n : 1);
    MemoryBlock<Table> own(n ? n : 1);
    MemoryBlock<Table> candidate(1);
    MemoryBlock<uint64_t> alones = MemoryBlock<uint64_t>::Zeroed(n ? n : 1);
    MemoryBlock<uint8_t> tried = MemoryBlock<uint8_t>::Zeroed(8 * std::size_t(n ? n : 1));
    if (!ownTable_ || !trial || !own || !candidate || !alones || !tried) {
        status_ = false;
        return;
    }
    uint64_t pixels = 0;
    for (uint16_t i = 0; i < n; ++i) {
        if (!PrepareFrame(animation.Frame(i).bitmap)) return;
        pixels += uint64_t(access_->Width()) * uint64_t(access_->Height());
        const bool ok = UsedColours(own[i]);
        CloseAccess();
        if (!ok) return;
    }
    // Which frames share depends on where the joining starts (a first frame
    // of its own colours, then frames that share theirs, is common): the
    // first eight starts are tried. A small animation (up to a million
    // pixels) is coded under each plan, and under a table for every frame
    // (the first frame's as the global one), and the fewest bytes win: a
    // shared table costs every frame code bits, which the tables' bytes do
    // not tell. A larger one keeps the plan whose tables take the fewest
    // bytes, coded once.
    const bool code = n > 1 && pixels <= (uint64_t(1) << 20);
    uint64_t best = UINT64_MAX;
    for (uint16_t start = 0; start < n && start < 8 && status_; ++start) {
        Table& global = *candidate.Get();
        uint64_t cost = JoinFrom(start, own.Get(), n, trial.Get(), global);
        if (code) {
            // Starts that make the same plan are coded once.
            bool seen = false;
            for (uint16_t k = 0; k < start && !seen; ++k)
                seen = std::memcmp(tried.Get() + std::size_t(k) * n, trial.Get(), n) == 0;
            std::memcpy(tried.Get() + std::size_t(start) * n, trial.Get(), n);
            if (seen) continue;
            cost = Refine(animation, own.Get(), trial.Get(), global, alones.Get(), true);
        }
        if (cost < best) {
            best = cost;
            global_ = global;
            std::memcpy(ownTable_.Get(), trial.Get(), n);
        }
    }
    if (code && status_) {
        Table& global = *candidate.Get();
        global = own[0];
        for (uint16_t i = 0; i < n; ++i) trial[i] = i > 0;
        if (Refine(animation, own.Get(), trial.Get(), global, alones.Get(), true) < best) {
            global_ = global;
            std::memcpy(ownTable_.Get(), trial.Get(), n);
        }
        return;
    }
    // Coded once: a frame on the global table whose own colours would take
    // fewer bits a code still takes the smaller of the two.
    if (status_) Refine(animation, own.Get(), ownTable_.Get(), global_, alones.Get(), false);
}

void GifWriter::WriteTable(const Table& table) {
    const uint32_t full = 1u << table.Bits();
    for (uint32_t i = 0; i < full; ++i) {
        const uint32_t c = i < table.count ? table.rgb[i] : 0;
        stream_->WriteByte(uint8_t(c >> 16));
        stream_->WriteByte(uint8_t(c >> 8));
        stream_->WriteByte(uint8_t(c));
    }
}
