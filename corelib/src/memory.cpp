#include <atomic>
#include <cstdlib>

#include "corelib/callscope.h"
#include "corelib/faults.h"
#include "host/memory.h"

namespace {
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_failAt{0};
std::atomic<std::size_t> g_failAbove{0};
std::atomic<int64_t> g_outstanding{0};
}  // namespace

namespace {
// Counts the call and tells whether the fault settings refuse it.
bool Refused(std::size_t n) {
    uint64_t call = ++g_calls;
    uint64_t failAt = g_failAt.load(std::memory_order_relaxed);
    std::size_t failAbove = g_failAbove.load(std::memory_order_relaxed);
    return (failAt != 0 && call == failAt) || (failAbove != 0 && n > failAbove);
}

void* Counted(void* p, std::size_t n) {
    if (!p) {
        CallScope::NoteOutOfMemory(n);
        return nullptr;
    }
    ++g_outstanding;
    return p;
}
}  // namespace

// A zero-byte request still gets a distinct block, so that null always
// means refusal.
void* Memory::Allocate(std::size_t n) { return Counted(Refused(n) ? nullptr : std::malloc(n ? n : 1), n); }

void* Memory::AllocateZeroed(std::size_t n) { return Counted(Refused(n) ? nullptr : std::calloc(n ? n : 1, 1), n); }

void Memory::Release(void* p) {
    if (!p) return;
    --g_outstanding;
    std::free(p);
}

namespace Faults {
void FailAllocation(uint64_t n) { g_failAt = n ? g_calls.load() + n : 0; }
void FailAllocationsAbove(std::size_t bytes) { g_failAbove = bytes; }
void Reset() {
    g_failAt = 0;
    g_failAbove = 0;
    g_calls = 0;
}
uint64_t AllocationCount() { return g_calls.load(); }
int64_t Outstanding() { return g_outstanding.load(); }
}  // namespace Faults
