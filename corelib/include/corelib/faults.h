// Fault injection for tests: refused allocations and failing streams.
// The settings are process-wide and not thread-safe; tests set them, run one
// operation and reset them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Faults {
// The n-th call of Memory::Allocate from now on (1-based) returns null;
// 0 disables. Only that one call fails.
void FailAllocation(uint64_t n);
// Every Memory::Allocate of more than `bytes` returns null; 0 disables.
void FailAllocationsAbove(std::size_t bytes);
void Reset();
// Calls of Memory::Allocate since the last Reset, refused ones included.
uint64_t AllocationCount();
// Blocks handed out and not yet released (across resets).
int64_t Outstanding();
}  // namespace Faults
