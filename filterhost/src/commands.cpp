#include "commands.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "corelib/callscope.h"
#include "filterhost/compose.h"
#include "filterhost/error.h"
#include "filterhost/output.h"
#include "filterhost/pipeline.h"
#include "filterhost/registry.h"
#include "filterhost/rgbimage.h"

namespace fh {
namespace {

// An output name with a frame number in it: "%d", or "%0Nd" for N digits
// padded with zeros; "%%" stands for "%" itself (printf's rules). Any other
// '%', and a second number, is refused: the name would not say what it
// writes, and a later version may give such escapes a meaning.
NamePattern ParseName(const std::string& name) {
    NamePattern p;
    std::string* part = &p.before;
    auto refuse = [&](const std::string& why) {
        throw Error(Fault::Usage, "the output name \"" + name + "\" " + why +
                                      ": a '%' starts %d, %0Nd (the frame number) or %% (a '%' itself)");
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            *part += name[i];
            continue;
        }
        if (i + 1 < name.size() && name[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int width = 0;
        while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j])) && width < 100)
            width = width * 10 + (name[j++] - '0');
        if (j >= name.size() || name[j] != 'd') refuse("has a '%' that is none of these");
        if (p.numbered) refuse("has two frame numbers");
        p.numbered = true;
        p.width = width;
        part = &p.after;
        i = j;
    }
    return p;
}

std::string NameOf(const NamePattern& p, uint32_t frame) {
    std::string digits = std::to_string(frame);
    if (int(digits.size()) < p.width) digits.insert(0, std::size_t(p.width) - digits.size(), '0');
    return p.before + digits + p.after;
}

// Requests that would pass without effect are refused, so that nobody is
// told a conversion did what it did not.
// The writers' names that can do something, for a refusal.
std::string WritersThat(uint32_t capability) {
    std::string names;
    for (const FormatEntry& f : Formats())
        if (f.role == Role::Export && f.Can(capability)) names += (names.empty() ? "" : ", ") + std::string(f.format);
    return names;
}

}  // namespace

void CheckRequests(const Options& o, const OutputTarget& target, const std::string& output) {
    if ((o.colors || o.dither) && !target.Can(FILTER_CAN_PALETTE))
        throw Error(Fault::Usage, std::string(o.colors ? "--colors" : "--dither") +
                                      " applies to outputs that take a palette (" + WritersThat(FILTER_CAN_PALETTE) +
                                      "), not " + target.Name());
    // --dither says how colours are reduced: alone, for a writer that holds
    // every colour, it would turn a lossless picture into a reduced one.
    if (o.dither && !o.colors && target.Can(FILTER_CAN_TRUE_COLOUR))
        throw Error(Fault::Usage, "--dither says how colours are reduced, and " + target.Name() +
                                      " holds every colour: nothing is reduced unless --colors N asks for fewer");
    if (o.colors && *o.colors > target.entry->descriptor->largestPalette)
        throw Error(Fault::Usage, "--colors " + std::to_string(*o.colors) + ": " + target.Name() + " holds at most " +
                                      std::to_string(target.entry->descriptor->largestPalette) + " colours");
    if ((o.lossy || o.maxBytes) && !target.Can(FILTER_CAN_LOSSY))
        throw Error(Fault::Usage, std::string(o.lossy ? "--lossy" : "--max-bytes") +
                                      " applies to outputs with lossy compression (" + WritersThat(FILTER_CAN_LOSSY) +
                                      "), not " + target.Name());
    // The picture is written all the same; only the size cannot be kept.
    if (o.dpi && !target.Can(FILTER_CAN_PHYSICAL_SIZE))
        Warn(output, "--dpi is not written: " + target.Name() + " holds no physical size");
    if (o.noOptimize && !target.Can(FILTER_CAN_FRAMES))
        throw Error(Fault::Usage, "--no-optimize applies to animations, and " + target.Name() + " holds none (" +
                                      WritersThat(FILTER_CAN_FRAMES) + " do)");
    if (o.noOptimize && target.Can(FILTER_FRAMES_ARE_PAGES))
        throw Error(Fault::Usage,
                    "--no-optimize applies to animations: " + target.Name() + " holds pages, each written whole");
}

