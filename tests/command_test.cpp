// The filterhost command end to end: conversions among the host's formats
// and through the plug-ins, options, and every way a run can fail.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

#include "filterhost/codecs.h"
#include "filterhost/registry.h"
#include "gifbuilder.h"
#include "pcdfixture.h"
#include "pcxfixture.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

struct Fixture {
    std::string dir = TempDir();
    std::string Path(const std::string& name) const { return dir + "/" + name; }
};

Graphic StillRgb(int w, int h, const std::vector<uint8_t>& rgb, const std::vector<uint8_t>& transparent = {}) {
    Graphic g;
    g.Assign(transparent.empty() ? MaskedBitmap(MakeRgb(w, h, rgb))
                                 : MaskedBitmap(MakeRgb(w, h, rgb), MakeMask(w, h, transparent)));
    return g;
}

std::vector<uint8_t> FewColourRgb(int w, int h, int colours) {
    std::vector<uint8_t> rgb;
    for (int i = 0; i < w * h; ++i) {
        int c = (i * 7 + i / w) % colours;
        rgb.insert(rgb.end(), {uint8_t(c * 9), uint8_t(255 - c), uint8_t(c * 3)});
    }
    return rgb;
}

std::set<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::vector<uint8_t> MakePcxForCommand() {
    PcxPicture p;
    p.planes = 3;
    p.bits = 8;
    p.width = 40;
    p.height = 30;
    p.values = PhotoRgb(40, 30, 9);
    return MakePcx(p);
}

bool HaveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<uint8_t> PpmBytes(int w, int h, const std::vector<uint8_t>& rgb) {
    std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}
CommandResult Fh(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> full = args;
    if (full.empty()) return RunFilterhost(full, input);
    full.push_back("--options");
    full.push_back("/nonexistent-options/options.conf");
    return RunFilterhost(full, input);
}

}  // namespace

TEST(Command, HostFormatsRoundTrip) {
    Fixture f;
    const int w = 23, h = 17;
    std::vector<uint8_t> rgb = PhotoRgb(w, h, 3);
    WriteFile(f.Path("in.png"), fh::WritePng(StillRgb(w, h, rgb)));
    struct Step {
        std::string from, to;
        bool exact;
    } steps[] = {{"in.png", "a.ppm", true},
                 {"a.ppm", "b.pam", true},
                 {"b.pam", "c.png", true},
                 {"c.png", "d.jpg", false},
                 {"d.jpg", "e.ppm", false}};
    for (const Step& s : steps) {
        CommandResult r = Fh({"convert", f.Path(s.from), f.Path(s.to)});
        ASSERT_EQ(r.status, 0) << s.from << " -> " << s.to << ": " << r.err;
        Graphic back = [&] {
            std::vector<uint8_t> bytes = ReadFile(f.Path(s.to));
            const fh::FormatEntry* format = fh::Recognise(bytes);
            EXPECT_TRUE(format && format->read) << s.to;
            fh::ReadContext context;
            return format->read(bytes, context);
        }();
        std::vector<uint8_t> got = Colours(back.Bitmap());
        if (s.exact) EXPECT_EQ(got, rgb) << s.to;
        else EXPECT_GT(Psnr(got, rgb), 30.0) << s.to;
    }
}

TEST(Command, StandardInputAndOutput) {
    std::vector<uint8_t> png = fh::WritePng(StillRgb(4, 3, FewColourRgb(4, 3, 5)));
    CommandResult r = Fh({"convert", "-", "-", "--to", "ppm"}, std::string(png.begin(), png.end()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 9), "P6\n4 3\n25");
}

TEST(Command, FailuresNameTheFileAndLeaveNothing) {
    Fixture f;
    WriteFile(f.Path("garbage.png"), std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
    // Many colours, so that half the file ends inside the picture's data.
    std::vector<uint8_t> png = fh::WritePng(StillRgb(32, 32, PhotoRgb(32, 32, 3)));
    WriteFile(f.Path("cut.png"), std::span(png).first(png.size() / 2));
    WriteFile(f.Path("ok.png"), png);
    std::vector<uint8_t> precious = {'k', 'e', 'e', 'p'};
    WriteFile(f.Path("existing.ppm"), precious);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // expected part of stderr
    } cases[] = {
        {{"convert", f.Path("missing.png"), f.Path("out.ppm")}, 1, f.Path("missing.png") + ": cannot open the file"},
        {{"convert", f.Path("garbage.png"), f.Path("out.ppm")}, 1, f.Path("garbage.png") + ": not a picture format"},
        {{"convert", f.Path("cut.png"), f.Path("existing.ppm")},
         1,
         f.Path("cut.png") + ": the input ended early at row "},
        {{"convert", f.Path("ok.png"), f.Path("out.xyz")}, 2, "no format filterhost writes has the extension \"xyz\""},
        {{"convert", f.Path("ok.png"), f.Path("noext")}, 2, "cannot tell the output format"},
        {{"convert", f.Path("ok.png"), f.Path("out.ppm"), "--bogus"}, 2, "unknown option --bogus"},
        {{"convert", f.Path("ok.png")}, 2, "convert needs INPUT and OUTPUT"},
        {{"convert", f.Path("ok.png"), f.Path("out.ppm"), "--max-pixels", "63"}, 1, "larger than the pixel limit"},
        {{"convert", f.Path("ok.png"), f.Path("no/such/dir/out.ppm")},
         1,
         "cannot create a temporary file in " + f.Path("no/such/dir") + " beside the output (No such file"},
        {{"convert", f.Path("ok.png"), f.Path("a.ppm"), f.Path("b.ppm")}, 2, "convert takes one INPUT and one OUTPUT"},
        {{"options", "pcxin"}, 2, "the plug-in pcxin has no options"},
        {{"options", "nosuch"}, 2, "there is no plug-in \"nosuch\""},
        {{"frobnicate"}, 2, "unknown command"},
        {{}, 2, "no command given"},
    };
    for (const Case& c : cases) {
        CommandResult r = Fh(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr was: " << r.err;
        // One line; a usage error adds a hint to --help on a second.
        std::size_t lines = std::size_t(std::count(r.err.begin(), r.err.end(), '\n'));
        EXPECT_EQ(lines, c.status == 2 ? 2u : 1u) << r.err;
    }
    EXPECT_EQ(ReadFile(f.Path("existing.ppm")), precious);
    EXPECT_EQ(Listing(f.dir), (std::set<std::string>{"garbage.png", "cut.png", "ok.png", "existing.ppm"}));
}

TEST(Command, HelpVersionAndFormats) {
    EXPECT_EQ(Fh({"--help"}).status, 0);
    CommandResult v = Fh({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("filterhost ", 0), 0u);
    CommandResult formats = Fh({"formats"});
    EXPECT_EQ(formats.status, 0);
    EXPECT_NE(formats.out.find("gifout"), std::string::npos);
}

TEST(Command, MissingPluginIsReported) {
    Fixture f;
    WriteFile(f.Path("a.png"), fh::WritePng(StillRgb(2, 2, FewColourRgb(2, 2, 2))));
    CommandResult r = Fh({"convert", f.Path("a.png"), f.Path("a.gif"), "--modules", f.dir});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no format filterhost writes has the extension \"gif\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("plug-ins are looked for in " + f.dir), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(f.Path("a.gif")));
}

TEST(Command, ConfigSetGetUnset) {
    Fixture f;
    std::string opts = f.Path("cfg/options.conf");
    EXPECT_EQ(RunFilterhost({"config", "set", "GIF-EXPORT-INTERLACED", "1", "--options", opts}).status, 0);
    CommandResult get = RunFilterhost({"config", "get", "GIF-EXPORT-INTERLACED", "--options", opts});
    EXPECT_EQ(get.out, "1\n");
    CommandResult list = RunFilterhost({"config", "list", "--options", opts});
    EXPECT_EQ(list.out,
              "GIF-EXPORT-INTERLACED=1\n"
              "GIF-EXPORT-TABLES=compact (default)\n"
              "GIF-EXPORT-TRANSPARENT=1 (default)\n"
              "PCD-IMPORT-DEPTH=8 (default)\n"
              "PCD-IMPORT-HIGHLIGHTS=clip (default)\n"
              "PCD-IMPORT-RESOLUTION=BASE (default)\n"
              "PCX-EXPORT-LAYOUT=auto (default)\n"
              "TIFF-EXPORT-COMPRESSION=deflate (default)\n");
    EXPECT_EQ(RunFilterhost({"config", "unset", "GIF-EXPORT-INTERLACED", "--options", opts}).status, 0);
    EXPECT_EQ(RunFilterhost({"config", "get", "GIF-EXPORT-INTERLACED", "--options", opts}).out, "0\n")
        << "the host default answers once the entry is gone";
    EXPECT_EQ(RunFilterhost({"config", "set", "BAD=KEY", "1", "--options", opts}).status, 2);
    // A stored value a run would not use: get says so, as list does, and
    // shows the value a run uses.
    const std::string stored = "GIF-EXPORT-INTERLACED=7\n";
    WriteFile(opts, std::vector<uint8_t>(stored.begin(), stored.end()));
    CommandResult bad = RunFilterhost({"config", "get", "GIF-EXPORT-INTERLACED", "--options", opts});
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.out, "0\n");
    EXPECT_NE(bad.err.find("warning"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("the default 0 is used"), std::string::npos) << bad.err;
}

// Keys and values are checked at the door, by --set and config set alike.
TEST(Command, OptionKeysAndValuesAreCheckedAtTheDoor) {
    Fixture f;
    std::string opts = f.Path("options.conf");
    WriteFile(f.Path("in.ppm"), PpmBytes(2, 2, std::vector<uint8_t>(12, 7)));
    struct Case {
        const char* key;
        const char* value;
        int status;
        const char* message;
    } cases[] = {
        {"GIF-EXPORT-INTERLACED", "1", 0, ""},
        {"PCD-IMPORT-RESOLUTION", " base/4 ", 0, ""},
        {"NOSUCH", "1", 2, "unknown option key \"NOSUCH\" (known: GIF-EXPORT-INTERLACED"},
        {"gif-export-interlaced", "1", 2, "unknown option key"},
        {" GIF-EXPORT-INTERLACED", "1", 2, "unknown option key"},
        {"A=B", "1", 2, "unknown option key"},
        {"GIF-EXPORT-INTERLACED", "yes", 2, "GIF-EXPORT-INTERLACED takes 0, 1, not \"yes\""},
        {"PCD-IMPORT-RESOLUTION", "BASE/8", 2, "takes BASE/16, BASE/4, BASE"},
    };
    for (const Case& c : cases) {
        CommandResult set = RunFilterhost({"config", "set", c.key, c.value, "--options", opts});
        EXPECT_EQ(set.status, c.status) << c.key << "=" << c.value << ": " << set.err;
        EXPECT_NE(set.err.find(c.message), std::string::npos) << set.err;
        CommandResult run = RunFilterhost({"convert", f.Path("in.ppm"), f.Path("out.png"), "--options", opts, "--set",
                                           std::string(c.key) + "=" + c.value});
        EXPECT_EQ(run.status, c.status) << c.key << "=" << c.value << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(RunFilterhost({"config", "get", "PCD-IMPORT-RESOLUTION", "--options", opts}).out, "BASE/4\n")
        << "stored in its canonical form";
}

// A damaged or unreadable option file is never rewritten; runs warn and use
// the defaults; nothing from it reaches the terminal unescaped.
TEST(Command, DamagedOptionFilesAreKept) {
    Fixture f;
    WriteFile(f.Path("in.ppm"), PpmBytes(2, 2, std::vector<uint8_t>(12, 7)));
    std::string damaged = f.Path("damaged.conf");
    std::string text = "GIF-EXPORT-INTERLACED=maybe\nPCD-IMPORT-RESOLUTION=BASE/4\n\x1b[31mjunk\x07\n";
    WriteFile(damaged, std::vector<uint8_t>(text.begin(), text.end()));
    CommandResult set = RunFilterhost({"config", "set", "GIF-EXPORT-INTERLACED", "1", "--options", damaged});
    EXPECT_EQ(set.status, 1);
    EXPECT_NE(set.err.find("line 3 is not KEY=VALUE; nothing was changed"), std::string::npos) << set.err;
    std::vector<uint8_t> after = ReadFile(damaged);
    EXPECT_EQ(std::string(after.begin(), after.end()), text) << "byte for byte";

    CommandResult run = RunFilterhost({"convert", f.Path("in.ppm"), f.Path("out.gif"), "--options", damaged});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("warning: the option file is damaged: line 3"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("GIF-EXPORT-INTERLACED takes 0, 1, not \"maybe\"; the default 0 is used"), std::string::npos)
        << run.err;
    DecodedGif gif = DecodeGif(ReadFile(f.Path("out.gif")));
    ASSERT_TRUE(gif.ok);
    EXPECT_FALSE(gif.frames[0].interlaced);

    CommandResult list = RunFilterhost({"config", "list", "--options", damaged});
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("GIF-EXPORT-INTERLACED=maybe (GIF-EXPORT-INTERLACED takes 0, 1"), std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("PCD-IMPORT-RESOLUTION=BASE/4\n"), std::string::npos) << list.out;

    // A folder where the file should be cannot be read.
    std::string folder = f.Path("folder.conf");
    ::mkdir(folder.c_str(), 0755);
    CommandResult setFolder = RunFilterhost({"config", "set", "GIF-EXPORT-INTERLACED", "1", "--options", folder});
    EXPECT_EQ(setFolder.status, 1);
    EXPECT_NE(setFolder.err.find("cannot read the option file"), std::string::npos) << setFolder.err;
    CommandResult runFolder = RunFilterhost({"convert", f.Path("in.ppm"), f.Path("out.png"), "--options", folder});
    EXPECT_EQ(runFolder.status, 0);
    EXPECT_NE(runFolder.err.find("warning: cannot read the option file"), std::string::npos) << runFolder.err;
}

// --- GIF output through gifout ---------------------------------------------

TEST(CommandGif, StillsTransparencyInterlaceAndDpi) {
    Fixture f;
    const int w = 31, h = 12;
    std::vector<uint8_t> rgb = FewColourRgb(w, h, 40);
    std::vector<uint8_t> transparent(std::size_t(w * h), 0);
    for (std::size_t i = 0; i < transparent.size(); i += 3) transparent[i] = 1;
    WriteFile(f.Path("opaque.png"), fh::WritePng(StillRgb(w, h, rgb)));
    WriteFile(f.Path("alpha.png"), fh::WritePng(StillRgb(w, h, rgb, transparent)));

    struct Case {
        std::string input;
        std::vector<std::string> extra;
        bool interlaced, transparent;
        const char* signature;
    } cases[] = {
        {"opaque.png", {}, false, false, "GIF87a"},
        {"opaque.png", {"--set", "GIF-EXPORT-INTERLACED=1"}, true, false, "GIF87a"},
        {"alpha.png", {}, false, true, "GIF89a"},
        {"alpha.png", {"--set", "GIF-EXPORT-TRANSPARENT=0"}, false, false, "GIF87a"},
        {"opaque.png", {"--dpi", "300"}, false, false, "GIF89a"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"convert", f.Path(c.input), f.Path("out.gif")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CommandResult r = Fh(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<uint8_t> gif = ReadFile(f.Path("out.gif"));
        EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), c.signature);
        DecodedGif d = DecodeGif(gif);
        ASSERT_TRUE(d.ok) << d.error;
        const DecodedFrame& fr = d.frames[0];
        EXPECT_EQ(fr.interlaced, c.interlaced);
        EXPECT_EQ(fr.transparentIndex >= 0 && fr.hasControl, c.transparent);
        for (int i = 0; i < w * h; ++i) {
            bool masked = c.transparent && fr.indices[std::size_t(i)] == fr.transparentIndex;
            EXPECT_EQ(masked, c.transparent && transparent[std::size_t(i)] != 0);
            if (masked) continue;
            const PaletteColor& p = fr.palette[fr.indices[std::size_t(i)]];
            ASSERT_EQ(std::vector<uint8_t>({p.red, p.green, p.blue}),
                      std::vector<uint8_t>(rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3))
                << "pixel " << i << " of " << c.input;
        }
    }
}

TEST(CommandGif, PhysicalSizeSurvivesAGifRoundTrip) {
    Fixture f;
    WriteFile(f.Path("a.png"), fh::WritePng(StillRgb(300, 150, FewColourRgb(300, 150, 9))));
    ASSERT_EQ(Fh({"convert", f.Path("a.png"), f.Path("a.gif"), "--dpi", "300"}).status, 0);
    ASSERT_EQ(Fh({"convert", f.Path("a.gif"), f.Path("b.png")}).status, 0);
    Graphic g = fh::ReadPng(ReadFile(f.Path("b.png")));
    EXPECT_EQ(g.PreferredUnit().unit, MapMode::HundredthMm);
    EXPECT_EQ(g.PreferredSize(), (Size{2540, 1270}));  // one inch by half an inch
}

TEST(CommandGif, AnimateAndReencode) {
    Fixture f;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(FewColourRgb(10 + i, 8, 4 + i));
        WriteFile(f.Path("f" + std::to_string(i) + ".png"), fh::WritePng(StillRgb(10 + i, 8, frames.back())));
    }
    CommandResult r = Fh({"animate", f.Path("anim.gif"), f.Path("f0.png"), f.Path("f1.png"), f.Path("f2.png"),
                          "--delay", "25", "--loop", "3", "--disposal", "background"});
    ASSERT_EQ(r.status, 0) << r.err;
    DecodedGif d = DecodeGif(ReadFile(f.Path("anim.gif")));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 12) << "the screen holds the widest frame";
    EXPECT_EQ(d.loopCount, 3) << "--loop N stores N, as ImageMagick and gifsicle do";
    ASSERT_EQ(d.frames.size(), 3u);
    for (const DecodedFrame& fr : d.frames) {
        EXPECT_EQ(fr.delay, 25);
        EXPECT_EQ(fr.disposal, 2);
    }
    ASSERT_EQ(Fh({"convert", f.Path("anim.gif"), f.Path("again.gif"), "--no-optimize"}).status, 0);
    DecodedGif e = DecodeGif(ReadFile(f.Path("again.gif")));
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.loopCount, 3);
    ASSERT_EQ(e.frames.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(e.frames[i].indices, d.frames[i].indices);
        EXPECT_EQ(std::vector<PaletteColor>(e.frames[i].palette.begin(), e.frames[i].palette.begin() + 4),
                  std::vector<PaletteColor>(d.frames[i].palette.begin(), d.frames[i].palette.begin() + 4));
        EXPECT_EQ(e.frames[i].delay, 25);
    }
    // An animation to a still format keeps the first frame and says so.
    CommandResult still = Fh({"convert", f.Path("anim.gif"), f.Path("first.ppm")});
    EXPECT_EQ(still.status, 0);
    EXPECT_NE(still.err.find("only the first frame"), std::string::npos);
}

