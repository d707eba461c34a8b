// Files in and out. A regular file (new, or existing: it keeps its mode,
// owner and group) is written to a temporary file beside it and renamed into
// place, so that a failure never leaves a partial file or damages the old
// one. A symbolic link stays and the file it names is replaced. Devices,
// FIFOs, sockets and standard output are written as they are, with the whole
// output made in memory first for the same reason.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

class Stream;

namespace fh {

// One input: a regular file, or one that can be read only once (standard
// input as '-', a FIFO, a process substitution, a device). Its first bytes
// tell the format before the rest is read, so that endless or foreign data
// fails at once. Every failure is an Error naming the path.
class InputFile {
public:
    static constexpr std::size_t kHeadBytes = 4096;  // magic numbers may lie as far in as 2048

    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& Path() const { return path_; }
    // The open descriptor (standard input's copy for '-').
    int Fd() const { return fd_; }
    // A regular file, which can be read again from the start by name.
    bool Regular() const { return regular_; }
    // Its size; for other inputs what has been read so far.
    uint64_t Size() const { return size_; }
    // The first kHeadBytes bytes, or all of a shorter input.
    std::span<const uint8_t> Head() const { return head_; }
    // The whole content; refused when it passes `cap` bytes.
    std::vector<uint8_t> ReadAll(uint64_t cap);

private:
    std::string path_;
    int fd_ = -1;
    bool regular_ = false;
    uint64_t size_ = 0;
    std::vector<uint8_t> head_;
};

// The process's file mode creation mask, read once; call it before any
// thread starts, so that nothing else reads it by changing it.
mode_t ProcessUmask();

using Producer = std::function<void(Stream&)>;
// Runs `produce` on a stream to `path` ('-' is standard output) and puts the
// result in place only when it succeeded. Throws an Error (Fault::Output) on a write error.
void WriteOutput(const std::string& path, const Producer& produce);

}  // namespace fh
