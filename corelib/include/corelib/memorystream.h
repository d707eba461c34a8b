// A stream over a growable byte vector. Reads and writes share the
// position; writing past the end grows the data, a gap left by a seek reads
// as zeros. For tests it can be made to fail every transfer at or beyond a
// byte offset.
#pragma once

#include <span>
#include <vector>

#include "host/stream.h"

class MemoryStream final : public Stream {
public:
    MemoryStream();
    explicit MemoryStream(std::span<const uint8_t> bytes);
    explicit MemoryStream(std::vector<uint8_t> bytes);

    // The logical contents (what was written or given).
    std::span<const uint8_t> Data();
    std::size_t Size();
    std::vector<uint8_t> TakeData();

    // Reads and writes that would touch offset `limit` or beyond fail:
    // reads record ReadPastEnd, writes WriteFailed (their bytes are dropped
    // but the position still moves). SIZE_MAX removes the limit.
    void FailAtOffset(uint64_t limit);

protected:
    std::size_t ReadBytesSlow(uint8_t* buf, std::size_t n) override;
    void WriteBytesSlow(const uint8_t* buf, std::size_t n) override;
    void SeekTo(uint64_t pos) override;

private:
    void SyncSize();
    void SetWindow(uint64_t pos);

    std::vector<uint8_t> data_;
    std::size_t size_ = 0;
    uint64_t limit_ = UINT64_MAX;
    uint64_t windowSetAt_ = 0;  // position at the last SetWindow
};