// --- PCX input through pcxin, netpbm as the oracle ---------------------------

TEST(CommandPcx, AgreesWithNetpbm) {
    if (!HaveTool("ppmtopcx") || !HaveTool("pcxtoppm")) GTEST_SKIP() << "netpbm is not installed";
    Fixture f;
    const int w = 37, h = 21;
    std::vector<uint8_t> bw;
    for (int i = 0; i < w * h; ++i) {
        uint8_t c = (i * 13 / 7) % 3 ? 255 : 0;
        bw.insert(bw.end(), {c, c, c});
    }
    struct Case {
        std::string name, flags;
        std::vector<uint8_t> rgb;
    } cases[] = {
        {"photo24", "-24bit", PhotoRgb(w, h, 1)},
        {"photo8", "-8bit", FewColourRgb(w, h, 200)},
        {"planes4", "-planes 4", FewColourRgb(w, h, 16)},
        {"planes3", "-planes 3", FewColourRgb(w, h, 8)},
        {"planes1", "-planes 1", bw},
        {"packed2", "-packed", FewColourRgb(w, h, 4)},
        {"packed1", "-packed", bw},
    };
    for (const Case& c : cases) {
        std::string ppm = f.Path(c.name + ".ppm"), pcx = f.Path(c.name + ".pcx");
        WriteFile(ppm, PpmBytes(w, h, c.rgb));
        ASSERT_EQ(std::system(("ppmtopcx " + c.flags + " " + ppm + " > " + pcx + " 2>/dev/null").c_str()), 0);
        ASSERT_EQ(std::system(("pcxtoppm " + pcx + " > " + f.Path(c.name + ".ref.ppm") + " 2>/dev/null").c_str()), 0);
        CommandResult r = Fh({"convert", pcx, f.Path(c.name + ".ours.ppm")});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(ReadFile(f.Path(c.name + ".ours.ppm")), ReadFile(f.Path(c.name + ".ref.ppm"))) << c.name;
        EXPECT_EQ(ReadFile(f.Path(c.name + ".ours.ppm")), PpmBytes(w, h, c.rgb)) << c.name;
    }
}

TEST(CommandPcx, ShortFileWarnsAndDamagedFileFails) {
    Fixture f;
    std::vector<uint8_t> pcx = MakePcxForCommand();
    WriteFile(f.Path("short.pcx"), std::span(pcx).first(pcx.size() - 20));
    CommandResult r = Fh({"convert", f.Path("short.pcx"), f.Path("short.png")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the input ended early (--partial writes what was decoded)"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(f.Path("short.png")));
    r = Fh({"convert", f.Path("short.pcx"), f.Path("short.png"), "--partial"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: the input ended early; writing what was decoded"), std::string::npos) << r.err;
    std::vector<uint8_t> bad = pcx;
    bad[65] = 5;  // five planes
    WriteFile(f.Path("bad.pcx"), bad);
    std::vector<uint8_t> huge = pcx;
    huge[8] = huge[9] = huge[10] = huge[11] = 0xFF;  // xmax, ymax 65535 (xmin 3, ymin 5)
    huge[66] = huge[67] = 0xFF;                      // bytes per line enough for that width
    WriteFile(f.Path("huge.pcx"), huge);
    CommandResult h = Fh({"convert", f.Path("huge.pcx"), f.Path("huge.png")});
    EXPECT_EQ(h.status, 1);
    EXPECT_NE(h.err.find("(65533 x 65531) is larger than the pixel limit"), std::string::npos) << h.err;
    CommandResult b = Fh({"convert", f.Path("bad.pcx"), f.Path("bad.png")});
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.err.find(f.Path("bad.pcx") + ": cannot be read as PCX"), std::string::npos) << b.err;
    EXPECT_FALSE(FileExists(f.Path("bad.png")));
}

// --- Photo CD input through pcdin ---------------------------------------------

TEST(CommandPcd, ResolutionOptionAndPartialPictures) {
    Fixture f;
    std::vector<uint8_t> rgb = PhotoRgb(768, 512, 2);
    std::vector<uint8_t> pac = ImagePacFromRgb(rgb, 0);
    WriteFile(f.Path("x.pcd"), pac);
    struct Case {
        std::vector<std::string> extra;
        Size size;
    } cases[] = {{{}, {768, 512}},
                 {{"--set", "PCD-IMPORT-RESOLUTION=BASE/4"}, {384, 256}},
                 {{"--set", "PCD-IMPORT-RESOLUTION=base/16"}, {192, 128}}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"convert", f.Path("x.pcd"), f.Path("x.png")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CommandResult r = Fh(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Graphic g = fh::ReadPng(ReadFile(f.Path("x.png")));
        EXPECT_EQ(g.Bitmap().PixelSize(), c.size);
        if (c.size.width == 768) {
            EXPECT_GT(Psnr(Colours(g.Bitmap()), rgb), 25.0);
        }
    }
    WriteFile(f.Path("cut.pcd"), std::span(pac).first(0x30000 + 768 * 3 * 100));
    CommandResult fail = Fh({"convert", f.Path("cut.pcd"), f.Path("cut.png")});
    EXPECT_EQ(fail.status, 1);
    EXPECT_NE(fail.err.find("--partial"), std::string::npos) << fail.err;
    EXPECT_FALSE(FileExists(f.Path("cut.png")));
    CommandResult partial = Fh({"convert", f.Path("cut.pcd"), f.Path("cut.png"), "--partial"});
    EXPECT_EQ(partial.status, 0) << partial.err;
    EXPECT_NE(partial.err.find("writing what was decoded"), std::string::npos) << partial.err;
    EXPECT_TRUE(FileExists(f.Path("cut.png")));
}

// --- Ctrl-C -------------------------------------------------------------------

namespace {
// Starts the command, interrupts it `signals` times once it has begun to
// write (its temporary output file exists), and returns its exit status.
bool WritingUnnamed(pid_t pid, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : Listing(fds)) {
        char target[4096];
        ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, std::size_t(n)).rfind(dir + "/#", 0) == 0) return true;
    }
    return false;
}

int Interrupted(const std::vector<std::string>& args, const std::string& dir, int signals, int sig = SIGINT,
                double* secondsToExit = nullptr, const std::string& temporary = ".out.gif.", int delayMs = -1) {
    pid_t pid = SpawnFilterhost(args, "/dev/null", "/dev/null", "/dev/null");
    if (delayMs >= 0) {
        usleep(useconds_t(delayMs) * 1000);
    } else {
        for (int i = 0; i < 4000; ++i) {
            bool writing = false;
            for (const std::string& name : Listing(dir)) writing = writing || name.rfind(temporary, 0) == 0;
            // An output made unnamed (O_TMPFILE) shows only as an open
            // descriptor on "DIR/#NUMBER (deleted)".
            writing = writing || WritingUnnamed(pid, dir);
            if (writing) break;
            usleep(2000);
        }
    }
    auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < signals; ++i) {
        kill(pid, sig);
        if (i + 1 < signals) usleep(20 * 1000);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (secondsToExit) *secondsToExit = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
}  // namespace

TEST(Command, CtrlCCancelsAndLeavesNoOutput) {
    Fixture f;
    // Large enough that the export is still running when the signal comes.
    const int w = 1800, h = 1800;
    WriteFile(f.Path("big.png"), fh::WritePng(StillRgb(w, h, PhotoRgb(w, h, 5))));
    std::vector<uint8_t> precious = {'o', 'l', 'd'};
    WriteFile(f.Path("out.gif"), precious);
    for (int signals : {1, 2}) {
        int status = Interrupted({"convert", f.Path("big.png"), f.Path("out.gif"), "--options", "/nonexistent/o.conf"},
                                 f.dir, signals);
        EXPECT_EQ(status, 130) << signals << " interrupt(s)";
        EXPECT_EQ(ReadFile(f.Path("out.gif")), precious) << "the existing file is untouched";
        EXPECT_EQ(Listing(f.dir), (std::set<std::string>{"big.png", "out.gif"})) << "no temporary file is left";
    }
}

// --- Why a picture is refused -------------------------------------------------

// Every reader, plug-in or host, refuses a picture over --max-pixels with the
// same sentence and the size it was asked for, and writes nothing.
TEST(Command, EveryReaderNamesThePixelLimit) {
    Fixture f;
    std::vector<uint8_t> rgb = FewColourRgb(40, 30, 5);
    Graphic still = StillRgb(40, 30, rgb);
    WriteFile(f.Path("in.png"), fh::WritePng(still));
    WriteFile(f.Path("in.jpg"), fh::WriteJpeg(still));
    WriteFile(f.Path("in.ppm"), PpmBytes(40, 30, rgb));
    WriteFile(f.Path("in.pcx"), MakePcxForCommand());
    PcdPicture pics[3];
    pics[2] = MakePcdPicture(
        768, 512, [](uint32_t r, uint32_t) { return r % 200; }, [](auto, auto) { return 156; },
        [](auto, auto) { return 137; });
    WriteFile(f.Path("in.pcd"), MakeImagePac(pics, 0));
    ASSERT_EQ(Fh({"convert", f.Path("in.png"), f.Path("in.gif")}).status, 0);
    // A frame larger than the logical screen it claims: screen 4 x 3 at
    // bytes 6-9, the frame still 40 x 30.
    std::vector<uint8_t> gif = ReadFile(f.Path("in.gif"));
    gif[6] = 4, gif[7] = 0, gif[8] = 3, gif[9] = 0;
    WriteFile(f.Path("bigframe.gif"), gif);

    struct Case {
        const char* file;
        const char* size;
    } cases[] = {
        {"in.pcx", "40 x 30"}, {"in.pcd", "768 x 512"}, {"in.gif", "40 x 30"},
        {"in.png", "40 x 30"}, {"in.jpg", "40 x 30"},   {"in.ppm", "40 x 30"},
    };
    for (const Case& c : cases) {
        CommandResult r = Fh({"convert", f.Path(c.file), f.Path("out.png"), "--max-pixels", "100"});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.err.find(f.Path(c.file) + ": the picture (" + c.size +
                             ") is larger than the pixel limit of 100 pixels (--max-pixels raises it)"),
                  std::string::npos)
            << c.file << ": " << r.err;
        EXPECT_FALSE(FileExists(f.Path("out.png"))) << c.file;
    }
    // A GIF's picture is its screen: the frame is cut to it, as a browser
    // shows it, and 4 x 3 is within the limit.
    CommandResult r = Fh({"convert", f.Path("bigframe.gif"), f.Path("out.ppm"), "--max-pixels", "100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cut to it"), std::string::npos) << r.err;
    const std::vector<uint8_t> ppm = ReadFile(f.Path("out.ppm"));
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + 7), "P6\n4 3\n");
}

