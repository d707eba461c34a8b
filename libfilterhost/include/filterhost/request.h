// What a run asks of the conversion library: the plug-ins' options for
// this run, and the requests on reading and writing. The command fills it
// from its arguments (with what only the command needs beside it); another
// program fills it itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fh {

struct Request {
    std::vector<std::pair<std::string, std::string>> sets;  // plug-in options for this run, KEY=VALUE in order
    std::string optionsFile;                                // empty: the default path
    std::string modules;                                    // the plug-in folder; empty: the default
    std::string to;                                         // the output format by name; empty: the extension's
    bool quiet = false;                                     // no progress bar
    bool partial = false;                                   // write what could be decoded of a file that ends early
    std::optional<uint64_t> maxPixels;
    std::optional<uint32_t> dpi;
    // The frames' delays: one for every frame, or one a frame in order (the
    // last one for the frames after).
    std::vector<uint32_t> delays;
    std::optional<uint32_t> loop;
    std::optional<uint8_t> disposal;
    // Colour reduction for palette outputs: at most this many colours, with
    // or without error diffusion.
    std::optional<uint16_t> colors;
    std::optional<bool> dither;
    // Lossy compression, for writers that can (GIF): 0 lossless to 200.
    std::optional<uint16_t> lossy;
    // The most bytes the output may take (writers with lossy compression):
    // the least loss that fits, then fewer colours; refused when nothing
    // fits.
    std::optional<uint64_t> maxBytes;
    bool noOptimize = false;  // animations: store every frame whole
};

}  // namespace fh
