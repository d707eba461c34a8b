/*
 * Reads a DCX file by walking its table of little-endian page offsets, handing each page to the
 * PCX importer at its offset and collecting the bitmaps as frames of an animation. Failures go
 * into one module-wide FailureReasons through Fail, and LastDcxFailure reads it back; ImportDcx
 * clears it first. Before a page is decoded its offset is checked against the table and the byte
 * spans of earlier pages, and afterwards the span it used is recorded. Assign turns the collected
 * frames into the graphic, both on success and when a later page fails. DcxInfo walks the same
 * table, parsing only each page's PCX header.
 */
#include "dcxreader.h"

#include <cstdio>

#include "host/failurereasons.h"
#include "pcxheader.h"
#include "pcxreader.h"

namespace {

// Compared with the first four bytes of the stream, read little-endian.
constexpr uint32_t kMagic = 987654321;
// Bounds both the offset arrays and the table walks: when the first 1023 entries hold no zero, the
// table is taken to end there with 1023 pages.
constexpr uint32_t kMostPages = 1023;

// ImportDcx and DcxInfo share it; each Set replaces the reason before.
FailureReasons g_reasons;

// Always returns false, so that callers can write `return Fail(...)`.
bool Fail(uint32_t code, const char* message) {
    g_reasons.Set(code, message);
    return false;
}

// Page `page`'s own reason, with its number.
bool FailOnPage(uint32_t page, const FilterReason& reason) {
    char message[240];
    std::snprintf(message, sizeof message, "page %u: %s", unsigned(page),
                  reason.message ? reason.message : "the page cannot be read");
    // A page reason still coded FILTER_OK is reported as damaged, so a failed page never comes
    // back with a success code.
    return Fail(reason.code == FILTER_OK ? FILTER_FAILURE_DAMAGED : reason.code, message);
}

uint32_t Le32(const uint8_t* p) {
    // Least significant byte first: bytes 01 02 00 00 give 513.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The page's share of the progress: pages in order, each 0-100 within it.
struct PageProgress {
    ProgressCallback callback;
    void* data;
    uint32_t page, pages;
};
uint8_t OnPageProgress(void* data, uint32_t percent) {
    const auto* p = static_cast<const PageProgress*>(data);
    if (!p->callback) return 0;
    // The page's percent is clamped to 100 so it never reaches into the next page's share; e.g.
    // page 2 of 4 at 50% gives (200 + 50) / 4 = 62. Without a callback 0 is returned, which the
    // PCX reader does not take as a cancel.
    return p->callback(p->data, (100 * p->page + (percent > 100 ? 100 : percent)) / p->pages);
}

}  // namespace

const FilterReason* LastDcxFailure() { return g_reasons.Get(); }

namespace {

// The pages read so far, kept where a later page fails (--partial).
void Assign(Graphic& graphic, Animation& animation, Size screen, Size firstPixels, Size firstPhysical) {
    // With no frame read, the graphic is left as it was.
    if (animation.FrameCount() == 0) return;
    animation.SetDisplaySize(screen);
    animation.SetLoopCount(0);
    // One frame keeps its own pixel size; several are shown on the screen that holds them all, so
    // the first page's physical size is scaled to it: first page 100 pixels and 2540 wide, screen
    // 200 pixels, gives 5080.
    const Size pixels = animation.FrameCount() == 1 ? firstPixels : screen;
    if (animation.FrameCount() == 1) graphic.Assign(animation.Frame(0).bitmap);
    else graphic.Assign(animation);
    if (firstPhysical.width > 0 && firstPhysical.height > 0)
        graphic.SetPreferredSize({int32_t(int64_t(firstPhysical.width) * pixels.width / firstPixels.width),
                                  int32_t(int64_t(firstPhysical.height) * pixels.height / firstPixels.height)},
                                 MapMode{MapMode::HundredthMm});
}

}  // namespace

bool ImportDcx(Stream& stream, Graphic& graphic, ProgressCallback progress, void* callerData, long onlyPage) {
    // Cleared first, so that a reason left by an earlier call is not reported for this one.
    g_reasons.Clear();
    if (Stream::IsFailure(stream.Error())) return Fail(FILTER_FAILURE_IO, "the input cannot be read");
    stream.SetLittleEndian();
    uint32_t magic = 0;
    stream.ReadUInt32(magic);
    if (magic != kMagic) return Fail(FILTER_FAILURE_DAMAGED, "the file does not start with the DCX mark");
    uint32_t offsets[kMostPages] = {};
    uint32_t pages = 0;
    // A zero entry ends the table and is not counted; the stream ending before one is a failure,
    // not an end.
    for (uint32_t offset = 0; pages < kMostPages; ++pages) {
        if (!stream.ReadUInt32(offset)) return Fail(FILTER_FAILURE_ENDED_EARLY, "the file ends inside the page table");
        if (offset == 0) break;
        offsets[pages] = offset;
    }
    if (pages == 0) return Fail(FILTER_FAILURE_DAMAGED, "the page table lists no page");
    // Pages count from 0: a file of 3 pages refuses onlyPage 3. A negative onlyPage asks for every
    // page.
    if (onlyPage >= long(pages)) {
        char message[120];
        std::snprintf(message, sizeof message, "has %u page%s; --frame counts from 0", unsigned(pages),
                      pages == 1 ? "" : "s");
        return Fail(FILTER_FAILURE_DAMAGED, message);
    }
    Animation animation;
    Size screen, firstPixels, firstPhysical;
    // Where each page read so far lies. Pages do not share bytes: a table
    // naming one page many times would otherwise make a small file claim
    // far more pixels than its bytes can hold, and memory with them.
    uint32_t spanStart[kMostPages] = {};
    // 64-bit because it holds stream.Tell() after a page.
    uint64_t spanEnd[kMostPages] = {};
    uint32_t spans = 0;
    // A failure inside a page keeps the whole pages before it.
    auto failOnPage = [&](uint32_t page, const FilterReason& reason) {
        Assign(graphic, animation, screen, firstPixels, firstPhysical);
        return FailOnPage(page, reason);
    };
    // With onlyPage the loop starts at that page and breaks after its one frame.
    for (uint32_t i = onlyPage >= 0 ? uint32_t(onlyPage) : 0; i < pages; ++i) {
        // A page lies after the magic and at least its own table entry.
        if (offsets[i] < 8) return failOnPage(i, {FILTER_FAILURE_DAMAGED, "its offset points into the page table"});
        // An offset past the end reads as zeros: said as what it is.
        uint8_t first = 0;
        // One byte is read first so that an offset past the end is told apart from a page of
        // zeros; the second Seek puts the stream back at the offset for ImportPcx.
        stream.Seek(offsets[i]);
        if (!stream.ReadByte(first))
            return failOnPage(i, {FILTER_FAILURE_ENDED_EARLY, "it lies beyond the end of the file"});
        // An offset inside the half-open span [start, end) of an earlier page is refused.
        for (uint32_t k = 0; k < spans; ++k)
            if (offsets[i] >= spanStart[k] && offsets[i] < spanEnd[k])
                return failOnPage(i, {FILTER_FAILURE_DAMAGED, "it starts inside an earlier page's data"});
        stream.Seek(offsets[i]);
        Graphic page;
        PageProgress share =
            onlyPage >= 0 ? PageProgress{progress, callerData, 0, 1} : PageProgress{progress, callerData, i, pages};
        // ImportPcx has set its own reason; it is passed on with the page number.
        if (!ImportPcx(stream, page, OnPageProgress, &share)) return failOnPage(i, *LastPcxFailure());
        // A page that ends early reads as zeros past the end: damaged.
        if (stream.Error() == ErrorCode::ReadPastEnd)
            return failOnPage(i, {FILTER_FAILURE_ENDED_EARLY, "the file ends inside it"});
        // This page's span ends where the PCX reader left the stream.
        const uint64_t end = stream.Tell();
        // Catches a page that starts before an earlier one and runs into it; with the check above,
        // no two recorded spans overlap.
        for (uint32_t k = 0; k < spans; ++k)
            if (spanStart[k] > offsets[i] && spanStart[k] < end)
                return failOnPage(i, {FILTER_FAILURE_DAMAGED, "its data runs into an earlier page"});
        spanStart[spans] = offsets[i];
        spanEnd[spans++] = end;
        AnimationFrame frame;
        frame.bitmap = page.MaskedBitmap();
        // Each page replaces the one before: cleared, never drawn over.
        frame.disposal = 1;
        const Size size = frame.bitmap.PixelSize();
        // Width and height grow separately: pages of 100 x 50 and 80 x 60 give a screen of 100 x
        // 60.
        if (size.width > screen.width) screen.width = size.width;
        if (size.height > screen.height) screen.height = size.height;
        // Only the first page sets the size that physical sizes are scaled from.
        if (animation.FrameCount() == 0) {
            firstPixels = size;
            if (page.PreferredUnit().unit == MapMode::HundredthMm) firstPhysical = page.PreferredSize();
        }
        animation.AddFrame(frame);
        if (onlyPage >= 0) break;
    }
    // Reached only when every page asked for was read.
    Assign(graphic, animation, screen, firstPixels, firstPhysical);
    // One page of several: said, as a still of an animation is.
    if (onlyPage >= 0 && pages > 1) {
        char note[120];
        std::snprintf(note, sizeof note, "only page %ld of the file's %u is read (pages count from 0)", onlyPage,
                      unsigned(pages));
        // A FILTER_OK reason: the import succeeded, and LastDcxFailure still says what was left
        // out.
        g_reasons.Set(FILTER_OK, note);
    }
    return true;
}

uint32_t DcxInfo(const FilterHeaderFile* file, FilterInfoLineFn line, void* sink, const char** why) {
    uint8_t word[4];
    uint32_t pages = 0, widest = 0, tallest = 0;
    char text[160];
    // The size of the largest page and the count, as far as the table goes.
    auto finish = [&](uint32_t code, const char* reason) {
        // Width and height only once a page header has passed; the frame count is always given,
        // counting the pages that passed.
        if (pages > 0) {
            std::snprintf(text, sizeof text, "%u", unsigned(widest));
            line(sink, "width", text);
            std::snprintf(text, sizeof text, "%u", unsigned(tallest));
            line(sink, "height", text);
        }
        std::snprintf(text, sizeof text, "%u", unsigned(pages));
        line(sink, "frames", text);
        if (code != FILTER_OK) {
            g_reasons.Set(code, reason);
            *why = g_reasons.Get()->message;
        }
        return code;
    };
    // Unlike ImportDcx, the table is read entry by entry straight from the file, and each page's
    // header is checked before the next entry.
    for (; pages < kMostPages; ++pages) {
        // Entry n lies at byte 4 + 4n: page 0's at 4, just after the magic.
        if (!file->read(file->handle, 4 + 4 * uint64_t(pages), word, 4))
            return finish(FILTER_FAILURE_ENDED_EARLY, "the file ends inside the page table");
        const uint32_t offset = Le32(word);
        if (offset == 0) break;
        uint8_t bytes[kPcxHeaderBytes];
        PcxFileHeader h;
        char problem[kPcxMessageBytes] = {};
        uint32_t code = FILTER_OK;
        // The same offset checks as ImportDcx, without the span checks, and a header check that
        // also refuses layouts the reader cannot decode.
        if (offset < 8) {
            std::snprintf(problem, sizeof problem, "its offset points into the page table");
            code = FILTER_FAILURE_DAMAGED;
        } else if (!file->read(file->handle, offset, bytes, sizeof bytes)) {
            std::snprintf(problem, sizeof problem, "it lies beyond the end of the file");
            code = FILTER_FAILURE_ENDED_EARLY;
        } else {
            ParsePcxHeader(bytes, h);
            code = CheckPcxHeader(h, true, problem);
        }
        if (code != FILTER_OK) {
            char message[240];
            std::snprintf(message, sizeof message, "page %u: %s", unsigned(pages), problem);
            return finish(code, message);
        }
        // Every page is listed at 0,0.
        std::snprintf(text, sizeof text, "left=0 top=0 width=%d height=%d", int(h.width), int(h.height));
        line(sink, "frame", text);
        if (uint32_t(h.width) > widest) widest = uint32_t(h.width);
        if (uint32_t(h.height) > tallest) tallest = uint32_t(h.height);
    }
    if (pages == 0) return finish(FILTER_FAILURE_DAMAGED, "the page table lists no page");
    return finish(FILTER_OK, nullptr);
}
