#include "headers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

namespace fh {

bool File::Read(uint64_t at, void* out, std::size_t n) const {
    return at <= file_.size && n <= file_.size - at && file_.read(file_.handle, at, out, n);
}

int File::Byte(uint64_t at) const {
    uint8_t b = 0;
    return Read(at, &b, 1) ? b : -1;
}

void InfoOut::Put(std::string_view key, std::string_view value) {
    line_(sink_, std::string(key).c_str(), std::string(value).c_str());
}
void InfoOut::Put(std::string_view key, int64_t value) { Put(key, std::to_string(value)); }
void InfoOut::Put(std::string_view key, const char* value) { Put(key, std::string_view(value)); }
void InfoOut::Put(std::string_view key, bool value) { Put(key, std::string_view(value ? "yes" : "no")); }

namespace {

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }
uint32_t Le16(const uint8_t* p) { return uint32_t(p[1]) << 8 | p[0]; }

using Stop = HeaderStop;

std::string Dpi(double v) { return std::to_string(std::lround(v)); }

}  // namespace

void PngHeaders(const File& f, InfoOut& out) {
    uint8_t h[33];
    if (!f.Read(0, h, 33) || std::memcmp(h + 12, "IHDR", 4) != 0) throw Stop{"the header (IHDR) is missing"};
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
    throw Stop{"the file ends before IEND"};
}

void JpegHeaders(const File& f, InfoOut& out) {
    uint64_t at = 2;
    while (true) {
        uint8_t m[4];
        if (!f.Read(at, m, 4) || m[0] != 0xFF) throw Stop{"no frame header (SOF) before the data ends"};
        const int marker = m[1];
        const uint32_t length = Be16(m + 2);
        uint8_t d[16] = {};
        if (marker == 0xE0 && f.Read(at + 4, d, 12) && std::memcmp(d, "JFIF", 5) == 0 && d[7] != 0) {
            const double perInch = d[7] == 1 ? 1.0 : 2.54;
            out.Put("x_dpi", Dpi(Be16(d + 8) * perInch));
            out.Put("y_dpi", Dpi(Be16(d + 10) * perInch));
        }
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (!f.Read(at + 4, d, 6)) throw Stop{"the frame header is cut short"};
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
        if (marker == 0xDA) throw Stop{"the data starts before a frame header"};
        at += 2 + length;
    }
}

void PnmHeaders(const File& f, InfoOut& out) {
    std::string head(std::size_t(std::min<uint64_t>(f.Size(), 4096)), '\0');
    f.Read(0, head.data(), head.size());
    const int kind = head[1] - '0';
    std::size_t p = 2;
    auto number = [&]() -> long {
        while (p < head.size() && (std::isspace(static_cast<unsigned char>(head[p])) || head[p] == '#')) {
            if (head[p] == '#')
                while (p < head.size() && head[p] != '\n') ++p;
            else ++p;
        }
        long v = 0;
        bool any = false;
        while (p < head.size() && std::isdigit(static_cast<unsigned char>(head[p]))) {
            v = v * 10 + (head[p++] - '0');
            any = true;
            if (v > 0xFFFFFFF) break;
        }
        if (!any) throw Stop{"the header is cut short"};
        return v;
    };
    static const char* const kNames[] = {"", "PBM plain", "PGM plain", "PPM plain", "PBM", "PGM", "PPM", "PAM"};
    out.Put("kind", kNames[kind]);
    if (kind == 7) {
        long values[4];
        const char* const keys[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
        for (int i = 0; i < 4; ++i) {
            std::size_t at = head.find(std::string("\n") + keys[i]);
            if (at == std::string::npos) throw Stop{std::string("the PAM header has no ") + keys[i]};
            p = at + 1 + std::strlen(keys[i]);
            values[i] = number();
        }
        out.Put("width", int64_t(values[0]));
        out.Put("height", int64_t(values[1]));
        out.Put("depth", std::to_string(values[2]) + " channels up to " + std::to_string(values[3]));
        if (values[2] == 2 || values[2] == 4) out.Put("transparency", "alpha");
    } else {
        const long width = number(), height = number();
        out.Put("width", int64_t(width));
        out.Put("height", int64_t(height));
        const long maxval = kind == 1 || kind == 4 ? 1 : number();
        out.Put("depth", kind == 1 || kind == 4
                             ? std::string("1-bit")
                             : (kind % 3 == 0 ? "RGB" : "grey") + std::string(" up to ") + std::to_string(maxval));
    }
    out.Put("frames", int64_t(1));
}

void GifHeaders(const File& f, InfoOut& out) {
    uint8_t h[13];
    if (!f.Read(0, h, 13)) throw Stop{"the header is cut short"};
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
        if (!why.empty()) throw Stop{why};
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