// --- What is at the output path -----------------------------------------------

namespace {
struct stat StatOf(const std::string& path, bool follow = true) {
    struct stat st {};
    if (follow) ::stat(path.c_str(), &st);
    else ::lstat(path.c_str(), &st);
    return st;
}
}  // namespace

// Whatever stands at the output path keeps its kind, mode and owner: regular
// files are replaced whole, links keep pointing, devices and FIFOs are
// written through.
TEST(Command, OutputTargetsKeepTheirKindModeAndOwner) {
    Fixture f;
    std::vector<uint8_t> rgb = FewColourRgb(20, 10, 4);
    WriteFile(f.Path("in.ppm"), PpmBytes(20, 10, rgb));
    ASSERT_EQ(Fh({"convert", f.Path("in.ppm"), f.Path("expected.png")}).status, 0);
    const std::vector<uint8_t> expected = ReadFile(f.Path("expected.png"));
    const bool root = ::geteuid() == 0;

    struct Case {
        const char* what;
        mode_t mode;  // of an existing regular file; 0: none
    } files[] = {{"new file", 0}, {"existing 0640", 0640}, {"existing 0600", 0600}, {"read-only 0444", 0444}};
    for (const Case& c : files) {
        std::string out = f.Path(std::string(c.what) + ".png");
        if (c.mode) {
            WriteFile(out, std::vector<uint8_t>{'o', 'l', 'd'});
            ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
            if (root) {
                ASSERT_EQ(::chown(out.c_str(), 12345, 54321), 0);
            }
        }
        CommandResult r = Fh({"convert", f.Path("in.ppm"), out});
        if (c.mode == 0444 && !root) {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(ReadFile(out), expected) << c.what;
        struct stat st = StatOf(out);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        if (c.mode) {
            EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
        }
        if (c.mode && root) {
            EXPECT_EQ(st.st_uid, 12345u) << c.what;
            EXPECT_EQ(st.st_gid, 54321u) << c.what;
        }
    }

    // A link stays a link; the file it names (relative to the link) changes.
    ::mkdir(f.Path("real").c_str(), 0755);
    WriteFile(f.Path("real/target.png"), std::vector<uint8_t>{'o', 'l', 'd'});
    ASSERT_EQ(::symlink("real/target.png", f.Path("link.png").c_str()), 0);
    ASSERT_EQ(Fh({"convert", f.Path("in.ppm"), f.Path("link.png")}).status, 0);
    EXPECT_TRUE(S_ISLNK(StatOf(f.Path("link.png"), false).st_mode));
    EXPECT_EQ(ReadFile(f.Path("real/target.png")), expected);

    // A FIFO with a reader gets the bytes and stays a FIFO.
    ASSERT_EQ(::mkfifo(f.Path("fifo").c_str(), 0644), 0);
    pid_t reader = fork();
    if (reader == 0) {
        execlp("sh", "sh", "-c", ("timeout 20 cat '" + f.Path("fifo") + "' > '" + f.Path("from-fifo") + "'").c_str(),
               nullptr);
        _exit(127);
    }
    CommandResult viaFifo = Fh({"convert", f.Path("in.ppm"), f.Path("fifo"), "--to", "png"});
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_EQ(viaFifo.status, 0) << viaFifo.err;
    EXPECT_TRUE(S_ISFIFO(StatOf(f.Path("fifo")).st_mode));
    EXPECT_EQ(ReadFile(f.Path("from-fifo")), expected);

    // A character device (a private null device) is written, not replaced.
    if (root && ::mknod(f.Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        EXPECT_EQ(Fh({"convert", f.Path("in.ppm"), f.Path("null"), "--to", "png"}).status, 0);
        EXPECT_TRUE(S_ISCHR(StatOf(f.Path("null")).st_mode));
    }

    // /dev/stdout names whatever standard output is (here the file the
    // runner reads back).
    CommandResult toStdout = RunFilterhost({"convert", f.Path("in.ppm"), "/dev/stdout", "--to", "png", "--quiet"});
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, std::string(expected.begin(), expected.end()));

    // A name at the system's limit: the temporary name must fit too.
    std::string longName = f.Path(std::string(251, 'n') + ".png");
    CommandResult longRun = Fh({"convert", f.Path("in.ppm"), longName});
    EXPECT_EQ(longRun.status, 0) << longRun.err;
    EXPECT_EQ(ReadFile(longName), expected);

    // Nothing temporary is left anywhere.
    for (const std::string& name : Listing(f.dir)) EXPECT_NE(name[0], '.') << name;
}

// SIGTERM and SIGHUP end the run as the signal does, leaving the old output
// and no temporary file.
TEST(Command, TerminationLeavesNoTemporaryFile) {
    Fixture f;
    const int w = 1800, h = 1800;
    WriteFile(f.Path("big.png"), fh::WritePng(StillRgb(w, h, PhotoRgb(w, h, 5))));
    std::vector<uint8_t> precious = {'o', 'l', 'd'};
    WriteFile(f.Path("out.gif"), precious);
    // SIGKILL reaches no handler: the output, unnamed until complete
    // (O_TMPFILE), leaves nothing all the same.
    for (int sig : {SIGTERM, SIGHUP, SIGKILL}) {
        int status = Interrupted({"convert", f.Path("big.png"), f.Path("out.gif"), "--options", "/nonexistent/o.conf"},
                                 f.dir, 1, sig);
        EXPECT_EQ(status, 128 + sig);
        EXPECT_EQ(ReadFile(f.Path("out.gif")), precious);
        EXPECT_EQ(Listing(f.dir), (std::set<std::string>{"big.png", "out.gif"}));
    }
}

// --- Damaged input: one policy for every reader --------------------------------

// Every reader refuses a file that ends early, in one wording, and writes
// nothing; --partial writes the picture at its full size with a warning.
TEST(Command, CutFilesOnePolicyForEveryReader) {
    Fixture f;
    const int w = 64, h = 48;
    std::vector<uint8_t> rgb = PhotoRgb(w, h, 21);
    Graphic still = StillRgb(w, h, rgb);
    std::vector<uint8_t> gif;
    WriteFile(f.Path("whole.png"), fh::WritePng(still));
    ASSERT_EQ(Fh({"convert", f.Path("whole.png"), f.Path("whole.gif")}).status, 0);
    std::string plain = "P3\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (uint8_t v : rgb) plain += std::to_string(v) + " ";
    struct Case {
        const char* name;
        std::vector<uint8_t> whole;
        const char* partialWarning;
        Size size;
    } cases[] = {
        {"cut.pcx", MakePcxForCommand(), "the input ended early; writing what was decoded", {40, 30}},
        {"cut.pcd", ImagePacFromRgb(PhotoRgb(768, 512, 2), 0), "could not be read completely", {768, 512}},
        {"cut.gif", ReadFile(f.Path("whole.gif")), "the input ended early; writing what was decoded", {w, h}},
        {"cut.png", fh::WritePng(still), "the input ended early at row ", {w, h}},
        {"cut.jpg", fh::WriteJpeg(still), "the input ended early; writing what was decoded", {w, h}},
        {"cut.ppm", PpmBytes(w, h, rgb), "the input ended early; writing what was decoded", {w, h}},
        {"cut-plain.ppm",
         std::vector<uint8_t>(plain.begin(), plain.end()),
         "the input ended early; writing what was decoded",
         {w, h}},
    };
    for (const Case& c : cases) {
        WriteFile(f.Path(c.name), std::span(c.whole).first(c.whole.size() * 6 / 10));
        CommandResult strict = Fh({"convert", f.Path(c.name), f.Path("out.png")});
        EXPECT_EQ(strict.status, 1) << c.name << ": " << strict.err;
        EXPECT_NE(strict.err.find(f.Path(c.name) + ": "), std::string::npos) << strict.err;
        EXPECT_NE(strict.err.find("(--partial writes what was decoded)"), std::string::npos) << strict.err;
        EXPECT_FALSE(FileExists(f.Path("out.png"))) << c.name;
        CommandResult partial = Fh({"convert", f.Path(c.name), f.Path("out.png"), "--partial"});
        EXPECT_EQ(partial.status, 0) << c.name << ": " << partial.err;
        EXPECT_NE(partial.err.find(c.partialWarning), std::string::npos) << c.name << ": " << partial.err;
        ASSERT_TRUE(FileExists(f.Path("out.png"))) << c.name;
        EXPECT_EQ(fh::ReadPng(ReadFile(f.Path("out.png"))).MaskedBitmap().PixelSize(), c.size) << c.name;
        ::unlink(f.Path("out.png").c_str());
    }
}

// Headers that claim more than their file can hold are refused before the
// picture's memory is taken; nothing reads past a cap from a pipe.
TEST(Command, ClaimsTheInputCannotHoldAreRefused) {
    Fixture f;
    std::vector<uint8_t> pcx = MakePcxForCommand();
    pcx.resize(130);
    pcx[8] = 0x3F, pcx[9] = 0x1F, pcx[10] = 0x3F, pcx[11] = 0x1F;  // 8000 x 8000 less the window's start
    pcx[66] = 0x40, pcx[67] = 0x1F;                                // bytes per line 8000
    WriteFile(f.Path("bomb.pcx"), pcx);
    std::string ppm = "P3\n8000 8000\n255\n1 2 3\n";
    WriteFile(f.Path("bomb.ppm"), std::vector<uint8_t>(ppm.begin(), ppm.end()));
    // A real JPEG's header with its size raised to 16000 x 16000.
    std::vector<uint8_t> jpeg = fh::WriteJpeg(StillRgb(8, 8, FewColourRgb(8, 8, 2)));
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = 0x3E, jpeg[i + 6] = 0x80, jpeg[i + 7] = 0x3E, jpeg[i + 8] = 0x80;
            break;
        }
    WriteFile(f.Path("bomb.jpg"), jpeg);
    struct Case {
        const char* file;
        const char* message;
    } cases[] = {
        {"bomb.pcx", "pixels, more than the file's 130 bytes can hold"},
        {"bomb.ppm", "the input ended early: the header claims 8000 x 8000 pixels"},
        {"bomb.jpg", "the header claims 16000 x 16000 pixels, more than the file's"},
    };
    for (const Case& c : cases) {
        CommandResult r = Fh({"convert", f.Path(c.file), f.Path("out.png")});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << ": " << r.err;
    }
    // Endless zeros on standard input fail on their first bytes.
    CommandResult zeros = RunFilterhost({"convert", "-", f.Path("out.png"), "--quiet"}, std::string(100000, '\0'));
    EXPECT_EQ(zeros.status, 1);
    EXPECT_NE(zeros.err.find("not a picture format"), std::string::npos) << zeros.err;
}

