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
// Creates a temporary output from a mkstemp template (changed in place to
// the name made) and records it for removal should the process be ended
// (second Ctrl-C, SIGTERM, SIGHUP); -1 with errno when it cannot.
// Each thread has its own record.
int CreateTemporaryOutput(std::string& pathTemplate);
// An unnamed output file in folder `dir` (O_TMPFILE), which no signal can
// leave behind; -1 with errno where the file system has no such files.
int CreateUnnamedOutput(const std::string& dir);
// Gives an unnamed output a name from a template ending in "XXXXXX"
// (changed in place), recorded for removal as CreateTemporaryOutput's are;
// false with errno when it cannot.
bool NameUnnamedOutput(int fd, std::string& pathTemplate);
// The temporary output was renamed or removed: nothing to clean up.
void ForgetTemporaryOutput();

// The bar: "PHASE FILE [####......]  NN%", one line on standard error,
// redrawn in place and cut to the terminal's width so that it never wraps.
// Drawn only when standard error is a terminal and --quiet was not given.
struct Progress {
    bool show = false;
    std::string phase;  // what the plug-in or reader is doing: "reading", "writing"
    std::string file;
    std::string drawnPhase;
    int drawn = -1;
};

// A ProgressCallback: draws the bar with the current phase, and answers 1
// once Ctrl-C was pressed.
uint8_t OnProgress(void* data, uint32_t percent);
// A host layer's own phase (colour reduction, a host writer), as a
// CallScope phase hook: draws it, and answers true once Ctrl-C was pressed.
bool OnPhase(void* data, const char* phase, uint32_t percent);
// Clears the bar's line.
void EndProgress(Progress& p);

}  // namespace fh
