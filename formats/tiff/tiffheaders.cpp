// What `info` says of a TIFF: the first page's tags, and how many pages the
// chain of directories holds. Only the directories are read.
#include <string>

#include "filterhost/headers.h"

namespace fh {

void TiffHeaders(const File& f, InfoOut& out) {
    uint8_t head[16];
    // The header needs at least 8 bytes: the byte-order mark, the version and a 4-byte first
    // offset.
    if (!f.Read(0, head, 8)) throw Stop("the header is cut short");
    // Only an 'I' mark gives little-endian; any other first byte is read as big-endian.
    const bool little = head[0] == 'I';
    // A version of 43 selects the wide form, with 8-byte offsets and counts and 20-byte entries.
    const bool big = (little ? Le16(head + 2) : Be16(head + 2)) == 43;
    auto u16 = [little](const uint8_t* p) { return little ? Le16(p) : Be16(p); };
    auto u32 = [little, &u16](const uint8_t* p) {
        // Built from two 16-bit halves, so one lambda serves both orders: little-endian bytes 08
        // 00 00 00 give u16(p)=8 and u16(p+2)=0, so the result is 8.
        return little ? uint32_t(u16(p + 2)) << 16 | u16(p) : uint32_t(u16(p)) << 16 | u16(p + 2);
    };
    auto u64 = [little, &u32](const uint8_t* p) {
        return little ? uint64_t(u32(p + 4)) << 32 | u32(p) : uint64_t(u32(p)) << 32 | u32(p + 4);
    };
    // The wide header carries its first offset at byte 8, so 16 bytes must be readable.
    if (big && !f.Read(0, head, 16)) throw Stop("the header is cut short");
    uint64_t ifd = big ? u64(head + 8) : u32(head + 4);
    const std::size_t entrySize = big ? 20 : 12, countSize = big ? 8 : 2;
    int pages = 0;
    uint64_t seen = 0;
    // A zero offset ends the chain; the 65535 cap bounds the page count on any input.
    while (ifd != 0 && pages < 65535) {
        uint8_t n[8];
        // Each offset must lie past the one before, so a chain that loops or points backwards
        // stops instead of repeating. The first offset always passes, since seen starts at 0.
        if (ifd <= seen || !f.Read(ifd, n, countSize)) {
            // Only the first directory is required; a bad later link ends the count with the pages
            // found so far.
            if (pages == 0) throw Stop("the first directory lies outside the file");
            break;  // a chain that loops or leaves the file ends there
        }
        seen = ifd;
        const uint64_t entries = big ? u64(n) : u16(n);
        // Tags are decoded from the first page only; later directories are just counted.
        if (pages == 0) {
            // These defaults stand when a tag is absent: 1-bit grey with one sample and no
            // compression.
            uint64_t width = 0, height = 0, bits = 1, samples = 1, photometric = 1, compression = 1, extra = 0;
            // Reading stops after 4096 entries, however large the stored count.
            for (uint64_t i = 0; i < entries && i < 4096; ++i) {
                uint8_t e[20];
                if (!f.Read(ifd + countSize + i * entrySize, e, entrySize))
                    throw Stop("the first directory is cut short");
                const uint32_t tag = u16(e), type = u16(e + 2);
                const uint64_t count = big ? u64(e + 4) : u32(e + 4);
                // Types 3, 4 and 16 give value sizes of 2, 4 and 8 bytes. Any other type gives
                // size 0 and a value of 0.
                const std::size_t size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
                // The first value of a SHORT, LONG or LONG8 entry: in place
                // when the values fit there, else where the entry points.
                const uint8_t* at = e + (big ? 12 : 8);
                uint8_t away[8] = {};
                // Three SHORT bits-per-sample values take 6 bytes, more than the 4 in place in
                // classic TIFF, so the field holds an offset and only the first value is fetched
                // from it.
                if (size && count * size > (big ? 8u : 4u)) {
                    if (!f.Read(big ? u64(at) : u32(at), away, size)) throw Stop("a tag's values lie outside the file");
                    at = away;
                }
                const uint64_t value = size == 2 ? u16(at) : size == 4 ? u32(at) : size == 8 ? u64(at) : 0;
                if (tag == 256) width = value;
                else if (tag == 257) height = value;
                else if (tag == 258) bits = value ? value : bits;
                else if (tag == 277) samples = value;
                else if (tag == 262) photometric = value;
                else if (tag == 259) compression = value;
                else if (tag == 338) extra = 1;
            }
            // Several bits-per-sample values are not in place: the page's
            // samples all have one size in what filterhost reads.
            static const char* const kSpaces[] = {"grey (white is 0)", "grey", "RGB", "palette"};
            const std::string space =
                photometric <= 3 ? kSpaces[photometric] : "photometric " + std::to_string(photometric);
            static const char* const kCompressions[] = {"",    "none",       "CCITT RLE", "CCITT fax 3", "CCITT fax 4",
                                                        "LZW", "JPEG (old)", "JPEG",      "Deflate"};
            const std::string packing = compression <= 8       ? kCompressions[compression]
                                        : compression == 32773 ? "PackBits"
                                        : compression == 32946 ? "Deflate"
                                                               : std::to_string(compression);
            out.Put("width", int64_t(width));
            out.Put("height", int64_t(height));
            // For example, 8 bits, photometric 2 and 4 samples give "8-bit RGB with alpha".
            out.Put("depth", std::to_string(bits) + "-bit " + space +
                                 (samples > (photometric == 2 ? 3u : 1u) ? " with alpha" : ""));
            if (extra || samples > (photometric == 2 ? 3u : 1u)) out.Put("transparency", "alpha");
            out.Put("compression", packing);
            out.Put("byte_order", little ? "little-endian" : "big-endian");
        }
        ++pages;
        uint8_t next[8];
        // The next link follows the last entry. If it cannot be read, the page is still counted
        // and the chain ends.
        if (!f.Read(ifd + countSize + entries * entrySize, next, big ? 8 : 4)) break;
        ifd = big ? u64(next) : u32(next);
    }
    out.Put("frames", int64_t(pages));
}

}  // namespace fh
