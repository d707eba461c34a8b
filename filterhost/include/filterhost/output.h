// Files in and out. A regular file (new, or existing: it keeps its mode,
// owner and group) is written to a temporary file beside it and renamed into
// place, so that a failure never leaves a partial file or damages the old
// one. A symbolic link stays and the file it names is replaced. Devices,
// FIFOs, sockets and standard output are written as they are, with the whole
// output made in memory first for the same reason.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Stream;

namespace fh {

// The whole input ('-' is standard input). Throws Failure naming the path.
std::vector<uint8_t> ReadInput(const std::string& path);
// The first bytes of a file, enough to tell its format (Photo CD's signature
// lies at 2048).
std::vector<uint8_t> ReadHead(const std::string& path);
// Throws Failure naming the path when it cannot be opened or is a folder.
void CheckReadable(const std::string& path);

using Producer = std::function<void(Stream&)>;
// Runs `produce` on a stream to `path` ('-' is standard output) and puts the
// result in place only when it succeeded. Throws Failure on a write error.
void WriteOutput(const std::string& path, const Producer& produce);

}  // namespace fh
