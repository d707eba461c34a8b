// The PNG reader. The image data's size is known from the header, so the
// whole zlib stream is inflated in one call by libdeflate (zlib only to
// recover what precedes damage, for --partial); rows are unfiltered in
// place and go straight into the bitmap: RGB rows as they are, palette and
// grey rows as indices, and everything deeper (16 bits, alpha, tRNS keys)
// into the host's deep picture. Chunks are walked once: every length is
// checked against the bytes left before anything is taken for it, CRCs
// are checked (a damaged critical chunk is refused), and of the ancillary
// chunks only the colour ones are kept, each kind and all of them bounded.
// libpng stays as the tests' oracle.
#include <libdeflate.h>
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"

namespace fh {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint8_t kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6;

// What the colour chunks may keep: one kind (an ICC profile) and all.
constexpr std::size_t kKeptPerKind = std::size_t(4) << 20, kKeptInAll = std::size_t(8) << 20;

uint32_t Big32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

int ChannelsOf(uint8_t type) { return type == kRgb ? 3 : type == kGreyAlpha ? 2 : type == kRgba ? 4 : 1; }

bool ValidDepth(uint8_t type, uint8_t depth) {
    switch (type) {
    case kGrey: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPalette: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kRgb:
    case kGreyAlpha:
    case kRgba: return depth == 8 || depth == 16;
    default: return false;
    }
}

// Adam7: where each pass starts and how far apart its pixels are.
constexpr int kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr int kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};

uint32_t PassSize(uint32_t size, int start, int step) {
    return size > uint32_t(start) ? (size - uint32_t(start) + uint32_t(step) - 1) / uint32_t(step) : 0;
}

#if defined(__SSE2__)
// Average and Paeth depend on the pixel just made, so they go a pixel at a
// time; with the pixel's bytes in 16-bit lanes of one register every
// channel is done at once (on a 4096 x 4096 photograph Paeth was half the
// reader's time, byte by byte).
// A pixel's bytes, widened to 16-bit lanes. Where the row goes on, the
// load is a whole 4 or 8 bytes (lanes past the pixel are never stored): a
// narrow copy through memory costs a store-forwarding stall every pixel.
template <std::size_t Bpp>
__m128i Load(const uint8_t* p, bool roomAfter) {
    constexpr std::size_t wide = Bpp <= 4 ? 4 : 8;
    uint64_t v = 0;
    if (Bpp == wide || roomAfter) {
        if constexpr (wide == 4) {
            uint32_t w;
            std::memcpy(&w, p, 4);
            v = w;
        } else {
            std::memcpy(&v, p, 8);
        }
    } else {
        std::memcpy(&v, p, Bpp);
    }
    return _mm_unpacklo_epi8(_mm_cvtsi64_si128(int64_t(v)), _mm_setzero_si128());
}
template <std::size_t Bpp>
void Store(uint8_t* p, __m128i v) {
    const int64_t packed = _mm_cvtsi128_si64(_mm_packus_epi16(v, v));
    std::memcpy(p, &packed, Bpp);
}
inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// One pixel: `x` the filtered bytes, a left, b above, c above left.
inline __m128i PaethPixel(__m128i a, __m128i b, __m128i c, __m128i x) {
    const __m128i pa = Abs16(_mm_sub_epi16(b, c));  // |p - a|, p = a + b - c
    const __m128i pb = Abs16(_mm_sub_epi16(a, c));  // |p - b|
    const __m128i pc = Abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
    const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    // The format's order on ties: a, then b, then c.
    const __m128i nearest = Select(_mm_cmpeq_epi16(smallest, pa), a, Select(_mm_cmpeq_epi16(smallest, pb), b, c));
    return _mm_and_si128(_mm_add_epi16(x, nearest), _mm_set1_epi16(0xFF));
}

template <std::size_t Bpp>
void PaethPixels(uint8_t* out, const uint8_t* in, const uint8_t* prior, std::size_t n) {
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    constexpr std::size_t wide = Bpp <= 4 ? 4 : 8;
    for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
        const bool room = i + wide <= n;
        const __m128i b = Load<Bpp>(prior + i, room);
        const __m128i d = PaethPixel(a, b, c, Load<Bpp>(in + i, room));
        Store<Bpp>(out + i, d);
        a = d;
        c = b;
    }
}

// Two Paeth rows at once. Each pixel waits on the one before it, so one
// row is a chain as long as the row; the second row's pixel needs only the
// first row's pixel just made (its "above"), so the two chains run side by
// side and the core's latency is spent once for two rows. Each pixel's
// bytes are loaded before either row's pixel is stored, and the second
// row's store lands only behind where the first row reads: rows decoded
// into the memory their stored bytes came from stay sound.
template <std::size_t Bpp>
void PaethTwoRows(uint8_t* out0, const uint8_t* in0, uint8_t* out1, const uint8_t* in1, const uint8_t* prior,
                  std::size_t n) {
    __m128i a0 = _mm_setzero_si128(), c0 = a0, a1 = a0, c1 = a0;
    constexpr std::size_t wide = Bpp <= 4 ? 4 : 8;
    for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
        const bool room = i + wide <= n;
        const __m128i b0 = Load<Bpp>(prior + i, room);
        const __m128i x0 = Load<Bpp>(in0 + i, room), x1 = Load<Bpp>(in1 + i, room);
        const __m128i d0 = PaethPixel(a0, b0, c0, x0);
        const __m128i d1 = PaethPixel(a1, d0, c1, x1);
        Store<Bpp>(out0 + i, d0);
        Store<Bpp>(out1 + i, d1);
        a0 = d0;
        c0 = b0;
        a1 = d1;
        c1 = d0;
    }
}

