// Raw byte blocks for the filters' work buffers.
//
// Allocate may return null (the tests make it do so on purpose); callers
// must check. Release accepts null. Every block goes back through Release.
#pragma once

#include <cstddef>

struct Memory {
    static void* Allocate(std::size_t n);
    // As Allocate, with every byte zero (large blocks come zeroed from the
    // system at no extra cost).
    static void* AllocateZeroed(std::size_t n);
    static void Release(void* p);
};
