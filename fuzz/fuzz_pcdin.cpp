// Photo CD import. The bytes are used twice: as a file of their own, and
// laid into an Image Pac skeleton (signature present; byte 0 the
// orientation, byte 1 the resolution, the rest the picture data, cut where
// the input ends), so that the decoder is reached without a 200 KB input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corelib/memorystream.h"
#include "host/graphic.h"
#include "host/optionstore.h"
#include "pcdreader.h"

namespace {
// A read that succeeds gives the whole picture of the size asked for, as
// stored or turned a quarter; one that fails after the bitmap was made
// hands over a picture of that size too, never another.
void Import(std::vector<uint8_t> bytes, OptionStore* store, int32_t width, int32_t height) {
    MemoryStream stream(std::move(bytes));
    Graphic graphic;
    const bool ok = ImportPcd(stream, graphic, nullptr, nullptr, store);
    if (ok && graphic.IsEmpty()) std::abort();
    if (graphic.IsEmpty() || width == 0) return;
    const Size s = graphic.MaskedBitmap().PixelSize();
    if (!(s.width == width && s.height == height) && !(s.width == height && s.height == width)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Import(std::vector<uint8_t>(data, data + size), nullptr, 768, 512);
    if (size < 2) return 0;
    static const char* kChoices[] = {"BASE/16", "BASE/4", "BASE", "base/4 ", ""};
    static const uint32_t kOffsets[] = {0x2000, 0xB800, 0x30000, 0xB800, 0x30000};
    static const int32_t kWidths[] = {192, 384, 768, 384, 768}, kHeights[] = {128, 256, 512, 256, 512};
    const int choice = data[1] % 5;
    const uint32_t at = kOffsets[choice];
    std::vector<uint8_t> pac(std::max<std::size_t>(194636, at + size - 2), 0);
    std::memcpy(&pac[2048], "PCD_IPI", 7);
    pac[194635] = data[0];
    std::memcpy(&pac[at], data + 2, size - 2);
    pac.resize(at + size - 2 > 194636 ? at + size - 2 : pac.size());
    OptionStore store;
    store.WriteValue("PCD-IMPORT-RESOLUTION", HostString(kChoices[choice]));
    Import(std::move(pac), &store, kWidths[choice], kHeights[choice]);
    return 0;
}
