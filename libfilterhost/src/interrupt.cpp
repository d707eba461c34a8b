#include "filterhost/interrupt.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "corelib/callscope.h"

namespace fh {
namespace {

volatile sig_atomic_t g_interrupts = 0;
// One temporary output per worker thread of a batch; the handlers remove
// them all. A slot is written only with the ending signals blocked.
constexpr int kSlots = 64;
char g_tempPaths[kSlots][4096];
std::atomic<int> g_nextSlot{0};
thread_local int t_slot = -1;

void RemoveTemporaries() {
    for (auto& path : g_tempPaths)
        if (path[0]) ::unlink(path);
}

void OnInterrupt(int) {
    g_interrupts = g_interrupts + 1;
    if (g_interrupts >= 2) {
        RemoveTemporaries();
        const char msg[] = "\nfilterhost: interrupted\n";
        ssize_t ignored = ::write(2, msg, sizeof msg - 1);
        (void)ignored;
        ::_exit(130);
    }
}

// SIGTERM and SIGHUP end the process as they would have, after removing
// the temporary output.
void OnTerminate(int sig) {
    RemoveTemporaries();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void InstallInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    struct sigaction term {};
    term.sa_handler = OnTerminate;
    sigemptyset(&term.sa_mask);
    sigaction(SIGTERM, &term, nullptr);
    sigaction(SIGHUP, &term, nullptr);
}

bool Interrupted() { return g_interrupts != 0; }

int CreateTemporaryOutput(std::string& pathTemplate) {
    // With the ending signals blocked on this thread only (a batch runs
    // several at once), so that their handlers always know
    // what to remove.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int fd = ::mkstemp(pathTemplate.data());
    if (t_slot < 0) t_slot = g_nextSlot.fetch_add(1) % kSlots;
    char* slot = g_tempPaths[t_slot];
    const bool fits = fd >= 0 && pathTemplate.size() < sizeof g_tempPaths[0];
    std::snprintf(slot, sizeof g_tempPaths[0], "%s", fits ? pathTemplate.c_str() : "");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return fd;
}

int CreateUnnamedOutput(const std::string& dir) {
    // Linux's O_TMPFILE: a file with no name until it is linked in, so that
    // even SIGKILL leaves nothing. Not every file system has it.
#ifdef O_TMPFILE
    return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
    (void)dir;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

bool NameUnnamedOutput(int fd, std::string& pathTemplate) {
    // Names ending in six random letters are tried until one is free, as
    // mkstemp does; the name is recorded (with the ending signals blocked)
    // until it is renamed into place.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random{std::random_device{}() ^ uint64_t(::getpid()) << 32};
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    const std::size_t tail = pathTemplate.size() - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = tail; i < pathTemplate.size(); ++i) pathTemplate[i] = kLetters[random() % 62];
        pthread_sigmask(SIG_BLOCK, &block, &old);
        const bool linked =
            ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, pathTemplate.c_str(), AT_SYMLINK_FOLLOW) == 0;
        const int e = errno;
        if (linked) {
            if (t_slot < 0) t_slot = g_nextSlot.fetch_add(1) % kSlots;
            const bool fits = pathTemplate.size() < sizeof g_tempPaths[0];
            std::snprintf(g_tempPaths[t_slot], sizeof g_tempPaths[0], "%s", fits ? pathTemplate.c_str() : "");
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (linked) return true;
        if (e != EEXIST) {
            errno = e;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

void ForgetTemporaryOutput() {
    // One aligned store of the first byte: a handler sees the name or none.
    if (t_slot >= 0) g_tempPaths[t_slot][0] = '\0';
}

namespace {
void Draw(Progress& p, const std::string& phase, uint32_t percent) {
    if (!p.show || percent > 100 || (int(percent) == p.drawn && phase == p.drawnPhase)) return;
    p.drawn = int(percent);
    p.drawnPhase = phase;
    winsize ws{};
    const int columns = ::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    // The bar and the figure take 38 columns; the names get what is left,
    // less one so that the cursor never reaches the last column.
    constexpr int kBar = 30;
    std::string label = phase + " " + p.file;
    const int room = columns - 1 - (kBar + 8);
    if (room < 4) label.clear();
    else if (int(label.size()) > room) label = label.substr(0, std::size_t(room - 3)) + "...";
    const int filled = int(percent) * kBar / 100;
    std::string bar(std::size_t(filled), '#');
    bar.append(std::size_t(kBar - filled), '.');
    std::fprintf(stderr, "\r%s%s[%s] %3u%%\033[K", label.c_str(), label.empty() ? "" : " ", bar.c_str(), percent);
    std::fflush(stderr);
}
}  // namespace

uint8_t OnProgress(void* data, uint32_t percent) {
    if (auto* p = static_cast<Progress*>(data)) Draw(*p, p->phase, percent);
    if (!g_interrupts) return 0;
    CallScope::NoteCancelled();
    return 1;
}

bool OnPhase(void* data, const char* phase, uint32_t percent) {
    if (auto* p = static_cast<Progress*>(data)) Draw(*p, phase, percent);
    return g_interrupts != 0;
}

void EndProgress(Progress& p) {
    if (p.show && p.drawn >= 0) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    p.drawn = -1;
    p.drawnPhase.clear();
}

}  // namespace fh
