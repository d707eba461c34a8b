// The options dialogs in a real terminal: tmux runs the command, keys are
// sent to it and the screen is read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "filterhost/codecs.h"
#include "pcdfixture.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

class Terminal {
public:
    // Each instance runs `command` in a detached tmux session named t on a server of its own,
    // sized `columns` by `rows`; Screen and Keys then reach that session through the same socket
    // name, built from the test's process id and a per-process counter.
    explicit Terminal(const std::string& command, const std::string& lang = "C", int columns = 80, int rows = 30)
        : socket_("fhtest" + std::to_string(getpid()) + "-" + std::to_string(++count_)) {
        // LC_ALL is emptied so that LANG alone picks the locale; because the command follows env's
        // arguments, callers can prefix it with further VAR=value words, as the resource tests do
        // with FILTERHOST_RESOURCES.
        std::string full =
            "env FILTERHOST_MODULES=" + std::string(FILTERHOST_MODULE_DIR) + " LANG=" + lang + " LC_ALL= " + command;
        // The trailing sleep 30 keeps the pane alive after the command ends, so its last screen,
        // including any echoed exit status, can still be captured; -u makes tmux treat the pane as
        // UTF-8 for the German texts.
        ShellOutput("tmux -u -L " + socket_ + " new-session -d -x " + std::to_string(columns) + " -y " +
                    std::to_string(rows) + " -s t '" + full + "; sleep 30'");
    }
    // Errors are discarded because the server may already have gone once its only session ended.
    ~Terminal() { ShellOutput("tmux -L " + socket_ + " kill-server 2>/dev/null"); }
    // capture-pane -p prints only what is visible now, one line per terminal row.
    std::string Screen() { return ShellOutput("tmux -L " + socket_ + " capture-pane -p -t t"); }
    // `keys` goes through the shell unquoted, so tmux key names such as F1, Space, Escape or C-c
    // are sent as keys and other words as typed text.
    void Keys(const std::string& keys) { ShellOutput("tmux -L " + socket_ + " send-keys -t t " + keys); }
    // Waits until the screen shows `text` (up to 15 s: CI runs other tests
    // beside this one on two cores).
    bool WaitFor(const std::string& text) {
        // 300 polls at 50 ms each give the 15 s limit.
        for (int i = 0; i < 300; ++i) {
            if (Screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    // A server of its own for each terminal: one that is being shut down
    // must not take the next one's session with it.
    static inline int count_ = 0;
    std::string socket_;
};

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// A file that cannot be opened reads as an empty string, so a later find() simply fails.
std::string FileText(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(TerminalDialog, GifInterlaceToggleReachesTheNextExport) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string dir = TempDir(), options = dir + "/options.conf";
    Terminal t(std::string(FILTERHOST_BIN) + " options gifout --options " + options);
    ASSERT_TRUE(t.WaitFor("GIF Options")) << t.Screen();
    std::string screen = t.Screen();
    EXPECT_NE(screen.find("[ ] Interlaced"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[x] Save transparency"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[ OK ]"), std::string::npos);
    // The captured dialog is kept in the test's temporary folder for inspection.
    std::ofstream(dir + "/gif-dialog.txt") << screen;
    t.Keys("F1");
    ASSERT_TRUE(t.WaitFor("four passes")) << t.Screen();
    // Any key leaves the help screen; x is just a harmless one.
    t.Keys("x");  // back to the dialog
    ASSERT_TRUE(t.WaitFor("[ ] Interlaced"));
    // No focus movement is sent, so Space toggles the control that has focus first, which the wait
    // below requires to be Interlaced.
    t.Keys("Space");
    ASSERT_TRUE(t.WaitFor("[x] Interlaced")) << t.Screen();
    t.Keys("Enter");
    ASSERT_TRUE(t.WaitFor("Saved to")) << t.Screen();
    EXPECT_NE(FileText(options).find("GIF-EXPORT-INTERLACED=1"), std::string::npos) << FileText(options);

    // A flat 16x16 grey picture: only the frame's interlace flag, decoded by giflib, is checked.
    std::vector<uint8_t> rgb(16 * 16 * 3, 90);
    Graphic g;
    g.Assign(MakeRgb(16, 16, rgb));
    WriteFile(dir + "/a.png", fh::WritePng(g));
    CommandResult r = RunFilterhost({"convert", dir + "/a.png", dir + "/a.gif", "--options", options});
    ASSERT_EQ(r.status, 0) << r.err;
    DecodedGif d = DecodeGif(ReadFile(dir + "/a.gif"));
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.frames[0].interlaced);
}

TEST(TerminalDialog, EscapeCancelsAndWritesNothing) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string dir = TempDir(), options = dir + "/options.conf";
    Terminal t(std::string(FILTERHOST_BIN) + " options gifout --options " + options);
    ASSERT_TRUE(t.WaitFor("GIF Options"));
    // The toggle is made and then discarded, so Escape is shown to drop a real change rather than
    // an unchanged dialog.
    t.Keys("Space");
    t.Keys("Escape");
    ASSERT_TRUE(t.WaitFor("nothing was changed")) << t.Screen();
    EXPECT_FALSE(FileExists(options));
}

TEST(TerminalDialog, PhotoCdResolutionReachesTheNextImport) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string dir = TempDir(), options = dir + "/options.conf";
    Terminal t(std::string(FILTERHOST_BIN) + " options pcdin --options " + options);
    ASSERT_TRUE(t.WaitFor("Photo CD Import")) << t.Screen();
    std::string screen = t.Screen();
    EXPECT_NE(screen.find("(*) 768 x 512"), std::string::npos) << screen;
    std::ofstream(dir + "/pcd-dialog.txt") << screen;
    // Down moves from the preselected 768 x 512 to the next choice, and Space selects it; the
    // choice is stored as BASE/4.
    t.Keys("Down");
    t.Keys("Space");
    ASSERT_TRUE(t.WaitFor("(*) 384 x 256")) << t.Screen();
    t.Keys("Enter");
    ASSERT_TRUE(t.WaitFor("Saved to")) << t.Screen();
    EXPECT_NE(FileText(options).find("PCD-IMPORT-RESOLUTION=BASE/4"), std::string::npos);

