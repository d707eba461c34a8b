// What `info` says of a GIF: the description the reader decodes from
// (gifdecoder.h), so that both take the file the same way.
#include <algorithm>
#include <string>
#include <vector>

#include "filterhost/headers.h"
#include "gifdecoder.h"

namespace fh {

void GifHeaders(const File& f, InfoOut& out) {
    const gif::Description d = gif::ParseGif(f);
    out.Put("version", d.version);
    out.Put("width", int64_t(d.width));
    out.Put("height", int64_t(d.height));
    out.Put("depth", "8-bit palette");
    // The colours a viewer uses are the first frame's own table when it has
    // one; the global table may be a placeholder.
    const int first = d.images.empty() ? 0 : d.images[0].localColours;
    if (first || d.globalColours) out.Put("palette", int64_t(first ? first : d.globalColours));
    // The tables as stored: the global one and how many frames carry
    // their own (what compact or fixed tables make of a file).
    out.Put("global_table", d.globalColours ? std::to_string(d.globalColours) + " entries" : std::string("none"));
    std::size_t locals = 0;
    for (const gif::Image& i : d.images) locals += i.localColours > 0;
    out.Put("local_tables", std::to_string(locals) + " of " + std::to_string(d.images.size()) + " frames");
    bool transparency = false;
    for (const gif::Image& i : d.images) transparency |= i.control.transparent >= 0;
    if (transparency) out.Put("transparency", "index");
    if (d.loop >= 0)
        // Said as --loop, ImageMagick's -loop and gifsicle count: the
        // repetitions stored, with the plays they make.
        out.Put("loop", d.loop == 0 ? std::string("endless")
                                    : std::to_string(d.loop) + " (" + std::to_string(d.loop + 1) + " plays)");
    if (d.physical.width > 0 && d.physical.height > 0) {
        out.Put("x_dpi", Dpi(d.width * 2540.0 / d.physical.width));
        out.Put("y_dpi", Dpi(d.height * 2540.0 / d.physical.height));
    }
    static const char* const kDisposal[] = {"none", "none", "background", "previous"};
    for (const gif::Image& i : d.images) {
        std::string frame = "left=" + std::to_string(i.left) + " top=" + std::to_string(i.top) +
                            " width=" + std::to_string(i.width) + " height=" + std::to_string(i.height);
        if (i.interlaced) frame += " interlaced=yes";
        if (i.localColours) frame += " palette=" + std::to_string(i.localColours);
        frame += " lzw_min=" + std::to_string(i.minCodeSize);
        if (i.control.present)
            frame += " delay_cs=" + std::to_string(i.control.delay) +
                     " disposal=" + (i.control.disposal < 4 ? kDisposal[i.control.disposal] : "none");
        out.Put("frame", frame);
    }
    out.Put("frames", int64_t(d.images.size()));
    if (d.width <= 0 || d.height <= 0) {
        if (d.images.empty()) throw Stop("the screen is empty and no image gives it a size");
    }
    if (d.end != gif::End::Cut) return;
    // Where the reader stops, info stops: before any image, inside an
    // image's descriptor or table, or inside an image whose pixels the data
    // does not reach (decoded here, as the
    // reader decodes it). A file cut after its last pixel, or inside an
    // extension after the images, is read whole.
    if (d.images.empty() || d.cutInImage) throw Stop(d.why);
    const gif::Image& last = d.images.back();
    if (last.dataWhole) return;
    std::vector<uint8_t> rest(std::size_t(f.Size() - std::min(f.Size(), last.dataAt)));
    if (rest.empty() || !f.Read(last.dataAt, rest.data(), rest.size())) throw Stop(d.why);
    gif::Image moved = last;
    moved.dataAt = 0;
    const gif::Decoded decoded = gif::DecodeImage(
        rest, moved, [](int32_t, const uint8_t*, int32_t) { return true; }, [] {});
    if (decoded.cut) throw Stop(d.why);
}

}  // namespace fh
