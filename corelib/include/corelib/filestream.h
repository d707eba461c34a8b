// A buffered stream on a file descriptor, open either for reading or for
// writing. Seeking while writing flushes first; a seek past the end followed
// by a write leaves a gap that reads back as zeros, and a trailing gap is
// made real when the stream is flushed.
#pragma once

#include <memory>
#include <string>

#include "host/stream.h"

class FileStream final : public Stream {
public:
    enum class Mode { Read, Write };

    // Opens `path`; on failure the stream records CannotOpen (check Error()).
    // Write mode creates or truncates the file with mode 0666 & ~umask.
    FileStream(const std::string& path, Mode mode);
    // Adopts an open descriptor (closed on destruction when `owned`).
    FileStream(int fd, Mode mode, bool owned);
    ~FileStream() override;

    void Flush() override;
    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    // Starts the disk write of every 4 MB as soon as it is written. For a
    // file that will replace another by rename: ext4 otherwise writes the
    // whole file out at the rename, and the caller waits for it there.
    void SetWriteBehind(bool on) { writeBehind_ = on; }
    // The system's reason (an errno value) for the first failed write; 0
    // when none failed or the failure was not the system's.
    int SystemError() const { return systemError_; }

protected:
    std::size_t ReadBytesSlow(uint8_t* buf, std::size_t n) override;
    void WriteBytesSlow(const uint8_t* buf, std::size_t n) override;
    void SeekTo(uint64_t pos) override;

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;
    void Refill(uint64_t pos);
    void FlushBuffer();

    int fd_ = -1;
    bool owned_ = true;
    Mode mode_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t extendTo_ = 0;  // a position reached by seeking past the data
    static constexpr uint64_t kWriteBehindChunk = 4 << 20;
    bool writeBehind_ = false;
    uint64_t writeBehindFrom_ = 0;  // where the bytes not yet sent to the disk begin
    int systemError_ = 0;
    void NoteSystemError(int e) {
        if (!systemError_) systemError_ = e;
    }
};
