// Reads DCX, the multi-page form of PCX: the number 987654321
// (little-endian), up to 1023 page offsets ending with 0, and a PCX picture
// at each offset. The pages become frames, each whole at 0,0.
#pragma once

#include "host/export.h"
#include "host/graphic.h"
#include "host/stream.h"

// The graphic changes only when every page was read.
bool ImportDcx(Stream& stream, Graphic& graphic, ProgressCallback progress, void* callerData);
// Why this thread's last ImportDcx failed.
const FilterReason* LastDcxFailure();
// The page table and each page's header, for `info`.
uint32_t DcxInfo(const FilterHeaderFile* file, FilterInfoLineFn line, void* sink, const char** why);
