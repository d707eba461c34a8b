// Files in and out. Output is written to a temporary file beside the target
// and renamed into place, so that a failure never leaves a partial file or
// damages an existing one; standard output is produced in memory first for
// the same reason.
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
