/*
 * Turns Ctrl-C into a cancel request that long work polls, and removes a half-written output when
 * the process is stopped. The first SIGINT only raises a counter that Interrupted and OnProgress
 * read; the second removes the temporary output registered through SetTemporaryOutput and exits
 * with status 130. SIGTERM and SIGHUP remove it too, then end the process by their default action.
 */
#include "filterhost/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "corelib/callscope.h"

namespace fh {
namespace {

volatile sig_atomic_t g_interrupts = 0;
// A fixed buffer rather than a string, since the signal handlers read it; an empty path means
// there is no file to remove.
char g_tempPath[4096] = "";

void OnInterrupt(int) {
    g_interrupts = g_interrupts + 1;
    if (g_interrupts >= 2) {
        if (g_tempPath[0]) ::unlink(g_tempPath);
        const char msg[] = "\nfilterhost: interrupted\n";
        ssize_t ignored = ::write(2, msg, sizeof msg - 1);
        (void)ignored;
        ::_exit(130);
    }
}

// SIGTERM and SIGHUP end the process as they would have, after removing
// the temporary output.
void OnTerminate(int sig) {
    if (g_tempPath[0]) ::unlink(g_tempPath);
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

void SetTemporaryOutput(const std::string& path) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    // The signals are held off while the path is copied, so a handler never sees it half written.
    sigprocmask(SIG_BLOCK, &block, &old);
    // A path too long for the buffer is stored as empty, so nothing is removed for it.
    std::snprintf(g_tempPath, sizeof g_tempPath, "%s", path.size() < sizeof g_tempPath ? path.c_str() : "");
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

uint8_t OnProgress(void* data, uint32_t percent) {
    auto* p = static_cast<Progress*>(data);
    if (p && p->show && int(percent) != p->drawn && percent <= 100) {
        p->drawn = int(percent);
        constexpr int width = 30;
        int filled = int(percent) * width / 100;
        std::string bar(std::size_t(filled), '#');
        bar.append(std::size_t(width - filled), '.');
        std::fprintf(stderr, "\r%s [%s] %3u%%", p->label.c_str(), bar.c_str(), percent);
        std::fflush(stderr);
    }
    if (!g_interrupts) return 0;
    CallScope::NoteCancelled();
    return 1;
}

void EndProgress(Progress& p) {
    if (p.show && p.drawn >= 0) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    p.drawn = -1;
}

}  // namespace fh
