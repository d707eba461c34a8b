/*
 * Reads input files and writes output so that the output path holds either its old contents or the
 * whole new file. WriteOutput writes into a hidden temporary file in the target's folder,
 * registers it with SetTemporaryOutput so that a signal can remove it, then sets its mode and
 * renames it over the target; a guard removes it on every failure or exception. Output to "-" is
 * produced in memory first and then written to standard output. Failures throw Failure with the
 * path and the system's reason.
 */
#include "filterhost/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corelib/filestream.h"
#include "corelib/memorystream.h"
#include "filterhost/failure.h"
#include "filterhost/interrupt.h"

namespace fh {
namespace {

// Folders and missing files are refused with a message naming the path.
int OpenInput(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure{path, std::string("cannot open the file (") + std::strerror(errno) + ")"};
    struct stat st {};
    // If fstat itself fails, the descriptor is kept and used as it is.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw Failure{path, "is a folder, not a picture"};
    }
    return fd;
}

bool WriteAll(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure, so the loop cannot spin forever.
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

void WriteStandardOutput(const Producer& produce) {
    MemoryStream m;
    produce(m);
    std::span<const uint8_t> bytes = m.Data();
    if (!WriteAll(1, bytes.data(), bytes.size()))
        throw Failure{"-", std::string("cannot write (") + std::strerror(errno) + ")"};
}

// Creates the temporary file with Ctrl-C blocked, so that a second Ctrl-C
// always knows what to remove.
int CreateTemporary(std::string& temp) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    // mkstemp fills in the XXXXXX in place, so temp names the real file afterwards.
    int fd = ::mkstemp(temp.data());
    if (fd >= 0) SetTemporaryOutput(temp);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return fd;
}

}  // namespace

void CheckReadable(const std::string& path) { ::close(OpenInput(path)); }

std::vector<uint8_t> ReadInput(const std::string& path) {
    int fd = path == "-" ? 0 : OpenInput(path);
    struct stat st {};
    ::fstat(fd, &st);
    std::vector<uint8_t> bytes;
    // Only a regular file has a size worth reserving; pipes and standard input grow the vector as
    // they go.
    if (S_ISREG(st.st_mode)) bytes.reserve(std::size_t(st.st_size));
    uint8_t buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            if (fd != 0) ::close(fd);
            throw Failure{path, std::string("cannot read the file (") + std::strerror(e) + ")"};
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    if (fd != 0) ::close(fd);
    return bytes;
}

std::vector<uint8_t> ReadHead(const std::string& path) {
    int fd = OpenInput(path);
    std::vector<uint8_t> head(4096);
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    // A file shorter than 4096 bytes gives a shorter head, and a failed read an empty one.
    head.resize(n > 0 ? std::size_t(n) : 0);
    return head;
}

void WriteOutput(const std::string& path, const Producer& produce) {
    if (path == "-") return WriteStandardOutput(produce);
    std::size_t slash = path.find_last_of('/');
    // For "a/b.png" the temporary file is "a/.b.png.XXXXXX"; "b.png" uses the folder ".", and
    // "/b.png" uses "/".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";
    // The signal handlers keep the path in a 4096-byte buffer, which a longer name would not fit.
    if (temp.size() >= 4096) throw Failure{path, "the file name is too long"};
    int fd = CreateTemporary(temp);
    if (fd < 0) throw Failure{path, std::string("cannot create the output (") + std::strerror(errno) + ")"};
    // Removes the temporary file on every way out but success.
    struct Guard {
        std::string temp;
        int fd;
        bool done = false;
        ~Guard() {
            if (fd >= 0) ::close(fd);
            if (!done) ::unlink(temp.c_str());
            SetTemporaryOutput({});
        }
    } guard{temp, fd};
    {
        FileStream out(fd, FileStream::Mode::Write, false);
        out.SetWriteBehind(true);
        produce(out);
        out.Flush();
        if (out.Failed()) throw Failure{path, std::string("cannot write the output: ") + ErrorText(out.Error())};
    }
    // umask can only be read by setting it, hence the restore; mkstemp makes the file 0600, and
    // with a mask of 022 this gives 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    int closed = ::close(fd);
    // Marked closed here so that the guard does not close it a second time.
    guard.fd = -1;
    if (closed != 0 || ::rename(temp.c_str(), path.c_str()) != 0)
        throw Failure{path, std::string("cannot write the output (") + std::strerror(errno) + ")"};
    guard.done = true;
}

}  // namespace fh
