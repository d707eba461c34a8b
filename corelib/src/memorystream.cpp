#include "corelib/memorystream.h"

#include <algorithm>

MemoryStream::MemoryStream() = default;
MemoryStream::MemoryStream(std::span<const uint8_t> bytes) : data_(bytes.begin(), bytes.end()), size_(bytes.size()) {
    SetWindow(0);
}
MemoryStream::MemoryStream(std::vector<uint8_t> bytes) : data_(std::move(bytes)), size_(data_.size()) { SetWindow(0); }

void MemoryStream::SyncSize() {
    // Fast-path writes move cur_ past where the window was set without
    // touching size_; a seek or a dropped write only sets the window.
    uint64_t pos = Tell();
    if (window_ && pos > windowSetAt_ && pos > size_) size_ = std::size_t(pos);
}

// Points the fast-path window at `pos`. Beyond the allocated bytes (after a
// seek past the end) the window is empty and every access takes the slow path.
void MemoryStream::SetWindow(uint64_t pos) {
    windowSetAt_ = pos;
    if (pos > data_.size() || data_.empty()) {
        window_ = cur_ = readEnd_ = writeEnd_ = nullptr;
        windowPos_ = pos;
        return;
    }
    uint8_t* base = data_.data();
    window_ = base;
    windowPos_ = 0;
    cur_ = base + pos;
    uint64_t readLimit = std::min<uint64_t>(size_, limit_);
    uint64_t writeLimit = std::min<uint64_t>(data_.size(), limit_);
    readEnd_ = base + std::max<uint64_t>(readLimit, pos);
    writeEnd_ = base + std::max<uint64_t>(writeLimit, pos);
    if (readLimit < pos) readEnd_ = cur_;
    if (writeLimit < pos) writeEnd_ = cur_;
}

std::span<const uint8_t> MemoryStream::Data() {
    SyncSize();
    return {data_.data(), size_};
}

std::size_t MemoryStream::Size() {
    SyncSize();
    return size_;
}

std::vector<uint8_t> MemoryStream::TakeData() {
    SyncSize();
    data_.resize(size_);
    std::vector<uint8_t> out = std::move(data_);
    data_.clear();
    size_ = 0;
    SetWindow(0);
    return out;
}

void MemoryStream::FailAtOffset(uint64_t limit) {
    SyncSize();
    uint64_t pos = Tell();
    limit_ = limit;
    SetWindow(pos);
}

std::size_t MemoryStream::ReadBytesSlow(uint8_t* buf, std::size_t n) {
    SyncSize();
    uint64_t pos = Tell();
    uint64_t end = std::min<uint64_t>(size_, limit_);
    std::size_t got = pos < end ? std::size_t(std::min<uint64_t>(n, end - pos)) : 0;
    if (got) std::memcpy(buf, data_.data() + pos, got);
    if (got < n) {
        std::memset(buf + got, 0, n - got);
        SetError(ErrorCode::ReadPastEnd);
    }
    SetWindow(pos + got);
    return got;
}

void MemoryStream::WriteBytesSlow(const uint8_t* buf, std::size_t n) {
    SyncSize();
    uint64_t pos = Tell();
    std::size_t ok = n;
    if (pos + n > limit_) {
        ok = pos < limit_ ? std::size_t(limit_ - pos) : 0;
        SetError(ErrorCode::WriteFailed);
    }
    if (ok) {
        if (pos + ok > data_.size()) {
            // Grow geometrically; resize zero-fills any gap left by a seek.
            std::size_t want = std::size_t(pos + ok);
            if (data_.capacity() < want) data_.reserve(std::max(want, data_.capacity() * 2));
            data_.resize(std::max(want, data_.capacity()));
        }
        std::memcpy(data_.data() + pos, buf, ok);
        size_ = std::max<std::size_t>(size_, std::size_t(pos + ok));
    }
    SetWindow(pos + n);
    if (!window_) windowPos_ = pos + n;
}

void MemoryStream::SeekTo(uint64_t pos) {
    SyncSize();
    SetWindow(pos);
}
