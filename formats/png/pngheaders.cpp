// What `info` says of a PNG: IHDR and the chunks before the image data.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "filterhost/headers.h"

namespace fh {

// Reports a PNG's header fields, then walks every chunk from the end of the signature, each step
// 12 bytes plus the chunk's stated length, until IEND. IHDR must sit at offset 12 of the first 33
// bytes. Colour types above 6 are named "?", and types from 4 up report alpha. A pHYs chunk in
// metres is passed to Dpi as pixels per metre times 0.0254, so 2835 gives about 72. The frame
// count is 1 unless acTL gives one, and it is put before returning at IEND or before throwing Stop
// when the file ends first.
void PngHeaders(const File& f, InfoOut& out) {
    uint8_t h[33];
    if (!f.Read(0, h, 33) || std::memcmp(h + 12, "IHDR", 4) != 0) throw Stop("the header (IHDR) is missing");
    static const char* const kTypes[] = {"grey", "?", "RGB", "palette", "grey and alpha", "?", "RGBA"};
    const int type = h[25] <= 6 ? h[25] : 1;
    out.Put("width", int64_t(Be32(h + 16)));
    out.Put("height", int64_t(Be32(h + 20)));
    out.Put("depth", std::to_string(h[24]) + "-bit " + kTypes[type]);
    out.Put("interlaced", h[28] == 1);
    if (type >= 4) out.Put("transparency", "alpha");
    uint64_t at = 8;
    uint32_t frames = 1;
    while (at + 8 <= f.Size()) {
        uint8_t c[8];
        f.Read(at, c, 8);
        const uint32_t length = Be32(c);
        const std::string name(reinterpret_cast<char*>(c + 4), 4);
        if (name == "PLTE") out.Put("palette", int64_t(length / 3));
        if (name == "tRNS" && type < 4) out.Put("transparency", "tRNS");
        uint8_t d[9];
        if (name == "pHYs" && f.Read(at + 8, d, 9) && d[8] == 1) {
            out.Put("x_dpi", Dpi(Be32(d) * 0.0254));
            out.Put("y_dpi", Dpi(Be32(d + 4) * 0.0254));
        }
        if (name == "acTL" && f.Read(at + 8, d, 8)) frames = Be32(d);
        if (name == "IEND") {
            out.Put("frames", int64_t(frames));
            return;
        }
        at += 12 + uint64_t(length);
    }
    out.Put("frames", int64_t(frames));
    throw Stop("the file ends before IEND");
}

}  // namespace fh
