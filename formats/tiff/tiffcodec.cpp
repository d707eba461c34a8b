// TIFF through libtiff: the reader takes strips and tiles of 1 to 16 bits,
// grey, RGB and palette, with alpha associated or not, every page as a
// frame; the writer stores 8 or 16 bits, grey or RGB, with unassociated
// alpha, compressed with Deflate (or LZW, or not at all) and a horizontal
// predictor. libtiff works on the bytes in memory; nothing of a picture is
// allocated before its claim is checked against what the file holds.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"
#include "host/optionstore.h"
#include "host/stream.h"

namespace fh {
namespace {

// The file in memory, as libtiff's client procedures see it. A writer's
// bytes grow in `written`.
struct Memory {
    std::span<const uint8_t> bytes;
    std::vector<uint8_t>* written = nullptr;
    uint64_t at = 0;
    std::string error;  // libtiff's last complaint

    uint64_t Size() const { return written ? written->size() : bytes.size(); }
};

tmsize_t MemoryRead(thandle_t h, void* out, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    const uint64_t size = m->Size();
    if (n <= 0 || m->at >= size) return 0;
    const uint64_t take = std::min<uint64_t>(uint64_t(n), size - m->at);
    std::memcpy(out, (m->written ? m->written->data() : m->bytes.data()) + m->at, std::size_t(take));
    m->at += take;
    return tmsize_t(take);
}
tmsize_t MemoryWrite(thandle_t h, void* in, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    if (!m->written || n < 0) return -1;
    const uint64_t end = m->at + uint64_t(n);
    if (end > m->written->size()) m->written->resize(std::size_t(end));
    std::memcpy(m->written->data() + m->at, in, std::size_t(n));
    m->at = end;
    return n;
}
toff_t MemorySeek(thandle_t h, toff_t offset, int whence) {
    auto* m = static_cast<Memory*>(h);
    const uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->Size() : 0;
    m->at = base + offset;
    return m->at;
}
int MemoryClose(thandle_t) { return 0; }
toff_t MemorySize(thandle_t h) { return static_cast<Memory*>(h)->Size(); }
int NoMap(thandle_t, void**, toff_t*) { return 0; }
void NoUnmap(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* data, const char*, const char* format, va_list args) {
    // The last complaint is kept: it is the one nearest the failure
    // (libtiff also complains of tags it skips, before anything fails).
    auto* m = static_cast<Memory*>(data);
    char text[300];
    std::vsnprintf(text, sizeof text, format, args);
    m->error = text;
    return 1;
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// One libtiff handle, closed on every path.
struct Handle {
    TIFF* tif = nullptr;
    ~Handle() {
        if (tif) TIFFClose(tif);
    }
};

TIFF* Open(Memory& m, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &m);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &m);
    // No single allocation of libtiff's own (a strip, a tile, a table)
    // beyond this: a header cannot make it take more.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(1) << 30);
    TIFF* tif = TIFFClientOpenExt("memory", mode, &m, MemoryRead, MemoryWrite, MemorySeek, MemoryClose, MemorySize,
                                  NoMap, NoUnmap, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

// The most bytes of picture one byte of compressed data can give (a run of
// PackBits: 128 from 2; LZW: a 4096-byte string from a 12-bit code;
// Deflate: 258 bytes from about 2 bits); a claim beyond it is refused
// before the picture's memory is taken.
uint64_t MostExpansion(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    case COMPRESSION_LZW: return 2731;
    default: return 1u << 14;  // fax and other codes of bilevel pictures
    }
}

std::string Why(const Memory& m, const std::string& what) { return m.error.empty() ? what : what + ": " + m.error; }

// One page as 16-bit RGBA.
struct Page {
    std::shared_ptr<DeepPicture> deep;
    Size physical;  // hundredths of a millimetre; empty: none recorded
    bool complete = true;
};

Page ReadPage(TIFF* tif, Memory& m, ReadContext& context, bool partial) {
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bps = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG,
             compression = COMPRESSION_NONE;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) || !w || !h)
        throw Error(Fault::Input, Why(m, "the TIFF page has no size"));
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    const int colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE &&
        photometric != PHOTOMETRIC_RGB && photometric != PHOTOMETRIC_PALETTE)
        throw Error(Fault::Input, "unsupported TIFF colour space (photometric " + std::to_string(photometric) +
                                      "): grey, RGB and palette pages are read");
    if (bps != 1 && bps != 2 && bps != 4 && bps != 8 && bps != 16)
        throw Error(Fault::Input, "unsupported TIFF sample size of " + std::to_string(bps) + " bits");
    if (photometric == PHOTOMETRIC_PALETTE && bps == 16)
        throw Error(Fault::Input, "unsupported TIFF palette of 16-bit indices");
    if (spp < colours) throw Error(Fault::Input, "the TIFF page has fewer samples a pixel than its colours need");
    // Colour, alpha and a few more: a page claiming more samples a pixel is
    // a damaged one, and would make its rows huge.
    if (spp > colours + 8)
        throw Error(Fault::Input, "the TIFF page claims " + std::to_string(spp) + " samples a pixel");
    if (planar != PLANARCONFIG_CONTIG) throw Error(Fault::Input, "unsupported TIFF layout: samples in separate planes");
    uint16_t extras = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extras, &extraTypes);
    // The first extra sample is alpha when it says so; one unspecified
    // extra sample of grey + 1 or RGB + 1 is taken as unassociated alpha,
    // as other readers take it.
    const bool alpha =
        spp > colours && ((extras > 0 && extraTypes && extraTypes[0] != EXTRASAMPLE_UNSPECIFIED) || spp == colours + 1);
    const bool associated = alpha && extras > 0 && extraTypes && extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
    if (!WithinPixelLimit(w, h)) throw Error(Fault::Limit, "the picture is larger than the pixel limit");

    // What the page claims against what the file holds.
    const bool tiled = TIFFIsTiled(tif);
    const uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t* counts = nullptr;
    uint64_t* offsets = nullptr;
    if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) ||
        !TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) || !counts || !offsets)
        throw Error(Fault::Input, Why(m, "the TIFF page says nowhere where its data is"));
    uint64_t held = 0;
    for (uint32_t i = 0; i < pieces; ++i)
        if (offsets[i] < m.bytes.size()) held += std::min<uint64_t>(counts[i], m.bytes.size() - offsets[i]);
    const uint64_t rowBytes = (uint64_t(w) * spp * bps + 7) / 8;
    const uint64_t needed = rowBytes * h;
    if (held * MostExpansion(compression) < needed && !partial)
        throw Error(Fault::EndedEarly, "the input ended early: the page claims " + std::to_string(w) + " x " +
                                           std::to_string(h) + " pixels (" + std::to_string(needed) +
                                           " bytes), which its " + std::to_string(held) +
                                           " bytes of data cannot hold (--partial writes what was decoded)");

    Page page;
    try {
        page.deep = std::make_shared<DeepPicture>();
        page.deep->rgba.assign(std::size_t(w) * h * 4, 0);
    } catch (const std::bad_alloc&) {
        CallScope::NoteOutOfMemory(uint64_t(w) * h * 8);
        throw Error(Fault::Limit, "not enough memory for the picture");
    }
    DeepPicture& d = *page.deep;
    d.width = int32_t(w);
    d.height = int32_t(h);
    d.bits = bps == 16 ? 16 : 8;
    d.alpha = alpha;

    // The palette: 16-bit entries, or 8-bit ones written by programs that
    // forget to scale them (every entry below 256), as other readers allow.
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    bool eightBitPalette = false;
    if (photometric == PHOTOMETRIC_PALETTE) {
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
            throw Error(Fault::Input, "the TIFF palette page has no colour map");
        eightBitPalette = true;
        for (uint32_t i = 0; i < (1u << bps); ++i)
            eightBitPalette = eightBitPalette && red[i] < 256 && green[i] < 256 && blue[i] < 256;
    }
    const uint32_t top = (1u << bps) - 1;
    auto sampleAt = [bps, top](const uint8_t* row, std::size_t s) -> uint32_t {
        if (bps == 16) {
            uint16_t v;
            std::memcpy(&v, row + 2 * s, 2);
            return v;
        }
        if (bps == 8) return row[s];
        const std::size_t bit = s * bps;
        return uint32_t(row[bit / 8] >> (8 - bps - bit % 8)) & top;
    };
    auto to16 = [top](uint32_t v) { return uint16_t(v * 65535u / top); };
    // A run of `count` pixels of a decoded row into the picture at (x, y).
    auto store = [&](const uint8_t* row, uint32_t count, uint32_t x0, uint32_t y) {
        uint16_t* out = &d.rgba[(std::size_t(y) * w + x0) * 4];
        for (uint32_t x = 0; x < count; ++x, out += 4) {
            const std::size_t s = std::size_t(x) * spp;
            if (photometric == PHOTOMETRIC_PALETTE) {
                const uint32_t i = sampleAt(row, s);
                const uint32_t k = eightBitPalette ? 257 : 1;
                out[0] = uint16_t(red[i] * k), out[1] = uint16_t(green[i] * k), out[2] = uint16_t(blue[i] * k);
            } else if (colours == 3) {
                for (int c = 0; c < 3; ++c) out[c] = to16(sampleAt(row, s + std::size_t(c)));
            } else {
                uint16_t v = to16(sampleAt(row, s));
                if (photometric == PHOTOMETRIC_MINISWHITE) v = uint16_t(65535 - v);
                out[0] = out[1] = out[2] = v;
            }
            out[3] = alpha ? to16(sampleAt(row, s + std::size_t(colours))) : 65535;
            // Associated alpha divided out once, rounded.
            if (associated)
                for (int c = 0; c < 3; ++c)
                    out[c] = out[3]
                                 ? uint16_t(std::min<uint32_t>(65535, (uint32_t(out[c]) * 65535 + out[3] / 2) / out[3]))
                                 : 0;
        }
    };

    tmsize_t pieceSize = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (pieceSize <= 0) throw Error(Fault::Input, Why(m, "the TIFF page's data layout is invalid"));
    // A strip or tile is decoded only as far as the file's data can reach
    // (--partial on a header that claims more takes no more memory than
    // the data could fill); libtiff stops at the buffer's end.
    pieceSize = tmsize_t(
        std::min<uint64_t>(uint64_t(pieceSize), std::max<uint64_t>(held * MostExpansion(compression), 1 << 20)));
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[std::size_t(pieceSize)]);
    if (!piece) throw Error(Fault::Limit, "not enough memory for the picture");
    uint32_t tileW = 0, tileH = 0, rowsPerStrip = h;
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileW);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileH);
        if (!tileW || !tileH) throw Error(Fault::Input, "the TIFF page has tiles of no size");
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        rowsPerStrip = std::clamp<uint32_t>(rowsPerStrip, 1, h);
    }
    const uint64_t tileRowBytes = (uint64_t(tileW) * spp * bps + 7) / 8;
    for (uint32_t i = 0; i < pieces; ++i) {
        if ((i & 15) == 0) context.Report(uint32_t(uint64_t(i) * 100 / pieces));
        std::memset(piece.get(), 0, std::size_t(pieceSize));
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, i, piece.get(), pieceSize)
                                   : TIFFReadEncodedStrip(tif, i, piece.get(), pieceSize);
        if (got < 0) {
            page.complete = false;
            if (!partial) break;
            continue;
        }
        if (tiled) {
            const uint32_t across = (w + tileW - 1) / tileW;
            const uint32_t x0 = (i % across) * tileW, y0 = (i / across) * tileH;
            if (y0 >= h) continue;
            const uint32_t cols = std::min(tileW, w - x0);
            const uint32_t rows = uint32_t(std::min<uint64_t>(std::min(tileH, h - y0), uint64_t(got) / tileRowBytes));
            for (uint32_t r = 0; r < rows; ++r) store(piece.get() + r * tileRowBytes, cols, x0, y0 + r);
        } else {
            const uint32_t y0 = i * rowsPerStrip;
            if (y0 >= h) continue;
            const uint32_t rows =
                uint32_t(std::min<uint64_t>(std::min(rowsPerStrip, h - y0), uint64_t(got) / rowBytes));
            for (uint32_t r = 0; r < rows; ++r) store(piece.get() + r * rowBytes, w, 0, y0 + r);
        }
    }
    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) && xres > 0 &&
        yres > 0) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        const double perUnit = unit == RESUNIT_CENTIMETER ? 1000.0 : unit == RESUNIT_INCH ? 2540.0 : 0.0;
        if (perUnit > 0)
            page.physical = {int32_t(std::lround(w * perUnit / xres)), int32_t(std::lround(h * perUnit / yres))};
    }
    return page;
}