// --to and the output's own extension must agree: GIF data in a file named
// .png misleads every program that opens it.
void CheckExtension(const Options& o, const OutputTarget& target, const std::string& out) {
    if (o.to.empty() || out == "-") return;
    // A name without an extension the table knows is what --to is for.
    const FormatEntry* named = OutputFor(ExtensionOf(out));
    if (named && named != target.entry)
        throw Error(Fault::Usage, "--to " + o.to + " but \"" + out + "\" names " + std::string(named->format) +
                                      ": give the name a matching extension or leave out --to");
}

namespace {

// A canvas as a still picture, with a mask where nothing is shown.
Graphic StillOf(const Canvas& c, Size physical) {
    RgbImage img;
    img.width = c.width;
    img.height = c.height;
    img.rgb = c.rgb;
    img.transparent = c.clear;
    Graphic still;
    still.Assign(FromRgb(img));
    if (physical.width > 0 && physical.height > 0) still.SetPreferredSize(physical, MapMode{MapMode::HundredthMm});
    return still;
}

// --frame N and NAME%dEXT: frames as shown on screen. The animation is
// played as it is decoded, one canvas at a time, so that no more than one
// frame is held whatever the length; --frame stops reading after its frame.
// A file of one frame gives that frame as stored (as a still output does).
}  // namespace

void ConvertFrames(const Options& o, Pipeline& pipeline, const OutputTarget& target, const std::string& in,
                   const NamePattern& pattern) {
    PlayFrames(o, pipeline, in, [&](Graphic still, uint32_t i) {
        if (o.dpi) ApplyDpi(still, *o.dpi);
        const std::string name = pattern.numbered ? NameOf(pattern, i) : pattern.before;
        pipeline.Write(still, target, name);
    });
}

