/*
 * Turns the 128-byte PCX header into a PcxFileHeader and judges it, writing any refusal as one
 * sentence into the caller's buffer of kPcxMessageBytes. CheckPcxMark judges the first three
 * bytes; CheckPcxHeader runs it and then checks the window, depth, layout and line length. Both
 * the reader and PcxInfo call these, so that `info` and import refuse the same files in the same
 * words. PcxInfo reads the header through the host's file reader, reports its fields as key and
 * value lines, and keeps a refusal in g_infoReasons so that the pointer handed back outlives the
 * call.
 */
#include "pcxheader.h"

#include <cstdio>
#include <cstring>

#include "host/failurereasons.h"

namespace {

constexpr uint8_t kManufacturer = 10;

// Little-endian: low byte first.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Every format is given four unsigned values; those it does not name are ignored. The sentence is
// cut at kPcxMessageBytes.
uint32_t Refuse(uint32_t code, char* message, const char* format, unsigned a, unsigned b = 0, unsigned c = 0,
                unsigned d = 0) {
    std::snprintf(message, kPcxMessageBytes, format, a, b, c, d);
    return code;
}

// What `info` answers; the reason outlives the call, until this thread's
// next one.
FailureReasons g_infoReasons;

// The layouts the reader decodes, as planes x bits.
bool Decodable(unsigned planes, unsigned bits) {
    // Exactly the layouts the reader's row writer has a case for: 1 plane of 1, 2 or 8 bits, 3 of
    // 1 or 8, 4 of 1.
    return (planes == 1 && (bits == 1 || bits == 2 || bits == 8)) || (planes == 3 && (bits == 1 || bits == 8)) ||
           (planes == 4 && bits == 1);
}

void Put(FilterInfoLineFn line, void* sink, const char* key, const char* format, unsigned a = 0, unsigned b = 0,
         unsigned c = 0, unsigned d = 0) {
    char value[64];
    std::snprintf(value, sizeof value, format, a, b, c, d);
    line(sink, key, value);
}

}  // namespace

void ParsePcxHeader(const uint8_t* b, PcxFileHeader& h) {
    h.manufacturer = b[0];
    h.version = b[1];
    h.encoding = b[2];
    h.bitsPerPlanePixel = b[3];
    h.xmin = Le16(b + 4);
    h.ymin = Le16(b + 6);
    h.xmax = Le16(b + 8);
    h.ymax = Le16(b + 10);
    h.hres = Le16(b + 12);
    h.vres = Le16(b + 14);
    std::memcpy(h.palette, b + 16, sizeof h.palette);
    h.planes = b[65];
    h.bytesPerPlaneLine = Le16(b + 66);
    // Worked out in int32_t so that a window with xmax below xmin gives 0 or less instead of
    // wrapping: xmin 10, xmax 9 gives 0.
    h.width = int32_t(h.xmax) - int32_t(h.xmin) + 1;
    h.height = int32_t(h.ymax) - int32_t(h.ymin) + 1;
    h.depth = uint16_t(h.planes * h.bitsPerPlanePixel);
    // Raised to 4 so the bitmap depth is one of 1, 4, 8 or 24: 1 plane of 2 bits and 3 planes of 1
    // bit both become 4.
    if (h.depth == 2 || h.depth == 3) h.depth = 4;
}

uint32_t CheckPcxMark(const PcxFileHeader& h, char* why) {
    if (h.manufacturer != kManufacturer)
        return Refuse(FILTER_FAILURE_DAMAGED, why, "the first byte is %u, not the PCX mark 10", h.manufacturer);
    if (!(h.version == 0 || h.version == 2 || h.version == 3 || h.version == 5))
        return Refuse(FILTER_FAILURE_UNSUPPORTED, why, "version %u is not one the reader takes (0, 2, 3 or 5)",
                      h.version);
    if (h.encoding > 1)
        return Refuse(FILTER_FAILURE_DAMAGED, why, "encoding %u is neither raw (0) nor run-length (1)", h.encoding);
    return FILTER_OK;
}

uint32_t RefuseLayout(const PcxFileHeader& h, char* why) {
    return Refuse(FILTER_FAILURE_UNSUPPORTED, why,
                  "%u planes of %u bits, a layout the reader does not take (1 plane of 1, 2 or 8 bits, 3 of 1 or 8, 4 "
                  "of 1)",
                  h.planes, h.bitsPerPlanePixel);
}

