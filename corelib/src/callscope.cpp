/*
 * Keeps a per-thread stack of CallScopes through t_current: each constructor pushes itself and
 * remembers the scope it covers, and the destructor pops back to that scope, so scopes must end in
 * reverse order of creation on their thread. The static checks and notes act on the innermost
 * scope; without one they use the default limit and record nothing.
 */
#include "corelib/callscope.h"

namespace {
thread_local CallScope* t_current = nullptr;
}  // namespace

CallScope::CallScope(uint64_t pixelLimit) : pixelLimit_(pixelLimit), outer_(t_current) { t_current = this; }

CallScope::~CallScope() { t_current = outer_; }

uint64_t CallScope::CurrentPixelLimit() { return t_current ? t_current->pixelLimit_ : kDefaultPixelLimit; }

bool CallScope::ReportPhase(const char* phase, uint32_t percent) {
    CallScope* s = t_current;
    if (!s || !s->hook_ || !s->hook_(s->hookData_, phase, percent)) return false;
    NoteCancelled();
    return true;
}

// Checks, in order, the single bitmap against the limit, then the running total under ShareBudget,
// then the input bound; only an admitted bitmap is added to spent_.
bool CallScope::Admit(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return false;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (pixels > CurrentPixelLimit()) {
        NotePixelLimit(width, height);
        return false;
    }
    CallScope* s = t_current;
    // Shared: what this bitmap asks for on top of the ones before it.
    const uint64_t total = s && s->shared_ ? s->spent_ + pixels : pixels;
    if (s && s->shared_ && total > s->pixelLimit_) {
        s->Note({Refusal::SharedPixelLimit, width, height, s->pixelLimit_, total, 0});
        return false;
    }
    // Integer division: with 1000 input bytes and 8 pixels per byte, 8007 pixels pass and 8008 are
    // refused.
    if (s && s->pixelsPerByte_ && total / s->pixelsPerByte_ > s->inputBytes_) {
        s->Note({Refusal::ClaimExceedsInput, width, height, s->inputBytes_, 0});
        return false;
    }
    if (s) s->spent_ = total;
    return true;
}

void CallScope::NotePixelLimit(int64_t width, int64_t height) {
    if (t_current) t_current->Note({Refusal::PixelLimit, width, height, t_current->pixelLimit_, 0});
}

void CallScope::NoteOutOfMemory(std::size_t bytes) {
    if (t_current) t_current->Note({Refusal::OutOfMemory, 0, 0, 0, bytes});
}

void CallScope::NoteCancelled() {
    if (t_current) t_current->Note({Refusal::Cancelled, 0, 0, 0, 0});
}
