#include "gifdecoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace fh::gif {
namespace {

uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

std::string At(uint64_t offset) { return "at byte " + std::to_string(offset); }

// Skips a run of sub-blocks starting at `pos`; false when the file ends
// before their terminator.
bool SkipBlocks(const File& f, uint64_t& pos) {
    for (int n; (n = f.Byte(pos)) > 0;) pos += 1 + uint64_t(n);
    if (f.Byte(pos) != 0) return false;
    ++pos;
    return true;
}

// The application extensions understood: the loop count (NETSCAPE2.0 and
// its older twin ANIMEXTS1.0) and the logical-size extension, which
// records the physical size in hundredths of a millimetre.
void Application(const File& f, uint64_t at, Description& d) {
    uint8_t id[12];
    if (!f.Read(at, id, 12) || id[0] != 11) return;
    uint8_t b[10] = {};
    const int n = f.Byte(at + 12);
    if (n <= 0 || !f.Read(at + 13, b, std::min(n, 10))) return;
    if ((std::memcmp(id + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(id + 1, "ANIMEXTS1.0", 11) == 0) && n >= 3 &&
        b[0] == 1)
        d.loop = int(Le16(b + 1));
    else if (std::memcmp(id + 1, "VELDRIX 5.0", 11) == 0 && n >= 9 && b[0] == 1)
        d.physical = {int32_t(Le32(b + 1)), int32_t(Le32(b + 5))};
}

}  // namespace

Description ParseGif(const File& f) {
    Description d;
    uint8_t h[13];
    if (!f.Read(0, h, 13)) throw Error(Fault::Input, "the header is cut short");
    if (std::memcmp(h, "GIF", 3) != 0) throw Error(Fault::Input, "not a GIF file (no GIF signature)");
    d.version.assign(reinterpret_cast<const char*>(h), 6);
    d.width = int32_t(Le16(h + 6));
    d.height = int32_t(Le16(h + 8));
    d.background = h[11];
    uint64_t at = 13;
    if (h[10] & 0x80) {
        d.globalColours = 2 << (h[10] & 7);
        d.globalAt = at;
        at += 3u * uint64_t(d.globalColours);
        if (at > f.Size()) {
            d.globalColours = 0;
            d.end = End::Cut;
            d.why = "the data ends inside the global colour table";
            return d;
        }
    }
    Control control;
    auto cut = [&](const std::string& why) {
        d.end = End::Cut;
        d.why = why;
        return d;
    };
    while (true) {
        const int kind = f.Byte(at);
        if (kind == 0x3B) return d;
        if (kind < 0) return cut(d.images.empty() ? "the data ends before the first frame" : "");
        if (kind == 0x21) {
            const int label = f.Byte(at + 1);
            uint8_t g[6];
            if (label == 0xF9 && f.Read(at + 2, g, 6) && g[0] >= 4) {
                control.present = true;
                control.disposal = (g[1] >> 2) & 7;
                control.delay = Le16(g + 2);
                control.transparent = (g[1] & 1) ? g[4] : -1;
            } else if (label == 0xFF) {
                Application(f, at + 2, d);
            }
            uint64_t pos = at + 2;
            if (label < 0 || !SkipBlocks(f, pos)) return cut("the data ends inside an extension " + At(at));
            at = pos;
        } else if (kind == 0x2C) {
            uint8_t b[9];
            if (!f.Read(at + 1, b, 9)) {
                d.cutInImage = true;
                return cut("the data ends inside the image descriptor " + At(at));
            }
            Image image;
            image.offset = at;
            image.left = int32_t(Le16(b));
            image.top = int32_t(Le16(b + 2));
            image.width = int32_t(Le16(b + 4));
            image.height = int32_t(Le16(b + 6));
            image.interlaced = b[8] & 0x40;
            image.control = control;
            control = Control{};
            uint64_t pos = at + 10;
            if (b[8] & 0x80) {
                image.localColours = 2 << (b[8] & 7);
                image.localAt = pos;
                pos += 3u * uint64_t(image.localColours);
            }
            const int codeSize = f.Byte(pos);
            if (codeSize < 0) {
                d.cutInImage = true;
                return cut("the data ends inside frame " + std::to_string(d.images.size()));
            }
            image.minCodeSize = codeSize;
            image.dataAt = pos + 1;
            pos = image.dataAt;
            image.dataWhole = SkipBlocks(f, pos);
            d.images.push_back(image);
            if (!image.dataWhole) return cut("the data ends inside frame " + std::to_string(d.images.size() - 1));
            at = pos;
        } else {
            // Bytes that are no block end the file, as browsers take them
            // (a file padded after its last image, or cut and patched).
            d.why = "bytes that are no block " + At(at) + " end the file";
            return d;
        }
    }
}

Size ScreenOf(const Description& d) {
    if (d.width > 0 && d.height > 0) return {d.width, d.height};
    if (d.images.empty()) return {0, 0};
    const Image& i = d.images.front();
    return {i.left + i.width, i.top + i.height};
}

std::vector<PaletteColor> TableOf(std::span<const uint8_t> bytes, const Description& d, const Image& image) {
    const int n = image.localColours ? image.localColours : d.globalColours;
    const uint64_t at = image.localColours ? image.localAt : d.globalAt;
    std::vector<PaletteColor> table;
    if (n == 0 || at + 3u * uint64_t(n) > bytes.size()) return table;
    table.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) {
        const uint8_t* c = &bytes[std::size_t(at) + 3u * std::size_t(i)];
        table.emplace_back(c[0], c[1], c[2]);
    }
    return table;
}

