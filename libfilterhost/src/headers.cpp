// What every host format's `info` shares: reading the file at offsets and
// saying what was found; each format's header walk is in its folder.
#include "filterhost/headers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

namespace fh {

// The handle points at the span object itself, not at its data, so that object must outlive the
// returned value. A read past the end returns false and copies nothing.
FilterHeaderFile SpanFile(const std::span<const uint8_t>& bytes) {
    auto read = [](void* handle, uint64_t at, void* out, std::size_t n) {
        const auto* b = static_cast<const std::span<const uint8_t>*>(handle);
        if (at > b->size() || n > b->size() - at) return false;
        if (n) std::memcpy(out, b->data() + at, n);
        return true;
    };
    return FilterHeaderFile{const_cast<std::span<const uint8_t>*>(&bytes), bytes.size(), read};
}

bool File::Read(uint64_t at, void* out, std::size_t n) const {
    // The bounds are checked before `file_.read` is called. They are written as `n <= size - at`
    // so that at + n cannot overflow.
    return at <= file_.size && n <= file_.size - at && file_.read(file_.handle, at, out, n);
}

int File::Byte(uint64_t at) const {
    uint8_t b = 0;
    // -1 marks a byte past the end, a value that no real byte from 0 to 255 can take.
    return Read(at, &b, 1) ? b : -1;
}

void InfoOut::Put(std::string_view key, std::string_view value) {
    line_(sink_, std::string(key).c_str(), std::string(value).c_str());
}
void InfoOut::Put(std::string_view key, int64_t value) { Put(key, std::to_string(value)); }
void InfoOut::Put(std::string_view key, const char* value) { Put(key, std::string_view(value)); }
void InfoOut::Put(std::string_view key, bool value) { Put(key, std::string_view(value ? "yes" : "no")); }

// Rounded to the nearest whole number, with halves going away from zero: 71.5 gives 72.
std::string Dpi(double v) { return std::to_string(std::lround(v)); }

}  // namespace fh