// A FIFO (as process substitution gives) is read like standard input, and
// "--" lets a file name start with a dash.
TEST(Command, InputsReadOnceAndDashNames) {
    Fixture f;
    std::vector<uint8_t> ppm = PpmBytes(3, 2, std::vector<uint8_t>(18, 90));
    WriteFile(f.Path("-dash.ppm"), ppm);
    CommandResult dashed = RunFilterhost({"convert", "--quiet", "--", f.Path("-dash.ppm"), f.Path("-out.png")});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_TRUE(FileExists(f.Path("-out.png")));

    ASSERT_EQ(::mkfifo(f.Path("in.fifo").c_str(), 0644), 0);
    pid_t writer = fork();
    if (writer == 0) {
        execlp("sh", "sh", "-c", ("timeout 20 cat '" + f.Path("-dash.ppm") + "' > '" + f.Path("in.fifo") + "'").c_str(),
               nullptr);
        _exit(127);
    }
    CommandResult fromFifo = Fh({"convert", f.Path("in.fifo"), f.Path("fifo.png")});
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(fromFifo.status, 0) << fromFifo.err;
    EXPECT_EQ(fh::ReadPng(ReadFile(f.Path("fifo.png"))).MaskedBitmap().PixelSize(), (Size{3, 2}));
}

// One Ctrl-C stops every phase: a host reader, a plug-in reader, colour
// reduction, a host writer. The old output stays and nothing temporary is
// left. (The bound is generous for sanitizer builds; the note has figures.)
TEST(Command, OneCtrlCStopsEveryPhase) {
    Fixture f;
    const int w = 3000, h = 2000;
    std::vector<uint8_t> rgb = PhotoRgb(w, h, 8);
    WriteFile(f.Path("big.png"), fh::WritePng(StillRgb(w, h, rgb)));
    PcxPicture pcx;
    pcx.planes = 3;
    pcx.bits = 8;
    pcx.width = w;
    pcx.height = h;
    pcx.values = rgb;
    WriteFile(f.Path("big.pcx"), MakePcx(pcx));
    // Reading: a pipe that delivers the start of a PNG and then stalls.
    ASSERT_EQ(::mkfifo(f.Path("stalled.fifo").c_str(), 0644), 0);
    pid_t writer = fork();
    if (writer == 0) {
        execlp("sh", "sh", "-c",
               ("{ head -c 65536 '" + f.Path("big.png") + "'; sleep 20; } > '" + f.Path("stalled.fifo") + "'").c_str(),
               nullptr);
        _exit(127);
    }
    struct Case {
        const char* phase;
        const char* input;
        const char* output;
        int delayMs;  // -1: once the temporary output exists
    } cases[] = {
        {"reading a stalled pipe", "stalled.fifo", "out.ppm", 300},
        {"colour reduction", "big.png", "out.gif", -1},
        {"host writer", "big.pcx", "out.png", -1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> precious = {'o', 'l', 'd'};
        WriteFile(f.Path(c.output), precious);
        double seconds = 0;
        int status = Interrupted({"convert", f.Path(c.input), f.Path(c.output), "--options", "/nonexistent/o.conf"},
                                 f.dir, 1, SIGINT, &seconds, "." + std::string(c.output) + ".", c.delayMs);
        EXPECT_EQ(status, 130) << c.phase;
        EXPECT_LT(seconds, 2.0) << c.phase;
        EXPECT_EQ(ReadFile(f.Path(c.output)), precious) << c.phase;
        for (const std::string& name : Listing(f.dir)) EXPECT_NE(name[0], '.') << c.phase << ": " << name;
        std::printf("%s: stopped %.3f s after Ctrl-C\n", c.phase, seconds);
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
}

// What reading loses is said once, and 16-bit samples are rounded to the
// nearest 8-bit value (511 of 65535 is 1.99, so 2), in PNM and in PNG.
TEST(Command, LossesAreSaidAndSixteenBitsRound) {
    Fixture f;
    // Samples 511, 257 and 65535 for every pixel of a 2 x 1 picture: kept
    // by the writers that hold 16 bits, rounded once (to 2, 1, 255) and
    // said by those that do not.
    std::vector<uint8_t> ppm16 = {'P', '6', '\n', '2', ' ', '1', '\n', '6', '5', '5', '3', '5', '\n'};
    const std::vector<uint8_t> samples = {0x01, 0xFF, 0x01, 0x01, 0xFF, 0xFF};
    for (int i = 0; i < 2; ++i) ppm16.insert(ppm16.end(), samples.begin(), samples.end());
    WriteFile(f.Path("deep.ppm"), ppm16);
    CommandResult r = Fh({"convert", f.Path("deep.ppm"), f.Path("deep-pnm.ppm")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("reduced"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(f.Path("deep-pnm.ppm")), ppm16);
    const std::vector<std::string> sources =
        HaveTool("pnmtopng") ? std::vector<std::string>{"deep.ppm", "deep.png"} : std::vector<std::string>{"deep.ppm"};
    if (HaveTool("pnmtopng")) {
        ASSERT_EQ(std::system(("pnmtopng '" + f.Path("deep.ppm") + "' > '" + f.Path("deep.png") + "'").c_str()), 0);
    }
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        CommandResult g = Fh({"convert", f.Path(source), f.Path("deep.gif")});
        ASSERT_EQ(g.status, 0) << g.err;
        EXPECT_NE(g.err.find("warning: 16-bit samples reduced to 8 bits"), std::string::npos) << g.err;
        fh::RgbImage gif = fh::ToRgb(fh::ReadGif(ReadFile(f.Path("deep.gif"))).MaskedBitmap());
        EXPECT_EQ(gif.rgb, (std::vector<uint8_t>{2, 1, 255, 2, 1, 255}));
        CommandResult p = Fh({"convert", f.Path(source), f.Path("deep-again.ppm")});
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(ReadFile(f.Path("deep-again.ppm")), ppm16);
    }

    // Alpha with values between 0 and 255 becomes a mask for GIF; said
    // once. PNG and PAM keep it.
    std::string pam = "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> a(pam.begin(), pam.end());
    a.insert(a.end(), {9, 9, 9, 0, 9, 9, 9, 100, 9, 9, 9, 200});
    WriteFile(f.Path("alpha.pam"), a);
    CommandResult m = Fh({"convert", f.Path("alpha.pam"), f.Path("alpha.gif")});
    ASSERT_EQ(m.status, 0) << m.err;
    const std::string said = "alpha reduced to a one-bit transparency mask";
    ASSERT_NE(m.err.find(said), std::string::npos) << m.err;
    EXPECT_EQ(m.err.find(said, m.err.find(said) + 1), std::string::npos) << "once: " << m.err;
    fh::RgbImage img = fh::ToRgb(fh::ReadGif(ReadFile(f.Path("alpha.gif"))).MaskedBitmap());
    EXPECT_EQ(img.transparent, (std::vector<uint8_t>{1, 1, 0}));
    for (const char* kept : {"alpha.png", "alpha-again.pam"}) {
        CommandResult k = Fh({"convert", f.Path("alpha.pam"), f.Path(kept)});
        ASSERT_EQ(k.status, 0) << k.err;
        EXPECT_EQ(k.err.find(said), std::string::npos) << k.err;
    }
    EXPECT_EQ(ReadFile(f.Path("alpha-again.pam")), a);
}

// animate: a delay for each frame, the last one for the rest; a name that
// is not .gif is refused rather than filled with GIF data.
TEST(CommandGif, AnimateDelaysPerFrameAndRefusesOtherNames) {
    Fixture f;
    std::vector<std::string> frames;
    for (int i = 0; i < 4; ++i) {
        std::string path = f.Path("f" + std::to_string(i) + ".ppm");
        WriteFile(path, PpmBytes(4, 3, std::vector<uint8_t>(36, uint8_t(40 * i))));
        frames.push_back(path);
    }
    std::vector<std::string> args = {"animate", f.Path("a.gif")};
    args.insert(args.end(), frames.begin(), frames.end());
    args.insert(args.end(), {"--delay", "5,10,20"});
    ASSERT_EQ(Fh(args).status, 0);
    DecodedGif gif = DecodeGif(ReadFile(f.Path("a.gif")));
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 4u);
    EXPECT_EQ(gif.frames[0].delay, 5);
    EXPECT_EQ(gif.frames[1].delay, 10);
    EXPECT_EQ(gif.frames[2].delay, 20);
    EXPECT_EQ(gif.frames[3].delay, 20);

    args[1] = f.Path("a.png");
    CommandResult png = Fh(args);
    EXPECT_EQ(png.status, 2);
    EXPECT_NE(png.err.find("animate writes an animation: \"" + f.Path("a.png") +
                           "\" names PNG, which holds none (DCX, GIF do)"),
              std::string::npos)
        << png.err;
    EXPECT_FALSE(FileExists(f.Path("a.png")));
}

// An opaque pixel of the transparency key colour keeps its colour in the
// GIF; only the masked pixels take the transparent index.
TEST(CommandGif, KeyColourStaysExact) {
    Fixture f;
    // PAM with alpha: the key colour opaque, the key colour transparent,
    // and another colour.
    std::string pam = "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> bytes(pam.begin(), pam.end());
    bytes.insert(bytes.end(), {252, 3, 251, 255, 252, 3, 251, 0, 10, 20, 30, 255});
    WriteFile(f.Path("key.pam"), bytes);
    ASSERT_EQ(Fh({"convert", f.Path("key.pam"), f.Path("key.gif")}).status, 0);
    DecodedGif gif = DecodeGif(ReadFile(f.Path("key.gif")));
    ASSERT_TRUE(gif.ok) << gif.error;
    const DecodedFrame& fr = gif.frames[0];
    ASSERT_GE(fr.transparentIndex, 0);
    EXPECT_NE(fr.indices[0], fr.transparentIndex) << "the opaque key-coloured pixel";
    EXPECT_EQ(fr.indices[1], fr.transparentIndex);
    EXPECT_EQ(fr.palette[fr.indices[0]], PaletteColor(252, 3, 251));
    EXPECT_EQ(fr.palette[fr.indices[2]], PaletteColor(10, 20, 30));
}

// --colors and --dither: at most N colours, exact when the picture has no
// more; without dithering a smooth gradient becomes bands (each row changes
// colour at most N - 1 times), where diffusion scatters many changes.
TEST(CommandGif, ColoursAndDither) {
    Fixture f;
    const int w = 256, h = 16;
    std::vector<uint8_t> ramp;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ramp.insert(ramp.end(), {uint8_t(x), uint8_t(x / 2 + 40), uint8_t(255 - x)});
    WriteFile(f.Path("ramp.ppm"), PpmBytes(w, h, ramp));
    std::vector<uint8_t> few = FewColourRgb(w, h, 10);
    WriteFile(f.Path("few.ppm"), PpmBytes(w, h, few));

    auto decode = [&](const std::string& name) {
        DecodedGif gif = DecodeGif(ReadFile(f.Path(name)));
        EXPECT_TRUE(gif.ok) << gif.error;
        std::vector<uint8_t> rgb;
        for (uint8_t i : gif.frames.at(0).indices) {
            const PaletteColor c = gif.frames[0].palette[i];
            rgb.insert(rgb.end(), {c.red, c.green, c.blue});
        }
        return rgb;
    };
    auto changesPerRow = [&](const std::vector<uint8_t>& rgb) {
        int most = 0;
        for (int y = 0; y < h; ++y) {
            int changes = 0;
            for (int x = 1; x < w; ++x)
                changes += std::memcmp(&rgb[3 * std::size_t(y * w + x)], &rgb[3 * std::size_t(y * w + x - 1)], 3) != 0;
            most = std::max(most, changes);
        }
        return most;
    };
    auto distinct = [](const std::vector<uint8_t>& rgb) {
        std::set<uint32_t> colours;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
            colours.insert(uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2]);
        return colours.size();
    };

    ASSERT_EQ(Fh({"convert", f.Path("ramp.ppm"), f.Path("plain.gif"), "--colors", "8", "--dither", "none"}).status, 0);
    ASSERT_EQ(Fh({"convert", f.Path("ramp.ppm"), f.Path("diffused.gif"), "--colors", "8"}).status, 0);
    std::vector<uint8_t> plain = decode("plain.gif"), diffused = decode("diffused.gif");
    EXPECT_LE(distinct(plain), 8u);
    EXPECT_LE(distinct(diffused), 8u);
    EXPECT_LE(changesPerRow(plain), 7) << "bands without dithering";
    EXPECT_GT(changesPerRow(diffused), 20) << "error diffusion scatters";

    ASSERT_EQ(Fh({"convert", f.Path("few.ppm"), f.Path("few.gif"), "--colors", "16", "--dither", "diffuse"}).status, 0);
    EXPECT_EQ(decode("few.gif"), few) << "ten colours stay exact under --colors 16";
    EXPECT_EQ(Fh({"convert", f.Path("few.ppm"), f.Path("x.gif"), "--colors", "1"}).status, 2);
    EXPECT_EQ(Fh({"convert", f.Path("few.ppm"), f.Path("x.gif"), "--dither", "ordered"}).status, 2);
}

// --- Animations stored briefly, played back the same ---------------------------

namespace {
// RGBA frames as PAM files: a still background or an empty one, and a
// square that moves across it.
std::vector<std::string> MovingSquare(const std::string& dir, bool emptyBackground, int frames) {
    const int w = 64, h = 40;
    // Few colours, so that every frame keeps them exactly.
    std::vector<uint8_t> background = FewColourRgb(w, h, 60);
    std::vector<std::string> names;
    for (int i = 0; i < frames; ++i) {
        std::string pam = "P7\nWIDTH 64\nHEIGHT 40\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        std::vector<uint8_t> bytes(pam.begin(), pam.end());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool square = x >= 3 + 3 * i && x < 13 + 3 * i && y >= 10 && y < 22;
                const std::size_t p = 3 * std::size_t(y * w + x);
                if (square) bytes.insert(bytes.end(), {250, 200, 0, 255});
                else if (emptyBackground) bytes.insert(bytes.end(), {0, 0, 0, 0});
                else bytes.insert(bytes.end(), {background[p], background[p + 1], background[p + 2], 255});
            }
        names.push_back(dir + "/frame" + std::to_string(i) + ".pam");
        WriteFile(names.back(), bytes);
    }
    return names;
}
}  // namespace