// Two Paeth rows together where the pixel size allows; false: one at a time.
bool PaethTwo(uint8_t* out0, const uint8_t* in0, uint8_t* out1, const uint8_t* in1, const uint8_t* prior, std::size_t n,
              std::size_t bpp) {
    switch (bpp) {
    case 3: PaethTwoRows<3>(out0, in0, out1, in1, prior, n); return true;
    case 4: PaethTwoRows<4>(out0, in0, out1, in1, prior, n); return true;
    case 6: PaethTwoRows<6>(out0, in0, out1, in1, prior, n); return true;
    case 8: PaethTwoRows<8>(out0, in0, out1, in1, prior, n); return true;
    default: return false;
    }
}

template <std::size_t Bpp>
void AveragePixels(uint8_t* out, const uint8_t* in, const uint8_t* prior, std::size_t n) {
    const __m128i low = _mm_set1_epi16(0xFF);
    __m128i a = _mm_setzero_si128();
    constexpr std::size_t wide = Bpp <= 4 ? 4 : 8;
    for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
        const bool room = i + wide <= n;
        const __m128i b = Load<Bpp>(prior + i, room);
        __m128i d = Load<Bpp>(in + i, room);
        d = _mm_and_si128(_mm_add_epi16(d, _mm_srli_epi16(_mm_add_epi16(a, b), 1)), low);
        Store<Bpp>(out + i, d);
        a = d;
    }
}

// The pixel-wide forms for the sizes they serve; false: use the bytes.
bool PixelWide(uint8_t type, uint8_t* out, const uint8_t* in, const uint8_t* prior, std::size_t n, std::size_t bpp) {
    if (type != 3 && type != 4) return false;
    switch (bpp) {
    case 3: type == 4 ? PaethPixels<3>(out, in, prior, n) : AveragePixels<3>(out, in, prior, n); return true;
    case 4: type == 4 ? PaethPixels<4>(out, in, prior, n) : AveragePixels<4>(out, in, prior, n); return true;
    case 6: type == 4 ? PaethPixels<6>(out, in, prior, n) : AveragePixels<6>(out, in, prior, n); return true;
    case 8: type == 4 ? PaethPixels<8>(out, in, prior, n) : AveragePixels<8>(out, in, prior, n); return true;
    default: return false;
    }
}
#else
bool PixelWide(uint8_t, uint8_t*, const uint8_t*, const uint8_t*, std::size_t, std::size_t) { return false; }
bool PaethTwo(uint8_t*, const uint8_t*, uint8_t*, const uint8_t*, const uint8_t*, std::size_t, std::size_t) {
    return false;
}
#endif

// Unfilters one row from `in` into `out` (the same row, or another place:
// the bitmap's own row), against the row before as unfiltered (`prior`,
// zeros for the first). False for a filter type the format does not have.
// Each filter is a loop of its own; Paeth keeps its three distances in ints.
bool Unfilter(uint8_t type, uint8_t* out, const uint8_t* in, const uint8_t* prior, std::size_t n, std::size_t bpp) {
    if (PixelWide(type, out, in, prior, n, bpp)) return true;
    switch (type) {
    case 0:
        if (out != in) std::memcpy(out, in, n);
        return true;
    case 1:
        for (std::size_t i = 0; i < bpp && i < n; ++i) out[i] = in[i];
        for (std::size_t i = bpp; i < n; ++i) out[i] = uint8_t(in[i] + out[i - bpp]);
        return true;
    case 2:
        for (std::size_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] + prior[i]);
        return true;
    case 3:
        for (std::size_t i = 0; i < bpp && i < n; ++i) out[i] = uint8_t(in[i] + (prior[i] >> 1));
        for (std::size_t i = bpp; i < n; ++i) out[i] = uint8_t(in[i] + ((out[i - bpp] + prior[i]) >> 1));
        return true;
    case 4:
        for (std::size_t i = 0; i < bpp && i < n; ++i) out[i] = uint8_t(in[i] + prior[i]);
        for (std::size_t i = bpp; i < n; ++i) {
            const int a = out[i - bpp], b = prior[i], c = prior[i - bpp];
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            out[i] = uint8_t(in[i] + predicted);
        }
        return true;
    default: return false;
    }
}

// The file's chunks, walked once.
struct Parsed {
    uint32_t width = 0, height = 0;
    uint8_t depth = 0, colourType = 0;
    bool interlaced = false;
    std::vector<PaletteColor> palette;
    std::vector<uint8_t> paletteAlpha;  // tRNS of a palette picture
    bool key = false;                   // tRNS of grey or RGB: a transparent colour
    uint16_t keyValue[3] = {};
    std::vector<std::span<const uint8_t>> idat;
    bool idatCut = false;  // the image data stops early: cut or a bad CRC
    std::string idatWhy;
    bool physical = false;
    uint32_t xPerMetre = 0, yPerMetre = 0;
    std::vector<ColourChunk> colourChunks;
    uint32_t animationFrames = 0;  // acTL: an animated PNG's frame count
};

