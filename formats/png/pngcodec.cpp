#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"

namespace fh {
namespace {

struct ReadState {
    char message[200] = "";
};

void OnError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<ReadState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg);
    png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

// One decoding's state, on the heap so that nothing the longjmp crosses
// lives in automatic storage changed after setjmp.
struct PngDecode {
    ReadState state;
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_uint_32 width = 0, height = 0;
    // Palette pictures (and grey ones without transparency) are read
    // straight into an 8-bit bitmap: indices stay indices. Everything else
    // goes through RGBA rows into a 24-bit bitmap and a mask.
    bool indexed = false;
    // 16-bit samples, alpha and transparent keys: read as 16-bit RGBA into
    // the deep picture (8-bit values as v * 257), which the host reduces.
    std::shared_ptr<DeepPicture> deep;
    Bitmap image;
    PixelWriteAccess* access = nullptr;
    std::vector<uint8_t> rgb;  // RGB rows: one row, or all of them when interlaced
    std::vector<ColourChunk> colourChunks;
    int colourType = 0, depth = 0;
    std::vector<uint8_t> alphaRow;  // indexed: alpha of each palette entry
    std::vector<uint8_t> mask;      // per pixel, 1 = transparent
    bool interlaced = false;
    bool rowsComplete = false;
    int passes = 1;
    png_uint_32 rowsStored = 0;  // rows whose last pass has arrived
    ReadContext* context = nullptr;
    std::string refusal;  // why Setup refused, or "cancelled"
    Fault refusalFault = Fault::Input;

    ~PngDecode() {
        if (access) image.CloseAccess(access);
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }

    void StoreRow(png_uint_32 y, const uint8_t* row) {
        if (deep) return;  // read in place
        uint8_t* m = mask.empty() ? nullptr : &mask[std::size_t(y) * width];
        if (indexed) {
            if (m)
                for (png_uint_32 x = 0; x < width; ++x) m[x] = alphaRow[row[x]] < 128;
            return;
        }
        std::memcpy(access->MutableRow(int32_t(y)), row, std::size_t(width) * 3);
    }

    Graphic Result() {
        if (access) image.CloseAccess(access);
        access = nullptr;
        Graphic g;
        if (deep) {
            deep->colourChunks = colourChunks;
            deep->pngColourType = uint8_t(colourType);
            deep->pngDepth = uint8_t(depth);
            g.AssignDeep(deep);
            if (g.IsEmpty()) throw Error(Fault::Limit, "not enough memory for the picture");
            return g;
        }
        bool transparent = false;
        for (uint8_t t : mask) transparent = transparent || t;
        if (!transparent) {
            g.Assign(MaskedBitmap(image));
        } else {
            Bitmap bits({int32_t(width), int32_t(height)}, 1);
            PixelWriteAccess* m = bits.OpenWriteAccess();
            if (!m) throw Error(Fault::Limit, "not enough memory for the mask");
            m->SetPaletteSize(2);
            m->SetPaletteColor(1, PaletteColor(255, 255, 255));
            for (png_uint_32 y = 0; y < height; ++y)
                for (png_uint_32 x = 0; x < width; ++x)
                    if (mask[std::size_t(y) * width + x])
                        m->SetPixel(int32_t(y), int32_t(x), PaletteColor::FromIndex(1));
            bits.CloseAccess(m);
            g.Assign(MaskedBitmap(image, bits));
        }
        // A palette with alpha keeps its indices in the bitmap; the alpha
        // (and the colours under it) go beside them.
        if (indexed && !mask.empty()) {
            auto d = std::make_shared<DeepPicture>();
            d->width = int32_t(width);
            d->height = int32_t(height);
            d->alpha = true;
            d->colourChunks = colourChunks;
            d->pngColourType = uint8_t(colourType);
            d->pngDepth = uint8_t(depth);
            d->rgba.resize(std::size_t(width) * height * 4);
            PixelReadAccess* a = image.OpenReadAccess();
            if (!a) throw Error(Fault::Limit, "not enough memory for the picture");
            uint16_t lut[256][4];
            for (int i = 0; i < 256; ++i) {
                const PaletteColor c = i < a->PaletteSize() ? a->PaletteColor(uint16_t(i)) : PaletteColor();
                lut[i][0] = uint16_t(c.red * 257), lut[i][1] = uint16_t(c.green * 257);
                lut[i][2] = uint16_t(c.blue * 257), lut[i][3] = uint16_t(alphaRow[std::size_t(i)] * 257);
            }
            for (png_uint_32 y = 0; y < height; ++y) {
                const uint8_t* row = a->Row(int32_t(y));
                uint16_t* out = &d->rgba[std::size_t(y) * width * 4];
                for (png_uint_32 x = 0; x < width; ++x) std::memcpy(out + 4 * x, lut[row[x]], 8);
            }
            image.CloseAccess(a);
            g.AttachDeep(d);
        } else if (!colourChunks.empty()) {
            auto d = std::make_shared<DeepPicture>();
            d->width = int32_t(width);
            d->height = int32_t(height);
            d->colourChunks = colourChunks;
            d->pngColourType = uint8_t(colourType);
            d->pngDepth = uint8_t(depth);
            g.AttachDeep(d);
        }
        return g;
    }
};

// The colour chunks before the image data, as they are. Each is bounded
// (an ICC profile is rarely above a few hundred kilobytes): a larger one is
// left behind rather than copied.
std::vector<ColourChunk> ColourChunks(std::span<const uint8_t> bytes) {
    std::vector<ColourChunk> kept;
    constexpr std::size_t kLargest = std::size_t(4) << 20;
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const uint32_t n =
            uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
        const char* type = reinterpret_cast<const char*>(&bytes[at + 4]);
        if (std::memcmp(type, "IDAT", 4) == 0 || n > bytes.size() - at - 12) break;
        for (const char* wanted : {"gAMA", "cHRM", "sRGB", "iCCP", "sBIT"})
            if (std::memcmp(type, wanted, 4) == 0 && n <= kLargest) {
                ColourChunk c;
                std::memcpy(c.type.data(), type, 4);
                c.data.assign(&bytes[at + 8], &bytes[at + 8] + n);
                kept.push_back(std::move(c));
            }
        at += std::size_t(n) + 12;
    }
    return kept;
}

}  // namespace

