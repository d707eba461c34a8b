#include "filterhost/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "corelib/filestream.h"
#include "corelib/memorystream.h"
#include "corelib/paths.h"
#include "filterhost/error.h"
#include "filterhost/interrupt.h"

namespace fh {
namespace {

// Folders and missing files are refused with a message naming the path.
int OpenInput(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(Fault::Input, path, std::string("cannot open the file (") + std::strerror(errno) + ")");
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw Error(Fault::Input, path, "is a folder, not a picture");
    }
    return fd;
}

bool WriteAll(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

void WriteStandardOutput(const Producer& produce) {
    MemoryStream m;
    produce(m);
    if (Interrupted()) throw Error::Cancelled("-");
    std::span<const uint8_t> bytes = m.Data();
    if (!WriteAll(1, bytes.data(), bytes.size()))
        throw Error(Fault::Output, "-", std::string("cannot write (") + std::strerror(errno) + ")");
}

// Devices, FIFOs and sockets are written as they are: no temporary file and
// no rename, which would put a regular file in their place. The whole output
// is made first, so that a failed conversion writes nothing to them.
void WriteStraightThrough(const std::string& path, const std::string& target, const Producer& produce) {
    MemoryStream m;
    produce(m);
    if (Interrupted()) throw Error::Cancelled(path);
    std::span<const uint8_t> bytes = m.Data();
    int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw Error(Fault::Output, path, std::string("cannot write the output (") + std::strerror(errno) + ")");
    bool ok = WriteAll(fd, bytes.data(), bytes.size());
    int e = errno;
    ::close(fd);
    if (!ok) throw Error(Fault::Output, path, std::string("cannot write the output (") + std::strerror(e) + ")");
}

}  // namespace

mode_t ProcessUmask() {
    // The umask can only be read by setting it, which changes it for every
    // thread until it is set back: a batch worker creating a file in between
    // would create it world-writable. So it is read once, from the kernel's
    // status file where there is one (it changes nothing), and remembered;
    // main() asks before it starts any thread.
    static const mode_t mask = [] {
        if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(f);
            if (found) return mode_t(value & 0777);
        }
        mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return mask;
}

InputFile::InputFile(const std::string& path) : path_(path) {
    fd_ = path == "-" ? ::dup(0) : OpenInput(path);
    if (fd_ < 0)
        throw Error(Fault::Input, path, std::string("cannot read standard input (") + std::strerror(errno) + ")");
    struct stat st {};
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    head_.resize(kHeadBytes);
    std::size_t got = 0;
    while (got < head_.size()) {
        ssize_t n = regular_ ? ::pread(fd_, head_.data() + got, head_.size() - got, off_t(got))
                             : ::read(fd_, head_.data() + got, head_.size() - got);
        if (Interrupted()) throw Error::Cancelled(path);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(Fault::Input, path, std::string("cannot read the file (") + std::strerror(errno) + ")");
        if (n == 0) break;
        got += std::size_t(n);
    }
    head_.resize(got);
    size_ = regular_ ? uint64_t(st.st_size) : got;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<uint8_t> InputFile::ReadAll(uint64_t cap) {
    auto tooLarge = [&] {
        return Error(Fault::Limit, path_,
                     "the input is larger than " + std::to_string(cap) +
                         " bytes, more than any picture within the pixel limit needs (--max-pixels raises it)");
    };
    std::vector<uint8_t> bytes;
    if (regular_) {
        if (size_ > cap) throw tooLarge();
        // The size the file had when opened is read straight into place, in
        // large pieces: one copy, not two (through a small buffer the
        // extra copy was a tenth of reading a 75 MB PNG).
        bytes.resize(std::size_t(size_));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const std::size_t want = std::min<std::size_t>(bytes.size() - got, std::size_t(8) << 20);
            const ssize_t n = ::pread(fd_, bytes.data() + got, want, off_t(got));
            if (Interrupted()) throw Error::Cancelled(path_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw Error(Fault::Input, path_, std::string("cannot read the file (") + std::strerror(errno) + ")");
            if (n == 0) break;  // it got shorter since
            got += std::size_t(n);
        }
        bytes.resize(got);
        if (got < std::size_t(size_)) return bytes;
    } else {
        bytes = head_;
    }
    // A pipe, or a file that grew since it was opened: the rest.
    uint8_t buf[65536];
    while (true) {
        ssize_t n = regular_ ? ::pread(fd_, buf, sizeof buf, off_t(bytes.size())) : ::read(fd_, buf, sizeof buf);
        // Ctrl-C interrupts a read that waits on a pipe.
        if (Interrupted()) throw Error::Cancelled(path_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(Fault::Input, path_, std::string("cannot read the file (") + std::strerror(errno) + ")");
        if (n == 0) break;
        if (bytes.size() + std::size_t(n) > cap) throw tooLarge();
        bytes.insert(bytes.end(), buf, buf + n);
    }
    if (!regular_) size_ = bytes.size();
    return bytes;
}

void WriteOutput(const std::string& path, const Producer& produce) {
    if (path == "-") return WriteStandardOutput(produce);
    // The kernel follows every link, /dev/stdout and /proc/self/fd/N
    // included: what is there decides how it is written.
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw Error(Fault::Output, path, "is a folder; give a file name");
    if (exists && !S_ISREG(st.st_mode)) return WriteStraightThrough(path, path, produce);
    std::optional<std::string> followed = FollowLinks(path);
    if (!followed) throw Error(Fault::Output, path, "too many levels of symbolic links");
    std::string target = *followed;
    if (exists) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved)) target = resolved;
    }
    if (exists) {
        // Refused exactly when open would refuse it (root may write 0444).
        int probe = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (probe < 0)
            throw Error(Fault::Output, path, std::string("cannot write the output (") + std::strerror(errno) + ")");
        ::close(probe);
    }

