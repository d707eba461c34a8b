#include "commands.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "filterhost/compose.h"
#include "filterhost/failure.h"
#include "filterhost/output.h"
#include "filterhost/pipeline.h"
#include "filterhost/plugins.h"
#include "filterhost/registry.h"
#include "host/dialog.h"
#include "host/resource.h"
#include "terminaldialog.h"

namespace fh {
namespace {

std::string Printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        // Control bytes from a damaged file or a hostile argument are shown,
        // not sent to the terminal.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// The key's default, so that CheckOption judges only the key.
std::string_view DefaultValue(const std::string& key) {
    const OptionKey* k = FindOptionKey(key);
    return k ? k->defaultValue : std::string_view();
}

// An output name with a frame number in it: "%d", or "%0Nd" for N digits
// padded with zeros; "%%" stands for "%" itself (printf's rules). Anything
// else after a '%' is kept as written.
NamePattern ParseName(const std::string& name) {
    NamePattern p;
    std::string* part = &p.before;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%' || i + 1 >= name.size()) {
            *part += name[i];
            continue;
        }
        if (name[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int width = 0;
        while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j])) && width < 100)
            width = width * 10 + (name[j++] - '0');
        if (!p.numbered && j < name.size() && name[j] == 'd') {
            p.numbered = true;
            p.width = width;
            part = &p.after;
            i = j;
            continue;
        }
        *part += name[i];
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
        throw Usage{std::string(o.colors ? "--colors" : "--dither") + " applies to outputs that take a palette (" +
                    WritersThat(FILTER_CAN_PALETTE) + "), not " + target.Name()};
    if (o.colors && *o.colors > target.entry->descriptor->largestPalette)
        throw Usage{"--colors " + std::to_string(*o.colors) + ": " + target.Name() + " holds at most " +
                    std::to_string(target.entry->descriptor->largestPalette) + " colours"};
    // The picture is written all the same; only the size cannot be kept.
    if (o.dpi && !target.Can(FILTER_CAN_PHYSICAL_SIZE))
        Warn(output, "--dpi is not written: " + target.Name() + " holds no physical size");
    if (!o.delays.empty() || o.loop || o.disposal)
        throw Usage{std::string(!o.delays.empty() ? "--delay"
                                : o.loop          ? "--loop"
                                                  : "--disposal") +
                    " applies to animate; convert keeps the input's timing"};
}

namespace {

// --to and the output's own extension must agree: GIF data in a file named
// .png misleads every program that opens it.
void CheckExtension(const Options& o, const OutputTarget& target, const std::string& out) {
    if (o.to.empty() || out == "-") return;
    Options byName = o;
    byName.to.clear();
    try {
        const OutputTarget named = ChooseOutput(byName, out);
        if (named.Name() != target.Name())
            throw Usage{"--to " + o.to + " but \"" + out + "\" names " + named.Name() +
                        ": give the name a matching extension or leave out --to"};
    } catch (const Usage& u) {
        // A name without a known extension is what --to is for.
        if (u.what.rfind("cannot tell", 0) != 0 && u.what.rfind("no format filterhost writes", 0) != 0) throw;
    }
}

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
    auto write = [&](Graphic still, uint32_t i) {
        if (o.dpi) ApplyDpi(still, *o.dpi);
        const std::string name = pattern.numbered ? NameOf(pattern, i) : pattern.before;
        WriteOutput(name, [&](Stream& s) { pipeline.Export(still, target, name, s); });
    };
    auto wanted = [&](uint32_t i) { return !o.frame || i == *o.frame; };
    std::optional<Player> player;
    std::optional<Graphic> pending;  // the canvas of the last wanted frame, written once the next frame comes
    MaskedBitmap first;
    Size physical;
    uint32_t count = 0;
    Graphic g = pipeline.Import(in, false, [&](const AnimationFrame& f, const ReadContext& context) {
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
    });
    if (!player) {  // a still input is its own frame 0
        if (!wanted(0)) throw Failure{in, "has 1 frame; --frame counts from 0"};
        write(g, 0);
        return;
    }
    if (o.frame && *o.frame >= count)
        throw Failure{in,
                      "has " + std::to_string(count) + (count == 1 ? " frame" : " frames") + "; --frame counts from 0"};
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
    if (o.positional.size() < 2) throw Usage{"convert needs INPUT and OUTPUT"};
    if (o.positional.size() > 2)
        throw Usage{"convert takes one INPUT and one OUTPUT, not " + std::to_string(o.positional.size()) +
                    " names (--output-dir DIR converts many; animate joins them)"};
    const std::string& in = o.positional[0];
    const std::string& out = o.positional[1];
    OutputTarget target = ChooseOutput(o, out);
    const NamePattern name = out == "-" ? NamePattern{"-", "", 0, false} : ParseName(out);
    CheckRequests(o, target, out);
    CheckExtension(o, target, out);
    Pipeline pipeline(o);
    if (o.frame || name.numbered) {
        ConvertFrames(o, pipeline, target, in, name);
        return 0;
    }
    const std::string path = name.before;  // "%%" written as "%"
    Graphic g = pipeline.Import(in, !target.Can(FILTER_CAN_FRAMES));
    if (o.dpi) ApplyDpi(g, *o.dpi);
    WriteOutput(path, [&](Stream& s) { pipeline.Export(g, target, path, s); });
    return 0;
}

