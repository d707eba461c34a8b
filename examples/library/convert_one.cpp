// A program of its own that converts one file through the conversion
// library, with no part of the filterhost command: the format table from
// the plug-in folder, a request, a read and a safe write.
//   convert_one MODULES INPUT OUTPUT
#include <cstdio>
#include <string>

#include "filterhost/error.h"
#include "filterhost/output.h"
#include "filterhost/pipeline.h"
#include "filterhost/registry.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: convert_one MODULES INPUT OUTPUT\n");
        return 2;
    }
    try {
        fh::LoadFormats(argv[1]);
        fh::Request request;
        request.quiet = true;
        request.optionsFile = "/dev/null";
        const std::string in = argv[2], out = argv[3];
        const fh::OutputTarget target = fh::ChooseOutput(request, out);
        fh::Pipeline pipeline(request);
        const Graphic picture = pipeline.Import(in, !target.Can(FILTER_CAN_FRAMES));
        pipeline.Write(picture, target, out);
        return 0;
    } catch (const fh::Error& e) {
        if (e.file().empty()) std::fprintf(stderr, "convert_one: %s\n", e.what());
        else std::fprintf(stderr, "convert_one: %s: %s\n", e.file().c_str(), e.what());
        return e.ExitStatus();
    }
}
