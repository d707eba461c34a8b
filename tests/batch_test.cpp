// Many files at once (convert --output-dir), and what is inside a file
// (info): run as a user would, through the built command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <dirent.h>

#include <set>
#include <sstream>

#include "filterhost/codecs.h"
#include "gifbuilder.h"
#include "pcdfixture.h"
#include "pcxfixture.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || (e->d_name[1] && e->d_name[1] != '.' && std::string(e->d_name) != ".."))
                names.insert(e->d_name);
        closedir(d);
    }
    names.erase(".");
    names.erase("..");
    return names;
}

std::vector<uint8_t> SmallPcx(int seed) {
    PcxPicture p;
    p.planes = 3;
    p.bits = 8;
    p.width = 30 + seed;
    p.height = 20;
    p.values = PhotoRgb(p.width, p.height, uint32_t(seed));
    return MakePcx(p);
}

CommandResult Fh(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.end(), {"--options", "/nonexistent-options/options.conf"});
    return RunFilterhost(args, input);
}

}  // namespace

// Every file is converted as a single conversion would convert it; a file
// that fails does not stop the others; the report and summary count them.
TEST(Batch, ConvertsEachFileAsAloneAndReportsEach) {
    std::string dir = TempDir();
    ::mkdir((dir + "/in").c_str(), 0755);
    std::vector<std::string> inputs;
    for (int i = 0; i < 6; ++i) {
        std::string path = dir + "/in/pic" + std::to_string(i) + ".pcx";
        WriteFile(path, SmallPcx(i));
        inputs.push_back(path);
    }
    WriteFile(dir + "/in/broken.pcx", std::vector<uint8_t>{10, 5, 1, 8, 1, 2});
    inputs.push_back(dir + "/in/broken.pcx");
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {"--output-dir", dir + "/out", "-j", "2", "--report", "json"});
    CommandResult r = Fh(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("filterhost: 6 converted, 1 failed, 0 skipped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir + "/in/broken.pcx: "), std::string::npos) << r.err;
    std::istringstream lines(r.out);
    int converted = 0, failed = 0;
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json j = nlohmann::json::parse(line);
        for (const char* key : {"input", "output", "status", "message", "seconds"})
            EXPECT_TRUE(j.contains(key)) << line;
        converted += j["status"] == "converted";
        failed += j["status"] == "failed";
        if (j["status"] == "failed") {
            EXPECT_EQ(j["input"], dir + "/in/broken.pcx");
        }
    }
    EXPECT_EQ(converted, 6);
    EXPECT_EQ(failed, 1);
    for (int i = 0; i < 6; ++i) {
        std::string name = "pic" + std::to_string(i);
        ASSERT_EQ(Fh({"convert", dir + "/in/" + name + ".pcx", dir + "/" + name + ".png"}).status, 0);
        EXPECT_EQ(ReadFile(dir + "/out/" + name + ".png"), ReadFile(dir + "/" + name + ".png")) << name;
    }
    EXPECT_FALSE(FileExists(dir + "/out/broken.png"));
}

// Names come from a list too (NUL-separated from find -print0); two inputs
// that would share an output name are refused before anything is written.
TEST(Batch, FileListsAndCollidingNames) {
    std::string dir = TempDir();
    ::mkdir((dir + "/a").c_str(), 0755);
    ::mkdir((dir + "/b").c_str(), 0755);
    WriteFile(dir + "/a/x.pcx", SmallPcx(1));
    WriteFile(dir + "/b/x.pcx", SmallPcx(2));
    WriteFile(dir + "/b/y.pcx", SmallPcx(3));
    CommandResult clash = Fh({"convert", dir + "/a/x.pcx", dir + "/b/x.pcx", "--output-dir", dir + "/out"});
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("would both be written to"), std::string::npos) << clash.err;
    EXPECT_FALSE(FileExists(dir + "/out"));

    std::string list = dir + "/a/x.pcx" + std::string(1, '\0') + dir + "/b/y.pcx" + std::string(1, '\0');
    CommandResult fromList =
        Fh({"convert", "--files-from", "-", "-0", "--output-dir", dir + "/out", "--to", "gif", "--quiet"}, list);
    EXPECT_EQ(fromList.status, 0) << fromList.err;
    EXPECT_EQ(Names(dir + "/out"), (std::set<std::string>{"x.gif", "y.gif"}));
}

