// Bytes as a PCX file, imported with a low pixel limit so that no input can
// make the import allocate much.
#include <cstdint>
#include <cstdlib>

#include "corelib/callscope.h"
#include "corelib/memorystream.h"
#include "host/graphic.h"
#include "pcxreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CallScope call(1 << 16);
    MemoryStream stream(std::span<const uint8_t>(data, size));
    Graphic graphic;
    bool ok = ImportPcx(stream, graphic, nullptr, nullptr);
    // A failed import leaves the graphic alone; a successful one holds a
    // picture of the size the header gave.
    if (!ok && !graphic.IsEmpty()) std::abort();
    if (ok && graphic.Bitmap().IsEmpty()) std::abort();
    return 0;
}
