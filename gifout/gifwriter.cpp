/*
 * Writes a Graphic as a GIF stream: the signature, a screen descriptor with a fixed two-entry
 * global table, then one frame or each animation frame, then an optional size extension and the
 * trailer. The member status carries failure through every step. Most writers return at once when
 * it is false, CheckStream clears it on a stream error, and its final value is WriteGraphic's
 * result. PrepareFrame sets the per-frame state (frameBitmap, access, transparent) and CloseAccess
 * releases it. Progress runs within a band from minPercent to maxPercent for each frame.
 */
#include "gifwriter.h"

#include "gifblocks.h"
#include "giflzw.h"
#include "host/memory.h"

namespace {
// GIF stores sizes and positions in 16 bits; larger values are refused
// rather than cut to their low bits, which would give a different picture.
constexpr int64_t kMaxDimension = 65535;

// Negative values fail as well; for example, 65536 fails and 65535 passes.
bool FitsSixteenBits(int64_t v) { return v >= 0 && v <= kMaxDimension; }
}  // namespace

bool GifWriter::WriteGraphic(const Graphic& graphic, Stream& out, ProgressCallback callback, void* data,
                             OptionStore* optionStore) {
    Size logicalSize;
    MapMode unit = graphic.PreferredUnit();
    bool physical = unit.unit != MapMode::Pixel;
    // For pixel units logicalSize stays default, and no size extension is written below.
    if (physical) logicalSize = ConvertSize(graphic.PreferredSize(), unit, MapMode{MapMode::HundredthMm});

    // Every export starts from these values, whatever a previous call left in the members.
    status = true;
    lastPercent = 0;
    interlaced = 0;
    access = nullptr;
    stream = &out;
    progressCallback = callback;
    callerData = data;

    if (optionStore) {
        // The fallback is the text of interlaced's current value, 0; any non-zero number stored
        // turns interlacing on.
        HostString fallback{int(interlaced)};
        HostString value = optionStore->ReadValue("GIF-EXPORT-INTERLACED", fallback.CStr());
        interlaced = uint16_t(value.ToNumber());
    }
    // GIF's 16- and 32-bit fields are little-endian; every WriteUInt16 and WriteUInt32 below
    // relies on this.
    stream->SetLittleEndian();

    if (graphic.IsAnimated()) {
        Animation animation = graphic.Animation();
        // Animations always take GIF89a, as each frame carries a graphic control extension.
        WriteSignature(true);
        if (status) WriteScreenDescriptor(animation.DisplaySize());
        if (status) WriteLoopExtension(animation);
        if (status) WriteAnimationFrames(animation);
    } else {
        bool transparentGraphic = graphic.IsTransparent();
        MaskedBitmap image = transparentGraphic ? graphic.MaskedBitmap() : MaskedBitmap(graphic.Bitmap());
        minPercent = 0;
        maxPercent = 100;
        // GIF89a is used only when a control block or the size extension needs it; otherwise
        // GIF87a.
        WriteSignature(transparentGraphic || physical);
        if (status) WriteScreenDescriptor(image.PixelSize());
        // Only a transparent picture gets a graphic control block, which carries the transparent
        // index.
        if (status) WriteFrame(image, Point{0, 0}, transparentGraphic, 0, 0);
    }
    if (status) {
        if (physical) WriteLogicalSizeExtension(logicalSize);
        WriteTrailer();
    }
    return status;
}

void GifWriter::CheckStream() {
    if (Stream::IsFailure(stream->Error())) status = false;
}

void GifWriter::WriteSignature(bool gif89a) {
    if (!status) return;
    stream->WriteBytes(gif89a ? "GIF89a" : "GIF87a", 6);
    CheckStream();
}

void GifWriter::WriteScreenDescriptor(Size size) {
    if (!status) return;
    if (!FitsSixteenBits(size.width) || !FitsSixteenBits(size.height)) {
        status = false;
        return;
    }
    stream->WriteUInt16(uint16_t(size.width));
    stream->WriteUInt16(uint16_t(size.height));
    // Size field 0 declares 2^(0+1) = 2 entries.
    stream->WriteByte(0xF0);  // global table, colour resolution 7, two entries
    stream->WriteByte(0x00);  // background index
    stream->WriteByte(0x00);  // aspect ratio
    // Entries (0, 0, 255) and (0, 255, 255): the table files carry.
    stream->WriteUInt16(0x0000);
    // Three little-endian 16-bit writes give the six bytes 00 00 FF 00 FF FF.
    stream->WriteUInt16(0x00FF);
    stream->WriteUInt16(0xFFFF);
    CheckStream();
}

