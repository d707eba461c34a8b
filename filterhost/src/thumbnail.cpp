// thumbnail IN OUT --size N: a small picture for file managers. An input
// that stores several sizes (a size option in its row) is read at the smallest that is
// large enough, through the format table; then the picture is shrunk by
// area averaging so that its longer side is N.
#include <algorithm>
#include <cstring>
#include <vector>

#include "commands.h"
#include "filterhost/error.h"
#include "filterhost/output.h"
#include "filterhost/pipeline.h"
#include "filterhost/rgbimage.h"
#include "filterhost/shrink.h"

namespace fh {
namespace {

constexpr uint64_t kThumbnailPixelLimit = uint64_t(1) << 24;

}  // namespace

int Thumbnail(const Options& o) {
    if (o.positional.size() != 2) throw Error(Fault::Usage, "thumbnail takes one INPUT and one OUTPUT");
    const int32_t size = int32_t(o.size.value_or(256));
    const std::string& in = o.positional[0];
    const std::string& out = o.positional[1];
    OutputTarget target = ChooseOutput(o, out);
    CheckExtension(o, target, out);
    CheckRequests(o, target, out);
    Pipeline pipeline(o);
    pipeline.SetWantedSize(size);
    // File managers run thumbnailers unasked on every file of a folder: a
    // picture of more pixels than a 4096 x 4096 one (about 100 MB to read
    // and shrink) is refused unless --max-pixels says otherwise. JPEG and
    // Photo CD are read at a smaller stored size first, so only what is
    // still larger counts.
    if (!o.maxPixels) pipeline.SetPixelLimit(kThumbnailPixelLimit, "the thumbnail pixel limit");
    // A thumbnail is a cache entry: written quickly, a few per cent larger.
    pipeline.SetFastOutput(true);
    pipeline.SetStillWhy("shown: a thumbnail is one picture (--frame N picks another)");
    Graphic g;
    if (o.frame) {
        // The frame as shown on screen, as convert --frame gives it.
        PlayFrames(o, pipeline, in, [&](Graphic still, uint32_t) { g = std::move(still); });
    } else {
        g = pipeline.Import(in, true);
    }
    RgbImage picture = ToRgb(g.MaskedBitmap());
    const int32_t longer = std::max(picture.width, picture.height);
    if (longer > size) {
        // The longer side becomes `size`; the other keeps the proportion
        // (at least one pixel).
        const int32_t w = std::max<int32_t>(1, int32_t((int64_t(picture.width) * size + longer / 2) / longer));
        const int32_t h = std::max<int32_t>(1, int32_t((int64_t(picture.height) * size + longer / 2) / longer));
        picture = Shrunk(picture, w, h);
    }
    Graphic small;
    small.Assign(FromRgb(picture));
    if (o.dpi) ApplyDpi(small, *o.dpi);
    pipeline.Write(small, target, out);
    WarnUnusedSets(o, pipeline.Used());
    return 0;
}

}  // namespace fh