Parsed Walk(std::span<const uint8_t> bytes, ReadContext& context) {
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) throw Error(Fault::Input, "not a PNG file");
    Parsed p;
    bool header = false, ended = false, idatDone = false;
    std::set<std::string> seen;  // the kinds of chunk met before the image data
    std::size_t kept = 0;
    std::size_t at = 8;
    while (!ended) {
        if (bytes.size() - at < 12) {
            // Before the header nothing can be decoded, not even a blank
            // picture of its size: a refusal, as a file that is no PNG.
            if (!header) throw Error(Fault::Input, "the file is cut before the PNG header is whole");
            if (!idatDone && !p.idatCut) {
                p.idatCut = true;
                p.idatWhy = p.idat.empty() ? "the input ended early, before the picture's data"
                                           : "the file ends inside the image data";
            }
            break;
        }
        const uint32_t length = Big32(&bytes[at]);
        const uint8_t* type = &bytes[at + 4];
        const std::string name(reinterpret_cast<const char*>(type), 4);
        // A length is believed only as far as the file goes.
        if (length > bytes.size() - at - 12) {
            if (!header) throw Error(Fault::Input, "the file is cut before the PNG header is whole");
            if (name == "IDAT" && !idatDone) {
                // What the file holds of a cut IDAT is data all the same.
                p.idat.push_back(bytes.subspan(at + 8, bytes.size() - at - 8));
                p.idatCut = true;
                p.idatWhy = "the file ends inside the image data";
            } else if (p.idat.empty()) {
                // The header is known: with --partial, a picture of its size
                // with nothing decoded.
                p.idatCut = true;
                p.idatWhy = "the input ended early, inside the " + name + " chunk";
            } else if (!idatDone) {
                // After the image data: the picture is whole if its stream is.
                p.idatCut = true;
                p.idatWhy = "the file ends inside the " + name + " chunk";
            }
            break;
        }
        const uint8_t* data = &bytes[at + 8];
        const bool crcGood = uint32_t(libdeflate_crc32(0, type, std::size_t(length) + 4)) == Big32(data + length);
        const bool critical = (type[0] & 0x20) == 0;
        at += std::size_t(length) + 12;
        if (!crcGood) {
            if (name == "IDAT") {
                if (p.idat.empty()) throw Error(Fault::Input, "damaged PNG data: the first IDAT chunk fails its CRC");
                if (!idatDone && !p.idatCut) p.idatCut = true, p.idatWhy = "an IDAT chunk fails its CRC";
                idatDone = true;
                continue;
            }
            if (critical) throw Error(Fault::Input, "damaged PNG data: the " + name + " chunk fails its CRC");
            context.Lost("ancillary chunks that fail their CRC are skipped");
            continue;
        }
        if (!header) {
            if (name != "IHDR") throw Error(Fault::Input, "damaged PNG data: the file does not start with IHDR");
            if (length != 13)
                throw Error(Fault::Input, "damaged PNG data: IHDR is " + std::to_string(length) + " bytes");
            p.width = Big32(data);
            p.height = Big32(data + 4);
            p.depth = data[8];
            p.colourType = data[9];
            if (!p.width || !p.height || p.width > 0x7FFFFFFFu || p.height > 0x7FFFFFFFu)
                throw Error(Fault::Input, "damaged PNG data: the picture has no size or an impossible one");
            if (!ValidDepth(p.colourType, p.depth))
                throw Error(Fault::Input, "damaged PNG data: colour type " + std::to_string(p.colourType) +
                                              " does not come at " + std::to_string(p.depth) + " bits");
            if (data[10] != 0 || data[11] != 0 || data[12] > 1)
                throw Error(Fault::Input, "damaged PNG data: unknown compression, filter or interlace method");
            p.interlaced = data[12] == 1;
            header = true;
            continue;
        }
        if (name == "IDAT") {
            if (idatDone) continue;  // a second run of IDAT: ignored, as libpng warns and ignores
            p.idat.push_back(std::span<const uint8_t>(data, length));
            continue;
        }
        if (!p.idat.empty()) idatDone = true;
        if (name == "IEND") {
            ended = true;
        } else if (idatDone) {
            // Past the image data only the end matters: a palette or a
            // transparency there is out of place (libpng too passes it over).
            continue;
        } else if (name == "tRNS" && p.colourType == kPalette && p.palette.empty()) {
            // A palette's transparency before the palette is out of place
            // (libpng passes it over, and takes one that follows).
            continue;
        } else if (name != "IDAT" && !seen.insert(name).second) {
            // A second chunk of a kind that comes once: the first holds, as
            // in libpng.
            continue;
        } else if (name == "PLTE") {
            if (length % 3 || length / 3 > 256 || length == 0)
                throw Error(Fault::Input, "damaged PNG data: a palette of " + std::to_string(length) + " bytes");
            p.palette.clear();
            for (uint32_t i = 0; i < length; i += 3) p.palette.emplace_back(data[i], data[i + 1], data[i + 2]);
        } else if (name == "tRNS") {
            if (p.colourType == kPalette) {
                // More entries than the palette has is an invalid chunk,
                // passed over as libpng passes it over (not cut to size).
                if (length > p.palette.size()) {
                    context.Lost("a transparency chunk longer than its palette is ignored");
                    seen.erase(name);  // a valid one after it still counts
                    continue;
                }
                p.paletteAlpha.assign(data, data + length);
            } else if ((p.colourType == kGrey && length >= 2) || (p.colourType == kRgb && length >= 6)) {
                p.key = true;
                // A key wider than the samples is out of range; libpng keeps
                // its low bits (as it reads every sample), and so do we.
                const uint32_t top = p.depth == 16 ? 0xFFFF : (1u << p.depth) - 1;
                for (int c = 0; c < (p.colourType == kRgb ? 3 : 1); ++c)
                    p.keyValue[c] = uint16_t((data[2 * c] << 8 | data[2 * c + 1]) & top);
            }
        } else if (name == "pHYs" && length == 9 && data[8] == 1) {
            p.xPerMetre = Big32(data);
            p.yPerMetre = Big32(data + 4);
            p.physical = p.xPerMetre && p.yPerMetre;
        } else if (name == "gAMA" || name == "cHRM" || name == "sRGB" || name == "iCCP" || name == "sBIT") {
            // Kept only in the form the format gives them, so that what is
            // carried to an output is valid there (an empty gAMA is not).
            const bool wellFormed = name == "gAMA"   ? length == 4
                                    : name == "cHRM" ? length == 32
                                    : name == "sRGB" ? length == 1
                                    : name == "sBIT"
                                        ? length >= 1 && length <= 4
                                        : length >= 3 && std::memchr(data, 0, std::min<uint32_t>(length, 80));
            if (!wellFormed) {
                context.Lost("malformed colour chunks are skipped");
                continue;
            }
            std::size_t ofKind = 0;
            for (const ColourChunk& c : p.colourChunks)
                if (std::memcmp(c.type.data(), type, 4) == 0) ofKind += c.data.size();
            if (ofKind + length > kKeptPerKind || kept + length > kKeptInAll) {
                context.Lost("colour chunks beyond " + std::to_string(kKeptInAll >> 20) + " MB are skipped");
                continue;
            }
            ColourChunk c;
            std::memcpy(c.type.data(), type, 4);
            c.data.assign(data, data + length);
            kept += length;
            p.colourChunks.push_back(std::move(c));
        } else if (name == "acTL" && length == 8) {
            p.animationFrames = Big32(data);
        } else if (critical) {
            throw Error(Fault::Input, "unsupported PNG: an unknown critical chunk " + name);
        }
        // Every other ancillary chunk (text, time, APNG frames) is passed
        // over: nothing is taken for it.
    }
    if (p.idat.empty() && !p.idatCut) throw Error(Fault::Input, "damaged PNG data: the file has no image data");
    if (p.colourType == kPalette && p.palette.empty() && !p.idatCut)
        throw Error(Fault::Input, "damaged PNG data: no palette");
    return p;
}

