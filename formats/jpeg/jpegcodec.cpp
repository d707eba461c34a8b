// jpeglib.h uses FILE and size_t without declaring them.
#include <cstdio>

#include <jpeglib.h>

// After jpeglib.h, whose types it uses.
#include <jerror.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"

namespace fh {
namespace {
// libjpeg only ever sees a pointer to base. Because base is the first member, OnError and
// OnMessage can cast that pointer back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool endedEarly = false;
};

// libjpeg's error_exit must not return into the library. The message is saved first, and control
// then goes back to the setjmp, where the object is destroyed and the error is thrown.
void OnError(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->jump, 1);
}
// Warnings are level -1. The one that matters is the data ending early:
// libjpeg then pads the picture with grey and carries on.
void OnMessage(j_common_ptr cinfo, int level) {
    auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) e->endedEarly = true;
}
}  // namespace

Graphic ReadJpeg(std::span<const uint8_t> bytes, ReadContext& context) {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = OnError;
    err.base.emit_message = OnMessage;
    RgbImage img;
    std::vector<uint8_t> row;
    // This branch is reached a second time when OnError jumps back, and every later libjpeg
    // failure ends here.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        throw Error(Fault::Input, std::string("damaged JPEG data: ") + err.message);
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // libjpeg decodes at 1/2, 1/4 or 1/8 of the size for little more than
    // the cost of the smaller picture: the smallest that is still enough.
    uint32_t denominator = 1;
    // Takes the largest denominator whose rounded-up longer side still reaches wantedSide. For
    // 4000 x 3000 and wantedSide 600, 8 gives 500 (too small) and 4 gives 1000, so the picture
    // decodes at 1000 x 750.
    const uint32_t longer = std::max(cinfo.image_width, cinfo.image_height);
    if (context.wantedSide > 0)
        for (uint32_t d : {8u, 4u, 2u})
            if ((longer + d - 1) / d >= uint32_t(context.wantedSide)) {
                denominator = d;
                break;
            }
    cinfo.scale_num = 1;
    cinfo.scale_denom = denominator;
    // Checked on the scaled size, rounded up the way libjpeg rounds, before any pixel memory is
    // taken.
    if (!WithinPixelLimit((cinfo.image_width + denominator - 1) / denominator,
                          (cinfo.image_height + denominator - 1) / denominator)) {
        jpeg_destroy_decompress(&cinfo);
        throw Error(Fault::Limit, "the picture is larger than the pixel limit");
    }
    // Huffman coding spends at least one bit on every 8 x 8 block's DC
    // value, so a header whose blocks the file cannot hold is refused before
    // the picture's memory is taken. (Arithmetic coding can go below that.)
    const uint64_t blocks = (uint64_t(cinfo.image_width) + 7) / 8 * ((uint64_t(cinfo.image_height) + 7) / 8);
    // For example, 10000 x 10000 pixels are 1250 x 1250 = 1,562,500 blocks, which need at least
    // 195,313 bytes.
    if (!cinfo.arith_code && blocks > uint64_t(bytes.size()) * 8) {
        jpeg_destroy_decompress(&cinfo);
        throw Error(Fault::Input, "the header claims " + std::to_string(cinfo.image_width) + " x " +
                                      std::to_string(cinfo.image_height) + " pixels, more than the file's " +
                                      std::to_string(bytes.size()) +
                                      " bytes can hold: the file is damaged or cut short");
    }
    bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    // libjpeg turns YCCK into CMYK; anything else is asked for as RGB. The row therefore holds 4
    // or 3 samples a pixel.
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    img.width = int32_t(cinfo.output_width);
    img.height = int32_t(cinfo.output_height);
    img.rgb.resize(std::size_t(img.width) * std::size_t(img.height) * 3);
    row.resize(std::size_t(img.width) * std::size_t(cinfo.output_components));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row.data();
        // Taken before the read, because the read moves output_scanline on to the next row.
        uint32_t y = cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &r, 1);
        // Reports on every 64th row, so row 128 of 512 gives 25 percent. Report may throw, and the
        // exception would skip libjpeg's cleanup, so the object is destroyed before the rethrow.
        if ((y & 63) == 0) {
            try {
                context.Report(uint32_t(uint64_t(y) * 100 / cinfo.output_height));
            } catch (...) {
                jpeg_destroy_decompress(&cinfo);
                throw;
            }
        }
        uint8_t* o = &img.rgb[std::size_t(y) * std::size_t(img.width) * 3];
        if (cmyk) {
            // Adobe writes CMYK inverted: the stored value is 255 - ink.
            for (int32_t x = 0; x < img.width; ++x) {
                const uint8_t* p = &row[4 * std::size_t(x)];
                // With both stored values inverted, each channel is (255 - ink) x (255 - black) /
                // 255. No cyan (255) under half black (128) gives 128 red, and the product never
                // passes 65025.
                o[3 * x] = uint8_t(p[0] * p[3] / 255);
                o[3 * x + 1] = uint8_t(p[1] * p[3] / 255);
                o[3 * x + 2] = uint8_t(p[2] * p[3] / 255);
            }
        } else {
            std::memcpy(o, row.data(), row.size());
        }
    }
    int unit = cinfo.density_unit;
    double xd = cinfo.X_density, yd = cinfo.Y_density;
    // The physical size is the whole picture's, however it was decoded.
    const double fullWidth = cinfo.image_width, fullHeight = cinfo.image_height;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    Graphic g;
    g.Assign(FromRgb(img));
    // Unit 0 is only an aspect ratio, so no size is set for it. For example, 3000 pixels at 300
    // per inch give 3000 x 2540 / 300 = 25400, which is 254 mm.
    if ((unit == 1 || unit == 2) && xd > 0 && yd > 0) {
        // Dots per inch (1) or per centimetre (2) to hundredths of a mm.
        double perUnit = unit == 1 ? 2540.0 : 1000.0;
        g.SetPreferredSize(
            {int32_t(std::lround(fullWidth * perUnit / xd)), int32_t(std::lround(fullHeight * perUnit / yd))},
            MapMode{MapMode::HundredthMm});
    }
    // The decoded picture travels with the error, so the caller can keep what a cut-short file
    // gave, grey padding included.
    if (err.endedEarly) throw Error::EndedEarly(g);
    return g;
}

