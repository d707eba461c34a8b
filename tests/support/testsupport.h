// Helpers shared by the tests: picture builders, a giflib-based GIF decoder
// used as the independent oracle, and a runner for the command.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/graphic.h"

namespace testing_support {

// An 8-bit palette bitmap from indices (row-major) and a palette.
Bitmap MakeIndexed(int32_t w, int32_t h, const std::vector<uint8_t>& indices, const std::vector<PaletteColor>& palette);
// A 24-bit bitmap from RGB bytes (row-major).
Bitmap MakeRgb(int32_t w, int32_t h, const std::vector<uint8_t>& rgb);
// A 1-bit mask: 1 where `transparent` is nonzero.
Bitmap MakeMask(int32_t w, int32_t h, const std::vector<uint8_t>& transparent);
// A smooth, photograph-like RGB picture with fine noise (many colours).
std::vector<uint8_t> PhotoRgb(int32_t w, int32_t h, uint32_t seed);

// Every pixel's palette index, row-major.
std::vector<uint8_t> Indices(Bitmap bitmap);
std::vector<PaletteColor> Palette(Bitmap bitmap);
// Every pixel's colour as RGB bytes.
std::vector<uint8_t> Colours(Bitmap bitmap);

struct DecodedFrame {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    std::vector<uint8_t> indices;  // in display order (giflib de-interlaces)
    std::vector<PaletteColor> palette;
    int delay = 0, disposal = 0, transparentIndex = -1;
    bool hasControl = false;
};

struct DecodedGif {
    bool ok = false;
    std::string error;
    int width = 0, height = 0;
    int loopCount = -1;  // -1: no loop extension; else the stored repetitions
    std::vector<DecodedFrame> frames;
};

DecodedGif DecodeGif(std::span<const uint8_t> bytes);

// A progress callback that logs every percentage and answers `value` at
// call number `at` (0-based), 0 otherwise.
struct ProgressAnswer {
    uint8_t value = 0;
    int at = -1;
    std::vector<uint32_t>* log = nullptr;
    int calls = 0;
};
uint8_t Respond(void* answer, uint32_t percent);

struct CommandResult {
    int status = -1;
    std::string out, err;
};
// Starts the built command with `args` (no shell), its standard streams on
// the given files, and returns its process id.
pid_t SpawnFilterhost(const std::vector<std::string>& args, const std::string& in, const std::string& out,
                      const std::string& err, const std::vector<std::string>& env = {});
// Runs the built command with `args` (no shell); `input` goes to its stdin.
CommandResult RunFilterhost(const std::vector<std::string>& args, const std::string& input = {},
                            const std::vector<std::string>& env = {});

// Runs `command` through the shell and returns what it printed on
// standard output.
std::string ShellOutput(const std::string& command);

// A fresh empty folder under the system temporary folder.
std::string TempDir();
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::span<const uint8_t> bytes);
bool FileExists(const std::string& path);

// Peak signal-to-noise ratio of two RGB byte vectors, in dB.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// A binary PAM, PPM or PGM's samples as 16-bit RGBA (maxval scaled, grey
// spread to three channels, opaque where it has no alpha); empty when the
// file is not one.
std::vector<uint16_t> Rgba16Of(const std::vector<uint8_t>& bytes);

}  // namespace testing_support