void GifWriter::WriteLoopExtension(const Animation& animation) {
    uint16_t n = animation.LoopCount();
    if (n == 1) return;  // one play: no extension
    // Plays become repeats: 3 plays store 2, and 0 (endless) stays 0.
    uint16_t count = n == 0 ? 0 : uint16_t(n - 1);
    stream->WriteByte(kExtensionIntroducer);
    stream->WriteByte(kApplicationLabel);
    stream->WriteByte(11);  // identifier length
    stream->WriteBytes("NETSCAPE2.0", 11);
    stream->WriteByte(3);  // sub-block length
    stream->WriteByte(1);  // sub-block id: loop count
    stream->WriteByte(uint8_t(count));
    stream->WriteByte(uint8_t(count >> 8));
    stream->WriteByte(kBlockTerminator);
    // Not tested here: the next block's test finds a failure.
}

void GifWriter::WriteAnimationFrames(const Animation& animation) {
    uint16_t n = animation.FrameCount();
    if (n == 0) return;
    // With 3 frames the step is 33.33, giving bands 0–33, 33–66 and 66–99, so the last frame never
    // reaches 100.
    double step = 100.0 / n;
    minPercent = 0;
    maxPercent = uint32_t(step);
    for (uint16_t i = 0; i < n; ++i) {
        const AnimationFrame& frame = animation.Frame(i);
        WriteFrame(frame.bitmap, frame.position, true, frame.waitTime, frame.disposal);
        minPercent = maxPercent;
        // Truncated from the previous truncated bound, so the error adds up.
        maxPercent = uint32_t(double(maxPercent) + step);
    }
}

void GifWriter::WriteFrame(const MaskedBitmap& image, Point position, bool withControl, uint32_t waitTime,
                           uint8_t disposal) {
    // On false nothing is written; PrepareFrame has already closed any access it opened.
    if (!PrepareFrame(image)) return;
    frameX = position.x;
    frameY = position.y;
    if (withControl) WriteGraphicControl(waitTime, disposal);
    if (status) {
        WriteImageDescriptor();
        if (status) {
            WriteColourTable();
            if (status) WriteImageData();
        }
    }
    // Runs after any write failure too, so no read access is left open.
    CloseAccess();
}

bool GifWriter::PrepareFrame(const MaskedBitmap& image) {
    if (!status) return false;
    Bitmap mask = image.Mask();
    frameBitmap = image.Image();
    transparent = false;
    // If the mask is kept, masked pixels take the key colour. If conversion fails, the mask is
    // dropped and the frame is written opaque.
    if (!mask.IsEmpty() && frameBitmap.ConvertTo(EightBitTransparent)) {
        mask.ConvertTo(OneBitThreshold);
        frameBitmap.PaintMasked(mask, TransparencyKeyColour);
        transparent = true;
    } else {
        frameBitmap.ConvertTo(EightBitColour);
    }
    access = frameBitmap.OpenReadAccess();
    if (!access) {
        status = false;
    } else if (access->BitCount() != 8 || !access->HasPalette()) {
        // A frame the conversion could not bring to 8 bits would leave the
        // frame without image data; refuse the export instead.
        CloseAccess();
        status = false;
    }
    return status;
}

void GifWriter::WriteGraphicControl(uint32_t waitTime, uint8_t disposal) {
    if (!status) return;
    uint8_t flags = transparent ? 0x01 : 0x00;
    // Disposal 1 is written as GIF method 2 (0x08 = 2 << 2) and 3 as method 3 (0x0C); any other
    // value as 0.
    if (disposal == 1) flags |= 0x08;
    else if (disposal == 3) flags |= 0x0C;
    stream->WriteByte(kExtensionIntroducer);
    stream->WriteByte(kGraphicControlLabel);
    stream->WriteByte(4);  // block length
    stream->WriteByte(flags);
    stream->WriteUInt16(uint16_t(waitTime));
    // The index is written whatever the flag; with bit 0 clear it goes unused.
    stream->WriteByte(access->NearestPaletteIndex(TransparencyKeyColour));
    stream->WriteByte(kBlockTerminator);
    CheckStream();
}

void GifWriter::WriteImageDescriptor() {
    if (!status) return;
    int32_t width = access->Width(), height = access->Height();
    if (!FitsSixteenBits(frameX) || !FitsSixteenBits(frameY) || !FitsSixteenBits(width) || !FitsSixteenBits(height)) {
        status = false;
        return;
    }
    stream->WriteByte(kImageSeparator);
    stream->WriteUInt16(uint16_t(frameX));
    stream->WriteUInt16(uint16_t(frameY));
    stream->WriteUInt16(uint16_t(width));
    stream->WriteUInt16(uint16_t(height));
    // 0x80 marks a local table and 0x40 interlacing. BitCount 8 gives 7 in the low bits, which
    // declares 2^(7+1) = 256 entries.
    uint8_t flags = uint8_t(0x80 | (interlaced ? 0x40 : 0x00) | ((access->BitCount() - 1) & 0x07));
    stream->WriteByte(flags);
    CheckStream();
}