void PlayFrames(const Options& o, Pipeline& pipeline, const std::string& in, const FrameTaker& write) {
    if (o.frame == 0u) {
        // Frame 0 is what shows first, as a still output gives it: a GIF
        // whose first images carry no delay shows them drawn together.
        const std::string why = pipeline.StillWhy();
        pipeline.SetStillWhy("");
        pipeline.SetOnlyPage(0u);
        Graphic g = pipeline.Import(in, true);
        pipeline.SetOnlyPage(std::nullopt);
        pipeline.SetStillWhy(why);
        write(std::move(g), 0);
        return;
    }
    auto wanted = [&](uint32_t i) { return !o.frame || i == *o.frame; };
    std::optional<Player> player;
    std::optional<Graphic> pending;  // the canvas of the last wanted frame, written once the next frame comes
    MaskedBitmap first;
    Size physical;
    uint32_t count = 0;
    auto onFrame = [&](const AnimationFrame& f, const ReadContext& context) {
        if (!player) player.emplace(context.screen);
        const uint32_t i = count++;
        if (i == 0) first = f.bitmap;
        physical = context.physical;
        if (pending) write(std::move(*pending), i - 1), pending.reset();
        const Canvas& shown = player->Add(f);
        if (wanted(i)) pending = StillOf(shown, context.physical);
        // Past the wanted frame, nothing more is needed: one frame more
        // tells that there was more than one.
        return !(o.frame && i > *o.frame) && !(o.frame && i == *o.frame && i > 0);
    };
    pipeline.SetOnlyPage(o.frame);
    Graphic g = pipeline.Import(in, false, onFrame);
    pipeline.SetOnlyPage(std::nullopt);
    const bool pageFormat = pipeline.LastFormat() && pipeline.LastFormat()->Can(FILTER_FRAMES_ARE_PAGES);
    // One page asked for: the reader gave it alone, held to the pixel
    // limit by itself.
    if (pageFormat && o.frame) {
        write(g, *o.frame);
        return;
    }
    // Pages are each a picture of its own size, not drawn on a screen.
    if (g.IsAnimated() && pageFormat) {
        const Animation pages = g.Animation();
        if (o.frame && *o.frame >= pages.FrameCount())
            throw Error(Fault::Input, in,
                        "has " + std::to_string(pages.FrameCount()) + " pages; --frame counts from 0");
        for (uint16_t k = 0; k < pages.FrameCount(); ++k) {
            if (!wanted(k)) continue;
            Graphic page;
            page.Assign(pages.Frame(k).bitmap);
            // The document's resolution, for this page's own size.
            const Size screen = pages.DisplaySize(), own = pages.Frame(k).bitmap.PixelSize();
            if (g.PreferredUnit().unit != MapMode::Pixel && screen.width > 0 && screen.height > 0)
                page.SetPreferredSize({int32_t(int64_t(g.PreferredSize().width) * own.width / screen.width),
                                       int32_t(int64_t(g.PreferredSize().height) * own.height / screen.height)},
                                      g.PreferredUnit());
            write(page, k);
        }
        return;
    }
    // A reader that gives its frames all at once is played the same way as
    // one that hands them over one at a time.
    if (!player && g.IsAnimated()) {
        const Animation all = g.Animation();
        ReadContext context;
        context.screen = all.DisplaySize();
        if (g.PreferredUnit().unit == MapMode::HundredthMm) context.physical = g.PreferredSize();
        for (uint16_t k = 0; k < all.FrameCount() && onFrame(all.Frame(k), context); ++k) {}
    }
    if (!player) {  // a still input is its own frame 0
        if (!wanted(0)) throw Error(Fault::Input, in, "has 1 frame; --frame counts from 0");
        write(g, 0);
        return;
    }
    if (o.frame && *o.frame >= count)
        throw Error(Fault::Input, in,
                    "has " + std::to_string(count) + (count == 1 ? " frame" : " frames") + "; --frame counts from 0");
    if (pending) {
        if (count == 1) {
            Graphic still;
            still.Assign(first);
            if (physical.width > 0 && physical.height > 0)
                still.SetPreferredSize(physical, MapMode{MapMode::HundredthMm});
            write(still, 0);
        } else {
            write(std::move(*pending), count - 1);
        }
    }
}

int Convert(const Options& o) {
    if (!o.outputDir.empty() || !o.filesFrom.empty()) {
        return ConvertBatch(o);
    }
    if (o.positional.size() < 2) throw Error(Fault::Usage, "convert needs INPUT and OUTPUT");
    if (o.positional.size() > 2)
        throw Error(Fault::Usage, "convert takes one INPUT and one OUTPUT, not " + std::to_string(o.positional.size()) +
                                      " names (--output-dir DIR converts many; animate joins them)");
    // What applies to many files only.
    if (o.jobs || o.jsonReport || o.nulSeparated)
        throw Error(Fault::Usage, std::string(o.jobs         ? "--jobs"
                                              : o.jsonReport ? "--report"
                                                             : "--null") +
                                      " applies to many inputs (--output-dir or --files-from), not to one conversion");
    const std::string& in = o.positional[0];
    const std::string& out = o.positional[1];
    OutputTarget target = ChooseOutput(o, out);
    const NamePattern name = out == "-" ? NamePattern{"-", "", 0, false} : ParseName(out);
    CheckRequests(o, target, out);
    if (o.noOptimize && (o.frame || name.numbered))
        throw Error(Fault::Usage, "--no-optimize applies to animations; --frame and %d write frames as stills");
    CheckExtension(o, target, out);
    Pipeline pipeline(o);
    if (o.frame || name.numbered) {
        ConvertFrames(o, pipeline, target, in, name);
        WarnUnusedSets(o, pipeline.Used());
        return 0;
    }
    const std::string path = name.before;  // "%%" written as "%"
    Graphic g = pipeline.Import(in, !target.Can(FILTER_CAN_FRAMES));
    if (o.dpi) ApplyDpi(g, *o.dpi);
    pipeline.Write(g, target, path);
    WarnUnusedSets(o, pipeline.Used());
    return 0;
}