// libdeflate stops at damage and says nothing of what came before; zlib
// gives the prefix, for --partial.
// `checksum` is set when the data inflated whole and only its Adler-32
// disagrees.
std::size_t InflatePrefix(std::span<const uint8_t> in, uint8_t* out, std::size_t size, bool* checksum = nullptr) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return 0;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(std::min<std::size_t>(in.size(), 0xFFFFFFFFu));
    z.next_out = out;
    z.avail_out = uInt(std::min<std::size_t>(size, 0xFFFFFFFFu));
    const int r = inflate(&z, Z_SYNC_FLUSH);
    if (checksum) *checksum = r == Z_DATA_ERROR && z.msg && std::strcmp(z.msg, "incorrect data check") == 0;
    const std::size_t made = std::size_t(z.total_out);
    inflateEnd(&z);
    return made;
}

// A row of 8- or 16-bit samples (no key colour) widened to RGBA16, every
// `step`-th pixel of the picture's row: the common deep layouts without
// a branch a sample, each pixel stored as one 64-bit word. What the
// samples need of a writer is gathered on the way (no second pass).
template <bool Sixteen, int Channels>
void Widen(const uint8_t* q, uint16_t* out, uint32_t count, uint32_t step, DeepNeeds& needs) {
    uint32_t notEight = 0, notGrey = 0, alphaBelow = 0, partial = 0, masked = 0;
    for (uint32_t i = 0; i < count; ++i, out += 4 * step) {
        uint32_t v[4];
        for (int c = 0; c < Channels; ++c) {
            if constexpr (Sixteen) {
                v[c] = uint32_t(q[2 * c]) << 8 | q[2 * c + 1];
                notEight |= (v[c] >> 8 ^ v[c]) & 0xFF;
            } else {
                v[c] = uint32_t(q[c]) * 257;
            }
        }
        q += Channels * (Sixteen ? 2 : 1);
        const uint32_t r = v[0], g = Channels >= 3 ? v[1] : v[0], b = Channels >= 3 ? v[2] : v[0];
        const uint32_t a = Channels == 2 || Channels == 4 ? v[Channels - 1] : 65535;
        if constexpr (Channels >= 3) notGrey |= (r ^ g) | (g ^ b);
        if constexpr (Channels == 2 || Channels == 4) {
            alphaBelow |= a ^ 65535;
            partial |= uint32_t(a != 0 && a != 65535);
            masked |= uint32_t(a < 32768);  // the alpha that rounds below 128
        }
        const uint64_t word = uint64_t(r) | uint64_t(g) << 16 | uint64_t(b) << 32 | uint64_t(a) << 48;
        std::memcpy(out, &word, 8);
    }
    needs.sixteen = needs.sixteen || notEight;
    needs.grey = needs.grey && !notGrey;
    needs.anyAlpha = needs.anyAlpha || alphaBelow;
    needs.partialAlpha = needs.partialAlpha || partial;
    needs.masked = needs.masked || masked;
}

// A row's largest byte (indices past the palette are looked for), sixteen
// at a time: the compiler leaves the plain loop a byte at a time, a tenth
// of reading a palette PNG.
uint8_t Largest(const uint8_t* row, std::size_t n) {
    uint8_t m = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128i v = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) v = _mm_max_epu8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
    alignas(16) uint8_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    for (const uint8_t l : lanes) m = l > m ? l : m;
#endif
    for (; i < n; ++i) m = row[i] > m ? row[i] : m;
    return m;
}

using WidenFn = void (*)(const uint8_t*, uint16_t*, uint32_t, uint32_t, DeepNeeds&);
WidenFn WidenerFor(int depth, int channels) {
    static constexpr WidenFn eight[] = {Widen<false, 1>, Widen<false, 2>, Widen<false, 3>, Widen<false, 4>};
    static constexpr WidenFn sixteen[] = {Widen<true, 1>, Widen<true, 2>, Widen<true, 3>, Widen<true, 4>};
    if (depth == 8) return eight[channels - 1];
    if (depth == 16) return sixteen[channels - 1];
    return nullptr;
}

// The picture being made: an 8-bit bitmap (RGB, or indices of a palette or
// of grey levels), or deep RGBA.
struct Target {
    const Parsed& p;
    Bitmap image;
    PixelWriteAccess* access = nullptr;
    std::shared_ptr<DeepPicture> deep;
    bool indexed = false;
    uint8_t greyStep = 0;  // grey as indices: the step between levels
    uint8_t largestIndex = 0;
    // The needs of the deep samples, when every row went through Widen.
    DeepNeeds widened;
    bool everyRowWidened = true;