namespace {

// The picture's memory and libpng's transformations, once the header is
// read; empty, or why the picture is refused.
std::string Setup(PngDecode& d) {
    png_structp png = d.png;
    png_infop info = d.info;
    d.width = png_get_image_width(png, info);
    d.height = png_get_image_height(png, info);
    if (!WithinPixelLimit(d.width, d.height)) return "the picture is larger than the pixel limit";
    const int colourType = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS);
    d.colourType = colourType;
    d.depth = depth;
    d.indexed = colourType == PNG_COLOR_TYPE_PALETTE || (colourType == PNG_COLOR_TYPE_GRAY && depth <= 8 && !hasTrns);
    const bool deep = !d.indexed && (depth == 16 || hasTrns || (colourType & PNG_COLOR_MASK_ALPHA));
    if (d.indexed) {
        png_set_packing(png);
        if (colourType == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
    } else if (deep) {
        // Samples as the file holds them: no gamma, no scaling but the
        // exact widening of 8 bits to 16 (v * 257).
        png_set_expand(png);
        png_set_expand_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
        if (std::endian::native == std::endian::little) png_set_swap(png);
    } else {
        png_set_expand(png);
        png_set_gray_to_rgb(png);
    }
    d.passes = png_set_interlace_handling(png);
    d.interlaced = d.passes > 1;
    png_read_update_info(png, info);

    if (deep) {
        try {
            d.deep = std::make_shared<DeepPicture>();
            d.deep->width = int32_t(d.width);
            d.deep->height = int32_t(d.height);
            d.deep->bits = depth == 16 ? 16 : 8;
            d.deep->alpha = hasTrns || (colourType & PNG_COLOR_MASK_ALPHA);
            d.deep->rgba.resize(std::size_t(d.width) * d.height * 4);
        } catch (const std::bad_alloc&) {
            CallScope::NoteOutOfMemory(uint64_t(d.width) * d.height * 8);
            return "not enough memory for the picture";
        }
        return {};
    }
    d.image = Bitmap({int32_t(d.width), int32_t(d.height)}, d.indexed ? 8 : 24);
    d.access = d.image.OpenWriteAccess();
    if (!d.access) return "not enough memory for the picture";
    // A mask only where the file can say that a pixel is transparent: an
    // opaque 4096 x 4096 picture saves 16 MB.
    if (hasTrns) d.mask.assign(std::size_t(d.width) * d.height, 0);
    if (d.indexed) {
        d.alphaRow.assign(256, 255);
        if (colourType == PNG_COLOR_TYPE_PALETTE) {
            png_colorp palette = nullptr;
            int count = 0;
            png_get_PLTE(png, info, &palette, &count);
            d.access->SetPaletteSize(uint16_t(count));
            for (int i = 0; i < count; ++i)
                d.access->SetPaletteColor(uint16_t(i), PaletteColor(palette[i].red, palette[i].green, palette[i].blue));
            png_bytep alpha = nullptr;
            int alphas = 0;
            if (hasTrns && png_get_tRNS(png, info, &alpha, &alphas, nullptr) && alpha)
                for (int i = 0; i < alphas && i < 256; ++i) d.alphaRow[std::size_t(i)] = alpha[i];
        } else {
            d.access->SetPaletteSize(256);
            for (int i = 0; i < 256; ++i)
                d.access->SetPaletteColor(uint16_t(i), PaletteColor(uint8_t(i), uint8_t(i), uint8_t(i)));
        }
    } else {
        d.rgb.resize(std::size_t(d.width) * 3 * (d.interlaced ? d.height : 1));
    }
    return {};
}

// libpng's progressive reader hands over each row as soon as the data for
// it has arrived: a file that ends early keeps every row decoded before its
// end (the sequential reader asks for whole buffers and gets none of a
// chunk that is cut). Nothing may be thrown through libpng: a refusal is
// kept and libpng stopped with png_error.
void OnInfo(png_structp png, png_infop) {
    auto* d = static_cast<PngDecode*>(png_get_progressive_ptr(png));
    d->refusal = Setup(*d);
    if (!d->refusal.empty()) png_error(png, "refused");
}

void OnRow(png_structp png, png_bytep newRow, png_uint_32 y, int pass) {
    auto* d = static_cast<PngDecode*>(png_get_progressive_ptr(png));
    if (y >= d->height) return;
    uint8_t* row = d->deep         ? reinterpret_cast<uint8_t*>(&d->deep->rgba[std::size_t(y) * d->width * 4])
                   : d->indexed    ? d->access->MutableRow(int32_t(y))
                   : d->interlaced ? &d->rgb[std::size_t(y) * d->width * 3]
                                   : d->rgb.data();
    if (newRow) png_progressive_combine_row(png, row, newRow);
    if (pass == d->passes - 1) {
        d->StoreRow(y, row);
        d->rowsStored = y + 1;
    }
    const uint64_t done = uint64_t(pass) * d->height + y;
    if ((y & 63) == 0) {
        try {
            d->context->Report(uint32_t(done * 100 / (uint64_t(d->passes) * d->height)));
        } catch (const Error& e) {
            d->refusal = e.what();
            d->refusalFault = e.fault();
            png_error(png, "cancelled");
        }
    }
}

void OnEnd(png_structp png, png_infop) { static_cast<PngDecode*>(png_get_progressive_ptr(png))->rowsComplete = true; }

}  // namespace