Graphic StillOf(const Page& p) {
    Graphic g;
    g.AssignDeep(p.deep);
    if (g.IsEmpty()) throw Error(Fault::Limit, "not enough memory for the picture");
    if (p.physical.width > 0 && p.physical.height > 0) g.SetPreferredSize(p.physical, MapMode{MapMode::HundredthMm});
    return g;
}

}  // namespace

Graphic ReadTiff(std::span<const uint8_t> bytes, ReadContext& context) {
    Memory m;
    m.bytes = bytes;
    Handle h;
    h.tif = Open(m, "rm");
    if (!h.tif) throw Error(Fault::Input, Why(m, "not a TIFF file libtiff can open"));
    // Pages are frames, each at its own size; a still takes the first, and
    // --frame N the page asked for alone.
    if (context.page > 0 && !TIFFSetDirectory(h.tif, tdir_t(context.page))) {
        const int held = TIFFNumberOfDirectories(h.tif);
        throw Error(Fault::Input, "the file has no page " + std::to_string(context.page) + ": it has " +
                                      std::to_string(held) + (held == 1 ? " page" : " pages") +
                                      "; --frame counts from 0");
    }
    if (context.page >= 0) context.firstFrameOnly = true;
    Animation pages;
    Graphic first;
    int count = 0;
    bool sixteen = false;
    auto sofar = [&] {
        if (count <= 1) return first;
        Animation a = pages;
        a.FitDisplayToFrames();
        Graphic g;
        g.Assign(a);
        return g;
    };
    do {
        const Page page = ReadPage(h.tif, m, context, context.partial);
        if (!page.complete) {
            // What was decoded: the pages before, and this one as far as
            // its data goes.
            if (count == 0) first = StillOf(page);
            else pages.AddFrame(AnimationFrame{StillOf(page).MaskedBitmap(), {0, 0}, 0, 0});
            ++count;
            throw Error::EndedEarly(
                sofar(), Why(m, "damaged TIFF data in page " + std::to_string(count - 1) + " (counted from 0)"));
        }
        ++count;
        sixteen = sixteen || page.deep->bits > 8;
        if (count == 1) {
            first = StillOf(page);
            if (context.firstFrameOnly) break;
        }
        if (!pages.AddFrame(AnimationFrame{StillOf(page).MaskedBitmap(), {0, 0}, 0, 0})) break;
    } while (TIFFReadDirectory(h.tif));
    context.frames = count;
    if (count > 1 && sixteen) context.Lost("the pages of a file of several are read at 8 bits a sample");
    return sofar();
}

