// Reads a farbfeld picture: "farbfeld", width and height as 32-bit
// big-endian numbers, then 16-bit big-endian red, green, blue and alpha for
// each pixel, rows from the top.
#pragma once

#include "host/export.h"
#include "host/graphic.h"
#include "host/stream.h"

// The graphic changes only when the whole picture was read.
bool ReadFarbfeld(Stream& stream, Graphic& graphic, ProgressCallback progress, void* callerData);
