/*
 * Reads just enough of an image file to describe it, filling a Json object with width, height,
 * depth and frame count. Where the format has them, it also adds palette size, transparency,
 * physical resolution in dpi and format details. File wraps a read-only descriptor and answers
 * bounded positional reads, so each format function seeks by offset instead of streaming. Each
 * per-format function fills what it can for PNG, JPEG, PNM, GIF, PCX and a fixed-layout format.
 * When the data ends early or cannot be used, it throws HeaderStop with a reason, and fields
 * already written stay in the Json.
 */
#include "headers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

namespace fh {

// Size and the regular-file flag are set only when open and fstat both succeed.
File::File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
        size_ = uint64_t(st.st_size);
        regular_ = S_ISREG(st.st_mode);
    }
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

// Refuses any range that ends past the size seen at open, then requires pread to deliver all n
// bytes; a short read counts as failure.
bool File::Read(uint64_t at, void* out, std::size_t n) const {
    if (at + n > size_) return false;
    return ::pread(fd_, out, n, off_t(at)) == ssize_t(n);
}

// Returns the byte as 0–255, or -1 when it lies beyond the end or cannot be read, so callers test
// below zero for end of data.
int File::Byte(uint64_t at) const {
    uint8_t b = 0;
    return Read(at, &b, 1) ? b : -1;
}

namespace {

// Big-endian helpers read the most significant byte first: 00 00 02 80 gives 640 from Be32, while
// Le16 reads 80 02 as 640.
uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }
uint32_t Le16(const uint8_t* p) { return uint32_t(p[1]) << 8 | p[0]; }

using Stop = HeaderStop;

}  // namespace

// Reads the 33 bytes covering the signature, the first chunk header and the IHDR data. It then
// walks chunks from offset 8, each taking 12 bytes of length, name and checksum plus its data.
void PngHeaders(const File& f, Json& j) {
    uint8_t h[33];
    if (!f.Read(0, h, 33) || std::memcmp(h + 12, "IHDR", 4) != 0) throw Stop{"the header (IHDR) is missing"};
    static const char* const kTypes[] = {"grey", "?", "RGB", "palette", "grey and alpha", "?", "RGBA"};
    // Colour types above 6 fall back to index 1, the '?' entry.
    const int type = h[25] <= 6 ? h[25] : 1;
    j["width"] = Be32(h + 16);
    j["height"] = Be32(h + 20);
    // E.g. depth byte 8 with type 6 gives '8-bit RGBA'.
    j["depth"] = std::to_string(h[24]) + "-bit " + kTypes[type];
    j["details"]["interlaced"] = h[28] == 1;
    uint64_t at = 8;
    uint32_t frames = 1;
    while (at + 8 <= f.Size()) {
        uint8_t c[8];
        f.Read(at, c, 8);
        const uint32_t length = Be32(c);
        const std::string name(reinterpret_cast<char*>(c + 4), 4);
        // PLTE holds 3 bytes per entry, so a 768-byte chunk reports 256 colours.
        if (name == "PLTE") j["palette"] = length / 3;
        // For alpha colour types 4 and 6 this fires on every chunk; otherwise only a tRNS chunk
        // sets 'tRNS'.
        if (name == "tRNS" || type == 4 || type == 6) j["transparency"] = type >= 4 ? "alpha" : "tRNS";
        uint8_t d[9];
        // pHYs holds pixels per metre when its unit byte is 1; 2835 per metre times 0.0254 rounds
        // to 72 dpi.
        if (name == "pHYs" && f.Read(at + 8, d, 9) && d[8] == 1)
            j["physical"] = {{"x_dpi", std::lround(Be32(d) * 0.0254)}, {"y_dpi", std::lround(Be32(d + 4) * 0.0254)}};
        // acTL's first field is the frame count, replacing the default of 1.
        if (name == "acTL" && f.Read(at + 8, d, 8)) frames = Be32(d);
        if (name == "IEND") {
            j["frames"] = frames;
            return;
        }
        at += 12 + uint64_t(length);
    }
    // Frames are still reported before the stop for a missing IEND.
    j["frames"] = frames;
    throw Stop{"the file ends before IEND"};
}

