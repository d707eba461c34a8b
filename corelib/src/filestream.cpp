/*
 * Buffers one descriptor's reads or writes in a 64 KB window placed at windowPos_, and does every
 * transfer with pread and pwrite at explicit offsets. Refill places the window: in read mode it
 * fills it from the file, and in write mode it empties it for new bytes. Writes collect in the
 * window until FlushBuffer sends them and refills at the following offset. Seeks in write mode
 * flush first and remember the farthest target, which Flush turns into file length.
 */
#include "corelib/filestream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

FileStream::FileStream(const std::string& path, Mode mode) : mode_(mode) {
    int flags = mode == Mode::Read ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC);
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    // A failed open still gets a buffer; Refill then leaves empty windows, so reads yield zeros
    // with ReadPastEnd and writes report WriteFailed.
    if (fd_ < 0) SetError(ErrorCode::CannotOpen);
    buffer_.reset(new uint8_t[kBufferSize]);
    Refill(0);
}

FileStream::FileStream(int fd, Mode mode, bool owned) : fd_(fd), owned_(owned), mode_(mode) {
    buffer_.reset(new uint8_t[kBufferSize]);
    uint64_t start = 0;
    if (fd_ >= 0) {
        // The window starts at the descriptor's current offset; a failed lseek returns -1, which
        // starts the window at 0.
        off_t here = ::lseek(fd_, 0, SEEK_CUR);
        if (here > 0) start = uint64_t(here);
    }
    Refill(start);
}

FileStream::~FileStream() {
    Flush();
    if (owned_ && fd_ >= 0) ::close(fd_);
}

// Read mode: the window holds the file bytes from `pos`. Write mode: an
// empty buffer that collects bytes destined for `pos` onwards.
void FileStream::Refill(uint64_t pos) {
    window_ = cur_ = buffer_.get();
    windowPos_ = pos;
    // Empty read and write ranges send every transfer to the slow paths until they are filled
    // below.
    readEnd_ = writeEnd_ = window_;
    if (fd_ < 0) return;
    if (mode_ == Mode::Write) {
        writeEnd_ = window_ + kBufferSize;
        return;
    }
    ssize_t got;
    do got = ::pread(fd_, window_, kBufferSize, off_t(pos));
    while (got < 0 && errno == EINTR);
    if (got > 0) readEnd_ = window_ + got;
}

void FileStream::FlushBuffer() {
    if (mode_ != Mode::Write || fd_ < 0) return;
    std::size_t n = std::size_t(cur_ - window_);
    const uint8_t* p = window_;
    off_t at = off_t(windowPos_);
    while (n > 0) {
        ssize_t put = ::pwrite(fd_, p, n, at);
        if (put < 0 && errno == EINTR) continue;
        // On failure the bytes not yet written are dropped, and the stream still moves on to end.
        if (put <= 0) {
            // A write that takes nothing is a full device.
            NoteSystemError(put < 0 ? errno : ENOSPC);
            SetError(ErrorCode::WriteFailed);
            break;
        }
        p += put;
        n -= std::size_t(put);
        at += put;
    }
    uint64_t end = windowPos_ + uint64_t(cur_ - window_);
    // With a 4 MB chunk and 64 KB flushes, the sixty-fourth flush from offset 0 reaches 4 MB and
    // starts the disk write of bytes 0 to 4 MB.
    if (writeBehind_ && end >= writeBehindFrom_ + kWriteBehindChunk) {
        ::sync_file_range(fd_, off_t(writeBehindFrom_), off_t(end - writeBehindFrom_), SYNC_FILE_RANGE_WRITE);
        writeBehindFrom_ = end;
    }
    Refill(end);
}

void FileStream::Flush() {
    if (mode_ != Mode::Write || fd_ < 0) return;
    FlushBuffer();
    struct stat st {};
    // Here ftruncate only grows the file: it runs only when the file is shorter than the farthest
    // seek.
    if (extendTo_ > 0 && ::fstat(fd_, &st) == 0 && uint64_t(st.st_size) < extendTo_) {
        // A seek past the end with nothing written after it still makes the
        // gap part of the file.
        if (::ftruncate(fd_, off_t(extendTo_)) != 0) {
            NoteSystemError(errno);
            SetError(ErrorCode::WriteFailed);
        }
    }
}

std::size_t FileStream::ReadBytesSlow(uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    if (mode_ == Mode::Read && fd_ >= 0) {
        std::size_t inWindow = std::size_t(readEnd_ - cur_);
        if (cur_ > readEnd_) inWindow = 0;
        if (inWindow) {
            std::memcpy(buf, cur_, inWindow);
            cur_ += inWindow;
            got = inWindow;
        }
        uint64_t pos = Tell();
        // A remainder of 64 KB or more, left after the window's bytes are copied, goes straight
        // into the caller's buffer; the window is then refilled where that read stopped.
        if (n - got >= kBufferSize) {
            // Large reads bypass the buffer.
            while (got < n) {
                ssize_t r = ::pread(fd_, buf + got, n - got, off_t(pos));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += std::size_t(r);
                pos += uint64_t(r);
            }
            Refill(pos);
        } else {
            Refill(pos);
            std::size_t more = std::min<std::size_t>(n - got, std::size_t(readEnd_ - cur_));
            std::memcpy(buf + got, cur_, more);
            cur_ += more;
            got += more;
        }
    }
    // A short read zero-fills the rest and records ReadPastEnd, but returns only the count of
    // bytes actually read.
    if (got < n) {
        std::memset(buf + got, 0, n - got);
        SetError(ErrorCode::ReadPastEnd);
    }
    return got;
}

void FileStream::WriteBytesSlow(const uint8_t* buf, std::size_t n) {
    if (mode_ != Mode::Write || fd_ < 0) {
        SetError(ErrorCode::WriteFailed);
        return;
    }
    while (n > 0) {
        std::size_t room = std::size_t(writeEnd_ - cur_);
        // A full window is sent to the file and replaced by an empty one at the next offset.
        if (room == 0) {
            FlushBuffer();
            continue;
        }
        std::size_t k = std::min(room, n);
        std::memcpy(cur_, buf, k);
        cur_ += k;
        buf += k;
        n -= k;
    }
}

void FileStream::SeekTo(uint64_t pos) {
    if (mode_ == Mode::Write) {
        FlushBuffer();
        if (pos > extendTo_) extendTo_ = pos;
        Refill(pos);
        return;
    }
    // A target inside the window, its end included, only moves cur_; with 65536 bytes held from
    // offset 0, a seek to 65536 stays in the window and the next read refills it.
    if (pos >= windowPos_ && pos <= windowPos_ + uint64_t(readEnd_ - window_)) {
        cur_ = window_ + (pos - windowPos_);
        return;
    }
    Refill(pos);
}
