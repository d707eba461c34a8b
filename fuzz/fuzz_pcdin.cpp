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
void Import(std::vector<uint8_t> bytes, OptionStore* store) {
    MemoryStream stream(std::move(bytes));
    Graphic graphic;
    ImportPcd(stream, graphic, nullptr, nullptr, store);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Import(std::vector<uint8_t>(data, data + size), nullptr);
    if (size < 2) return 0;
    static const char* kChoices[] = {"BASE/16", "BASE/4", "BASE", "base/4 ", ""};
    static const uint32_t kOffsets[] = {0x2000, 0xB800, 0x30000, 0xB800, 0x30000};
    const int choice = data[1] % 5;
    const uint32_t at = kOffsets[choice];
    std::vector<uint8_t> pac(std::max<std::size_t>(194636, at + size - 2), 0);
    std::memcpy(&pac[2048], "PCD_IPI", 7);
    pac[194635] = data[0];
    std::memcpy(&pac[at], data + 2, size - 2);
    pac.resize(at + size - 2 > 194636 ? at + size - 2 : pac.size());
    OptionStore store;
    store.WriteValue("PCD-IMPORT-RESOLUTION", HostString(kChoices[choice]));
    Import(std::move(pac), &store);
    return 0;
}