// Each frame after the first stores only what changes, and every frame
// plays back exactly as before: on a still background, on an empty one
// where the square must be cleared behind it, and for the disposals a
// source chose.
TEST(CommandGif, OptimisedAnimationsPlayBackTheSame) {
    Fixture f;
    struct Case {
        const char* what;
        bool emptyBackground;
        std::vector<std::string> sourceOptions;
    } cases[] = {
        {"still background", false, {}},
        {"empty background, cleared each frame", true, {"--disposal", "background"}},
        {"empty background, a trail left", true, {"--disposal", "none"}},
        {"empty background, restored each frame", true, {"--disposal", "previous"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> frames = MovingSquare(f.dir, c.emptyBackground, 12);
        std::vector<std::string> args = {"animate", f.Path("source.gif")};
        args.insert(args.end(), frames.begin(), frames.end());
        args.insert(args.end(), {"--delay", "4,8", "--no-optimize"});
        args.insert(args.end(), c.sourceOptions.begin(), c.sourceOptions.end());
        ASSERT_EQ(Fh(args).status, 0) << c.what;
        CommandResult r = Fh({"convert", f.Path("source.gif"), f.Path("small.gif")});
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        DecodedGif source = DecodeGif(ReadFile(f.Path("source.gif")));
        DecodedGif small = DecodeGif(ReadFile(f.Path("small.gif")));
        ASSERT_TRUE(source.ok && small.ok) << c.what;
        ASSERT_EQ(small.frames.size(), source.frames.size()) << c.what;
        EXPECT_EQ(small.loopCount, source.loopCount) << c.what;
        for (std::size_t k = 0; k < small.frames.size(); ++k) EXPECT_EQ(small.frames[k].delay, source.frames[k].delay);
        std::vector<std::vector<uint8_t>> before = Playback(source), after = Playback(small);
        for (std::size_t k = 0; k < before.size(); ++k) ASSERT_EQ(after[k], before[k]) << c.what << ", frame " << k;
        EXPECT_LT(ReadFile(f.Path("small.gif")).size(), ReadFile(f.Path("source.gif")).size()) << c.what;
        std::printf("%s: %zu bytes whole, %zu optimised\n", c.what, ReadFile(f.Path("source.gif")).size(),
                    ReadFile(f.Path("small.gif")).size());
    }
}

// --frame N and a name with %d: frames as shown on screen.
TEST(CommandGif, FramesAsShown) {
    Fixture f;
    std::vector<std::string> frames = MovingSquare(f.dir, true, 3);
    std::vector<std::string> args = {"animate", f.Path("a.gif")};
    args.insert(args.end(), frames.begin(), frames.end());
    ASSERT_EQ(Fh(args).status, 0);
    std::vector<std::vector<uint8_t>> shown = Playback(DecodeGif(ReadFile(f.Path("a.gif"))));
    ASSERT_EQ(Fh({"convert", f.Path("a.gif"), f.Path("frame-%d.pam")}).status, 0);
    ASSERT_EQ(Fh({"convert", f.Path("a.gif"), f.Path("second.pam"), "--frame", "1"}).status, 0);
    for (int k = 0; k < 3; ++k) {
        fh::RgbImage img =
            fh::ToRgb(fh::ReadPnm(ReadFile(f.Path("frame-" + std::to_string(k) + ".pam"))).MaskedBitmap());
        for (std::size_t p = 0; p < img.rgb.size() / 3; ++p) {
            const bool empty = !img.transparent.empty() && img.transparent[p];
            ASSERT_EQ(empty, shown[std::size_t(k)][4 * p + 3] == 0) << "frame " << k << " pixel " << p;
            if (!empty) {
                ASSERT_EQ(img.rgb[3 * p], shown[std::size_t(k)][4 * p]) << "frame " << k << " pixel " << p;
            }
        }
    }
    EXPECT_EQ(ReadFile(f.Path("second.pam")), ReadFile(f.Path("frame-1.pam")));
    CommandResult beyond = Fh({"convert", f.Path("a.gif"), f.Path("x.pam"), "--frame", "3"});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_NE(beyond.err.find("has 3 frames"), std::string::npos) << beyond.err;
}

// The option file is read only when it is a regular file of a sensible
// size, and written like a picture output: atomically, through a link,
// keeping mode, owner, comments and the order of keys. Each target with
// what is on disk afterwards.
TEST(Command, OptionFileTargetsKeepWhatTheyAre) {
    Fixture f;
    const bool root = ::geteuid() == 0;
    auto set = [&](const std::string& target) {
        return RunFilterhost({"config", "set", "GIF-EXPORT-INTERLACED", "1", "--options", target});
    };
    auto text = [&](const std::string& path) {
        std::vector<uint8_t> b = ReadFile(path);
        return std::string(b.begin(), b.end());
    };
    const std::string original =
        "# my settings\nPCD-IMPORT-RESOLUTION=BASE/4\n\n# interlace for the web\nGIF-EXPORT-INTERLACED=0\n"
        "GIF-EXPORT-TRANSPARENT=1\n";
    const std::string expected =
        "# my settings\nPCD-IMPORT-RESOLUTION=BASE/4\n\n# interlace for the web\nGIF-EXPORT-INTERLACED=1\n"
        "GIF-EXPORT-TRANSPARENT=1\n";

    // A 0600 file of another user: its mode, owner, comments and order stay.
    const std::string own = f.Path("own.conf");
    WriteFile(own, std::span(reinterpret_cast<const uint8_t*>(original.data()), original.size()));
    ::chmod(own.c_str(), 0600);
    if (root) {
        ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    }
    CommandResult r = set(own);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
    }
    EXPECT_EQ(text(own), expected);
    // unset removes the line and nothing else.
    ASSERT_EQ(RunFilterhost({"config", "unset", "PCD-IMPORT-RESOLUTION", "--options", own}).status, 0);
    EXPECT_EQ(text(own),
              "# my settings\n\n# interlace for the web\nGIF-EXPORT-INTERLACED=1\nGIF-EXPORT-TRANSPARENT=1\n");

    // A link: it stays a link, and the file it names is the one changed.
    const std::string real = f.Path("real.conf"), link = f.Path("link.conf");
    WriteFile(real, std::span(reinterpret_cast<const uint8_t*>(original.data()), original.size()));
    ASSERT_EQ(::symlink("real.conf", link.c_str()), 0);
    ASSERT_EQ(set(link).status, 0);
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(text(real), expected);

    // What is not a regular file is refused, read or written, at once, and
    // stays what it was; so is a file too large to be an option file.
    const std::string fifo = f.Path("fifo"), device = f.Path("device"), folder = f.Path("folder"),
                      large = f.Path("large.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::string big = "GIF-EXPORT-INTERLACED=" + std::string(100000, '1') + "\n";
    WriteFile(large, std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
    std::vector<std::string> refused = {fifo, folder, large, "/dev/zero"};
    if (root && ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) refused.push_back(device);
    for (const std::string& target : refused) {
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0) << target;
        if (target != "/dev/zero") {
            CommandResult w = set(target);
            EXPECT_EQ(w.status, 1) << target;
            EXPECT_NE(w.err.find("nothing was changed"), std::string::npos) << target << ": " << w.err;
        }
        CommandResult list = RunFilterhost({"config", "list", "--options", target});
        EXPECT_EQ(list.status, 0) << target;
        EXPECT_NE(list.err.find("warning"), std::string::npos) << target << ": " << list.err;
        EXPECT_LT(list.err.size(), 300u) << target;
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0) << target;
        EXPECT_EQ(after.st_mode, before.st_mode) << target;
        EXPECT_EQ(after.st_size, before.st_size) << target;
        EXPECT_EQ(after.st_rdev, before.st_rdev) << target;
    }
    EXPECT_FALSE(FileExists("/dev/zero.lock"));
    // The null device reads as no options, quietly, and is never written.
    CommandResult none = RunFilterhost({"config", "list", "--options", "/dev/null"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.err, "");
    CommandResult toNull = set("/dev/null");
    EXPECT_EQ(toNull.status, 1);
    EXPECT_NE(toNull.err.find("nothing was changed"), std::string::npos) << toNull.err;
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    EXPECT_TRUE(S_ISCHR(null.st_mode));
    EXPECT_FALSE(FileExists("/dev/null.lock"));

    // A long bad value is quoted short.
    CommandResult bad =
        RunFilterhost({"config", "set", "GIF-EXPORT-INTERLACED", std::string(50000, 'x'), "--options", own});
    EXPECT_EQ(bad.status, 2);
    EXPECT_LT(bad.err.size(), 300u);
    EXPECT_NE(bad.err.find("50000 bytes"), std::string::npos) << bad.err;
}

// Messages stay one line whatever the name holds, and give the system's
// own reason for a failed write.
TEST(Command, MessagesQuoteOddNamesAndSayTheSystemsReason) {
    Fixture f;
    CommandResult r = Fh({"convert", f.Path("no\nsuch\x1b[2J.png"), f.Path("x.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("no\\nsuch\\x1B[2J.png\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);

    // A small file system that fills up: the system's words, nothing left.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string small = f.Path("small");
    ::mkdir(small.c_str(), 0755);
    if (std::system(("mount -t tmpfs -o size=64k tmpfs " + small + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const int w = 600, h = 400;
    WriteFile(f.Path("photo.ppm"), PpmBytes(w, h, PhotoRgb(w, h, 9)));
    for (const char* out : {"full.png", "full.gif", "full.ppm"}) {
        CommandResult full = Fh({"convert", f.Path("photo.ppm"), small + "/" + out});
        EXPECT_EQ(full.status, 1) << out;
        EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << out << ": " << full.err;
    }
    EXPECT_EQ(Listing(small), std::set<std::string>{});
    // An existing output stays as it was when the new one cannot be written.
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    WriteFile(small + "/keep.png", old);
    CommandResult kept = Fh({"convert", f.Path("photo.ppm"), small + "/keep.png"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(ReadFile(small + "/keep.png"), old);
    EXPECT_EQ(Listing(small), std::set<std::string>{"keep.png"});
    std::system(("umount " + small).c_str());
}

// Fewer colours keep the optimisation: frames after the first still hold
// only what changes.
TEST(CommandGif, FewerColoursKeepTheChangedRectangles) {
    Fixture f;
    std::vector<std::string> frames = MovingSquare(f.dir, false, 6);
    for (std::vector<std::string> extra : {std::vector<std::string>{"--colors", "16"}, {"--dither", "none"}}) {
        std::vector<std::string> args = {"animate", f.Path("a.gif")};
        args.insert(args.end(), frames.begin(), frames.end());
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(Fh(args).status, 0);
        DecodedGif gif = DecodeGif(ReadFile(f.Path("a.gif")));
        ASSERT_EQ(gif.frames.size(), 6u);
        for (std::size_t k = 1; k < gif.frames.size(); ++k)
            EXPECT_LT(gif.frames[k].width * gif.frames[k].height, gif.width * gif.height / 4)
                << extra[0] << " frame " << k;
    }
}

// thumbnail: the longer side is --size, the proportions kept; a Photo CD is
// read at the smallest stored size that is large enough (its 384 x 256
// picture is dark here and Base bright, so the thumbnail shows which was
// read), at the next smaller one it holds when it lacks that, and at the
// size a --set names.
TEST(CommandThumbnail, SizeProportionAndTheSmallestStoredPicture) {
    Fixture f;
    PcdPicture pics[3];
    auto grey = [](int level) { return [level](uint32_t, uint32_t) { return level; }; };
    pics[1] = MakePcdPicture(384, 256, grey(20), grey(156), grey(137));
    pics[2] = MakePcdPicture(768, 512, grey(180), grey(156), grey(137));
    std::vector<uint8_t> pack = MakeImagePac(pics, 1);  // turned a quarter: 512 x 768 at Base
    WriteFile(f.Path("whole.pcd"), pack);
    WriteFile(f.Path("cut.pcd"), std::span(pack).first(0x30000));
    struct Case {
        std::string input;
        std::vector<std::string> extra;
        Size size;
        bool bright;  // read from Base
    } cases[] = {
        {"whole.pcd", {"--size", "256"}, {171, 256}, false},
        {"whole.pcd", {}, {171, 256}, false},
        {"whole.pcd", {"--size", "500"}, {333, 500}, true},
        {"whole.pcd", {"--size", "1000"}, {512, 768}, true},  // no 4Base here; never enlarged
        {"cut.pcd", {"--size", "500"}, {256, 384}, false},
        {"whole.pcd", {"--size", "64", "--set", "PCD-IMPORT-RESOLUTION=BASE"}, {43, 64}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"thumbnail", f.Path(c.input), f.Path("t.png")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const std::string what = c.input + (c.extra.empty() ? "" : " " + c.extra[1]);
        CommandResult r = Fh(args);
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        fh::RgbImage t = fh::ToRgb(fh::ReadPng(ReadFile(f.Path("t.png"))).MaskedBitmap());
        EXPECT_EQ((Size{t.width, t.height}), c.size) << what;
        EXPECT_EQ(t.rgb[0] > 128, c.bright) << what;
    }
    // A pack without the scan is read at the largest size it holds, and
    // says so: that is no damage.
    CommandResult lacking =
        Fh({"convert", f.Path("whole.pcd"), f.Path("x.ppm"), "--set", "PCD-IMPORT-RESOLUTION=16BASE"});
    EXPECT_EQ(lacking.status, 0) << lacking.err;
    EXPECT_NE(lacking.err.find("the file holds no 16Base; read at Base"), std::string::npos) << lacking.err;
    // Any picture: a transparent PNG keeps its mask where most is hidden.
    std::vector<uint8_t> rgb = PhotoRgb(400, 100, 3), hidden(400 * 100, 0);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) hidden[std::size_t(y * 400 + x)] = 1;
    WriteFile(f.Path("wide.png"), fh::WritePng(StillRgb(400, 100, rgb, hidden)));
    ASSERT_EQ(Fh({"thumbnail", f.Path("wide.png"), f.Path("w.png"), "--size", "40"}).status, 0);
    fh::RgbImage small = fh::ToRgb(fh::ReadPng(ReadFile(f.Path("w.png"))).MaskedBitmap());
    EXPECT_EQ(small.width, 40);
    EXPECT_EQ(small.height, 10);
    ASSERT_FALSE(small.transparent.empty());
    EXPECT_EQ(small.transparent[0], 1);
    EXPECT_EQ(small.transparent[39], 0);
}

// Every request is honoured or refused: options that would pass without
// effect are usage errors; --to must agree with a known extension; output
// names follow printf's %d, %0Nd and %%; lost transparency is said.
TEST(Command, RequestsAreHonouredOrRefused) {
    Fixture f;
    std::vector<std::string> frames = MovingSquare(f.dir, true, 3);
    std::vector<std::string> animate = {"animate", f.Path("a.gif")};
    animate.insert(animate.end(), frames.begin(), frames.end());
    ASSERT_EQ(Fh(animate).status, 0);
    WriteFile(f.Path("in.ppm"), PpmBytes(4, 3, PhotoRgb(4, 3, 1)));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"convert", f.Path("in.ppm"), f.Path("few.png"), "--colors", "2"}, 0, ""},
        {{"convert", f.Path("in.ppm"), f.Path("x.ppm"), "--dither", "none"},
         2,
         "--dither applies to outputs that take a palette (PNG, DCX, GIF, PCX), not PPM"},
        {{"convert", f.Path("in.ppm"), f.Path("x.jpg"), "--colors", "8"}, 2, "not JPEG"},
        {{"convert", f.Path("in.ppm"), f.Path("x.ppm"), "--dpi", "300"}, 0, "--dpi is not written: PPM holds no"},
        {{"convert", f.Path("in.ppm"), f.Path("x.png"), "--dpi", "300"}, 0, ""},
        {{"convert", f.Path("a.gif"), f.Path("x.gif"), "--delay", "5"},
         2,
         "--delay does not apply to convert (it applies to animate)"},
        {{"convert", f.Path("a.gif"), "--output-dir", f.Path("out"), "--frame", "1"}, 0, "1 converted, 0 failed"},
        {{"convert", f.Path("a.gif"), f.Path("f-%d.png"), "--frame", "1"}, 0, ""},
        {{"convert", f.Path("a.gif"), f.Path("one.png"), "--frame", "1"}, 0, ""},
        {{"convert", f.Path("in.ppm"), f.Path("x.png"), "--to", "gif"}, 2, "names PNG"},
        {{"convert", f.Path("in.ppm"), f.Path("plain"), "--to", "gif"}, 0, ""},
        {{"convert", f.Path("in.ppm"), f.Path("100%%done.png")}, 0, ""},
        {{"convert", f.Path("in.ppm"), f.Path("50%off.png")}, 2, "has a '%' that is none of these"},
        {{"convert", f.Path("a.gif"), f.Path("a-%d-%d.png")}, 2, "has two frame numbers"},
        {{"convert", f.Path("a.gif"), f.Path("g-%03d.ppm")}, 0, "the transparency is lost: PPM holds none"},
        {{"convert", f.Path("frame0.pam"), f.Path("lost.jpg")}, 0, "the transparency is lost: JPEG holds none"},
        // --to agrees with the name on every command that writes.
        {{"thumbnail", f.Path("in.ppm"), f.Path("th.png"), "--to", "gif"}, 2, "names PNG"},
        {{"animate", f.Path("to.gif"), f.Path("in.ppm"), f.Path("in.ppm"), "--to", "dcx"}, 2, "names GIF"},
        // --dither alone changes nothing a writer of every colour holds.
        {{"convert", f.Path("in.ppm"), f.Path("d.png"), "--dither", "diffuse"}, 2, "PNG holds every colour"},
        {{"convert", f.Path("in.ppm"), f.Path("d.pcx"), "--dither", "none"}, 2, "PCX holds every colour"},
        {{"convert", f.Path("in.ppm"), f.Path("d.gif"), "--dither", "none"}, 0, ""},
        {{"convert", f.Path("in.ppm"), f.Path("d2.png"), "--dither", "none", "--colors", "2"}, 0, ""},
        // --lossy: GIF only, 0 to 200.
        {{"convert", f.Path("in.ppm"), f.Path("l.png"), "--lossy", "40"},
         2,
         "--lossy applies to outputs with lossy compression (GIF), not PNG"},
        {{"convert", f.Path("in.ppm"), f.Path("l.gif"), "--lossy", "201"}, 2, "--lossy"},
        {{"convert", f.Path("in.ppm"), f.Path("l.gif"), "--lossy", "x"}, 2, "--lossy"},
        {{"info", f.Path("in.ppm"), "--lossy", "3"}, 2, "--lossy does not apply to info"},
        {{"convert", f.Path("in.ppm"), f.Path("l.gif"), "--lossy", "200"}, 0, ""},
    };
    for (const Case& c : cases) {
        CommandResult r = Fh(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[2] << ": " << r.err;
        // A row that says nothing expects nothing on standard error.
        if (*c.says) EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        else EXPECT_EQ(r.err, "") << c.args[2];
    }
    EXPECT_TRUE(FileExists(f.Path("100%done.png")));
    EXPECT_FALSE(FileExists(f.Path("50%off.png")));
    for (const char* refused : {"th.png", "to.gif", "d.png", "d.pcx", "l.png"})
        EXPECT_FALSE(FileExists(f.Path(refused))) << refused;
    EXPECT_FALSE(FileExists(f.Path("1000one.png")));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ReadFile(f.Path("plain")).data()), 3), "GIF");
    for (const char* name : {"g-000.ppm", "g-001.ppm", "g-002.ppm"}) EXPECT_TRUE(FileExists(f.Path(name))) << name;
    // --colors with PNG: a palette PNG (colour type 3) of at most that many
    // colours, as ImageMagick reads it.
    const std::vector<uint8_t> few = ReadFile(f.Path("few.png"));
    ASSERT_GT(few.size(), 26u);
    EXPECT_EQ(few[25], 3) << "colour type";
    EXPECT_EQ(ShellOutput("/usr/bin/convert '" + f.Path("few.png") + "' -format %k info:"), "2");
    // --frame picks that frame alone, by name pattern or into a folder, and
    // both give what a single conversion of that frame gives.
    EXPECT_TRUE(FileExists(f.Path("f-1.png")));
    EXPECT_FALSE(FileExists(f.Path("f-0.png")));
    EXPECT_FALSE(FileExists(f.Path("f-2.png")));
    EXPECT_EQ(ReadFile(f.Path("f-1.png")), ReadFile(f.Path("one.png")));
    EXPECT_EQ(ReadFile(f.Path("out/a.png")), ReadFile(f.Path("one.png")));
}

// --colors N means at most N shown colours, and with transparency one
// entry more for every hidden pixel, in every writer that takes a palette;
// a writer without transparency shows the hidden pixels and counts them.
// ImageMagick counts the colours.
TEST(Command, ColoursAreAtMostNAndOneTransparent) {
    Fixture f;
    const int w = 64, h = 48;
    std::vector<uint8_t> hidden(std::size_t(w * h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x) hidden[std::size_t(y * w + x)] = 1;
    WriteFile(f.Path("tr.png"), fh::WritePng(StillRgb(w, h, PhotoRgb(w, h, 4), hidden)));
    WriteFile(f.Path("op.png"), fh::WritePng(StillRgb(w, h, PhotoRgb(w, h, 4))));
    for (const char* input : {"tr", "op"})
        for (int n : {2, 16, 256})
            for (const char* format : {"png", "gif", "pcx"}) {
                const std::string out = f.Path(std::string(input) + std::to_string(n) + "." + format);
                CommandResult r =
                    Fh({"convert", f.Path(std::string(input) + ".png"), out, "--colors", std::to_string(n), "--quiet"});
                ASSERT_EQ(r.status, 0) << out << ": " << r.err;
                const int counted = std::atoi(ShellOutput("/usr/bin/convert '" + out + "' -format %k info:").c_str());
                const bool transparent = input[0] == 't' && std::string(format) != "pcx";
                const int most = n == 256 && transparent ? 256 : n + (transparent ? 1 : 0);
                EXPECT_LE(counted, most) << out;
                EXPECT_GT(counted, n / 2) << out;
                if (transparent) {
                    // The hidden half stays hidden: ImageMagick's mean alpha.
                    const double opaque =
                        std::atof(ShellOutput("/usr/bin/convert '" + out + "' -format '%[fx:mean.a]' info:").c_str());
                    EXPECT_NEAR(opaque, 0.5, 0.01) << out;
                }
            }
}

// --loop N stores N, as ImageMagick, gifsicle and FFmpeg do (0 endless);
// giflib reads what is stored, and info says it the same way.
TEST(CommandGif, LoopCountsAsPeersDo) {
    Fixture f;
    WriteFile(f.Path("a.ppm"), PpmBytes(4, 3, PhotoRgb(4, 3, 1)));
    WriteFile(f.Path("b.ppm"), PpmBytes(4, 3, PhotoRgb(4, 3, 2)));
    struct Case {
        const char* loop;
        int stored;  // -1: no loop extension written
        const char* info;
    } cases[] = {{"0", 0, "loop endless"},
                 {"1", 1, "loop 1 (2 plays)"},
                 {"3", 3, "loop 3 (4 plays)"},
                 {"65534", 65534, "loop 65534 (65535 plays)"}};
    for (const Case& c : cases) {
        CommandResult r = Fh({"animate", f.Path("l.gif"), f.Path("a.ppm"), f.Path("b.ppm"), "--loop", c.loop});
        ASSERT_EQ(r.status, 0) << c.loop << ": " << r.err;
        DecodedGif d = DecodeGif(ReadFile(f.Path("l.gif")));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.loopCount, c.stored) << c.loop;
        EXPECT_NE(Fh({"info", f.Path("l.gif")}).out.find(c.info), std::string::npos) << c.loop;
        // A GIF re-encoded keeps the count it has.
        ASSERT_EQ(Fh({"convert", f.Path("l.gif"), f.Path("again.gif")}).status, 0);
        EXPECT_EQ(DecodeGif(ReadFile(f.Path("again.gif"))).loopCount, c.stored) << c.loop;
    }
    EXPECT_EQ(Fh({"animate", f.Path("m.gif"), f.Path("a.ppm"), "--loop", "65535"}).status, 2);
}

// Every reader takes standard input, redirected from a file (read through
// its descriptor) or piped (read whole): the same output as by name.
TEST(Command, EveryReaderTakesStandardInput) {
    Fixture f;
    WriteFile(f.Path("in.pcx"), MakePcxForCommand());
    WriteFile(f.Path("in.pcd"), ImagePacFromRgb(PhotoRgb(768, 512, 2), 1));
    WriteFile(f.Path("in.ppm"), PpmBytes(5, 4, PhotoRgb(5, 4, 3)));
    WriteFile(f.Path("in.png"), fh::WritePng(StillRgb(5, 4, PhotoRgb(5, 4, 3))));
    ASSERT_EQ(Fh({"animate", f.Path("in.dcx"), f.Path("in.ppm"), f.Path("in.pcx")}).status, 0);
    ASSERT_EQ(Fh({"animate", f.Path("in.gif"), f.Path("in.ppm"), f.Path("in.ppm")}).status, 0);
    for (const char* kind : {"pcx", "pcd", "dcx", "gif", "png", "ppm"}) {
        const std::string in = f.Path(std::string("in.") + kind);
        ASSERT_EQ(Fh({"convert", in, f.Path("byname.png")}).status, 0) << kind;
        const std::string q = "'" + std::string(FILTERHOST_BIN) + "' convert - '" + f.Path("redirected.png") +
                              "' --options /nonexistent/x 2>/dev/null < '" + in + "'; echo $?";
        EXPECT_EQ(ShellOutput(q), "0\n") << kind;
        const std::string p = "cat '" + in + "' | '" + std::string(FILTERHOST_BIN) + "' convert - '" +
                              f.Path("piped.png") + "' --options /nonexistent/x 2>/dev/null; echo $?";
        EXPECT_EQ(ShellOutput(p), "0\n") << kind;
        EXPECT_EQ(ReadFile(f.Path("redirected.png")), ReadFile(f.Path("byname.png"))) << kind;
        EXPECT_EQ(ReadFile(f.Path("piped.png")), ReadFile(f.Path("byname.png"))) << kind;
    }
}

// config set locks without leaving a file beside the option file, and two
// at once keep both values.
TEST(Command, ConfigSetLeavesNothingBeside) {
    Fixture f;
    const std::string opts = f.Path("cfg/options.conf");
    for (int round = 0; round < 5; ++round) {
        pid_t a = SpawnFilterhost({"config", "set", "GIF-EXPORT-INTERLACED", round % 2 ? "1" : "0", "--options", opts},
                                  "/dev/null", "/dev/null", "/dev/null");
        pid_t b = SpawnFilterhost({"config", "set", "PCX-EXPORT-LAYOUT", round % 2 ? "8" : "24", "--options", opts},
                                  "/dev/null", "/dev/null", "/dev/null");
        int sa = 0, sb = 0;
        waitpid(a, &sa, 0);
        waitpid(b, &sb, 0);
        EXPECT_EQ(WEXITSTATUS(sa), 0);
        EXPECT_EQ(WEXITSTATUS(sb), 0);
        const std::vector<uint8_t> bytes = ReadFile(opts);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find(std::string("GIF-EXPORT-INTERLACED=") + (round % 2 ? "1" : "0")), std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string("PCX-EXPORT-LAYOUT=") + (round % 2 ? "8" : "24")), std::string::npos) << text;
    }
    EXPECT_EQ(Listing(f.Path("cfg")), (std::set<std::string>{"options.conf"}));
}

// Every reader gives the physical size its file holds and every writer
// that holds one writes it: a 300 dpi PCX to PNG, GIF, JPEG and PCX, and
// DCX pages, as ImageMagick reads them.
TEST(Command, PhysicalSizeKept) {
    Fixture f;
    PcxPicture p;
    p.planes = 3;
    p.bits = 8;
    p.width = 300;
    p.height = 150;
    p.values = PhotoRgb(300, 150, 9);
    std::vector<uint8_t> pcx = MakePcx(p);
    pcx[12] = 300 & 0xFF, pcx[13] = 300 >> 8, pcx[14] = 300 & 0xFF, pcx[15] = 300 >> 8;
    WriteFile(f.Path("in.pcx"), pcx);
    for (const char* out : {"o.png", "o.jpg", "o.pcx", "o.dcx"}) {
        ASSERT_EQ(Fh({"convert", f.Path("in.pcx"), f.Path(out)}).status, 0) << out;
        const double dpi = std::atof(
            ShellOutput("/usr/bin/convert '" + f.Path(out) + "' -units PixelsPerInch -format '%x' info:").c_str());
        EXPECT_NEAR(dpi, 300, 0.5) << out;
    }
    ASSERT_EQ(Fh({"convert", f.Path("in.pcx"), f.Path("o.gif")}).status, 0);
    EXPECT_NE(Fh({"info", f.Path("o.gif")}).out.find("300 x 300 dpi"), std::string::npos)
        << Fh({"info", f.Path("o.gif")}).out;
    ASSERT_EQ(Fh({"convert", f.Path("o.dcx"), f.Path("page-%d.png")}).status, 0);
    EXPECT_NEAR(
        std::atof(ShellOutput("/usr/bin/convert '" + f.Path("page-0.png") + "' -units PixelsPerInch -format '%x' info:")
                      .c_str()),
        300, 0.5);
}

// Frames given to animate share one pixel limit, as the frames of one file
// do: four of 16000 pixels pass 64000 and not 50000.
TEST(CommandGif, AnimateFramesShareThePixelLimit) {
    Fixture f;
    WriteFile(f.Path("f.ppm"), PpmBytes(160, 100, PhotoRgb(160, 100, 1)));
    std::vector<std::string> args = {"animate", f.Path("a.gif")};
    for (int i = 0; i < 4; ++i) args.push_back(f.Path("f.ppm"));
    args.insert(args.end(), {"--max-pixels", "50000"});
    CommandResult refused = Fh(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("what the frames before it leave of the pixel limit they share"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(FileExists(f.Path("a.gif")));
    args.back() = "64000";
    EXPECT_EQ(Fh(args).status, 0);
}

// A thumbnailer is run unasked on every file of a folder: a small file
// that claims a huge picture is refused within a small memory budget
// (run under ulimit -v), and a large photograph still gets its thumbnail.
TEST(CommandThumbnail, MemoryBoundedByTheInput) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
    Fixture f;
    // A 16384 x 16384 grey PNG of zeros: well under a megabyte, made row by
    // row so that the test itself holds no such picture.
    {
        std::vector<uint8_t> idat(1 << 20);
        z_stream z{};
        ASSERT_EQ(deflateInit(&z, 1), Z_OK);
        std::vector<uint8_t> row(16384 + 1, 0);  // filter byte 0, then the samples
        std::size_t produced = 0;
        for (int y = 0; y < 16384; ++y) {
            z.next_in = row.data();
            z.avail_in = uInt(row.size());
            do {
                if (produced == idat.size()) idat.resize(idat.size() * 2);
                z.next_out = idat.data() + produced;
                z.avail_out = uInt(idat.size() - produced);
                deflate(&z, y + 1 == 16384 ? Z_FINISH : Z_NO_FLUSH);
                produced = idat.size() - z.avail_out;
            } while (z.avail_in > 0 || (y + 1 == 16384 && z.avail_out == 0));
        }
        deflateEnd(&z);
        idat.resize(produced);
        auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
            for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
        };
        std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
            be32(png, uint32_t(data.size()));
            std::vector<uint8_t> typed(type, type + 4);
            typed.insert(typed.end(), data.begin(), data.end());
            png.insert(png.end(), typed.begin(), typed.end());
            be32(png, uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
        };
        std::vector<uint8_t> header;
        be32(header, 16384);
        be32(header, 16384);
        header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey
        chunk("IHDR", header);
        chunk("IDAT", idat);
        chunk("IEND", {});
        WriteFile(f.Path("big.png"), png);
        Graphic g;
        fh::RgbImage img;
        img.width = img.height = 4096;
        img.rgb = PhotoRgb(4096, 4096, 3);
        g.Assign(fh::FromRgb(img));
        WriteFile(f.Path("photo.png"), fh::WritePng(g));
    }
    auto run = [&](const std::string& in) {
        return ShellOutput("ulimit -v 204800; '" + std::string(FILTERHOST_BIN) + "' thumbnail '" + in + "' '" +
                           f.Path("th.png") + "' --size 256 --options /nonexistent/x 2>&1; echo \"status $?\"");
    };
    const std::string big = run(f.Path("big.png"));
    EXPECT_NE(big.find("larger than the thumbnail pixel limit"), std::string::npos) << big;
    EXPECT_NE(big.find("status 1"), std::string::npos) << big;
    const std::string photo = run(f.Path("photo.png"));
    EXPECT_NE(photo.find("status 0"), std::string::npos) << photo;
}

// An option a command does not take is refused, naming both; where an
// option can apply it is honoured instead. --help and --version follow any
// command.
TEST(Command, EachCommandTakesItsOwnOptions) {
    Fixture f;
    WriteFile(f.Path("in.ppm"), PpmBytes(40, 20, PhotoRgb(40, 20, 1)));
    WriteFile(f.Path("b.ppm"), PpmBytes(40, 20, PhotoRgb(40, 20, 2)));
    ASSERT_EQ(Fh({"animate", f.Path("anim.gif"), f.Path("in.ppm"), f.Path("b.ppm")}).status, 0);
    const std::string in = f.Path("in.ppm"), out = f.Path("out.png");
    WriteFile(f.Path("x.pcd"), ImagePacFromRgb(PhotoRgb(768, 512, 2), 0));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"convert", in, out, "-j", "2"}, 2, "--jobs applies to many inputs"},
        {{"convert", in, out, "--null"}, 2, "--null applies to many inputs"},
        {{"convert", in, out, "--report", "json"}, 2, "--report applies to many inputs"},
        {{"convert", in, out, "--json"}, 2, "--json does not apply to convert (it applies to info)"},
        {{"convert", in, out, "--size", "16"}, 2, "--size does not apply to convert (it applies to thumbnail)"},
        {{"convert", in, out, "--no-optimize"}, 2, "--no-optimize applies to animations, and PNG holds none"},
        {{"convert", f.Path("anim.gif"), f.Path("f.gif"), "--frame", "1", "--no-optimize"}, 2, "--no-optimize"},
        {{"convert", in, "--output-dir", f.Path("o"), "--json"}, 2, "--json does not apply to convert"},
        {{"convert", in, "--output-dir", f.Path("o"), "--null"}, 2, "--null applies to the list of --files-from"},
        {{"animate", f.Path("a.gif"), in, "--frame", "0"}, 2, "--frame does not apply to animate"},
        {{"animate", f.Path("a.gif"), in, "--output-dir", f.Path("o")}, 2, "--output-dir does not apply to animate"},
        {{"animate", f.Path("a.gif"), in, "-j", "2"}, 2, "--jobs does not apply to animate"},
        {{"thumbnail", in, out, "--delay", "5"}, 2, "--delay does not apply to thumbnail"},
        {{"thumbnail", in, out, "--output-dir", f.Path("o")}, 2, "--output-dir does not apply to thumbnail"},
        {{"thumbnail", in, out, "--json"}, 2, "--json does not apply to thumbnail"},
        {{"info", in, "--delay", "5"}, 2, "--delay does not apply to info"},
        {{"info", in, "--to", "gif"}, 2, "--to does not apply to info"},
        {{"formats", "foo"}, 2, "formats takes no arguments"},
        {{"config", "list", "--set", "GIF-EXPORT-INTERLACED=1"}, 2, "--set does not apply to config"},
        {{"options", "gifout", "--delay", "5"}, 2, "--delay does not apply to options"},
        {{"options", "pcxout"}, 2, "its options (PCX-EXPORT-LAYOUT) are set with"},
        {{"convert", "--help"}, 0, ""},
        {{"info", "--version"}, 0, ""},
        {{"help", "convert"}, 0, ""},
        {{"thumbnail", f.Path("anim.gif"), f.Path("t1.png"), "--frame", "1"}, 0, ""},
        {{"thumbnail", f.Path("anim.gif"), f.Path("t.gif")}, 0, "a thumbnail is one picture"},
        {{"thumbnail", in, f.Path("dpi.png"), "--dpi", "300"}, 0, ""},
        // Words that say what happened.
        {{"formats", "--modules", f.Path("nonexistent")}, 1, "the plug-in folder cannot be read (No such file"},
        {{"convert", "--files-from", f.Path("missing.txt"), "--output-dir", f.Path("o")},
         1,
         "cannot read the list of files (No such file or directory)"},
        {{"convert", in, f.Path("grey.pgm")}, 0, "the colours are lost: PGM holds grey only"},
        // A typo gets the option it most likely meant; nonsense gets none.
        {{"convert", in, out, "--colros", "4"}, 2, "unknown option --colros (did you mean --colors?)"},
        {{"convert", in, out, "--zzzzzz"}, 2, "unknown option --zzzzzz\n"},
        // A --set key no format of the run reads is said; one it reads is not.
        {{"convert", in, f.Path("set.gif"), "--set", "PCX-EXPORT-LAYOUT=8"},
         0,
         "--set PCX-EXPORT-LAYOUT=8: warning: no format of this run reads it"},
        {{"convert", in, f.Path("set.pcx"), "--set", "PCX-EXPORT-LAYOUT=24"}, 0, ""},
        {{"thumbnail", f.Path("x.pcd"), f.Path("small.png"), "--size", "300", "--max-pixels", "30000"},
         0,
         "read at BASE/16, 192 pixels on its longer side, less than the 300 wanted"},
    };
    for (const Case& c : cases) {
        CommandResult r = Fh(c.args);
        std::string what;
        for (const std::string& a : c.args) what += a.substr(a.find_last_of('/') + 1) + " ";
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        if (*c.says) EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
        else EXPECT_EQ(r.err, "") << what;
    }
    EXPECT_FALSE(FileExists(out));
    EXPECT_FALSE(FileExists(f.Path("a.gif")));
    EXPECT_FALSE(FileExists(f.Path("o")));
    EXPECT_EQ(Fh({"info", "--version"}).out.rfind("filterhost ", 0), 0u);
    EXPECT_NE(Fh({"convert", "--help"}).out.find("usage: filterhost"), std::string::npos);
    // thumbnail --frame 1 is frame 1 as shown, as convert --frame 1 gives it.
    ASSERT_EQ(Fh({"convert", f.Path("anim.gif"), f.Path("c1.png"), "--frame", "1"}).status, 0);
    EXPECT_EQ(fh::ToRgb(fh::ReadPng(ReadFile(f.Path("t1.png"))).MaskedBitmap()).rgb,
              fh::ToRgb(fh::ReadPng(ReadFile(f.Path("c1.png"))).MaskedBitmap()).rgb);
    EXPECT_NEAR(
        std::atof(ShellOutput("/usr/bin/convert '" + f.Path("dpi.png") + "' -units PixelsPerInch -format '%x' info:")
                      .c_str()),
        300, 1);
}

