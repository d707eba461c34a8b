/*
 * Exports a graphic through PcxWriter as one PCX picture or as a DCX file of pages, recording each
 * outcome in a reason store that LastPcxExportReason hands out. ExportPcxPages clears that store,
 * reads the layout option and works out the resolution from the graphic's physical size. It then
 * either writes one page, preceded in DCX mode by a one-page table, or reserves a table for an
 * animation, writes every frame and seeks back to fill in the offsets. A success stores FILTER_OK
 * together with the writer's note about any colour reduction.
 */
#include "pcxpages.h"

#include "host/failurereasons.h"
#include "pcxwriter.h"

namespace {

constexpr const char* kLayouts[] = {"auto", "1", "4", "8", "24", nullptr};

// Holds the last export's reason; every ExportPcxPages call clears it before doing anything else.
FailureReasons g_reasons;

// Returns false so that callers can write return Fail(...) in one step.
bool Fail(uint32_t code, const char* message) {
    g_reasons.Set(code, message);
    return false;
}

// The resolution the graphic's physical size gives, in whole dots an inch
// (0: none recorded).
void Resolution(const Graphic& graphic, Size pixels, uint16_t& dpiX, uint16_t& dpiY) {
    dpiX = dpiY = 0;
    const MapMode unit = graphic.PreferredUnit();
    const Size physical = graphic.PreferredSize();
    if (unit.unit == MapMode::Pixel || physical.width <= 0 || physical.height <= 0) return;
    // Hundredths of a millimetre or thousandths of an inch, to inches.
    const double perInch = unit.unit == MapMode::HundredthMm ? 2540.0 : 1000.0;
    // For example, 1000 pixels across 25400 hundredths of a millimetre (10 inches) gives 1000 *
    // 2540 / 25400 = 100, and the added 0.5 rounds to the nearest whole dot.
    const double x = pixels.width * perInch / physical.width + 0.5, y = pixels.height * perInch / physical.height + 0.5;
    // The header keeps dpi in 16 bits, so larger values are clamped.
    dpiX = x < 65535 ? uint16_t(x) : 65535;
    dpiY = y < 65535 ? uint16_t(y) : 65535;
}

}  // namespace

const FilterOption kPcxExportOptions[1] = {
    {"PCX-EXPORT-LAYOUT", kLayouts, "auto",
     "bits a pixel: auto by the colours, or 1, 4, 8 or 24 (more colours than that are reduced)",
     "Bits je Pixel: auto nach den Farben, oder 1, 4, 8 oder 24 (mehr Farben werden reduziert)", 0, nullptr},
};

const FilterReason* LastPcxExportReason() { return g_reasons.Get(); }

bool ExportPcxPages(Stream& stream, const Graphic& graphic, bool pages, ProgressCallback progress, void* callerData,
                    OptionStore* optionStore) {
    g_reasons.Clear();
    if (Stream::IsFailure(stream.Error())) return Fail(FILTER_FAILURE_IO, "the output cannot be written");
    const PcxLayout layout =
        optionStore ? PcxLayoutFromOption(optionStore->ReadValue("PCX-EXPORT-LAYOUT", "auto").CStr()) : PcxLayout::Auto;
    stream.SetLittleEndian();
    PcxWriter writer;
    uint16_t dpiX = 0, dpiY = 0;
    if (!pages || !graphic.IsAnimated()) {
        const Bitmap image = graphic.MaskedBitmap().Image();
        Resolution(graphic, image.PixelSize(), dpiX, dpiY);
        const uint64_t start = stream.Tell();
        if (pages) {
            // One page: its offset, after the magic and the two entries.
            stream.WriteUInt32(kDcxMagic);
            // 12 bytes cover the magic, this offset and the zero end mark, so the page starts
            // right after them.
            stream.WriteUInt32(uint32_t(start + 12));
            stream.WriteUInt32(0);
        }
        if (!writer.WritePage(image, dpiX, dpiY, layout, stream, progress, callerData))
            return Fail(writer.Reason().code, writer.Reason().message);
        // Success still records the writer's note, so the caller can learn that the colours were
        // reduced.
        g_reasons.Set(writer.Reason().code, writer.Reason().message);
        return true;
    }
    // The host gives a format of pages each frame whole, on the screen.
    const Animation animation = graphic.Animation();
    const uint32_t count = animation.FrameCount();
    // The offsets array below has room for kDcxMostPages entries plus the end mark.
    if (count > kDcxMostPages) return Fail(FILTER_FAILURE_CANNOT_HOLD, "DCX holds at most 1023 pages");
    Resolution(graphic, animation.DisplaySize(), dpiX, dpiY);
    // The page table is filled in once the offsets are known; it has room
    // for the pages and the end mark only.
    const uint64_t start = stream.Tell();
    // count + 2 words: the magic, one offset for each page and the zero that ends the table.
    for (uint32_t i = 0; i < count + 2; ++i) stream.WriteUInt32(0);
    // Entries from count onward stay zero, so offsets[count] is written as the end mark.
    uint32_t offsets[kDcxMostPages + 1] = {};
    const char* note = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = stream.Tell() - start;
        if (at > 0xFFFFFFFFu) return Fail(FILTER_FAILURE_CANNOT_HOLD, "DCX offsets are 32 bits: the file is too large");
        offsets[i] = uint32_t(at);
        // Each frame gets its share of the progress range: with 4 frames, frame 1 reports from 25
        // to 50.
        if (!writer.WritePage(animation.Frame(uint16_t(i)).bitmap.Image(), dpiX, dpiY, layout, stream, progress,
                              callerData, 100 * i / count, 100 * (i + 1) / count))
            return Fail(writer.Reason().code, writer.Reason().message);
        // Only the last non-null note is kept.
        if (writer.Reason().message) note = writer.Reason().message;
    }
    const uint64_t end = stream.Tell();
    // The table can only be filled in once every page offset is known; seeking back to end
    // afterwards leaves the stream after the last page.
    stream.Seek(start);
    stream.WriteUInt32(kDcxMagic);
    for (uint32_t i = 0; i <= count; ++i) stream.WriteUInt32(offsets[i]);
    stream.Seek(end);
    if (Stream::IsFailure(stream.Error())) return Fail(FILTER_FAILURE_IO, "the output could not be written");
    g_reasons.Set(FILTER_OK, note);
    return true;
}
