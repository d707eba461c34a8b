// Ctrl-C and the progress bar. The first Ctrl-C asks the running filter to
// stop (through the progress callback's answer); the second ends the process
// at once, removing the half-written temporary output first, as SIGTERM and
// SIGHUP do.
#pragma once

#include <cstdint>
#include <string>

namespace fh {

void InstallInterruptHandler();
bool Interrupted();
// The temporary output to remove if the process is ended by a second Ctrl-C;
// empty for none. Set and cleared with Ctrl-C blocked.
void SetTemporaryOutput(const std::string& path);

struct Progress {
    bool show = false;
    std::string label;
    int drawn = -1;
};

// A ProgressCallback: draws the bar on standard error when `data` (a
// Progress) says so, and answers 1 once Ctrl-C was pressed.
uint8_t OnProgress(void* data, uint32_t percent);
// Clears the bar's line.
void EndProgress(Progress& p);

}  // namespace fh
