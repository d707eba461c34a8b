// The host's own header readers for `info`, in the shape every format's
// `info` function has (FilterInfoFn in host/export.h): each reads only the
// bytes its headers need, says what it finds as key/value lines, and
// throws an Error (Stop) with the reason where the headers stop or the reader
// would refuse the file. HostInfo<> turns one into a FilterInfoFn.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "filterhost/error.h"
#include "host/export.h"

namespace fh {

// Bytes in memory as a file for the header walks; `bytes` must outlive it.
FilterHeaderFile SpanFile(const std::span<const uint8_t>& bytes);

// Bytes at offsets; a read past the end gives false.
class File {
public:
    explicit File(const FilterHeaderFile& file) : file_(file) {}
    uint64_t Size() const { return file_.size; }
    bool Read(uint64_t at, void* out, std::size_t n) const;
    int Byte(uint64_t at) const;

private:
    const FilterHeaderFile& file_;
};

class InfoOut {
public:
    InfoOut(FilterInfoLineFn line, void* sink) : line_(line), sink_(sink) {}
    void Put(std::string_view key, std::string_view value);
    void Put(std::string_view key, const char* value);
    void Put(std::string_view key, int64_t value);
    void Put(std::string_view key, bool value);

private:
    FilterInfoLineFn line_;
    void* sink_;
};

// Where the headers stop, or the reader would refuse the file.
inline Error Stop(const std::string& why) { return Error(Fault::Input, why); }

inline uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t Be32(const uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }
inline uint32_t Le16(const uint8_t* p) { return uint32_t(p[1]) << 8 | p[0]; }
// Dots an inch, rounded, as text.
std::string Dpi(double v);

// Each format's header walk, in its folder in formats/.

void PngHeaders(const File& f, InfoOut& out);
void JpegHeaders(const File& f, InfoOut& out);
void PnmHeaders(const File& f, InfoOut& out);
void GifHeaders(const File& f, InfoOut& out);
void TiffHeaders(const File& f, InfoOut& out);

template <void (*Read)(const File&, InfoOut&)>
uint32_t HostInfo(const FilterHeaderFile* file, FilterInfoLineFn line, void* sink, const char** why) {
    // The reason outlives the call, as the contract asks, until this
    // thread's next one.
    thread_local std::string reason;
    InfoOut out(line, sink);
    try {
        Read(File(*file), out);
        return FILTER_OK;
    } catch (const Error& s) {
        reason = s.what();
        if (why) *why = reason.c_str();
        return FILTER_FAILURE_DAMAGED;
    }
}

}  // namespace fh
