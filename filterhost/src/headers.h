// Reading what a file holds from its headers, one reader per format, for
// filterhost info. Each fills a JSON object and throws HeaderStop with the
// reason when the file stops before its headers do.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace fh {

using Json = nlohmann::ordered_json;

// Reads bytes at offsets; a read past the end gives false.
class File {
public:
    explicit File(const std::string& path);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool Open() const { return fd_ >= 0 && regular_; }
    uint64_t Size() const { return size_; }
    bool Read(uint64_t at, void* out, std::size_t n) const;
    int Byte(uint64_t at) const;

private:
    int fd_;
    uint64_t size_ = 0;
    bool regular_ = false;
};

struct HeaderStop {
    std::string why;
};

void PngHeaders(const File& f, Json& j);
void JpegHeaders(const File& f, Json& j);
void PnmHeaders(const File& f, Json& j);
void GifHeaders(const File& f, Json& j);
void PcxHeaders(const File& f, Json& j);
void PhotoCdHeaders(const File& f, Json& j);

}  // namespace fh