    PcdPicture pics[3];
    WriteFile(dir + "/x.pcd", MakeImagePac(pics, 0));
    CommandResult r = RunFilterhost({"convert", dir + "/x.pcd", dir + "/x.png", "--options", options});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fh::ReadPng(ReadFile(dir + "/x.png")).Bitmap().PixelSize(), (Size{384, 256}));
}

TEST(TerminalDialog, NoTerminalAndMissingResources) {
    // RunFilterhost feeds stdin from a string, so the dialog has no terminal and must refuse with
    // status 1; this part runs even without tmux.
    CommandResult r = RunFilterhost({"options", "gifout"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("needs a terminal"), std::string::npos) << r.err;
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string dir = TempDir();
    // The fresh temporary folder holds no resource files, so the dialog's resources are reported
    // as missing and no options file is written.
    Terminal t("FILTERHOST_RESOURCES=" + dir + " " + std::string(FILTERHOST_BIN) + " options pcdin --options " + dir +
               "/o.conf");
    ASSERT_TRUE(t.WaitFor("resources (pdi514) are missing")) << t.Screen();
    EXPECT_FALSE(FileExists(dir + "/o.conf"));
}

// German texts: every character one cell, so the frame's corners line up
// under each other; Ctrl-C cancels like Esc.
TEST(TerminalDialog, GermanFramesAlignAndCtrlCCancels) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string dir = TempDir(), options = dir + "/options.conf";
    Terminal t(std::string(FILTERHOST_BIN) + " options pcdin --options " + options, "de_DE.UTF-8");
    ASSERT_TRUE(t.WaitFor("Photo-CD-Import")) << t.Screen();
    std::string screen = t.Screen();
    EXPECT_NE(screen.find(" Auflösung "), std::string::npos) << screen;
    // The frame's two '+' corners of the top line and of the bottom line sit
    // in the same columns.
    std::vector<std::string> lines;
    // Splits the capture at newlines; a last line without one is still taken, and p = n + 1 then
    // passes the end and stops the loop.
    for (std::size_t p = 0, n; p < screen.size(); p = n + 1) {
        n = screen.find('\n', p);
        if (n == std::string::npos) n = screen.size();
        lines.push_back(screen.substr(p, n - p));
    }
    std::vector<std::pair<std::size_t, std::size_t>> corners;
    // Counts the UTF-8 lead bytes, that is bytes not of the form 10xxxxxx, among the first `bytes`
    // bytes, turning a byte offset into a column: in "ö+" the '+' sits at byte 2 but column 1.
    auto cells = [](const std::string& s, std::size_t bytes) {
        std::size_t c = 0;
        for (std::size_t i = 0; i < bytes; ++i) c += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
        return c;
    };
    // Only lines with at least two '+' count, and their first and last '+' are taken as the
    // corners; every such pair must equal the first.
    for (const std::string& l : lines)
        if (!l.empty() && l.find('+') != std::string::npos && l.rfind('+') != l.find('+'))
            corners.emplace_back(cells(l, l.find('+')), cells(l, l.rfind('+')));
    // At least the top and bottom lines of the frame must be found.
    ASSERT_GE(corners.size(), 2u) << screen;
    for (const auto& c : corners) EXPECT_EQ(c, corners[0]) << screen;
    t.Keys("C-c");
    ASSERT_TRUE(t.WaitFor("Abgebrochen; nichts wurde")) << t.Screen();
    EXPECT_FALSE(FileExists(options));
}

