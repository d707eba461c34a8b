// Bytes as a Photo CD high-resolution section: a Huffman table (the
// stored form) followed by a residual stream, added to small planes, as
// pcdin does at 4Base and 16Base. Any input must end, within the planes.
#include <cstdint>
#include <cstdlib>

#include "pcdhires.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    PcdHuffmanTable table;
    std::size_t used = 0;
    if (!table.Read(data, size, used)) return 0;
    PcdPlane base, luma, chroma1, chroma2;
    if (!base.Allocate(24, 16) || !chroma1.Allocate(24, 16) || !chroma2.Allocate(24, 16)) return 0;
    for (std::size_t i = 0; i < 24 * 16; ++i) base.samples[i] = uint8_t(i * 7);
    if (!DoublePlane(base, luma)) std::abort();
    const PcdHuffmanTable* tables[3] = {&table, &table, &table};
    const uint32_t records = AddResiduals(data + used, size - used, tables, luma, &chroma1, &chroma2);
    // Every record starts with a whole 24-bit sync (its header may be cut
    // off by the end of the data).
    if (uint64_t(records) * 24 > uint64_t(size - used) * 8) std::abort();
    return 0;
}
