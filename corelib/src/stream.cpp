/*
 * Maps error codes to the English text shown for them, with a fallback for unknown codes, and
 * builds the one-byte slow reads and writes on the many-byte ones.
 */
#include "host/stream.h"

const char* ErrorText(uint32_t code) {
    switch (code) {
    case ErrorCode::None: return "no error";
    case ErrorCode::ReadPastEnd: return "the input ended early";
    case ErrorCode::WriteFailed: return "writing failed";
    case ErrorCode::CannotOpen: return "cannot open the file";
    case ErrorCode::SeekFailed: return "cannot move to the requested position";
    case ErrorCode::FormatError: return "the file is damaged or not in the expected format";
    default: return "unknown error";
    }
}

// Succeeds only when the byte itself was read; a short read counts as failure.
bool Stream::ReadByteSlow(uint8_t& b) { return ReadBytesSlow(&b, 1) == 1; }
void Stream::WriteByteSlow(uint8_t b) { WriteBytesSlow(&b, 1); }
