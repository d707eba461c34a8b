// The frames of an animation brought to palettes for a format that holds
// no more (GIF): frames whose colours the palette before them fits keep it,
// and the frames are remapped on every core.
#include <algorithm>
#include <atomic>
#include <thread>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"
#include "filterhost/compose.h"
#include "filterhost/interrupt.h"

namespace fh {
namespace {

// A palette fits a frame it was not chosen for when the frame's pixels lie
// on average no farther from it than this much more than the frame it was
// chosen for did (mean squared distance), plus a little for frames that a
// palette fits almost exactly. Choosing a palette is most of a small
// frame's reduction (about 18 ms of 25 for 320 x 240); a pan or a slow
// change shares one for many frames, a cut gets its own.
constexpr double kFitRatio = 1.25;
constexpr double kFitSlack = 4.0;

struct Work {
    Bitmap image;
    Bitmap mask;
    const std::vector<PaletteColor>* palette = nullptr;  // null: Reduce keeps the colours exactly
    uint16_t room = 256;
    bool keep = false;  // left as it is
};

}  // namespace

Animation ReducedFrames(const Animation& animation, uint16_t colours, bool dither) {
    std::vector<Work> work(animation.FrameCount());
    std::vector<std::vector<PaletteColor>> palettes;
    palettes.reserve(work.size());
    double fitOfLast = 0;
    for (uint16_t i = 0; i < animation.FrameCount(); ++i) {
        const MaskedBitmap& m = animation.Frame(i).bitmap;
        Work& w = work[i];
        w.image = m.Image();
        w.mask = m.Mask();
        // A mask needs one entry of the 256 kept free for the transparent colour.
        w.room = m.IsTransparent() ? std::min<uint16_t>(colours, 255) : colours;
        if (Interrupted()) throw Error::Cancelled();
        // A palette frame already fits a palette format (the writer takes
        // it as it is); it is reduced only when fewer colours are asked.
        if (w.image.BitCount() != 24) {
            w.keep = colours >= 256;
            continue;
        }
        if (!palettes.empty() && palettes.back().size() <= w.room &&
            w.image.PaletteDistance(palettes.back()) <= fitOfLast * kFitRatio + kFitSlack) {
            w.palette = &palettes.back();
            continue;
        }
        std::vector<PaletteColor> palette;
        if (!w.image.ChoosePalette(w.room, palette)) throw Error(Fault::Output, "the colours could not be reduced");
        if (palette.empty()) continue;  // few enough colours: kept exactly
        fitOfLast = w.image.PaletteDistance(palette);
        palettes.push_back(std::move(palette));
        w.palette = &palettes.back();
    }
    // Each frame's remap is independent of the others': two at a time.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto remap = [&] {
        for (std::size_t i = next++; i < work.size() && !failed; i = next++) {
            if (Interrupted()) {
                failed = true;
                break;
            }
            Work& w = work[i];
            if (w.keep) continue;
            const bool ok = w.palette ? w.image.RemapTo(*w.palette, dither) : w.image.Reduce(w.room, dither);
            if (!ok) failed = true;
        }
    };
    std::thread helper;
    if (work.size() > 1 && std::thread::hardware_concurrency() > 1) {
        // The helper works under the same pixel limit as this thread's call.
        const uint64_t limit = CallScope::CurrentPixelLimit();
        try {
            helper = std::thread([&remap, limit] {
                CallScope scope(limit);
                remap();
            });
        } catch (const std::system_error&) {
            // No second thread: this one does all.
        }
    }
    remap();
    if (helper.joinable()) helper.join();
    if (Interrupted()) throw Error::Cancelled();
    if (failed) throw Error(Fault::Output, "the colours could not be reduced");
    Animation out;
    for (uint16_t i = 0; i < animation.FrameCount(); ++i) {
        AnimationFrame f = animation.Frame(i);
        f.bitmap = work[i].mask.IsEmpty() ? MaskedBitmap(work[i].image) : MaskedBitmap(work[i].image, work[i].mask);
        out.AddFrame(std::move(f));
    }
    out.SetDisplaySize(animation.DisplaySize());
    out.SetLoopCount(animation.LoopCount());
    return out;
}

}  // namespace fh
