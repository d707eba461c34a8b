// What `info` says of a PBM, PGM, PPM or PAM file: its header.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "filterhost/headers.h"

namespace fh {

void PnmHeaders(const File& f, InfoOut& out) {
    // Only the first 4096 bytes are read, so a header running past them fails as cut short.
    std::string head(std::size_t(std::min<uint64_t>(f.Size(), 4096)), '\0');
    f.Read(0, head.data(), head.size());
    const int kind = head[1] - '0';
    std::size_t p = 2;
    // Skips white space and '#' comments, then reads digits, stopping once the value passes
    // 0xFFFFFFF and leaving later digits unread; no digit at all throws Stop.
    auto number = [&]() -> long {
        while (p < head.size() && (std::isspace(static_cast<unsigned char>(head[p])) || head[p] == '#')) {
            if (head[p] == '#')
                while (p < head.size() && head[p] != '\n') ++p;
            else ++p;
        }
        long v = 0;
        bool any = false;
        while (p < head.size() && std::isdigit(static_cast<unsigned char>(head[p]))) {
            v = v * 10 + (head[p++] - '0');
            any = true;
            if (v > 0xFFFFFFF) break;
        }
        if (!any) throw Stop("the header is cut short");
        return v;
    };
    static const char* const kNames[] = {"", "PBM plain", "PGM plain", "PPM plain", "PBM", "PGM", "PPM", "PAM"};
    out.Put("kind", kNames[kind]);
    if (kind == 7) {
        long values[4];
        const char* const keys[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
        for (int i = 0; i < 4; ++i) {
            // Keys are found after any newline in the read bytes, in any order; number then skips
            // the blank after the key, so "\nWIDTH 640" gives 640.
            std::size_t at = head.find(std::string("\n") + keys[i]);
            if (at == std::string::npos) throw Stop(std::string("the PAM header has no ") + keys[i]);
            p = at + 1 + std::strlen(keys[i]);
            values[i] = number();
        }
        out.Put("width", int64_t(values[0]));
        out.Put("height", int64_t(values[1]));
        out.Put("depth", std::to_string(values[2]) + " channels up to " + std::to_string(values[3]));
        if (values[2] == 2 || values[2] == 4) out.Put("transparency", "alpha");
    } else {
        const long width = number(), height = number();
        out.Put("width", int64_t(width));
        out.Put("height", int64_t(height));
        // PBM has no maximum value line, so none is read.
        const long maxval = kind == 1 || kind == 4 ? 1 : number();
        out.Put("depth", kind == 1 || kind == 4
                             ? std::string("1-bit")
                             : (kind % 3 == 0 ? "RGB" : "grey") + std::string(" up to ") + std::to_string(maxval));
    }
    // One frame is reported for every kind.
    out.Put("frames", int64_t(1));
}

}  // namespace fh