// Walks marker segments from offset 2, after the start-of-image marker. Each 16-bit length counts
// its own two bytes but not the marker, so the next marker is at at + 2 + length.
void JpegHeaders(const File& f, Json& j) {
    uint64_t at = 2;
    while (true) {
        uint8_t m[4];
        if (!f.Read(at, m, 4) || m[0] != 0xFF) throw Stop{"no frame header (SOF) before the data ends"};
        const int marker = m[1];
        const uint32_t length = Be16(m + 2);
        uint8_t d[16] = {};
        // In a JFIF APP0, byte 7 is the density unit (0 none, 1 per inch, any other per
        // centimetre), followed by 16-bit X and Y densities; 28 per centimetre gives 71 dpi.
        if (marker == 0xE0 && f.Read(at + 4, d, 12) && std::memcmp(d, "JFIF", 5) == 0 && d[7] != 0) {
            const double perInch = d[7] == 1 ? 1.0 : 2.54;
            j["physical"] = {{"x_dpi", std::lround(Be16(d + 8) * perInch)},
                             {"y_dpi", std::lround(Be16(d + 10) * perInch)}};
        }
        // Start-of-frame markers are C0 to CF, leaving out C4, C8 and CC, which share that range.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (!f.Read(at + 4, d, 6)) throw Stop{"the frame header is cut short"};
            // The frame header holds precision, then height before width, then the component
            // count.
            j["width"] = Be16(d + 3);
            j["height"] = Be16(d + 1);
            j["depth"] =
                std::to_string(d[0]) + "-bit, " + std::to_string(d[5]) + (d[5] == 1 ? " channel" : " channels");
            j["frames"] = 1;
            const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            // Markers from C9 up are labelled arithmetic; C2, C6, CA and CE are labelled
            // progressive, C3 lossless, and the rest sequential.
            j["details"]["coding"] =
                std::string(marker >= 0xC9 ? "arithmetic" : "Huffman") + (progressive      ? ", progressive"
                                                                          : marker == 0xC3 ? ", lossless"
                                                                                           : ", sequential");
            return;
        }
        // Reaching start-of-scan with no frame header means the size cannot be known.
        if (marker == 0xDA) throw Stop{"the data starts before a frame header"};
        at += 2 + length;
    }
}

// Reads at most the first 4096 bytes and takes the kind from the digit after 'P'.
void PnmHeaders(const File& f, Json& j) {
    std::string head(std::size_t(std::min<uint64_t>(f.Size(), 4096)), '\0');
    f.Read(0, head.data(), head.size());
    const int kind = head[1] - '0';
    std::size_t p = 2;
    // Skips whitespace and comments that run from '#' to the end of the line, then reads a decimal
    // number; a missing number stops the whole read.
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
            // Stops taking digits once the value passes 268435455, leaving any further digits
            // unread.
            if (v > 0xFFFFFFF) break;
        }
        if (!any) throw Stop{"the header is cut short"};
        return v;
    };
    static const char* const kNames[] = {"", "PBM plain", "PGM plain", "PPM plain", "PBM", "PGM", "PPM", "PAM"};
    j["details"]["kind"] = kNames[kind];
    // For PAM, each key is found at a line start and its number is parsed after it. DEPTH and
    // MAXVAL are parked in the Json under their own names, used for the depth text, then erased.
    if (kind == 7) {
        for (const char* key : {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"}) {
            std::size_t at = head.find(std::string("\n") + key);
            if (at == std::string::npos) throw Stop{std::string("the PAM header has no ") + key};
            p = at + 1 + std::strlen(key);
            j[key == std::string("WIDTH") ? "width" : key == std::string("HEIGHT") ? "height" : key] = number();
        }
        j["depth"] = std::to_string(long(j["DEPTH"])) + " channels up to " + std::to_string(long(j["MAXVAL"]));
        // Two or four channels mean grey or colour with an alpha channel.
        if (long(j["DEPTH"]) == 2 || long(j["DEPTH"]) == 4) j["transparency"] = "alpha";
        j.erase("DEPTH");
        j.erase("MAXVAL");
    } else {
        j["width"] = number();
        j["height"] = number();
        // Kinds 1 and 4 carry no maxval, so none is parsed; e.g. P6 with maxval 255 is described
        // as 'RGB up to 255'.
        const long maxval = kind == 1 || kind == 4 ? 1 : number();
        j["depth"] = kind == 1 || kind == 4
                         ? "1-bit"
                         : (kind % 3 == 0 ? "RGB" : "grey") + std::string(" up to ") + std::to_string(maxval);
    }
    j["frames"] = 1;
}