// A batch writes new files: an output that is one of its inputs, by the
// same name, another spelling of the folder or a link, is refused before
// anything is written. A single conversion names its output and may
// replace its input.
TEST(Batch, NeverReplacesItsInputs) {
    const std::string dir = TempDir();
    ::mkdir((dir + "/same").c_str(), 0755);
    WriteFile(dir + "/same/p.pcx", SmallPcx(1));
    WriteFile(dir + "/same/q.png", fh::WritePng(fh::ReadPnm(std::vector<uint8_t>{'P', '6', ' ', '1', ' ', '1', ' ', '2',
                                                                                 '5', '5', '\n', 1, 2, 3})));
    ASSERT_EQ(::symlink("q.png", (dir + "/same/link.png").c_str()), 0);
    const std::vector<uint8_t> before = ReadFile(dir + "/same/q.png");
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"the input's own name", {"convert", dir + "/same/q.png", "--output-dir", dir + "/same", "--colors", "4"}},
        {"another spelling", {"convert", dir + "/same/q.png", "--output-dir", dir + "/same/../same/."}},
        {"through a link", {"convert", dir + "/same/link.png", "--output-dir", dir + "/same"}},
        {"another input's output",
         {"convert", dir + "/same/p.pcx", dir + "/same/q.png", "--output-dir", dir + "/same"}},
    };
    for (const Case& c : cases) {
        CommandResult r = Fh(c.args);
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("never replaces its inputs"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(ReadFile(dir + "/same/q.png"), before) << c.what;
        EXPECT_EQ(Names(dir + "/same"), (std::set<std::string>{"p.pcx", "q.png", "link.png"})) << c.what;
    }
    CommandResult single = Fh({"convert", dir + "/same/q.png", dir + "/same/q.png"});
    EXPECT_EQ(single.status, 0) << single.err;
}

// Every file starts from the run's options: a file that cannot be read at
// the size asked for changes nothing for the files after it, in either
// order and with any number of workers.
TEST(Batch, EachFileStartsFromTheRunsOptions) {
    const std::string dir = TempDir();
    ::mkdir((dir + "/in").c_str(), 0755);
    // a: 4Base with a lost row, refused after a search of the sizes it can
    // be read at; b: whole; c: no 4Base, read at Base.
    WriteFile(dir + "/in/a-lost.pcd", ImagePacWithFourBase({10}));
    WriteFile(dir + "/in/b-four.pcd", ImagePacWithFourBase({}));
    WriteFile(dir + "/in/c-base.pcd", ImagePacFromRgb(PhotoRgb(768, 512, 3), 0));
    const Size expected[] = {{0, 0}, {1536, 1024}, {768, 512}};
    const std::vector<std::string> names = {"a-lost", "b-four", "c-base"};
    for (const bool reversed : {false, true})
        for (const char* jobs : {"1", "2"}) {
            const std::string out = dir + "/out-" + (reversed ? "r" : "f") + jobs;
            std::vector<std::string> args = {"convert"};
            for (std::size_t i = 0; i < names.size(); ++i)
                args.push_back(dir + "/in/" + names[reversed ? names.size() - 1 - i : i] + ".pcd");
            args.insert(args.end(), {"--output-dir", out, "-j", jobs, "--to", "ppm", "--quiet", "--set",
                                     "PCD-IMPORT-RESOLUTION=4BASE"});
            CommandResult r = Fh(args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("a-lost.pcd: cannot be read as Photo CD: 4Base: the residuals of row 10"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("c-base.pcd: warning: the file holds no 4Base"), std::string::npos) << r.err;
            EXPECT_FALSE(FileExists(out + "/a-lost.ppm"));
            for (std::size_t i = 1; i < names.size(); ++i) {
                const std::string file = out + "/" + names[i] + ".ppm";
                ASSERT_TRUE(FileExists(file)) << file;
                EXPECT_EQ(fh::ReadPnm(ReadFile(file)).MaskedBitmap().PixelSize(), expected[i])
                    << names[i] << (reversed ? " reversed" : "") << " -j " << jobs;
            }
        }
}

// Ctrl-C stops the batch: finished outputs stay whole, the unfinished leave
// nothing, and the rest are counted as skipped.
TEST(Batch, CtrlCKeepsFinishedFilesAndLeavesNoPartOfTheOthers) {
    std::string dir = TempDir();
    std::vector<uint8_t> pac = ImagePacFromRgb(PhotoRgb(768, 512, 4), 0);
    std::vector<std::string> args = {"convert"};
    for (int i = 0; i < 40; ++i) {
        std::string path = dir + "/IMG" + std::to_string(1000 + i) + ".PCD";
        WriteFile(path, pac);
        args.push_back(path);
    }
    args.insert(args.end(),
                {"--output-dir", dir + "/out", "-j", "2", "--to", "gif", "--options", "/nonexistent/o.conf"});
    pid_t pid = SpawnFilterhost(args, "/dev/null", dir + "/stdout", dir + "/stderr");
    for (int i = 0; i < 2000 && Names(dir + "/out").size() < 3; ++i) usleep(5000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 130);
    std::set<std::string> out = Names(dir + "/out");
    EXPECT_LT(out.size(), 40u);
    for (const std::string& name : out) {
        ASSERT_NE(name[0], '.') << "a temporary file is left: " << name;
        DecodedGif gif = DecodeGif(ReadFile(dir + "/out/" + name));
        EXPECT_TRUE(gif.ok) << name << ": " << gif.error;
    }
    std::vector<uint8_t> err = ReadFile(dir + "/stderr");
    std::string text(err.begin(), err.end());
    EXPECT_NE(text.find("skipped"), std::string::npos) << text;
}

// The list and the report are what a distributed runner needs: GNU
// parallel shards the list over "machines" (here this one, -S :).
TEST(Batch, ShardedWithGnuParallel) {
    if (std::system("command -v parallel >/dev/null 2>&1") != 0) GTEST_SKIP() << "GNU parallel is not installed";
    std::string dir = TempDir();
    std::string list;
    for (int i = 0; i < 8; ++i) {
        std::string path = dir + "/p" + std::to_string(i) + ".pcx";
        WriteFile(path, SmallPcx(i));
        list += path + "\n";
    }
    WriteFile(dir + "/list", std::vector<uint8_t>(list.begin(), list.end()));
    std::string cmd = "cd '" + dir + "' && parallel --will-cite -S : --pipe -N 3 '" + std::string(FILTERHOST_BIN) +
                      " convert --files-from - --output-dir " + dir + "/out --to png --quiet --report json" +
                      " --options /nonexistent/o.conf' < list > report.jsonl 2> errors";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Names(dir + "/out").size(), 8u);
    std::vector<uint8_t> report = ReadFile(dir + "/report.jsonl");
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 8);
}

