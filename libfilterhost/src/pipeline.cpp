#include "filterhost/pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "corelib/callscope.h"
#include "corelib/filestream.h"
#include "corelib/memorystream.h"
#include "filterhost/compose.h"
#include "filterhost/error.h"
#include "filterhost/output.h"
#include "fitbytes.h"
#include "pictures.h"

namespace fh {
namespace {

std::string PixelLimitText(const CallFailure& f, const std::string& name) {
    return "the picture (" + std::to_string(f.width) + " x " + std::to_string(f.height) + ") is larger than " + name +
           " of " + std::to_string(f.limit) + " pixels (--max-pixels raises it)";
}

// The reason the call's host layers recorded, or `otherwise`.
std::string Reason(const CallScope& scope, const std::string& limitName, const std::string& otherwise) {
    const CallFailure& f = scope.Failure();
    switch (f.refusal) {
    case Refusal::PixelLimit: return PixelLimitText(f, limitName);
    case Refusal::SharedPixelLimit:
        return "the frames or pages of the file together pass the pixel limit of " + std::to_string(f.limit) +
               " pixels they share (" + std::to_string(f.total) + " pixels with the one of " + std::to_string(f.width) +
               " x " + std::to_string(f.height) + "; --max-pixels raises it, --frame N reads one alone)";
    case Refusal::ClaimExceedsInput:
        return "the header claims " + std::to_string(f.width) + " x " + std::to_string(f.height) +
               " pixels, more than the file's " + std::to_string(f.limit) +
               " bytes can hold: the file is damaged or cut short (--partial reads it all the same)";
    case Refusal::OutOfMemory: return "out of memory";
    default: return otherwise;
    }
}

// A refusal the host layers recorded is a limit reached; otherwise the
// failure is of the kind `otherwise`.
Fault FaultOf(const CallScope& scope, Fault otherwise) {
    switch (scope.Failure().refusal) {
    case Refusal::PixelLimit:
    case Refusal::SharedPixelLimit:
    case Refusal::OutOfMemory: return Fault::Limit;
    default: return otherwise;
    }
}

void CheckCancel(const std::string& file) {
    if (Interrupted()) throw Error::Cancelled(file);
}

// What a plug-in says of its last failure on this thread, or empty.
std::string PluginReason(const FormatEntry& format) {
    if (!format.descriptor->lastFailure) return {};
    const FilterReason* r = format.descriptor->lastFailure();
    if (!r || r->code == FILTER_OK || !r->message || !*r->message) return {};
    return r->message;
}

// What a plug-in's successful call had to change, as a warning.
void SayNote(const FormatEntry& format, const std::string& path) {
    if (!format.descriptor->lastFailure) return;
    const FilterReason* r = format.descriptor->lastFailure();
    if (r && r->code == FILTER_OK && r->message && *r->message) Warn(path, r->message);
}

}  // namespace

void ApplyDpi(Graphic& g, uint32_t dpi) {
    Size px = PixelSize(g);
    // Hundredths of a millimetre: 2540 per inch.
    g.SetPreferredSize(
        {int32_t((int64_t(px.width) * 2540 + dpi / 2) / dpi), int32_t((int64_t(px.height) * 2540 + dpi / 2) / dpi)},
        MapMode{MapMode::HundredthMm});
}

Pipeline::Pipeline(const Request& options, bool sayOptionProblems)
    : options_(options), store_(MakeOptionStore(options, OptionUse::Run, sayOptionProblems)) {
    progress_.show = !options.quiet && ::isatty(2);
}

// The end of a phase: the bar's line cleared, and a Ctrl-C that came
// during it ends the run here, whatever the phase's outcome.
void Pipeline::Finished(const std::string& path) {
    EndProgress(progress_);
    CheckCancel(path);
}

std::size_t Pipeline::ChooseSize(const FormatEntry& format) {
    const OptionKey* key = format.SizeOption();
    if (wantedSize_ <= 0 || !key) return kNoChoice;
    for (auto& [k, v] : options_.sets)
        if (k == key->key) return kNoChoice;  // --set named the size
    std::size_t chosen = key->values.size() - 1;
    for (std::size_t i = 0; i < key->values.size(); ++i)
        if (key->longerSides[i] >= wantedSize_) {
            chosen = i;
            break;
        }
    store_.SetOverride(std::string(key->key), std::string(key->values[chosen]));
    return chosen;
}

std::size_t Pipeline::SizeInUse(const FormatEntry& format) const {
    const OptionKey* key = format.SizeOption();
    if (!key) return kNoChoice;
    const std::string value = CanonicalValue(*key, store_.ReadValue(std::string(key->key).c_str()).Str());
    for (std::size_t i = 0; i < key->values.size(); ++i)
        if (key->values[i] == value) return i;
    return kNoChoice;
}

uint64_t Pipeline::PixelLimit() const {
    if (pixelLimit_) return pixelLimit_;
    return options_.maxPixels.value_or(CallScope::kDefaultPixelLimit);
}

// A codec's failure, or memory that ran out, becomes the file's failure
// with the reason the call's host layers noted (a pixel limit, a claim the
// input cannot fill).
template <typename Step>
void Pipeline::Guarded(const std::string& path, const CallScope& scope, Step step) {
    try {
        step();
    } catch (const Error& e) {
        Finished(path);
        // An error that names its file has passed this already.
        if (!e.file().empty() || e.fault() == Fault::Cancelled) throw e.Of(path);
        throw Error(FaultOf(scope, e.fault()), path, Reason(scope, pixelLimitName_, e.what()));
    } catch (const std::bad_alloc&) {
        Finished(path);
        throw Error(Fault::Limit, path, "out of memory");
    }
}

Graphic Pipeline::Import(const std::string& path, bool stillOutput, const decltype(ReadContext::onFrame)& onFrame) {
    InputFile input(path);
    if (input.Head().empty()) throw Error(Fault::Input, path, "the file is empty");
    const FormatEntry* format = Recognise(input.Head());
    if (!format)
        throw Error(Fault::Input, path,
                    "not a picture format filterhost reads (" + ReadableFormats() + ")" + RefusedNote());
    lastFormat_ = format;
    used_.insert(format);
    // The size search below changes the plug-in's size option; every file
    // starts from the run's options again, whatever the file before it did
    // (a batch worker reads many files through one pipeline).
    struct RestoreStore {
        OptionStore& store;
        OptionStore saved;
        ~RestoreStore() { store = std::move(saved); }
    } restore{store_, store_};
    framesArePages_ = format->Can(FILTER_FRAMES_ARE_PAGES);
    if (framesArePages_ && (stillOutput || onlyPage_))
        store_.SetOverride(FILTER_IMPORT_PAGE_KEY, std::to_string(onlyPage_.value_or(0)));
    if (format->IsPlugin()) {
        const FormatEntry* plugin = format;
        const OptionKey* sizeKey = plugin->SizeOption();
        std::vector<uint8_t> bytes;
        if (!input.Regular()) bytes = input.ReadAll(InputCap());
        bool retries = false;
        auto attempt = [&]() {
            // A regular file is read through a buffered file stream: no
            // copy of the whole file is made. Standard input redirected from
            // a file is read the same way, through a copy of its descriptor.
            if (input.Regular()) {
                FileStream stream = path == "-" ? FileStream(::dup(input.Fd()), FileStream::Mode::Read, true)
                                                : FileStream(path, FileStream::Mode::Read);
                if (stream.Failed())
                    throw Error(Fault::Input, path, std::string("cannot open the file (") + std::strerror(errno) + ")");
                return ImportWithPlugin(*plugin, path, stream, input.Size());
            }
            // Copied only when another size may be tried after this one.
            MemoryStream stream(retries ? bytes : std::move(bytes));
            return ImportWithPlugin(*plugin, path, stream, input.Size());
        };
        // A wanted size picks the smallest stored size that is enough; a
        // file that does not hold it (not every file has its largest) is
        // read at the next smaller size it does hold.
        std::size_t choice = ChooseSize(*plugin);
        const std::size_t asked = choice != kNoChoice ? choice : SizeInUse(*plugin);
        retries = asked != kNoChoice && asked > 0;
        const std::size_t first = choice;
        std::string whyNotLarger;
        while (true) {
            try {
                Graphic g = attempt();
                // A smaller stored size than the one wanted is said, with
                // why the larger one could not be read.
                if (choice != first && choice != kNoChoice && sizeKey->longerSides[choice] < wantedSize_)
                    Warn(path, "read at " + std::string(sizeKey->values[choice]) + ", " +
                                   std::to_string(sizeKey->longerSides[choice]) +
                                   " pixels on its longer side, less than the " + std::to_string(wantedSize_) +
                                   " wanted: at " + std::string(sizeKey->values[choice + 1]) + ", " + whyNotLarger);
                return g;
            } catch (const Error& f) {
                whyNotLarger = f.what();
                if (f.fault() == Fault::Cancelled || choice == 0) throw;
                if (choice == kNoChoice) {
                    if (asked == kNoChoice || asked == 0) throw;
                    // A size the options named could not be read: say at
                    // which smaller sizes the file can be (a pack without
                    // its scan, or one cut inside it).
                    std::string readable;
                    for (std::size_t i = asked; i-- > 0;) {
                        store_.SetOverride(std::string(sizeKey->key), std::string(sizeKey->values[i]));
                        try {
                            attempt();
                            readable = std::string(sizeKey->values[i]) + (readable.empty() ? "" : ", ") + readable;
                        } catch (const Error& g) {
                            if (g.fault() == Fault::Cancelled) throw;
                        }
                    }
                    throw Error(f.fault(), path,
                                f.what() + (readable.empty()
                                                ? std::string()
                                                : "; " + std::string(sizeKey->key) + " can read it at " + readable));
                }
                store_.SetOverride(std::string(sizeKey->key), std::string(sizeKey->values[--choice]));
            }
        }
    }
    std::vector<uint8_t> bytes = input.ReadAll(InputCap());
    CallScope scope(PixelLimit());
    ReadContext context;
    context.progress = OnProgress;
    context.progressData = &progress_;
    context.firstFrameOnly = stillOutput;
    if (framesArePages_ && onlyPage_) context.page = int(*onlyPage_);
    context.onFrame = onFrame;
    context.partial = options_.partial;
    context.wantedSide = wantedSize_;
    progress_.phase = "reading";
    progress_.file = path;
    scope.SetPhaseHook(OnPhase, &progress_);
    Graphic g;
    Guarded(path, scope, [&] {
        try {
            g = format->read(bytes, context);
        } catch (const Error& e) {
            if (e.fault() != Fault::EndedEarly || !e.partial()) throw;
            Finished(path);
            if (!options_.partial)
                throw Error(Fault::EndedEarly, path, std::string(e.what()) + " (--partial writes what was decoded)");
            Warn(path, std::string(e.what()) + "; writing what was decoded");
            g = *e.partial();
        }
    });
    Finished(path);
    for (const std::string& loss : context.losses) Warn(path, loss);
    if (stillOutput && !onFrame && context.frames > context.composed && !stillWhy_.empty())
        Warn(path, "only the first frame of " + std::to_string(context.frames) + " is " + stillWhy_);
    return g;
}

// The most an input that cannot be read twice may take in memory: the
// largest raw form of a picture at the pixel limit (16-bit RGBA samples, 8
// bytes a pixel) and room for headers.
uint64_t Pipeline::InputCap() const { return PixelLimit() * 8 + (uint64_t(1) << 20); }

Graphic Pipeline::ImportWithPlugin(const FormatEntry& plugin, const std::string& path, Stream& stream, uint64_t size) {
    GraphicImportFn import = plugin.loaded->Entry(kGraphicImport);
    if (!import)
        throw Error(Fault::Plugin, path,
                    "the plug-in " + plugin.module + " has no entry point " + std::string(kGraphicImport.name));
    CallScope scope(PixelLimit());
    if (!options_.partial) scope.BoundByInput(size, plugin.descriptor->pixelsPerByte);
    // The frames or pages of one file share the budget, as GIF's do.
    if (plugin.Can(FILTER_CAN_FRAMES)) scope.ShareBudget();
    scope.SetPhaseHook(OnPhase, &progress_);
    Graphic graphic;
    progress_.phase = "reading";
    progress_.file = path;
    bool ok = import(stream, graphic, OnProgress, &progress_, &store_);
    Finished(path);
    const uint32_t code = stream.Error();
    const bool partial = plugin.Can(FILTER_KEEPS_PARTIAL) && !graphic.IsEmpty();
    if (!ok) {
        if (partial && options_.partial) {
            const std::string said = PluginReason(plugin);
            Warn(path,
                 (said.empty() ? "the picture could not be read completely" : said) + "; writing what was decoded");
            return graphic;
        }
        // The plug-in's own reason where it gives one; the stream's, or a
        // general one, where it does not.
        const std::string said = PluginReason(plugin);
        std::string why = Reason(scope, pixelLimitName_,
                                 !said.empty() ? "cannot be read as " + std::string(plugin.format) + ": " + said
                                 : code == ErrorCode::ReadPastEnd ? "the input ended early"
                                 : Stream::IsFailure(code) && code != ErrorCode::FormatError
                                     ? ErrorText(code)
                                     : "cannot be read as " + std::string(plugin.format) +
                                           ": the file is damaged or uses a layout the filter does not support");
        if (partial) why += " (--partial writes what was decoded)";
        throw Error(FaultOf(scope, code == ErrorCode::ReadPastEnd ? Fault::EndedEarly : Fault::Input), path, why);
    }
    // A plug-in that reads a short file to the end with zeros reports
    // success; the stream's end-of-data code says the input ended early.
    if (code == ErrorCode::ReadPastEnd) {
        if (!options_.partial)
            throw Error(Fault::EndedEarly, path, "the input ended early (--partial writes what was decoded)");
        Warn(path, "the input ended early; writing what was decoded");
    }
    SayNote(plugin, path);
    return graphic;
}

void Pipeline::Write(const Graphic& graphic, const OutputTarget& target, const std::string& path) {
    WriteOutput(path, [&](Stream& s) { Export(graphic, target, path, s); });
}

void Pipeline::Export(Graphic graphic, const OutputTarget& target, const std::string& path, Stream& out) {
    const FormatEntry& format = *target.entry;
    used_.insert(&format);
    if (!format.Can(FILTER_CAN_FRAMES) && graphic.IsAnimated())
        Warn(path, "only the first frame is written: " + target.Name() + " holds no animation");
    // What a writer cannot store of deep samples is said here, once, for
    // every reader: the 8-bit picture beside them is what it then gets.
    DeepNeeds needs{.grey = false};
    if (const DeepPicture* deep = graphic.Deep(); deep && deep->HasSamples()) needs = NeedsOf(*deep);
    const bool transparent = graphic.IsAnimated() ? graphic.MaskedBitmap().IsTransparent() : graphic.IsTransparent();
    if (!format.HoldsTransparency() && (transparent || needs.anyAlpha))
        Warn(path, "the transparency is lost: " + target.Name() + " holds none, so hidden pixels show their colour");
    if (needs.sixteen && !format.Can(FILTER_CAN_SIXTEEN_BITS)) Warn(path, "16-bit samples reduced to 8 bits");
    if (needs.partialAlpha && format.HoldsTransparency() && !format.Can(FILTER_CAN_ALPHA))
        Warn(path, "alpha reduced to a one-bit transparency mask (below one half is transparent)");
    const DeepPicture* deep = graphic.Deep();
    if (format.Can(FILTER_GREY_ONLY) &&
        (deep && deep->HasSamples() && !graphic.IsAnimated() ? !needs.grey : HasColour(graphic.MaskedBitmap())))
        Warn(path, "the colours are lost: " + target.Name() + " holds grey only");
    CallScope scope(PixelLimit());
    scope.SetPhaseHook(OnPhase, &progress_);
    progress_.phase = "writing";
    progress_.file = path;
    Guarded(path, scope, [&] {
        if (const OptionKey* mask = format.MaskOption();
            mask && store_.ReadValue(std::string(mask->key).c_str(), "1").ToNumber() == 0)
            graphic = WithoutMasks(graphic);
        // An animation of palette frames going out as it came, with nothing
        // asked of it, is coded both as it came and optimised, and the
        // smaller kept: the optimiser's rectangles and disposals are not
        // always what the input's encoder chose better (a frame restored
        // after it is shown, say). A large one without such a frame is
        // coded once: there the second coding costs time and seldom bytes.
        std::optional<Graphic> asGiven;
        if (graphic.IsAnimated() && format.Can(FILTER_CAN_FRAMES)) {
            // Every frame must lie on the logical screen.
            Animation a = graphic.Animation();
            a.FitDisplayToFrames();
            ReplaceAnimation(graphic, a);
            if (!format.Can(FILTER_FRAMES_ARE_PAGES) && !options_.noOptimize && !options_.disposal &&
                !options_.colors && !options_.dither && options_.lossy.value_or(0) == 0 && !format.write &&
                AllPalette(a) && WorthCodingAsGiven(a))
                asGiven = graphic;
            // Pages are each frame as shown. For an animation, a disposal
            // asked for by name keeps the frames as they are; otherwise
            // playback stays the same and only what changes is stored.
            if (format.Can(FILTER_FRAMES_ARE_PAGES)) {
                if (!framesArePages_) ReplaceAnimation(graphic, AsShown(graphic.Animation()));
            } else if (!options_.noOptimize && !options_.disposal) {
                // Fewer colours asked for a palette output: one palette for
                // every frame first, then the optimiser, which then finds
                // unchanged what the reduction made alike, and stores less.
                if (options_.colors && *options_.colors < 256 && format.Can(FILTER_CAN_PALETTE) &&
                    !format.Can(FILTER_CAN_TRUE_COLOUR))
                    ReplaceAnimation(
                        graphic, SharedPalette(graphic.Animation(), *options_.colors, options_.dither.value_or(false)));
                ReplaceAnimation(graphic, Optimised(graphic.Animation()));
            }
        }
        // Fewer colours come after the optimisation: reduced first, every
        // frame would differ from the last everywhere and be stored whole.
        // The frames of an animation for a format of palettes only are
        // reduced here, sharing palettes, on every core; a still only when
        // asked (the writer reduces it otherwise). Frames are not dithered
        // unless --dither asks: dither that differs from frame to frame
        // shimmers, and on forty 320 x 240 frames of a photograph panned it
        // cost a quarter more bytes for a lower SSIM (0.949 against 0.957).
        const Graphic unreduced = graphic;  // for fewer colours, should --max-bytes need them
        if (graphic.IsAnimated() && format.Can(FILTER_CAN_PALETTE) && !format.Can(FILTER_CAN_TRUE_COLOUR))
            ReplaceAnimation(graphic, ReducedFrames(graphic.Animation(), options_.colors.value_or(256),
                                                    options_.dither.value_or(false)));
        else if (options_.colors || options_.dither || options_.lossy.value_or(0) > 0 || options_.maxBytes) {
            // With lossy compression the colours are reduced without error
            // diffusion unless it is asked for: its grain costs bytes that
            // the lossy coder then has to take back, and on photographs the
            // smooth reduction gave more SSIM at every size.
            Request reduce = options_;
            if (!reduce.dither) reduce.dither = options_.lossy.value_or(0) == 0 && !options_.maxBytes;
            graphic = Reduced(graphic, reduce, format.HoldsTransparency());
        }
        const Size size = PixelSize(graphic);
        const int32_t largest = format.descriptor->largestSide;
        if (largest > 0 && (size.width > largest || size.height > largest))
            throw Error(Fault::Limit, path,
                        "the picture (" + std::to_string(size.width) + " x " + std::to_string(size.height) +
                            ") is too large for " + target.Name() + ", which holds at most " + std::to_string(largest) +
                            " pixels a side");
        if (format.write) {
            format.write(graphic, out, WriteSettings{.fast = fastOutput_, .store = &store_});
            Finished(path);
            return;
        }
        GraphicExportFn exportFn = format.loaded->Entry(kGraphicExport);
        if (!exportFn)
            throw Error(Fault::Plugin, path,
                        "the plug-in " + format.module + " has no entry point " + std::string(kGraphicExport.name));
        if (options_.lossy.value_or(0) > 0) store_.SetOverride(FILTER_EXPORT_LOSS_KEY, std::to_string(*options_.lossy));
        if (options_.maxBytes) {
            WithinBytes(graphic, unreduced, format, target, path, out, exportFn, scope);
            Finished(path);
            SayNote(format, path);
            return;
        }
        Stream* to = &out;
        MemoryStream optimised, plain;
        if (asGiven) to = &optimised;
        bool ok = exportFn(*to, graphic, OnProgress, &progress_, &store_);
        if (ok && asGiven) {
            ok = exportFn(plain, *asGiven, OnProgress, &progress_, &store_);
            to = &plain;
            if (ok) {
                MemoryStream& smaller = plain.Size() < optimised.Size() ? plain : optimised;
                out.WriteBytes(smaller.Data().data(), smaller.Size());
                to = &out;
                ok = !Stream::IsFailure(out.Error());
            }
        }
        Finished(path);
        if (ok) SayNote(format, path);
        if (!ok) ExportFailed(format, target, path, *to, scope);
    });
}

// The stream's failure (with the system's own reason where it is a file),
// else the plug-in's, as the output's error.
void Pipeline::ExportFailed(const FormatEntry& format, const OutputTarget& target, const std::string& path,
                            const Stream& stream, const CallScope& scope) const {
    const uint32_t code = stream.Error();
    if (Stream::IsFailure(code)) {
        const auto* file = dynamic_cast<const FileStream*>(&stream);
        const std::string why = file && file->SystemError() ? std::strerror(file->SystemError()) : ErrorText(code);
        throw Error(Fault::Output, path, "cannot write the " + target.Name() + " (" + why + ")");
    }
    const std::string said = PluginReason(format);
    throw Error(FaultOf(scope, Fault::Output), path,
                Reason(scope, pixelLimitName_,
                       !said.empty() ? "cannot write the " + target.Name() + ": " + said
                                     : "the " + format.module + " plug-in could not write the picture"));
}

// --max-bytes: the search (fitbytes.cpp) over codings by the writer;
// refused when two colours at the most loss do not fit.
void Pipeline::WithinBytes(const Graphic& reduced, const Graphic& unreduced, const FormatEntry& format,
                           const OutputTarget& target, const std::string& path, Stream& out, GraphicExportFn exportFn,
                           const CallScope& scope) {
    const uint64_t most = *options_.maxBytes;
    auto code = [&](const Graphic& g, int loss) {
        store_.SetOverride(FILTER_EXPORT_LOSS_KEY, std::to_string(loss));
        auto m = std::make_unique<MemoryStream>();
        if (!exportFn(*m, g, OnProgress, &progress_, &store_)) {
            CheckCancel(path);
            ExportFailed(format, target, path, *m, scope);
        }
        return m;
    };
    auto fewer = [&](uint16_t colours) {
        Graphic g = unreduced;
        if (g.IsAnimated() && format.Can(FILTER_CAN_PALETTE) && !format.Can(FILTER_CAN_TRUE_COLOUR)) {
            ReplaceAnimation(g, ReducedFrames(g.Animation(), colours, options_.dither.value_or(false)));
        } else {
            Request r = options_;
            r.colors = colours;
            r.dither = options_.dither.value_or(false);
            g = Reduced(g, r, format.HoldsTransparency());
        }
        return g;
    };
    const uint16_t asked = options_.colors.value_or(256);
    Fitted fitted = FitInBytes(most, options_.lossy.value_or(0), asked, reduced, code, fewer);
    if (!fitted.coded)
        throw Error(Fault::Limit, path,
                    "does not fit in " + std::to_string(most) + " bytes (--max-bytes): with " +
                        std::to_string(fitted.colours) + " colours at the most loss it takes " +
                        std::to_string(fitted.smallest) + " bytes");
    if (fitted.colours < asked)
        Warn(path, "--max-bytes " + std::to_string(most) + ": " + std::to_string(fitted.colours) +
                       " colours were needed to fit");
    MemoryStream& best = *fitted.coded;
    out.WriteBytes(best.Data().data(), best.Size());
    if (Stream::IsFailure(out.Error())) ExportFailed(format, target, path, out, scope);
}

}  // namespace fh