// Reads the 13-byte header, then walks blocks from just past the global colour table. The packed
// byte's low three bits n give 2 << n entries of 3 bytes each, so n = 7 means 256 colours and the
// first block at offset 781.
void GifHeaders(const File& f, Json& j) {
    uint8_t h[13];
    if (!f.Read(0, h, 13)) throw Stop{"the header is cut short"};
    j["details"]["version"] = std::string(reinterpret_cast<char*>(h), 6);
    j["width"] = Le16(h + 6);
    j["height"] = Le16(h + 8);
    j["depth"] = "8-bit palette";
    if (h[10] & 0x80) j["palette"] = 2u << (h[10] & 7);
    uint64_t at = 13 + ((h[10] & 0x80) ? 3u * (2u << (h[10] & 7)) : 0);
    Json frames = Json::array();
    Json control;
    // Skips a run of sub-blocks from `at`; false when the file ends first.
    auto skipBlocks = [&](uint64_t& pos) {
        // Each sub-block starts with its length byte; a zero length ends the run, while -1 from
        // Byte means the file ended.
        for (int n; (n = f.Byte(pos)) > 0;) pos += 1 + uint64_t(n);
        if (f.Byte(pos) != 0) return false;
        ++pos;
        return true;
    };
    // Records the frames gathered so far and throws only when given a reason, so a cut file still
    // reports its frames.
    auto finish = [&](const std::string& why) {
        j["frames"] = frames.size();
        if (!frames.empty()) j["frame_list"] = frames;
        // The colours a viewer uses are the first frame's own table when it
        // has one; the global table may be a placeholder.
        if (!frames.empty() && frames[0].contains("palette")) j["palette"] = frames[0]["palette"];
        if (!why.empty()) throw Stop{why};
    };
    while (true) {
        const int kind = f.Byte(at);
        // 0x3B is the trailer, 0x21 an extension and 0x2C an image descriptor.
        if (kind == 0x3B) return finish("");
        if (kind == 0x21) {
            const int label = f.Byte(at + 1);
            uint8_t d[16] = {};
            // In a graphic control extension, the packed byte's bit 0 flags a transparent index
            // and its bits 2–3 select disposal, followed by a little-endian delay in hundredths of
            // a second. This is held until the next image descriptor.
            if (label == 0xF9 && f.Read(at + 2, d, 6)) {
                static const char* const kDisposal[] = {"none", "none", "background", "previous"};
                control = {{"delay_cs", Le16(d + 2)}, {"disposal", kDisposal[(d[1] >> 2) & 3]}};
                if (d[1] & 1) j["transparency"] = "index";
            }
            // Here d[0] is the identifier length 11, d[1..11] the identifier, d[12] the first data
            // sub-block's length and d[13] its id, so the loop count sits at d[14].
            if (label == 0xFF && f.Read(at + 2, d, 16) && d[0] == 11) {
                if (std::memcmp(d + 1, "NETSCAPE2.0", 11) == 0 && d[12] >= 3 && d[13] == 1) {
                    const uint32_t n = Le16(d + 14);
                    // A stored 2 repetitions is reported as '3 plays'.
                    j["loop"] = n == 0 ? "endless" : std::to_string(n + 1) + " plays";
                }
                // The logical-size extension: the physical size in
                // hundredths of a millimetre, 32-bit little-endian.
                uint8_t size[9] = {};
                // File offset at + 15 matches d[13], so size[0] is the sub-block id and the two
                // 32-bit sizes follow it.
                if (std::memcmp(d + 1, "VELDRIX 5.0", 11) == 0 && d[12] >= 9 && f.Read(at + 15, size, 9) &&
                    size[0] == 1) {
                    const uint32_t mmW = Le16(size + 1) | Le16(size + 3) << 16, mmH = Le16(size + 5) | Le16(size + 7)
                                                                                                           << 16;
                    // dpi is pixels per 2540 hundredths of a millimetre (one inch): 100 pixels
                    // over 2540 gives 100 dpi.
                    if (mmW && mmH)
                        j["physical"] = {{"x_dpi", std::lround(Le16(h + 6) * 2540.0 / mmW)},
                                         {"y_dpi", std::lround(Le16(h + 8) * 2540.0 / mmH)}};
                }
            }
            // Starts at the first sub-block's length byte, which for application extensions is the
            // identifier block itself.
            uint64_t pos = at + 2;
            if (!skipBlocks(pos)) return finish("the data ends inside an extension");
            at = pos;
        } else if (kind == 0x2C) {
            uint8_t d[9];
            if (!f.Read(at + 1, d, 9)) return finish("the data ends inside an image descriptor");
            Json frame = {{"left", Le16(d)}, {"top", Le16(d + 2)}, {"width", Le16(d + 4)}, {"height", Le16(d + 6)}};
            if (d[8] & 0x40) frame["interlaced"] = true;
            if (d[8] & 0x80) frame["palette"] = 2u << (d[8] & 7);
            // The pending control data joins this frame and is cleared so it does not carry over
            // to the next one.
            for (auto& [k, v] : control.items()) frame[k] = v;
            control = Json();
            // Skips the separator and 9 descriptor bytes, any local table, and the LZW minimum
            // code size byte to reach the data sub-blocks.
            uint64_t pos = at + 10 + ((d[8] & 0x80) ? 3u * (2u << (d[8] & 7)) : 0) + 1;  // + LZW code size
            if (!skipBlocks(pos)) {
                frames.push_back(frame);
                return finish("the data ends inside frame " + std::to_string(frames.size() - 1));
            }
            frames.push_back(frame);
            at = pos;
        } else if (kind < 0) {
            // A missing trailer after at least one frame is accepted without a stop.
            return finish(frames.empty() ? "the data ends before the first frame" : "");
        } else {
            return finish("an unknown block (" + std::to_string(kind) + ") at byte " + std::to_string(at));
        }
    }
}

