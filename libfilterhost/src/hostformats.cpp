// The host's own readers and writers as rows of the format table, described
// with the same FilterDescriptor a plug-in gives, so that every question
// about a format (what it is called, how it is recognised, what it holds)
// has one answer for all of them.
#include <cstring>

#include "filterhost/headers.h"
#include "filterhost/registry.h"
#include "host/optionstore.h"
#include "host/stream.h"

namespace fh {
namespace {

// Every descriptor below states this as its `.size`, the same field that a plug-in's descriptor
// fills in.
constexpr uint32_t kDescribed = sizeof(FilterDescriptor);

// A PNM file starts with 'P' and a digit from 1 to 7, so two bytes decide; shorter input is
// refused.
bool IsPnm(const uint8_t* b, size_t n) { return n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7'; }
// Either GIF version is accepted through its six-byte signature.
bool IsGif(const uint8_t* b, size_t n) {
    return n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0);
}

// Classic TIFF (42) and BigTIFF (43), in either byte order.
bool IsTiff(const uint8_t* b, size_t n) {
    // The eight bytes of a classic TIFF header must be present, though only the first four are
    // compared.
    if (n < 8) return false;
    // In 'II' (little-endian) files the version number sits in the third byte, and in 'MM'
    // (big-endian) files in the fourth; the other byte of the version word must be zero.
    return (b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43));
}

// PNG and JPEG are recognised by these leading bytes through `.magic`; GIF, PNM and TIFF are
// recognised by a probe function instead.
constexpr uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint8_t kJpegMagic[] = {0xFF, 0xD8, 0xFF};

// Extension lists end with a null pointer, and only the writers below are given one.
constexpr const char* kPng[] = {"png", nullptr};
// JPEG and TIFF output each answer to two extensions.
constexpr const char* kJpeg[] = {"jpg", "jpeg", nullptr};
// PNM output lists only 'pnm'; 'ppm', 'pgm' and 'pam' each belong to their own writer row.
constexpr const char* kPpm[] = {"ppm", nullptr};
constexpr const char* kPgm[] = {"pgm", nullptr};
constexpr const char* kPnm[] = {"pnm", nullptr};
constexpr const char* kPam[] = {"pam", nullptr};
constexpr const char* kTiff[] = {"tif", "tiff", nullptr};

// Covers palette and true-colour pictures alike, for the formats that can hold either.
constexpr uint32_t kPictures = FILTER_CAN_PALETTE | FILTER_CAN_TRUE_COLOUR;

// Readers. The host's readers say what they lose themselves, and a short
// file gives what was decoded through Error::EndedEarly.
constexpr FilterDescriptor kGifIn{.size = kDescribed,
                                  .version = FILTER_DESCRIPTOR_VERSION,
                                  .format = "GIF",
                                  .mime = "image/gif",
                                  .role = FILTER_ROLE_IMPORT,
                                  .probe = IsGif,
                                  .capabilities = FILTER_CAN_FRAMES | kPictures | FILTER_CAN_INDEX_TRANSPARENCY |
                                                  FILTER_CAN_PHYSICAL_SIZE | FILTER_KEEPS_PARTIAL,
                                  .largestPalette = 256,
                                  .largestSide = 65535,
                                  .info = HostInfo<GifHeaders>};
// No `.largestSide` is given for PNG, whereas GIF and JPEG set 65535, the most their 16-bit size
// fields can hold.
constexpr FilterDescriptor kPngIn{.size = kDescribed,
                                  .version = FILTER_DESCRIPTOR_VERSION,
                                  .format = "PNG",
                                  .mime = "image/png",
                                  .role = FILTER_ROLE_IMPORT,
                                  .magic = kPngMagic,
                                  .magicSize = sizeof kPngMagic,
                                  .capabilities = kPictures | FILTER_CAN_MASK | FILTER_CAN_ALPHA |
                                                  FILTER_CAN_SIXTEEN_BITS | FILTER_CAN_PHYSICAL_SIZE |
                                                  FILTER_KEEPS_PARTIAL,
                                  .largestPalette = 256,
                                  .info = HostInfo<PngHeaders>};
// JPEG is read as true colour only: no palette, mask, alpha or frames are claimed.
constexpr FilterDescriptor kJpegIn{
    .size = kDescribed,
    .version = FILTER_DESCRIPTOR_VERSION,
    .format = "JPEG",
    .mime = "image/jpeg",
    .role = FILTER_ROLE_IMPORT,
    .magic = kJpegMagic,
    .magicSize = sizeof kJpegMagic,
    .capabilities = FILTER_CAN_TRUE_COLOUR | FILTER_CAN_PHYSICAL_SIZE | FILTER_KEEPS_PARTIAL,
    .largestSide = 65535,
    .info = HostInfo<JpegHeaders>};
// PNM claims neither palettes nor a physical size, and gives no largest palette or side.
constexpr FilterDescriptor kPnmIn{.size = kDescribed,
                                  .version = FILTER_DESCRIPTOR_VERSION,
                                  .format = "PNM",
                                  .mime = "image/x-portable-anymap",
                                  .role = FILTER_ROLE_IMPORT,
                                  .probe = IsPnm,
                                  .capabilities = FILTER_CAN_TRUE_COLOUR | FILTER_CAN_MASK | FILTER_CAN_ALPHA |
                                                  FILTER_CAN_SIXTEEN_BITS | FILTER_KEEPS_PARTIAL,
                                  .info = HostInfo<PnmHeaders>};

// TIFF frames are marked as pages, and TIFF is the only reader here that claims both frames and a
// mask.
constexpr FilterDescriptor kTiffIn{.size = kDescribed,
                                   .version = FILTER_DESCRIPTOR_VERSION,
                                   .format = "TIFF",
                                   .mime = "image/tiff",
                                   .role = FILTER_ROLE_IMPORT,
                                   .probe = IsTiff,
                                   .capabilities = FILTER_CAN_FRAMES | FILTER_FRAMES_ARE_PAGES | kPictures |
                                                   FILTER_CAN_MASK | FILTER_CAN_ALPHA | FILTER_CAN_SIXTEEN_BITS |
                                                   FILTER_CAN_PHYSICAL_SIZE | FILTER_KEEPS_PARTIAL,
                                   .largestPalette = 256,
                                   .info = HostInfo<TiffHeaders>};

// Writers. PNG takes a palette when the picture has at most 256 colours
// (the writer picks the smallest type), so --colors gives a palette PNG.
constexpr FilterDescriptor kPngOut{
    .size = kDescribed,
    .version = FILTER_DESCRIPTOR_VERSION,
    .format = "PNG",
    .mime = "image/png",
    .role = FILTER_ROLE_EXPORT,
    .extensions = kPng,
    .capabilities = kPictures | FILTER_CAN_MASK | FILTER_CAN_PHYSICAL_SIZE | FILTER_CAN_SIXTEEN_BITS | FILTER_CAN_ALPHA,
    .largestPalette = 256,
    .largestSide = 0x7FFFFFFF};
// JPEG output claims true colour alone, with no palette, mask or alpha.
constexpr FilterDescriptor kJpegOut{.size = kDescribed,
                                    .version = FILTER_DESCRIPTOR_VERSION,
                                    .format = "JPEG",
                                    .mime = "image/jpeg",
                                    .role = FILTER_ROLE_EXPORT,
                                    .extensions = kJpeg,
                                    .capabilities = FILTER_CAN_TRUE_COLOUR | FILTER_CAN_PHYSICAL_SIZE,
                                    .largestSide = 65535};
// PPM, PGM and PNM output claim true colour and 16 bits, and no mask.
constexpr FilterDescriptor kPpmOut{.size = kDescribed,
                                   .version = FILTER_DESCRIPTOR_VERSION,
                                   .format = "PPM",
                                   .mime = "image/x-portable-pixmap",
                                   .role = FILTER_ROLE_EXPORT,
                                   .extensions = kPpm,
                                   .capabilities = FILTER_CAN_TRUE_COLOUR | FILTER_CAN_SIXTEEN_BITS};
// PGM differs from PPM only by FILTER_GREY_ONLY.
constexpr FilterDescriptor kPgmOut{.size = kDescribed,
                                   .version = FILTER_DESCRIPTOR_VERSION,
                                   .format = "PGM",
                                   .mime = "image/x-portable-graymap",
                                   .role = FILTER_ROLE_EXPORT,
                                   .extensions = kPgm,
                                   .capabilities = FILTER_CAN_TRUE_COLOUR | FILTER_GREY_ONLY | FILTER_CAN_SIXTEEN_BITS};
constexpr FilterDescriptor kPnmOut{.size = kDescribed,
                                   .version = FILTER_DESCRIPTOR_VERSION,
                                   .format = "PNM",
                                   .mime = "image/x-portable-anymap",
                                   .role = FILTER_ROLE_EXPORT,
                                   .extensions = kPnm,
                                   .capabilities = FILTER_CAN_TRUE_COLOUR | FILTER_CAN_SIXTEEN_BITS};
// Of the PNM family, only PAM claims a mask and alpha.
constexpr FilterDescriptor kPamOut{
    .size = kDescribed,
    .version = FILTER_DESCRIPTOR_VERSION,
    .format = "PAM",
    .mime = "image/x-portable-arbitrarymap",
    .role = FILTER_ROLE_EXPORT,
    .extensions = kPam,
    .capabilities = FILTER_CAN_TRUE_COLOUR | FILTER_CAN_MASK | FILTER_CAN_SIXTEEN_BITS | FILTER_CAN_ALPHA};

// The choices for TIFF compression, null-terminated like the extension lists.
constexpr const char* kCompressions[] = {"deflate", "lzw", "none", nullptr};
// One option row: the key, the choices and the default, then an English and a German description.
// TiffWriter reads it back under the same key.
constexpr FilterOption kTiffOptions[] = {
    {"TIFF-EXPORT-COMPRESSION", kCompressions, "deflate", "how TIFF output is compressed",
     "wie TIFF-Ausgaben komprimiert werden", 0, nullptr},
};
// TIFF output claims no palette, unlike the TIFF reader, and `.optionCount` counts the one row of
// kTiffOptions.
constexpr FilterDescriptor kTiffOut{.size = kDescribed,
                                    .version = FILTER_DESCRIPTOR_VERSION,
                                    .format = "TIFF",
                                    .mime = "image/tiff",
                                    .role = FILTER_ROLE_EXPORT,
                                    .extensions = kTiff,
                                    .options = kTiffOptions,
                                    .optionCount = 1,
                                    .capabilities = FILTER_CAN_TRUE_COLOUR | FILTER_CAN_MASK |
                                                    FILTER_CAN_PHYSICAL_SIZE | FILTER_CAN_SIXTEEN_BITS |
                                                    FILTER_CAN_ALPHA,
                                    .largestSide = 0x7FFFFFFF};

// Each writer takes the same arguments so that the table can hold it as a HostWriteFn. PNG passes
// on `s.fast`, while JPEG and PNM use no settings.
void PngWriter(const Graphic& g, Stream& out, const WriteSettings& s) { WritePng(g, out, s.fast); }
void JpegWriter(const Graphic& g, Stream& out, const WriteSettings&) {
    // The JPEG is coded into memory first, then written to the stream in one call.
    const std::vector<uint8_t> bytes = WriteJpeg(g);
    out.WriteBytes(bytes.data(), bytes.size());
}
// There is one writer per PNM kind, with the kind fixed at compile time by the template argument.
template <OutputFormat kind>
void PnmWriter(const Graphic& g, Stream& out, const WriteSettings&) {
    WritePnm(g, kind, out);
}

void TiffWriter(const Graphic& g, Stream& out, const WriteSettings& s) {
    // Without an option store the compression is 'deflate', the same as the option's own default.
    WriteTiff(g, out, s.store ? s.store->ReadValue("TIFF-EXPORT-COMPRESSION", "deflate").Str() : "deflate");
}

// Builds a table row from a descriptor and attaches the host's read or write function; each row
// below sets one of the two and leaves the other null.
FormatEntry Row(const FilterDescriptor& d, HostReadFn read, HostWriteFn write) {
    FormatEntry row;
    MakeEntry(d, row);  // the host's own descriptors are complete
    row.read = read;
    row.write = write;
    return row;
}

// These wrappers give each reader the HostReadFn form that the table stores, taking the file's
// bytes as a mutable span along with the read context.
Graphic GifReader(std::span<uint8_t> b, ReadContext& c) { return ReadGif(b, c); }
Graphic PngReader(std::span<uint8_t> b, ReadContext& c) { return ReadPngInPlace(b, c); }
Graphic JpegReader(std::span<uint8_t> b, ReadContext& c) { return ReadJpeg(b, c); }
Graphic PnmReader(std::span<uint8_t> b, ReadContext& c) { return ReadPnm(b, c); }
Graphic TiffReader(std::span<uint8_t> b, ReadContext& c) { return ReadTiff(b, c); }

}  // namespace

