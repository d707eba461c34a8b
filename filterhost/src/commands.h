// The sub-commands. Each returns the exit status or throws Failure / Usage.
#pragma once

#include "filterhost/cli.h"
#include "filterhost/pipeline.h"

namespace fh {

int Convert(const Options& options);
// Refuses (Usage) options that would have no effect on a conversion to
// `target`: --colors and --dither but for GIF, --dpi for the PNM family,
// animate's timing options.
void CheckRequests(const Options& options, const OutputTarget& target);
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
