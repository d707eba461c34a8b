#include "corelib/callscope.h"

namespace {
thread_local CallScope* t_current = nullptr;
}  // namespace

CallScope::CallScope(uint64_t pixelLimit) : pixelLimit_(pixelLimit), outer_(t_current) { t_current = this; }

CallScope::~CallScope() { t_current = outer_; }

uint64_t CallScope::CurrentPixelLimit() { return t_current ? t_current->pixelLimit_ : kDefaultPixelLimit; }

void CallScope::NotePixelLimit(int64_t width, int64_t height) {
    if (t_current) t_current->Note({Refusal::PixelLimit, width, height, t_current->pixelLimit_, 0});
}

void CallScope::NoteOutOfMemory(std::size_t bytes) {
    if (t_current) t_current->Note({Refusal::OutOfMemory, 0, 0, 0, bytes});
}

void CallScope::NoteCancelled() {
    if (t_current) t_current->Note({Refusal::Cancelled, 0, 0, 0, 0});
}