    explicit Target(const Parsed& parsed) : p(parsed) {}
    ~Target() {
        if (access) image.CloseAccess(access);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // `spare`: room after the bitmap's rows (see ReadPng).
    void Make(std::size_t spare = 0) {
        const bool palette = p.colourType == kPalette;
        indexed = palette || (p.colourType == kGrey && p.depth <= 8 && !p.key);
        const bool wide = !indexed && (p.depth == 16 || p.key || p.colourType == kGreyAlpha || p.colourType == kRgba);
        if (wide) {
            try {
                deep = std::make_shared<DeepPicture>();
                deep->width = int32_t(p.width);
                deep->height = int32_t(p.height);
                deep->bits = p.depth == 16 ? 16 : 8;
                deep->alpha = true;
                deep->rgba.assign(std::size_t(p.width) * p.height * 4, 0);
            } catch (const std::bad_alloc&) {
                CallScope::NoteOutOfMemory(uint64_t(p.width) * p.height * 8);
                throw Error(Fault::Limit, "not enough memory for the picture");
            }
            return;
        }
        image = Bitmap({int32_t(p.width), int32_t(p.height)}, indexed ? 8 : 24, spare);
        access = image.OpenWriteAccess();
        if (!access) throw Error(Fault::Limit, "not enough memory for the picture");
        if (palette) {
            access->SetPaletteSize(uint16_t(p.palette.size()));
            for (std::size_t i = 0; i < p.palette.size(); ++i) access->SetPaletteColor(uint16_t(i), p.palette[i]);
        } else if (indexed) {
            access->SetPaletteSize(256);
            for (int i = 0; i < 256; ++i)
                access->SetPaletteColor(uint16_t(i), PaletteColor(uint8_t(i), uint8_t(i), uint8_t(i)));
            greyStep = uint8_t(255 / ((1 << p.depth) - 1));
        }
    }

    // Row y from its unfiltered bytes, `count` pixels from x0 a `step` apart
    // (a pass of Adam7; 0, all, 1 without it).
    void Store(uint32_t y, const uint8_t* row, uint32_t x0, uint32_t step, uint32_t count) {
        const int depth = p.depth;
        auto packed = [&](uint32_t i) -> unsigned {
            if (depth == 8) return row[i];
            const std::size_t bit = std::size_t(i) * std::size_t(depth);
            return unsigned(row[bit / 8] >> (8 - depth - int(bit % 8))) & ((1u << depth) - 1);
        };
        if (access) {
            uint8_t* out = access->MutableRow(int32_t(y));
            if (!indexed) {
                if (step == 1) std::memcpy(out, row, std::size_t(count) * 3);
                else
                    for (uint32_t i = 0; i < count; ++i) std::memcpy(out + 3 * (x0 + i * step), row + 3 * i, 3);
                return;
            }
            if (depth == 8 && step == 1 && !greyStep) {
                std::memcpy(out, row, count);
                for (uint32_t i = 0; i < count; ++i) largestIndex = std::max(largestIndex, row[i]);
                return;
            }
            for (uint32_t i = 0; i < count; ++i) {
                const unsigned v = packed(i);
                const uint8_t index = greyStep ? uint8_t(v * greyStep) : uint8_t(v);
                out[x0 + i * step] = index;
                largestIndex = std::max(largestIndex, index);
            }
            return;
        }
        const int channels = ChannelsOf(p.colourType);
        if (!p.key) {
            if (WidenFn widen = WidenerFor(depth, channels)) {
                widen(row, &deep->rgba[(std::size_t(y) * p.width + x0) * 4], count, step, widened);
                return;
            }
        }
        everyRowWidened = false;
        const bool colour = p.colourType == kRgb || p.colourType == kRgba;
        const uint32_t scale = 65535u / ((1u << depth) - 1);
        uint16_t* out = &deep->rgba[std::size_t(y) * p.width * 4];
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t s[4] = {0, 0, 0, 65535};
            uint16_t raw[4] = {};
            for (int c = 0; c < channels; ++c) {
                const std::size_t k = std::size_t(i) * std::size_t(channels) + std::size_t(c);
                raw[c] = depth == 16 ? uint16_t(row[2 * k] << 8 | row[2 * k + 1]) : uint16_t(packed(uint32_t(k)));
                s[c] = uint16_t(raw[c] * scale);
            }
            uint16_t* o = out + 4 * std::size_t(x0 + i * step);
            if (colour) {
                o[0] = s[0], o[1] = s[1], o[2] = s[2];
                o[3] = p.colourType == kRgba ? s[3] : 65535;
                if (p.key && raw[0] == p.keyValue[0] && raw[1] == p.keyValue[1] && raw[2] == p.keyValue[2]) o[3] = 0;
            } else {
                o[0] = o[1] = o[2] = s[0];
                o[3] = p.colourType == kGreyAlpha ? s[1] : 65535;
                if (p.key && raw[0] == p.keyValue[0]) o[3] = 0;
            }
        }
    }