void GifWriter::WriteColourTable() {
    if (!status || !access->HasPalette()) return;
    uint16_t size = access->PaletteSize();
    for (uint16_t i = 0; i < size; ++i) {
        PaletteColor c = access->PaletteColor(i);
        uint8_t rgb[3] = {c.red, c.green, c.blue};
        stream->WriteBytes(rgb, 3);
    }
    uint32_t full = 1u << access->BitCount();
    // Entries the palette lacks are skipped, not written.
    if (size < full) stream->SeekRelative(int64_t(3) * (full - size));
    CheckStream();
}

void GifWriter::WriteImageData() {
    GifLzwCompressor compressor;
    int32_t width = access->Width();
    int32_t height = access->Height();
    // Direct rows are fed as they are; other layouts are copied index by index into rowBuffer.
    bool direct = access->RowFormat() == RowLayout::OneBytePalette;
    MemoryBlock<uint8_t> rowBuffer;
    if (!direct) {
        rowBuffer = MemoryBlock<uint8_t>(std::size_t(width));
        // Without a row buffer the frame would have no image data.
        if (!rowBuffer) status = false;
    }
    if (status && access->BitCount() == 8 && access->HasPalette()) {
        // The code size is always 8, matching the 8 bits the descriptor declared.
        compressor.Start(*stream, 8);
        if (!compressor.IsStarted()) status = false;
    }
    if (compressor.IsStarted()) {
        if (height > 0) {
            // These are the row counts of passes 1–3: rows 0,8,…; 4,12,…; 2,6,…. Pass 4 takes the
            // odd rows. For height 10 the order is 0,8,4,2,6,1,3,5,7,9; for example, i = 5 falls
            // through to r = 2·(2−2)+1 = 1.
            int32_t pass1 = (height + 7) >> 3;
            int32_t pass2 = (height + 3) >> 3;
            int32_t pass3 = (height + 1) >> 2;
            for (int32_t i = 0; i < height; ++i) {
                int32_t r = i;
                if (interlaced) {
                    if (8 * i < height) {
                        r = 8 * i;
                    } else {
                        int32_t k = i - pass1;
                        r = 8 * k + 4;
                        if (r >= height) {
                            k -= pass2;
                            r = 4 * k + 2;
                            if (r >= height) r = 2 * (k - pass3) + 1;
                        }
                    }
                }
                if (direct) {
                    compressor.Compress(access->Row(r), uint32_t(width));
                } else {
                    for (int32_t x = 0; x < width; ++x) rowBuffer[x] = access->PixelIndex(r, x);
                    compressor.Compress(rowBuffer.Get(), uint32_t(width));
                }
                CheckStream();
                // Scaled into the frame's band; in band 33–66, row 5 of 10 reports 33 + 33·5/10 =
                // 49.
                ReportProgress(minPercent + (maxPercent - minPercent) * uint32_t(i) / uint32_t(height));
                if (!status) break;
            }
        }
        // Reached after a break too, so the end code and block terminator are still written.
        compressor.Finish();
        CheckStream();
    }
}

void GifWriter::WriteLogicalSizeExtension(Size size) {
    // Width and height go out as unsigned 32-bit hundredths of a millimetre; a zero in either
    // writes nothing.
    if (size.width == 0 || size.height == 0) return;
    stream->WriteByte(kExtensionIntroducer);
    stream->WriteByte(kApplicationLabel);
    stream->WriteByte(11);  // identifier length
    stream->WriteBytes("VELDRIX 5.0", 11);
    stream->WriteByte(9);  // sub-block length
    stream->WriteByte(1);  // sub-block id: the logical size
    stream->WriteUInt32(uint32_t(size.width));
    stream->WriteUInt32(uint32_t(size.height));
    stream->WriteByte(kBlockTerminator);
}

void GifWriter::WriteTrailer() {
    if (!status) return;
    stream->WriteByte(kTrailer);
    CheckStream();
}

void GifWriter::ReportProgress(uint32_t percent) {
    // Reports only steps of at least 3 points; lastPercent advances even when no callback is set.
    if (percent < lastPercent + 3) return;
    lastPercent = percent;
    if (!progressCallback || percent > 100 || !status) return;
    // A non-zero answer cancels: status goes false and the row loop stops.
    if (progressCallback(callerData, percent) != 0) status = false;
}

void GifWriter::CloseAccess() {
    // Harmless when access is already null, so calling it twice is fine.
    if (access) frameBitmap.CloseAccess(access);
    access = nullptr;
}