// Five reader rows come first, then seven writer rows. PNG, JPEG, PNM and TIFF get two rows, one
// per role; GIF has only a reader, and PPM, PGM and PAM have only writers.
std::vector<FormatEntry> HostFormats() {
    std::vector<FormatEntry> rows;
    rows.push_back(Row(kPngIn, PngReader, nullptr));
    rows.push_back(Row(kGifIn, GifReader, nullptr));
    rows.push_back(Row(kJpegIn, JpegReader, nullptr));
    rows.push_back(Row(kPnmIn, PnmReader, nullptr));
    rows.push_back(Row(kTiffIn, TiffReader, nullptr));
    rows.push_back(Row(kPngOut, nullptr, PngWriter));
    rows.push_back(Row(kJpegOut, nullptr, JpegWriter));
    rows.push_back(Row(kPpmOut, nullptr, PnmWriter<OutputFormat::Ppm>));
    rows.push_back(Row(kPgmOut, nullptr, PnmWriter<OutputFormat::Pgm>));
    rows.push_back(Row(kPnmOut, nullptr, PnmWriter<OutputFormat::Pnm>));
    rows.push_back(Row(kPamOut, nullptr, PnmWriter<OutputFormat::Pam>));
    rows.push_back(Row(kTiffOut, nullptr, TiffWriter));
    return rows;
}

}  // namespace fh
