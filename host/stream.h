// A byte stream with a position, a byte order for 16/32-bit values and one
// recorded error code.
//
// Contract:
// - No operation throws. A read that cannot be satisfied fills what it could
//   not read with zeros and records ErrorCode::ReadPastEnd; a write that
//   fails records ErrorCode::WriteFailed. Callers test Error() where they
//   choose; writing into a failed stream goes on and is dropped.
// - SetError records a code only while no code is recorded: the first
//   failure wins.
// - A code counts as a failure when bit 31 is clear and any of bits 0-29 is
//   set (IsFailure). Codes with bit 31 set are notes, not failures.
// - Streams start big-endian; filters call SetLittleEndian before their
//   first 16/32-bit access.
// - ReadByte and WriteByte are inline: the fast path touches only the
//   buffer window below, the slow path is virtual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace ErrorCode {
inline constexpr uint32_t None = 0;
inline constexpr uint32_t ReadPastEnd = 0x0101;
inline constexpr uint32_t WriteFailed = 0x0102;
inline constexpr uint32_t CannotOpen = 0x0103;
inline constexpr uint32_t SeekFailed = 0x0104;
inline constexpr uint32_t FormatError = 3861;  // 0xF15, recorded by a failed import
}  // namespace ErrorCode

// English text for a host error code; never null.
const char* ErrorText(uint32_t code);

class Stream {
public:
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    static constexpr bool IsFailure(uint32_t code) { return (code & 0x80000000u) == 0 && (code & 0x3FFFFFFFu) != 0; }

    bool ReadByte(uint8_t& b) {
        if (cur_ < readEnd_) [[likely]] {
            b = *cur_++;
            return true;
        }
        // A temporary keeps `b` from escaping, so that callers' variables can
        // stay in registers on the fast path.
        uint8_t t = 0;
        bool ok = ReadByteSlow(t);
        b = t;
        return ok;
    }
    void WriteByte(uint8_t b) {
        if (cur_ < writeEnd_) [[likely]] {
            *cur_++ = b;
            return;
        }
        WriteByteSlow(b);
    }

    bool ReadUInt16(uint16_t& v) {
        uint8_t b[2];
        bool ok = ReadBytes(b, 2) == 2;
        v = little_ ? uint16_t(b[0] | b[1] << 8) : uint16_t(b[0] << 8 | b[1]);
        return ok;
    }
    bool ReadUInt32(uint32_t& v) {
        uint8_t b[4];
        bool ok = ReadBytes(b, 4) == 4;
        v = little_ ? (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24)
                    : (uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24);
        return ok;
    }
    void WriteUInt16(uint16_t v) {
        uint8_t b[2];
        if (little_) {
            b[0] = uint8_t(v);
            b[1] = uint8_t(v >> 8);
        } else {
            b[0] = uint8_t(v >> 8);
            b[1] = uint8_t(v);
        }
        WriteBytes(b, 2);
    }
    void WriteUInt32(uint32_t v) {
        uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[little_ ? i : 3 - i] = uint8_t(v >> (8 * i));
        WriteBytes(b, 4);
    }

    // Returns the number of bytes actually read; the rest of buf is zeroed.
    std::size_t ReadBytes(void* buf, std::size_t n) {
        if (cur_ <= readEnd_ && std::size_t(readEnd_ - cur_) >= n) {
            if (n) std::memcpy(buf, cur_, n);
            cur_ += n;
            return n;
        }
        return ReadBytesSlow(static_cast<uint8_t*>(buf), n);
    }
    void WriteBytes(const void* buf, std::size_t n) {
        if (cur_ <= writeEnd_ && std::size_t(writeEnd_ - cur_) >= n) {
            if (n) std::memcpy(cur_, buf, n);
            cur_ += n;
            return;
        }
        WriteBytesSlow(static_cast<const uint8_t*>(buf), n);
    }

    // The bytes that can be read now without a call into the stream, for
    // decoders that walk a buffer faster than byte calls allow. Reading k of
    // them and then calling Consume(k) is the same as k ReadByte calls. An
    // empty view says nothing about the end of the stream: ReadByte refills.
    std::span<const uint8_t> Buffered() const {
        if (cur_ >= readEnd_) return {};
        return {cur_, std::size_t(readEnd_ - cur_)};
    }
    void Consume(std::size_t n) { cur_ += n; }

    // Positions count from the start of the stream. Moving past the end is
    // allowed; when a write follows, the gap reads back as zeros.
    void Seek(uint64_t pos) { SeekTo(pos); }
    void SeekRelative(int64_t n) {
        int64_t target = int64_t(Tell()) + n;
        if (target < 0) {
            SetError(ErrorCode::SeekFailed);
            target = 0;
        }
        SeekTo(uint64_t(target));
    }
    uint64_t Tell() const { return windowPos_ + uint64_t(cur_ - window_); }

    void SetLittleEndian() { little_ = true; }
    void SetBigEndian() { little_ = false; }
    bool IsLittleEndian() const { return little_; }

    uint32_t Error() const { return error_; }
    bool Failed() const { return IsFailure(error_); }
    void SetError(uint32_t code) {
        if (error_ == ErrorCode::None) error_ = code;
    }
    void ResetError() { error_ = ErrorCode::None; }

    // Pushes buffered writes to the medium; a failure records WriteFailed.
    virtual void Flush() {}

protected:
    Stream() = default;

    virtual bool ReadByteSlow(uint8_t& b);
    virtual void WriteByteSlow(uint8_t b);
    virtual std::size_t ReadBytesSlow(uint8_t* buf, std::size_t n) = 0;
    virtual void WriteBytesSlow(const uint8_t* buf, std::size_t n) = 0;
    virtual void SeekTo(uint64_t pos) = 0;

    // The buffer window: bytes [window_, readEnd_) may be read and
    // [window_, writeEnd_) written at stream offset windowPos_ onwards.
    // cur_ is the position; an empty window (all null) is always valid.
    uint8_t* window_ = nullptr;
    uint8_t* cur_ = nullptr;
    uint8_t* readEnd_ = nullptr;
    uint8_t* writeEnd_ = nullptr;
    uint64_t windowPos_ = 0;

private:
    uint32_t error_ = ErrorCode::None;
    bool little_ = false;
};