    Graphic Result(bool complete) {
        Graphic g;
        if (deep) {
            deep->colourChunks = p.colourChunks;
            deep->pngColourType = p.colourType;
            deep->pngDepth = p.depth;
            // Rows not decoded (a cut file) are transparent black, which
            // the rows widened did not see.
            if (everyRowWidened && complete) deep->needs = widened;
            g.AssignDeep(deep);
            if (g.IsEmpty()) throw Error(Fault::Limit, "not enough memory for the picture");
            return g;
        }
        // Indices past the palette show black, as libpng shows them.
        if (p.colourType == kPalette && largestIndex >= p.palette.size()) {
            access->SetPaletteSize(uint16_t(largestIndex + 1));
            for (std::size_t i = p.palette.size(); i <= largestIndex; ++i)
                access->SetPaletteColor(uint16_t(i), PaletteColor(0, 0, 0));
        }
        image.CloseAccess(access);
        access = nullptr;
        // A palette with alpha keeps its indices in the bitmap, a mask where
        // an entry's alpha is below one half, and the alpha (with the
        // colours under it) beside them.
        const bool alpha = p.colourType == kPalette && !p.paletteAlpha.empty();
        if (!alpha) {
            g.Assign(MaskedBitmap(image));
        } else {
            auto d = std::make_shared<DeepPicture>();
            d->width = int32_t(p.width);
            d->height = int32_t(p.height);
            d->alpha = true;
            d->rgba.resize(std::size_t(p.width) * p.height * 4);
            uint16_t lut[256][4] = {};
            PixelReadAccess* a = image.OpenReadAccess();
            if (!a) throw Error(Fault::Limit, "not enough memory for the picture");
            for (int i = 0; i < 256; ++i) {
                const PaletteColor c = i < a->PaletteSize() ? a->PaletteColor(uint16_t(i)) : PaletteColor();
                const uint8_t alphaOf = std::size_t(i) < p.paletteAlpha.size() ? p.paletteAlpha[std::size_t(i)] : 255;
                lut[i][0] = uint16_t(c.red * 257), lut[i][1] = uint16_t(c.green * 257);
                lut[i][2] = uint16_t(c.blue * 257), lut[i][3] = uint16_t(alphaOf * 257);
            }
            Bitmap mask({int32_t(p.width), int32_t(p.height)}, 1);
            PixelWriteAccess* m = mask.OpenWriteAccess();
            if (!m) {
                image.CloseAccess(a);
                throw Error(Fault::Limit, "not enough memory for the mask");
            }
            m->SetPaletteSize(2);
            m->SetPaletteColor(1, PaletteColor(255, 255, 255));
            bool any = false;
            for (uint32_t y = 0; y < p.height; ++y) {
                const uint8_t* row = a->Row(int32_t(y));
                uint8_t* bits = m->MutableRow(int32_t(y));
                std::memset(bits, 0, (p.width + 7) / 8);
                uint16_t* out = &d->rgba[std::size_t(y) * p.width * 4];
                for (uint32_t x = 0; x < p.width; ++x) {
                    std::memcpy(out + 4 * x, lut[row[x]], 8);
                    if (lut[row[x]][3] < 128 * 257) bits[x >> 3] |= uint8_t(0x80 >> (x & 7)), any = true;
                }
            }
            image.CloseAccess(a);
            mask.CloseAccess(m);
            d->colourChunks = p.colourChunks;
            d->pngColourType = p.colourType;
            d->pngDepth = p.depth;
            g.Assign(any ? MaskedBitmap(image, mask) : MaskedBitmap(image));
            g.AttachDeep(d);
            return g;
        }
        if (!p.colourChunks.empty()) {
            auto d = std::make_shared<DeepPicture>();
            d->width = int32_t(p.width);
            d->height = int32_t(p.height);
            d->colourChunks = p.colourChunks;
            d->pngColourType = p.colourType;
            d->pngDepth = p.depth;
            g.AttachDeep(d);
        }
        return g;
    }
};

}  // namespace