int Animate(const Options& o) {
    if (o.positional.size() < 2) throw Usage{"animate needs OUT.gif and at least one FRAME"};
    const std::string& out = o.positional[0];
    // Only a format that holds animation will do; GIF data in a file named
    // .png would mislead every program that opens it.
    OutputTarget target = ChooseOutput(o, out);
    if (!target.Can(FILTER_CAN_FRAMES))
        throw Usage{"animate writes an animation: \"" + out + "\" names " + target.Name() + ", which holds none (" +
                    WritersThat(FILTER_CAN_FRAMES) + " do)"};
    Pipeline pipeline(o);
    Animation anim;
    anim.SetLoopCount(uint16_t(o.loop.value_or(0)));
    for (std::size_t i = 1; i < o.positional.size(); ++i) {
        Graphic g = pipeline.Import(o.positional[i]);
        auto add = [&](AnimationFrame f) {
            if (!o.delays.empty()) f.waitTime = o.delays[std::min<std::size_t>(anim.FrameCount(), o.delays.size() - 1)];
            if (o.disposal) f.disposal = *o.disposal;
            if (!anim.AddFrame(std::move(f))) throw Failure{o.positional[i], "an animation holds at most 65535 frames"};
        };
        if (g.IsAnimated()) {
            Animation a = g.Animation();
            for (uint16_t k = 0; k < a.FrameCount(); ++k) add(a.Frame(k));
        } else {
            AnimationFrame f;
            f.bitmap = g.MaskedBitmap();
            f.waitTime = 10;
            add(std::move(f));
        }
    }
    anim.FitDisplayToFrames();
    Graphic g;
    g.Assign(anim);
    if (o.dpi) ApplyDpi(g, *o.dpi);
    WriteOutput(out, [&](Stream& s) { pipeline.Export(g, target, out, s); });
    return 0;
}

namespace {

// A row's capabilities in a few words, for `formats`.
std::string Holds(const FormatEntry& f) {
    std::string words;
    auto add = [&](uint32_t capability, const std::string& word) {
        if (f.Can(capability)) words += (words.empty() ? "" : ", ") + word;
    };
    add(FILTER_CAN_FRAMES, "frames");
    add(FILTER_CAN_PALETTE, "palette of " + std::to_string(f.descriptor->largestPalette));
    add(FILTER_CAN_TRUE_COLOUR, "RGB");
    add(FILTER_CAN_INDEX_TRANSPARENCY, "transparent index");
    add(FILTER_CAN_MASK, "mask");
    add(FILTER_CAN_PHYSICAL_SIZE, "physical size");
    return words;
}

// One line a row: the format, its MIME type (input) or extensions
// (output), who reads or writes it, what it holds, and its options.
void PrintRows(Role role) {
    for (const FormatEntry& f : Formats()) {
        if (f.role != role) continue;
        std::string second = f.descriptor->mime ? f.descriptor->mime : "";
        if (role == Role::Export) {
            second.clear();
            for (std::string_view e : f.extensions) second += (second.empty() ? "." : " .") + std::string(e);
        }
        std::string keys;
        for (const OptionKey& k : f.options) keys += " (--set " + std::string(k.key) + ")";
        const std::string by = f.IsPlugin() ? "the " + f.module + " plug-in" : "filterhost";
        std::printf("  %-9s %-24s %s: %s%s\n", std::string(f.format).c_str(), second.c_str(), by.c_str(),
                    Holds(f).c_str(), keys.c_str());
    }
}

}  // namespace

int ListFormats(const Options& o) {
    std::printf("Input formats (detected from the content):\n");
    PrintRows(Role::Import);
    std::printf("Output formats (from the extension or --to):\n");
    PrintRows(Role::Export);
    std::printf("Plug-ins in %s:\n", ModuleDirectory(o.modules).c_str());
    for (const FormatEntry& f : Formats()) {
        if (!f.IsPlugin()) continue;
        auto entry = [&](auto e) { return " " + std::string(e.name) + (f.loaded->Entry(e) ? "" : " (missing)"); };
        std::string found = f.role == Role::Import ? entry(kGraphicImport) : entry(kGraphicExport);
        if (f.HasDialog()) found += entry(f.Dialog());
        std::printf("  %-7s%s\n", f.module.c_str(), found.c_str());
    }
    for (const std::string& refused : RefusedModules()) std::printf("  not available: %s\n", refused.c_str());
    return 0;
}

