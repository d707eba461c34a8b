// The sub-commands. Each returns the exit status or throws an Error.
#pragma once

#include <functional>

#include "cli.h"
#include "filterhost/pipeline.h"

namespace fh {

int Convert(const Options& options);
// Refuses (Fault::Usage) options that would have no effect on a conversion to
// `target`: --colors and --dither but where the writer takes a palette,
// animate's timing options; warns that --dpi is not written where the
// format holds no physical size.
void CheckRequests(const Options& options, const OutputTarget& target, const std::string& output);
// Refuses (Fault::Usage) --to that names another format than the output's own
// extension; a name without a known extension is what --to is for.
void CheckExtension(const Options& options, const OutputTarget& target, const std::string& output);
// What a name with %d (or %0Nd) becomes; "%%" is a "%".
struct NamePattern {
    std::string before, after;
    int width = 0;
    bool numbered = false;
};
// --frame N and NAME%dEXT: the frames of `in` as shown, each to its own
// output (only frame N with --frame).
void ConvertFrames(const Options& options, Pipeline& pipeline, const OutputTarget& target, const std::string& in,
                   const NamePattern& pattern);
// The frames of `in` as shown (only frame N with --frame), each handed to
// `take` with its number as a still, one at a time.
using FrameTaker = std::function<void(Graphic still, uint32_t frame)>;
void PlayFrames(const Options& options, Pipeline& pipeline, const std::string& in, const FrameTaker& take);
// convert INPUT... --output-dir DIR (batch.cpp).
int ConvertBatch(const Options& options);
int Animate(const Options& options);
int ListFormats(const Options& options);
// info FILE... (info.cpp).
int Info(const Options& options);
int Config(const Options& options);
int OptionsDialog(const Options& options);
// thumbnail IN OUT --size N (thumbnail.cpp).
int Thumbnail(const Options& options);

}  // namespace fh
