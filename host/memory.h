// Raw byte blocks for the filters' work buffers.
//
// Allocate may return null (the tests make it do so on purpose); callers
// must check. Release accepts null. Every block goes back through Release;
// MemoryBlock does that on every way out of the scope that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

struct Memory {
    static void* Allocate(std::size_t n);
    // As Allocate, with every byte zero (large blocks come zeroed from the
    // system at no extra cost).
    static void* AllocateZeroed(std::size_t n);
    static void Release(void* p);
};

// Owns one block of `count` T from Memory::Allocate (so fault injection
// reaches it) and releases it when destroyed. Empty when the allocation was
// refused: test it as the pointer would be tested. T must be trivial: no
// constructor or destructor runs on the elements.
template <typename T>
class MemoryBlock {
public:
    MemoryBlock() = default;
    explicit MemoryBlock(std::size_t count)
        : p_(count <= SIZE_MAX / sizeof(T) ? static_cast<T*>(Memory::Allocate(count * sizeof(T))) : nullptr) {}
    static MemoryBlock Zeroed(std::size_t count) {
        MemoryBlock b;
        if (count <= SIZE_MAX / sizeof(T)) b.p_ = static_cast<T*>(Memory::AllocateZeroed(count * sizeof(T)));
        return b;
    }
    ~MemoryBlock() { Memory::Release(p_); }
    MemoryBlock(MemoryBlock&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    MemoryBlock& operator=(MemoryBlock&& o) noexcept {
        if (this != &o) {
            Memory::Release(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    MemoryBlock(const MemoryBlock&) = delete;
    MemoryBlock& operator=(const MemoryBlock&) = delete;

    T* Get() const { return p_; }
    T& operator[](std::size_t i) const { return p_[i]; }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives the block back now.
    void Reset() {
        Memory::Release(p_);
        p_ = nullptr;
    }
    // Hands the block to the caller, who releases it.
    T* Release() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};
