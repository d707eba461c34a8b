// What a run asks of the conversion library: the inputs and outputs, the
// plug-ins' options for this run, and the requests on reading and writing.
// The command fills it from its arguments; another program may fill it
// itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fh {

struct Options {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> sets;  // --set KEY=VALUE, in order
    std::string optionsFile;
    std::string modules;
    std::string to;
    bool quiet = false;
    bool partial = false;
    std::optional<uint64_t> maxPixels;
    std::optional<uint32_t> dpi;
    // --delay CS or CS,CS,...: one delay for every frame, or one a frame in
    // order (the last one for the frames after).
    std::vector<uint32_t> delays;
    std::optional<uint32_t> loop;
    std::optional<uint8_t> disposal;
    // GIF colour reduction: at most this many colours, with or without
    // error diffusion.
    std::optional<uint16_t> colors;
    std::optional<bool> dither;
    bool noOptimize = false;  // GIF animations: store every frame whole
    // A still from an animated input: this frame as shown (from 0).
    std::optional<uint32_t> frame;
    // Batches: convert INPUT... --output-dir DIR
    std::string outputDir;
    std::string filesFrom;  // a list of inputs, one a line; "-": standard input
    bool nulSeparated = false;
    unsigned jobs = 0;  // 0: one per core
    bool jsonReport = false;
    bool json = false;             // info --json
    std::optional<uint32_t> size;  // thumbnail: the longer side
    bool help = false;             // --help (or -h) after the command
    bool version = false;          // --version after the command
    // The options given, by their long names, in order (for the check of
    // which command takes which).
    std::vector<std::string> given;
};

}  // namespace fh
