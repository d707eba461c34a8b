// What `info` says of a GIF: the screen, the tables, each frame's
// descriptor and the extensions, walked block by block without decoding.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "filterhost/headers.h"

namespace fh {

void GifHeaders(const File& f, InfoOut& out) {
    uint8_t h[13];
    if (!f.Read(0, h, 13)) throw Stop("the header is cut short");
    out.Put("version", std::string(reinterpret_cast<char*>(h), 6));
    out.Put("width", int64_t(Le16(h + 6)));
    out.Put("height", int64_t(Le16(h + 8)));
    out.Put("depth", "8-bit palette");
    if (h[10] & 0x80) out.Put("palette", int64_t(2u << (h[10] & 7)));
    uint64_t at = 13 + ((h[10] & 0x80) ? 3u * (2u << (h[10] & 7)) : 0);
    uint32_t frames = 0;
    std::string control;
    // Skips a run of sub-blocks from `at`; false when the file ends first.
    auto skipBlocks = [&](uint64_t& pos) {
        for (int n; (n = f.Byte(pos)) > 0;) pos += 1 + uint64_t(n);
        if (f.Byte(pos) != 0) return false;
        ++pos;
        return true;
    };
    auto finish = [&](const std::string& why) {
        out.Put("frames", int64_t(frames));
        if (!why.empty()) throw Stop(why);
    };
    while (true) {
        const int kind = f.Byte(at);
        if (kind == 0x3B) return finish("");
        if (kind == 0x21) {
            const int label = f.Byte(at + 1);
            uint8_t d[16] = {};
            if (label == 0xF9 && f.Read(at + 2, d, 6)) {
                static const char* const kDisposal[] = {"none", "none", "background", "previous"};
                control = " delay_cs=" + std::to_string(Le16(d + 2)) + " disposal=" + kDisposal[(d[1] >> 2) & 3];
                if (d[1] & 1) out.Put("transparency", "index");
            }
            if (label == 0xFF && f.Read(at + 2, d, 16) && d[0] == 11) {
                if (std::memcmp(d + 1, "NETSCAPE2.0", 11) == 0 && d[12] >= 3 && d[13] == 1) {
                    const uint32_t n = Le16(d + 14);
                    // Said as --loop, ImageMagick's -loop and gifsicle count: the
                    // repetitions stored, with the plays they make.
                    out.Put("loop", n == 0 ? std::string("endless")
                                           : std::to_string(n) + " (" + std::to_string(n + 1) + " plays)");
                }
                // The logical-size extension: the physical size in
                // hundredths of a millimetre, 32-bit little-endian.
                uint8_t size[9] = {};
                if (std::memcmp(d + 1, "VELDRIX 5.0", 11) == 0 && d[12] >= 9 && f.Read(at + 15, size, 9) &&
                    size[0] == 1) {
                    const uint32_t mmW = Le16(size + 1) | Le16(size + 3) << 16;
                    const uint32_t mmH = Le16(size + 5) | Le16(size + 7) << 16;
                    if (mmW && mmH) {
                        out.Put("x_dpi", Dpi(Le16(h + 6) * 2540.0 / mmW));
                        out.Put("y_dpi", Dpi(Le16(h + 8) * 2540.0 / mmH));
                    }
                }
            }
            uint64_t pos = at + 2;
            if (!skipBlocks(pos)) return finish("the data ends inside an extension");
            at = pos;
        } else if (kind == 0x2C) {
            uint8_t d[9];
            if (!f.Read(at + 1, d, 9)) return finish("the data ends inside an image descriptor");
            std::string frame = "left=" + std::to_string(Le16(d)) + " top=" + std::to_string(Le16(d + 2)) +
                                " width=" + std::to_string(Le16(d + 4)) + " height=" + std::to_string(Le16(d + 6));
            if (d[8] & 0x40) frame += " interlaced=yes";
            if (d[8] & 0x80) frame += " palette=" + std::to_string(2u << (d[8] & 7));
            // The colours a viewer uses are the first frame's own table
            // when it has one; the global table may be a placeholder.
            if (frames == 0 && (d[8] & 0x80)) out.Put("palette", int64_t(2u << (d[8] & 7)));
            out.Put("frame", frame + control);
            control.clear();
            ++frames;
            uint64_t pos = at + 10 + ((d[8] & 0x80) ? 3u * (2u << (d[8] & 7)) : 0) + 1;  // + LZW code size
            if (!skipBlocks(pos)) return finish("the data ends inside frame " + std::to_string(frames - 1));
            at = pos;
        } else if (kind < 0) {
            return finish(frames == 0 ? "the data ends before the first frame" : "");
        } else {
            return finish("an unknown block (" + std::to_string(kind) + ") at byte " + std::to_string(at));
        }
    }
}

}  // namespace fh