void PcxHeaders(const File& f, Json& j) {
    uint8_t h[128];
    if (!f.Read(0, h, 128)) throw Stop{"the 128-byte header is cut short"};
    // The window bounds are inclusive, so xmin 0 and xmax 639 give width 640.
    const int w = int(Le16(h + 8)) - int(Le16(h + 4)) + 1, hh = int(Le16(h + 10)) - int(Le16(h + 6)) + 1;
    const int planes = h[65], bits = h[3];
    // What the reader refuses is said here too, before anything is made of it.
    if (w <= 0 || hh <= 0) throw Stop{"the window is empty or inverted"};
    const bool layout = (planes == 1 && (bits == 1 || bits == 2 || bits == 8)) ||
                        (planes == 3 && (bits == 1 || bits == 8)) || (planes == 4 && bits == 1);
    if (!layout)
        throw Stop{std::to_string(planes) + " planes of " + std::to_string(bits) +
                   " bits, a layout the reader does not take (1 plane of 1, 2 or 8 bits, 3 of 1 or 8, 4 of 1)"};
    // Each plane's line must hold width × bits rounded up to whole bytes; 640 pixels at 1 bit need
    // 80.
    const uint32_t bytesPerLine = Le16(h + 66), needed = (uint32_t(w) * uint32_t(bits) + 7) / 8;
    if (bytesPerLine < needed)
        throw Stop{"bytes per line (" + std::to_string(bytesPerLine) + ") are fewer than the width needs (" +
                   std::to_string(needed) + ")"};
    j["width"] = w;
    j["height"] = hh;
    int depth = planes * bits;
    // Two- and three-bit totals are reported as 4-bit, and 24 (3 planes of 8) as RGB; depths up to
    // 8 get a palette of 2^depth entries.
    if (depth == 2 || depth == 3) depth = 4;
    j["depth"] = std::to_string(depth) + "-bit" + (depth == 24 ? " RGB" : " palette");
    if (depth <= 8) j["palette"] = 1 << depth;
    j["frames"] = 1;
    // Header dpi fields are reported only when both are nonzero.
    if (Le16(h + 12) && Le16(h + 14)) j["physical"] = {{"x_dpi", Le16(h + 12)}, {"y_dpi", Le16(h + 14)}};
    j["details"] = {{"version", h[1]},
                    {"planes_x_bits", std::to_string(planes) + " x " + std::to_string(bits)},
                    {"encoding", h[2] == 1 ? "run-length" : "raw"},
                    {"window", std::to_string(Le16(h + 4)) + "," + std::to_string(Le16(h + 6)) + "-" +
                                   std::to_string(Le16(h + 8)) + "," + std::to_string(Le16(h + 10))},
                    {"bytes_per_line", Le16(h + 66)}};
    // An 8-bit trailing table takes the last 768 bytes after a byte of 12, so that byte sits 769
    // bytes from the end.
    if (depth == 8) j["details"]["trailing_palette"] = f.Size() >= 769 && f.Byte(f.Size() - 769) == 12;
    // The description is already complete before this stop for a file that has only a header.
    if (f.Size() <= 128) throw Stop{"no picture data follows the header"};
}