Graphic ReadPng(std::span<const uint8_t> bytes, ReadContext& context) {
    auto d = std::make_unique<PngDecode>();
    d->context = &context;
    d->colourChunks = ColourChunks(bytes);
    d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d->state, OnError, OnWarning);
    if (!d->png) throw Error(Fault::Limit, "not enough memory");
    d->info = png_create_info_struct(d->png);
    bool failed = false;
    if (!d->info || setjmp(png_jmpbuf(d->png))) failed = true;
    if (!failed) {
        png_set_progressive_read_fn(d->png, d.get(), OnInfo, OnRow, OnEnd);
        png_set_user_limits(d->png, 0x7FFFFFFF, 0x7FFFFFFF);
        // In pieces, so that progress and cancelling come between them.
        constexpr std::size_t kPiece = std::size_t(1) << 20;
        for (std::size_t at = 0; at < bytes.size() && !d->rowsComplete; at += kPiece)
            png_process_data(d->png, d->info, const_cast<png_bytep>(bytes.data() + at),
                             std::min(kPiece, bytes.size() - at));
    }
    if (!d->refusal.empty()) throw Error(d->refusalFault, d->refusal);
    // A damaged chunk after the last row leaves the picture whole.
    if (failed && !d->rowsComplete && d->rowsStored < d->height)
        throw Error(Fault::Input, std::string("damaged PNG data: ") + d->state.message);
    if (!d->rowsComplete && d->rowsStored < d->height) {
        // The data ended before the picture did.
        if (!d->access) throw Error(Fault::EndedEarly, "the input ended early, before the picture's data");
        throw Error::EndedEarly(d->Result());
    }
    png_uint_32 xppu = 0, yppu = 0;
    int unit = 0;
    const bool physical =
        png_get_pHYs(d->png, d->info, &xppu, &yppu, &unit) && unit == PNG_RESOLUTION_METER && xppu && yppu;
    Graphic g = d->Result();
    if (physical) {
        // Pixels per metre to hundredths of a millimetre: 100000 per metre.
        g.SetPreferredSize({int32_t(std::lround(double(d->width) * 100000.0 / xppu)),
                            int32_t(std::lround(double(d->height) * 100000.0 / yppu))},
                           MapMode{MapMode::HundredthMm});
    }
    return g;
}

}  // namespace fh
