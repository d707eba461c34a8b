// Bytes after the DCX mark as a page table and pages, imported as the host
// imports a file of pages: every page against one small pixel budget and
// the input's bound, so that no table (offsets out of range, one page named
// a thousand times) makes the import allocate or work much.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corelib/callscope.h"
#include "corelib/memorystream.h"
#include "dcxreader.h"
#include "host/graphic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> file = {0xB1, 0x68, 0xDE, 0x3A};
    file.insert(file.end(), data, data + size);
    CallScope call(1 << 16);
    call.BoundByInput(file.size(), 252);
    call.ShareBudget();
    MemoryStream stream(std::move(file));
    Graphic graphic;
    const bool ok = ImportDcx(stream, graphic, nullptr, nullptr);
    // A failure keeps the whole pages before the damaged one, if any.
    if (ok && graphic.IsEmpty()) std::abort();
    if (!graphic.IsEmpty() && graphic.MaskedBitmap().Image().IsEmpty()) std::abort();
    return 0;
}
