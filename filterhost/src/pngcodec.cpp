#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>

#include "filterhost/codecs.h"

namespace fh {
namespace {

struct ReadState {
    std::span<const uint8_t> bytes;
    std::size_t pos = 0;
    char message[200] = "";
};

void ReadData(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<ReadState*>(png_get_io_ptr(png));
    if (s->bytes.size() - s->pos < n) png_error(png, "the file ends early");
    std::memcpy(out, s->bytes.data() + s->pos, n);
    s->pos += n;
}

void OnError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<ReadState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg);
    png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

struct WriteState {
    std::vector<uint8_t> out;
    bool palette = false, alpha = false;
    char message[200] = "";
};

void WriteData(png_structp png, png_bytep data, png_size_t n) {
    auto* s = static_cast<WriteState*>(png_get_io_ptr(png));
    s->out.insert(s->out.end(), data, data + n);
}
void FlushData(png_structp) {}
void OnWriteError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<WriteState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg);
    png_longjmp(png, 1);
}

}  // namespace

Graphic ReadPng(std::span<const uint8_t> bytes) {
    ReadState state;
    state.bytes = bytes;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
    if (!png) throw CodecError("not enough memory");
    png_infop info = png_create_info_struct(png);
    // Everything the longjmp may cross is kept out of automatic storage that
    // changes after setjmp.
    std::vector<uint8_t> rgba;
    std::vector<png_bytep> rows;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        throw CodecError(std::string("damaged PNG data: ") + state.message);
    }
    png_set_read_fn(png, &state, ReadData);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (!WithinPixelLimit(w, h)) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw CodecError("the picture is larger than the pixel limit");
    }
    int colourType = png_get_color_type(png, info);
    bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    (void)colourType;
    (void)hasTrns;
    rgba.resize(std::size_t(w) * h * 4);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = rgba.data() + std::size_t(y) * w * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);

    png_uint_32 xppu = 0, yppu = 0;
    int unit = 0;
    bool physical = png_get_pHYs(png, info, &xppu, &yppu, &unit) && unit == PNG_RESOLUTION_METER && xppu && yppu;
    png_destroy_read_struct(&png, &info, nullptr);

    RgbImage img;
    img.width = int32_t(w);
    img.height = int32_t(h);
    img.rgb.resize(std::size_t(w) * h * 3);
    img.transparent.resize(std::size_t(w) * h);
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
        std::memcpy(&img.rgb[3 * i], &rgba[4 * i], 3);
        // Alpha below one half counts as transparent: the mask is one bit.
        img.transparent[i] = rgba[4 * i + 3] < 128;
    }
    Graphic g;
    g.Assign(FromRgb(img));
    if (physical) {
        // Pixels per metre to hundredths of a millimetre: 100000 per metre.
        g.SetPreferredSize(
            {int32_t(std::lround(double(w) * 100000.0 / xppu)), int32_t(std::lround(double(h) * 100000.0 / yppu))},
            MapMode{MapMode::HundredthMm});
    }
    return g;
}

std::vector<uint8_t> WritePng(const Graphic& graphic) {
    MaskedBitmap masked = graphic.MaskedBitmap();
    Bitmap image = masked.Image();
    if (image.IsEmpty()) throw CodecError("the picture is empty");
    Size size = image.PixelSize();
    // A palette picture without transparency keeps its palette and indices.
    WriteState state;
    state.palette = image.BitCount() <= 8 && !masked.IsTransparent();
    RgbImage rgb;
    Bitmap eight = image;
    if (state.palette) eight.ConvertTo(EightBitColour);
    else rgb = ToRgb(masked);
    state.alpha = !state.palette && !rgb.transparent.empty();

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnWriteError, OnWarning);
    if (!png) throw CodecError("not enough memory");
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> rowBuffer;
    PixelReadAccess* access = state.palette ? eight.OpenReadAccess() : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        if (access) eight.CloseAccess(access);
        png_destroy_write_struct(&png, info ? &info : nullptr);
        throw CodecError(std::string("cannot encode PNG: ") + state.message);
    }
    png_set_write_fn(png, &state, WriteData, FlushData);
    png_set_compression_level(png, 6);
    int type = state.palette ? PNG_COLOR_TYPE_PALETTE : state.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    png_set_IHDR(png, info, png_uint_32(size.width), png_uint_32(size.height), 8, type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (state.palette) {
        if (!access) png_error(png, "cannot read the picture");
        std::vector<png_color> pal(std::max<int>(1, access->PaletteSize()));
        for (uint16_t i = 0; i < access->PaletteSize(); ++i) {
            PaletteColor c = access->PaletteColor(i);
            pal[i] = {c.red, c.green, c.blue};
        }
        png_set_PLTE(png, info, pal.data(), int(pal.size()));
    }
    if (graphic.PreferredUnit().unit != MapMode::Pixel) {
        Size mm = ConvertSize(graphic.PreferredSize(), graphic.PreferredUnit(), MapMode{MapMode::HundredthMm});
        if (mm.width > 0 && mm.height > 0)
            png_set_pHYs(png, info, png_uint_32(std::lround(size.width * 100000.0 / mm.width)),
                         png_uint_32(std::lround(size.height * 100000.0 / mm.height)), PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    std::size_t channels = state.palette ? 1 : state.alpha ? 4 : 3;
    rowBuffer.resize(std::size_t(size.width) * channels);
    for (int32_t y = 0; y < size.height; ++y) {
        if (state.palette) {
            std::memcpy(rowBuffer.data(), access->Row(y), std::size_t(size.width));
        } else if (state.alpha) {
            for (int32_t x = 0; x < size.width; ++x) {
                std::size_t i = std::size_t(y) * std::size_t(size.width) + std::size_t(x);
                std::memcpy(&rowBuffer[4 * std::size_t(x)], &rgb.rgb[3 * i], 3);
                rowBuffer[4 * std::size_t(x) + 3] = rgb.transparent[i] ? 0 : 255;
            }
        } else {
            std::memcpy(rowBuffer.data(), &rgb.rgb[std::size_t(y) * std::size_t(size.width) * 3],
                        std::size_t(size.width) * 3);
        }
        png_write_row(png, rowBuffer.data());
    }
    png_write_end(png, nullptr);
    if (access) eight.CloseAccess(access);
    png_destroy_write_struct(&png, &info);
    return std::move(state.out);
}

}  // namespace fh
