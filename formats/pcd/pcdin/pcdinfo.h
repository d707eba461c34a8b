// What `info` shows of an Image Pac: the orientation the reader applies and
// the resolutions the file holds, from the header and the file's length.
#pragma once

#include "host/export.h"

uint32_t PcdInfo(const FilterHeaderFile* file, FilterInfoLineFn line, void* sink, const char** why);
