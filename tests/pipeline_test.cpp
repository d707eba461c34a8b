// The conversion pipeline in-process, where fault injection reaches the
// allocations of the plug-ins it loads (they share corelib with the test).
#include <gtest/gtest.h>

#include "corelib/faults.h"
#include "corelib/memorystream.h"
#include "filterhost/failure.h"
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
    } catch (const fh::Failure& f) {
        return f.what;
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
    EXPECT_THROW(fh::ChooseOutput(none, "dir.v2/noext"), fh::Usage);
    none.to = "tiff";
    EXPECT_THROW(fh::ChooseOutput(none, "a.png"), fh::Usage);
}