uint32_t CheckPcxHeader(const PcxFileHeader& h, bool decodableOnly, char* why) {
    // The mark first, so a file that is not PCX is refused by its first bytes alone.
    if (uint32_t code = CheckPcxMark(h, why); code != FILTER_OK) return code;
    // An inverted window has no pixels; no negative size goes further.
    if (h.width <= 0 || h.height <= 0)
        return Refuse(FILTER_FAILURE_DAMAGED, why, "the window is inverted (x %u to %u, y %u to %u)", h.xmin, h.xmax,
                      h.ymin, h.ymax);
    const bool depthOk = h.depth == 1 || h.depth == 4 || h.depth == 8 || h.depth == 24;
    // With decodableOnly false, 2 planes of 2 bits (depth 4) passes here and is refused only when
    // the reader reaches its first row.
    if (!depthOk || h.planes > 4 || (decodableOnly && !Decodable(h.planes, h.bitsPerPlanePixel)))
        return RefuseLayout(h, why);
    // The bytes one plane line of this width needs: 10 pixels at 1 bit need (10 + 7) / 8 = 2.
    const uint32_t needed = (uint32_t(h.width) * h.bitsPerPlanePixel + 7) / 8;
    if (h.bytesPerPlaneLine < needed)
        return Refuse(FILTER_FAILURE_DAMAGED, why,
                      "bytes per line (%u) are fewer than the width of %u pixels needs (%u)", h.bytesPerPlaneLine,
                      unsigned(h.width), needed);
    return FILTER_OK;
}

// Admits versions 1 and 4, which CheckPcxMark refuses, so such a file reaches the reader and gets
// a reason.
bool ProbePcx(const uint8_t* head, size_t size) { return size >= 2 && head[0] == kManufacturer && head[1] <= 5; }

uint32_t PcxInfo(const FilterHeaderFile* file, FilterInfoLineFn line, void* sink, const char** why) {
    char message[kPcxMessageBytes];
    auto refused = [&](uint32_t code) {
        g_infoReasons.Set(code, message);
        *why = g_infoReasons.Get()->message;
        return code;
    };
    uint8_t bytes[kPcxHeaderBytes];
    // A header cut short is refused with the file's size in the sentence.
    if (!file->read(file->handle, 0, bytes, sizeof bytes))
        return refused(Refuse(FILTER_FAILURE_ENDED_EARLY, message, "the 128-byte header is cut short (%u bytes)",
                              unsigned(file->size)));
    PcxFileHeader h;
    ParsePcxHeader(bytes, h);
    // What the reader refuses is said before anything is made of it.
    if (uint32_t code = CheckPcxHeader(h, true, message); code != FILTER_OK) return refused(code);
    Put(line, sink, "width", "%u", unsigned(h.width));
    Put(line, sink, "height", "%u", unsigned(h.height));
    Put(line, sink, "depth", h.depth == 24 ? "%u-bit RGB" : "%u-bit palette", h.depth);
    // Only for palette depths: depth 4 reports 16 entries.
    if (h.depth <= 8) Put(line, sink, "palette", "%u", 1u << h.depth);
    Put(line, sink, "frames", "1");
    // Same rule as the reader: a resolution is reported only when both fields are nonzero.
    if (h.hres && h.vres) {
        Put(line, sink, "x_dpi", "%u", h.hres);
        Put(line, sink, "y_dpi", "%u", h.vres);
    }
    Put(line, sink, "version", "%u", h.version);
    Put(line, sink, "planes_x_bits", "%u x %u", h.planes, h.bitsPerPlanePixel);
    line(sink, "encoding", h.encoding == 1 ? "run-length" : "raw");
    Put(line, sink, "window", "%u,%u-%u,%u", h.xmin, h.ymin, h.xmax, h.ymax);
    Put(line, sink, "bytes_per_line", "%u", h.bytesPerPlaneLine);
    if (h.depth == 8) {
        uint8_t mark = 0;
        // The byte 769 from the end is compared with 12; the reader itself skips that byte without
        // looking at it.
        const bool trailing = file->size >= 769 && file->read(file->handle, file->size - 769, &mark, 1) && mark == 12;
        line(sink, "trailing_palette", trailing ? "yes" : "no");
    }
    // A file that is nothing but a header still passes the header checks, so it is refused here.
    if (file->size <= kPcxHeaderBytes)
        return refused(
            Refuse(FILTER_FAILURE_ENDED_EARLY, message, "no picture data follows the %u-byte header", kPcxHeaderBytes));
    return FILTER_OK;
}
