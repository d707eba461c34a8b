// Reads a farbfeld picture: "farbfeld", width and height as 32-bit
// big-endian numbers, then 16-bit big-endian red, green, blue and alpha for
// each pixel, rows from the top.
#pragma once

#include "host/export.h"
#include "host/graphic.h"
#include "host/stream.h"

// The widest and tallest picture the reader takes.
constexpr uint32_t kFarbfeldLargestSide = 32768;

// The graphic changes only when the whole picture was read. `keepAlpha`:
// alpha below one half becomes a transparency mask; otherwise it is ignored.
bool ReadFarbfeld(Stream& stream, Graphic& graphic, ProgressCallback progress, void* callerData, bool keepAlpha);
// Why this thread's last ReadFarbfeld failed.
const FilterReason* LastFarbfeldFailure();
// The header as `info` lines.
uint32_t FarbfeldInfo(const FilterHeaderFile* file, FilterInfoLineFn line, void* sink, const char** why);