int Animate(const Options& o) {
    if (o.positional.size() < 2) throw Error(Fault::Usage, "animate needs OUT.gif and at least one FRAME");
    const std::string& out = o.positional[0];
    // Only a format that holds animation will do; GIF data in a file named
    // .png would mislead every program that opens it.
    OutputTarget target = ChooseOutput(o, out);
    CheckExtension(o, target, out);
    if (!target.Can(FILTER_CAN_FRAMES))
        throw Error(Fault::Usage, "animate writes an animation: \"" + out + "\" names " + target.Name() +
                                      ", which holds none (" + WritersThat(FILTER_CAN_FRAMES) + " do)");
    CheckRequests(o, target, out);
    Pipeline pipeline(o);
    Animation anim;
    bool allPages = true;  // every input a still or a format of pages
    // --loop N stores N, as ImageMagick's -loop, gifsicle's --loopcount and
    // FFmpeg's -loop do: N repetitions, N + 1 plays; 0 endless.
    const uint32_t loop = o.loop.value_or(0);
    anim.SetLoopCount(uint16_t(loop == 0 ? 0 : loop + 1));
    // The frames share one pixel budget, as an animation's frames read from
    // one file do: each input may take what the ones before it left.
    const uint64_t limit = o.maxPixels.value_or(CallScope::kDefaultPixelLimit);
    uint64_t spent = 0;
    for (std::size_t i = 1; i < o.positional.size(); ++i) {
        if (spent >= limit)
            throw Error(Fault::Limit, o.positional[i],
                        "the frames before it take all of the pixel limit of " + std::to_string(limit) +
                            " pixels the frames share (--max-pixels raises it)");
        pipeline.SetPixelLimit(limit - spent, "what the frames before it leave of the pixel limit they share");
        Graphic g = pipeline.Import(o.positional[i]);
        allPages = allPages && (!g.IsAnimated() || pipeline.FramesArePages());
        auto add = [&](AnimationFrame f) {
            if (!o.delays.empty()) f.waitTime = o.delays[std::min<std::size_t>(anim.FrameCount(), o.delays.size() - 1)];
            if (o.disposal) f.disposal = *o.disposal;
            if (!anim.AddFrame(std::move(f)))
                throw Error(Fault::Input, o.positional[i], "an animation holds at most 65535 frames");
        };
        if (g.IsAnimated()) {
            Animation a = g.Animation();
            for (uint16_t k = 0; k < a.FrameCount(); ++k) {
                const Size s = a.Frame(k).bitmap.PixelSize();
                spent += uint64_t(s.width) * uint64_t(s.height);
            }
            for (uint16_t k = 0; k < a.FrameCount(); ++k) add(a.Frame(k));
        } else {
            AnimationFrame f;
            f.bitmap = g.MaskedBitmap();
            const Size s = f.bitmap.PixelSize();
            spent += uint64_t(s.width) * uint64_t(s.height);
            f.waitTime = 10;
            add(std::move(f));
        }
    }
    anim.FitDisplayToFrames();
    // Pictures and pages become pages of their own sizes; an animation's
    // frames are pages as shown.
    pipeline.SetFramesArePages(allPages);
    Graphic g;
    g.Assign(anim);
    if (o.dpi) ApplyDpi(g, *o.dpi);
    pipeline.Write(g, target, out);
    WarnUnusedSets(o, pipeline.Used());
    return 0;
}

}  // namespace fh