    std::size_t slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary name must fit where the target's name fits: "." and
    // ".XXXXXX" take 8 of the folder's name limit.
    long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    std::size_t keep = nameMax > 8 ? std::size_t(nameMax) - 8 : 1;
    std::string temp = dir + "/." + base.substr(0, std::min(base.size(), keep)) + ".XXXXXX";
    if (temp.size() >= 4096) throw Error(Fault::Output, path, "the file name is too long");
    // Unnamed until complete where the file system allows it; else a named
    // temporary file that the signal handlers remove.
    int fd = CreateUnnamedOutput(dir);
    const bool unnamed = fd >= 0;
    if (!unnamed) fd = CreateTemporaryOutput(temp);
    if (fd < 0)
        throw Error(Fault::Output, path,
                    "cannot create a temporary file in " + ShownName(dir) + " beside the output (" +
                        std::strerror(errno) + ")");
    // Removes the temporary file on every way out but success.
    struct Guard {
        std::string temp;
        int fd;
        bool named;
        bool done = false;
        ~Guard() {
            if (fd >= 0) ::close(fd);
            if (!done && named) ::unlink(temp.c_str());
            ForgetTemporaryOutput();
        }
    } guard{temp, fd, !unnamed};
    {
        FileStream out(fd, FileStream::Mode::Write, false);
        out.SetWriteBehind(true);
        produce(out);
        out.Flush();
        if (out.Failed())
            throw Error(Fault::Output, path,
                        std::string("cannot write the output (") +
                            (out.SystemError() ? std::strerror(out.SystemError()) : ErrorText(out.Error())) + ")");
    }
    // A Ctrl-C that came after the last check still keeps the old file.
    if (Interrupted()) throw Error::Cancelled(path);
    if (exists) {
        // The replacement keeps what the old file had: its mode, and its
        // owner and group where we may set them (as root, or our own).
        ::fchmod(fd, st.st_mode & 07777);
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::geteuid() == 0)
            throw Error(Fault::Output, path,
                        std::string("cannot keep the file's owner (") + std::strerror(errno) + ")");
    } else {
        ::fchmod(fd, 0666 & ~ProcessUmask());
    }
    if (unnamed) {
        if (!NameUnnamedOutput(fd, guard.temp))
            throw Error(Fault::Output, path,
                        "cannot name the output in " + ShownName(dir) + " (" + std::strerror(errno) + ")");
        guard.named = true;
    }
    int closed = ::close(fd);
    guard.fd = -1;
    if (closed != 0 || ::rename(guard.temp.c_str(), target.c_str()) != 0)
        throw Error(Fault::Output, path, std::string("cannot write the output (") + std::strerror(errno) + ")");
    guard.done = true;
}

}  // namespace fh
