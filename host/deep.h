// Samples deeper than a bitmap holds, and alpha finer than a mask: kept
// beside a still graphic's 8-bit bitmap for the writers that can store
// them. Plug-ins that take 8-bit pictures never see it; every pixel change
// (Graphic::Assign) drops it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// A chunk of colour information a PNG carried (gAMA, cHRM, sRGB, iCCP,
// sBIT): kept as it was and never applied to the samples.
struct ColourChunk {
    std::array<char, 4> type{};
    std::vector<uint8_t> data;
};

// What the samples need of a writer.
struct DeepNeeds {
    bool sixteen = false;       // some sample is not a multiple of 257
    bool partialAlpha = false;  // some alpha lies strictly between 0 and 65535
    bool anyAlpha = false;      // some pixel is not fully opaque
    bool grey = true;           // every pixel (hidden ones too) has red = green = blue
    bool masked = false;        // some alpha rounds below 128: the 8-bit picture has a mask
};
struct DeepPicture {
    int32_t width = 0, height = 0;
    // Red, green, blue and alpha of each pixel, 0 to 65535 (an 8-bit value
    // v is v * 257). Empty when only the colour chunks are kept.
    std::vector<uint16_t> rgba;
    uint8_t bits = 8;                           // what the source held a sample: 8 or 16 (1-4 count as 8)
    bool alpha = false;                         // the source could say how opaque a pixel is
    uint8_t pngColourType = 255, pngDepth = 0;  // a PNG source's own layout (255: none)
    std::vector<ColourChunk> colourChunks;
    // What the samples need, once known (Graphic::AssignDeep and
    // AttachDeep find it on their way over the samples).
    std::optional<DeepNeeds> needs;

    bool HasSamples() const { return !rgba.empty(); }
    const uint16_t* Pixel(int32_t x, int32_t y) const {
        return &rgba[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
    }
};

// The samples' needs: the ones found before, or a look at every sample.
DeepNeeds NeedsOf(const DeepPicture& deep);

// A 16-bit sample rounded to 8 bits: (v * 255 + 32767) / 65535.
inline uint8_t To8(uint16_t v) { return uint8_t((uint32_t(v) * 255 + 32767) / 65535); }
