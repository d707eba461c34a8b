/*
 * Decodes a PNG held in memory with libpng into a Graphic: a bitmap, plus a one-bit transparency
 * mask when some pixel is transparent. ReadPng makes libpng read from a ReadState over the bytes
 * and report errors by longjmp back into its setjmp branch, which turns them into CodecError,
 * EndedEarly carrying the rows read so far, or a whole picture when only data after the last row
 * is missing. Palette and 8-bit-or-less grey pictures without tRNS decode straight into 8-bit
 * indexed rows; all others become RGBA rows that PngDecode::StoreRow splits into 24-bit colour and
 * the mask. PngDecode::Result builds the Graphic.
 */
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"

namespace fh {
namespace {

struct ReadState {
    std::span<const uint8_t> bytes;
    std::size_t pos = 0;
    // Tells a cut-off file apart from damaged data in ReadPng's error branch.
    bool ended = false;  // the data stopped before libpng had what it needed
    char message[200] = "";
};

void ReadData(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<ReadState*>(png_get_io_ptr(png));
    // Compared as the bytes left, so pos + n cannot overflow; pos never passes the end, since it
    // only grows after this check.
    if (s->bytes.size() - s->pos < n) {
        s->ended = true;
        // png_error does not return: it calls OnError, which longjmps into ReadPng.
        png_error(png, "the file ends early");
    }
    std::memcpy(out, s->bytes.data() + s->pos, n);
    s->pos += n;
}

void OnError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<ReadState*>(png_get_error_ptr(png));
    // Kept for the error branch; longer messages are cut to 199 characters.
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
    Bitmap image;
    PixelWriteAccess* access = nullptr;
    std::vector<uint8_t> rgba;      // RGBA rows: one row, or all of them when interlaced
    // 255 for every entry the tRNS chunk leaves out, so those entries stay opaque.
    std::vector<uint8_t> alphaRow;  // indexed: alpha of each palette entry
    std::vector<uint8_t> mask;      // per pixel, 1 = transparent
    bool interlaced = false;
    bool rowsComplete = false;

    ~PngDecode() {
        if (access) image.CloseAccess(access);
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }

    void StoreRow(png_uint_32 y, const uint8_t* row, ReadContext& context) {
        uint8_t* m = mask.empty() ? nullptr : &mask[std::size_t(y) * width];
        if (indexed) {
            if (m)
                for (png_uint_32 x = 0; x < width; ++x) m[x] = alphaRow[row[x]] < 128;
            return;
        }
        uint8_t* out = access->MutableRow(int32_t(y));
        bool partial = false;
        for (png_uint_32 x = 0; x < width; ++x) {
            std::memcpy(out + 3 * x, row + 4 * x, 3);
            const uint8_t a = row[4 * x + 3];
            if (m) m[x] = a < 128;
            // Any alpha strictly between 0 and 255 is recorded as lost detail.
            partial = partial || (a != 0 && a != 255);
        }
        if (partial) context.Lost("alpha reduced to a one-bit transparency mask (below one half is transparent)");
    }

    Graphic Result() {
        if (access) image.CloseAccess(access);
        access = nullptr;
        bool transparent = false;
        // A file with tRNS or alpha whose pixels are all opaque still gets no mask bitmap.
        for (uint8_t t : mask) transparent = transparent || t;
        Graphic g;
        if (!transparent) {
            g.Assign(MaskedBitmap(image));
            return g;
        }
        // Pixels set to palette index 1 mark the transparent ones; SetPixel takes the row first.
        Bitmap bits({int32_t(width), int32_t(height)}, 1);
        PixelWriteAccess* m = bits.OpenWriteAccess();
        if (!m) throw CodecError("not enough memory for the mask");
        m->SetPaletteSize(2);
        m->SetPaletteColor(1, PaletteColor(255, 255, 255));
        for (png_uint_32 y = 0; y < height; ++y)
            for (png_uint_32 x = 0; x < width; ++x)
                if (mask[std::size_t(y) * width + x]) m->SetPixel(int32_t(y), int32_t(x), PaletteColor::FromIndex(1));
        bits.CloseAccess(m);
        g.Assign(MaskedBitmap(image, bits));
        return g;
    }
};

}  // namespace