void PhotoCdHeaders(const File& f, Json& j) {
    // Pictures at their data positions; present when the file holds them.
    static constexpr struct {
        uint32_t w, h, at;
    } kPictures[] = {{192, 128, 0x2000}, {384, 256, 0xB800}, {768, 512, 0x30000}};
    // The reader takes 0 when the byte is not there.
    const int orientationByte = f.Byte(194635);
    // Only the low two bits count, and a missing byte gives 0; orientation × 90 is the reported
    // rotation, e.g. 3 gives 270.
    const int orientation = orientationByte < 0 ? 0 : orientationByte & 3;
    const bool turned = orientation == 1 || orientation == 3;
    // Orientations 1 and 3 swap the base 768 × 512 size to 512 × 768.
    j["width"] = turned ? 512 : 768;
    j["height"] = turned ? 768 : 512;
    j["depth"] = "24-bit RGB (from YCC 4:2:0)";
    j["frames"] = 1;
    Json present = Json::array();
    // Each picture takes 1.5 bytes per pixel in YCC 4:2:0, so the 192 × 128 one needs 36864 bytes
    // from its position.
    for (const auto& p : kPictures)
        if (f.Size() >= p.at + uint64_t(p.w) * p.h * 3 / 2)
            present.push_back(std::to_string(p.w) + " x " + std::to_string(p.h));
    // The high resolutions end at the sectors the header names (big-endian
    // 16-bit numbers at 3587 and 3589): present when the file reaches them.
    const int fourBaseEnd = f.Byte(3587) << 8 | f.Byte(3588), sixteenBaseEnd = f.Byte(3589) << 8 | f.Byte(3590);
    // The larger resolutions are tried only when all three base pictures are present. Each counts
    // when the file reaches its end sector × 2048 bytes, and the larger is tried only after the
    // first is found.
    if (present.size() == 3 && f.Byte(3587) >= 0 && fourBaseEnd > 389 && f.Size() >= uint64_t(fourBaseEnd) * 2048) {
        present.push_back("1536 x 1024");
        if (f.Byte(3589) >= 0 && sixteenBaseEnd > fourBaseEnd + 14 && f.Size() >= uint64_t(sixteenBaseEnd) * 2048)
            present.push_back("3072 x 2048");
    }
    j["details"] = {{"orientation", orientation}, {"rotated_degrees", orientation * 90}, {"resolutions", present}};
    // All fields are filled in before this stop when the 768 × 512 picture is missing.
    if (present.size() < 3) throw Stop{"the file ends before the 768 x 512 picture"};
}

}  // namespace fh
