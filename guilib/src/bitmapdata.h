// Pixel store shared by Bitmap copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/bitmap.h"

struct BitmapData {
    int32_t width = 0, height = 0;
    uint16_t bitCount = 0;
    std::size_t stride = 0;
    uint8_t* pixels = nullptr;  // from Memory::Allocate
    std::vector<PaletteColor> palette;
    // Palette entry kept free by EightBitTransparent for the key colour; -1: none.
    int reservedSlot = -1;

    BitmapData() = default;
    BitmapData(BitmapData&&) noexcept;
    BitmapData(const BitmapData&) = delete;
    ~BitmapData();
    // Deep copy; `pixels` is null when the memory was refused.
    BitmapData Clone() const;
};