int Config(const Options& o) {
    if (o.positional.empty()) throw Usage{"config needs list, get KEY, set KEY VALUE, unset KEY or keys"};
    const std::string& verb = o.positional[0];
    if (verb == "keys") {
        if (o.positional.size() != 1) throw Usage{"config keys: wrong number of arguments"};
        PrintKeys();
        return 0;
    }
    bool change = verb == "set" || verb == "unset";
    OptionStore store = MakeOptionStore(o, change ? OptionUse::Change : OptionUse::Show);
    auto need = [&](std::size_t n) {
        if (o.positional.size() != n) throw Usage{"config " + verb + ": wrong number of arguments"};
    };
    if (verb == "list") {
        need(1);
        // Every known key with the value a run would use, then whatever else
        // the file holds.
        for (const OptionKey* k : OptionKeys()) {
            std::string key(k->key);
            std::string why = StoredValueProblem(store, *k);
            auto stored = store.Stored().find(key);
            if (stored == store.Stored().end())
                std::printf("%s=%s (default)\n", key.c_str(), std::string(k->defaultValue).c_str());
            else if (!why.empty())
                std::printf("%s=%s (%s; the default %s is used)\n", key.c_str(), Printable(stored->second).c_str(),
                            Printable(why).c_str(), std::string(k->defaultValue).c_str());
            else std::printf("%s=%s\n", key.c_str(), Printable(stored->second).c_str());
        }
        for (auto& [k, v] : store.Stored())
            if (!FindOptionKey(k))
                std::printf("%s=%s (unknown key, ignored)\n", Printable(k).c_str(), Printable(v).c_str());
        return 0;
    }
    if (verb == "get") {
        need(2);
        const std::string& key = o.positional[1];
        if (!store.Stored().contains(key))
            if (std::string why = CheckOption(key, DefaultValue(key)); !why.empty()) throw Usage{why};
        std::printf("%s\n", Printable(store.ReadValue(key.c_str()).Str()).c_str());
        return 0;
    }
    if (verb == "set" || verb == "unset") {
        need(verb == "set" ? 3 : 2);
        const std::string& key = o.positional[1];
        if (verb == "set") {
            if (std::string why = CheckOption(key, o.positional[2]); !why.empty()) throw Usage{why};
            store.WriteValue(key.c_str(), HostString(CanonicalValue(*FindOptionKey(key), o.positional[2])));
        } else {
            // A key the file holds can always be removed, known or not.
            if (!store.Stored().contains(key))
                if (std::string why = CheckOption(key, DefaultValue(key)); !why.empty()) throw Usage{why};
            store.Unset(key.c_str());
        }
        if (!store.Commit()) throw Failure{store.Path(), store.LastError()};
        return 0;
    }
    throw Usage{"unknown config command \"" + verb + "\""};
}

int OptionsDialog(const Options& o) {
    std::string names;
    for (const FormatEntry& f : Formats())
        if (f.HasDialog()) names += (names.empty() ? "" : " or ") + f.module;
    if (o.positional.size() != 1) throw Usage{"options needs one plug-in name: " + names};
    const FormatEntry* plugin = FindModule(o.positional[0]);
    if (!plugin) throw Usage{"there is no plug-in \"" + o.positional[0] + "\"; options takes " + names};
    if (!plugin->HasDialog()) throw Usage{"the plug-in " + plugin->module + " has no options (" + names + " have)"};
    if (!::isatty(0) || !::isatty(1))
        throw Failure{"", "the options dialog needs a terminal; use 'filterhost config' in scripts"};
    OptionStore store = MakeOptionStore(o, OptionUse::Run);
    OptionsDialogFn dialogFn = plugin->loaded->Entry(plugin->Dialog());
    if (!dialogFn)
        throw Failure{"",
                      "the plug-in " + plugin->module + " has no entry point " + std::string(plugin->Dialog().name)};
    std::string resources(plugin->descriptor->dialogResources);
    std::string missing =
        "the dialog's resources (" + resources + ") are missing; looked in " + ResourceModule::SearchPath().back();
    if (ResourceModule* m = ResourceModule::Open(HostString(resources), UiLanguage())) {
        ResourceModule::Release(m);
    } else {
        // The file the module would be read from, if there is one: then it
        // is there but cannot be read as resources.
        const char* language = UiLanguage() == LanguageCode::German ? "de" : "en";
        for (const std::string& dir : ResourceModule::SearchPath())
            for (const char* lang : {language, "en"}) {
                const std::string file = dir + "/" + resources + "." + lang + ".json";
                if (::access(file.c_str(), F_OK) == 0)
                    throw Failure{file, "the dialog's resources (" + resources +
                                            ") are damaged: the file cannot be read as resources"};
            }
        throw Failure{"", missing};
    }
    TerminalDialogBackend backend;
    ModalDialog::SetBackend(&backend);
    Window parent;
    bool ok = dialogFn(&parent, &store);
    ModalDialog::SetBackend(nullptr);
    if (!ok) {
        if (ModalDialog::LastRunFailure() == DialogFailure::MissingResource) throw Failure{"", missing};
        // A cancel, like Ctrl-C anywhere else: 130.
        std::printf("%s\n", HostText("Cancelled; nothing was changed.").c_str());
        return 130;
    }
    // Some dialogs leave committing to the host; for one that commits
    // itself, this writes nothing more.
    if (!store.Commit()) throw Failure{store.Path(), store.LastError()};
    std::printf("%s%s\n", HostText("Saved to ").c_str(), store.Path().c_str());
    return 0;
}

}  // namespace fh