// A terminal too small for the dialog says so instead of losing its buttons.
TEST(TerminalDialog, TooSmallTerminalSaysSo) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string dir = TempDir();
    // A 30 by 8 terminal is too small for the GIF dialog.
    Terminal t(std::string(FILTERHOST_BIN) + " options gifout --options " + dir + "/o.conf", "C", 30, 8);
    ASSERT_TRUE(t.WaitFor("too small")) << t.Screen();
    t.Keys("Escape");
    ASSERT_TRUE(t.WaitFor("nothing was changed")) << t.Screen();
}

// A cancel exits 130 as every cancel does; German users get the host's
// texts in German too; damaged resources are named as damaged, and a dialog
// whose resources name a key the table does not allow stores nothing.
TEST(TerminalDialog, CancelStatusGermanTextsAndDamagedResources) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string dir = TempDir(), options = dir + "/options.conf";
    {
        // The echo runs in the pane's shell after the command, so the exit status appears on
        // screen before the sleep.
        Terminal t(std::string(FILTERHOST_BIN) + " options gifout --options " + options + "; echo exit=$?",
                   "de_DE.UTF-8");
        ASSERT_TRUE(t.WaitFor("Esc: Abbrechen")) << t.Screen();
        t.Keys("F1");
        ASSERT_TRUE(t.WaitFor("Eine beliebige Taste")) << t.Screen();
        t.Keys("Space");
        t.Keys("Escape");
        ASSERT_TRUE(t.WaitFor("Abgebrochen; nichts wurde")) << t.Screen();
        // 130 is the status every cancel exits with.
        ASSERT_TRUE(t.WaitFor("exit=130")) << t.Screen();
        EXPECT_FALSE(FileExists(options));
    }
    // The English GIF resources from the source tree are the base for both damaged copies below.
    const std::string source = std::string(FILTERHOST_SOURCE_DIR) + "/resources/gxo514.en.json";
    std::string json = FileText(source);
    ASSERT_FALSE(json.empty());
    {
        const std::string cut = dir + "/cut";
        ::mkdir(cut.c_str(), 0755);
        // Only the first half of the JSON is written, so it cannot parse and the dialog must name
        // the file as damaged.
        std::ofstream(cut + "/gxo514.en.json") << json.substr(0, json.size() / 2);
        Terminal t("FILTERHOST_RESOURCES=" + cut + " " + std::string(FILTERHOST_BIN) + " options gifout --options " +
                   options);
        ASSERT_TRUE(t.WaitFor("are damaged")) << t.Screen();
        EXPECT_NE(t.Screen().find("gxo514.en.json"), std::string::npos) << t.Screen();
    }
    {
        const std::string other = dir + "/other";
        ::mkdir(other.c_str(), 0755);
        const std::string key = "\"GIF-EXPORT-INTERLACED\"";
        // Replaces the first occurrence of the GIF key with one that belongs to the Photo CD
        // dialog; saving must then exit 1 and leave no options file.
        json.replace(json.find(key), key.size(), "\"PCD-IMPORT-RESOLUTION\"");
        std::ofstream(other + "/gxo514.en.json") << json;
        Terminal t("FILTERHOST_RESOURCES=" + other + " " + std::string(FILTERHOST_BIN) + " options gifout --options " +
                   options + "; echo exit=$?");
        ASSERT_TRUE(t.WaitFor("GIF Options")) << t.Screen();
        t.Keys("Enter");
        ASSERT_TRUE(t.WaitFor("exit=1")) << t.Screen();
        EXPECT_NE(t.Screen().find("nothing was changed"), std::string::npos) << t.Screen();
        EXPECT_FALSE(FileExists(options));
    }
}