// info: the facts of each format from its headers, one JSON object a file
// with --json, and a damaged file's line says what could be read and why it
// stops.
TEST(Info, FactsOfEachFormatAndWhereADamagedFileStops) {
    std::string dir = TempDir();
    WriteFile(dir + "/p.pcx", SmallPcx(2));
    PcdPicture pics[3];
    pics[2] = MakePcdPicture(
        768, 512, [](uint32_t, uint32_t) { return 90; }, [](auto, auto) { return 156; },
        [](auto, auto) { return 137; });
    WriteFile(dir + "/p.pcd", MakeImagePac(pics, 1));
    Graphic still;
    still.Assign(MakeRgb(5, 4, PhotoRgb(5, 4, 1)));
    WriteFile(dir + "/p.png", fh::WritePng(still));
    WriteFile(dir + "/p.jpg", fh::WriteJpeg(still));
    ASSERT_EQ(
        Fh({"animate", dir + "/a.gif", dir + "/p.png", dir + "/p.png", "--delay", "7", "--loop", "3", "--no-optimize"})
            .status,
        0);
    // Cut inside the second frame's data.
    std::vector<uint8_t> gif = ReadFile(dir + "/a.gif");
    WriteFile(dir + "/cut.gif", std::span(gif).first(ImageDataOffsets(gif).at(1) + 3));
    struct Case {
        const char* file;
        std::vector<const char*> facts;
    } cases[] = {
        {"p.pcx", {"PCX, 32 x 20, 24-bit RGB", "planes x bits 3 x 8", "encoding run-length", "window 3,5-34,24"}},
        {"p.pcd", {"Photo CD, 512 x 768", "orientation 1", "resolutions 192 x 128, 384 x 256, 768 x 512"}},
        {"p.png", {"PNG, 5 x 4, 8-bit palette of 20"}},
        {"p.jpg", {"JPEG, 5 x 4, 8-bit, 3 channels", "Huffman, sequential"}},
        // Two frames of the same 20 colours (written --no-optimize): one
        // compact global table of 32 entries, no local one.
        {"a.gif",
         {"GIF, 5 x 4", "2 frames", "loop 3 (4 plays)", "frame 1: 5 x 4 at 0,0, delay 7 cs", "global table 32 entries",
          "local tables 0 of 2 frames"}},
        {"cut.gif", {"GIF, 5 x 4"}},
    };
    for (const Case& c : cases) {
        CommandResult r = RunFilterhost({"info", dir + "/" + c.file});
        EXPECT_EQ(r.status, std::string(c.file) == "cut.gif" ? 1 : 0) << c.file << ": " << r.out << r.err;
        for (const char* fact : c.facts) EXPECT_NE(r.out.find(fact), std::string::npos) << fact << " in " << r.out;
    }
    // Why the reading stops goes to standard error, as every error does.
    CommandResult cut = RunFilterhost({"info", dir + "/cut.gif"});
    EXPECT_EQ(cut.err, "filterhost: " + dir + "/cut.gif: the data ends inside frame 1\n");
    EXPECT_EQ(cut.out.find("stops"), std::string::npos) << cut.out;
    CommandResult json = RunFilterhost({"info", "--json", dir + "/a.gif", dir + "/p.pcx"});
    std::istringstream lines(json.out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    nlohmann::json a = nlohmann::json::parse(first), p = nlohmann::json::parse(second);
    EXPECT_EQ(a["frames"], 2);
    EXPECT_EQ(a["frame_list"][1]["delay_cs"], 7);
    EXPECT_EQ(p["width"], 32);
    EXPECT_EQ(p["details"]["encoding"], "run-length");
}

// Names that are not picture files get a line that says what they are.
TEST(Info, FoldersAndMissingFiles) {
    std::string dir = TempDir();
    CommandResult r = RunFilterhost({"info", dir, dir + "/missing.png", "/dev/null"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("filterhost: " + dir + ": is a folder, not a picture"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing.png: cannot open the file (No such file or directory)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("filterhost: /dev/null: is not a regular file"), std::string::npos) << r.err;
}

// New outputs get 0666 less the umask, whatever the workers do at once: the
// umask is never changed to be read (a worker doing that while another
// creates its file made it world-writable). It is a race, so a few hundred
// files under two masks, twice each.
TEST(Batch, NewOutputsFollowTheUmaskUnderManyWorkers) {
    std::string dir = TempDir();
    ::mkdir((dir + "/in").c_str(), 0755);
    std::vector<std::string> args = {"convert"};
    for (int i = 0; i < 300; ++i) {
        // A 16-bit PPM takes the host's reader and its lossy-sample warning.
        std::string ppm = "P6\n2 2\n65535\n" + std::string(24, char(i & 0xFF));
        std::string path = dir + "/in/p" + std::to_string(i) + ".ppm";
        WriteFile(path, std::span(reinterpret_cast<const uint8_t*>(ppm.data()), ppm.size()));
        args.push_back(path);
    }
    args.insert(args.end(), {"--to", "png", "-j", "8", "--quiet"});
    const mode_t before = ::umask(022);
    for (int round = 0; round < 8; ++round) {
        const mode_t mask = round % 2 ? 077 : 022;
        std::string out = dir + "/out" + std::to_string(round);
        ::umask(mask);
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--output-dir", out});
        CommandResult r = Fh(a);
        ::umask(022);
        ASSERT_EQ(r.status, 0) << r.err;
        int wrong = 0;
        for (const std::string& name : Names(out)) {
            struct stat st {};
            ASSERT_EQ(::stat((out + "/" + name).c_str(), &st), 0);
            if ((st.st_mode & 0777) != (0666 & ~mask)) ++wrong;
        }
        EXPECT_EQ(Names(out).size(), 300u);
        EXPECT_EQ(wrong, 0) << "under umask 0" << std::oct << mask;
    }
    ::umask(before);
}

// The report names every file losslessly (bytes that are not UTF-8 as
// \udcNN) and carries each file's warnings; --quiet drops the summary.
TEST(Batch, ReportKeepsOddNamesAndWarnings) {
    std::string dir = TempDir();
    ::mkdir((dir + "/in").c_str(), 0755);
    std::string ppm = "P6\n2 2\n65535\n";
    for (int i = 0; i < 12; ++i) ppm += "\x40\x41";
    const std::string odd = dir + "/in/caf\xe9 \"1\".ppm";
    WriteFile(odd, std::span(reinterpret_cast<const uint8_t*>(ppm.data()), ppm.size()));
    CommandResult r = Fh({"convert", odd, "--output-dir", dir + "/out", "--to", "gif", "--report", "json", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("caf\\udce9 \\\"1\\\".ppm"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"message\":\"warning: 16-bit samples"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("converted"), std::string::npos) << "no summary under --quiet: " << r.err;
    EXPECT_TRUE(FileExists(dir + "/out/caf\xe9 \"1\".gif"));
}

// info refuses the PCX headers the reader refuses, names the orientation the
// reader uses for a Photo CD cut before it, shows a GIF's physical size, and
// reads standard input as convert does.
TEST(Info, SaysWhatTheReadersWouldDo) {
    std::string dir = TempDir();
    auto pcx = [&](const std::string& name, int planes, int bits, int x0, int x1, int bytesPerLine, std::size_t body) {
        std::vector<uint8_t> h(128 + body, 0);
        h[0] = 10, h[1] = 5, h[2] = 1, h[3] = uint8_t(bits);
        h[4] = uint8_t(x0), h[8] = uint8_t(x1), h[10] = 7;  // rows 0-7
        h[65] = uint8_t(planes), h[66] = uint8_t(bytesPerLine);
        WriteFile(dir + "/" + name, h);
        return dir + "/" + name;
    };
    struct Case {
        std::string path;
        const char* says;
    } cases[] = {
        {pcx("seven.pcx", 1, 7, 0, 9, 10, 64), "1 planes of 7 bits, a layout the reader does not take"},
        {pcx("twoplanes.pcx", 2, 8, 0, 9, 10, 64), "2 planes of 8 bits"},
        {pcx("inverted.pcx", 1, 8, 20, 14, 10, 64), "the window is inverted (x 20 to 14, y 0 to 7)"},
        {pcx("narrow.pcx", 1, 8, 0, 99, 50, 64),
         "bytes per line (50) are fewer than the width of 100 pixels needs (100)"},
        {pcx("zero.pcx", 1, 8, 0, 9, 0, 64), "bytes per line (0)"},
        {pcx("nodata.pcx", 1, 8, 0, 9, 10, 0), "no picture data follows the 128-byte header"},
        {pcx("fourbits.pcx", 1, 4, 0, 9, 10, 64), "1 planes of 4 bits, a layout the reader does not take"},
    };
    for (const Case& c : cases) {
        CommandResult r = Fh({"info", c.path});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_NE(r.err.find(c.path + ": " + c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("-6"), std::string::npos) << r.out;
        // convert refuses each of them too.
        EXPECT_NE(Fh({"convert", c.path, dir + "/x.png"}).status, 0) << c.path;
    }
    // The reader's own reason reaches the user, the same in convert and
    // info, and three different faults give three different messages.
    std::vector<uint8_t> encoding = ReadFile(pcx("encoding.pcx", 1, 8, 0, 9, 10, 64));
    encoding[2] = 7;
    WriteFile(dir + "/encoding.pcx", encoding);
    struct Fault {
        std::string path;
        const char* reason;
    } faults[] = {
        {dir + "/twoplanes.pcx", "2 planes of 8 bits, a layout the reader does not take"},
        {dir + "/encoding.pcx", "encoding 7 is neither raw (0) nor run-length (1)"},
        {dir + "/inverted.pcx", "the window is inverted (x 20 to 14, y 0 to 7)"},
        {dir + "/fourbits.pcx", "1 planes of 4 bits, a layout the reader does not take"},
    };
    for (const Fault& fault : faults) {
        CommandResult convert = Fh({"convert", fault.path, dir + "/x.png"});
        EXPECT_EQ(convert.status, 1);
        EXPECT_NE(convert.err.find(fault.path + ": cannot be read as PCX: " + fault.reason), std::string::npos)
            << convert.err;
        EXPECT_EQ(convert.err.find("damaged or uses a layout"), std::string::npos) << convert.err;
        EXPECT_NE(Fh({"info", fault.path}).err.find(fault.path + ": " + fault.reason), std::string::npos);
    }
    // A Photo CD cut before its orientation byte: the reader's 0.
    PcdPicture none[3];
    std::vector<uint8_t> pack = MakeImagePac(none, 0x3);
    WriteFile(dir + "/short.pcd", std::span(pack).first(100000));
    EXPECT_NE(Fh({"info", dir + "/short.pcd"}).out.find("orientation 0; rotated degrees 0"), std::string::npos);
    // A GIF with a physical size, read from standard input.
    Graphic g;
    g.Assign(MakeRgb(300, 150, PhotoRgb(300, 150, 1)));
    WriteFile(dir + "/p.png", fh::WritePng(g));
    ASSERT_EQ(Fh({"convert", dir + "/p.png", dir + "/dpi.gif", "--dpi", "150"}).status, 0);
    std::vector<uint8_t> gif = ReadFile(dir + "/dpi.gif");
    CommandResult piped = Fh({"info", "-"}, std::string(gif.begin(), gif.end()));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("-: GIF, 300 x 150"), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("150 x 150 dpi"), std::string::npos) << piped.out;
}
