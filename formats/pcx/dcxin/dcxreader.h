// Reads DCX, the multi-page form of PCX: the number 987654321
// (little-endian), up to 1023 page offsets ending with 0, and a PCX picture
// at each offset. The pages become frames, each whole at 0,0.
#pragma once

#include "host/export.h"
#include "host/graphic.h"
#include "host/stream.h"

// Every page, or with `onlyPage` >= 0 that page alone, as a still. A file
// that fails inside a page leaves the whole pages before it in `graphic`
// (the failure names the page). Pages take the physical size the first
// page's resolution gives, on the screen that holds them all.
bool ImportDcx(Stream& stream, Graphic& graphic, ProgressCallback progress, void* callerData, long onlyPage = -1);
// Why this thread's last ImportDcx failed.
const FilterReason* LastDcxFailure();
// The page table and each page's header, for `info`.
uint32_t DcxInfo(const FilterHeaderFile* file, FilterInfoLineFn line, void* sink, const char** why);