// info refuses what convert refuses, from the same reader and in the same
// words on standard error, with the reading options of the run.
TEST(Info, RefusesWhatConvertRefuses) {
    Fixture f;
    WriteFile(f.Path("p.ppm"), PpmBytes(60, 40, PhotoRgb(60, 40, 1)));
    for (const char* kind : {"pcx", "jpg", "pam", "gif"})
        ASSERT_EQ(Fh({"convert", f.Path("p.ppm"), f.Path(std::string("p.") + kind)}).status, 0) << kind;
    for (const char* kind : {"pcx", "jpg", "ppm", "pam"}) {
        const std::vector<uint8_t> whole = ReadFile(f.Path(std::string("p.") + kind));
        const std::string cut = f.Path(std::string("cut.") + kind);
        WriteFile(cut, std::span(whole).first(whole.size() * 6 / 10));
        CommandResult info = Fh({"info", cut}), convert = Fh({"convert", cut, f.Path("x.png")});
        EXPECT_EQ(info.status, 1) << kind;
        EXPECT_EQ(convert.status, 1) << kind;
        EXPECT_EQ(info.err, convert.err) << kind;
        EXPECT_EQ(info.out.find("stops"), std::string::npos) << info.out;
    }
    CommandResult limited = Fh({"info", f.Path("p.gif"), "--max-pixels", "100"});
    EXPECT_EQ(limited.status, 1);
    EXPECT_NE(limited.err.find("larger than the pixel limit of 100 pixels"), std::string::npos) << limited.err;
    WriteFile(f.Path("x.pcd"), ImagePacFromRgb(PhotoRgb(768, 512, 2), 0));
    CommandResult small = Fh({"info", f.Path("x.pcd"), "--set", "PCD-IMPORT-RESOLUTION=BASE/16"});
    EXPECT_EQ(small.status, 0) << small.err;
    EXPECT_NE(small.out.find("Photo CD, 192 x 128"), std::string::npos) << small.out;
}

