// The PCX header: its 128 bytes as fields, the one check the reader and the
// header summary share (so that `info` refuses exactly what the reader
// refuses, in the same words), and the summary itself.
#pragma once

#include <cstdint>

#include "host/export.h"

struct PcxFileHeader {
    uint8_t manufacturer = 0;
    uint8_t version = 0;
    uint8_t encoding = 0;
    uint8_t bitsPerPlanePixel = 0;
    uint16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    uint16_t hres = 0, vres = 0;
    uint8_t palette[48] = {};  // 16 (red, green, blue) triplets
    uint8_t planes = 0;
    uint16_t bytesPerPlaneLine = 0;
    int32_t width = 0;  // xmax - xmin + 1; 0 or below for an inverted window
    int32_t height = 0;
    uint16_t depth = 0;  // planes x bits, 2 and 3 counted as 4
};

constexpr uint32_t kPcxHeaderBytes = 128;

// The fields of the 128 header bytes (little-endian).
void ParsePcxHeader(const uint8_t* bytes, PcxFileHeader& header);
// The room a refusal's sentence needs.
constexpr size_t kPcxMessageBytes = 200;

// FILTER_OK, or why the reader refuses the header: a code, and one sentence
// written to `message` (kPcxMessageBytes). CheckPcxMark looks at the first
// three bytes only (manufacturer, version, encoding); CheckPcxHeader at all
// of them. The reader learns that a layout its header rules admit is not
// one it decodes only when it comes to the first row (`decodableOnly`
// false); `info` says so at once, with the same words (RefuseLayout).
uint32_t CheckPcxMark(const PcxFileHeader& header, char* message);
uint32_t CheckPcxHeader(const PcxFileHeader& header, bool decodableOnly, char* message);
uint32_t RefuseLayout(const PcxFileHeader& header, char* message);
// The descriptor's info function.
uint32_t PcxInfo(const FilterHeaderFile* file, FilterInfoLineFn line, void* sink, const char** why);
// Whether the first bytes may be PCX: the manufacturer byte 10 and a
// version byte of at most 5. Everything else the reader judges, with a
// reason, so that a damaged file is not called "not a picture".
bool ProbePcx(const uint8_t* head, size_t size);
