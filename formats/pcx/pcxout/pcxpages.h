// What the PCX and DCX writers share: the layout option, and the export of
// a graphic as one PCX picture or as the pages of a DCX file.
#pragma once

#include "host/export.h"
#include "host/graphic.h"
#include "host/optionstore.h"
#include "host/stream.h"

// PCX-EXPORT-LAYOUT, for both descriptors.
extern const FilterOption kPcxExportOptions[1];

// `pages`: a DCX file, one page for each frame (a still is one page);
// otherwise one PCX picture of the still (or the first frame).
bool ExportPcxPages(Stream& stream, const Graphic& graphic, bool pages, ProgressCallback progress, void* callerData,
                    OptionStore* optionStore);
// The reason for this thread's last failed export, or what the last
// successful one changed (code FILTER_OK).
const FilterReason* LastPcxExportReason();

// A DCX file: this number (little-endian), then up to 1023 page offsets
// ending with 0, then the pages.
constexpr uint32_t kDcxMagic = 987654321;
constexpr uint32_t kDcxMostPages = 1023;