// Encodes into a buffer that libjpeg allocates through jpeg_mem_dest; each exit path releases it
// with std::free.
std::vector<uint8_t> WriteJpeg(const Graphic& graphic, int quality) {
    RgbImage img = ToRgb(graphic.MaskedBitmap());
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = OnError;
    err.base.emit_message = OnMessage;
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        throw Error(Fault::Input, std::string("cannot encode JPEG: ") + err.message);
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = JDIMENSION(img.width);
    cinfo.image_height = JDIMENSION(img.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so it must come after it. TRUE keeps the scaled
    // quantisation tables within baseline limits.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Dots per inch from the preferred size: 2000 pixels across 16933 hundredths of a mm give
    // about 300. The min keeps the value inside the 16-bit field.
    if (graphic.PreferredUnit().unit != MapMode::Pixel) {
        Size mm = ConvertSize(graphic.PreferredSize(), graphic.PreferredUnit(), MapMode{MapMode::HundredthMm});
        if (mm.width > 0 && mm.height > 0) {
            cinfo.density_unit = 1;
            cinfo.X_density = UINT16(std::lround(std::min(65535.0, img.width * 2540.0 / mm.width)));
            cinfo.Y_density = UINT16(std::lround(std::min(65535.0, img.height * 2540.0 / mm.height)));
        }
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW r = &img.rgb[std::size_t(cinfo.next_scanline) * std::size_t(img.width) * 3];
        jpeg_write_scanlines(&cinfo, &r, 1);
        // Read after the write, so it counts the rows already done.
        const uint32_t y = cinfo.next_scanline;
        if ((y & 63) == 0 && CallScope::ReportPhase("writing", uint32_t(uint64_t(y) * 100 / cinfo.image_height))) {
            jpeg_destroy_compress(&cinfo);
            std::free(out);
            throw Error::Cancelled();
        }
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> result(out, out + outSize);
    std::free(out);
    return result;
}

}  // namespace fh