Decoded DecodeImage(std::span<const uint8_t> bytes, const Image& image,
                    const std::function<bool(int32_t y, const uint8_t* indices, int32_t count)>& row,
                    const std::function<void()>& tick) {
    Decoded out;
    const uint64_t total = uint64_t(image.width) * uint64_t(image.height);
    if (total == 0) return out;
    // The sub-blocks joined, with where each starts in the file (to name
    // the byte of a bad code).
    std::vector<uint8_t> data;
    {
        // Its size first: one allocation, no copies as it grows.
        std::size_t size = 0;
        for (uint64_t at = image.dataAt; at < bytes.size() && bytes[std::size_t(at)] != 0;
             at += 1 + bytes[std::size_t(at)])
            size += bytes[std::size_t(at)];
        data.reserve(size);
    }
    std::vector<std::pair<std::size_t, uint64_t>> starts;
    bool terminated = false;
    for (uint64_t at = image.dataAt; at < bytes.size();) {
        const std::size_t n = bytes[std::size_t(at)];
        if (n == 0) {
            terminated = true;
            break;
        }
        starts.emplace_back(data.size(), at + 1);
        const std::size_t k = std::size_t(std::min<uint64_t>(n, bytes.size() - at - 1));
        data.insert(data.end(), bytes.begin() + std::ptrdiff_t(at + 1), bytes.begin() + std::ptrdiff_t(at + 1 + k));
        at += 1 + n;
    }
    auto offsetOf = [&](std::size_t i) {
        auto it = std::upper_bound(starts.begin(), starts.end(), std::make_pair(i, UINT64_MAX));
        if (it == starts.begin()) return image.dataAt;
        --it;
        return it->second + (i - it->first);
    };
    if (image.minCodeSize > 11) {
        out.damage = "the LZW minimum code size of " + std::to_string(image.minCodeSize) + " is more than 11 " +
                     At(image.dataAt - 1);
        return out;
    }

    const int clear = 1 << image.minCodeSize, endCode = clear + 1;
    int codeSize = image.minCodeSize + 1;
    int avail = clear + 2;
    // Codes read since the clear code, counted from the end code on: the
    // code width grows once it passes the width's range, one bit a code,
    // so that minimum code sizes of 0 and 1 (which start with the range
    // already full) grow as other decoders make them grow.
    int running = clear + 2;
    int prev = -1;
    // Each code's string: the code before its last byte, its last and
    // first bytes, and its length; and, when the image is decoded whole,
    // where in it the string was last written.
    uint16_t prefix[4096], length[4096];
    uint8_t suffix[4096], first[4096];
    uint32_t at[4096];
    for (int i = 0; i < clear; ++i) {
        prefix[i] = 0;
        suffix[i] = first[i] = uint8_t(i);
        length[i] = 1;
    }

    // Rows arrive in order, or for an interlaced image in four passes:
    // every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
    static constexpr int32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int32_t width = image.width, height = image.height;
    int pass = 0;
    int32_t y = 0, rows = 0;
    bool wanted = true;
    auto nextRow = [&](const uint8_t* indices) {
        wanted = row(y, indices, width);
        if ((++rows & 255) == 0) tick();
        if (!image.interlaced) ++y;
        else {
            y += kStep[pass];
            while (y >= height && pass < 3) y = kStart[++pass];
        }
    };

    // An image of a sane size is decoded whole, where each string is a
    // copy of one written before it (a string is an earlier one and a
    // byte); a larger one (an image far larger than the screen it is cut
    // to) row by row, each string walked back to front through the table.
    constexpr uint64_t kWhole = uint64_t(1) << 26;
    const bool whole = total <= kWhole;
    // Not cleared: every byte is written before it is read. The slack past
    // the end takes strings written whole and copies in 16-byte steps.
    std::unique_ptr<uint8_t[]> all(whole ? new uint8_t[std::size_t(total) + 4096 + 16] : nullptr);
    std::vector<uint8_t> line(whole ? 0 : std::size_t(width));
    int32_t x = 0;
    uint32_t prevAt = 0;
    uint64_t rowEnd = uint64_t(width);  // where the next whole row ends

    uint64_t acc = 0;
    int bits = 0;
    std::size_t pos = 0;
    uint64_t pixels = 0;
    uint8_t string[4096];
    while (pixels < total && wanted) {
        if (bits < codeSize) {
            // Whole bytes up to 56 bits at once where the data allows.
            if (pos + 8 <= data.size()) {
                uint64_t next;
                std::memcpy(&next, &data[pos], 8);
                acc |= next << bits;
                const int take = (63 - bits) >> 3;
                pos += std::size_t(take);
                bits += take * 8;
                acc &= bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
            } else {
                while (bits < codeSize && pos < data.size()) {
                    acc |= uint64_t(data[pos++]) << bits;
                    bits += 8;
                }
                if (bits < codeSize) break;  // the data ends without an end code
            }
        }
        const int code = int(acc & ((1u << codeSize) - 1));
        acc >>= codeSize;
        bits -= codeSize;
        if (code == clear) {
            codeSize = image.minCodeSize + 1;
            avail = running = clear + 2;
            prev = -1;
            continue;
        }
        if (code == endCode) break;
        if (code > avail || (code == avail && prev < 0)) {
            out.damage = "the LZW code " + std::to_string(code) + " is not in the table (" + std::to_string(avail) +
                         " entries) " + At(offsetOf((pos * 8 - std::size_t(bits) - 1) / 8));
            break;
        }
        // A full table stays as it is until a clear code comes: a
        // deferred clear, which encoders may use to go on with it.
        if (prev >= 0 && avail < 4096) {
            if (!whole) {  // decoded whole, strings are copied, not walked
                prefix[avail] = uint16_t(prev);
                suffix[avail] = code < avail ? first[code] : first[prev];
            }
            first[avail] = first[prev];
            length[avail] = uint16_t(length[prev] + 1);
            at[avail] = prevAt;
            ++avail;
        }
        if (running < 4097 && ++running > (1 << codeSize) && codeSize < 12) ++codeSize;
        const int n = length[code];
        if (whole) {
            uint8_t* to = &all[std::size_t(pixels)];
            if (code < clear) *to = uint8_t(code);
            else {
                // The string was written before, whole, below `to`; copied
                // 16 bytes at a time, what lands past it is written over
                // by the next string. The string that ends with its own
                // first byte (a code defined by this very use) has all but
                // that byte there.
                const uint8_t* from = &all[at[code]];
                const bool own = uint64_t(at[code]) + uint64_t(n) > pixels;
                for (int i = 0; i < n - own; i += 16) {
                    uint8_t chunk[16];
                    std::memcpy(chunk, from + i, 16);
                    std::memcpy(to + i, chunk, 16);
                }
                if (own) to[n - 1] = first[code];
            }
            prevAt = uint32_t(pixels);
            prev = code;
            pixels = std::min<uint64_t>(pixels + uint64_t(n), total);
            while (pixels >= rowEnd && wanted) {
                nextRow(&all[std::size_t(rowEnd) - std::size_t(width)]);
                rowEnd += uint64_t(width);
            }
            continue;
        }
        prev = code;
        // The string, back to front: straight into the row when it fits.
        const int kept = int(std::min<uint64_t>(uint64_t(n), total - pixels));  // pixels past the end are dropped
        uint8_t* to = x + n <= width ? &line[std::size_t(x)] : string;
        for (int c = code, i = n - 1; i >= 0; --i) {
            to[i] = suffix[c];
            c = prefix[c];
        }
        pixels += uint64_t(kept);
        for (int i = 0; i < kept;) {
            const int k = std::min(kept - i, width - x);
            if (to == string) std::memcpy(&line[std::size_t(x)], string + i, std::size_t(k));
            i += k;
            x += k;
            if (x == width) {
                nextRow(line.data());
                x = 0;
                if (!wanted) break;
            }
        }
    }
    if (wanted) {
        if (whole && uint64_t(rows) * uint64_t(width) < pixels)
            row(y, &all[std::size_t(rows) * std::size_t(width)], int32_t(pixels - uint64_t(rows) * uint64_t(width)));
        else if (!whole && x > 0) row(y, line.data(), x);
    }
    out.pixels = wanted ? pixels : total;
    out.cut = wanted && pixels < total && out.damage.empty() && !terminated && pos >= data.size();
    return out;
}

}  // namespace fh::gif