// A JPEG thumbnail is decoded at a reduced size only where that is still
// enough: the longer side is the one asked for, and the picture is the
// photograph ImageMagick shrinks from the whole decode.
TEST(CommandThumbnail, JpegReadSmallerOnlyWhereEnough) {
    Fixture f;
    WriteFile(f.Path("big.ppm"), PpmBytes(1600, 1200, PhotoRgb(1600, 1200, 5)));
    ASSERT_EQ(Fh({"convert", f.Path("big.ppm"), f.Path("big.jpg")}).status, 0);
    for (const auto& [size, w, h] : {std::tuple{500, 500, 375}, std::tuple{150, 150, 113}, std::tuple{900, 900, 675}}) {
        const std::string out = f.Path("t" + std::to_string(size) + ".ppm");
        CommandResult r = Fh({"thumbnail", f.Path("big.jpg"), out, "--size", std::to_string(size)});
        ASSERT_EQ(r.status, 0) << r.err;
        const Size got = fh::ReadPnm(ReadFile(out)).MaskedBitmap().PixelSize();
        EXPECT_EQ(got, (Size{w, h})) << size;
        const std::string reference = f.Path("ref" + std::to_string(size) + ".ppm");
        ShellOutput("/usr/bin/convert '" + f.Path("big.jpg") + "' -filter box -resize " + std::to_string(w) + "x" +
                    std::to_string(h) + "! '" + reference + "'");
        const double psnr = std::atof(
            ShellOutput("/usr/bin/compare -metric PSNR '" + out + "' '" + reference + "' null: 2>&1").c_str());
        EXPECT_GT(psnr, 30) << size;
    }
}

