// The conversion pipeline in-process, where fault injection reaches the
// allocations of the plug-ins it loads (they share corelib with the test).
#include <gtest/gtest.h>

#include "corelib/faults.h"
#include "corelib/memorystream.h"
#include "filterhost/error.h"
#include "filterhost/pipeline.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

std::string ExportFailure(fh::Pipeline& pipeline, const Graphic& g, const std::string& to) {
    fh::Request o;
    o.to = to;
    fh::OutputTarget target = fh::ChooseOutput(o, "out");
    MemoryStream out;
    try {
        pipeline.Export(g, target, "out." + to, out);
    } catch (const fh::Error& f) {
        return f.what();
    }
    return {};
}

}  // namespace

// A GIF export whose memory is refused says so, whichever allocation it was:
// the LZW coder's tables, the row buffer, or colour reduction's bitmap.
TEST(Pipeline, GifExportRefusedForMemorySaysOutOfMemory) {
    fh::Request o;
    o.quiet = true;
    o.optionsFile = "/nonexistent-options/options.conf";
    o.modules = FILTERHOST_MODULE_DIR;
    fh::Pipeline pipeline(o);
    Graphic g;
    g.Assign(MakeRgb(64, 48, PhotoRgb(64, 48, 3)));
    ASSERT_EQ(ExportFailure(pipeline, g, "gif"), "");

    Faults::Reset();
    ASSERT_EQ(ExportFailure(pipeline, g, "gif"), "");
    const uint64_t calls = Faults::AllocationCount();
    ASSERT_GE(calls, 5u) << "the coder's four tables and the row buffer at least";
    for (uint64_t n = 1; n <= calls; ++n) {
        Faults::Reset();
        Faults::FailAllocation(n);
        std::string why = ExportFailure(pipeline, g, "gif");
        Faults::Reset();
        EXPECT_EQ(why, "out of memory") << "allocation " << n << " of " << calls;
    }
}

TEST(Pipeline, OutputTargets) {
    struct Case {
        const char* to;
        const char* path;
        const char* name;
    } cases[] = {
        {"", "a.gif", "GIF"}, {"", "A.GIF", "GIF"}, {"gif", "a.png", "GIF"},
        {"", "a.png", "PNG"}, {"jpg", "x", "JPEG"}, {"", "dir.v2/a.pam", "PAM"},
    };
    for (const Case& c : cases) {
        fh::Request o;
        o.to = c.to;
        EXPECT_EQ(fh::ChooseOutput(o, c.path).Name(), c.name) << c.to << " " << c.path;
    }
    fh::Request none;
    EXPECT_THROW(fh::ChooseOutput(none, "dir.v2/noext"), fh::Error);
    none.to = "webp";
    EXPECT_THROW(fh::ChooseOutput(none, "a.png"), fh::Error);
}

// Each failure reaches the caller as one Error whose fault says what kind it
// is, with the file it is about: callers (the batch's report, the exit
// status, --partial) decide on the fault, never on the wording.
TEST(Pipeline, EachFailureCarriesItsFaultAndFile) {
    const std::string dir = TempDir();
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    std::string ppm = "P6 4 4 255\n" + std::string(48, '\x7f');
    std::string big = "P5 100 100 255\n" + std::string(10000, '\x10');
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        bool partial;
        uint64_t maxPixels;
        const char* output;  // written when the input reads
        fh::Fault fault;
        int status;
    } cases[] = {
        {"empty.ppm", {}, false, 0, nullptr, fh::Fault::Input, 1},
        {"notapicture.txt", bytes("hello, world\n"), false, 0, nullptr, fh::Fault::Input, 1},
        {"cut.ppm", bytes(ppm.substr(0, 11 + 20)), false, 0, nullptr, fh::Fault::EndedEarly, 1},
        {"large.pgm", bytes(big), false, 1000, nullptr, fh::Fault::Limit, 1},
        {"fine.ppm", bytes(ppm), false, 0, "no-such-folder/out.png", fh::Fault::Output, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir + "/" + c.name;
        WriteFile(in, c.input);
        fh::Request o;
        o.quiet = true;
        o.optionsFile = "/dev/null";
        o.modules = FILTERHOST_MODULE_DIR;
        o.partial = c.partial;
        if (c.maxPixels) o.maxPixels = c.maxPixels;
        fh::Pipeline pipeline(o);
        const std::string out = c.output ? dir + "/" + c.output : dir + "/out.png";
        try {
            Graphic g = pipeline.Import(in, true);
            pipeline.Write(g, fh::ChooseOutput(o, out), out);
            ADD_FAILURE() << "no error";
        } catch (const fh::Error& e) {
            EXPECT_EQ(e.fault(), c.fault) << e.what();
            EXPECT_EQ(e.ExitStatus(), c.status);
            EXPECT_EQ(e.file(), c.output ? out : in) << e.what();
        }
    }
    // A cut file read with --partial gives what was decoded, with no error.
    fh::Request o;
    o.quiet = true;
    o.optionsFile = "/dev/null";
    o.modules = FILTERHOST_MODULE_DIR;
    o.partial = true;
    fh::Pipeline pipeline(o);
    const Graphic g = pipeline.Import(dir + "/cut.ppm", true);
    EXPECT_EQ(g.MaskedBitmap().PixelSize().width, 4);
    // A usage mistake is the one fault that exits 2.
    fh::Request none;
    try {
        fh::ChooseOutput(none, "noext");
        ADD_FAILURE() << "no error";
    } catch (const fh::Error& e) {
        EXPECT_EQ(e.fault(), fh::Fault::Usage);
        EXPECT_EQ(e.ExitStatus(), 2);
    }
    EXPECT_EQ(fh::Error::Cancelled("x").ExitStatus(), 130);
}