namespace {
// `gather`: the file's bytes as the caller lets them be overwritten, or
// null (the image data of many chunks is then joined in a copy).
Graphic Read(std::span<const uint8_t> bytes, uint8_t* gather, ReadContext& context) {
    const Parsed p = Walk(bytes, context);
    // An animated PNG's other frames are not read (the still image is what
    // every PNG reader shows); said, as a loss, not passed over.
    if (p.animationFrames > 1)
        context.Lost("an animated PNG of " + std::to_string(p.animationFrames) +
                     " frames: only its still image is read");
    if (!WithinPixelLimit(p.width, p.height)) throw Error(Fault::Limit, "the picture is larger than the pixel limit");
    // Cut before any image data: nothing to decode, and with --partial a
    // picture of the header's size that shows nothing.
    if (p.idat.empty()) {
        if (!context.partial) throw Error(Fault::EndedEarly, p.idatWhy + " (--partial writes what was decoded)");
        Target empty(p);
        empty.Make();
        throw Error::EndedEarly(empty.Result(false), p.idatWhy);
    }
    const std::size_t bitsPerPixel = std::size_t(ChannelsOf(p.colourType)) * p.depth;
    const std::size_t bpp = std::max<std::size_t>(1, bitsPerPixel / 8);
    auto rowBytesOf = [&](uint32_t width) { return (std::size_t(width) * bitsPerPixel + 7) / 8; };
    // The inflated size, exactly: a filter byte and the packed pixels of
    // every row of every pass.
    uint64_t rawSize = 0;
    for (int pass = 0; pass < (p.interlaced ? 7 : 1); ++pass) {
        const uint32_t w = p.interlaced ? PassSize(p.width, kX0[pass], kDx[pass]) : p.width;
        const uint32_t h = p.interlaced ? PassSize(p.height, kY0[pass], kDy[pass]) : p.height;
        if (w && h) rawSize += uint64_t(h) * (1 + rowBytesOf(w));
    }
    // The compressed data in one piece (a copy only when it comes in
    // several chunks).
    std::vector<uint8_t> joined;
    std::span<const uint8_t> stream = p.idat[0];
    if (p.idat.size() > 1) {
        std::size_t total = 0;
        for (const auto& s : p.idat) total += s.size();
        // Deflate makes at most 1032 bytes of a byte: a picture larger than
        // that of the data is one the file cannot hold.
        if (uint64_t(total) * 1032 + 1024 < rawSize && !context.partial)
            throw Error(Fault::EndedEarly, "the input ended early: the picture needs " + std::to_string(rawSize) +
                                               " bytes of image data, which its " + std::to_string(total) +
                                               " compressed bytes cannot hold (--partial writes what was decoded)");
        if (gather) {
            // Each chunk's data moved down over the chunk boundaries before
            // it (the chunks are walked already; what follows the first
            // IDAT is not read again). A file of many chunks, as most
            // writers make, then takes no second copy of its data.
            uint8_t* const first = gather + (p.idat[0].data() - bytes.data());
            uint8_t* to = first;
            for (const auto& s : p.idat) {
                std::memmove(to, gather + (s.data() - bytes.data()), s.size());
                to += s.size();
            }
            stream = std::span<const uint8_t>(first, total);
        } else {
            joined.reserve(total);
            for (const auto& s : p.idat) joined.insert(joined.end(), s.begin(), s.end());
            stream = joined;
        }
    } else if (uint64_t(stream.size()) * 1032 + 1024 < rawSize && !context.partial) {
        throw Error(Fault::EndedEarly, "the input ended early: the picture needs " + std::to_string(rawSize) +
                                           " bytes of image data, which its " + std::to_string(stream.size()) +
                                           " compressed bytes cannot hold (--partial writes what was decoded)");
    }
    // 8-bit rows that are stored as they are (RGB, palette and grey
    // indices, not interlaced) are inflated into the end of the bitmap's
    // own memory, given room for it, and each row is unfiltered to its
    // place: the picture's memory is taken once, not twice. Row y's place
    // ends at s(y + 1) (s the bitmap's stride) and stored row y starts at
    // offset + y(b + 1), b the stored row's bytes; with offset at least
    // s + h(s - b - 1) a row's place never reaches its own stored bytes or
    // any stored row after it (here s = b: the offset is one row).
    const bool eightPlain = !p.interlaced && p.depth == 8 && !p.key &&
                            (p.colourType == kRgb || p.colourType == kPalette || p.colourType == kGrey);
    const std::size_t fullRow = rowBytesOf(p.width);
    const std::size_t spare = eightPlain ? 2 * fullRow + 4 * std::size_t(p.height) + 64 : 0;
    Target target(p);
    target.Make(spare);
    std::size_t bitmapOffset = 0;
    if (eightPlain && target.access) {
        const std::size_t stride = target.access->Stride(), h = p.height;
        const std::size_t offset = stride + (stride > fullRow + 1 ? (stride - fullRow - 1) * h : 0);
        if (stride >= fullRow && offset + rawSize <= stride * h + spare) bitmapOffset = offset;
    }
    // Deep rows of a plain (not interlaced, no key) picture are wider than
    // the stored ones (8 bytes a pixel against at most 6, or 4 and 2 and 1
    // plus a filter byte a row): the inflated data then goes to the end of
    // the deep samples' own buffer, and row y is widened to its place after
    // it is unfiltered, through a copy of the row, which only ever covers
    // stored rows already done (row y's deep bytes end at 8w(y + 1), stored
    // row y + 1 starts at h(8w - b - 1) + (y + 1)(b + 1), b the stored row's
    // bytes). No second buffer of the picture's size is taken.
    const bool inPlace = target.deep && !p.interlaced && !p.key && WidenerFor(p.depth, ChannelsOf(p.colourType)) &&
                         fullRow + 1 < std::size_t(p.width) * 8;
    std::unique_ptr<uint8_t[]> owned;
    uint8_t* raw = nullptr;
    if (inPlace) {
        raw = reinterpret_cast<uint8_t*>(target.deep->rgba.data()) + target.deep->rgba.size() * 2 - rawSize;
    } else if (bitmapOffset) {
        raw = target.access->MutableRow(0) + bitmapOffset;
    } else {
        owned.reset(new (std::nothrow) uint8_t[std::size_t(rawSize)]);
        if (!owned) {
            CallScope::NoteOutOfMemory(rawSize);
            throw Error(Fault::Limit, "not enough memory for the picture's data");
        }
        raw = owned.get();
    }
    context.Report(0);
    std::size_t made = 0;
    std::string damage = p.idatCut ? p.idatWhy : "";
    {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        if (!d) throw Error(Fault::Limit, "not enough memory");
        std::size_t in = 0;
        const libdeflate_result r =
            libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), raw, std::size_t(rawSize), &in, &made);
        libdeflate_free_decompressor(d);
        if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
            // More data than the picture: libdeflate says so without
            // promising what it wrote; zlib fills the picture and stops.
            made = InflatePrefix(stream, raw, std::size_t(rawSize));
        } else if (r != LIBDEFLATE_SUCCESS) {
            bool checksum = false;
            made = InflatePrefix(stream, raw, std::size_t(rawSize), &checksum);
            if (damage.empty())
                damage = checksum ? "the image data's checksum (Adler-32) is wrong" : "the image data is damaged";
        } else if (made < rawSize && damage.empty()) {
            damage = "the image data ends before the picture does";
        }
    }
    // Unfiltered row by row and stored; a row whose bytes did not all
    // arrive ends the picture (its rows after are left empty).
    std::vector<uint8_t> zeros(rowBytesOf(p.width) + 8, 0);
    // In place: the row being widened and the one before it, unfiltered.
    std::vector<uint8_t> copies(inPlace ? 2 * (fullRow + 8) : 0);
    const bool direct = bitmapOffset || (target.access && !target.indexed && !p.interlaced);
    std::size_t at = 0;
    uint32_t rowsDone = 0, passDone = 0;
    bool complete = true;
    const uint64_t totalRows = p.interlaced ? uint64_t(p.height) * 2 : p.height;
    uint64_t rowsSeen = 0;
    // A large deep picture done in place: rows are unfiltered from the
    // stored bytes into a ring of rows here, and widened to their place on
    // a second core (the widening was a tenth of reading a 16-bit PNG).
    // Widening row y writes over stored rows up to y only, which this side
    // has finished with: it keeps its prior row in the ring.
    const bool threaded = inPlace && uint64_t(fullRow) * p.height >= (uint64_t(8) << 20);
    if (threaded) {
        constexpr uint32_t kRing = 32;
        const std::size_t slot = fullRow + 8;
        std::vector<uint8_t> ring(kRing * slot);
        std::atomic<uint32_t> produced{0}, consumed{0};
        std::atomic<bool> finished{false};
        std::thread widener([&] {
            for (uint32_t r = 0;; ++r) {
                while (produced.load(std::memory_order_acquire) <= r) {
                    if (finished.load(std::memory_order_acquire) && produced.load(std::memory_order_acquire) <= r)
                        return;
                    std::this_thread::yield();
                }
                target.Store(r, ring.data() + (r % kRing) * slot, 0, 1, p.width);
                consumed.store(r + 1, std::memory_order_release);
            }
        });
        // The worker is stopped and joined on every way out (a cancel
        // throws from the progress report).
        struct Join {
            std::atomic<bool>& finished;
            std::thread& worker;
            ~Join() {
                finished.store(true, std::memory_order_release);
                if (worker.joinable()) worker.join();
            }
        } join{finished, widener};
        const uint8_t* prior = zeros.data();
        for (uint32_t r = 0; r < p.height; ++r) {
            if (at + 1 + fullRow > made) {
                complete = false;
                break;
            }
            while (r - consumed.load(std::memory_order_acquire) >= kRing - 1) std::this_thread::yield();
            uint8_t* into = ring.data() + (r % kRing) * slot;
            if (!Unfilter(raw[at], into, raw + at + 1, prior, fullRow, bpp)) {
                complete = false;
                if (damage.empty()) damage = "a row has the unknown filter type " + std::to_string(raw[at]);
                break;
            }
            produced.store(r + 1, std::memory_order_release);
            prior = into;
            at += 1 + fullRow;
            rowsDone = r + 1;
            if ((r & 255) == 0) context.Report(uint32_t(uint64_t(r) * 100 / p.height));
        }
    }
    for (int pass = 0; pass < (p.interlaced ? 7 : 1) && complete && !threaded; ++pass) {
        const uint32_t w = p.interlaced ? PassSize(p.width, kX0[pass], kDx[pass]) : p.width;
        const uint32_t h = p.interlaced ? PassSize(p.height, kY0[pass], kDy[pass]) : p.height;
        if (!w || !h) continue;
        const std::size_t rowBytes = rowBytesOf(w);
        const uint8_t* prior = zeros.data();
        for (uint32_t r = 0; r < h; ++r) {
            if (at + 1 + rowBytes > made) {
                complete = false;
                break;
            }
            uint8_t* row = raw + at + 1;
            const uint32_t y = p.interlaced ? uint32_t(kY0[pass]) + r * uint32_t(kDy[pass]) : r;
            // 8-bit RGB rows are unfiltered straight into the bitmap (its
            // rows are the stored bytes): no copy after.
            if (direct) {
                uint8_t* into = target.access->MutableRow(int32_t(y));
                // Two Paeth rows in a row (most of a photograph's) together.
                const std::size_t second = at + 1 + rowBytes;
                uint32_t unfiltered = 1;
                if (raw[at] == 4 && r + 1 < h && second + 1 + rowBytes <= made && raw[second] == 4 &&
                    PaethTwo(into, row, target.access->MutableRow(int32_t(y + 1)), raw + second + 1, prior, rowBytes,
                             bpp)) {
                    unfiltered = 2;
                } else if (!Unfilter(raw[at], into, row, prior, rowBytes, bpp)) {
                    complete = false;
                    if (damage.empty()) damage = "a row has the unknown filter type " + std::to_string(raw[at]);
                    break;
                }
                for (uint32_t k = 0; k < unfiltered; ++k) {
                    prior = target.access->MutableRow(int32_t(y + k));
                    if (target.indexed) target.largestIndex = std::max(target.largestIndex, Largest(prior, rowBytes));
                }
                at += unfiltered * (1 + rowBytes);
                r += unfiltered - 1;
                rowsDone = r + 1;
                // Every 256 rows, whether the last step made one row or two.
                if (((rowsSeen + unfiltered) >> 8) != (rowsSeen >> 8))
                    context.Report(uint32_t(std::min<uint64_t>(99, (rowsSeen + unfiltered) * 100 / totalRows)));
                rowsSeen += unfiltered;
                continue;
            }
            if (!Unfilter(raw[at], row, row, prior, rowBytes, bpp)) {
                complete = false;
                if (damage.empty()) damage = "a row has the unknown filter type " + std::to_string(raw[at]);
                break;
            }
            if (inPlace) {
                uint8_t* copy = copies.data() + (r & 1) * (fullRow + 8);
                std::memcpy(copy, row, rowBytes);
                row = copy;
            }
            if (p.interlaced) target.Store(y, row, uint32_t(kX0[pass]), uint32_t(kDx[pass]), w);
            else target.Store(y, row, 0, 1, w);
            prior = row;
            at += 1 + rowBytes;
            if ((++rowsSeen & 255) == 0) context.Report(uint32_t(std::min<uint64_t>(99, rowsSeen * 100 / totalRows)));
            if (!p.interlaced) rowsDone = r + 1;
        }
        if (complete) passDone = uint32_t(pass) + 1;
    }
    owned.reset();
    // Rows never reached hold stored bytes where done in place: they are
    // cleared (transparent black, as elsewhere).
    if (inPlace && !complete)
        std::fill(target.deep->rgba.begin() + std::ptrdiff_t(std::size_t(rowsDone) * p.width * 4),
                  target.deep->rgba.end(), uint16_t(0));
    if (bitmapOffset && !complete)
        std::memset(target.access->MutableRow(int32_t(rowsDone)), 0,
                    target.access->Stride() * (std::size_t(p.height) - rowsDone));
    Graphic g = target.Result(complete);
    if (p.physical)
        // Pixels per metre to hundredths of a millimetre: 100000 per metre.
        g.SetPreferredSize({int32_t(std::lround(double(p.width) * 100000.0 / p.xPerMetre)),
                            int32_t(std::lround(double(p.height) * 100000.0 / p.yPerMetre))},
                           MapMode{MapMode::HundredthMm});
    if (!complete) {
        // Said as every reader says it, with the row the picture stops at.
        const std::string where = p.interlaced
                                      ? " in pass " + std::to_string(passDone + 1) + " of 7"
                                      : " at row " + std::to_string(rowsDone) + " of " + std::to_string(p.height);
        const bool cut = damage.rfind("the file ends", 0) == 0 || damage.rfind("the image data ends", 0) == 0;
        throw Error::EndedEarly(g, cut ? "the input ended early" + where : "damaged PNG data" + where + ": " + damage);
    }
    // Damage past the last row (a wrong checksum, a file cut or a chunk
    // damaged after the data's last row) costs no pixel: the picture is
    // given whole, as browsers show it, and the damage is said.
    if (!damage.empty()) context.Lost("damaged PNG data after the picture's last row: " + damage);
    return g;
}
}  // namespace

Graphic ReadPng(std::span<const uint8_t> bytes, ReadContext& context) { return Read(bytes, nullptr, context); }
Graphic ReadPngInPlace(std::span<uint8_t> bytes, ReadContext& context) { return Read(bytes, bytes.data(), context); }

}  // namespace fh