namespace {

// The compressions the writer offers, by the option's values.
uint16_t CompressionOf(const std::string& value) {
    if (value == "lzw") return COMPRESSION_LZW;
    if (value == "none") return COMPRESSION_NONE;
    return COMPRESSION_ADOBE_DEFLATE;
}

}  // namespace

void WriteTiff(const Graphic& graphic, Stream& out, const std::string& compressionName) {
    const MaskedBitmap masked = graphic.MaskedBitmap();
    if (masked.Image().IsEmpty()) throw Error(Fault::Output, "the picture is empty");
    // The samples to write, as 16-bit RGBA: the deep picture, or the
    // bitmap and its mask.
    std::shared_ptr<const DeepPicture> deep = graphic.SharedDeep();
    if (!deep || !deep->HasSamples() || graphic.IsAnimated()) {
        const RgbImage rgb = ToRgb(masked);
        auto made = std::make_shared<DeepPicture>();
        made->width = rgb.width;
        made->height = rgb.height;
        made->rgba.resize(std::size_t(rgb.width) * std::size_t(rgb.height) * 4);
        for (std::size_t i = 0; i < std::size_t(rgb.width) * std::size_t(rgb.height); ++i) {
            for (int c = 0; c < 3; ++c)
                made->rgba[4 * i + std::size_t(c)] = uint16_t(rgb.rgb[3 * i + std::size_t(c)] * 257);
            made->rgba[4 * i + 3] = !rgb.transparent.empty() && rgb.transparent[i] ? 0 : 65535;
        }
        deep = made;
    }
    const DeepNeeds needs = NeedsOf(*deep);
    const uint16_t bps = needs.sixteen ? 16 : 8;
    const uint16_t colours = needs.grey ? 1 : 3;
    const uint16_t spp = uint16_t(colours + (needs.anyAlpha ? 1 : 0));
    const uint32_t w = uint32_t(deep->width), h = uint32_t(deep->height);
    const uint16_t compression = CompressionOf(compressionName);

    std::vector<uint8_t> file;
    Memory m;
    m.written = &file;
    {
        Handle tiff;
        // Big-endian as most writers; BigTIFF only where the classic
        // format's 4 GB cannot hold the picture.
        const uint64_t raw = uint64_t(w) * h * spp * bps / 8;
        tiff.tif = Open(m, raw > (uint64_t(3) << 30) ? "w8" : "w");
        if (!tiff.tif) throw Error(Fault::Output, Why(m, "libtiff could not start the file"));
        TIFF* t = tiff.tif;
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, colours == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
        if (compression != COMPRESSION_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(t, TIFFTAG_ZIPQUALITY, 6);
        if (needs.anyAlpha) {
            const uint16_t kinds[] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, kinds);
        }
        const uint64_t rowBytes = uint64_t(w) * spp * bps / 8;
        // Strips of about 256 KB: large enough to compress well, small
        // enough for readers that take a strip at a time.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(std::max<uint64_t>(1, (uint64_t(256) << 10) / rowBytes)));
        if (graphic.PreferredUnit().unit != MapMode::Pixel) {
            const Size mm =
                ConvertSize(graphic.PreferredSize(), graphic.PreferredUnit(), MapMode{MapMode::HundredthMm});
            if (mm.width > 0 && mm.height > 0) {
                TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
                TIFFSetField(t, TIFFTAG_XRESOLUTION, float(w * 2540.0 / mm.width));
                TIFFSetField(t, TIFFTAG_YRESOLUTION, float(h * 2540.0 / mm.height));
            }
        }
        std::vector<uint8_t> row(static_cast<std::size_t>(rowBytes));
        for (uint32_t y = 0; y < h; ++y) {
            if ((y & 63) == 0 && CallScope::ReportPhase("writing", uint32_t(uint64_t(y) * 100 / h)))
                throw Error::Cancelled();
            const uint16_t* p = deep->Pixel(0, int32_t(y));
            uint8_t* o = row.data();
            for (uint32_t x = 0; x < w; ++x, p += 4)
                for (int c = 0; c < 4; ++c) {
                    if ((colours == 1 && (c == 1 || c == 2)) || (c == 3 && !needs.anyAlpha)) continue;
                    if (bps == 16) {
                        std::memcpy(o, &p[c], 2);  // libtiff writes the machine's order and says so
                        o += 2;
                    } else {
                        *o++ = To8(p[c]);
                    }
                }
            if (TIFFWriteScanline(t, row.data(), y, 0) < 0)
                throw Error(Fault::Output, Why(m, "libtiff could not write"));
        }
        // Closing writes the directory.
        tiff.tif = nullptr;
        TIFFClose(t);
        if (!m.error.empty()) throw Error(Fault::Output, Why(m, "libtiff could not write"));
    }
    out.WriteBytes(file.data(), file.size());
}

}  // namespace fh