Graphic ReadPng(std::span<const uint8_t> bytes, ReadContext& context) {
    auto d = std::make_unique<PngDecode>();
    d->state.bytes = bytes;
    d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d->state, OnError, OnWarning);
    if (!d->png) throw CodecError("not enough memory");
    d->info = png_create_info_struct(d->png);
    png_uint_32 rowsDone = 0;  // only read after a longjmp through `d`
    // setjmp returns nonzero when OnError longjmps back; a failed info struct takes the same
    // branch.
    if (!d->info || setjmp(png_jmpbuf(d->png))) {
        // Cut after the last row: the picture is whole all the same.
        if (d->rowsComplete) return d->Result();
        // Result closes the write access and hands over the rows decoded so far.
        if (d->state.ended && d->access) throw EndedEarly(d->Result());
        if (d->state.ended) throw CodecError("the input ended early, before the picture's data");
        throw CodecError(std::string("damaged PNG data: ") + d->state.message);
    }
    png_structp png = d->png;
    png_infop info = d->info;
    png_set_read_fn(png, &d->state, ReadData);
    // libpng's own size limits are lifted; WithinPixelLimit below decides instead.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    d->width = png_get_image_width(png, info);
    d->height = png_get_image_height(png, info);
    if (!WithinPixelLimit(d->width, d->height)) throw CodecError("the picture is larger than the pixel limit");
    const int colourType = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS);
    // Grey with tRNS takes the RGBA path, where the transparent grey value becomes a per-pixel
    // alpha.
    d->indexed = colourType == PNG_COLOR_TYPE_PALETTE || (colourType == PNG_COLOR_TYPE_GRAY && depth <= 8 && !hasTrns);
    if (depth == 16) {
        // Rounded to the nearest 8-bit value, as other tools do.
        png_set_scale_16(png);
        context.Lost("16-bit samples reduced to 8 bits");
    }
    if (d->indexed) {
        // Unpacks 1-, 2- and 4-bit samples to one byte each, so a row has one byte per pixel.
        png_set_packing(png);
        if (colourType == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
    } else {
        // Turns palette, low-depth grey and tRNS into full channels; add_alpha supplies an opaque
        // alpha where the file has none.
        png_set_expand(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    }
    // 7 passes for an Adam7 picture, 1 otherwise.
    const int passes = png_set_interlace_handling(png);
    d->interlaced = passes > 1;
    png_read_update_info(png, info);

    d->image = Bitmap({int32_t(d->width), int32_t(d->height)}, d->indexed ? 8 : 24);
    d->access = d->image.OpenWriteAccess();
    if (!d->access) throw CodecError("not enough memory for the picture");
    // A mask only where the file can say that a pixel is transparent: an
    // opaque 4096 x 4096 picture saves 16 MB.
    if (hasTrns || (colourType & PNG_COLOR_MASK_ALPHA)) d->mask.assign(std::size_t(d->width) * d->height, 0);
    if (d->indexed) {
        d->alphaRow.assign(256, 255);
        if (colourType == PNG_COLOR_TYPE_PALETTE) {
            png_colorp palette = nullptr;
            int count = 0;
            png_get_PLTE(png, info, &palette, &count);
            d->access->SetPaletteSize(uint16_t(count));
            for (int i = 0; i < count; ++i)
                d->access->SetPaletteColor(uint16_t(i),
                                           PaletteColor(palette[i].red, palette[i].green, palette[i].blue));
            png_bytep alpha = nullptr;
            int alphas = 0;
            if (hasTrns && png_get_tRNS(png, info, &alpha, &alphas, nullptr) && alpha)
                for (int i = 0; i < alphas && i < 256; ++i) {
                    d->alphaRow[std::size_t(i)] = alpha[i];
                    if (alpha[i] != 0 && alpha[i] != 255)
                        context.Lost("alpha reduced to a one-bit transparency mask (below one half is transparent)");
                }
        } else {
            d->access->SetPaletteSize(256);
            for (int i = 0; i < 256; ++i)
                d->access->SetPaletteColor(uint16_t(i), PaletteColor(uint8_t(i), uint8_t(i), uint8_t(i)));
        }
    } else {
        // An interlaced picture keeps every row, since each pass adds pixels to rows read before:
        // 100 pixels wide and 50 high take 20000 bytes, against 400 for one row.
        d->rgba.resize(std::size_t(d->width) * 4 * (d->interlaced ? d->height : 1));
    }

    // Progress counts rows over all passes: 7 passes of 100 rows make 700, reported every 64th
    // row.
    const uint64_t total = uint64_t(passes) * d->height;
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < d->height; ++y) {
            uint8_t* row = d->indexed      ? d->access->MutableRow(int32_t(y))
                           : d->interlaced ? &d->rgba[std::size_t(y) * d->width * 4]
                                           : d->rgba.data();
            png_read_row(png, row, nullptr);
            // Only the last pass leaves a row complete.
            if (pass == passes - 1) d->StoreRow(y, row, context);
            rowsDone = rowsDone + 1;
            if ((y & 63) == 0) context.Report(uint32_t(uint64_t(rowsDone) * 100 / total));
        }
    // Set before png_read_end, so a file cut off after the image data still yields the whole
    // picture.
    d->rowsComplete = true;
    png_read_end(png, nullptr);

    png_uint_32 xppu = 0, yppu = 0;
    int unit = 0;
    // Only pHYs in pixels per metre with both values nonzero sets a size.
    bool physical = png_get_pHYs(png, info, &xppu, &yppu, &unit) && unit == PNG_RESOLUTION_METER && xppu && yppu;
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