// --lossy: smaller than lossless, every pixel near the colour it had without
// loss (the smooth reduction: no dither grain), never a shown pixel made
// hidden or the other way round, 0 the same as no loss; the files read by
// giflib and ImageMagick alike.
TEST(Command, LossyGifContract) {
    Fixture f;
    const int w = 160, h = 100;
    WriteFile(f.Path("photo.ppm"), PpmBytes(w, h, PhotoRgb(w, h, 5)));
    std::vector<std::string> frames = MovingSquare(f.dir, true, 3);
    std::vector<std::string> animate = {"animate", f.Path("a.gif")};
    animate.insert(animate.end(), frames.begin(), frames.end());
    ASSERT_EQ(Fh(animate).status, 0);
    ASSERT_EQ(Fh({"convert", f.Path("photo.ppm"), f.Path("exact.gif"), "--dither", "none"}).status, 0);
    ASSERT_EQ(Fh({"convert", f.Path("photo.ppm"), f.Path("plain.gif")}).status, 0);
    ASSERT_EQ(Fh({"convert", f.Path("photo.ppm"), f.Path("zero.gif"), "--lossy", "0"}).status, 0);
    EXPECT_EQ(ReadFile(f.Path("zero.gif")), ReadFile(f.Path("plain.gif")));
    const DecodedGif exact = DecodeGif(ReadFile(f.Path("exact.gif")));
    ASSERT_TRUE(exact.ok);
    const std::vector<uint8_t> exactRgba = Playback(exact).at(0);
    std::size_t last = ReadFile(f.Path("exact.gif")).size();
    for (int loss : {20, 80, 200}) {
        SCOPED_TRACE(loss);
        const std::string out = f.Path("lossy" + std::to_string(loss) + ".gif");
        CommandResult r = Fh({"convert", f.Path("photo.ppm"), out, "--lossy", std::to_string(loss)});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> bytes = ReadFile(out);
        // More loss, never more bytes; the most, fewer than lossless.
        EXPECT_LE(bytes.size(), last);
        if (loss == 200) {
            EXPECT_LT(bytes.size(), ReadFile(f.Path("exact.gif")).size());
        }
        last = bytes.size();
        const DecodedGif d = DecodeGif(bytes);
        ASSERT_TRUE(d.ok) << d.error;
        const std::vector<uint8_t> rgba = Playback(d).at(0);
        ASSERT_EQ(rgba.size(), exactRgba.size());
        // 0.15 levels a step of loss, twice that where the picture is busy,
        // and the error made up along a string: a pixel moves at most 0.6
        // levels a step (more would be a coder that ignores the bound); on
        // average far less.
        double sum = 0;
        int worst = 0;
        for (std::size_t i = 0; i < rgba.size(); i += 4)
            for (int c = 0; c < 3; ++c) {
                const int e = std::abs(int(rgba[i + c]) - int(exactRgba[i + c]));
                worst = std::max(worst, e);
                sum += e;
            }
        EXPECT_LE(worst, loss * 6 / 10 + 8);
        EXPECT_LT(sum / double(rgba.size() / 4 * 3), 0.075 * loss + 2);
        EXPECT_EQ(ShellOutput("/usr/bin/convert '" + out + "' -format %wx%h info:"), "160x100");
    }
    // An animation: the frames' hidden pixels stay hidden and the shown
    // ones shown, frame by frame, as the lossless file plays.
    ASSERT_EQ(Fh({"convert", f.Path("a.gif"), f.Path("al.gif"), "--lossy", "120"}).status, 0);
    const std::vector<std::vector<uint8_t>> before = Playback(DecodeGif(ReadFile(f.Path("a.gif"))));
    const std::vector<std::vector<uint8_t>> after = Playback(DecodeGif(ReadFile(f.Path("al.gif"))));
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t k = 0; k < before.size(); ++k)
        for (std::size_t i = 3; i < before[k].size(); i += 4) ASSERT_EQ(after[k][i], before[k][i]) << "frame " << k;
}

// --max-bytes N: the file written is at most N bytes and reads in giflib
// and ImageMagick; where nothing fits, the command fails saying so and an
// existing output stays as it was; only writers with lossy compression
// take it.
TEST(Command, MaxBytesContract) {
    Fixture f;
    const int w = 200, h = 120;
    WriteFile(f.Path("photo.ppm"), PpmBytes(w, h, PhotoRgb(w, h, 6)));
    ASSERT_EQ(Fh({"convert", f.Path("photo.ppm"), f.Path("plain.gif")}).status, 0);
    const std::size_t plain = ReadFile(f.Path("plain.gif")).size();
    for (std::size_t most : {plain * 2, plain / 2, plain / 4, plain / 8}) {
        SCOPED_TRACE(most);
        const std::string out = f.Path("fit" + std::to_string(most) + ".gif");
        CommandResult r = Fh({"convert", f.Path("photo.ppm"), out, "--max-bytes", std::to_string(most)});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> bytes = ReadFile(out);
        EXPECT_LE(bytes.size(), most);
        EXPECT_TRUE(DecodeGif(bytes).ok);
        EXPECT_EQ(ShellOutput("/usr/bin/convert '" + out + "' -format %wx%h info:"), "200x120");
    }
    const std::vector<uint8_t> kept = {'k', 'e', 'p', 't'};
    WriteFile(f.Path("tiny.gif"), kept);
    CommandResult r = Fh({"convert", f.Path("photo.ppm"), f.Path("tiny.gif"), "--max-bytes", "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not fit in 100 bytes (--max-bytes)"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(f.Path("tiny.gif")), kept);
    r = Fh({"convert", f.Path("photo.ppm"), f.Path("x.png"), "--max-bytes", "1000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--max-bytes applies to outputs with lossy compression (GIF), not PNG"), std::string::npos)
        << r.err;
    EXPECT_EQ(Fh({"convert", f.Path("photo.ppm"), f.Path("y.gif"), "--max-bytes", "0"}).status, 2);
}

// --colors N for an animation: one palette for every frame, then the
// optimiser, so that what the reduction makes alike from frame to frame is
// not stored again: frames of four flat colours with a faint noise that
// changes every frame reduce to the same picture, and every frame after
// the first keeps one pixel; playback is what the frames reduced show.
TEST(Command, FewerColoursKeepTheRectangles) {
    Fixture f;
    const int w = 48, h = 32;
    std::mt19937 rng(3);
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> rgb(std::size_t(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int q = (x >= w / 2) + 2 * (y >= h / 2);
                const uint8_t base[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}};
                for (int c = 0; c < 3; ++c)
                    rgb[3 * (std::size_t(y) * w + x) + c] = uint8_t(base[q][c] + int(rng() % 5) - 2);
            }
        names.push_back(f.Path("n" + std::to_string(i) + ".ppm"));
        WriteFile(names.back(), PpmBytes(w, h, rgb));
    }
    std::vector<std::string> args = {"animate", f.Path("noisy.gif")};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(Fh(args).status, 0);
    CommandResult r = Fh({"convert", f.Path("noisy.gif"), f.Path("four.gif"), "--colors", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const DecodedGif d = DecodeGif(ReadFile(f.Path("four.gif")));
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.frames.size(), 4u);
    for (std::size_t k = 1; k < d.frames.size(); ++k)
        EXPECT_EQ(d.frames[k].width * d.frames[k].height, 1) << "frame " << k;
    const std::vector<std::vector<uint8_t>> shown = Playback(d);
    for (std::size_t k = 1; k < shown.size(); ++k) EXPECT_EQ(shown[k], shown[0]) << "frame " << k;
    std::set<uint32_t> colours;
    for (std::size_t i = 0; i < shown[0].size(); i += 4)
        colours.insert(uint32_t(shown[0][i]) << 16 | uint32_t(shown[0][i + 1]) << 8 | shown[0][i + 2]);
    EXPECT_EQ(colours.size(), 4u);
}
