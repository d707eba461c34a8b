// The bytes that introduce, label and close GIF blocks, and the sub-block
// limit: the names the writer and the LZW coder use for them.
#pragma once

#include <cstdint>

inline constexpr uint8_t kExtensionIntroducer = 0x21;  // '!': an extension follows
inline constexpr uint8_t kGraphicControlLabel = 0xF9;  // delay, disposal, transparent index
inline constexpr uint8_t kApplicationLabel = 0xFF;     // 11-byte identifier, then data sub-blocks
inline constexpr uint8_t kImageSeparator = 0x2C;       // ',': an image descriptor follows
inline constexpr uint8_t kTrailer = 0x3B;              // ';': end of the file
inline constexpr uint8_t kBlockTerminator = 0x00;      // a sub-block of length zero
inline constexpr uint8_t kMaxSubBlock = 255;           // data bytes in one sub-block, at most
