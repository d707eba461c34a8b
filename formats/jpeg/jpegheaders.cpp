// What `info` says of a JPEG: its markers, up to the first scan.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "filterhost/headers.h"

namespace fh {

// Walks the segments from just past the two-byte start marker. A start of scan seen first, or data
// that runs out, stops with a message.
void JpegHeaders(const File& f, InfoOut& out) {
    uint64_t at = 2;
    while (true) {
        uint8_t m[4];
        if (!f.Read(at, m, 4) || m[0] != 0xFF) throw Stop("no frame header (SOF) before the data ends");
        const int marker = m[1];
        const uint32_t length = Be16(m + 2);
        uint8_t d[16] = {};
        // d[7] is the density unit: 1 means per inch, and anything else is per centimetre, scaled
        // by 2.54, so 118 per cm gives about 300 dpi. Unit 0 is skipped.
        if (marker == 0xE0 && f.Read(at + 4, d, 12) && std::memcmp(d, "JFIF", 5) == 0 && d[7] != 0) {
            const double perInch = d[7] == 1 ? 1.0 : 2.54;
            out.Put("x_dpi", Dpi(Be16(d + 8) * perInch));
            out.Put("y_dpi", Dpi(Be16(d + 10) * perInch));
        }
        // C4, C8 and CC are not frame headers. In the frame header, d[0] is the sample precision,
        // d[1..2] the height, d[3..4] the width and d[5] the channel count.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (!f.Read(at + 4, d, 6)) throw Stop("the frame header is cut short");
            out.Put("width", int64_t(Be16(d + 3)));
            out.Put("height", int64_t(Be16(d + 1)));
            out.Put("depth",
                    std::to_string(d[0]) + "-bit, " + std::to_string(d[5]) + (d[5] == 1 ? " channel" : " channels"));
            out.Put("frames", int64_t(1));
            const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            out.Put("coding",
                    std::string(marker >= 0xC9 ? "arithmetic" : "Huffman") + (progressive      ? ", progressive"
                                                                              : marker == 0xC3 ? ", lossless"
                                                                                               : ", sequential"));
            return;
        }
        if (marker == 0xDA) throw Stop("the data starts before a frame header");
        // The length counts its own two bytes but not the marker's.
        at += 2 + length;
    }
}

}  // namespace fh
