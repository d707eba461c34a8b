// Our PNG reader against libpng: wherever both read a file whole, every
// pixel is the same, as 16-bit RGBA (libpng widening, expanding palettes
// and keys, adding opaque alpha; no gamma). A difference aborts.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"

namespace {

struct Source {
    const uint8_t* data;
    std::size_t size, at;
};
void Feed(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    if (n > s->size - s->at) png_error(png, "short");
    std::memcpy(out, s->data + s->at, n);
    s->at += n;
}
void Quiet(png_structp, png_const_charp) {}

// libpng's picture as 16-bit RGBA, or empty where it fails.
std::vector<uint16_t> Libpng(const uint8_t* data, std::size_t size, uint32_t& w, uint32_t& h) {
    std::vector<uint16_t> out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, Quiet);
    png_infop info = png_create_info_struct(png);
    Source src{data, size, 0};
    // Everything the read fills is made before setjmp: a longjmp skips the
    // destructors of what is made after it.
    std::vector<std::vector<uint8_t>> rows;
    std::vector<png_bytep> pointers;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return {};
    }
    png_set_read_fn(png, &src, Feed);
    png_set_user_limits(png, 1 << 12, 1 << 12);
    png_read_info(png, info);
    w = png_get_image_width(png, info);
    h = png_get_image_height(png, info);
    if (uint64_t(w) * h > (1u << 18)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return {};
    }
    png_set_expand(png);
    png_set_expand_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    rows.assign(h, std::vector<uint8_t>(std::size_t(w) * 8));
    for (auto& r : rows) pointers.push_back(r.data());
    png_read_image(png, pointers.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    for (const auto& r : rows)
        for (std::size_t i = 0; i < r.size(); i += 2) out.push_back(uint16_t(r[i] << 8 | r[i + 1]));
    return out;
}

// Whether every chunk's length stays inside the file. libpng allocates (and
// clears) what a length claims before it finds the file shorter: 2 GB for
// a 554-byte file. Such files are our reader's alone (the hostile-chunk
// test covers them); the comparison takes the rest.
bool LengthsInside(const uint8_t* data, std::size_t size) {
    for (std::size_t at = 8; at + 12 <= size;) {
        const uint32_t n =
            uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
        if (n > size - at - 12) return false;
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) return true;
        at += std::size_t(n) + 12;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (!LengthsInside(data, size)) return 0;
    uint32_t w = 0, h = 0;
    const std::vector<uint16_t> theirs = Libpng(data, size, w, h);
    if (theirs.empty()) return 0;
    CallScope call(1 << 18);
    Graphic g;
    try {
        // As the command reads: image data gathered in place in a copy of
        // the file that the reader may overwrite.
        std::vector<uint8_t> file(data, data + size);
        fh::ReadContext context;
        g = fh::ReadPngInPlace(file, context);
    } catch (const fh::Error&) {
        // libpng reads on past a damaged ancillary chunk before the data
        // that we refuse as damaged, and past an Adler-32 it does not check:
        // only a file both read whole is compared.
        return 0;
    }
    std::vector<uint16_t> ours;
    if (const DeepPicture* deep = g.Deep(); deep && deep->HasSamples()) {
        ours = deep->rgba;
    } else {
        const fh::RgbImage rgb = fh::ToRgb(g.MaskedBitmap());
        for (std::size_t i = 0; i < std::size_t(rgb.width) * std::size_t(rgb.height); ++i) {
            for (int c = 0; c < 3; ++c) ours.push_back(uint16_t(rgb.rgb[3 * i + std::size_t(c)] * 257));
            ours.push_back(65535);
        }
    }
    if (ours != theirs) std::abort();
    return 0;
}
